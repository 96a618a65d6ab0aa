#include "grow/leaf_splits.h"

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"
#include "platform/thread_pool.h"
#include "split/histogram.h"
#include "split/node_search.h"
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
  tree.split_features[leaf] = static_cast<uint32_t>(c.feature);
  tree.split_bins[leaf] = static_cast<uint16_t>(c.threshold_bin);
  tree.missing_goes_left[leaf] = c.missing_goes_left;
  tree.is_oblique_split[leaf] = c.is_oblique;
  tree.is_cat_split[leaf] = c.is_categorical;
  tree.cat_left_masks[leaf] = std::move(c.left_mask);
  tree.oblique_features[2 * leaf] = c.oblique_features[0];
  tree.oblique_features[2 * leaf + 1] = c.oblique_features[1];
  tree.oblique_weights[2 * leaf] = c.oblique_weights[0];
  tree.oblique_weights[2 * leaf + 1] = c.oblique_weights[1];
  tree.oblique_thresholds[leaf] = c.oblique_threshold;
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
  for (const uint32_t r : rows) {
    if (candidate_goes_left(c, *s.data, r)) {
      out.g_left += s.grad[r];
      out.h_left += s.hess[r];
      ++out.n_left;
    } else {
      out.g_right += s.grad[r];
      out.h_right += s.hess[r];
      ++out.n_right;
    }
  }
  out.split = true;
  out.h = h;
  out.candidate = std::move(c);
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
  settings.min_child_weight = std::max(penalties.min_child_weight, 1e-10);
  settings.random_strength = 0.0;
  settings.cat_smooth = penalties.cat_smooth;
  settings.seed = 0;
  const LeafSearch search{&data, grad, hess, &settings, features, settings.min_child_weight};

  // Each leaf's search depends on its own rows only; the tree then grows in leaf order, so the
  // new nodes are numbered as a search leaf after leaf would number them.
  std::vector<LeafSplitFound> found(leaves.size());
  auto search_one = [&](std::size_t k) { found[k] = search_leaf(search, node_rows[leaves[k]]); };
  if (total_rows >= kLeafSearchParallelRows) {
    parallel_for(leaves.size(), 1, search_one);
  } else {
    for (std::size_t k = 0; k < leaves.size(); ++k) search_one(k);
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
