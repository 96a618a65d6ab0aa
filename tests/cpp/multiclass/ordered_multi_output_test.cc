#include "multiclass/ordered_multi_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "boost/settings/model_settings.h"
#include "multiclass/class_labels.h"
#include "multiclass/multiclass_end_passes.h"
#include "multiclass/multiclass_loop.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using boost_testing::expect_same_ensemble;

using boost_testing::ClassSet;
using boost_testing::make_class_set;

OrvaneModel ordered_model() {
  OrvaneModel m;
  m.task = "multiclass";
  m.multi_output_tree = true;
  m.ordered_boost = true;
  m.max_depth = 3;
  return m;
}

struct Fit {
  OrvaneModel model;
  Status status;
};

Fit fit(OrvaneModel m, ClassSet& t, uint64_t n_rounds, const BinnedEvalSet* eval = nullptr,
        std::optional<std::span<const double>> init = std::nullopt) {
  MulticlassInputs in;
  in.binned = &t.binned;
  in.labels = t.y;
  in.eval = eval;
  in.init_scores = init;
  in.n_rounds = n_rounds;
  Fit f{std::move(m), Status::ok()};
  f.status = train_multiclass(f.model, in);
  return f;
}

// The training log-loss of the stored trees, tree t serving class (t / trees per class) mod K
// at learning_rate x multiclass_tree_lr_scale, from the base scores.
double stored_loss(const OrvaneModel& m, const ClassSet& t, uint64_t k) {
  std::vector<double> margins(t.n_rows * k, 0.0);
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    for (std::size_t c = 0; c < k && m.class_base_scores.size() == k; ++c) {
      margins[r * k + c] = m.class_base_scores[c];
    }
  }
  const std::size_t tpc = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
  const double step = m.learning_rate * m.multiclass_tree_lr_scale;
  for (std::size_t i = 0; i < m.trees.size(); ++i) {
    for (std::size_t r = 0; r < t.n_rows; ++r) {
      margins[r * k + (i / tpc) % k] += step * predict_row_binned(m.trees[i], t.binned, r);
    }
  }
  return multiclass_log_loss(class_indices(t.y), margins, t.n_rows, k);
}

// The buckets: B = min(n_rows, ordered_n_buckets), row j of the shuffle keyed seed + 9001 in
// bucket j mod B, complements of the other buckets' rows bucket by bucket, each ascending.
TEST(OrderedSetUpTest, BucketsAndTheirComplements) {
  struct Case {
    uint64_t n_rows, setting;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {10, 4, {3, 3, 2, 2}},
      {3, 4, {1, 1, 1}},
      {2, 4, {1, 1}},
      {33, 16, {3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n_rows) + " rows");
    OrvaneModel m = ordered_model();
    m.seed = 12;
    m.ordered_n_buckets = c.setting;
    const OrderedMultiOutputState s =
        set_up_ordered_multi_output(m, c.n_rows, 3, std::vector<double>(c.n_rows * 3, 0.0));
    ASSERT_EQ(s.buckets, c.sizes.size());
    std::vector<uint32_t> order(c.n_rows);
    std::iota(order.begin(), order.end(), 0u);
    Rng rng(12 + 9001);
    rng.shuffle(std::span<uint32_t>(order));
    for (std::size_t j = 0; j < order.size(); ++j) {
      EXPECT_EQ(s.bucket_of_row[order[j]], j % s.buckets) << j;
    }
    std::vector<std::vector<uint32_t>> members(s.buckets);
    for (uint32_t r = 0; r < c.n_rows; ++r) members[s.bucket_of_row[r]].push_back(r);
    ASSERT_EQ(s.complements.size(), s.buckets);
    for (std::size_t b = 0; b < s.buckets; ++b) {
      EXPECT_EQ(members[b].size(), c.sizes[b]) << b;
      std::vector<uint32_t> want;
      for (std::size_t o = 0; o < s.buckets; ++o) {
        if (o != b) want.insert(want.end(), members[o].begin(), members[o].end());
      }
      EXPECT_EQ(s.complements[b], want) << b;
    }
  }
}

