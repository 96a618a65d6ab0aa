#include "boost/leaves/leaf_experts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "boost/loop/boosting_loop.h"
#include "boost/objectives/objectives.h"
#include "boost/rounds/expert_split.h"
#include "boost/sampling/tree_sampling.h"
#include "boost/settings/model_settings.h"
#include "platform/hash.h"
#include "platform/rng.h"
#include "testing/boosting_test_util.h"
#include "testing/grow_test_util.h"
#include "testing/leaf_trees_fixture.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using boost_testing::growers_with;
using boost_testing::make_training_set;
using boost_testing::recorded_calls;
using boost_testing::recording_grower;
using boost_testing::same_bits;
using boost_testing::training_inputs;
using boost_testing::TrainingSet;
using grow_test::matrix_from_codes;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TrimmedSumTest, PlainSumBelowTwentyValuesTrimmedMeanFromTwenty) {
  EXPECT_EQ(trimmed_sum({}), 0.0);
  std::vector<double> v;
  for (int i = 0; i < 19; ++i) v.push_back(i % 2 == 0 ? 100.0 * i : -0.5 * i);
  double plain = 0.0;
  for (double x : v) plain += x;
  EXPECT_EQ(trimmed_sum(v), plain);

  // 20 values: t = 2, the mean over sorted positions 2 .. 17, times 20.
  v.push_back(1e6);
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  double middle = 0.0;
  for (int i = 2; i <= 17; ++i) middle += sorted[i];
  EXPECT_EQ(trimmed_sum(v), 20.0 * (middle / 16.0));

  // 35 values: t = 3, positions 3 .. 31; the outliers at either end drop out.
  std::vector<double> w(35, 1.0);
  w[0] = -1e9;
  w[10] = 1e9;
  w[20] = kNaN;  // sorts above every number, so it is trimmed with the largest
  EXPECT_EQ(trimmed_sum(w), 35.0);
}

TEST(ClampedNewtonStepTest, StepsForwardOnlyAndUpToTheBound) {
  struct Case {
    const char* name;
    std::vector<double> p, r, c;
    double alpha;
    double expected;
  };
  const std::vector<Case> cases = {
      // -(sum p c) / (sum c^2 r + 1e-6) = 2 / (2 + 1e-6), inside the bound.
      {"interior", {-1.0, -1.0}, {1.0, 1.0}, {1.0, 1.0}, 5.0, 2.0 / (2.0 + 1e-6)},
      {"positive numerator never steps back", {1.0, 2.0}, {1.0, 1.0}, {1.0, 1.0}, 1.0, 0.0},
      {"large negative numerator hits the bound", {-1e6}, {1.0}, {1.0}, 1.0, 1.0},
      // sum c^2 r + 1e-6 = 0: no curvature, no step.
      {"no curvature", {-1.0}, {-1e-6}, {1.0}, 1.0, 0.0},
      // An empty clamp range (a bound only a model file can carry) gives no step.
      {"negative bound", {-1e6}, {1.0}, {1.0}, -0.5, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clamped_newton_step(c.p, c.r, c.c, c.alpha), c.expected);
  }
}

TEST(ExpertAdmissionTest, ThresholdCountsNoiseSearchSizeTermsAndShadow) {
  const OrvaneModel m;
  // k = 2 terms chosen among c = 3 features, gains without spread: only the size terms.
  const double base = expert_threshold(expert_settings(m), 0.0, 50, 3, 2, 0.0);
  EXPECT_DOUBLE_EQ(base, 1e-05 + 0.0001 * (std::log(4.0) + 1.0) * 2.0);
  EXPECT_NEAR(base, 0.000487, 5e-7);
  EXPECT_DOUBLE_EQ(expert_threshold(expert_settings(m), 0.2, 25, 3, 2, 0.0),
                   base + 0.5 * 0.2 * 5.0);
  EXPECT_DOUBLE_EQ(expert_threshold(expert_settings(m), 0.0, 50, 3, 2, 0.25), base + 0.25);
}

