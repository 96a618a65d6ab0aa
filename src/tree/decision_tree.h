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

// The pairs of features of a tree's quadratic leaf terms.
using QuadPairList = std::vector<std::pair<uint64_t, uint64_t>>;

// The fields of a tree, in the order in which the model file stores them (the names are the
// file's keys). The lists of TreeBuilder and DecisionTree are declared from it, and every
// operation that must touch each field (reserving, appending a node, finishing a tree, the
// length checks of a loaded tree, the file codec) is generated from it.
//
// NODE(name, type, per_node, new_node): `per_node` entries of `type` for every node (1, or 2
//   holding entries 2n and 2n + 1 for node n), in the builder and in the finished tree; a new
//   node appends `new_node` to each of its entries.
// TERM(name, type, per_node): a leaf-term list, only in the finished tree: empty when the tree
//   has none of these terms, otherwise `per_node` entries per node (1 or 2).
// COUNTED_TERM(name, type, count): a leaf-term list with `count` entries per node, `count`
//   naming the tree-wide field that holds that number; empty when the tree has none.
// TREE(name, type, initial): one value for the whole tree, `initial` in a freshly finished one.
// clang-format off
#define ORVANE_TREE_FIELDS(NODE, TERM, COUNTED_TERM, TREE) \
  /* feature tested by an inner node; kLeafNode, kScalarSplitNode or a feature id */ \
  NODE(split_features, uint32_t, 1, kLeafNode) \
  /* numeric split: largest bin code that goes left */ \
  NODE(split_bins, uint16_t, 1, 0) \
  /* leaf output; an inner node keeps its value from before the split */ \
  NODE(values, double, 1, 0.0) \
  /* children of an inner node (the left one first); 0 for a leaf */ \
  NODE(left_children, uint32_t, 1, 0) \
  NODE(right_children, uint32_t, 1, 0) \
  /* direction of a row whose test value is missing or undecidable */ \
  NODE(missing_goes_left, bool, 1, true) \
  NODE(is_oblique_split, bool, 1, false) \
  /* bit-mask split: categorical, or an interval on a numeric feature */ \
  NODE(is_cat_split, bool, 1, false) \
  /* mask split: bit (b mod 64) of word b / 64 set = code b goes left */ \
  NODE(cat_left_masks, std::vector<uint64_t>, 1, {}) \
  /* the two features of an oblique split and their weights */ \
  NODE(oblique_features, uint32_t, 2, kNoFeature) \
  NODE(oblique_weights, float, 2, 0.0f) \
  /* oblique threshold, or a scalar split's raw threshold */ \
  NODE(oblique_thresholds, float, 1, 0.0f) \
  /* a leaf whose output comes from a lookup table */ \
  NODE(cat_lookups, std::optional<CatLookup>, 1, std::nullopt) \
  /* leaf ramp terms: slope and feature of term s of node n at n * ramp_k + s; kNoFeature = */ \
  /* unused slot */ \
  COUNTED_TERM(ramp_slopes, double, ramp_k) \
  COUNTED_TERM(ramp_features, uint32_t, ramp_k) \
  TREE(ramp_k, uint64_t, 1) \
  /* leaf-pair term: one slope and two features per node */ \
  TERM(leaf_pair_slopes, double, 1) \
  TERM(leaf_pair_features, uint32_t, 2) \
  /* quadratic terms: slope i of node n at n * quad_n_interactions + i, for the tree-wide */ \
  /* feature pair quad_pairs[i] */ \
  COUNTED_TERM(quad_slopes, double, quad_n_interactions) \
  TREE(quad_pairs, QuadPairList, {}) \
  TREE(quad_n_interactions, uint64_t, 0) \
  /* hessian sum and number of the node's rows */ \
  NODE(node_h_sum, double, 1, 0.0) \
  NODE(node_count, uint32_t, 1, 0) \
  /* categorical-pair split: the second feature (kNoFeature: not a pair split), the bucket of */ \
  /* each code of either feature, the cells that go left (bit a * k + b for buckets a, b) and */ \
  /* k, the buckets per feature */ \
  NODE(cat_pair_feat2, uint32_t, 1, kNoFeature) \
  NODE(cat_pair_bucket_map_a, std::vector<uint8_t>, 1, {}) \
  NODE(cat_pair_bucket_map_b, std::vector<uint8_t>, 1, {}) \
  NODE(cat_pair_cell_mask, uint64_t, 1, 0) \
  NODE(cat_pair_k_buckets, uint8_t, 1, 0)
// clang-format on

// Expands to nothing: the argument of ORVANE_TREE_FIELDS for the kinds of field a use skips.
#define ORVANE_TREE_SKIP(...)

#define ORVANE_TREE_LIST(name, type, ...) std::vector<type> name;
#define ORVANE_TREE_VALUE(name, type, initial) type name = initial;

// The lists of a tree under construction: a DecisionTree without its leaf terms and tree-wide
// values.
struct TreeBuilder {
  ORVANE_TREE_FIELDS(ORVANE_TREE_LIST, ORVANE_TREE_SKIP, ORVANE_TREE_SKIP, ORVANE_TREE_SKIP)

  std::size_t node_count_total() const { return values.size(); }
};

// A finished tree: every field of ORVANE_TREE_FIELDS.
struct DecisionTree {
  ORVANE_TREE_FIELDS(ORVANE_TREE_LIST, ORVANE_TREE_LIST, ORVANE_TREE_LIST, ORVANE_TREE_VALUE)

  std::size_t n_nodes() const { return values.size(); }
  bool is_leaf(std::size_t node) const { return split_features[node] == kLeafNode; }
};

#undef ORVANE_TREE_LIST
#undef ORVANE_TREE_VALUE

