// The raw training rows and labels that the fit's feature steps read.
#pragma once

#include <cstddef>
#include <span>

namespace orvane {

struct TrainingRows {
  std::span<const double> x;  // row-major, n_rows x n_cols; empty once the fit has freed it
  std::span<const double> y;  // one label per row
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
};

}  // namespace orvane
