#include "boost/objectives/objectives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/thread_pool.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct Derivatives {
  std::vector<double> g, h;
};

Derivatives run(const ObjectiveSettings& settings, const std::vector<double>& y,
                const std::vector<double>& s) {
  Derivatives d{std::vector<double>(y.size(), -7.0), std::vector<double>(y.size(), -7.0)};
  compute_gradients(settings, y, s, d.g, d.h);
  return d;
}

ObjectiveSettings task(std::string_view name) {
  ObjectiveSettings s;
  s.task = task_of(name);
  return s;
}

using testing_util::same_bits;

// The two-class "rank" step after the pair values: g - h G / H over the rows where both are
// finite, written out plainly.
void take_out_shift(std::vector<double>& g, const std::vector<double>& h) {
  double gs = 0.0, hs = 0.0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (!std::isfinite(g[i]) || !std::isfinite(h[i])) continue;
    gs += g[i];
    hs += h[i];
  }
  if (!(hs > 0.0) || !std::isfinite(gs / hs)) return;
  for (std::size_t i = 0; i < g.size(); ++i) g[i] -= h[i] * (gs / hs);
}

TEST(ObjectivesTest, UnknownTasksFallBackToSquaredError) {
  const std::vector<double> y = {1.0, 0.0, kNaN, 2.0};
  const std::vector<double> s = {0.5, kInf, 1.0, -3.0};
  for (std::string_view name : {"Binary", "REGRESSION", "multiclass", "", "rank "}) {
    SCOPED_TRACE(std::string(name));
    Derivatives d = run(task(name), y, s);
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double expected = s[i] - y[i];
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(d.g[i]));
      } else {
        EXPECT_EQ(d.g[i], expected);
      }
      EXPECT_EQ(d.h[i], 1.0);
    }
  }
}

TEST(ObjectivesTest, NoRowsWritesNothing) {
  std::vector<ObjectiveSettings> cases = {
      task("regression"), task("regression"), task("regression"), task("poisson"),
      task("binary"),     task("binary"),     task("rank"),       task("other")};
  cases[1].huber_delta = 1.0;
  cases[2].huber_delta = -1.0;
  cases[5].rank_mix_alpha = 0.5;
  for (const ObjectiveSettings& settings : cases) {
    std::vector<double> g(3, 7.0), h(3, 7.0);
    compute_gradients(settings, {}, {}, g, h);
    EXPECT_EQ(g, std::vector<double>(3, 7.0));
    EXPECT_EQ(h, std::vector<double>(3, 7.0));
  }
}

TEST(ObjectivesTest, ShortOutputsAreAnInternalFault) {
  std::vector<double> y(4, 0.0), s(3, 0.0), g(4), h(4);
  EXPECT_THROW(compute_gradients(task("regression"), y, s, g, h), InternalFault);
  std::vector<double> s4(4, 0.0), g3(3);
  EXPECT_THROW(compute_gradients(task("poisson"), y, s4, g3, h), InternalFault);
}

TEST(ObjectivesTest, RegressionSquaredAndFixedHuber) {
  const std::vector<double> y = {0.0, 0.0, 1.0, 5.0, 0.0, 2.0};
  const std::vector<double> s = {1.5, -1.5, 3.0, 2.0, kNaN, 2.5};
  // Squared error for delta 0 and NaN.
  for (double delta : {0.0, kNaN}) {
    ObjectiveSettings settings = task("regression");
    settings.huber_delta = delta;
    Derivatives d = run(settings, y, s);
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (i == 4) continue;
      EXPECT_EQ(d.g[i], s[i] - y[i]);
      EXPECT_EQ(d.h[i], 1.0);
    }
  }
  ObjectiveSettings settings = task("regression");
  settings.huber_delta = 1.5;
  Derivatives d = run(settings, y, s);
  // A residual of exactly delta stays quadratic.
  EXPECT_EQ(d.g[0], 1.5);
  EXPECT_EQ(d.h[0], 1.0);
  EXPECT_EQ(d.g[1], -1.5);
  EXPECT_EQ(d.h[1], 1.0);
  EXPECT_EQ(d.g[2], 1.5);  // r = 2
  EXPECT_EQ(d.h[2], 0.75);
  EXPECT_EQ(d.g[3], -1.5);  // r = -3
  EXPECT_EQ(d.h[3], 0.5);
  EXPECT_TRUE(std::isnan(d.g[4]));
  EXPECT_TRUE(std::isnan(d.h[4]));
  EXPECT_EQ(d.g[5], 0.5);
  EXPECT_EQ(d.h[5], 1.0);
}

