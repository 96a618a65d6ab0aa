// The round's schedules, gradient shaping, DART and periodic refit inside the boosting loop.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "boost/loop/boosting_loop.h"
#include "boost/modes/dart.h"
#include "boost/rounds/mode_steps.h"
#include "boost/settings/model_settings.h"
#include "grow/leaves/leaf_refit.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using boost_testing::eval_of_training_rows;
using boost_testing::expect_same_ensemble;
using boost_testing::growers_with;
using boost_testing::make_training_set;
using boost_testing::recorded_calls;
using boost_testing::recording_grower;
using boost_testing::same_bits;
using boost_testing::stump_grower;
using boost_testing::training_inputs;
using boost_testing::TrainingSet;

Status fit(OrvaneModel& m, TrainingSet& t, uint64_t n_rounds, const BinnedEvalSet* eval = nullptr,
           GrowerFn grower = stump_grower) {
  BoostingInputs in = training_inputs(t, n_rounds, eval);
  return train_boosting_rounds_with(m, in, growers_with(grower));
}

using boost_testing::split_tree;

TEST(DartTest, WeightsOfNewTreesAreTheDroppedSumOverKPlusOne) {
  EXPECT_EQ(dart_new_tree_weight(0, 0.0), 1.0);
  EXPECT_EQ(dart_new_tree_weight(3, 3.0), 0.75);
  EXPECT_DOUBLE_EQ(dart_new_tree_weight(3, 2.4), 0.6);
  Rng rng(5);
  const Rng before = rng;
  EXPECT_TRUE(draw_dropped_trees(rng, 0, 0.5).empty());
  Rng same = before;
  EXPECT_EQ(rng.next_u64(), same.next_u64());  // no tree, no draw
  EXPECT_EQ(draw_dropped_trees(rng, 4, 1.0), (std::vector<uint64_t>{0, 1, 2, 3}));
}

// The cached outputs, added and subtracted in row blocks, equal serial loops over walks.
TEST(DartTest, CachedOutputKernelsEqualSerialLoops) {
  for (std::size_t n : {4095u, 4096u}) {
    TrainingSet t = make_training_set(n, "regression", 3);
    DecisionTree leaf_tree = split_tree(-0.0, 0.75);
    DecisionTree terms_tree = split_tree(0.5, -1.25);
    terms_tree.ramp_k = 1;
    terms_tree.ramp_features = {kNoFeature, 1, 1};
    terms_tree.ramp_slopes = {0.0, 0.01, -0.02};
    for (const DecisionTree* tree : {&leaf_tree, &terms_tree}) {
      std::vector<double> serial(n, 0.25);
      for (std::size_t i = 0; i < n; ++i) {
        serial[i] = serial[i] - 0.3 * predict_row_binned(*tree, t.binned, i);
        serial[i] = serial[i] + 0.1 * predict_row_binned(*tree, t.binned, i);
      }
      testing_util::for_each_thread_count(
          [&] {
            std::vector<double> s(n, 0.25);
            const DartCacheEntry e = dart_cache_entry(*tree, t.binned);
            EXPECT_EQ(e.short_leaves.empty(), tree == &terms_tree);
            EXPECT_TRUE(e.leaves.empty());
            subtract_cached_output(s, *tree, e, 0.3);
            add_cached_output(s, *tree, e, 0.1);
            EXPECT_TRUE(same_bits(s, serial)) << n;
          },
          {1, 8});
    }
  }
}

