/*
 * Covers the steps around the feature search: turning row-major input into columns, choosing the
 * target and the held-out rows, reading the acceptance caps, and adding a column to the binned
 * matrix. The input helpers report unusable shapes, tasks or row counts by an empty optional,
 * while a bad index or column length raises InternalFault. append_virtual_feature changes the
 * BinnedData in place and has to keep its edges, codes, counts and offsets in step, so the append
 * tests read many of them back after a call.
 */
#include "features/ltso_registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/status.h"
#include "tree/binned_data.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LtsoInputsTest, ColumnsGathersAndTheCentredTarget) {
  const std::vector<double> rows = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  const auto columns = columns_from_rows(2, rows, 3);
  ASSERT_TRUE(columns.has_value());
  EXPECT_EQ((std::vector<std::vector<double>>{{1.0, 3.0, 5.0}, {2.0, 4.0, 6.0}}), *columns);
  // The number of values must equal columns times rows: 2 * 2 = 4 and 4 * 2 = 8 both differ from
  // 6.
  EXPECT_FALSE(columns_from_rows(2, rows, 2).has_value());
  EXPECT_FALSE(columns_from_rows(4, rows, 2).has_value());

  // Picks keep the order they are given in, so row 2 comes before row 0.
  const std::vector<std::size_t> picks = {2, 0};
  EXPECT_EQ((std::vector<std::vector<double>>{{5.0, 1.0}, {6.0, 2.0}}),
            gather_rows_of_columns(*columns, picks));
  EXPECT_EQ((std::vector<double>{3.0, 1.0}),
            gather_by_indices(rows, std::vector<std::size_t>{2, 0}));
  // Index 6 is one past the end of six values, the smallest index that is out of range.
  EXPECT_THROW(gather_by_indices(rows, std::vector<std::size_t>{6}), InternalFault);
  EXPECT_THROW(gather_rows_of_columns(*columns, std::vector<std::size_t>{3}), InternalFault);

  const std::vector<double> y = {1.0, 2.0};
  for (const char* task : {"regression", "binary"}) {
    EXPECT_EQ((std::vector<double>{-0.5, 0.5}), ltso_residual_target(task, y, 1.5)) << task;
  }
  for (const char* task : {"poisson", "rank", "multiclass"}) {
    EXPECT_FALSE(ltso_residual_target(task, y, 1.5).has_value()) << task;
  }
}

TEST(LtsoInputsTest, HoldoutOfAboutOneRowInFive) {
  EXPECT_FALSE(ltso_holdout(0, 159).has_value());
  for (uint64_t seed : {0ull, 7ull, 0xFFFFFFFFFFFFFFFFull}) {
    const auto split = ltso_holdout(seed, 1000);
    ASSERT_TRUE(split.has_value()) << seed;
    EXPECT_EQ(1000u, split->train_rows.size() + split->holdout_rows.size());
    EXPECT_GT(split->holdout_rows.size(), 150u) << seed;
    EXPECT_LT(split->holdout_rows.size(), 250u) << seed;
    EXPECT_TRUE(std::is_sorted(split->train_rows.begin(), split->train_rows.end()));
    EXPECT_TRUE(std::is_sorted(split->holdout_rows.begin(), split->holdout_rows.end()));
    for (std::size_t r : split->holdout_rows) {
      // The sum wraps modulo 2^64, and a held-out row is one whose upper 32 bits divide by 5. With
      // seed 0, row 1 has the upper half 0x5851F42D, which leaves 3, so it stays in training.
      const uint64_t h = seed + static_cast<uint64_t>(r) * 0x5851F42D4C957F2Dull;
      EXPECT_EQ(0u, static_cast<uint32_t>(h >> 32) % 5) << r;
    }
  }
  // Row 0 with seed 0 hashes to 0, so it is always held out there.
  EXPECT_EQ(0u, ltso_holdout(0, 400)->holdout_rows.front());
}

TEST(LtsoInputsTest, MaxAcceptFromTheEnvironment) {
  struct Case {
    std::optional<std::string> text;
    std::size_t numeric, mixed;
  };
  // Digits with an optional plus sign are accepted, and 0 is a real cap. A space, a minus sign, a
  // decimal point, empty text and overflow fall back to the default, 3 for numeric and 1 for mixed
  // data.
  const Case cases[] = {
      {std::nullopt, 3, 1}, {"+7", 7, 7}, {" 7", 3, 1}, {"7.0", 3, 1},
      {"-7", 3, 1},         {"", 3, 1},   {"0", 0, 0},  {"99999999999999999999999", 3, 1},
  };
  for (const Case& c : cases) {
    LtsoEnvironment env;
    env.numeric_max_accept = env.mixed_max_accept = c.text;
    EXPECT_EQ(c.numeric, ltso_max_accept(env, false)) << c.text.value_or("unset");
    EXPECT_EQ(c.mixed, ltso_max_accept(env, true)) << c.text.value_or("unset");
  }
  // Each data kind reads its own variable.
  LtsoEnvironment env;
  env.numeric_max_accept = "5";
  EXPECT_EQ(1u, ltso_max_accept(env, true));
}

// A matrix of one raw numeric column, as the fit builds it.
BinnedData one_column(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t r = 0; r < n; ++r) x[r] = static_cast<double>(r % 3);
  return build_binned_data(x, n, 1, 32, {}, 0);
}

