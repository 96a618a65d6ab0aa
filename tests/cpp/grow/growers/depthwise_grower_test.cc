// The depth-wise grower on small fixtures and on a fit-sized matrix.
#include "grow/growers/depthwise_grower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "grow/node/grow_params.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "testing/grow_test_util.h"
#include "testing/grow_tree_checks.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using grow_test::all_rows;
using grow_test::expect_same_tree;
using grow_test::make_pool;
using grow_test::matrix_from_codes;

constexpr uint32_t kLeaf = kLeafNode;

// v = -G / (H + lambda + lambda / sqrt(max(n, 1))) without L1.
double leaf_value(double g, double h, double n, double lambda) {
  return -g / (h + lambda + lambda / std::sqrt(std::max(n, 1.0)));
}

// 64 rows in four quadrants of 16: feature 0 splits the halves, feature 1 the quadrants within
// each half. Gradients -3, -1, 1, 3 per quadrant, hessians 1: a full depth-2 tree is the best.
struct Quadrants : grow_test::QuadrantData {
  GrowParams params(uint64_t max_depth) const {
    GrowParams p;
    p.max_depth = max_depth;
    p.feature_mask = mask;
    return p;
  }
};

TEST(DepthwiseGrowerTest, FullDepthTwoTree) {
  const Quadrants q;
  DecisionTree t;
  grow_tree_depthwise(t, q.data, q.grad, q.hess, q.rows, q.params(2));
  ASSERT_EQ(t.n_nodes(), 7u);
  // Root 0 with children 1 and 2; then 3 and 4 under 1, 5 and 6 under 2.
  EXPECT_EQ(t.split_features, (std::vector<uint32_t>{0, 1, 1, kLeaf, kLeaf, kLeaf, kLeaf}));
  EXPECT_EQ(t.left_children[0], 1u);
  EXPECT_EQ(t.right_children[0], 2u);
  EXPECT_EQ(t.left_children[1], 3u);
  EXPECT_EQ(t.right_children[1], 4u);
  EXPECT_EQ(t.left_children[2], 5u);
  EXPECT_EQ(t.right_children[2], 6u);
  EXPECT_EQ(t.split_bins[0], 0u);
  // Values by the node value rule, inner nodes included.
  EXPECT_EQ(t.values[0], leaf_value(0.0, 64.0, 64.0, 1.0));
  EXPECT_EQ(t.values[1], leaf_value(-64.0, 32.0, 32.0, 1.0));
  EXPECT_EQ(t.values[2], leaf_value(64.0, 32.0, 32.0, 1.0));
  const double quadrant_grad[] = {-48.0, -16.0, 16.0, 48.0};
  for (int leaf = 0; leaf < 4; ++leaf) {
    EXPECT_EQ(t.values[3 + leaf], leaf_value(quadrant_grad[leaf], 16.0, 16.0, 1.0)) << leaf;
  }
  EXPECT_EQ(t.node_count, (std::vector<uint32_t>{64, 32, 32, 16, 16, 16, 16}));
  EXPECT_EQ(t.node_h_sum, (std::vector<double>{64, 32, 32, 16, 16, 16, 16}));
  // Every row reaches the leaf of its quadrant.
  for (uint32_t r = 0; r < 64; ++r) EXPECT_EQ(find_leaf_binned(t, q.data, r), 3 + r / 16);
  // The finished tree carries no leaf terms.
  EXPECT_EQ(t.ramp_k, 1u);
  EXPECT_TRUE(t.ramp_slopes.empty());
  EXPECT_EQ(t.quad_n_interactions, 0u);
  for (const auto& lookup : t.cat_lookups) EXPECT_FALSE(lookup.has_value());
}

