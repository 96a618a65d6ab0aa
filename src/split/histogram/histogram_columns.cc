// The per-feature path of the histogram build: slot after slot, each from its feature's column
// of codes or, for a sparse feature, from its list of present rows (the sparse walk, over all
// rows or through a marker of the node's rows). Also the single-slot kernels that the row scans
// of split search share with it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/cpu_features.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram.h"
#include "split/histogram/histogram_paths.h"

namespace orvane {

namespace histogram_detail {

namespace {

std::span<const uint16_t> feature_column(const BinnedData& data, uint64_t feature) {
  const std::size_t n = static_cast<std::size_t>(data.n_rows);
  ORVANE_CHECK(feature < data.n_features && (feature + 1) * n <= data.bin_indices.size(),
               "histogram: feature " + std::to_string(feature) + " beyond the binned matrix");
  return {data.bin_indices.data() + feature * n, n};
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
  // Blocks without an exit inside, so that the compares run in vector lanes.
  constexpr std::size_t kBlock = 1024;
  for (std::size_t begin = 0; begin < rows.size(); begin += kBlock) {
    const std::size_t end = std::min(rows.size(), begin + kBlock);
    uint32_t differ = 0;
    for (std::size_t i = begin; i < end; ++i) differ |= rows[i] ^ static_cast<uint32_t>(i);
    if (differ != 0) return false;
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
  double node_grad;                 // node totals, when asked for or a sparse walk may need them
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

}  // namespace

bool sparse_walk_possible(const BinnedData& data, const HistogramLayout& layout,
                          std::size_t n_node) {
  for (uint64_t f : layout.slot_features) {
    if (qualifies_sparse(data, f, n_node)) return true;
  }
  return false;
}

namespace {

// Walks the feature's list of present rows (ascending) into the slot's (gradient, hessian) pairs
// and returns the present sums, which build_per_feature turns into the missing sums (the node
// totals minus them) once it has the totals: they are added up beside the walks.
void sparse_walk(const SlotBuildContext& ctx, uint64_t feature, double* pairs, uint64_t width,
                 double& present_grad, double& present_hess) {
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
    pairs[2 * b] += ctx.grad[r];
    pairs[2 * b + 1] += ctx.hess[r];
    g += ctx.grad[r];
    h += ctx.hess[r];
  }
  present_grad = g;
  present_hess = h;
}

// Whether x is +0.0 in every bit.
bool positive_zero(double x) {
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return bits == 0;
}

// pairs_pass without missing codes for a histogram of two bins that both hold +0.0 (as a scan
// clears them): every row adds its pair to both bins' sums, kept in registers, masked to +0.0
// for the bin it does not belong to. A sum that starts at +0.0 never becomes -0.0 (the one value
// to which adding +0.0 is not a no-op), so each bin's sum is the chain of its own rows' values in
// list order, the bits of the plain pass; but no addition waits on the store of the one before,
// which on a two-valued column, whose consecutive rows mostly fall in the same bin, the plain
// pass does.
void two_bin_pairs_pass(const uint16_t* codes, std::size_t n_codes, const uint32_t* rows,
                        std::size_t n, const GradHess* pairs, double* grad_hist,
                        double* hess_hist) {
  using Pair = double __attribute__((vector_size(16)));
  using PairBits = int64_t __attribute__((vector_size(16)));
  Pair acc0 = {0.0, 0.0};
  Pair acc1 = {0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t r = rows[i];
    if (r >= n_codes) row_beyond_column(r, n_codes);
    const uint16_t b = codes[r];
    if (b >= 2) code_beyond_slot(b, 2);
    Pair p;
    std::memcpy(&p, &pairs[i], sizeof p);
    const int64_t m = -static_cast<int64_t>(b);
    const PairBits in_1 = {m, m};
    acc0 += reinterpret_cast<Pair>(reinterpret_cast<PairBits>(p) & ~in_1);
    acc1 += reinterpret_cast<Pair>(reinterpret_cast<PairBits>(p) & in_1);
  }
  grad_hist[0] = acc0[0];
  hess_hist[0] = acc0[1];
  grad_hist[1] = acc1[0];
  hess_hist[1] = acc1[1];
}

// Rows are checked against the column inline: the check rides on a load the loop does anyway.
// pairs[i] belongs to rows[i]; the histogram is as wide as the shorter of its two lists.
template <bool kExt>
void pairs_pass(std::span<const uint16_t> column, std::span<const uint32_t> row_list,
                const GradHess* pairs, std::span<double> grad_list, std::span<double> hess_list,
                GradHess& missing) {
  const uint16_t* codes = column.data();
  const std::size_t n_codes = column.size();
  const uint32_t* rows = row_list.data();
  const std::size_t n = row_list.size();
  double* grad_hist = grad_list.data();
  double* hess_hist = hess_list.data();
  const uint64_t width = std::min(grad_list.size(), hess_list.size());
  if (!kExt && width == 2 && positive_zero(grad_hist[0]) && positive_zero(grad_hist[1]) &&
      positive_zero(hess_hist[0]) && positive_zero(hess_hist[1])) {
    two_bin_pairs_pass(codes, n_codes, rows, n, pairs, grad_hist, hess_hist);
    return;
  }
  double mg = missing.grad;
  double mh = missing.hess;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t r = rows[i];
    if (r >= n_codes) row_beyond_column(r, n_codes);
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
  missing.grad = mg;
  missing.hess = mh;
}

// Node rows per task of the gradient gather (a parallel region costs about what 4,096 gathered
// rows do).
constexpr std::size_t kGatherChunkRows = 4096;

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

// Where a direct pass adds one slot's rows: the slot's codes, and its private list of width + 1
// (gradient, hessian) pairs side by side, the last one for the rows whose code is missing. A row
// adds its pair to its entry with one load, one vector add and one store: two lists, one for
// each sum, would take two of each, and the stores bound a pass over a wide slot. Each lane adds
// exactly what its own list would.
struct SlotSink {
  const uint16_t* column;
  double* pairs;
  uint32_t width;
  bool missing;  // the feature has missing values: a missing code is no fault
};

// Slots of at most four entries (bins and missing sum: the 0/1 columns, constant columns, codes
// of a few levels) keep their sums in vector registers instead of in the lists: a bin that rows
// in a row add to makes each list add wait for the store of the one before, and such slots hit
// the same bin row after row. A narrow slot keeps its entries' (gradient, hessian) pairs in two
// vectors, and every row adds its pair masked to the entry of its code and zero to the others.
// Adding +0.0 leaves every sum unchanged but a -0.0 one, and a sum started from +0.0 is never
// -0.0 (an exact cancellation rounds to +0.0), so every entry still adds exactly its own rows
// in list order; a slot whose lists hold a -0.0 adds in the lists.
namespace narrow {

using Pairs = double __attribute__((vector_size(32)));
using Bits = int64_t __attribute__((vector_size(32)));

constexpr uint32_t kMaxEntries = 4;

// Lanes of entry e in the (low, high) vectors: entry e's pair is lanes 2 (e % 2), 2 (e % 2) + 1
// of the low vector for e < 2 and of the high one otherwise.
alignas(32) constexpr Bits kLanes[kMaxEntries][2] = {{{-1, -1, 0, 0}, {0, 0, 0, 0}},
                                                     {{0, 0, -1, -1}, {0, 0, 0, 0}},
                                                     {{0, 0, 0, 0}, {-1, -1, 0, 0}},
                                                     {{0, 0, 0, 0}, {0, 0, -1, -1}}};

// The sink's entries (bins, then the missing sum when the feature has missing values), when
// it may keep them in registers; 0 otherwise.
inline uint32_t register_entries(const SlotSink& sink) {
  const uint32_t entries = sink.width + (sink.missing ? 1 : 0);
  if (sink.width > kMaxEntries || entries > kMaxEntries) return 0;
  for (uint32_t e = 0; e < 2 * entries; ++e) {
    if (sink.pairs[e] == 0.0 && std::signbit(sink.pairs[e])) return 0;
  }
  return entries;
}

}  // namespace narrow

// Adds node rows [begin, end) to K slots at once. Interleaving the slots matters for features
// with few levels: most rows add to the same bin, and the adds to one bin form a chain through
// memory that a single slot's pass would wait on row after row (slots of at most four entries
// avoid it altogether, see narrow above). Each bin (and missing sum) still adds its rows in
// list order.
//
// With kTotals the pass also adds every row's gradient and hessian to totals[0] and totals[1],
// in list order (the rows of consecutive blocks so sum to the node totals).
template <std::size_t K, bool kContiguous, bool kTotals = false>
[[gnu::always_inline]] inline void pass_slots_body(const SlotBuildContext& ctx,
                                                   const SlotSink* sinks, std::size_t begin,
                                                   std::size_t end, double* totals) {
  using narrow::Bits;
  using narrow::Pairs;
  using Pair = double __attribute__((vector_size(16)));
  const uint32_t* rows = ctx.rows.data();
  const GradHess* pairs = ctx.pairs.data();
  const double* grad = ctx.grad.data();
  const double* hess = ctx.hess.data();
  const std::size_t n_codes = static_cast<std::size_t>(ctx.data->n_rows);
  SlotSink sink[K];
  uint32_t entries[K];
  Pairs low[K];
  Pairs high[K];
  for (std::size_t k = 0; k < K; ++k) {
    sink[k] = sinks[k];
    entries[k] = narrow::register_entries(sink[k]);
    // The registers hold the entries' pairs in the list's own order.
    double start[2 * narrow::kMaxEntries] = {};
    std::copy_n(sink[k].pairs, 2 * entries[k], start);
    std::memcpy(&low[k], start, sizeof(Pairs));
    std::memcpy(&high[k], start + 4, sizeof(Pairs));
  }
  double total_grad = kTotals ? totals[0] : 0.0;
  double total_hess = kTotals ? totals[1] : 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    std::size_t r = i;
    double g = 0.0;
    double h = 0.0;
    if constexpr (kContiguous) {
      g = grad[i];
      h = hess[i];
    } else {
      r = rows[i];
      if (r >= n_codes) row_beyond_column(rows[i], n_codes);
      g = pairs[i].grad;
      h = pairs[i].hess;
    }
    if constexpr (kTotals) {
      total_grad += g;
      total_hess += h;
    }
    const Bits pair = reinterpret_cast<Bits>(Pairs{g, h, g, h});
    for (std::size_t k = 0; k < K; ++k) {
      uint32_t b = sink[k].column[r];
      if (b >= sink[k].width) {
        if (b != kMissingBin || !sink[k].missing) code_beyond_slot(b, sink[k].width);
        b = sink[k].width;
      }
      if (entries[k] != 0) {
        low[k] += reinterpret_cast<Pairs>(pair & narrow::kLanes[b][0]);
        if (entries[k] > 2) high[k] += reinterpret_cast<Pairs>(pair & narrow::kLanes[b][1]);
        continue;
      }
      double* at = sink[k].pairs + 2 * static_cast<std::size_t>(b);
      Pair sum;
      std::memcpy(&sum, at, sizeof sum);
      sum += Pair{g, h};
      std::memcpy(at, &sum, sizeof sum);
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    double sums[2 * narrow::kMaxEntries];
    std::memcpy(sums, &low[k], sizeof(Pairs));
    std::memcpy(sums + 4, &high[k], sizeof(Pairs));
    std::copy_n(sums, 2 * entries[k], sink[k].pairs);
  }
  if constexpr (kTotals) {
    totals[0] = total_grad;
    totals[1] = total_hess;
  }
}

#if defined(__x86_64__)
template <std::size_t K, bool kContiguous, bool kTotals>
__attribute__((target("avx2"))) void pass_slots_avx2(const SlotBuildContext& ctx,
                                                     const SlotSink* sinks, std::size_t begin,
                                                     std::size_t end, double* totals) {
  pass_slots_body<K, kContiguous, kTotals>(ctx, sinks, begin, end, totals);
}
#endif

template <std::size_t K, bool kContiguous, bool kTotals = false>
void pass_slots(const SlotBuildContext& ctx, const SlotSink* sinks, std::size_t begin,
                std::size_t end, double* totals = nullptr) {
#if defined(__x86_64__)
  const bool avx2 = cpu_features().avx2;
  if (avx2) return pass_slots_avx2<K, kContiguous, kTotals>(ctx, sinks, begin, end, totals);
#endif
  pass_slots_body<K, kContiguous, kTotals>(ctx, sinks, begin, end, totals);
}

// With `totals`, the block's first pass adds the block's rows to them.
template <bool kContiguous>
void pass_slot_block(const SlotBuildContext& ctx, const std::vector<SlotSink>& sinks,
                     std::size_t begin, std::size_t end, double* totals) {
  // Up to four slots per pass; the first pass also adds the totals when they are asked for.
  auto pass = [&]<bool kTotals>(std::size_t k, std::size_t count, double* sums) {
    switch (count) {
      case 4:
        pass_slots<4, kContiguous, kTotals>(ctx, &sinks[k], begin, end, sums);
        break;
      case 3:
        pass_slots<3, kContiguous, kTotals>(ctx, &sinks[k], begin, end, sums);
        break;
      case 2:
        pass_slots<2, kContiguous, kTotals>(ctx, &sinks[k], begin, end, sums);
        break;
      default:
        pass_slots<1, kContiguous, kTotals>(ctx, &sinks[k], begin, end, sums);
        break;
    }
  };
  for (std::size_t k = 0; k < sinks.size(); k += 4) {
    const std::size_t count = std::min<std::size_t>(sinks.size() - k, 4);
    if (k == 0 && totals != nullptr) {
      pass.template operator()<true>(k, count, totals);
    } else {
      pass.template operator()<false>(k, count, nullptr);
    }
  }
}

// Fills the slots of the plan list: sparse ones by their walk, the others by one blocked pass
// over the node rows. Every slot is filled in the group's own `lists` and copied into the
// histogram at the end: slots of features with a few levels are only a few bins wide, so slots
// of groups that run beside each other share cache lines, and adding into them in place from
// several threads would pass those lines back and forth on every row.
//
// With `totals` (a group with at least one direct slot) the node totals in list order go there
// too, added up by the first direct pass beside its slots.
void build_slot_group(const SlotBuildContext& ctx, std::span<SlotPlan> plans,
                      std::vector<double>& lists, NodeTotals* totals = nullptr) {
  std::size_t entries = 0;
  for (const SlotPlan& plan : plans) entries += static_cast<std::size_t>(plan.n_bins) + 1;
  lists.assign(2 * entries, 0.0);
  std::vector<SlotSink> direct;
  direct.reserve(plans.size());
  std::size_t at = 0;
  for (SlotPlan& plan : plans) {
    double* pairs = lists.data() + 2 * at;
    const auto width = static_cast<std::size_t>(plan.n_bins);
    at += width + 1;
    if (plan.sparse) {
      sparse_walk(ctx, plan.feature, pairs, width, pairs[2 * width], pairs[2 * width + 1]);
    } else {
      direct.push_back({plan.column, pairs, static_cast<uint32_t>(width), plan.missing});
    }
  }
  const std::size_t n = ctx.rows.size();
  ORVANE_CHECK(totals == nullptr || !direct.empty(),
               "histogram: node totals asked of a group without a direct slot");
  double sums[2] = {0.0, 0.0};
  double* block_totals = totals != nullptr ? sums : nullptr;
  for (std::size_t begin = 0; !direct.empty() && begin < n; begin += kFeatureBlockRows) {
    const std::size_t end = std::min(begin + kFeatureBlockRows, n);
    if (ctx.contiguous) {
      pass_slot_block<true>(ctx, direct, begin, end, block_totals);
    } else {
      pass_slot_block<false>(ctx, direct, begin, end, block_totals);
    }
  }
  if (totals != nullptr) *totals = NodeTotals{sums[0], sums[1]};
  at = 0;
  for (SlotPlan& plan : plans) {
    const auto width = static_cast<std::size_t>(plan.n_bins);
    const double* pairs = lists.data() + 2 * at;
    for (std::size_t b = 0; b < width; ++b) {
      plan.grad_hist[b] = pairs[2 * b];
      plan.hess_hist[b] = pairs[2 * b + 1];
    }
    *plan.missing_grad = pairs[2 * width];
    *plan.missing_hess = pairs[2 * width + 1];
    at += width + 1;
  }
}

// The features of the layout that qualify for the sparse walk in a node of n_node rows: how many
// (K) and their present rows together (Z, saturating).
struct SparseCensus {
  uint64_t count = 0;
  uint64_t present_rows = 0;
};

SparseCensus sparse_census(const BinnedData& data, const HistogramLayout& layout,
                           std::size_t n_node) {
  SparseCensus census;
  for (uint64_t f : layout.slot_features) {
    if (qualifies_sparse(data, f, n_node)) {
      ++census.count;
      census.present_rows = saturating_add(census.present_rows, non_missing_count(data, f));
    }
  }
  return census;
}

// Node totals in row order: the sparse walks derive their missing sums from them.
void sum_node_totals(SlotBuildContext& ctx) {
  double g = 0.0;
  double h = 0.0;
  if (ctx.contiguous) {
    std::tie(g, h) = sum_grad_hess_over_first_rows(ctx.grad, ctx.hess, ctx.rows.size());
  } else {
    for (const GradHess& p : ctx.pairs) {
      g += p.grad;
      h += p.hess;
    }
  }
  ctx.node_grad = g;
  ctx.node_hess = h;
}

// Sets marker[r] = 1 for every node row (marker: n_rows zeros on entry). Returns false when a
// row is listed twice: it counts twice in the node's sums, a marker only once, so such a node
// keeps the direct pass.
bool mark_node_rows(std::span<const uint32_t> rows, uint64_t n_rows, std::vector<uint8_t>& marker) {
  bool repeated = false;
  for (uint32_t r : rows) {
    if (r >= n_rows) check_rows_in_column(std::span<const uint32_t>(&r, 1), n_rows);
    repeated = repeated || marker[r] != 0;
    marker[r] = 1;
  }
  return !repeated;
}

// One plan per slot of the histogram: where it writes and whether it takes the sparse walk.
std::vector<SlotPlan> plan_slots(const SlotBuildContext& ctx, NodeHistogram& hist) {
  const BinnedData& data = *ctx.data;
  const HistogramLayout& layout = *hist.layout;
  const std::size_t n_slots = static_cast<std::size_t>(layout.n_slots());
  const std::size_t n = ctx.rows.size();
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
  return plans;
}

}  // namespace

void build_per_feature(const BinnedData& data, const RowGradients& node, NodeHistogram& hist,
                       HistogramScratch& scratch, bool sparse_blocks, NodeTotals* totals) {
  const std::span<const double> grad = node.grad;
  const std::span<const double> hess = node.hess;
  const std::span<const uint32_t> rows = node.rows;
  const std::size_t n_slots = static_cast<std::size_t>(hist.layout->n_slots());
  const std::size_t n = rows.size();
  const uint64_t n_rows = data.n_rows;
  const SparseCensus sparse = sparse_census(data, *hist.layout, n);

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

  if (ctx.contiguous) {
    if (grad.size() < n || hess.size() < n) {
      check_row(static_cast<uint32_t>(n - 1), grad.size(), hess.size());
    }
  } else {
    // The gather of a large node is a random read per row: split among the threads, as the
    // slot groups after it are.
    GradHess* pairs = scratch.pairs.reserve(n);
    parallel_for_chunks(n, kGatherChunkRows, [&](std::size_t begin, std::size_t end) {
      gather_grad_hess(grad, hess, rows.subspan(begin, end - begin), pairs + begin);
    });
    ctx.pairs = std::span<const GradHess>(pairs, n);
  }
  // The marker costs n_rows bytes and the sparse walks Z steps, against n steps per sparse
  // feature for the direct passes.
  std::vector<uint8_t> marker;
  if (sparse_blocks && !ctx.all_rows && sparse.count > 0 &&
      saturating_mul(n, sparse.count) > saturating_add(n_rows, sparse.present_rows)) {
    marker.assign(static_cast<std::size_t>(n_rows), 0);
    if (mark_node_rows(rows, n_rows, marker)) ctx.marker = &marker;
  }

  std::vector<SlotPlan> plans = plan_slots(ctx, hist);
  // Slots are independent and each sums its rows in list order, so how they are grouped into
  // tasks changes nothing in the results: one group per thread (each with enough rows to be
  // worth a task) keeps the gradient blocks shared by as many features as possible.
  const std::size_t groups =
      n_slots >= kHistogramParallelFeatures && saturating_mul(n_slots, n) >= kHistogramParallelWork
          ? std::min({n_slots, std::max<std::size_t>(current_thread_count(), 1),
                      saturating_mul(n_slots, n) / kHistogramGroupWork})
          : 1;
  auto group_plans = [&](std::size_t k) {
    const std::size_t first = k * n_slots / groups;
    const std::size_t last = (k + 1) * n_slots / groups;
    return std::span<SlotPlan>(plans).subspan(first, last - first);
  };
  // The sparse walks need the node totals for their missing sums, and the caller may ask for
  // them: the first group with a direct slot adds them up in its pass over the rows, where they
  // cost two more chains of additions beside the slots' own. Only a node whose slots all take
  // the sparse walk sums them apart, beside the walks.
  const bool need_totals = sparse.count > 0 || totals != nullptr;
  std::size_t carrier = groups;
  for (std::size_t k = 0; need_totals && k < groups && carrier == groups; ++k) {
    for (const SlotPlan& plan : group_plans(k)) {
      if (!plan.sparse) carrier = k;
    }
  }
  NodeTotals carried;
  if (scratch.group_lists.size() < groups) scratch.group_lists.resize(groups);
  auto build_group = [&](std::size_t k) {
    build_slot_group(ctx, group_plans(k), scratch.group_lists[k],
                     k == carrier ? &carried : nullptr);
  };
  auto build_groups = [&] {
    if (groups > 1) {
      parallel_for(groups, 1, build_group);
    } else if (n_slots > 0) {
      build_group(0);
    }
  };
  if (!need_totals) {
    build_groups();
    return;
  }
  if (carrier < groups) {
    build_groups();
    ctx.node_grad = carried.grad;
    ctx.node_hess = carried.hess;
  } else {
    // The groups never read the totals' fields of the context while the totals are written.
    parallel_join([&] { sum_node_totals(ctx); }, build_groups);
  }
  for (const SlotPlan& plan : plans) {
    if (!plan.sparse) continue;
    *plan.missing_grad = ctx.node_grad - *plan.missing_grad;
    *plan.missing_hess = ctx.node_hess - *plan.missing_hess;
  }
  if (totals != nullptr) *totals = NodeTotals{ctx.node_grad, ctx.node_hess};
}

}  // namespace histogram_detail

using histogram_detail::check_row;
using histogram_detail::check_rows_in_column;
using histogram_detail::code_beyond_slot;
using histogram_detail::pairs_pass;
using histogram_detail::row_beyond_column;

void gather_grad_hess(std::span<const double> grad, std::span<const double> hess,
                      std::span<const uint32_t> rows, std::vector<GradHess>& out) {
  out.resize(rows.size());
  gather_grad_hess(grad, hess, rows, out.data());
}

void gather_grad_hess(std::span<const double> grad, std::span<const double> hess,
                      std::span<const uint32_t> rows, GradHess* out) {
  const std::size_t ng = grad.size();
  const std::size_t nh = hess.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const uint32_t r = rows[i];
    if (r >= ng || r >= nh) check_row(r, ng, nh);
    out[i] = {grad[r], hess[r]};
  }
}

namespace {

// A node's rows lie far apart in a column and in the gradients, so the row kernels ask this many
// rows ahead for a row's code, gradient and hessian.
constexpr std::size_t kHistogramAheadRows = 16;

inline void prefetch_row(std::span<const uint16_t> codes, std::span<const double> grad,
                         std::span<const double> hess, uint32_t r) {
  if (r < codes.size() && r < grad.size() && r < hess.size()) {
    __builtin_prefetch(codes.data() + r);
    __builtin_prefetch(grad.data() + r);
    __builtin_prefetch(hess.data() + r);
  }
}

}  // namespace

void accumulate_histogram_kernel(std::span<const uint16_t> codes, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const uint32_t> rows,
                                 std::span<double> grad_hist, std::span<double> hess_hist) {
  const uint64_t width = std::min(grad_hist.size(), hess_hist.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k + kHistogramAheadRows < rows.size())
      prefetch_row(codes, grad, hess, rows[k + kHistogramAheadRows]);
    const uint32_t r = rows[k];
    if (r >= codes.size()) row_beyond_column(r, codes.size());
    if (r >= grad.size() || r >= hess.size()) check_row(r, grad.size(), hess.size());
    const uint16_t b = codes[r];
    if (b >= width) code_beyond_slot(b, width);
    grad_hist[b] += grad[r];
    hess_hist[b] += hess[r];
  }
}

