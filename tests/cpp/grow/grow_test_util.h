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

}  // namespace orvane::grow_test
