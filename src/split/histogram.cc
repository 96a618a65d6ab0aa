#include "split/histogram.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"

namespace orvane {

namespace {

[[noreturn]] void code_beyond_slot(uint64_t code, uint64_t width) {
  throw_internal_fault("histogram: bin code " + std::to_string(code) + " beyond a slot of " +
                       std::to_string(width) + " bins");
}

void check_row(uint32_t r, std::size_t n_grad, std::size_t n_hess) {
  if (r >= n_grad || r >= n_hess) {
    throw_internal_fault("histogram: row " + std::to_string(r) + " beyond the gradients (" +
                         std::to_string(std::min(n_grad, n_hess)) + ")");
  }
}

// Rows must also lie inside the feature's column of codes.
void check_rows_in_column(std::span<const uint32_t> rows, std::size_t column_length) {
  for (uint32_t r : rows) {
    if (r >= column_length) {
      throw_internal_fault("histogram: row " + std::to_string(r) + " beyond a column of " +
                           std::to_string(column_length) + " codes");
    }
  }
}

std::span<const uint16_t> feature_column(const BinnedData& data, uint64_t feature) {
  const std::size_t n = static_cast<std::size_t>(data.n_rows);
  ORVANE_CHECK(feature < data.n_features && (feature + 1) * n <= data.bin_indices.size(),
               "histogram: feature " + std::to_string(feature) + " beyond the binned matrix");
  return {data.bin_indices.data() + feature * n, n};
}

bool has_missing(const BinnedData& data, uint64_t feature) {
  return feature < data.feature_has_missing.size() && data.feature_has_missing[feature] != 0;
}

uint64_t non_missing_count(const BinnedData& data, uint64_t feature) {
  return feature < data.feature_non_missing_count.size() ? data.feature_non_missing_count[feature]
                                                         : data.n_rows;
}

// The node holds every data row, in ascending order. Checking the whole list (not only its
// length and ends) keeps the sparse walk, which counts each present row once in row order,
// away from lists with repeated rows such as bootstrap samples.
bool holds_all_rows_in_order(std::span<const uint32_t> rows, uint64_t n_rows) {
  if (rows.size() != n_rows || rows.empty()) return false;
  if (rows.front() != 0 || rows.back() != n_rows - 1) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] != i) return false;
  }
  return true;
}

// Everything the per-feature path shares between its slot tasks (read only).
struct SlotBuildContext {
  const BinnedData* data;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const uint32_t> rows;
  std::span<const GradHess> pairs;  // empty when no slot needs them
  double node_grad;                 // node totals, set when a sparse walk may need them
  double node_hess;
  const std::vector<uint8_t>* marker;  // rows of the node, or nullptr
  bool all_rows;
  bool contiguous;  // rows are exactly 0 .. n_rows - 1: read codes and gradients directly
};

bool qualifies_sparse(const BinnedData& data, uint64_t feature, std::size_t n_node) {
  if (!has_missing(data, feature)) return false;
  const uint64_t nnz = non_missing_count(data, feature);
  return saturating_mul(4, nnz) <= saturating_mul(3, data.n_rows) &&
         nnz < saturating_mul(2, n_node);
}

// Walks the feature's list of present rows (ascending) and returns the missing sums as the
// node totals minus the present sums.
void sparse_walk(const SlotBuildContext& ctx, uint64_t feature, double* grad_hist,
                 double* hess_hist, uint64_t width, double& missing_grad, double& missing_hess) {
  const BinnedData& d = *ctx.data;
  ORVANE_CHECK(feature + 1 < d.non_missing_offsets.size(),
               "histogram: sparse index does not cover feature " + std::to_string(feature));
  const uint64_t begin = d.non_missing_offsets[feature];
  const uint64_t end = d.non_missing_offsets[feature + 1];
  ORVANE_CHECK(begin <= end && end <= d.non_missing_row_indices.size() &&
                   end <= d.non_missing_bin_values.size(),
               "histogram: sparse index of feature " + std::to_string(feature) + " out of range");
  const uint32_t* idx = d.non_missing_row_indices.data();
  const uint16_t* bins = d.non_missing_bin_values.data();
  const uint8_t* mark = ctx.marker != nullptr ? ctx.marker->data() : nullptr;
  const std::size_t n_mark = ctx.marker != nullptr ? ctx.marker->size() : 0;
  double g = 0.0;
  double h = 0.0;
  for (uint64_t k = begin; k < end; ++k) {
    const uint32_t r = idx[k];
    if (mark != nullptr && (r >= n_mark || mark[r] == 0)) continue;
    check_row(r, ctx.grad.size(), ctx.hess.size());
    const uint16_t b = bins[k];
    if (b >= width) code_beyond_slot(b, width);
    grad_hist[b] += ctx.grad[r];
    hess_hist[b] += ctx.hess[r];
    g += ctx.grad[r];
    h += ctx.hess[r];
  }
  missing_grad = ctx.node_grad - g;
  missing_hess = ctx.node_hess - h;
}

