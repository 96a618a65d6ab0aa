// Rounds of several trees grown at once: each tree's settings, generator draws, mask and row
// split, the grower each kind reaches, the scale of the returned trees, and the independence of
// the thread count.
#include "boost/rounds/parallel_round.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "boost/loop/boosting_loop.h"
#include "boost/modes/ordered_boosting.h"
#include "boost/modes/sibling_block.h"
#include "boost/rounds/grower_dispatch.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "boost/settings/eval_set.h"
#include "boost/settings/model_settings.h"
#include "grow/leaves/leaf_refit.h"
#include "grow/leaves/leaf_shrinkage.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using boost_testing::eval_of_training_rows;
using boost_testing::expect_same_ensemble;
using boost_testing::GrowerCall;
using boost_testing::make_pool;
using boost_testing::make_training_set;
using boost_testing::recorded_calls;
using boost_testing::recording_grower;
using boost_testing::scripted_grower;
using boost_testing::set_leaf_script;
using boost_testing::TrainingSet;

// Stands for an unlimited depth in the settings table, where adding one level must not wrap round
// to 0.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// The grower kind each recorded call came from, in call order.
std::vector<std::string>& grower_names() {
  // One list for the whole test binary, filled without a lock. Tests that read it have to call
  // clear_records first and grow on one thread.
  static std::vector<std::string> names;
  return names;
}
template <const char* Name>
void named_grower(DecisionTree& out, const BinnedData& data, std::span<const double> g,
                  std::span<const double> h, std::span<const uint32_t> rows, const GrowParams& p) {
  // The name goes in just before recording_grower adds its call, so entry k of both lists belongs
  // to the same tree. A recording_grower used directly leaves no name, which the audited test
  // relies on.
  grower_names().push_back(Name);
  recording_grower(out, data, g, h, rows, p);
}
// These are named arrays and not string literals because a template argument must be an object
// with linkage or static storage; a literal is not allowed there.
constexpr char kDepthwise[] = "depthwise";
constexpr char kLeafwise[] = "leafwise";
constexpr char kOblivious[] = "oblivious";

// The audited slot stays empty, so a tree that needs that grower fails loudly instead of being
// recorded under another name. The test of audited leaves fills the slot itself.
GrowerSet recording_set() {
  GrowerSet set;
  set.depthwise = &named_grower<kDepthwise>;
  set.leafwise = &named_grower<kLeafwise>;
  set.oblivious = &named_grower<kOblivious>;
  return set;
}

// For tests that need known leaf values: the growers take them from the script given to
// set_leaf_script, so the call order decides which tree gets which value.
GrowerSet scripted_set() {
  GrowerSet set;
  set.depthwise = &scripted_grower;
  set.leafwise = &scripted_grower;
  set.oblivious = &scripted_grower;
  return set;
}

GrowerSet stump_set() {
  GrowerSet set;
  set.depthwise = &boost_testing::stump_grower;
  set.leafwise = &boost_testing::stump_grower;
  set.oblivious = &boost_testing::stump_grower;
  return set;
}

// Both lists must be emptied together, since tests match them by index.
void clear_records() {
  recorded_calls().clear();
  grower_names().clear();
}

struct Fit {
  OrvaneModel model;
  Status status;
};

// Trains on a model taken by value, so the caller's options are untouched unless it moves them in.
// The returned Fit carries the trained model even when the status is an error, so callers check
// the status before they look at the trees.
Fit fit(OrvaneModel model, TrainingSet& t, uint64_t n_rounds, const GrowerSet& growers,
        const BinnedEvalSet* eval = nullptr) {
  Fit f{std::move(model), Status::ok()};
  f.status = train_boosting_rounds_with(f.model, boost_testing::training_inputs(t, n_rounds, eval),
                                        growers);
  return f;
}

// Runs f on a pool of one thread: the recording growers keep one shared list, and the trees of
// a round then reach them in tree order.
template <class F>
void on_one_thread(F&& f) {
  // With more threads the calls would append to the shared lists at the same time, and entry k
  // would no longer be tree k.
  auto pool = make_pool(1);
  pool->install(f);
}

