/*
 * Tests the path from a model's options to the function that grows a tree: grow_policy_of reads
 * the policy word, split_audit_for_tree decides whether rows are held out, grower_kind combines
 * both, and select_grower fetches the function from a GrowerSet. Small tables check each stage
 * alone, and whole fits through train_boosting_rounds_with check that they work together. A
 * missing grower surfaces as an InternalFault thrown while a tree is grown, not as a failed
 * Status. The last tests cover the automatic audit fraction and the translation of options into
 * GrowParams.
 */
#include "boost/rounds/grower_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boost/rounds/boosting_state.h"
#include "boost/settings/model_settings.h"
#include "grow/node/grow_params.h"
#include "platform/rng.h"
#include "testing/boosting_test_util.h"

namespace orvane {
namespace {

TEST(GrowerDispatchTest, PolicyWordsChooseTheirGrower) {
  struct Case {
    const char* policy;
    uint8_t mode;
    // Together with mode, extra and held_out_rows this decides on the audited grower. The table
    // switches off one condition at a time: depth-wise with mode 2, a held-out split, no extra
    // trees and held-out rows is audited, and losing any one of the four falls back to the plain
    // depth-wise grower.
    bool held_out_split;
    bool extra;
    bool held_out_rows;
    GrowerKind kind;
  };
  // Policy words are not rejected here: the empty word and the capitalised spelling both end at
  // the depth-wise grower. Adaptive trees use that grower too and are not audited even when all
  // the other conditions hold.
  const std::vector<Case> cases = {
      {"depthwise", 0, false, false, false, GrowerKind::kDepthwise},
      {"adaptive", 2, true, false, true, GrowerKind::kDepthwise},
      {"Depthwise", 0, false, false, false, GrowerKind::kDepthwise},
      {"", 0, false, false, false, GrowerKind::kDepthwise},
      {"leafwise", 2, true, false, true, GrowerKind::kLeafwise},
      {"trunk1_balanced", 0, false, false, false, GrowerKind::kLeafwise},
      {"oblivious", 0, false, false, false, GrowerKind::kOblivious},
      {"depthwise", 2, true, false, true, GrowerKind::kDepthwiseAudited},
      {"depthwise", 0, true, false, true, GrowerKind::kDepthwise},
      {"depthwise", 2, false, false, true, GrowerKind::kDepthwise},
      {"depthwise", 2, true, true, true, GrowerKind::kDepthwise},
      {"depthwise", 2, true, false, false, GrowerKind::kDepthwise},
  };
  for (const Case& c : cases) {
    // The mode is a uint8_t, which a stream would print as a character, hence the conversion to
    // int in the failure text.
    EXPECT_EQ(
        grower_kind(grow_policy_of(c.policy), c.mode, c.held_out_split, c.extra, c.held_out_rows),
        c.kind)
        << c.policy << " " << int(c.mode);
  }
}

// A grower the set does not hold is never selected: being asked for it is a fault.
TEST(GrowerDispatchTest, OnlyBuiltGrowersAreSelected) {
  // This set holds the depth-wise grower and nothing else, so each of the other three kinds must
  // throw instead of falling back to it.
  const GrowerSet set = boost_testing::growers_with(boost_testing::stump_grower);
  EXPECT_EQ(select_grower(set, GrowerKind::kDepthwise), &boost_testing::stump_grower);
  for (GrowerKind kind :
       {GrowerKind::kDepthwiseAudited, GrowerKind::kLeafwise, GrowerKind::kOblivious}) {
    EXPECT_THROW((void)select_grower(set, kind), InternalFault) << int(kind);
  }
  EXPECT_THROW((void)select_grower(GrowerSet{}, GrowerKind::kDepthwise), InternalFault);
  // Growers are added to a copy one at a time, and the audited slot gets a different function from
  // the rest, so a mix-up between that slot and the others would show in the returned pointer.
  GrowerSet with_more = set;
  with_more.oblivious = &boost_testing::stump_grower;
  EXPECT_EQ(select_grower(with_more, GrowerKind::kOblivious), &boost_testing::stump_grower);
  with_more.leafwise = &boost_testing::stump_grower;
  EXPECT_EQ(select_grower(with_more, GrowerKind::kLeafwise), &boost_testing::stump_grower);
  with_more.depthwise_audited = &boost_testing::recording_grower;
  EXPECT_EQ(select_grower(with_more, GrowerKind::kDepthwiseAudited),
            &boost_testing::recording_grower);
  // The set used in real training must serve all four kinds, otherwise some combination of options
  // would throw in the middle of a fit.
  const GrowerSet built = built_growers();
  for (GrowerKind kind : {GrowerKind::kDepthwise, GrowerKind::kDepthwiseAudited,
                          GrowerKind::kLeafwise, GrowerKind::kOblivious}) {
    EXPECT_NE(select_grower(built, kind), nullptr) << int(kind);
  }
}

// A training set whose categorical levels call for the automatic split audit (fraction 0.3,
// mode 2, see AutomaticAuditFractionFromCategoricalLevels) on its 600 rows.
boost_testing::TrainingSet many_levels_training_set() {
  return boost_testing::many_levels_training_set(21);
}

// Every tree asks the set for the grower its options and rows call for, and no other grower
// stands in: a set without that grower is the caller's fault, met when the tree asks.
TEST(GrowerDispatchTest, TreesAskTheSetForTheGrowerTheyNeed) {
  GrowerFn stump = &boost_testing::stump_grower;
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
    bool many_levels;  // on the matrix that calls for the automatic audit
    GrowerSet growers;
    // Part of the fault's text, not a field name; it is searched for after the words "has no ".
    const char* missing;  // nullptr: the set serves the fit
  };
  // The braces fill the set by position and all four slots take the same pointer type, so
  // reordering the fields of GrowerSet would change the meaning of these sets without a compile
  // error.
  const GrowerSet depthwise_only{stump, nullptr, nullptr, nullptr};
  const GrowerSet all{stump, stump, stump, stump};
  const std::vector<Case> cases = {
      {"defaults", [](OrvaneModel&) {}, false, depthwise_only, nullptr},
      {"no growers", [](OrvaneModel&) {}, false, GrowerSet{}, "depth-wise grower"},
      {"adaptive", [](OrvaneModel& m) { m.grow_policy = "adaptive"; }, false, depthwise_only,
       nullptr},
      {"leafwise", [](OrvaneModel& m) { m.grow_policy = "leafwise"; }, false, depthwise_only,
       "leaf-wise grower"},
      {"trunk1_balanced", [](OrvaneModel& m) { m.grow_policy = "trunk1_balanced"; }, false,
       GrowerSet{nullptr, stump, stump, nullptr}, nullptr},
      {"oblivious", [](OrvaneModel& m) { m.grow_policy = "oblivious"; }, false, depthwise_only,
       "oblivious grower"},
      {"main effects under another policy",
       [](OrvaneModel& m) {
         m.grow_policy = "oblivious";
         // With two rounds an interval of 2 comes due once. The main effect tree is grown
         // depth-wise whatever the policy, so a set without that grower fails although the policy
         // is oblivious.
         m.main_effect_interval = 2;
       },
       false, GrowerSet{nullptr, stump, nullptr, nullptr}, "depth-wise grower"},
      {"automatic audit", [](OrvaneModel&) {}, true, depthwise_only, "audited depth-wise grower"},
      {"automatic audit with the audited grower", [](OrvaneModel&) {}, true, all, nullptr},
      {"audit with extra trees", [](OrvaneModel& m) { m.extra_trees = true; }, true, depthwise_only,
       nullptr},
      {"honest with a debias mode",
       [](OrvaneModel& m) {
         m.honest = true;
         // Honest trees hold rows out themselves, so a non-zero debias mode is enough to call for
         // the audited grower without an audit fraction. The adaptive case below has the same two
         // options and stays with the plain one.
         m.complement_debias_mode = 1;
       },
       false, depthwise_only, "audited depth-wise grower"},
      {"honest without a debias mode", [](OrvaneModel& m) { m.honest = true; }, false,
       depthwise_only, nullptr},
      {"honest adaptive trees",
       [](OrvaneModel& m) {
         m.honest = true;
         m.complement_debias_mode = 1;
         m.grow_policy = "adaptive";
       },
       false, depthwise_only, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m;
    c.set(m);
    boost_testing::TrainingSet t = c.many_levels
                                       ? many_levels_training_set()
                                       : boost_testing::make_training_set(300, "regression", 12);
    const BoostingInputs in = boost_testing::training_inputs(t, 2);
    if (c.missing == nullptr) {
      const Status s = train_boosting_rounds_with(m, in, c.growers);
      EXPECT_TRUE(s.is_ok()) << s.message();
      continue;
    }
    try {
      (void)train_boosting_rounds_with(m, in, c.growers);
      // Reached only if training returned normally, which means another grower stood in for the
      // missing one or no tree needed it.
      ADD_FAILURE() << "no tree asked for the " << c.missing;
    } catch (const InternalFault& fault) {
      // The leading "has no " keeps the two depth-wise names apart: "has no depth-wise grower"
      // does not occur within "has no audited depth-wise grower".
      EXPECT_NE(std::string(fault.what()).find(std::string("has no ") + c.missing),
                std::string::npos)
          << fault.what();
    }
  }
}

// A matrix with the given categorical level counts followed by `numeric` numeric columns.
BinnedData categorical_matrix(const std::vector<uint32_t>& levels, std::size_t numeric,
                              std::size_t n) {
  const std::size_t f = levels.size() + numeric;
  std::vector<double> x(n * f);
  std::vector<uint8_t> flags(f, 0);
  Rng rng(5);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < f; ++j) {
      // Categorical columns cycle through their levels, so each level occurs once n reaches the
      // level count: 300 levels over 600 rows appear twice each. Numeric columns come from the
      // generator with its fixed seed, which keeps the matrix the same on every run.
      x[r * f + j] = j < levels.size() ? static_cast<double>(r % levels[j]) : rng.next_f64();
    }
  }
  // The categorical columns are the leading ones, matching the test j < levels.size() in the fill
  // loop above.
  for (std::size_t j = 0; j < levels.size(); ++j) flags[j] = 1;
  return build_binned_data(x, n, f, 64, flags, 0);
}

