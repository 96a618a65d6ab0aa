#include "boost/end_passes/ensemble_refinement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "boost/refit/refit_guard.h"
#include "boost/refit/row_groups.h"
#include "testing/boosting_test_util.h"
#include "testing/grow_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using boost_testing::make_pool;
using grow_test::matrix_from_codes;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Node 0 split into leaves 1 and 2 with the given values and hessian sums.
DecisionTree stump(double v_l, double v_r, double h_l, double h_r) {
  DecisionTree t;
  for (int i = 0; i < 3; ++i) push_leaf_node(t);
  t.split_features[0] = 0;
  t.left_children[0] = 1;
  t.right_children[0] = 2;
  t.values = {9.0, v_l, v_r};
  t.node_h_sum = {h_l + h_r, h_l, h_r};
  t.node_count = {7, 3, 4};
  return t;
}

TEST(SiblingCollapseTest, CollapsesOnlyInsignificantSplitsWithUsableSums) {
  struct Case {
    const char* name;
    double v_l, v_r, h_l, h_r, threshold;
    bool collapses;
  };
  // lambda 1 and unit hessian sums: z = (v_l - v_r)^2 / (1/2 + 1/2).
  const std::vector<Case> cases = {
      {"equal values", 0.3, 0.3, 1.0, 1.0, 0.75, true},
      {"equal values at threshold 0", 0.3, 0.3, 1.0, 1.0, 0.0, true},
      {"z = 4 at the cap", 0.0, 2.0, 1.0, 1.0, 4.0, true},
      {"z = 6.25 above the cap", 0.0, 2.5, 1.0, 1.0, 4.0, false},
      {"z = 1 above 0.75", 0.0, 1.0, 1.0, 1.0, 0.75, false},
      {"zero hessian sum", 0.3, 0.3, 0.0, 1.0, 0.75, false},
      {"negative hessian sum", 0.3, 0.3, 1.0, -2.0, 0.75, false},
      {"NaN value", kNaN, 0.3, 1.0, 1.0, 0.75, false},
      {"NaN threshold", 0.3, 0.3, 1.0, 1.0, kNaN, false},
  };
  for (const Case& c : cases) {
    DecisionTree t = stump(c.v_l, c.v_r, c.h_l, c.h_r);
    EXPECT_EQ(sibling_split_is_insignificant(t, 0, 1.0, c.threshold), c.collapses) << c.name;
    EXPECT_EQ(t.is_leaf(0), c.collapses) << c.name;
    if (c.collapses) {
      EXPECT_EQ(t.values[0], (c.h_l * c.v_l + c.h_r * c.v_r) / (c.h_l + c.h_r)) << c.name;
      EXPECT_EQ(t.node_h_sum[0], c.h_l + c.h_r) << c.name;
      EXPECT_EQ(t.node_count[0], 7u) << c.name;
      EXPECT_EQ(t.left_children[0], 0u) << c.name;
      EXPECT_EQ(t.n_nodes(), 3u) << c.name;  // the children stay, unreachable
    } else {
      EXPECT_EQ(t.values[0], 9.0) << c.name;
    }
  }
}

TEST(SiblingCollapseTest, MissingHessianEntryNeverCollapses) {
  DecisionTree t = stump(0.3, 0.3, 1.0, 1.0);
  t.node_h_sum.resize(2);
  EXPECT_FALSE(sibling_split_is_insignificant(t, 0, 1.0, 4.0));
  EXPECT_FALSE(t.is_leaf(0));
}