TEST(DepthwiseGrowerTest, OneLeafTrees) {
  const Quadrants q;
  struct Case {
    const char* what;
    uint64_t max_depth;
    std::vector<uint32_t> rows;
    std::vector<uint8_t> mask;
    double min_child_weight;
  } cases[] = {
      {"max_depth 0", 0, all_rows(64), {1, 1}, 1.0},
      {"one row", 6, {40}, {1, 1}, 1.0},
      {"no rows", 6, {}, {1, 1}, 1.0},
      {"no allowed feature", 6, all_rows(64), {0, 0}, 1.0},
      {"root lighter than the child weight", 6, all_rows(64), {1, 1}, 65.0},
  };
  for (const Case& c : cases) {
    GrowParams p = q.params(c.max_depth);
    p.feature_mask = c.mask;
    p.min_child_weight = c.min_child_weight;
    DecisionTree t;
    grow_tree_depthwise(t, q.data, q.grad, q.hess, c.rows, p);
    ASSERT_EQ(t.n_nodes(), 1u) << c.what;
    EXPECT_EQ(t.split_features[0], kLeaf) << c.what;
    double g = 0.0, h = 0.0;
    for (const uint32_t r : c.rows) {
      g += q.grad[r];
      h += q.hess[r];
    }
    const double n = static_cast<double>(c.rows.size());
    EXPECT_EQ(t.values[0], leaf_value(g, h, n, 1.0)) << c.what;
    EXPECT_EQ(t.node_count[0], c.rows.size()) << c.what;
  }
  // A single row: H + 2 lambda in the denominator (gradient 1 at row 40).
  DecisionTree t;
  const std::vector<uint32_t> one = {40};
  grow_tree_depthwise(t, q.data, q.grad, q.hess, one, q.params(6));
  EXPECT_EQ(t.values[0], -1.0 / (1.0 + 2.0));
}

TEST(DepthwiseGrowerTest, L1ShrinksNodeValues) {
  const Quadrants q;
  GrowParams p = q.params(1);
  p.l1 = 10.0;
  p.lambda = 2.0;
  DecisionTree t;
  grow_tree_depthwise(t, q.data, q.grad, q.hess, q.rows, p);
  ASSERT_EQ(t.n_nodes(), 3u);
  EXPECT_EQ(t.values[1], -(-64.0 + 10.0) / (32.0 + 2.0 + 2.0 / std::sqrt(32.0)));
  EXPECT_EQ(t.values[2], -(64.0 - 10.0) / (32.0 + 2.0 + 2.0 / std::sqrt(32.0)));
}

TEST(DepthwiseGrowerTest, ZeroChildWeightStillNeedsHessian) {
  // Feature 0 isolates rows without hessian (gradient 5); splitting them off would be the best
  // split if a child with hessian 0 could be accepted.
  std::vector<uint16_t> f0(40), f1(40);
  std::vector<double> grad(40), hess(40);
  for (uint32_t r = 0; r < 40; ++r) {
    f0[r] = r < 10 ? 0 : 1;
    f1[r] = r % 2;
    grad[r] = r < 10 ? 5.0 : (r % 2 ? 1.0 : -1.0);
    hess[r] = r < 10 ? 0.0 : 1.0;
  }
  const BinnedData d = matrix_from_codes({f0, f1});
  const std::vector<uint8_t> mask = {1, 1};
  GrowParams p;
  p.max_depth = 1;
  p.min_child_weight = 0.0;
  p.feature_mask = mask;
  DecisionTree t;
  grow_tree_depthwise(t, d, grad, hess, all_rows(40), p);
  ASSERT_EQ(t.n_nodes(), 3u);
  EXPECT_EQ(t.split_features[0], 1u);
}

TEST(DepthwiseGrowerTest, ForcedRootFeature) {
  const Quadrants q;
  struct Case {
    std::optional<uint64_t> forced;
    std::vector<uint8_t> mask;
    double colsample;
    uint32_t root_feature;
  } cases[] = {
      {std::nullopt, {1, 1}, 1.0, 0},
      {1, {1, 1}, 1.0, 1},  // allowed: the root's only candidate
      {1, {1, 1}, 0.5, 1},  // even when the other nodes sample features
      {1, {1, 0}, 1.0, 0},  // forbidden by the mask: ignored
      {7, {1, 1}, 1.0, 0},  // beyond the features: ignored
  };
  for (const Case& c : cases) {
    GrowParams p = q.params(2);
    p.forced_root_feature = c.forced;
    p.feature_mask = c.mask;
    p.colsample_bylevel = c.colsample;
    DecisionTree t;
    grow_tree_depthwise(t, q.data, q.grad, q.hess, q.rows, p);
    EXPECT_EQ(t.split_features[0], c.root_feature);
  }
}

