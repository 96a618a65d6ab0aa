/*
 * Checks the pass that grows a finished tree by one more level: given binned data, gradients,
 * hessians and a row list per node, it splits a leaf when a gainful split exists and returns how
 * many it split. The tests start from a one-leaf tree or a stump, call the pass, and read the new
 * nodes straight from the tree's parallel arrays, where one node id indexes each array. The row
 * lists must match the tree as it stands before the call, so they are built first and rebuilt for
 * a second call. Many comparisons are exact, so the order of sums and the grouping of terms count
 * as part of the result.
 */
#include "grow/leaves/leaf_splits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/numeric.h"
#include "split/kinds/node_search.h"
#include "testing/grow_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using grow_test::all_rows;
using grow_test::matrix_from_codes;
using testing_util::one_leaf_tree;

// One row list for the root holding rows 0 .. n-1.
std::vector<std::vector<uint32_t>> whole_set(std::size_t n) { return {all_rows(n)}; }

// Row lists of every node from the rows' current leaves.
std::vector<std::vector<uint32_t>> rows_by_leaf(const DecisionTree& t, const BinnedData& d) {
  // Sized by node id, so an internal node simply gets an empty list. Rows are appended in rising
  // order, which fixes the order in which a leaf's sums are later added up.
  std::vector<std::vector<uint32_t>> lists(t.n_nodes());
  for (uint32_t r = 0; r < d.n_rows; ++r) lists[find_leaf_binned(t, d, r)].push_back(r);
  return lists;
}

// Splitting after code 0 gives the left side G = -2, H = 2 and the right side G = 2, H = 2, with
// two rows each. A child's value is -G over its denominator, about 2 / 3.707 = 0.54 on the left,
// and it replaces the parent's 0.5 instead of being added to it.
TEST(SplitLeavesFurtherTest, SplitsALeafIntoNewtonChildren) {
  const BinnedData d = matrix_from_codes({{0, 0, 1, 1}});
  const std::vector<double> g = {-1.0, -1.0, 1.0, 1.0};
  const std::vector<double> h(4, 1.0);
  DecisionTree t = one_leaf_tree(0.5);
  const std::vector<std::vector<uint32_t>> lists = {all_rows(4)};
  ASSERT_EQ(split_leaves_further(t, d, g, h, lists,
                                 {.lambda = 1.0, .min_child_weight = 0.0, .cat_smooth = 0.0}),
            1u);
  ASSERT_EQ(t.n_nodes(), 3u);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.split_bins[0], 0u);
  EXPECT_EQ(t.left_children[0], 1u);
  EXPECT_EQ(t.right_children[0], 2u);
  EXPECT_EQ(t.values[0], 0.5);  // the split node keeps its value
  // Lambda counts twice: once plainly beside the hessian sum 2, and once more divided by the
  // square root of the child's row count, so small children shrink harder. The brackets matter
  // because the values are compared exactly.
  const double denominator = (1.0 + 2.0) + 1.0 / std::sqrt(2.0);
  EXPECT_EQ(t.values[1], 2.0 / denominator);
  EXPECT_EQ(t.values[2], -2.0 / denominator);
  // The sums and counts of the split node are filled in along with those of its children: 4 rows
  // of hessian 1 divide into 2 and 2.
  EXPECT_EQ(t.node_h_sum, (std::vector<double>{4.0, 2.0, 2.0}));
  EXPECT_EQ(t.node_count, (std::vector<uint32_t>{4, 2, 2}));
  EXPECT_TRUE(t.is_leaf(1));
  EXPECT_TRUE(t.is_leaf(2));
  // Leaf-term lists are not extended.
  EXPECT_TRUE(t.ramp_slopes.empty());
  EXPECT_TRUE(t.quad_slopes.empty());
}