TEST(ObjectivesTest, AutomaticHuberThresholdFallsBackToSquaredError) {
  ObjectiveSettings settings = task("regression");
  settings.huber_delta = -1.0;
  // Only three finite residuals: squared error.
  {
    const std::vector<double> y = {0.0, 0.0, 0.0, 0.0, 0.0};
    const std::vector<double> s = {1.0, kInf, kNaN, 20.0, 300.0};
    EXPECT_EQ(auto_huber_delta(y, s), 0.0);
    Derivatives d = run(settings, y, s);
    EXPECT_EQ(d.g[0], 1.0);
    EXPECT_EQ(d.g[1], kInf);
    EXPECT_EQ(d.g[4], 300.0);
    EXPECT_EQ(d.h, std::vector<double>(5, 1.0));
  }
  // All residuals equal: the deviation is 0, squared error.
  {
    const std::vector<double> y = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    const std::vector<double> s = {3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
    EXPECT_EQ(auto_huber_delta(y, s), 0.0);
    Derivatives d = run(settings, y, s);
    EXPECT_EQ(d.g, std::vector<double>(6, 2.0));
    EXPECT_EQ(d.h, std::vector<double>(6, 1.0));
  }
}

TEST(ObjectivesTest, AutomaticHuberThresholdFromMedianAbsoluteDeviation) {
  const double unit_delta = 1.4826 * 1.345;  // a deviation of 1
  // Odd count: median 2, deviations {2, 1, 0, 1, 98} with median 1.
  {
    const std::vector<double> y(5, 0.0);
    const std::vector<double> s = {0.0, 1.0, 2.0, 3.0, 100.0};
    EXPECT_EQ(auto_huber_delta(y, s), unit_delta);
    ObjectiveSettings settings = task("regression");
    settings.huber_delta = -0.5;
    Derivatives d = run(settings, y, s);
    EXPECT_EQ(d.g[1], 1.0);
    EXPECT_EQ(d.g[4], unit_delta);
    EXPECT_EQ(d.h[4], unit_delta / 100.0);
  }
  // Even count: the median averages the two middle residuals (-1 and 3 give 1; deviations
  // {2, 2, 2, 2} give 2).
  {
    const std::vector<double> y(4, 0.0);
    const std::vector<double> s = {-1.0, 3.0, -1.0, 3.0};
    EXPECT_EQ(auto_huber_delta(y, s), 2.0 * 1.4826 * 1.345);
  }
}

TEST(ObjectivesTest, AutomaticHuberThresholdSamplesEveryThirdRowOf40000) {
  // 40,000 rows give a stride of 3: rows 0, 3, ..., 39,999 (13,334 rows) alternate residuals
  // +1 and -1 (median 0, deviation 1); every other row is an outlier at 1000 that would turn
  // the median into 1000 if it were sampled.
  const std::size_t n = 40000;
  std::vector<double> y(n, 0.0), s(n, 1000.0);
  std::size_t sampled = 0;
  for (std::size_t i = 0; i < n; i += 3) {
    s[i] = (i / 3) % 2 == 0 ? 1.0 : -1.0;
    ++sampled;
  }
  ASSERT_EQ(sampled, 13334u);
  const double delta = 1.4826 * 1.345;
  EXPECT_EQ(auto_huber_delta(y, s), delta);
  ObjectiveSettings settings = task("regression");
  settings.huber_delta = -1.0;
  Derivatives d = run(settings, y, s);
  EXPECT_EQ(d.g[0], 1.0);
  EXPECT_EQ(d.h[0], 1.0);
  EXPECT_EQ(d.g[1], delta);
  EXPECT_EQ(d.h[1], delta / 1000.0);
  EXPECT_EQ(d.g[n - 1], -1.0);  // row 39,999 = 13,333 x 3 is sampled
}

TEST(ObjectivesTest, PoissonCapsTheMeanAndFloorsTheHessian) {
  const std::vector<double> y = {1.0, 2.0, 0.0, 3.0};
  const std::vector<double> s = {0.0, 40.0, kNaN, -800.0};
  Derivatives d = run(task("poisson"), y, s);
  EXPECT_EQ(d.g[0], 0.0);
  EXPECT_EQ(d.h[0], 1.0);
  EXPECT_EQ(d.g[1], 1e15 - 2.0);  // exp(40) is above the cap
  EXPECT_EQ(d.h[1], 1e15);
  EXPECT_EQ(d.g[2], 1e15);  // a NaN mean takes the cap
  EXPECT_EQ(d.h[2], 1e15);
  EXPECT_EQ(d.g[3], -3.0);
  EXPECT_EQ(d.h[3], 1e-16);
  // Rows on their own: the whole call's values for those rows, the others left as they were.
  std::vector<double> g(4, 7.0), h(4, 7.0);
  poisson_gradient_rows(y, s, g, h, 1, 3);
  EXPECT_EQ(g[0], 7.0);
  EXPECT_EQ(h[3], 7.0);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(same_bits(g[i], d.g[i]));
    EXPECT_TRUE(same_bits(h[i], d.h[i]));
  }
}

TEST(ObjectivesTest, BinaryClassWeights) {
  struct Case {
    std::vector<double> weights;
    double w0, w1;
  };
  const std::vector<Case> cases = {
      {{}, 1.0, 1.0},
      {{2.0}, 1.0, 1.0},
      {{0.0, -1.0}, 1.0, 1.0},
      {{2.0, 3.0}, 2.0, 3.0},
      {{2.0, 3.0, 9.0}, 2.0, 3.0},
      {{kInf, kNaN}, 1.0, 1.0},
      {{5e-324, 4.0}, 5e-324, 4.0},  // a positive subnormal is kept
  };
  // Positive, negative, NaN label (negative), label 0.5 (negative).
  const std::vector<double> y = {1.0, 0.0, kNaN, 0.5};
  const std::vector<double> s = {0.3, -0.2, 0.7, 1.1};
  for (const Case& c : cases) {
    ObjectiveSettings settings = task("binary");
    settings.class_weights = c.weights;
    Derivatives d = run(settings, y, s);
    const double expected_w[] = {c.w1, c.w0, c.w0, c.w0};
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double p = sigmoid(s[i]);
      EXPECT_EQ(d.h[i], std::fmax(p * (1.0 - p), 1e-16) * expected_w[i]) << i;
      if (i != 2) {
        EXPECT_EQ(d.g[i], (p - y[i]) * expected_w[i]) << i;
      }
    }
    EXPECT_TRUE(std::isnan(d.g[2]));
  }
}