TEST(ExpertAdmissionTest, MostCalibrationRowsMustGain) {
  const OrvaneModel m;
  // 100 gains: `positive` of them +10, the rest -0.001; the total is far above the margin.
  auto gains = [](int positive) {
    std::vector<double> d(100, -0.001);
    for (int i = 0; i < positive; ++i) d[i] = 10.0;
    return d;
  };
  EXPECT_FALSE(expert_admitted(expert_settings(m), gains(54), 3, 1, 0.0));
  EXPECT_TRUE(expert_admitted(expert_settings(m), gains(55), 3, 1, 0.0));
  std::vector<double> with_nan = gains(90);
  with_nan[99] = kNaN;
  EXPECT_FALSE(expert_admitted(expert_settings(m), with_nan, 3, 1, 0.0));
  EXPECT_FALSE(expert_admitted(expert_settings(m), gains(90), 3, 1, kNaN));
  EXPECT_FALSE(expert_admitted(expert_settings(m), {}, 3, 1, 0.0));
  // A shadow margin above the trimmed total rejects.
  EXPECT_FALSE(expert_admitted(expert_settings(m), gains(90), 3, 1, 1e9));
}

OrvaneModel experts_on(const std::string& task = "regression") {
  OrvaneModel m;
  m.task = task;
  m.expert_leaf_admission = true;
  return m;
}

TEST(LeafExpertsEligibleTest, OptionsAndColumns) {
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
    std::vector<uint8_t> flags;
    bool eligible;
  };
  const std::vector<uint8_t> mixed = {1, 0};
  const std::vector<Case> cases = {
      {"regression", [](OrvaneModel&) {}, mixed, true},
      {"binary", [](OrvaneModel& m) { m.task = "binary"; }, mixed, true},
      {"admission off", [](OrvaneModel& m) { m.expert_leaf_admission = false; }, mixed, false},
      {"poisson", [](OrvaneModel& m) { m.task = "poisson"; }, mixed, false},
      {"multiclass", [](OrvaneModel& m) { m.task = "multiclass"; }, mixed, false},
      {"two trees per round", [](OrvaneModel& m) { m.n_trees_per_round = 2; }, mixed, false},
      {"every column categorical", [](OrvaneModel&) {}, {1, 1}, false},
      {"no columns", [](OrvaneModel&) {}, {}, false},
      {"prob_avg", [](OrvaneModel& m) { m.prob_avg = true; }, mixed, false},
      {"honest", [](OrvaneModel& m) { m.honest = true; }, mixed, false},
      {"leaf_linear", [](OrvaneModel& m) { m.leaf_linear = true; }, mixed, false},
      {"leaf_quadratic", [](OrvaneModel& m) { m.leaf_quadratic = true; }, mixed, false},
      {"ramp", [](OrvaneModel& m) { m.ramp = true; }, mixed, false},
      {"leaf_correction", [](OrvaneModel& m) { m.leaf_correction = 1; }, mixed, false},
      {"lookup leaves", [](OrvaneModel& m) { m.cat_lookup_smooth = 0.5; }, mixed, false},
      {"NaN lookup smoothing", [](OrvaneModel& m) { m.cat_lookup_smooth = kNaN; }, mixed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m = experts_on();
    c.set(m);
    EXPECT_EQ(leaf_experts_eligible(expert_settings(m), task_of(m.task), c.flags), c.eligible);
  }
}

// n rows over five columns: 0 the signal (codes 0 .. 49), 1 constant, 2 noise codes, 3
// categorical, 4 the stump's split (alternate rows). Labels follow column 0: a linear target for
// "regression", its upper half for "binary". Gradients and hessians at scores 0. A quarter of
// the rows of either leaf calibrate.
struct ExpertData {
  BinnedData data;
  std::vector<double> y, s, g, h;
  std::vector<uint32_t> fit_rows, cal_rows;

