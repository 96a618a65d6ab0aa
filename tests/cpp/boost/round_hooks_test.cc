/*
 * Checks when check_later_options refuses a training option that is not available yet, and when
 * training_reads_raw_rows reports that a model's options need the raw rows. The two table tests
 * start each case from a fresh default OrvaneModel, apply a setter and compare the answer with the
 * expected one. The first table also edits LoopFacts, because an option is refused only where the
 * task, rows or rounds would let it act, so several options appear both refused and accepted. The
 * remaining test asks single hook points and expects a refusal only from the one that owns the
 * option.
 */
#include "boost/round_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

// Baseline run for the refusal table: large and long enough that each refused case needs only its
// own edits. The cases lean on these numbers, for example 20 rounds put an interval of 5 within
// the run and an interval of 50 beyond it, so changing one here can flip expected answers.
LoopFacts plain_facts() {
  LoopFacts f;
  f.n_rows = 1000;
  f.n_rounds = 20;
  f.n_features = 5;
  f.any_numeric = true;
  f.base_trees_per_round = 1;
  f.sample_rows = 1000;
  return f;
}

// Options of later modes are refused exactly where they would act.
TEST(RoundHooksTest, LaterOptionsAreRefusedWhereTheyWouldAct) {
  struct Case {
    const char* name;
    // A plain function pointer, so the table's lambdas must not capture anything; whatever a case
    // varies has to be written into the two arguments.
    void (*set)(OrvaneModel&, LoopFacts&);
    const char* refused;  // nullptr: accepted
  };
  // Accepted rows matter as much as refused ones: they pin the edge at which an option stops
  // acting. With 20 rounds, refine_every = 5 is refused, while refine_every = 21 is never due and
  // passes.
  const std::vector<Case> cases = {
      {"defaults", [](OrvaneModel&, LoopFacts&) {}, nullptr},
      {"rank mix delayed, binary",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "binary";
         m.rank_mix_alpha = 0.3;
         m.rank_mix_start_frac = 0.5;
       },
       "rank_mix_start_frac"},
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
       "binary_focus_end_frac"},
      {"focal end, regression",
       [](OrvaneModel& m, LoopFacts&) {
         m.binary_focus_gamma = 2.0;
         m.binary_focus_end_frac = 0.5;
       },
       nullptr},
      {"phase schedule", [](OrvaneModel& m, LoopFacts&) { m.phase_schedule = "0.5:2"; },
       "phase_schedule"},
      {"lambda schedule", [](OrvaneModel& m, LoopFacts&) { m.lambda_schedule = 1.0; },
       "lambda_schedule"},
      {"lambda schedule, one round",
       [](OrvaneModel& m, LoopFacts& f) {
         m.lambda_schedule = 1.0;
         // A single round leaves the schedule nothing to vary over, so the value refused at 20
         // rounds is accepted here.
         f.n_rounds = 1;
       },
       nullptr},
      {"ordered boosting", [](OrvaneModel&, LoopFacts& f) { f.ordered_active = true; },
       "ordered_boost"},
      {"fold ordered", [](OrvaneModel& m, LoopFacts&) { m.fold_ordered = 4; }, "fold_ordered"},
      {"fold ordered, too few rows",
       [](OrvaneModel& m, LoopFacts& f) {
         m.fold_ordered = 4;
         // The same fold count is refused at the baseline's 1000 rows and accepted at 15, so the
         // check must look at the rows and not only at the option.
         f.n_rows = 15;
       },
       nullptr},
      {"clipping", [](OrvaneModel& m, LoopFacts&) { m.grad_clip = 1.0; }, "grad_clip"},
      {"adam", [](OrvaneModel& m, LoopFacts&) { m.adam_beta2 = 0.9; }, "adam_beta2"},
      {"ortho", [](OrvaneModel& m, LoopFacts&) { m.ortho_alpha = 0.5; }, "ortho_alpha"},
      {"residual focus", [](OrvaneModel& m, LoopFacts&) { m.residual_focus_alpha = 1.0; },
       "residual_focus_alpha"},
      {"residual focus, poisson",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "poisson";
         m.residual_focus_alpha = 1.0;
       },
       nullptr},
      {"split criterion", [](OrvaneModel& m, LoopFacts&) { m.split_criterion = "rank"; },
       "split_criterion"},
      {"split criterion, not depth-wise",
       [](OrvaneModel& m, LoopFacts&) {
         m.split_criterion = "rank";
         m.grow_policy = "adaptive";
       },
       nullptr},
      {"ncl with one tree", [](OrvaneModel& m, LoopFacts&) { m.ncl_lambda = 0.5; }, nullptr},
      {"ncl with two trees",
       [](OrvaneModel& m, LoopFacts& f) {
         m.ncl_lambda = 0.5;
         f.base_trees_per_round = 2;
       },
       "ncl_lambda"},
      {"main effects", [](OrvaneModel& m, LoopFacts&) { m.main_effect_interval = 5; },
       "main_effect_interval"},
      {"main effects never due", [](OrvaneModel& m, LoopFacts&) { m.main_effect_interval = 50; },
       nullptr},
      {"goss",
       [](OrvaneModel& m, LoopFacts&) {
         m.goss_top_rate = 0.2;
         // Both rates are needed for a refusal; the next case sets the top rate alone and is
         // accepted.
         m.goss_other_rate = 0.1;
       },
       "goss_top_rate"},
      {"goss without other rows", [](OrvaneModel& m, LoopFacts&) { m.goss_top_rate = 0.2; },
       nullptr},
      {"expert admission", [](OrvaneModel& m, LoopFacts&) { m.expert_leaf_admission = true; },
       "expert_leaf_admission"},
      {"expert admission, poisson",
       [](OrvaneModel& m, LoopFacts&) {
         m.expert_leaf_admission = true;
         m.task = "poisson";
       },
       nullptr},
      {"fixed audit",
       [](OrvaneModel& m, LoopFacts& f) {
         m.split_audit_fraction = 0.2;
         m.complement_debias_mode = 1;
         // The audit appears twice, as the model's options and as the fraction and mode resolved
         // for the run. The facts are filled by hand here because check_later_options receives
         // them ready-made.
         f.audit_fraction = 0.2;
         f.audit_mode = 1;
       },
       "split_audit_fraction"},
      {"audit on too few rows",
       [](OrvaneModel&, LoopFacts& f) {
         f.audit_fraction = 0.3;
         f.audit_mode = 2;
         // A sample of 31 rows is too small for the audit to act, so even a resolved fraction of
         // 0.3 with mode 2 is accepted.
         f.sample_rows = 31;
       },
       nullptr},
      {"bagging", [](OrvaneModel& m, LoopFacts&) { m.bagging_temperature = 1.0; },
       "bagging_temperature"},
      {"stein", [](OrvaneModel& m, LoopFacts&) { m.stein_leaves = true; }, "stein_leaves"},
      {"robust refit", [](OrvaneModel& m, LoopFacts&) { m.leaf_median = true; }, "leaf_median"},
      {"negative blend kappa",
       [](OrvaneModel& m, LoopFacts&) { m.leaf_adaptive_blend_kappa = -1.0; },
       "leaf_adaptive_blend_kappa"},
      {"leaf eb", [](OrvaneModel& m, LoopFacts&) { m.leaf_eb = true; }, "leaf_eb"},
      {"leaf eb before its tree count",
       [](OrvaneModel& m, LoopFacts& f) {
         m.leaf_eb = true;
         // With one base tree per round, 10 rounds give 10 trees, which is too few for the option
         // to act; the baseline's 20 are enough and are refused.
         f.n_rounds = 10;
       },
       nullptr},
      {"leaf correction", [](OrvaneModel& m, LoopFacts&) { m.leaf_correction = 1; },
       "leaf_correction"},
      {"refit every 5 rounds", [](OrvaneModel& m, LoopFacts&) { m.refine_every = 5; },
       "refine_every"},
      {"refit never due", [](OrvaneModel& m, LoopFacts&) { m.refine_every = 21; }, nullptr},
      {"leaf splits", [](OrvaneModel& m, LoopFacts&) { m.n_leaf_splits = 1; }, "n_leaf_splits"},
      {"soft search", [](OrvaneModel& m, LoopFacts&) { m.soft_leaf_bandwidth = -1.0; },
       "soft_leaf_bandwidth"},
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
         // The second column is marked categorical. Without that flag the same smoothing and
         // passes have nothing to work on, as the next case shows.
         m.cat_features = {false, true};
       },
       "cat_offset_smooth"},
      {"offsets without categorical columns",
       [](OrvaneModel& m, LoopFacts&) {
         m.task = "binary";
         m.cat_offset_smooth = 1.0;
         m.cat_offset_passes = 2;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Model and facts are rebuilt for each case, so no setter leaks into the next.
    OrvaneModel m;
    LoopFacts f = plain_facts();
    c.set(m, f);
    const Status s = check_later_options(m, f);
    if (c.refused == nullptr) {
      EXPECT_TRUE(s.is_ok()) << s.message();
    } else {
      EXPECT_EQ(s.kind(), ErrorKind::kNotImplemented);
      // The whole message is compared, so the name in the table must be the exact option name the
      // user sees. The ordered case names ordered_boost although its setter only touches the
      // ordered_active fact.
      EXPECT_EQ(s.message(), std::string(c.refused) + " is not available yet");
    }
  }
}