TEST(ObjectivesTest, BinaryFocalWeight) {
  ObjectiveSettings settings = task("binary");
  const std::vector<double> weights = {1.0, 2.0};
  settings.class_weights = weights;
  const std::vector<double> y = {1.0, 1.0, 0.0, 0.0};
  const std::vector<double> s = {std::log(9.0), 0.0, std::log(9.0), -40.0};
  for (double gamma : {0.0, -1.0, 2.0}) {
    settings.binary_focus_gamma = gamma;
    Derivatives d = run(settings, y, s);
    const double p = sigmoid(std::log(9.0));
    if (gamma <= 0.0) {
      EXPECT_EQ(d.g[0], (p - 1.0) * 2.0);
      EXPECT_EQ(d.g[2], p * 1.0);
      EXPECT_EQ(d.h[3], 1e-16);  // the floor, times w0 = 1
      continue;
    }
    // A confident right positive (p = 0.9): weight w1 x 0.2^2 = 0.04 w1.
    EXPECT_NEAR(d.g[0], (p - 1.0) * 2.0 * 0.04, 1e-15);
    // p = 0.5 keeps the plain weight.
    EXPECT_EQ(d.g[1], -0.5 * 2.0);
    // A negative with p = 0.9 is confidently wrong: (2 x 0.9)^2 = 3.24.
    EXPECT_NEAR(d.g[2], p * 3.24, 1e-15);
    // The hessian weighs p (1 - p) by the slope of the weighted gradient, (1 + gamma) w, or by
    // the class weight where that is larger: the right positive keeps w1 = 2 (not 3 x 0.08),
    // the wrong negative takes 3 x 3.24.
    EXPECT_NEAR(d.h[0], 2.0 * p * (1.0 - p), 1e-15);
    EXPECT_NEAR(d.h[2], 3.0 * 3.24 * p * (1.0 - p), 1e-15);
    // p = 0.5: (1 + gamma) w1 = 6.
    EXPECT_EQ(d.h[1], 0.25 * 6.0);
    // The hessian floor scales with the class weight at least.
    EXPECT_EQ(d.h[3], 1e-16);
  }
}

TEST(ObjectivesTest, RankMixExactPairsByHand) {
  ObjectiveSettings settings = task("binary");
  settings.rank_mix_alpha = 0.5;
  // One positive and one negative at score 0: every probability is 0.5.
  Derivatives d = run(settings, {1.0, 0.0}, {0.0, 0.0});
  EXPECT_EQ(d.g[0], -0.5);  // 0.5 x (0.5 - 1) + 0.5 x (-0.5)
  EXPECT_EQ(d.g[1], 0.5);
  EXPECT_EQ(d.h[0], 0.25);
  EXPECT_EQ(d.h[1], 0.25);

  // Temperature 0 (and NaN) is floored at 0.05: tau = 20.
  for (double temperature : {0.0, kNaN}) {
    settings.rank_mix_alpha = 1.0;
    settings.rank_pair_temperature = temperature;
    Derivatives t = run(settings, {1.0, 0.0}, {0.1, 0.0});
    const double p = sigmoid(20.0 * 0.1);
    EXPECT_NEAR(t.g[0], 20.0 * (p - 1.0), 1e-12);
    EXPECT_NEAR(t.h[0], 400.0 * p * (1.0 - p), 1e-12);
    EXPECT_NEAR(t.g[1], 20.0 * (1.0 - p), 1e-12);
    EXPECT_NEAR(t.h[1], 400.0 * p * (1.0 - p), 1e-12);
  }
}

TEST(ObjectivesTest, RankMixWithOneClassIsPlainLogistic) {
  ObjectiveSettings plain = task("binary");
  const std::vector<double> weights = {2.0, 3.0};
  plain.class_weights = weights;
  plain.binary_focus_gamma = 1.5;
  ObjectiveSettings mixed = plain;
  mixed.rank_mix_alpha = 0.7;
  for (const std::vector<double>& y :
       {std::vector<double>{1.0, 1.0, 1.0}, std::vector<double>{0.0, kNaN, 0.2}}) {
    const std::vector<double> s = {0.4, -1.0, 2.0};
    Derivatives a = run(plain, y, s);
    Derivatives b = run(mixed, y, s);
    EXPECT_TRUE(same_bits(a.h, b.h));
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (!std::isnan(y[i])) {
        EXPECT_EQ(a.g[i], b.g[i]);
      }
    }
  }
}

// Negatives: half at score 0, half at score 1; positives at a score just above 0 that the
// 256-bin grid rounds down to 0. With 1,000 positives (2,000,000 pairs) the pair sums are exact;
// with 1,001 the grid replaces the positives' score by 0.
TEST(ObjectivesTest, RankMixSwitchesToHistogramAboveTwoMillionPairs) {
  const double x0 = 0.3 / 255.0;
  auto build = [&](std::size_t n_pos, std::vector<double>& y, std::vector<double>& s) {
    y.clear();
    s.clear();
    for (std::size_t i = 0; i < 2000; ++i) {
      y.push_back(0.0);
      s.push_back(i < 1000 ? 0.0 : 1.0);
    }
    for (std::size_t i = 0; i < n_pos; ++i) {
      y.push_back(1.0);
      s.push_back(x0);
    }
  };
  ObjectiveSettings settings = task("binary");
  settings.rank_mix_alpha = 1.0;  // the pair term alone
  std::vector<double> y, s;

  build(1000, y, s);
  Derivatives exact = run(settings, y, s);
  const double exact_pos =
      (1000.0 * (sigmoid(x0) - 1.0) + 1000.0 * (sigmoid(x0 - 1.0) - 1.0)) / 2000.0;
  EXPECT_NEAR(exact.g[2000], exact_pos, 1e-12);
  // Both classes' pair sums are divided by the larger class's count (2,000).
  EXPECT_NEAR(exact.g[0], 1000.0 * (1.0 - sigmoid(x0)) / 2000.0, 1e-12);
  EXPECT_NEAR(exact.g[1999], 1000.0 * (1.0 - sigmoid(x0 - 1.0)) / 2000.0, 1e-12);

  build(1001, y, s);
  Derivatives hist = run(settings, y, s);
  const double top = (1.0 / 255.0) * 255.0;  // centre of bin 255
  const double hist_pos = (500.0 + 1000.0 * sigmoid(-top)) / 2000.0 - 1.0;
  const double e1 = sigmoid(-top) * (1.0 - sigmoid(-top));
  EXPECT_NEAR(hist.g[2000], hist_pos, 1e-12);
  EXPECT_NEAR(hist.h[2000], (250.0 + 1000.0 * e1) / 2000.0, 1e-12);
  EXPECT_NEAR(hist.g[0], 1001.0 * 0.5 / 2000.0, 1e-12);
  EXPECT_NEAR(hist.h[0], 1001.0 * 0.25 / 2000.0, 1e-12);
  EXPECT_NEAR(hist.g[1999], 1001.0 * sigmoid(top) / 2000.0, 1e-12);
  EXPECT_GT(std::fabs(hist.g[2000] - exact_pos), 1e-5);
  // Every row of one class and bin shares its value.
  EXPECT_EQ(hist.g[2000], hist.g[3000]);
}

