// The boosting loop's mechanics, driven by small test growers (boosting_test_util.h): set-up,
// round order, sampling draws, the post-tree chain, validation, early stopping, truncation and
// progress lines, the settings check, and repeatability across seeds and thread counts.
#include "boost/loop/boosting_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "boost/leaves/leaf_postprocess.h"
#include "boost/objectives/eval_loss.h"
#include "boost/rounds/grower_dispatch.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "grow/growers/depthwise_grower.h"
#include "grow/leaves/leaf_refit.h"
#include "grow/leaves/leaf_shrinkage.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"
#include "tree/batch_predict.h"
#include "tree/binned_walk.h"
#include "tree/leave_one_out.h"

namespace orvane {
namespace {

using boost_testing::eval_of_training_rows;
using boost_testing::expect_same_ensemble;
using boost_testing::expect_same_tree;
using boost_testing::GrowerCall;
using boost_testing::growers_with;
using boost_testing::make_pool;
using boost_testing::make_training_set;
using boost_testing::recorded_calls;
using boost_testing::recording_grower;
using boost_testing::same_bits;
using boost_testing::scripted_grower;
using boost_testing::set_leaf_script;
using boost_testing::stump_grower;
using boost_testing::training_inputs;
using boost_testing::TrainingSet;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Fit {
  OrvaneModel model;
  Status status;
};

Fit fit(OrvaneModel model, TrainingSet& t, uint64_t n_rounds, const BinnedEvalSet* eval,
        GrowerFn grower, std::span<const double> weights = {},
        std::span<const double> init_scores = {}, std::span<const double> eval_init = {}) {
  BoostingInputs in = training_inputs(t, n_rounds, eval);
  in.init_scores = init_scores;
  in.sample_weights = weights;
  in.eval_init_scores = eval_init;
  Fit f{std::move(model), Status::ok()};
  f.status = train_boosting_rounds_with(f.model, in, growers_with(grower));
  return f;
}

OrvaneModel with_task(const std::string& task) {
  OrvaneModel m;
  m.task = task;
  return m;
}

TEST(BoostingLoopTest, EveryTaskLowersItsTrainingLoss) {
  for (const std::string task : {"regression", "binary", "poisson", "rank"}) {
    SCOPED_TRACE(task);
    TrainingSet t = make_training_set(600, task, 11);
    BinnedEvalSet eval = eval_of_training_rows(t);
    OrvaneModel m = with_task(task);
    // 1 - AUC follows the pairwise ranking loss; the log-loss of pairwise scores need not.
    if (task == "rank") m.eval_metric = "auc";
    Fit f = fit(std::move(m), t, 30, &eval, stump_grower);
    ASSERT_TRUE(f.status.is_ok()) << f.status.message();
    ASSERT_EQ(f.model.trees.size(), 30u);
    ASSERT_EQ(f.model.val_losses.size(), 30u);
    const std::vector<double>& loss = f.model.val_losses;
    if (task == "rank") {
      EXPECT_LT(loss.back(), loss.front());
    } else {
      for (std::size_t r = 0; r + 10 < loss.size(); r += 10) EXPECT_LT(loss[r + 10], loss[r]);
    }
    EXPECT_EQ(f.model.dart_tree_weights, std::vector<double>(30, 1.0));
  }
}

TEST(BoostingLoopTest, DrawsRowsThenFeaturesThenTheGrowerSeedPerTree) {
  TrainingSet t = make_training_set(300, "regression", 3);
  for (bool bootstrap : {false, true}) {
    SCOPED_TRACE(bootstrap ? "bootstrap" : "subsample");
    OrvaneModel m;
    m.seed = 77;
    m.subsample_rate = 0.6;
    m.use_bootstrap = bootstrap;
    m.colsample_bytree = 0.5;
    recorded_calls().clear();
    Fit f = fit(std::move(m), t, 3, nullptr, recording_grower);
    ASSERT_TRUE(f.status.is_ok());
    ASSERT_EQ(recorded_calls().size(), 3u);

    Rng rng(77);
    FeatureSamplingSettings fs;
    fs.colsample_bytree = 0.5;
    for (uint64_t r = 0; r < 3; ++r) {
      const std::vector<uint32_t> rows = sample_rows(0.6, bootstrap, rng, t.n_rows);
      const FeatureMask mask = sample_features_for_tree(fs, rng, t.n_features, r, 0);
      const uint64_t seed = rng.next_u64();
      const GrowerCall& call = recorded_calls()[r];
      EXPECT_EQ(call.rows, rows) << "round " << r;
      EXPECT_EQ(call.mask, mask) << "round " << r;
      EXPECT_EQ(call.params.seed, seed) << "round " << r;
    }
  }
}

TEST(BoostingLoopTest, FullSampleTakesEveryRowInOrderWithoutADraw) {
  TrainingSet t = make_training_set(200, "regression", 4);
  OrvaneModel m;
  m.seed = 5;
  recorded_calls().clear();
  ASSERT_TRUE(fit(std::move(m), t, 2, nullptr, recording_grower).status.is_ok());
  Rng rng(5);
  std::vector<uint32_t> all(t.n_rows);
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  for (const GrowerCall& call : recorded_calls()) {
    EXPECT_EQ(call.rows, all);
    EXPECT_EQ(call.mask, std::vector<uint8_t>(t.n_features, 1));
    // The grower seed is then the generator's first draw of each round.
    EXPECT_EQ(call.params.seed, rng.next_u64());
  }
}

TEST(BoostingLoopTest, GrowerGetsTheRoundSettingsAndTheOptions) {
  TrainingSet t = make_training_set(200, "regression", 4);
  OrvaneModel m;
  m.grow_policy = "adaptive";
  m.max_depth = 3;
  m.lambda_reg = 2.5;
  m.l1_reg = 0.25;
  m.gamma = 0.5;
  m.min_child_weight = 3.0;
  m.colsample_bylevel = 0.75;
  m.monotone_constraints = {1, -1};
  m.feature_gain_prior = {1.0, 2.0, 3.0, 4.0};
  m.thermal = 0.2;
  // The lookahead cannot yet score children that get leaf extras, so the two options are
  // passed through in separate fits.
  m.lookahead_alpha = 0.5;
  m.max_leaves = 0;
  recorded_calls().clear();
  ASSERT_TRUE(fit(std::move(m), t, 1, nullptr, recording_grower).status.is_ok());
  ASSERT_EQ(recorded_calls().size(), 1u);
  const GrowParams& p = recorded_calls()[0].params;
  EXPECT_EQ(p.lambda, 2.5);
  EXPECT_EQ(p.max_depth, 3u);
  EXPECT_EQ(p.l1, 0.25);
  EXPECT_EQ(p.gamma, 0.5);
  EXPECT_EQ(p.min_child_weight, 3.0);
  EXPECT_EQ(p.colsample_bylevel, 0.75);
  EXPECT_TRUE(p.adaptive);
  EXPECT_FALSE(p.leaf_extras);
  EXPECT_EQ(p.leaf_budget, 8u);
  EXPECT_EQ(p.thermal, 0.2);
  EXPECT_EQ(p.lookahead_alpha, 0.5);
  EXPECT_EQ(p.feature_gain_prior.size(), 4u);
  // The monotone signs are padded to one per feature.
  EXPECT_EQ(p.monotone_constraints.size(), t.n_features);
  EXPECT_FALSE(p.forced_root_feature.has_value());
  EXPECT_TRUE(p.held_out_rows.empty());

  OrvaneModel linear;
  linear.leaf_linear = true;
  recorded_calls().clear();
  ASSERT_TRUE(fit(std::move(linear), t, 1, nullptr, recording_grower).status.is_ok());
  EXPECT_TRUE(recorded_calls().at(0).params.leaf_extras);
}

TEST(BoostingLoopTest, SampleWeightsScaleGradientsAndDropUnusableRows) {
  TrainingSet t = make_training_set(8, "regression", 6);
  const std::vector<double> weights = {
      1.0, 2.0, 0.0, -1.0, kNaN, std::numeric_limits<double>::infinity(), 0.5, 3.0};
  OrvaneModel m;
  recorded_calls().clear();
  ASSERT_TRUE(fit(std::move(m), t, 1, nullptr, recording_grower, weights).status.is_ok());
  const GrowerCall& call = recorded_calls().at(0);
  const std::vector<double> cleaned = {1.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.5, 3.0};
  for (std::size_t i = 0; i < t.n_rows; ++i) {
    // base_score 0: the squared-error gradient is -y.
    EXPECT_EQ(call.grad[i], (0.0 - t.y[i]) * cleaned[i]) << i;
    EXPECT_EQ(call.hess[i], cleaned[i]) << i;
  }
}

TEST(BoostingLoopTest, TrainingScoresStartFromInitialScoresAndMoveByEachStoredTree) {
  TrainingSet t = make_training_set(300, "regression", 8);
  std::vector<double> init(t.n_rows);
  for (std::size_t i = 0; i < init.size(); ++i) init[i] = 0.01 * static_cast<double>(i % 7);
  OrvaneModel m;
  m.learning_rate = 0.2;
  m.base_score = 5.0;  // ignored: initial scores are given
  m.max_delta_step = 0.1;
  recorded_calls().clear();
  Fit f = fit(std::move(m), t, 3, nullptr, recording_grower, {}, init);
  ASSERT_TRUE(f.status.is_ok());
  ASSERT_EQ(recorded_calls().size(), 3u);
  std::vector<double> scores = init;
  for (std::size_t r = 0; r < 3; ++r) {
    const GrowerCall& call = recorded_calls()[r];
    for (std::size_t i = 0; i < t.n_rows; ++i) {
      ASSERT_EQ(call.grad[i], scores[i] - t.y[i]) << "round " << r << " row " << i;
    }
    // The stored tree is the grown one after the step clamp, and it is what moved the scores.
    DecisionTree expected = clone_decision_tree(call.grown);
    clamp_node_values(expected, 0.1);
    expect_same_tree(f.model.trees[r], expected);
    add_tree_predictions_binned(f.model.trees[r], t.binned, scores, 0.2);
  }
}

TEST(BoostingLoopTest, PostTreeChainRunsItsStepsInOrder) {
  TrainingSet t = make_training_set(400, "binary", 9);
  OrvaneModel m = with_task("binary");
  m.learning_rate = 0.5;
  m.lr_decay = 0.5;  // a stored setting: the constructor always writes 1
  m.max_delta_step = 0.3;
  m.hierarchical_shrinkage = 2.0;
  m.ordered_boost = true;  // with the full sample: count shrinkage only
  m.leaf_sibling_smooth = 0.4;
  m.sign_confidence_gamma = 0.7;
  m.newton_decrement_cap = 0.05;
  recorded_calls().clear();
  Fit f = fit(std::move(m), t, 3, nullptr, recording_grower);
  ASSERT_TRUE(f.status.is_ok()) << f.status.message();
  for (uint64_t r = 0; r < 3; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const GrowerCall& call = recorded_calls()[r];
    DecisionTree e = clone_decision_tree(call.grown);
    const double decay = lr_decay_factor(0.5, r, 3);
    if (decay != 1.0) scale_tree_outputs(e, decay);
    clamp_node_values(e, 0.3);
    apply_hierarchical_shrinkage(e, 0, e.values[0], 2.0);
    shrink_leaves_by_count(e, 3.0);
    smooth_sibling_leaves(e, 0.4);
    scale_leaves_by_sign_confidence(
        SignConfidenceSettings{Task::kBinary, 0.7}, e, call.grad, t.n_rows,
        [&](std::size_t row) { return find_leaf_binned(e, t.binned, row); });
    cap_leaf_steps(e, 1.0, 0.05);
    expect_same_tree(f.model.trees[r], e);
  }
}

TEST(BoostingLoopTest, BinaryScoresOwnRowsLeaveOneOutAndEvalRowsPlainly) {
  TrainingSet t = make_training_set(300, "binary", 10);
  BinnedEvalSet eval = eval_of_training_rows(t);
  OrvaneModel m = with_task("binary");
  m.learning_rate = 0.4;
  m.subsample_rate = 0.5;
  m.seed = 3;
  recorded_calls().clear();
  Fit f = fit(std::move(m), t, 2, &eval, recording_grower);
  ASSERT_TRUE(f.status.is_ok());
  const GrowerCall& first = recorded_calls().at(0);
  std::vector<double> train(t.n_rows, 0.0);
  leave_one_out_leaf_outputs(f.model.trees[0], t.binned, train,
                             {.grad = first.grad,
                              .hess = first.hess,
                              .factor = 0.4,
                              .lambda = m.lambda_reg,
                              .rows = first.rows});
  const GrowerCall& second = recorded_calls().at(1);
  for (std::size_t i = 0; i < t.n_rows; ++i) {
    const double p = 1.0 / (1.0 + std::exp(-train[i]));
    ASSERT_EQ(second.grad[i], p - t.y[i]) << i;
  }
  // The evaluation rows (the same rows) take the plain output, so their loss differs.
  std::vector<double> plain(t.n_rows, 0.0);
  add_tree_predictions_binned(f.model.trees[0], t.binned, plain, 0.4);
  EXPECT_FALSE(same_bits(plain, train));
  EXPECT_EQ(f.model.val_losses[0],
            eval_loss(EvalLossSettings{Task::kBinary, EvalMetric::kLoss}, t.y, plain, t.n_rows));
}

TEST(BoostingLoopTest, NextGradientsComputedDuringTheUpdateAreTheRoundsOwn) {
  // A binary round's leave-one-out update, and a regression round's plain update whose gradients
  // read each row's own score, compute the next round's gradients as they go (and the next root,
  // where the tree takes every row and the pass keeps pace with the build), unless sample weights
  // are given; weights of 1 change no value, so both fits must agree bit for bit, with class
  // weights, the focal exponent, a row sample or a Huber threshold in play, on several pools.
  struct Case {
    const char* task;
    double subsample_rate;
    double huber_delta;
  };
  const Case cases[] = {{"binary", 0.7, 0.0},
                        {"regression", 1.0, 0.0},
                        {"regression", 0.7, 0.0},
                        {"regression", 1.0, 0.8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.task) + " " + std::to_string(c.subsample_rate) + " " +
                 std::to_string(c.huber_delta));
    TrainingSet t = make_training_set(20000, c.task, 14);
    const std::vector<double> ones(t.n_rows, 1.0);
    auto model = [&] {
      OrvaneModel m = with_task(c.task);
      m.learning_rate = 0.3;
      m.subsample_rate = c.subsample_rate;
      if (std::string(c.task) == "binary") {
        m.binary_focus_gamma = 1.5;
        m.class_weights = {0.7, 1.8};
      }
      m.huber_delta = c.huber_delta;
      m.seed = 5;
      return m;
    };
    // One thread and three take the next root in the update; eight leave it to the build.
    for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
      auto pool = testing_util::make_pool(threads);
      Fit fused, separate;
      pool->install([&] {
        fused = fit(model(), t, 6, nullptr, &grow_tree_depthwise);
        separate = fit(model(), t, 6, nullptr, &grow_tree_depthwise, ones);
      });
      ASSERT_TRUE(fused.status.is_ok());
      ASSERT_TRUE(separate.status.is_ok());
      ASSERT_EQ(fused.model.trees.size(), separate.model.trees.size());
      for (std::size_t r = 0; r < fused.model.trees.size(); ++r) {
        expect_same_tree(fused.model.trees[r], separate.model.trees[r]);
      }
    }
  }
}