  ExpertData(std::size_t n, const std::string& task,
             std::vector<uint8_t> categorical = {0, 0, 0, 1, 0}) {
    Rng rng(5);
    std::vector<std::vector<uint16_t>> codes(5, std::vector<uint16_t>(n));
    for (std::size_t r = 0; r < n; ++r) {
      codes[0][r] = static_cast<uint16_t>(rng.uniform_below(50));
      codes[1][r] = 3;
      codes[2][r] = static_cast<uint16_t>(rng.uniform_below(32));
      codes[3][r] = static_cast<uint16_t>(r % 3);
      codes[4][r] = static_cast<uint16_t>(r % 2);
      const double signal = 0.1 * codes[0][r] - 2.5 + 0.3 * (rng.next_f64() - 0.5);
      if (task == "binary") {
        y.push_back(signal > 0.0 ? 1.0 : 0.0);
        g.push_back(0.5 - y.back());
        h.push_back(0.25);
      } else {
        y.push_back(signal);
        g.push_back(-signal);
        h.push_back(1.0);
      }
      s.push_back(0.0);
      (r % 8 == 0 || r % 8 == 5 ? cal_rows : fit_rows).push_back(static_cast<uint32_t>(r));
    }
    data = matrix_from_codes(codes, categorical);
  }

  void fit(const OrvaneModel& m, DecisionTree& tree) const {
    fit_leaf_experts(expert_settings(m), tree, data, {task_of(m.task), g, h, s, y}, fit_rows,
                     cal_rows);
  }
};

// A stump on column 4 with small leaf values; with `old_terms`, terms of width 3 that an
// earlier leaf step fitted: a ramp on column 2 in each leaf and a leaf-pair term in each leaf.
DecisionTree stump_on_column_4(bool old_terms = false) {
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  grow_test::split(b, 0, 4, 0);
  DecisionTree t = finish_tree(b);
  t.values = {0.0, 0.01, -0.01};
  if (old_terms) {
    t.ramp_k = 3;
    t.ramp_features.assign(9, kNoFeature);
    t.ramp_features[3] = 2;
    t.ramp_features[6] = 2;
    t.ramp_slopes.assign(9, 0.0);
    t.ramp_slopes[3] = 0.125;
    t.ramp_slopes[6] = -0.5;
    t.leaf_pair_slopes = {0.0, 0.3, 0.4};
    t.leaf_pair_features = {kNoFeature, kNoFeature, 0, 2, 0, 2};
  }
  return t;
}

void expect_unchanged(const DecisionTree& before, const DecisionTree& after) {
  EXPECT_TRUE(same_bits(after.values, before.values));
  EXPECT_EQ(after.ramp_k, before.ramp_k);
  EXPECT_EQ(after.ramp_features, before.ramp_features);
  EXPECT_TRUE(same_bits(after.ramp_slopes, before.ramp_slopes));
}

TEST(FitLeafExpertsTest, ALinearTargetGetsAnExpertOnItsFeatureInEveryLeaf) {
  for (const char* task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    const ExpertData d(2000, task);
    DecisionTree tree = stump_on_column_4();
    d.fit(experts_on(task), tree);
    ASSERT_EQ(tree.ramp_k, 2u);
    ASSERT_EQ(tree.ramp_features.size(), 6u);
    ASSERT_EQ(tree.ramp_slopes.size(), 6u);
    // The inner node keeps its value and unused slots.
    EXPECT_EQ(tree.values[0], 0.0);
    EXPECT_EQ(tree.ramp_features[0], kNoFeature);
    EXPECT_EQ(tree.ramp_features[1], kNoFeature);
    for (std::size_t leaf : {1, 2}) {
      SCOPED_TRACE(leaf);
      EXPECT_EQ(tree.ramp_features[leaf * 2], 0u);  // the signal ranks first
      EXPECT_GT(tree.ramp_slopes[leaf * 2], 0.0);
      // The constant and the categorical columns are never candidates.
      for (std::size_t j = 0; j < 2; ++j) {
        EXPECT_NE(tree.ramp_features[leaf * 2 + j], 1u);
        EXPECT_NE(tree.ramp_features[leaf * 2 + j], 3u);
      }
      // The intercept puts the leaf's output at the signal's centre (code ~25) near zero.
      const double at_centre = tree.values[leaf] + 25.0 * tree.ramp_slopes[leaf * 2];
      EXPECT_LT(std::fabs(at_centre), 0.25 * std::fabs(tree.values[leaf]) + 0.1);
    }
  }
}

