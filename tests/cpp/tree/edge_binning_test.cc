#include "tree/edge_binning.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/binned_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"

namespace orvane {
namespace {

using testing_util::kInf;
using testing_util::kNaN;
constexpr uint16_t M = kMissingBin;
using Edges = std::vector<std::vector<double>>;

TEST(StoredEdgeBinningTest, NumericCodesAgreeAcrossEveryForm) {
  // Stored edges [3, 6, 8, 10]: below the first edge is bin 0, above the last the last bin.
  const std::vector<double> values{2, 3, 7, 11, kNaN, -kInf, kInf, 6, 6.5};
  const std::vector<uint16_t> expected{0, 0, 2, 3, M, 0, 3, 1, 2};
  const Edges edges{{3, 6, 8, 10}};
  const std::size_t n = values.size();

  EXPECT_EQ(apply_bin_edges(values, n, 1, edges, std::vector<uint8_t>{0}), expected);
  EXPECT_EQ(bin_rows_row_major(values, n, 1, edges, std::vector<uint8_t>{0}), expected);
  // Whole columns are appended after what the list already holds.
  std::vector<uint16_t> appended{42};
  bin_numeric_columns_with_edges(appended, n, Edges{values}, edges);
  ASSERT_EQ(appended.size(), n + 1);
  EXPECT_EQ(appended[0], 42);
  EXPECT_EQ(std::vector<uint16_t>(appended.begin() + 1, appended.end()), expected);
  for (std::size_t r = 0; r < n; ++r) {
    EXPECT_EQ(numeric_bin_code(edges[0], values[r]), expected[r]);
    const std::optional<std::size_t> pos = value_position(edges[0], values[r]);
    EXPECT_EQ(pos.has_value(), expected[r] != M);
    if (pos) {
      EXPECT_EQ(*pos, expected[r]);
    }
  }
}

TEST(StoredEdgeBinningTest, EmptyEdgeLists) {
  const std::vector<double> values{1.0, kNaN, -3.0};
  // Raw rows: a feature without edges is missing everywhere.
  EXPECT_EQ(apply_bin_edges(values, 3, 1, Edges{{}}, {}), (std::vector<uint16_t>{M, M, M}));
  EXPECT_EQ(bin_rows_row_major(values, 3, 1, Edges{{}}, {}), (std::vector<uint16_t>{M, M, M}));
  EXPECT_FALSE(value_position({}, 1.0).has_value());
  // Whole derived columns: one bin for every value present.
  std::vector<uint16_t> codes;
  bin_numeric_columns_with_edges(codes, 3, Edges{values}, Edges{{}});
  EXPECT_EQ(codes, (std::vector<uint16_t>{0, M, 0}));
}

TEST(StoredEdgeBinningTest, CategoriesMatchExactly) {
  // Levels [2, 5, 9]: 6, 5.5 and 100 are unseen categories.
  const std::vector<double> values{5, 9, 2, 6, 5.5, 100, kNaN};
  const Edges levels{{2, 5, 9}};
  const std::vector<uint16_t> raw_codes{1, 2, 0, M, M, M, M};
  EXPECT_EQ(apply_bin_edges(values, values.size(), 1, levels, std::vector<uint8_t>{1}), raw_codes);
  EXPECT_EQ(bin_rows_row_major(values, values.size(), 1, levels, std::vector<uint8_t>{1}),
            raw_codes);
  EXPECT_EQ(compute_cll_bins(values, values.size(), 1, std::vector<uint8_t>{1},
                             std::vector<uint8_t>{1}, levels),
            raw_codes);
  // Whole derived columns send unseen values to the other bin L = 3 instead.
  std::vector<uint16_t> codes;
  bin_categorical_columns_with_levels(codes, values.size(), Edges{values}, levels);
  EXPECT_EQ(codes, (std::vector<uint16_t>{1, 2, 0, 3, 3, 3, M}));

  // -0.0 is the category 0.
  EXPECT_EQ(categorical_bin_code(std::vector<double>{0.0, 1.0}, -0.0), 0);
}

TEST(StoredEdgeBinningTest, ExtraEdgeListsAreIgnoredAndShortInputsAreFaults) {
  // Edge lists past n_features (virtual columns of the training matrix) are not read.
  const std::vector<double> rows{1, 10, 2, 20};
  const Edges edges{{1, 2}, {10, 20}, {}};
  const std::vector<uint8_t> flags{0, 1, 0};
  EXPECT_EQ(apply_bin_edges(rows, 2, 2, edges, flags), (std::vector<uint16_t>{0, 1, 0, 1}));
  EXPECT_EQ(bin_rows_row_major(rows, 2, 2, edges, flags), (std::vector<uint16_t>{0, 0, 1, 1}));

  EXPECT_THROW(apply_bin_edges(rows, 3, 2, edges, flags), InternalFault);
  EXPECT_THROW(apply_bin_edges(rows, 2, 2, Edges{{1}}, flags), InternalFault);
  EXPECT_THROW(bin_rows_row_major(rows, 2, 0, edges, flags), InternalFault);
  std::vector<uint16_t> codes;
  EXPECT_THROW(bin_numeric_columns_with_edges(codes, 5, Edges{rows}, edges), InternalFault);
  EXPECT_THROW(compute_cll_bins(rows, 3, 2, {}, {}, edges), InternalFault);
}

TEST(LookupBinsTest, HashedCodes) {
  struct Case {
    double x;
    uint16_t code;
  };
  // 1 times the constant leaves its top byte 0x9E; 2.9 is hashed as 2.
  const Case cases[] = {{1.0, 158}, {2.0, 60}, {2.9, 60}, {0.0, 0}, {-0.0, 0}, {0.7, 0}};
  for (const Case& c : cases) EXPECT_EQ(hashed_lookup_bin(c.x), c.code) << c.x;
}

TEST(LookupBinsTest, ComputeCllBinsByFeatureKind) {
  // Feature 0 binned categorical (levels), 1 hashed, 2 neither, 3 flagged 2 (not 1): neither.
  const std::vector<double> rows{3,    1.0,  5,    1.0,  //
                                 4,    kNaN, 6,    2.0,  //
                                 kNaN, 2.9,  kNaN, 7};
  const Edges edges{{3, 4}, {0, 1}, {5}, {1}};
  const std::vector<uint8_t> hash_flags{1, 1, 0, 2};
  const std::vector<uint8_t> is_categorical{1, 0, 0, 0};
  EXPECT_EQ(compute_cll_bins(rows, 3, 4, hash_flags, is_categorical, edges),
            (std::vector<uint16_t>{0, 1, M,     //
                                   158, M, 60,  //
                                   0, 0, 0,     //
                                   0, 0, 0}));
}

TEST(LookupBinsTest, RawValueToLookupBin) {
  BinnedData b;
  b.bin_edges = {{2, 3}, {2, 3}, {2, 3}};
  b.is_categorical = {1, 0};  // feature 2 past the list
  b.cll_is_categorical = {1, 1, 1};
  struct Case {
    std::size_t f;
    double x;
    std::optional<uint16_t> code;
  };
  const Case cases[] = {
      // Binned categorical: a level's position by equality, as binning codes it; a value near
      // a level is another category, without a code.
      {0, 2.0, 0},
      {0, 3.0, 1},
      {0, 2.6, std::nullopt},
      {0, 2.4, std::nullopt},
      {0, 3.4, std::nullopt},
      {0, 1.7, std::nullopt},
      {0, kNaN, std::nullopt},
      // In the lookup layer but numeric in the matrix: hashed.
      {1, 1.0, 158},
      {1, 2.9, 60},
      {1, kNaN, std::nullopt},
      {2, 1.0, 158},
  };
  for (const Case& c : cases) {
    std::vector<double> row(3, 0.0);
    row[c.f] = c.x;
    EXPECT_EQ(raw_value_to_cll_bin(c.f, row, b), c.code) << c.f << " " << c.x;
  }
  EXPECT_THROW(raw_value_to_cll_bin(3, std::vector<double>(3, 0.0), b), InternalFault);
}

TEST(StoredEdgeBinningTest, TrainingRowsReproduceTheirOwnCodes) {
  const auto m = testing_util::mixed_matrix(4000, 11);
  BinnedData b = build_binned_data(m.x, m.n_rows, m.n_features, 32, m.cat_flags, 0);
  EXPECT_TRUE(std::ranges::equal(
      apply_bin_edges(m.x, m.n_rows, m.n_features, b.bin_edges, b.is_categorical), b.bin_indices));
  // The training matrix's own row-major copy holds the same codes, in whichever form it took.
  ensure_row_major_bins(b);
  std::vector<uint16_t> own(b.row_major_bins.begin(), b.row_major_bins.end());
  if (own.empty()) {
    for (std::size_t r = 0; r < m.n_rows; ++r) {
      for (std::size_t f = 0; f < m.n_features; ++f) {
        own.push_back(b.row_major_bins8[r * b.row_major_stride8 + f]);
      }
    }
  }
  EXPECT_EQ(bin_rows_row_major(m.x, m.n_rows, m.n_features, b.bin_edges, b.is_categorical), own);
  // Level tables carry their codes into the lookup layer, and the raw-row form agrees.
  EXPECT_TRUE(std::ranges::equal(
      compute_cll_bins(m.x, m.n_rows, m.n_features, m.cat_flags, b.is_categorical, b.bin_edges),
      b.cll_hash_bins));

  // New rows: unseen categories become missing, numeric values beyond the training range go
  // to the end bins.
  std::vector<double> fresh{1e9,  3, 0.5,  1, 5.0,  1.0,  //
                            -1e9, 3, -0.0, 1, 36.0, -1.0};
  const std::vector<uint16_t> codes =
      apply_bin_edges(fresh, 2, m.n_features, b.bin_edges, b.is_categorical);
  const std::size_t last0 = b.bin_edges[0].size() - 1;
  EXPECT_EQ(codes[0], last0);
  EXPECT_EQ(codes[1], 0);
  EXPECT_EQ(codes[4 * 2 + 0], M);  // 5.0 is not a multiple of 3
  EXPECT_EQ(codes[4 * 2 + 1], M);  // 36 lies beyond the seen categories 0 .. 33
  EXPECT_EQ(codes[5 * 2 + 0], M);  // 1.0 was never seen in feature 5
  EXPECT_EQ(codes[5 * 2 + 1], M);
  const std::vector<double> zero_row{0, 0, 0.0, 0, 0, 0.0};
  const std::vector<double> negzero_row{0, 0, -0.0, 0, 0, -0.0};
  EXPECT_EQ(apply_bin_edges(zero_row, 1, 6, b.bin_edges, b.is_categorical),
            apply_bin_edges(negzero_row, 1, 6, b.bin_edges, b.is_categorical));
}

TEST(StoredEdgeBinningTest, TopKCategoriesBeyondTheKeptOnesGetTheOtherBin) {
  // With a cap of 4, feature 4 (12 categories) keeps 4 of them and pools the rest in bin 4;
  // feature 5 (3 categories) keeps a plain level table.
  const auto m = testing_util::mixed_matrix(4000, 11);
  BinnedData b = build_binned_data(m.x, m.n_rows, m.n_features, 32, m.cat_flags, 4);
  ASSERT_EQ(b.bin_edges[4].size(), 4u);
  EXPECT_EQ(b.category_other_bin, (std::vector<uint8_t>{0, 0, 0, 0, 1, 0}));
  const std::vector<uint8_t> flags = stored_code_flags(b);
  EXPECT_EQ(flags, (std::vector<uint8_t>{0, 0, 0, 0, 3, 1}));

  // Training rows binned again get exactly their training codes, in every form.
  EXPECT_TRUE(std::ranges::equal(apply_bin_edges(m.x, m.n_rows, m.n_features, b.bin_edges, flags),
                                 b.bin_indices));
  const std::vector<uint16_t> rows =
      bin_rows_row_major(m.x, m.n_rows, m.n_features, b.bin_edges, flags);
  for (std::size_t r = 0; r < m.n_rows; ++r) {
    ASSERT_EQ(rows[r * m.n_features + 4], b.bin_indices[4 * m.n_rows + r]) << r;
  }
  EXPECT_TRUE(std::ranges::equal(
      compute_cll_bins(m.x, m.n_rows, m.n_features, m.cat_flags, flags, b.bin_edges),
      b.cll_hash_bins));

  // New rows: an unseen category and a non-integer value of feature 4 go to its other bin, NaN
  // stays missing; an unseen category of the level table of feature 5 is missing as before.
  const double kept = b.bin_edges[4][1];
  const std::vector<double> fresh{0, 0, 0, 0, 1e6,  7.0,   //
                                  0, 0, 0, 0, kept, 2.5,   //
                                  0, 0, 0, 0, 4.5,  kNaN,  //
                                  0, 0, 0, 0, kNaN, 2.5};
  const std::vector<uint16_t> codes = apply_bin_edges(fresh, 4, 6, b.bin_edges, flags);
  EXPECT_EQ(std::vector<uint16_t>(codes.begin() + 16, codes.begin() + 20),
            (std::vector<uint16_t>{4, 1, 4, M}));
  EXPECT_EQ(std::vector<uint16_t>(codes.begin() + 20, codes.end()),
            (std::vector<uint16_t>{M, 2, M, 2}));
  const std::vector<uint16_t> by_row = bin_rows_row_major(fresh, 4, 6, b.bin_edges, flags);
  for (std::size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(by_row[r * 6 + 4], codes[16 + r]);
    EXPECT_EQ(by_row[r * 6 + 5], codes[20 + r]);
  }
  // The lookup-bin code of one raw value says the same, by equality with the kept levels.
  EXPECT_EQ(raw_value_to_cll_bin(4, std::vector<double>{0, 0, 0, 0, 1e6, 0}, b), 4);
  EXPECT_EQ(raw_value_to_cll_bin(4, std::vector<double>{0, 0, 0, 0, kept + 0.25, 0}, b), 4);
  EXPECT_EQ(raw_value_to_cll_bin(4, std::vector<double>{0, 0, 0, 0, kept, 0}, b), 1);
  EXPECT_EQ(raw_value_to_cll_bin(4, std::vector<double>{0, 0, 0, 0, kNaN, 0}, b), std::nullopt);

  // A matrix read back from its stored fields finds the same flags from its codes; without a
  // cap no feature has an other bin.
  b.category_other_bin.clear();
  mark_category_other_bins(b);
  EXPECT_EQ(b.category_other_bin, (std::vector<uint8_t>{0, 0, 0, 0, 1, 0}));
  const BinnedData plain = build_binned_data(m.x, m.n_rows, m.n_features, 32, m.cat_flags, 0);
  EXPECT_EQ(stored_code_flags(plain), (std::vector<uint8_t>{0, 0, 0, 0, 1, 1}));
}

TEST(StoredEdgeBinningTest, IdenticalForAnyThreadCount) {
  const auto m = testing_util::mixed_matrix(30000, 21);
  const BinnedData b = build_binned_data(m.x, m.n_rows, m.n_features, 64, m.cat_flags, 0);
  const auto fresh = testing_util::mixed_matrix(9000, 22);
  // Feature-major codes, row-major codes and lookup codes, in that order.
  const std::vector<std::vector<uint16_t>> first = testing_util::expect_same_on_thread_counts([&] {
    return std::vector<std::vector<uint16_t>>{
        apply_bin_edges(fresh.x, fresh.n_rows, fresh.n_features, b.bin_edges, b.is_categorical),
        bin_rows_row_major(fresh.x, fresh.n_rows, fresh.n_features, b.bin_edges, b.is_categorical),
        compute_cll_bins(fresh.x, fresh.n_rows, fresh.n_features,
                         std::vector<uint8_t>{0, 1, 1, 0, 1, 1}, b.is_categorical, b.bin_edges)};
  });
  const std::vector<uint16_t>& feature_major = first[0];
  const std::vector<uint16_t>& row_major = first[1];
  // The two layouts hold the same codes.
  for (std::size_t r = 0; r < fresh.n_rows; ++r) {
    for (std::size_t f = 0; f < fresh.n_features; ++f) {
      ASSERT_EQ(row_major[r * fresh.n_features + f], feature_major[f * fresh.n_rows + r]);
    }
  }
}

}  // namespace
}  // namespace orvane
