#include "grow/leaves/leaf_shrinkage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/status.h"
#include "testing/every_output_fixture.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing_util::expect_near_all;
using testing_util::lookup_of;
using testing_util::slopes_of;
using testing_util::times;

DecisionTree fixture(std::vector<double> values = {0.2, 0.1, 1.0, 3.0, -0.7}) {
  return testing_util::tree_with_every_output(std::move(values), {2, 3});
}

void expect_same_node(const DecisionTree& a, const DecisionTree& b, std::size_t node) {
  EXPECT_TRUE(testing_util::same_bits(a.values[node], b.values[node])) << "node " << node;
  EXPECT_EQ(slopes_of(a, node), slopes_of(b, node)) << "node " << node;
  EXPECT_EQ(a.cat_lookups[node].has_value(), b.cat_lookups[node].has_value()) << "node " << node;
  if (a.cat_lookups[node] && b.cat_lookups[node]) {
    EXPECT_EQ(lookup_of(a, node), lookup_of(b, node)) << "node " << node;
  }
}

void expect_same_outputs(const DecisionTree& a, const DecisionTree& b) {
  for (std::size_t node = 0; node < a.values.size(); ++node) expect_same_node(a, b, node);
}

TEST(LeafShrinkageTest, ScaleTreeOutputsReachesEveryOutput) {
  DecisionTree t = fixture();
  const DecisionTree before = t;
  scale_tree_outputs(t, -2.0);
  EXPECT_EQ(t.values, times(before.values, -2.0));
  EXPECT_EQ(t.ramp_slopes, times(before.ramp_slopes, -2.0));
  EXPECT_EQ(t.leaf_pair_slopes, times(before.leaf_pair_slopes, -2.0));
  EXPECT_EQ(t.quad_slopes, times(before.quad_slopes, -2.0));
  EXPECT_EQ(lookup_of(t, 2), times(lookup_of(before, 2), -2.0));
  EXPECT_EQ(lookup_of(t, 3), times(lookup_of(before, 3), -2.0));
}

TEST(LeafShrinkageTest, NodeBlocksAreCutAtTheArrayEnd) {
  // Node 4's ramp block has only its first entry, and it has no pair or quadratic slope.
  DecisionTree t = fixture();
  t.ramp_slopes.resize(9);
  t.leaf_pair_slopes.resize(4);
  t.quad_slopes.resize(4);
  scale_node_outputs(t, 4, 2.0);
  EXPECT_EQ(t.values[4], -1.4);
  EXPECT_EQ(t.ramp_slopes[8], 82.0);
  EXPECT_EQ(t.ramp_slopes[7], 32.0);  // node 3 is not touched
  // No ramp at all with a width of 0.
  DecisionTree u = fixture();
  u.ramp_k = 0;
  scale_node_slopes(u, 1, 2.0);
  EXPECT_EQ(u.ramp_slopes, fixture().ramp_slopes);
  EXPECT_EQ(u.leaf_pair_slopes[1], 202.0);
  EXPECT_THROW(scale_node_outputs(u, 5, 2.0), InternalFault);
}

TEST(LeafShrinkageTest, CountShrinkageScalesSmallLeaves) {
  struct Case {
    uint32_t count;
    double x, factor;  // factor 1 = untouched
  };
  const Case cases[] = {
      {3, 1.0, 0.75},  //
      {1, 3.0, 0.25},  //
      {99999, 1.0, 99999.0 / 100000.0},
      {999999, 1.0, 1.0},   // w = 0.999999 exactly: left as is
      {1000000, 1.0, 1.0},  //
      {0, 1.0, 1.0},        // no rows counted
      {3, 0.0, 1.0},        // off
      {3, -2.0, 1.0},       //
      {3, kNaN, 1.0},       //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " rows, x = " + std::to_string(c.x));
    DecisionTree t = fixture();
    t.node_count = {50, 40, 30, c.count, 20};
    const DecisionTree before = t;
    shrink_leaves_by_count(t, c.x);
    if (!(c.x > 0.0)) {
      expect_same_outputs(t, before);  // switched off: no leaf changes
    } else if (c.factor == 1.0) {
      expect_same_node(t, before, 3);
    } else {
      EXPECT_DOUBLE_EQ(t.values[3], before.values[3] * c.factor);
      expect_near_all(slopes_of(t, 3), times(slopes_of(before, 3), c.factor));
      expect_near_all(lookup_of(t, 3), times(lookup_of(before, 3), c.factor));
    }
    // Inner nodes never change, whatever their counts.
    expect_same_node(t, before, 0);
    expect_same_node(t, before, 1);
  }
  // A leaf past the end of node_count counts no rows.
  DecisionTree t = fixture();
  t.node_count = {5, 5, 5};
  shrink_leaves_by_count(t, 1.0);
  EXPECT_DOUBLE_EQ(t.values[2], 1.0 * 5.0 / 6.0);
  expect_same_node(t, fixture(), 3);
  expect_same_node(t, fixture(), 4);
}

