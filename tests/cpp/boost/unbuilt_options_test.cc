/*
 * Exercises check_unbuilt_options, which looks at a model's settings together with the facts of
 * its training loop and returns either an OK status or a not-implemented one that names an option.
 * A case starts from a default OrvaneModel and the baseline of plain_facts, lets a small setter
 * change one or both, and compares the status. Most tables go through expect_answers, and their
 * entries hold nullptr, so they pin combinations that must be accepted. The refusals expected here
 * concern vector-leaf trees in a multiclass model. The last tests also read the table behind the
 * check, through unbuilt_options() and unbuilt_step_asked, which have to agree with it.
 */
#include "boost/unbuilt_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "record/model.h"

namespace orvane {
namespace {

// The facts of a plain fit as the loop sees them on its matrix.
LoopFacts plain_facts() {
  // Nothing here is derived from a model. A case that raises n_trees_per_round and wants the loop
  // to see it must set base_trees_per_round as well, as the two-tree cases do.
  LoopFacts f;
  f.n_rows = 1000;
  // Cases lean on this value: an interval of 5 falls within the 20 rounds, while 21 is the
  // smallest interval longer than the whole fit. Changing it shifts what those cases cover.
  f.n_rounds = 20;
  // The cyclic-feature cases set base_trees_per_round to 5 to agree with this count, so the two
  // numbers have to move together.
  f.n_features = 5;
  f.any_numeric = true;
  f.base_trees_per_round = 1;
  // Equal to n_rows, as when no rows are left out. The audit case on few rows lowers this one
  // alone.
  f.sample_rows = 1000;
  f.levels_known = true;
  return f;
}

// One table entry: a label for failure traces, a setter applied to fresh defaults, and the
// expected answer.
struct Case {
  const char* name;
  // A plain function pointer, so the lambdas in the tables must not capture anything. Whatever a
  // case needs has to be written inside its own setter.
  void (*set)(OrvaneModel&, LoopFacts&);
  const char* refused;  // what the refusal names; nullptr: accepted
};

// Runs the cases independently: model and facts are rebuilt for each entry, so a setting made by
// one cannot leak into the next and the order of a table does not matter.
void expect_answers(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Puts the label into any failure message, since the assertions below are shared by the whole
    // table and their line would not tell which entry failed.
    SCOPED_TRACE(c.name);
    OrvaneModel m;
    LoopFacts f = plain_facts();
    c.set(m, f);
    const Status s = check_unbuilt_options(m, f);
    if (c.refused == nullptr) {
      // An unexpected refusal prints its message, which shows the option that caused it.
      EXPECT_TRUE(s.is_ok()) << s.message();
    } else {
      EXPECT_EQ(s.kind(), ErrorKind::kNotImplemented);
      // The whole message is compared, not just its start. A refusal expected as "honest", for
      // example, would have to read exactly "honest is not available yet".
      EXPECT_EQ(s.message(), std::string(c.refused) + " is not available yet");
    }
  }
}

// Sets the driver's options mostly one at a time, with interactions also tried in a multiclass
// model. Acceptance is expected throughout, including for the untouched defaults, which serve as
// the control.
TEST(UnbuiltOptionsTest, TheDriversStepsAreRefusedByTheirOptions) {
  expect_answers({
      {"defaults", [](OrvaneModel&, LoopFacts&) {}, nullptr},
      {"multiclass", [](OrvaneModel& m, LoopFacts&) { m.task = "multiclass"; }, nullptr},
      {"multiclass with interactions",
       [](OrvaneModel& m, LoopFacts&) {
         // Both settings are made in one case because a rule may depend on the task: interactions
         // are tried here with multiclass and further down with the default task.
         m.task = "multiclass";
         m.auto_interactions = true;
       },
       nullptr},
      {"interactions", [](OrvaneModel& m, LoopFacts&) { m.auto_interactions = true; }, nullptr},
      {"categorical interactions",
       [](OrvaneModel& m, LoopFacts&) { m.auto_cat_interactions = true; }, nullptr},
      {"ordered ctr", [](OrvaneModel& m, LoopFacts&) { m.ordered_ctr = true; }, nullptr},
      {"fold evidence", [](OrvaneModel& m, LoopFacts&) { m.cat_fold_evidence = true; }, nullptr},
      {"fold evidence rounds", [](OrvaneModel& m, LoopFacts&) { m.cfe_residual_rounds = 2; },
       nullptr},
      {"ltso", [](OrvaneModel& m, LoopFacts&) { m.jit_ltso_enabled = true; }, nullptr},
      {"vertical prior", [](OrvaneModel& m, LoopFacts&) { m.vertical_init = true; }, nullptr},
      {"block refit", [](OrvaneModel& m, LoopFacts&) { m.corrective_block_refit = true; }, nullptr},
  });
}

// Of the multiclass loop's steps only the vector-leaf trees are refused, for a multiclass fit
// only; the single-output loop's steps do not concern it, and every other option of its
// per-class and pair-sequence paths trains.
TEST(UnbuiltOptionsTest, TheMulticlassLoopsStepsAreRefusedWhereTheyWouldAct) {
  // Apart from the regression entry, the setters choose the multiclass task first, because without
  // it the same option would be judged for the single-output loop. The expected answer is
  // acceptance for the whole table.
  expect_answers({
      {"multi-output trees",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         // Vector-leaf trees pass here because the other settings stay at their defaults. The
         // combinations that turn this same setting into a refusal are listed in the multi-output
         // test near the end.
         m.multi_output_tree = true;
       },
       nullptr},
      {"multi-output trees, regression",
       [](OrvaneModel& m, LoopFacts&) { m.multi_output_tree = true; }, nullptr},
      {"pair sequence",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.multiclass_pair_sequence = true;
       },
       nullptr},
      {"pair sequence with two trees a class (the per-class path)",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.multiclass_pair_sequence = true;
         // Raises the model's own count while the base_trees_per_round fact stays at 1, so the
         // case changes the model side alone.
         m.n_trees_per_round = 2;
       },
       nullptr},
      {"fold-ordered",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.fold_ordered = 4;
       },
       nullptr},
      {"fold-ordered on too few rows",
       [](OrvaneModel& m, LoopFacts& f) {
         m.task = "multiclass";
         m.fold_ordered = 4;
         // Lowers n_rows to 15 against four folds and leaves sample_rows at 1000, so the row count
         // of the matrix is the one fact that differs from the case before.
         f.n_rows = 15;
       },
       nullptr},
      {"main effects",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.main_effect_interval = 5;
       },
       nullptr},
      {"main effects after the last round",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         // One more than the 20 rounds of plain_facts, so no full interval fits into the training.
         // Together with the case using 5 this covers both sides of the boundary.
         m.main_effect_interval = 21;
       },
       nullptr},
      {"honest",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.honest = true;
       },
       nullptr},
      {"stein",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.stein_leaves = true;
       },
       nullptr},
      {"leaf experts",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.adaptive_leaf_experts = true;
       },
       nullptr},
      {"empirical Bayes",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.leaf_eb = true;
       },
       nullptr},
      {"periodic refit",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.refine_every = 3;
       },
       nullptr},
      {"periodic refit after the last round",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         // The same boundary as for main effects: a refit every 21 rounds has no full period in a
         // 20-round fit, whereas the 3 above has six.
         m.refine_every = 21;
       },
       nullptr},
      {"extra leaf splits",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.n_leaf_splits = 1;
       },
       nullptr},
      {"refinement",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.n_refine = 1;
       },
       nullptr},
      {"several trees a class, negative correlation, ordered counts, lr decay and usage",
       [](OrvaneModel& m, LoopFacts& f) {
         m.task = "multiclass";
         m.n_trees_per_round = 3;
         // Kept equal to n_trees_per_round, so that the model and the loop's facts describe the
         // same round of three trees.
         f.base_trees_per_round = 3;
         m.ncl_lambda = 0.5;
         m.ordered_boost = true;
         m.subsample_rate = 0.5;
         // Ordered boosting appears twice, as the request in the model and as this fact of the
         // loop. The case sets both so that the two sides agree.
         f.ordered_active = true;
         m.lr_decay = 0.5;
         m.diversity_penalty = 0.3;
       },
       nullptr},
      {"single-output steps, the prior and the block refit",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         // Several settings are switched on together, so a rule that refused any of them for a
         // multiclass model would fail this one case, and the refusal's message would show which.
         m.vertical_init = true;
         m.corrective_block_refit = true;
         m.dart_rate = 0.2;
         m.grad_clip = 1.0;
         m.goss_top_rate = 0.2;
         m.goss_other_rate = 0.1;
       },
       nullptr},
      {"another grower",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.grow_policy = "leafwise";
       },
       nullptr},
      {"another split kind",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.sparse_oblique_splits = true;
       },
       nullptr},
  });
}