// Direct pass over the node rows with their codes read straight from a contiguous column.
template <bool kExt>
void contiguous_pass(const uint16_t* codes, const double* grad, const double* hess, std::size_t n,
                     double* grad_hist, double* hess_hist, uint64_t width, double& missing_grad,
                     double& missing_hess) {
  double mg = missing_grad;
  double mh = missing_hess;
  for (std::size_t r = 0; r < n; ++r) {
    const uint16_t b = codes[r];
    if (kExt && b == kMissingBin) {
      mg += grad[r];
      mh += hess[r];
      continue;
    }
    if (b >= width) code_beyond_slot(b, width);
    grad_hist[b] += grad[r];
    hess_hist[b] += hess[r];
  }
  missing_grad = mg;
  missing_hess = mh;
}

// Rows are checked against the column inline: the check rides on a load the loop does anyway.
template <bool kExt>
void pairs_pass(const uint16_t* codes, std::size_t n_codes, const uint32_t* rows,
                const GradHess* pairs, std::size_t n, double* grad_hist, double* hess_hist,
                uint64_t width, double& missing_grad, double& missing_hess) {
  double mg = missing_grad;
  double mh = missing_hess;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t r = rows[i];
    if (r >= n_codes) check_rows_in_column(std::span<const uint32_t>(&r, 1), n_codes);
    const uint16_t b = codes[r];
    if (kExt && b == kMissingBin) {
      mg += pairs[i].grad;
      mh += pairs[i].hess;
      continue;
    }
    if (b >= width) code_beyond_slot(b, width);
    grad_hist[b] += pairs[i].grad;
    hess_hist[b] += pairs[i].hess;
  }
  missing_grad = mg;
  missing_hess = mh;
}

// Rows per block of the per-feature passes: a task walks its features block by block, so the
// block's gradients stay in cache while every feature of the task reads them.
constexpr std::size_t kFeatureBlockRows = 2048;

// One slot of the per-feature path: where it writes and how it is filled.
struct SlotPlan {
  uint64_t feature = 0;
  double* grad_hist = nullptr;
  double* hess_hist = nullptr;
  uint64_t n_bins = 0;
  const uint16_t* column = nullptr;
  bool missing = false;  // the feature has missing values: the extended pass
  bool sparse = false;   // walks its own list of present rows
  double* missing_grad = nullptr;
  double* missing_hess = nullptr;
};

// Clears the slot and, for a sparse feature, fills it completely. Returns whether the slot
// still needs a direct pass over the node rows.
bool build_histogram_chunk(const SlotBuildContext& ctx, SlotPlan& plan) {
  std::fill(plan.grad_hist, plan.grad_hist + plan.n_bins, 0.0);
  std::fill(plan.hess_hist, plan.hess_hist + plan.n_bins, 0.0);
  *plan.missing_grad = 0.0;
  *plan.missing_hess = 0.0;
  if (plan.sparse) {
    sparse_walk(ctx, plan.feature, plan.grad_hist, plan.hess_hist, plan.n_bins, *plan.missing_grad,
                *plan.missing_hess);
    return false;
  }
  return true;
}

// Adds node rows [begin, end) to the slot; the missing sums run on from earlier blocks, so
// every bin and missing sum still adds the rows in list order.
void pass_block(const SlotBuildContext& ctx, const SlotPlan& plan, std::size_t begin,
                std::size_t end) {
  const std::size_t count = end - begin;
  if (ctx.contiguous) {
    if (plan.missing) {
      contiguous_pass<true>(plan.column + begin, ctx.grad.data() + begin, ctx.hess.data() + begin,
                            count, plan.grad_hist, plan.hess_hist, plan.n_bins, *plan.missing_grad,
                            *plan.missing_hess);
    } else {
      contiguous_pass<false>(plan.column + begin, ctx.grad.data() + begin, ctx.hess.data() + begin,
                             count, plan.grad_hist, plan.hess_hist, plan.n_bins, *plan.missing_grad,
                             *plan.missing_hess);
    }
    return;
  }
  const std::size_t n_codes = static_cast<std::size_t>(ctx.data->n_rows);
  if (plan.missing) {
    pairs_pass<true>(plan.column, n_codes, ctx.rows.data() + begin, ctx.pairs.data() + begin, count,
                     plan.grad_hist, plan.hess_hist, plan.n_bins, *plan.missing_grad,
                     *plan.missing_hess);
  } else {
    pairs_pass<false>(plan.column, n_codes, ctx.rows.data() + begin, ctx.pairs.data() + begin,
                      count, plan.grad_hist, plan.hess_hist, plan.n_bins, *plan.missing_grad,
                      *plan.missing_hess);
  }
}