TEST(SplitLeavesFurtherTest, LeavesWithoutUsableRowsStayAsTheyAre) {
  const BinnedData d = matrix_from_codes({{0, 0, 1, 1}});
  const std::vector<double> g = {-1.0, -1.0, 1.0, 1.0};
  const std::vector<double> h(4, 1.0);
  // Each case alters one input of the split that succeeds in the test above, so a leaf that does
  // split points at the condition named in the case.
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> lists;
    double min_child_weight;
    std::vector<double> grad;
  };
  // The hessians sum to 4, just under the 4.5 asked for. In the last case equal gradients make
  // splitting a loss: by G^2 / (lambda + H) the whole leaf scores 16 / 5 = 3.2, while two halves
  // score 4 / 3 each, 2.67 together.
  const std::vector<Case> cases = {
      {"one row", {{2}}, 0.0, g},
      {"no list for the node", {}, 0.0, g},
      {"hessian sum below min_child_weight", {all_rows(4)}, 4.5, g},
      {"no positive gain", {all_rows(4)}, 0.0, {1.0, 1.0, 1.0, 1.0}},
  };
  for (const Case& c : cases) {
    // The tree is built anew for each case because the pass changes it in place.
    DecisionTree t = one_leaf_tree(0.5);
    EXPECT_EQ(split_leaves_further(
                  t, d, c.grad, h, c.lists,
                  {.lambda = 1.0, .min_child_weight = c.min_child_weight, .cat_smooth = 0.0}),
              0u)
        << c.name;
    EXPECT_EQ(t.n_nodes(), 1u) << c.name;
    EXPECT_TRUE(t.is_leaf(0)) << c.name;
  }
}

TEST(SplitLeavesFurtherTest, NewLeavesWaitForTheNextCall) {
  // Two levels of signal: a first split at code 1, then each side at codes 0 and 2.
  const BinnedData d = matrix_from_codes({{0, 0, 1, 1, 2, 2, 3, 3}});
  // The middle split wins the first call: its sides have G = -10 and 10 with H = 4, scoring 100 /
  // 5 twice, 40 in all, against 64 / 3 + 64 / 7, about 30.5, for a split after code 0.
  const std::vector<double> g = {-4.0, -4.0, -1.0, -1.0, 1.0, 1.0, 4.0, 4.0};
  const std::vector<double> h(8, 1.0);
  DecisionTree t = one_leaf_tree(0.5);
  // The lists are built from the tree before the pass touches it, so the two leaves it creates
  // have no rows of their own here and cannot be split in the same call.
  EXPECT_EQ(split_leaves_further(t, d, g, h, rows_by_leaf(t, d),
                                 {.lambda = 1.0, .min_child_weight = 0.0, .cat_smooth = 0.0}),
            1u);
  EXPECT_EQ(t.n_nodes(), 3u);
  EXPECT_EQ(t.split_bins[0], 1u);
  // Routing the rows again gives nodes 1 and 2 their lists. Reusing the first call's lists would
  // leave both without rows and nothing would split.
  EXPECT_EQ(split_leaves_further(t, d, g, h, rows_by_leaf(t, d),
                                 {.lambda = 1.0, .min_child_weight = 0.0, .cat_smooth = 0.0}),
            2u);
  ASSERT_EQ(t.n_nodes(), 7u);
  // New nodes are appended in pairs in the order of the leaves split: leaf 1 gets nodes 3 and 4,
  // leaf 2 gets 5 and 6. Node 6 therefore holds the two rows of code 3.
  EXPECT_EQ(t.left_children[1], 3u);
  EXPECT_EQ(t.left_children[2], 5u);
  EXPECT_EQ(t.split_bins[1], 0u);
  EXPECT_EQ(t.split_bins[2], 2u);
  EXPECT_EQ(t.node_count[1], 4u);
  EXPECT_EQ(t.node_count[6], 2u);
}

