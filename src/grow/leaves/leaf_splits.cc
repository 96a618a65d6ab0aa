#include "grow/leaves/leaf_splits.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <utility>

#include "grow/node/node_steps.h"
#include "platform/numeric.h"
#include "platform/scratch_buffer.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram.h"
#include "split/kinds/node_search.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

double child_value(double g, double h, double lambda, uint64_t n) {
  return leaf_step(
      -g, (lambda + h) + lambda / std::sqrt(static_cast<double>(std::max<uint64_t>(n, 1))));
}

uint32_t saturating_count(uint64_t n) {
  return n > kLeafNode ? kLeafNode : static_cast<uint32_t>(n);
}

// Turns the leaf into an inner node testing the candidate, with the given children: no lookup
// table and no categorical-pair fields.
void set_leaf_split(DecisionTree& tree, std::size_t leaf, SplitCandidate&& c, uint64_t left,
                    uint64_t right) {
  tree.cat_lookups[leaf].reset();
  write_node_split(tree, leaf, node_split_of(std::move(c)));
  tree.cat_pair_feat2[leaf] = kNoFeature;
  tree.cat_pair_bucket_map_a[leaf].clear();
  tree.cat_pair_bucket_map_b[leaf].clear();
  tree.cat_pair_cell_mask[leaf] = 0;
  tree.cat_pair_k_buckets[leaf] = 0;
  tree.left_children[leaf] = static_cast<uint32_t>(left);
  tree.right_children[leaf] = static_cast<uint32_t>(right);
}

}  // namespace

