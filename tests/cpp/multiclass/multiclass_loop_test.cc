#include "multiclass/multiclass_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "grow/growers/depthwise_grower.h"
#include "multiclass/class_labels.h"
#include "multiclass/softmax.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using boost_testing::expect_same_ensemble;
using boost_testing::growers_with;
using boost_testing::make_pool;
using boost_testing::recorded_calls;
using boost_testing::recording_grower;
using boost_testing::scripted_grower;
using boost_testing::set_leaf_script;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using boost_testing::ClassSet;
using boost_testing::make_class_set;

BinnedEvalSet eval_of_rows(const ClassSet& t) {
  BinnedEvalSet e;
  e.eval_bins.assign(t.binned.bin_indices.begin(), t.binned.bin_indices.end());
  e.eval_labels = t.y;
  e.n_eval = t.n_rows;
  return e;
}

OrvaneModel multiclass_model() {
  OrvaneModel m;
  m.task = "multiclass";
  m.max_depth = 3;
  return m;
}

struct Fit {
  OrvaneModel model;
  Status status;
};

Fit fit(OrvaneModel&& m, ClassSet& t, uint64_t n_rounds, const BinnedEvalSet* eval, GrowerFn grower,
        std::optional<std::span<const double>> init = std::nullopt,
        std::optional<std::span<const double>> eval_init = std::nullopt) {
  MulticlassInputs in;
  in.binned = &t.binned;
  in.labels = t.y;
  in.init_scores = init;
  in.eval = eval;
  in.eval_init_scores = eval_init;
  in.n_rounds = n_rounds;
  Fit f{std::move(m), Status::ok()};
  // The scripted and recording growers keep one shared record, which classes growing side by
  // side would write at once and in any order: they run on one thread, class after class.
  if (grower == scripted_grower || grower == recording_grower) {
    make_pool(1)->install(
        [&] { f.status = train_multiclass_with(f.model, in, growers_with(grower)); });
  } else {
    f.status = train_multiclass_with(f.model, in, growers_with(grower));
  }
  return f;
}