// Rate 1 drops every earlier tree: three trees of weight 1 give the new tree 0.75 and keep 0.75
// each; the training scores lose the dropped trees and get them back at their new weight.
TEST(DartTest, DropAndRenormaliseMoveWeightsAndTrainingScores) {
  TrainingSet t = make_training_set(64, "regression", 4);
  OrvaneModel m;
  m.dart_rate = 1.0;
  m.learning_rate = 0.5;
  BoostingInputs in;
  in.binned = &t.binned;
  in.labels = t.y;
  in.n_rounds = 4;
  BoostingState st;
  st.facts.n_rows = t.n_rows;
  st.facts.n_rounds = 4;
  st.round.index = 3;
  st.rng = Rng(1);
  st.buf.grad.assign(t.n_rows, 0.0);
  st.buf.hess.assign(t.n_rows, 0.0);
  st.buf.train_scores.assign(t.n_rows, 1.0);
  for (int j = 0; j < 3; ++j) {
    m.trees.push_back(split_tree(0.1 * (j + 1), -0.2 * (j + 1)));
    m.dart_tree_weights.push_back(1.0);
    st.dart.cache.push_back(dart_cache_entry(m.trees.back(), t.binned));
    for (std::size_t i = 0; i < t.n_rows; ++i) {
      st.buf.train_scores[i] += 0.5 * predict_row_binned(m.trees.back(), t.binned, i);
    }
  }
  drop_dart_trees(round_step_settings(m).modes, {m.trees, m.dart_tree_weights},
                  objective_settings(m), in, st.rng, st.buf, st.dart);
  EXPECT_EQ(st.dart.dropped_trees, 3u);
  EXPECT_EQ(st.dart.dropped_weight, 3.0);
  EXPECT_EQ(dart_new_tree_weight(st.dart.dropped_trees, st.dart.dropped_weight), 0.75);
  for (std::size_t i = 0; i < t.n_rows; ++i) {
    EXPECT_NEAR(st.buf.train_scores[i], 1.0, 1e-12);
    EXPECT_EQ(st.buf.grad[i], st.buf.train_scores[i] - t.y[i]);  // recomputed at the reduced scores
  }
  m.trees.push_back(split_tree(0.0, 0.0));
  m.dart_tree_weights.push_back(0.75);
  renormalise_dart_trees(round_step_settings(m).modes, {m.trees, m.dart_tree_weights},
                         st.buf.train_scores, nullptr, {}, st.dart);
  EXPECT_EQ(m.dart_tree_weights, (std::vector<double>{0.75, 0.75, 0.75, 0.75}));
  for (std::size_t i = 0; i < t.n_rows; ++i) {
    double expected = 1.0;
    for (int j = 0; j < 3; ++j)
      expected += 0.5 * 0.75 * predict_row_binned(m.trees[j], t.binned, i);
    EXPECT_NEAR(st.buf.train_scores[i], expected, 1e-12);
  }
}

TEST(DartTest, FirstRoundWeighsOneAndTheDrawsMoveLaterSamples) {
  TrainingSet t = make_training_set(300, "regression", 5);
  OrvaneModel m;
  m.dart_rate = 0.3;
  m.subsample_rate = 0.5;
  m.seed = 9;
  ASSERT_TRUE(fit(m, t, 1).is_ok());
  EXPECT_EQ(m.dart_tree_weights, std::vector<double>{1.0});
  // A rate too small to drop anything still draws once per tree.
  std::vector<std::vector<uint32_t>> rows;
  for (double rate : {0.0, 1e-12}) {
    OrvaneModel d;
    d.dart_rate = rate;
    d.subsample_rate = 0.5;
    d.seed = 9;
    recorded_calls().clear();
    ASSERT_TRUE(fit(d, t, 3, nullptr, recording_grower).is_ok());
    EXPECT_EQ(d.dart_tree_weights, std::vector<double>(3, 1.0));
    rows.push_back(recorded_calls()[2].rows);
  }
  EXPECT_NE(rows[0], rows[1]);
}

