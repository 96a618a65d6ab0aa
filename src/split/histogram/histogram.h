// Node histograms: per feature and bin, the gradient and hessian sums of one tree node's rows.
//
// A grower keeps one histogram per node it will search. Only the smaller child of a split is
// built from its rows; its sibling is the parent minus that child. Buffers are recycled through
// a pool that lives for one tree.
//
// Memory: every slot is exactly as wide as its own feature's bin count, so a histogram holds
// the sum of the features' bin counts. One categorical feature with 60,000 levels costs 60,000
// entries once, not once per feature.
//
// Summation order is part of the results: every bin sums its rows in the order of the node's
// row list, except where a path below states another fixed order (row chunks, the sparse walk).
// No order depends on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/scratch_buffer.h"
#include "platform/spin_mutex.h"
#include "split/histogram/node_rows.h"
#include "tree/binned_data.h"

namespace orvane {

// slot_of_feature entry of a feature without a slot.
inline constexpr uint32_t kNoSlot = 4294967295u;

// Parallel-work thresholds of the histogram build.
inline constexpr std::size_t kHistogramChunkRows = 8192;      // rows per private chunk
inline constexpr std::size_t kHistogramChunkMinRows = 16384;  // node rows for chunking
// Features x rows from which the feature path goes to the pool, and the least of it per task:
// a row of one feature costs about half a nanosecond, a parallel region several microseconds.
inline constexpr std::size_t kHistogramParallelWork = 32768;
inline constexpr std::size_t kHistogramGroupWork = 16384;
inline constexpr std::size_t kHistogramParallelFeatures = 4;  // least features per feature path

// Bins split search counts for feature f: categorical features have one bin per level plus one
// for the categories outside the level table, numeric features one per edge.
uint64_t feature_bin_count(const BinnedData& data, uint64_t feature);

// The codes of column f for every data row; a feature beyond the matrix, or whose codes lie
// beyond bin_indices, is a fault.
std::span<const uint16_t> feature_codes(const BinnedData& data, uint64_t feature);

// The largest bin count over all features of the data (1 for a matrix without features): the
// length of the scratch buffers the row scans need.
uint64_t histogram_stride(const BinnedData& data);

// Where each feature's slot lives in a histogram's lists. Shared, immutable, by every histogram
// of one tree.
struct HistogramLayout {
  std::vector<uint64_t> slot_features;    // feature of slot i
  std::vector<uint64_t> slot_offsets;     // slot i is [slot_offsets[i], slot_offsets[i + 1])
  std::vector<uint32_t> slot_of_feature;  // per data feature: its slot, or kNoSlot
  uint64_t n_slots() const { return slot_features.size(); }
  uint64_t total_bins() const { return slot_offsets.empty() ? 0 : slot_offsets.back(); }
  uint64_t slot_width(uint64_t slot) const { return slot_offsets[slot + 1] - slot_offsets[slot]; }
};

// One slot per listed feature, in list order, each as wide as the feature's bin count. A
// feature listed twice gets two slots; slot_of_feature names the last one. Features at or
// beyond n_features are a fault.
std::shared_ptr<const HistogramLayout> make_histogram_layout(const BinnedData& data,
                                                             std::span<const uint64_t> features);

bool same_layout(const HistogramLayout& a, const HistogramLayout& b);

// Builds the row-major entries of the matrix (BinnedData::row_major_entries) for a histogram of
// every feature in order, when the row-major codes exist, no feature has missing values, every
// code fits its slot, the features have at most 4,096 bins together (a pairs list that fits the
// first-level cache), a row's entries take no more bytes than its row-major codes and they stay
// within a few tens of megabytes; nothing to do when they are there. Histogram passes over such a
// layout then read them.
void ensure_row_major_entries(BinnedData& data);

struct NodeHistogram {
  std::vector<double> grad;          // total_bins entries, slot by slot
  std::vector<double> hess;          // same layout
  std::vector<double> missing_grad;  // per slot: gradient sum of the rows whose code is missing
  std::vector<double> missing_hess;  // per slot: hessian sum of those rows
  std::shared_ptr<const HistogramLayout> layout;

