// The sibling block correction within the loop's state: what it rewrites besides the trees.
#include "boost/rounds/sibling_round.h"

#include <gtest/gtest.h>

#include <vector>

#include "boost/leaves/leaf_audit.h"
#include "testing/grow_test_util.h"
#include "testing/leaf_trees_fixture.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

// 64 rows over two features, codes i % 2 and (i / 2) % 2.
BinnedData two_features() {
  std::vector<uint16_t> a(64), b(64);
  for (std::size_t i = 0; i < 64; ++i) {
    a[i] = static_cast<uint16_t>(i % 2);
    b[i] = static_cast<uint16_t>((i / 2) % 2);
  }
  return grow_test::matrix_from_codes({a, b});
}

// The factor the leaf empirical Bayes gives a new one-leaf tree of value 1.
double next_factor(const OrvaneModel& m, LeafEbStats& stats) {
  DecisionTree t;
  t.values = {1.0};
  t.split_features = {kNoFeature};
  shrink_tree_by_leaf_eb(leaf_eb_settings(m), m.trees, t, stats);
  return t.values[0];
}

// A round of two stumps at learning rate 0.2 from a start of 0.5: labels that keep the first
// tree and want u1 times the second, training scores as the round's updates left them (both
// trees' steps, plus `gap` where leave-one-out updates moved them off the served score). Returns
// the labels.
std::vector<double> two_stump_round(OrvaneModel& m, const BinnedData& binned, double u1, double gap,
                                    BoostingState& st) {
  m.learning_rate = 0.2;
  m.sibling_block_correction = 1.0;
  m.trees = {testing_util::numeric_stump(0, 0, -1.0, 1.0),
             testing_util::numeric_stump(1, 0, 3.0, -3.0)};
  std::vector<double> y(64);
  st.plan.task = Task::kRegression;
  st.setup.steps = round_step_settings(m);
  st.sibling.active = true;
  st.sibling.start_scores.assign(64, 0.5);
  st.buf.train_scores.assign(64, 0.0);
  for (std::size_t i = 0; i < 64; ++i) {
    const double o0 = 0.2 * predict_row_binned(m.trees[0], binned, i);
    const double o1 = 0.2 * predict_row_binned(m.trees[1], binned, i);
    y[i] = 0.5 + o0 + u1 * o1;
    st.buf.train_scores[i] = 0.5 + o0 + o1 + gap;
  }
  return y;
}

// The empirical-Bayes statistics kept across rounds hold the round's trees as the chain stored
// them; when the correction rescales those trees the next tree's factor must come from the
// rescaled values, as a fresh walk of the ensemble gives it.
TEST(SiblingRoundTest, LeafEbStatisticsFollowTheRescaledTrees) {
  struct Case {
    const char* name;
    double u1;  // the labels' coefficient of the second tree (1: the correction keeps both)
  };
  for (const Case c : {Case{"rescaled", -0.5}, Case{"kept", 1.0}}) {
    SCOPED_TRACE(c.name);
    const BinnedData binned = two_features();
    OrvaneModel m;
    m.leaf_eb = true;
    m.leaf_eb_min_trees = 1;
    m.leaf_eb_scale = 1.0;
    BoostingState st;
    const std::vector<double> y = two_stump_round(m, binned, c.u1, 0.0, st);
    // The statistics as the chain of the round's last tree left them.
    (void)next_factor(m, st.leaf_eb);
    ASSERT_EQ(st.leaf_eb.trees, 2u);
    const std::vector<double> before = m.trees[1].values;
    BoostingInputs in;
    in.labels = y;
    correct_sibling_block({m.trees, m.dart_tree_weights}, in, binned, st);
    EXPECT_EQ(m.trees[1].values != before, c.u1 != 1.0);
    LeafEbStats fresh;
    EXPECT_EQ(next_factor(m, st.leaf_eb), next_factor(m, fresh));
  }
}

// The correction writes each training score as the round's starting score plus its trees'
// served steps, so the leave-one-out differences the round's updates added to the gaps are in no
// score any more: the gaps go back to the round's start (0 where none was kept yet), and stay
// as the updates left them when the correction keeps the trees.
TEST(SiblingRoundTest, LeaveOneOutGapsAreTheRoundStartsWhenTheScoresAreRewritten) {
  struct Case {
    const char* name;
    double u1;                       // as above: -0.5 rescales, 1 keeps
    std::vector<double> start_gaps;  // the gaps when the round started (empty: none kept)
    double want;                     // every row's gap after the correction
  };
  const Case cases[] = {
      {"rescaled", -0.5, std::vector<double>(64, -0.25), -0.25},
      {"rescaled, first round", -0.5, {}, 0.0},
      {"kept", 1.0, std::vector<double>(64, -0.25), 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BinnedData binned = two_features();
    OrvaneModel m;
    BoostingState st;
    const std::vector<double> y = two_stump_round(m, binned, c.u1, 0.75, st);
    st.sibling.start_loo_gap = c.start_gaps;
    st.buf.loo_gap.assign(64, 0.75);  // as the round's updates left them
    BoostingInputs in;
    in.labels = y;
    correct_sibling_block({m.trees, m.dart_tree_weights}, in, binned, st);
    EXPECT_EQ(st.buf.loo_gap, std::vector<double>(64, c.want));
  }
}

}  // namespace
}  // namespace orvane