TEST(RoundTreeSettingsTest, KindsByTreeIndex) {
  struct Case {
    const char* name;
    bool hetero;
    bool model_extra;
    uint64_t n_trees;
    uint64_t depth;
    // Marks the round as one whose tree 0 is the main effect tree; the trees after it keep the
    // kind their index gives them.
    bool main_effect_round;
    uint64_t i;
    std::string_view policy;
    uint64_t want_depth;
    double want_lambda;
    bool want_extra;
    bool want_main_effect;
  };
  const double l = 2.0;
  // The expected depths show the limits. Oblivious trees lose one level but not below 2: 6 gives
  // 5, 3 gives 2, and both 2 and 0 give 2. Randomized trees gain one level and saturate: 0 gives
  // 1, and the largest value stays as it is. The main effect tree takes its own depth of 3 in a
  // round of depth 6, and 1 in a round of depth 0.
  const std::vector<Case> cases = {
      {"mixed, depth-wise", true, false, 3, 6, false, 0, "depthwise", 6, l, false, false},
      {"mixed, depth-wise keeps extra trees", true, true, 3, 6, false, 0, "depthwise", 6, l, true,
       false},
      {"mixed, oblivious", true, true, 3, 6, false, 1, "oblivious", 5, 2 * l, false, false},
      {"mixed, randomized", true, false, 3, 6, false, 2, "depthwise", 7, 0.5 * l, true, false},
      {"mixed, fourth tree", true, false, 4, 6, false, 3, "depthwise", 6, l, false, false},
      {"mixed, oblivious at depth 3", true, false, 3, 3, false, 1, "oblivious", 2, 2 * l, false,
       false},
      {"mixed, oblivious at depth 2", true, false, 3, 2, false, 1, "oblivious", 2, 2 * l, false,
       false},
      {"mixed, oblivious at depth 0", true, false, 3, 0, false, 1, "oblivious", 2, 2 * l, false,
       false},
      {"mixed, randomized at depth 0", true, false, 3, 0, false, 2, "depthwise", 1, 0.5 * l, true,
       false},
      {"mixed, randomized at the largest depth", true, false, 3, kMaxU64, false, 2, "depthwise",
       kMaxU64, 0.5 * l, true, false},
      {"two trees are not mixed", true, true, 2, 6, false, 1, "leafwise", 6, l, true, false},
      {"not mixed", false, false, 3, 6, false, 1, "leafwise", 6, l, false, false},
      {"main effect", true, true, 3, 6, true, 0, "depthwise", 3, l, false, true},
      {"main effect at depth 0", false, false, 3, 0, true, 0, "depthwise", 1, l, false, true},
      {"after the main effect", true, false, 3, 6, true, 1, "oblivious", 5, 2 * l, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m;
    // The model's policy is one that no mixed tree uses, so a depth-wise or oblivious result can
    // only come from the tree's kind.
    m.grow_policy = "leafwise";
    m.hetero_trees = c.hetero;
    m.extra_trees = c.model_extra;
    m.main_effect_depth = 3;
    const RoundTreeSettings s =
        round_tree_settings(round_step_settings(m), grow_policy_of(m.grow_policy), c.i, c.n_trees,
                            c.depth, l, c.main_effect_round);
    // Both sides are parsed policies, so the table can name them by their option words.
    EXPECT_EQ(s.policy, grow_policy_of(c.policy));
    EXPECT_EQ(s.depth, c.want_depth);
    EXPECT_EQ(s.lambda, c.want_lambda);
    EXPECT_EQ(s.extra_trees, c.want_extra);
    EXPECT_EQ(s.main_effect, c.want_main_effect);
  }
}

// T = 3 with hetero_trees: depth-wise, oblivious (2 lambda, depth - 1) and randomized
// (lambda / 2, depth + 1) trees, whatever grow_policy says; without it every tree takes the
// model's policy, depth and lambda.
TEST(ParallelRoundTest, EachTreeReachesTheGrowerOfItsKind) {
  struct Want {
    const char* grower;
    uint64_t depth;
    double lambda;
    bool extra;
  };
  struct Case {
    const char* name;
    bool hetero;
    std::vector<Want> trees;
  };
  // With a depth of 4 and lambda 2, the oblivious tree gets depth 3 and lambda 4, the randomized
  // one depth 5 and lambda 1. The third expected grower is depth-wise again because randomized is
  // a setting of that grower, not a kind of its own.
  const std::vector<Case> cases = {
      {"mixed kinds",
       true,
       {{kDepthwise, 4, 2.0, false}, {kOblivious, 3, 4.0, false}, {kDepthwise, 5, 1.0, true}}},
      {"one kind",
       false,
       {{kLeafwise, 4, 2.0, false}, {kLeafwise, 4, 2.0, false}, {kLeafwise, 4, 2.0, false}}},
  };
  TrainingSet t = make_training_set(200, "regression", 31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m;
    m.grow_policy = "leafwise";
    m.n_trees_per_round = 3;
    m.hetero_trees = c.hetero;
    m.max_depth = 4;
    m.lambda_reg = 2.0;
    clear_records();
    Fit f;
    // The fit has to run inside the helper, as the recorded calls are matched to trees by position
    // below.
    on_one_thread([&] { f = fit(std::move(m), t, 2, recording_set()); });
    ASSERT_TRUE(f.status.is_ok()) << f.status.message();
    ASSERT_EQ(f.model.trees.size(), 6u);
    ASSERT_EQ(recorded_calls().size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
      SCOPED_TRACE("tree " + std::to_string(k));
      // Two rounds of three trees: the kind follows the index within the round, so tree 4 is again
      // the oblivious one.
      const Want& w = c.trees[k % 3];
      EXPECT_EQ(grower_names()[k], w.grower);
      const GrowParams& p = recorded_calls()[k].params;
      EXPECT_EQ(p.max_depth, w.depth);
      EXPECT_EQ(p.lambda, w.lambda);
      EXPECT_EQ(p.extra_trees, w.extra);
    }
  }
}

// Every tree of the round takes 1/T of its outputs once: T = 4 trees arrive scaled by 1/4 and
// the chain does not scale them again; the scores move by the learning rate times their sum.
TEST(ParallelRoundTest, TreesArriveScaledByTheRoundAndAreNotScaledAgain) {
  TrainingSet t = make_training_set(120, "regression", 32);
  const BinnedEvalSet eval = eval_of_training_rows(t);
  OrvaneModel m;
  m.n_trees_per_round = 4;
  m.learning_rate = 0.5;
  m.base_score = 0.0;
  // One value per tree, used in call order. A quarter of each is exactly representable, which is
  // why the scaled leaves can be compared with EXPECT_EQ.
  set_leaf_script({4.0, 8.0, -2.0, 1.0});
  Fit f;
  on_one_thread([&] { f = fit(std::move(m), t, 1, scripted_set(), &eval); });
  ASSERT_TRUE(f.status.is_ok()) << f.status.message();
  ASSERT_EQ(f.model.trees.size(), 4u);
  const std::vector<double> want = {1.0, 2.0, -0.5, 0.25};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(f.model.trees[i].values.size(), 1u);
    EXPECT_EQ(f.model.trees[i].values[0], want[i]);
  }
  // The leaves are already scaled by 1/4, so only the learning rate is applied: 0.5 x (1 + 2 - 0.5
  // + 0.25) = 1.375 for every row. A second scaling by the round would give a quarter of that.
  const double score = 0.5 * 1.0 + 0.5 * 2.0 + 0.5 * -0.5 + 0.5 * 0.25;
  double loss = 0.0;
  // Each tree is a single leaf, so all rows share one score, and the evaluation set repeats the
  // training rows, so their targets give its loss.
  for (double y : t.y) loss += (y - score) * (y - score);
  ASSERT_EQ(f.model.val_losses.size(), 1u);
  EXPECT_NEAR(f.model.val_losses[0], loss / static_cast<double>(t.n_rows), 1e-12);
}