TEST(LeafShrinkageTest, HierarchicalShrinkageFollowsTheTree) {
  const double c = 3.0;
  DecisionTree t = fixture({1.0, 2.0, 1.0, 5.0, 1e6});
  t.node_count = {10, 4, 6, 0, 2};
  t.node_h_sum = {5.0, 1.0, 3.0, 0.0, 1e6};
  const DecisionTree before = t;
  apply_hierarchical_shrinkage(t, 0, t.values[0], c);

  EXPECT_EQ(t.values[0], 1.0);  // the root keeps its value
  expect_same_node(t, before, 0);
  // Node 1: difference 1 from the root, curvature max(1, 4 / 4) = 1, q = 1.
  const double f1 = 4.0 / (4.0 + c / 2.0);
  const double v1 = 1.0 + f1 * 1.0;
  EXPECT_DOUBLE_EQ(t.values[1], v1);
  EXPECT_EQ(slopes_of(t, 1), slopes_of(before, 1));  // inner nodes keep their slopes
  // Leaf 2 equals the root's value: it stays there, and its terms shrink with q = 0.
  const double f2 = 6.0 / (6.0 + c);
  EXPECT_EQ(t.values[2], 1.0);
  expect_near_all(slopes_of(t, 2), times(slopes_of(before, 2), f2));
  expect_near_all(lookup_of(t, 2),
                  {1.0 + f2 * (0.5 - 1.0), 1.0 + f2 * (-1.5 - 1.0), 1.0 + f2 * (0.25 - 1.0)});
  // Leaf 3 has no rows: it takes its parent's new value exactly, lookup entries included.
  EXPECT_EQ(t.values[3], t.values[1]);
  EXPECT_EQ(lookup_of(t, 3), std::vector<double>(3, t.values[1]));
  EXPECT_EQ(slopes_of(t, 3), std::vector<double>(4, 0.0));
  // Leaf 4's huge difference caps q at 12.
  const double f4 = 2.0 / (2.0 + c / 13.0);
  EXPECT_DOUBLE_EQ(t.values[4], t.values[1] + f4 * (1e6 - t.values[1]));
  expect_near_all(slopes_of(t, 4), times(slopes_of(before, 4), f4));
}

TEST(LeafShrinkageTest, HierarchicalShrinkageLeavesASingleLeafAlone) {
  DecisionTree t;
  t.split_features = {kLeafNode};
  t.left_children = {0};
  t.right_children = {0};
  t.values = {0.7};
  t.node_count = {3};
  t.node_h_sum = {1.0};
  t.ramp_slopes = {0.1, 0.2};
  t.ramp_k = 2;
  t.leaf_pair_slopes = {0.3};
  CatLookup lookup;
  lookup.bin_values = {0.1, 0.3};
  lookup.default_value = 0.9;
  t.cat_lookups = {lookup};
  const DecisionTree before = t;
  apply_hierarchical_shrinkage(t, 0, t.values[0], 5.0);
  EXPECT_EQ(t.values, before.values);
  EXPECT_EQ(t.ramp_slopes, before.ramp_slopes);
  EXPECT_EQ(t.leaf_pair_slopes, before.leaf_pair_slopes);
  EXPECT_EQ(t.cat_lookups[0]->bin_values, before.cat_lookups[0]->bin_values);
  EXPECT_EQ(t.cat_lookups[0]->default_value, before.cat_lookups[0]->default_value);
}

TEST(LeafShrinkageTest, HierarchicalShrinkageRejectsBrokenTrees) {
  // A child beyond the arrays is simply not visited.
  DecisionTree t = fixture();
  t.node_count = {10, 10, 10, 10, 10};
  t.right_children[1] = 99;
  const DecisionTree before = t;
  apply_hierarchical_shrinkage(t, 0, t.values[0], 1.0);
  expect_same_node(t, before, 4);
  EXPECT_NE(t.values[3], before.values[3]);
  // A child pointing back up would loop forever.
  DecisionTree u = fixture();
  u.left_children[1] = 0;
  EXPECT_THROW(apply_hierarchical_shrinkage(u, 0, u.values[0], 1.0), InternalFault);
  // Node arrays shorter than the values.
  DecisionTree v = fixture();
  v.cat_lookups.resize(4);
  EXPECT_THROW(apply_hierarchical_shrinkage(v, 0, v.values[0], 1.0), InternalFault);
  EXPECT_THROW(shrink_leaves_by_count(v, 1.0), InternalFault);
}

}  // namespace
}  // namespace orvane
