// Fixtures and comparisons shared by the binned-matrix tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/float_constants.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"

namespace orvane::testing_util {

// Compares two binned matrices field by field, and builds raw input awkward enough to exercise the
// binning. The two helpers do not call each other: mixed_matrix returns unbinned doubles with
// per-column categorical flags, which must be binned before expect_same_binned can compare the
// results.
inline void expect_same_binned(const BinnedData& a, const BinnedData& b) {
  EXPECT_EQ(a.bin_indices, b.bin_indices);
  // Fatal, unlike the other checks: the loop below indexes both edge lists with a's count. It
  // leaves only this function, so the caller runs on.
  ASSERT_EQ(a.bin_edges.size(), b.bin_edges.size());
  for (std::size_t f = 0; f < a.bin_edges.size(); ++f) {
    EXPECT_TRUE(same_bits(a.bin_edges[f], b.bin_edges[f])) << "feature " << f;
  }
  EXPECT_EQ(a.n_features, b.n_features);
  EXPECT_EQ(a.n_rows, b.n_rows);
  EXPECT_EQ(a.is_categorical, b.is_categorical);
  EXPECT_EQ(a.feature_has_missing, b.feature_has_missing);
  EXPECT_EQ(a.feature_non_missing_count, b.feature_non_missing_count);
  EXPECT_EQ(a.non_missing_offsets, b.non_missing_offsets);
  EXPECT_EQ(a.non_missing_row_indices, b.non_missing_row_indices);
  EXPECT_EQ(a.non_missing_bin_values, b.non_missing_bin_values);
  EXPECT_EQ(a.cll_hash_bins, b.cll_hash_bins);
  EXPECT_EQ(a.cll_is_categorical, b.cll_is_categorical);
  EXPECT_EQ(a.cll_n_bins, b.cll_n_bins);
  EXPECT_EQ(a.n_raw_features, b.n_raw_features);
  EXPECT_EQ(a.virtual_first_id, b.virtual_first_id);
  EXPECT_EQ(a.virtual_defs, b.virtual_defs);
  EXPECT_EQ(a.row_major_bins, b.row_major_bins);
}

// A mixed matrix: numeric columns of several shapes (continuous with NaN, heavy ties, signed
// zeros and infinities, all NaN) and categorical columns (a small level table with NaN, and a
// level table holding -0.0 and 0.0).
struct MixedMatrix {
  std::size_t n_rows = 0;
  std::size_t n_features = 6;
  // Row-major: feature f of row r is at r * n_features + f.
  std::vector<double> x;
  std::vector<uint8_t> cat_flags;
};

inline MixedMatrix mixed_matrix(std::size_t n_rows, uint64_t seed) {
  MixedMatrix m;
  m.n_rows = n_rows;
  m.cat_flags.assign({0, 0, 0, 0, 1, 1});
  m.x.resize(n_rows * m.n_features);
  Rng rng(seed);
  // All columns share one generator and some cells draw a second number only on one branch, so
  // changing any draw shifts every later value for the same seed.
  for (std::size_t r = 0; r < n_rows; ++r) {
    double* row = &m.x[r * m.n_features];
    const double u = rng.next_f64();
    row[0] = u < 0.1 ? kNaN : (rng.next_f64() - 0.5) * 1e3;
    row[1] = static_cast<double>(rng.uniform_below(7));
    const uint32_t pick = rng.uniform_below(8);
    // Picks 5, 6 and 7 give -1.5, -0.5 and 0.5.
    row[2] = pick == 0   ? -0.0
             : pick == 1 ? 0.0
             : pick == 2 ? kInf
             : pick == 3 ? -kInf
             : pick == 4 ? kNaN
                         : static_cast<double>(pick) - 6.5;
    row[3] = kNaN;
    // Levels are multiples of 3 from 0 to 33, so a level's value differs from its rank, except for
    // 0.
    row[4] = rng.uniform_below(5) == 0 ? kNaN : static_cast<double>(rng.uniform_below(12)) * 3.0;
    const uint32_t c = rng.uniform_below(4);
    row[5] = c == 0 ? -0.0 : c == 1 ? 0.0 : c == 2 ? -kInf : 2.5;
  }
  return m;
}

}  // namespace orvane::testing_util
