/*
 * Exercises a solver for symmetric linear systems and a transform that turns values into ranks or
 * signs. The small systems are solved through a Cholesky factor, the larger ones here by conjugate
 * gradients, and both go through solve_linear_system with work vectors supplied by the caller.
 * That function reports failure as false, while solve_linear_system_or_zero gives a zero vector
 * instead. Expected results are worked by hand or built from a known solution.
 */
#include "platform/linear_solve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/value_transform.h"

namespace orvane {
namespace {

TEST(LinearSolveTest, CholeskyWorkedExample) {
  const std::vector<double> a = {4, 2, 2, 3};
  const std::vector<double> b = {2, 1};
  std::vector<double> w1, w2, x;
  ASSERT_TRUE(solve_linear_system(2, a, b, w1, w2, x));
  // Forward substitution gives 2 / 2 = 1 and (1 - 1 * 1) / sqrt 2 = 0; back substitution then
  // gives x[1] = 0 and x[0] = 1 / 2.
  EXPECT_DOUBLE_EQ(x[0], 0.5);
  EXPECT_NEAR(x[1], 0.0, 1e-15);
  // The factor is L = [[2, 0], [1, sqrt 2]].
  EXPECT_EQ(w1[0], 2.0);
  // w1 is row-major, so index 2 is row 1, column 0.
  EXPECT_EQ(w1[2], 1.0);
  EXPECT_EQ(w1[3], std::sqrt(2.0));
}

TEST(LinearSolveTest, NotPositiveDefiniteFails) {
  // The first pivot is 1 and the entry below it 2, which leaves 1 - 2 * 2 = -3 for the second
  // pivot, and that has no real square root.
  const std::vector<double> a = {1, 2, 2, 1};
  const std::vector<double> b = {1, 1};
  std::vector<double> w1, w2, x;
  EXPECT_FALSE(solve_linear_system(2, a, b, w1, w2, x));
  EXPECT_EQ(solve_linear_system_or_zero(2, a, b), (std::vector<double>{0, 0}));
}

TEST(LinearSolveTest, NanMatrixFailsInsteadOfGivingNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is placed in the first pivot, below the diagonal and in the last pivot. A test such as
  // pivot <= 0 is false for NaN, so each place needs to be caught.
  for (const std::vector<double>& a :
       {std::vector<double>{nan, 0, 0, 1}, std::vector<double>{1, 0, nan, 1},
        std::vector<double>{1, 0, 0, nan}}) {
    std::vector<double> w1, w2, x;
    EXPECT_FALSE(solve_linear_system(2, a, std::vector<double>{1, 1}, w1, w2, x));
    EXPECT_EQ(solve_linear_system_or_zero(2, a, std::vector<double>{1, 1}),
              (std::vector<double>{0, 0}));
    EXPECT_EQ(cholesky_factor(2, a, std::vector<double>{1, 1}), (std::vector<double>{0, 0}));
  }
}

TEST(LinearSolveTest, ShortInputsFail) {
  std::vector<double> w1, w2, x;
  // Order 0 counts as a failure too, not as a trivially solved system.
  EXPECT_FALSE(solve_linear_system(0, {}, {}, w1, w2, x));
  EXPECT_FALSE(
      solve_linear_system(2, std::vector<double>{1, 0, 0}, std::vector<double>{1, 1}, w1, w2, x));
  EXPECT_FALSE(
      solve_linear_system(2, std::vector<double>{1, 0, 0, 1}, std::vector<double>{1}, w1, w2, x));
}

std::vector<double> identity(std::size_t n, double scale = 1.0) {
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] = scale;
  return a;
}

TEST(LinearSolveTest, LargeSystemsUseConjugateGradients) {
  const std::size_t n = 65;
  std::vector<double> w1, w2, x;
  // b = 0 returns at once with x = 0.
  ASSERT_TRUE(solve_linear_system(n, identity(n), std::vector<double>(n, 0.0), w1, w2, x));
  EXPECT_EQ(x, std::vector<double>(n, 0.0));
  // The identity is solved in one step: x = b.
  std::vector<double> b(n);
  // With the identity the first residual is b and the step length is exactly 1. The entries are
  // small integers, from -30 to 34, so the sums are exact and x can be compared with ==.
  for (std::size_t i = 0; i < n; ++i) b[i] = double(i) - 30.0;
  ASSERT_TRUE(solve_linear_system(n, identity(n), b, w1, w2, x));
  EXPECT_EQ(x, b);
  // Here w1 holds three vectors of length n, 195 entries, instead of an n by n factor.
  EXPECT_EQ(w1.size(), 3 * n);
  // A non-finite right-hand side fails.
  b[3] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(solve_linear_system(n, identity(n), b, w1, w2, x));
}

TEST(LinearSolveTest, ConjugateGradientsApproximateADenseSystem) {
  const std::size_t n = 80;
  std::vector<double> a(n * n);
  // The off-diagonal entries are those of a Hilbert matrix, which is positive definite, and the
  // diagonal is raised to 10, so the sum stays symmetric positive definite as conjugate gradients
  // require.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a[i * n + j] = i == j ? 10.0 : 1.0 / (1.0 + i + j);
  std::vector<double> truth(n);
  for (std::size_t i = 0; i < n; ++i) truth[i] = std::cos(double(i));
  std::vector<double> b(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) b[i] += a[i * n + j] * truth[j];
  auto x = solve_linear_system_or_zero(n, a, b);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], truth[i], 1e-6);
}

TEST(ValueTransformTest, WorkedExamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> in;
    const char* mode;
    std::vector<double> out;
  };
  // Ranks are averaged over ties and centred on zero: 10, 20, 20, 30 rank 0, 1.5, 1.5, 3, less the
  // mean 1.5. In the second row 1.2e-12 is as near to its neighbour as that is to 0, yet only the
  // first two tie, so closeness does not chain. NaN ranks highest but has sign 0, as does 5e-13.
  const Case cases[] = {
      {{10, 20, 20, 30}, "rank", {-1.5, 0, 0, 1.5}},
      {{0, 0.6e-12, 1.2e-12}, "rank", {-0.5, -0.5, 1}},
      {{2e-12, 5e-13, -3, nan}, "sign", {1, 0, -1, 0}},
      {{3, nan, 1}, "rank", {0, 1, -1}},
  };
  for (const Case& c : cases) {
    auto t = transform_values_by_mode(c.in, c.mode);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->values, c.out);
    EXPECT_EQ(t->weights, std::vector<double>(c.in.size(), 1.0));
  }
  // Mode names must match exactly, including case; an unknown one gives no result instead of a
  // default.
  for (const char* mode : {"Rank", "ranks", ""}) {
    EXPECT_FALSE(transform_values_by_mode(std::vector<double>{1.0}, mode).has_value());
  }
  EXPECT_FALSE(transform_values_by_mode({}, "rank").has_value());
}

}  // namespace
}  // namespace orvane