TEST(SoftmaxGradientTest, TargetsWeightsAndTheHessianFloor) {
  // One row of each class, every probability 1/4 but the last row's.
  const std::vector<uint32_t> classes = {0, 1, 2, 3};
  std::vector<double> probs(16, 0.25);
  probs[12] = 0.0;   // row 3, class 0: p (1 - p) = 0
  probs[13] = kNaN;  // row 3, class 1
  struct Case {
    const char* name;
    double label_smooth;
    std::vector<double> weights;
    uint64_t k;
    std::vector<double> g;
    std::vector<double> h;
  };
  const std::vector<double> plain_h = {0.1875, 0.1875, 0.1875, 1e-16};
  const Case cases[] = {
      {"plain, class 0", 0.0, {}, 0, {0.25 - 1.0, 0.25, 0.25, 0.0}, plain_h},
      // The true class's target is 0.9 + 0.025 = 0.925, the others' 0.025.
      {"smoothed, class 0",
       0.1,
       {},
       0,
       {0.25 - 0.925, 0.25 - 0.025, 0.25 - 0.025, -0.025},
       plain_h},
      {"NaN smoothing is none", kNaN, {}, 0, {0.25 - 1.0, 0.25, 0.25, 0.0}, plain_h},
      {"K - 1 weights are ignored",
       0.0,
       {2.0, 3.0, 4.0},
       0,
       {0.25 - 1.0, 0.25, 0.25, 0.0},
       plain_h},
      {"K weights scale by the row's class",
       0.0,
       {2.0, 3.0, 4.0, 5.0},
       0,
       {2.0 * (0.25 - 1.0), 3.0 * 0.25, 4.0 * 0.25, 0.0},
       {2.0 * 0.1875, 3.0 * 0.1875, 4.0 * 0.1875, 1e-16}},
      {"a NaN probability", 0.0, {}, 1, {0.25, 0.25 - 1.0, 0.25, kNaN}, plain_h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> g(4), h(4);
    softmax_class_gradients(SoftmaxGradientSettings{c.label_smooth, c.weights, 4},
                            SoftmaxRows{classes, probs}, ClassGradientColumns{c.k, g, h}, 0, 4);
    for (int i = 0; i < 4; ++i) {
      if (std::isnan(c.g[i])) {
        EXPECT_TRUE(std::isnan(g[i])) << i;
      } else {
        EXPECT_NEAR(g[i], c.g[i], 1e-15) << i;
      }
      EXPECT_NEAR(h[i], c.h[i], 1e-15) << i;
    }
  }
}

TEST(MulticlassLogLossTest, MeanOfTheRowsSoftmaxLosses) {
  const std::vector<uint32_t> classes = {0, 2};
  const std::vector<double> margins = {1.0, 0.0, -1.0, 1000.0, 0.0, 1000.0};
  const double row0 = std::log(std::exp(1.0) + 1.0 + std::exp(-1.0)) - 1.0;
  const double row1 = std::log(2.0);  // two equal large margins: no overflow
  EXPECT_NEAR(multiclass_log_loss(classes, margins, 2, 3), (row0 + row1) / 2.0, 1e-15);
  // A NaN margin is skipped by the row maximum but poisons the sum.
  const std::vector<double> with_nan = {kNaN, 0.0};
  EXPECT_TRUE(std::isnan(multiclass_log_loss(std::vector<uint32_t>{1}, with_nan, 1, 2)));
  EXPECT_TRUE(std::isnan(multiclass_log_loss({}, {}, 0, 3)));
}

TEST(MulticlassLoopTest, SetUpWritesTheClassesAndTheTreesPerClass) {
  ClassSet t = make_class_set(300, 3, 1);
  OrvaneModel m = multiclass_model();
  m.n_trees_per_round = 2;
  m.dart_tree_weights = {7.0};
  const Fit f = fit(std::move(m), t, 0, nullptr, scripted_grower);
  ASSERT_TRUE(f.status.is_ok()) << f.status.message();
  EXPECT_EQ(f.model.n_classes, 3u);
  EXPECT_EQ(f.model.multiclass_trees_per_class, 2u);
  EXPECT_EQ(f.model.multiclass_tree_lr_scale, 1.0);
  EXPECT_TRUE(f.model.trees.empty());
  EXPECT_TRUE(f.model.dart_tree_weights.empty());
  EXPECT_EQ(f.model.best_round, 0u);
}

// Round by round the trees of a class come together, in class order; each is scaled by 1 / T
// before it is stored.
TEST(MulticlassLoopTest, SeveralTreesAClassAreStoredClassByClassAndScaled) {
  ClassSet t = make_class_set(400, 4, 2);
  OrvaneModel m = multiclass_model();
  m.n_trees_per_round = 3;
  recorded_calls().clear();
  const Fit f = fit(std::move(m), t, 2, nullptr, recording_grower);
  ASSERT_TRUE(f.status.is_ok()) << f.status.message();
  ASSERT_EQ(f.model.trees.size(), 24u);
  ASSERT_EQ(recorded_calls().size(), 24u);
  EXPECT_EQ(f.model.dart_tree_weights, std::vector<double>(24, 1.0));
  for (std::size_t i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    const uint64_t k = (i / 3) % 4;
    // Class k's gradients: negative on its own rows, positive on the others.
    const std::vector<double>& g = recorded_calls()[i].grad;
    for (std::size_t r = 0; r < t.n_rows; ++r) {
      ASSERT_EQ(g[r] < 0.0, class_index(t.y[r]) == k) << r;
    }
    const DecisionTree& grown = recorded_calls()[i].grown;
    const DecisionTree& stored = f.model.trees[i];
    ASSERT_EQ(grown.values.size(), stored.values.size());
    for (std::size_t n = 0; n < grown.values.size(); ++n) {
      EXPECT_EQ(stored.values[n], grown.values[n] * (1.0 / 3.0)) << n;
    }
  }
}

// Training rows start from init_score (n x K values), zero when it has another length, else
// from the class base scores (K of them), else zero; the grower's first gradients show it.
// Evaluation rows follow the same rules, as the first round's loss shows with trees of zeros.
TEST(MulticlassLoopTest, MarginsStartFromInitScoresTheBaseScoresOrZero) {
  ClassSet t = make_class_set(60, 3, 3);
  BinnedEvalSet eval = eval_of_rows(t);
  const std::vector<double> base = {0.5, -1.0, 0.5};
  std::vector<double> given(t.n_rows * 3);
  for (std::size_t i = 0; i < given.size(); ++i) given[i] = 0.1 * static_cast<double>(i % 7);
  const std::vector<double> short_list(5, 2.0);
  std::vector<double> base_rows(t.n_rows * 3);
  for (std::size_t i = 0; i < base_rows.size(); ++i) base_rows[i] = base[i % 3];
  const std::vector<double> zeros(t.n_rows * 3, 0.0);
  std::vector<uint32_t> classes = class_indices(t.y);

  struct Case {
    const char* name;
    std::vector<double> base_scores;
    std::optional<std::span<const double>> init;
    const std::vector<double>* expected;
  };
  const Case cases[] = {
      {"given", base, given, &given},
      {"given with another length", base, std::span<const double>(short_list), &zeros},
      {"given empty", base, std::span<const double>(), &zeros},
      {"base scores", base, std::nullopt, &base_rows},
      {"base scores of another length", {1.0, 2.0}, std::nullopt, &zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m = multiclass_model();
    m.class_base_scores = c.base_scores;
    set_leaf_script({});  // every tree a zero leaf
    recorded_calls().clear();
    const Fit f = fit(std::move(m), t, 1, &eval, recording_grower, c.init, c.init);
    ASSERT_TRUE(f.status.is_ok()) << f.status.message();
    std::vector<double> probs(c.expected->size());
    softmax_rows_plain(*c.expected, probs, t.n_rows, 3);
    ASSERT_EQ(recorded_calls().size(), 3u);
    for (std::size_t r = 0; r < t.n_rows; ++r) {
      const double target = classes[r] == 0 ? 1.0 : 0.0;
      ASSERT_EQ(recorded_calls()[0].grad[r], probs[r * 3] - target) << r;
    }
    // The stump's own step is taken by the eval rows, so compare the loss before any tree:
    // a fit of zero-valued trees.
    OrvaneModel zero = multiclass_model();
    zero.class_base_scores = c.base_scores;
    set_leaf_script({});
    const Fit z = fit(std::move(zero), t, 1, &eval, scripted_grower, c.init, c.init);
    ASSERT_EQ(z.model.val_losses.size(), 1u);
    EXPECT_EQ(z.model.val_losses[0], multiclass_log_loss(classes, *c.expected, t.n_rows, 3));
  }
}

// Losses 0.9, 0.8, 0.8, 0.85, 0.81 with early_stopping_rounds 3: the equal loss of round 3 is no
// improvement, the fit stops after round 5 with best_round = 2 x K x trees per class, and the
// trees after it are cut unless keep_all_trees.
TEST(MulticlassLoopTest, EarlyStoppingOnStrictImprovementCutsToTheBestRound) {
  ClassSet t = make_class_set(50, 3, 4);
  // One evaluation row of class 0 whose class-1 margin moves: with margins (0, d, 0) the loss
  // is ln(2 + e^d), so d = ln(e^L - 2) gives the loss L.
  BinnedEvalSet eval;
  eval.n_eval = 1;
  eval.eval_labels = {0.0};
  eval.eval_bins.assign(t.n_features, 0);
  const double losses[5] = {0.9, 0.8, 0.8, 0.85, 0.81};
  std::vector<double> script;
  double d = 0.0;
  for (double loss : losses) {
    const double step = std::log(std::exp(loss) - 2.0) - d;
    d += step;
    // Two trees a class, each scaled by 1/2: class 1's two trees carry the step.
    for (double v : {0.0, 0.0, step, step, 0.0, 0.0}) script.push_back(v);
  }
  const std::vector<double> eval_init(3, 0.0);
  for (bool keep_all : {false, true}) {
    SCOPED_TRACE(keep_all ? "keep_all_trees" : "cut");
    OrvaneModel m = multiclass_model();
    m.learning_rate = 1.0;
    m.n_trees_per_round = 2;
    m.early_stopping_rounds = 3;
    m.keep_all_trees = keep_all;
    set_leaf_script(script);
    const Fit f = fit(std::move(m), t, 20, &eval, scripted_grower, std::nullopt, eval_init);
    ASSERT_TRUE(f.status.is_ok()) << f.status.message();
    ASSERT_EQ(f.model.val_losses.size(), 5u);
    for (int r = 0; r < 5; ++r) EXPECT_NEAR(f.model.val_losses[r], losses[r], 1e-12) << r;
    EXPECT_EQ(f.model.val_losses[2], f.model.val_losses[1]);
    EXPECT_EQ(f.model.best_round, 2u * 3u * 2u);
    EXPECT_EQ(f.model.trees.size(), keep_all ? 30u : 12u);
    EXPECT_EQ(f.model.dart_tree_weights.size(), 30u);
  }
}

TEST(MulticlassLoopTest, WithoutEvaluationRowsNothingImprovesAndTheFirstRoundStays) {
  ClassSet t = make_class_set(50, 3, 5);
  BinnedEvalSet empty;
  auto model = [] {
    OrvaneModel m = multiclass_model();
    m.early_stopping_rounds = 2;
    return m;
  };
  const Fit f = fit(model(), t, 10, &empty, boost_testing::stump_grower);
  ASSERT_TRUE(f.status.is_ok());
  ASSERT_EQ(f.model.val_losses.size(), 2u);
  EXPECT_TRUE(std::isnan(f.model.val_losses[0]));
  EXPECT_EQ(f.model.best_round, 0u);
  EXPECT_EQ(f.model.trees.size(), 3u);  // the first round's tree of each class
  // Without an evaluation set nothing is validated and nothing cut.
  const Fit g = fit(model(), t, 3, nullptr, boost_testing::stump_grower);
  EXPECT_TRUE(g.model.val_losses.empty());
  EXPECT_EQ(g.model.best_round, 0u);
  EXPECT_EQ(g.model.trees.size(), 9u);
}

TEST(MulticlassLoopTest, ProgressLinesOnTheFirstAndEveryVerboseRound) {
  ClassSet t = make_class_set(80, 3, 6);
  BinnedEvalSet eval = eval_of_rows(t);
  OrvaneModel m = multiclass_model();
  m.verbose = 5;
  ::testing::internal::CaptureStderr();
  const Fit f = fit(std::move(m), t, 12, &eval, boost_testing::stump_grower);
  const std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f.status.is_ok());
  std::vector<std::string> rounds;
  std::size_t at = 0;
  while ((at = out.find('[', at)) != std::string::npos) {
    rounds.push_back(out.substr(at + 1, out.find(']', at) - at - 1));
    ++at;
  }
  EXPECT_EQ(rounds, (std::vector<std::string>{"1", "5", "10"}));
  EXPECT_EQ(multiclass_progress_line(5, 0.25, 0.125, 15),
            "[5]\tvalid-logloss=0.250000\tbest=0.125000\tbest_trees=15\n");
  const std::string first = out.substr(0, out.find('\n') + 1);
  EXPECT_EQ(first, multiclass_progress_line(1, f.model.val_losses[0], f.model.val_losses[0], 3));
}

// The evaluation margins the loop scores are the model's own predictions: walking the stored
// trees from the base scores gives the recorded loss of the last round.
TEST(MulticlassLoopTest, TheLastLossIsThatOfTheStoredTrees) {
  ClassSet t = make_class_set(500, 4, 7);
  BinnedEvalSet eval = eval_of_rows(t);
  OrvaneModel m = multiclass_model();
  m.class_base_scores = class_base_scores(t.y, 4);
  m.subsample_rate = 0.7;
  m.n_trees_per_round = 2;
  m.keep_all_trees = true;
  const Fit f = fit(std::move(m), t, 6, &eval, grow_tree_depthwise);
  ASSERT_TRUE(f.status.is_ok());
  const OrvaneModel& fm = f.model;
  std::vector<double> margins(t.n_rows * 4);
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    for (int k = 0; k < 4; ++k) margins[r * 4 + k] = fm.class_base_scores[k];
  }
  for (std::size_t i = 0; i < fm.trees.size(); ++i) {
    const std::size_t k = (i / 2) % 4;
    for (std::size_t r = 0; r < t.n_rows; ++r) {
      margins[r * 4 + k] += predict_row_binned(fm.trees[i], t.binned, r) * fm.learning_rate;
    }
  }
  EXPECT_NEAR(fm.val_losses.back(), multiclass_log_loss(class_indices(t.y), margins, t.n_rows, 4),
              1e-12);
  // Training lowers the loss.
  EXPECT_LT(fm.val_losses.back(), fm.val_losses.front());
}

