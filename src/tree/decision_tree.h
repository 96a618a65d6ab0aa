// Tree node storage.
//
// A tree is a set of parallel per-node arrays. Node 0 is the root; nodes are only appended, in
// pairs when a node is split (left child first). While a grower works the arrays live in a
// TreeBuilder; the finished arrays move into a DecisionTree, the record the ensemble keeps, the
// walkers read and the model file stores.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvane {

// split_features sentinels; every other value is a feature id.
inline constexpr uint32_t kLeafNode = 4294967295u;
// A numeric split that tests a per-row scalar (the row's running score) against the raw
// threshold stored in oblique_thresholds instead of a bin code.
inline constexpr uint32_t kScalarSplitNode = 4294967294u;
// "No feature" in the oblique, categorical-pair and leaf-term feature fields.
inline constexpr uint32_t kNoFeature = 4294967295u;

// A leaf whose output comes from a table over the codes of one, two or three features.
struct CatLookup {
  uint32_t feature = 0;
  uint32_t feature2 = kNoFeature;
  uint32_t feature3 = kNoFeature;  // only with feature2 and categorical cells
  std::vector<double> bin_values;
  double default_value = 0.0;  // output when a row's cell cannot be formed or is beyond the table
  bool is_numeric = false;     // true: coarse cells of the main codes; false: lookup-bin codes
  uint64_t n_coarse_bins = 0;
  uint64_t pair_stride = 0;    // 0: n_coarse_bins (numeric) or hashed indexing (categorical)
  uint64_t triple_stride = 0;  // 0: hashed indexing
};

// The split chosen for one node. The defaults are the "no split" candidate.
struct SplitCandidate {
  double gain = -__builtin_inf();
  uint64_t feature = 0;
  uint64_t threshold_bin = 0;  // numeric: largest code that goes left
  bool missing_goes_left = true;
  bool is_categorical = false;      // bit-mask split (categorical, or a numeric interval)
  std::vector<uint64_t> left_mask;  // bit (b mod 64) of word b / 64 set = code b goes left
  bool is_oblique = false;
  uint32_t oblique_features[2] = {kNoFeature, kNoFeature};
  float oblique_weights[2] = {0.0f, 0.0f};
  float oblique_threshold = 0.0f;
  bool is_cat_pair = false;
  uint32_t cat_pair_feature2 = kNoFeature;
  std::vector<uint8_t> cat_pair_bucket_map_a;
  std::vector<uint8_t> cat_pair_bucket_map_b;
  uint64_t cat_pair_cell_mask = 0;
  uint8_t cat_pair_k_buckets = 0;
  double left_grad_sum = __builtin_nan("");  // NaN: not computed by the scan
  double left_hess_sum = __builtin_nan("");
};

// The arrays of a tree under construction (a DecisionTree without its leaf-term arrays).
// Two-per-node arrays hold entries 2n and 2n + 1 for node n.
struct TreeBuilder {
  std::vector<uint32_t> split_features;
  std::vector<uint16_t> split_bins;
  std::vector<double> values;
  std::vector<uint32_t> left_children;
  std::vector<uint32_t> right_children;
  std::vector<bool> missing_goes_left;
  std::vector<bool> is_oblique_split;
  std::vector<bool> is_cat_split;
  std::vector<std::vector<uint64_t>> cat_left_masks;
  std::vector<uint32_t> oblique_features;  // 2 per node
  std::vector<float> oblique_weights;      // 2 per node
  std::vector<float> oblique_thresholds;   // oblique threshold, or a scalar split's raw threshold
  std::vector<std::optional<CatLookup>> cat_lookups;
  std::vector<double> node_h_sum;
  std::vector<uint32_t> node_count;
  std::vector<uint32_t> cat_pair_feat2;
  std::vector<std::vector<uint8_t>> cat_pair_bucket_map_a;
  std::vector<std::vector<uint8_t>> cat_pair_bucket_map_b;
  std::vector<uint64_t> cat_pair_cell_mask;
  std::vector<uint8_t> cat_pair_k_buckets;

  std::size_t node_count_total() const { return values.size(); }
};

// A finished tree: the 28 fields in the order the model file stores them.
struct DecisionTree {
  std::vector<uint32_t> split_features;
  std::vector<uint16_t> split_bins;
  std::vector<double> values;  // leaf output; an inner node keeps its value from before the split
  std::vector<uint32_t> left_children;
  std::vector<uint32_t> right_children;
  std::vector<bool> missing_goes_left;
  std::vector<bool> is_oblique_split;
  std::vector<bool> is_cat_split;
  std::vector<std::vector<uint64_t>> cat_left_masks;
  std::vector<uint32_t> oblique_features;
  std::vector<float> oblique_weights;
  std::vector<float> oblique_thresholds;
  std::vector<std::optional<CatLookup>> cat_lookups;
  std::vector<double> ramp_slopes;      // ramp_k per node
  std::vector<uint32_t> ramp_features;  // ramp_k per node; kNoFeature = unused slot
  uint64_t ramp_k = 1;
  std::vector<double> leaf_pair_slopes;      // 1 per node
  std::vector<uint32_t> leaf_pair_features;  // 2 per node
  std::vector<double> quad_slopes;           // quad_n_interactions per node
  std::vector<std::pair<uint64_t, uint64_t>> quad_pairs;
  uint64_t quad_n_interactions = 0;
  std::vector<double> node_h_sum;
  std::vector<uint32_t> node_count;
  std::vector<uint32_t> cat_pair_feat2;
  std::vector<std::vector<uint8_t>> cat_pair_bucket_map_a;
  std::vector<std::vector<uint8_t>> cat_pair_bucket_map_b;
  std::vector<uint64_t> cat_pair_cell_mask;
  std::vector<uint8_t> cat_pair_k_buckets;

  std::size_t n_nodes() const { return values.size(); }
  bool is_leaf(std::size_t node) const { return split_features[node] == kLeafNode; }
};

// An empty builder with room for `capacity` nodes; it may still grow beyond that.
TreeBuilder tree_builder_with_capacity(uint64_t capacity);

// Appends one leaf with the default fields and returns its index.
uint64_t push_leaf_node(TreeBuilder& builder);

// Makes `node` a split node over two new leaves (left first) and returns (left, right). The
// node's categorical-pair fields, lookup table and row statistics are left as they are.
std::pair<uint64_t, uint64_t> set_node_split(TreeBuilder& builder, uint64_t node, uint32_t feature,
                                             uint16_t bin, bool missing_goes_left, bool is_oblique,
                                             const uint32_t oblique_features[2],
                                             const float oblique_weights[2], double value,
                                             float threshold, bool is_categorical,
                                             std::vector<uint64_t> mask);

// Applies a split candidate to `node` (consuming it) and returns (left, right).
std::pair<uint64_t, uint64_t> set_node_split_from_candidate(TreeBuilder& builder, uint64_t node,
                                                            SplitCandidate candidate, double value);

// Moves a builder's arrays into a tree with empty leaf-term arrays, ramp_k 1 and no
// interactions: the one way every grower finishes a tree.
DecisionTree finish_tree(TreeBuilder&& builder);

DecisionTree clone_decision_tree(const DecisionTree& tree);

}  // namespace orvane
