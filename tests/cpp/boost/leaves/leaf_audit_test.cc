/*
 * Checks how a new tree is scaled down according to the spread of earlier trees' leaf values, and
 * when a gain in loss is large enough to pay for lookup tables. The scaling tests use a new tree
 * whose values are all 1, so its value afterwards is the factor itself.
 */
#include "boost/leaves/leaf_audit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace orvane {
namespace {

DecisionTree tree_of(std::vector<double> values) {
  DecisionTree t;
  t.values = std::move(values);
  return t;
}

// The factor the new tree (all values 1) is scaled by.
double eb_factor(OrvaneModel& m) {
  DecisionTree t = tree_of({1.0});
  t.split_features = {kNoFeature};
  t.cat_lookups.resize(1);
  LeafEbStats stats;
  shrink_tree_by_leaf_eb(leaf_eb_settings(m), m.trees, t, stats);
  return t.values[0];
}

TEST(LeafEbTest, Cases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<double>> trees;
    uint64_t min_trees;
    double expected;
  };
  // The mean is 1 and each value lies 2 away from it. With a scale of 1 the factor is 4 / (4 + 1)
  // = 0.8; equal values have variance 0 and stop at the floor of 0.1.
  const std::vector<double> spread = {-1.0, 3.0, -1.0, 3.0};  // variance 4
  const Case cases[] = {
      {"too few trees", std::vector<std::vector<double>>(9, spread), 10, 1.0},
      {"the eleventh tree is shrunk", std::vector<std::vector<double>>(10, spread), 10, 0.8},
      {"equal values", {{2.0, 2.0}, {2.0, 2.0}}, 2, 0.1},
      {"fewer than four finite values", {{1.0, nan, 5.0}, {3.0}}, 2, 1.0},
  };
  for (const Case& c : cases) {
    OrvaneModel m;
    m.leaf_eb = true;
    m.leaf_eb_min_trees = c.min_trees;
    m.leaf_eb_scale = 1.0;
    for (const auto& v : c.trees) m.trees.push_back(tree_of(v));
    EXPECT_DOUBLE_EQ(eb_factor(m), c.expected) << c.name;
  }
}

// Statistics kept across calls give the same factor as statistics taken afresh.
TEST(LeafEbTest, KeptStatisticsMatchAFreshWalk) {
  OrvaneModel m;
  m.leaf_eb = true;
  m.leaf_eb_min_trees = 1;
  m.leaf_eb_scale = 0.7;
  LeafEbStats kept;
  for (int i = 0; i < 6; ++i) {
    // `kept` meets one more tree per call, while `fresh` starts over. The first tree has only
    // three values, too few to shrink by; the second brings the count to six.
    m.trees.push_back(tree_of({0.1 * i, -0.3 * i + 0.05, 1.0 / (i + 1)}));
    DecisionTree a = tree_of({1.0});
    DecisionTree b = tree_of({1.0});
    shrink_tree_by_leaf_eb(leaf_eb_settings(m), m.trees, a, kept);
    LeafEbStats fresh;
    shrink_tree_by_leaf_eb(leaf_eb_settings(m), m.trees, b, fresh);
    EXPECT_EQ(a.values[0], b.values[0]) << i;
  }
}

TEST(LookupAuditTest, MarginGrowsWithTheTables) {
  // L0 = 0.51, 10 cells: M = 0.51e-4 x (1 + ln 11 / 20) + 1e-7, about 5.7e-5.
  EXPECT_TRUE(cat_lookups_pay(0.5000, 0.5001, 0.51, 10));
  // The gain of 0.00003 is below the margin, whereas the 0.0001 above clears it.
  EXPECT_FALSE(cat_lookups_pay(0.5000, 0.50003, 0.51, 10));
  // A NaN loss never pays.
  EXPECT_FALSE(cat_lookups_pay(std::numeric_limits<double>::quiet_NaN(), 0.6, 0.51, 10));
}

}  // namespace
}  // namespace orvane