TEST(MulticlassLoopTest, ThreadCountDoesNotChangeTheFit) {
  // Above the 4096 rows from which the row-block kernels use the pool.
  ClassSet t = make_class_set(9000, 5, 8);
  BinnedEvalSet eval = eval_of_rows(t);
  auto model = [] {
    OrvaneModel m = multiclass_model();
    m.seed = 3;
    m.subsample_rate = 0.8;
    m.colsample_bytree = 0.75;
    m.n_trees_per_round = 2;
    m.ncl_lambda = 0.3;
    m.label_smooth = 0.05;
    m.class_weights = {1.0, 2.0, 1.0, 0.5, 1.5};
    return m;
  };
  const Fit first = testing_util::expect_same_on_thread_counts(
      [&] {
        Fit f = fit(model(), t, 4, &eval, grow_tree_depthwise);
        EXPECT_TRUE(f.status.is_ok());
        return f;
      },
      [](const Fit& a, const Fit& b) { expect_same_ensemble(a.model, b.model); });
  // Another seed, another fit.
  OrvaneModel other = model();
  other.seed = 4;
  const Fit o = fit(std::move(other), t, 4, &eval, grow_tree_depthwise);
  EXPECT_NE(o.model.val_losses, first.model.val_losses);
}

// The negative-correlation refresh blends a class's gradients and hessians with fresh ones at
// the round's probabilities, the class's margin moved by the earlier trees' outputs at the
// training step; the class's first tree sees the plain gradients. The refreshed gradients stay
// within the softmax's range.
TEST(MulticlassLoopTest, NegativeCorrelationBlendsFreshGradientsIntoTheNextTree) {
  ClassSet t = make_class_set(200, 3, 9);
  OrvaneModel m = multiclass_model();
  m.n_trees_per_round = 2;
  m.ncl_lambda = 0.5;
  m.learning_rate = 0.7;
  recorded_calls().clear();
  const Fit f = fit(std::move(m), t, 1, nullptr, recording_grower);
  ASSERT_TRUE(f.status.is_ok());
  ASSERT_EQ(recorded_calls().size(), 6u);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& first = recorded_calls()[2 * k];
    const auto& second = recorded_calls()[2 * k + 1];
    const DecisionTree& stored = f.model.trees[2 * k];
    for (std::size_t r = 0; r < t.n_rows; ++r) {
      const double out = predict_row_binned(stored, t.binned, r);
      const double ind = static_cast<std::size_t>(t.y[r]) == k ? 1.0 : 0.0;
      const double p = shifted_class_probability(first.grad[r] + ind, 0.7 * out);
      ASSERT_NEAR(second.grad[r], 0.5 * first.grad[r] + 0.5 * (p - ind), 1e-15) << r;
      ASSERT_NEAR(second.hess[r], 0.5 * first.hess[r] + 0.5 * std::max(p * (1.0 - p), 1e-16), 1e-15)
          << r;
      ASSERT_LE(std::fabs(second.grad[r]), 1.0) << r;
    }
  }
}

