// Row-wise softmax of a row-major score matrix (n_rows x K, row r at r x K .. r x K + K - 1).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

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

// What a plain softmax pass over the same rows keeps for the next: each row's scores, maximum
// and exponentials. A row's exp(x_k - max) depends on nothing else, so where both come back
// with the same bits the kept exponential is exactly the one the formula gives.
struct SoftmaxReuse {
  std::vector<double> x;
  std::vector<double> e;
  std::vector<double> max;
  bool filled = false;
};

// softmax_rows_plain over rows first_row .. first_row + n_rows - 1 of x and out (whole matrices),
// taking each exponential from `reuse` where its score and the row maximum are unchanged and
// keeping the new ones there. reuse must have been sized to the matrix by softmax_reuse_size;
// when it is not yet filled every exponential is taken (the caller marks it filled after a
// pass over all rows). With column < K only that column of out is written (the sums still run
// over every class); with column >= K every column is.
void softmax_rows_reusing(std::span<const double> x, std::span<double> out, std::size_t first_row,
                          std::size_t n_rows, std::size_t k, std::size_t column,
                          SoftmaxReuse& reuse);

// Sizes reuse for an n_rows x K matrix and marks it empty.
void softmax_reuse_size(SoftmaxReuse& reuse, std::size_t n_rows, std::size_t k);

}  // namespace orvane
