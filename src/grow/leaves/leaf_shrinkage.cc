#include "grow/leaves/leaf_shrinkage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"

namespace orvane {
namespace {

// The entries [begin, end) of a node's block of `width` entries in an array of `size`, cut at the
// array's end. The product can only overflow for a width no array could hold; the block is then
// empty.
std::pair<std::size_t, std::size_t> node_block(std::size_t size, std::size_t node, uint64_t width) {
  uint64_t begin = 0;
  if (width == 0 || __builtin_mul_overflow(static_cast<uint64_t>(node), width, &begin) ||
      begin >= size) {
    return {0, 0};
  }
  const uint64_t end = saturating_add(begin, width);
  return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end < size ? end : size)};
}

void scale_block(std::vector<double>& slopes, std::size_t node, uint64_t width, double factor) {
  const auto [begin, end] = node_block(slopes.size(), node, width);
  for (std::size_t i = begin; i < end; ++i) slopes[i] *= factor;
}

void check_node(const DecisionTree& tree, std::size_t node) {
  ORVANE_CHECK(node < tree.values.size() && node < tree.cat_lookups.size(),
               "tree node " + std::to_string(node) + " out of range for its node arrays");
}

}  // namespace

void check_tree_node_arrays(const DecisionTree& tree) {
  const std::size_t n = tree.values.size();
  ORVANE_CHECK(tree.split_features.size() >= n && tree.left_children.size() >= n &&
                   tree.right_children.size() >= n && tree.cat_lookups.size() >= n,
               "tree with " + std::to_string(n) + " nodes has a shorter node array");
}

void scale_tree_outputs(DecisionTree& tree, double factor) {
  for (double& v : tree.values) v *= factor;
  for (double& v : tree.ramp_slopes) v *= factor;
  for (double& v : tree.leaf_pair_slopes) v *= factor;
  for (double& v : tree.quad_slopes) v *= factor;
  for (std::optional<CatLookup>& lookup : tree.cat_lookups) {
    if (!lookup) continue;
    for (double& v : lookup->bin_values) v *= factor;
    lookup->default_value *= factor;
  }
}

void scale_node_slopes(DecisionTree& tree, std::size_t node, double factor) {
  scale_block(tree.ramp_slopes, node, tree.ramp_k, factor);
  if (node < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[node] *= factor;
  scale_block(tree.quad_slopes, node, tree.quad_n_interactions, factor);
}

void scale_node_outputs(DecisionTree& tree, std::size_t node, double factor) {
  check_node(tree, node);
  tree.values[node] *= factor;
  if (std::optional<CatLookup>& lookup = tree.cat_lookups[node]) {
    for (double& v : lookup->bin_values) v *= factor;
    lookup->default_value *= factor;
  }
  scale_node_slopes(tree, node, factor);
}

void shrink_leaves_by_count(DecisionTree& tree, double x) {
  // A NaN prior would turn every counted leaf into NaN; it shrinks nothing instead.
  if (!(x > 0.0)) return;
  check_tree_node_arrays(tree);
  const std::size_t n_nodes = tree.values.size();
  for (std::size_t node = 0; node < n_nodes; ++node) {
    if (!tree.is_leaf(node) || node >= tree.node_count.size()) continue;
    const uint32_t count = tree.node_count[node];
    if (count == 0) continue;
    const double n = static_cast<double>(count);
    const double w = n / (x + n);
    // Large leaves are left bit for bit as they were rather than nudged by a factor near 1.
    if (w >= 0.999999) continue;
    scale_node_outputs(tree, node, w);
  }
}

void apply_hierarchical_shrinkage(DecisionTree& tree, std::size_t node, double parent_value,
                                  double strength) {
  check_tree_node_arrays(tree);
  const std::size_t n_nodes = tree.values.size();
  // Depth first, left before right, with each node's own parent value; an explicit stack keeps
  // deep leaf-wise trees off the call stack.
  std::vector<std::pair<std::size_t, double>> pending;
  pending.emplace_back(node, parent_value);
  while (!pending.empty()) {
    const auto [v, p] = pending.back();
    pending.pop_back();
    if (v >= n_nodes) continue;
    const double raw = tree.values[v];
    double shrunk = raw;
    if (v != 0) {
      const double n = v < tree.node_count.size() ? static_cast<double>(tree.node_count[v]) : 0.0;
      const double h = floor_at(v < tree.node_h_sum.size() ? tree.node_h_sum[v] : 0.0, 0.0);
      const double delta = raw - p;
      double f = 0.0;
      if (n > 0.0) {
        const double q = cap_at(std::sqrt(delta * delta * floor_at(h, n / 4.0)), 12.0);
        f = n / (n + strength / (q + 1.0));
      }
      shrunk = p + f * delta;
      tree.values[v] = shrunk;
      if (tree.is_leaf(v)) {
        // The lookup entries keep their offsets from the leaf value, shrunk alike.
        if (std::optional<CatLookup>& lookup = tree.cat_lookups[v]) {
          for (double& e : lookup->bin_values) e = shrunk + f * (e - raw);
          lookup->default_value = shrunk + f * (lookup->default_value - raw);
        }
        scale_node_slopes(tree, v, f);
      }
    }
    if (tree.is_leaf(v)) continue;
    const std::size_t left = tree.left_children[v];
    const std::size_t right = tree.right_children[v];
    // Children always come after their parent; anything else is a broken tree that would loop.
    ORVANE_CHECK(left > v && right > v,
                 "tree node " + std::to_string(v) + " has a child at or before itself");
    pending.emplace_back(right, shrunk);
    pending.emplace_back(left, shrunk);
  }
}

std::vector<uint32_t> build_path_feature_table(const DecisionTree& tree, uint64_t k) {
  const std::size_t n_nodes = tree.n_nodes();
  const std::size_t width = static_cast<std::size_t>(k);
  ORVANE_CHECK(width == 0 || n_nodes <= SIZE_MAX / width, "path table too large");
  ORVANE_CHECK(tree.split_features.size() == n_nodes && tree.left_children.size() == n_nodes &&
                   tree.right_children.size() == n_nodes,
               "path table of a tree whose node arrays differ in length");
  std::vector<uint32_t> table(n_nodes * width, kNoFeature);
  if (width == 0) return table;
  // A child always has a larger index than its parent, so a parent's row is final when its
  // children copy it.
  for (std::size_t i = 0; i < n_nodes; ++i) {
    if (tree.is_leaf(i)) continue;
    for (const std::size_t c :
         {std::size_t{tree.left_children[i]}, std::size_t{tree.right_children[i]}}) {
      if (c >= n_nodes) continue;
      table[c * width] = tree.split_features[i];
      std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(i * width), width - 1,
                  table.begin() + static_cast<std::ptrdiff_t>(c * width + 1));
    }
  }
  return table;
}

}  // namespace orvane