// The loop's steps are asked for exactly where they would act.
TEST(UnbuiltOptionsTest, TheLoopsStepsAreRefusedWhereTheyWouldAct) {
  // Many entries come in pairs that differ in one setting or fact, such as the task, the round
  // count or the presence of an evaluation set. Both halves are accepted, so neither side of such
  // a condition may turn into a refusal unnoticed.
  expect_answers({
      {"rank mix delayed, binary",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "binary";
         m.rank_mix_alpha = 0.3;
         // Gives the rank mix a delayed start. The next case leaves this field at its default, so
         // the same mix is checked with and without the delay.
         m.rank_mix_start_frac = 0.5;
       },
       nullptr},
      {"rank mix from the start",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "binary";
         m.rank_mix_alpha = 0.3;
       },
       nullptr},
      {"focal end, binary",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "binary";
         m.binary_focus_gamma = 2.0;
         m.binary_focus_end_frac = 0.5;
       },
       nullptr},
      {"focal end, regression",
       [](OrvaneModel& m, LoopFacts&) {
         // The task is left at the model's default, unlike in the binary case above, so the same
         // two focal settings are also seen where the task is not binary.
         m.binary_focus_gamma = 2.0;
         m.binary_focus_end_frac = 0.5;
       },
       nullptr},
      {"phase schedule", [](OrvaneModel& m, LoopFacts&) { m.phase_schedule = "0.5:2"; }, nullptr},
      {"lambda schedule", [](OrvaneModel& m, LoopFacts&) { m.lambda_schedule = 1.0; }, nullptr},
      {"lambda schedule, one round",
       [](OrvaneModel& m, LoopFacts& f) {
         m.lambda_schedule = 1.0;
         // A single round leaves a schedule no later round to move towards, which makes this the
         // smallest fit the lambda schedule can meet.
         f.n_rounds = 1;
       },
       nullptr},
      {"ordered boosting", [](OrvaneModel&, LoopFacts& f) { f.ordered_active = true; }, nullptr},
      {"fold ordered", [](OrvaneModel& m, LoopFacts&) { m.fold_ordered = 4; }, nullptr},
      {"clipping", [](OrvaneModel& m, LoopFacts&) { m.grad_clip = 1.0; }, nullptr},
      {"adam", [](OrvaneModel& m, LoopFacts&) { m.adam_beta2 = 0.9; }, nullptr},
      {"ortho", [](OrvaneModel& m, LoopFacts&) { m.ortho_alpha = 0.5; }, nullptr},
      {"residual focus", [](OrvaneModel& m, LoopFacts&) { m.residual_focus_alpha = 1.0; }, nullptr},
      {"residual focus, poisson",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "poisson";
         m.residual_focus_alpha = 1.0;
       },
       nullptr},
      {"split criterion", [](OrvaneModel& m, LoopFacts&) { m.split_criterion = "rank"; }, nullptr},
      {"split criterion, not depth-wise",
       [](OrvaneModel& m, LoopFacts&) {
         m.split_criterion = "rank";
         // Combines the criterion with a policy other than the default, since a split criterion
         // may be served by one grower and not by another.
         m.grow_policy = "adaptive";
       },
       nullptr},
      {"ncl with one tree", [](OrvaneModel& m, LoopFacts&) { m.ncl_lambda = 0.5; }, nullptr},
      // Rounds of several trees are sequential with NCL or bagging, else grown together.
      {"ncl with two trees",
       [](OrvaneModel& m, LoopFacts& f) {
         m.ncl_lambda = 0.5;
         m.n_trees_per_round = 2;
         // Two trees in the model and two in the facts. With one tree, as in the case before,
         // there is no second tree in the round for the correlation term to act on.
         f.base_trees_per_round = 2;
       },
       nullptr},
      {"bagging with two trees",
       [](OrvaneModel& m, LoopFacts& f) {
         m.bagging_temperature = 1.0;
         m.n_trees_per_round = 2;
         f.base_trees_per_round = 2;
       },
       nullptr},
      {"two trees grown together",
       [](OrvaneModel& m, LoopFacts& f) {
         m.n_trees_per_round = 2;
         f.base_trees_per_round = 2;
       },
       nullptr},
      {"cyclic features grown together",
       [](OrvaneModel& m, LoopFacts& f) {
         m.cyclic_features = true;
         // One tree for each of the 5 features in plain_facts. The model's own n_trees_per_round
         // is left alone, which is why the fact has to be given by hand.
         f.base_trees_per_round = 5;
       },
       nullptr},
      {"cyclic features and more trees grown together",
       [](OrvaneModel& m, LoopFacts& f) {
         m.cyclic_features = true;
         m.n_trees_per_round = 3;
         // Stays at 5 although the model asks for 3 trees: the fact for cyclic rounds follows the
         // feature count here, neither the 3 nor the product 15.
         f.base_trees_per_round = 5;
       },
       nullptr},
      {"honest trees grown together",
       [](OrvaneModel& m, LoopFacts& f) {
         m.honest = true;
         m.n_trees_per_round = 3;
         f.base_trees_per_round = 3;
       },
       nullptr},
      {"cyclic features with bagging",
       [](OrvaneModel& m, LoopFacts& f) {
         m.cyclic_features = true;
         m.bagging_temperature = 0.5;
         f.base_trees_per_round = 5;
       },
       nullptr},
      {"cyclic features on one feature",
       [](OrvaneModel& m, LoopFacts&) { m.cyclic_features = true; }, nullptr},
      {"main effects", [](OrvaneModel& m, LoopFacts&) { m.main_effect_interval = 5; }, nullptr},
      {"goss",
       [](OrvaneModel& m, LoopFacts&) {
         m.goss_top_rate = 0.2;
         // Both rates are set, whereas the next case gives the top rate alone and so covers
         // sampling without a share of the other rows.
         m.goss_other_rate = 0.1;
       },
       nullptr},
      {"goss without other rows", [](OrvaneModel& m, LoopFacts&) { m.goss_top_rate = 0.2; },
       nullptr},
      {"honest", [](OrvaneModel& m, LoopFacts&) { m.honest = true; }, nullptr},
      // Honest trees with a debias mode are grown by the audited depth-wise grower.
      {"honest with debias mode",
       [](OrvaneModel& m, LoopFacts&) {
         m.honest = true;
         m.complement_debias_mode = 1;
       },
       nullptr},
      {"honest with debias mode, leaf-wise",
       [](OrvaneModel& m, LoopFacts&) {
         m.honest = true;
         m.complement_debias_mode = 1;
         // Moves the honest and debias pair away from the depth-wise grower. The cases after it
         // vary the same pair with extra trees and with main-effect trees.
         m.grow_policy = "leafwise";
       },
       nullptr},
      {"honest with debias mode, extra trees",
       [](OrvaneModel& m, LoopFacts&) {
         m.honest = true;
         m.complement_debias_mode = 1;
         m.extra_trees = true;
       },
       nullptr},
      {"honest with debias mode, leaf-wise with main-effect trees",
       [](OrvaneModel& m, LoopFacts&) {
         m.honest = true;
         m.complement_debias_mode = 1;
         m.grow_policy = "leafwise";
         m.main_effect_interval = 4;
       },
       nullptr},
      // Built: the expert split and the leaf experts.
      {"expert admission", [](OrvaneModel& m, LoopFacts&) { m.expert_leaf_admission = true; },
       nullptr},
      {"expert admission, poisson",
       [](OrvaneModel& m, LoopFacts&) {
         m.expert_leaf_admission = true;
         m.task = "poisson";
       },
       nullptr},
      // Built: the audited row split and grower.
      {"fixed audit",
       [](OrvaneModel& m, LoopFacts& f) {
         m.split_audit_fraction = 0.2;
         m.complement_debias_mode = 1;
         // The audit is described twice with equal values, fraction 0.2 and mode 1 in the model
         // and in the facts. The automatic cases below fill in the facts alone, because there the
         // model did not ask for it.
         f.audit_fraction = 0.2;
         f.audit_mode = 1;
       },
       nullptr},
      {"audit on too few rows",
       [](OrvaneModel&, LoopFacts& f) {
         f.audit_fraction = 0.3;
         f.audit_mode = 2;
         // Shrinks the sampled rows while n_rows stays at 1000, so a rule on too few rows would
         // have to look at the sample and not at the whole matrix.
         f.sample_rows = 31;
       },
       nullptr},
      {"bagging", [](OrvaneModel& m, LoopFacts&) { m.bagging_temperature = 1.0; }, nullptr},
      {"parallel rounds",
       [](OrvaneModel& m, LoopFacts& f) {
         m.n_trees_per_round = 3;
         m.hetero_trees = true;
         f.base_trees_per_round = 3;
         // A round of mixed kinds needs all four values to be consistent: three trees in the model
         // and in the facts, and mixing on in both.
         f.mixed_round_kinds = true;
       },
       nullptr},
      // The audited grower serves a round of mixed kinds, whose first trees are depth-wise
      // whatever grow_policy says.
      {"automatic audit, leaf-wise",
       [](OrvaneModel& m, LoopFacts& f) {
         m.grow_policy = "leafwise";
         f.audit_fraction = 0.3;
         f.audit_mode = 2;
       },
       nullptr},
      {"automatic audit, leaf-wise policy, mixed kinds",
       [](OrvaneModel& m, LoopFacts& f) {
         m.grow_policy = "leafwise";
         m.hetero_trees = true;
         f.base_trees_per_round = 3;
         f.mixed_round_kinds = true;
         f.audit_fraction = 0.3;
         f.audit_mode = 2;
       },
       nullptr},
      // Built: Stein shrinkage and the robust refits of trees that are not honest.
      {"stein", [](OrvaneModel& m, LoopFacts&) { m.stein_leaves = true; }, nullptr},
      {"robust refit", [](OrvaneModel& m, LoopFacts&) { m.leaf_median = true; }, nullptr},
      {"negative blend kappa",
       [](OrvaneModel& m, LoopFacts&) { m.leaf_adaptive_blend_kappa = -1.0; }, nullptr},
      {"leaf eb", [](OrvaneModel& m, LoopFacts&) { m.leaf_eb = true; }, nullptr},
      {"leaf eb before its tree count",
       [](OrvaneModel& m, LoopFacts& f) {
         m.leaf_eb = true;
         // Ten rounds at one tree a round end the fit at ten trees, half of what the plain facts
         // give.
         f.n_rounds = 10;
       },
       nullptr},
      {"leaf correction", [](OrvaneModel& m, LoopFacts&) { m.leaf_correction = 1; }, nullptr},
      {"leaf correction with adaptive terms",
       [](OrvaneModel& m, LoopFacts&) {
         m.leaf_correction = 1;
         m.adaptive_leaf_experts = true;
       },
       nullptr},
      {"adaptive terms with leaf-linear and an evaluation set",
       [](OrvaneModel& m, LoopFacts& f) {
         m.adaptive_leaf_experts = true;
         m.leaf_linear = true;
         // The evaluation set is a fact of the loop and not a model setting. The case after this
         // one keeps the same two options without it.
         f.has_eval = true;
       },
       nullptr},
      {"adaptive terms with leaf-linear, no evaluation set",
       [](OrvaneModel& m, LoopFacts&) {
         m.adaptive_leaf_experts = true;
         m.leaf_linear = true;
       },
       nullptr},
      {"refit every 5 rounds", [](OrvaneModel& m, LoopFacts&) { m.refine_every = 5; }, nullptr},
      {"refit never due", [](OrvaneModel& m, LoopFacts&) { m.refine_every = 21; }, nullptr},
      {"leaf splits", [](OrvaneModel& m, LoopFacts&) { m.n_leaf_splits = 1; }, nullptr},
      {"refinement", [](OrvaneModel& m, LoopFacts&) { m.n_refine = 2; }, nullptr},
      {"leaf-linear refinement without an evaluation set",
       [](OrvaneModel& m, LoopFacts&) {
         m.leaf_linear = true;
         m.n_refine = 2;
       },
       nullptr},
      {"leaf-linear leaf splits with an evaluation set",
       [](OrvaneModel& m, LoopFacts& f) {
         m.leaf_linear = true;
         m.n_leaf_splits = 1;
         // Mirrors the refinement case above with the evaluation set present, so leaf-linear
         // models are checked both with and without one.
         f.has_eval = true;
       },
       nullptr},
      {"soft search", [](OrvaneModel& m, LoopFacts&) { m.soft_leaf_bandwidth = -1.0; }, nullptr},
      {"soft search, rank",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "rank";
         m.soft_leaf_bandwidth = 0.5;
       },
       nullptr},
      {"offsets",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "binary";
         m.cat_offset_smooth = 1.0;
         m.cat_offset_passes = 2;
         // Marks the second column as categorical. The following case keeps the same smoothing and
         // passes but does not touch this list, so the offsets have no marked column to work on.
         m.cat_features = {false, true};
       },
       nullptr},
      {"offsets without categorical columns",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "binary";
         m.cat_offset_smooth = 1.0;
         m.cat_offset_passes = 2;
       },
       nullptr},
  });
}

