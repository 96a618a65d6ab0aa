// Edges and codes of one column from its own values: quantile edges for a numeric column,
// level or top-K tables for a categorical one. Shared by the matrix builder and the column
// appends, so that a column binned either way gets the same edges and codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/binned_data.h"

namespace orvane {

// A column read in place from a row-major matrix (stride = its column count) or from a plain
// vector (stride 1).
struct StridedColumn {
  const double* data = nullptr;
  std::size_t stride = 1;
  std::size_t n_rows = 0;

  // How far ahead of the current row strided reads are prefetched. Each value of a strided
  // column sits on its own cache line and the hardware prefetcher stops at page boundaries, so
  // without this a column read waits on memory for nearly every value (about three times
  // slower).
  static constexpr std::size_t kPrefetchRows = 32;

  double operator[](std::size_t r) const { return data[r * stride]; }

  // Reads row r, first asking for the line of row r + kPrefetchRows.
  double read_ahead(std::size_t r) const {
    if (r + kPrefetchRows < n_rows) __builtin_prefetch(data + (r + kPrefetchRows) * stride);
    return data[r * stride];
  }
};

// Both write the column's codes to codes_out (n_rows entries) and return the rest of its
// FeatureBins (with `codes` left empty), so that the matrix builder can write codes straight
// into its own feature-major array. The only scratch memory is one sorted copy of the column's
// non-NaN values, released before the codes are computed.
FeatureBins bin_numeric_column(StridedColumn column, uint64_t num_bins, uint16_t* codes_out);

// The two halves of bin_numeric_column, for a caller that wants every column's edges before it
// holds any codes: the edges (with the scratch memory they need), then the codes and the rest
// of the FeatureBins.
std::vector<double> numeric_column_edges(StridedColumn column, uint64_t num_bins);
FeatureBins code_numeric_column(StridedColumn column, std::vector<double> column_edges,
                                uint16_t* codes_out);
FeatureBins bin_categorical_column(StridedColumn column, uint64_t max_cat_bins,
                                   uint16_t* codes_out);

}  // namespace orvane
