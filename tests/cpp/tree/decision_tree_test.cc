/*
 * Checks how a tree's nodes are stored while it grows and after it is finished. A builder starts
 * with one leaf from `push_leaf_node`, each split turns an existing node into an inner one and
 * appends two leaves, and `finish_tree` hands back a `DecisionTree` and leaves the builder empty
 * for the next tree. Nodes are indexes into parallel lists, so the tests keep checking that all
 * lists grow together and that new nodes start from the same defaults.
 */
#include "tree/decision_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>
#include <vector>

#include "platform/status.h"

namespace orvane {
namespace {

// Every per-node list holds its number of entries for each node.
void expect_node_lists_consistent(const TreeBuilder& b) {
  const std::size_t n = b.values.size();
  for_each_node_list(b, [&](const char* name, const auto& list, uint64_t per_node) {
    EXPECT_EQ(list.size(), per_node * n) << name;
  });
  // The factor 2 is spelled out here because the loop above trusts the `per_node` it is given; a
  // wrong factor there would otherwise agree with itself.
  EXPECT_EQ(b.oblique_features.size(), 2 * n);
  EXPECT_EQ(b.oblique_weights.size(), 2 * n);
}

// Whether a list holds no room beyond its entries (a list of flags holds whole words of them).
template <class List>
bool without_spare_room(const List& list) {
  if constexpr (std::is_same_v<List, std::vector<bool>>) {
    // With 64-bit words, 3 flags fill part of one word: capacity 64 less 3 leaves 61, which
    // passes. One whole unused word would leave 125 and fail.
    return list.capacity() - list.size() < 64;
  } else {
    return list.capacity() == list.size();
  }
}

TEST(TreeStorageTest, OneLeafTreeHasEveryDefault) {
  TreeBuilder b = tree_builder_with_capacity(7);
  EXPECT_EQ(push_leaf_node(b), 0u);
  expect_node_lists_consistent(b);
  DecisionTree t = finish_tree(b);
  ASSERT_EQ(t.n_nodes(), 1u);
  EXPECT_EQ(t.split_features[0], kLeafNode);
  EXPECT_EQ(t.split_bins[0], 0);
  EXPECT_EQ(t.values[0], 0.0);
  // Child 0 is a filler, not a link: splits append children after their parent, so the root is
  // nobody's child. `kLeafNode` in `split_features` is what marks a leaf.
  EXPECT_EQ(t.left_children[0], 0u);
  EXPECT_EQ(t.right_children[0], 0u);
  EXPECT_TRUE(t.missing_goes_left[0]);
  EXPECT_FALSE(t.is_oblique_split[0]);
  EXPECT_FALSE(t.is_cat_split[0]);
  EXPECT_TRUE(t.cat_left_masks[0].empty());
  EXPECT_EQ(t.oblique_features, (std::vector<uint32_t>{kNoFeature, kNoFeature}));
  EXPECT_EQ(t.oblique_weights, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(t.oblique_thresholds[0], 0.0f);
  EXPECT_FALSE(t.cat_lookups[0].has_value());
  EXPECT_EQ(t.node_h_sum[0], 0.0);
  EXPECT_EQ(t.node_count[0], 0u);
  EXPECT_EQ(t.cat_pair_feat2[0], kNoFeature);
  EXPECT_EQ(t.cat_pair_cell_mask[0], 0u);
  EXPECT_EQ(t.cat_pair_k_buckets[0], 0);
  // From here on the fields belong to the whole tree. The slope lists stay empty even though a
  // node exists, so they must not be indexed by node without a check.
  EXPECT_EQ(t.ramp_k, 1u);
  EXPECT_EQ(t.quad_n_interactions, 0u);
  EXPECT_TRUE(t.ramp_slopes.empty() && t.ramp_features.empty() && t.leaf_pair_slopes.empty() &&
              t.leaf_pair_features.empty() && t.quad_slopes.empty() && t.quad_pairs.empty());
}

TEST(TreeStorageTest, SplitsAppendChildrenInPairs) {
  TreeBuilder b = tree_builder_with_capacity(1);  // growing past the capacity is fine
  push_leaf_node(b);
  SplitCandidate numeric;
  numeric.feature = 3;
  numeric.threshold_bin = 9;
  numeric.missing_goes_left = false;
  // Children take the next two free indexes: with one node they are 1 and 2, and with three nodes,
  // splitting node 2 gives 3 and 4.
  EXPECT_EQ(set_node_split_from_candidate(b, 0, numeric, 1.5), std::make_pair(1ul, 2ul));
  SplitCandidate mask;
  mask.feature = 1;
  mask.is_categorical = true;
  mask.left_mask = {0b101};
  EXPECT_EQ(set_node_split_from_candidate(b, 2, mask, -0.5), std::make_pair(3ul, 4ul));
  expect_node_lists_consistent(b);
  EXPECT_EQ(b.split_features[0], 3u);
  EXPECT_EQ(b.split_bins[0], 9);
  EXPECT_FALSE(b.missing_goes_left[0]);
  // The last argument of the split call becomes the value of the node being split.
  EXPECT_EQ(b.values[0], 1.5);
  EXPECT_EQ(b.left_children[2], 3u);
  EXPECT_EQ(b.right_children[2], 4u);
  EXPECT_TRUE(b.is_cat_split[2]);
  EXPECT_EQ(b.cat_left_masks[2], (std::vector<uint64_t>{0b101}));
  EXPECT_EQ(b.cat_pair_feat2[2], kNoFeature);  // a non-pair candidate leaves it unset
  EXPECT_EQ(b.split_features[4], kLeafNode);
}

TEST(TreeStorageTest, CategoricalPairSplitKeepsMaskFieldsEmpty) {
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  SplitCandidate pair;
  pair.feature = 2;
  pair.threshold_bin = 5;  // ignored for pair splits
  pair.is_cat_pair = true;
  pair.cat_pair_feature2 = 6;
  pair.cat_pair_bucket_map_a = {0, 1, 1};
  pair.cat_pair_bucket_map_b = {1, 0};
  pair.cat_pair_cell_mask = 0b0110;
  pair.cat_pair_k_buckets = 2;
  set_node_split_from_candidate(b, 0, pair, 0.25);
  EXPECT_EQ(b.split_features[0], 2u);
  EXPECT_EQ(b.split_bins[0], 0);
  // A pair split sets neither the categorical nor the oblique flag; only `cat_pair_feat2`
  // differing from `kNoFeature` tells it from a numeric split.
  EXPECT_FALSE(b.is_cat_split[0]);
  EXPECT_FALSE(b.is_oblique_split[0]);
  EXPECT_TRUE(b.cat_left_masks[0].empty());
  EXPECT_EQ(b.cat_pair_feat2[0], 6u);
  EXPECT_EQ(b.cat_pair_bucket_map_a[0], (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(b.cat_pair_cell_mask[0], 0b0110u);
  EXPECT_EQ(b.cat_pair_k_buckets[0], 2);
  EXPECT_EQ(b.oblique_features[0], kNoFeature);
}

TEST(TreeStorageTest, FinishedTreeKeepsOnlyItsNodesAndTheBuilderItsRoom) {
  // The builder is reserved for far more nodes than the tree gets; a model keeps thousands of
  // finished trees, so none may keep that room. The builder keeps it for the next tree, which
  // must start from the new-node values, whatever the last tree wrote.
  TreeBuilder b = tree_builder_with_capacity(128);
  push_leaf_node(b);
  SplitCandidate mask;
  mask.feature = 2;
  mask.is_categorical = true;
  mask.left_mask = {0b11};
  set_node_split_from_candidate(b, 0, mask, 0.5);
  // Written straight into the list because no split fills it in here; node 1 is a leaf of this
  // tree.
  b.cat_lookups[1] = CatLookup{.feature = 1, .bin_values = {1.0, 2.0}};
  const DecisionTree first = finish_tree(b);
  ASSERT_EQ(first.n_nodes(), 3u);
  for_each_node_list(first, [&](const char* name, const auto& list, uint64_t per_node) {
    EXPECT_EQ(list.size(), per_node * 3) << name;
    EXPECT_TRUE(without_spare_room(list)) << name << " holds " << list.capacity();
  });
  EXPECT_EQ(first.cat_left_masks[0], (std::vector<uint64_t>{0b11}));
  EXPECT_EQ(first.cat_lookups[1]->bin_values, (std::vector<double>{1.0, 2.0}));
  // The buffers cannot simply be moved into the finished tree, since the builder must still own
  // room for 128 nodes, which is 256 entries in a list with two per node.
  for_each_node_list(b, [&](const char* name, const auto& list, uint64_t per_node) {
    EXPECT_TRUE(list.empty()) << name;
    EXPECT_GE(list.capacity(), per_node * 128) << name;
  });

  reset_tree_builder(b, 16);  // below the room it has: the room stays
  EXPECT_GE(b.values.capacity(), 128u);
  push_leaf_node(b);
  const DecisionTree second = finish_tree(b);
  ASSERT_EQ(second.n_nodes(), 1u);
  // Node 0 was a categorical split with a mask and value 0.5 in the first tree, so leftovers would
  // show up here.
  EXPECT_TRUE(second.is_leaf(0));
  EXPECT_FALSE(second.is_cat_split[0]);
  EXPECT_TRUE(second.cat_left_masks[0].empty());
  EXPECT_FALSE(second.cat_lookups[0].has_value());
  EXPECT_EQ(second.values[0], 0.0);
}

TEST(TreeStorageTest, SplittingAMissingNodeIsAnInternalFault) {
  TreeBuilder b = tree_builder_with_capacity(1);
  push_leaf_node(b);
  // Only node 0 exists, so index 1 is the first one past the end. The default candidate itself is
  // accepted, as the next test shows.
  EXPECT_THROW(set_node_split_from_candidate(b, 1, SplitCandidate{}, 0.0), InternalFault);
}

TEST(TreeStorageTest, CloneIsDeep) {
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  // Even a candidate with no gain is applied, which creates the nodes 1 and 2 used below.
  set_node_split_from_candidate(b, 0, SplitCandidate{}, 0.0);
  b.cat_lookups[1] = CatLookup{.feature = 1, .bin_values = {1.0, 2.0}};
  DecisionTree t = finish_tree(b);
  DecisionTree copy = clone_decision_tree(t);
  // Changes a vector nested inside an optional as well as a plain entry, so sharing at either
  // level would alter the original.
  copy.cat_lookups[1]->bin_values[0] = 9.0;
  copy.values[2] = 4.0;
  EXPECT_EQ(t.cat_lookups[1]->bin_values[0], 1.0);
  EXPECT_EQ(t.values[2], 0.0);
}

TEST(TreeStorageTest, EmptyCandidateIsTheNoSplitValue) {
  SplitCandidate c;
  // Minus infinity loses to every finite gain, so a search can start from an empty candidate
  // without a special case.
  EXPECT_TRUE(std::isinf(c.gain) && c.gain < 0);
  EXPECT_TRUE(c.missing_goes_left);
  // NaN marks the sums as not set, where 0 could be a real sum; it needs `isnan`, as NaN never
  // equals itself.
  EXPECT_TRUE(std::isnan(c.left_grad_sum) && std::isnan(c.left_hess_sum));
  EXPECT_EQ(c.cat_pair_feature2, kNoFeature);
}

}  // namespace
}  // namespace orvane