TEST(DepthwiseGrowerTest, LargeMaxDepthIsBoundedByTheRows) {
  // Every row has its own code and gradient: the tree keeps splitting until nodes hold one row.
  const std::size_t n = 50;
  std::vector<uint16_t> codes(n);
  std::vector<double> grad(n), hess(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    codes[r] = static_cast<uint16_t>(r);
    grad[r] = static_cast<double>((r * 37) % 11) - 5.0;
  }
  const BinnedData d = matrix_from_codes({codes});
  const std::vector<uint8_t> mask = {1};
  for (const uint64_t depth : {40ull, 64ull, 100ull, ~0ull}) {
    GrowParams p;
    p.max_depth = depth;
    p.min_child_weight = 0.0;
    p.lambda = 0.01;
    p.feature_mask = mask;
    DecisionTree t;
    grow_tree_depthwise(t, d, grad, hess, all_rows(n), p);
    EXPECT_LE(t.n_nodes(), 2 * n - 1);
    EXPECT_GT(t.n_nodes(), 10u);
    for (std::size_t i = 0; i < t.n_nodes(); ++i) EXPECT_GE(t.node_count[i], 1u);
  }
}

// A fit-shaped matrix: numeric features with 64 bins, one with missing values, one categorical;
// gradients from an additive signal on a few features plus noise. The last n_sparse features are
// sparse (about 90 % missing), the very last of them with a signal of its own.
struct FitFixture {
  BinnedData data;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  std::vector<uint8_t> mask;

  FitFixture(std::size_t n_rows, std::size_t n_features, uint64_t seed, std::size_t n_sparse = 0) {
    Rng rng(seed);
    std::vector<std::vector<uint16_t>> codes(n_features, std::vector<uint16_t>(n_rows));
    std::vector<uint8_t> categorical(n_features, 0);
    categorical[3] = 1;
    for (std::size_t f = 0; f < n_features; ++f) {
      const uint32_t bins = categorical[f] ? 12 : 64;
      const bool sparse = f + n_sparse >= n_features;
      for (std::size_t r = 0; r < n_rows; ++r) {
        const bool missing =
            (f == 2 && rng.uniform_below(5) == 0) || (sparse && rng.uniform_below(10) != 0);
        codes[f][r] = missing ? kMissingBin : static_cast<uint16_t>(rng.uniform_below(bins));
      }
    }
    data = matrix_from_codes(codes, categorical);
    grad.resize(n_rows);
    hess.resize(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      double s = (codes[0][r] < 20 ? -1.0 : 0.5) + 0.02 * codes[1][r];
      s += codes[2][r] == kMissingBin ? 0.8 : (codes[2][r] > 40 ? -0.6 : 0.0);
      s += (codes[3][r] % 3 == 0) ? 0.7 : -0.2;
      const uint16_t last = codes[n_features - 1][r];
      if (n_sparse > 0 && last != kMissingBin) s += last < 30 ? 1.5 : -1.5;
      grad[r] = s + (rng.next_f64() - 0.5);
      hess[r] = 0.5 + rng.next_f64();
    }
    rows = all_rows(n_rows);
    mask.assign(n_features, 1);
  }
};

DecisionTree grow_on(std::size_t threads, const FitFixture& f, const GrowParams& p,
                     std::span<const uint32_t> rows) {
  auto pool = make_pool(threads);
  DecisionTree t;
  pool->install([&] { grow_tree_depthwise(t, f.data, f.grad, f.hess, rows, p); });
  return t;
}

TEST(DepthwiseGrowerTest, FitSizedTreeIsThreadCountInvariant) {
  const FitFixture f(100000, 20, 3);
  GrowParams p;
  p.max_depth = 6;
  p.feature_mask = f.mask;
  p.seed = 99;
  const DecisionTree one = testing_util::expect_same_on_thread_counts(
      [&](std::size_t threads) { return grow_on(threads, f, p, f.rows); });
  EXPECT_EQ(one.n_nodes(), 127u);  // a full depth-6 tree
  // Rows reach leaves whose counts add up to the rows.
  uint64_t total = 0;
  for (std::size_t i = 0; i < one.n_nodes(); ++i) {
    if (one.is_leaf(i)) total += one.node_count[i];
  }
  EXPECT_EQ(total, f.rows.size());
}