namespace {

// The columns of one accumulate_histogram_columns pass: the two-bin ones first (kTwo of them),
// whose sums are kept in registers, then the others, whose bins hold a row's gradient and
// hessian side by side (pairs[j] + 2 b) so that one addition of a pair moves both.
constexpr std::size_t kMaxPassColumns = 16;
struct ColumnsPass {
  const uint16_t* codes[kMaxPassColumns];
  double* pairs[kMaxPassColumns];
  uint64_t width[kMaxPassColumns];
  std::size_t m = 0;
  std::size_t n_codes = 0;
};

// The pass over the rows. As in two_bin_pairs_pass, a two-bin column's two sums start at +0.0
// and every row adds its pair to both, masked to +0.0 for the bin it does not belong to: each
// sum is the chain of its own rows' values in list order, and no addition waits on a store.
template <std::size_t kTwo>
void columns_pass(const ColumnsPass& c, std::span<const double> grad, std::span<const double> hess,
                  std::span<const uint32_t> rows, double* two_bins) {
  using Pair = double __attribute__((vector_size(16)));
  using PairBits = int64_t __attribute__((vector_size(16)));
  Pair acc0[kTwo + 1] = {};
  Pair acc1[kTwo + 1] = {};
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k + kHistogramAheadRows < rows.size()) {
      const uint32_t ahead = rows[k + kHistogramAheadRows];
      if (ahead < c.n_codes && ahead < grad.size() && ahead < hess.size()) {
        __builtin_prefetch(grad.data() + ahead);
        __builtin_prefetch(hess.data() + ahead);
        for (std::size_t j = 0; j < c.m; ++j) __builtin_prefetch(c.codes[j] + ahead);
      }
    }
    const uint32_t r = rows[k];
    if (r >= c.n_codes) row_beyond_column(r, c.n_codes);
    if (r >= grad.size() || r >= hess.size()) check_row(r, grad.size(), hess.size());
    const Pair p = {grad[r], hess[r]};
    for (std::size_t j = 0; j < kTwo; ++j) {
      const uint16_t b = c.codes[j][r];
      if (b >= 2) code_beyond_slot(b, 2);
      const int64_t in = -static_cast<int64_t>(b);
      const PairBits in_1 = {in, in};
      acc0[j] += reinterpret_cast<Pair>(reinterpret_cast<PairBits>(p) & ~in_1);
      acc1[j] += reinterpret_cast<Pair>(reinterpret_cast<PairBits>(p) & in_1);
    }
    for (std::size_t j = kTwo; j < c.m; ++j) {
      const uint16_t b = c.codes[j][r];
      if (b >= c.width[j]) code_beyond_slot(b, c.width[j]);
      double* const at = c.pairs[j] + 2 * static_cast<std::size_t>(b);
      Pair sum;
      std::memcpy(&sum, at, sizeof sum);
      sum += p;
      std::memcpy(at, &sum, sizeof sum);
    }
  }
  for (std::size_t j = 0; j < kTwo; ++j) {
    std::memcpy(two_bins + 4 * j, &acc0[j], sizeof(Pair));
    std::memcpy(two_bins + 4 * j + 2, &acc1[j], sizeof(Pair));
  }
}

}  // namespace