TEST(AppendVirtualFeatureTest, ThirtyOneEdgesAtMostAndNonFiniteValuesMissing) {
  const std::size_t n = 1000;
  BinnedData b = one_column(n);
  std::vector<double> column(n);
  for (std::size_t r = 0; r < n; ++r) column[r] = static_cast<double>(n - r);  // 1000 .. 1
  column[10] = kNaN;
  column[11] = kInf;
  const VirtualFeatureDef def{VirtualFeatureDef::Diff{0, 0}};
  append_virtual_feature(b, column, def);
  ASSERT_EQ(2u, b.n_features);
  EXPECT_EQ(1u, b.n_raw_features);
  EXPECT_EQ(1u, b.virtual_first_id);
  ASSERT_EQ(1u, b.virtual_defs.size());
  EXPECT_TRUE(def == b.virtual_defs[0]);
  const std::vector<double>& edges = b.bin_edges[1];
  ASSERT_EQ(31u, edges.size());
  EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end()));
  // 998 sorted finite values (1 .. 1000 without 990 and 989): edge k at floor(k / 32 * 997).
  std::vector<double> finite;
  for (double v : column) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  std::sort(finite.begin(), finite.end());
  // k = 1 picks position 31, the value 32, and k = 31 picks position 965, the value 966. Dividing
  // by 32 is exact in binary, so the positions carry no rounding error.
  for (int k = 1; k <= 31; ++k) {
    EXPECT_EQ(finite[static_cast<std::size_t>(k / 32.0 * 997.0)], edges[k - 1]) << k;
  }
  // Codes are stored feature after feature, so the virtual column begins behind the n codes of the
  // raw one.
  const uint16_t* codes = b.bin_indices.data() + n;
  // 31 edges make 31 bins, 0 to 30. Values above the last edge, 966, share bin 30 instead of
  // opening another one.
  EXPECT_EQ(30, codes[0]);  // 1000, above the last edge: the last bin
  EXPECT_EQ(0, codes[n - 1]);
  EXPECT_EQ(kMissingBin, codes[10]);
  EXPECT_EQ(kMissingBin, codes[11]);
  EXPECT_EQ(1, b.feature_has_missing[1]);
  EXPECT_EQ(998u, b.feature_non_missing_count[1]);
  EXPECT_EQ(0, b.is_categorical[1]);
  // Two features need three offsets, and the difference of two neighbours is the non-missing count
  // of the feature between them.
  ASSERT_EQ(3u, b.non_missing_offsets.size());
  EXPECT_EQ(998u, b.non_missing_offsets[2] - b.non_missing_offsets[1]);
  // The lookup layer gets an entry without codes.
  EXPECT_EQ(2u, b.cll_is_categorical.size());
  EXPECT_EQ(0, b.cll_is_categorical[1]);
  EXPECT_EQ(31u, b.cll_n_bins[1]);
  EXPECT_EQ(2 * n, b.cll_hash_bins.size());

  // A second feature keeps virtual_first_id.
  append_virtual_feature(b, column, def);
  EXPECT_EQ(1u, b.virtual_first_id);
  EXPECT_EQ(3u, b.n_features);
}

TEST(AppendVirtualFeatureTest, FewerThanTwoFiniteValuesGiveTheEdgeZero) {
  BinnedData b = one_column(4);
  append_virtual_feature(b, std::vector<double>{kNaN, 7.5, kInf, kNaN},
                         VirtualFeatureDef{VirtualFeatureDef::SqrtAbs{0}});
  // One finite value is too few to place edges, so the edge is 0 and not 7.5.
  EXPECT_EQ(std::vector<double>{0.0}, b.bin_edges[1]);
  // Finite rows take bin 0 and the others stay missing, as evaluation rows are binned.
  EXPECT_EQ((std::vector<uint16_t>{kMissingBin, 0, kMissingBin, kMissingBin}),
            std::vector<uint16_t>(b.bin_indices.begin() + 4, b.bin_indices.end()));
  EXPECT_EQ(1u, b.feature_non_missing_count[1]);
  EXPECT_EQ(1u, b.cll_n_bins[1]);

  EXPECT_EQ(std::vector<double>{0.0}, virtual_feature_edges(std::vector<double>{}));
  // Two finite values: every position floor(k / 32 * 1) is 0, the smaller value.
  EXPECT_EQ(std::vector<double>{1.0}, virtual_feature_edges(std::vector<double>{2.0, 1.0}));
  const std::vector<double> three = {3.0, 1.0, 2.0};  // positions 0 until k = 16, then 1
  // Repeated picks collapse into one edge each. The largest value, 3, is never picked, since k =
  // 31 still gives floor(1.94) = 1.
  EXPECT_EQ((std::vector<double>{1.0, 2.0}), virtual_feature_edges(three));
}

TEST(AppendVirtualFeatureTest, AColumnOfAnotherLengthIsAnInternalFault) {
  BinnedData b = one_column(4);
  try {
    append_virtual_feature(b, std::vector<double>{1.0, 2.0}, VirtualFeatureDef{});
    // Without this a call that throws nothing would pass the test unnoticed.
    FAIL() << "no fault";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ("virtual feature train_bins must have length n_rows", fault.what());
  }
}

}  // namespace
}  // namespace orvane