// Evaluation losses follow a script: one evaluation row with label 0 and single-leaf trees, so
// after round r the loss is (sum of the first r + 1 leaf values)^2.
struct ScriptedRun {
  TrainingSet t = make_training_set(40, "regression", 12);
  BinnedEvalSet eval;
  ScriptedRun() {
    eval.eval_bins.assign(t.n_features, 0);
    eval.eval_labels = {0.0};
    eval.n_eval = 1;
  }
  Fit run(OrvaneModel m, std::vector<double> script, uint64_t n_rounds) {
    m.learning_rate = 1.0;
    set_leaf_script(std::move(script));
    return fit(std::move(m), t, n_rounds, &eval, scripted_grower);
  }
};

TEST(BoostingLoopTest, EarlyStoppingTracksStrictImprovementsAndTruncates) {
  struct Case {
    const char* name;
    std::vector<double> scores;  // evaluation score after each round
    uint64_t early_stopping_rounds;
    bool keep_all_trees;
    std::size_t rounds_run;
    uint64_t best_round;
    std::size_t trees_kept;
  };
  const std::vector<Case> cases = {
      // Losses 0.25, 0.16, 0.16, 0.1681, 0.1521: the repeat is no improvement, no stop.
      {"no stop", {0.5, 0.4, 0.4, 0.41, 0.39}, 3, false, 5, 5, 5},
      // Losses 1, 4, 4, 4: three rounds without improvement stop the loop after round 4.
      {"stop and truncate", {1.0, 2.0, 2.0, 2.0, 2.0, 2.0}, 3, false, 4, 1, 1},
      {"stop and keep", {1.0, 2.0, 2.0, 2.0, 2.0, 2.0}, 3, true, 4, 1, 4},
      // Without early stopping every round runs and nothing is truncated.
      {"no early stopping", {1.0, 2.0, 2.0, 2.0, 2.0, 2.0}, 0, false, 6, 1, 6},
      // NaN losses never become the best: the stop keeps the first round's tree rather than none,
      // so that the model the fit returns can be served and saved.
      {"nan losses", {kNaN, kNaN, kNaN}, 2, false, 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> script;
    double previous = 0.0;
    for (double s : c.scores) {
      script.push_back(s - previous);
      previous = s;
    }
    OrvaneModel m;
    m.early_stopping_rounds = c.early_stopping_rounds;
    m.keep_all_trees = c.keep_all_trees;
    ScriptedRun run;
    Fit f = run.run(std::move(m), script, c.scores.size());
    ASSERT_TRUE(f.status.is_ok());
    EXPECT_EQ(f.model.val_losses.size(), c.rounds_run);
    EXPECT_EQ(f.model.dart_tree_weights.size(), c.rounds_run);
    EXPECT_EQ(f.model.best_round, c.best_round);
    EXPECT_EQ(f.model.trees.size(), c.trees_kept);
  }
}

TEST(BoostingLoopTest, WithoutAnEvalSetNothingIsValidated) {
  TrainingSet t = make_training_set(50, "regression", 13);
  OrvaneModel m;
  m.early_stopping_rounds = 1;
  m.verbose = 1;
  ::testing::internal::CaptureStderr();
  Fit f = fit(std::move(m), t, 5, nullptr, stump_grower);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(f.status.is_ok());
  EXPECT_TRUE(f.model.val_losses.empty());
  EXPECT_EQ(f.model.best_round, 0u);
  EXPECT_EQ(f.model.trees.size(), 5u);
}

TEST(BoostingLoopTest, ZeroRoundsGrowNothingAndResetTheTreeWeights) {
  TrainingSet t = make_training_set(50, "regression", 13);
  BinnedEvalSet eval = eval_of_training_rows(t);
  OrvaneModel m;
  m.dart_tree_weights = {0.5, 0.25};
  recorded_calls().clear();
  Fit f = fit(std::move(m), t, 0, &eval, recording_grower);
  ASSERT_TRUE(f.status.is_ok());
  EXPECT_TRUE(recorded_calls().empty());
  EXPECT_TRUE(f.model.trees.empty());
  EXPECT_TRUE(f.model.dart_tree_weights.empty());
  EXPECT_TRUE(f.model.val_losses.empty());
  EXPECT_EQ(f.model.best_round, 0u);
}

TEST(BoostingLoopTest, ProgressLinesHaveTheirExactText) {
  ScriptedRun run;
  OrvaneModel m;
  m.verbose = 1;
  m.early_stopping_rounds = 3;
  ::testing::internal::CaptureStderr();
  Fit f = run.run(std::move(m), {1.0, 1.0, 0.0, 0.0, 0.0}, 5);
  const std::string text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f.status.is_ok());
  EXPECT_EQ(text,
            "[1]\tvalid-loss=1.000000\tbest=1.000000\tbest_trees=1\n"
            "[2]\tvalid-loss=4.000000\tbest=1.000000\tbest_trees=1\n"
            "[3]\tvalid-loss=4.000000\tbest=1.000000\tbest_trees=1\n"
            "[4]\tvalid-loss=4.000000\tbest=1.000000\tbest_trees=1\n"
            "early stopping at round 4, best_trees=1\n");
}

