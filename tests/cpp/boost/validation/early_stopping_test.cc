/*
 * Checks how a boosting run follows its validation loss and what it keeps afterwards. A
 * ValidationTracker is fed one loss and tree count per round by record_validation_round, which
 * also says when to stop; truncate_to_best_trees later reads that tracker to shorten the model.
 * The remaining tests cover when progress lines are due and how they read, and recompute a
 * finished model's validation loss by hand to compare it with validation_loss_of_model.
 */
#include "boost/validation/early_stopping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "boost/objectives/eval_loss.h"
#include "testing/boosting_test_util.h"
#include "tree/raw_walk.h"
#include "tree/soft_prediction.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(EarlyStoppingTest, BestLossNeedsAStrictImprovement) {
  struct Case {
    std::vector<double> losses;
    uint64_t early_stopping_rounds;
    std::vector<uint64_t> rounds_since_best;  // after each round
    std::size_t stops_after;                  // rounds until the stop; 0 = never
    uint64_t best_trees;
  };
  // In the first case 0.4 improves on 0.5, the second 0.4 is a tie and counts as a round without
  // progress, 0.41 makes two, and 0.39 resets the count before the patience of 3 is reached. A
  // patience of 0 never stops, and NaN or infinite losses never become the best.
  const std::vector<Case> cases = {
      {{0.5, 0.4, 0.4, 0.41, 0.39}, 3, {0, 0, 1, 2, 0}, 0, 5},
      {{0.5, 0.6, 0.6, 0.6}, 3, {0, 1, 2, 3}, 4, 1},
      {{0.5, 0.6, 0.6, 0.6, 0.7}, 0, {0, 1, 2, 3, 4}, 0, 1},
      {{kNaN, kInf, 0.3, kNaN}, 5, {1, 2, 0, 1}, 0, 3},
      {{kNaN, kNaN}, 2, {1, 2}, 2, 0},
  };
  for (const Case& c : cases) {
    ValidationTracker tracker;
    std::size_t stopped = 0;
    for (std::size_t r = 0; r < c.losses.size(); ++r) {
      // Passes r + 1 as the tree count, as if each round added one tree, so best_trees equals the
      // one-based number of the best round.
      const bool stop =
          record_validation_round(tracker, c.losses[r], r + 1, c.early_stopping_rounds);
      EXPECT_EQ(tracker.rounds_since_best, c.rounds_since_best[r]) << r;
      if (stop) {
        stopped = r + 1;
        break;
      }
    }
    EXPECT_EQ(stopped, c.stops_after);
    EXPECT_EQ(tracker.best_trees, c.best_trees);
  }
}

TEST(EarlyStoppingTest, ProgressLinesOnFirstEveryVerboseAndStoppingRound) {
  std::vector<uint64_t> printed;
  for (uint64_t r = 0; r < 25; ++r) {
    // Rounds are counted from zero but shown from one, so with a period of 10 the lines fall on r
    // = 0, 9 and 19.
    if (progress_line_due(10, r, false)) printed.push_back(r + 1);
  }
  EXPECT_EQ(printed, (std::vector<uint64_t>{1, 10, 20}));
  EXPECT_TRUE(progress_line_due(10, 12, true));
  // A period of 0 silences even the stopping round.
  EXPECT_FALSE(progress_line_due(0, 0, true));
  for (uint64_t r = 0; r < 5; ++r) EXPECT_TRUE(progress_line_due(1, r, false));
}

TEST(EarlyStoppingTest, ProgressLineTexts) {
  // Six decimals with rounding: 0.1234567 becomes 0.123457 and 0.0999999 becomes 0.100000.
  EXPECT_EQ(progress_line(7, 0.1234567, 0.0999999, 6),
            "[7]\tvalid-loss=0.123457\tbest=0.100000\tbest_trees=6\n");
  // The cut after 20 characters ends just past the second tab, which leaves the long text of the
  // largest double out of the comparison.
  EXPECT_EQ(progress_line(1, kNaN, 1.7976931348623157e308, 0).substr(0, 20),
            "[1]\tvalid-loss=NaN\tb");
  EXPECT_EQ(early_stopping_line(12, 9), "early stopping at round 12, best_trees=9\n");
}

