#include "features/ltso_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "platform/rng.h"
#include "platform/status.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 0 .. n-1 in a fixed shuffled order.
std::vector<double> shuffled_range(std::size_t n, uint64_t seed) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), 0.0);
  Rng rng(seed);
  for (std::size_t i = n; i-- > 1;) std::swap(v[i], v[rng.next_u64() % (i + 1)]);
  return v;
}

void expect_same_bits(const std::vector<double>& want, const std::vector<double>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(want[i] == got[i] || (std::isnan(want[i]) && std::isnan(got[i])))
        << "at " << i << ": " << want[i] << " vs " << got[i];
  }
}

TEST(StableSortByXTest, GivesTheComparisonSortsOrderOnSmallAndLargeInputs) {
  // Ties, both zeros (equal under <), negatives and magnitudes far apart; y tags the row.
  const double values[] = {0.0, -0.0, 1.5, -1.5, 3.0, -2e300, 2e300, 1e-300, -1e-300, 7.0};
  for (std::size_t n : {100u, 50000u}) {
    Rng rng(n);
    std::vector<FinitePair> pairs(n);
    for (std::size_t r = 0; r < n; ++r) {
      const uint64_t u = rng.next_u64();
      const double v = u % 3 == 0 ? values[u % 10] : rng.next_f64() * 200.0 - 100.0;
      pairs[r] = {v, static_cast<double>(r)};
    }
    std::vector<FinitePair> want = pairs;
    std::stable_sort(want.begin(), want.end(),
                     [](const FinitePair& a, const FinitePair& b) { return a.x < b.x; });
    stable_sort_by_x(pairs);
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_EQ(want[k].y, pairs[k].y) << n << " at " << k;
      ASSERT_EQ(std::signbit(want[k].x), std::signbit(pairs[k].x)) << n << " at " << k;
    }
  }
}

TEST(WinsorizeColumnTest, ZeroFillsNonFiniteValuesAndClipsToTheTailOrderStatistics) {
  expect_same_bits({0.0, 5.0, 0.0}, winsorize_column(std::vector<double>{kNaN, 5.0, kInf}));
  EXPECT_TRUE(winsorize_column(std::vector<double>{}).empty());
  // Two finite values: both order statistics are the smaller one (index floor(1 * 0.999) = 0).
  expect_same_bits({1.0, 0.0, 1.0, 0.0},
                   winsorize_column(std::vector<double>{1.0, -kInf, 3.0, kNaN}));

  // 0 .. 999 in any order: lo = sorted[0] = 0, hi = sorted[floor(999 * 0.999)] = 998.
  const std::vector<double> values = shuffled_range(1000, 3);
  const std::vector<double> clipped = winsorize_column(values);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i] == 999.0 ? 998.0 : values[i], clipped[i]);
  }
}

TEST(BestStumpThresholdTest, NeedsThirtyTwoPairsAndSixteenOnEachSide) {
  // 32 distinct x in shuffled order: the one admissible split is between 15 and 16.
  const std::vector<double> x = shuffled_range(32, 5);
  std::vector<double> y(32);
  for (std::size_t i = 0; i < 32; ++i) y[i] = x[i] < 8 ? 1.0 : -0.25;
  EXPECT_EQ(15.5, best_stump_threshold(x, y));
  // 31 finite pairs: a NaN row among them does not count.
  std::vector<double> short_y = y;
  short_y[0] = kNaN;
  EXPECT_FALSE(best_stump_threshold(x, short_y).has_value());
  // Every x equal, and every side sum zero: no split scores above 0.
  EXPECT_FALSE(best_stump_threshold(std::vector<double>(40, 2.0), std::vector<double>(40, 1.0)));
  EXPECT_FALSE(best_stump_threshold(shuffled_range(40, 1), std::vector<double>(40, 0.0)));
}

