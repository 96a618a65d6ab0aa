/*
 * Checks the two halves of building a group key from several columns: hashing rounded row values
 * into one 64-bit key per row, then scoring how well the keys separate a target. Matrices and
 * multi-output targets are flat and row by row. The halves meet in the sentinel key, which the
 * hash gives to rows with a missing value and the score leaves out.
 */
#include "features/row_tuple_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(HashRowTuplesTest, KnownKeysOfOneColumn) {
  // 2.5 and 3.0 must share a key, since halves round away from zero; rounding to even would send
  // 2.5 to 2.
  const std::vector<double> x = {0.0, 1.0, 2.5, 3.0, -2.5};
  const std::vector<uint64_t> tuple = {0};
  EXPECT_EQ(
      hash_row_tuples(x, 5, 1, tuple),
      (std::vector<uint64_t>{0x76B49934213E9BBDULL, 0x0E7D6355A514AC81ULL, 0x0C749E933A855676ULL,
                             0x0C749E933A855676ULL, 0x13BE4587F812C08DULL}));
}

TEST(HashRowTuplesTest, TupleOrderMattersAndTheEmptyTupleIsTheStart) {
  const std::vector<double> x = {1.0, 2.0};
  EXPECT_EQ(hash_row_tuples(x, 1, 2, std::vector<uint64_t>{0, 1})[0], 0x5FEC5BE3025E67A9ULL);
  EXPECT_EQ(hash_row_tuples(x, 1, 2, std::vector<uint64_t>{1, 0})[0], 0x381642D6AE391230ULL);
  // With no column to fold in, the key is the bare start value.
  EXPECT_EQ(hash_row_tuples(x, 1, 2, std::vector<uint64_t>{}), std::vector<uint64_t>{0x28BE60DB});
}

TEST(HashRowTuplesTest, RoundingSaturationAndMissingValues) {
  struct Case {
    const char* name;
    double a, b;  // two rows of one column that share a key
  };
  // The zeros differ in their bits, so the key must come from the rounded number. The huge pairs
  // lie beyond the signed 64-bit range and must end at one value per sign.
  const Case same[] = {
      {"zeros", -0.0, 0.0},
      {"below a half", 0.4, -0.4},
      {"huge positive", 1e19, 1e300},
      {"huge negative", -1e19, -1e300},
  };
  for (const Case& c : same) {
    SCOPED_TRACE(c.name);
    const std::vector<double> x = {c.a, c.b};
    const std::vector<uint64_t> keys = hash_row_tuples(x, 2, 1, std::vector<uint64_t>{0});
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_LT(keys[0], kMissingTupleKey);
  }
  // A non-finite value in any tuple column gives the sentinel; one outside the tuple does not.
  const std::vector<double> x = {kNaN, 1.0, 2.0, 1.0, kInf, 3.0, 1.0, -kInf, 1.0, 1.0, 1.0, kNaN};
  const std::vector<uint64_t> keys = hash_row_tuples(x, 4, 3, std::vector<uint64_t>{0, 1});
  EXPECT_EQ(keys[0], kMissingTupleKey);
  EXPECT_EQ(keys[1], kMissingTupleKey);
  EXPECT_EQ(keys[2], kMissingTupleKey);
  // Row 3 is {1, 1, NaN}; its NaN sits in column 2, which the tuple leaves out.
  EXPECT_LT(keys[3], kMissingTupleKey);
}

TEST(ScoreKeyGroupingTest, ZeroWithoutTwoGroupsOrWithoutSignal) {
  const std::vector<double> target = {1.0, 3.0, 1.0, 3.0};
  const std::vector<double> mean = {2.0};
  const std::vector<uint64_t> all_missing(4, kMissingTupleKey);
  // The three kept targets sum to 5 against 3 * 2, a term of (5 - 6)^2 / (3 + 1) = 0.25, so the
  // zero comes from having a single group.
  const std::vector<uint64_t> one_key = {7, 7, 7, kMissingTupleKey};
  const std::vector<uint64_t> no_signal = {1, 1, 2, 2};  // both groups have mean 2
  EXPECT_EQ(score_key_grouping(all_missing, target, 1, mean, 1.0), 0.0);
  EXPECT_EQ(score_key_grouping(one_key, target, 1, mean, 1.0), 0.0);
  EXPECT_EQ(score_key_grouping(no_signal, target, 1, mean, 1.0), 0.0);
}

TEST(ScoreKeyGroupingTest, SmoothedBetweenGroupSumOfSquares) {
  // Groups {1, 1} and {3, 3} around mean 2 with s = 2: each (2 - 4)^2 / 4 = 1, so B = 2.
  const std::vector<uint64_t> keys = {5, 9, 5, 9, kMissingTupleKey};
  // The 100 belongs to the row with the sentinel key; counted as a group it would swamp the score.
  const std::vector<double> target = {1.0, 3.0, 1.0, 3.0, 100.0};
  const std::vector<double> mean = {2.0};
  EXPECT_DOUBLE_EQ(score_key_grouping(keys, target, 1, mean, 2.0),
                   2.0 / std::pow(1.0 + std::log(2.0), 0.539));
  // Two outputs add up their terms.
  const std::vector<double> two = {1.0, 0.0, 3.0, 0.0, 1.0, 0.0, 3.0, 0.0, 5.0, 5.0};
  const std::vector<double> means = {2.0, 0.0};
  EXPECT_DOUBLE_EQ(score_key_grouping(keys, two, 2, means, 2.0),
                   score_key_grouping(keys, target, 1, mean, 2.0));
}

}  // namespace
}  // namespace orvane