TEST(FitLeafExpertsTest, NothingChangesWhereNoExpertIsAdmitted) {
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
    std::vector<uint8_t> categorical;
  };
  const std::vector<uint8_t> usual = {0, 0, 0, 1, 0};
  const std::vector<Case> cases = {
      {"two trees per round", [](OrvaneModel& m) { m.n_trees_per_round = 2; }, usual},
      {"poisson", [](OrvaneModel& m) { m.task = "poisson"; }, usual},
      {"every column categorical", [](OrvaneModel&) {}, {1, 1, 1, 1, 1}},
      // Each leaf has about 750 fit rows and 250 calibration rows.
      {"too few fit rows", [](OrvaneModel& m) { m.expert_min_leaf = 2000; }, usual},
      {"too few calibration rows", [](OrvaneModel& m) { m.expert_min_cal = 1000; }, usual},
      // The expert is fitted but fails its test: the old ramp arrays stay.
      {"margin out of reach", [](OrvaneModel& m) { m.expert_epsilon = 1e12; }, usual},
      {"no step allowed", [](OrvaneModel& m) { m.expert_alpha_max = 0.0; }, usual},
      {"negative step bound", [](OrvaneModel& m) { m.expert_alpha_max = -1.0; }, usual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExpertData d(2000, "regression", c.categorical);
    OrvaneModel m = experts_on();
    c.set(m);
    const DecisionTree before = stump_on_column_4(true);
    DecisionTree tree = clone_decision_tree(before);
    d.fit(m, tree);
    expect_unchanged(before, tree);
  }
}

TEST(FitLeafExpertsTest, LeavesWithoutAnExpertKeepTheTermsTheyHad) {
  // Leaf 2 (odd rows) gets no calibration rows, so only leaf 1 can take an expert.
  ExpertData d(2000, "regression");
  std::erase_if(d.cal_rows, [](uint32_t r) { return r % 2 == 1; });
  const DecisionTree before = stump_on_column_4(true);
  DecisionTree tree = clone_decision_tree(before);
  d.fit(experts_on(), tree);
  // The wider of the two tables: the old one's 3 slots.
  ASSERT_EQ(tree.ramp_k, 3u);
  ASSERT_EQ(tree.ramp_slopes.size(), 9u);
  // Leaf 1: the expert alone, its old ramp and leaf-pair terms gone.
  EXPECT_NE(tree.values[1], before.values[1]);
  EXPECT_EQ(tree.ramp_features[3], 0u);
  EXPECT_GT(tree.ramp_slopes[3], 0.0);
  EXPECT_EQ(tree.ramp_features[5], kNoFeature);
  EXPECT_EQ(tree.ramp_slopes[5], 0.0);
  EXPECT_EQ(tree.leaf_pair_slopes[1], 0.0);
  // Leaf 2 and the inner node: as they were.
  for (std::size_t slot : {0, 1, 2, 6, 7, 8}) {
    EXPECT_EQ(tree.ramp_features[slot], before.ramp_features[slot]) << slot;
    EXPECT_EQ(tree.ramp_slopes[slot], before.ramp_slopes[slot]) << slot;
  }
  EXPECT_EQ(tree.values[2], before.values[2]);
  EXPECT_EQ(tree.leaf_pair_slopes[2], 0.4);
}