// The main generator draws the round's samples and then one seed per tree; each tree's own
// generator draws its feature subset and then the grower seed.
TEST(ParallelRoundTest, SamplesAndSeedsFromTheMainGeneratorTheRestFromTheTrees) {
  TrainingSet t = make_training_set(150, "regression", 33);
  OrvaneModel m;
  m.seed = 77;
  m.n_trees_per_round = 3;
  m.subsample_rate = 0.7;
  m.colsample_bytree = 0.5;
  clear_records();
  Fit f;
  on_one_thread([&] { f = fit(std::move(m), t, 1, recording_set()); });
  ASSERT_TRUE(f.status.is_ok()) << f.status.message();
  ASSERT_EQ(recorded_calls().size(), 3u);

  // Replays the draws outside the fit, from the same seed. The comparison depends on the order of
  // the draws: an additional draw from the main generator before the tree seeds would change every
  // seed that follows.
  Rng main(77);
  const std::vector<std::vector<uint32_t>> samples =
      sample_rows_for_round(RowSamplingSettings{0.7, false, false}, main, t.n_rows, 3);
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("tree " + std::to_string(i));
    Rng tree_rng(main.next_u64());
    // The settings are read from f.model because m was moved into the fit. The arguments 0 and i
    // are the round and the tree's place in it.
    const FeatureMask mask =
        sample_features_for_tree(feature_sampling_settings(f.model), tree_rng, t.n_features, 0, i);
    const GrowerCall& call = recorded_calls()[i];
    EXPECT_EQ(call.rows, samples[i]);
    EXPECT_EQ(call.mask, mask);
    // The grower seed must be the very next draw after the feature subset, so this also catches a
    // step that uses the tree's generator in between.
    EXPECT_EQ(call.params.seed, tree_rng.next_u64());
  }
}

TEST(ParallelRoundTest, ThreadCountDoesNotChangeTheFit) {
  struct Case {
    const char* name;
    std::string task;
    void (*set)(OrvaneModel&);
  };
  const std::vector<Case> cases = {
      {"mixed kinds", "regression", [](OrvaneModel& m) { m.hetero_trees = true; }},
      {"mixed kinds, binary", "binary", [](OrvaneModel& m) { m.hetero_trees = true; }},
      {"leaf-wise", "regression",
       [](OrvaneModel& m) {
         m.grow_policy = "leafwise";
         m.max_leaves = 12;
       }},
      {"ordered, leaf steps", "regression",
       [](OrvaneModel& m) {
         m.ordered_boost = true;
         m.stein_leaves = true;
         m.leaf_median = true;
       }},
  };
  // Above the 4096 rows from which the kernels use the pool.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a subsample rate of 0.8 each tree still gets about 4800 rows, so the growers also work
    // above the threshold and not only the steps over the full matrix.
    TrainingSet t = make_training_set(6000, c.task, 34);
    const BinnedEvalSet eval = eval_of_training_rows(t);
    // Built anew for each run, because fit consumes its model; reusing a trained one would add to
    // an existing ensemble.
    auto model = [&] {
      OrvaneModel m;
      m.task = c.task;
      m.seed = 12;
      m.n_trees_per_round = 3;
      m.subsample_rate = 0.8;
      m.colsample_bytree = 0.75;
      m.max_depth = 4;
      // The case's setter runs last, so it can override any of the common options above.
      c.set(m);
      return m;
    };
    // Runs the fit on several thread counts, compares each result with the first and hands that
    // first fit back, so the checks below need no further training.
    const Fit first = testing_util::expect_same_on_thread_counts(
        [&] { return fit(model(), t, 4, built_growers(), &eval); },
        [](const Fit& first, const Fit& other) {
          ASSERT_TRUE(other.status.is_ok()) << other.status.message();
          expect_same_ensemble(first.model, other.model);
        });
    ASSERT_TRUE(first.status.is_ok()) << first.status.message();
    EXPECT_EQ(first.model.trees.size(), 12u);
  }
}

