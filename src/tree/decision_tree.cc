/*
 * Grows a tree in a builder and turns it into a finished record. A grower empties the builder,
 * pushes a root leaf, then splits leaves by index, each split appending two leaves and filling in
 * the parent. Finishing moves the lists out, after which the builder must be reset before it is
 * used again. The field macro generates the per-node work, so parallel lists keep matching lengths
 * and the length of `values` serves as the node count.
 */
#include "tree/decision_tree.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "platform/status.h"

namespace orvane {
namespace {

void check_node(const TreeBuilder& b, uint64_t node) {
  if (node >= b.values.size()) {
    throw_internal_fault("tree node " + std::to_string(node) + " out of range for " +
                         std::to_string(b.values.size()) + " nodes");
  }
}

// Moves the entries of `from` into `to`, which gets room for exactly that many (the nested
// lists of a mask or bucket-map list move, not copy). A list already without spare room moves
// whole. `from` ends empty.
template <class T>
void take_exact(std::vector<T>& from, std::vector<T>& to) {
  // A list moved whole takes its buffer along, so `from` loses its room here; the other branch
  // moves only the elements and leaves the buffer behind.
  if (from.size() == from.capacity()) {
    to = std::move(from);
  } else {
    to = std::vector<T>(std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  from.clear();
}

}  // namespace

TreeBuilder tree_builder_with_capacity(uint64_t capacity) {
  TreeBuilder b;
  reset_tree_builder(b, capacity);
  return b;
}

void reset_tree_builder(TreeBuilder& b, uint64_t capacity) {
  const std::size_t n = static_cast<std::size_t>(capacity);
// Room is counted in entries, not nodes: a capacity of 100 reserves 100 `values` but 200
// `oblique_features`. No root is added, so the caller pushes node 0.
#define ORVANE_RESET(name, type, per_node, new_node) \
  b.name.clear();                                    \
  b.name.reserve(n* per_node);
  ORVANE_TREE_FIELDS(ORVANE_RESET, ORVANE_TREE_SKIP, ORVANE_TREE_SKIP, ORVANE_TREE_SKIP)
#undef ORVANE_RESET
}

namespace {

template <class Tree>
uint64_t push_new_node(Tree& b) {
  // Read before the appends, since `values` itself grows below.
  const uint64_t index = b.values.size();
#define ORVANE_PUSH_NEW_NODE(name, type, per_node, new_node) \
  for (int k = 0; k < per_node; ++k) b.name.push_back(new_node);
  ORVANE_TREE_FIELDS(ORVANE_PUSH_NEW_NODE, ORVANE_TREE_SKIP, ORVANE_TREE_SKIP, ORVANE_TREE_SKIP)
#undef ORVANE_PUSH_NEW_NODE
  return index;
}

}  // namespace

uint64_t push_leaf_node(TreeBuilder& b) { return push_new_node(b); }

uint64_t push_leaf_node(DecisionTree& tree) { return push_new_node(tree); }

NodeSplit node_split_of(SplitCandidate&& c) {
  NodeSplit split;
  split.feature = static_cast<uint32_t>(c.feature);
  // Keeps the low 16 bits only, so the candidate's threshold bin must not exceed 65535.
  split.bin = static_cast<uint16_t>(c.threshold_bin);
  split.missing_goes_left = c.missing_goes_left;
  split.is_categorical = c.is_categorical;
  split.left_mask = std::move(c.left_mask);
  split.is_oblique = c.is_oblique;
  std::copy_n(c.oblique_features, 2, split.oblique_features);
  std::copy_n(c.oblique_weights, 2, split.oblique_weights);
  split.oblique_threshold = c.oblique_threshold;
  return split;
}

std::pair<uint64_t, uint64_t> set_node_split(TreeBuilder& b, uint64_t node, NodeSplit split,
                                             double value) {
  // Checked before anything is appended, so a bad index throws with the builder unchanged.
  check_node(b, node);
  const uint64_t left = push_leaf_node(b);
  const uint64_t right = push_leaf_node(b);
  write_node_split(b, node, std::move(split));
  b.values[node] = value;
  b.left_children[node] = static_cast<uint32_t>(left);
  b.right_children[node] = static_cast<uint32_t>(right);
  return {left, right};
}

std::pair<uint64_t, uint64_t> set_node_split_from_candidate(TreeBuilder& b, uint64_t node,
                                                            SplitCandidate c, double value) {
  check_node(b, node);
  // `c` is consumed only on this returning path; the pair path below still finds it whole.
  if (!c.is_cat_pair) return set_node_split(b, node, node_split_of(std::move(c)), value);
  // A categorical-pair split tests its two features through the pair fields alone.
  NodeSplit split;
  split.feature = static_cast<uint32_t>(c.feature);
  split.missing_goes_left = c.missing_goes_left;
  const auto [left, right] = set_node_split(b, node, std::move(split), value);
  // A second feature other than kNoFeature marks the node as a pair split. With k = 4, buckets a =
  // 2 and b = 3 select bit 11 of the cell mask.
  b.cat_pair_feat2[node] = c.cat_pair_feature2;
  b.cat_pair_bucket_map_a[node] = std::move(c.cat_pair_bucket_map_a);
  b.cat_pair_bucket_map_b[node] = std::move(c.cat_pair_bucket_map_b);
  b.cat_pair_cell_mask[node] = c.cat_pair_cell_mask;
  b.cat_pair_k_buckets[node] = c.cat_pair_k_buckets;
  return {left, right};
}

DecisionTree finish_tree(TreeBuilder& b) {
  // The leaf-term lists start empty and the tree-wide values at their initial values.
  DecisionTree t;
#define ORVANE_TAKE_LIST(name, ...) take_exact(b.name, t.name);
  ORVANE_TREE_FIELDS(ORVANE_TAKE_LIST, ORVANE_TREE_SKIP, ORVANE_TREE_SKIP, ORVANE_TREE_SKIP)
#undef ORVANE_TAKE_LIST
  return t;
}

DecisionTree clone_decision_tree(const DecisionTree& tree) { return tree; }

double largest_node_output(const DecisionTree& t, std::size_t n) {
  constexpr double kCode = 65535.0;
  double out = std::fabs(t.values[n]);
  const uint64_t k = t.ramp_k;
  // Skips a node whose block lies past the list's end, as for a leaf appended after finishing.
  // With k = 2 and 6 slopes, node 2 reads slots 4 and 5, while node 3 would need 8. Absolute
  // values are summed so that terms of opposite sign cannot cancel and understate the bound.
  if (k > 0 && (n + 1) * k <= t.ramp_slopes.size()) {
    for (uint64_t s = 0; s < k; ++s) out += std::fabs(t.ramp_slopes[n * k + s]) * kCode;
  }
  if (n < t.leaf_pair_slopes.size()) out += std::fabs(t.leaf_pair_slopes[n]) * kCode * kCode;
  const uint64_t q = t.quad_n_interactions;
  if (q > 0 && (n + 1) * q <= t.quad_slopes.size()) {
    for (uint64_t i = 0; i < q; ++i) out += std::fabs(t.quad_slopes[n * q + i]) * kCode * kCode;
  }
  return out;
}

}  // namespace orvane
