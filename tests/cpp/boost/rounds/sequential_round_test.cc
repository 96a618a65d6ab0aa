// The trees of a sequential round in the loop: their samples, masks, row splits and weights,
// and the order of the generator's draws that makes a fit reproducible.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boost/loop/boosting_loop.h"
#include "boost/modes/ordered_boosting.h"
#include "boost/objectives/objectives.h"
#include "boost/rounds/grower_dispatch.h"
#include "boost/sampling/row_sampling.h"
#include "boost/sampling/tree_sampling.h"
#include "boost/settings/model_settings.h"
#include "platform/rng.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using boost_testing::expect_same_ensemble;
using boost_testing::GrowerCall;
using boost_testing::make_training_set;
using boost_testing::recorded_calls;
using boost_testing::recording_grower;
using boost_testing::set_leaf_script;
using boost_testing::stump_grower;
using boost_testing::training_inputs;
using boost_testing::TrainingSet;
using testing_util::all_rows;

Status fit(OrvaneModel& m, TrainingSet& t, uint64_t n_rounds, const GrowerSet& growers) {
  BoostingInputs in = training_inputs(t, n_rounds);
  return train_boosting_rounds_with(m, in, growers);
}

GrowerSet recording_set() {
  GrowerSet set;
  set.depthwise = &recording_grower;
  set.leafwise = &stump_grower;
  set.oblivious = &stump_grower;
  return set;
}

// The round-0 gradients of a regression fit: every row starts at the base score, whatever the
// sampling options.
std::vector<double> first_gradients(TrainingSet& t) {
  OrvaneModel m;
  recorded_calls().clear();
  EXPECT_TRUE(fit(m, t, 1, recording_set()).is_ok());
  return recorded_calls().at(0).grad;
}

// One tree with every kind of draw: the row sample, the column subsample, the honest shuffle,
// the bagging weights and the grower seed, drawn in that order from the seed's generator.
TEST(SequentialRoundTest, DrawsFollowTheStepsOfATree) {
  TrainingSet t = make_training_set(120, "regression", 31);
  OrvaneModel m;
  m.seed = 17;
  m.subsample_rate = 0.8;
  m.colsample_bytree = 0.5;
  m.honest = true;
  m.honest_fraction = 0.25;
  m.bagging_temperature = 0.7;
  const std::vector<double> g0 = first_gradients(t);
  recorded_calls().clear();
  ASSERT_TRUE(fit(m, t, 1, recording_set()).is_ok());
  ASSERT_EQ(recorded_calls().size(), 1u);
  const GrowerCall& call = recorded_calls()[0];

  Rng replay(17);
  const std::vector<uint32_t> sample = sample_rows(0.8, false, replay, t.n_rows);
  const FeatureMask mask =
      sample_features_for_tree(feature_sampling_settings(m), replay, t.n_features, 0, 0);
  const RowSplit split = honest_fraction_split(sample, 0.25, replay);
  std::vector<double> g = g0;
  std::vector<double> h(t.n_rows, 1.0);
  apply_bagging_weights(0.7, replay, split.build, g, h);
  const uint64_t seed = replay.next_u64();

  EXPECT_EQ(call.rows, split.build);
  EXPECT_EQ(call.rows.size(), 72u);  // 96 sampled rows, a quarter held out
  EXPECT_EQ(call.mask, mask);
  EXPECT_EQ(call.grad, g);
  EXPECT_EQ(call.hess, h);
  EXPECT_EQ(call.params.seed, seed);
}