// Fills the slots [first, last) of the plan list: sparse ones by their walk, the others by
// one blocked pass over the node rows.
void build_slot_group(const SlotBuildContext& ctx, std::vector<SlotPlan>& plans, std::size_t first,
                      std::size_t last) {
  std::vector<SlotPlan*> direct;
  for (std::size_t s = first; s < last; ++s) {
    if (build_histogram_chunk(ctx, plans[s])) direct.push_back(&plans[s]);
  }
  if (direct.empty()) return;
  const std::size_t n = ctx.rows.size();
  for (std::size_t begin = 0; begin < n; begin += kFeatureBlockRows) {
    const std::size_t end = std::min(begin + kFeatureBlockRows, n);
    for (const SlotPlan* plan : direct) pass_block(ctx, *plan, begin, end);
  }
}

// The row-major pass accumulates into private lists that keep a bin's gradient and hessian side
// by side: one load of the row's pair feeds both sums, and every slot of the row touches one
// cache line instead of two. Entry 2k holds the gradient sum of histogram entry k (counted from
// the list's first slot), entry 2k + 1 its hessian sum.
//
// Adds the listed rows [begin, end) to the slots [s0, s1), row by row: every bin adds its rows
// in list order.
// With kSplit the sums go to two plain lists instead (pairs_out the gradients, hess_out the
// hessians): for small nodes, whose few rows do not repay packing and unpacking the pairs.
template <class Code, bool kSplit, bool kCheckCodes>
void row_major_accumulate_codes(const Code* rm, std::size_t nf, const BinnedData& data,
                                const HistogramLayout& layout, std::span<const double> grad,
                                std::span<const double> hess, std::span<const uint32_t> rows,
                                std::size_t begin, std::size_t end, std::size_t s0, std::size_t s1,
                                double* pairs_out, double* hess_out) {
  const uint64_t* feat = layout.slot_features.data();
  const uint64_t* off = layout.slot_offsets.data();
  const std::size_t n_rows = static_cast<std::size_t>(data.n_rows);
  const std::size_t n_grad = grad.size();
  const std::size_t n_hess = hess.size();
  const double* g = grad.data();
  const double* h = hess.data();
  const uint64_t base = off[s0];
  // Each slot's code position inside a row and its first pair, once per call.
  constexpr std::size_t kLocal = 64;
  uint32_t col_local[kLocal];
  uint32_t width_local[kLocal];
  double* dst_local[kLocal];
  double* dst_hess_local[kLocal];
  std::vector<uint32_t> col_heap, width_heap;
  std::vector<double*> dst_heap, dst_hess_heap;
  const std::size_t m = s1 - s0;
  uint32_t* col = col_local;
  uint32_t* width = width_local;
  double** dst = dst_local;
  double** dst_hess = dst_hess_local;
  if (m > kLocal) {
    col_heap.resize(m);
    width_heap.resize(m);
    dst_heap.resize(m);
    dst_hess_heap.resize(m);
    col = col_heap.data();
    width = width_heap.data();
    dst = dst_heap.data();
    dst_hess = dst_hess_heap.data();
  }
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t s = s0 + k;
    col[k] = static_cast<uint32_t>(feat[s]);
    width[k] = static_cast<uint32_t>(std::min<uint64_t>(off[s + 1] - off[s], 0xFFFFFFFFu));
    dst[k] = pairs_out + (kSplit ? 1 : 2) * (off[s] - base);
    dst_hess[k] = kSplit ? hess_out + (off[s] - base) : dst[k] + 1;
  }
  auto add = [&](std::size_t k, uint32_t b, double gr, double hr) {
    if constexpr (kSplit) {
      dst[k][b] += gr;
      dst_hess[k][b] += hr;
    } else {
      double* p = dst[k] + 2 * static_cast<std::size_t>(b);
      p[0] += gr;
      p[1] += hr;
    }
  };
  bool contiguous = m > 0;
  for (std::size_t k = 1; k < m; ++k) contiguous = contiguous && col[k] == col[0] + k;
  // Node rows below the root are scattered: fetch the codes and gradients of rows a little
  // ahead so that their cache misses overlap the work on the current row.
  constexpr std::size_t kAhead = 12;
  // The rows are checked once up front, so that per row only the prefetch and the adds remain.
  uint32_t top = 0;
  for (std::size_t i = begin; i < end; ++i) top = std::max(top, rows[i]);
  if (end > begin && (top >= n_rows || top >= n_grad || top >= n_hess)) {
    check_rows_in_column(std::span<const uint32_t>(&top, 1), n_rows);
    check_row(top, n_grad, n_hess);
  }
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kAhead < end) {
      const uint32_t ahead = rows[i + kAhead];
      __builtin_prefetch(rm + static_cast<std::size_t>(ahead) * nf);
      __builtin_prefetch(g + ahead);
      __builtin_prefetch(h + ahead);
    }
    const uint32_t r = rows[i];
    const double gr = g[r];
    const double hr = h[r];
    const Code* rc = rm + static_cast<std::size_t>(r) * nf;
    if (contiguous) {
      // Slots of consecutive features (the usual layout): the row's codes in slot order.
      const Code* rs = rc + col[0];
      for (std::size_t k = 0; k < m; ++k) {
        const uint32_t b = rs[k];
        if (kCheckCodes && b >= width[k]) code_beyond_slot(b, width[k]);
        add(k, b, gr, hr);
      }
      continue;
    }
    for (std::size_t k = 0; k < m; ++k) {
      const uint32_t b = rc[col[k]];
      if (kCheckCodes && b >= width[k]) code_beyond_slot(b, width[k]);
      add(k, b, gr, hr);
    }
  }
}

