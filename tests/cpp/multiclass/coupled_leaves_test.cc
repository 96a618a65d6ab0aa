#include "multiclass/coupled_leaves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/status.h"
#include "testing/split_test_util.h"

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

TEST(CoupledLeavesTest, TheDefaultDecrementBoundGrowsWithTheNodesRows) {
  // Without a set cap the bound is per row, so a large node's step is not shrunk to a
  // decrement of 1; a set cap bounds the whole node's decrement by its square.
  EXPECT_EQ(coupled_decrement_bound(0.0, 400.0), 400.0);
  EXPECT_EQ(coupled_decrement_bound(0.0, 0.0), 1.0);
  EXPECT_EQ(coupled_decrement_bound(2.0, 400.0), 4.0);
}

}  // namespace
}  // namespace orvane