TEST(SiblingCollapseTest, CollapsesBottomUpAndClearsTheNodesTerms) {
  // 0 -> (1, 2), 1 -> (3, 4): the lower split collapses first, then the root.
  DecisionTree t = stump(0.0, 0.5, 2.0, 2.0);
  push_leaf_node(t);
  push_leaf_node(t);
  t.split_features[1] = 0;
  t.is_cat_split[1] = true;
  t.left_children[1] = 3;
  t.right_children[1] = 4;
  t.values[3] = 0.5;
  t.values[4] = 0.5;
  t.node_h_sum[3] = 1.0;
  t.node_h_sum[4] = 1.0;
  t.node_count[3] = 4294967000u;
  t.node_count[4] = 1000u;
  t.ramp_k = 2;
  t.ramp_slopes = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  t.ramp_features = std::vector<uint32_t>(10, 0);
  EXPECT_TRUE(sibling_split_is_insignificant(t, 0, 1.0, 0.75));
  EXPECT_TRUE(t.is_leaf(0));
  EXPECT_TRUE(t.is_leaf(1));
  EXPECT_FALSE(t.is_cat_split[1]);
  EXPECT_EQ(t.node_count[1], 4294967295u);  // saturated
  EXPECT_EQ(t.values[0], 0.5);
  EXPECT_EQ(t.ramp_slopes, (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
}

TEST(SiblingCollapseTest, SplitLowerDownKeepsTheNodesAbove) {
  DecisionTree t = stump(0.0, 0.0, 1.0, 1.0);
  push_leaf_node(t);
  push_leaf_node(t);
  t.split_features[2] = 0;
  t.left_children[2] = 3;
  t.right_children[2] = 4;
  t.values[3] = -5.0;
  t.values[4] = 5.0;
  t.node_h_sum[3] = 1.0;
  t.node_h_sum[4] = 1.0;
  EXPECT_FALSE(sibling_split_is_insignificant(t, 0, 1.0, 4.0));
  EXPECT_FALSE(t.is_leaf(0));
  EXPECT_FALSE(t.is_leaf(2));
  EXPECT_TRUE(sibling_split_is_insignificant(t, 7, 1.0, 4.0));  // beyond the arrays
}

// A model of one stump on feature 0 (codes <= threshold go left) with leaf values 0.
OrvaneModel stump_model(uint16_t threshold, std::size_t pad = 0) {
  OrvaneModel m;
  m.task = "regression";
  m.learning_rate = 1.0;
  m.lambda_reg = 0.0;
  m.base_score = 0.0;
  DecisionTree t;
  push_leaf_node(t);
  // `pad` unreachable leaves put the stump's children at high node indices.
  for (std::size_t i = 0; i < pad; ++i) push_leaf_node(t);
  const uint32_t left = static_cast<uint32_t>(push_leaf_node(t));
  const uint32_t right = static_cast<uint32_t>(push_leaf_node(t));
  t.split_features[0] = 0;
  t.split_bins[0] = threshold;
  t.left_children[0] = left;
  t.right_children[0] = right;
  m.trees.push_back(std::move(t));
  return m;
}

TEST(RefineTreesTest, NewtonValuesScaledByTheLineSearch) {
  // Rows with codes 0, 0, 1, 1 and labels 1, 1, 3, 3 under a stump at code 0.
  const BinnedData d = matrix_from_codes({{0, 0, 1, 1}});
  const std::vector<double> y = {1.0, 1.0, 3.0, 3.0};
  struct Case {
    const char* name;
    double l1;
    double lambda;
    double left, right;
  };
  // The step is the smaller of the one fitted on the new outputs and the one fitted on the
  // rows' honest outputs: each row's leaf value refitted without it, the change taken three
  // times (a leaf of two equal labels keeps its value without either row).
  const std::vector<Case> cases = {
      // Exact Newton values, and the step -a / b = 20 / 20 = 1 on both.
      {"plain", 0.0, 0.0, 1.0, 3.0},
      // Soft threshold 1 / 2: values 0.5 and 2.5, step 16 / 13 on them; without a row the
      // threshold 1 gives 0 and 2, honest outputs -1 and 1, whose step is 4 / 4 = 1.
      {"l1", 1.0, 0.0, 0.5, 2.5},
      // lambda 2: values 2 / 4 and 6 / 4, step 2 (the cap) on them, which would undo the ridge;
      // without a row 1 / 3 and 3 / 3, honest outputs 0: no direction, step 1.
      {"lambda, honest step", 0.0, 2.0, 0.5, 1.5},
  };
  for (const Case& c : cases) {
    OrvaneModel m = stump_model(0);
    m.l1_reg = c.l1;
    m.lambda_reg = c.lambda;
    refine_trees(served_ensemble(m), end_pass_settings(m), d, y, 4, 1);
    EXPECT_EQ(m.trees[0].values[1], c.left) << c.name;
    EXPECT_EQ(m.trees[0].values[2], c.right) << c.name;
    EXPECT_EQ(m.trees[0].values[0], 0.0) << c.name;  // inner nodes are not touched
  }
}

TEST(RefineTreesTest, RowsTheTreeWasGrownOnAreLeftOut) {
  const BinnedData d = matrix_from_codes({{0, 0, 0, 1, 1}});
  const std::vector<double> y = {1.0, 5.0, 1.0, 3.0, 3.0};
  OrvaneModel m = stump_model(0);
  m.tree_in_sample = {{0b00010}};  // row 1 (label 5) grew the tree
  refine_trees(served_ensemble(m), end_pass_settings(m), d, y, 5, 1);
  // Left leaf: only rows 0 and 2 count, value 1; right: 3; step (2 + 18) / (2 + 18) = 1.
  EXPECT_EQ(m.trees[0].values[1], 1.0);
  EXPECT_EQ(m.trees[0].values[2], 3.0);
  m.tree_in_sample = {{0b11111}};  // every row grew it: nothing is left to fit on
  refine_trees(served_ensemble(m), end_pass_settings(m), d, y, 5, 1);
  // The empty refit would set both leaves to 0, which raises the training loss: the tree stays.
  EXPECT_EQ(m.trees[0].values[1], 1.0);
  EXPECT_EQ(m.trees[0].values[2], 3.0);
  // Where 0 is what the rows ask for, the empty refit is kept.
  const std::vector<double> zeros(5, 0.0);
  refine_trees(served_ensemble(m), end_pass_settings(m), d, zeros, 5, 1);
  EXPECT_EQ(m.trees[0].values[1], 0.0);
  EXPECT_EQ(m.trees[0].values[2], 0.0);
}

TEST(RefineTreesTest, PoissonAndRankRefineOnTheirOwnLoss) {
  // Seven rows six times over: leaves of many rows, whose values hardly move without one.
  std::vector<uint16_t> codes;
  std::vector<double> y;
  for (int copy = 0; copy < 6; ++copy) {
    codes.insert(codes.end(), {0, 1, 2, 0, 1, 2, 2});
    y.insert(y.end(), {0.0, 2.0, 4.0, 1.0, 0.0, 3.0, 7.0});
  }
  const BinnedData d = matrix_from_codes({codes});
  const uint64_t n = y.size();
  OrvaneModel squared = stump_model(1);
  refine_trees(served_ensemble(squared), end_pass_settings(squared), d, y, n, 2);
  auto margins = [&](const OrvaneModel& m) {
    std::vector<double> f(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
      f[i] = m.base_score + m.learning_rate * predict_row_binned(m.trees[0], d, i);
    }
    return f;
  };
  for (const char* task : {"poisson", "rank"}) {
    SCOPED_TRACE(task);
    OrvaneModel m = stump_model(1);
    m.task = task;
    m.trees[0].values = {0.0, 0.1, 0.2};
    const double before = refit_loss_sum(task_of(task), y, margins(m));
    refine_trees(served_ensemble(m), end_pass_settings(m), d, y, n, 2);
    // Squared error on log-rates or pair scores is not what these tasks fit.
    EXPECT_NE(m.trees[0].values, squared.trees[0].values);
    EXPECT_LT(refit_loss_sum(task_of(task), y, margins(m)), before);
  }
  // Poisson: the rows left of the split (counts 0 and 1) get a lower rate than those right of it.
  OrvaneModel p = stump_model(1);
  p.task = "poisson";
  refine_trees(served_ensemble(p), end_pass_settings(p), d, y, n, 1);
  EXPECT_LT(p.trees[0].values[1], p.trees[0].values[2]);
}

TEST(RefineTreesTest, BinaryRefinementLowersTheLogisticLoss) {
  // Eight rows five times over (a leaf of four rows holds too little to refit honestly).
  std::vector<uint16_t> codes;
  std::vector<double> y;
  for (int copy = 0; copy < 5; ++copy) {
    codes.insert(codes.end(), {0, 0, 0, 1, 1, 1, 1, 0});
    y.insert(y.end(), {0, 0, 1, 1, 1, 1, 0, 0});
  }
  const BinnedData d = matrix_from_codes({codes});
  OrvaneModel m = stump_model(0);
  m.task = "binary";
  m.trees[0].values = {0.0, 0.3, -0.2};
  auto loss = [&](const OrvaneModel& model) {
    double l = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double s = model.trees[0].values[d.bin_indices[i] == 0 ? 1 : 2];
      const double p = 1.0 / (1.0 + std::exp(-s));
      l -= y[i] * std::log(p) + (1 - y[i]) * std::log(1 - p);
    }
    return l;
  };
  const double before = loss(m);
  refine_trees(served_ensemble(m), end_pass_settings(m), d, y, y.size(), 1);
  EXPECT_LT(loss(m), before);
  EXPECT_LT(m.trees[0].values[1], 0.0);  // 1 of 4 positives on the left
  EXPECT_GT(m.trees[0].values[2], 0.0);  // 3 of 4 on the right
}

TEST(RefineTreesTest, SampleMaskOnlyWithSeveralPassesAndMoreThan100Rows) {
  auto refined = [](std::size_t n, uint64_t passes, uint64_t seed) {
    std::vector<uint16_t> codes(n);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) {
      codes[i] = static_cast<uint16_t>(i % 3);
      y[i] = std::sin(static_cast<double>(i)) + static_cast<double>(i % 3);
    }
    const BinnedData d = matrix_from_codes({codes});
    OrvaneModel m = stump_model(1);
    m.seed = seed;
    refine_trees(served_ensemble(m), end_pass_settings(m), d, y, n, passes);
    return m.trees[0].values;
  };
  // No draw: the seed does not matter.
  EXPECT_EQ(refined(100, 3, 1), refined(100, 3, 2));
  EXPECT_EQ(refined(101, 1, 1), refined(101, 1, 2));
  // A draw per pass from seed + 999.
  EXPECT_NE(refined(101, 3, 1), refined(101, 3, 2));
  EXPECT_EQ(refined(101, 3, 1), refined(101, 3, 1));
}

