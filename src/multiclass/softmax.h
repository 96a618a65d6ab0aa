// Row-wise softmax of a row-major score matrix (n_rows x K, row r at r x K .. r x K + K - 1).
#pragma once

#include <cstddef>
#include <span>

namespace orvane {

// Class probabilities at temperature T: exp((x_k - max) / T) normalised per row. A temperature
// within 1e-9 of 1 takes the plain form, so the two give identical bits there. NaN scores are
// skipped by the row maximum. x and out may be the same buffer; both must hold at least
// n_rows x K values (InternalFault otherwise). With n_rows = 0 or K = 0 nothing is written.
void softmax_rows(std::span<const double> x, std::span<double> out, std::size_t n_rows,
                  std::size_t k, double temperature);

// The same at temperature 1.
void softmax_rows_plain(std::span<const double> x, std::span<double> out, std::size_t n_rows,
                        std::size_t k);

}  // namespace orvane