// A class's probability after its margin moves: p e^s / (1 - p + p e^s), bounded whatever the
// step, 0 and 1 kept, a step that is not finite ignored.
TEST(MulticlassLoopTest, ShiftedClassProbability) {
  EXPECT_DOUBLE_EQ(shifted_class_probability(0.5, std::log(3.0)), 0.75);
  EXPECT_DOUBLE_EQ(shifted_class_probability(0.2, -std::log(4.0)), 0.05 / 0.85);
  EXPECT_EQ(shifted_class_probability(0.3, 0.0), 0.3);
  EXPECT_EQ(shifted_class_probability(0.3, 1e6), 1.0);
  EXPECT_EQ(shifted_class_probability(0.3, -1e6), 0.0);
  EXPECT_EQ(shifted_class_probability(0.0, 5.0), 0.0);
  EXPECT_EQ(shifted_class_probability(1.0, -5.0), 1.0);
  EXPECT_EQ(shifted_class_probability(0.3, std::nan("")), 0.3);
}

TEST(MulticlassLoopTest, LabelsAreRefusedBeforeAnythingChanges) {
  ClassSet t = make_class_set(40, 3, 10);
  BinnedEvalSet eval = eval_of_rows(t);
  eval.eval_labels[7] = 3.0;
  auto model = [] {
    OrvaneModel m = multiclass_model();
    m.val_losses = {1.5};
    return m;
  };
  Fit f = fit(model(), t, 2, &eval, scripted_grower);
  EXPECT_EQ(f.status.kind(), ErrorKind::kValue);
  EXPECT_EQ(f.model.n_classes, 0u);
  EXPECT_EQ(f.model.val_losses, std::vector<double>{1.5});
  t.y[3] = 1e12;
  f = fit(model(), t, 2, nullptr, scripted_grower);
  EXPECT_EQ(f.status.kind(), ErrorKind::kValue);
  EXPECT_EQ(f.model.n_classes, 0u);
}