// With ordered boosting each tree's sample goes to the chain as a bitset: the refinement keeps
// one per tree.
TEST(ParallelRoundTest, OrderedRoundsKeepEachTreesSampleForRefinement) {
  TrainingSet t = make_training_set(200, "regression", 35);
  OrvaneModel m;
  m.n_trees_per_round = 3;
  m.ordered_boost = true;
  m.subsample_rate = 0.5;
  m.n_refine = 1;
  clear_records();
  Fit f;
  on_one_thread([&] { f = fit(std::move(m), t, 2, recording_set()); });
  ASSERT_TRUE(f.status.is_ok()) << f.status.message();
  ASSERT_EQ(f.model.tree_in_sample.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) {
    // The expected bitset is rebuilt from the rows the grower received, one bit for each of the
    // 200 training rows. Tree k and call k match because the fit ran on one thread.
    EXPECT_EQ(f.model.tree_in_sample[k], row_bitset(recorded_calls()[k].rows, t.n_rows));
  }
}

// grow_round_trees with the model's leaf-step and round-step options, as the loop's set-up reads
// them.
std::vector<RoundTree> grow_with_leaf_options(const OrvaneModel& m, const BinnedData& binned,
                                              RoundTreeInputs in, const GrowerSet& growers,
                                              const GrowParams& grow_template) {
  // Both settings objects live only in this function, and the inputs point at them. As the inputs
  // are taken by value, the caller's copy never holds pointers that dangle after the return.
  const TreeLeafSettings leaves = tree_leaf_settings(m);
  const RoundStepSettings steps = round_step_settings(m);
  in.leaves = &leaves;
  in.steps = &steps;
  in.feature_sampling = feature_sampling_settings(m);
  return grow_round_trees(binned, in, growers, grow_template);
}

// Inputs of grow_round_trees over the whole training set for every tree.
struct DirectRound {
  // Owns the seeds and samples that in refers to. Moving the struct keeps the vectors' storage,
  // but a copy's in would still refer to the original, so it must not be copied and then outlive
  // it.
  std::vector<uint64_t> seeds;
  std::vector<std::vector<uint32_t>> samples;
  RoundTreeInputs in;
};

DirectRound direct_round(const TrainingSet& t, uint64_t n_trees) {
  DirectRound d;
  std::vector<uint32_t> all = testing_util::all_rows(t.n_rows);
  for (uint64_t i = 0; i < n_trees; ++i) {
    // Consecutive seeds, so that trees with the same sample still draw differently; the shuffles
    // of honest trees are compared on that basis.
    d.seeds.push_back(1000 + i);
    d.samples.push_back(all);
  }
  // Set only after the loop: growing the vectors any further could move their storage and leave
  // the inputs referring to freed memory.
  d.in.seeds = d.seeds;
  d.in.row_samples = d.samples;
  d.in.round_depth = 3;
  d.in.lambda_eff = 1.0;
  d.in.split_grad = t.y;
  d.in.split_hess = t.y;  // any vectors of the right length serve the recording grower
  d.in.grad = t.y;
  d.in.hess = t.y;
  // The factor each returned tree must already carry: 0.5 for two trees, one third for three.
  d.in.tree_scale = 1.0 / static_cast<double>(n_trees);
  return d;
}

// Grows one round straight through grow_round_trees, without the boosting loop, and leaves the
// grower calls in the shared records for the caller to inspect. It replaces both hessians by ones
// and derives policy and task from the model, so values of these set in the given inputs have no
// effect.
std::vector<RoundTree> grow_direct(const OrvaneModel& m, const BinnedData& binned,
                                   const RoundTreeInputs& in) {
  std::vector<RoundTree> trees;
  clear_records();
  // Has to outlive the growing below, since the inputs refer to this vector.
  std::vector<double> ones(binned.n_rows, 1.0);
  RoundTreeInputs with_hess = in;
  with_hess.split_hess = ones;
  with_hess.hess = ones;
  with_hess.policy = grow_policy_of(m.grow_policy);
  with_hess.task = task_of(m.task);
  on_one_thread([&] {
    trees = grow_with_leaf_options(
        m, binned, with_hess, recording_set(),
        depthwise_grow_params(m, {}, leaf_budget(m.max_leaves, m.max_depth)));
  });
  return trees;
}

// One byte per feature, 1 where the tree may split. The listed indices must lie below n_features,
// as they are written without a check.
FeatureMask mask_of(std::size_t n_features, std::initializer_list<std::size_t> allowed) {
  FeatureMask mask(n_features, 0);
  for (std::size_t f : allowed) mask[f] = 1;
  return mask;
}