// Whether every code of the row-major copy is proven to fit its slot among [s0, s1), so the
// pass may skip the code-by-code check (it still runs whenever the proof is missing).
bool codes_fit_slots(const BinnedData& data, const HistogramLayout& layout, std::size_t s0,
                     std::size_t s1) {
  const std::vector<uint16_t>& tops = data.row_major_code_tops;
  if (tops.size() != data.n_features) return false;
  for (std::size_t s = s0; s < s1; ++s) {
    if (tops[layout.slot_features[s]] >= layout.slot_width(s)) return false;
  }
  return true;
}

// The one-byte codes when the data has them (half the bytes per row, one cache line), else the
// two-byte ones; the sums are the same either way.
template <bool kSplit>
void row_major_accumulate(const BinnedData& data, const HistogramLayout& layout,
                          std::span<const double> grad, std::span<const double> hess,
                          std::span<const uint32_t> rows, std::size_t begin, std::size_t end,
                          std::size_t s0, std::size_t s1, double* pairs_out,
                          double* hess_out = nullptr) {
  const bool fit = codes_fit_slots(data, layout, s0, s1);
  auto run = [&]<class Code>(const Code* rm, std::size_t stride) {
    if (fit) {
      row_major_accumulate_codes<Code, kSplit, false>(rm, stride, data, layout, grad, hess, rows,
                                                      begin, end, s0, s1, pairs_out, hess_out);
    } else {
      row_major_accumulate_codes<Code, kSplit, true>(rm, stride, data, layout, grad, hess, rows,
                                                     begin, end, s0, s1, pairs_out, hess_out);
    }
  };
  if (has_row_major_bins8(data)) {
    run(data.row_major_bins8.data(), static_cast<std::size_t>(data.row_major_stride8));
  } else {
    run(data.row_major_bins.data(), static_cast<std::size_t>(data.n_features));
  }
}

bool row_major_usable(const BinnedData& data, const NodeHistogram& hist) {
  const HistogramLayout& layout = *hist.layout;
  if (!has_row_major_bins(data)) return false;
  for (uint64_t f : layout.slot_features) {
    if (has_missing(data, f)) return false;
  }
  return true;
}

// Work per task below which the row-major pass runs on the calling thread alone (slot-rows).
constexpr std::size_t kRowMajorParallelWork = 32768;
// Node rows below which the row-major pass adds straight into the histogram's own lists.
constexpr std::size_t kRowMajorPairRows = 1024;
// Bytes of chunk lists one wave may hold (at least one chunk per thread is always allowed).
constexpr std::size_t kRowMajorWaveBytes = std::size_t{12} << 20;

// Splits the slots into `groups` contiguous ranges of about equal bin counts.
std::vector<std::size_t> slot_group_bounds(const HistogramLayout& layout, std::size_t groups) {
  const std::size_t n_slots = static_cast<std::size_t>(layout.n_slots());
  groups = std::max<std::size_t>(1, std::min(groups, n_slots));
  std::vector<std::size_t> bounds(groups + 1, n_slots);
  bounds[0] = 0;
  const uint64_t total = layout.total_bins();
  std::size_t s = 0;
  for (std::size_t q = 1; q < groups; ++q) {
    const uint64_t target = total * q / groups;
    while (s < n_slots && layout.slot_offsets[s] < target) ++s;
    bounds[q] = std::max(s, bounds[q - 1]);
  }
  return bounds;
}