TEST(BoostingLoopTest, ProgressLinesEveryVerboseRounds) {
  ScriptedRun run;
  OrvaneModel m;
  m.verbose = 10;
  std::vector<double> script(25, 0.0);
  script[0] = 0.5;
  ::testing::internal::CaptureStderr();
  Fit f = run.run(std::move(m), script, 25);
  const std::string text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f.status.is_ok());
  EXPECT_EQ(text,
            "[1]\tvalid-loss=0.250000\tbest=0.250000\tbest_trees=1\n"
            "[10]\tvalid-loss=0.250000\tbest=0.250000\tbest_trees=1\n"
            "[20]\tvalid-loss=0.250000\tbest=0.250000\tbest_trees=1\n");
}

TEST(BoostingLoopTest, EvalScoresStartFromGivenScoresThePriorOrTheBaseScore) {
  TrainingSet t = make_training_set(20, "regression", 14);
  BinnedEvalSet eval;
  const std::vector<double> col0 = {-1.0, 0.5, 2.0, kNaN};
  eval.n_eval = col0.size();
  eval.eval_bins.assign(eval.n_eval * t.n_features, 0);
  eval.eval_labels.assign(eval.n_eval, 0.0);
  for (double v : col0) {
    eval.eval_raw_rows.insert(eval.eval_raw_rows.end(), {v, 0.0, 0.0, 0.0});
  }
  VerticalPrior prior;
  prior.mean = 0.5;
  prior.edges = {{0.0, 1.0}};
  prior.effects = {{-1.0, 0.0, 1.0, 5.0}};
  auto first_loss = [&](bool use_prior, std::span<const double> eval_init) {
    OrvaneModel m;
    if (use_prior) m.vertical_prior = prior;
    m.learning_rate = 0.0;  // trees add nothing: the first loss is that of the start scores
    m.base_score = 0.25;
    Fit f = fit(std::move(m), t, 1, &eval, stump_grower, {}, {}, eval_init);
    EXPECT_TRUE(f.status.is_ok());
    return f.model.val_losses.at(0);
  };
  auto mse = [](std::vector<double> s) {
    double sum = 0.0;
    for (double v : s) sum += v * v;
    return sum / static_cast<double>(s.size());
  };
  const std::vector<double> given = {1.0, 2.0, 3.0, 4.0};
  EXPECT_EQ(first_loss(false, given), mse(given));
  // Bins: -1 below both edges, 0.5 between, 2 above, NaN past the last finite bin.
  EXPECT_EQ(first_loss(true, {}), mse({-0.5, 0.5, 1.5, 5.5}));
  // Given scores of the wrong length are ignored, and so is the prior then.
  const std::vector<double> short_scores = {1.0, 2.0};
  EXPECT_EQ(first_loss(true, short_scores), mse({0.25, 0.25, 0.25, 0.25}));
  EXPECT_EQ(first_loss(false, {}), mse({0.25, 0.25, 0.25, 0.25}));
  // A column with effects but no edges list: every finite value is in its first bin.
  prior.effects.push_back({10.0, 20.0});
  EXPECT_EQ(first_loss(true, {}), mse({9.5, 10.5, 11.5, 15.5}));
  // Raw rows that do not match the training width leave the prior out.
  eval.eval_raw_rows.resize(eval.eval_raw_rows.size() - 1);
  EXPECT_EQ(first_loss(true, {}), mse({0.25, 0.25, 0.25, 0.25}));
}

