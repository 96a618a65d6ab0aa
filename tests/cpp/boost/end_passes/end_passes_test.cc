#include "boost/end_passes/end_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "boost/end_passes/ensemble_refinement.h"
#include "boost/objectives/objectives.h"
#include "boost/refit/refit_guard.h"
#include "boost/rounds/grower_dispatch.h"
#include "boost/settings/model_settings.h"
#include "grow/leaves/leaf_splits.h"
#include "platform/rng.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using boost_testing::expect_same_ensemble;
using boost_testing::growers_with;
using boost_testing::make_training_set;
using boost_testing::same_bits;
using boost_testing::stump_grower;
using boost_testing::training_inputs;
using boost_testing::TrainingSet;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(EndPassesTest, CollapseThreshold) {
  struct Case {
    double gamma, pessimism, expected;
  };
  for (const Case& c : std::vector<Case>{{0.0, 0.0, 0.75},
                                         {0.0, 1.0, 4.0},
                                         {1.0, 0.0, 1.75},
                                         {-3.0, 0.0, 0.75},
                                         {kNaN, 0.0, 0.75},
                                         {0.0, kNaN, 4.0},
                                         {kInf, 0.0, 4.0}}) {
    EXPECT_EQ(collapse_threshold(c.gamma, c.pessimism), c.expected)
        << c.gamma << " " << c.pessimism;
  }
}

TEST(EndPassesTest, LeafLinearMargin) {
  OrvaneModel m;
  m.task = "binary";
  std::vector<double> labels(100, 0.0);
  for (int i = 0; i < 40; ++i) labels[i] = 1.0;
  for (const char* metric : {"AUC", "roc_auc", "1-AUC", "auc"}) {
    m.eval_metric = metric;
    EXPECT_EQ(leaf_linear_margin(make_fit_plan(m), labels, 0.3), 1.0 / 2400.0) << metric;
  }
  m.eval_metric = "logloss";
  EXPECT_EQ(leaf_linear_margin(make_fit_plan(m), labels, -2.0), 0.001);
  EXPECT_EQ(leaf_linear_margin(make_fit_plan(m), labels, 0.0), 0.0005 * 1e-12);
  m.task = "regression";
  m.eval_metric = "auc";
  EXPECT_EQ(leaf_linear_margin(make_fit_plan(m), labels, 2.0), 0.001);
  m.task = "binary";
  EXPECT_EQ(leaf_linear_margin(make_fit_plan(m), std::vector<double>(5, 1.0), 2.0),
            1.0);  // no negatives
}

TEST(EndPassesTest, LinearTermsComeBackOnlyWhenTheyHelpByTheMargin) {
  struct Case {
    const char* name;
    double with_terms, without;
    bool back;
  };
  // Loss 1 with the terms; the margin of 0.05 % of the loss without them.
  for (const Case& c : std::vector<Case>{{"rise under 0.05 %", 1.0, 1.0004, false},
                                         {"rise over 0.05 %", 1.0, 1.001, true},
                                         {"no rise", 1.0, 0.9, false},
                                         {"infinite without", 1.0, kInf, true},
                                         {"NaN without", 1.0, kNaN, true}}) {
    const double margin = 0.0005 * std::max(std::abs(c.without), 1e-12);
    EXPECT_EQ(leaf_linear_terms_help(c.with_terms, c.without, margin), c.back) << c.name;
  }
}

// An ensemble of four stumps on 6000 rows, enough for the row loops of the passes to run on the
// pool. Only the end passes' options differ between the fits of one task, so the rounds are the
// same whatever those options are.
OrvaneModel fitted(TrainingSet& t, const std::string& task, double huber_delta,
                   uint64_t n_leaf_splits, uint64_t n_refine) {
  OrvaneModel m;
  m.task = task;
  m.huber_delta = huber_delta;
  m.n_leaf_splits = n_leaf_splits;
  m.n_refine = n_refine;
  const Status s = train_boosting_rounds_with(m, training_inputs(t, 4), growers_with(stump_grower));
  EXPECT_TRUE(s.is_ok()) << s.message();
  return m;
}