  uint64_t n_slots() const { return layout ? layout->n_slots() : 0; }
};

std::span<const double> slot_grad(const NodeHistogram& h, uint64_t slot);
std::span<const double> slot_hess(const NodeHistogram& h, uint64_t slot);

// A free list of histograms of one layout, owned by a grower for one tree.
struct HistogramPool {
  std::vector<NodeHistogram> free;  // used as a stack
  std::shared_ptr<const HistogramLayout> layout;
};

HistogramPool make_histogram_pool(const BinnedData& data, std::span<const uint64_t> features);

// A histogram of the pool's layout: the last released one (its contents stale: every consumer
// writes before it reads) or a new zero-filled one.
NodeHistogram histogram_pool_acquire(HistogramPool& pool);

// Keeps the histogram for reuse when its layout is the pool's; otherwise it is freed.
void histogram_pool_release(HistogramPool& pool, NodeHistogram&& histogram);

// out = parent - child, entry by entry (bins and missing sums). child and out must hold at least
// the parent's lengths.
void subtract_histograms(const NodeHistogram& parent, const NodeHistogram& child,
                         NodeHistogram& out);

// Fills every slot of the histogram (and its missing sums) from the node's rows, which must lie
// below the gradients' lengths and below n_rows. The build needs no node sums: a grower may
// start it before it has them.
//
// Paths, chosen from the data and the node:
// - Row-major: when the data's row-major copy exists and no slot's feature has missing values,
//   one pass over the node rows adds each row to every slot. From 16,384 node rows the rows are
//   cut into chunks of 8,192; each chunk sums into private lists from zero, and the chunks'
//   lists are added into the histogram in chunk order. The chunk lists held at once are
//   bounded (about 12 MiB, and never fewer than one per thread of the pool); slots may be
//   filled in groups on different threads, which changes no sum. A layout of every feature in
//   order reads each row's entries (ensure_row_major_entries) where they were built, any other
//   the codes; the sums are the same.
// - Row-major with missing values: when some slot's feature has missing values, the node has
//   fewer than 4,096 rows, the data has the two-byte row-major copy and no slot's feature
//   could take the sparse walk below, one pass over the node rows adds each row to every slot
//   or to its missing sums, every sum in list order from zero (the bits of the direct pass of
//   the path below).
// - Per feature otherwise (in parallel over slots from 4 slots and 32,768 slot-rows): each
//   slot sums the node rows in list order. A sparse feature (one with missing values, at most
//   3/4 of its rows present and fewer than twice the node's rows) walks its own list of
//   present rows instead, in ascending row order, when the node holds exactly the rows 0 ..
//   n_rows - 1 in order or, with the sparse-blocks switch on, through a marker of the node's
//   rows; its missing sums are then the node totals minus its present sums.
//
// sparse_blocks is the sparse-blocks switch (ORVANE_SPARSE_BLOCKS), which the fit driver reads
// once and hands down: false keeps nodes that do not hold all rows on the direct pass.
void build_node_histograms(const BinnedData& data, const RowGradients& node,
                           NodeHistogram& histogram, bool sparse_blocks);

// Private lists of the row-major path kept for reuse, each 2 x total_bins doubles, shared by
// several scratches (such as those of subtrees that grow at the same time), so that the lists
// kept over all of them are only as many as were ever in use at once.
struct ChunkListShelf {
  SpinMutex mutex;
  std::vector<FillLaterVector<double>> lists;
};

// A node row's gradient and hessian, gathered once per node in row-list order so that every
// feature pass reads them contiguously.
struct GradHess {
  double grad;
  double hess;
};

// Working memory of the histogram builds (the row-major chunks' private lists, the per-feature
// slot groups' lists), for a caller that builds many histograms, such as a grower for the nodes
// of one tree, to allocate it once. With a shelf, a build takes its row-major lists from the
// shelf and puts them back when it is done.
struct HistogramScratch {
  std::vector<FillLaterVector<double>> lists;
  ChunkListShelf* shelf = nullptr;
  // The node rows' gathered gradients of the per-feature path, kept from node to node: a
  // fresh buffer of a large node costs more in first-touch page faults than its gather.
  ScratchBuffer<GradHess> pairs;
  // The per-feature path's lists, one per slot group (each group a task of its own), which a
  // group fills before it copies them into the histogram.
  std::vector<std::vector<double>> group_lists;
};

// The same with the caller's working memory.
void build_node_histograms(const BinnedData& data, const RowGradients& node,
                           NodeHistogram& histogram, HistogramScratch& scratch, bool sparse_blocks);

// (sum of grad[r], sum of hess[r]) over the rows 0, 1, ..., n - 1 in order, read straight from
// the vectors (the bits of sum_grad_hess_over_rows on that list): the gradients' and the
// hessians' sums run as two tasks on the pool (each a chain of additions in row order).
std::pair<double, double> sum_grad_hess_over_first_rows(std::span<const double> grad,
                                                        std::span<const double> hess,
                                                        std::size_t n);

// A node's gradient and hessian totals, added in row-list order from zero (the bits of
// sum_grad_hess_over_rows).
struct NodeTotals {
  double grad = 0.0;
  double hess = 0.0;
};

// One feature's histogram slot in a node as a scan reads it: the per-bin sums (at least the
// feature's bin count long), the sums of the rows whose code is missing, and the node's totals.
struct FeatureSlot {
  std::span<const double> grad;
  std::span<const double> hess;
  double g_miss = 0.0;
  double h_miss = 0.0;
  double g = 0.0;
  double h = 0.0;
};

// The slot's sums in the histogram, with the node's totals (g, h).
FeatureSlot feature_slot(const NodeHistogram& histogram, uint64_t slot, double g, double h);

// Whether a build for a node of n_node rows takes the per-feature path, which reads every node
// row in list order anyway and can add up the node totals on the way.
bool histogram_build_sums_rows(const BinnedData& data, const HistogramLayout& layout,
                               std::size_t n_node);

// The build with the node totals, for a node whose build takes the per-feature path: a grower
// that needs both for its root then needs no serial pass over the rows of its own.
NodeTotals build_node_histograms_and_totals(const BinnedData& data, const RowGradients& node,
                                            NodeHistogram& histogram, HistogramScratch& scratch,
                                            bool sparse_blocks);

// Whether a build for a node of n_node rows takes the row-major path in chunks: the node's
// histogram is then the chunks' private sums (each chunk of kHistogramChunkRows node rows summed
// from zero) added in chunk order, and can be assembled from chunks summed at other times.
bool histogram_build_in_row_chunks(const BinnedData& data, const HistogramLayout& layout,
                                   std::size_t n_node);

// One chunk of that build: the private sums of node rows [begin, end), from zero, as (gradient,
// hessian) pairs entry by entry into pairs[0 .. 2 x total_bins).
void build_row_major_chunk(const BinnedData& data, const HistogramLayout& layout,
                           const RowGradients& node, std::size_t begin, std::size_t end,
                           double* pairs);

// Adds chunks' private sums (pairs as build_row_major_chunk leaves them) to entries [0, total)
// of grad and hess, every entry taking the chunks in the order listed, as that build does; the
// entries are independent and run in ranges on the pool.
void add_row_major_chunks(std::span<const double* const> chunks, std::size_t total, double* grad,
                          double* hess);

// ---- Kernels -----------------------------------------------------------------------------------

// out[i] = (grad[rows[i]], hess[rows[i]]). A row beyond either vector is a fault.
void gather_grad_hess(std::span<const double> grad, std::span<const double> hess,
                      std::span<const uint32_t> rows, std::vector<GradHess>& out);
// The same into out[0 .. rows.size()).
void gather_grad_hess(std::span<const double> grad, std::span<const double> hess,
                      std::span<const uint32_t> rows, GradHess* out);

// Adds grad[r] and hess[r] of every listed row r, in list order, to entry codes[r] of the two
// slices. A code beyond the slices (a missing code among them) is a fault.
void accumulate_histogram_kernel(std::span<const uint16_t> codes, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const uint32_t> rows,
                                 std::span<double> grad_hist, std::span<double> hess_hist);

// accumulate_histogram_kernel of several columns in one pass over the rows: column j's codes
// into grad_hists[j] and hess_hists[j]. Each row's gradient and hessian are read once for all
// columns, and every entry still takes its rows in list order. `pair_buffer` is the caller's
// work area (grown to fit): the pass adds into the bins' (gradient, hessian) pairs side by side.
void accumulate_histogram_columns(std::span<const std::span<const uint16_t>> columns,
                                  std::span<const double> grad, std::span<const double> hess,
                                  std::span<const uint32_t> rows,
                                  std::span<const std::span<double>> grad_hists,
                                  std::span<const std::span<double>> hess_hists,
                                  FillLaterVector<double>& pair_buffer);

// As above, but rows whose code is missing are added to `missing` instead.
void accumulate_histogram_kernel_ext(std::span<const uint16_t> codes, std::span<const double> grad,
                                     std::span<const double> hess, std::span<const uint32_t> rows,
                                     std::span<double> grad_hist, std::span<double> hess_hist,
                                     GradHess& missing);

// The same two kernels over gathered pairs: pairs[i] belongs to rows[i].
void accumulate_pairs_kernel(std::span<const uint16_t> codes, std::span<const uint32_t> rows,
                             std::span<const GradHess> pairs, std::span<double> grad_hist,
                             std::span<double> hess_hist);
void accumulate_pairs_kernel_with_missing(std::span<const uint16_t> codes,
                                          std::span<const uint32_t> rows,
                                          std::span<const GradHess> pairs,
                                          std::span<double> grad_hist, std::span<double> hess_hist,
                                          GradHess& missing);

}  // namespace orvane