// The refit takes each tree out with the weight it stands in the scores with and puts it back
// with its new leaves: the scores stay the model's outputs.
TEST(PeriodicRefitTest, TrainingScoresFollowTheRefitTreesAndTheirWeights) {
  TrainingSet t = make_training_set(200, "regression", 6);
  OrvaneModel m;
  m.refine_every = 2;
  m.learning_rate = 0.3;
  m.lambda_reg = 1.0;
  BoostingInputs in;
  in.binned = &t.binned;
  in.labels = t.y;
  in.n_rounds = 2;
  BoostingState st;
  st.facts.n_rows = t.n_rows;
  st.facts.n_rounds = 2;
  st.round.index = 1;
  st.round.objective = objective_settings(m);
  st.setup.steps = round_step_settings(m);
  st.buf.grad.assign(t.n_rows, 0.0);
  st.buf.hess.assign(t.n_rows, 0.0);
  st.buf.all_rows.resize(t.n_rows);
  for (std::size_t i = 0; i < t.n_rows; ++i) st.buf.all_rows[i] = static_cast<uint32_t>(i);
  st.buf.train_scores.assign(t.n_rows, 0.5);
  const std::vector<double> weights{0.5, 1.0};
  for (int j = 0; j < 2; ++j) {
    m.trees.push_back(split_tree(0.4 * (j + 1), -0.3));
    m.dart_tree_weights.push_back(weights[j]);
    for (std::size_t i = 0; i < t.n_rows; ++i) {
      st.buf.train_scores[i] += 0.3 * weights[j] * predict_row_binned(m.trees.back(), t.binned, i);
    }
  }
  const std::vector<double> before = m.trees[0].values;
  // The step-scale rule before it has nothing to do: ordered boosting is off.
  apply_step_scale_rule(m.trees.size(), m.base_score, task_of(m.task), in.labels, st.ordered);
  refit_trees_periodically({m.trees, m.dart_tree_weights}, t.binned, in, st);
  EXPECT_NE(m.trees[0].values, before);
  for (std::size_t i = 0; i < t.n_rows; ++i) {
    double expected = 0.5;
    for (int j = 0; j < 2; ++j) {
      expected += 0.3 * weights[j] * predict_row_binned(m.trees[j], t.binned, i);
    }
    EXPECT_NEAR(st.buf.train_scores[i], expected, 1e-12);
  }
}

// The scores the refit leaves are the refit trees' outputs, whichever walk finds a tree's leaves
// (the compact one on row-major or feature-major codes, or the general one for a mask split)
// and however its outputs are read (per leaf, a negative zero among them, or with leaf terms),
// for losses whose refits are kept whole, halved or dropped, in one block of rows or many.
TEST(PeriodicRefitTest, ScoresFollowEveryKindOfRefitTree) {
  DecisionTree plain = split_tree(-0.0, 0.75);
  DecisionTree terms = split_tree(0.5, -1.25);
  terms.ramp_k = 1;
  terms.ramp_features = {kNoFeature, 1, 1};
  terms.ramp_slopes = {0.0, 0.01, -0.02};
  DecisionTree mask = split_tree(0.3, -0.2);
  mask.is_cat_split[0] = true;
  mask.cat_left_masks[0] = {0x5555555555555555ull};
  const std::vector<DecisionTree> trees = {plain, terms, mask, split_tree(2.0, -3.0), plain};
  const std::vector<double> weights = {1.0, 0.5, 1.0, 0.75, 1.0};
  for (const char* task : {"regression", "binary", "poisson"}) {
    for (const std::size_t n : {300u, 5000u}) {
      for (const bool row_major : {false, true}) {
        SCOPED_TRACE(std::string(task) + " " + std::to_string(n) + (row_major ? " row-major" : ""));
        TrainingSet t = make_training_set(n, task, 6);
        if (row_major) ensure_row_major_bins(t.binned);
        OrvaneModel m;
        m.task = task;
        m.refine_every = 1;
        m.learning_rate = 0.3;
        m.lambda_reg = 1.0;
        BoostingInputs in;
        in.binned = &t.binned;
        in.labels = t.y;
        BoostingState st;
        st.facts.n_rows = t.n_rows;
        st.plan = make_fit_plan(m);
        st.round.objective = objective_settings(m);
        st.setup.steps = round_step_settings(m);
        st.buf.grad.assign(t.n_rows, 0.0);
        st.buf.hess.assign(t.n_rows, 0.0);
        st.buf.all_rows.resize(t.n_rows);
        for (std::size_t i = 0; i < t.n_rows; ++i) st.buf.all_rows[i] = static_cast<uint32_t>(i);
        st.buf.train_scores.assign(t.n_rows, 0.1);
        m.trees = trees;
        m.dart_tree_weights = weights;
        for (std::size_t j = 0; j < trees.size(); ++j) {
          for (std::size_t i = 0; i < t.n_rows; ++i) {
            st.buf.train_scores[i] += 0.3 * weights[j] * predict_row_binned(trees[j], t.binned, i);
          }
        }
        // Two refit rounds: the second starts from the trees and scores the first left.
        for (int round = 0; round < 2; ++round)
          refit_trees_periodically({m.trees, m.dart_tree_weights}, t.binned, in, st);
        for (std::size_t i = 0; i < t.n_rows; ++i) {
          double expected = 0.1;
          for (std::size_t j = 0; j < trees.size(); ++j) {
            expected += 0.3 * weights[j] * predict_row_binned(m.trees[j], t.binned, i);
          }
          ASSERT_NEAR(st.buf.train_scores[i], expected, 1e-12) << "row " << i;
        }
      }
    }
  }
}