TEST(SequentialRoundTest, GradientSampleDrawsBeforeTheFeatures) {
  TrainingSet t = make_training_set(100, "regression", 32);
  OrvaneModel m;
  m.seed = 5;
  m.colsample_bytree = 0.5;
  m.goss_top_rate = 0.2;
  m.goss_other_rate = 0.1;
  const std::vector<double> g0 = first_gradients(t);
  recorded_calls().clear();
  ASSERT_TRUE(fit(m, t, 1, recording_set()).is_ok());
  const GrowerCall& call = recorded_calls().at(0);

  Rng replay(5);
  std::vector<double> g = g0;
  std::vector<double> h(t.n_rows, 1.0);
  GossSettings s;
  s.top_rate = 0.2;
  s.other_rate = 0.1;
  s.score = goss_score_of(m.goss_mode);
  s.lambda_reg = m.lambda_reg;
  s.n_rounds = 1;
  const std::vector<uint32_t> sample = goss_sample(s, replay, g, h);
  const FeatureMask mask =
      sample_features_for_tree(feature_sampling_settings(m), replay, t.n_features, 0, 0);
  ASSERT_EQ(sample.size(), 30u);
  EXPECT_EQ(call.mask, mask);
  EXPECT_EQ(call.params.seed, replay.next_u64());
  // The tree is grown on a copy of the sample's rows in list order, as the copy's rows 0 .. 29:
  // row k holds the codes, the gradient and the weighted hessian of the sample's k-th row.
  ASSERT_EQ(call.data_rows, 30u);
  ASSERT_EQ(call.codes.size(), 30u * t.n_features);
  EXPECT_EQ(call.rows, all_rows(30));
  ASSERT_EQ(call.grad.size(), 30u);
  ASSERT_EQ(call.hess.size(), 30u);
  for (std::size_t k = 0; k < 30; ++k) {
    EXPECT_EQ(call.grad[k], g[sample[k]]) << k;
    EXPECT_EQ(call.hess[k], h[sample[k]]) << k;
    for (std::size_t f = 0; f < t.n_features; ++f) {
      EXPECT_EQ(call.codes[f * 30 + k], t.binned.bin_indices[f * t.n_rows + sample[k]]) << k;
    }
  }
  // The ten rows drawn from the rest stand for the 80 left out: weight (1 - 0.2) / 0.1.
  for (std::size_t j = 20; j < 30; ++j) EXPECT_EQ(call.hess[j], 8.0);
}

// Without NCL the bagging weights stay in the gradients: the second tree of a round is grown on
// the products of both trees' weights.
TEST(SequentialRoundTest, BaggingWeightsCarryToTheRoundsLaterTrees) {
  TrainingSet t = make_training_set(80, "regression", 33);
  OrvaneModel m;
  m.seed = 9;
  m.n_trees_per_round = 2;
  m.bagging_temperature = 1.0;
  recorded_calls().clear();
  ASSERT_TRUE(fit(m, t, 1, recording_set()).is_ok());
  ASSERT_EQ(recorded_calls().size(), 2u);
  EXPECT_EQ(m.trees.size(), 2u);

  Rng replay(9);
  const RowSamplingSettings sampling{1.0, false, false};
  const auto samples = sample_rows_for_round(sampling, replay, t.n_rows, 2);
  std::vector<double> g = recorded_calls()[0].grad;
  std::vector<double> h = recorded_calls()[0].hess;
  std::vector<double> scratch(t.n_rows, 1.0);
  apply_bagging_weights(1.0, replay, samples[0], scratch, scratch);  // the first tree's weights
  (void)replay.next_u64();                                           // and its grower seed
  apply_bagging_weights(1.0, replay, samples[1], g, h);
  EXPECT_EQ(recorded_calls()[1].grad, g);
  EXPECT_EQ(recorded_calls()[1].hess, h);
  EXPECT_EQ(recorded_calls()[1].params.seed, replay.next_u64());
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    EXPECT_NE(recorded_calls()[1].hess[r], recorded_calls()[0].hess[r]) << r;
  }
}