namespace {

// Leaves together holding this many rows are searched side by side on the pool.
constexpr std::size_t kLeafSearchParallelRows = 4096;

// What the search found for one leaf: the split and the sums of its two sides.
struct LeafSplitFound {
  bool split = false;
  SplitCandidate candidate;
  double h = 0.0;
  double g_left = 0.0, h_left = 0.0, g_right = 0.0, h_right = 0.0;
  uint64_t n_left = 0, n_right = 0;
};

struct LeafSearch {
  const BinnedData* data;
  std::span<const double> grad;
  std::span<const double> hess;
  const SplitSettings* settings;
  std::span<const uint64_t> features;
  double min_hess;
};

// Routes the leaf's rows with the found split and adds up its two sides, each in row order
// (in locals: sums kept in `out` would be stored and reloaded at every row).
void add_up_sides(const LeafSearch& s, std::span<const uint32_t> rows, LeafSplitFound& out) {
  const double* grad = s.grad.data();
  const double* hess = s.hess.data();
  route_with_test(candidate_test(out.candidate, *s.data), [&](const auto goes_left) {
    double gl = 0.0, hl = 0.0, gr = 0.0, hr = 0.0;
    uint64_t nl = 0, nr = 0;
    for (const uint32_t r : rows) {
      if (goes_left(r)) {
        gl += grad[r];
        hl += hess[r];
        ++nl;
      } else {
        gr += grad[r];
        hr += hess[r];
        ++nr;
      }
    }
    out.g_left = gl;
    out.h_left = hl;
    out.g_right = gr;
    out.h_right = hr;
    out.n_left = nl;
    out.n_right = nr;
    return 0;
  });
}

// The leaf's split from the best of its features' candidates (in feature order, as the row
// search picks it), with its sides' sums.
LeafSplitFound finish_leaf(const LeafSearch& s, std::span<const uint32_t> rows, double h,
                           std::span<SplitCandidate> candidates) {
  LeafSplitFound out;
  SplitCandidate best = no_split_candidate(0);
  for (SplitCandidate& c : candidates) {
    if (strictly_better(c.gain, best.gain)) best = std::move(c);
  }
  if (!std::isfinite(best.gain) || !(best.gain > 0.0)) return out;
  out.split = true;
  out.h = h;
  out.candidate = std::move(best);
  add_up_sides(s, rows, out);
  return out;
}

// The row search of every leaf (find_best_split_from_rows on its rows, then its sides' sums) as
// one list of tasks, each a leaf and a run of its features: a tree has a handful of leaves and
// the matrix a handful of features. A task adds up its features' histograms in one pass over
// the leaf's rows, which reads each row's gradients once for all of them; a large leaf is cut
// into more runs, so that no thread is left with most of the rows while the others idle (and
// the pool is woken once, not once a leaf). The last task of a leaf to end picks the leaf's
// split. Every candidate is what the row search scans, so the split is the same. Without the
// pessimism audit, which only the row search applies.
void search_leaves_at_once(const LeafSearch& s, std::span<const std::vector<uint32_t>> node_rows,
                           std::span<const std::size_t> leaves, std::span<LeafSplitFound> found,
                           bool parallel) {
  const std::size_t n_feat = s.features.size();
  if (n_feat == 0) return;
  std::vector<SplitCandidate> scanned(leaves.size() * n_feat);
  // Each leaf's runs of features: about one a kLeafSearchRunShare of all the leaves' rows.
  constexpr std::size_t kLeafSearchRunShare = 16;
  std::size_t total_rows = 0;
  for (const std::size_t leaf : leaves) total_rows += node_rows[leaf].size();
  struct Task {
    std::size_t k;            // the leaf's position in `leaves`
    std::size_t first, last;  // its features [first, last)
  };
  std::vector<Task> tasks;
  const std::unique_ptr<std::atomic<std::size_t>[]> unscanned(
      new std::atomic<std::size_t>[leaves.size()]);
  // The largest leaves first: the pool hands out the tasks in list order, so the largest leaf's
  // totals, scans and sides' sums (each a chain over its rows) start at once and end while the
  // smaller leaves' tasks keep the other threads busy, not after them on one thread alone.
  std::vector<std::size_t> order(leaves.size());
  for (std::size_t k = 0; k < leaves.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return node_rows[leaves[a]].size() > node_rows[leaves[b]].size();
  });
  for (const std::size_t k : order) {
    const std::size_t rows = node_rows[leaves[k]].size();
    const std::size_t want = parallel ? (rows * kLeafSearchRunShare + total_rows - 1) /
                                            std::max<std::size_t>(total_rows, 1)
                                      : 1;
    const std::size_t runs = std::clamp<std::size_t>(want, 1, n_feat);
    for (std::size_t r = 0; r < runs; ++r) {
      tasks.push_back({k, r * n_feat / runs, (r + 1) * n_feat / runs});
    }
    unscanned[k].store(runs);
  }
  // Every task of a leaf reads the leaf's totals: they are added up once per leaf first, not by
  // each of the leaf's tasks that start together.
  std::vector<std::pair<double, double>> totals(leaves.size());
  auto add_up_totals = [&](std::size_t j) {
    const std::size_t k = order[j];
    totals[k] = sum_grad_hess_over_rows(s.grad, s.hess, node_rows[leaves[k]]);
  };
  if (parallel) {
    parallel_for(leaves.size(), 1, add_up_totals);
  } else {
    for (std::size_t k = 0; k < leaves.size(); ++k) add_up_totals(k);
  }
  const std::size_t len = histogram_stride(*s.data);
  auto task = [&](std::size_t i) {
    const Task& t = tasks[i];
    const std::span<const uint32_t> rows = node_rows[leaves[t.k]];
    const auto [g, h] = totals[t.k];
    if (h < s.min_hess) return;  // no task of this leaf scans, and none finishes it
    {
      // The task's own buffers, made once for its scans. Every scan clears the bins it uses, so
      // they need no filling.
      FillLaterVector<double> own;
      own.resize(2 * len * (t.last - t.first));
      const NodeRows node{s.data, s.grad, s.hess, rows, g, h};
      scan_features_from_rows(node, s.features.subspan(t.first, t.last - t.first), own, len,
                              *s.settings,
                              std::span(scanned).subspan(t.k * n_feat + t.first, t.last - t.first));
    }
    if (unscanned[t.k].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      found[t.k] = finish_leaf(s, rows, h, std::span(scanned).subspan(t.k * n_feat, n_feat));
    }
  };
  if (parallel) {
    parallel_for(tasks.size(), 1, task);
  } else {
    for (std::size_t i = 0; i < tasks.size(); ++i) task(i);
  }
}

// The best split of one leaf's rows and its two sides' sums; it reads only that leaf's rows.
LeafSplitFound search_leaf(const LeafSearch& s, std::span<const uint32_t> rows) {
  LeafSplitFound out;
  const auto [g, h] = sum_grad_hess_over_rows(s.grad, s.hess, rows);
  if (h < s.min_hess) return out;
  const uint64_t stride = histogram_stride(*s.data);
  std::vector<double> scratch_grad(stride), scratch_hess(stride);
  const NodeRows node{s.data, s.grad, s.hess, rows, g, h};
  SplitCandidate c =
      find_best_split_from_rows(node, *s.settings, s.features, scratch_grad, scratch_hess);
  if (!std::isfinite(c.gain) || !(c.gain > 0.0)) return out;
  out.split = true;
  out.h = h;
  out.candidate = std::move(c);
  add_up_sides(s, rows, out);
  return out;
}

}  // namespace