TEST(DepthwiseGrowerTest, SparseBlocksSwitchKeepsTheSplitsAndTheThreadCountInvariance) {
  // Eight sparse features: with the switch on, built children of more than about a quarter of
  // the rows walk their present rows through a marker of the node's rows, summing in row order
  // instead of the node's list order.
  const FitFixture f(60000, 20, 7, 8);
  GrowParams p;
  p.max_depth = 6;
  p.feature_mask = f.mask;
  p.seed = 5;
  const DecisionTree off = grow_on(1, f, p, f.rows);
  p.sparse_blocks = true;
  const DecisionTree on = testing_util::expect_same_on_thread_counts(
      [&](std::size_t threads) { return grow_on(threads, f, p, f.rows); });
  // Only the summation order differs: the same splits, and values equal up to rounding.
  EXPECT_EQ(on.split_features, off.split_features);
  EXPECT_EQ(on.split_bins, off.split_bins);
  EXPECT_EQ(on.missing_goes_left, off.missing_goes_left);
  EXPECT_EQ(on.node_count, off.node_count);
  ASSERT_EQ(on.values.size(), off.values.size());
  for (std::size_t i = 0; i < on.values.size(); ++i) {
    EXPECT_NEAR(on.values[i], off.values[i], 1e-9 * (1.0 + std::fabs(off.values[i]))) << i;
  }
  // The sparse signal feature is split on, so its histograms decide splits.
  bool splits_on_sparse = false;
  for (std::size_t i = 0; i < on.n_nodes(); ++i) {
    splits_on_sparse = splits_on_sparse || (!on.is_leaf(i) && on.split_features[i] == 19);
  }
  EXPECT_TRUE(splits_on_sparse);
}

TEST(DepthwiseGrowerTest, SiblingSubtreesGrownTogetherNumberNodesAsTheSerialWalk) {
  // With several threads and options that never read a node's index, sibling subtrees grow at
  // the same time and their nodes are numbered afterwards: the tree must be the one the single
  // thread grows node after node, also with uneven subtrees, nodes that stay leaves, a row
  // subset and options that shape each node's own search.
  const FitFixture f(60000, 12, 4);
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < 60000; ++r) {
    if (r % 7 != 3) rows.push_back(r);
  }
  const std::vector<double> prior = {1.0, 0.7, 1.3};
  const std::vector<int8_t> monotone = {0, 0, 1};
  GrowParams p;
  p.feature_mask = f.mask;
  p.seed = 5;
  p.random_strength = 0.3;
  p.thermal = 0.2;
  p.gain_penalty = 0.05;
  p.leaf_var_shrink = 0.5;
  p.feature_gain_prior = prior;
  p.monotone_constraints = monotone;
  for (const uint64_t depth : {uint64_t{3}, uint64_t{9}}) {
    for (const double min_child_weight : {1.0, 400.0}) {
      p.max_depth = depth;
      p.min_child_weight = min_child_weight;
      const DecisionTree one = testing_util::expect_same_on_thread_counts(
          [&](std::size_t threads) { return grow_on(threads, f, p, rows); });
      EXPECT_GT(one.n_nodes(), 7u);
    }
  }
}