// The ensemble's margins row by row: base_score + step x the sum of the trees' binned outputs.
std::vector<double> margins_by_hand(const OrvaneModel& m, const BinnedData& d) {
  const double step = m.learning_rate * m.multiclass_tree_lr_scale;
  std::vector<double> f(d.n_rows);
  for (std::size_t i = 0; i < d.n_rows; ++i) {
    double sum = 0.0;
    for (const DecisionTree& t : m.trees) sum += predict_row_binned(t, d, i);
    f[i] = m.base_score + step * sum;
  }
  return f;
}

// Puts `before` back into tree k when the tree as it now is gives a training loss above `limit`
// (NaN: above the loss with `before`).
void keep_unless_the_loss_rises(OrvaneModel& m, std::size_t k, const DecisionTree& before,
                                const BinnedData& d, std::span<const double> y,
                                double limit = kNaN) {
  const double now = refit_loss_sum(task_of(m.task), y, margins_by_hand(m, d));
  DecisionTree changed = m.trees[k];
  m.trees[k] = before;
  const double old =
      std::isnan(limit) ? refit_loss_sum(task_of(m.task), y, margins_by_hand(m, d)) : limit;
  if (now <= old) m.trees[k] = std::move(changed);
}

// One extra leaf-split pass written out row by row on one thread: the sums of every row from
// base_score, then each tree in turn split on the squared-error residuals (residual mode) or on
// the objective's gradients (gradient mode) of the ensemble without it; a split that raises the
// training loss is undone.
void leaf_split_pass_by_hand(OrvaneModel& m, const BinnedData& d, std::span<const double> y,
                             bool residual_mode) {
  const std::size_t n = d.n_rows;
  const double step = m.learning_rate * m.multiclass_tree_lr_scale;
  std::vector<double> f(n), g(n), h(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (const DecisionTree& t : m.trees) sum += predict_row_binned(t, d, i);
    f[i] = m.base_score + step * sum;
    if (residual_mode) f[i] -= y[i];
  }
  for (std::size_t k = 0; k < m.trees.size(); ++k) {
    DecisionTree& tree = m.trees[k];
    const DecisionTree before = tree;
    std::vector<std::vector<uint32_t>> rows(tree.n_nodes());
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t leaf = find_leaf_binned(tree, d, i);
      rows[leaf].push_back(static_cast<uint32_t>(i));
      v[i] = tree.values[leaf];
      if (residual_mode) {
        g[i] = f[i] - step * v[i];
        h[i] = 1.0;
      } else {
        f[i] -= step * v[i];
      }
    }
    if (!residual_mode) compute_gradients(objective_settings(m), y, f, g, h);
    uint64_t n_split = split_leaves_further(tree, d, g, h, rows,
                                            {.lambda = m.lambda_reg,
                                             .min_child_weight = m.min_child_weight,
                                             .cat_smooth = m.cat_smooth});
    if (n_split > 0) {
      keep_unless_the_loss_rises(m, k, before, d, y);
      if (m.trees[k].n_nodes() == before.n_nodes()) n_split = 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double now = tree.values[find_leaf_binned(tree, d, i)];
      if (!residual_mode) {
        f[i] += step * now;
      } else if (n_split > 0) {
        f[i] += step * (now - v[i]);
      }
    }
  }
}

enum class Step { kResidualSplit, kGradientSplit, kRefineOnce, kRefineThree, kCollapse };

// The end-of-training pieces called by hand, in the given order. A collapse is kept while the
// training loss stays at or below the loss before the latest refinement.
void run_steps(OrvaneModel& m, const TrainingSet& t, const std::vector<Step>& steps) {
  double limit = kNaN;
  for (const Step s : steps) {
    if (s == Step::kRefineOnce || s == Step::kRefineThree) {
      limit = refit_loss_sum(task_of(m.task), t.y, margins_by_hand(m, t.binned));
    }
    switch (s) {
      case Step::kResidualSplit:
      case Step::kGradientSplit:
        leaf_split_pass_by_hand(m, t.binned, t.y, s == Step::kResidualSplit);
        break;
      case Step::kRefineOnce:
      case Step::kRefineThree:
        refine_trees(served_ensemble(m), end_pass_settings(m), t.binned, t.y, t.n_rows,
                     s == Step::kRefineOnce ? 1 : 3);
        break;
      case Step::kCollapse:
        for (std::size_t k = 0; k < m.trees.size(); ++k) {
          const DecisionTree before = m.trees[k];
          sibling_split_is_insignificant(m.trees[k], 0, std::max(m.lambda_reg, 1e-12),
                                         collapse_threshold(m.gamma, m.split_pessimism));
          keep_unless_the_loss_rises(m, k, before, t.binned, t.y, limit);
        }
        break;
    }
  }
}