// Refits run after rounds refine_every, 2 x refine_every, ..., before those rounds' validation:
// each round's loss is that of the model a fit of that many rounds serves, refit leaves
// included. (Whole steps of trees grown on row samples: the refit on every row moves their
// leaves.)
TEST(PeriodicRefitTest, RefitsComeBeforeTheValidationOfTheirRound) {
  TrainingSet t = make_training_set(300, "regression", 7);
  const BinnedEvalSet eval = eval_of_training_rows(t);
  std::vector<OrvaneModel> fits;
  for (const auto& [every, rounds] :
       {std::pair<uint64_t, uint64_t>{0, 5}, {5, 4}, {5, 5}, {5, 9}, {5, 10}}) {
    OrvaneModel m;
    m.learning_rate = 1.0;
    m.subsample_rate = 0.5;
    m.refine_every = every;
    ASSERT_TRUE(fit(m, t, rounds, &eval).is_ok());
    fits.push_back(std::move(m));
  }
  const OrvaneModel& plain = fits[0];
  const OrvaneModel& four = fits[1];
  const OrvaneModel& five = fits[2];
  // No refit in four rounds; the fifth round's refit moves the trees and the fifth loss.
  EXPECT_TRUE(same_bits(four.trees[0].values, plain.trees[0].values));
  EXPECT_FALSE(same_bits(five.trees[0].values, plain.trees[0].values));
  for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(five.val_losses[r], plain.val_losses[r]) << r;
  EXPECT_NE(five.val_losses[4], plain.val_losses[4]);
  // The second refit comes after round 10, not 9: tree 5 (grown after the first) moves then,
  // and the tenth loss counts it.
  const OrvaneModel& nine = fits[3];
  const OrvaneModel& ten = fits[4];
  EXPECT_FALSE(same_bits(nine.trees[5].values, ten.trees[5].values));
  std::vector<double> first_nine = ten.val_losses;
  first_nine.pop_back();
  EXPECT_TRUE(same_bits(nine.val_losses, first_nine));
}

// A step whose option is off leaves the round's vectors and the state alone.
TEST(ShapingLoopTest, StepsWhoseOptionsAreOffDoNothing) {
  TrainingSet t = make_training_set(40, "regression", 11);
  OrvaneModel m;
  BoostingInputs in;
  in.binned = &t.binned;
  in.labels = t.y;
  BoostingState st;
  st.facts.n_rounds = 20;
  st.buf.grad.assign(t.y.begin(), t.y.end());
  st.buf.hess.assign(t.n_rows, 1.0);
  st.buf.train_scores.assign(t.n_rows, 0.0);
  const std::vector<double> grad(st.buf.grad.begin(), st.buf.grad.end());
  const Rng rng_before = st.rng;
  shape_round_gradients(gradient_shaping_settings(m, make_fit_plan(m)), m.trees, t.binned, 3,
                        st.buf, st.shaping);
  drop_dart_trees(round_step_settings(m).modes, {m.trees, m.dart_tree_weights},
                  objective_settings(m), in, st.rng, st.buf, st.dart);
  EXPECT_EQ(std::vector<double>(st.buf.grad.begin(), st.buf.grad.end()), grad);
  EXPECT_EQ(std::vector<double>(st.buf.hess.begin(), st.buf.hess.end()),
            std::vector<double>(t.n_rows, 1.0));
  EXPECT_TRUE(st.dart.dropped_list.empty());
  EXPECT_EQ(st.rng.next_u64(), Rng(rng_before).next_u64());
}

