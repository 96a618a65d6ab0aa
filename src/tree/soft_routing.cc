#include "tree/soft_routing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/batch_predict.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"
#include "tree/edge_binning.h"
#include "tree/raw_walk.h"

namespace orvane {
namespace {

constexpr double kMinBranchWeight = 1e-4;
constexpr std::size_t kMaxPending = 127;
// Listed rows from which the leaf sums of the leave-one-out update run in parallel, and the
// rows per chunk of their grouping by leaf.
constexpr std::size_t kLooParallelRows = 65536;
constexpr std::size_t kLooChunkRows = 16384;

// Ramp terms of a leaf on a raw row (soft routing uses neither leaf-pair nor quadratic terms
// nor lookup tables).
double raw_ramp_terms(const DecisionTree& t, std::size_t n, const BinnedData& b,
                      std::span<const double> row) {
  const uint64_t k = t.ramp_k;
  if (t.ramp_slopes.empty() || k == 0 || (n + 1) * k > t.ramp_features.size() ||
      (n + 1) * k > t.ramp_slopes.size()) {
    return 0.0;
  }
  double sum = 0.0;
  for (uint64_t s = 0; s < k; ++s) {
    const uint32_t f = t.ramp_features[n * k + s];
    if (f == kNoFeature || f >= row.size()) continue;
    const std::optional<std::size_t> pos = value_position(checked_at(b.bin_edges, f), row[f]);
    if (pos) sum += t.ramp_slopes[n * k + s] * static_cast<double>(*pos);
  }
  return sum;
}

// Whether rows are exactly 0, 1, ..., rows.size() - 1 (checked in parallel).
bool is_row_sequence(std::span<const uint32_t> rows) {
  const int in_order = parallel_reduce(
      rows.size(), kLooChunkRows, 1,
      [&](std::size_t begin, std::size_t end) {
        int ok = 1;
        for (std::size_t i = begin; i < end; ++i) ok &= rows[i] == i ? 1 : 0;
        return ok;
      },
      [](int a, int b) { return a & b; });
  return in_order != 0;
}

// With every row listed in order: the rows' leaves are found chunk by chunk, in parallel, while
// one thread adds each row to its leaf's sums in row order, chunk after chunk as soon as the
// chunk's leaves are known. That thread walks a chunk itself when no other has started on it,
// so it never waits for a chunk that nobody walks, and walks later chunks while it waits for one
// in progress; a fault of any walk stops the sums.
template <class FindLeaves>
void sum_leaves_in_row_order(std::size_t n_rows, std::size_t n_chunks, FindLeaves& find_leaves,
                             const uint32_t* leaf_of, const double* grad, const double* hess,
                             double* g, double* h, uint32_t* count) {
  enum : uint8_t { kFree, kTaken, kDone };
  std::unique_ptr<std::atomic<uint8_t>[]> state(new std::atomic<uint8_t>[n_chunks]);
  for (std::size_t c = 0; c < n_chunks; ++c) state[c].store(kFree, std::memory_order_relaxed);
  std::atomic<bool> failed{false};
  auto walk = [&](std::size_t c) {
    uint8_t expected = kFree;
    if (!state[c].compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) return;
    const std::size_t begin = c * kLooChunkRows;
    try {
      find_leaves(begin, std::min(begin + kLooChunkRows, n_rows));
    } catch (...) {
      failed.store(true, std::memory_order_release);
      state[c].store(kDone, std::memory_order_release);
      throw;
    }
    state[c].store(kDone, std::memory_order_release);
  };
  parallel_join(
      [&] {
        std::size_t ahead = 0;
        for (std::size_t c = 0; c < n_chunks; ++c) {
          walk(c);
          while (state[c].load(std::memory_order_acquire) != kDone) {
            // Rather than idle, walk a later chunk that nobody has started.
            ahead = std::max(ahead, c + 1);
            while (ahead < n_chunks && state[ahead].load(std::memory_order_relaxed) != kFree) {
              ++ahead;
            }
            if (ahead < n_chunks) {
              walk(ahead++);
            } else {
              std::this_thread::yield();
            }
          }
          if (failed.load(std::memory_order_acquire)) return;
          const std::size_t end = std::min((c + 1) * kLooChunkRows, n_rows);
          for (std::size_t i = c * kLooChunkRows; i < end; ++i) {
            const uint32_t leaf = leaf_of[i];
            g[leaf] += grad[i];
            h[leaf] += hess[i];
            count[leaf] += 1;
          }
        }
      },
      [&] { parallel_for(n_chunks, 1, walk); });
}

}  // namespace

double predict_row_soft(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                        std::span<const double> scales, double bandwidth) {
  struct Pending {
    std::size_t node;
    double weight;
  };
  Pending stack[kMaxPending + 1];
  std::size_t size = 0;
  stack[size++] = {0, 1.0};
  double total = 0.0;
  auto push = [&](std::size_t node, double w) {
    if (w > kMinBranchWeight && size < kMaxPending) stack[size++] = {node, w};
  };
  while (size > 0) {
    auto [n, w] = stack[--size];
    if (w < kMinBranchWeight) continue;
    // Follow single routes in place; stop at a leaf or where the weight splits.
    for (;;) {
      if (t.split_features[n] == kLeafNode) {
        total += w * (t.values[n] + raw_ramp_terms(t, n, b, row));
        break;
      }
      const bool miss = t.missing_goes_left[n];
      const std::size_t left = t.left_children[n], right = t.right_children[n];
      if (t.is_oblique_split[n]) {
        const auto [decided, s] = oblique_goes_left_raw(t, n, b, row);
        const bool go_left = decided ? s <= static_cast<double>(t.oblique_thresholds[n]) : miss;
        n = go_left ? left : right;
        continue;
      }
      const uint32_t f = t.split_features[n];
      const double x = raw_feature_value(b, row, f);
      if (std::isnan(x)) {
        n = miss ? left : right;
        continue;
      }
      bool undecided = false;
      if (t.cat_pair_feat2[n] != kNoFeature) {
        const uint8_t d = cat_pair_goes_left_raw(t, n, b, row);
        if (d != 2) {
          n = d == 1 ? left : right;
          continue;
        }
        undecided = true;
      } else if (t.is_cat_split[n]) {
        const std::optional<std::size_t> level = level_match(checked_at(b.bin_edges, f), x);
        if (level) {
          n = walk_detail::mask_has(t.cat_left_masks[n], static_cast<uint32_t>(*level)) ? left
                                                                                        : right;
          continue;
        }
        undecided = true;
      }
      if (undecided) {
        double wl = 0, wr = 0;
        if (blend_weights(t, n, wl, wr)) {
          push(right, w * wr);
          push(left, w * wl);
        } else {
          total += w * t.values[n];
        }
        break;
      }
      const std::vector<double>& edges = checked_at(b.bin_edges, f);
      const uint16_t bin = t.split_bins[n];
      if (bin >= edges.size()) {
        n = left;
        continue;
      }
      const double e = edges[bin];
      const double scale = f < scales.size() && scales[f] > 0 ? scales[f] : 1.0;
      const double p = 1.0 / (1.0 + std::exp((x - e) / (bandwidth * scale)));
      if (std::isnan(p)) {
        // x - e undefined (equal infinities) or 0 / 0: decide as the hard test does rather
        // than losing the branch.
        n = x <= e ? left : right;
        continue;
      }
      push(right, w - w * p);
      push(left, w * p);
      break;
    }
  }
  return total;
}

void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& b, std::span<double> preds,
                                std::span<const double> grad, std::span<const double> hess,
                                double factor, double lambda, double shrink,
                                std::span<const uint32_t> rows) {
  LeaveOneOutScratch scratch;
  leave_one_out_leaf_outputs(t, b, preds, grad, hess, factor, lambda, shrink, rows, scratch);
}

