// The leaf steps of the single-output loop: the leaf fit after growth (Stein shrinkage and the
// robust refits) and the leaf-correction passes after the training-score update.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "boost/loop/boosting_loop.h"
#include "boost/objectives/eval_loss.h"
#include "boost/settings/model_settings.h"
#include "grow/leaves/leaf_refit.h"
#include "grow/leaves/stein_shrinkage.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"
#include "tree/batch_predict.h"

namespace orvane {
namespace {

using boost_testing::eval_of_training_rows;
using boost_testing::expect_same_ensemble;
using boost_testing::GrowerCall;
using boost_testing::growers_with;
using boost_testing::make_training_set;
using boost_testing::recorded_calls;
using boost_testing::training_inputs;
using boost_testing::TrainingSet;

// A full tree of depth 2 on feature 0 (codes up to 7, 15 and 23 go left), each node at its
// Newton value; remembers what it was given like the recording grower.
void quartile_grower(DecisionTree& out, const BinnedData& data, std::span<const double> g,
                     std::span<const double> h, std::span<const uint32_t> rows,
                     const GrowParams& p) {
  // Seven nodes are three splits and four leaves. The builder starts with node 0 alone, so the
  // root has to be split before nodes 1 and 2 can be.
  TreeBuilder b = tree_builder_with_capacity(7);
  push_leaf_node(b);
  set_node_split(b, 0, {.bin = 15, .missing_goes_left = true}, 0.0);
  set_node_split(b, 1, {.bin = 7, .missing_goes_left = true}, 0.0);
  set_node_split(b, 2, {.bin = 23, .missing_goes_left = true}, 0.0);
  out = finish_tree(b);
  refit_leaves_blended(out, data, {g, h, rows}, p.lambda, 0.0, 0.0);
  // The spans are copied because the vectors behind them belong to the caller. The tree is cloned
  // before the loop's own leaf steps can change it, so a test can replay those steps from the same
  // start.
  GrowerCall call;
  call.rows.assign(rows.begin(), rows.end());
  call.grad.assign(g.begin(), g.end());
  call.hess.assign(h.begin(), h.end());
  call.params = p;
  call.grown = clone_decision_tree(out);
  recorded_calls().push_back(std::move(call));
}

struct Fit {
  OrvaneModel model;
  Status status;
};

// Takes the model by value and hands it back with its trees. Callers move theirs in, so whatever
// they need from it later must be read first.
Fit fit(OrvaneModel model, TrainingSet& t, uint64_t n_rounds, const BinnedEvalSet* eval,
        GrowerFn grower) {
  BoostingInputs in = training_inputs(t, n_rounds, eval);
  Fit f{std::move(model), Status::ok()};
  f.status = train_boosting_rounds_with(f.model, in, growers_with(grower));
  return f;
}

// One leaf option to try. `set` is applied twice, to the model that is trained and to a second one
// from which the test works out the expected leaves.
struct LeafCase {
  const char* name;
  std::string task;
  void (*set)(OrvaneModel&);
  // Whether the step moves this grower's Newton leaves (the plain refit gives them back).
  bool moves = true;
};
const LeafCase kLeafCases[] = {
    {"stein", "regression", [](OrvaneModel& m) { m.stein_leaves = true; }},
    {"stein per level, binary", "binary",
     [](OrvaneModel& m) {
       m.stein_leaves = true;
       m.stein_levels = true;
     }},
    {"median", "regression", [](OrvaneModel& m) { m.leaf_median = true; }},
    // Every leaf's median step here is its majority class's step, never a smaller step in the
    // direction of its Newton step, so each leaf keeps that Newton step.
    {"median blend, binary", "binary", [](OrvaneModel& m) { m.leaf_median_blend = 0.5; }, false},
    {"median blend, regression", "regression", [](OrvaneModel& m) { m.leaf_median_blend = 0.5; }},
    {"mad clip after stein", "regression",
     [](OrvaneModel& m) {
       m.stein_leaves = true;
       m.leaf_mad_clip = 1.0;
     }},
    {"adaptive blend", "regression", [](OrvaneModel& m) { m.leaf_adaptive_blend_kappa = 0.5; }},
    {"negative kappa", "binary", [](OrvaneModel& m) { m.leaf_adaptive_blend_kappa = -1.0; }, false},
    {"trimmed", "regression", [](OrvaneModel& m) { m.leaf_trim_pct = 0.2; }},
};

TEST(LeafStepsLoopTest, LeavesAreShrunkThenRefitOnTheRoundsVectorsAndTheBuildRows) {
  for (const LeafCase& c : kLeafCases) {
    SCOPED_TRACE(c.name);
    TrainingSet t = make_training_set(400, c.task, 31);
    OrvaneModel m;
    m.task = c.task;
    m.learning_rate = 0.3;
    m.lambda_reg = 2.0;
    m.subsample_rate = 0.7;
    m.seed = 4;
    c.set(m);
    // m is moved into fit() below, so the options under test are kept here for the replay. Lambda
    // is not copied over; the replay passes its 2.0 directly.
    OrvaneModel options;
    options.task = c.task;
    c.set(options);
    // The record is shared by all fits in the process. Without this, index r below would find the
    // rounds of an earlier case.
    recorded_calls().clear();
    Fit f = fit(std::move(m), t, 3, nullptr, quartile_grower);
    ASSERT_TRUE(f.status.is_ok()) << f.status.message();
    bool changed = false;
    for (std::size_t r = 0; r < 3; ++r) {
      const GrowerCall& call = recorded_calls()[r];
      DecisionTree e = clone_decision_tree(call.grown);
      // Shrinkage comes before the robust refit, and both use the rows the grower was given rather
      // than all 400. The case that sets both options depends on this order.
      if (options.stein_leaves) {
        stein_shrink_leaves(e, t.binned, {call.grad, call.hess, call.rows},
                            {.lambda = 2.0,
                             .classification = c.task != "regression",
                             .levels = options.stein_levels});
      }
      const RobustLeafSettings robust = robust_leaf_settings(options, 0.0);
      if (robust_leaf_options_set(robust)) {
        refit_leaves_robust(e, t.binned, {call.grad, call.hess, call.rows}, 2.0, robust);
      }
      // Exact equality holds only if the loop does the same arithmetic on the same rows in the
      // same order as this replay.
      EXPECT_EQ(f.model.trees[r].values, e.values) << "round " << r;
      EXPECT_EQ(f.model.trees[r].node_h_sum, e.node_h_sum) << "round " << r;
      changed = changed || e.values != call.grown.values;
    }
    // Guards against a case passing because its option did nothing: at least one round must differ
    // from the Newton leaves, or none where `moves` is false.
    EXPECT_EQ(changed, c.moves);
  }
}

TEST(LeafStepsLoopTest, CorrectionPassesRefitOnEveryRowAndMoveTheEvalScoresOnce) {
  TrainingSet t = make_training_set(300, "regression", 32);
  const BinnedEvalSet eval = eval_of_training_rows(t);
  OrvaneModel m;
  m.learning_rate = 0.3;
  m.lambda_reg = 1.0;
  m.l1_reg = 0.2;
  m.subsample_rate = 0.6;
  m.seed = 12;
  m.leaf_correction = 2;
  m.leaf_var_shrink = 0.5;
  recorded_calls().clear();
  // Read before the move below; both score vectors start from it.
  const double base = m.base_score;
  Fit f = fit(std::move(m), t, 3, &eval, quartile_grower);
  ASSERT_TRUE(f.status.is_ok()) << f.status.message();
  std::vector<double> scores(t.n_rows, base), eval_scores = scores;
  std::vector<uint32_t> all(t.n_rows);
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  for (std::size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const GrowerCall& call = recorded_calls()[r];
    // For squared loss the gradient is score minus label. From round 1 on, this shows that the
    // loop's training scores hold the corrected values of the earlier trees, not the values they
    // were grown with.
    for (std::size_t i = 0; i < t.n_rows; ++i) ASSERT_EQ(call.grad[i], scores[i] - t.y[i]) << i;
    DecisionTree e = clone_decision_tree(call.grown);
    add_tree_predictions_binned(e, t.binned, scores, 0.3);
    // Each pass swaps the tree's old output for its corrected one. A leaf of 0.5 has put 0.15 into
    // the scores at step 0.3; if the pass corrects it by 0.1, 0.15 is taken out and 0.3 x 0.6 =
    // 0.18 goes back in.
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<double> g(t.n_rows), h(t.n_rows, 1.0);
      for (std::size_t i = 0; i < t.n_rows; ++i) g[i] = scores[i] - t.y[i];
      // Must follow the gradients, which need the tree in the scores, and precede the change of
      // the leaves, because it has to subtract exactly the values that were added.
      add_tree_predictions_binned(e, t.binned, scores, -0.3);
      // The gradients hold the tree, so each leaf's Newton value is added to its value.
      const std::vector<double> old_values = e.values;
      // Starting from zero, a leaf that the refit left alone would end at its old value after the
      // addition below, not at twice that value.
      for (std::size_t k = 0; k < e.n_nodes(); ++k) {
        if (e.is_leaf(k)) e.values[k] = 0.0;
      }
      refit_leaves_blended(e, t.binned, {g, h, all}, 1.0, 0.0, 0.2);
      for (std::size_t k = 0; k < e.n_nodes(); ++k) {
        if (e.is_leaf(k)) e.values[k] += old_values[k];
      }
      // Works from the round's own gradients, taken before this tree was added, whereas the refit
      // above used the gradients of this pass.
      leaf_residual_stats(e, t.binned, call.grad, all, 0.5);
      add_tree_predictions_binned(e, t.binned, scores, 0.3);
    }
    EXPECT_EQ(f.model.trees[r].values, e.values);
    // The evaluation rows are the training rows, so t.binned and t.y serve for both. The finished
    // tree is added once; a loop that also added the uncorrected tree or an intermediate pass
    // would miss the loss below.
    add_tree_predictions_binned(e, t.binned, eval_scores, 0.3);
    EXPECT_EQ(f.model.val_losses[r],
              eval_loss(EvalLossSettings{Task::kRegression, EvalMetric::kLoss}, t.y, eval_scores,
                        t.n_rows));
  }
}

// The leave-one-out update of a binary tree's sampled rows is taken out whole by the first
// pass: afterwards every training score is the starting score plus step x each tree's output.
TEST(LeafStepsLoopTest, BinaryCorrectionLeavesNoLeaveOneOutResidue) {
  // A single pass must already remove the whole leave-one-out part, and further passes must not
  // bring any of it back.
  for (const uint64_t passes : {1, 3}) {
    SCOPED_TRACE(passes);
    TrainingSet t = make_training_set(500, "binary", 33);
    OrvaneModel m;
    m.task = "binary";
    m.learning_rate = 0.5;
    m.subsample_rate = 0.5;
    m.seed = 8;
    m.leaf_correction = passes;
    recorded_calls().clear();
    const double base = m.base_score;
    Fit f = fit(std::move(m), t, 4, nullptr, quartile_grower);
    ASSERT_TRUE(f.status.is_ok()) << f.status.message();
    std::vector<double> plain(t.n_rows, base);
    // Scores are seen only through the gradients of the following round, so the last of the four
    // trees has nothing to be compared with.
    for (std::size_t r = 0; r + 1 < 4; ++r) {
      add_tree_predictions_binned(f.model.trees[r], t.binned, plain, 0.5);
      const GrowerCall& next = recorded_calls()[r + 1];
      // Inverts the logistic function: p = g + y and score = ln(p / (1 - p)). For y = 1 and g =
      // -0.25, p is 0.75 and the score is ln 3, about 1.0986.
      for (std::size_t i = 0; i < t.n_rows; ++i) {
        // The loop's gradient p - y gives back its score exactly enough for the comparison.
        const double score = std::log((next.grad[i] + t.y[i]) / (1.0 - next.grad[i] - t.y[i]));
        ASSERT_NEAR(score, plain[i], 1e-9) << "round " << r + 1 << " row " << i;
      }
    }
  }
}

TEST(LeafStepsLoopTest, ThreadCountDoesNotChangeTheFit) {
  for (const std::string task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    TrainingSet t = make_training_set(20000, task, 34);
    const BinnedEvalSet eval = eval_of_training_rows(t);
    std::vector<double> weights(t.n_rows);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 0.5 + static_cast<double>(i % 3);
    testing_util::expect_same_on_thread_counts(
        [&] {
          // Built afresh on each call, so no run continues from the trees of another.
          OrvaneModel m;
          m.task = task;
          m.seed = 7;
          m.subsample_rate = 0.8;
          m.stein_leaves = true;
          m.leaf_mad_clip = 2.0;
          m.leaf_correction = 2;
          m.leaf_var_shrink = 0.3;
          BoostingInputs in = training_inputs(t, 6, &eval);
          in.sample_weights = weights;
          // No grower is passed in, so unlike the tests above this one covers real tree growth
          // together with the leaf steps.
          const Status s = train_boosting_rounds(m, in);
          // ASSERT_TRUE would not compile here, since it returns void and this lambda returns a
          // model.
          EXPECT_TRUE(s.is_ok()) << s.message();
          return m;
        },
        expect_same_ensemble);
  }
}

}  // namespace
}  // namespace orvane