TEST(ObjectivesTest, RankMixHistogramSendsNonFiniteScoresToTheMiddleBin) {
  // 1,001 x 2,000 pairs; a negative with a NaN score and one with an infinite score are counted
  // in the middle bin instead of poisoning the grid: every other row stays finite. (The NaN
  // row's own logistic term is NaN.)
  std::vector<double> y, s;
  for (std::size_t i = 0; i < 2000; ++i) {
    y.push_back(0.0);
    s.push_back(-1.0 + 2.0 * static_cast<double>(i) / 1999.0);
  }
  for (std::size_t i = 0; i < 1001; ++i) {
    y.push_back(1.0);
    s.push_back(0.5);
  }
  s[5] = kNaN;
  s[6] = kInf;
  ObjectiveSettings settings = task("binary");
  settings.rank_mix_alpha = 0.5;
  Derivatives d = run(settings, y, s);
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (i == 5) continue;
    ASSERT_TRUE(std::isfinite(d.g[i])) << i;
    ASSERT_TRUE(std::isfinite(d.h[i])) << i;
  }
  EXPECT_TRUE(std::isnan(d.g[5]));
}

TEST(ObjectivesTest, RankPartners) {
  // Positives {0, 3}, negatives {1, 2, 4}; the counter grows by 2654435761 per row, so the
  // partners are neg[0], pos[1], pos[0], neg[0] and pos[0].
  const std::vector<double> y = {1.0, 0.0, kNaN, 1.0, 0.0};
  const std::vector<double> s = {0.1, 0.7, -0.4, 1.3, 2.0};
  const std::size_t partner[] = {1, 3, 0, 1, 0};
  Derivatives d = run(task("rank"), y, s);
  std::vector<double> g(y.size()), h(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double p = sigmoid(s[i] - s[partner[i]]);
    g[i] = y[i] == 1.0 ? p - 1.0 : p;
    h[i] = std::fmax(p * (1.0 - p), 1e-16);
  }
  take_out_shift(g, h);
  EXPECT_TRUE(same_bits(d.g, g));
  EXPECT_TRUE(same_bits(d.h, h));
}

TEST(ObjectivesTest, RankWithSinglePositive) {
  // Every negative pairs with row 2; row 2 pairs with negative (2 x 2654435761) mod 3 = 2,
  // which is row 3.
  const std::vector<double> y = {0.0, 0.0, 1.0, 0.0};
  const std::vector<double> s = {-0.5, 0.25, 0.4, 1.5};
  Derivatives d = run(task("rank"), y, s);
  const double p[] = {sigmoid(-0.5 - 0.4), sigmoid(0.25 - 0.4), sigmoid(0.4 - 1.5),
                      sigmoid(1.5 - 0.4)};
  std::vector<double> g(4), h(4);
  for (std::size_t i = 0; i < 4; ++i) {
    g[i] = i == 2 ? p[i] - 1.0 : p[i];
    h[i] = p[i] * (1.0 - p[i]);
  }
  take_out_shift(g, h);
  EXPECT_TRUE(same_bits(d.g, g));
  EXPECT_TRUE(same_bits(d.h, h));
}

// One relevant row among many: the one-partner gradients of the many rows all push one way,
// and that shift is taken out. The gradients sum to zero (to rounding) whatever the balance,
// the hessians are the pairs' own, and every row's gradient is the pair's less h times the
// shared shift.
TEST(ObjectivesTest, RankGradientsCarryNoCommonShift) {
  for (const std::size_t n_pos : {std::size_t{1}, std::size_t{3}, std::size_t{50}}) {
    const std::size_t n = 5000;
    std::mt19937_64 gen(n_pos);
    std::normal_distribution<double> normal;
    std::vector<double> y(n, 0.0), s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = normal(gen);
    for (std::size_t k = 0; k < n_pos; ++k) y[(k * 977 + 11) % n] = 1.0;
    testing_util::for_each_thread_count([&] {
      const Derivatives d = run(task("rank"), y, s);
      double gs = 0.0, hs = 0.0, scale = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        gs += d.g[i];
        hs += d.h[i];
        scale += std::fabs(d.g[i]);
      }
      EXPECT_GT(hs, 0.0);
      EXPECT_LT(std::fabs(gs), 1e-12 * scale) << n_pos;
    });
  }
}

// "rank" pair values written out plainly: the class index lists, the wrapping counter and a
// division per row (before the shift is taken out).
Derivatives naive_rank_pairs(const std::vector<double>& y, const std::vector<double>& s) {
  const std::size_t n = y.size();
  Derivatives d{std::vector<double>(n), std::vector<double>(n)};
  std::vector<std::size_t> pos, neg;
  for (std::size_t i = 0; i < n; ++i) (y[i] > 0.5 ? pos : neg).push_back(i);
  uint64_t counter = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double p = 0.0;
    const bool positive = y[i] > 0.5;
    if (pos.empty() || neg.empty()) {
      p = sigmoid(s[i]);
      d.g[i] = p - y[i];
    } else {
      const std::vector<std::size_t>& other = positive ? neg : pos;
      p = sigmoid(s[i] - s[other[counter % other.size()]]);
      d.g[i] = positive ? p - 1.0 : p;
    }
    d.h[i] = std::fmax(p * (1.0 - p), 1e-16);
    counter += 2654435761ULL;
  }
  return d;
}

