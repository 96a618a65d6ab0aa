// Ordered and fold-ordered boosting and the orthogonalisation of the gradients.
#include "boost/modes/ordered_boosting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "boost/modes/fold_ordered.h"
#include "boost/rounds/mode_steps.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using boost_testing::make_training_set;
using boost_testing::TrainingSet;
using testing_util::one_leaf_tree;

using boost_testing::split_tree;

TEST(FoldOrderedTest, FoldsNeedFourRowsEach) {
  EXPECT_EQ(fold_ordered_count(3, false, false, 0.0, 0.0, 11), 0u);
  EXPECT_EQ(fold_ordered_count(3, false, false, 0.0, 0.0, 12), 3u);
  EXPECT_EQ(fold_ordered_count(1, false, false, 0.0, 0.0, 100), 0u);
  EXPECT_EQ(fold_ordered_count(3, true, false, 0.0, 0.0, 100), 0u);
  EXPECT_EQ(fold_ordered_count(3, false, true, 0.0, 0.0, 100), 0u);
  EXPECT_EQ(fold_ordered_count(3, false, false, 0.5, 0.0, 100), 0u);
  EXPECT_EQ(fold_ordered_count(3, false, false, 0.0, 0.1, 100), 0u);
  const std::vector<uint8_t> folds = assign_folds(12, 3, 5);
  std::vector<int> sizes(3, 0);
  for (uint8_t f : folds) sizes[f] += 1;
  EXPECT_EQ(sizes, (std::vector<int>{4, 4, 4}));
  EXPECT_EQ(assign_folds(12, 3, 5), folds);
  EXPECT_NE(assign_folds(12, 3, 6), folds);
}

TEST(FoldOrderedTest, OutOfFoldStepsNeedHessianOutsideTheFold) {
  TrainingSet t = make_training_set(2, "regression", 1);
  const DecisionTree leaf = one_leaf_tree(0.0);
  struct Case {
    const char* name;
    std::vector<uint8_t> folds;
    double h1;
    std::vector<uint32_t> cache;
    bool updates;
  };
  const Case cases[] = {
      {"H_out 2e-10", {0, 1}, 2e-10, {}, true},
      {"H_out 1e-10", {0, 1}, 1e-10, {}, false},
      {"both rows in one fold", {0, 0}, 1.0, {}, false},
      {"cache of the wrong length", {0, 1}, 2e-10, {7}, true},
      {"cache of every row", {0, 1}, 2e-10, {0, 0}, true},
  };
  for (const Case& c : cases) {
    // Row 0 has no hessian of its own, so H_out of row 0 is exactly h1.
    const std::vector<double> g{0.5, 0.25}, h{0.0, c.h1};
    const std::vector<double> train(2, 1.0);
    std::vector<double> scores(4, 1.0);
    update_fold_ordered_scores({leaf, t.binned, g, h, c.folds, 2, 0.0, 0.1, c.cache}, train,
                               scores);
    // Row 0 (fold 0) sees row 1 only: -0.1 x 0.25 / h1, drawn toward its training score.
    const double expected = c.updates ? 1.0 + (1.0 - 0.1 * 0.25 / c.h1 - 1.0) / 1.1 : 1.0;
    EXPECT_EQ(scores[0], expected) << c.name;
    EXPECT_EQ(scores[1], 1.0) << c.name;  // row 1 of fold 0: not its fold
    EXPECT_EQ(scores[3], 1.0) << c.name;  // row 1 sees row 0 only, whose hessian is 0
  }
}