// Splits at the root on the last column (the self-score column when the loop adds one).
void last_feature_grower(DecisionTree& out, const BinnedData& data, std::span<const double> g,
                         std::span<const double> h, std::span<const uint32_t> rows,
                         const GrowParams& p) {
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  const uint32_t f = static_cast<uint32_t>(data.n_features - 1);
  const uint16_t bin = static_cast<uint16_t>(data.bin_edges[f].size() / 2);
  auto [left, right] = set_node_split(b, 0, {.feature = f, .bin = bin}, 0.0);
  double gl = 0, hl = 0, gr = 0, hr = 0;
  for (uint32_t r : rows) {
    if (data.bin_indices[f * data.n_rows + r] <= bin) {
      gl += g[r];
      hl += h[r];
    } else {
      gr += g[r];
      hr += h[r];
    }
  }
  b.values[left] = -gl / (hl + p.lambda);
  b.values[right] = -gr / (hr + p.lambda);
  out = finish_tree(b);
}

TEST(BoostingLoopTest, SelfScoreSplitsBecomeScalarSplitsOnTheRunningScore) {
  TrainingSet t = make_training_set(200, "regression", 15);
  BinnedEvalSet eval = eval_of_training_rows(t);
  std::vector<double> init(t.n_rows);
  for (std::size_t i = 0; i < init.size(); ++i) init[i] = t.x[i * t.n_features];
  OrvaneModel m;
  m.self_score_splits = true;
  m.learning_rate = 0.5;
  Fit f = fit(std::move(m), t, 3, &eval, last_feature_grower, {}, init, init);
  ASSERT_TRUE(f.status.is_ok()) << f.status.message();
  ASSERT_EQ(t.binned.n_features, t.n_features + 1);
  ASSERT_EQ(f.model.trees.size(), 3u);
  // Every tree split on the score column, kept as a raw threshold on the running score; the
  // evaluation scores decided those splits on their own running score.
  std::vector<double> scores = init;
  for (std::size_t k = 0; k < 3; ++k) {
    const DecisionTree& tree = f.model.trees[k];
    EXPECT_EQ(tree.split_features[0], kScalarSplitNode);
    for (std::size_t j = 0; j < t.n_rows; ++j) {
      scores[j] +=
          predict_row_binned_matrix_ext(tree, eval.eval_bins, t.n_rows, j, {}, scores[j]) * 0.5;
    }
    EXPECT_EQ(f.model.val_losses[k], eval_loss(EvalLossSettings{}, t.y, scores, t.n_rows));
  }
}