TEST(RefineTreesTest, TreesBeyondSixteenBitNodesRefineAsSmallOnes) {
  // The same stump, once with children at nodes 1 and 2 and once at 69999 and 70000.
  const BinnedData d = matrix_from_codes({{0, 0, 1, 1, 2}});
  const std::vector<double> y = {1.0, 2.0, 3.0, 3.0, 5.0};
  OrvaneModel small = stump_model(0);
  OrvaneModel large = stump_model(0, 69998);
  ASSERT_EQ(large.trees[0].n_nodes(), 70001u);
  refine_trees(served_ensemble(small), end_pass_settings(small), d, y, 5, 2);
  refine_trees(served_ensemble(large), end_pass_settings(large), d, y, 5, 2);
  EXPECT_EQ(large.trees[0].values[69999], small.trees[0].values[1]);
  EXPECT_EQ(large.trees[0].values[70000], small.trees[0].values[2]);
  EXPECT_NE(small.trees[0].values[1], 0.0);
  // 69999 and 70000 modulo 65536 are plain filler leaves: they get no rows.
  EXPECT_EQ(large.trees[0].values[69999 - 65536], 0.0);
  EXPECT_EQ(large.trees[0].values[70000 - 65536], 0.0);
}

TEST(RefineTreesTest, RampTermsFollowTheParentSplitFeature) {
  // Within each leaf the label rises with the code: the ramp slope takes that up.
  const BinnedData d = matrix_from_codes({{0, 1, 2, 3, 4, 5, 6, 7}});
  const std::vector<double> y = {0, 1, 2, 3, 10, 11, 12, 13};
  OrvaneModel m = stump_model(3);
  m.ramp = true;
  m.ramp_k = 1;
  m.ramp_lambda = 0.0;
  refine_trees(served_ensemble(m), end_pass_settings(m), d, y, 8, 1);
  const DecisionTree& t = m.trees[0];
  EXPECT_EQ(t.ramp_k, 1u);
  EXPECT_EQ(t.ramp_features, (std::vector<uint32_t>{kNoFeature, 0, 0}));
  ASSERT_EQ(t.ramp_slopes.size(), 3u);
  // Stored slopes multiply raw codes: one per code here, exactly fitting the rise.
  EXPECT_NEAR(t.ramp_slopes[1], 1.0, 1e-12);
  EXPECT_NEAR(t.ramp_slopes[2], 1.0, 1e-12);
  EXPECT_NEAR(t.values[1], 0.0, 1e-12);
  EXPECT_NEAR(t.values[2], 6.0, 1e-12);
}