TEST(MulticlassLoopTest, ADepthOf64OrMoreSaturatesTheLeafBudget) {
  ClassSet t = make_class_set(100, 3, 11);
  for (uint64_t depth : {63u, 64u, 65u, 200u}) {
    SCOPED_TRACE(depth);
    OrvaneModel m = multiclass_model();
    m.max_depth = depth;
    recorded_calls().clear();
    const Fit f = fit(std::move(m), t, 1, nullptr, recording_grower);
    ASSERT_TRUE(f.status.is_ok());
    EXPECT_EQ(recorded_calls()[0].params.leaf_budget,
              depth >= 64 ? UINT64_MAX : uint64_t{1} << depth);
  }
}

// The periodic refit runs after every refine_every-th round, before the round's validation, so
// each round's loss is that of the model a fit of that many rounds serves: with refine_every 2
// and a stop in round 4 it refits after rounds 2 and 4, the losses from round 2 on count the
// refit leaves, and a fit of 2 rounds records the same two losses.
TEST(MulticlassLoopTest, ThePeriodicRefitComesBeforeTheValidationOfItsRound) {
  ClassSet t = make_class_set(50, 3, 12);
  BinnedEvalSet eval;
  eval.n_eval = 1;
  eval.eval_labels = {0.0};
  eval.eval_bins.assign(t.n_features, 0);
  // Class 1's trees raise the evaluation row's loss from round 2 on: the fit stops after round 4
  // with early_stopping_rounds 3.
  std::vector<double> script;
  for (double step : {-0.5, 0.25, 0.25, 0.25, 0.25, 0.25}) {
    for (double v : {0.0, step, 0.0}) script.push_back(v);
  }
  const std::vector<double> eval_init(3, 0.0);
  std::vector<Fit> fits;
  for (const auto& [every, rounds] : {std::pair<uint64_t, uint64_t>{0, 6}, {2, 6}, {2, 2}}) {
    OrvaneModel m = multiclass_model();
    m.learning_rate = 1.0;
    m.early_stopping_rounds = 3;
    m.keep_all_trees = true;
    m.refine_every = every;
    set_leaf_script(script);
    fits.push_back(fit(std::move(m), t, rounds, &eval, scripted_grower, std::nullopt, eval_init));
    ASSERT_TRUE(fits.back().status.is_ok()) << fits.back().status.message();
  }
  const OrvaneModel& plain = fits[0].model;
  const OrvaneModel& refit = fits[1].model;
  const OrvaneModel& two = fits[2].model;
  ASSERT_EQ(plain.val_losses.size(), 4u);
  ASSERT_EQ(refit.val_losses.size(), 4u);
  EXPECT_EQ(refit.val_losses[0], plain.val_losses[0]);
  EXPECT_NE(refit.val_losses[1], plain.val_losses[1]);
  ASSERT_EQ(two.val_losses.size(), 2u);
  EXPECT_EQ(two.val_losses[0], refit.val_losses[0]);
  EXPECT_EQ(two.val_losses[1], refit.val_losses[1]);
  ASSERT_EQ(refit.trees.size(), 12u);
  // The stopping round's trees were refit too.
  bool moved = false;
  for (std::size_t i = 6; i < 12; ++i)
    moved = moved || refit.trees[i].values != plain.trees[i].values;
  EXPECT_TRUE(moved);
}