TEST(DepthwiseGrowerTest, VettedSubtreesGrownTogetherKeepTheSerialNodeIndices) {
  // Vetting seeds its hashes and its permutation test with the node's index in the tree, which
  // for a right child's children depends on how many nodes its left sibling's subtree split.
  // Subtrees grown at the same time must hand every node that index: the tree must be the one
  // the single thread grows, with subtrees cut short by vetting (the permutation test rejects
  // splits of the noise below) on both sides, and a row-to-leaf map that changes nothing.
  FitFixture f(60000, 12, 4);
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < 60000; ++r) {
    if (r % 7 != 3) rows.push_back(r);
  }
  GrowParams p;
  p.feature_mask = f.mask;
  p.seed = 5;
  f.data.split_pessimism = 0.3;
  f.data.signal_gate = 1.0;
  for (const uint64_t depth : {uint64_t{6}, uint64_t{9}}) {
    for (const double min_child_weight : {1.0, 200.0}) {
      SCOPED_TRACE(std::to_string(depth) + " " + std::to_string(min_child_weight));
      p.max_depth = depth;
      p.min_child_weight = min_child_weight;
      const DecisionTree one = testing_util::expect_same_on_thread_counts(
          [&](std::size_t threads) { return grow_on(threads, f, p, rows); });
      // Vetting keeps some nodes above the last level leaves.
      std::vector<uint64_t> node_depth(one.n_nodes(), 0);
      std::size_t early_leaves = 0;
      for (std::size_t i = 0; i < one.n_nodes(); ++i) {
        if (one.is_leaf(i)) {
          early_leaves += node_depth[i] < depth ? 1 : 0;
        } else {
          node_depth[one.left_children[i]] = node_depth[one.right_children[i]] = node_depth[i] + 1;
        }
      }
      EXPECT_GT(one.n_nodes(), 15u);
      EXPECT_GT(early_leaves, 0u);
      FillLaterVector<uint32_t> leaves;
      GrowParams with_map = p;
      with_map.row_leaves = &leaves;
      testing_util::for_each_thread_count(
          [&](std::size_t threads) { expect_same_tree(one, grow_on(threads, f, with_map, rows)); });
    }
  }
}

// The row-to-leaf map the grower writes must name the leaf each listed row walks to (through
// missing values, categorical levels and the last level, whose rows the serial walk partitions
// for the map and the concurrent one routes without moving them), on the serial and the
// concurrent walk, and asking for it must not change the tree.
TEST(DepthwiseGrowerTest, RowLeavesAreTheLeavesTheRowsWalkTo) {
  const FitFixture f(30000, 10, 6, 2);
  std::vector<uint32_t> subset;
  for (uint32_t r = 0; r < 30000; ++r) {
    if (r % 5 != 1) subset.push_back(r);
  }
  struct Case {
    const char* name;
    uint64_t depth;
    double min_child_weight;
    bool adaptive;  // keeps the grower to its serial walk
    bool all;
  };
  const Case cases[] = {
      {"depth 6, every row", 6, 1.0, false, true},
      {"depth 3, a subset", 3, 1.0, false, false},
      {"depth 9, heavy leaves", 9, 400.0, false, true},
      {"adaptive, every row", 6, 1.0, true, true},
      {"depth 1: the root's split writes the map", 1, 1.0, false, true},
      {"the root stays a leaf", 6, 1e12, false, false},
  };
  for (const Case& c : cases) {
    GrowParams p;
    p.feature_mask = f.mask;
    p.seed = 11;
    p.max_depth = c.depth;
    p.min_child_weight = c.min_child_weight;
    p.adaptive = c.adaptive;
    const std::span<const uint32_t> rows = c.all ? std::span<const uint32_t>(f.rows) : subset;
    const DecisionTree plain = grow_on(1, f, p, rows);
    testing_util::for_each_thread_count([&](std::size_t threads) {
      FillLaterVector<uint32_t> leaves;
      GrowParams with_map = p;
      with_map.row_leaves = &leaves;
      const DecisionTree t = grow_on(threads, f, with_map, rows);
      expect_same_tree(plain, t);
      ASSERT_EQ(leaves.size(), f.data.n_rows) << c.name;
      std::vector<uint8_t> listed(f.data.n_rows, 0);
      for (uint32_t r : rows) listed[r] = 1;
      std::size_t wrong = 0;
      for (uint32_t r = 0; r < f.data.n_rows; ++r) {
        const uint32_t want =
            listed[r] ? static_cast<uint32_t>(find_leaf_binned(t, f.data, r)) : 4294967295u;
        wrong += leaves[r] != want ? 1 : 0;
      }
      EXPECT_EQ(wrong, 0u) << c.name;
    });
  }
}