TEST(FitLeafExpertsTest, ALeafNeedsExpertMinLeafFitRows) {
  // One leaf holding 64 fit rows (and 20 calibration rows): admitted at the default 64, not
  // at 65.
  ExpertData d(84, "regression");
  d.fit_rows.clear();
  d.cal_rows.clear();
  for (uint32_t r = 0; r < 84; ++r) (r < 64 ? d.fit_rows : d.cal_rows).push_back(r);
  TreeBuilder b = tree_builder_with_capacity(1);
  push_leaf_node(b);
  const DecisionTree leaf = finish_tree(b);
  for (uint64_t min_leaf : {64, 65}) {
    SCOPED_TRACE(min_leaf);
    OrvaneModel m = experts_on();
    m.expert_min_leaf = min_leaf;
    DecisionTree tree = clone_decision_tree(leaf);
    d.fit(m, tree);
    EXPECT_EQ(!tree.ramp_slopes.empty(), min_leaf == 64);
  }
}

TEST(FitLeafExpertsTest, TermsAreCappedAtFourAndZeroMeansOne) {
  for (const auto& [asked, width] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {9, 4}}) {
    SCOPED_TRACE(asked);
    const ExpertData d(2000, "regression");
    OrvaneModel m = experts_on();
    m.expert_max_terms = asked;
    DecisionTree tree = stump_on_column_4();
    d.fit(m, tree);
    EXPECT_EQ(tree.ramp_k, width);
    EXPECT_EQ(tree.ramp_features.size(), 3 * width);
    EXPECT_EQ(tree.ramp_features[width], 0u);
  }
}

TEST(FitLeafExpertsTest, ShadowTrialsDecideAdmissionOnly) {
  const ExpertData d(2000, "regression");
  DecisionTree plain = stump_on_column_4();
  d.fit(experts_on(), plain);
  OrvaneModel m = experts_on();
  m.expert_shadow_trials = 5;
  m.seed = 11;
  DecisionTree shadowed = stump_on_column_4();
  d.fit(m, shadowed);
  // Shifting the signal out of place leaves nothing of it, so the strong experts stay as they
  // were fitted.
  EXPECT_TRUE(same_bits(shadowed.values, plain.values));
  EXPECT_EQ(shadowed.ramp_features, plain.ramp_features);
  EXPECT_TRUE(same_bits(shadowed.ramp_slopes, plain.ramp_slopes));
}

TEST(FitLeafExpertsTest, ThreadCountDoesNotChangeTheExperts) {
  // Four leaves of 20,000 rows: the routing runs in row blocks, the leaves in parallel.
  const ExpertData d(20000, "binary");
  TreeBuilder b = tree_builder_with_capacity(7);
  push_leaf_node(b);
  grow_test::split(b, 0, 4, 0);
  grow_test::split(b, 1, 2, 15);
  grow_test::split(b, 2, 2, 10);
  const DecisionTree grown = finish_tree(b);
  const DecisionTree first = testing_util::expect_same_on_thread_counts([&] {
    DecisionTree tree = clone_decision_tree(grown);
    d.fit(experts_on("binary"), tree);
    return tree;
  });
  ASSERT_FALSE(first.ramp_slopes.empty());
}

TEST(FitLeafExpertsTest, RowMajorCopiesGiveTheSameExperts) {
  // Codes up to 255 get the one-byte copy; a wider code or a missing one the two-byte copy.
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "two-byte copy" : "one-byte copy");
    ExpertData d(3000, "regression");
    if (wide) {
      for (std::size_t r = 0; r < 3000; ++r) {
        d.data.bin_indices[2 * 3000 + r] =
            r % 7 == 0 ? kMissingBin : static_cast<uint16_t>((r * 37) % 400);
      }
    }
    const OrvaneModel m = experts_on();
    DecisionTree by_columns = stump_on_column_4();
    d.fit(m, by_columns);
    ensure_row_major_bins(d.data);
    ASSERT_TRUE(has_row_major_bins(d.data));
    EXPECT_EQ(has_row_major_bins8(d.data), !wide);
    DecisionTree by_rows = stump_on_column_4();
    d.fit(m, by_rows);
    ASSERT_FALSE(by_rows.ramp_slopes.empty());
    EXPECT_TRUE(same_bits(by_rows.values, by_columns.values));
    EXPECT_EQ(by_rows.ramp_features, by_columns.ramp_features);
    EXPECT_TRUE(same_bits(by_rows.ramp_slopes, by_columns.ramp_slopes));
  }
}