TEST(RoundHooksTest, EachPointAnswersOnlyForItsOwnOptions) {
  OrvaneModel m;
  // Only the drop of trees reads this rate, so the other two points must stay silent about it even
  // though the model carries a refused option.
  m.dart_rate = 0.2;
  const LoopFacts f = plain_facts();
  EXPECT_FALSE(check_later_options(HookPoint::kDartDrop, m, f).is_ok());
  EXPECT_TRUE(check_later_options(HookPoint::kGradientShaping, m, f).is_ok());
  EXPECT_TRUE(check_later_options(HookPoint::kEndOfTraining, m, f).is_ok());
}

TEST(RoundHooksTest, RawTrainingRowsAreWantedExactlyByTheStepsThatReadThem) {
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
    // True if some training step would read the unbinned rows under these options. A wrong false
    // would leave such a step without its input.
    bool reads;
  };
  const Case cases[] = {
      {"defaults", [](OrvaneModel&) {}, false},
      {"bandwidth search", [](OrvaneModel& m) { m.soft_leaf_bandwidth = -1.0; }, true},
      {"one bandwidth", [](OrvaneModel& m) { m.soft_leaf_bandwidth = 0.5; }, true},
      {"bandwidth, poisson",
       [](OrvaneModel& m) {
         m.soft_leaf_bandwidth = 0.5;
         m.task = "poisson";
       },
       false},
      {"categorical offsets",
       [](OrvaneModel& m) {
         m.task = "binary";
         m.cat_features = {false, true};
         m.cat_offset_smooth = 1.0;
         m.cat_offset_passes = 2;
       },
       true},
      {"offsets without a categorical column",
       [](OrvaneModel& m) {
         m.task = "binary";
         m.cat_offset_smooth = 1.0;
         m.cat_offset_passes = 2;
       },
       false},
  };
  for (const Case& c : cases) {
    OrvaneModel m;
    c.set(m);
    EXPECT_EQ(training_reads_raw_rows(m), c.reads) << c.name;
  }
}

}  // namespace
}  // namespace orvane
