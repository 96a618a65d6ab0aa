#include "multiclass/softmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/status.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SoftmaxTest, PlainRowsSumToOneAndResistOverflow) {
  const std::vector<double> x = {0.0, 1.0, 2.0, 1000.0, 1001.0, 1000.0};
  std::vector<double> out(6);
  softmax_rows_plain(x, out, 2, 3);
  const double e1 = std::exp(1.0), e2 = std::exp(2.0);
  EXPECT_DOUBLE_EQ(out[0], 1.0 / (1.0 + e1 + e2));
  EXPECT_DOUBLE_EQ(out[2], e2 / (1.0 + e1 + e2));
  EXPECT_DOUBLE_EQ(out[4], e1 / (2.0 + e1));
  EXPECT_DOUBLE_EQ(out[3], out[5]);
}

TEST(SoftmaxTest, TemperatureDividesTheScores) {
  // At T = 2 the scores [0, 2] give the probabilities of [0, 1] at T = 1.
  std::vector<double> hot(2), plain(2);
  softmax_rows(std::vector<double>{0.0, 2.0}, hot, 1, 2, 2.0);
  softmax_rows_plain(std::vector<double>{0.0, 1.0}, plain, 1, 2);
  EXPECT_EQ(hot, plain);
  // Within 1e-9 of 1 the plain form runs, bit for bit.
  const std::vector<double> x = {0.3, -1.7, 2.9, 0.1};
  std::vector<double> a(4), b(4);
  softmax_rows(x, a, 2, 2, 1.0000000001);
  softmax_rows_plain(x, b, 2, 2);
  EXPECT_TRUE(testing_util::same_bits(a, b));
}

TEST(SoftmaxTest, NaNIsSkippedByTheMaximumAndInPlaceWorks) {
  // The maximum ignores NaN, so the finite scores are still shifted by their maximum; the
  // NaN entry poisons its row's sum.
  std::vector<double> out(3);
  softmax_rows_plain(std::vector<double>{kNaN, 800.0, 799.0}, out, 1, 3);
  EXPECT_TRUE(std::isnan(out[1]));
  // An infinite maximum gives NaN probabilities (inf - inf); no crash.
  softmax_rows_plain(std::vector<double>{kInf, 0.0, 1.0}, out, 1, 3);
  EXPECT_TRUE(std::isnan(out[0]));
  // In place.
  std::vector<double> x = {1.0, 1.0, 0.0, 0.0};
  softmax_rows(x, x, 2, 2, 3.0);
  EXPECT_EQ(x, (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
}

TEST(SoftmaxTest, EmptyShapesWriteNothingAndShortBuffersFault) {
  std::vector<double> out = {7.0, 7.0};
  softmax_rows_plain(std::vector<double>{}, out, 0, 3);
  softmax_rows(std::vector<double>{1.0, 2.0}, out, 2, 0, 2.0);
  EXPECT_EQ(out, (std::vector<double>{7.0, 7.0}));
  EXPECT_THROW(softmax_rows_plain(std::vector<double>{1.0, 2.0, 3.0}, out, 2, 2), InternalFault);
  std::vector<double> x(4, 0.0);
  EXPECT_THROW(softmax_rows(x, out, 2, 2, 2.0), InternalFault);
}

}  // namespace
}  // namespace orvane
