/*
 * Keeps per-node sums of gradients and hessians in flat lists, one slot of bins per chosen
 * feature, and picks the routine that fills them. A layout fixes where each slot starts; a pool
 * holds that layout and hands out histograms sized to it, taking them back for reuse. A build
 * checks the histogram against its layout, then goes down one of three paths chosen from the data,
 * the layout and the node's row count. A histogram can also be derived by subtracting a child from
 * its parent, and readers reach single slots through bounds-checked spans.
 */
#include "split/histogram/histogram.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram_paths.h"

namespace orvane {

namespace histogram_detail {

[[noreturn]] void code_beyond_slot(uint64_t code, uint64_t width) {
  throw_internal_fault("histogram: bin code " + std::to_string(code) + " beyond a slot of " +
                       std::to_string(width) + " bins");
}

// A row needs both a gradient and a hessian, so the shorter list sets the limit: with 100
// gradients and 90 hessians, row 95 is reported as beyond 90.
[[noreturn]] void row_beyond_gradients(uint32_t r, std::size_t n_grad, std::size_t n_hess) {
  throw_internal_fault("histogram: row " + std::to_string(r) + " beyond the gradients (" +
                       std::to_string(std::min(n_grad, n_hess)) + ")");
}

[[noreturn]] void row_beyond_column(uint32_t r, std::size_t column_length) {
  throw_internal_fault("histogram: row " + std::to_string(r) + " beyond a column of " +
                       std::to_string(column_length) + " codes");
}

// Stops at the first row index at or past the column's end; an empty row list passes.
void check_rows_in_column(std::span<const uint32_t> rows, std::size_t column_length) {
  for (uint32_t r : rows) {
    if (r >= column_length) row_beyond_column(r, column_length);
  }
}

}  // namespace histogram_detail

namespace {

// Lists may be longer than the layout asks but not shorter, because the layout's offsets index
// straight into them.
void check_histogram_shape(const NodeHistogram& hist) {
  ORVANE_CHECK(hist.layout != nullptr, "histogram without a layout");
  const HistogramLayout& layout = *hist.layout;
  ORVANE_CHECK(hist.grad.size() >= layout.total_bins() && hist.hess.size() >= layout.total_bins() &&
                   hist.missing_grad.size() >= layout.n_slots() &&
                   hist.missing_hess.size() >= layout.n_slots(),
               "histogram lists shorter than their layout");
}

}  // namespace

uint64_t feature_bin_count(const BinnedData& data, uint64_t feature) {
  ORVANE_CHECK(feature < data.bin_edges.size(),
               "feature " + std::to_string(feature) + " has no bin edges");
  const uint64_t edges = data.bin_edges[feature].size();
  const bool categorical = is_categorical(data, feature);
  // A categorical feature gets one bin more than it has edges: 4 edges give 5 bins, while a
  // numeric feature with 4 edges has 4.
  return categorical ? edges + 1 : edges;
}

// Codes are stored column by column, so a feature's rows are contiguous: with 100 rows, feature 2
// covers codes 200 to 299. The span views the matrix and must not outlive it.
std::span<const uint16_t> feature_codes(const BinnedData& data, uint64_t feature) {
  const std::size_t n = static_cast<std::size_t>(data.n_rows);
  ORVANE_CHECK(feature < data.n_features && (feature + 1) * n <= data.bin_indices.size(),
               "feature " + std::to_string(feature) + " has no codes in the binned matrix");
  return {data.bin_indices.data() + feature * n, n};
}

uint64_t histogram_stride(const BinnedData& data) {
  // Data without features yields a stride of 1 rather than 0; otherwise the widest feature
  // decides.
  uint64_t stride = data.n_features == 0 ? 1 : 0;
  for (uint64_t f = 0; f < data.n_features; ++f) {
    stride = std::max(stride, feature_bin_count(data, f));
  }
  return stride;
}

// Offsets are running totals with a closing entry, so slot i spans offsets i to i + 1. Features
// with 3, 5 and 2 bins give 0, 3, 8, 10. Features left out of the list keep kNoSlot in the reverse
// map, and one listed twice maps to its later slot.
std::shared_ptr<const HistogramLayout> make_histogram_layout(const BinnedData& data,
                                                             std::span<const uint64_t> features) {
  auto layout = std::make_shared<HistogramLayout>();
  layout->slot_features.assign(features.begin(), features.end());
  layout->slot_offsets.reserve(features.size() + 1);
  layout->slot_offsets.push_back(0);
  layout->slot_of_feature.assign(static_cast<std::size_t>(data.n_features), kNoSlot);
  uint64_t total = 0;
  for (std::size_t i = 0; i < features.size(); ++i) {
    const uint64_t f = features[i];
    ORVANE_CHECK(f < data.n_features,
                 "histogram layout: feature " + std::to_string(f) + " beyond the data");
    total = saturating_add(total, feature_bin_count(data, f));
    layout->slot_offsets.push_back(total);
    layout->slot_of_feature[f] = static_cast<uint32_t>(i);
  }
  return layout;
}

// Offsets are compared as well as features, since the same features with other bin counts would
// place their slots elsewhere.
bool same_layout(const HistogramLayout& a, const HistogramLayout& b) {
  return a.slot_features == b.slot_features && a.slot_offsets == b.slot_offsets;
}

std::span<const double> slot_grad(const NodeHistogram& h, uint64_t slot) {
  ORVANE_CHECK(h.layout != nullptr && slot < h.layout->n_slots(), "histogram slot out of range");
  const uint64_t off = h.layout->slot_offsets[slot];
  // Slot i + 1's offset is where slot i ends, so this keeps the whole span inside the list, not
  // just its first bin.
  ORVANE_CHECK(h.layout->slot_offsets[slot + 1] <= h.grad.size(), "histogram slot out of range");
  return {h.grad.data() + off, static_cast<std::size_t>(h.layout->slot_width(slot))};
}

std::span<const double> slot_hess(const NodeHistogram& h, uint64_t slot) {
  ORVANE_CHECK(h.layout != nullptr && slot < h.layout->n_slots(), "histogram slot out of range");
  const uint64_t off = h.layout->slot_offsets[slot];
  ORVANE_CHECK(h.layout->slot_offsets[slot + 1] <= h.hess.size(), "histogram slot out of range");
  return {h.hess.data() + off, static_cast<std::size_t>(h.layout->slot_width(slot))};
}

FeatureSlot feature_slot(const NodeHistogram& histogram, uint64_t slot, double g, double h) {
  // Braced initialisers run left to right, so slot_grad has checked the slot number before it
  // indexes the missing-value lists.
  return {slot_grad(histogram, slot),
          slot_hess(histogram, slot),
          histogram.missing_grad[slot],
          histogram.missing_hess[slot],
          g,
          h};
}

HistogramPool make_histogram_pool(const BinnedData& data, std::span<const uint64_t> features) {
  HistogramPool pool;
  pool.layout = make_histogram_layout(data, features);
  return pool;
}

// A recycled histogram still carries the sums of its last use, because resize writes 0.0 only into
// elements it adds. Callers must not take the result as zeroed.
NodeHistogram histogram_pool_acquire(HistogramPool& pool) {
  ORVANE_CHECK(pool.layout != nullptr, "histogram pool without a layout");
  const std::size_t total = static_cast<std::size_t>(pool.layout->total_bins());
  const std::size_t n_slots = static_cast<std::size_t>(pool.layout->n_slots());
  NodeHistogram h;
  if (!pool.free.empty()) {
    h = std::move(pool.free.back());
    pool.free.pop_back();
  }
  h.grad.resize(total, 0.0);
  h.hess.resize(total, 0.0);
  h.missing_grad.resize(n_slots, 0.0);
  h.missing_hess.resize(n_slots, 0.0);
  // A histogram may have been released with an equal but separate layout object; pointing it at
  // the pool's own lets the next release match by pointer alone.
  h.layout = pool.layout;
  return h;
}

// A histogram that doesn't fit the pool is left untouched with the caller instead of being stored.
// The pointer test comes first to spare comparing the layouts' lists.
void histogram_pool_release(HistogramPool& pool, NodeHistogram&& histogram) {
  if (pool.layout == nullptr || histogram.layout == nullptr) return;
  const bool same = histogram.layout == pool.layout || same_layout(*histogram.layout, *pool.layout);
  if (same && histogram.grad.size() == pool.layout->total_bins()) {
    pool.free.push_back(std::move(histogram));
  }
}

// Each sum is one sequential pass in row order, so its rounding doesn't depend on thread
// scheduling. With n of 0 both sums are 0.0.
std::pair<double, double> sum_grad_hess_over_first_rows(std::span<const double> grad,
                                                        std::span<const double> hess,
                                                        std::size_t n) {
  ORVANE_CHECK(n <= grad.size() && n <= hess.size(), "rows beyond the gradients");
  // Each chain is bound by its additions' latency and by reading vectors that other threads'
  // caches hold; apart, each thread reads half the bytes.
  auto chain = [n](const double* v) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += v[i];
    return sum;
  };
  double g = 0.0;
  double h = 0.0;
  parallel_join([&] { g = chain(grad.data()); }, [&] { h = chain(hess.data()); });
  return {g, h};
}