// Every row's fold score keeps 1 / (1 + lr) of its gap from the training score, step or not.
TEST(FoldOrderedTest, FoldScoresAreDrawnTowardTheTrainingScores) {
  TrainingSet t = make_training_set(3, "regression", 1);
  const DecisionTree leaf = one_leaf_tree(0.0);
  const std::vector<uint8_t> folds{0, 0, 1};
  const std::vector<double> g{0.0, 0.0, 0.0}, h{1.0, 1.0, 1.0};
  const std::vector<double> train{1.0, 2.0, 3.0};
  for (double lr : {0.5, 0.0}) {
    SCOPED_TRACE(lr);
    std::vector<double> scores{3.0, -2.0, 9.0, 9.0, 9.0, 0.0};
    update_fold_ordered_scores({leaf, t.binned, g, h, folds, 2, 1.0, lr, {}}, train, scores);
    const double keep = lr > 0.0 ? 1.0 / 1.5 : 1.0;
    EXPECT_EQ(scores[0], 1.0 + keep * 2.0);
    EXPECT_EQ(scores[1], 2.0 + keep * -4.0);
    EXPECT_EQ(scores[5], 3.0 + keep * -3.0);
    EXPECT_EQ(scores[2], 9.0);  // entries of other folds are never read or written
    EXPECT_EQ(scores[3], 9.0);
  }
}

// The column form reads and writes one column of row-major matrices, each row's only fold score
// in place of the fold-by-fold layout, and a negative step (a tree taken from a class) draws
// the gap in by its size as a positive one does. A class's steps count twice in the pull (the
// softmax gain): the gap is divided by 1 + 2 |lr|.
TEST(FoldOrderedTest, ColumnUpdateOfRowMajorMarginsWithEitherSign) {
  TrainingSet t = make_training_set(4, "regression", 1);
  const DecisionTree leaf = one_leaf_tree(0.0);
  const std::vector<uint8_t> folds{0, 1, 0, 1};
  const std::vector<double> g{0.5, -1.0, 2.0, 0.25}, h{1.0, 1.0, 1.0, 1.0};
  for (double lr : {0.5, -0.5}) {
    SCOPED_TRACE(lr);
    // Two columns a row; the update touches column 1 only.
    std::vector<double> train{0.0, 1.0, 0.0, 2.0, 0.0, 3.0, 0.0, 4.0};
    std::vector<double> fold{7.0, 1.5, 7.0, 2.5, 7.0, 2.0, 7.0, 4.0};
    const std::vector<double> before = fold;
    update_fold_ordered_column({leaf, t.binned, g, h, folds, 2, 1.0, lr, {}},
                               ScoreColumn{train.data() + 1, 4, 2},
                               ScoreColumn{fold.data() + 1, 4, 2});
    // Fold 0 holds rows 0 and 2 (G 2.5), fold 1 rows 1 and 3 (G -0.75): each row's step is lr
    // times the other fold's G / (lambda + H).
    const double out_of_fold[4] = {-0.75 / 3.0, 2.5 / 3.0, -0.75 / 3.0, 2.5 / 3.0};
    for (std::size_t i = 0; i < 4; ++i) {
      const double stepped = before[2 * i + 1] - lr * out_of_fold[i];
      EXPECT_DOUBLE_EQ(fold[2 * i + 1], train[2 * i + 1] + (stepped - train[2 * i + 1]) / 2.0);
      EXPECT_EQ(fold[2 * i], 7.0);
    }
  }
}