TEST(DepthwiseGrowerTest, TreesSharingAWorkspaceMatchFreshTrees) {
  // One workspace carries its buffers (node lists, rows, scratch, free histograms) from tree to
  // tree; a tree must not see anything of the last one, also when the allowed features (so the
  // histogram layout), the rows or the depth change in between, and must not take the node
  // lists' reservation along into the model.
  const FitFixture f(40000, 10, 6);
  std::vector<uint8_t> fewer = f.mask;
  fewer[1] = 0;
  fewer[4] = 0;
  std::vector<uint32_t> subset = testing_util::rows_by_step(40000, 3);
  struct Step {
    const std::vector<uint8_t>* mask;
    const std::vector<uint32_t>* rows;
    uint64_t depth;
  };
  const Step steps[] = {{&f.mask, &f.rows, 6},
                        {&fewer, &f.rows, 6},
                        {&fewer, &subset, 4},
                        {&f.mask, &subset, 7},
                        {&f.mask, &f.rows, 6}};
  testing_util::for_each_thread_count(
      [&](ThreadPool& pool) {
        DepthwiseWorkspace workspace;
        for (const Step& step : steps) {
          GrowParams p;
          p.max_depth = step.depth;
          p.feature_mask = *step.mask;
          p.seed = 17;
          const DecisionTree fresh = grow_on(pool.thread_count(), f, p, *step.rows);
          p.workspace = &workspace;
          DecisionTree reused;
          pool.install([&] { grow_tree_depthwise(reused, f.data, f.grad, f.hess, *step.rows, p); });
          expect_same_tree(fresh, reused);
          EXPECT_EQ(reused.values.capacity(), reused.n_nodes());
          EXPECT_EQ(reused.split_features.capacity(), reused.n_nodes());
          EXPECT_EQ(reused.cat_lookups.capacity(), reused.n_nodes());
        }
      },
      {1, 8});
}

TEST(DepthwiseGrowerTest, EveryOptionIsSeededAndThreadCountInvariant) {
  FitFixture f(12000, 8, 5);
  f.data.split_pessimism = 0.1;
  f.data.signal_gate = 0.5;
  std::vector<uint32_t> rows, held_out;
  for (uint32_t r = 0; r < 12000; ++r) (r % 5 == 0 ? held_out : rows).push_back(r);
  const std::vector<double> prior = {1.0, 1.2, 0.8, 1.0, 1.0};
  const std::vector<int8_t> monotone = {0, 1};
  GrowParams p;
  p.max_depth = 5;
  p.feature_mask = f.mask;
  p.seed = 7;
  p.colsample_bylevel = 0.7;
  p.random_strength = 0.2;
  p.gain_penalty = 0.1;
  p.lookahead_alpha = 1.0;
  p.adaptive = true;
  p.leaf_var_shrink = 0.5;
  p.held_out_rows = held_out;
  p.feature_gain_prior = prior;
  p.monotone_constraints = monotone;
  p.thermal = 0.3;
  for (const bool adaptive : {true, false}) {
    p.adaptive = adaptive;
    const DecisionTree one = testing_util::expect_same_on_thread_counts(
        [&](std::size_t threads) { return grow_on(threads, f, p, rows); });
    EXPECT_GT(one.n_nodes(), 1u);
    // The same seed grows the same tree; the seed reaches the node samples.
    expect_same_tree(one, grow_on(1, f, p, rows));
    GrowParams other = p;
    other.seed = 8;
    EXPECT_NE(grow_on(1, f, other, rows).split_features, one.split_features);
  }
}

TEST(DepthwiseGrowerTest, HeldOutArbitration) {
  // Feature 0 separates gradients -1 and +1 on the training rows; on the held-out rows the
  // same split has no effect (gradient 0 on both sides).
  const std::size_t n = 200;
  std::vector<uint16_t> f0(n);
  std::vector<double> grad(n), hess(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    f0[r] = r % 2;
    grad[r] = r < 100 ? (r % 2 ? 1.0 : -1.0) : 0.0;
  }
  const BinnedData d = matrix_from_codes({f0});
  const std::vector<uint8_t> mask = {1};
  std::vector<uint32_t> train = all_rows(100);
  GrowParams p;
  p.max_depth = 1;
  p.feature_mask = mask;
  DecisionTree t;
  grow_tree_depthwise(t, d, grad, hess, train, p);
  EXPECT_EQ(t.n_nodes(), 3u);  // unarbitrated: split
  // Held-out gain 0: the node stays a leaf despite its large training gain.
  std::vector<uint32_t> held(100);
  for (uint32_t i = 0; i < 100; ++i) held[i] = 100 + i;
  p.held_out_rows = held;
  grow_tree_depthwise(t, d, grad, hess, train, p);
  EXPECT_EQ(t.n_nodes(), 1u);
  // Seven held-out rows are too few to arbitrate.
  p.held_out_rows = std::span<const uint32_t>(held).first(7);
  grow_tree_depthwise(t, d, grad, hess, train, p);
  EXPECT_EQ(t.n_nodes(), 3u);
  // Held-out rows that agree with the split let it through.
  std::vector<uint32_t> agreeing = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  p.held_out_rows = agreeing;
  grow_tree_depthwise(t, d, grad, hess, train, p);
  EXPECT_EQ(t.n_nodes(), 3u);
}

