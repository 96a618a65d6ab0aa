/*
 * Runs two hook points on a model left at its defaults and expects an ok status from both, then
 * checks which model settings make training_reads_raw_rows answer true.
 */
#include "boost/loop/round_hooks.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// A point with no step of its own for the fit's options does nothing.
TEST(RoundHooksTest, APointWithoutAStepDoesNothing) {
  OrvaneModel m;
  BoostingInputs in;
  BinnedData binned;
  BoostingState st;
  // The round count is the one value set by hand; model, inputs and bins stay as constructed, so
  // no option asks for a step.
  st.facts.n_rounds = 20;
  HookContext ctx{m, in, binned, st};
  EXPECT_TRUE(run_hook(HookPoint::kParallelRound, ctx).is_ok());
  EXPECT_TRUE(run_hook(HookPoint::kGradientShaping, ctx).is_ok());
}

TEST(RoundHooksTest, RawTrainingRowsAreWantedExactlyByTheStepsThatReadThem) {
  struct Case {
    const char* name;
    void (*set)(OrvaneModel&);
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
         // Both offset cases share task, smoothing and passes; the true entry in cat_features is
         // what separates them.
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
    // A fresh model per case keeps one setter's fields from leaking into the next.
    OrvaneModel m;
    c.set(m);
    EXPECT_EQ(training_reads_raw_rows(m), c.reads) << c.name;
  }
}

}  // namespace
}  // namespace orvane
