// The two ways build_node_histograms fills a histogram, and the bounds checks they share.
//
// The row-major path (histogram_rows.cc) adds each node row to every slot in one pass over the
// row-major copy of the codes; the per-feature path (histogram_columns.cc) fills slot after
// slot from the feature-major columns or the sparse index. build_node_histograms
// (histogram.cc) chooses between them. Only the histogram files include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "split/histogram/histogram.h"
#include "tree/binned_data.h"

namespace orvane::histogram_detail {

// Faults of the passes: a bin code beyond its slot, a row beyond the gradients.
[[noreturn]] void code_beyond_slot(uint64_t code, uint64_t width);
[[noreturn]] void row_beyond_gradients(uint32_t r, std::size_t n_grad, std::size_t n_hess);

inline void check_row(uint32_t r, std::size_t n_grad, std::size_t n_hess) {
  if (r >= n_grad || r >= n_hess) row_beyond_gradients(r, n_grad, n_hess);
}

// Rows must also lie inside the feature's column of codes.
void check_rows_in_column(std::span<const uint32_t> rows, std::size_t column_length);

// The fault of one row already found beyond its column. Hot loops call this one: a call that
// never returns lets them keep their running sums in registers, where a call that may return
// would make them save the sums to memory on every row.
[[noreturn]] void row_beyond_column(uint32_t r, std::size_t column_length);

// Whether the row-major path can fill this layout: the data has its row-major copy and no
// slot's feature has missing values (the row-major codes carry no missing sums).
bool row_major_usable(const BinnedData& data, const HistogramLayout& layout);

// The row-major path: every slot and its (zero) missing sums, with the caller's working memory.
void build_row_major(const BinnedData& data, const RowGradients& node, NodeHistogram& hist,
                     HistogramScratch& histogram_scratch);

// Whether some slot's feature may take the sparse walk of the per-feature path in a node of
// n_node rows (which derives its missing sums from the node totals).
bool sparse_walk_possible(const BinnedData& data, const HistogramLayout& layout,
                          std::size_t n_node);

// Whether the row-major pass can fill a layout that has missing values, in list order as the
// per-feature direct pass would: a node below 4,096 rows, the two-byte row-major copy, and no
// slot that could take the sparse walk.
bool row_major_with_missing_usable(const BinnedData& data, const HistogramLayout& layout,
                                   std::size_t n_node);

// That pass: every slot, its missing sums included, with the caller's working memory.
void build_row_major_missing(const BinnedData& data, const RowGradients& node, NodeHistogram& hist,
                             HistogramScratch& scratch);

// The per-feature path: every slot and its missing sums, with the caller's working memory;
// sparse_blocks lets sparse features walk their present rows through a marker of the node's rows.
// With `totals` the node totals in row-list order go there as well.
void build_per_feature(const BinnedData& data, const RowGradients& node, NodeHistogram& hist,
                       HistogramScratch& scratch, bool sparse_blocks, NodeTotals* totals = nullptr);

}  // namespace orvane::histogram_detail
