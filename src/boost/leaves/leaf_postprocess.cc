#include "boost/leaves/leaf_postprocess.h"

#include <cmath>
#include <cstdlib>

#include "grow/leaves/leaf_shrinkage.h"
#include "platform/numeric.h"

namespace orvane {
namespace {

// Whether the node's whole block of `width` entries lies inside an array of `size`.
bool block_inside(std::size_t size, std::size_t node, uint64_t width) {
  uint64_t begin = 0;
  uint64_t end = 0;
  return !__builtin_mul_overflow(static_cast<uint64_t>(node), width, &begin) &&
         !__builtin_add_overflow(begin, width, &end) && end <= size;
}

// Moves a and b toward each other by the fraction `pull` of their difference, both from the old
// values.
void pull_together(double& a, double& b, double pull) {
  const double x = a;
  const double y = b;
  a = x + pull * (y - x);
  b = y + pull * (x - y);
}

void pull_blocks(std::vector<double>& slopes, std::size_t left, std::size_t right, uint64_t width,
                 double pull) {
  if (width == 0 || !block_inside(slopes.size(), left, width) ||
      !block_inside(slopes.size(), right, width)) {
    return;
  }
  for (uint64_t j = 0; j < width; ++j) {
    pull_together(slopes[left * width + j], slopes[right * width + j], pull);
  }
}

}  // namespace

double lr_decay_factor(double lr_decay, uint64_t round, uint64_t n_rounds) {
  if (n_rounds < 2 || !(lr_decay < 1.0)) return 1.0;
  return 1.0 - (1.0 - lr_decay) * static_cast<double>(round) / static_cast<double>(n_rounds - 1);
}

double effective_max_delta_step(Task task, double max_delta_step) {
  if (max_delta_step == 0.0 && task == Task::kPoisson) return kPoissonDefaultMaxDeltaStep;
  return max_delta_step;
}

void clamp_node_values(DecisionTree& tree, double max_delta_step) {
  if (!(max_delta_step > 0.0)) return;
  for (double& v : tree.values) v = clamp_keep_nan(v, -max_delta_step, max_delta_step);
}

void apply_lr_decay_to_tree(const LrDecaySettings& settings, DecisionTree& tree, uint64_t round,
                            uint64_t n_rounds, uint64_t n_trees, double scale, double count_prior) {
  // A factor of exactly 1 would leave every output as it is, so it is not applied.
  const double decay = lr_decay_factor(settings.lr_decay, round, n_rounds);
  if (decay != 1.0) scale_tree_outputs(tree, decay);
  clamp_node_values(tree, settings.max_delta_step);
  if (n_trees > 1) scale_tree_outputs(tree, scale);
  if (count_prior > 0.0) shrink_leaves_by_count(tree, count_prior);
  if (settings.hierarchical_shrinkage > 0.0 && !tree.values.empty()) {
    apply_hierarchical_shrinkage(tree, 0, tree.values[0], settings.hierarchical_shrinkage);
  }
}

void smooth_sibling_leaves(DecisionTree& tree, double strength) {
  // The option keeps a NaN it is given; a NaN pull would turn every sibling pair into NaN.
  if (!(strength > 0.0)) return;
  check_tree_node_arrays(tree);
  const double pull = strength * 0.5;
  const std::size_t n_nodes = tree.values.size();
  for (std::size_t node = 0; node < n_nodes; ++node) {
    if (tree.is_leaf(node)) continue;
    const std::size_t left = tree.left_children[node];
    const std::size_t right = tree.right_children[node];
    if (left >= n_nodes || right >= n_nodes || !tree.is_leaf(left) || !tree.is_leaf(right)) {
      continue;
    }
    pull_together(tree.values[left], tree.values[right], pull);
    pull_blocks(tree.ramp_slopes, left, right, tree.ramp_k, pull);
    if (left < tree.leaf_pair_slopes.size() && right < tree.leaf_pair_slopes.size()) {
      pull_together(tree.leaf_pair_slopes[left], tree.leaf_pair_slopes[right], pull);
    }
    pull_blocks(tree.quad_slopes, left, right, tree.quad_n_interactions, pull);
  }
}

namespace detail {

void apply_sign_confidence(DecisionTree& tree, double gamma, std::span<const int64_t> tallies) {
  check_tree_node_arrays(tree);
  const std::size_t n_nodes = tree.values.size();
  ORVANE_CHECK(tallies.size() >= 2 * n_nodes, "sign tallies shorter than the tree");
  for (std::size_t node = 0; node < n_nodes; ++node) {
    const int64_t count = tallies[2 * node];
    if (!tree.is_leaf(node) || count == 0) continue;
    const double q =
        static_cast<double>(std::llabs(tallies[2 * node + 1])) / static_cast<double>(count);
    const double factor = gamma == 1.0 ? q : std::pow(q, gamma);
    tree.values[node] *= factor;
    scale_node_slopes(tree, node, factor);
  }
}

}  // namespace detail

void cap_leaf_steps(DecisionTree& tree, double lambda, double cap) {
  const std::size_t n_nodes = tree.values.size();
  if (!(cap > 0.0) || n_nodes == 0 || tree.node_h_sum.empty()) return;
  check_tree_node_arrays(tree);
  for (std::size_t node = 0; node < n_nodes; ++node) {
    const double h = node < tree.node_h_sum.size() ? tree.node_h_sum[node] : 0.0;
    const double d = lambda + h;
    if (d <= 1e-12) continue;
    const double limit = cap / std::sqrt(d);
    const double magnitude = std::fabs(tree.values[node]);
    // Written so that a NaN bound or value leaves the node alone instead of spreading NaN into
    // its slopes and lookup table.
    if (!(limit > 0.0 && magnitude > limit)) continue;
    scale_node_outputs(tree, node, limit / magnitude);
  }
}

}  // namespace orvane