std::vector<uint32_t> shuffled_rows(std::size_t n, uint64_t seed) {
  std::vector<uint32_t> rows = grow_test::all_rows(n);
  Rng rng(seed);
  for (std::size_t i = n; i > 1; --i) std::swap(rows[i - 1], rows[rng.uniform_below(i)]);
  return rows;
}

TEST(ExpertSplitTest, CalibrationRowsComeFromTheRowHashInSampleOrder) {
  OrvaneModel m = experts_on();
  m.seed = 7;
  const std::vector<uint32_t> sample = shuffled_rows(1000, 3);
  const std::optional<ExpertRowSplit> split =
      split_rows_for_experts(expert_settings(m), 2, 1, sample);
  ASSERT_TRUE(split.has_value());
  const uint64_t key = 7 + 2 * 0x9E3779B97F4A7C15ull + 1 * 0xBF58476D1CE4E5B9ull;
  std::vector<uint32_t> cal, fit;
  for (uint32_t x : sample) ((mix(key + x) & 3) == 0 ? cal : fit).push_back(x);
  EXPECT_EQ(split->calibration_rows, cal);
  EXPECT_EQ(split->fit_rows, fit);
  EXPECT_GT(cal.size(), 200u);
  EXPECT_LT(cal.size(), 300u);
  // Another tree of the round draws other rows.
  EXPECT_NE(split_rows_for_experts(expert_settings(m), 2, 0, sample)->calibration_rows, cal);
}

// Round 0 of one tree, its rows weighted as the loop finds them: by bagging, or by a GOSS sample
// when the round takes one.
ExpertSplitRound expert_split_round(const OrvaneModel& m, std::span<const uint8_t> flags) {
  const bool goss =
      goss_round(1, m.goss_top_rate, m.goss_other_rate, m.bagging_temperature, m.honest);
  return {task_of(m.task), flags, 0, m.bagging_temperature > 0.0 || goss};
}

TEST(ExpertSplitTest, TooFewRowsOnEitherSideKeepTheWholeSample) {
  const std::vector<uint32_t> sample = shuffled_rows(100, 4);
  OrvaneModel m = experts_on();
  ASSERT_TRUE(split_rows_for_experts(expert_settings(m), 0, 0, sample).has_value());
  m.expert_min_leaf = 90;  // about 75 fit rows
  EXPECT_FALSE(split_rows_for_experts(expert_settings(m), 0, 0, sample).has_value());
  m = experts_on();
  m.expert_min_cal = 50;  // about 25 calibration rows
  EXPECT_FALSE(split_rows_for_experts(expert_settings(m), 0, 0, sample).has_value());

  TreePlan plan;
  plan.sample = sample;
  plan.build_rows = sample;
  const std::vector<uint8_t> numeric = {0};
  apply_expert_split(expert_settings(m), expert_split_round(m, numeric), plan);
  EXPECT_FALSE(plan.expert_split);
  EXPECT_EQ(plan.build_rows.data(), sample.data());
  EXPECT_TRUE(plan.calibration_rows.empty());
}