TEST(DepthwiseGrowerTest, LookaheadPrefersSplitsThatPrepareTheirChildren) {
  // An interaction of features 0 and 1 (a nearly even XOR) dominates; feature 2 alone carries a
  // small main effect. Greedy growth starts with feature 2; the lookahead sees that splitting on
  // one feature of the interaction lets each child split on the other.
  const std::size_t n = 800;
  std::vector<uint16_t> f0(n), f1(n), f2(n);
  std::vector<double> grad(n), hess(n, 1.0);
  Rng rng(1);
  for (std::size_t r = 0; r < n; ++r) {
    f0[r] = static_cast<uint16_t>(r % 2);
    f1[r] = static_cast<uint16_t>((r / 2) % 2);
    f2[r] = static_cast<uint16_t>(rng.uniform_below(2));
    const bool x = (f0[r] ^ f1[r]) != 0;
    grad[r] = (x ? 2.0 : -2.0) + (f2[r] ? 0.3 : -0.3) + (f0[r] ? 0.02 : 0.0);
  }
  const BinnedData d = matrix_from_codes({f0, f1, f2});
  const std::vector<uint8_t> mask = {1, 1, 1};
  GrowParams p;
  p.max_depth = 3;
  p.feature_mask = mask;
  DecisionTree greedy, ahead;
  grow_tree_depthwise(greedy, d, grad, hess, all_rows(n), p);
  EXPECT_EQ(greedy.split_features[0], 2u);
  p.lookahead_alpha = 2.0;
  grow_tree_depthwise(ahead, d, grad, hess, all_rows(n), p);
  const uint32_t root = ahead.split_features[0];
  ASSERT_TRUE(root == 0 || root == 1) << root;
  // At the last splittable depth the lookahead changes nothing.
  p.max_depth = 1;
  DecisionTree last;
  grow_tree_depthwise(last, d, grad, hess, all_rows(n), p);
  EXPECT_EQ(last.split_features[0], 2u);
}

// Every optional node kind has its machinery: a grower handed any of them grows a tree (leaf
// extras alone only matter to the lookahead).
TEST(DepthwiseGrowerTest, EveryOptionalNodeKindGrows) {
  const Quadrants q;
  void (*built[])(GrowParams&) = {
      [](GrowParams& p) { p.interval_splits = true; },
      [](GrowParams& p) { p.extra_trees = true; },
      [](GrowParams& p) { p.sparse_oblique_splits = true; },
      [](GrowParams& p) { p.jit_cat_pair.enabled = true; },
      [](GrowParams& p) { p.leaf_extras = true; },
      [](GrowParams& p) { p.cat_lookup_smooth = 0.5; },
      [](GrowParams& p) {
        p.lookahead_alpha = 1.0;
        p.leaf_extras = true;
      },
  };
  for (auto set : built) {
    GrowParams p = q.params(3);
    set(p);
    DecisionTree t;
    EXPECT_NO_THROW(grow_tree_depthwise(t, q.data, q.grad, q.hess, q.rows, p));
  }
}

