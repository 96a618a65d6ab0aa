/*
 * Checks the shrinkage that pulls a tree's leaf values toward a common value, the harder the more
 * the leaves' spread looks like noise, and the table of split features above each node that shares
 * its header. Small data sets route each code to its own leaf, the shrinkage rewrites the tree's
 * values in place, and the results are compared with the old values or with the same estimate
 * worked out by hand. One mode pools the leaves at once; the other, per level, shrinks each node's
 * step from its parent.
 */
#include "grow/leaves/stein_shrinkage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "grow/leaves/leaf_shrinkage.h"
#include "platform/rng.h"
#include "testing/grow_test_util.h"
#include "testing/leaf_trees_fixture.h"

namespace orvane {
namespace {

using grow_test::all_rows;
using grow_test::four_leaf_tree;
using grow_test::matrix_from_codes;
using grow_test::one_split_tree;
using grow_test::three_leaf_tree;

using Rows = grow_test::LeafRows;

// Noisy rows on every code: the leaves stand apart by less than the noise.
Rows noisy_rows(uint64_t seed, double spread) {
  // Each code gets 20 of the 80 rows. The code's mean gradient is spread * (c - 1.5), so spread
  // 0.1 puts the means at -0.15 to 0.15 inside noise of half a unit, while 40 puts them at -60 to
  // 60.
  Rows r;
  Rng rng(seed);
  for (int i = 0; i < 80; ++i) {
    const uint16_t c = static_cast<uint16_t>(i % 4);
    r.add(c, spread * (c - 1.5) + rng.next_f64() - 0.5, 0.5 + rng.next_f64());
  }
  return r;
}

TEST(SteinShrinkageTest, SmallTreesAndEmptyRowListsAreLeftAlone) {
  const Rows r = noisy_rows(1, 0.1);
  const BinnedData b = matrix_from_codes({r.codes});
  struct Case {
    DecisionTree tree;
    bool levels;
    std::size_t n_rows;
  };
  Case cases[] = {{three_leaf_tree(), false, 80},  // 3 leaves
                  {one_split_tree(), true, 80},    // 3 nodes
                  {four_leaf_tree(), false, 0},
                  {four_leaf_tree(), true, 0}};
  for (Case& c : cases) {
    // Distinct values, so any pooling would show as a change.
    for (std::size_t i = 0; i < c.tree.values.size(); ++i) c.tree.values[i] = 0.1 * (i + 1);
    const std::vector<double> before = c.tree.values;
    stein_shrink_leaves(c.tree, b, {r.g, r.h, all_rows(c.n_rows)},
                        {.lambda = 1.0, .classification = false, .levels = c.levels});
    EXPECT_EQ(c.tree.values, before);
  }
}

TEST(SteinShrinkageTest, EqualNewtonValuesPoolToTheCommonValue) {
  // G = -(lambda + H) in every leaf: every Newton value is 1, so the spread B is 0.
  Rows r;
  r.add(0, -2.0, 1.0);
  r.add(1, -4.0 / 3.0, 1.0, 3);
  r.add(2, -1.5, 1.0, 2);
  r.add(3, -1.25, 1.0, 4);
  const BinnedData b = matrix_from_codes({r.codes});
  DecisionTree t = four_leaf_tree();
  // The old leaf values differ on purpose: with no spread nothing of them survives, and each leaf
  // ends at the pooled value 1 found from the rows. The 7.0 of the root must stay, since only
  // leaves are rewritten.
  t.values = {7.0, 7.0, 7.0, 0.3, -0.2, 0.9, 0.0};
  stein_shrink_leaves(t, b, {r.g, r.h, all_rows(r.codes.size())},
                      {.lambda = 1.0, .classification = false, .levels = false});
  for (std::size_t leaf = 3; leaf < 7; ++leaf) EXPECT_DOUBLE_EQ(t.values[leaf], 1.0);
  EXPECT_EQ(t.values[0], 7.0);
}

TEST(SteinShrinkageTest, WellSeparatedLeavesHardlyMove) {
  const Rows r = noisy_rows(2, 40.0);
  const BinnedData b = matrix_from_codes({r.codes});
  DecisionTree t = four_leaf_tree();
  // A leaf may move by at most 1% of its stored value, 0.6 for the outer ones, yet must move,
  // which proves that the shrinkage ran.
  t.values = {0, 0, 0, 60.0, 20.0, -20.0, -60.0};
  const std::vector<double> before = t.values;
  stein_shrink_leaves(t, b, {r.g, r.h, all_rows(80)},
                      {.lambda = 1.0, .classification = false, .levels = false});
  for (std::size_t leaf = 3; leaf < 7; ++leaf) {
    EXPECT_NE(t.values[leaf], before[leaf]);
    EXPECT_NEAR(t.values[leaf], before[leaf], 1e-2 * std::abs(before[leaf]));
  }
}

TEST(SteinShrinkageTest, ClassificationRaisesATinyResidualVariance) {
  // Each leaf: rows g = m +- 0.01, h = 1: sigma^2 = 1e-4.
  Rows r;
  const double means[] = {-1.0, -0.2, 0.2, 1.0};
  for (uint16_t c = 0; c < 4; ++c) {
    r.add(c, means[c] + 0.01, 1.0, 2);
    r.add(c, means[c] - 0.01, 1.0, 2);
  }
  const BinnedData b = matrix_from_codes({r.codes});
  const double lambda = 1.0;
  // A = sum G^2 / (lambda + H) with G = 4 m, H = 4; SG = 0.
  double a = 0.0;
  // The squared means add up to 2.08, so A = 16 * 2.08 / 5 = 6.656.
  for (const double m : means) a += 16.0 * m * m / 5.0;
  for (const bool classification : {false, true}) {
    // For classification the variance is raised to a floor of 0.02, so f falls from about 0.99998
    // to about 0.997. The gap is far wider than the tolerance of 1e-12.
    const double sigma2 = classification ? 0.02 : 1e-4;
    const double f = 1.0 - sigma2 / a;
    DecisionTree t = four_leaf_tree();
    // These are the Newton values -G / (lambda + H) of the rows, for instance 4 / 5 = 0.8 for the
    // mean -1.
    t.values = {0, 0, 0, 0.8, 0.16, -0.16, -0.8};
    const std::vector<double> before = t.values;
    stein_shrink_leaves(t, b, {r.g, r.h, all_rows(16)},
                        {.lambda = lambda, .classification = classification, .levels = false});
    // The pooled value is 0 (SG = 0), so every leaf keeps the share f of its value.
    for (std::size_t leaf = 3; leaf < 7; ++leaf) {
      EXPECT_NEAR(t.values[leaf], f * before[leaf], 1e-12) << classification;
    }
  }
}

TEST(SteinShrinkageTest, PerLevelPoolsDepthsOneAndTwoOfAFullTree) {
  const Rows r = noisy_rows(3, 0.6);
  const BinnedData b = matrix_from_codes({r.codes});
  const double lambda = 0.5;
  DecisionTree t = four_leaf_tree();
  stein_shrink_leaves(t, b, {r.g, r.h, all_rows(80)},
                      {.lambda = lambda, .classification = false, .levels = true});

  // Node sums, Newton values and sigma^2 by hand.
  double gs[7] = {}, hs[7] = {};
  const int parent[7] = {-1, 0, 0, 1, 1, 2, 2};
  for (std::size_t i = 0; i < 80; ++i) {
    // Climbs from the row's leaf to the root, so a row counts in three nodes: code 2 adds to nodes
    // 5, 2 and 0.
    for (int n = 3 + r.codes[i]; n >= 0; n = parent[n]) {
      gs[n] += r.g[i];
      hs[n] += r.h[i];
    }
  }
  double v[7];
  for (int n = 0; n < 7; ++n) v[n] = -gs[n] / (lambda + hs[n]);
  double e2 = 0.0, h_total = 0.0;
  for (std::size_t i = 0; i < 80; ++i) {
    const int leaf = 3 + r.codes[i];
    // The residual is taken around the leaf's plain ratio G / H, without lambda, unlike the Newton
    // values above.
    const double e = r.g[i] - gs[leaf] / hs[leaf] * r.h[i];
    e2 += e * e;
    h_total += r.h[i];
  }
  const double sigma2 = std::max(e2 / h_total, 1e-12);
  double s = 0.0;
  // Adds the squared step from parent to child over the six nodes below the root, each weighted by
  // lambda + H of the child.
  for (int n = 1; n < 7; ++n) s += (lambda + hs[n]) * (v[n] - v[parent[n]]) * (v[n] - v[parent[n]]);
  const double c = std::max(1.0 - sigma2 * 4.0 / s, 0.0);
  // Guards the test itself: at 0 or 1 the clamp or an absent shrinkage could pass unnoticed.
  ASSERT_GT(c, 0.0);
  ASSERT_LT(c, 1.0);
  for (int leaf = 3; leaf < 7; ++leaf) {
    const int mid = parent[leaf];
    // One factor serves both depths, so the sum reduces to v[0] + c * (v[leaf] - v[0]); the middle
    // nodes matter only through s.
    EXPECT_NEAR(t.values[leaf], v[0] + c * (v[mid] - v[0]) + c * (v[leaf] - v[mid]), 1e-12);
  }
}

TEST(PathFeatureTableTest, RowsHoldTheNearestAncestorsFirst) {
  DecisionTree t = four_leaf_tree();
  t.split_features = {7, 5, 9, kLeafNode, kLeafNode, kLeafNode, kLeafNode};
  const uint32_t x = kNoFeature;
  EXPECT_EQ(build_path_feature_table(t, 1), (std::vector<uint32_t>{x, 7, 7, 5, 5, 9, 9}));
  // Three entries per node, the parent's feature first and kNoFeature beyond the root: node 3
  // reads 5, 7, x, while the root has no ancestors and reads x, x, x.
  EXPECT_EQ(build_path_feature_table(t, 3),
            (std::vector<uint32_t>{x, x, x, 7, x, x, 7, x, x, 5, 7, x, 5, 7, x, 9, 7, x, 9, 7, x}));
  EXPECT_TRUE(build_path_feature_table(t, 0).empty());
  // An uneven tree, where leaf 1 sits at depth 1 and gets a padded row 4, x, while nodes 3 and 4
  // fill both entries with 6, 4.
  DecisionTree deep = grow_test::three_leaf_tree();  // node 3 sits at depth 2
  deep.split_features = {4, kLeafNode, 6, kLeafNode, kLeafNode};
  EXPECT_EQ(build_path_feature_table(deep, 2),
            (std::vector<uint32_t>{x, x, 4, x, 4, x, 6, 4, 6, 4}));
}

}  // namespace
}  // namespace orvane