// Walks through the growers and split kinds with the default task. Each entry is accepted, which
// makes the table the place to notice when a grower starts being refused.
TEST(UnbuiltOptionsTest, GrowersAndSplitKindsThatAreNotBuiltAreRefused) {
  expect_answers({
      {"leafwise", [](OrvaneModel& m, LoopFacts&) { m.grow_policy = "leafwise"; }, nullptr},
      {"trunk", [](OrvaneModel& m, LoopFacts&) { m.grow_policy = "trunk1_balanced"; }, nullptr},
      {"oblivious", [](OrvaneModel& m, LoopFacts&) { m.grow_policy = "oblivious"; }, nullptr},
      // An unrecognised word takes the depth-wise grower.
      {"unrecognised policy", [](OrvaneModel& m, LoopFacts&) { m.grow_policy = "Leafwise"; },
       nullptr},
      {"adaptive policy", [](OrvaneModel& m, LoopFacts&) { m.grow_policy = "adaptive"; }, nullptr},
      {"intervals", [](OrvaneModel& m, LoopFacts&) { m.interval_splits = true; }, nullptr},
      {"extra trees", [](OrvaneModel& m, LoopFacts&) { m.extra_trees = true; }, nullptr},
      {"oblique", [](OrvaneModel& m, LoopFacts&) { m.sparse_oblique_splits = true; }, nullptr},
      {"categorical pairs", [](OrvaneModel& m, LoopFacts&) { m.jit_catpair_enabled = true; },
       nullptr},
      {"lookup leaves", [](OrvaneModel& m, LoopFacts&) { m.cat_lookup_smooth = 0.5; }, nullptr},
      {"negative lookup smoothing", [](OrvaneModel& m, LoopFacts&) { m.cat_lookup_smooth = -1.0; },
       nullptr},
      {"lookahead with leaf-linear extras",
       [](OrvaneModel& m, LoopFacts&) {
         // Lookahead is tried together with leaf-linear extras, then without them, and then the
         // extras without the lookahead, so both the pair and its two halves are covered.
         m.lookahead_alpha = 1.0;
         m.leaf_linear = true;
       },
       nullptr},
      {"lookahead alone", [](OrvaneModel& m, LoopFacts&) { m.lookahead_alpha = 1.0; }, nullptr},
      // Leaf extras alone only matter to the lookahead.
      {"leaf-linear extras alone", [](OrvaneModel& m, LoopFacts&) { m.leaf_linear = true; },
       nullptr},
  });
}

