/*
 * Pins down how multiclass labels given as doubles become class indices, and what is derived from
 * them. Truncation to an index underlies the class count, the label check and the one-hot target,
 * so the cases concentrate on fractional, negative, NaN and empty input. The expected scores,
 * messages and matrices are written out by hand from small label lists.
 */
#include "multiclass/class_labels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ClassLabelsTest, ClassIndicesTruncateAndTheCountIsOneAboveTheLargest) {
  EXPECT_EQ(class_index(2.7), 2u);
  EXPECT_EQ(class_index(0.9), 0u);
  EXPECT_EQ(class_index(-3.0), 0u);
  EXPECT_EQ(class_index(kNaN), 0u);
  EXPECT_EQ(class_count(std::vector<double>{}), 1u);
  // The indices are 0, 2 and 1, so the largest is 2 and the count 3; an empty list still counts as
  // one class.
  EXPECT_EQ(class_count(std::vector<double>{0.9, 2.7, 1.0}), 3u);
  EXPECT_EQ(class_count(std::vector<double>{-1.0, 0.0}), 1u);
}

// Adding one to each count keeps the logarithm finite for class 1, which has no rows here:
// log(1/6) instead of log(0).
TEST(ClassLabelsTest, BaseScoresAreCentredLogPriorsOfAddOneCounts) {
  const std::vector<double> s = class_base_scores(std::vector<double>{0, 0, 2}, 3);
  ASSERT_EQ(s.size(), 3u);
  // Counts (3, 1, 2) out of 3 rows + 3 classes.
  const double raw[3] = {std::log(3.0 / 6.0), std::log(1.0 / 6.0), std::log(2.0 / 6.0)};
  const double mean = (raw[0] + raw[1] + raw[2]) / 3.0;
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(s[k], raw[k] - mean) << k;
  EXPECT_NEAR(s[0] + s[1] + s[2], 0.0, 1e-15);
}

TEST(ClassLabelsTest, LabelsOutsideTheAcceptedClassesAreRefused) {
  struct Case {
    const char* name;
    std::vector<double> y;
    std::vector<double> eval_y;
    const char* message;  // nullptr: accepted
  };
  // The limit is on the class count, which is one above the largest label: 65535 gives 65536
  // classes and passes, 65536 gives one too many. Evaluation labels are truncated before the
  // comparison with K, so 2.9 counts as class 2 of 3.
  const Case cases[] = {
      {"plain", {0, 1, 2}, {2, 0}, nullptr},
      {"the largest accepted class", {0, 65535}, {}, nullptr},
      {"one class too many",
       {0, 65536},
       {},
       "multiclass labels must be class indices: the label 65536 gives 65537 classes, more than "
       "the 65536 a fit accepts"},
      {"a huge label",
       {1, 1e12, 0},
       {},
       "multiclass labels must be class indices: the label 1000000000000 gives 1000000000001 "
       "classes, more than the 65536 a fit accepts"},
      {"an evaluation label of K",
       {0, 1, 2},
       {0, 3},
       "eval_y holds the label 3, but the training labels give 3 classes (0 to 2)"},
      {"a fractional evaluation label below K", {0, 1, 2}, {2.9}, nullptr},
      {"a negative evaluation label counts as class 0", {0, 1}, {-4}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = check_class_labels(c.y, c.eval_y);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.is_ok()) << s.message();
    } else {
      EXPECT_EQ(s.kind(), ErrorKind::kValue);
      EXPECT_EQ(s.message(), c.message);
    }
  }
}

TEST(ClassLabelsTest, MergeTargetIsTheCentredOneHotMatrix) {
  // The class shares are 1/4, 1/4 and 2/4, and each one-hot row has them subtracted: class 0 gives
  // 1 - 0.25, 0 - 0.25 and 0 - 0.5. These values are exact in binary, so the vectors can be
  // compared for equality.
  const OneHotTarget t = one_hot_merge_target(std::vector<double>{0, 2, 2, 1});
  ASSERT_EQ(t.k, 3u);
  const std::vector<double> expected = {
      0.75,  -0.25, -0.5,  // class 0
      -0.25, -0.25, 0.5,   // class 2
      -0.25, -0.25, 0.5,   // class 2
      -0.25, 0.75,  -0.5,  // class 1
  };
  EXPECT_EQ(t.values, expected);
  // One class still gives two columns; no labels give an empty matrix of two columns.
  const OneHotTarget single = one_hot_merge_target(std::vector<double>{0, 0});
  EXPECT_EQ(single.k, 2u);
  // Class 0 has a share of 1, so its column is 1 - 1, and the unused second column is 0 - 0.
  EXPECT_EQ(single.values, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(one_hot_merge_target(std::vector<double>{}).k, 2u);
}

}  // namespace
}  // namespace orvane