TEST(BoostingLoopTest, SelfScoreColumnOnlyWhereItsSplitsCanBeKept) {
  TrainingSet t = make_training_set(100, "regression", 16);
  for (const char* policy : {"depthwise", "adaptive"}) {
    TrainingSet copy = t;
    OrvaneModel m;
    m.self_score_splits = true;
    m.grow_policy = policy;
    ASSERT_TRUE(fit(std::move(m), copy, 1, nullptr, stump_grower).status.is_ok());
    EXPECT_EQ(copy.binned.n_features, t.n_features + (std::string(policy) == "depthwise"))
        << policy;
  }
  // The sibling block correction re-walks a round's trees on binned rows.
  TrainingSet sibling = t;
  OrvaneModel s;
  s.self_score_splits = true;
  s.sibling_block_correction = 0.5;
  ASSERT_TRUE(fit(std::move(s), sibling, 1, nullptr, stump_grower).status.is_ok());
  EXPECT_EQ(sibling.binned.n_features, t.n_features);
  TrainingSet poisson = make_training_set(100, "poisson", 16);
  OrvaneModel m = with_task("poisson");
  m.self_score_splits = true;
  ASSERT_TRUE(fit(std::move(m), poisson, 1, nullptr, stump_grower).status.is_ok());
  EXPECT_EQ(poisson.binned.n_features, poisson.n_features);
}