// Gives the other child's sums without visiting its rows: a parent bin of 5.0 less a child bin of
// 2.0 leaves 3.0. The parent's lengths drive the loops, and layouts aren't compared, so all three
// must share one. Each element is read before the same index is written, so out may be the parent
// or the child itself.
void subtract_histograms(const NodeHistogram& parent, const NodeHistogram& child,
                         NodeHistogram& out) {
  const std::size_t nb = parent.grad.size();
  const std::size_t ns = parent.missing_grad.size();
  ORVANE_CHECK(parent.hess.size() == nb && parent.missing_hess.size() == ns,
               "histogram subtraction: parent lists of unequal length");
  ORVANE_CHECK(child.grad.size() >= nb && child.hess.size() >= nb && out.grad.size() >= nb &&
                   out.hess.size() >= nb && child.missing_grad.size() >= ns &&
                   child.missing_hess.size() >= ns && out.missing_grad.size() >= ns &&
                   out.missing_hess.size() >= ns,
               "histogram subtraction: child or output shorter than the parent");
  for (std::size_t k = 0; k < nb; ++k) out.grad[k] = parent.grad[k] - child.grad[k];
  for (std::size_t k = 0; k < nb; ++k) out.hess[k] = parent.hess[k] - child.hess[k];
  for (std::size_t k = 0; k < ns; ++k) {
    out.missing_grad[k] = parent.missing_grad[k] - child.missing_grad[k];
    out.missing_hess[k] = parent.missing_hess[k] - child.missing_hess[k];
  }
}