TEST(SplitLeavesFurtherTest, CategoricalSplitRoutesRowsByItsMask) {
  // Codes 0 and 2 carry negative gradients, 1 and 3 positive ones: only a mask separates them.
  const BinnedData d = matrix_from_codes({{0, 1, 2, 3, 0, 1, 2, 3, 2}}, {1});
  // The ninth row repeats code 2, so the negative group has 5 rows and the positive one 4, which
  // lets the counts tell the groups apart.
  const std::vector<double> g = {-1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0};
  const std::vector<double> h(9, 1.0);
  DecisionTree t = one_leaf_tree(0.5);
  ASSERT_EQ(split_leaves_further(t, d, g, h, whole_set(9),
                                 {.lambda = 0.0, .min_child_weight = 0.0, .cat_smooth = 0.0}),
            1u);
  ASSERT_TRUE(t.is_cat_split[0]);
  const uint32_t n_left = t.node_count[1];
  const uint32_t n_right = t.node_count[2];
  EXPECT_EQ(n_left + n_right, 9u);
  // Which group goes left is left open, as either orientation of the mask is the same split.
  EXPECT_TRUE((n_left == 5 && n_right == 4) || (n_left == 4 && n_right == 5));
  for (uint32_t r = 0; r < 9; ++r) {
    const std::size_t leaf = find_leaf_binned(t, d, r);
    // The sign is checked row by row through the tree's own routing: a negative gradient must land
    // in a leaf whose value is not negative, and a positive one in a leaf whose value is not
    // positive.
    EXPECT_EQ(t.values[leaf], g[r] < 0 ? std::abs(t.values[leaf]) : -std::abs(t.values[leaf]));
  }
}

TEST(SplitLeavesFurtherTest, SplitLeafDropsItsLookupAndPairFieldsButKeepsItsTerms) {
  const BinnedData d = matrix_from_codes({{0, 0, 1, 1}});
  const std::vector<double> g = {-1.0, -1.0, 1.0, 1.0};
  const std::vector<double> h(4, 1.0);
  DecisionTree t = one_leaf_tree(0.5);
  // Gives the root the kind of state only a leaf uses, so that turning it into an internal node
  // has something to clear.
  t.cat_lookups[0] = CatLookup{};
  t.cat_pair_k_buckets[0] = 3;
  t.cat_pair_cell_mask[0] = 5;
  t.cat_pair_bucket_map_a[0] = {1, 2};
  t.ramp_features = {0};
  t.ramp_slopes = {0.25};
  ASSERT_EQ(split_leaves_further(t, d, g, h, whole_set(4),
                                 {.lambda = 1.0, .min_child_weight = 0.0, .cat_smooth = 0.0}),
            1u);
  EXPECT_FALSE(t.cat_lookups[0].has_value());
  EXPECT_EQ(t.cat_pair_feat2[0], kNoFeature);
  EXPECT_EQ(t.cat_pair_k_buckets[0], 0u);
  EXPECT_EQ(t.cat_pair_cell_mask[0], 0u);
  EXPECT_TRUE(t.cat_pair_bucket_map_a[0].empty());
  // The term lists still cover node 0 alone after the split, so reading the terms of node 1 goes
  // past their end and has to yield zero.
  EXPECT_EQ(t.ramp_slopes, std::vector<double>{0.25});
  EXPECT_EQ(t.ramp_features, std::vector<uint32_t>{0});
  // The new leaves have no terms: their outputs are their values alone.
  EXPECT_EQ(leaf_extra_terms(t, 1, training_row(d, 0)), 0.0);
}