// The out-of-fold value is the one the row's leaf would have served: scaled as the tree's values
// were, then clamped as they were. Fold 0 holds rows 0 and 1 (G -4, H 0.02), fold 1 rows 2 and 3
// (G 0.5, H 2): rows of fold 1 see -G / (lambda + H) = 200, rows of fold 0 see -0.25.
TEST(FoldOrderedTest, OutOfFoldValuesTakeTheTreesScalingAndClamp) {
  TrainingSet t = make_training_set(4, "regression", 1);
  const DecisionTree leaf = one_leaf_tree(0.0);
  const std::vector<uint8_t> folds{0, 0, 1, 1};
  const std::vector<double> g{-2.0, -2.0, 0.25, 0.25}, h{0.01, 0.01, 1.0, 1.0};
  struct Case {
    const char* name;
    double scale, cap, fold0, fold1;
  };
  const Case cases[] = {
      {"neither", 1.0, 0.0, -0.25, 200.0},
      {"scaled by a half", 0.5, 0.0, -0.125, 100.0},
      {"clamped at 0.7", 1.0, 0.7, -0.25, 0.7},
      {"scaled, then clamped", 0.5, 0.1, -0.1, 0.1},
  };
  for (const Case& c : cases) {
    const std::vector<double> train(4, 0.0);
    std::vector<double> scores(8, 0.0);
    FoldTreeUpdate update{leaf, t.binned, g, h, folds, 2, 0.0, 0.5, {}};
    update.output_scale = c.scale;
    update.value_cap = c.cap;
    update_fold_ordered_scores(update, train, scores);
    // Each step is 0.5 x the value, and the gap to the training score (0) keeps 1 / 1.5 of it
    // (H of fold 0, 0.01 + 0.01, is not exact in binary: a relative 1e-12).
    for (std::size_t at : {0u, 1u, 6u, 7u}) {
      const double expected = 0.5 * (at < 4 ? c.fold0 : c.fold1) / 1.5;
      EXPECT_NEAR(scores[at], expected, 1e-12 * std::fabs(expected)) << c.name << " " << at;
    }
  }
}

TEST(OrderedBoostingTest, OrderedScoresBlendByRoundCountAndStability) {
  OutOfBagSums oob;
  oob.sum = {0.0, 0.4, 0.3};
  oob.sum_sq = {0.0, 0.1, 0.05};
  oob.count = {0, 1, 3};
  oob.gap = {0.7, -0.2, 0.9};
  const std::vector<double> train{0.5, 0.5, 0.5};
  std::vector<double> out(3);
  ordered_scores(oob, train, 4, 5, 10, out);
  EXPECT_EQ(out[0], 0.5);  // never out of bag
  // Only row 2 counts more than once: m = |4 x 0.3 / 3| = 0.4, tau = 0.2^2.
  const double tau = (0.5 * std::fabs(4.0 * 0.3 / 3.0)) * (0.5 * std::fabs(4.0 * 0.3 / 3.0));
  const double w0 = (1.0 - std::cos(std::numbers::pi * 5.0 / 10.0)) / 2.0;
  auto blended = [&](double s, double sq, double n, double gap) {
    const double alpha = 1.0 / (1.0 + std::exp(-0.5 * (n - 3.0)));
    const double var = std::max(sq / n - (s / n) * (s / n), 0.0);
    const double w = w0 * alpha * (1.0 / (1.0 + var / tau));
    return 0.5 + w * gap;
  };
  EXPECT_EQ(out[1], blended(0.4, 0.1, 1.0, -0.2));
  EXPECT_EQ(out[2], blended(0.3, 0.05, 3.0, 0.9));
  // Round 0 has weight 0: the training scores.
  ordered_scores(oob, train, 4, 0, 10, out);
  EXPECT_EQ(out, train);
}

TEST(OrderedBoostingTest, StepScaleFallsEveryThirdRoundWithoutGainDownToAQuarter) {
  OutOfBagSums oob;
  oob.sum.assign(20, 0.1);
  oob.sum_sq.assign(20, 0.01);
  oob.count.assign(20, 2);
  const std::vector<double> y(20, 1.0);
  StepScaleState s;
  std::vector<double> scales;
  for (int round = 0; round < 16; ++round) {
    update_step_scale(oob, y, Task::kRegression, 0.0, {}, 5, s);
    scales.push_back(s.step_scale);
  }
  // The first round sets the best loss; then every third round lowers the scale a notch.
  const std::vector<double> expected{1.0,  1.0,  1.0,  0.7,        0.7,        0.7,
                                     0.49, 0.49, 0.49, 0.7 * 0.49, 0.7 * 0.49, 0.7 * 0.49,
                                     0.25, 0.25, 0.25, 0.25};
  ASSERT_EQ(scales.size(), expected.size());
  for (std::size_t i = 0; i < scales.size(); ++i) EXPECT_DOUBLE_EQ(scales[i], expected[i]) << i;
  // Under 20 rows seen twice nothing moves.
  oob.count[0] = 1;
  StepScaleState few;
  for (int round = 0; round < 6; ++round) {
    update_step_scale(oob, y, Task::kBinary, 0.0, {}, 5, few);
  }
  EXPECT_EQ(few.step_scale, 1.0);
  EXPECT_EQ(few.best_loss, __builtin_inf());
}

