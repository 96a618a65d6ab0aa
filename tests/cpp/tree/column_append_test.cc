#include <gtest/gtest.h>

#include <vector>

#include "testing/binned_test_util.h"
#include "tree/binned_data.h"

namespace orvane {
namespace {

using testing_util::kNaN;
constexpr uint16_t M = kMissingBin;

// Three rows: a numeric feature without missing values and a categorical one with a missing
// value and a lookup-bin layer.
BinnedData small_matrix() {
  const std::vector<double> x{1.0, 4.0,   //
                              2.0, kNaN,  //
                              3.0, 5.0};
  return build_binned_data(x, 3, 2, 256, std::vector<uint8_t>{0, 1}, 0);
}

TEST(AppendNumericColumnsTest, ColumnsBecomeNumericFeatures) {
  BinnedData b = small_matrix();
  ensure_row_major_bins(b);
  const std::vector<std::vector<double>> columns{{10, 20, 30}, {kNaN, 7, kNaN}};
  append_numeric_columns(b, columns, 2);

  EXPECT_TRUE(b.row_major_bins.empty());
  EXPECT_EQ(b.n_features, 4u);
  EXPECT_EQ(b.n_raw_features, 4u);
  // Two bins of 10, 20, 30: the value at position floor(3 / 2) = 1, then the maximum.
  EXPECT_EQ(b.bin_edges[2], (std::vector<double>{20, 30}));
  EXPECT_EQ(b.bin_edges[3], (std::vector<double>{7}));
  EXPECT_EQ(std::vector<uint16_t>(b.bin_indices.begin() + 6, b.bin_indices.end()),
            (std::vector<uint16_t>{0, 0, 1, M, 0, M}));
  EXPECT_EQ(b.is_categorical, (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(b.feature_has_missing, (std::vector<uint8_t>{0, 1, 0, 1}));
  EXPECT_EQ(b.feature_non_missing_count, (std::vector<uint32_t>{3, 2, 3, 1}));
  // The column without missing values adds an empty range and its offset.
  EXPECT_EQ(b.non_missing_offsets, (std::vector<uint64_t>{0, 0, 2, 2, 3}));
  EXPECT_EQ(b.non_missing_row_indices, (std::vector<uint32_t>{0, 2, 1}));
  EXPECT_EQ(b.non_missing_bin_values, (std::vector<uint16_t>{0, 1, 0}));
  // The lookup-bin layer keeps its extent.
  EXPECT_EQ(b.cll_hash_bins.size(), 6u);
  EXPECT_EQ(b.cll_is_categorical.size(), 2u);
  EXPECT_EQ(b.cll_n_bins.size(), 2u);

  // The appended columns bin exactly as if they had been part of the matrix from the start.
  BinnedData rebuilt = b;
  rebuild_sparse_index(rebuilt);
  EXPECT_EQ(rebuilt.non_missing_offsets, b.non_missing_offsets);
  EXPECT_EQ(rebuilt.non_missing_row_indices, b.non_missing_row_indices);
  EXPECT_EQ(rebuilt.non_missing_bin_values, b.non_missing_bin_values);
}

TEST(AppendNumericColumnsTest, WrongLengthIsAnInternalFault) {
  BinnedData b = small_matrix();
  EXPECT_THROW(append_numeric_columns(b, std::vector<std::vector<double>>{{1, 2}}, 8),
               InternalFault);
  EXPECT_THROW(replace_numeric_column(b, false, 0, std::vector<double>{1, 2, 3, 4}, 8),
               InternalFault);
}

TEST(AppendSparseIndexColumnTest, AddsRangeOnlyForColumnsWithMissingValues) {
  BinnedData b = small_matrix();
  const std::vector<uint64_t> offsets = b.non_missing_offsets;
  const std::vector<uint16_t> codes{3, M, 1};
  append_sparse_index_column(b, codes, false);
  EXPECT_EQ(b.non_missing_offsets.size(), offsets.size() + 1);
  EXPECT_EQ(b.non_missing_offsets.back(), offsets.back());
  append_sparse_index_column(b, codes, true);
  EXPECT_EQ(b.non_missing_offsets.back(), offsets.back() + 2);
  EXPECT_EQ(
      std::vector<uint32_t>(b.non_missing_row_indices.end() - 2, b.non_missing_row_indices.end()),
      (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(
      std::vector<uint16_t>(b.non_missing_bin_values.end() - 2, b.non_missing_bin_values.end()),
      (std::vector<uint16_t>{3, 1}));

  BinnedData broken;
  broken.non_missing_offsets.clear();
  EXPECT_THROW(append_sparse_index_column(broken, codes, true), InternalFault);
}

TEST(ReplaceNumericColumnTest, AppendsOnceThenReplacesInPlace) {
  BinnedData b = small_matrix();
  const uint64_t col = replace_numeric_column(b, false, 0, std::vector<double>{5, 6, 7}, 4);
  EXPECT_EQ(col, 2u);
  EXPECT_EQ(b.n_features, 3u);
  EXPECT_EQ(b.n_raw_features, 3u);
  EXPECT_EQ(b.non_missing_offsets, (std::vector<uint64_t>{0, 0, 2, 2}));

  ensure_row_major_bins(b);
  // Re-binning with a missing value: the sparse index is rebuilt to hold the new range.
  EXPECT_EQ(replace_numeric_column(b, true, col, std::vector<double>{kNaN, 9, 8}, 4), col);
  EXPECT_TRUE(b.row_major_bins.empty());
  EXPECT_EQ(b.n_features, 3u);
  EXPECT_EQ(b.n_raw_features, 3u);
  EXPECT_EQ(b.bin_edges[2], (std::vector<double>{8, 9}));
  EXPECT_EQ(std::vector<uint16_t>(b.bin_indices.begin() + 6, b.bin_indices.end()),
            (std::vector<uint16_t>{M, 1, 0}));
  EXPECT_EQ(b.feature_has_missing[2], 1);
  EXPECT_EQ(b.feature_non_missing_count[2], 2u);
  EXPECT_EQ(b.non_missing_offsets, (std::vector<uint64_t>{0, 0, 2, 4}));
  EXPECT_EQ(b.non_missing_row_indices, (std::vector<uint32_t>{0, 2, 1, 2}));
  EXPECT_EQ(b.non_missing_bin_values, (std::vector<uint16_t>{0, 1, 1, 0}));

  // And back to no missing values: the range empties again.
  replace_numeric_column(b, true, col, std::vector<double>{1, 2, 3}, 4);
  EXPECT_EQ(b.feature_has_missing[2], 0);
  EXPECT_EQ(b.non_missing_offsets, (std::vector<uint64_t>{0, 0, 2, 2}));

  // A categorical column that is replaced becomes numeric.
  replace_numeric_column(b, true, 1, std::vector<double>{1, 2, 3}, 4);
  EXPECT_EQ(b.is_categorical[1], 0);
  EXPECT_EQ(b.feature_has_missing[1], 0);
  EXPECT_EQ(b.non_missing_offsets, (std::vector<uint64_t>{0, 0, 0, 0}));

  EXPECT_THROW(replace_numeric_column(b, true, 3, std::vector<double>{1, 2, 3}, 4), InternalFault);
}

}  // namespace
}  // namespace orvane
