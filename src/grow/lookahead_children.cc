#include "grow/lookahead_children.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "grow/partition.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/feature_scan.h"
#include "split/gain.h"

namespace orvane {
namespace {

// Node rows per task of the gather (a parallel region costs about what a few thousand rows do).
constexpr std::size_t kGatherChunkRows = 4096;

[[noreturn]] __attribute__((noinline, cold)) void code_beyond_bins(uint64_t feature, uint16_t code,
                                                                   uint32_t bins) {
  throw_internal_fault("lookahead: code " + std::to_string(code) + " of feature " +
                       std::to_string(feature) + " beyond its " + std::to_string(bins) + " bins");
}

// Features per task of the walks (the most one walk adds a row to): each task walks one child
// for its own features, so a node's walks spread over the pool.
constexpr std::size_t kWalkFeatures = 8;
// Node rows from which the walks run as tasks of the pool.
constexpr std::size_t kParallelWalkRows = 1024;

// Adds the listed rows (positions in the node's list), in list order, to their slots of W
// features from zero: codes points at the first feature's codes of the node's first row (rows
// `stride` codes apart), offsets at the features' first slots. sums[2 s] and sums[2 s + 1] are
// slot s's gradient and hessian sums. W is a constant so that the features' additions of a row
// are laid out one after another: the processor then overlaps the chains of additions of the
// features (a feature of few levels adds most rows to the same slot, each addition waiting for
// the one before), where a loop over the features would run them nearly one by one.
template <std::size_t W>
void walk_rows(std::span<const uint32_t> positions, const uint16_t* codes, std::size_t stride,
               const uint32_t* offsets, const GradHess* pairs, double* sums) {
  uint32_t first[W];
  for (std::size_t j = 0; j < W; ++j) first[j] = offsets[j];
  for (const uint32_t i : positions) {
    const uint16_t* row = codes + static_cast<std::size_t>(i) * stride;
    const double g = pairs[i].grad;
    const double h = pairs[i].hess;
    for (std::size_t j = 0; j < W; ++j) {
      double* slot = sums + 2 * (static_cast<std::size_t>(first[j]) + row[j]);
      slot[0] += g;
      slot[1] += h;
    }
  }
}

// walk_rows for features [first, last) (at most kWalkFeatures of them) of the node's codes,
// after zeroing their slots.
void walk_features(const LookaheadChildren& node, std::span<const uint32_t> positions,
                   std::size_t first, std::size_t last, double* sums) {
  const LookaheadNodeCodes& codes = *node.codes;
  const std::size_t k = codes.features.size();
  const std::size_t begin = codes.offsets[first];
  const std::size_t end = last < k ? codes.offsets[last] : codes.slots;
  std::fill(sums + 2 * begin, sums + 2 * end, 0.0);
  const uint16_t* const all = codes.codes.data() + first;
  const uint32_t* const offsets = codes.offsets.data() + first;
  const GradHess* const pairs = node.pairs.data();
  switch (last - first) {
#define ORVANE_WALK(W) \
  case W:              \
    return walk_rows<W>(positions, all, k, offsets, pairs, sums);
    ORVANE_WALK(1)
    ORVANE_WALK(2)
    ORVANE_WALK(3)
    ORVANE_WALK(4)
    ORVANE_WALK(5)
    ORVANE_WALK(6)
    ORVANE_WALK(7)
    ORVANE_WALK(8)
#undef ORVANE_WALK
    default:
      throw_internal_fault("lookahead: a walk of more than 8 features");
  }
}

// The best split of feature j from sums (node's or a child's, with its totals), scanned as the
// histogram scan does; scan_sums receives the feature's sums as the scan reads them.
SplitCandidate scan_sums_feature(const LookaheadChildren& node, std::size_t j, const double* sums,
                                 double* scan_sums, double grad_sum, double hess_sum,
                                 const SplitSettings& settings) {
  const LookaheadNodeCodes& codes = *node.codes;
  const uint32_t bins = codes.bins[j];
  const double* slot = sums + 2 * static_cast<std::size_t>(codes.offsets[j]);
  double* grad = scan_sums + 2 * static_cast<std::size_t>(codes.offsets[j]);
  double* hess = grad + bins;
  for (uint32_t b = 0; b < bins; ++b) {
    grad[b] = slot[2 * b];
    hess[b] = slot[2 * b + 1];
  }
  const uint64_t f = codes.features[j];
  const FeatureSlot feature{std::span<const double>(grad, bins),
                            std::span<const double>(hess, bins),
                            slot[2 * bins],
                            slot[2 * bins + 1],
                            grad_sum,
                            hess_sum};
  return scan_feature_histogram(*node.data, f, feature, settings, monotone_sign(settings, f));
}

}  // namespace

bool split_lookahead_children(const LookaheadChildren& node, const SplitCandidate& c,
                              LookaheadChildScratch& s) {
  const std::size_t n = node.rows.size();
  s.flags.resize(n);
  const uint8_t* const f = s.flags.data();
  const std::size_t n_left = count_left_rows(node.rows, c, *node.data, s.flags.data());
  if (n_left == 0 || n_left == n) return false;
  // The forward pass of swaps that partition_rows reproduces, on positions: the left rows keep
  // their order; from the first right row i0 on, the right rows form a queue that every row
  // extends by one entry of a stream (itself when it goes right; when it goes left, the queue's
  // front, which its swap sends to the back), so the right rows end as the stream's tail.
  s.left.resize(n_left + 1);  // one spare entry: every row is written, the left ones kept
  s.stream.resize(n);
  uint32_t* const left = s.left.data();
  uint32_t* const stream = s.stream.data();
  std::size_t i0 = 0;
  for (; f[i0] != 0; ++i0) left[i0] = static_cast<uint32_t>(i0);
  std::size_t n_lefts = i0;
  std::size_t length = 0;
  std::size_t front = 0;
  // Without a branch: the decisions are data, and half of them would be mispredicted on a
  // balanced split.
  for (std::size_t i = i0; i < n; ++i) {
    const uint32_t goes_left = f[i] != 0 ? 1u : 0u;
    const uint32_t mask = 0u - goes_left;
    left[n_lefts] = static_cast<uint32_t>(i);
    n_lefts += goes_left;
    const uint32_t taken = stream[front];  // the queue's front (never empty from i0 on)
    stream[length++] = (taken & mask) | (static_cast<uint32_t>(i) & ~mask);
    front += goes_left;
  }
  s.positions[0] = std::span<const uint32_t>(left, n_left);
  s.positions[1] = std::span<const uint32_t>(stream + front, length - front);
  // The children's sums as child_sums takes them: the candidate's own when finite, else the
  // left rows' in order; the right side is the node's less the left.
  double left_grad = c.left_grad_sum;
  double left_hess = c.left_hess_sum;
  if (!(std::isfinite(left_grad) && std::isfinite(left_hess))) {
    double g = 0.0;
    double h = 0.0;
    for (const uint32_t i : s.positions[0]) {
      g += node.pairs[i].grad;
      h += node.pairs[i].hess;
    }
    left_grad = g;
    left_hess = h;
  }
  s.grad_sum[0] = left_grad;
  s.hess_sum[0] = left_hess;
  s.grad_sum[1] = node.grad_sum - left_grad;
  s.hess_sum[1] = node.hess_sum - left_hess;
  const double m = node.min_child_weight;
  return !(s.hess_sum[0] < m || s.hess_sum[1] < m);
}

bool gather_lookahead_codes(const BinnedData& data, std::span<const uint32_t> rows,
                            std::span<const uint64_t> features, LookaheadNodeCodes& out) {
  out.features.clear();
  out.bins.clear();
  out.offsets.clear();
  out.slots = 0;
  for (const uint64_t f : features) {
    const uint64_t bins = feature_bin_count(data, f);
    if (bins < 2) continue;  // a scan of one bin splits nothing and reads no row
    if (bins >= kMissingBin) return false;
    out.features.push_back(f);
    out.bins.push_back(static_cast<uint32_t>(bins));
    out.offsets.push_back(static_cast<uint32_t>(out.slots));
    out.slots += bins + 1;
  }
  const std::size_t k = out.features.size();
  const std::size_t n = rows.size();
  if (k > 0 && n > kMostLookaheadCodes / k) return false;
  // Every candidate keeps the sums of its two children (and their scan layout): k x slots each
  // of 64 bytes in all.
  if (k > 0 && out.slots > kMostLookaheadSlots / k) return false;
  out.codes.resize(n * k);
  const std::vector<uint32_t>& bins = out.bins;
  std::vector<uint8_t> missing(k);
  for (std::size_t j = 0; j < k; ++j) missing[j] = has_missing(data, out.features[j]) ? 1 : 0;
  // The code of node row i for feature j, from whichever layout `code_of` reads, checked against
  // the feature's bins and with a missing code put after them.
  auto gather = [&](auto&& code_of) {
    parallel_for_chunks(n, kGatherChunkRows, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        uint16_t* into = out.codes.data() + i * k;
        for (std::size_t j = 0; j < k; ++j) {
          uint16_t code = code_of(rows[i], j);
          if (code >= bins[j]) {
            if (!(missing[j] != 0 && code == kMissingBin)) {
              code_beyond_bins(out.features[j], code, bins[j]);
            }
            code = static_cast<uint16_t>(bins[j]);
          }
          into[j] = code;
        }
      }
    });
  };
  // Rows are the grower's, checked against the matrix before any node is searched. A row's codes
  // are read from the matrix's row-major copy when it has one (the same codes, a row's in one or
  // two cache lines), else from the columns, a cache line a feature.
  const std::size_t n_features = static_cast<std::size_t>(data.n_features);
  if (has_row_major_bins8(data)) {
    const uint8_t* const codes = data.row_major_bins8.data();
    const std::size_t stride = static_cast<std::size_t>(data.row_major_stride8);
    gather([&](uint32_t r, std::size_t j) -> uint16_t {
      return codes[static_cast<std::size_t>(r) * stride + out.features[j]];
    });
  } else if (has_row_major_bins(data)) {
    const uint16_t* const codes = data.row_major_bins.data();
    gather([&](uint32_t r, std::size_t j) -> uint16_t {
      return codes[static_cast<std::size_t>(r) * n_features + out.features[j]];
    });
  } else {
    std::vector<const uint16_t*> columns(k);
    for (std::size_t j = 0; j < k; ++j) columns[j] = feature_codes(data, out.features[j]).data();
    gather([&](uint32_t r, std::size_t j) -> uint16_t { return columns[j][r]; });
  }
  return true;
}