// Every bucket's margins and the model margins start at the training rows' starting margins,
// whatever the class base scores: a given initial score reaches the gradients as it reaches the
// predictions.
TEST(OrderedSetUpTest, BucketMarginsStartAtTheStartingMargins) {
  OrvaneModel m = ordered_model();
  m.class_base_scores = {0.5, -1.0, 0.25};
  std::vector<double> start(15);
  for (std::size_t i = 0; i < start.size(); ++i) start[i] = 0.75 * static_cast<double>(i) - 4.0;
  const OrderedMultiOutputState s = set_up_ordered_multi_output(m, 5, 3, start);
  EXPECT_EQ(s.margins, start);
  EXPECT_EQ(s.model_margins, start);
}

// The fit's decision and what it records: B x T trees a class and a learning-rate scale of
// 1 / B with B = min(n_rows, ordered_n_buckets); the plain vector-leaf path with one row, with
// honest trees or with probability averaging.
TEST(OrderedLoopTest, BucketCountTreesPerClassAndScale) {
  struct Case {
    const char* name;
    std::size_t n_rows;
    uint64_t trees;
    void (*set)(OrvaneModel&);
    uint64_t want_per_class;
    double want_scale;
  };
  const Case cases[] = {
      {"10 rows", 10, 1, [](OrvaneModel&) {}, 4, 0.25},
      {"10 rows, two trees a round", 10, 2, [](OrvaneModel&) {}, 8, 0.25},
      {"3 rows", 3, 2, [](OrvaneModel&) {}, 6, 1.0 / 3.0},
      {"10 rows, two buckets", 10, 1, [](OrvaneModel& m) { m.ordered_n_buckets = 2; }, 2, 0.5},
      {"1 row", 1, 2, [](OrvaneModel&) {}, 2, 1.0},
      {"honest", 10, 2, [](OrvaneModel& m) { m.honest = true; }, 2, 1.0},
      {"probability averaging", 10, 2, [](OrvaneModel& m) { m.prob_avg = true; }, 2, 1.0},
  };
  const uint64_t rounds = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassSet t = make_class_set(c.n_rows, 3, 4);
    t.y.assign(c.n_rows, 0.0);
    for (std::size_t r = 0; r < c.n_rows; ++r) t.y[r] = static_cast<double>(r % 3);
    OrvaneModel m = ordered_model();
    m.n_trees_per_round = c.trees;
    m.min_child_weight = 0.0;
    c.set(m);
    const Fit f = fit(std::move(m), t, rounds);
    ASSERT_TRUE(f.status.is_ok()) << f.status.message();
    const uint64_t k = f.model.n_classes;
    EXPECT_EQ(f.model.multiclass_trees_per_class, c.want_per_class);
    EXPECT_EQ(f.model.multiclass_tree_lr_scale, c.want_scale);
    EXPECT_EQ(f.model.trees.size(), rounds * k * c.want_per_class);
    EXPECT_EQ(f.model.dart_tree_weights, std::vector<double>(f.model.trees.size(), 1.0));
  }
}

TEST(OrderedLoopTest, BucketCountsAFitCannotUseAreRefused) {
  ClassSet t = make_class_set(40, 3, 10);
  for (const uint64_t setting : {0ull, 17ull, ~0ull}) {
    SCOPED_TRACE(setting);
    OrvaneModel m = ordered_model();
    m.ordered_n_buckets = setting;
    const Fit f = fit(std::move(m), t, 2);
    EXPECT_EQ(f.status.kind(), ErrorKind::kValue);
    EXPECT_NE(f.status.message().find("ordered_n_buckets"), std::string::npos);
    EXPECT_EQ(f.model.n_classes, 0u);
    EXPECT_TRUE(f.model.trees.empty());
  }
  for (const uint64_t setting : {1ull, 16ull}) {
    SCOPED_TRACE(setting);
    OrvaneModel m = ordered_model();
    m.ordered_n_buckets = setting;
    const Fit f = fit(std::move(m), t, 2);
    ASSERT_TRUE(f.status.is_ok()) << f.status.message();
    EXPECT_EQ(f.model.multiclass_trees_per_class, setting);
  }
  // The count is not read where the ordered rounds do not run.
  OrvaneModel honest = ordered_model();
  honest.honest = true;
  honest.ordered_n_buckets = 0;
  EXPECT_TRUE(fit(std::move(honest), t, 1).status.is_ok());
}