TEST(BoostingLoopTest, SameSeedSameFitAndAnotherSeedAnotherFit) {
  TrainingSet t = make_training_set(500, "regression", 17);
  BinnedEvalSet eval = eval_of_training_rows(t);
  auto model = [](uint64_t seed) {
    OrvaneModel m;
    m.seed = seed;
    m.subsample_rate = 0.7;
    m.colsample_bytree = 0.5;
    return m;
  };
  const Fit a = fit(model(123), t, 8, &eval, stump_grower);
  const Fit b = fit(model(123), t, 8, &eval, stump_grower);
  ASSERT_TRUE(a.status.is_ok() && b.status.is_ok());
  expect_same_ensemble(a.model, b.model);
  const Fit c = fit(model(124), t, 8, &eval, stump_grower);
  EXPECT_FALSE(same_bits(a.model.val_losses, c.model.val_losses));
}

TEST(BoostingLoopTest, ThreadCountDoesNotChangeTheFit) {
  for (const std::string task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    // Above the 4096 rows from which the gradient, score and batch kernels use the pool.
    TrainingSet t = make_training_set(9000, task, 18);
    BinnedEvalSet eval = eval_of_training_rows(t);
    auto model = [&] {
      OrvaneModel m = with_task(task);
      m.seed = 9;
      m.subsample_rate = 0.8;
      m.sign_confidence_gamma = 0.5;
      return m;
    };
    std::vector<double> weights(t.n_rows);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 0.5 + (i % 3);
    const Fit first = testing_util::expect_same_on_thread_counts(
        [&] { return fit(model(), t, 6, &eval, stump_grower, weights); },
        [](const Fit& first, const Fit& other) {
          ASSERT_TRUE(other.status.is_ok()) << other.status.message();
          expect_same_ensemble(first.model, other.model);
        });
    ASSERT_TRUE(first.status.is_ok());
  }
}

// The grower each policy reaches, as the recording grower of each slot saw it.
const char*& last_grower() {
  static const char* name = nullptr;
  return name;
}
template <const char* Name>
void named_grower(DecisionTree& out, const BinnedData& data, std::span<const double> g,
                  std::span<const double> h, std::span<const uint32_t> rows, const GrowParams& p) {
  last_grower() = Name;
  recording_grower(out, data, g, h, rows, p);
}
constexpr char kDepthwiseName[] = "depthwise";
constexpr char kLeafwiseName[] = "leafwise";
constexpr char kObliviousName[] = "oblivious";