TEST(ExpertSplitTest, MadeOnlyWhenNoOtherSplitAndNoWeightedSample) {
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&, TreePlan&);
    bool made;
  };
  const std::vector<Case> cases = {
      {"plain", [](OrvaneModel&, TreePlan&) {}, true},
      {"audited split", [](OrvaneModel&, TreePlan& p) { p.audited_split = true; }, false},
      {"bagging weights", [](OrvaneModel& m, TreePlan&) { m.bagging_temperature = 1.0; }, false},
      {"GOSS sample",
       [](OrvaneModel& m, TreePlan&) {
         m.goss_top_rate = 0.2;
         m.goss_other_rate = 0.1;
       },
       false},
      {"GOSS rates without other rows", [](OrvaneModel& m, TreePlan&) { m.goss_top_rate = 0.2; },
       true},
      {"not eligible", [](OrvaneModel& m, TreePlan&) { m.task = "poisson"; }, false},
  };
  const std::vector<uint32_t> sample = shuffled_rows(400, 5);
  const std::vector<uint8_t> numeric = {0, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m = experts_on();
    TreePlan plan;
    plan.sample = sample;
    plan.build_rows = sample;
    c.set(m, plan);
    apply_expert_split(expert_settings(m), expert_split_round(m, numeric), plan);
    EXPECT_EQ(plan.expert_split, c.made);
    if (c.made) {
      EXPECT_EQ(plan.build_rows.size() + plan.calibration_rows.size(), sample.size());
      EXPECT_EQ(plan.build_rows.data(), plan.build_storage.data());
    } else {
      EXPECT_EQ(plan.build_rows.data(), sample.data());
    }
  }
}

Status fit_rounds(OrvaneModel& m, TrainingSet& t, uint64_t n_rounds) {
  BoostingInputs in = training_inputs(t, n_rounds);
  recorded_calls().clear();
  return train_boosting_rounds_with(m, in, growers_with(recording_grower));
}

TEST(LeafExpertsLoopTest, TreesGrowOnTheFitRowsAndKeepTheirExperts) {
  TrainingSet t = make_training_set(400, "regression", 41);
  OrvaneModel m = experts_on();
  m.seed = 9;
  ASSERT_TRUE(fit_rounds(m, t, 3).is_ok());
  ASSERT_EQ(recorded_calls().size(), 3u);
  const std::vector<uint32_t> all = grow_test::all_rows(400);
  bool any_expert = false;
  for (uint64_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(recorded_calls()[r].rows,
              split_rows_for_experts(expert_settings(m), r, 0, all)->fit_rows);
    any_expert = any_expert || !m.trees[r].ramp_slopes.empty();
  }
  EXPECT_TRUE(any_expert);
}

TEST(LeafExpertsLoopTest, BinaryScoresTakeTheTreesPlainOutputs) {
  // Leave-one-out outputs would not know the experts' terms: with experts eligible a binary
  // tree adds step x its output to every row, and the next round's gradients are taken there.
  TrainingSet t = make_training_set(400, "binary", 42);
  OrvaneModel m = experts_on("binary");
  ASSERT_TRUE(fit_rounds(m, t, 2).is_ok());
  ASSERT_EQ(recorded_calls().size(), 2u);
  std::vector<double> scores(400);
  for (std::size_t r = 0; r < 400; ++r) {
    scores[r] = m.base_score + m.learning_rate * predict_row_binned(m.trees[0], t.binned, r);
  }
  std::vector<double> g(400), h(400);
  compute_gradients(objective_settings(m), t.y, scores, g, h);
  for (std::size_t r = 0; r < 400; ++r) {
    EXPECT_DOUBLE_EQ(recorded_calls()[1].grad[r], g[r]) << "row " << r;
  }
}

TEST(LeafExpertsLoopTest, NoSelfScoreColumnBesideExperts) {
  // Expert terms on the re-binned score column would read codes that change every round, and
  // prediction has no such column: the column stays off.
  OrvaneModel m = experts_on();
  m.self_score_splits = true;
  EXPECT_FALSE(self_score_column_wanted(m, false));
  m.expert_leaf_admission = false;
  EXPECT_TRUE(self_score_column_wanted(m, false));
}

}  // namespace
}  // namespace orvane
