#include "multiclass/multiclass_refinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "testing/boosting_test_util.h"
#include "testing/grow_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using grow_test::matrix_from_codes;

// The refinement of the model's trees with its own settings, over `n_classes` classes.
void refine_multiclass_trees(OrvaneModel& m, const BinnedData& binned, std::span<const double> y,
                             uint64_t n_rows, uint64_t n_classes, uint64_t n_passes) {
  ClassEnsemble e = class_ensemble(m);
  e.k = n_classes;
  refine_class_ensemble(multiclass_refine_settings(m), e, binned, y, n_rows, n_passes);
}

// Node 0 split on feature 0 below bin `at` into leaves 1 and 2.
DecisionTree stump(uint16_t at, double v_l, double v_r) {
  DecisionTree t;
  for (int i = 0; i < 3; ++i) push_leaf_node(t);
  t.split_features[0] = 0;
  t.split_bins[0] = at;
  t.left_children[0] = 1;
  t.right_children[0] = 2;
  t.values = {0.0, v_l, v_r};
  return t;
}

// Refits single-leaf trees the slow way: tree by tree, the Newton step of its class's softmax
// gradients at the margins of all other trees, over the rows its bitset leaves, as the leaf's
// value (the tree then moves the margins by lr x that step) within the step bound, blended by
// alpha; the leaf then moves from its old value by the largest
// of 1, 1/2, ..., 1/256 of the way whose training loss over every row is not above the old one.
std::vector<double> reference_single_leaf_refit(const OrvaneModel& m, std::span<const double> y,
                                                std::size_t n, std::size_t k) {
  const std::size_t tpc = std::max<std::size_t>(m.multiclass_trees_per_class, 1);
  const double lr = m.learning_rate * m.multiclass_tree_lr_scale;
  std::vector<double> values;
  for (const DecisionTree& t : m.trees) values.push_back(t.values[0]);
  for (std::size_t t = 0; t < values.size(); ++t) {
    const std::size_t c = (t / tpc) % k;
    double G = 0.0;
    double H = 0.0;
    std::vector<double> p_of(n);
    for (std::size_t r = 0; r < n; ++r) {
      std::vector<double> s(k, 0.0);
      for (std::size_t u = 0; u < values.size(); ++u) {
        if (u != t) s[(u / tpc) % k] += lr * values[u];
      }
      double mx = *std::max_element(s.begin(), s.end());
      double sum = 0.0;
      for (double v : s) sum += std::exp(v - mx);
      const double p = std::exp(s[c] - mx) / sum;
      p_of[r] = p;
      if (t < m.tree_in_sample.size() && ((m.tree_in_sample[t][r / 64] >> (r % 64)) & 1u)) {
        continue;
      }
      const std::size_t label = y[r] < 0.0 ? 0 : static_cast<std::size_t>(y[r]);
      G += p - (label == c ? 1.0 : 0.0);
      H += std::max(p * (1.0 - p), 1e-16);
    }
    const double v = H > 0.0 ? std::clamp(-G / (m.lambda_reg + H), -4.0, 4.0) : 0.0;
    const double target = values[t] + m.refine_alpha * (v - values[t]);
    auto loss = [&](double value) {
      double sum = 0.0;
      for (std::size_t r = 0; r < n; ++r) {
        const std::size_t label = y[r] < 0.0 ? 0 : static_cast<std::size_t>(y[r]);
        const double d = lr * value;
        sum += std::log(1.0 - p_of[r] + p_of[r] * std::exp(d)) - (label == c ? d : 0.0);
      }
      return sum;
    };
    const double old_loss = loss(values[t]);
    double chosen = values[t];
    double step = 1.0;
    for (int h = 0; h <= 8; ++h, step *= 0.5) {
      const double candidate = values[t] + step * (target - values[t]);
      if (loss(candidate) <= old_loss + 1e-12) {
        chosen = candidate;
        break;
      }
    }
    values[t] = chosen;
  }
  return values;
}

// The softmax log-loss of single-leaf trees over n rows.
double single_leaf_loss(const OrvaneModel& m, std::span<const double> y, std::size_t n,
                        std::size_t k) {
  const std::size_t tpc = std::max<std::size_t>(m.multiclass_trees_per_class, 1);
  const double lr = m.learning_rate * m.multiclass_tree_lr_scale;
  std::vector<double> s(k, 0.0);
  for (std::size_t u = 0; u < m.trees.size(); ++u) s[(u / tpc) % k] += lr * m.trees[u].values[0];
  double total = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t label = y[r] < 0.0 ? 0 : static_cast<std::size_t>(y[r]);
    double sum = 0.0;
    for (double v : s) sum += std::exp(v);
    total += std::log(sum) - s[label];
  }
  return total;
}