TEST(GrowerDispatchTest, AutomaticAuditFractionFromCategoricalLevels) {
  struct Case {
    const char* name;
    std::vector<uint32_t> levels;
    std::size_t numeric;
    std::size_t n;
    double fraction;
  };
  const std::vector<Case> cases = {
      {"no categorical feature", {}, 3, 1000, 0.0},
      {"fewer than 64 levels in all", {30, 20}, 2, 1000, 0.0},
      // One categorical feature among at most 7 features is not enough.
      {"one feature, few columns", {500}, 2, 1000, 0.0},
      // Many levels relative to the rows: a high score.
      {"two large features", {300, 200}, 1, 600, 0.3},
      // log1p(128) / log1p(4000) = 0.585: 0.304 + 0.28 sqrt(101 / 4000) + 0.12 = 0.469.
      {"moderate levels, many rows", {100, 28}, 1, 4000, 0.0},
      // The same with more than 3 numeric columns adds 0.18: 0.649 lies in [0.56, 0.68).
      {"moderate levels, wide", {100, 28}, 4, 4000, 0.22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BinnedData b = categorical_matrix(c.levels, c.numeric, c.n);
    // Exact comparison is intended: the score only picks a band, and the result is that band's
    // constant. The score 0.469 falls below the first band and gives 0.
    EXPECT_EQ(automatic_audit_fraction(b, c.n), c.fraction);
  }
}

TEST(GrowerDispatchTest, SplitAuditRules) {
  const BinnedData many = categorical_matrix({300, 200}, 1, 600);
  SplitAuditOptions o;
  // Automatic: depth-wise, at least 256 rows, no extra trees.
  SplitAudit a = split_audit_for_tree(o, many, 600, GrowPolicy::kDepthwise, false);
  EXPECT_EQ(a.fraction, 0.3);
  EXPECT_EQ(a.mode, 2);
  // One row below the minimum of 256 turns the automatic audit off, although the matrix itself
  // still scores high.
  EXPECT_EQ(split_audit_for_tree(o, many, 255, GrowPolicy::kDepthwise, false).fraction, 0.0);
  EXPECT_EQ(split_audit_for_tree(o, many, 600, GrowPolicy::kAdaptive, false).mode, 0);
  EXPECT_EQ(split_audit_for_tree(o, many, 600, GrowPolicy::kDepthwise, true).fraction, 0.0);
  // Honest trees take the debias mode and no automatic fraction.
  o.honest = true;
  o.complement_debias_mode = 3;
  a = split_audit_for_tree(o, many, 600, GrowPolicy::kDepthwise, false);
  EXPECT_EQ(a.fraction, 0.0);
  EXPECT_EQ(a.mode, 3);
  // A fixed fraction with a mode wins over everything.
  o.split_audit_fraction = 0.15;
  // Ten rows, an oblivious policy and extra trees would each rule out the automatic audit; the
  // fixed fraction is still returned with mode 3.
  a = split_audit_for_tree(o, many, 10, GrowPolicy::kOblivious, true);
  EXPECT_EQ(a.fraction, 0.15);
  EXPECT_EQ(a.mode, 3);
  // The options come from the model's fields of the same names.
  OrvaneModel m;
  m.split_audit_fraction = 0.15;
  m.complement_debias_mode = 3;
  m.honest = true;
  const SplitAuditOptions read = split_audit_options(m);
  EXPECT_EQ(read.split_audit_fraction, 0.15);
  EXPECT_EQ(read.complement_debias_mode, 3);
  EXPECT_TRUE(read.honest);
}

TEST(GrowerDispatchTest, DepthwiseParamsFromTheOptions) {
  OrvaneModel m;
  m.cat_lookup_smooth = 2.0;
  m.jit_catpair_enabled = true;
  m.jit_catpair_top_k = 6;
  m.jit_catpair_k_buckets = 4;
  m.interval_splits = true;
  m.leaf_var_shrink = 0.5;
  // One entry per feature; the length of 3 is checked below to show that the constraints are
  // carried over.
  const std::vector<int8_t> monotone = {1, 0, -1};
  const GrowParams p = depthwise_grow_params(m, monotone, 64);
  EXPECT_EQ(p.cat_lookup_smooth, 2.0);
  EXPECT_TRUE(p.leaf_extras);  // lookup leaves count as leaf extras
  EXPECT_TRUE(p.jit_cat_pair.enabled);
  EXPECT_EQ(p.jit_cat_pair.top_k, 6u);
  EXPECT_EQ(p.jit_cat_pair.k_buckets, 4);
  EXPECT_TRUE(p.interval_splits);
  EXPECT_EQ(p.leaf_var_shrink, 0.5);
  EXPECT_EQ(p.monotone_constraints.size(), 3u);
  EXPECT_EQ(p.leaf_budget, 64u);
  // The model keeps its default policy here, and the parameters must not switch on adaptive growth
  // by themselves.
  EXPECT_FALSE(p.adaptive);
  EXPECT_TRUE(p.feature_gain_prior.empty());
}

}  // namespace
}  // namespace orvane