// At least `count` lists of `length` doubles in the scratch, from its own, then the shelf's,
// then new ones. Their contents are stale: every user clears the entries it adds to.
double* const* take_chunk_lists(HistogramScratch& scratch, std::size_t count, std::size_t length,
                                std::vector<double*>& pointers) {
  if (scratch.lists.size() < count && scratch.shelf != nullptr) {
    std::lock_guard<std::mutex> lock(scratch.shelf->mutex);
    std::vector<std::vector<double>>& shelved = scratch.shelf->lists;
    while (scratch.lists.size() < count && !shelved.empty()) {
      scratch.lists.push_back(std::move(shelved.back()));
      shelved.pop_back();
    }
  }
  if (scratch.lists.size() < count) scratch.lists.resize(count);
  pointers.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    scratch.lists[j].resize(length);
    pointers[j] = scratch.lists[j].data();
  }
  return pointers.data();
}

// Gives a scratch's lists back to its shelf.
void shelve_chunk_lists(HistogramScratch& scratch) {
  if (scratch.shelf == nullptr || scratch.lists.empty()) return;
  std::lock_guard<std::mutex> lock(scratch.shelf->mutex);
  for (std::vector<double>& list : scratch.lists) {
    scratch.shelf->lists.push_back(std::move(list));
  }
  scratch.lists.clear();
}

void build_row_major(const BinnedData& data, std::span<const double> grad,
                     std::span<const double> hess, std::span<const uint32_t> rows,
                     NodeHistogram& hist, HistogramScratch& histogram_scratch) {
  const HistogramLayout& layout = *hist.layout;
  const std::size_t total = static_cast<std::size_t>(layout.total_bins());
  const std::size_t n_slots = static_cast<std::size_t>(layout.n_slots());
  std::fill(hist.missing_grad.begin(), hist.missing_grad.end(), 0.0);
  std::fill(hist.missing_hess.begin(), hist.missing_hess.end(), 0.0);
  std::fill(hist.grad.begin() + total, hist.grad.end(), 0.0);
  std::fill(hist.hess.begin() + total, hist.hess.end(), 0.0);
  const std::size_t n = rows.size();
  const std::size_t threads = current_thread_count();
  std::vector<double*> pointers;
  if (n < kRowMajorPairRows) {
    // Every bin sums the node rows in list order from zero, straight into the histogram.
    std::fill(hist.grad.begin(), hist.grad.begin() + total, 0.0);
    std::fill(hist.hess.begin(), hist.hess.begin() + total, 0.0);
    if (n_slots > 0) {
      row_major_accumulate<true>(data, layout, grad, hess, rows, 0, n, 0, n_slots, hist.grad.data(),
                                 hist.hess.data());
    }
    return;
  }
  if (n < kHistogramChunkMinRows || n_slots == 0) {
    // Every bin sums the node rows in list order from zero. Slot groups are independent, so
    // they may run in parallel; each fills its private pairs and unpacks them into its slots.
    double* pairs = take_chunk_lists(histogram_scratch, 1, 2 * total, pointers)[0];
    const std::size_t work = saturating_mul(n, n_slots);
    const std::size_t groups = threads > 1 && work >= 2 * kRowMajorParallelWork
                                   ? std::min<std::size_t>(threads, work / kRowMajorParallelWork)
                                   : 1;
    const std::vector<std::size_t> bounds = slot_group_bounds(layout, groups);
    parallel_for(bounds.size() - 1, 1, [&](std::size_t q) {
      const std::size_t s0 = bounds[q], s1 = bounds[q + 1];
      if (s0 == s1) return;
      const std::size_t e0 = layout.slot_offsets[s0], e1 = layout.slot_offsets[s1];
      std::fill(pairs + 2 * e0, pairs + 2 * e1, 0.0);
      row_major_accumulate<false>(data, layout, grad, hess, rows, 0, n, s0, s1, pairs + 2 * e0);
      for (std::size_t e = e0; e < e1; ++e) {
        hist.grad[e] = pairs[2 * e];
        hist.hess[e] = pairs[2 * e + 1];
      }
    });
    shelve_chunk_lists(histogram_scratch);
    return;
  }
  // Chunk k sums rows [8192 k, 8192 (k + 1)) from zero; the histogram adds the chunks in
  // chunk order to zero. Chunks are computed in waves, so only a bounded number of private
  // lists exist at once; a chunk may be split further into slot groups when a wave has fewer
  // chunks than threads. Neither the wave size nor the grouping changes a single sum.
  std::fill(hist.grad.begin(), hist.grad.begin() + total, 0.0);
  std::fill(hist.hess.begin(), hist.hess.begin() + total, 0.0);
  const std::size_t n_chunks = (n - 1) / kHistogramChunkRows + 1;
  const std::size_t chunk_bytes = std::max<std::size_t>(1, 2 * total * sizeof(double));
  const std::size_t wave = std::max<std::size_t>(
      1, std::min(n_chunks, std::max(threads, kRowMajorWaveBytes / chunk_bytes)));
  double* const* partials = take_chunk_lists(histogram_scratch, wave, 2 * total, pointers);
  for (std::size_t first = 0; first < n_chunks; first += wave) {
    const std::size_t count = std::min(wave, n_chunks - first);
    const std::size_t groups =
        threads > 1 && count < 2 * threads ? std::min(n_slots, (2 * threads - 1) / count + 1) : 1;
    const std::vector<std::size_t> bounds = slot_group_bounds(layout, groups);
    const std::size_t n_groups = bounds.size() - 1;
    parallel_for(count * n_groups, 1, [&](std::size_t task) {
      const std::size_t j = task / n_groups;
      const std::size_t q = task % n_groups;
      const std::size_t s0 = bounds[q], s1 = bounds[q + 1];
      if (s0 == s1) return;
      const std::size_t e0 = layout.slot_offsets[s0], e1 = layout.slot_offsets[s1];
      double* p = partials[j];
      std::fill(p + 2 * e0, p + 2 * e1, 0.0);
      const std::size_t begin = (first + j) * kHistogramChunkRows;
      const std::size_t end = std::min(begin + kHistogramChunkRows, n);
      row_major_accumulate<false>(data, layout, grad, hess, rows, begin, end, s0, s1, p + 2 * e0);
    });
    // Each entry adds the wave's chunks in chunk order; entries are independent, so the
    // entry ranges may run in parallel.
    parallel_for_chunks(total, 1024, [&](std::size_t begin, std::size_t end) {
      double* hg = hist.grad.data();
      double* hh = hist.hess.data();
      for (std::size_t j = 0; j < count; ++j) {
        const double* p = partials[j];
        for (std::size_t e = begin; e < end; ++e) {
          hg[e] += p[2 * e];
          hh[e] += p[2 * e + 1];
        }
      }
    });
  }
  shelve_chunk_lists(histogram_scratch);
}