TEST(BestStumpThresholdTest, TheFirstOfEqualScoresWins) {
  // Three blocks of 16 rows (1, 0, -1): the best score is reached after the first block and
  // again after the second; the smaller x wins.
  std::vector<double> x(48), y(48);
  for (std::size_t i = 0; i < 48; ++i) {
    x[i] = static_cast<double>(i);
    y[i] = i < 16 ? 1.0 : (i < 32 ? 0.0 : -1.0);
  }
  // Splits at 16 and 32 both give 16^2/16 + 16^2/32 = 24.
  EXPECT_EQ(15.5, best_stump_threshold(x, y));
}

TEST(HonestStumpGainTest, MinimumLeafGrowsWithTheFinitePairs) {
  EXPECT_EQ(8u, honest_stump_min_leaf(15));
  EXPECT_EQ(10u, honest_stump_min_leaf(200));
  EXPECT_EQ(64u, honest_stump_min_leaf(2000));
  // The leaf size shows in the fit: a step after the first m rows is found exactly (all of the
  // sum of squares explained), one after m - 1 rows is not.
  for (std::size_t n : {200u, 2000u}) {
    const std::size_t m = honest_stump_min_leaf(n);
    std::vector<double> x(n), at_m(n), before_m(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = static_cast<double>(i);
      at_m[i] = i < m ? 1.0 : 0.0;
      before_m[i] = i + 1 < m ? 1.0 : 0.0;
    }
    const auto exact = fit_honest_stump(x, at_m);
    ASSERT_TRUE(exact.has_value()) << n;
    EXPECT_EQ(1.0, exact->train_gain) << n;
    EXPECT_EQ(static_cast<double>(m) - 0.5, exact->threshold) << n;
    const auto late = fit_honest_stump(x, before_m);
    ASSERT_TRUE(late.has_value()) << n;
    EXPECT_LT(late->train_gain, 1.0) << n;
  }
  // 15 finite pairs are fewer than 2 m = 16.
  std::vector<double> x(15), y(15);
  for (std::size_t i = 0; i < 15; ++i) x[i] = y[i] = static_cast<double>(i);
  EXPECT_FALSE(honest_stump_gain(x, y, x, y).has_value());
}

TEST(HonestStumpGainTest, JudgesTheStumpOnTheEvaluationRows) {
  std::vector<double> x(40), y(40);
  for (std::size_t i = 0; i < 40; ++i) {
    x[i] = static_cast<double>(i);
    y[i] = i < 20 ? -1.0 : 1.0;
  }
  // Perfect on the evaluation rows but for one row with a NaN feature, predicted as 0 and still
  // counted: A = 4, B = 1. A NaN target skips its row.
  const std::vector<double> ex = {0.0, 39.0, kNaN, 5.0, 7.0};
  const std::vector<double> ey = {-1.0, 1.0, 1.0, -1.0, kNaN};
  const auto g = honest_stump_gain(x, y, ex, ey);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(1.0, g->train_gain);
  EXPECT_EQ(0.75, g->eval_gain);
  // The evaluation target is not re-centred: predicting the training means against a shifted
  // target loses.
  const auto shifted =
      honest_stump_gain(x, y, std::vector<double>{0.0, 39.0}, std::vector<double>{9.0, 11.0});
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ((202.0 - 200.0) / 202.0, shifted->eval_gain);

  struct Absent {
    const char* why;
    std::vector<double> train_y, eval_y;
  };
  const Absent absent[] = {
      {"constant training target", std::vector<double>(40, 3.0), {-1.0, 1.0}},
      {"one finite evaluation target", y, {kNaN, 1.0}},
      {"all-zero evaluation target", y, {0.0, 0.0}},
  };
  for (const Absent& a : absent) {
    EXPECT_FALSE(honest_stump_gain(x, a.train_y, std::vector<double>{0.0, 39.0}, a.eval_y))
        << a.why;
  }
}