TEST(ParallelRoundTest, MainEffectTreeGrowsOnTheLeaderAlone) {
  TrainingSet t = make_training_set(100, "regression", 36);
  struct Case {
    const char* name;
    // Index 9 lies beyond the four features. The tree is still grown, but with a mask that allows
    // nothing, so the round keeps its three trees.
    uint32_t leader;
    FeatureMask mask;
  };
  const std::vector<Case> cases = {
      {"leader", 2, mask_of(4, {2})},
      {"leader beyond the features", 9, mask_of(4, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m;
    m.hetero_trees = true;
    // Lower than the round depth of 3 set by direct_round, so a recorded depth of 2 shows that the
    // main effect's own limit was used.
    m.main_effect_depth = 2;
    DirectRound d = direct_round(t, 3);
    d.in.main_effect_leader = c.leader;
    const std::vector<RoundTree> trees = grow_direct(m, t.binned, d.in);
    ASSERT_EQ(trees.size(), 3u);
    ASSERT_EQ(recorded_calls().size(), 3u);
    EXPECT_EQ(grower_names()[0], kDepthwise);
    EXPECT_EQ(recorded_calls()[0].mask, c.mask);
    EXPECT_EQ(recorded_calls()[0].params.max_depth, 2u);
    // The next tree follows the mixed kinds and samples its features.
    EXPECT_EQ(grower_names()[1], kOblivious);
    EXPECT_EQ(recorded_calls()[1].mask, mask_of(4, {0, 1, 2, 3}));
  }
}

TEST(ParallelRoundTest, CyclicTreesTakeTheListThenCycleThroughTheFeatures) {
  TrainingSet t = make_training_set(100, "regression", 37);
  OrvaneModel m;
  m.cyclic_features = true;
  DirectRound d = direct_round(t, 3);
  // Must stay alive until the round is grown, as the inputs only refer to it. The first tree takes
  // this list; the others pick one feature by (round x trees + index) mod features.
  const std::vector<uint32_t> list = {2};
  d.in.cyclic_list = list;
  d.in.round = 1;
  grow_direct(m, t.binned, d.in);
  ASSERT_EQ(recorded_calls().size(), 3u);
  EXPECT_EQ(recorded_calls()[0].mask, mask_of(4, {2}));
  EXPECT_EQ(recorded_calls()[1].mask, mask_of(4, {0}));  // (1 x 3 + 1) mod 4
  EXPECT_EQ(recorded_calls()[2].mask, mask_of(4, {1}));  // (1 x 3 + 2) mod 4

  // A matrix without features has nothing to cycle through.
  TrainingSet empty;
  empty.n_rows = 50;
  empty.n_features = 0;
  empty.y.assign(50, 1.0);
  // With no columns the number of features is 0 and could not serve as a divisor, so the cyclic
  // choice has to be skipped. The expected masks have length zero, which differs from a mask that
  // forbids every feature.
  empty.binned = build_binned_data({}, 50, 0, 32, {}, 0);
  DirectRound e = direct_round(empty, 2);
  const std::vector<RoundTree> trees = grow_direct(m, empty.binned, e.in);
  ASSERT_EQ(trees.size(), 2u);
  for (const GrowerCall& call : recorded_calls()) EXPECT_TRUE(call.mask.empty());
}

TEST(ParallelRoundTest, RowsOfEachSplit) {
  TrainingSet t = make_training_set(100, "regression", 38);
  std::vector<uint32_t> all = testing_util::all_rows(100);
  std::vector<uint32_t> first_80(all.begin(), all.begin() + 80);
  std::vector<uint32_t> last_20(all.begin() + 80, all.end());
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
    std::vector<uint32_t> sample;
    std::size_t build;  // rows the grower sees
    bool rows_are_build;
    bool bitset;
  };
  // The build counts follow from the sample: half of 100 rows is 50, and a held-out tenth leaves
  // 90. With 80 sampled rows and no fraction, the tree is built on all 80 and its leaves are
  // estimated on the 20 rows it missed. That case and the ordered one also return the sample as a
  // bitset.
  const std::vector<Case> cases = {
      {"plain", [](OrvaneModel&) {}, all, 100, true, false},
      {"ordered",
       [](OrvaneModel& m) {
         m.ordered_boost = true;
         m.subsample_rate = 0.8;
       },
       first_80, 80, true, true},
      {"honest, half held out",
       [](OrvaneModel& m) {
         m.honest = true;
         m.honest_fraction = 0.5;
       },
       all, 50, false, false},
      {"honest, no fraction over the whole sample holds out a tenth",
       [](OrvaneModel& m) {
         m.honest = true;
         m.honest_fraction = 0.0;
       },
       all, 90, false, false},
      {"honest, out of bag",
       [](OrvaneModel& m) {
         m.honest = true;
         m.honest_fraction = 0.0;
         m.subsample_rate = 0.8;
       },
       first_80, 80, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m;
    c.set(m);
    DirectRound d = direct_round(t, 2);
    // Replaces the contents of vectors the inputs already refer to, so d.in sees the new samples
    // without being set again.
    for (auto& s : d.samples) s = c.sample;
    const std::vector<RoundTree> trees = grow_direct(m, t.binned, d.in);
    ASSERT_EQ(trees.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const GrowerCall& call = recorded_calls()[i];
      ASSERT_EQ(call.rows.size(), c.build);
      if (c.rows_are_build) {
        // Without held-out rows, the rows returned for the later leaf steps are the ones the tree
        // was built on, in the same order.
        EXPECT_EQ(trees[i].rows, call.rows);
      } else if (c.sample.size() == 100) {
        // The shuffled sample: built on its front, estimated on the rest.
        std::vector<uint32_t> both = call.rows;
        both.insert(both.end(), trees[i].rows.begin(), trees[i].rows.end());
        // The shuffle loses the original order, so the two parts are joined and sorted. Equality
        // with all rows then proves that they do not overlap and that none is missing.
        std::sort(both.begin(), both.end());
        EXPECT_EQ(both, all);
      } else {
        EXPECT_EQ(call.rows, c.sample);
        EXPECT_EQ(trees[i].rows, last_20);  // the rows the sample missed, ascending
      }
      EXPECT_EQ(trees[i].in_sample.has_value(), c.bitset);
      if (c.bitset) {
        // The bitset describes the drawn sample of 80 rows over all 100, not the rows on which the
        // leaves are estimated.
        EXPECT_EQ(*trees[i].in_sample, row_bitset(c.sample, 100));
      }
    }
    // Each tree shuffles with its own generator.
    if (!c.rows_are_build && c.sample.size() == 100) {
      EXPECT_NE(recorded_calls()[0].rows, recorded_calls()[1].rows);
    }
  }
}

// An honest tree's leaves are estimated on its held-out rows before the round's scale.
TEST(ParallelRoundTest, HonestLeavesAreEstimatedOnTheHeldOutRows) {
  TrainingSet t = make_training_set(200, "regression", 39);
  OrvaneModel m;
  m.honest = true;
  m.honest_fraction = 0.5;
  DirectRound d = direct_round(t, 2);
  const std::vector<double> ones(t.n_rows, 1.0);
  d.in.split_hess = ones;
  d.in.hess = ones;
  std::vector<RoundTree> trees;
  d.in.policy = grow_policy_of(m.grow_policy);
  d.in.task = task_of(m.task);
  on_one_thread([&] {
    // Real stumps are needed here: the tree must have a split, or there would be just one leaf to
    // check.
    trees = grow_with_leaf_options(m, t.binned, d.in, stump_set(),
                                   depthwise_grow_params(m, {}, leaf_budget(0, m.max_depth)));
  });
  ASSERT_EQ(trees.size(), 2u);
  for (const RoundTree& rt : trees) {
    ASSERT_EQ(rt.rows.size(), 100u);
    ASSERT_GT(rt.tree.n_nodes(), 1u);
    // Takes the splits of the returned tree and repeats the leaf estimate on rt.rows, the 100
    // held-out rows. If the leaves came from the build rows instead, the values would differ.
    DecisionTree estimated = rt.tree;
    refit_leaves_robust(estimated, t.binned, {t.y, ones, rt.rows}, d.in.lambda_eff,
                        robust_leaf_settings(m, m.honest_tau));
    for (std::size_t node = 0; node < rt.tree.n_nodes(); ++node) {
      if (rt.tree.split_features[node] != kNoFeature) continue;
      // The factor 0.5 is the scale of a round of two trees. It is applied after the estimate, so
      // shrinkage by lambda acts on unscaled leaves.
      EXPECT_EQ(rt.tree.values[node], estimated.values[node] * 0.5) << node;
    }
  }
}

// An audited tree's leaves are refit on its shuffled sample as split: the build rows, then the
// audit rows. The refit sums in that order, so the sample in its drawn order gives other bits.
TEST(ParallelRoundTest, AuditedLeavesAreRefitOnTheBuildRowsThenTheAuditRows) {
  TrainingSet t = make_training_set(400, "regression", 42);
  const std::vector<uint32_t> all = testing_util::all_rows(400);
  // A sample in descending order makes sure that the rows are taken as drawn and not sorted
  // beforehand.
  const std::vector<uint32_t> reversed(all.rbegin(), all.rend());
  std::vector<uint32_t> first_300(all.begin(), all.begin() + 300);
  std::vector<double> hess(t.n_rows);
  // Hessians between 0.5 and 1.1 make the sums depend on the order of addition in their last bits.
  // With ones the hessian sums would be exact in any order and would tell less.
  for (std::size_t r = 0; r < t.n_rows; ++r) hess[r] = 0.5 + 0.1 * static_cast<double>(r % 7);
  struct Case {
    const char* name;
    double fraction;
    uint8_t mode;
    void (*set)(OrvaneModel&);
    std::vector<uint32_t> sample;
    bool refit_for_criterion;
    std::size_t audit;  // rows held out
  };
  // The held-out counts are the fraction of the sample, not of the matrix: 0.3 x 400 = 120, 0.22 x
  // 400 = 88, and 0.3 x 300 = 90 for the subsample. The case with refit_for_criterion expects the
  // same leaves as the one without it.
  const std::vector<Case> cases = {
      {"whole sample, minimum", 0.3, 2, [](OrvaneModel&) {}, all, false, 120},
      {"geometric mean, 22 %", 0.22, 1, [](OrvaneModel&) {}, all, false, 88},
      {"sample in descending order", 0.3, 3, [](OrvaneModel&) {}, reversed, false, 120},
      {"subsample, ordered rounds", 0.3, 2,
       [](OrvaneModel& m) {
         m.ordered_boost = true;
         m.subsample_rate = 0.75;
       },
       first_300, false, 90},
      {"criterion refit as well", 0.3, 2, [](OrvaneModel&) {}, all, true, 120},
      {"L1 on the refit", 0.3, 2, [](OrvaneModel& m) { m.l1_reg = 0.5; }, all, false, 120},
  };
  bool sample_order_differs = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m;
    m.split_audit_fraction = c.fraction;
    m.complement_debias_mode = c.mode;
    c.set(m);
    DirectRound d = direct_round(t, 2);
    for (auto& sample : d.samples) sample = c.sample;
    d.in.split_hess = hess;
    d.in.hess = hess;
    d.in.refit_for_criterion = c.refit_for_criterion;
    GrowerSet growers = recording_set();
    // The plain recorder, without a name, so an empty name list below proves that neither tree
    // reached one of the other growers.
    growers.depthwise_audited = &recording_grower;
    std::vector<RoundTree> trees;
    clear_records();
    d.in.policy = grow_policy_of(m.grow_policy);
    d.in.task = task_of(m.task);
    on_one_thread([&] {
      trees = grow_with_leaf_options(m, t.binned, d.in, growers,
                                     depthwise_grow_params(m, {}, leaf_budget(0, m.max_depth)));
    });
    ASSERT_EQ(trees.size(), 2u);
    ASSERT_EQ(recorded_calls().size(), 2u);
    EXPECT_TRUE(grower_names().empty());  // both trees went to the audited grower
    for (std::size_t i = 0; i < 2; ++i) {
      const GrowerCall& call = recorded_calls()[i];
      ASSERT_EQ(call.audit_rows.size(), c.audit);
      ASSERT_EQ(call.rows.size() + c.audit, c.sample.size());
      std::vector<uint32_t> refit_rows = call.rows;
      refit_rows.insert(refit_rows.end(), call.audit_rows.begin(), call.audit_rows.end());
      // Starts from the tree as the grower left it, before the refit and the round's scale, so the
      // test applies both steps itself.
      DecisionTree expected = clone_decision_tree(call.grown);
      refit_leaves_blended(expected, t.binned, {t.y, hess, refit_rows}, d.in.lambda_eff, 0.0,
                           m.l1_reg);
      DecisionTree in_drawn_order = clone_decision_tree(call.grown);
      // The same refit with the rows in drawn order. It is not compared with the result but shows
      // whether the order matters for this case.
      refit_leaves_blended(in_drawn_order, t.binned, {t.y, hess, c.sample}, d.in.lambda_eff, 0.0,
                           m.l1_reg);
      ASSERT_GT(expected.n_nodes(), 1u);
      for (std::size_t node = 0; node < expected.n_nodes(); ++node) {
        if (expected.split_features[node] != kNoFeature) continue;
        // Compares bits, not values within a tolerance, because the order of summation shows only
        // in the last digits. Halving is exact, so the scale adds no rounding of its own.
        EXPECT_TRUE(boost_testing::same_bits(std::vector<double>{trees[i].tree.values[node]},
                                             std::vector<double>{expected.values[node] * 0.5}))
            << "tree " << i << " leaf " << node;
        // Collected over all cases: one differing leaf is enough. If none differed, the comparison
        // above would pass for either order and prove nothing.
        sample_order_differs |= in_drawn_order.values[node] != expected.values[node];
      }
    }
  }
  // The cases tell the two orders apart.
  EXPECT_TRUE(sample_order_differs);
}

// Only leaf-wise trees hand their rows' leaves to the chain.
TEST(ParallelRoundTest, LeafWiseTreesReturnTheirRowLeaves) {
  TrainingSet t = make_training_set(300, "regression", 39);
  OrvaneModel m;
  m.hetero_trees = false;
  m.grow_policy = "leafwise";
  DirectRound d = direct_round(t, 2);
  std::vector<double> ones(t.n_rows, 1.0);
  d.in.split_hess = ones;
  d.in.hess = ones;
  std::vector<RoundTree> trees;
  // Two threads are fine here, because the built growers write no shared records.
  auto pool = make_pool(2);
  d.in.policy = grow_policy_of(m.grow_policy);
  d.in.task = task_of(m.task);
  pool->install([&] {
    trees = grow_with_leaf_options(m, t.binned, d.in, built_growers(),
                                   depthwise_grow_params(m, {}, leaf_budget(8, m.max_depth)));
  });
  ASSERT_EQ(trees.size(), 2u);
  for (const RoundTree& rt : trees) {
    // One leaf per training row, so the chain can update the scores without walking the tree
    // again.
    ASSERT_EQ(rt.row_leaves.size(), t.n_rows);
    for (std::size_t r = 0; r < t.n_rows; ++r) {
      // The leaves of a scaled tree are where its rows walk to.
      EXPECT_EQ(rt.row_leaves[r], find_leaf_binned(rt.tree, t.binned, r));
    }
  }
  m.grow_policy = "depthwise";
  // The inputs carry their own parsed policy, so changing the model alone would grow leaf-wise
  // trees again.
  d.in.policy = grow_policy_of(m.grow_policy);
  d.in.task = task_of(m.task);
  pool->install([&] {
    trees = grow_with_leaf_options(m, t.binned, d.in, built_growers(),
                                   depthwise_grow_params(m, {}, leaf_budget(0, m.max_depth)));
  });
  for (const RoundTree& rt : trees) EXPECT_TRUE(rt.row_leaves.empty());
}

// A round of mixed kinds audits its depth-wise trees whatever grow_policy says.
TEST(ParallelRoundTest, RoundsOnManyCategoricalLevelsTrain) {
  TrainingSet t = boost_testing::many_levels_training_set(40);
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
  };
  const std::vector<Case> cases = {
      {"leaf-wise trees", [](OrvaneModel&) {}},
      // Its depth-wise trees are audited.
      {"mixed kinds", [](OrvaneModel& m) { m.hetero_trees = true; }},
      {"mixed kinds, extra trees",
       [](OrvaneModel& m) {
         m.hetero_trees = true;
         m.extra_trees = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m;
    m.grow_policy = "leafwise";
    m.n_trees_per_round = 3;
    c.set(m);
    // All growers are needed: mixed rounds reach the oblivious grower, and on this matrix also the
    // audited one. A set without it would throw before a status is returned.
    Fit f = fit(std::move(m), t, 2, built_growers());
    EXPECT_TRUE(f.status.is_ok()) << f.status.message();
    EXPECT_EQ(f.model.trees.size(), 6u);
  }
}

// With sibling_block_correction the round's trees are re-weighted together once they are all in
// the ensemble: each by the blended coefficient of the ridge-pulled least-squares fit of their
// outputs against the scores the round started from.
TEST(SiblingBlockLoopTest, ParallelRoundTreesAreReweightedTogether) {
  TrainingSet t = make_training_set(400, "regression", 41);
  const BinnedEvalSet eval = eval_of_training_rows(t);
  // The two fits differ in the correction alone, so with the same seed their single round grows
  // the same trees, and the plain fit supplies the trees before re-weighting.
  auto model = [](double correction) {
    OrvaneModel m;
    m.n_trees_per_round = 3;
    m.colsample_bytree = 0.5;
    m.seed = 4;
    m.learning_rate = 0.3;
    m.sibling_block_correction = correction;
    return m;
  };
  const Fit plain = fit(model(0.0), t, 1, stump_set(), &eval);
  ASSERT_TRUE(plain.status.is_ok()) << plain.status.message();
  const Fit corrected = fit(model(0.8), t, 1, stump_set(), &eval);
  ASSERT_TRUE(corrected.status.is_ok()) << corrected.status.message();
  ASSERT_EQ(corrected.model.trees.size(), 3u);

  // In the first round every row starts from the base score, which is why the test uses one round:
  // the starting scores need no replay.
  const std::vector<double> start(t.n_rows, plain.model.base_score);
  std::vector<std::vector<double>> outputs(3, std::vector<double>(t.n_rows));
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i < t.n_rows; ++i) {
      // What each tree adds to a score: the learning rate of 0.3 times the leaf value, which
      // already includes the round's factor of one third.
      outputs[j][i] = 0.3 * predict_row_binned(plain.model.trees[j], t.binned, i);
    }
  }
  const std::optional<std::vector<double>> solved =
      solve_sibling_system(sibling_normal_equations(Task::kRegression, t.y, {}, start, outputs));
  // The solver can return nothing; the coefficients are read only after this check.
  ASSERT_TRUE(solved.has_value());
  double loss = 0.0;
  std::vector<double> scores = start;
  for (std::size_t j = 0; j < 3; ++j) {
    const double c = blend_sibling_coefficient((*solved)[j], 0.8);
    // A coefficient of almost 1 would leave the tree unchanged, and the test could not tell a
    // corrected round from a plain one.
    EXPECT_GT(std::abs(c - 1.0), 1e-4);
    DecisionTree want = clone_decision_tree(plain.model.trees[j]);
    scale_tree_outputs(want, c);
    boost_testing::expect_same_tree(corrected.model.trees[j], want);
    // The outputs already contain the learning rate, so the coefficient is the only further
    // factor, as in the scaled tree above.
    for (std::size_t i = 0; i < t.n_rows; ++i) scores[i] += c * outputs[j][i];
  }
  for (std::size_t i = 0; i < t.n_rows; ++i) loss += (t.y[i] - scores[i]) * (t.y[i] - scores[i]);
  ASSERT_EQ(corrected.model.val_losses.size(), 1u);
  EXPECT_NEAR(corrected.model.val_losses[0], loss / static_cast<double>(t.n_rows), 1e-12);
  // The evaluation rows are the training rows the coefficients were fitted on, so the squared loss
  // has to fall.
  EXPECT_LT(corrected.model.val_losses[0], plain.model.val_losses[0]);
}

