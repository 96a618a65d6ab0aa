#include "tree/decision_tree.h"

#include "platform/status.h"

namespace orvane {
namespace {

void check_node(const TreeBuilder& b, uint64_t node) {
  if (node >= b.values.size()) {
    throw_internal_fault("tree node " + std::to_string(node) + " out of range for " +
                         std::to_string(b.values.size()) + " nodes");
  }
}

}  // namespace

TreeBuilder tree_builder_with_capacity(uint64_t capacity) {
  TreeBuilder b;
  const std::size_t n = static_cast<std::size_t>(capacity);
  b.split_features.reserve(n);
  b.split_bins.reserve(n);
  b.values.reserve(n);
  b.left_children.reserve(n);
  b.right_children.reserve(n);
  b.missing_goes_left.reserve(n);
  b.is_oblique_split.reserve(n);
  b.is_cat_split.reserve(n);
  b.cat_left_masks.reserve(n);
  b.oblique_features.reserve(2 * n);
  b.oblique_weights.reserve(2 * n);
  b.oblique_thresholds.reserve(n);
  b.cat_lookups.reserve(n);
  b.node_h_sum.reserve(n);
  b.node_count.reserve(n);
  b.cat_pair_feat2.reserve(n);
  b.cat_pair_bucket_map_a.reserve(n);
  b.cat_pair_bucket_map_b.reserve(n);
  b.cat_pair_cell_mask.reserve(n);
  b.cat_pair_k_buckets.reserve(n);
  return b;
}

uint64_t push_leaf_node(TreeBuilder& b) {
  const uint64_t index = b.values.size();
  b.split_features.push_back(kLeafNode);
  b.split_bins.push_back(0);
  b.values.push_back(0.0);
  b.left_children.push_back(0);
  b.right_children.push_back(0);
  b.missing_goes_left.push_back(true);
  b.is_oblique_split.push_back(false);
  b.is_cat_split.push_back(false);
  b.cat_left_masks.emplace_back();
  b.oblique_features.push_back(kNoFeature);
  b.oblique_features.push_back(kNoFeature);
  b.oblique_weights.push_back(0.0f);
  b.oblique_weights.push_back(0.0f);
  b.oblique_thresholds.push_back(0.0f);
  b.cat_lookups.emplace_back();
  b.node_h_sum.push_back(0.0);
  b.node_count.push_back(0);
  b.cat_pair_feat2.push_back(kNoFeature);
  b.cat_pair_bucket_map_a.emplace_back();
  b.cat_pair_bucket_map_b.emplace_back();
  b.cat_pair_cell_mask.push_back(0);
  b.cat_pair_k_buckets.push_back(0);
  return index;
}

std::pair<uint64_t, uint64_t> set_node_split(TreeBuilder& b, uint64_t node, uint32_t feature,
                                             uint16_t bin, bool missing_goes_left, bool is_oblique,
                                             const uint32_t oblique_features[2],
                                             const float oblique_weights[2], double value,
                                             float threshold, bool is_categorical,
                                             std::vector<uint64_t> mask) {
  check_node(b, node);
  const uint64_t left = push_leaf_node(b);
  const uint64_t right = push_leaf_node(b);
  b.split_features[node] = feature;
  b.split_bins[node] = bin;
  b.values[node] = value;
  b.left_children[node] = static_cast<uint32_t>(left);
  b.right_children[node] = static_cast<uint32_t>(right);
  b.missing_goes_left[node] = missing_goes_left;
  b.is_oblique_split[node] = is_oblique;
  b.is_cat_split[node] = is_categorical;
  b.cat_left_masks[node] = std::move(mask);
  b.oblique_features[2 * node] = oblique_features[0];
  b.oblique_features[2 * node + 1] = oblique_features[1];
  b.oblique_weights[2 * node] = oblique_weights[0];
  b.oblique_weights[2 * node + 1] = oblique_weights[1];
  b.oblique_thresholds[node] = threshold;
  return {left, right};
}

std::pair<uint64_t, uint64_t> set_node_split_from_candidate(TreeBuilder& b, uint64_t node,
                                                            SplitCandidate c, double value) {
  check_node(b, node);
  if (!c.is_cat_pair) {
    return set_node_split(b, node, static_cast<uint32_t>(c.feature),
                          static_cast<uint16_t>(c.threshold_bin), c.missing_goes_left, c.is_oblique,
                          c.oblique_features, c.oblique_weights, value, c.oblique_threshold,
                          c.is_categorical, std::move(c.left_mask));
  }
  const uint64_t left = push_leaf_node(b);
  const uint64_t right = push_leaf_node(b);
  b.split_features[node] = static_cast<uint32_t>(c.feature);
  b.split_bins[node] = 0;
  b.values[node] = value;
  b.left_children[node] = static_cast<uint32_t>(left);
  b.right_children[node] = static_cast<uint32_t>(right);
  b.missing_goes_left[node] = c.missing_goes_left;
  b.is_oblique_split[node] = false;
  b.is_cat_split[node] = false;
  b.cat_left_masks[node].clear();
  b.cat_pair_feat2[node] = c.cat_pair_feature2;
  b.cat_pair_bucket_map_a[node] = std::move(c.cat_pair_bucket_map_a);
  b.cat_pair_bucket_map_b[node] = std::move(c.cat_pair_bucket_map_b);
  b.cat_pair_cell_mask[node] = c.cat_pair_cell_mask;
  b.cat_pair_k_buckets[node] = c.cat_pair_k_buckets;
  return {left, right};
}

DecisionTree finish_tree(TreeBuilder&& b) {
  DecisionTree t;
  t.split_features = std::move(b.split_features);
  t.split_bins = std::move(b.split_bins);
  t.values = std::move(b.values);
  t.left_children = std::move(b.left_children);
  t.right_children = std::move(b.right_children);
  t.missing_goes_left = std::move(b.missing_goes_left);
  t.is_oblique_split = std::move(b.is_oblique_split);
  t.is_cat_split = std::move(b.is_cat_split);
  t.cat_left_masks = std::move(b.cat_left_masks);
  t.oblique_features = std::move(b.oblique_features);
  t.oblique_weights = std::move(b.oblique_weights);
  t.oblique_thresholds = std::move(b.oblique_thresholds);
  t.cat_lookups = std::move(b.cat_lookups);
  t.ramp_k = 1;
  t.quad_n_interactions = 0;
  t.node_h_sum = std::move(b.node_h_sum);
  t.node_count = std::move(b.node_count);
  t.cat_pair_feat2 = std::move(b.cat_pair_feat2);
  t.cat_pair_bucket_map_a = std::move(b.cat_pair_bucket_map_a);
  t.cat_pair_bucket_map_b = std::move(b.cat_pair_bucket_map_b);
  t.cat_pair_cell_mask = std::move(b.cat_pair_cell_mask);
  t.cat_pair_k_buckets = std::move(b.cat_pair_k_buckets);
  return t;
}

DecisionTree clone_decision_tree(const DecisionTree& tree) { return tree; }

}  // namespace orvane