void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& b, std::span<double> preds,
                                std::span<const double> grad, std::span<const double> hess,
                                double factor, double lambda, double shrink,
                                std::span<const uint32_t> rows, std::vector<uint8_t>& in_sample) {
  LeaveOneOutScratch scratch;
  scratch.in_sample.swap(in_sample);
  leave_one_out_leaf_outputs(t, b, preds, grad, hess, factor, lambda, shrink, rows, scratch);
  in_sample.swap(scratch.in_sample);
}

void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& b, std::span<double> preds,
                                std::span<const double> grad, std::span<const double> hess,
                                double factor, double lambda, double shrink,
                                std::span<const uint32_t> rows, LeaveOneOutScratch& scratch,
                                const RowsScored& rows_scored) {
  std::vector<uint8_t>& in_sample = scratch.in_sample;
  const std::size_t n_rows = preds.size();
  ORVANE_CHECK(grad.size() >= n_rows && hess.size() >= n_rows, "gradients shorter than scores");
  const std::size_t n_nodes = t.n_nodes();
  std::vector<double> g(n_nodes, 0.0), h(n_nodes, 0.0);
  std::vector<uint32_t> count(n_nodes, 0);
  bool has_lookup = false;
  for (const auto& l : t.cat_lookups) has_lookup = has_lookup || l.has_value();
  const bool extras = !t.ramp_slopes.empty() || has_lookup;
  const std::size_t n_list = rows.size();
  const bool parallel_sums = n_list >= kLooParallelRows && current_thread_count() > 1;
  // The usual case of every row listed once, in order: every row is in the sample, and the
  // sums run in row order while the leaves are found.
  const bool all_rows = parallel_sums && n_list == n_rows && is_row_sequence(rows);
  if (!all_rows) in_sample.assign(n_rows, 0);
  const std::size_t n_chunks = parallel_sums ? (n_list - 1) / kLooChunkRows + 1 : 0;
  // Several chunks per thread, so that a thread the system holds back delays only its share;
  // with all rows listed, the chunks in which the sums follow the walks.
  const std::size_t chunk =
      all_rows ? kLooChunkRows
      : n_rows < 4096 ? 0
                      : std::max<std::size_t>(n_rows / (8 * current_thread_count()), 1024);
  auto for_chunks = [&](auto&& fn) {
    if (chunk == 0) {
      fn(std::size_t{0}, n_rows);
    } else {
      parallel_for_chunks(n_rows, chunk, fn);
    }
  };
  // Every row's leaf, walked once: the compact walk when the tree has only plain numeric splits
  // over the matrix's columns, else the general one.
  std::vector<uint32_t>& leaf_of = scratch.leaf_of;
  leaf_of.resize(n_rows);
  auto leaf_found = [leaves = leaf_of.data()](std::size_t i, uint32_t leaf) { leaves[i] = leaf; };
  std::optional<CompactTree> compact;
  if (!extras && n_rows <= b.n_rows) compact = compact_numeric_tree(t);
  if (compact && compact->n_split_features > b.n_features) compact.reset();
  std::optional<ByteWalkTree> byte_walk;
  if (compact && has_row_major_bins8(b)) byte_walk = byte_walk_tree(*compact);
  auto find_leaves = [&](std::size_t begin, std::size_t end) {
    if (byte_walk) {
      // The one-byte row-major codes: all of a row's codes share one cache line.
      byte_walk_find_leaves(*byte_walk, b.row_major_bins8.data(),
                            static_cast<std::size_t>(b.row_major_stride8), begin, end, leaf_found);
    } else if (compact) {
      compact_find_leaves(*compact, b.bin_indices.data(), static_cast<std::size_t>(b.n_rows), begin,
                          end, leaf_found);
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        leaf_found(i, static_cast<uint32_t>(find_leaf(t, training_row(b, i))));
      }
    }
  };
  // Every leaf sums its rows in row-list order.
  if (all_rows) {
    sum_leaves_in_row_order(n_rows, n_chunks, find_leaves, leaf_of.data(), grad.data(),
                            hess.data(), g.data(), h.data(), count.data());
  } else if (!parallel_sums) {
    for_chunks(find_leaves);
    for (uint32_t r : rows) {
      ORVANE_CHECK(r < n_rows, "in-sample row beyond the scores");
      in_sample[r] = 1;
      const std::size_t leaf = leaf_of[r];
      g[leaf] += grad[r];
      h[leaf] += hess[r];
      count[leaf] += 1;
    }
  } else {
    // In parallel: a stable counting sort groups the listed rows' gradients and hessians by
    // leaf (chunk by chunk, each chunk's rows in list order), then every leaf sums its own
    // group, which holds its rows in list order, so the sums are those of the loop above.
    for_chunks(find_leaves);
    std::vector<uint64_t>& counts = scratch.chunk_counts;
    counts.assign(n_chunks * n_nodes, 0);
    parallel_for(n_chunks, 1, [&](std::size_t c) {
      uint64_t* cc = counts.data() + c * n_nodes;
      const std::size_t end = std::min(n_list, (c + 1) * kLooChunkRows);
      for (std::size_t i = c * kLooChunkRows; i < end; ++i) {
        const uint32_t r = rows[i];
        ORVANE_CHECK(r < n_rows, "in-sample row beyond the scores");
        // A row listed twice may sit in two chunks: both store the same flag.
        std::atomic_ref<uint8_t>(in_sample[r]).store(1, std::memory_order_relaxed);
        cc[leaf_of[r]] += 1;
      }
    });
    std::vector<uint64_t> leaf_begin(n_nodes + 1, 0);
    uint64_t pos = 0;
    for (std::size_t leaf = 0; leaf < n_nodes; ++leaf) {
      leaf_begin[leaf] = pos;
      for (std::size_t c = 0; c < n_chunks; ++c) {
        const uint64_t k = counts[c * n_nodes + leaf];
        counts[c * n_nodes + leaf] = pos;
        pos += k;
      }
    }
    leaf_begin[n_nodes] = pos;
    double* by_grad = scratch.by_leaf_grad.reserve(n_list);
    double* by_hess = scratch.by_leaf_hess.reserve(n_list);
    parallel_for(n_chunks, 1, [&](std::size_t c) {
      uint64_t* next = counts.data() + c * n_nodes;
      const std::size_t end = std::min(n_list, (c + 1) * kLooChunkRows);
      for (std::size_t i = c * kLooChunkRows; i < end; ++i) {
        const uint32_t r = rows[i];
        const uint64_t at = next[leaf_of[r]]++;
        by_grad[at] = grad[r];
        by_hess[at] = hess[r];
      }
    });
    parallel_for(n_nodes, 1, [&](std::size_t leaf) {
      double gs = 0.0;
      double hs = 0.0;
      for (uint64_t k = leaf_begin[leaf]; k < leaf_begin[leaf + 1]; ++k) {
        gs += by_grad[k];
        hs += by_hess[k];
      }
      g[leaf] = gs;
      h[leaf] = hs;
      count[leaf] = static_cast<uint32_t>(leaf_begin[leaf + 1] - leaf_begin[leaf]);
    });
  }
  // The scoring pass reads everything through local pointers: its stores to preds could alias
  // any captured reference, which would reload each of them for every row.
  const double* leaf_g = g.data();
  const double* leaf_h = h.data();
  const uint32_t* leaf_count = count.data();
  const uint32_t* leaf_of_row = leaf_of.data();
  const double* leaf_values = t.values.data();
  const double* row_grad = grad.data();
  const double* row_hess = hess.data();
  const uint8_t* in_sample_row = all_rows ? nullptr : in_sample.data();
  double* out = preds.data();
  auto score_rows = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t leaf = leaf_of_row[i];
      double value = leaf_values[leaf];
      if ((in_sample_row == nullptr || in_sample_row[i] != 0) && leaf_count[leaf] >= 2) {
        const double m = lambda + (leaf_h[leaf] - row_hess[i]);
        if (m > 1e-10) {
          value = -(leaf_g[leaf] - row_grad[i]) / m;
          if (shrink > 0) {
            const double c = leaf_count[leaf];
            value *= (c - 1.0) / (shrink + c - 1.0);
          }
        }
      }
      double extra = 0.0;
      if (extras) {
        const FeatureMajorRow code = training_row(b, i);
        if (const auto& l = t.cat_lookups[leaf]; l.has_value()) {
          extra = lookup_value_binned(*l, code, lookup_layer_row(b, i)) - leaf_values[leaf];
        } else {
          extra = leaf_extra_terms(t, leaf, code);
        }
      }
      out[i] += factor * (value + extra);
    }
    if (rows_scored) rows_scored(begin, end);
  };
  for_chunks(score_rows);
}

}  // namespace orvane
