#include "multiclass/coupled_leaves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/status.h"
#include "testing/split_test_util.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using V = std::vector<double>;

// A one-feature matrix and a root leaf or a stump on bin <= 0.
struct Stump {
  BinnedData data = split_test::make_binned({{{0, 1, 0, 1, kMissingBin}, 2, false}});
  DecisionTree tree;
  explicit Stump(bool split) {
    TreeBuilder b = tree_builder_with_capacity(3);
    push_leaf_node(b);
    if (split) {
      SplitCandidate c;
      c.gain = 1.0;
      c.feature = 0;
      c.threshold_bin = 0;
      c.missing_goes_left = false;
      set_node_split_from_candidate(b, 0, c, 0.0);
    }
    tree = finish_tree(b);
  }
};

TEST(CoupledLeavesTest, OneRowWorkedExample) {
  const Stump s(false);
  CoupledLeafSettings settings;
  settings.lambda = 1.0;
  const CoupledLeafSolution out =
      solve_coupled_leaves(settings, s.tree, s.data, V{0, 0, 0, 0, 0},
                           V{0.5, 0.5, 0, 0, 0, 0, 0, 0, 0, 0}, std::vector<uint32_t>{0}, 2);
  ASSERT_EQ(out.node_values.size(), 2u);
  EXPECT_NEAR(out.node_values[0], 0.2, 1e-15);
  EXPECT_NEAR(out.node_values[1], -0.2, 1e-15);
  EXPECT_EQ(out.node_row_counts, (std::vector<uint32_t>{1}));
}

TEST(CoupledLeavesTest, PathsCountsCentringAndTheDecrementCap) {
  const Stump s(true);
  // Rows 0..4 of three classes; row 4 is missing and goes right.
  const V y = {0, 1, 2, 0, 1};
  V prob;
  for (int r = 0; r < 5; ++r) {
    const V p = {0.2 + 0.1 * r, 0.3, 0.5 - 0.1 * r};
    prob.insert(prob.end(), p.begin(), p.end());
  }
  CoupledLeafSettings settings;
  settings.lambda = 0.5;
  const std::vector<uint32_t> rows = {0, 1, 2, 3, 4};
  const CoupledLeafSolution out = solve_coupled_leaves(settings, s.tree, s.data, y, prob, rows, 3);
  EXPECT_EQ(out.node_row_counts, (std::vector<uint32_t>{5, 2, 3}));
  for (int u = 0; u < 3; ++u) {
    const double sum =
        out.node_values[u * 3] + out.node_values[u * 3 + 1] + out.node_values[u * 3 + 2];
    EXPECT_NEAR(sum, 0.0, 1e-14) << u;
  }
  // A node no row reaches keeps zeros.
  const CoupledLeafSolution left_only =
      solve_coupled_leaves(settings, s.tree, s.data, y, prob, std::vector<uint32_t>{0, 2}, 3);
  EXPECT_EQ(left_only.node_row_counts, (std::vector<uint32_t>{2, 2, 0}));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(left_only.node_values[2 * 3 + k], 0.0);
  // A cap of 0 bounds the decrement by the node's row count: these nodes' steps stay whole, as
  // under a cap far above them; a cap below the step's Newton decrement scales the step by
  // cap / sqrt(decrement^2).
  settings.lambda = 0.0;
  settings.newton_decrement_cap = 0.0;
  const CoupledLeafSolution cap0 = solve_coupled_leaves(settings, s.tree, s.data, y, prob, rows, 3);
  settings.newton_decrement_cap = 1e6;
  const CoupledLeafSolution uncapped =
      solve_coupled_leaves(settings, s.tree, s.data, y, prob, rows, 3);
  EXPECT_EQ(cap0.node_values, uncapped.node_values);
  settings.newton_decrement_cap = 1.0;
  const CoupledLeafSolution cap1 = solve_coupled_leaves(settings, s.tree, s.data, y, prob, rows, 3);
  settings.newton_decrement_cap = 0.01;
  const CoupledLeafSolution tiny = solve_coupled_leaves(settings, s.tree, s.data, y, prob, rows, 3);
  V g(3, 0.0);
  for (const uint32_t r : rows) {
    for (int m = 0; m < 3; ++m) g[m] += prob[r * 3 + m] - (y[r] == m ? 1.0 : 0.0);
  }
  double dec = 0.0;
  for (int m = 0; m < 3; ++m) dec -= g[m] * cap1.node_values[m];
  ASSERT_GT(dec, 1e-4);
  ASSERT_LT(dec, 1.0);  // uncapped at 1
  for (int m = 0; m < 3; ++m) {
    EXPECT_NEAR(tiny.node_values[m], cap1.node_values[m] * 0.01 / std::sqrt(dec), 1e-12) << m;
  }
  // Label smoothing and class weights change the gradients.
  settings.label_smooth = 0.1;
  const CoupledLeafSolution smooth =
      solve_coupled_leaves(settings, s.tree, s.data, y, prob, rows, 3);
  EXPECT_NE(smooth.node_values, tiny.node_values);
  settings.label_smooth = 0.0;
  // Bad rows are programming faults, not reads past the arrays.
  EXPECT_THROW(solve_coupled_leaves(settings, s.tree, s.data, y, prob, std::vector<uint32_t>{5}, 3),
               InternalFault);
}