void check_histogram_shape(const NodeHistogram& hist) {
  ORVANE_CHECK(hist.layout != nullptr, "histogram without a layout");
  const HistogramLayout& layout = *hist.layout;
  ORVANE_CHECK(hist.grad.size() >= layout.total_bins() && hist.hess.size() >= layout.total_bins() &&
                   hist.missing_grad.size() >= layout.n_slots() &&
                   hist.missing_hess.size() >= layout.n_slots(),
               "histogram lists shorter than their layout");
}

void build_per_feature(const BinnedData& data, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> rows,
                       NodeHistogram& hist, bool sparse_blocks) {
  const HistogramLayout& layout = *hist.layout;
  const std::size_t n_slots = static_cast<std::size_t>(layout.n_slots());
  const std::size_t n = rows.size();
  const uint64_t n_rows = data.n_rows;

  uint64_t k_sparse = 0;
  uint64_t z_sparse = 0;
  for (uint64_t f : layout.slot_features) {
    if (qualifies_sparse(data, f, n)) {
      ++k_sparse;
      z_sparse = saturating_add(z_sparse, non_missing_count(data, f));
    }
  }
  SlotBuildContext ctx{};
  ctx.data = &data;
  ctx.grad = grad;
  ctx.hess = hess;
  ctx.rows = rows;
  ctx.all_rows = holds_all_rows_in_order(rows, n_rows);
  ctx.contiguous = ctx.all_rows;
  ctx.marker = nullptr;
  ctx.node_grad = 0.0;
  ctx.node_hess = 0.0;

  std::vector<GradHess> pairs;
  if (ctx.contiguous) {
    if (grad.size() < n || hess.size() < n) {
      check_row(static_cast<uint32_t>(n - 1), grad.size(), hess.size());
    }
  } else {
    gather_grad_hess(grad, hess, rows, pairs);
    ctx.pairs = pairs;
  }
  if (k_sparse > 0) {
    // Node totals in row order: the sparse walks derive their missing sums from them.
    double g = 0.0;
    double h = 0.0;
    if (ctx.contiguous) {
      for (std::size_t r = 0; r < n; ++r) {
        g += grad[r];
        h += hess[r];
      }
    } else {
      for (const GradHess& p : pairs) {
        g += p.grad;
        h += p.hess;
      }
    }
    ctx.node_grad = g;
    ctx.node_hess = h;
  }
  std::vector<uint8_t> marker;
  if (sparse_blocks && !ctx.all_rows && k_sparse > 0 &&
      saturating_mul(n, k_sparse) > saturating_add(n_rows, z_sparse)) {
    marker.assign(static_cast<std::size_t>(n_rows), 0);
    bool repeated = false;
    for (uint32_t r : rows) {
      if (r >= n_rows) check_rows_in_column(std::span<const uint32_t>(&r, 1), n_rows);
      repeated = repeated || marker[r] != 0;
      marker[r] = 1;
    }
    // A row listed twice counts twice in the node's sums; a marker can count it only once, so
    // such a node keeps the direct pass.
    if (!repeated) ctx.marker = &marker;
  }

  std::vector<SlotPlan> plans(n_slots);
  for (std::size_t s = 0; s < n_slots; ++s) {
    SlotPlan& p = plans[s];
    p.feature = layout.slot_features[s];
    p.n_bins = feature_bin_count(data, p.feature);
    ORVANE_CHECK(p.n_bins <= layout.slot_width(s),
                 "histogram: slot narrower than its feature's bins");
    const uint64_t off = layout.slot_offsets[s];
    p.grad_hist = hist.grad.data() + off;
    p.hess_hist = hist.hess.data() + off;
    p.column = feature_column(data, p.feature).data();
    p.missing = has_missing(data, p.feature);
    p.sparse = p.missing && qualifies_sparse(data, p.feature, n) &&
               (ctx.all_rows || ctx.marker != nullptr);
    p.missing_grad = &hist.missing_grad[s];
    p.missing_hess = &hist.missing_hess[s];
  }
  if (n_slots >= kHistogramParallelFeatures &&
      saturating_mul(n_slots, n) >= kHistogramParallelWork) {
    // Slots are independent and each sums its rows in list order, so how they are grouped into
    // tasks changes nothing in the results: one group per thread keeps the gradient blocks
    // shared by as many features as possible.
    const std::size_t groups = std::min(n_slots, std::max<std::size_t>(current_thread_count(), 1));
    parallel_for(groups, 1, [&](std::size_t k) {
      build_slot_group(ctx, plans, k * n_slots / groups, (k + 1) * n_slots / groups);
    });
  } else {
    build_slot_group(ctx, plans, 0, n_slots);
  }
}

}  // namespace