uint64_t split_leaves_further(DecisionTree& tree, const BinnedData& data,
                              std::span<const double> grad, std::span<const double> hess,
                              std::span<const std::vector<uint32_t>> node_rows,
                              const TreePenalties& penalties) {
  const double lambda = penalties.lambda;
  // The eligible leaves are fixed before the tree grows, so new leaves wait for the next call.
  std::vector<std::size_t> leaves;
  std::size_t total_rows = 0;
  const std::size_t n_nodes = std::min<std::size_t>(tree.n_nodes(), node_rows.size());
  for (std::size_t i = 0; i < n_nodes; ++i) {
    if (tree.is_leaf(i) && node_rows[i].size() >= 2) {
      leaves.push_back(i);
      total_rows += node_rows[i].size();
    }
  }
  if (leaves.empty()) return 0;

  std::vector<uint64_t> features(data.n_features);
  for (uint64_t f = 0; f < data.n_features; ++f) features[f] = f;
  SplitSettings settings;
  settings.lambda = lambda;
  settings.l1 = 0.0;
  settings.gamma = 0.0;
  // Floored as the growers floor it, a NaN ignored: std::max would keep a NaN, which no
  // hessian sum passes, and turn every extra split off.
  settings.min_child_weight = floor_min_child_weight(penalties.min_child_weight);
  settings.random_strength = 0.0;
  settings.cat_smooth = penalties.cat_smooth;
  settings.seed = 0;
  const LeafSearch search{&data, grad, hess, &settings, features, settings.min_child_weight};

  // Each leaf's search depends on its own rows only; the tree then grows in leaf order, so the
  // new nodes are numbered as a search leaf after leaf would number them.
  std::vector<LeafSplitFound> found(leaves.size());
  const bool parallel = total_rows >= kLeafSearchParallelRows;
  if (!(data.split_pessimism > 0.0)) {
    search_leaves_at_once(search, node_rows, leaves, found, parallel);
  } else {
    auto search_one = [&](std::size_t k) { found[k] = search_leaf(search, node_rows[leaves[k]]); };
    if (parallel) {
      parallel_for(leaves.size(), 1, search_one);
    } else {
      for (std::size_t k = 0; k < leaves.size(); ++k) search_one(k);
    }
  }

  uint64_t n_split = 0;
  for (std::size_t k = 0; k < leaves.size(); ++k) {
    LeafSplitFound& f = found[k];
    if (!f.split) continue;
    const std::size_t leaf = leaves[k];
    const uint64_t left = push_leaf_node(tree);
    const uint64_t right = push_leaf_node(tree);
    set_leaf_split(tree, leaf, std::move(f.candidate), left, right);
    tree.node_h_sum[leaf] = f.h;
    tree.node_count[leaf] = saturating_count(node_rows[leaf].size());
    tree.node_h_sum[left] = f.h_left;
    tree.node_count[left] = saturating_count(f.n_left);
    tree.node_h_sum[right] = f.h_right;
    tree.node_count[right] = saturating_count(f.n_right);
    tree.values[left] = child_value(f.g_left, f.h_left, lambda, f.n_left);
    tree.values[right] = child_value(f.g_right, f.h_right, lambda, f.n_right);
    ++n_split;
  }
  return n_split;
}

void pad_leaf_terms_to_nodes(DecisionTree& tree) {
  const std::size_t nodes = tree.n_nodes();
  auto pad = [nodes](auto& list, uint64_t per_node, auto fill) {
    if (!list.empty() && per_node > 0 && list.size() < per_node * nodes) {
      list.resize(per_node * nodes, fill);
    }
  };
  pad(tree.ramp_slopes, tree.ramp_k, 0.0);
  pad(tree.ramp_features, tree.ramp_k, kNoFeature);
  pad(tree.leaf_pair_slopes, 1, 0.0);
  pad(tree.leaf_pair_features, 2, kNoFeature);
  pad(tree.quad_slopes, tree.quad_n_interactions, 0.0);
}

}  // namespace orvane
