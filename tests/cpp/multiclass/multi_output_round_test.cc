/*
 * Checks how a multiclass boosting round shapes its tree jobs, draws their rows and features,
 * grows one tree per job and derives a clone for each class. The data come from make_round with
 * fixed seeds, and the expected numbers are mostly recomputed by plain loops beside the calls. The
 * clone and refresh tests keep to a fixed order: describe a job, grow its tree, map all rows to
 * leaves, solve the coupled leaves if wanted, and only then clone, move margins or refresh
 * gradients. Two array layouts meet here: probabilities and margins are row-major (r * k + c),
 * gradients and hessians class-major (c * n + r).
 */
#include "multiclass/multi_output_round.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "boost/settings/model_settings.h"
#include "grow/leaves/leaf_refit.h"
#include "multiclass/class_labels.h"
#include "multiclass/multiclass_loop.h"
#include "platform/rng.h"
#include "testing/k_output_fixture.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"

namespace orvane {
namespace {

using V = std::vector<double>;
using split_test::Column;

// K classes over n rows; feature f repeats the class on all rows but a share of noise x f
// percent (random codes there): with a small share every feature carries the class and a lower
// index carries it more clearly. Gradients and hessians are those of uniform probabilities,
// class-major.
using Round = split_test::KOutputNode;

Round make_round(uint64_t seed, std::size_t k, std::size_t n, std::size_t n_features,
                 uint32_t noise = 8) {
  // One generator serves all features in turn, so changing the row count, the feature count or the
  // noise shifts the draws of later features and with them the trees that the tests grow from a
  // given seed.
  Rng rng(seed);
  std::vector<Column> cols(n_features);
  for (std::size_t f = 0; f < n_features; ++f) {
    Column& c = cols[f];
    c.n_bins = 2 * k;
    c.codes.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
      // The strict comparison keeps feature 0 free of noise at any setting. With noise 8, feature
      // 3 is random on 24% of the rows; with noise 100, every feature from 1 on is random on all
      // rows.
      const bool noisy = rng.uniform_below(100) < noise * f;
      // Class codes are even (0, 2, 4 for three classes), so odd bins are filled by noise alone. A
      // random code can still hit the row's own class code, one time in 2k.
      c.codes[r] = static_cast<uint16_t>(noisy ? rng.uniform_below(static_cast<uint32_t>(2 * k))
                                               : 2 * (r % k));
    }
  }
  // For k = 3 a row has gradient -2/3 for its own class and 1/3 for the other two, with hessian
  // 2/9 throughout. A row's gradients therefore sum to zero over the classes.
  const double q = 1.0 / static_cast<double>(k);
  return split_test::make_k_output_node(k, cols, true, [&](Round& t, std::size_t r) {
    t.labels[r] = static_cast<double>(r % k);
    for (std::size_t c = 0; c < k; ++c) {
      t.prob[r * k + c] = q;
      t.grad[c * n + r] = q - (r % k == c ? 1.0 : 0.0);
      t.hess[c * n + r] = q * (1.0 - q);
    }
  });
}

// Takes the address of t.data, so the Round must outlive the inputs built from it.
ClassRoundInputs inputs_of(const Round& t) {
  return ClassRoundInputs{&t.data, t.k, t.grad, t.hess, t.prob};
}

// The fit's options as the rounds read them (K plays no part in the tree settings).
ClassRoundOptions options_of(const OrvaneModel& m) {
  // Serves the tests that only grow trees. Those that clone, solve coupled leaves or refresh
  // gradients call class_round_options with the real t.k instead.
  return class_round_options(m, grow_policy_of(m.grow_policy), 1);
}

// Describes a job by hand, without the round's random draw: all features allowed and growth on the
// same rows it samples. Lambda and the other shape fields keep their defaults, so a test that
// depends on them sets them afterwards.
ClassTreeJob job_over(const Round& t, std::vector<uint32_t> rows, uint64_t depth, uint64_t seed) {
  ClassTreeJob job;
  job.rows = std::move(rows);
  // Copied from job.rows because the parameter has just been moved from.
  job.structure_rows = job.rows;
  job.feature_mask.assign(t.data.n_features, 1);
  job.depth_limit = depth;
  job.tree_seed = seed;
  return job;
}

// The jobs of round `round` with `trees` jobs, drawn from rng as a fit's round draws them.
std::vector<ClassTreeJob> draw_jobs(const OrvaneModel& m, const Round& t, Rng& rng, uint64_t trees,
                                    uint64_t round) {
  // The inputs point at this local and at the caller's rng, so they are valid only during this
  // call. The rng moves on with each draw, and a repeat needs a second generator with the same
  // seed.
  const ClassRoundOptions options = class_round_options(m, grow_policy_of(m.grow_policy), t.k);
  MultiOutputRoundInputs in;
  in.binned = &t.data;
  in.k = t.k;
  in.chain.round = round;
  in.chain.trees = trees;
  in.rng = &rng;
  in.options = &options;
  return draw_class_jobs(feature_sampling_settings(m), in, t.grad, t.hess);
}

OrvaneModel multiclass_model() {
  OrvaneModel m;
  m.task = "multiclass";
  m.multi_output_tree = true;
  m.max_depth = 3;
  return m;
}

// Compares structure slot by slot and leaves out leaf values, counts and hessian sums. A clone
// with re-estimated leaves therefore still matches the tree it came from.
bool same_splits(const DecisionTree& a, const DecisionTree& b) {
  return a.split_features == b.split_features && a.split_bins == b.split_bins &&
         a.left_children == b.left_children && a.right_children == b.right_children &&
         a.missing_goes_left == b.missing_goes_left && a.cat_left_masks == b.cat_left_masks;
}

// The mixed rows follow a cycle of three over the job index. Remainder 0 keeps the model's depth
// and lambda; remainder 1 goes one level shallower but not below 2, doubles lambda and flips
// between oblivious and plain growth; remainder 2 goes one level deeper, halves lambda and grows
// plain. Job 4 at max_depth 5 has remainder 1, hence depth 4 and 2 * l. The mix needs at least
// three trees, and a main effect job stays out of it.
TEST(ClassJobShapeTest, TheMixOfTreeKindsAndTheMainEffectJob) {
  struct Shape {
    uint64_t depth_limit;
    double lambda;
    bool oblivious;
    bool random_splits;
    bool adaptive;
  };
  struct Row {
    const char* name;
    bool hetero;
    uint64_t trees;
    uint64_t max_depth;
    const char* policy;
    bool extra_prob_avg;  // extra_trees with prob_avg
    uint64_t j;
    bool main_effect;
    Shape want;
  };
  // 1.5, its double 3.0 and its half 0.75 are exact in binary, which lets the lambdas be compared
  // with EXPECT_EQ.
  const double l = 1.5;
  const Row rows[] = {
      {"mixed, job 0", true, 3, 2, "depthwise", false, 0, false, {2, l, false, false, false}},
      {"mixed, job 1 (raised to depth 2)",
       true,
       3,
       2,
       "depthwise",
       false,
       1,
       false,
       {2, 2 * l, true, false, false}},
      {"mixed, job 2", true, 3, 2, "depthwise", false, 2, false, {3, 0.5 * l, false, false, false}},
      {"mixed, job 4", true, 6, 5, "depthwise", true, 4, false, {4, 2 * l, true, false, false}},
      {"mixed, job 5 randomized",
       true,
       6,
       5,
       "depthwise",
       true,
       5,
       false,
       {6, 0.5 * l, false, true, false}},
      {"mixed, depth 0", true, 3, 0, "depthwise", false, 1, false, {2, 2 * l, true, false, false}},
      {"mixed under the oblivious policy",
       true,
       3,
       4,
       "oblivious",
       false,
       1,
       false,
       {3, 2 * l, false, false, false}},
      {"mixed, job 0 oblivious",
       true,
       3,
       4,
       "oblivious",
       false,
       0,
       false,
       {4, l, true, false, false}},
      {"two trees: no mix", true, 2, 2, "depthwise", false, 1, false, {2, l, false, false, false}},
      {"adaptive policy", false, 1, 4, "adaptive", false, 0, false, {4, l, false, false, true}},
      {"randomized", false, 2, 4, "depthwise", true, 1, false, {4, l, false, true, false}},
      {"main effect", true, 3, 6, "adaptive", true, 0, true, {2, l, false, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OrvaneModel m = multiclass_model();
    m.lambda_reg = l;
    m.hetero_trees = row.hetero;
    m.max_depth = row.max_depth;
    m.grow_policy = row.policy;
    // Set for all rows but visible only in the main effect row, where depth 2 replaces the model's
    // 6 and both the adaptive policy and the randomized splits are dropped.
    m.main_effect_depth = 2;
    m.extra_trees = row.extra_prob_avg;
    m.prob_avg = row.extra_prob_avg;
    const ClassJobShape s = class_job_shape(class_job_options(m, grow_policy_of(m.grow_policy)),
                                            row.j, row.trees, row.main_effect);
    EXPECT_EQ(s.depth_limit, row.want.depth_limit);
    EXPECT_EQ(s.lambda, row.want.lambda);
    EXPECT_EQ(s.oblivious, row.want.oblivious);
    EXPECT_EQ(s.random_splits, row.want.random_splits);
    EXPECT_EQ(s.adaptive, row.want.adaptive);
  }
  // extra_trees alone does not randomize: prob_avg must be on too.
  OrvaneModel m = multiclass_model();
  m.extra_trees = true;
  EXPECT_FALSE(
      class_job_shape(class_job_options(m, GrowPolicy::kDepthwise), 0, 1, false).random_splits);
}

TEST(ClassTreeJobTest, SettingsComeFromTheJobAndTheModel) {
  // The options get values that differ from one another, so a setting filled from the wrong option
  // shows up as a mismatch.
  OrvaneModel m = multiclass_model();
  m.gamma = 0.25;
  m.min_child_weight = 3.0;
  m.colsample_bylevel = 0.3;
  m.random_strength = 0.5;
  m.cat_smooth = 7.0;
  m.gain_penalty = 0.125;
  m.multiclass_coupled_leaves = true;
  m.jit_catpair_top_k = 6;
  // The job's penalties are the model's, as its shape took them.
  ClassTreeJob job;
  // Assigning through this reference replaces only the shape part of the job; its rows, feature
  // mask and seed are untouched.
  ClassJobShape& shape = job;
  shape = class_job_shape(class_job_options(m, GrowPolicy::kDepthwise), 0, 1, false);
  EXPECT_EQ(job.l1, 0.0);
  EXPECT_EQ(job.leaf_var_shrink, 0.0);
  // From here the job disagrees with the model on purpose: depth 5 against the model's 3, and
  // adaptive growth under a depthwise policy. The settings must follow the job for these fields
  // and the model for the rest.
  job.lambda = 4.0;
  job.depth_limit = 5;
  job.tree_seed = 77;
  job.adaptive = true;
  job.random_splits = true;
  ClassTreeSettings s = class_tree_settings(class_tree_options(options_of(m)), job);
  EXPECT_EQ(s.lambda, 4.0);
  EXPECT_EQ(s.max_depth, 5u);
  EXPECT_EQ(s.seed, 77u);
  EXPECT_TRUE(s.adaptive);
  EXPECT_TRUE(s.random_splits);
  EXPECT_EQ(s.gamma, 0.25);
  EXPECT_EQ(s.min_child_weight, 3.0);
  EXPECT_EQ(s.colsample_bylevel, 0.3);
  EXPECT_EQ(s.random_strength, 0.5);
  EXPECT_EQ(s.cat_smooth, 7.0);
  EXPECT_EQ(s.gain_penalty, 0.125);
  EXPECT_EQ(s.jit.top_k, 6u);
  EXPECT_TRUE(s.coupled_leaves);
  // Probability averaging turns the coupling off.
  m.prob_avg = true;
  EXPECT_FALSE(class_tree_settings(class_tree_options(options_of(m)), job).coupled_leaves);
}

// A job of depth 0 is a root leaf carrying output 0's damped step over the rows it is grown on:
// its rows, or the structure rows of an honest fit.
TEST(ClassTreeJobTest, DepthZeroGivesARootLeafOverTheGrowthRows) {
  const Round t = make_round(1, 3, 90, 3);
  OrvaneModel m = multiclass_model();
  // The two row sets are disjoint (0 to 59 and 70 to 89), so growing on the wrong one changes the
  // count, the hessian sum and the value.
  std::vector<uint32_t> rows(60), structure(20);
  for (uint32_t r = 0; r < 60; ++r) rows[r] = r;
  for (uint32_t r = 0; r < 20; ++r) structure[r] = 70 + r;
  // The rows are passed by copy, which leaves the local vector usable for the expected sums below.
  ClassTreeJob job = job_over(t, rows, 0, 3);
  job.structure_rows = structure;
  job.lambda = 2.0;
  for (const bool honest : {false, true}) {
    SCOPED_TRACE(honest ? "honest" : "plain");
    m.honest = honest;
    const std::vector<uint32_t>& grown = honest ? structure : rows;
    const DecisionTree tree =
        build_class_tree(class_tree_options(options_of(m)), job, inputs_of(t));
    ASSERT_EQ(tree.values.size(), 1u);
    EXPECT_EQ(tree.split_features[0], kLeafNode);
    double g0 = 0.0, h0 = 0.0, h = 0.0;
    for (const uint32_t r : grown) {
      g0 += t.grad[r];
      h0 += t.hess[r];
    }
    // The node's hessian sum runs over all classes, while the leaf value uses class 0 alone. For
    // the 20 structure rows that is 3 * 20 * 2/9, about 13.33.
    for (std::size_t c = 0; c < t.k; ++c) {
      double hc = 0.0;
      for (const uint32_t r : grown) hc += t.hess[c * t.n + r];
      h += hc;
    }
    const double n = static_cast<double>(grown.size());
    // In the honest case 6 of the 20 rows are class 0, so g0 = 6 * (-2/3) + 14 * (1/3) = 2/3 and
    // h0 = 40/9. The value is -0.667 / (4.444 + 2 + 0.447), about -0.097. The plain case has 20
    // rows of each class, so its gradients cancel to about zero.
    EXPECT_DOUBLE_EQ(tree.values[0], -g0 / (h0 + 2.0 + 2.0 / std::sqrt(n)));
    EXPECT_EQ(tree.node_count[0], grown.size());
    EXPECT_DOUBLE_EQ(tree.node_h_sum[0], h);
  }
}

// colsample_bylevel 0.3 of ten allowed features leaves three candidates a node: the root splits
// on the clearest of the three the root's draw picks, and that differs between seeds.
TEST(ClassTreeJobTest, ColumnSamplingKeepsThreeOfTenFeatures) {
  const Round t = make_round(2, 3, 900, 10);
  OrvaneModel m = multiclass_model();
  m.colsample_bylevel = 0.3;
  std::vector<uint64_t> allowed(10);
  for (uint64_t f = 0; f < 10; ++f) allowed[f] = f;
  std::vector<uint32_t> all(t.n);
  for (uint32_t r = 0; r < t.n; ++r) all[r] = r;
  int not_the_clearest = 0;
  for (uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    const DecisionTree tree = build_class_tree(class_tree_options(options_of(m)),
                                               job_over(t, all, 1, seed), inputs_of(t));
    // Repeats the root's draw outside the tree builder. It matches only if the seed is the job's
    // and the allowed features are listed in the same ascending order.
    const std::vector<uint64_t> picked = class_node_features(allowed, 3, 0, seed, 0);
    ASSERT_EQ(picked.size(), 3u);
    // A root that stayed a leaf would hold kLeafNode instead of a feature, so the split has to
    // exist before its feature is compared.
    ASSERT_GT(tree.values.size(), 1u);
    EXPECT_EQ(tree.split_features[0], *std::min_element(picked.begin(), picked.end()));
    not_the_clearest += tree.split_features[0] != 0 ? 1 : 0;
  }
  // If feature 0 were in every draw, a builder that ignored the sampling would pass the loop as
  // well. At least one seed must leave it out.
  EXPECT_GT(not_the_clearest, 0);
}

// The jobs of a round give the same trees built side by side as one after the other, at any
// thread count.
TEST(ClassTreeJobTest, ParallelJobBuildingEqualsSequential) {
  const Round t = make_round(3, 4, 6000, 6);
  OrvaneModel m = multiclass_model();
  std::vector<ClassTreeJob> jobs;
  Rng rng(5);
  for (uint64_t j = 0; j < 4; ++j) {
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < t.n; ++r) {
      if (rng.next_f64() < 0.7) rows.push_back(r);
    }
    // The jobs differ in rows, depth (2, 3, 2, 3), seed, lambda (0.5 to 3.5) and the one feature
    // they may not use, so a result stored under the wrong job would not match the reference.
    ClassTreeJob job = job_over(t, std::move(rows), 2 + j % 2, 100 + j);
    job.feature_mask[j] = 0;
    job.lambda = 0.5 + static_cast<double>(j);
    job.random_strength = 0.3;
    jobs.push_back(std::move(job));
  }
  // Built once, before the thread count is varied, so that all parallel runs are held against the
  // same sequential result.
  const std::vector<DecisionTree> reference =
      build_class_trees(options_of(m), jobs, inputs_of(t), JobOrder::kOneAfterAnother);
  testing_util::for_each_thread_count([&] {
    // Each job's tree, built side by side on the pool, is the tree built alone.
    testing_util::expect_identical(
        build_class_trees(options_of(m), jobs, inputs_of(t), JobOrder::kSideBySide), reference);
  });
  // Guards the comparison above: with equal trees for all jobs, swapped results would go
  // unnoticed.
  EXPECT_FALSE(same_splits(reference[0], reference[1]));
}

TEST(ClassJobDrawTest, RowSplitsMasksAndSeeds) {
  const Round t = make_round(4, 3, 200, 5);
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*set)(OrvaneModel&);
  };
  const Row rows[] = {
      {"plain", [](OrvaneModel& m) { m.subsample_rate = 0.5; }},
      {"honest by fraction",
       [](OrvaneModel& m) {
         m.honest = true;
         m.honest_fraction = 0.95;
       }},
      {"honest outside the sample",
       [](OrvaneModel& m) {
         m.honest = true;
         m.honest_fraction = 0.0;
         m.subsample_rate = 0.5;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OrvaneModel m = multiclass_model();
    m.n_trees_per_round = 2;
    row.set(m);
    // Two generators with the same seed: the second draw must give the same rows and seeds as the
    // first, which shows that the rng passed in decides them.
    Rng rng(9), again(9);
    const std::vector<ClassTreeJob> jobs = draw_jobs(m, t, rng, 2, 0);
    const std::vector<ClassTreeJob> repeat = draw_jobs(m, t, again, 2, 0);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_NE(jobs[0].tree_seed, jobs[1].tree_seed);
    for (std::size_t j = 0; j < 2; ++j) {
      const ClassTreeJob& job = jobs[j];
      EXPECT_EQ(job.rows, repeat[j].rows);
      EXPECT_EQ(job.tree_seed, repeat[j].tree_seed);
      EXPECT_EQ(job.feature_mask.size(), 5u);
      EXPECT_EQ(job.depth_limit, 3u);
      // Without honesty, half of the 200 rows are sampled and the same rows serve for structure
      // and leaf values, so there are no estimation rows and no mask.
      if (!m.honest) {
        EXPECT_EQ(job.rows.size(), 100u);
        EXPECT_EQ(job.structure_rows, job.rows);
        EXPECT_TRUE(job.estimation_rows.empty());
        EXPECT_TRUE(job.in_sample_mask.empty());
      } else if (m.honest_fraction > 0.0) {
        // The fraction is clamped to 0.9: 180 of the 200 rows estimate.
        EXPECT_EQ(job.estimation_rows.size(), 180u);
        // Joined and sorted, the two parts must equal the sorted sample. This catches a row that
        // is lost, one that lands in both parts, and one from outside the sample.
        std::vector<uint32_t> both = job.structure_rows;
        both.insert(both.end(), job.estimation_rows.begin(), job.estimation_rows.end());
        std::sort(both.begin(), both.end());
        std::vector<uint32_t> sample = job.rows;
        std::sort(sample.begin(), sample.end());
        EXPECT_EQ(both, sample);
        EXPECT_TRUE(job.in_sample_mask.empty());
      } else {
        // With a fraction of zero the whole sample grows the tree and the rows left out of it
        // estimate the leaves, so the two sets add up to all rows.
        EXPECT_EQ(job.structure_rows, job.rows);
        EXPECT_EQ(job.estimation_rows.size() + job.rows.size(), t.n);
        // One bit per row, rounded up to whole 64-bit words: 200 rows need (200 + 63) / 64 = 4
        // words. Row 130 is bit 2 of word 2.
        ASSERT_EQ(job.in_sample_mask.size(), (t.n + 63) / 64);
        for (const uint32_t r : job.rows) EXPECT_TRUE((job.in_sample_mask[r / 64] >> (r % 64)) & 1);
        for (const uint32_t r : job.estimation_rows) {
          EXPECT_FALSE((job.in_sample_mask[r / 64] >> (r % 64)) & 1);
        }
      }
    }
  }
}

TEST(ClassJobDrawTest, MainEffectRoundsGiveTheFirstJobTheLeaderAlone) {
  // Noise 100 makes features 1 to 3 random on all rows, which leaves feature 0 as the only
  // possible leader.
  const Round t = make_round(5, 3, 300, 4, 100);
  OrvaneModel m = multiclass_model();
  m.max_depth = 5;
  m.main_effect_interval = 2;
  m.main_effect_depth = 2;
  for (const uint64_t round : {0u, 1u}) {
    SCOPED_TRACE(round);
    Rng rng(1);
    const std::vector<ClassTreeJob> jobs = draw_jobs(m, t, rng, 2, round);
    // With an interval of 2, round 0 is an ordinary round and round 1 the main effect round. In
    // the latter only job 0 is narrowed; job 1 keeps the full depth and all features.
    if (round == 0) {
      EXPECT_EQ(jobs[0].depth_limit, 5u);
      EXPECT_EQ(jobs[0].feature_mask, std::vector<uint8_t>(4, 1));
      continue;
    }
    // Feature 0 carries the classes without noise.
    EXPECT_EQ(jobs[0].feature_mask, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(jobs[0].depth_limit, 2u);
    EXPECT_EQ(jobs[1].depth_limit, 5u);
    EXPECT_EQ(jobs[1].feature_mask, std::vector<uint8_t>(4, 1));
  }
}

// A class clone keeps the job's splits; its leaves are re-estimated on the class's gradients,
// or take the coupled steps wherever the solve's rows reached the node.
TEST(ClassCloneTest, ClonesKeepTheSplitsAndTakeTheirClassValues) {
  const Round t = make_round(6, 3, 600, 3);
  OrvaneModel m = multiclass_model();
  m.lambda_reg = 1.0;
  std::vector<uint32_t> rows = testing_util::rows_by_step(t.n, 2);
  const ClassTreeJob job = job_over(t, rows, 2, 8);
  // built keeps a pointer to the job, so the job must stay alive and in place as long as built is
  // used.
  BuiltClassJob built;
  built.job = &job;
  built.tree = build_class_tree(class_tree_options(options_of(m)), job, inputs_of(t));
  // Covers all rows of the data, not just the job's, since margins and gradients are later updated
  // for rows the tree never saw. The loop below checks it against the walk of single rows.
  built.leaf_of_row = leaf_of_every_row(built.tree, t.data);
  ASSERT_GT(built.tree.values.size(), 1u);
  for (uint32_t r = 0; r < t.n; ++r) {
    ASSERT_EQ(built.leaf_of_row[r], find_leaf_binned(built.tree, t.data, r));
  }
  const ClassRoundOptions options = class_round_options(m, GrowPolicy::kDepthwise, t.k);
  // The fourth chain value is the tree factor. At 1.0 the clone's leaves are not scaled and can be
  // compared bit for bit with a plain refit.
  const ClassCloneContext ctx{&t.data, t.k, ClassTreeChain{0, 5, 1, 1.0, 0.0, nullptr}, nullptr,
                              &options};
  for (uint64_t c = 0; c < t.k; ++c) {
    SCOPED_TRACE(c);
    // Class-major storage makes a class's gradients one contiguous run of n values starting at c *
    // n. The row-major probabilities could not be sliced this way.
    const std::span<const double> g = std::span<const double>(t.grad).subspan(c * t.n, t.n);
    const std::span<const double> h = std::span<const double>(t.hess).subspan(c * t.n, t.n);
    const DecisionTree clone = class_clone_of_job(ctx, built, ClassGradients{c, g, h});
    EXPECT_TRUE(same_splits(clone, built.tree));
    // The refit writes into its tree, so it works on a copy; built.tree has to stay as grown for
    // the classes still to come.
    DecisionTree want = clone_decision_tree(built.tree);
    refit_leaves_blended(want, t.data, {g, h, rows}, 1.0, 0.0, 0.0);
    EXPECT_TRUE(split_test::same_bits(clone.values, want.values));
  }
  // Coupled: every node the solve's rows reached takes the class's step.
  m.multiclass_coupled_leaves = true;
  // Solved once per job for all classes together, after the tree and the leaf map are in place.
  // The clones below get the solution through built.coupled, while ctx stays the same.
  built.coupled = solve_job_coupled_leaves(class_round_options(m, GrowPolicy::kDepthwise, t.k),
                                           t.data, t.labels, t.prob, t.k, built);
  const CoupledLeafSolution& s = *built.coupled;
  for (uint64_t c = 0; c < t.k; ++c) {
    const std::span<const double> g = std::span<const double>(t.grad).subspan(c * t.n, t.n);
    const std::span<const double> h = std::span<const double>(t.hess).subspan(c * t.n, t.n);
    const DecisionTree clone = class_clone_of_job(ctx, built, ClassGradients{c, g, h});
    for (std::size_t u = 0; u < clone.values.size(); ++u) {
      // Values are stored node by node with k entries each, so node 4 of class 1 with k = 3 sits
      // at index 13. Nodes that no row of the solve reached are left out of the check.
      if (s.node_row_counts[u] != 0) {
        EXPECT_EQ(clone.values[u], s.node_values[u * t.k + c]) << u;
      }
    }
  }
}

// The training margins of class c take its clone: with a coupled solution each of the job's
// rows keeps (n - 1) / n of its leaf's output (n the leaf's coupled row count) and other rows
// the whole output; honest trees give every row its output; otherwise a sampled row's leaf
// value is re-estimated without the row (a row drawn twice counts twice in its leaf) and scaled
// by the tree factor, other rows taking the stored value.
TEST(ClassCloneTest, MarginUpdatesByMode) {
  const Round t = make_round(7, 3, 300, 3);
  enum class Mode { kCoupled, kHonest, kLeaveOneOut };
  for (const Mode mode : {Mode::kCoupled, Mode::kHonest, Mode::kLeaveOneOut}) {
    SCOPED_TRACE(static_cast<int>(mode));
    OrvaneModel m = multiclass_model();
    m.multiclass_coupled_leaves = mode == Mode::kCoupled;
    m.honest = mode == Mode::kHonest;
    m.learning_rate = 0.5;
    m.lambda_reg = 2.0;
    std::vector<uint32_t> rows = testing_util::rows_by_step(t.n, 3);
    // The duplicate adds to its leaf's sums twice, but the row's margin must still move only once.
    rows.push_back(6);  // drawn twice
    ClassTreeJob job = job_over(t, rows, 2, 4);
    if (m.honest) job.estimation_rows = {1, 2, 4, 5, 7, 8, 10, 11};
    BuiltClassJob built;
    built.job = &job;
    built.tree = build_class_tree(class_tree_options(options_of(m)), job, inputs_of(t));
    built.leaf_of_row = leaf_of_every_row(built.tree, t.data);
    if (m.multiclass_coupled_leaves) {
      built.coupled = solve_job_coupled_leaves(class_round_options(m, GrowPolicy::kDepthwise, t.k),
                                               t.data, t.labels, t.prob, t.k, built);
    }
    const double f = 0.5;
    const ClassRoundOptions options = class_round_options(m, GrowPolicy::kDepthwise, t.k);
    const ClassCloneContext ctx{&t.data, t.k, ClassTreeChain{0, 5, 2, f, 0.0, nullptr}, nullptr,
                                &options};
    const uint64_t c = 1;
    const std::span<const double> g = std::span<const double>(t.grad).subspan(c * t.n, t.n);
    const std::span<const double> h = std::span<const double>(t.hess).subspan(c * t.n, t.n);
    const DecisionTree clone = class_clone_of_job(ctx, built, ClassGradients{c, g, h});
    // A start other than zero shows that the clone is added to the margins and does not overwrite
    // them.
    V margins(t.n * t.k, 0.25);
    CloneMarginBuffers buffers;
    add_clone_to_margins(ctx, built, clone, ClassGradients{c, g, h}, margins, buffers);

    std::vector<uint8_t> in_job(t.n, 0);
    // Leaf sums rebuilt from the job's row list, so that a single row can be taken out again
    // below. They run over the list and not over distinct rows, which counts row 6 twice.
    V leaf_g(clone.values.size(), 0.0), leaf_h(clone.values.size(), 0.0);
    std::vector<int> leaf_n(clone.values.size(), 0);
    for (const uint32_t r : rows) {
      in_job[r] = 1;
      const uint32_t leaf = built.leaf_of_row[r];
      leaf_g[leaf] += g[r];
      leaf_h[leaf] += h[r];
      ++leaf_n[leaf];
    }
    for (uint32_t r = 0; r < t.n; ++r) {
      const uint32_t leaf = built.leaf_of_row[r];
      double out = clone.values[leaf];
      if (mode == Mode::kCoupled && in_job[r] != 0) {
        const double n = built.coupled->node_row_counts[leaf];
        // With n = 4 a row keeps 3/4 of the output. A row alone in its leaf gets nothing, since
        // its whole output came from itself.
        out = n > 1.0 ? out * (n - 1.0) / n : 0.0;
      } else if (mode == Mode::kLeaveOneOut && in_job[r] != 0 && leaf_n[leaf] >= 2) {
        // Removes one copy of the row from both sums; 2.0 is lambda_reg. For a leaf of five class
        // 1 rows, the other four give (8/3) / (2 + 8/9), about 0.923, and the tree factor halves
        // that to 0.462. A leaf with fewer than two drawn rows has nothing left to estimate from
        // and keeps its stored value.
        out = -(leaf_g[leaf] - g[r]) / (2.0 + leaf_h[leaf] - h[r]) * f;
      }
      // The learning rate of 0.5 is applied here, on top of the tree factor already contained in
      // the output.
      EXPECT_NEAR(margins[r * t.k + c], 0.25 + 0.5 * out, 1e-15) << r;
      // Only column c may change; the other two classes must keep their starting value exactly.
      EXPECT_EQ(margins[r * t.k], 0.25);
      EXPECT_EQ(margins[r * t.k + 2], 0.25);
    }
  }
}

// The negative-correlation refresh after a job: every class moves by its own Newton step over
// the job's rows at the training step, the moved softmax gives fresh gradients and hessians, and
// the buffers take the ncl_lambda blend of old and fresh (ncl_lambda above 1 counts as 1). A
// second refresh adds its steps to the first's.
TEST(NegativeCorrelationRefreshTest, ClassesMoveByTheirOwnStepsAndBlendFreshGradients) {
  const Round t = make_round(7, 3, 300, 3);
  std::vector<uint32_t> rows = testing_util::rows_by_step(t.n, 3);
  const std::vector<uint32_t> classes = class_indices(t.labels);
  // 0.4 gives a real blend, while 3.0 tests the cap, at which the old gradients drop out entirely.
  for (const double ncl : {0.4, 3.0}) {
    SCOPED_TRACE(ncl);
    OrvaneModel m = multiclass_model();
    m.ncl_lambda = ncl;
    m.learning_rate = 0.5;
    m.n_trees_per_round = 2;
    const ClassTreeJob job = job_over(t, rows, 2, 8);
    BuiltClassJob built;
    built.job = &job;
    built.tree = build_class_tree(class_tree_options(options_of(m)), job, inputs_of(t));
    built.leaf_of_row = leaf_of_every_row(built.tree, t.data);
    LeafEbStats leaf_eb;
    V margins(t.n * t.k, 0.0), eval_margins;
    const ClassRoundOptions options = class_round_options(m, GrowPolicy::kDepthwise, t.k);
    const MultiOutputRoundInputs in{
        &t.data,      t.labels, classes,
        t.prob,       margins,  nullptr,
        eval_margins, t.k,      ClassTreeChain{0, 5, 2, 0.5, 0.0, &leaf_eb},
        nullptr,      nullptr,  &options};
    MultiOutputRoundBuffers buffers;
    buffers.grad = t.grad;
    buffers.hess = t.hess;
    const double blend = std::min(ncl, 1.0);
    // Declared outside the pass loop because the shifts add up: the second refresh starts from the
    // margins the first one left.
    V want_shift(t.n * t.k, 0.0);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      // Copied before the call, since the refresh overwrites the buffers and the expected blend
      // needs the old values.
      const V g0 = buffers.grad, h0 = buffers.hess;
      // Each class's Newton value per leaf over the job's rows, at the gradients as they are.
      const std::size_t nodes = built.tree.n_nodes();
      V gs(nodes * t.k, 0.0), hs(nodes * t.k, 0.0);
      for (const uint32_t r : rows) {
        for (std::size_t c = 0; c < t.k; ++c) {
          gs[built.leaf_of_row[r] * t.k + c] += g0[c * t.n + r];
          hs[built.leaf_of_row[r] * t.k + c] += h0[c * t.n + r];
        }
      }
      // The last argument is true for the first refresh only; the second must build on the first
      // one's shifts and not begin again from the round's probabilities.
      refresh_gradients_after_job(in, built, buffers, pass == 0);
      for (std::size_t r = 0; r < t.n; ++r) {
        const std::size_t leaf = built.leaf_of_row[r];
        double sum = 0.0;
        V moved(t.k);
        for (std::size_t c = 0; c < t.k; ++c) {
          const double value = -gs[leaf * t.k + c] / (hs[leaf * t.k + c] + m.lambda_reg);
          // The step is the learning rate 0.5 times the tree factor 0.5, so a quarter of the
          // Newton value. It reaches all rows of the leaf, although only the job's rows formed the
          // value.
          want_shift[c * t.n + r] += 0.5 * 0.5 * value;
          // Multiplying a probability by exp(shift) and dividing by the row's sum equals a softmax
          // over shifted margins, so the expected values need no margins of their own.
          moved[c] = t.prob[r * t.k + c] * std::exp(want_shift[c * t.n + r]);
          sum += moved[c];
        }
        for (std::size_t c = 0; c < t.k; ++c) {
          const double p = moved[c] / sum;
          const double ind = static_cast<std::size_t>(t.labels[r]) == c ? 1.0 : 0.0;
          const std::size_t at = c * t.n + r;
          // Example with blend 0.4: an old gradient of -2/3 and a fresh p of 0.5 for the row's own
          // class give 0.6 * (-0.667) + 0.4 * (-0.5) = -0.6.
          ASSERT_NEAR(buffers.grad[at], (1.0 - blend) * g0[at] + blend * (p - ind), 1e-12);
          ASSERT_NEAR(buffers.hess[at], (1.0 - blend) * h0[at] + blend * p * (1.0 - p), 1e-12);
          // Old and fresh gradients both lie within -1 and 1, and so does any blend with weights
          // between 0 and 1. Without the cap, ncl_lambda 3.0 would weigh them by -2 and 3 and
          // could leave that range.
          ASSERT_LE(std::fabs(buffers.grad[at]), 1.0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane
