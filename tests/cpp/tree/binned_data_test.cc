/*
 * Checks how a row-major matrix of doubles becomes per-feature edges and 16-bit codes, and how the
 * structures derived from those codes stay in step with them. Columns are binned alone with
 * `build_feature_bin_edges` and as part of a matrix with `build_binned_data`, and both are held to
 * worked tables, to slow reference rules written here, or to each other. Later tests start from a
 * built `BinnedData` and exercise the sparse index, the row-major copies, column appends and
 * cloning. The row-major copies are empty until `ensure_row_major_bins` is called, and appending a
 * column empties them again, so that call has to be repeated after a shape change.
 */
#include "tree/binned_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/binned_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using testing_util::kInf;
using testing_util::kNaN;
// The code of a missing value. It lies outside the range 0 to 65534 that real bins can use, as
// `CodesStayBelowTheMissingCode` checks.
constexpr uint16_t M = kMissingBin;

// Bins a single column through the matrix path, so that its result can be set beside
// `build_feature_bin_edges` on the same values.
BinnedData bin_one_column(const std::vector<double>& values, bool categorical, uint64_t num_bins,
                          uint64_t max_cat_bins) {
  const std::vector<uint8_t> flags{static_cast<uint8_t>(categorical ? 1 : 0)};
  return build_binned_data(values, values.size(), 1, num_bins, flags, max_cat_bins);
}