// The whole "rank" call written out plainly: the pair values, then, with both classes present,
// the shift taken out.
Derivatives naive_rank(const std::vector<double>& y, const std::vector<double>& s) {
  Derivatives d = naive_rank_pairs(y, s);
  bool pos = false, neg = false;
  for (const double v : y) (v > 0.5 ? pos : neg) = true;
  if (pos && neg) take_out_shift(d.g, d.h);
  return d;
}

TEST(ObjectivesTest, RankMatchesPlainLoopOnAnyThreadCount) {
  struct Shape {
    std::size_t n;
    double positive_rate;
  };
  // Below and above the parallel threshold, partial last blocks, one row of a class, one class.
  const Shape shapes[] = {{1, 0.5},     {2, 0.5},     {3000, 0.22},   {4096, 0.5},
                          {5000, 0.0},  {5001, 1.0},  {9000, 0.0002}, {10000, 0.9998},
                          {12289, 0.1}, {20000, 0.5}, {33333, 0.22}};
  GradientScratch scratch;  // shared by every shape, as the rounds share it
  for (const Shape& shape : shapes) {
    std::mt19937_64 gen(shape.n);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    std::vector<double> y(shape.n), s(shape.n);
    for (std::size_t i = 0; i < shape.n; ++i) {
      s[i] = 3.0 * normal(gen);
      y[i] = uniform(gen) < shape.positive_rate ? 1.0 : 0.0;
      const bool mixed = shape.positive_rate > 0.01 && shape.positive_rate < 0.99;
      if (mixed && i % 97 == 5) y[i] = kNaN;  // negative
      if (mixed && i % 89 == 3) y[i] = 0.75;  // positive, not 1: g stays p - 1
      if (i % 101 == 7) s[i] = kNaN;
    }
    if (shape.positive_rate == 0.0 || shape.positive_rate == 1.0) {
      for (double& v : y) v = shape.positive_rate;  // one class only
    }
    const Derivatives want = naive_rank(y, s);
    testing_util::for_each_thread_count([&](ThreadPool& pool) {
      Derivatives got{std::vector<double>(shape.n, -7.0), std::vector<double>(shape.n, -7.0)};
      pool.install([&] { compute_gradients(task("rank"), y, s, got.g, got.h, scratch); });
      EXPECT_TRUE(same_bits(got.g, want.g)) << shape.n << " rows";
      EXPECT_TRUE(same_bits(got.h, want.h)) << shape.n << " rows";
      Derivatives fresh = run(task("rank"), y, s);
      EXPECT_TRUE(same_bits(fresh.g, want.g)) << shape.n << " rows, fresh scratch";
    });
  }
}

// The partner row of each row as the whole call pairs them (none when one class is present).
std::vector<std::size_t> rank_partners(const std::vector<double>& y) {
  std::vector<std::size_t> pos, neg;
  for (std::size_t i = 0; i < y.size(); ++i) (y[i] > 0.5 ? pos : neg).push_back(i);
  if (pos.empty() || neg.empty()) return {};
  std::vector<std::size_t> partner(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    const uint64_t counter = static_cast<uint64_t>(i) * kRankPartnerStride;
    partner[i] = y[i] > 0.5 ? neg[counter % neg.size()] : pos[counter % pos.size()];
  }
  return partner;
}

// Rows given their partners, in blocks of any size on any thread count, get the whole call's
// values; so does a pass that moves the scores and forms each row's values from the pair alone.
TEST(ObjectivesTest, RankRowsWithPartnersGiveTheWholeCallsValues) {
  const std::pair<std::size_t, double> shapes[] = {{1, 0.5},    {3000, 0.22},   {5000, 0.0},
                                                   {5001, 1.0}, {9000, 0.0002}, {20000, 0.5}};
  for (const auto& [n, rate] : shapes) {
    std::mt19937_64 gen(n + 1);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    std::vector<double> y(n), s(n), moved(n), u(n);
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = 3.0 * normal(gen);
      u[i] = normal(gen);
      y[i] = rate == 0.0 || rate == 1.0 ? rate : uniform(gen) < rate ? 1.0 : 0.0;
      if (rate > 0.01 && rate < 0.99 && i % 89 == 3) y[i] = 0.75;
      if (i % 101 == 7) s[i] = kNaN;
      moved[i] = s[i] + 0.37 * u[i];
    }
    const std::vector<std::size_t> partner = rank_partners(y);
    const Derivatives want = run(task("rank"), y, s);
    const Derivatives want_moved = run(task("rank"), y, moved);
    for (const std::size_t block : {std::size_t{1024}, std::size_t{1000}, n}) {
      testing_util::for_each_thread_count([&] {
        Derivatives d{std::vector<double>(n, -7.0), std::vector<double>(n, -7.0)};
        parallel_for_chunks(n, block, [&](std::size_t begin, std::size_t end) {
          rank_gradient_rows(y, s, partner, d.g, d.h, begin, end);
        });
        if (!partner.empty()) remove_rank_shift(d.g, d.h);
        EXPECT_TRUE(same_bits(d.g, want.g)) << n << " rows, blocks of " << block;
        EXPECT_TRUE(same_bits(d.h, want.h)) << n << " rows, blocks of " << block;
      });
    }
    Derivatives got_moved{std::vector<double>(n, -7.0), std::vector<double>(n, -7.0)};
    for (std::size_t i = 0; i < n; ++i) {
      const RowGradient r = partner.empty()
                                ? rank_single_class_gradient(y[i], s[i] + 0.37 * u[i])
                                : rank_pair_gradient(y[i] > 0.5, s[i] + 0.37 * u[i],
                                                     s[partner[i]] + 0.37 * u[partner[i]]);
      got_moved.g[i] = r.g;
      got_moved.h[i] = r.h;
    }
    if (!partner.empty()) take_out_shift(got_moved.g, got_moved.h);
    EXPECT_TRUE(same_bits(got_moved.g, want_moved.g)) << n << " rows, moved";
    EXPECT_TRUE(same_bits(got_moved.h, want_moved.h)) << n << " rows, moved";
  }
}

