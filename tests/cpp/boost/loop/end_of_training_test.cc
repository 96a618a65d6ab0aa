/*
 * Checks which model settings make training_reads_raw_rows answer true, by applying one setter per
 * table row to a fresh OrvaneModel and comparing the answer with the expected flag.
 */
#include "boost/loop/end_of_training.h"

#include <gtest/gtest.h>

#include "boost/loop/boosting_loop.h"

namespace orvane {
namespace {

TEST(EndOfTrainingTest, RawTrainingRowsAreWantedExactlyByTheStepsThatReadThem) {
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
         // The same bandwidth of 0.5 gives true under the default task, so the poisson task alone
         // turns the answer to false.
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
         // Smoothing and passes match the case above; cat_features stays at its default, and that
         // alone flips the answer.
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