TEST(SequentialRoundTest, HonestRowsFromTheSampleOrOutsideIt) {
  TrainingSet t = make_training_set(100, "regression", 34);
  {
    OrvaneModel m;
    m.honest = true;
    m.honest_fraction = 0.5;
    recorded_calls().clear();
    ASSERT_TRUE(fit(m, t, 2, recording_set()).is_ok());
    for (const auto& call : recorded_calls()) EXPECT_EQ(call.rows.size(), 50u);
    EXPECT_TRUE(m.tree_in_sample.empty());
  }
  {
    // Out of bag: the tree sees its whole sample; with refinement its sample is kept.
    OrvaneModel m;
    m.seed = 2;
    m.honest = true;
    m.honest_fraction = 0.0;
    m.subsample_rate = 0.8;
    m.n_refine = 1;
    recorded_calls().clear();
    ASSERT_TRUE(fit(m, t, 3, recording_set()).is_ok());
    ASSERT_EQ(m.tree_in_sample.size(), 3u);
    Rng replay(2);
    for (std::size_t k = 0; k < 3; ++k) {
      const std::vector<uint32_t> sample = sample_rows(0.8, false, replay, t.n_rows);
      (void)replay.next_u64();
      EXPECT_EQ(recorded_calls()[k].rows, sample);
      EXPECT_EQ(m.tree_in_sample[k], row_bitset(sample, t.n_rows));
    }
  }
}

// The honest estimate replaces the grown leaves by the held-out rows' Newton steps.
TEST(SequentialRoundTest, HonestLeavesComeFromTheEstimationRows) {
  TrainingSet t = make_training_set(100, "regression", 35);
  OrvaneModel m;
  m.seed = 4;
  m.honest = true;
  m.honest_fraction = 0.5;
  m.learning_rate = 1.0;
  recorded_calls().clear();
  ASSERT_TRUE(fit(m, t, 1, recording_set()).is_ok());
  const GrowerCall& call = recorded_calls().at(0);
  ASSERT_GT(call.grown.n_nodes(), 1u);
  // Every leaf of the kept tree differs from the grown one (estimated on other rows).
  const DecisionTree& kept = m.trees.at(0);
  ASSERT_EQ(kept.n_nodes(), call.grown.n_nodes());
  for (std::size_t node = 0; node < kept.n_nodes(); ++node) {
    if (kept.split_features[node] != kNoFeature) continue;
    EXPECT_NE(kept.values[node], call.grown.values[node]) << node;
  }
}

TEST(SequentialRoundTest, MainEffectTreeIsDepthwiseOnTheLeader) {
  TrainingSet t = make_training_set(200, "regression", 36);
  for (const char* policy : {"leafwise", "oblivious", "depthwise"}) {
    SCOPED_TRACE(policy);
    OrvaneModel m;
    m.grow_policy = policy;
    m.main_effect_interval = 3;
    m.main_effect_depth = 3;
    m.max_depth = 5;
    m.sparse_oblique_splits = true;
    GrowerSet set;
    set.depthwise = &recording_grower;
    set.leafwise = &stump_grower;
    set.oblivious = &stump_grower;
    recorded_calls().clear();
    ASSERT_TRUE(fit(m, t, 3, set).is_ok());
    const bool depthwise = std::string(policy) == "depthwise";
    // Round 2 is the main-effect round.
    ASSERT_EQ(recorded_calls().size(), depthwise ? 3u : 1u);
    for (std::size_t k = 0; k < recorded_calls().size(); ++k) {
      const auto& call = recorded_calls()[k];
      const bool main_effect = !depthwise || k == 2;
      if (!main_effect) {
        EXPECT_EQ(call.params.max_depth, 5u);
        EXPECT_TRUE(call.params.sparse_oblique_splits);
        continue;
      }
      EXPECT_EQ(call.params.max_depth, 3u);
      EXPECT_FALSE(call.params.sparse_oblique_splits);
      EXPECT_FALSE(call.params.jit_cat_pair.enabled);
      EXPECT_EQ(std::count(call.mask.begin(), call.mask.end(), 1), 1);
    }
  }
}

TEST(SequentialRoundTest, CyclicTreesOfABaggedRoundRotateThroughTheFeatures) {
  TrainingSet t = make_training_set(100, "regression", 37);
  OrvaneModel m;
  m.cyclic_features = true;
  m.bagging_temperature = 0.5;
  recorded_calls().clear();
  ASSERT_TRUE(fit(m, t, 2, recording_set()).is_ok());
  ASSERT_EQ(recorded_calls().size(), 8u);  // one tree per feature
  for (std::size_t k = 0; k < 8; ++k) {
    FeatureMask want(4, 0);
    want[k % 4] = 1;
    EXPECT_EQ(recorded_calls()[k].mask, want) << k;
  }
}