uint64_t feature_bin_count(const BinnedData& data, uint64_t feature) {
  ORVANE_CHECK(feature < data.bin_edges.size(),
               "feature " + std::to_string(feature) + " has no bin edges");
  const uint64_t edges = data.bin_edges[feature].size();
  const bool categorical =
      feature < data.is_categorical.size() && data.is_categorical[feature] != 0;
  return categorical ? edges + 1 : edges;
}

uint64_t histogram_stride(const BinnedData& data) {
  uint64_t stride = data.n_features == 0 ? 1 : 0;
  for (uint64_t f = 0; f < data.n_features; ++f) {
    stride = std::max(stride, feature_bin_count(data, f));
  }
  return stride;
}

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

bool same_layout(const HistogramLayout& a, const HistogramLayout& b) {
  return a.slot_features == b.slot_features && a.slot_offsets == b.slot_offsets;
}

std::span<const double> slot_grad(const NodeHistogram& h, uint64_t slot) {
  ORVANE_CHECK(h.layout != nullptr && slot < h.layout->n_slots(), "histogram slot out of range");
  const uint64_t off = h.layout->slot_offsets[slot];
  ORVANE_CHECK(h.layout->slot_offsets[slot + 1] <= h.grad.size(), "histogram slot out of range");
  return {h.grad.data() + off, static_cast<std::size_t>(h.layout->slot_width(slot))};
}

std::span<const double> slot_hess(const NodeHistogram& h, uint64_t slot) {
  ORVANE_CHECK(h.layout != nullptr && slot < h.layout->n_slots(), "histogram slot out of range");
  const uint64_t off = h.layout->slot_offsets[slot];
  ORVANE_CHECK(h.layout->slot_offsets[slot + 1] <= h.hess.size(), "histogram slot out of range");
  return {h.hess.data() + off, static_cast<std::size_t>(h.layout->slot_width(slot))};
}

HistogramPool make_histogram_pool(const BinnedData& data, std::span<const uint64_t> features) {
  HistogramPool pool;
  pool.layout = make_histogram_layout(data, features);
  return pool;
}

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
  h.layout = pool.layout;
  return h;
}