// An honest tree of a 100-row sample with honest_fraction 0.95 (clamped to 0.9) is grown on 10
// rows and estimated on the other 90; with honest_fraction 0 and a row subsample it is grown on
// the sample, estimated on the rows outside it and, with n_refine, its sample is recorded.
TEST(MulticlassLoopTest, HonestTreesSplitTheirRows) {
  ClassSet t = make_class_set(100, 3, 13);
  struct Case {
    const char* name;
    double fraction;
    double subsample;
    uint64_t n_refine;
    std::size_t grow_rows;
    std::size_t bitsets;
  };
  const Case cases[] = {
      {"fraction 0.95", 0.95, 1.0, 0, 10, 0},
      {"fraction 0.5", 0.5, 1.0, 1, 50, 0},
      {"outside the sample", 0.0, 0.5, 0, 50, 0},
      {"outside the sample, recorded", 0.0, 0.5, 1, 50, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m = multiclass_model();
    m.honest = true;
    m.honest_fraction = c.fraction;
    m.subsample_rate = c.subsample;
    m.n_refine = c.n_refine;
    recorded_calls().clear();
    const Fit f = fit(std::move(m), t, 2, nullptr, recording_grower);
    ASSERT_TRUE(f.status.is_ok()) << f.status.message();
    ASSERT_EQ(recorded_calls().size(), 6u);
    for (const auto& call : recorded_calls()) EXPECT_EQ(call.rows.size(), c.grow_rows);
    EXPECT_EQ(f.model.tree_in_sample.size(), c.bitsets);
    for (std::size_t i = 0; i < f.model.tree_in_sample.size(); ++i) {
      // The bitset marks exactly the rows the tree was grown on (its sample).
      const auto& bits = f.model.tree_in_sample[i];
      std::size_t marked = 0;
      for (uint64_t w : bits) marked += static_cast<std::size_t>(std::popcount(w));
      EXPECT_EQ(marked, recorded_calls()[i].rows.size());
      for (uint32_t r : recorded_calls()[i].rows) EXPECT_TRUE((bits[r / 64] >> (r % 64)) & 1u);
    }
  }
}

// In main-effect rounds the first tree of each class sees only the leader feature and the
// depth of main_effect_depth; the class's other trees are ordinary.
TEST(MulticlassLoopTest, MainEffectRoundsGrowTheLeaderAlone) {
  ClassSet t = make_class_set(300, 3, 14);
  OrvaneModel m = multiclass_model();
  m.max_depth = 5;
  m.main_effect_interval = 2;
  m.main_effect_depth = 2;
  m.n_trees_per_round = 2;
  recorded_calls().clear();
  const Fit f = fit(std::move(m), t, 2, nullptr, recording_grower);
  ASSERT_TRUE(f.status.is_ok()) << f.status.message();
  ASSERT_EQ(recorded_calls().size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto& call = recorded_calls()[i];
    const bool main_effect = i >= 6 && i % 2 == 0;
    const std::size_t allowed =
        static_cast<std::size_t>(std::count(call.mask.begin(), call.mask.end(), uint8_t{1}));
    if (main_effect) {
      EXPECT_EQ(allowed, 1u);
      EXPECT_EQ(call.params.max_depth, 2u);
    } else {
      EXPECT_EQ(allowed, t.n_features);
      EXPECT_EQ(call.params.max_depth, 5u);
    }
  }
}

// The pair-sequence path grows one tree a round on the most confused pair's gradients and stores
// it as K trees: the tree for class a, a zero tree for the others and the negated tree for b.
TEST(MulticlassLoopTest, PairSequenceStoresTheTreeItsZeroAndItsNegation) {
  ClassSet t = make_class_set(120, 3, 15);
  // Starting margins that confuse classes 0 and 2 and leave class 1 clear.
  std::vector<double> init(t.n_rows * 3);
  const std::vector<uint32_t> classes = class_indices(t.y);
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    const double row[3][3] = {{0.0, -4.0, 0.2}, {-4.0, 4.0, -4.0}, {0.2, -4.0, 0.0}};
    std::copy(row[classes[r]], row[classes[r]] + 3, init.begin() + r * 3);
  }
  OrvaneModel m = multiclass_model();
  m.multiclass_pair_sequence = true;
  recorded_calls().clear();
  const Fit f = fit(std::move(m), t, 1, nullptr, recording_grower, init);
  ASSERT_TRUE(f.status.is_ok()) << f.status.message();
  ASSERT_EQ(recorded_calls().size(), 1u);
  ASSERT_EQ(f.model.trees.size(), 3u);
  const DecisionTree& grown = recorded_calls()[0].grown;
  const auto& g = recorded_calls()[0].grad;
  std::vector<double> probs(init.size());
  softmax_rows_plain(init, probs, t.n_rows, 3);
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    const double ta = classes[r] == 0 ? 1.0 : 0.0;
    const double tb = classes[r] == 2 ? 1.0 : 0.0;
    ASSERT_NEAR(g[r], (probs[r * 3] - ta) - (probs[r * 3 + 2] - tb), 1e-15) << r;
  }
  for (std::size_t n = 0; n < grown.values.size(); ++n) {
    EXPECT_EQ(f.model.trees[0].values[n], grown.values[n]);
    EXPECT_EQ(f.model.trees[1].values[n], 0.0);
    EXPECT_EQ(f.model.trees[2].values[n], -grown.values[n]);
  }
  EXPECT_EQ(f.model.dart_tree_weights, std::vector<double>(3, 1.0));
}