void accumulate_histogram_columns(std::span<const std::span<const uint16_t>> columns,
                                  std::span<const double> grad, std::span<const double> hess,
                                  std::span<const uint32_t> rows,
                                  std::span<const std::span<double>> grad_hists,
                                  std::span<const std::span<double>> hess_hists,
                                  FillLaterVector<double>& pair_buffer) {
  const std::size_t m = std::min({columns.size(), grad_hists.size(), hess_hists.size()});
  if (m > kMaxPassColumns) {
    for (std::size_t j = 0; j < m; j += kMaxPassColumns) {
      const std::size_t n = std::min(kMaxPassColumns, m - j);
      accumulate_histogram_columns(columns.subspan(j, n), grad, hess, rows,
                                   grad_hists.subspan(j, n), hess_hists.subspan(j, n), pair_buffer);
    }
    return;
  }
  if (m == 0) return;
  // The two-bin columns whose bins start at +0.0 go first (at most 8 of them), the rest after.
  constexpr std::size_t kMaxTwo = 8;
  std::size_t order[kMaxPassColumns];
  std::size_t n_two = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const bool two = grad_hists[j].size() == 2 && hess_hists[j].size() == 2 && n_two < kMaxTwo;
    const bool zero = two && histogram_detail::positive_zero(grad_hists[j][0]) &&
                      histogram_detail::positive_zero(grad_hists[j][1]) &&
                      histogram_detail::positive_zero(hess_hists[j][0]) &&
                      histogram_detail::positive_zero(hess_hists[j][1]);
    if (zero) order[n_two++] = j;
  }
  std::size_t n_order = n_two;
  for (std::size_t j = 0; j < m; ++j) {
    if (std::find(order, order + n_two, j) == order + n_two) order[n_order++] = j;
  }
  ColumnsPass c;
  c.m = m;
  c.n_codes = columns[0].size();
  std::size_t n_pairs = 0;
  for (std::size_t o = 0; o < m; ++o) {
    const std::size_t j = order[o];
    c.codes[o] = columns[j].data();
    c.width[o] = std::min(grad_hists[j].size(), hess_hists[j].size());
    c.n_codes = std::min(c.n_codes, columns[j].size());
    if (o >= n_two) n_pairs += 2 * c.width[o];
  }
  pair_buffer.resize(n_pairs + 4 * kMaxTwo);
  double* const two_bins = pair_buffer.data() + n_pairs;
  std::size_t at = 0;
  for (std::size_t o = n_two; o < m; ++o) {
    const std::size_t j = order[o];
    c.pairs[o] = pair_buffer.data() + at;
    for (std::size_t b = 0; b < c.width[o]; ++b) {
      c.pairs[o][2 * b] = grad_hists[j][b];
      c.pairs[o][2 * b + 1] = hess_hists[j][b];
    }
    at += 2 * c.width[o];
  }
  switch (n_two) {
    case 0:
      columns_pass<0>(c, grad, hess, rows, two_bins);
      break;
    case 1:
      columns_pass<1>(c, grad, hess, rows, two_bins);
      break;
    case 2:
      columns_pass<2>(c, grad, hess, rows, two_bins);
      break;
    case 3:
      columns_pass<3>(c, grad, hess, rows, two_bins);
      break;
    case 4:
      columns_pass<4>(c, grad, hess, rows, two_bins);
      break;
    case 5:
      columns_pass<5>(c, grad, hess, rows, two_bins);
      break;
    case 6:
      columns_pass<6>(c, grad, hess, rows, two_bins);
      break;
    case 7:
      columns_pass<7>(c, grad, hess, rows, two_bins);
      break;
    default:
      columns_pass<8>(c, grad, hess, rows, two_bins);
      break;
  }
  for (std::size_t o = 0; o < m; ++o) {
    const std::size_t j = order[o];
    const double* const sums = o < n_two ? two_bins + 4 * o : c.pairs[o];
    for (std::size_t b = 0; b < c.width[o]; ++b) {
      grad_hists[j][b] = sums[2 * b];
      hess_hists[j][b] = sums[2 * b + 1];
    }
  }
}