// Each policy reaches its grower with the settings it reads: the balanced priority under
// "trunk1_balanced", and no lookup leaves of the leaf-wise grower's own under adaptive leaf
// experts (the depth-wise grower keeps the option).
TEST(BoostingLoopTest, EachPolicyReachesItsGrowerWithItsSettings) {
  struct Case {
    const char* policy;
    bool experts;
    const char* grower;
    bool balanced;
    double lookup_smooth;
  };
  const std::vector<Case> cases = {
      {"depthwise", false, kDepthwiseName, false, 2.0},
      {"adaptive", false, kDepthwiseName, false, 2.0},
      {"oblivious", false, kObliviousName, false, 2.0},
      {"leafwise", false, kLeafwiseName, false, 2.0},
      {"trunk1_balanced", false, kLeafwiseName, true, 2.0},
      {"leafwise", true, kLeafwiseName, false, 0.0},
      {"depthwise", true, kDepthwiseName, false, 2.0},
  };
  TrainingSet t = make_training_set(100, "regression", 23);
  GrowerSet set;
  set.depthwise = &named_grower<kDepthwiseName>;
  set.leafwise = &named_grower<kLeafwiseName>;
  set.oblivious = &named_grower<kObliviousName>;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + (c.experts ? " with experts" : ""));
    OrvaneModel m;
    m.grow_policy = c.policy;
    m.adaptive_leaf_experts = c.experts;
    m.cat_lookup_smooth = 2.0;
    BoostingInputs in = training_inputs(t, 2);
    recorded_calls().clear();
    last_grower() = nullptr;
    ASSERT_TRUE(train_boosting_rounds_with(m, in, set).is_ok());
    ASSERT_EQ(recorded_calls().size(), 2u);
    EXPECT_EQ(last_grower(), c.grower);
    for (const GrowerCall& call : recorded_calls()) {
      EXPECT_EQ(call.params.balanced_priority, c.balanced);
      EXPECT_EQ(call.params.cat_lookup_smooth, c.lookup_smooth);
    }
  }
}

TEST(BoostingLoopTest, OptionsWithoutEffectInTheirSettingAreNotRefused) {
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
    uint64_t n_rounds;
  };
  const std::vector<Case> cases = {
      // The binary schedules act only for "binary".
      {"rank mix start",
       [](OrvaneModel& m) {
         m.rank_mix_alpha = 0.5;
         m.rank_mix_start_frac = 0.5;
       },
       3},
      {"lambda schedule with one round", [](OrvaneModel& m) { m.lambda_schedule = 1.0; }, 1},
      // Fold-ordered boosting needs at least 4 rows per fold.
      {"too few rows for folds", [](OrvaneModel& m) { m.fold_ordered = 16; }, 3},
      // Ordered boosting over the full sample is only the count shrinkage.
      {"ordered boost, full sample", [](OrvaneModel& m) { m.ordered_boost = true; }, 3},
      // A debias mode without an audit fraction or honest trees does nothing.
      {"debias mode alone", [](OrvaneModel& m) { m.complement_debias_mode = 2; }, 3},
      {"unrecognised policy", [](OrvaneModel& m) { m.grow_policy = "Leafwise"; }, 3},
  };
  TrainingSet t = make_training_set(40, "regression", 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m;
    c.set(m);
    Fit f = fit(std::move(m), t, c.n_rounds, nullptr, stump_grower);
    EXPECT_TRUE(f.status.is_ok()) << f.status.message();
    EXPECT_EQ(f.model.trees.size(), c.n_rounds);
  }
}

TEST(BoostingLoopTest, AutomaticSplitAuditOnManyCategoricalLevelsNeedsTheAuditedGrower) {
  TrainingSet t = boost_testing::many_levels_training_set(21);
  // The depth-wise trees ask for the audited grower, which this set lacks: a caller's fault.
  try {
    (void)fit(OrvaneModel{}, t, 2, nullptr, stump_grower);
    ADD_FAILURE() << "the audited grower was not asked for";
  } catch (const InternalFault& fault) {
    EXPECT_NE(std::string(fault.what()).find("no audited depth-wise grower"), std::string::npos)
        << fault.what();
  }
  // Below 256 sampled rows the audit is not made and the plain grower serves.
  OrvaneModel m;
  m.subsample_rate = 0.4;
  EXPECT_TRUE(fit(std::move(m), t, 2, nullptr, stump_grower).status.is_ok());
}

// What the audited probe saw at each call: the build rows, the audit rows and the mode.
struct AuditedCall {
  std::vector<uint32_t> rows;
  std::vector<uint32_t> audit_rows;
  uint8_t mode = 0;
};

std::vector<AuditedCall>& audited_calls() {
  static std::vector<AuditedCall> calls;
  return calls;
}

void audited_probe(DecisionTree& out, const BinnedData& data, std::span<const double> g,
                   std::span<const double> h, std::span<const uint32_t> rows, const GrowParams& p) {
  audited_calls().push_back({std::vector<uint32_t>(rows.begin(), rows.end()),
                             std::vector<uint32_t>(p.audit_rows.begin(), p.audit_rows.end()),
                             p.audit_mode});
  recording_grower(out, data, g, h, rows, p);
}

