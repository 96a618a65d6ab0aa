// Adding derived columns to a built matrix, and re-binning one column in place.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "tree/binned_data.h"
#include "tree/column_binning.h"

namespace orvane {
namespace {

void check_values(std::size_t n_values, const BinnedData& binned) {
  ORVANE_CHECK(n_values == binned.n_rows, "column of " + std::to_string(n_values) + " values for " +
                                              std::to_string(binned.n_rows) + " rows");
}

// Appends one numeric column: codes, edges, flags and counts, then its sparse index range.
void append_numeric_column(BinnedData& binned, std::span<const double> values, uint64_t num_bins) {
  check_values(values.size(), binned);
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  const std::size_t start = static_cast<std::size_t>(binned.n_features) * n_rows;
  ORVANE_CHECK(binned.bin_indices.size() == start,
               "column append: " + std::to_string(binned.bin_indices.size()) + " codes for " +
                   std::to_string(binned.n_features) + " features");
  binned.bin_indices.resize(start + n_rows);
  FeatureBins bins = bin_numeric_column(StridedColumn{values.data(), 1, n_rows}, num_bins,
                                        binned.bin_indices.data() + start);
  binned.bin_edges.push_back(std::move(bins.edges));
  binned.is_categorical.push_back(0);
  binned.feature_has_missing.push_back(bins.has_missing ? 1 : 0);
  binned.feature_non_missing_count.push_back(bins.non_missing_count);
  append_sparse_index_column(binned,
                             std::span<const uint16_t>(binned.bin_indices).subspan(start, n_rows),
                             bins.has_missing);
  binned.n_features += 1;
  binned.n_raw_features += 1;
}

}  // namespace

void append_sparse_index_column(BinnedData& binned, std::span<const uint16_t> codes,
                                bool has_missing) {
  // The offsets always start with their leading 0; an empty list means a record that was never
  // built, and appending to it would misplace every feature's range.
  ORVANE_CHECK(!binned.non_missing_offsets.empty(),
               "sparse index append: the offset list lacks its leading 0");
  if (has_missing) {
    for (std::size_t r = 0; r < codes.size(); ++r) {
      if (codes[r] != kMissingBin) {
        binned.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
        binned.non_missing_bin_values.push_back(codes[r]);
      }
    }
  }
  binned.non_missing_offsets.push_back(binned.non_missing_row_indices.size());
}

void append_numeric_columns(BinnedData& binned, std::span<const std::vector<double>> columns,
                            uint64_t num_bins) {
  release_row_major_bins(binned);  // stale once the columns change
  for (const std::vector<double>& column : columns) append_numeric_column(binned, column, num_bins);
}

uint64_t replace_numeric_column(BinnedData& binned, bool replace, uint64_t col,
                                std::span<const double> values, uint64_t num_bins) {
  release_row_major_bins(binned);  // stale once the columns change
  check_values(values.size(), binned);
  if (!replace) {
    const uint64_t index = binned.n_features;
    append_numeric_column(binned, values, num_bins);
    return index;
  }
  ORVANE_CHECK(col < binned.n_features, "column " + std::to_string(col) + " replaced of " +
                                            std::to_string(binned.n_features));
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  const std::size_t start = static_cast<std::size_t>(col) * n_rows;
  ORVANE_CHECK(binned.bin_indices.size() >= start + n_rows && binned.bin_edges.size() > col &&
                   binned.is_categorical.size() > col && binned.feature_has_missing.size() > col &&
                   binned.feature_non_missing_count.size() > col,
               "column replace: the per-feature lists do not reach column " + std::to_string(col));
  const bool had_missing = binned.feature_has_missing[col] != 0;
  FeatureBins bins = bin_numeric_column(StridedColumn{values.data(), 1, n_rows}, num_bins,
                                        binned.bin_indices.data() + start);
  binned.bin_edges[col] = std::move(bins.edges);
  binned.is_categorical[col] = 0;
  binned.feature_has_missing[col] = bins.has_missing ? 1 : 0;
  binned.feature_non_missing_count[col] = bins.non_missing_count;
  if (had_missing || bins.has_missing) rebuild_sparse_index(binned);
  return col;
}

}  // namespace orvane