// The set-up line of the fold-ordered debug switch tells whether the ordered rounds run (and
// fold-ordered boosting stays off with vector-leaf trees).
TEST(OrderedLoopTest, TheDebugSetUpLineShowsTheOrderedDecision) {
  struct Case {
    std::size_t rows;
    bool honest;
    const char* line;
  };
  const Case cases[] = {
      {40, false,
       "[fob-debug] fold_ordered=3 multi_output=true ordered_multi=true n_rows=40 -> "
       "use_fob=false fob_f=0\n"},
      {40, true,
       "[fob-debug] fold_ordered=3 multi_output=true ordered_multi=false n_rows=40 -> "
       "use_fob=false fob_f=0\n"},
      {1, false,
       "[fob-debug] fold_ordered=3 multi_output=true ordered_multi=false n_rows=1 -> "
       "use_fob=false fob_f=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ClassSet t = make_class_set(c.rows, 3, 16);
    OrvaneModel m = ordered_model();
    m.fold_ordered = 3;
    m.honest = c.honest;
    MulticlassInputs in;
    in.binned = &t.binned;
    in.labels = t.y;
    in.n_rounds = 1;
    in.fob_debug_present = true;
    in.fob_debug_text = std::string();
    ::testing::internal::CaptureStderr();
    const Status s = train_multiclass(m, in);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    ASSERT_TRUE(s.is_ok()) << s.message();
  }
}

// The draws of an ordered round, bucket by bucket: the bucket's samples, then for each of them
// its feature mask (the sample's index in its bucket as the tree index) and its seed.
TEST(OrderedDrawTest, BucketByBucketSamplesThenMasksAndSeeds) {
  const std::vector<std::vector<uint32_t>> complements = {
      {3, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 1, 2, 6, 7, 8, 9, 10, 11}, {0, 1, 2, 3, 4, 5}};
  const std::size_t n_features = 6;
  const uint64_t round = 5;
  struct Case {
    const char* name;
    bool antithetic, bootstrap;
    bool leader;
  };
  const Case cases[] = {
      {"independent samples", false, false, false},
      {"antithetic windows", true, false, false},
      {"bootstrap", false, true, false},
      {"a leader", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m = ordered_model();
    m.n_trees_per_round = 3;
    m.subsample_rate = 0.6;
    m.colsample_bytree = 0.5;
    m.antithetic_subtrees = c.antithetic;
    m.use_bootstrap = c.bootstrap;
    m.main_effect_depth = 2;
    const std::optional<uint32_t> leader = c.leader ? std::optional<uint32_t>(4) : std::nullopt;
    Rng rng(77);
    BinnedData binned;
    binned.n_features = n_features;
    ClassTreeChain chain;
    chain.round = round;
    chain.trees = 3;
    const ClassRoundOptions options = class_round_options(m, grow_policy_of(m.grow_policy), 3);
    MultiOutputRoundInputs in;
    in.binned = &binned;
    in.chain = chain;
    in.rng = &rng;
    in.options = &options;
    const OrderedJobs drawn =
        draw_ordered_jobs(feature_sampling_settings(m), in, complements, leader);
    ASSERT_EQ(drawn.jobs.size(), 9u);

    Rng want(77);
    const FeatureSamplingSettings features = feature_sampling_settings(m);
    for (std::size_t b = 0; b < 3; ++b) {
      std::vector<std::vector<uint32_t>> samples;
      if (c.antithetic) {
        samples = antithetic_windows(complements[b], 0.6, want, 3);
      } else {
        for (int t = 0; t < 3; ++t) {
          samples.push_back(sample_rows_multiclass(c.bootstrap, want, complements[b], 0.6));
        }
      }
      for (uint64_t t = 0; t < 3; ++t) {
        SCOPED_TRACE("bucket " + std::to_string(b) + ", sample " + std::to_string(t));
        const ClassTreeJob& job = drawn.jobs[b * 3 + t];
        EXPECT_EQ(drawn.bucket_of_job[b * 3 + t], b);
        EXPECT_EQ(job.rows, samples[t]);
        EXPECT_EQ(job.rows.size(), b == 2 ? 3u : 5u);
        for (const uint32_t r : job.rows) {
          EXPECT_NE(std::find(complements[b].begin(), complements[b].end(), r),
                    complements[b].end());
        }
        if (c.leader && b == 0 && t == 0) {
          EXPECT_EQ(job.feature_mask, (std::vector<uint8_t>{0, 0, 0, 0, 1, 0}));
          EXPECT_EQ(job.depth_limit, 2u);
        } else {
          EXPECT_EQ(job.feature_mask,
                    sample_features_for_tree(features, want, n_features, round, t));
          EXPECT_EQ(job.depth_limit, 3u);
        }
        EXPECT_EQ(job.tree_seed, want.next_u64());
        EXPECT_EQ(job.lambda, m.lambda_reg);
        EXPECT_FALSE(job.oblivious || job.random_splits || job.adaptive);
      }
    }
    // Nothing else was drawn.
    EXPECT_EQ(rng.next_u64(), want.next_u64());
  }
}

// One round's three updates, from the stored clones: the training margins take 1/B of every
// clone, each row's bucket margins all of the clones of its own bucket's trees (then drawn
// toward the training margins), and no tree was grown on a row of its own bucket.
TEST(OrderedRoundTest, ModelAndBucketMarginsTakeTheirShares) {
  ClassSet t = make_class_set(600, 3, 6);
  BinnedEvalSet eval = boost_testing::eval_of_training_rows(t);
  for (const bool coupled : {false, true}) {
    SCOPED_TRACE(coupled ? "coupled" : "refitted leaves");
    OrvaneModel m = ordered_model();
    m.n_trees_per_round = 2;
    m.subsample_rate = 0.8;
    m.learning_rate = 0.3;
    m.multiclass_coupled_leaves = coupled;
    m.class_base_scores = class_base_scores(t.y, 3);
    const uint64_t k = 3;
    const std::size_t n = t.n_rows;
    OrderedMultiOutputState state =
        set_up_ordered_multi_output(m, n, k, base_score_rows(m.class_base_scores, n, k));
    const std::vector<double> bucket_start = state.margins;
    std::vector<double> margins(n * k, 0.0), eval_margins(n * k, 0.0), probs(n * k);
    softmax_in_row_blocks(state.margins, probs, n, k, 1.0);
    const std::vector<uint32_t> classes = class_indices(t.y);
    Rng rng(3);
    LeafEbStats leaf_eb;
    const ClassRoundOptions options = class_round_options(m, grow_policy_of(m.grow_policy), k);
    const MultiOutputRoundInputs in{
        &t.binned,    t.y,     classes,
        probs,        margins, &eval,
        eval_margins, k,       ClassTreeChain{0, 5, 2, 0.5, 4.0, &leaf_eb},
        nullptr,      &rng,    &options};
    MultiOutputRoundBuffers buffers;
    ensure_row_major_bins(t.binned);
    grow_ordered_multi_output_round(m, in, buffers, state);
    const std::size_t per_class = 4 * 2;
    ASSERT_EQ(m.trees.size(), k * per_class);

    std::vector<double> want(n * k, 0.0), want_bucket = bucket_start, want_model = bucket_start;
    for (std::size_t i = 0; i < m.trees.size(); ++i) {
      const std::size_t c = i / per_class;
      const std::size_t bucket = (i % per_class) / 2;
      for (std::size_t r = 0; r < n; ++r) {
        const double out = predict_row_binned(m.trees[i], t.binned, r);
        want[r * k + c] += 0.3 / 4.0 * out;
        want_model[r * k + c] += 0.3 / 4.0 * out;
        if (state.bucket_of_row[r] == bucket) want_bucket[r * k + c] += 0.3 * out;
      }
    }
    // Then every bucket margin is drawn toward its model margin (the trees at 1/B from the
    // buckets' start, the base scores): the gap is divided by 1 + 2 x learning_rate.
    const double keep = 1.0 / (1.0 + 2.0 * 0.3);
    for (std::size_t i = 0; i < n * k; ++i) {
      want_bucket[i] = want_model[i] + keep * (want_bucket[i] - want_model[i]);
    }
    for (std::size_t i = 0; i < n * k; ++i) {
      EXPECT_NEAR(margins[i], want[i], 1e-12) << i;
      EXPECT_NEAR(eval_margins[i], want[i], 1e-12) << i;
      EXPECT_NEAR(state.margins[i], want_bucket[i], 1e-12) << i;
      EXPECT_NEAR(state.model_margins[i], want_model[i], 1e-12) << i;
    }
    // The clones of one tree share its splits, class by class.
    for (std::size_t i = per_class; i < m.trees.size(); ++i) {
      EXPECT_EQ(m.trees[i].split_features, m.trees[i % per_class].split_features) << i;
    }
  }
}

// With every tree kept, the last validation loss is that of the stored trees at
// learning_rate x multiclass_tree_lr_scale; the fit is the same at 1, 2 and 8 threads, and
// training lowers the loss.
TEST(OrderedLoopTest, StoredTreesGiveTheLastLossAtAnyThreadCount) {
  // Above the 4096 rows from which the row-block kernels use the pool.
  ClassSet t = make_class_set(5000, 3, 21);
  BinnedEvalSet eval = boost_testing::eval_of_training_rows(t);
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
  };
  const Case cases[] = {
      {"plain", [](OrvaneModel&) {}},
      {"coupled, antithetic windows, main effects, column sampling",
       [](OrvaneModel& m) {
         m.multiclass_coupled_leaves = true;
         m.antithetic_subtrees = true;
         m.main_effect_interval = 2;
         m.colsample_bytree = 0.75;
       }},
      {"robust leaves, lookup leaves, leaf EB, three buckets",
       [](OrvaneModel& m) {
         m.leaf_median_blend = 0.5;
         m.cat_lookup_smooth = 2.0;
         m.leaf_eb = true;
         m.leaf_eb_min_trees = 2;
         m.ordered_n_buckets = 3;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fit first = testing_util::expect_same_on_thread_counts(
        [&] {
          OrvaneModel m = ordered_model();
          m.n_trees_per_round = 2;
          m.subsample_rate = 0.7;
          m.keep_all_trees = true;
          m.early_stopping_rounds = 10;
          m.seed = 8;
          m.class_base_scores = class_base_scores(t.y, 3);
          c.set(m);
          Fit f = fit(std::move(m), t, 3, &eval);
          EXPECT_TRUE(f.status.is_ok()) << f.status.message();
          return f;
        },
        [](const Fit& a, const Fit& b) { expect_same_ensemble(a.model, b.model); });
    ASSERT_TRUE(first.status.is_ok());
    const OrvaneModel& fm = first.model;
    ASSERT_EQ(fm.val_losses.size(), 3u);
    EXPECT_NEAR(fm.val_losses.back(), stored_loss(fm, t, 3), 1e-12);
    EXPECT_LT(fm.val_losses.back(), fm.val_losses.front());
    EXPECT_LT(fm.val_losses.front(), std::log(3.0));
  }
}

// The passes after the rounds work on the ordered trees at learning_rate x
// multiclass_tree_lr_scale, the step the trees were added with: they act exactly as on the same
// trees stored at learning_rate / B with no scale, and the extra leaf splits lower the training
// loss of the stored trees.
TEST(OrderedLoopTest, EndPassesWorkAtTheBucketAveragedStep) {
  ClassSet t = make_class_set(800, 3, 19);
  auto model = [&](uint64_t leaf_splits, uint64_t refine) {
    OrvaneModel m = ordered_model();
    m.max_depth = 2;
    m.learning_rate = 0.3;
    m.class_base_scores = class_base_scores(t.y, 3);
    m.n_leaf_splits = leaf_splits;
    m.n_refine = refine;
    return m;
  };
  const Fit plain = fit(model(0, 0), t, 3);
  const Fit split = fit(model(1, 0), t, 3);
  const Fit both = fit(model(1, 2), t, 3);
  ASSERT_TRUE(plain.status.is_ok() && split.status.is_ok() && both.status.is_ok());
  EXPECT_EQ(plain.model.multiclass_tree_lr_scale, 0.25);
  ASSERT_EQ(split.model.trees.size(), plain.model.trees.size());
  std::size_t more_leaves = 0;
  for (std::size_t i = 0; i < plain.model.trees.size(); ++i) {
    more_leaves += split.model.trees[i].n_nodes() > plain.model.trees[i].n_nodes() ? 1 : 0;
  }
  EXPECT_GT(more_leaves, 0u);
  EXPECT_LT(stored_loss(split.model, t, 3), stored_loss(plain.model, t, 3));

  Fit rescaled = fit(model(0, 0), t, 3);
  ASSERT_TRUE(rescaled.status.is_ok());
  OrvaneModel& r = rescaled.model;
  r.learning_rate = 0.3 / 4.0;
  r.multiclass_tree_lr_scale = 1.0;
  r.n_leaf_splits = 1;
  r.n_refine = 2;
  run_multiclass_end_passes(r, t.binned, t.y);
  ASSERT_EQ(r.trees.size(), both.model.trees.size());
  for (std::size_t i = 0; i < r.trees.size(); ++i) {
    SCOPED_TRACE(i);
    boost_testing::expect_same_tree(r.trees[i], both.model.trees[i]);
  }
}

}  // namespace
}  // namespace orvane