void unexpected_grower(DecisionTree&, const BinnedData&, std::span<const double>,
                       std::span<const double>, std::span<const uint32_t>, const GrowParams&) {
  ADD_FAILURE() << "the plain depth-wise grower was called for an audited tree";
}

// A default fit on 1,000 rows with two 100-level categorical columns and six numeric ones gets
// the automatic split audit (fraction 0.3, mode 2): every tree's shuffled sample is split into
// 700 build and 300 audit rows for the audited grower, and its leaves are refit on all 1,000.
TEST(BoostingLoopTest, AutomaticAuditSplitsEachSampleForTheAuditedGrower) {
  const std::size_t n = 1000, width = 8;
  TrainingSet t;
  t.n_rows = n;
  t.n_features = width;
  t.x.resize(n * width);
  t.y.resize(n);
  Rng data_rng(31);
  for (std::size_t r = 0; r < n; ++r) {
    double* row = &t.x[r * width];
    row[0] = static_cast<double>(r % 100);
    row[1] = static_cast<double>((r * 37) % 100);
    for (std::size_t f = 2; f < width; ++f) row[f] = data_rng.next_f64();
    t.y[r] = 2.0 * row[2] + (r % 100 < 30 ? 1.0 : 0.0) + 0.1 * data_rng.next_f64();
  }
  const std::vector<uint8_t> cats = {1, 1, 0, 0, 0, 0, 0, 0};
  t.binned = build_binned_data(t.x, n, width, 64, cats, 0);

  GrowerSet set;
  set.depthwise = &unexpected_grower;
  set.depthwise_audited = &audited_probe;
  BoostingInputs in;
  in.binned = &t.binned;
  in.labels = t.y;
  in.n_rounds = 3;
  OrvaneModel model;
  audited_calls().clear();
  recorded_calls().clear();
  ASSERT_TRUE(train_boosting_rounds_with(model, in, set).is_ok());
  ASSERT_EQ(audited_calls().size(), 3u);
  for (const AuditedCall& call : audited_calls()) {
    EXPECT_EQ(call.rows.size(), 700u);
    EXPECT_EQ(call.audit_rows.size(), 300u);
    EXPECT_EQ(call.mode, 2);
    std::vector<uint32_t> together = call.rows;
    together.insert(together.end(), call.audit_rows.begin(), call.audit_rows.end());
    std::sort(together.begin(), together.end());
    for (uint32_t r = 0; r < n; ++r) ASSERT_EQ(together[r], r);
  }

  // Round 0 draws the mask, then shuffles the sample, then draws the grower seed.
  Rng rng(0);
  (void)sample_features_for_tree(FeatureSamplingSettings{}, rng, width, 0, 0);
  std::vector<uint32_t> shuffled = testing_util::all_rows(n);
  rng.shuffle(std::span<uint32_t>(shuffled));
  EXPECT_EQ(audited_calls()[0].rows,
            std::vector<uint32_t>(shuffled.begin(), shuffled.begin() + 700));
  EXPECT_EQ(audited_calls()[0].audit_rows,
            std::vector<uint32_t>(shuffled.begin() + 700, shuffled.end()));
  EXPECT_EQ(recorded_calls()[0].params.seed, rng.next_u64());

  // The kept tree is the grown one with its leaves refit on the whole sample.
  const GrowerCall& first = recorded_calls()[0];
  std::vector<uint32_t> all = testing_util::all_rows(n);
  DecisionTree refit = clone_decision_tree(first.grown);
  refit_leaves_blended(refit, t.binned, {first.grad, first.hess, all}, model.lambda_reg, 0.0, 0.0);
  ASSERT_EQ(model.trees.size(), 3u);
  EXPECT_TRUE(same_bits(model.trees[0].values, refit.values));
  DecisionTree on_build_rows = clone_decision_tree(first.grown);
  refit_leaves_blended(on_build_rows, t.binned, {first.grad, first.hess, first.rows},
                       model.lambda_reg, 0.0, 0.0);
  EXPECT_FALSE(same_bits(model.trees[0].values, on_build_rows.values));
  EXPECT_EQ(first.params.cat_lookup_smooth, 0.0);

  // Adaptive leaf experts fit the leaf terms themselves: the audited grower gets no lookup
  // smoothing, while the tree keeps the option for its leaf terms.
  for (const bool experts : {false, true}) {
    SCOPED_TRACE(experts);
    OrvaneModel with_lookups;
    with_lookups.cat_lookup_smooth = 2.0;
    with_lookups.adaptive_leaf_experts = experts;
    recorded_calls().clear();
    ASSERT_TRUE(train_boosting_rounds_with(with_lookups, in, set).is_ok());
    ASSERT_EQ(recorded_calls().size(), 3u);
    EXPECT_EQ(recorded_calls()[0].params.cat_lookup_smooth, experts ? 0.0 : 2.0);
  }
}

}  // namespace
}  // namespace orvane
