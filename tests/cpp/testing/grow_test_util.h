// Small binned matrices and gradient fixtures shared by the grower tests.
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/rng.h"
#include "tree/binned_data.h"

namespace orvane::grow_test {

// A matrix given directly by its codes, feature by feature (codes[f][r]); numeric features get
// as many edges as their largest code + 1, categorical ones as many levels.
inline BinnedData matrix_from_codes(const std::vector<std::vector<uint16_t>>& codes,
                                    const std::vector<uint8_t>& categorical = {}) {
  BinnedData d;
  d.n_features = codes.size();
  d.n_rows = codes.empty() ? 0 : codes[0].size();
  d.n_raw_features = d.n_features;
  for (std::size_t f = 0; f < codes.size(); ++f) {
    uint16_t largest = 0;
    bool missing = false;
    uint32_t present = 0;
    for (const uint16_t c : codes[f]) {
      d.bin_indices.push_back(c);
      if (c == kMissingBin) {
        missing = true;
      } else {
        largest = std::max(largest, c);
        ++present;
      }
    }
    std::vector<double> edges(largest + 1u);
    std::iota(edges.begin(), edges.end(), 0.0);
    d.bin_edges.push_back(edges);
    d.is_categorical.push_back(f < categorical.size() ? categorical[f] : 0);
    d.feature_has_missing.push_back(missing ? 1 : 0);
    d.feature_non_missing_count.push_back(present);
  }
  rebuild_sparse_index(d);
  return d;
}

// Rows 0 .. n-1.
inline std::vector<uint32_t> all_rows(std::size_t n) {
  std::vector<uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

// 64 rows in four quadrants of 16: feature 0 splits the halves, feature 1 the quadrants within
// each half. Gradients -3, -1, 1, 3 per quadrant, hessians 1: every split of a full depth-2 tree
// gains, the root's split on feature 0 the most.
struct QuadrantData {
  BinnedData data;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows = all_rows(64);
  std::vector<uint8_t> mask = {1, 1};
  QuadrantData() {
    std::vector<uint16_t> f0(64), f1(64);
    for (uint32_t r = 0; r < 64; ++r) {
      f0[r] = static_cast<uint16_t>(r / 32);
      f1[r] = static_cast<uint16_t>((r / 16) % 2);
      grad.push_back(-3.0 + 2.0 * (r / 16));
      hess.push_back(1.0);
    }
    data = matrix_from_codes({f0, f1});
  }
};

}  // namespace orvane::grow_test