TEST(SequentialRoundTest, AdaptiveCyclicRoundVisitsByPressureAndAnchorsPartners) {
  TrainingSet t = make_training_set(200, "regression", 38);
  OrvaneModel m;
  m.cyclic_features = true;
  m.adaptive_cyclic_order = true;
  m.cyclic_partner_features = true;
  m.cyclic_partner_min_pressure_ratio = 0.0;
  m.bagging_temperature = 0.5;
  recorded_calls().clear();
  ASSERT_TRUE(fit(m, t, 1, recording_set()).is_ok());
  ASSERT_EQ(recorded_calls().size(), 4u);
  for (const auto& call : recorded_calls()) {
    const auto allowed = std::count(call.mask.begin(), call.mask.end(), 1);
    EXPECT_GE(allowed, 1);
    EXPECT_LE(allowed, 2);
    if (allowed == 2) {
      ASSERT_TRUE(call.params.forced_root_feature.has_value());
      EXPECT_EQ(call.mask[*call.params.forced_root_feature], 1);
    } else {
      EXPECT_FALSE(call.params.forced_root_feature.has_value());
    }
  }
  // The strongest feature comes first.
  EXPECT_EQ(recorded_calls()[0].mask[0], 1);
}

// Twelve features that carry equal shares of the signal: their pressures give NCL rounds of
// floor(sqrt(12 / 2)) = 2 trees.
TrainingSet many_equal_features(std::size_t n_rows, uint64_t seed) {
  TrainingSet t;
  t.n_rows = n_rows;
  t.n_features = 12;
  t.x.resize(n_rows * t.n_features);
  t.y.assign(n_rows, 0.0);
  Rng rng(seed);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < t.n_features; ++f) {
      const double v = rng.next_f64() * 2.0 - 1.0;
      t.x[r * t.n_features + f] = v;
      t.y[r] += v;
    }
  }
  t.binned = build_binned_data(t.x, n_rows, t.n_features, 16, {}, 0);
  return t;
}

TEST(SequentialRoundTest, NclRoundsAnchorAndSteerTheirTrees) {
  TrainingSet t = many_equal_features(400, 39);
  OrvaneModel m;
  m.n_trees_per_round = 3;
  m.ncl_lambda = 0.5;
  m.adaptive_root_anchor = true;
  m.adaptive_feature_mask = true;
  m.colsample_bytree = 0.5;
  recorded_calls().clear();
  ASSERT_TRUE(fit(m, t, 2, recording_set()).is_ok());
  ASSERT_EQ(recorded_calls().size(), 4u);
  std::vector<uint32_t> anchors;
  for (const auto& call : recorded_calls()) {
    ASSERT_TRUE(call.params.forced_root_feature.has_value());
    anchors.push_back(*call.params.forced_root_feature);
    // The six steered features, and the anchor.
    EXPECT_EQ(call.mask[anchors.back()], 1);
    const auto allowed = std::count(call.mask.begin(), call.mask.end(), 1);
    EXPECT_GE(allowed, 6);
    EXPECT_LE(allowed, 7);
  }
  // The second tree of a round steers away from the first one's anchor and its steered
  // features (an anchor is allowed without counting as a use of the mask).
  EXPECT_NE(anchors[0], anchors[1]);
  for (std::size_t f = 0; f < 12; ++f) {
    if (f == anchors[0] || f == anchors[1]) continue;
    EXPECT_FALSE(recorded_calls()[0].mask[f] == 1 && recorded_calls()[1].mask[f] == 1) << f;
  }
}