TEST(SplitLeavesFurtherTest, PaddedTermListsCoverNewNodesWithoutChangingOutputs) {
  const BinnedData d = matrix_from_codes({{0, 0, 1, 1}, {3, 1, 2, 0}});
  const std::vector<double> g = {-1.0, -1.0, 1.0, 1.0};
  const std::vector<double> h(4, 1.0);
  DecisionTree t = one_leaf_tree(0.5);
  // Two ramp entries per node, the second unused, against one pair slope and two pair features per
  // node: the lists have different widths, and padding must respect each.
  t.ramp_k = 2;
  t.ramp_features = {1, kNoFeature};
  t.ramp_slopes = {0.5, 0.0};
  t.leaf_pair_slopes = {0.25};
  t.leaf_pair_features = {0, 1};
  ASSERT_EQ(split_leaves_further(t, d, g, h, whole_set(4),
                                 {.lambda = 1.0, .min_child_weight = 0.0, .cat_smooth = 0.0}),
            1u);
  std::vector<double> before;
  // Taken after the split but before the padding, so a difference can only come from the padding
  // itself.
  for (uint32_t r = 0; r < 4; ++r) before.push_back(predict_row_binned(t, d, r));
  pad_leaf_terms_to_nodes(t);
  // Three nodes at two entries each make 6. The added slopes are 0 and the added features
  // kNoFeature, which leaves the outputs as they were.
  EXPECT_EQ(t.ramp_slopes, (std::vector<double>{0.5, 0, 0, 0, 0, 0}));
  EXPECT_EQ(t.ramp_features,
            (std::vector<uint32_t>{1, kNoFeature, kNoFeature, kNoFeature, kNoFeature, kNoFeature}));
  EXPECT_EQ(t.leaf_pair_slopes, (std::vector<double>{0.25, 0, 0}));
  EXPECT_EQ(t.leaf_pair_features.size(), 6u);
  EXPECT_TRUE(t.quad_slopes.empty());  // an empty list stays empty
  for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(predict_row_binned(t, d, r), before[r]);
}