// The automatic split audit, chosen by the categorical level counts of the binned matrix, is
// served by the audited grower: neither the facts before binning nor the matrix's refuse it.
TEST(UnbuiltOptionsTest, TheAutomaticAuditIsNotRefused) {
  OrvaneModel m;
  LoopFacts f = plain_facts();
  // Only the facts carry the audit, as it is chosen from the data. The model stays at its defaults
  // until the policy changes below.
  f.audit_fraction = 0.3;
  f.audit_mode = 2;
  for (const bool levels_known : {true, false}) {
    f.levels_known = levels_known;
    EXPECT_TRUE(check_unbuilt_options(m, f).is_ok());
  }
  // The loop ends with levels_known false, so this last check combines the adaptive policy with
  // unknown level counts. Reordering the loop values would change what is tested here.
  m.grow_policy = "adaptive";
  EXPECT_TRUE(check_unbuilt_options(m, f).is_ok());
}

// The first row in the table's order is named: the driver's steps, the loop's points in round
// order, the grower and the split search.
TEST(UnbuiltOptionsTest, SeveralOptionsNameTheFirstRow) {
  // Sets options from different parts of the table at once. Acceptance is expected, so having
  // several of them active together must not produce a refusal that none of them gives alone.
  expect_answers({
      {"multiclass, honest and dart",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "multiclass";
         m.honest = true;
         m.dart_rate = 0.1;
       },
       nullptr},
      {"leafwise and extra trees",
       [](OrvaneModel& m, LoopFacts&) {
         m.grow_policy = "leafwise";
         m.extra_trees = true;
       },
       nullptr},
      {"automatic audit and lookup leaves",
       [](OrvaneModel& m, LoopFacts& f) {
         f.audit_fraction = 0.3;
         f.audit_mode = 2;
         m.cat_lookup_smooth = 1.0;
       },
       nullptr},
  });
}