// The out-of-bag extrapolation starts from each row's own initial score, not base_score.
TEST(OrderedBoostingTest, StepScaleLossStartsFromEachRowsStart) {
  OutOfBagSums oob;
  oob.sum.assign(20, 0.1);
  oob.sum_sq.assign(20, 0.01);
  oob.count.assign(20, 2);
  std::vector<double> starts(20), y(20);
  for (std::size_t i = 0; i < 20; ++i) {
    starts[i] = 3.0 + 0.5 * static_cast<double>(i);
    y[i] = starts[i] + 5.0 / 2.0 * 0.1;  // start + (N / n) S with N = 5
  }
  StepScaleState own;
  update_step_scale(oob, y, Task::kRegression, 0.0, starts, 5, own);
  EXPECT_EQ(own.best_loss, 0.0);
  StepScaleState from_base;
  update_step_scale(oob, y, Task::kRegression, 0.0, {}, 5, from_base);
  EXPECT_GT(from_base.best_loss, 9.0);
}

TEST(OrderedBoostingTest, OutOfBagSumsTakeTheRowsOutsideTheSample) {
  TrainingSet t = make_training_set(70, "regression", 2);
  const DecisionTree tree = split_tree(0.5, -1.0);
  const std::vector<uint32_t> sample{0, 3, 65};
  const std::vector<uint64_t> bits = row_bitset(sample, 70);
  ASSERT_EQ(bits.size(), 2u);
  EXPECT_EQ(bits[0], (uint64_t{1} << 0) | (uint64_t{1} << 3));
  EXPECT_EQ(bits[1], uint64_t{1} << 1);
  OutOfBagSums oob{
      std::vector<double>(70, 0.0), std::vector<double>(70, 0.0), std::vector<uint32_t>(70, 0), {}};
  add_out_of_bag_outputs(tree, t.binned, 0.1, bits, oob);
  ASSERT_EQ(oob.gap.size(), 70u);
  std::vector<double> first_gap(70);
  for (std::size_t i = 0; i < 70; ++i) {
    const bool in = i == 0 || i == 3 || i == 65;
    const double o = 0.1 * predict_row_binned(tree, t.binned, i);
    EXPECT_EQ(oob.count[i], in ? 0u : 1u) << i;
    EXPECT_EQ(oob.sum[i], in ? 0.0 : o) << i;
    EXPECT_EQ(oob.sum_sq[i], in ? 0.0 : o * o) << i;
    // 67 of 70 rows out: a row out stands for 70 / 67 - 1 more; a row in is taken out.
    first_gap[i] = in ? -o : (1.0 / (67.0 / 70.0) - 1.0) * o;
    EXPECT_EQ(oob.gap[i], first_gap[i]) << i;
  }
  // A second tree that samples every row: the gaps fade and lose the tree's output.
  const std::vector<uint32_t> every = [] {
    std::vector<uint32_t> rows(70);
    for (uint32_t r = 0; r < 70; ++r) rows[r] = r;
    return rows;
  }();
  add_out_of_bag_outputs(tree, t.binned, 0.1, row_bitset(every, 70), oob);
  for (std::size_t i = 0; i < 70; ++i) {
    EXPECT_EQ(oob.gap[i], first_gap[i]) << i;  // nothing out: the gap does not move
  }
  const std::vector<uint32_t> half{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  add_out_of_bag_outputs(tree, t.binned, 0.1, row_bitset(half, 70), oob);
  for (std::size_t i = 0; i < 70; ++i) {
    const bool in = i >= 1 && i <= 10;
    const double o = 0.1 * predict_row_binned(tree, t.binned, i);
    const double moved = in ? -o : (1.0 / (60.0 / 70.0) - 1.0) * o;
    EXPECT_EQ(oob.gap[i], kOutOfBagGapKeep * first_gap[i] + moved) << i;
  }
}

// Over many trees the gap of a row stays within the reach of the recent trees' outputs: once
// the trees stop moving the row, its gap fades toward zero whatever the early trees did.
TEST(OrderedBoostingTest, TheGapFadesWhenTheTreesStopMovingTheRow) {
  TrainingSet t = make_training_set(64, "regression", 2);
  const DecisionTree big = split_tree(2.0, -3.0);
  const DecisionTree none = split_tree(0.0, 0.0);
  OutOfBagSums oob{
      std::vector<double>(64, 0.0), std::vector<double>(64, 0.0), std::vector<uint32_t>(64, 0), {}};
  const std::vector<uint32_t> odd = [] {
    std::vector<uint32_t> rows;
    for (uint32_t r = 1; r < 64; r += 2) rows.push_back(r);
    return rows;
  }();
  for (int tree = 0; tree < 5; ++tree)
    add_out_of_bag_outputs(big, t.binned, 0.3, row_bitset(odd, 64), oob);
  double largest = 0.0;
  for (double g : oob.gap) largest = std::max(largest, std::fabs(g));
  ASSERT_GT(largest, 0.5);
  for (int tree = 0; tree < 200; ++tree) {
    add_out_of_bag_outputs(none, t.binned, 0.3, row_bitset(odd, 64), oob);
  }
  for (double g : oob.gap) EXPECT_LT(std::fabs(g), 1e-3 * largest);
}

// Each tree of the window takes alpha / K of its leaf's mean gradient, the second tree seeing
// the gradients as the first left them.
TEST(OrthogonalisationTest, TreesOfTheLastRoundTakeTheirLeafMeansInTurn) {
  TrainingSet t = make_training_set(50, "regression", 3);
  OrvaneModel m;
  GradientShapingSettings shaping;
  shaping.ortho_alpha = 0.5;
  m.trees.push_back(split_tree(1.0, 2.0));
  m.trees.push_back(one_leaf_tree(0.0));  // fewer than 2 nodes: skipped
  m.trees.push_back(split_tree(3.0, 4.0));
  BoostingInputs in;
  BoostingState st;
  st.shaping.ortho_first = 0;
  st.shaping.ortho_last = 3;
  st.buf.grad.resize(50);
  st.buf.hess.assign(50, 1.0);
  for (std::size_t i = 0; i < 50; ++i) st.buf.grad[i] = t.y[i];
  std::vector<double> expected(st.buf.grad.begin(), st.buf.grad.end());
  for (std::size_t tree : {0u, 2u}) {
    std::vector<double> sum(3, 0.0), count(3, 0.0);
    for (std::size_t i = 0; i < 50; ++i) {
      const std::size_t l = find_leaf_binned(m.trees[tree], t.binned, i);
      sum[l] += expected[i];
      count[l] += 1.0;
    }
    for (std::size_t i = 0; i < 50; ++i) {
      const std::size_t l = find_leaf_binned(m.trees[tree], t.binned, i);
      expected[i] -= 0.5 / 3.0 * (sum[l] / count[l]);
    }
  }
  shape_round_gradients(shaping, m.trees, t.binned, 1, st.buf, st.shaping);
  EXPECT_EQ(std::vector<double>(st.buf.grad.begin(), st.buf.grad.end()), expected);
  EXPECT_EQ(std::vector<double>(st.buf.hess.begin(), st.buf.hess.end()),
            std::vector<double>(50, 1.0));
  // Round 0 has no window.
  const std::vector<double> before(st.buf.grad.begin(), st.buf.grad.end());
  shape_round_gradients(shaping, m.trees, t.binned, 0, st.buf, st.shaping);
  EXPECT_EQ(std::vector<double>(st.buf.grad.begin(), st.buf.grad.end()), before);
}

}  // namespace
}  // namespace orvane