void scan_lookahead_children(const LookaheadChildren& node,
                             std::span<LookaheadChildScratch* const> candidates,
                             const SplitSettings (&settings)[2]) {
  const LookaheadNodeCodes& codes = *node.codes;
  const std::size_t k = codes.features.size();
  const std::size_t n_groups = (k + kWalkFeatures - 1) / kWalkFeatures;
  for (LookaheadChildScratch* s : candidates) {
    for (int c = 0; c < 2; ++c) {
      // A child of fewer than 2 rows is not scanned (a row scan of it finds no split).
      if (s->positions[c].size() < 2) s->positions[c] = {};
      s->sums[c].resize(2 * codes.slots);
      s->scan_sums[c].resize(2 * codes.slots);
      s->gains[c].assign(k, -std::numeric_limits<double>::infinity());
    }
  }
  // A task per candidate, child and group of features: it walks the child for the group's
  // features, then scans them.
  auto task = [&](std::size_t t) {
    LookaheadChildScratch& s = *candidates[t / (2 * n_groups)];
    const int c = static_cast<int>(t / n_groups % 2);
    if (s.positions[c].empty()) return;
    const std::size_t first = (t % n_groups) * kWalkFeatures;
    const std::size_t last = std::min(first + kWalkFeatures, k);
    double* const sums = s.sums[c].data();
    walk_features(node, s.positions[c], first, last, sums);
    for (std::size_t j = first; j < last; ++j) {
      s.gains[c][j] = scan_sums_feature(node, j, sums, s.scan_sums[c].data(), s.grad_sum[c],
                                        s.hess_sum[c], settings[c])
                          .gain;
    }
  };
  const std::size_t n_tasks = candidates.size() * 2 * n_groups;
  parallel_for(n_tasks, node.rows.size() >= kParallelWalkRows ? 1 : n_tasks, task);
}