// The correction's settings: it needs several trees, no DART and a loss it can fit; with
// ordered boosting it also moves the out-of-bag sums of each tree's own samples, which stays
// independent of the thread count.
TEST(SiblingBlockLoopTest, RunsWhereItCanAndDoesNotDependOnTheThreadCount) {
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
    // Whether the option may change the fit at all. Where it cannot run, training still succeeds
    // and simply ignores it.
    bool corrects;
  };
  const std::vector<Case> cases = {
      {"regression", [](OrvaneModel&) {}, true},
      {"binary", [](OrvaneModel& m) { m.task = "binary"; }, true},
      {"ordered",
       [](OrvaneModel& m) {
         m.ordered_boost = true;
         m.subsample_rate = 0.6;
       },
       true},
      {"one tree", [](OrvaneModel& m) { m.n_trees_per_round = 1; }, false},
      {"huber", [](OrvaneModel& m) { m.huber_delta = 1.0; }, false},
      {"poisson", [](OrvaneModel& m) { m.task = "poisson"; }, false},
      {"dart", [](OrvaneModel& m) { m.dart_rate = 0.3; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = [&](double correction) {
      OrvaneModel m;
      m.n_trees_per_round = 3;
      m.colsample_bytree = 0.5;
      m.max_depth = 3;
      m.seed = 6;
      // Applied after the common options, so the case with one tree can replace the three set
      // above; the correction comes last and no case overrides it.
      c.set(m);
      m.sibling_block_correction = correction;
      return m;
    };
    // The task is taken from a throwaway model, so the targets suit the loss, for example labels
    // for the binary case. The 5000 rows exceed the 4096 from which the kernels use the pool.
    TrainingSet t = make_training_set(5000, model(0.0).task, 42);
    const BinnedEvalSet eval = eval_of_training_rows(t);
    const Fit plain = fit(model(0.0), t, 3, built_growers(), &eval);
    ASSERT_TRUE(plain.status.is_ok()) << plain.status.message();
    const Fit first = testing_util::expect_same_on_thread_counts(
        [&] { return fit(model(1.0), t, 3, built_growers(), &eval); },
        [](const Fit& first, const Fit& other) {
          ASSERT_TRUE(other.status.is_ok()) << other.status.message();
          expect_same_ensemble(first.model, other.model);
        });
    ASSERT_TRUE(first.status.is_ok()) << first.status.message();
    // Bit equality is the test in both directions: a correction that runs must move the losses,
    // and one that does not must leave every bit as it was.
    EXPECT_EQ(!boost_testing::same_bits(first.model.val_losses, plain.model.val_losses),
              c.corrects);
  }
}

}  // namespace
}  // namespace orvane