// The scratch lives for this call only; callers building many nodes can keep one and use the other
// overload.
void build_node_histograms(const BinnedData& data, const RowGradients& node,
                           NodeHistogram& histogram, bool sparse_blocks) {
  HistogramScratch scratch;
  build_node_histograms(data, node, histogram, scratch, sparse_blocks);
}

void build_node_histograms(const BinnedData& data, const RowGradients& node,
                           NodeHistogram& histogram, HistogramScratch& scratch,
                           bool sparse_blocks) {
  check_histogram_shape(histogram);
  // The order matters: the second test is reached only when the first fails, and it also weighs
  // the node's row count. Only the per-feature path receives sparse_blocks.
  if (histogram_detail::row_major_usable(data, *histogram.layout)) {
    histogram_detail::build_row_major(data, node, histogram, scratch);
  } else if (histogram_detail::row_major_with_missing_usable(data, *histogram.layout,
                                                             node.rows.size())) {
    histogram_detail::build_row_major_missing(data, node, histogram, scratch);
  } else {
    histogram_detail::build_per_feature(data, node, histogram, scratch, sparse_blocks);
  }
}

// Negates the same two tests that build_node_histograms dispatches on, so a change to that choice
// must be made here too. n_node must be the node's row count, or the answer may differ from the
// path taken.
bool histogram_build_sums_rows(const BinnedData& data, const HistogramLayout& layout,
                               std::size_t n_node) {
  return !histogram_detail::row_major_usable(data, layout) &&
         !histogram_detail::row_major_with_missing_usable(data, layout, n_node);
}

// Only the per-feature path is given a totals output, so callers must first get true from
// histogram_build_sums_rows for this node.
NodeTotals build_node_histograms_and_totals(const BinnedData& data, const RowGradients& node,
                                            NodeHistogram& histogram, HistogramScratch& scratch,
                                            bool sparse_blocks) {
  check_histogram_shape(histogram);
  ORVANE_CHECK(histogram_build_sums_rows(data, *histogram.layout, node.rows.size()),
               "node totals asked of a histogram build that does not sum the rows");
  NodeTotals totals;
  histogram_detail::build_per_feature(data, node, histogram, scratch, sparse_blocks, &totals);
  return totals;
}

}  // namespace orvane