TEST(EarlyStoppingTest, TruncationOnlyWithEvalSetEarlyStoppingAndNotKeepingAll) {
  auto model_with_trees = [](std::size_t n) {
    OrvaneModel m;
    m.trees.resize(n);
    m.dart_tree_weights.assign(n, 1.0);
    m.tree_in_sample.resize(n);
    m.val_losses.assign(n, 0.5);
    m.early_stopping_rounds = 2;
    return m;
  };
  // The tracker of a run whose first recorded round had one tree.
  auto best = [](uint64_t n) {
    ValidationTracker tracker;
    tracker.best_trees = n;
    tracker.first_trees = 1;
    return tracker;
  };
  OrvaneModel m = model_with_trees(5);
  truncate_to_best_trees(m, best(2), true);
  EXPECT_EQ(m.trees.size(), 2u);
  EXPECT_EQ(m.tree_in_sample.size(), 2u);
  // Trees and their in-sample sets are cut to two, while the weights and the loss history keep the
  // length of the full run.
  EXPECT_EQ(m.dart_tree_weights.size(), 5u);
  EXPECT_EQ(m.val_losses.size(), 5u);

  OrvaneModel no_eval = model_with_trees(5);
  truncate_to_best_trees(no_eval, best(2), false);
  EXPECT_EQ(no_eval.trees.size(), 5u);

  OrvaneModel keep = model_with_trees(5);
  keep.keep_all_trees = true;
  truncate_to_best_trees(keep, best(2), true);
  EXPECT_EQ(keep.trees.size(), 5u);

  OrvaneModel no_stopping = model_with_trees(5);
  no_stopping.early_stopping_rounds = 0;
  truncate_to_best_trees(no_stopping, best(2), true);
  EXPECT_EQ(no_stopping.trees.size(), 5u);

  // In-sample bitsets shorter than the best count are left alone.
  OrvaneModel few_bitsets = model_with_trees(5);
  few_bitsets.tree_in_sample.resize(1);
  truncate_to_best_trees(few_bitsets, best(3), true);
  EXPECT_EQ(few_bitsets.trees.size(), 3u);
  EXPECT_EQ(few_bitsets.tree_in_sample.size(), 1u);

  // No round became the best (every loss infinite or NaN): the first round's trees stay, not
  // none, so that the model can be served and saved.
  OrvaneModel no_best = model_with_trees(6);
  ValidationTracker tracker;
  // Three rounds of two trees each report 2, 4 and 6 trees, so the first count is 2 and that is
  // what the truncation falls back to.
  for (uint64_t r = 1; r <= 3; ++r) record_validation_round(tracker, kInf, 2 * r, 2);
  EXPECT_EQ(tracker.best_trees, 0u);
  EXPECT_EQ(tracker.first_trees, 2u);
  truncate_to_best_trees(no_best, tracker, true);
  EXPECT_EQ(no_best.trees.size(), 2u);
  EXPECT_EQ(no_best.tree_in_sample.size(), 2u);
}

TEST(EarlyStoppingTest, ValidationLossOfModelWalksEveryTreeWithItsWeight) {
  using boost_testing::make_training_set;
  using boost_testing::stump_grower;
  boost_testing::TrainingSet t = make_training_set(60, "regression", 31);
  OrvaneModel m;
  m.learning_rate = 0.3;
  m.base_score = 0.1;
  std::vector<double> grad(t.n_rows), hess(t.n_rows, 1.0);
  // With unit hessians this is the squared-error gradient at a prediction of zero.
  for (std::size_t i = 0; i < t.n_rows; ++i) grad[i] = -t.y[i];
  std::vector<uint32_t> rows(t.n_rows);
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
  std::vector<uint8_t> mask(t.n_features, 1);
  GrowParams p;
  p.feature_mask = mask;
  for (int k = 0; k < 3; ++k) {
    DecisionTree tree;
    stump_grower(tree, t.binned, grad, hess, rows, p);
    m.trees.push_back(std::move(tree));
    // Halving the gradient gives the next tree a different target, so that swapped tree weights
    // would show in the sum.
    for (double& g : grad) g *= 0.5;
  }
  m.dart_tree_weights = {1.0, 0.5};  // the third tree has weight 1

  BinnedEvalSet eval = boost_testing::eval_of_training_rows(t);
  const uint64_t w = t.n_features;
  const std::vector<double> scales(w, 1.0);
  auto loss_of = [&](const ServedEvalRows& rows, double h) {
    return validation_loss_of_model(served_ensemble(m), eval_loss_settings(m), t.binned, rows,
                                    scales, h);
  };
  for (double h : {0.0, 0.4}) {
    std::vector<double> s(t.n_rows, 0.1);
    for (std::size_t k = 0; k < 3; ++k) {
      // The factors come to 0.3, 0.15 and 0.3, the last one because the third tree has no stored
      // weight.
      const double u = (k < 2 ? m.dart_tree_weights[k] : 1.0) * 0.3;
      for (std::size_t j = 0; j < t.n_rows; ++j) {
        std::span<const double> row(&t.x[j * w], w);
        s[j] += u * (h > 0.0 ? predict_row_soft(m.trees[k], t.binned, row, scales, h)
                             : predict_row_raw(m.trees[k], 0, t.binned, row));
      }
    }
    // Compared exactly, so the sum above has to add the trees in the same order as the model walk
    // does.
    EXPECT_EQ(loss_of({&eval, {}, w}, h), eval_loss(EvalLossSettings{}, t.y, s, t.n_rows));
  }
  // Given eval initial scores of the right length are the start.
  std::vector<double> init(t.n_rows, 100.0);
  EXPECT_GT(loss_of({&eval, init, w}, 0.0), 1000.0);

  // Rows that cannot be scored give infinity, which can never count as an improvement: no set, a
  // width that does not match, or a set without rows.
  EXPECT_EQ(loss_of({nullptr, {}, w}, 0.0), kInf);
  EXPECT_EQ(loss_of({&eval, {}, w + 1}, 0.0), kInf);
  BinnedEvalSet empty;
  EXPECT_EQ(loss_of({&empty, {}, w}, 0.0), kInf);
}

}  // namespace
}  // namespace orvane