TEST(DepthwiseGrowerTest, BadInputsAreFaults) {
  const Quadrants q;
  DecisionTree t;
  const std::vector<uint32_t> beyond = {0, 64};
  EXPECT_THROW(grow_tree_depthwise(t, q.data, q.grad, q.hess, beyond, q.params(2)), InternalFault);
  GrowParams p = q.params(2);
  p.held_out_rows = beyond;
  EXPECT_THROW(grow_tree_depthwise(t, q.data, q.grad, q.hess, q.rows, p), InternalFault);
  const std::vector<uint8_t> short_mask = {1};
  p = q.params(2);
  p.feature_mask = short_mask;
  EXPECT_THROW(grow_tree_depthwise(t, q.data, q.grad, q.hess, q.rows, p), InternalFault);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A matrix where each split kind has a signal to find: a diagonal of features 0 and 1, an
// interaction of the categorical features 2 and 3, a middle band of feature 4 (with missing
// values).
struct KindsFixture {
  BinnedData data;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  std::vector<uint8_t> mask = {1, 1, 1, 1, 1};
  explicit KindsFixture(std::size_t n) {
    Rng rng(42);
    std::vector<std::vector<uint16_t>> codes(5, std::vector<uint16_t>(n));
    for (std::size_t r = 0; r < n; ++r) {
      codes[0][r] = static_cast<uint16_t>(rng.uniform_below(20));
      codes[1][r] = static_cast<uint16_t>(rng.uniform_below(16));
      codes[2][r] = static_cast<uint16_t>(rng.uniform_below(6));
      codes[3][r] = static_cast<uint16_t>(rng.uniform_below(5));
      codes[4][r] =
          rng.next_f64() < 0.1 ? kMissingBin : static_cast<uint16_t>(rng.uniform_below(24));
      double g = rng.next_f64() - 0.5;
      g += codes[0][r] / 19.0 + codes[1][r] / 15.0 > 1.0 ? 0.8 : -0.8;
      g += ((codes[2][r] % 2) ^ (codes[3][r] % 2)) ? 0.7 : -0.7;
      g += codes[4][r] != kMissingBin && codes[4][r] >= 9 && codes[4][r] <= 14 ? 1.2 : -0.3;
      grad.push_back(g);
      hess.push_back(0.5 + rng.next_f64());
    }
    data = matrix_from_codes(codes, {0, 0, 1, 1, 0});
    rows = all_rows(n);
  }
};

// Every split kind: the rows the grower partitioned into each leaf are the rows the finished
// tree's binned walk sends there, on any thread count, and the kind shows in the tree.
TEST(DepthwiseGrowerTest, EverySplitKindPartitionsAsTheBinnedWalkRoutes) {
  const KindsFixture f(3000);
  struct Case {
    const char* name;
    void (*set)(GrowParams&);
    bool (*shows)(const DecisionTree&, const BinnedData&);
  } cases[] = {
      {"extra_trees", [](GrowParams& p) { p.extra_trees = true; },
       [](const DecisionTree& t, const BinnedData&) { return t.n_nodes() > 1; }},
      {"interval_splits", [](GrowParams& p) { p.interval_splits = true; },
       [](const DecisionTree& t, const BinnedData& d) {
         return t.split_features[0] < d.n_features && !is_categorical(d, t.split_features[0]) &&
                !t.cat_left_masks[0].empty();
       }},
      {"jit_cat_pair",
       [](GrowParams& p) {
         p.jit_cat_pair.enabled = true;
         p.jit_cat_pair.min_node_rows = 256;
       },
       [](const DecisionTree& t, const BinnedData&) {
         for (uint32_t f2 : t.cat_pair_feat2) {
           if (f2 != kNoFeature) return true;
         }
         return false;
       }},
      {"sparse_oblique_splits", [](GrowParams& p) { p.sparse_oblique_splits = true; },
       [](const DecisionTree& t, const BinnedData&) {
         for (auto o : t.is_oblique_split) {
           if (o) return true;
         }
         return false;
       }},
  };
  for (const Case& c : cases) {
    GrowParams p;
    p.feature_mask = f.mask;
    p.seed = 5;
    p.max_depth = 4;
    c.set(p);
    testing_util::expect_same_on_thread_counts([&] {
      FillLaterVector<uint32_t> leaves;
      GrowParams with_map = p;
      with_map.row_leaves = &leaves;
      DecisionTree t;
      grow_tree_depthwise(t, f.data, f.grad, f.hess, f.rows, with_map);
      EXPECT_EQ(leaves.size(), f.rows.size()) << c.name;
      std::size_t wrong = 0;
      for (uint32_t r : f.rows) {
        wrong += r >= leaves.size() || leaves[r] != find_leaf_binned(t, f.data, r) ? 1 : 0;
      }
      EXPECT_EQ(wrong, 0u) << c.name;
      EXPECT_TRUE(c.shows(t, f.data)) << c.name;
      return t;
    });
  }
}

}  // namespace
}  // namespace orvane