TEST(RefineTreesTest, LineSumsAreReducedOverFixedBlocks) {
  for (const std::size_t n : {4095u, 4096u, 9000u}) {
    std::vector<double> s(n), y(n), u(n);
    std::vector<uint8_t> sel(n);
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = std::sin(0.37 * static_cast<double>(i)) * 3.0;
      y[i] = i % 3 == 0 ? 1.0 : 0.0;
      u[i] = std::cos(0.11 * static_cast<double>(i)) * 1e3 + 1e-3 * static_cast<double>(i);
      sel[i] = i % 7 != 0;
    }
    for (const bool logistic : {false, true}) {
      // Reference: one serial sum below 4096 rows, else 1024-row partial sums added in order.
      double r1 = 0.0, r2 = 0.0;
      const std::size_t block = n < kRefineParallelRows ? n : kRefineBlockRows;
      for (std::size_t b = 0; b < n; b += block) {
        double p1 = 0.0, p2 = 0.0;
        for (std::size_t i = b; i < std::min(n, b + block); ++i) {
          if (!sel[i]) continue;
          if (logistic) {
            const double z = 0.3 * u[i];
            const double p = 1.0 / (1.0 + std::exp(-(s[i] + 0.7 * z)));
            p1 += z * (p - y[i]);
            p2 += z * z * std::max(p * (1.0 - p), 1e-16);
          } else {
            p1 += (s[i] - y[i]) * u[i];
            p2 += u[i] * u[i];
          }
        }
        r1 += p1;
        r2 += p2;
      }
      testing_util::for_each_thread_count([&] {
        const std::pair<double, double> got = refine_line_sums(
            logistic ? LineLoss::kLogistic : LineLoss::kSquared, {s, y, u, sel, 0.3}, 0.7);
        EXPECT_TRUE(testing_util::same_bits(got.first, r1)) << n;
        EXPECT_TRUE(testing_util::same_bits(got.second, r2)) << n;
      });
    }
  }
}