TEST(ObjectivesTest, RankRowsOnARangeWriteOnlyThoseRows) {
  const std::vector<double> y = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0};
  const std::vector<double> s = {0.3, -1.0, 2.0, 0.9, 0.0, -0.5, 1.7, 0.25};
  const Derivatives want = naive_rank_pairs(y, s);
  std::vector<double> g(y.size(), -7.0), h(y.size(), -7.0);
  rank_gradient_rows(y, s, rank_partners(y), g, h, 3, 7);
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (i >= 3 && i < 7) {
      EXPECT_EQ(g[i], want.g[i]) << i;
      EXPECT_EQ(h[i], want.h[i]) << i;
    } else {
      EXPECT_EQ(g[i], -7.0) << i;
      EXPECT_EQ(h[i], -7.0) << i;
    }
  }
}

TEST(ObjectivesTest, RankPartnerCursorFollowsTheWrappingCounter) {
  // Started anywhere, also just before the counter wraps at 2^64, the cursor gives
  // (row x 2654435761 mod 2^64) mod len at every step.
  const uint64_t wrap_row = UINT64_MAX / kRankPartnerStride;
  const uint64_t lens[] = {
      1, 2, 3, 7, 1000, 65537, 2654435761, 2654435762, (1ULL << 40) + 15, UINT64_MAX};
  const uint64_t starts[] = {0, 1, 12345, wrap_row - 3, 2 * wrap_row - 2, UINT64_MAX - 5};
  for (uint64_t len : lens) {
    for (uint64_t start : starts) {
      RankPartnerCursor c = rank_partner_cursor(start, len);
      for (uint64_t k = 0; k < 12; ++k) {
        const uint64_t row = start + k;
        ASSERT_EQ(c.pos, (row * kRankPartnerStride) % len) << len << " " << row;
        advance(c);
      }
    }
  }
}

TEST(ObjectivesTest, RankWithOneClassIsUnweightedLogistic) {
  ObjectiveSettings settings = task("rank");
  const std::vector<double> weights = {5.0, 7.0};  // ignored by "rank"
  settings.class_weights = weights;
  const std::vector<double> y = {0.0, kNaN, 0.3};
  const std::vector<double> s = {0.5, -0.25, 3.0};
  Derivatives d = run(settings, y, s);
  for (std::size_t i : {0u, 2u}) {
    const double p = sigmoid(s[i]);
    EXPECT_EQ(d.g[i], p - y[i]);
    EXPECT_EQ(d.h[i], p * (1.0 - p));
  }
}

// Finite differences of each task's loss against the analytic gradient and hessian, on random
// margins. The loss of one row as a function of its own score (other scores fixed).
struct GradientCheck {
  std::string name;
  ObjectiveSettings settings;
  std::vector<double> y;
  std::function<double(const std::vector<double>&, std::size_t)> row_loss;
  bool check_hessian_outside_quadratic = true;
  // "rank": the gradients are the loss's less h times their shared shift (sum g / sum h).
  bool shift_taken_out = false;
};

double logloss(double y, double s) {
  const double p = sigmoid(s);
  return -(y * std::log(p) + (1.0 - y) * std::log(1.0 - p));
}