// The orthogonalisation walks earlier trees by their codes, so the scores get no column.
TEST(ShapingLoopTest, OrthogonalisationKeepsTheSelfScoreColumnOut) {
  OrvaneModel m;
  m.self_score_splits = true;
  EXPECT_TRUE(self_score_column_wanted(m, false));
  m.ortho_alpha = 0.5;
  EXPECT_FALSE(self_score_column_wanted(m, false));
}

struct LoopCase {
  const char* name;
  std::string task;
  void (*set)(OrvaneModel&);
};
const LoopCase kLoopCases[] = {
    {"phases and lambda", "regression",
     [](OrvaneModel& m) {
       m.phase_schedule = "0.5:1, 1:full";
       m.lambda_schedule = 2.0;
     }},
    {"binary schedules", "binary",
     [](OrvaneModel& m) {
       m.rank_mix_alpha = 0.3;
       m.rank_mix_start_frac = 0.5;
       m.binary_focus_gamma = 2.0;
       m.binary_focus_end_frac = 0.5;
     }},
    {"momentum, adam, clip", "regression",
     [](OrvaneModel& m) {
       m.grad_momentum = 0.5;
       m.adam_beta2 = 0.9;
       m.grad_clip = 0.5;
     }},
    {"dart", "binary", [](OrvaneModel& m) { m.dart_rate = 0.3; }},
    {"residual focus", "regression", [](OrvaneModel& m) { m.residual_focus_alpha = 1.0; }},
    {"residual focus structure and rank criterion", "binary",
     [](OrvaneModel& m) {
       m.residual_focus_alpha = 1.0;
       m.residual_focus_mode = "structure";
       m.split_criterion = "rank";
     }},
    {"auc criterion", "binary", [](OrvaneModel& m) { m.split_criterion = "auc"; }},
    {"periodic refit", "binary", [](OrvaneModel& m) { m.refine_every = 2; }},
    {"ordered boosting", "binary", [](OrvaneModel& m) { m.ordered_boost = true; }},
    {"orthogonalisation", "regression", [](OrvaneModel& m) { m.ortho_alpha = 0.5; }},
    {"fold-ordered", "regression", [](OrvaneModel& m) { m.fold_ordered = 3; }},
    {"fold-ordered, leave-one-out", "binary", [](OrvaneModel& m) { m.fold_ordered = 3; }},
};

// Out-of-fold steps of one leaf pull its folds toward each other's residuals; unchecked, the
// folds' disagreement grows with every tree and the fit diverges. The binary fit, whose trees
// score their rows leave-one-out, learns from its fold scores too.
TEST(ShapingLoopTest, FoldOrderedFitsConvergeOverManyRounds) {
  for (const std::string task : {"regression", "binary"}) {
    for (uint64_t folds : {2u, 4u}) {
      SCOPED_TRACE(task + " " + std::to_string(folds));
      TrainingSet t = make_training_set(2000, task, 21);
      BinnedEvalSet eval = eval_of_training_rows(t);
      OrvaneModel plain, m;
      plain.task = task;
      m.task = task;
      m.fold_ordered = folds;
      ASSERT_TRUE(fit(plain, t, 300, &eval, built_growers().depthwise).is_ok());
      Status s = fit(m, t, 300, &eval, built_growers().depthwise);
      ASSERT_TRUE(s.is_ok()) << s.message();
      for (double loss : m.val_losses) ASSERT_TRUE(std::isfinite(loss));
      EXPECT_LT(m.val_losses.back(), 0.1 * m.val_losses.front());
      EXPECT_LT(m.val_losses.back(), 2.0 * plain.val_losses.back() + 0.01);
    }
  }
}

