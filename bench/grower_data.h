// The synthetic matrix and gradients of the grower benchmarks: uniform codes over 256 bins in
// every feature, and gradients that depend on the first three features, so that trees grow to
// their full depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/rng.h"
#include "tree/binned_data.h"

namespace orvane_bench {

inline orvane::BinnedData random_binned_matrix(std::size_t n_rows, std::size_t n_features) {
  orvane::BinnedData d;
  d.n_rows = n_rows;
  d.n_features = n_features;
  d.n_raw_features = n_features;
  d.bin_indices.resize(n_rows * n_features);
  orvane::Rng rng(2024);
  for (std::size_t f = 0; f < n_features; ++f) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      d.bin_indices[f * n_rows + r] = static_cast<uint16_t>(rng.uniform_below(256));
    }
    std::vector<double> edges(256);
    for (int b = 0; b < 256; ++b) edges[b] = b;
    d.bin_edges.push_back(edges);
    d.is_categorical.push_back(0);
    d.feature_has_missing.push_back(0);
    d.feature_non_missing_count.push_back(static_cast<uint32_t>(n_rows));
  }
  orvane::rebuild_sparse_index(d);
  return d;
}

// A signal of the first three features (at least three are needed) plus uniform noise.
inline std::vector<double> signal_gradients(const orvane::BinnedData& d) {
  const std::size_t n_rows = static_cast<std::size_t>(d.n_rows);
  std::vector<double> grad(n_rows);
  orvane::Rng rng(7);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double signal = (d.bin_indices[r] < 100 ? -1.0 : 0.5) +
                          0.004 * d.bin_indices[n_rows + r] +
                          (d.bin_indices[2 * n_rows + r] % 7 < 3 ? 0.3 : -0.2);
    grad[r] = signal + rng.next_f64() - 0.5;
  }
  return grad;
}

}  // namespace orvane_bench