TEST(ObjectivesTest, GradientsMatchFiniteDifferencesOfTheLoss) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> margin(-2.0, 2.0);
  const std::size_t n = 16;
  std::vector<double> labels01(n), counts(n), reals(n);
  for (std::size_t i = 0; i < n; ++i) {
    labels01[i] = i % 2 == 0 ? 1.0 : 0.0;  // balanced, as the pair check below needs
    counts[i] = static_cast<double>(i % 4);
    reals[i] = margin(gen);
  }
  const double alpha = 0.4, tau = 1.0 / 0.7;

  std::vector<GradientCheck> checks;
  checks.push_back(
      {"squared", task("regression"), reals, [&](const std::vector<double>& s, std::size_t i) {
         return 0.5 * (s[i] - reals[i]) * (s[i] - reals[i]);
       }});
  checks.push_back(
      {"fallback", task("multiclass"), reals, [&](const std::vector<double>& s, std::size_t i) {
         return 0.5 * (s[i] - reals[i]) * (s[i] - reals[i]);
       }});
  checks.push_back(
      {"poisson", task("poisson"), counts, [&](const std::vector<double>& s, std::size_t i) {
         return std::exp(s[i]) - counts[i] * s[i];
       }});
  ObjectiveSettings weighted = task("binary");
  static const std::vector<double> kWeights = {2.0, 3.0};
  weighted.class_weights = kWeights;
  checks.push_back({"binary", weighted, labels01, [&](const std::vector<double>& s, std::size_t i) {
                      return (labels01[i] > 0.5 ? 3.0 : 2.0) * logloss(labels01[i], s[i]);
                    }});
  // "rank": row i against its partner, whose score stays fixed (partners of the alternating
  // labels: the counter's stride is odd, so it alternates between the two halves); the
  // gradients are these derivatives less h times their common shift.
  checks.push_back({"rank", task("rank"), labels01,
                    [&](const std::vector<double>& s, std::size_t i) {
                      const std::size_t half = n / 2;
                      const uint64_t c = 2654435761ULL * i;
                      const std::size_t j = labels01[i] > 0.5 ? 2 * (c % half) + 1 : 2 * (c % half);
                      const double d = s[i] - s[j];
                      return labels01[i] > 0.5 ? -std::log(sigmoid(d)) : -std::log(sigmoid(-d));
                    },
                    true, true});
  // Rank mix with balanced classes: the pair term is the gradient of
  // (alpha / m) x sum over (positive, negative) pairs of -log sigmoid(tau (s_i - s_j)).
  ObjectiveSettings mix = task("binary");
  mix.rank_mix_alpha = alpha;
  mix.rank_pair_temperature = 0.7;
  checks.push_back({"rank mix", mix, labels01, [&](const std::vector<double>& s, std::size_t i) {
                      double pairs = 0.0;
                      for (std::size_t j = 0; j < n; ++j) {
                        if ((labels01[j] > 0.5) == (labels01[i] > 0.5)) continue;
                        const double d = labels01[i] > 0.5 ? s[i] - s[j] : s[j] - s[i];
                        pairs += -std::log(sigmoid(tau * d));
                      }
                      return (1.0 - alpha) * logloss(labels01[i], s[i]) +
                             alpha / static_cast<double>(n / 2) * pairs;
                    }});

  for (const GradientCheck& check : checks) {
    SCOPED_TRACE(check.name);
    std::vector<double> s(n);
    for (double& v : s) v = margin(gen);
    Derivatives d = run(check.settings, check.y, s);
    std::vector<double> fd_g(n), fd_h(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double e = 1e-4;
      std::vector<double> sp = s, sm = s;
      sp[i] += e;
      sm[i] -= e;
      const double lp = check.row_loss(sp, i), l0 = check.row_loss(s, i),
                   lm = check.row_loss(sm, i);
      fd_g[i] = (lp - lm) / (2 * e);
      fd_h[i] = (lp - 2 * l0 + lm) / (e * e);
    }
    if (check.shift_taken_out) take_out_shift(fd_g, fd_h);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(d.g[i], fd_g[i], 1e-6 * std::max(1.0, std::fabs(d.g[i]))) << i;
      EXPECT_NEAR(d.h[i], fd_h[i], 1e-4 * std::max(1.0, d.h[i])) << i;
    }
  }

  // Huber: the gradient is the loss's derivative everywhere; the hessian is 1 inside the
  // quadratic zone and the secant slope delta / |r| outside it (the loss is linear there).
  ObjectiveSettings huber = task("regression");
  huber.huber_delta = 0.8;
  std::vector<double> s(n);
  for (double& v : s) v = margin(gen);
  Derivatives d = run(huber, reals, s);
  auto huber_loss = [](double r) {
    return std::fabs(r) <= 0.8 ? 0.5 * r * r : 0.8 * (std::fabs(r) - 0.4);
  };
  std::size_t outside = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = s[i] - reals[i], e = 1e-6;
    EXPECT_NEAR(d.g[i], (huber_loss(r + e) - huber_loss(r - e)) / (2 * e), 1e-6) << i;
    if (std::fabs(r) <= 0.8) {
      EXPECT_EQ(d.h[i], 1.0);
    } else {
      ++outside;
      EXPECT_DOUBLE_EQ(d.h[i], d.g[i] / r);
    }
  }
  EXPECT_GT(outside, 0u);
}

// The row-block kernels on the pool give the same bits for any thread count, at and around the
// serial/parallel boundary, and the same bits as one serial pass of the kernel.
TEST(ObjectivesTest, ParallelKernelsAreBitIdenticalForAnyThreadCount) {
  std::vector<ObjectiveSettings> configs(5, task("regression"));
  configs[1].huber_delta = 0.7;
  configs[2].huber_delta = -1.0;
  configs[3].task = Task::kBinary;
  static const std::vector<double> kWeights = {1.5, 0.5};
  configs[3].class_weights = kWeights;
  configs[3].binary_focus_gamma = 1.7;
  configs[4].task = Task::kPoisson;

  for (std::size_t n : {1025u, 4095u, 4096u, 4097u, 10000u}) {
    std::mt19937_64 gen(n);
    std::normal_distribution<double> normal;
    std::vector<double> y(n), s(n);
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = normal(gen);
      y[i] = (normal(gen) > 0.0 ? 1.0 : 0.0) + 0.1 * normal(gen);
    }
    for (const ObjectiveSettings& settings : configs) {
      testing_util::expect_same_on_thread_counts(
          [&] { return run(settings, y, s); },
          [&](const Derivatives& first, const Derivatives& other) {
            EXPECT_TRUE(same_bits(first.g, other.g)) << int(settings.task) << " n=" << n;
            EXPECT_TRUE(same_bits(first.h, other.h)) << int(settings.task) << " n=" << n;
          });
    }
    // One serial pass over all rows gives the same vectors as the blocks.
    auto pool = testing_util::make_pool(8);
    Derivatives blocks, serial{std::vector<double>(n), std::vector<double>(n)};
    pool->install([&] { blocks = run(configs[3], y, s); });
    gradient_kernel_logistic(s, y, {0.5, 1.5, 1.7}, serial.g, serial.h, 0, n);
    EXPECT_TRUE(same_bits(blocks.g, serial.g));
    EXPECT_TRUE(same_bits(blocks.h, serial.h));
    pool->install([&] { blocks = run(configs[1], y, s); });
    gradient_kernel_huber(s, y, 0.7, serial.g, serial.h, 0, n);
    EXPECT_TRUE(same_bits(blocks.g, serial.g));
    EXPECT_TRUE(same_bits(blocks.h, serial.h));
  }
}