// Fold-ordered boosting is on from 4 x fold_ordered rows; the set-up line says so, and the
// track-divergence line follows each class-0 tree of rounds 0 to 2 when it is on.
TEST(MulticlassLoopTest, FoldOrderedSetUpAndItsDebugLines) {
  struct Case {
    uint64_t fold_ordered;
    std::size_t rows;
    const char* setup;
  };
  const Case cases[] = {
      {5, 19,
       "fold_ordered=5 multi_output=false ordered_multi=false n_rows=19 -> use_fob=false "
       "fob_f=0"},
      {5, 20,
       "fold_ordered=5 multi_output=false ordered_multi=false n_rows=20 -> use_fob=true "
       "fob_f=5"},
      {16, 63,
       "fold_ordered=16 multi_output=false ordered_multi=false n_rows=63 -> use_fob=false "
       "fob_f=0"},
      {16, 64,
       "fold_ordered=16 multi_output=false ordered_multi=false n_rows=64 -> use_fob=true "
       "fob_f=16"},
      // A model file may hold more folds than a fold id can name: 16 are used.
      {300, 1200,
       "fold_ordered=300 multi_output=false ordered_multi=false n_rows=1200 -> "
       "use_fob=true fob_f=16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    ClassSet t = make_class_set(c.rows, 3, 16);
    OrvaneModel m = multiclass_model();
    m.fold_ordered = c.fold_ordered;
    m.n_trees_per_round = 3;
    MulticlassInputs in;
    in.binned = &t.binned;
    in.labels = t.y;
    in.n_rounds = 4;
    in.fob_debug_present = true;
    in.fob_debug_text = std::string();
    ::testing::internal::CaptureStderr();
    const Status s = train_multiclass_with(m, in, growers_with(boost_testing::stump_grower));
    const std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.is_ok()) << s.message();
    std::string expected = std::string("[fob-debug] ") + c.setup + "\n";
    const bool on = c.rows >= 4 * c.fold_ordered;
    for (int r = 0; on && r < 3; ++r) {
      for (int j = 0; j < 3; ++j) {
        expected += "[fob-debug] round=" + std::to_string(r) + " k=0 track-divergence=";
      }
    }
    // Compare the lines without their divergence figures.
    std::string shown;
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at);
      const std::size_t figure = line.find("track-divergence=");
      if (figure != std::string::npos)
        line = line.substr(0, figure + 17);
      else
        line += "\n";
      shown += line;
      at = end + 1;
    }
    EXPECT_EQ(shown, expected);
    // Without the variable there is no line at all; an invalid value keeps the round lines only.
    OrvaneModel quiet = multiclass_model();
    quiet.fold_ordered = c.fold_ordered;
    in.fob_debug_present = false;
    in.fob_debug_text.reset();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(
        train_multiclass_with(quiet, in, growers_with(boost_testing::stump_grower)).is_ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// The gradients of a fold-ordered fit come from the fold copies: in round 0 they equal the
// plain gradients, later they do not; and the copies track the training margins (the training
// log-loss of a long fit keeps falling instead of running away).
TEST(MulticlassLoopTest, FoldOrderedGradientsComeFromTheFoldCopies) {
  ClassSet t = make_class_set(400, 3, 17);
  std::vector<std::vector<double>> first_grads;
  for (uint64_t folds : {0u, 4u}) {
    OrvaneModel m = multiclass_model();
    m.fold_ordered = folds;
    recorded_calls().clear();
    const Fit f = fit(std::move(m), t, 2, nullptr, recording_grower);
    ASSERT_TRUE(f.status.is_ok());
    first_grads.push_back(recorded_calls()[0].grad);
    first_grads.push_back(recorded_calls()[3].grad);
  }
  EXPECT_EQ(first_grads[0], first_grads[2]);
  EXPECT_NE(first_grads[1], first_grads[3]);

  BinnedEvalSet eval = eval_of_rows(t);
  OrvaneModel m = multiclass_model();
  m.fold_ordered = 5;
  m.max_depth = 6;
  m.learning_rate = 0.3;
  const Fit f = fit(std::move(m), t, 150, &eval, grow_tree_depthwise);
  ASSERT_TRUE(f.status.is_ok());
  const auto& losses = f.model.val_losses;
  EXPECT_LT(losses.back(), 0.2 * losses.front());
  EXPECT_LE(losses.back(), *std::min_element(losses.begin(), losses.end()) + 1e-2);
}

// Every option of the per-class and pair-sequence paths, and the end passes, give the same
// ensemble at 1, 2 and 8 threads.
// The fit of a model at 1, 2 and 8 threads (the built growers), checked to be the same: the
// one-thread fit.
template <class MakeModel>
Fit fit_at_one_two_and_eight_threads(const MakeModel& make, ClassSet& t, const BinnedEvalSet& eval,
                                     uint64_t rounds) {
  return testing_util::expect_same_on_thread_counts(
      [&] {
        MulticlassInputs in;
        in.binned = &t.binned;
        in.labels = t.y;
        in.eval = &eval;
        in.n_rounds = rounds;
        Fit f{make(), Status::ok()};
        f.status = train_multiclass(f.model, in);
        EXPECT_TRUE(f.status.is_ok()) << f.status.message();
        return f;
      },
      [](const Fit& a, const Fit& b) { expect_same_ensemble(a.model, b.model); });
}

TEST(MulticlassLoopTest, EveryPathGivesTheSameFitAtAnyThreadCount) {
  ClassSet t = make_class_set(6000, 4, 18);
  BinnedEvalSet eval = eval_of_rows(t);
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
  };
  const Case cases[] = {
      {"leaf-wise, honest, leaf EB",
       [](OrvaneModel& m) {
         m.grow_policy = "leafwise";
         m.max_leaves = 8;
         m.honest = true;
         m.leaf_eb = true;
         m.leaf_eb_min_trees = 2;
       }},
      {"oblivious, Stein, main effects, refit",
       [](OrvaneModel& m) {
         m.grow_policy = "oblivious";
         m.stein_leaves = true;
         m.main_effect_interval = 2;
         m.refine_every = 2;
       }},
      {"fold-ordered, three trees a class, end passes",
       [](OrvaneModel& m) {
         m.fold_ordered = 4;
         m.n_trees_per_round = 3;
         m.subsample_rate = 0.7;
         m.n_leaf_splits = 1;
         m.n_refine = 2;
         m.refine_alpha = 0.5;
       }},
      {"pair sequence, fold-ordered",
       [](OrvaneModel& m) {
         m.multiclass_pair_sequence = true;
         m.fold_ordered = 3;
       }},
      {"adaptive leaf experts, honest outside the sample",
       [](OrvaneModel& m) {
         m.adaptive_leaf_experts = true;
         m.honest = true;
         m.honest_fraction = 0.0;
         m.subsample_rate = 0.6;
         m.n_refine = 1;
       }},
      {"multi-output, coupled, two jobs, main effects, negative correlation",
       [](OrvaneModel& m) {
         m.multi_output_tree = true;
         m.multiclass_coupled_leaves = true;
         m.n_trees_per_round = 2;
         m.subsample_rate = 0.7;
         m.main_effect_interval = 2;
         m.ncl_lambda = 0.3;
         m.colsample_bylevel = 0.5;
       }},
      {"multi-output, honest outside the sample, adaptive policy, robust leaves, leaf experts, "
       "leaf EB",
       [](OrvaneModel& m) {
         m.multi_output_tree = true;
         m.honest = true;
         m.honest_fraction = 0.0;
         m.subsample_rate = 0.6;
         m.n_refine = 1;
         m.grow_policy = "adaptive";
         m.leaf_median_blend = 0.5;
         m.adaptive_leaf_experts = true;
         m.leaf_eb = true;
         m.leaf_eb_min_trees = 2;
       }},
      {"multi-output, lookup leaves, refit, pessimism",
       [](OrvaneModel& m) {
         m.multi_output_tree = true;
         m.cat_lookup_smooth = 2.0;
         m.refine_every = 2;
         m.split_pessimism = 0.5;
         m.main_effect_interval = 3;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto make = [&] {
      OrvaneModel m = multiclass_model();
      m.seed = 9;
      c.set(m);
      return m;
    };
    fit_at_one_two_and_eight_threads(make, t, eval, 4);
  }
}

// Vector-leaf rounds store K x T clones a round, class by class: the clones of one job share
// its splits, each class's leaves are its own, and the last validation loss is that of the
// stored trees. In the single-round probability-averaging mode the jobs are built side by side,
// with the fit of one job after the other at any thread count.
TEST(MulticlassLoopTest, MultiOutputRoundsStoreTheClonesOfEachJob) {
  ClassSet t = make_class_set(5000, 3, 21);
  BinnedEvalSet eval = eval_of_rows(t);
  struct Case {
    const char* name;
    uint64_t rounds;
    void (*set)(OrvaneModel&);
  };
  const Case cases[] = {
      {"two jobs", 3, [](OrvaneModel& m) { m.subsample_rate = 0.8; }},
      {"coupled", 3,
       [](OrvaneModel& m) {
         m.multiclass_coupled_leaves = true;
         m.subsample_rate = 0.8;
       }},
      {"probability averaging, one round, four jobs", 1,
       [](OrvaneModel& m) {
         m.prob_avg = true;
         m.n_trees_per_round = 4;
         m.extra_trees = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto make = [&] {
      OrvaneModel m = multiclass_model();
      m.multi_output_tree = true;
      m.n_trees_per_round = 2;
      m.keep_all_trees = true;
      m.seed = 5;
      c.set(m);
      return m;
    };
    const Fit first = fit_at_one_two_and_eight_threads(make, t, eval, c.rounds);
    ASSERT_TRUE(first.status.is_ok());
    const OrvaneModel& fm = first.model;
    const std::size_t per_class = fm.multiclass_trees_per_class;
    ASSERT_EQ(fm.trees.size(), c.rounds * 3 * per_class);
    ASSERT_EQ(fm.dart_tree_weights, std::vector<double>(fm.trees.size(), 1.0));
    for (std::size_t i = 0; i < fm.trees.size(); ++i) {
      // Tree i is class (i / T) mod 3's clone of job i mod T of its round.
      const std::size_t round_first = i / (3 * per_class) * (3 * per_class);
      const DecisionTree& first = fm.trees[round_first + i % per_class];
      EXPECT_EQ(fm.trees[i].split_features, first.split_features) << i;
      EXPECT_EQ(fm.trees[i].split_bins, first.split_bins) << i;
      if (i != round_first + i % per_class) {
        EXPECT_NE(fm.trees[i].values, first.values) << i;
      }
    }
    std::vector<double> margins(t.n_rows * 3, 0.0);
    for (std::size_t i = 0; i < fm.trees.size(); ++i) {
      const std::size_t k = (i / per_class) % 3;
      for (std::size_t r = 0; r < t.n_rows; ++r) {
        margins[r * 3 + k] += predict_row_binned(fm.trees[i], t.binned, r) * fm.learning_rate;
      }
    }
    EXPECT_NEAR(fm.val_losses.back(), multiclass_log_loss(class_indices(t.y), margins, t.n_rows, 3),
                1e-12);
    EXPECT_LT(fm.val_losses.back(), std::log(3.0));
  }
}

// The passes after the rounds rework the trees toward the training rows: extra leaf splits give
// the stumps more leaves, and both they and the refinement lower the training log-loss of the
// stored trees (each tree serving its class by the stored order).
TEST(MulticlassLoopTest, EndPassesSplitAndRefitTowardTheTrainingRows) {
  ClassSet t = make_class_set(800, 3, 19);
  auto training_loss = [&](const OrvaneModel& m) {
    std::vector<double> margins(t.n_rows * 3, 0.0);
    const std::size_t tpc = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
    for (std::size_t i = 0; i < m.trees.size(); ++i) {
      for (std::size_t r = 0; r < t.n_rows; ++r) {
        margins[r * 3 + (i / tpc) % 3] +=
            m.learning_rate * predict_row_binned(m.trees[i], t.binned, r);
      }
    }
    return multiclass_log_loss(class_indices(t.y), margins, t.n_rows, 3);
  };
  auto model = [](uint64_t leaf_splits, uint64_t refine) {
    OrvaneModel m = multiclass_model();
    m.n_trees_per_round = 2;
    m.learning_rate = 0.3;
    m.n_leaf_splits = leaf_splits;
    m.n_refine = refine;
    return m;
  };
  const Fit plain = fit(model(0, 0), t, 3, nullptr, boost_testing::stump_grower);
  const Fit split = fit(model(1, 0), t, 3, nullptr, boost_testing::stump_grower);
  const Fit refined = fit(model(0, 2), t, 3, nullptr, boost_testing::stump_grower);
  ASSERT_TRUE(plain.status.is_ok() && split.status.is_ok() && refined.status.is_ok());
  ASSERT_EQ(split.model.trees.size(), plain.model.trees.size());
  std::size_t more_leaves = 0;
  for (std::size_t i = 0; i < plain.model.trees.size(); ++i) {
    more_leaves += split.model.trees[i].n_nodes() > plain.model.trees[i].n_nodes() ? 1 : 0;
  }
  EXPECT_GT(more_leaves, 0u);
  EXPECT_LT(training_loss(split.model), training_loss(plain.model));
  EXPECT_LT(training_loss(refined.model), training_loss(plain.model));
}

}  // namespace
}  // namespace orvane