double lookahead_children_outlook(const LookaheadChildScratch& s) {
  double outlook[2] = {0.0, 0.0};
  for (int c = 0; c < 2; ++c) {
    if (s.positions[c].empty()) continue;
    double best = -std::numeric_limits<double>::infinity();
    for (const double gain : s.gains[c]) {
      if (strictly_better(gain, best)) best = gain;
    }
    outlook[c] = std::isfinite(best) ? std::max(best, 0.0) : 0.0;
  }
  return std::max(outlook[0], outlook[1]);
}

void sum_lookahead_node(const LookaheadChildren& node, std::vector<uint32_t>& positions,
                        std::vector<double>& sums) {
  const LookaheadNodeCodes& codes = *node.codes;
  const std::size_t k = codes.features.size();
  const std::size_t n = node.rows.size();
  sums.resize(2 * codes.slots);
  positions.resize(n);
  std::iota(positions.begin(), positions.end(), uint32_t{0});
  // The candidates wait for this one walk: its features are spread over the pool's threads,
  // fewer to a task than the children's walks take.
  const std::size_t threads = std::max<std::size_t>(current_thread_count(), 1);
  const std::size_t per_task =
      std::clamp<std::size_t>((k + threads - 1) / threads, 1, kWalkFeatures);
  const std::size_t n_groups = (k + per_task - 1) / per_task;
  auto task = [&](std::size_t t) {
    const std::size_t first = t * per_task;
    walk_features(node, positions, first, std::min(first + per_task, k), sums.data());
  };
  parallel_for(n_groups, n >= kParallelWalkRows ? 1 : n_groups, task);
}

SplitCandidate scan_lookahead_node_feature(const LookaheadChildren& node, std::size_t j,
                                           std::span<const double> sums,
                                           std::span<double> scan_sums,
                                           const SplitSettings& settings) {
  return scan_sums_feature(node, j, sums.data(), scan_sums.data(), node.grad_sum, node.hess_sum,
                           settings);
}

}  // namespace orvane