// Calls f(name, list, per_node) for every per-node list of a TreeBuilder or DecisionTree (const
// or not), in file order.
template <class Tree, class F>
void for_each_node_list(Tree& tree, F&& f) {
#define ORVANE_VISIT_NODE(name, type, per_node, new_node) f(#name, tree.name, uint64_t{per_node});
  ORVANE_TREE_FIELDS(ORVANE_VISIT_NODE, ORVANE_TREE_SKIP, ORVANE_TREE_SKIP, ORVANE_TREE_SKIP)
#undef ORVANE_VISIT_NODE
}

// Calls f(name, list, per_node, count_name) for every leaf-term list of a DecisionTree (const or
// not), in file order: per_node is the number of entries per node of a list that is not empty,
// count_name the tree-wide field it comes from ("" for a fixed number).
template <class Tree, class F>
void for_each_leaf_term_list(Tree& tree, F&& f) {
#define ORVANE_VISIT_TERM(name, type, per_node) f(#name, tree.name, uint64_t{per_node}, "");
#define ORVANE_VISIT_COUNTED(name, type, count) f(#name, tree.name, tree.count, #count);
  ORVANE_TREE_FIELDS(ORVANE_TREE_SKIP, ORVANE_VISIT_TERM, ORVANE_VISIT_COUNTED, ORVANE_TREE_SKIP)
#undef ORVANE_VISIT_TERM
#undef ORVANE_VISIT_COUNTED
}

// Calls f(name, field) for every field of a DecisionTree (const or not), in file order.
template <class Tree, class F>
void for_each_tree_field(Tree& tree, F&& f) {
#define ORVANE_VISIT_FIELD(name, ...) f(#name, tree.name);
  ORVANE_TREE_FIELDS(ORVANE_VISIT_FIELD, ORVANE_VISIT_FIELD, ORVANE_VISIT_FIELD, ORVANE_VISIT_FIELD)
#undef ORVANE_VISIT_FIELD
}

// An empty builder with room for `capacity` nodes; it may still grow beyond that.
TreeBuilder tree_builder_with_capacity(uint64_t capacity);

// Empties `builder` for the next tree and makes room for `capacity` nodes, keeping whatever
// room it already has: a grower that keeps its builder between trees reserves only once.
void reset_tree_builder(TreeBuilder& builder, uint64_t capacity);

// Appends one leaf (the new-node value of every list) and returns its index.
uint64_t push_leaf_node(TreeBuilder& builder);

// The same for a finished tree: only the per-node lists grow; the leaf-term lists keep their
// length, so the new node has no ramp, pair or quadratic term (the walkers skip blocks beyond
// the end of a list).
uint64_t push_leaf_node(DecisionTree& tree);

// One node's split as the tree stores it: a bin threshold of a feature, a categorical mask of
// the bins that go left, or an oblique pair of features against a raw threshold.
struct NodeSplit {
  uint32_t feature = 0;
  uint16_t bin = 0;
  bool missing_goes_left = false;
  bool is_categorical = false;
  std::vector<uint64_t> left_mask{};  // categorical: bit b set when bin b goes left
  bool is_oblique = false;
  uint32_t oblique_features[2] = {kNoFeature, kNoFeature};
  float oblique_weights[2] = {0.0f, 0.0f};
  float oblique_threshold = 0.0f;
};

// A candidate's test as a node stores it (the candidate's mask moves into it); the
// categorical-pair fields are not part of it.
NodeSplit node_split_of(SplitCandidate&& candidate);

// Writes a split's test into `node` of a builder or a finished tree: feature, bin, missing
// direction, mask and oblique fields. Children, value, categorical-pair fields, lookup table and
// row statistics are the caller's.
template <class Tree>
void write_node_split(Tree& tree, uint64_t node, NodeSplit&& split) {
  tree.split_features[node] = split.feature;
  tree.split_bins[node] = split.bin;
  tree.missing_goes_left[node] = split.missing_goes_left;
  tree.is_oblique_split[node] = split.is_oblique;
  tree.is_cat_split[node] = split.is_categorical;
  tree.cat_left_masks[node] = std::move(split.left_mask);
  tree.oblique_features[2 * node] = split.oblique_features[0];
  tree.oblique_features[2 * node + 1] = split.oblique_features[1];
  tree.oblique_weights[2 * node] = split.oblique_weights[0];
  tree.oblique_weights[2 * node + 1] = split.oblique_weights[1];
  tree.oblique_thresholds[node] = split.oblique_threshold;
}

// Makes `node` a split node over two new leaves (left first), with `value` its own output, and
// returns (left, right). The node's categorical-pair fields, lookup table and row statistics are
// left as they are.
std::pair<uint64_t, uint64_t> set_node_split(TreeBuilder& builder, uint64_t node, NodeSplit split,
                                             double value);

// Applies a split candidate to `node` (consuming it) and returns (left, right).
std::pair<uint64_t, uint64_t> set_node_split_from_candidate(TreeBuilder& builder, uint64_t node,
                                                            SplitCandidate candidate, double value);

// Moves a builder's nodes into a tree with empty leaf-term arrays, ramp_k 1 and no
// interactions: the one way every grower finishes a tree. The tree's lists are exactly as long
// as their contents: a builder is reserved for the largest tree its grower allows, often many
// times the nodes the tree gets, and a model keeps thousands of trees. The builder is left
// empty with its room, for reset_tree_builder to reuse.
DecisionTree finish_tree(TreeBuilder& builder);

DecisionTree clone_decision_tree(const DecisionTree& tree);

// The largest output node n can give any row, lookup tables aside: its value plus, for its leaf
// terms, each slope times the largest 16-bit code (squared for the terms of two codes); NaN
// when a value or slope is NaN.
double largest_node_output(const DecisionTree& t, std::size_t n);

}  // namespace orvane