TEST(ShapingLoopTest, EveryStepFitsIdenticallyOnOneTwoAndEightThreads) {
  for (const LoopCase& c : kLoopCases) {
    SCOPED_TRACE(c.name);
    TrainingSet t = make_training_set(6000, c.task, 8);
    testing_util::expect_same_on_thread_counts(
        [&] {
          OrvaneModel m;
          m.task = c.task;
          m.subsample_rate = 0.8;
          m.seed = 4;
          c.set(m);
          const Status s = fit(m, t, 6);
          EXPECT_TRUE(s.is_ok()) << s.message();
          return m;
        },
        expect_same_ensemble);
  }
}

// The schedules make the round's settings without writing to the model's options; the phase
// depth and the scheduled penalty reach the grower.
TEST(ShapingLoopTest, SchedulesReachTheGrowerAndLeaveTheModelAlone) {
  TrainingSet t = make_training_set(200, "binary", 9);
  OrvaneModel m;
  m.task = "binary";
  m.rank_mix_alpha = 0.3;
  m.rank_mix_start_frac = 0.5;
  m.max_depth = 6;
  m.lambda_reg = 1.0;
  m.lambda_schedule = 1.0;
  m.phase_schedule = "0.3:2, 0.7:full";
  recorded_calls().clear();
  ASSERT_TRUE(fit(m, t, 10, nullptr, recording_grower).is_ok());
  EXPECT_EQ(m.rank_mix_alpha, 0.3);
  ASSERT_EQ(recorded_calls().size(), 10u);
  const uint64_t depths[] = {2, 2, 2, 6, 6, 6, 6, 6, 6, 6};
  for (std::size_t r = 0; r < 10; ++r) {
    EXPECT_EQ(recorded_calls()[r].params.max_depth, depths[r]) << r;
    EXPECT_DOUBLE_EQ(recorded_calls()[r].params.lambda, 1.0 + static_cast<double>(r) / 9.0) << r;
  }
}

// The criterion grows on transformed vectors and refits the leaves on the round's vectors; a
// leaf-wise fit leaves the growth vectors alone.
TEST(ShapingLoopTest, SplitCriterionReplacesTheGrowthVectorsOnlyDepthWise) {
  TrainingSet t = make_training_set(200, "regression", 10);
  for (const char* policy : {"depthwise", "leafwise"}) {
    OrvaneModel m;
    m.split_criterion = "rank";
    m.grow_policy = policy;
    BoostingInputs in;
    in.binned = &t.binned;
    in.labels = t.y;
    BoostingState st;
    st.buf.grad.assign(t.n_rows, 0.0);
    st.buf.hess.assign(t.n_rows, 1.0);
    for (std::size_t i = 0; i < t.n_rows; ++i) st.buf.grad[i] = t.y[i];
    const FitPlan plan = make_fit_plan(m);
    set_round_growth_vectors(gradient_shaping_settings(m, plan), plan, in.labels, st.shaping,
                             st.buf);
    const bool own_vectors = st.buf.split_grad.data() == st.buf.grad.data();
    EXPECT_EQ(own_vectors, std::string(policy) == "leafwise") << policy;
  }
  OrvaneModel plain;
  OrvaneModel ranked;
  ranked.split_criterion = "rank";
  recorded_calls().clear();
  ASSERT_TRUE(fit(ranked, t, 1, nullptr, recording_grower).is_ok());
  ASSERT_TRUE(fit(plain, t, 1).is_ok());
  // Grown on centred ranks, the leaves are the Newton steps of the round's gradients.
  DecisionTree refit = clone_decision_tree(recorded_calls()[0].grown);
  std::vector<double> g(t.n_rows), h(t.n_rows, 1.0);
  for (std::size_t i = 0; i < t.n_rows; ++i) g[i] = plain.base_score - t.y[i];
  std::vector<uint32_t> rows(t.n_rows);
  for (std::size_t i = 0; i < t.n_rows; ++i) rows[i] = static_cast<uint32_t>(i);
  refit_leaves_blended(refit, t.binned, {g, h, rows}, ranked.lambda_reg, 0.0, ranked.l1_reg);
  EXPECT_TRUE(same_bits(ranked.trees[0].values, refit.values));
  EXPECT_FALSE(same_bits(ranked.trees[0].values, recorded_calls()[0].grown.values));
}

}  // namespace
}  // namespace orvane