// Every number a refinement writes: each tree's values, ramp slopes and quadratic slopes.
std::vector<double> refined_numbers(const OrvaneModel& m) {
  std::vector<double> all;
  for (const DecisionTree& t : m.trees) {
    all.insert(all.end(), t.values.begin(), t.values.end());
    all.insert(all.end(), t.ramp_slopes.begin(), t.ramp_slopes.end());
    all.insert(all.end(), t.quad_slopes.begin(), t.quad_slopes.end());
  }
  return all;
}

TEST(RefineTreesTest, SameTreesForAnyThreadCount) {
  const std::size_t n = 9000;
  std::vector<uint16_t> c0(n), c1(n);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    c0[i] = static_cast<uint16_t>(i % 5);
    c1[i] = static_cast<uint16_t>((i * 7) % 11);
    y[i] = (i % 5 > 2 ? 1.0 : 0.0) + 0.1 * std::sin(static_cast<double>(i));
  }
  const BinnedData d = matrix_from_codes({c0, c1});
  const std::vector<double> first = testing_util::expect_same_on_thread_counts([&] {
    OrvaneModel m = stump_model(2);
    m.trees.push_back(stump_model(4).trees[0]);
    m.leaf_linear = true;
    m.leaf_quadratic = true;
    m.tree_in_sample = {std::vector<uint64_t>((n + 63) / 64, 0x5555555555555555ull)};
    refine_trees(served_ensemble(m), end_pass_settings(m), d, y, n, 3);
    return refined_numbers(m);
  });
  ASSERT_FALSE(first.empty());
}

// With room for the trees' outputs, a refinement that forms the ensemble sums records every
// tree's outputs as prediction gives them, and a later refinement that reads them (instead of
// forming them from the codes) refits the trees to the same bits as one that forms them anew.
// A tree changed by hand after the record is refitted from its new outputs once it is forgotten.
TEST(RefineTreesTest, RecordedOutputsAreTheTreesOutputs) {
  const std::size_t n = 6000;
  std::vector<uint16_t> c0(n), c1(n), c2(n);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    c0[i] = static_cast<uint16_t>(i % 5);
    c1[i] = i % 13 == 0 ? kMissingBin : static_cast<uint16_t>((i * 7) % 11);
    c2[i] = static_cast<uint16_t>((i * 5) % 300);
    y[i] = (i % 5 > 2 ? 1.0 : 0.0);
  }
  const BinnedData d = matrix_from_codes({c0, c1, c2});
  auto model = [] {
    OrvaneModel m = stump_model(2);
    m.trees.push_back(stump_model(3).trees[0]);
    m.trees.push_back(stump_model(1).trees[0]);
    m.leaf_linear = true;
    return m;
  };
  for (const char* task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    auto pool = make_pool(2);
    std::vector<double> sums(n);
    OrvaneModel recorded = model();
    OrvaneModel plain = model();
    recorded.task = task;
    plain.task = task;
    RefineLeafCache known;
    known.outputs.resize(recorded.trees.size());
    known.outputs_known.assign(recorded.trees.size(), 0);
    for (int call = 0; call < 3; ++call) {
      if (call == 2) {
        // A tree changed outside the refinement: its record must go.
        recorded.trees[1].values[1] += 0.25;
        plain.trees[1].values[1] += 0.25;
        known.forget_outputs(1);
      }
      pool->install([&] {
        refine_trees(served_ensemble(recorded), end_pass_settings(recorded), d, y, n, 1,
                     {sums, &known, {}});
        refine_trees(served_ensemble(plain), end_pass_settings(plain), d, y, n, 1,
                     {sums, nullptr, {}});
      });
      ASSERT_TRUE(testing_util::same_bits(refined_numbers(recorded), refined_numbers(plain)))
          << call;
      for (std::size_t t = 0; t < recorded.trees.size(); ++t) {
        const double* out = known.outputs_of(t);
        ASSERT_NE(out, nullptr) << t;
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_TRUE(testing_util::same_bits(out[i], predict_row_binned(recorded.trees[t], d, i)))
              << call << " " << t << " " << i;
        }
      }
    }
  }
}