// Single-leaf trees show the rules one by one: the class of tree t with two trees a class,
// labels truncated toward zero (negative ones class 0), alpha 1 replacing, alpha 0 keeping and
// 0.5 halving the move, and a leaf all of whose rows are in-sample moving toward 0 only as far
// as the training loss allows. The training loss never rises.
TEST(MulticlassRefinementTest, SingleLeafTreesTakeTheirClassesNewtonValues) {
  const std::vector<double> y = {0.0, 2.7, 1.0, -3.0, 2.0, 1.5, 0.0, 2.0};
  const BinnedData data = matrix_from_codes({{0, 1, 2, 3, 0, 1, 2, 3}});
  struct Case {
    const char* name;
    double alpha;
    bool tree_1_in_sample;
  };
  const Case cases[] = {
      {"alpha 1", 1.0, false},
      {"alpha 0", 0.0, false},
      {"alpha 0.5", 0.5, false},
      {"alpha 0.5, tree 1 grown on every row", 0.5, true},
      {"alpha 1, tree 1 grown on every row", 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m;
    m.task = "multiclass";
    m.learning_rate = 0.5;
    m.lambda_reg = 0.7;
    m.refine_alpha = c.alpha;
    m.multiclass_trees_per_class = 2;
    // Trees 0, 1 serve class 0; 2, 3 class 1; 4, 5 class 2; 6 class 0 again.
    for (double v : {0.3, -0.2, 0.5, 0.1, -0.4, 0.2, 0.05})
      m.trees.push_back(testing_util::one_leaf_tree(v));
    if (c.tree_1_in_sample) {
      m.tree_in_sample = {{0}, {0xFF}};
    }
    const std::vector<double> expected = reference_single_leaf_refit(m, y, 8, 3);
    std::vector<double> before;
    for (const DecisionTree& t : m.trees) before.push_back(t.values[0]);
    const double loss_before = single_leaf_loss(m, y, 8, 3);
    refine_multiclass_trees(m, data, y, 8, 3, 1);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      EXPECT_NEAR(m.trees[t].values[0], expected[t], 1e-12) << t;
      if (c.alpha == 0.0) {
        EXPECT_EQ(m.trees[t].values[0], before[t]) << t;
      }
    }
    EXPECT_LE(single_leaf_loss(m, y, 8, 3), loss_before + 1e-12);
  }
}

// With leaf_linear every tree gets one ramp slot per numeric feature; a leaf with a single
// numeric regressor gets no slope, so with alpha 1 its old slopes move toward 0 (as far as the
// training loss allows), while two regressors on enough rows get fitted slopes.
TEST(MulticlassRefinementTest, LeafLinearSlopesNeedTwoRegressorsAndTwiceTheRows) {
  std::vector<uint16_t> f0(40), f1(40), f2(40);
  std::vector<double> y(40);
  for (std::size_t r = 0; r < 40; ++r) {
    f0[r] = static_cast<uint16_t>(r % 4);
    f1[r] = static_cast<uint16_t>((r * 7) % 5);
    f2[r] = static_cast<uint16_t>(r % 3);
    y[r] = f1[r] + f0[r] > 4 ? 1.0 : 0.0;
  }
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "two numeric features" : "one numeric feature");
    const BinnedData data =
        two ? matrix_from_codes({f0, f1, f2}, {0, 0, 1}) : matrix_from_codes({f0, f2}, {0, 1});
    OrvaneModel m;
    m.task = "multiclass";
    m.leaf_linear = true;
    m.refine_alpha = 1.0;
    m.ramp_lambda = 0.1;
    for (int t = 0; t < 2; ++t) {
      DecisionTree tree = stump(2, 0.1, -0.1);
      tree.ramp_k = 1;
      tree.ramp_features = {0, 0, 0};
      tree.ramp_slopes = {0.0, 0.5, 0.5};  // one slot a node: replaced by the layout
      m.trees.push_back(tree);
    }
    refine_multiclass_trees(m, data, y, 40, 2, 1);
    for (const DecisionTree& t : m.trees) {
      const std::size_t k = two ? 2 : 1;
      ASSERT_EQ(t.ramp_k, k);
      ASSERT_EQ(t.ramp_slopes.size(), 3 * k);
      if (two) {
        EXPECT_NE(t.ramp_slopes[k * 1], 0.0);
      } else {
        // The old 0.5 slopes of the leaves, moved part of the way toward 0 or all of it.
        for (std::size_t node = 1; node < 3; ++node) {
          EXPECT_GE(t.ramp_slopes[node], 0.0);
          EXPECT_LT(t.ramp_slopes[node], 0.5);
        }
      }
    }
  }
}

TEST(MulticlassRefinementTest, SameTreesForAnyThreadCountAndLargeTreesUncached) {
  boost_testing::TrainingSet t = boost_testing::make_training_set(5000, "regression", 3);
  for (double& v : t.y) v = std::clamp(std::floor(v + 1.5), 0.0, 2.0);
  auto model = [&] {
    OrvaneModel m;
    m.task = "multiclass";
    m.refine_alpha = 0.7;
    for (int i = 0; i < 6; ++i) {
      m.trees.push_back(stump(static_cast<uint16_t>(20 + 10 * i), 0.1 * i, -0.05 * i));
    }
    return m;
  };
  const OrvaneModel first = testing_util::expect_same_on_thread_counts(
      [&] {
        OrvaneModel m = model();
        refine_multiclass_trees(m, t.binned, t.y, 5000, 3, 2);
        return m;
      },
      boost_testing::expect_same_ensemble);

  // A tree of 65,536 nodes or more is routed afresh instead of through the 16-bit cache: the
  // same stump padded with unreachable nodes refits to the same leaf values.
  OrvaneModel big = model();
  for (std::size_t n = 0; big.trees[0].n_nodes() < 70000; ++n) push_leaf_node(big.trees[0]);
  refine_multiclass_trees(big, t.binned, t.y, 5000, 3, 2);
  for (std::size_t t2 = 0; t2 < big.trees.size(); ++t2) {
    EXPECT_NEAR(big.trees[t2].values[1], first.trees[t2].values[1], 1e-12) << t2;
    EXPECT_NEAR(big.trees[t2].values[2], first.trees[t2].values[2], 1e-12) << t2;
  }
}

}  // namespace
}  // namespace orvane