// Each leaf gets the split the row search of its own rows finds, with its sides' sums and Newton
// values, whether the leaves are searched on the pool or not and with or without the pessimism
// audit: a candidate taken from another leaf or feature, or a side summed out of order, shows.
TEST(SplitLeavesFurtherTest, EveryLeafTakesTheSplitOfItsOwnRowSearch) {
  struct Case {
    const char* name;
    std::size_t n_rows;
    double pessimism;
  };
  const std::vector<Case> cases = {
      {"few rows, searched in turn", 300, 0.0},
      {"many rows, searched on the pool", 6000, 0.0},
      {"many rows, audited", 6000, 0.3},
  };
  for (const Case& c : cases) {
    // The seed is the same for each case, so the two 6000-row cases see identical data and differ
    // in the pessimism alone.
    std::mt19937_64 rng(17);
    std::vector<std::vector<uint16_t>> codes(6, std::vector<uint16_t>(c.n_rows));
    std::vector<double> g(c.n_rows), h(c.n_rows);
    for (std::size_t r = 0; r < c.n_rows; ++r) {
      codes[0][r] = static_cast<uint16_t>(rng() % 16);
      codes[1][r] = rng() % 20 == 0 ? kMissingBin : static_cast<uint16_t>(rng() % 12);
      codes[2][r] = static_cast<uint16_t>(rng() % 6);  // categorical
      codes[3][r] = static_cast<uint16_t>(rng() % 4);
      codes[4][r] = static_cast<uint16_t>(rng() % 9);
      codes[5][r] = static_cast<uint16_t>(rng() % 2);
      const double noise = static_cast<double>(rng() % 1000) / 1000.0 - 0.5;
      // Only features 1 and 2 carry signal, one numeric with missing codes and one categorical.
      // The four combinations give 1.7, 0.3, 0.2 and -1.2 before noise of at most 0.5 either way,
      // so both leaves have a gainful split to find.
      const double signal = (codes[1][r] < 5 ? 1.0 : -0.5) + (codes[2][r] % 2 == 0 ? 0.7 : -0.7);
      g[r] = signal + noise;
      h[r] = 0.5 + static_cast<double>(rng() % 100) / 100.0;
    }
    BinnedData d = matrix_from_codes(codes, {0, 0, 1, 0, 0, 0});
    // The pessimism sits on the data, not in the penalties, so the reference search below reads
    // the same matrix and is subject to it too.
    d.split_pessimism = c.pessimism;
    // On the pool the leaves' totals and searches are tasks of their own: any thread count
    // gives the row search's splits and sums. The stump's small leaf is searched a few features
    // a task (a two-bin column among them), its large one a feature a task.
    testing_util::for_each_thread_count([&] {
      DecisionTree t = testing_util::numeric_stump(0, 2, 0.1, -0.1);
      const DecisionTree before = t;
      // Built before the growth, so lists 1 and 2 still hold the rows of the stump's two leaves
      // and can be used afterwards to redo the search.
      std::vector<std::vector<uint32_t>> lists = rows_by_leaf(t, d);
      const TreePenalties penalties{.lambda = 1.5, .min_child_weight = 1.0, .cat_smooth = 2.0};
      ASSERT_EQ(split_leaves_further(t, d, g, h, lists, penalties), 2u) << c.name;
      ASSERT_EQ(t.n_nodes(), 7u) << c.name;

      // Only the three penalties are copied over; the other settings stay at their defaults, so
      // the pass has to search as if with default settings.
      SplitSettings settings;
      settings.lambda = penalties.lambda;
      settings.min_child_weight = penalties.min_child_weight;
      settings.cat_smooth = penalties.cat_smooth;
      const std::vector<uint64_t> features = {0, 1, 2, 3, 4, 5};
      std::vector<double> scratch_g(histogram_stride(d)), scratch_h(histogram_stride(d));
      for (const std::size_t leaf : {std::size_t{1}, std::size_t{2}}) {
        const std::vector<uint32_t>& rows = lists[leaf];
        // Summed in list order. Floating-point addition depends on order, and node_h_sum is
        // compared with this sum exactly.
        const auto [sg, sh] = sum_grad_hess_over_rows(g, h, rows);
        const NodeRows node{&d, g, h, rows, sg, sh};
        const SplitCandidate want =
            find_best_split_from_rows(node, settings, features, scratch_g, scratch_h);
        EXPECT_EQ(t.split_features[leaf], want.feature) << c.name << " leaf " << leaf;
        EXPECT_EQ(t.split_bins[leaf], want.threshold_bin) << c.name << " leaf " << leaf;
        EXPECT_EQ(t.is_cat_split[leaf], want.is_categorical) << c.name << " leaf " << leaf;
        EXPECT_EQ(t.missing_goes_left[leaf], want.missing_goes_left) << c.name << " leaf " << leaf;
        EXPECT_EQ(t.values[leaf], before.values[leaf]) << c.name << " leaf " << leaf;
        EXPECT_EQ(t.node_h_sum[leaf], sh) << c.name << " leaf " << leaf;
        double side_g[2] = {0.0, 0.0}, side_h[2] = {0.0, 0.0};
        uint64_t side_n[2] = {0, 0};
        for (const uint32_t r : rows) {
          // Rows are sent by the reference candidate, not by the grown tree, so the expected sums
          // do not depend on the routing the tree stored.
          const int k = candidate_goes_left(want, d, r) ? 0 : 1;
          side_g[k] += g[r];
          side_h[k] += h[r];
          ++side_n[k];
        }
        const uint32_t children[2] = {t.left_children[leaf], t.right_children[leaf]};
        for (int k = 0; k < 2; ++k) {
          // The row count under the root cannot be zero: min_child_weight is 1, so an accepted
          // side has a hessian sum of at least 1 and hence at least one row.
          const double denominator = (penalties.lambda + side_h[k]) +
                                     penalties.lambda / std::sqrt(static_cast<double>(side_n[k]));
          EXPECT_EQ(t.values[children[k]], leaf_step(-side_g[k], denominator))
              << c.name << " leaf " << leaf << " side " << k;
          EXPECT_EQ(t.node_h_sum[children[k]], side_h[k]) << c.name << " leaf " << leaf;
          EXPECT_EQ(t.node_count[children[k]], side_n[k]) << c.name << " leaf " << leaf;
        }
      }
    });
  }
}

}  // namespace
}  // namespace orvane