// With leaf_linear the trees read their terms from a row-by-row copy of the numeric codes; a
// tree with leaf-pair terms reads them from the matrix's columns. Zero leaf-pair terms add
// nothing, so both readings must give the same bits: missing codes, quadratic pairs, the row
// mask and the parallel blocks included.
TEST(RefineTreesTest, LeafLinearTermsReadFromTheRowCopyAsFromTheColumns) {
  const std::size_t n = 6000;
  std::vector<uint16_t> c0(n), c1(n), c2(n), cat(n);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    c0[i] = static_cast<uint16_t>(i % 5);
    c1[i] = i % 13 == 0 ? kMissingBin : static_cast<uint16_t>((i * 7) % 11);
    c2[i] = i % 17 == 3 ? kMissingBin : static_cast<uint16_t>((i * 5) % 300);
    cat[i] = static_cast<uint16_t>(i % 3);
    y[i] = (i % 5 > 2 ? 1.0 : 0.0) + 0.1 * std::sin(static_cast<double>(i)) +
           0.002 * static_cast<double>((i * 5) % 300);
  }
  const BinnedData d = matrix_from_codes({c0, cat, c1, c2}, {0, 1, 0, 0});
  for (const char* task : {"regression", "binary"}) {
    for (const bool quadratic : {false, true}) {
      SCOPED_TRACE(std::string(task) + (quadratic ? " with pairs" : ""));
      std::vector<std::vector<double>> results;
      for (const bool leaf_pairs : {false, true}) {
        OrvaneModel m = stump_model(2);
        m.trees.push_back(stump_model(3).trees[0]);
        m.task = task;
        m.learning_rate = 0.3;
        m.leaf_linear = true;
        m.leaf_quadratic = quadratic;
        if (leaf_pairs) {
          for (DecisionTree& t : m.trees) {
            t.leaf_pair_slopes.assign(t.n_nodes(), 0.0);
            t.leaf_pair_features.assign(2 * t.n_nodes(), 0);
            for (std::size_t k = 1; k < t.leaf_pair_features.size(); k += 2) {
              t.leaf_pair_features[k] = 2;
            }
          }
        }
        auto pool = make_pool(4);
        pool->install([&] { refine_trees(served_ensemble(m), end_pass_settings(m), d, y, n, 3); });
        results.push_back(refined_numbers(m));
      }
      ASSERT_EQ(results[1].size(), results[0].size());
      EXPECT_TRUE(testing_util::same_bits(results[1], results[0]));
      double slopes = 0.0;
      for (double v : results[0]) slopes += std::fabs(v);
      EXPECT_GT(slopes, 0.0);
    }
  }
}