// Each case runs twice, once through the single-column function and once as a one-feature matrix,
// so the two paths cannot drift apart on these edge cases.
TEST(BuildBinnedDataTest, SingleColumnExamples) {
  struct Case {
    std::string name;
    std::vector<double> values;
    bool categorical;
    uint64_t num_bins;
    // Zero sets no cap of its own, and the column gets a table of its distinct levels. A positive
    // cap switches to the top-K rule, which counts integer keys.
    uint64_t max_cat_bins;
    // For a numeric column these are inclusive upper bounds, the last being the largest value. For
    // a categorical column they are the kept levels in ascending order, and a level's position is
    // its code.
    std::vector<double> edges;
    std::vector<uint16_t> codes;
  };
  // Quartiles of 1..10: the cuts sit at sorted positions 2, 5 and 7 (2.5, 5 and 7.5 truncated),
  // giving 3, 6 and 8, and the maximum 10 closes the list. In the top-K case 1.5 is counted under
  // key 1 but is not equal to the kept level 1.0, so its row takes the other code 2. In the
  // saturating case three rows share the largest int64 key, yet none equals the kept edge, so all
  // four rows fall in the other bin.
  const Case cases[] = {
      {"one repeated value", {4.5, 4.5, kNaN, 4.5}, false, 256, 0, {4.5}, {0, 0, M, 0}},
      {"all missing", {kNaN, kNaN}, false, 256, 0, {0.0}, {M, M}},
      {"no rows", {}, false, 256, 0, {0.0}, {}},
      {"one bin", {3, 1, 2}, false, 1, 0, {3}, {0, 0, 0}},
      {"no bins counts as one", {3, 1, 2}, false, 0, 0, {3}, {0, 0, 0}},
      {"quartiles of 1..10",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       false,
       4,
       0,
       {3, 6, 8, 10},
       {0, 0, 0, 1, 1, 1, 2, 2, 3, 3}},
      // Candidates equal to the last edge are dropped: the edges stay strictly increasing.
      {"ties collapse", {1, 1, 1, 1, 1, 1, 2, 9}, false, 4, 0, {1, 2, 9}, {0, 0, 0, 0, 0, 0, 1, 2}},
      {"infinities are values", {-kInf, 1, 2, kInf}, false, 4, 0, {1, 2, kInf}, {0, 0, 1, 2}},
      {"level table", {5, 5, 7, kNaN}, true, 256, 0, {5, 7}, {0, 0, 1, M}},
      {"categorical all missing", {kNaN, kNaN}, true, 256, 0, {}, {M, M}},
      {"top-K keeps the most frequent keys",
       {1, 1, 1, 2, 3, 3, 1.5},
       true,
       256,
       2,
       {1, 3},
       {0, 0, 0, 2, 1, 1, 2}},
      {"count ties keep the smaller key", {4, 4, 2, 2, 9}, true, 256, 1, {2}, {1, 1, 0, 0, 1}},
      {"top-K keys saturate",
       {kInf, kInf, 1e300, 7},
       true,
       256,
       1,
       {9223372036854775807.0},
       {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FeatureBins bins = build_feature_bin_edges(
        0, c.values, c.values.size(), 1, c.num_bins,
        std::vector<uint8_t>{static_cast<uint8_t>(c.categorical)}, c.max_cat_bins);
    EXPECT_EQ(bins.edges, c.edges);
    EXPECT_EQ(bins.codes, c.codes);
    EXPECT_EQ(bins.is_categorical, c.categorical);
    // The expected missing count comes from the expected codes, so a case needs no separate field
    // for it.
    const auto missing = static_cast<uint32_t>(std::count(c.codes.begin(), c.codes.end(), M));
    EXPECT_EQ(bins.has_missing, missing > 0);
    EXPECT_EQ(bins.non_missing_count, c.codes.size() - missing);

    // The matrix holds the same binning.
    const BinnedData b = bin_one_column(c.values, c.categorical, c.num_bins, c.max_cat_bins);
    EXPECT_TRUE(std::ranges::equal(b.bin_indices, c.codes));
    ASSERT_EQ(b.bin_edges.size(), 1u);
    EXPECT_EQ(b.bin_edges[0], c.edges);
    EXPECT_EQ(b.feature_has_missing[0], missing > 0 ? 1 : 0);
    EXPECT_EQ(b.feature_non_missing_count[0], c.codes.size() - missing);
    // A categorical feature has one bin more than its levels, for values outside the table: levels
    // {5, 7} give 3. Numeric features report 0.
    EXPECT_EQ(b.cll_n_bins[0], c.categorical ? c.edges.size() + 1 : 0);
    // Categorical features repeat their codes here, the missing code included, while numeric
    // features hold zeros even on missing rows.
    EXPECT_TRUE(std::ranges::equal(
        b.cll_hash_bins, c.categorical ? c.codes : std::vector<uint16_t>(c.codes.size(), 0)));
  }
}

TEST(BuildBinnedDataTest, SignedZerosAreOneValue) {
  // Numeric: -0.0 sorts just below 0.0, so the quantile at position 1 is +0.0 whatever order
  // the rows come in.
  for (const std::vector<double>& values :
       {std::vector<double>{-0.0, 0.0, 1.0}, std::vector<double>{1.0, 0.0, -0.0}}) {
    // Two bins over three values put the only cut at position 1 (1/2 * 3 = 1.5, truncated).
    const FeatureBins bins = build_feature_bin_edges(0, values, 3, 1, 2, {}, 0);
    ASSERT_EQ(bins.edges.size(), 2u);
    // The sign bit has to be tested directly, because -0.0 == 0.0 would let the wrong zero pass an
    // equality check.
    EXPECT_FALSE(std::signbit(bins.edges[0]));
    EXPECT_EQ(bins.edges[1], 1.0);
  }
  const std::vector<double> zeros{0.0, -0.0, 0.0};
  const FeatureBins numeric = build_feature_bin_edges(0, zeros, 3, 1, 8, {}, 0);
  EXPECT_EQ(numeric.edges.size(), 1u);
  EXPECT_EQ(numeric.codes, (std::vector<uint16_t>{0, 0, 0}));
  const FeatureBins levels = build_feature_bin_edges(0, zeros, 3, 1, 8, std::vector<uint8_t>{1}, 0);
  EXPECT_EQ(levels.edges.size(), 1u);
  EXPECT_EQ(levels.codes, (std::vector<uint16_t>{0, 0, 0}));
}

// The quantile rule written out with a comparison sort, as the reference for both ways the
// edges are found: a table of the distinct values with their counts (up to 1,024 of them) and a
// radix sort of the value keys.
std::vector<double> reference_numeric_edges(std::vector<double> values, uint64_t num_bins) {
  // NaN has to go before the sort: it compares false with everything, which breaks the ordering
  // `std::sort` requires.
  std::erase_if(values, [](double v) { return std::isnan(v); });
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size();
  // A column with no values still gets one edge, so a numeric feature's edge list is not empty.
  if (m == 0) return {0.0};
  if (values.front() == values.back()) return {values.front()};
  std::vector<double> edges;
  // There are num_bins - 1 inner cuts; the maximum added after the loop closes the last bin. With
  // 0 or 1 bins the loop does not run and the maximum is the only edge.
  for (uint64_t j = 1; j < num_bins; ++j) {
    const auto k = saturating_cast<std::size_t>(
        static_cast<double>(j) / static_cast<double>(num_bins) * static_cast<double>(m));
    // The index is clamped to the last value, so rounding in the product cannot read past the end.
    const double candidate = values[std::min(k, m - 1)];
    // Only a strictly larger candidate is kept. For {1, 1, 1, 1, 1, 1, 2, 9} in 4 bins, positions
    // 2, 4 and 6 give 1, 1 and 2, and the second 1 is dropped.
    if (edges.empty() || candidate > edges.back()) edges.push_back(candidate);
  }
  // The last edge must reach the maximum, or the largest values would have no edge at or above
  // them.
  if (edges.empty() || values.back() > edges.back()) edges.push_back(values.back());
  return edges;
}

// Crosses column lengths, value shapes and bin counts. Where bins outnumber the rows, as with 5
// rows and 4096 bins, many cuts land on the same value and collapse, so the edge count is bounded
// by the distinct values.
TEST(BuildBinnedDataTest, QuantileEdgesMatchAComparisonSortReference) {
  Rng rng(17);
  for (std::size_t n : {5u, 95u, 97u, 300u, 5000u, 120000u}) {
    for (int shape = 0; shape < 8; ++shape) {
      std::vector<double> values(n);
      for (double& v : values) {
        // Drawn for each value whatever the shape, though some shapes leave it unused.
        const double u = rng.next_f64();
        switch (shape) {
          case 0:  // continuous, both signs, wide range of exponents
            // The scale runs from 2^-40 to 2^39, so the keys differ in their exponent bits as well
            // as in sign and mantissa.
            v = (u - 0.5) * std::exp2(static_cast<int>(rng.uniform_below(80)) - 40);
            break;
          case 1:  // heavy ties
            v = static_cast<double>(rng.uniform_below(13)) - 6.0;
            break;
          case 2:  // a few specials
            v = u < 0.05 ? kNaN : u < 0.1 ? kInf : u < 0.15 ? -kInf : u * 1e-300;
            break;
          case 3:  // values sharing their top bytes
            v = 1.0 + u * 1e-9;
            break;
          case 4:  // a flag: two values, mostly one of them
            v = u < 0.8 ? 0.0 : 1.0;
            break;
          case 5:  // three values apart only in their last bits, and NaN
            v = u < 0.1 ? kNaN : std::nextafter(1.0, 2.0 + static_cast<double>(u < 0.5));
            if (u > 0.9) v = 1.0;
            break;
          case 6:  // the integers below 1,023 and -0.0 beside 0.0: once the column is long,
                   // as many distinct values as the table holds
            v = static_cast<double>(rng.uniform_below(1023));
            // With the two zeros counted apart, the 1,023 integers from 0 to 1022 make 1,024
            // distinct bit patterns.
            if (v == 0.0 && u < 0.5) v = -0.0;
            break;
          default:  // one distinct value more than the table holds, and NaN
            v = u < 0.05 ? kNaN : static_cast<double>(rng.uniform_below(1025)) - 512.0;
            break;
        }
      }
      // A column this long has its key sort's buckets ordered on the pool: on pools of 1, 2
      // and 8 threads it must give the reference edges all the same.
      for (uint64_t num_bins : {2u, 7u, 256u, 4096u}) {
        // Computed once, outside the pools, so that each thread count is compared with the same
        // edges. The comparison uses ==, so it does not depend on which of two equal zeros the
        // reference sort places first.
        const std::vector<double> expected = reference_numeric_edges(values, num_bins);
        SCOPED_TRACE("n " + std::to_string(n) + " shape " + std::to_string(shape) + " bins " +
                     std::to_string(num_bins));
        auto check = [&] {
          const FeatureBins bins = build_feature_bin_edges(0, values, n, 1, num_bins, {}, 0);
          ASSERT_EQ(bins.edges, expected);
          for (std::size_t r = 0; r < n; ++r) {
            // NaN is handled before the search: no edge compares less than NaN, so `lower_bound`
            // would return the first edge and the row would look like bin 0.
            if (std::isnan(values[r])) {
              ASSERT_EQ(bins.codes[r], M);
            } else {
              // A value's code is the index of the first edge not below it, so a value equal to an
              // edge belongs to that edge's bin.
              const auto lb = std::lower_bound(expected.begin(), expected.end(), values[r]);
              ASSERT_EQ(bins.codes[r],
                        std::min<std::size_t>(lb - expected.begin(), expected.size() - 1));
            }
          }
        };
        // Of the lengths tried, only 120000 passes this limit; the shorter columns are checked
        // once, on the calling thread's current setup.
        if (n >= 100000) {
          testing_util::for_each_thread_count(check);
        } else {
          check();
        }
      }
    }
  }
}

// The top-K rule written out with a full (key, count) sort.
std::vector<double> reference_top_k(const std::vector<double>& values, uint64_t cap) {
  std::map<int64_t, uint64_t> counts;
  for (double v : values) {
    // Counting is by integer key, so a fractional value adds to the count of the key it converts
    // to, even though its row will not match that level later.
    if (!std::isnan(v)) ++counts[saturating_cast<int64_t>(v)];
  }
  std::vector<std::pair<int64_t, uint64_t>> pairs(counts.begin(), counts.end());
  // Highest count first, and the smaller key first among equal counts. The tie rule makes the kept
  // set independent of row order.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  pairs.resize(std::min<std::size_t>(cap, pairs.size()));
  std::vector<double> kept;
  for (const auto& p : pairs) kept.push_back(static_cast<double>(p.first));
  // Back to ascending order after the cut by frequency, since a level's code is its position in
  // this list.
  std::sort(kept.begin(), kept.end());
  return kept;
}

TEST(BuildBinnedDataTest, TopKTablesMatchAFullSortReference) {
  Rng rng(23);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 50 + rng.uniform_below(3000);
    std::vector<double> values(n);
    for (double& v : values) {
      // Skewed integer categories of both signs, with some fractional values and NaN.
      const double u = rng.next_f64();
      // Cubing u crowds the draws towards the low end: keys run from -5 to 54, and roughly 39% of
      // draws land on -5 (u below about 0.39). Rare keys at the far end give the count ties that
      // test the tie rule.
      const double key = std::floor(u * u * u * 60.0) - 5.0;
      const uint32_t kind = rng.uniform_below(10);
      v = kind == 0 ? kNaN : kind == 1 ? key + 0.5 : key;
    }
    for (uint64_t cap : {1u, 2u, 5u, 17u}) {
      SCOPED_TRACE("trial " + std::to_string(trial) + " cap " + std::to_string(cap));
      const FeatureBins bins =
          build_feature_bin_edges(0, values, n, 1, 256, std::vector<uint8_t>{1}, cap);
      ASSERT_EQ(bins.edges, reference_top_k(values, cap));
      // The other bin comes directly after the kept levels, so its code depends on how many were
      // kept and not on the cap.
      const auto other = static_cast<uint16_t>(bins.edges.size());
      for (std::size_t r = 0; r < n; ++r) {
        // The raw value is looked up, not its integer key: 2.5 is counted under key 2 but does not
        // equal the level 2.0, so its row is expected in the other bin.
        const auto it = std::find(bins.edges.begin(), bins.edges.end(), values[r]);
        const uint16_t expected = std::isnan(values[r]) ? M
                                  : it == bins.edges.end()
                                      ? other
                                      : static_cast<uint16_t>(it - bins.edges.begin());
        ASSERT_EQ(bins.codes[r], expected) << values[r];
      }
    }
  }
}

TEST(BuildBinnedDataTest, CodesStayBelowTheMissingCode) {
  // Numeric: a bin count beyond the code space is lowered so the last code is 65534.
  std::vector<double> distinct(70000);
  for (std::size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<double>(i);
  const FeatureBins numeric =
      build_feature_bin_edges(0, distinct, distinct.size(), 1, 1000000, {}, 0);
  // The largest value sits in the last bin, so a top code of 65534 means 65535 edges.
  EXPECT_EQ(numeric.edges.size(), kMaxNumericBins);
  EXPECT_EQ(*std::max_element(numeric.codes.begin(), numeric.codes.end()), 65534);
  EXPECT_EQ(std::count(numeric.codes.begin(), numeric.codes.end(), M), 0);

  // Categorical: 70000 categories keep at most 65534 (the smallest keys, all counts tie), and
  // the rest share the other bin 65534, whether or not max_cat_bins asks for more.
  for (uint64_t max_cat_bins : {0u, 65535u, 100000u}) {
    SCOPED_TRACE(max_cat_bins);
    const FeatureBins cat = build_feature_bin_edges(0, distinct, distinct.size(), 1, 256,
                                                    std::vector<uint8_t>{1}, max_cat_bins);
    ASSERT_EQ(cat.edges.size(), kMaxCategoryLevels);
    // The column holds 0 to 69999 once each, so the kept levels are 0 to 65533 and each equals its
    // own code. Row 65534 is the first to fall in the other bin.
    EXPECT_EQ(cat.edges.back(), 65533.0);
    EXPECT_EQ(cat.codes[65533], 65533);
    EXPECT_EQ(cat.codes[65534], 65534);
    EXPECT_EQ(cat.codes[69999], 65534);
    EXPECT_EQ(std::count(cat.codes.begin(), cat.codes.end(), M), 0);
  }
  // Exactly 65534 levels still fit a level table.
  distinct.resize(65534);
  // The last level takes code 65533; the other code, 65534, stays reserved but no row uses it.
  const FeatureBins fits =
      build_feature_bin_edges(0, distinct, distinct.size(), 1, 256, std::vector<uint8_t>{1}, 0);
  EXPECT_EQ(fits.edges.size(), 65534u);
  EXPECT_EQ(fits.codes.back(), 65533);
}

TEST(BuildBinnedDataTest, AssemblesTheMatrix) {
  // Two rows of three features: numeric with a missing value, categorical, numeric without.
  const std::vector<double> x{1.0,  5.0, 2.0,  //
                              kNaN, 7.0, 3.0};
  const std::vector<uint8_t> flags{0, 1};  // feature 2 lies past the list: numeric
  const BinnedData b = build_binned_data(x, 2, 3, 256, flags, 0);
  EXPECT_EQ(b.n_rows, 2u);
  EXPECT_EQ(b.n_features, 3u);
  // The input is row by row but the codes are stored feature by feature: {0, M} for feature 0,
  // then {0, 1} for features 1 and 2.
  EXPECT_EQ(b.bin_indices, (FillLaterVector<uint16_t>{0, M, 0, 1, 0, 1}));
  EXPECT_EQ(b.bin_edges, (std::vector<std::vector<double>>{{1.0}, {5.0, 7.0}, {2.0, 3.0}}));
  EXPECT_EQ(b.is_categorical, (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(b.feature_has_missing, (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(b.feature_non_missing_count, (std::vector<uint32_t>{1, 2, 2}));
  // Only feature 0 has missing values; the others own empty ranges.
  EXPECT_EQ(b.non_missing_offsets, (std::vector<uint64_t>{0, 1, 1, 1}));
  EXPECT_EQ(b.non_missing_row_indices, (std::vector<uint32_t>{0}));
  EXPECT_EQ(b.non_missing_bin_values, (std::vector<uint16_t>{0}));
  // Laid out like `bin_indices`, but only the categorical feature 1 carries codes. The missing row
  // of numeric feature 0 reads 0 here, not the missing code.
  EXPECT_EQ(b.cll_hash_bins, (FillLaterVector<uint16_t>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(b.cll_is_categorical, b.is_categorical);
  EXPECT_EQ(b.cll_n_bins, (std::vector<uint64_t>{0, 3, 0}));
  EXPECT_EQ(b.n_raw_features, 3u);
  EXPECT_EQ(b.virtual_first_id, kNoVirtualFeature);
  EXPECT_TRUE(b.virtual_defs.empty());
  EXPECT_TRUE(b.row_major_bins.empty());
  EXPECT_EQ(b.split_pessimism, 0.0);
  EXPECT_EQ(b.cat_prototype_bins, 0u);
  EXPECT_EQ(b.cat_audit_strength, 0.0);
  EXPECT_EQ(b.split_contrast_penalty, 0.0);
  EXPECT_EQ(b.signal_gate, 0.0);
}

TEST(BuildBinnedDataTest, EmptyShapes) {
  const BinnedData no_features = build_binned_data({}, 5, 0, 256, {}, 0);
  EXPECT_TRUE(no_features.bin_indices.empty());
  // There is one offset more than there are features, so even with no features the leading 0 is
  // present.
  EXPECT_EQ(no_features.non_missing_offsets, (std::vector<uint64_t>{0}));
  const BinnedData no_rows = build_binned_data({}, 0, 2, 256, std::vector<uint8_t>{0, 1}, 0);
  // With no rows a numeric feature keeps its placeholder edge 0.0, while a categorical one has no
  // levels.
  EXPECT_EQ(no_rows.bin_edges, (std::vector<std::vector<double>>{{0.0}, {}}));
  EXPECT_EQ(no_rows.non_missing_offsets, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(BinnedData{}.non_missing_offsets, (std::vector<uint64_t>{0}));
}

TEST(BuildBinnedDataTest, ShortMatrixIsAnInternalFault) {
  const std::vector<double> x(5, 1.0);
  // Two rows of three features need six values, and only five are given.
  EXPECT_THROW(build_binned_data(x, 2, 3, 256, {}, 0), InternalFault);
  // One row of three is covered by the five values, but feature index 3 is past the last feature,
  // 2.
  EXPECT_THROW(build_feature_bin_edges(3, x, 1, 3, 256, {}, 0), InternalFault);
}

TEST(BuildBinnedDataTest, IdenticalForAnyThreadCount) {
  // Enough rows that every column's key sort hands its buckets to the pool.
  const auto m = testing_util::mixed_matrix(40000, 5);
  testing_util::expect_same_on_thread_counts(
      [&] {
        // The row-major copy is built inside the lambda too, so the whole result is produced anew
        // under each thread count before it is compared.
        BinnedData b = build_binned_data(m.x, m.n_rows, m.n_features, 64, m.cat_flags, 0);
        ensure_row_major_bins(b);
        return b;
      },
      testing_util::expect_same_binned);
}

TEST(BuildBinnedDataTest, MatrixCodesMatchEachColumnBinnedAlone) {
  // The matrix codes its numeric features block of rows by block: across block edges, with
  // missing values, signed zeros, infinities and categorical features beside them, every
  // feature's codes and counts are those of the column binned on its own.
  const auto m = testing_util::mixed_matrix(20000, 11);
  for (uint64_t num_bins : {16u, 256u}) {
    SCOPED_TRACE(num_bins);
    const BinnedData b = build_binned_data(m.x, m.n_rows, m.n_features, num_bins, m.cat_flags, 0);
    for (uint64_t f = 0; f < m.n_features; ++f) {
      SCOPED_TRACE(f);
      const FeatureBins alone =
          build_feature_bin_edges(f, m.x, m.n_rows, m.n_features, num_bins, m.cat_flags, 0);
      // Feature f owns the n_rows codes starting at f * n_rows.
      const auto first = b.bin_indices.begin() + static_cast<std::ptrdiff_t>(f * m.n_rows);
      EXPECT_TRUE(std::equal(alone.codes.begin(), alone.codes.end(), first));
      EXPECT_EQ(b.bin_edges[f], alone.edges);
      EXPECT_EQ(b.feature_has_missing[f] != 0, alone.has_missing);
      EXPECT_EQ(b.feature_non_missing_count[f], alone.non_missing_count);
    }
  }
}

TEST(SparseIndexTest, RebuildMatchesTheBuiltIndex) {
  const auto m = testing_util::mixed_matrix(3000, 9);
  const BinnedData built = build_binned_data(m.x, m.n_rows, m.n_features, 32, m.cat_flags, 0);
  // Only the three index vectors are cleared; the codes and per-feature counts stay, and the
  // rebuild has to restore the index from them.
  BinnedData rebuilt = built;
  rebuilt.non_missing_offsets.clear();
  rebuilt.non_missing_row_indices.clear();
  rebuilt.non_missing_bin_values.clear();
  rebuild_sparse_index(rebuilt);
  testing_util::expect_same_binned(built, rebuilt);

  // Every listed row is a non-missing row of its feature, with its code, ascending.
  for (std::size_t f = 0; f < m.n_features; ++f) {
    const uint64_t begin = built.non_missing_offsets[f];
    const uint64_t end = built.non_missing_offsets[f + 1];
    // An empty range has two meanings: a feature with no missing rows is not listed, and a feature
    // with only missing rows has nothing to list. `feature_has_missing` has to be read to tell
    // them apart.
    EXPECT_EQ(end - begin, built.feature_has_missing[f] ? built.feature_non_missing_count[f] : 0);
    for (uint64_t i = begin; i < end; ++i) {
      const uint32_t r = built.non_missing_row_indices[i];
      EXPECT_EQ(built.non_missing_bin_values[i], built.bin_indices[f * m.n_rows + r]);
      if (i > begin) {
        // Strictly less, so a row listed twice would fail as well as one out of order.
        EXPECT_LT(built.non_missing_row_indices[i - 1], r);
      }
    }
  }
}

TEST(RowMajorBinsTest, TransposesOnceAndRebuildsAfterAShapeChange) {
  const auto m = testing_util::mixed_matrix(5000, 3);
  BinnedData b = build_binned_data(m.x, m.n_rows, m.n_features, 16, m.cat_flags, 0);
  ensure_row_major_bins(b);
  ASSERT_EQ(b.row_major_bins.size(), m.n_rows * m.n_features);
  for (std::size_t r = 0; r < m.n_rows; ++r) {
    for (std::size_t f = 0; f < m.n_features; ++f) {
      // The same code seen from both layouts: row r, feature f is at r * n_features + f in the
      // copy and at f * n_rows + r in the original.
      ASSERT_EQ(b.row_major_bins[r * m.n_features + f], b.bin_indices[f * m.n_rows + r]);
    }
  }
  // A copy of the right size counts as current: the second call leaves the buffer alone.
  const uint16_t* data = b.row_major_bins.data();
  ensure_row_major_bins(b);
  EXPECT_EQ(b.row_major_bins.data(), data);

  // The appended column widens each row by one, so a copy kept from before would be read with the
  // wrong row width.
  append_numeric_columns(b, std::vector<std::vector<double>>{std::vector<double>(m.n_rows, 1.0)},
                         8);
  EXPECT_TRUE(b.row_major_bins.empty());
  ensure_row_major_bins(b);
  ASSERT_EQ(b.row_major_bins.size(), m.n_rows * (m.n_features + 1));
  // Row 0 of the new copy ends with the appended feature, whose codes start at n_features * n_rows
  // in the feature-major vector.
  EXPECT_EQ(b.row_major_bins[m.n_features], b.bin_indices[m.n_features * m.n_rows]);
}

TEST(CloneBinnedDataTest, CopiesEveryField) {
  const auto m = testing_util::mixed_matrix(500, 4);
  BinnedData b = build_binned_data(m.x, m.n_rows, m.n_features, 16, m.cat_flags, 0);
  ensure_row_major_bins(b);
  // The fields set from here on get values other than those a fresh build leaves, so a clone that
  // skipped one would show the default instead.
  b.virtual_first_id = m.n_features;
  b.virtual_defs.push_back(
      VirtualFeatureDef{VirtualFeatureDef::CatMeanBy{1, 4, {0, 3}, {2, 5}, 1}});
  b.split_pessimism = 0.25;
  b.cat_prototype_bins = 3;
  b.cat_audit_strength = 0.5;
  b.split_contrast_penalty = 0.75;
  b.signal_gate = 1.5;
  const BinnedData copy = clone_binned_data(b);
  testing_util::expect_same_binned(b, copy);
  // The scalar settings are compared one by one, so their copying is checked here whatever the
  // helper above covers.
  EXPECT_EQ(copy.split_pessimism, 0.25);
  EXPECT_EQ(copy.cat_prototype_bins, 3u);
  EXPECT_EQ(copy.cat_audit_strength, 0.5);
  EXPECT_EQ(copy.split_contrast_penalty, 0.75);
  EXPECT_EQ(copy.signal_gate, 1.5);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(RowMajorBinsTest, OneByteFormOnlyWhenEveryCodeFits) {
  struct Case {
    std::size_t n_features;
    uint64_t num_bins;
    bool with_nan;
    bool narrow;
    uint64_t stride;
  };
  // The strides are the feature counts padded to a power of two: 3 to 4, 28 to 32, 70 to 128. With
  // 256 bins the top code is 255 and still fits a byte; 1000 bins go past it, and so does the
  // missing code, which rules out the last case despite its 64 bins.
  const Case cases[] = {
      {3, 64, false, true, 4},    {28, 256, false, true, 32}, {70, 16, false, true, 128},
      {5, 1000, false, false, 0}, {5, 64, true, false, 0},
  };
  for (const Case& c : cases) {
    // Packs both numbers into the trace: 280256 is 28 features with 256 bins.
    SCOPED_TRACE(c.n_features * 10000 + c.num_bins);
    const std::size_t n_rows = 3000;
    Rng rng(c.n_features);
    std::vector<double> x(n_rows * c.n_features);
    for (double& v : x) v = rng.next_f64();
    // A single missing value, at row 1, feature 2 of the five-feature case, is enough to rule out
    // the one-byte form for the whole matrix.
    if (c.with_nan) x[7] = std::numeric_limits<double>::quiet_NaN();
    BinnedData b = build_binned_data(x, n_rows, c.n_features, c.num_bins, {}, 0);
    ensure_row_major_bins(b);
    ASSERT_EQ(!b.row_major_bins8.empty(), c.narrow);
    EXPECT_EQ(b.row_major_stride8, c.stride);
    if (!c.narrow) continue;
    ASSERT_EQ(b.row_major_bins8.size(), n_rows * c.stride);
    for (std::size_t r = 0; r < n_rows; ++r) {
      // Runs to the stride, not the feature count, so the padding bytes are checked to be zero as
      // well.
      for (std::size_t f = 0; f < c.stride; ++f) {
        const uint16_t want = f < c.n_features ? b.bin_indices[f * n_rows + r] : 0;
        ASSERT_EQ(b.row_major_bins8[r * c.stride + f], want) << r << " " << f;
      }
    }
    append_numeric_columns(b, std::vector<std::vector<double>>{std::vector<double>(n_rows, 1.0)},
                           16);
    EXPECT_TRUE(b.row_major_bins8.empty());
    // The stride is reset together with the buffer, so no row width is left describing an empty
    // copy.
    EXPECT_EQ(b.row_major_stride8, 0u);
  }
}

}  // namespace
}  // namespace orvane