// Between the trees of an NCL round the gradients move towards fresh ones at the new scores.
TEST(SequentialRoundTest, NclBlendsFreshGradientsIntoTheNextTree) {
  TrainingSet t = many_equal_features(300, 41);
  OrvaneModel m;
  m.n_trees_per_round = 2;
  m.ncl_lambda = 0.25;
  m.learning_rate = 0.5;
  set_leaf_script({0.8, 0.0});
  GrowerSet set;
  set.depthwise = [](DecisionTree& out, const BinnedData& d, std::span<const double> g,
                     std::span<const double> h, std::span<const uint32_t> rows,
                     const GrowParams& p) {
    boost_testing::scripted_grower(out, d, g, h, rows, p);
    GrowerCall call;
    call.grad.assign(g.begin(), g.end());
    call.hess.assign(h.begin(), h.end());
    recorded_calls().push_back(std::move(call));
  };
  recorded_calls().clear();
  ASSERT_TRUE(fit(m, t, 1, set).is_ok());
  ASSERT_EQ(recorded_calls().size(), 2u);
  // The first tree (one leaf of 0.8, halved as one of two) moved every score by 0.5 x 0.4.
  std::vector<double> scores(t.n_rows, 0.0 + 0.5 * (0.8 * 0.5));
  std::vector<double> fresh_g(t.n_rows), fresh_h(t.n_rows);
  compute_gradients(objective_settings(m), t.y, scores, fresh_g, fresh_h);
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    EXPECT_EQ(recorded_calls()[1].grad[r], 0.75 * recorded_calls()[0].grad[r] + 0.25 * fresh_g[r])
        << r;
    EXPECT_EQ(recorded_calls()[1].hess[r], 0.75 * recorded_calls()[0].hess[r] + 0.25 * fresh_h[r])
        << r;
  }
}

// A revisit that finds the largest pressure below the round's share of its start ends the
// round: it then holds fewer trees than planned.
TEST(SequentialRoundTest, RevisitStopLeavesFewerTrees) {
  TrainingSet t = make_training_set(200, "regression", 42);
  for (const double ratio : {0.0, 0.999}) {
    SCOPED_TRACE(ratio);
    OrvaneModel m;
    m.cyclic_features = true;
    m.adaptive_cyclic_order = true;
    m.cyclic_feature_reuse = true;
    m.cyclic_revisit_trees = 2;
    m.cyclic_revisit_min_pressure_ratio = ratio;
    m.bagging_temperature = 0.5;
    recorded_calls().clear();
    ASSERT_TRUE(fit(m, t, 2, recording_set()).is_ok());
    // Four cycled features and two revisits a round, unless the revisits stop.
    EXPECT_EQ(m.trees.size(), ratio > 0.0 ? 8u : 12u);
  }
}

// Rounds of several sequential trees give one model at any pool size.
TEST(SequentialRoundTest, ThreadCountDoesNotChangeTheFit) {
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
  };
  const Case cases[] = {
      {"bagging",
       [](OrvaneModel& m) {
         m.n_trees_per_round = 2;
         m.bagging_temperature = 1.0;
       }},
      {"ncl",
       [](OrvaneModel& m) {
         m.n_trees_per_round = 3;
         m.ncl_lambda = 0.5;
         m.adaptive_root_anchor = true;
       }},
      {"goss",
       [](OrvaneModel& m) {
         m.goss_top_rate = 0.2;
         m.goss_other_rate = 0.2;
       }},
      {"cyclic",
       [](OrvaneModel& m) {
         m.cyclic_features = true;
         m.adaptive_cyclic_order = true;
         m.cyclic_feature_reuse = true;
         m.cyclic_partner_features = true;
         m.bagging_temperature = 0.5;
       }},
      {"honest main effects",
       [](OrvaneModel& m) {
         m.honest = true;
         m.subsample_rate = 0.7;
         m.honest_fraction = 0.0;
         m.main_effect_interval = 2;
       }},
  };
  TrainingSet t = many_equal_features(3000, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::expect_same_on_thread_counts(
        [&] {
          OrvaneModel m;
          m.seed = 11;
          m.max_depth = 4;
          c.set(m);
          const Status s = fit(m, t, 4, built_growers());
          EXPECT_TRUE(s.is_ok()) << s.message();
          return m;
        },
        expect_same_ensemble);
  }
}

}  // namespace
}  // namespace orvane
