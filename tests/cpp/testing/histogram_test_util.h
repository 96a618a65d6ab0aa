// Reference sums and fixtures for the histogram tests: the order every direct pass sums in, and
// small matrices with a column of every kind the build tells apart.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "split/histogram/histogram.h"
#include "testing/split_test_util.h"

namespace orvane::histogram_test {

using split_test::Column;
using split_test::make_binned;
using split_test::same_bits;

// Sums per slot and bin in row-list order, and the missing sums likewise: the order every
// direct pass follows.
struct Sums {
  std::vector<double> grad, hess, missing_grad, missing_hess;
};

inline Sums naive_sums(const BinnedData& d, const HistogramLayout& layout,
                       const std::vector<double>& g, const std::vector<double>& h,
                       const std::vector<uint32_t>& rows) {
  Sums s;
  s.grad.assign(layout.total_bins(), 0.0);
  s.hess.assign(layout.total_bins(), 0.0);
  s.missing_grad.assign(layout.n_slots(), 0.0);
  s.missing_hess.assign(layout.n_slots(), 0.0);
  for (uint64_t slot = 0; slot < layout.n_slots(); ++slot) {
    const uint64_t f = layout.slot_features[slot];
    for (uint32_t r : rows) {
      const uint16_t code = d.bin_indices[f * d.n_rows + r];
      if (code == kMissingBin) {
        s.missing_grad[slot] += g[r];
        s.missing_hess[slot] += h[r];
      } else {
        s.grad[layout.slot_offsets[slot] + code] += g[r];
        s.hess[layout.slot_offsets[slot] + code] += h[r];
      }
    }
  }
  return s;
}

// The row-chunk order: each 8192-row chunk sums from zero, the chunks are added in order.
inline Sums chunked_sums(const BinnedData& d, const HistogramLayout& layout,
                         const std::vector<double>& g, const std::vector<double>& h,
                         const std::vector<uint32_t>& rows) {
  Sums total = naive_sums(d, layout, g, h, {});
  for (std::size_t begin = 0; begin < rows.size(); begin += kHistogramChunkRows) {
    const std::size_t end = std::min(begin + kHistogramChunkRows, rows.size());
    const Sums part = naive_sums(d, layout, g, h,
                                 std::vector<uint32_t>(rows.begin() + begin, rows.begin() + end));
    for (std::size_t e = 0; e < total.grad.size(); ++e) {
      total.grad[e] += part.grad[e];
      total.hess[e] += part.hess[e];
    }
  }
  return total;
}

inline void expect_bits(const NodeHistogram& got, const Sums& want, const char* what) {
  EXPECT_TRUE(same_bits(got.grad, want.grad)) << what;
  EXPECT_TRUE(same_bits(got.hess, want.hess)) << what;
  EXPECT_TRUE(same_bits(got.missing_grad, want.missing_grad)) << what;
  EXPECT_TRUE(same_bits(got.missing_hess, want.missing_hess)) << what;
}

inline void expect_near(const std::vector<double>& got, const std::vector<double>& want,
                        const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-9 * (1.0 + std::fabs(want[i]))) << what << " entry " << i;
  }
}

inline void expect_near(const NodeHistogram& got, const Sums& want, const char* what) {
  expect_near(got.grad, want.grad, what);
  expect_near(got.hess, want.hess, what);
  expect_near(got.missing_grad, want.missing_grad, what);
  expect_near(got.missing_hess, want.missing_hess, what);
}

inline NodeHistogram fresh(const BinnedData& d, const std::vector<uint64_t>& features) {
  HistogramPool pool = make_histogram_pool(d, features);
  return histogram_pool_acquire(pool);
}

inline std::vector<uint64_t> iota_features(uint64_t n) {
  std::vector<uint64_t> f(n);
  std::iota(f.begin(), f.end(), 0);
  return f;
}

// Columns of every kind the build tells apart: numeric without missing values, a dense and a
// sparse numeric column with missing values, categorical columns with and without them.
struct Fixture {
  BinnedData data;
  std::vector<double> grad, hess;
};

inline Fixture mixed_fixture(std::size_t n, uint64_t seed, bool with_missing) {
  Rng rng(seed);
  std::vector<Column> cols;
  cols.push_back(split_test::random_column(rng, n, 40, false, 0.0));
  cols.push_back(split_test::random_column(rng, n, 7, true, 0.0));
  cols.push_back(split_test::random_column(rng, n, 255, false, 0.0, 3));
  if (with_missing) {
    cols.push_back(split_test::random_column(rng, n, 20, false, 0.2));  // dense
    cols.push_back(split_test::random_column(rng, n, 9, false, 0.9));   // sparse
    cols.push_back(split_test::random_column(rng, n, 12, true, 0.85));  // sparse categorical
  }
  Fixture fx;
  fx.data = make_binned(cols);
  auto gh = split_test::random_gradients(rng, n, &cols[0]);
  fx.grad = std::move(gh.grad);
  fx.hess = std::move(gh.hess);
  return fx;
}

}  // namespace orvane::histogram_test