void histogram_pool_release(HistogramPool& pool, NodeHistogram&& histogram) {
  if (pool.layout == nullptr || histogram.layout == nullptr) return;
  const bool same = histogram.layout == pool.layout || same_layout(*histogram.layout, *pool.layout);
  if (same && histogram.grad.size() == pool.layout->total_bins()) {
    pool.free.push_back(std::move(histogram));
  }
}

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

void build_node_histograms(const BinnedData& data, std::span<const double> grad,
                           std::span<const double> hess, std::span<const uint32_t> rows,
                           NodeHistogram& histogram, bool sparse_blocks) {
  HistogramScratch scratch;
  build_node_histograms(data, grad, hess, rows, histogram, scratch, sparse_blocks);
}

void build_node_histograms(const BinnedData& data, std::span<const double> grad,
                           std::span<const double> hess, std::span<const uint32_t> rows,
                           NodeHistogram& histogram, HistogramScratch& scratch,
                           bool sparse_blocks) {
  check_histogram_shape(histogram);
  if (row_major_usable(data, histogram)) {
    build_row_major(data, grad, hess, rows, histogram, scratch);
  } else {
    build_per_feature(data, grad, hess, rows, histogram, sparse_blocks);
  }
}

void gather_grad_hess(std::span<const double> grad, std::span<const double> hess,
                      std::span<const uint32_t> rows, std::vector<GradHess>& out) {
  out.resize(rows.size());
  const std::size_t ng = grad.size();
  const std::size_t nh = hess.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const uint32_t r = rows[i];
    if (r >= ng || r >= nh) check_row(r, ng, nh);
    out[i] = {grad[r], hess[r]};
  }
}

void accumulate_histogram_kernel(std::span<const uint16_t> codes, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const uint32_t> rows,
                                 std::span<double> grad_hist, std::span<double> hess_hist) {
  const uint64_t width = std::min(grad_hist.size(), hess_hist.size());
  for (uint32_t r : rows) {
    if (r >= codes.size()) check_rows_in_column(std::span<const uint32_t>(&r, 1), codes.size());
    if (r >= grad.size() || r >= hess.size()) check_row(r, grad.size(), hess.size());
    const uint16_t b = codes[r];
    if (b >= width) code_beyond_slot(b, width);
    grad_hist[b] += grad[r];
    hess_hist[b] += hess[r];
  }
}

void accumulate_histogram_kernel_ext(std::span<const uint16_t> codes, std::span<const double> grad,
                                     std::span<const double> hess, std::span<const uint32_t> rows,
                                     std::span<double> grad_hist, std::span<double> hess_hist,
                                     double& missing_grad, double& missing_hess) {
  const uint64_t width = std::min(grad_hist.size(), hess_hist.size());
  double mg = missing_grad;
  double mh = missing_hess;
  for (uint32_t r : rows) {
    if (r >= codes.size()) check_rows_in_column(std::span<const uint32_t>(&r, 1), codes.size());
    if (r >= grad.size() || r >= hess.size()) check_row(r, grad.size(), hess.size());
    const uint16_t b = codes[r];
    if (b == kMissingBin) {
      mg += grad[r];
      mh += hess[r];
      continue;
    }
    if (b >= width) code_beyond_slot(b, width);
    grad_hist[b] += grad[r];
    hess_hist[b] += hess[r];
  }
  missing_grad = mg;
  missing_hess = mh;
}

void accumulate_pairs_kernel(std::span<const uint16_t> codes, std::span<const uint32_t> rows,
                             std::span<const GradHess> pairs, std::span<double> grad_hist,
                             std::span<double> hess_hist) {
  ORVANE_CHECK(pairs.size() >= rows.size(), "histogram: fewer gathered pairs than rows");
  double mg = 0.0;
  double mh = 0.0;
  pairs_pass<false>(codes.data(), codes.size(), rows.data(), pairs.data(), rows.size(),
                    grad_hist.data(), hess_hist.data(),
                    std::min(grad_hist.size(), hess_hist.size()), mg, mh);
}

void accumulate_pairs_kernel_ext(std::span<const uint16_t> codes, std::span<const uint32_t> rows,
                                 std::span<const GradHess> pairs, std::span<double> grad_hist,
                                 std::span<double> hess_hist, double& missing_grad,
                                 double& missing_hess) {
  ORVANE_CHECK(pairs.size() >= rows.size(), "histogram: fewer gathered pairs than rows");
  pairs_pass<true>(codes.data(), codes.size(), rows.data(), pairs.data(), rows.size(),
                   grad_hist.data(), hess_hist.data(), std::min(grad_hist.size(), hess_hist.size()),
                   missing_grad, missing_hess);
}

}  // namespace orvane