void accumulate_histogram_kernel_ext(std::span<const uint16_t> codes, std::span<const double> grad,
                                     std::span<const double> hess, std::span<const uint32_t> rows,
                                     std::span<double> grad_hist, std::span<double> hess_hist,
                                     GradHess& missing) {
  const uint64_t width = std::min(grad_hist.size(), hess_hist.size());
  double mg = missing.grad;
  double mh = missing.hess;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k + kHistogramAheadRows < rows.size())
      prefetch_row(codes, grad, hess, rows[k + kHistogramAheadRows]);
    const uint32_t r = rows[k];
    if (r >= codes.size()) row_beyond_column(r, codes.size());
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
  missing.grad = mg;
  missing.hess = mh;
}

void accumulate_pairs_kernel(std::span<const uint16_t> codes, std::span<const uint32_t> rows,
                             std::span<const GradHess> pairs, std::span<double> grad_hist,
                             std::span<double> hess_hist) {
  ORVANE_CHECK(pairs.size() >= rows.size(), "histogram: fewer gathered pairs than rows");
  GradHess unused{0.0, 0.0};
  pairs_pass<false>(codes, rows, pairs.data(), grad_hist, hess_hist, unused);
}

void accumulate_pairs_kernel_with_missing(std::span<const uint16_t> codes,
                                          std::span<const uint32_t> rows,
                                          std::span<const GradHess> pairs,
                                          std::span<double> grad_hist, std::span<double> hess_hist,
                                          GradHess& missing) {
  ORVANE_CHECK(pairs.size() >= rows.size(), "histogram: fewer gathered pairs than rows");
  pairs_pass<true>(codes, rows, pairs.data(), grad_hist, hess_hist, missing);
}

}  // namespace orvane
