#include "grow/leaves/cat_lookup_leaves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "testing/leaf_trees_fixture.h"
#include "testing/lookup_test_util.h"

namespace orvane {
namespace {

using grow_test::one_split_tree;
using split_test::Column;
using split_test::lookup_binned;

// Column 0: numeric codes 0 .. 3 routing the one-split tree (codes 0, 1 to leaf 1, codes 2, 3 to
// leaf 2); columns 1 and 2: the same categorical codes of 3 levels.
struct Fixture {
  BinnedData binned;
  std::vector<double> g, h;
  std::vector<uint32_t> rows;
};

Fixture fixture(const std::vector<uint16_t>& route, const std::vector<uint16_t>& level,
                const std::vector<double>& g) {
  Fixture f;
  f.binned = lookup_binned({{route, 4, false}, {level, 3, true}, {level, 3, true}});
  f.g = g;
  f.h.assign(g.size(), 1.0);
  f.rows.resize(g.size());
  std::iota(f.rows.begin(), f.rows.end(), 0u);
  return f;
}

CatLookup table_on(uint32_t feature, std::vector<double> values, double dflt) {
  CatLookup t;
  t.feature = feature;
  t.bin_values = std::move(values);
  t.default_value = dflt;
  return t;
}

TEST(AdaptiveLeafTermsTest, ArraysAndUntouchedLeaves) {
  // Leaf 1 gets a single row (it keeps its earlier table); leaf 2 gets rows with no signal.
  const Fixture f = fixture({0, 2, 3, 2, 3}, {0, 1, 2, 1, 2}, {0.0, 0.0, 0.0, 0.0, 0.0});
  DecisionTree tree = one_split_tree();
  tree.cat_lookups[1] = table_on(1, {1.0, 2.0, 3.0}, 0.5);
  tree.cat_lookups[2] = table_on(1, {1.0, 2.0, 3.0}, 0.5);
  AdaptiveLeafSettings s;
  s.lambda = 1.0;
  s.min_child_weight = 1.0;
  s.cat_lookup_smooth = 1.0;
  fit_adaptive_leaf_terms(tree, f.binned, f.g, f.h, f.rows, s);
  EXPECT_EQ(tree.ramp_k, 2u);
  EXPECT_EQ(tree.ramp_features, std::vector<uint32_t>(6, kNoFeature));
  EXPECT_EQ(tree.ramp_slopes, std::vector<double>(6, 0.0));
  EXPECT_EQ(tree.leaf_pair_features, std::vector<uint32_t>(6, kNoFeature));
  EXPECT_EQ(tree.leaf_pair_slopes, std::vector<double>(3, 0.0));
  EXPECT_TRUE(tree.cat_lookups[1].has_value());
  EXPECT_FALSE(tree.cat_lookups[2].has_value());
}

TEST(RefitCatLookupLeavesTest, UnreachedTablesFlattenAndNumericTablesStay) {
  const Fixture f = fixture({2, 3, 2, 3, 2, 3}, {0, 1, 2, 0, 1, 2}, {1, -1, 2, 1, -1, 2});
  DecisionTree tree = one_split_tree();
  tree.values[1] = 0.25;
  tree.cat_lookups[1] = table_on(1, {1.0, 2.0, 3.0}, 0.5);
  CatLookup numeric = table_on(0, {4.0, 5.0}, 0.5);
  numeric.is_numeric = true;
  numeric.n_coarse_bins = 2;
  tree.cat_lookups[2] = numeric;
  refit_cat_lookup_leaves(tree, f.binned, {f.g, f.h, f.rows}, 1.0, 2.0, 1.0);
  EXPECT_EQ(tree.values[1], 0.25);
  EXPECT_EQ(tree.cat_lookups[1]->bin_values, std::vector<double>(3, 0.25));
  EXPECT_EQ(tree.cat_lookups[1]->default_value, 0.25);
  EXPECT_EQ(tree.cat_lookups[2]->bin_values, numeric.bin_values);
  EXPECT_TRUE(tree.cat_lookups[2]->is_numeric);

  // A reached table: value -G / ((lambda + H) + lambda / sqrt(n)), cells shrunk toward it.
  DecisionTree reached = one_split_tree();
  reached.cat_lookups[2] = table_on(1, {0.0, 0.0, 0.0}, 0.0);
  refit_cat_lookup_leaves(reached, f.binned, {f.g, f.h, f.rows}, 1.0, 2.0, 1.0);
  const double k = -4.0 / ((1.0 + 6.0) + 1.0 / std::sqrt(6.0));
  EXPECT_DOUBLE_EQ(reached.values[2], k);
  const double w0 = -2.0 / (1.0 + 2.0);
  EXPECT_DOUBLE_EQ(reached.cat_lookups[2]->bin_values[0], (2.0 * k + 2.0 * w0) / (2.0 + 2.0));
}

TEST(FitCatLookupLeavesTest, TiesKeepTheLowerFeatureAndWeakLeavesStayPlain) {
  // Leaf 2's rows carry a level signal on both identical categorical columns; leaf 1's rows all
  // share one level.
  const Fixture f = fixture({0, 1, 0, 2, 3, 2, 3, 2, 3}, {0, 0, 0, 0, 1, 2, 0, 1, 2},
                            {1, 1, 1, 3, -3, 1, 3, -3, 1});
  // The categorical columns are what the oblivious leaves read through their main bin codes.
  DecisionTree tree = one_split_tree();
  tree.values[2] = 0.125;
  fit_cat_lookup_leaves(tree, f.binned, {f.g, f.h, f.rows}, 1.0, 0.0, 1.0, 1.0);
  EXPECT_FALSE(tree.cat_lookups[1].has_value());
  ASSERT_TRUE(tree.cat_lookups[2].has_value());
  EXPECT_EQ(tree.cat_lookups[2]->feature, 1u);
  EXPECT_EQ(tree.cat_lookups[2]->bin_values.size(), 3u);
  EXPECT_EQ(tree.cat_lookups[2]->default_value, 0.125);
  EXPECT_EQ(tree.values[2], 0.125);
}

}  // namespace
}  // namespace orvane