// The logistic kernel takes its rows' exponentials block by block: every row still gets the
// one-row formula, over any range, on extreme and non-finite scores and labels too.
TEST(ObjectivesTest, LogisticKernelGivesEachRowTheOneRowFormula) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> special = {0.0,    -0.0, 40.0, -40.0, 800.0,
                                       -800.0, inf,  -inf, nan,   1e-300};
  const std::size_t n = 1000;
  std::mt19937_64 gen(9);
  std::normal_distribution<double> normal;
  std::vector<double> y(n), s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = i % 7 == 0 ? special[(i / 7) % special.size()] : 3.0 * normal(gen);
    y[i] = i % 11 == 0 ? nan : (normal(gen) > 0.0 ? 1.0 : 0.0);
  }
  for (const LogisticWeights weights : {LogisticWeights{}, LogisticWeights{2.5, 0.25, 0.0}}) {
    for (const auto& [begin, end] :
         {std::pair<std::size_t, std::size_t>{0, n}, {3, 259}, {300, 301}, {17, 17}, {255, 768}}) {
      std::vector<double> g(n, 7.0), h(n, 7.0);
      gradient_kernel_logistic(s, y, weights, g, h, begin, end);
      for (std::size_t i = 0; i < n; ++i) {
        if (i < begin || i >= end) {
          EXPECT_EQ(g[i], 7.0);
          EXPECT_EQ(h[i], 7.0);
          continue;
        }
        const double p = 1.0 / (1.0 + std::exp(-s[i]));
        const double w = y[i] > 0.5 ? weights.w1 : weights.w0;
        const double q = p * (1.0 - p);
        const double expect_g = (p - y[i]) * w;
        const double expect_h = (std::isnan(q) || q < 1e-16 ? 1e-16 : q) * w;
        EXPECT_TRUE(same_bits(g[i], expect_g)) << i;
        EXPECT_TRUE(same_bits(h[i], expect_h)) << i;
      }
    }
  }
}

// Rows that take exp(-s) from their group give the gradients of the plain rows: rows whose
// score has the group's bits, rows apart from it (another value, -0 beside +0, NaN beside a
// NaN of the group), groups whose score is no row's, infinities; class weights, the focal
// weight (which takes no exponential from the groups) and a range of rows alone.
TEST(ObjectivesTest, GroupedLogisticRowsGiveThePlainRowsGradients) {
  const std::vector<double> group_scores = {0.5, -0.0, 0.0, kNaN, kInf, -kInf, 40.0, -3.25, 1e-300};
  const std::size_t n = 3000;
  std::mt19937_64 gen(21);
  std::normal_distribution<double> normal;
  std::vector<double> y(n), s(n);
  std::vector<uint32_t> group_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    group_of[i] = static_cast<uint32_t>(gen() % group_scores.size());
    const double own = group_scores[group_of[i]];
    switch (gen() % 4) {
      case 0:
        s[i] = 2.0 * normal(gen);  // apart from its group
        break;
      case 1:
        s[i] = own == 0.0 ? -own : std::nextafter(own, 0.0);  // a rounding apart
        break;
      default:
        s[i] = own;
    }
    y[i] = normal(gen) > 0.0 ? 1.0 : 0.0;
  }
  std::vector<NegExpOfScore> groups;
  for (const double score : group_scores) groups.push_back({score, std::exp(-score)});
  struct Case {
    std::vector<double> class_weights;
    double gamma;
  };
  for (const Case& c : {Case{{}, 0.0}, Case{{0.25, 2.5}, 0.0}, Case{{}, 2.0}}) {
    ObjectiveSettings settings = task("binary");
    settings.class_weights = c.class_weights;
    settings.binary_focus_gamma = c.gamma;
    for (const auto& [begin, end] :
         {std::pair<std::size_t, std::size_t>{0, n}, {5, 1030}, {2999, 3000}, {40, 40}}) {
      std::vector<double> g(n, 7.0), h(n, 7.0), plain_g(n, 7.0), plain_h(n, 7.0);
      binary_gradient_rows(settings, {s, y, group_of.data(), groups.data()}, g, h, begin, end);
      binary_gradient_rows(settings, y, s, plain_g, plain_h, begin, end);
      EXPECT_TRUE(same_bits(g, plain_g)) << c.gamma << " rows " << begin << "-" << end;
      EXPECT_TRUE(same_bits(h, plain_h)) << c.gamma << " rows " << begin << "-" << end;
    }
  }
}

TEST(ObjectivesTest, ReusedScratchGivesTheSameGradients) {
  // One scratch across calls of different sizes and class mixes, as the boosting rounds use it.
  GradientScratch scratch;
  ObjectiveSettings mix = task("binary");
  mix.rank_mix_alpha = 0.4;
  for (const ObjectiveSettings& settings : {task("rank"), mix}) {
    for (std::size_t n : {50u, 7u, 300u}) {
      std::mt19937_64 gen(n);
      std::normal_distribution<double> normal;
      std::vector<double> y(n), s(n);
      for (std::size_t i = 0; i < n; ++i) {
        s[i] = normal(gen);
        y[i] = normal(gen) > 0.3 ? 1.0 : 0.0;
      }
      // The labels then change in place, in the same buffer ("rank" keeps the pairing of the
      // classes it last saw): one row changes class, the labels turn to one class and back, and
      // a label moves without changing class (the pairing is kept).
      const std::vector<double> first = y;
      const std::function<void(std::vector<double>&)> edits[] = {
          [](std::vector<double>&) {},
          [](std::vector<double>& v) { v[v.size() / 2] = v[v.size() / 2] > 0.5 ? 0.0 : 1.0; },
          [](std::vector<double>& v) { std::fill(v.begin(), v.end(), 1.0); },
          [&](std::vector<double>& v) { v = first; },
          [](std::vector<double>& v) { v[0] = v[0] > 0.5 ? 0.75 : 0.25; },
      };
      for (std::size_t e = 0; e < std::size(edits); ++e) {
        edits[e](y);
        const Derivatives plain = run(settings, y, s);
        Derivatives reused{std::vector<double>(n), std::vector<double>(n)};
        compute_gradients(settings, y, s, reused.g, reused.h, scratch);
        EXPECT_TRUE(same_bits(plain.g, reused.g)) << int(settings.task) << " " << n << " " << e;
        EXPECT_TRUE(same_bits(plain.h, reused.h)) << int(settings.task) << " " << n << " " << e;
      }
    }
  }
}

}  // namespace
}  // namespace orvane