bool same_ensemble(const OrvaneModel& a, const OrvaneModel& b) {
  if (a.trees.size() != b.trees.size()) return false;
  for (std::size_t k = 0; k < a.trees.size(); ++k) {
    const DecisionTree& x = a.trees[k];
    const DecisionTree& y = b.trees[k];
    if (x.split_features != y.split_features || x.split_bins != y.split_bins ||
        x.left_children != y.left_children || x.right_children != y.right_children ||
        x.node_count != y.node_count || !same_bits(x.values, y.values) ||
        !same_bits(x.node_h_sum, y.node_h_sum)) {
      return false;
    }
  }
  return true;
}

TEST(EndPassesTest, TwoLeafSplitPassesEachRefinedThenThreeRefinementsAndTheCollapse) {
  // A hinge on x0 with faint noise: most extra splits follow the slope and stay, and a split
  // that only fits the noise is small enough to collapse.
  TrainingSet t = make_training_set(6000, "regression", 7);
  Rng rng(3);
  for (std::size_t i = 0; i < t.n_rows; ++i) {
    t.y[i] = std::max(t.x[i * t.n_features], 0.0) + 0.01 * (rng.next_f64() - 0.5);
  }
  using enum Step;
  const std::vector<Step> order = {kResidualSplit, kRefineOnce,  kResidualSplit,
                                   kRefineOnce,    kRefineThree, kCollapse};
  OrvaneModel expected = fitted(t, "regression", 0.0, 0, 0);
  auto all_nodes = [](const OrvaneModel& m) {
    std::size_t nodes = 0;
    for (const DecisionTree& tree : m.trees) nodes += tree.n_nodes();
    return nodes;
  };
  const std::size_t nodes_before = all_nodes(expected);
  run_steps(expected, t, order);
  // The first stump's own split would raise the loss (its new leaves are fitted on what the
  // later stumps left) and is undone; the later stumps' splits stay.
  ASSERT_GT(all_nodes(expected), nodes_before);

  // The fixture tells the order apart from its near misses.
  struct Miss {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Miss> misses = {
      {"one split pass", {kResidualSplit, kRefineOnce, kRefineThree, kCollapse}},
      {"one refinement after both split passes",
       {kResidualSplit, kResidualSplit, kRefineOnce, kRefineThree, kCollapse}},
      {"no refinement in the split passes",
       {kResidualSplit, kResidualSplit, kRefineThree, kCollapse}},
      {"three single refinement passes",
       {kResidualSplit, kRefineOnce, kResidualSplit, kRefineOnce, kRefineOnce, kRefineOnce,
        kRefineOnce, kCollapse}},
      // No collapse keeps the loss at or below the one before the refinement on this fixture, so
      // the misses that leave out or move the collapse give the same ensemble; the collapse's
      // own rule is tested in CollapseIsKeptOnlyWithinTheLossBeforeTheRefinement.
  };
  for (const Miss& miss : misses) {
    OrvaneModel other = fitted(t, "regression", 0.0, 0, 0);
    run_steps(other, t, miss.steps);
    EXPECT_FALSE(same_ensemble(other, expected)) << miss.name;
  }

  // The loop's end of training, and the passes called directly, at any thread count.
  testing_util::for_each_thread_count([&] {
    expect_same_ensemble(fitted(t, "regression", 0.0, 2, 3), expected);
    OrvaneModel direct = fitted(t, "regression", 0.0, 0, 0);
    direct.n_leaf_splits = 2;
    direct.n_refine = 3;
    run_leaf_split_and_refinement_passes(served_ensemble(direct), end_pass_settings(direct),
                                         t.binned, t.y);
    expect_same_ensemble(direct, expected);
  });
}

// The passes refit on the margins the model serves: a row's start is the fit's initial score
// (or vertical prior margin) when one is handed in, and every tree enters with its tree weight.
// Starts of the same value everywhere refit exactly as that base_score does, unit tree weights
// as no weights, and starts or weights that differ from those give other trees: a pass that left
// them out would refit toward an offset the served model already holds.
TEST(EndPassesTest, PassesRefitOnTheServedStartsAndTreeWeights) {
  TrainingSet t = make_training_set(3000, "regression", 11);
  for (const char* task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    if (std::string(task) == "binary") {
      for (double& y : t.y) y = y > 0.0 ? 1.0 : 0.0;
    }
    const OrvaneModel base = fitted(t, task, 0.0, 0, 0);
    auto passes = [&](double base_score, std::span<const double> start,
                      std::vector<double> weights) {
      OrvaneModel m = fitted(t, task, 0.0, 0, 0);
      m.base_score = base_score;
      m.dart_tree_weights = std::move(weights);
      m.n_leaf_splits = 1;
      m.n_refine = 2;
      run_leaf_split_and_refinement_passes(served_ensemble(m), end_pass_settings(m), t.binned, t.y,
                                           start);
      return m;
    };
    const double shifted = base.base_score + 0.75;
    const std::vector<double> starts(t.n_rows, shifted);
    const OrvaneModel by_base = passes(shifted, {}, {});
    const OrvaneModel by_start = passes(base.base_score, starts, {});
    ASSERT_EQ(by_base.trees.size(), by_start.trees.size());
    for (std::size_t k = 0; k < by_base.trees.size(); ++k) {
      testing_util::expect_same_tree(by_base.trees[k], by_start.trees[k]);
    }
    const OrvaneModel unweighted = passes(base.base_score, {}, {});
    const OrvaneModel unit =
        passes(base.base_score, {}, std::vector<double>(base.trees.size(), 1.0));
    for (std::size_t k = 0; k < unit.trees.size(); ++k) {
      testing_util::expect_same_tree(unweighted.trees[k], unit.trees[k]);
    }
    const OrvaneModel halved =
        passes(base.base_score, {}, std::vector<double>(base.trees.size(), 0.5));
    EXPECT_FALSE(same_ensemble(halved, unit));
    EXPECT_FALSE(same_ensemble(by_start, unweighted));
  }
}

TEST(EndPassesTest, CollapseIsKeptOnlyWithinTheLossBeforeTheRefinement) {
  TrainingSet t = make_training_set(6000, "regression", 7);
  for (std::size_t i = 0; i < t.n_rows; ++i) t.y[i] = std::max(t.x[i * t.n_features], 0.0);
  // The first stump's two leaves a hair apart: their split is insignificant, and merging them
  // moves every row's margin a little.
  auto near_split = [&] {
    OrvaneModel m = fitted(t, "regression", 0.0, 0, 0);
    DecisionTree& stump = m.trees[0];
    EXPECT_FALSE(stump.is_leaf(0));
    stump.values[stump.left_children[0]] = 0.5;
    stump.values[stump.right_children[0]] = 0.5 + 1e-3;
    return m;
  };
  const OrvaneModel near = near_split();
  const double loss = refit_loss_sum(Task::kRegression, t.y, margins_by_hand(near, t.binned));

  OrvaneModel kept = near_split();
  collapse_splits_within_loss(served_ensemble(kept), end_pass_settings(kept), t.binned, t.y, kInf);
  EXPECT_TRUE(kept.trees[0].is_leaf(0));
  const double merged = refit_loss_sum(Task::kRegression, t.y, margins_by_hand(kept, t.binned));
  ASSERT_NE(merged, loss);

  // A limit below the merged ensemble's loss keeps the split, one above it lets it go (the
  // margin covers the rounding of the two ways of summing the margins).
  const double gap = 1e-9 * std::abs(merged);
  OrvaneModel below = near_split();
  collapse_splits_within_loss(served_ensemble(below), end_pass_settings(below), t.binned, t.y,
                              merged - gap);
  EXPECT_FALSE(below.trees[0].is_leaf(0));
  EXPECT_TRUE(same_ensemble(below, near));
  OrvaneModel at = near_split();
  collapse_splits_within_loss(served_ensemble(at), end_pass_settings(at), t.binned, t.y,
                              merged + gap);
  EXPECT_TRUE(at.trees[0].is_leaf(0));
}

// Stumps split twice more and refitted with linear leaves: trees of several levels whose leaves
// carry ramp slopes, on `rows` rows.
OrvaneModel linear_leaf_trees(TrainingSet& t) {
  OrvaneModel m = fitted(t, "regression", 0.0, 0, 0);
  m.leaf_linear = true;
  m.n_leaf_splits = 2;
  run_leaf_split_and_refinement_passes(served_ensemble(m), end_pass_settings(m), t.binned, t.y);
  return m;
}

// The ensemble sums walk the trees block by block of rows; each row must still add its trees'
// outputs (leaf terms included) in tree order, on a single block loop below the parallel row
// count (with several blocks in it) and on the pool above it.
TEST(EndPassesTest, EnsembleSumsAddEachRowsTreesInTreeOrder) {
  for (const std::size_t rows : {std::size_t{1000}, std::size_t{4999}, std::size_t{6000}}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    TrainingSet t = make_training_set(rows, "regression", 5);
    OrvaneModel m = linear_leaf_trees(t);
    ASSERT_FALSE(m.trees[1].ramp_slopes.empty());
    const std::vector<double> expected = margins_by_hand(m, t.binned);
    testing_util::for_each_thread_count([&] {
      std::vector<double> got(t.n_rows);
      ensemble_sum_rows(served_ensemble(m), {}, t.binned, got);
      EXPECT_TRUE(same_bits(got, expected));
    });
  }
}

// The collapse reads the rows' known leaves, and then walks only the rows under a collapsed
// split: it must keep and undo exactly the collapses of the walk over every row, including when
// a leaf the collapse leaves in place gives some rows an output that is not finite.
TEST(EndPassesTest, CollapseFromKnownLeavesMatchesTheWalkOverEveryRow) {
  TrainingSet t = make_training_set(6000, "regression", 9);
  // Per tree, a split whose two children are leaves, given two equal values: an insignificant
  // split whose collapse moves only that split's rows.
  auto near_leaves = [&](bool infinite_elsewhere) {
    OrvaneModel m = linear_leaf_trees(t);
    for (DecisionTree& tree : m.trees) {
      for (std::size_t node = 0; node < tree.n_nodes(); ++node) {
        if (tree.is_leaf(node)) continue;
        const std::size_t l = tree.left_children[node];
        const std::size_t r = tree.right_children[node];
        if (!tree.is_leaf(l) || !tree.is_leaf(r)) continue;
        tree.values[r] = tree.values[l];
        break;
      }
    }
    if (infinite_elsewhere) {
      // A ramp slope of infinity on a leaf of the first tree that the collapse keeps.
      DecisionTree& tree = m.trees[0];
      for (std::size_t node = tree.n_nodes(); node-- > 0;) {
        if (!tree.is_leaf(node) || node == 0) continue;
        tree.ramp_slopes[node * tree.ramp_k] = std::numeric_limits<double>::infinity();
        break;
      }
    }
    return m;
  };
  for (const bool infinite : {false, true}) {
    const OrvaneModel start = near_leaves(infinite);
    const double loss = refit_loss_sum(Task::kRegression, t.y, margins_by_hand(start, t.binned));
    for (const double limit : {kInf, loss, std::nextafter(loss, 0.0)}) {
      SCOPED_TRACE(std::string(infinite ? "an infinite slope, " : "") + "limit " +
                   std::to_string(limit));
      OrvaneModel expected = near_leaves(infinite);
      collapse_splits_within_loss(served_ensemble(expected), end_pass_settings(expected), t.binned,
                                  t.y, limit);
      if (limit == kInf) {
        EXPECT_FALSE(same_ensemble(expected, start));
      }
      RefineLeafCache known;
      for (std::size_t k = 0; k < start.trees.size(); ++k) {
        std::vector<std::size_t> leaf(t.n_rows);
        leaf_index_rows(start.trees, k, t.binned, leaf);
        known.leaves.emplace_back(leaf.begin(), leaf.end());
      }
      testing_util::for_each_thread_count([&] {
        OrvaneModel got = near_leaves(infinite);
        collapse_splits_within_loss(served_ensemble(got), end_pass_settings(got), t.binned, t.y,
                                    limit, {{}, {}, &known});
        expect_same_ensemble(got, expected);
      });
    }
  }
}

// Without leaf-split passes the walk that forms the sums before the refinement hands it the
// trees' leaves: the refinement and the collapse must give what they give when called by hand,
// with and without linear leaves.
TEST(EndPassesTest, RefinementAloneMatchesTheStepsByHand) {
  for (const char* task : {"regression", "binary"}) {
    for (const bool linear : {false, true}) {
      SCOPED_TRACE(std::string(task) + (linear ? " with linear leaves" : ""));
      TrainingSet t = make_training_set(6000, task, 13);
      OrvaneModel expected = fitted(t, task, 0.0, 0, 0);
      expected.leaf_linear = linear;
      run_steps(expected, t, {Step::kRefineThree, Step::kCollapse});
      testing_util::for_each_thread_count([&] {
        OrvaneModel got = fitted(t, task, 0.0, 0, 0);
        got.leaf_linear = linear;
        got.n_refine = 3;
        run_leaf_split_and_refinement_passes(served_ensemble(got), end_pass_settings(got), t.binned,
                                             t.y);
        expect_same_ensemble(got, expected);
      });
    }
  }
}

TEST(EndPassesTest, LeafSplitModeFollowsTheTaskAndHuberDelta) {
  struct Case {
    const char* task;
    double huber_delta;
    bool residual_mode;
    bool modes_differ;  // whether the other mode gives other trees on this fixture
  };
  const std::vector<Case> cases = {{"regression", 1.5, false, true},
                                   {"regression", 0.0, true, false},
                                   {"regression", -1.0, true, false},
                                   {"binary", 0.0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.task) + " huber_delta " + std::to_string(c.huber_delta));
    TrainingSet t = make_training_set(6000, c.task, 11);
    OrvaneModel got = fitted(t, c.task, c.huber_delta, 1, 0);
    const Step mode = c.residual_mode ? Step::kResidualSplit : Step::kGradientSplit;
    const Step other = c.residual_mode ? Step::kGradientSplit : Step::kResidualSplit;
    OrvaneModel expected = fitted(t, c.task, c.huber_delta, 0, 0);
    std::vector<std::size_t> nodes_before;
    for (const DecisionTree& tree : expected.trees) nodes_before.push_back(tree.n_nodes());
    run_steps(expected, t, {mode, Step::kRefineOnce});
    ASSERT_GT(expected.trees[0].n_nodes(), nodes_before[0]);
    expect_same_ensemble(got, expected);
    if (c.modes_differ) {
      OrvaneModel by_other_mode = fitted(t, c.task, c.huber_delta, 0, 0);
      run_steps(by_other_mode, t, {other, Step::kRefineOnce});
      EXPECT_FALSE(same_ensemble(by_other_mode, expected));
    }
    // The new leaves carry the hessian sums they were split on: one per row in residual mode,
    // less where Huber caps a large residual's gradient or for the logistic loss.
    ASSERT_EQ(got.trees.size(), nodes_before.size());
    bool unit_hessians = true;
    for (std::size_t j = 0; j < got.trees.size(); ++j) {
      const DecisionTree& tree = got.trees[j];
      for (std::size_t k = nodes_before[j]; k < tree.n_nodes(); ++k) {
        unit_hessians = unit_hessians && tree.node_h_sum[k] == tree.node_count[k];
      }
    }
    EXPECT_EQ(unit_hessians, c.residual_mode);
  }
}

}  // namespace
}  // namespace orvane