TEST(NextSignFeatureTest, ThresholdsAtTheStumpOrTheMedianAndSkipsUnusableFeatures) {
  const std::vector<std::vector<double>> columns = {
      {3.0, 1.0, 4.0, 2.0},     // no stump (4 rows): median 2.5
      {kNaN, 7.0, kInf, kNaN},  // one finite value: skipped
      {},                       // empty: skipped
      {1.0, 2.0, 3.0, kNaN},    // odd count: median 2
  };
  const std::vector<double> target = {1.0, -1.0, 1.0, -1.0};
  const std::vector<std::size_t> features = {0, 1, 2, 3};
  SignFeatureGenerator g{features, columns, target};
  auto first = next_sign_feature(g);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(0u, first->feature);
  EXPECT_EQ(2.5, first->threshold);
  expect_same_bits({1.0, -1.0, 1.0, -1.0}, first->signs);
  auto second = next_sign_feature(g);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(3u, second->feature);
  EXPECT_EQ(2.0, second->threshold);
  expect_same_bits({-1.0, -1.0, 1.0, kNaN}, second->signs);
  EXPECT_FALSE(next_sign_feature(g).has_value());

  const std::vector<double> sorted = {1.0, 2.0, 3.0, 4.0};
  const std::vector<std::vector<double>> one = {sorted};
  const std::vector<std::size_t> only = {0};
  SignFeatureGenerator g2{only, one, target};
  expect_same_bits({-1.0, -1.0, 1.0, 1.0}, next_sign_feature(g2)->signs);

  const std::vector<std::size_t> beyond = {4};
  SignFeatureGenerator bad{beyond, columns, target};
  EXPECT_THROW(next_sign_feature(bad), InternalFault);
}

TEST(NextSignFeatureTest, UsesTheStumpThresholdWhenThereIsOne) {
  const std::vector<std::vector<double>> columns = {shuffled_range(40, 9)};
  std::vector<double> target(40);
  for (std::size_t i = 0; i < 40; ++i) target[i] = columns[0][i] < 22 ? -1.0 : 1.0;
  const std::vector<std::size_t> features = {0};
  SignFeatureGenerator g{features, columns, target};
  EXPECT_EQ(21.5, next_sign_feature(g)->threshold);
}

TEST(FinitePairCorrelationTest, SignedOverFinitePairsWithAVarianceFloor) {
  struct Case {
    const char* name;
    std::vector<double> a, b;
    double want;
  };
  const Case cases[] = {
      {"perfect", {1.0, 2.0, 3.0}, {2.0, 4.0, 6.0}, 1.0},
      {"opposite", {1.0, 2.0, 3.0}, {3.0, 2.0, 1.0}, -1.0},
      {"non-finite pairs skipped", {1.0, kNaN, 2.0, 3.0, 9.0}, {1.0, 5.0, 2.0, 3.0, kInf}, 1.0},
      {"one pair", {1.0, kNaN}, {1.0, 2.0}, 0.0},
      {"the shorter length", {1.0, 2.0, 3.0}, {1.0, 2.0}, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(c.want, finite_pair_correlation(c.a, c.b), 1e-12) << c.name;
  // Two constant columns: the floor rules out a division by zero.
  const double constant =
      finite_pair_correlation(std::vector<double>(5, 2.0), std::vector<double>(5, 7.0));
  EXPECT_TRUE(std::isfinite(constant));
  EXPECT_NEAR(0.0, constant, 1e-3);
}

TEST(FinitePopulationVarianceTest, TwoPassOverFiniteValues) {
  EXPECT_EQ(0.0, finite_population_variance(std::vector<double>{5.0, kNaN}));
  EXPECT_EQ(1.0, finite_population_variance(std::vector<double>{1.0, kInf, 3.0}));
  // The two-pass form keeps a large offset from swallowing the spread.
  EXPECT_EQ(1.0, finite_population_variance(std::vector<double>{1e9 + 1.0, 1e9 + 3.0}));
}

}  // namespace
}  // namespace orvane