// The solve sums each node's softmax terms over its rows in list order: every node's step must
// be, to the bit and on any number of threads, the step of those sums added row by row as
// add_softmax_row_terms adds them.
TEST(CoupledLeavesTest, StepsAreThoseOfTheRowByRowSums) {
  struct Case {
    const char* name;
    std::size_t k;
    bool weighted;
    double smoothing;
  };
  const Case cases[] = {
      {"K=3", 3, false, 0.0},
      {"K=7 class weights, labels beyond the classes", 7, true, 0.0},
      {"K=10 class weights and label smoothing", 10, true, 0.15},
      // More classes than two vector registers hold: the terms' lanes are loaded one by one.
      {"K=17 class weights and label smoothing", 17, true, 0.1},
  };
  constexpr std::size_t n = 900;
  for (const Case& c : cases) {
    Rng rng(17 + c.k);
    std::vector<split_test::Column> cols;
    for (int f = 0; f < 3; ++f) cols.push_back(split_test::random_column(rng, n, 6, false, 0.05));
    const BinnedData data = split_test::make_binned(cols);
    // A tree of three levels: feature f splits the nodes of depth f.
    TreeBuilder b = tree_builder_with_capacity(15);
    push_leaf_node(b);
    std::vector<uint64_t> level = {0};
    for (uint64_t f = 0; f < 3; ++f) {
      std::vector<uint64_t> next;
      for (const uint64_t node : level) {
        SplitCandidate split;
        split.gain = 1.0;
        split.feature = f;
        split.threshold_bin = 1 + node % 3;
        split.missing_goes_left = node % 2 == 0;
        const auto [left, right] = set_node_split_from_candidate(b, node, split, 0.0);
        next.insert(next.end(), {left, right});
      }
      level = next;
    }
    const DecisionTree tree = finish_tree(b);
    const std::size_t kk = c.k, n_nodes = tree.values.size();
    V y(n), prob(n * kk), weights(c.weighted ? kk : 0);
    for (std::size_t r = 0; r < n; ++r) {
      // One label in forty lies beyond the classes (no target, weight 1).
      y[r] = static_cast<double>(rng.uniform_below(static_cast<uint32_t>(kk + kk / 20 + 1)));
      double total = 0.0;
      for (std::size_t m = 0; m < kk; ++m) total += prob[r * kk + m] = 0.05 + rng.next_f64();
      for (std::size_t m = 0; m < kk; ++m) prob[r * kk + m] /= total;
    }
    for (double& w : weights) w = 0.5 + rng.next_f64();
    std::vector<uint32_t> rows = split_test::some_rows(rng, n, 0.8);
    std::reverse(rows.begin(), rows.end());
    CoupledLeafSettings settings;
    settings.lambda = 0.3;
    settings.class_weights = weights;
    settings.label_smooth = c.smoothing;
    // The sums written out: each row adds its terms to its leaf and every ancestor.
    std::vector<uint32_t> parent(n_nodes, ~uint32_t{0});
    for (std::size_t u = 0; u < n_nodes; ++u) {
      if (tree.split_features[u] == kLeafNode) continue;
      parent[tree.left_children[u]] = parent[tree.right_children[u]] = static_cast<uint32_t>(u);
    }
    V g(n_nodes * kk, 0.0), block(n_nodes * kk * kk, 0.0);
    std::vector<uint32_t> count(n_nodes, 0);
    for (const uint32_t r : rows) {
      const uint64_t label = static_cast<uint64_t>(y[r]);
      const double w = label < kk && c.weighted ? weights[label] : 1.0;
      for (uint32_t u = static_cast<uint32_t>(find_leaf(tree, training_row(data, r)));
           u != ~uint32_t{0}; u = parent[u]) {
        add_softmax_row_terms(g.data() + u * kk, block.data() + u * kk * kk, &prob[r * kk], label,
                              w, c.smoothing, kk);
        ++count[u];
      }
    }
    V want(n_nodes * kk, 0.0);
    for (std::size_t u = 0; u < n_nodes; ++u) {
      if (count[u] == 0) continue;
      V m(block.begin() + u * kk * kk, block.begin() + (u + 1) * kk * kk);
      const V x = coupled_newton_step(m, std::span<const double>(g).subspan(u * kk, kk), count[u],
                                      settings.lambda, coupled_decrement_bound(0.0, count[u]));
      std::copy(x.begin(), x.end(), want.begin() + u * kk);
    }
    testing_util::for_each_thread_count([&] {
      const CoupledLeafSolution got = solve_coupled_leaves(settings, tree, data, y, prob, rows, kk);
      EXPECT_EQ(got.node_row_counts, count) << c.name;
      ASSERT_EQ(got.node_values.size(), want.size()) << c.name;
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(split_test::same_bits(got.node_values[i], want[i])) << c.name << " " << i;
      }
    });
  }
}

TEST(CoupledLeavesTest, TheDefaultDecrementBoundGrowsWithTheNodesRows) {
  // Without a set cap the bound is per row, so a large node's step is not shrunk to a
  // decrement of 1; a set cap bounds the whole node's decrement by its square.
  EXPECT_EQ(coupled_decrement_bound(0.0, 400.0), 400.0);
  EXPECT_EQ(coupled_decrement_bound(0.0, 0.0), 1.0);
  EXPECT_EQ(coupled_decrement_bound(2.0, 400.0), 4.0);
}

}  // namespace
}  // namespace orvane