// Rows of equal codes: the refinement finds their outputs, sigmoids and loss logarithms once
// per group, and a row whose start or margin differs from its group's first row's computes its
// own; with the logistic loss and one start per group it keeps each group's scores once. The
// refined trees and the ensemble sums must be those of the call without groups, in every bit:
// the squared, logistic and Poisson losses, with and without leaf terms, with and without starts
// that differ within a group, with labels between 0 and 1 among the binary ones, over one pass
// and over two (the row sample) on four threads.
TEST(RefineTreesTest, GroupedRowsRefineAsUngroupedRows) {
  const std::size_t n = 9000;
  std::vector<uint16_t> c0(n), c1(n);
  std::vector<double> y(n), soft(n), start(n);
  for (std::size_t i = 0; i < n; ++i) {
    c0[i] = static_cast<uint16_t>(i % 5);
    c1[i] = i % 29 == 0 ? kMissingBin : static_cast<uint16_t>((i * 7) % 11);
    y[i] = (i * 2654435761u) % 7 < 3 ? 1.0 : 0.0;
    soft[i] = i % 37 == 5 ? 0.25 : y[i];
    start[i] = i % 4 == 0 ? 0.25 : -0.5;
  }
  const BinnedData d = matrix_from_codes({c0, c1});
  struct Case {
    const char* task;
    bool soft_labels;
    uint64_t passes;
    bool first_tree_sampled = false;  // the first tree's growing rows are left out of its refit
  };
  const Case cases[] = {{"regression", false, 2},   {"binary", false, 2},
                        {"binary", false, 1},       {"binary", true, 2},
                        {"binary", false, 1, true}, {"poisson", false, 2}};
  // Every third row grew the first tree.
  std::vector<uint64_t> grown((n + 63) / 64, 0);
  for (std::size_t i = 0; i < n; i += 3) grown[i / 64] |= uint64_t{1} << (i % 64);
  for (const Case& c : cases) {
    const char* task = c.task;
    const std::span<const double> labels = c.soft_labels ? soft : y;
    for (const bool linear : {false, true}) {
      for (const bool with_start : {false, true}) {
        SCOPED_TRACE(std::string(task) + (c.soft_labels ? " soft" : "") + " passes " +
                     std::to_string(c.passes) + (linear ? " linear" : "") +
                     (with_start ? " start" : "") + (c.first_tree_sampled ? " sampled" : ""));
        std::vector<std::vector<double>> results;
        for (const bool grouped : {false, true}) {
          OrvaneModel m = stump_model(2);
          m.trees.push_back(stump_model(4).trees[0]);
          m.task = task;
          m.learning_rate = 0.3;
          m.leaf_linear = linear;
          if (c.first_tree_sampled) m.tree_in_sample = {grown};
          RefineLeafCache known;
          if (grouped) {
            known.groups = group_equal_rows(d);
            ASSERT_TRUE(known.groups.active());
          }
          std::vector<double> sums(n);
          auto pool = make_pool(4);
          pool->install([&] {
            refine_trees(served_ensemble(m), end_pass_settings(m), d, labels, n, c.passes,
                         {sums, &known,
                          with_start ? std::span<const double>(start) : std::span<const double>()});
          });
          results.push_back(refined_numbers(m));
          results.back().insert(results.back().end(), sums.begin(), sums.end());
        }
        ASSERT_EQ(results[1].size(), results[0].size());
        EXPECT_TRUE(testing_util::same_bits(results[1], results[0]));
      }
    }
  }
}

TEST(RowGroupsTest, RowsShareAGroupExactlyWhenAllTheirCodesAgree) {
  const std::size_t n = 60;
  std::vector<uint16_t> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = static_cast<uint16_t>(i % 3);
    b[i] = i % 7 == 0 ? kMissingBin : static_cast<uint16_t>((i / 3) % 2);
  }
  const RowGroups groups = group_equal_rows(matrix_from_codes({a, b}));
  ASSERT_TRUE(groups.active());
  ASSERT_EQ(groups.group_of.size(), n);
  for (std::size_t g = 0; g < groups.firsts.size(); ++g) {
    EXPECT_EQ(groups.group_of[groups.firsts[g]], g);
    if (g > 0) {
      EXPECT_LT(groups.firsts[g - 1], groups.firsts[g]);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_LE(groups.firsts[groups.group_of[i]], i);
    for (std::size_t j = 0; j < n; ++j) {
      const bool same_codes = a[i] == a[j] && b[i] == b[j];
      EXPECT_EQ(groups.group_of[i] == groups.group_of[j], same_codes) << i << " " << j;
    }
  }
  // Fewer than kMinRowsPerGroup rows a group on average: no groups.
  std::vector<uint16_t> distinct(n);
  for (std::size_t i = 0; i < n; ++i) distinct[i] = static_cast<uint16_t>(i / 2);
  EXPECT_FALSE(group_equal_rows(matrix_from_codes({distinct})).active());
}

}  // namespace
}  // namespace orvane