// Every row names a setting of the model (a keyword option or a fixed setting) at the start of
// its refusal, and none is asked for by a model with the default settings.
TEST(UnbuiltOptionsTest, RowsNameSettingsAndAreSilentAtTheDefaults) {
  const OrvaneModel defaults;
  std::vector<std::string> settings;
  // Collects the names by visiting the model's fields, so a newly added setting is picked up
  // without touching the test. The value is ignored, and fields of origin kState are left out
  // because they are not something a user sets.
  for_each_model_field(defaults, [&](const char* name, FieldOrigin origin, const auto&) {
    if (origin != FieldOrigin::kState) settings.emplace_back(name);
  });
  const LoopFacts facts = plain_facts();
  for (const UnbuiltOption& row : unbuilt_options()) {
    SCOPED_TRACE(std::string(row.what));
    // Comes before the skip below on purpose: a row without an option name must be silent at the
    // defaults too.
    EXPECT_FALSE(row.asked(defaults, facts));
    if (row.option.empty()) continue;  // chosen by the data
    // Catches a row whose option was misspelled, or whose field was renamed or removed from the
    // model.
    EXPECT_NE(std::find(settings.begin(), settings.end(), row.option), settings.end());
    // Compares as many leading characters of the text as the option has, 17 for multi_output_tree
    // for instance. A text shorter than the option yields a shorter string and fails as well.
    EXPECT_EQ(row.what.substr(0, row.option.size()), row.option);
  }
}

