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

// Bins a column with quantile edges; with `f32_edges` every edge is first moved up to the least
// f32 at or above it. A split on a score column is saved as a test against an f32 threshold at
// or above its edge: scores an ulp apart (sums of the same leaf values in another order) could
// fall between an edge and that threshold, and prediction would send them to the other side
// of the split than the one the tree was grown and scored with.
FeatureBins bin_column(StridedColumn column, uint64_t num_bins, bool f32_edges, uint16_t* codes) {
  if (!f32_edges) return bin_numeric_column(column, num_bins, codes);
  std::vector<double> edges = numeric_column_edges(column, num_bins);
  for (double& e : edges) e = static_cast<double>(f32_at_or_above(e));
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return code_numeric_column(column, std::move(edges), codes);
}

// Appends one numeric column: codes, edges, flags and counts, then its sparse index range.
void append_numeric_column(BinnedData& binned, std::span<const double> values, uint64_t num_bins,
                           bool f32_edges = false) {
  check_values(values.size(), binned);
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  const std::size_t start = static_cast<std::size_t>(binned.n_features) * n_rows;
  ORVANE_CHECK(binned.bin_indices.size() == start,
               "column append: " + std::to_string(binned.bin_indices.size()) + " codes for " +
                   std::to_string(binned.n_features) + " features");
  binned.bin_indices.resize(start + n_rows);
  FeatureBins bins = bin_column(StridedColumn{values.data(), 1, n_rows}, num_bins, f32_edges,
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

// How replace_column re-bins: in place or appended, with edges as found or moved up to f32s.
struct ColumnReplace {
  bool replace = false;
  bool f32_edges = false;
};

uint64_t replace_column(BinnedData& binned, ColumnReplace how, uint64_t col,
                        std::span<const double> values, uint64_t num_bins) {
  release_row_major_bins(binned);  // stale once the columns change
  check_values(values.size(), binned);
  if (!how.replace) {
    const uint64_t index = binned.n_features;
    append_numeric_column(binned, values, num_bins, how.f32_edges);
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
  FeatureBins bins = bin_column(StridedColumn{values.data(), 1, n_rows}, num_bins, how.f32_edges,
                                binned.bin_indices.data() + start);
  binned.bin_edges[col] = std::move(bins.edges);
  binned.is_categorical[col] = 0;
  binned.feature_has_missing[col] = bins.has_missing ? 1 : 0;
  binned.feature_non_missing_count[col] = bins.non_missing_count;
  if (had_missing || bins.has_missing) rebuild_sparse_index(binned);
  return col;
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
  return replace_column(binned, {replace, false}, col, values, num_bins);
}

uint64_t replace_score_column(BinnedData& binned, bool replace, uint64_t col,
                              std::span<const double> values, uint64_t num_bins) {
  return replace_column(binned, {replace, true}, col, values, num_bins);
}

}  // namespace orvane