// The vector-leaf trees train but for the cases whose machinery is missing: the oblivious
// vector-leaf grower, the categorical-pair node search and the joint class lookups of three
// classes or more.
TEST(UnbuiltOptionsTest, MultiOutputTreesAreRefusedOnlyWhereTheirMissingStepsWouldRun) {
  using Set = void (*)(OrvaneModel&, LoopFacts&);
  // The refused flag applies to the vector-leaf run of a row. With one tree per class the same
  // settings are expected to pass.
  struct Row {
    const char* name;
    Set set;
    bool refused;
  };
  const Row rows[] = {
      {"plain", [](OrvaneModel&, LoopFacts&) {}, false},
      {"oblivious policy", [](OrvaneModel& m, LoopFacts&) { m.grow_policy = "oblivious"; }, true},
      {"adaptive policy", [](OrvaneModel& m, LoopFacts&) { m.grow_policy = "adaptive"; }, false},
      {"mixed kinds, three trees",
       [](OrvaneModel& m, LoopFacts&) {
         m.hetero_trees = true;
         // This row and the next differ in this count alone, 3 against 2, and the facts stay the
         // plain ones. The answer therefore turns on the model's count, and a third tree is what
         // brings the refusal.
         m.n_trees_per_round = 3;
       },
       true},
      {"mixed kinds, two trees (no oblivious job)",
       [](OrvaneModel& m, LoopFacts&) {
         m.hetero_trees = true;
         m.n_trees_per_round = 2;
       },
       false},
      {"ordered boosting", [](OrvaneModel& m, LoopFacts&) { m.ordered_boost = true; }, false},
      {"ordered boosting of honest trees (the plain round)",
       [](OrvaneModel& m, LoopFacts&) {
         m.ordered_boost = true;
         m.honest = true;
       },
       false},
      {"ordered boosting of one row",
       [](OrvaneModel& m, LoopFacts& f) {
         m.ordered_boost = true;
         // The smallest row count, where ordered boosting has no other row to learn from. The
         // setting must still be accepted.
         f.n_rows = 1;
       },
       false},
      {"categorical pairs", [](OrvaneModel& m, LoopFacts&) { m.jit_catpair_enabled = true; }, true},
      {"leaf experts with lookups, three classes",
       [](OrvaneModel& m, LoopFacts& f) {
         m.adaptive_leaf_experts = true;
         m.cat_lookup_smooth = 1.0;
         // The next row repeats these settings with two classes and is accepted, so the refusal
         // starts at three. The row after that keeps three classes but drops the lookups and
         // passes too.
         f.n_classes = 3;
       },
       true},
      {"leaf experts with lookups, two classes",
       [](OrvaneModel& m, LoopFacts& f) {
         m.adaptive_leaf_experts = true;
         m.cat_lookup_smooth = 1.0;
         f.n_classes = 2;
       },
       false},
      {"leaf experts without lookups, three classes",
       [](OrvaneModel& m, LoopFacts& f) {
         m.adaptive_leaf_experts = true;
         f.n_classes = 3;
       },
       false},
  };
  for (const Row& row : rows) {
    // Each row runs twice, first per class and then with vector leaves. The first run shows that
    // the refusal comes from the combination and not from the row's other settings.
    for (const bool multi_output : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (multi_output ? ", multi-output" : ", per class"));
      OrvaneModel m;
      // Task and tree kind are set before the row's setter runs, so a row could override them.
      // None of the rows does, and they rely on this multiclass baseline.
      m.task = "multiclass";
      m.multi_output_tree = multi_output;
      LoopFacts f = plain_facts();
      row.set(m, f);
      const Status s = check_unbuilt_options(m, f);
      if (row.refused && multi_output) {
        // The message names multi_output_tree for every refused row, not the grower or pair search
        // that collides with it.
        EXPECT_EQ(s.message(), "multi_output_tree is not available yet");
      } else {
        EXPECT_TRUE(s.is_ok()) << s.message();
      }
    }
  }
}

// Every step of the single-output loop is built: a refused option without a loop point answers
// at none of its points.
TEST(UnbuiltOptionsTest, NoLoopPointAnswersForTheDriversOptions) {
  OrvaneModel m;
  m.task = "multiclass";
  m.multi_output_tree = true;
  m.jit_catpair_enabled = true;
  const LoopFacts f = plain_facts();
  // Confirms first that this model really is refused. Without it the null answers below would also
  // hold for an accepted model and prove nothing.
  EXPECT_FALSE(check_unbuilt_options(m, f).is_ok());
  for (HookPoint point :
       {HookPoint::kSetUp, HookPoint::kGradientShaping, HookPoint::kRoundPlan,
        HookPoint::kParallelRound, HookPoint::kTreeRowSplit, HookPoint::kEndOfTraining}) {
    // A null pointer means that no table row is asked for at that point, so the refusal above must
    // come from a row that belongs to none of the listed points.
    EXPECT_EQ(unbuilt_step_asked(point, m, f), nullptr);
  }
}

}  // namespace
}  // namespace orvane
