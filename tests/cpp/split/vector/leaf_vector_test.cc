#include "split/vector/leaf_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/linear_solve.h"
#include "platform/rng.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using V = std::vector<double>;

// D and C of a set of probability rows, as the split search accumulates them.
struct Coupling {
  std::vector<double> d, c;
};
Coupling coupling_of(const std::vector<std::vector<double>>& rows, std::size_t k) {
  Coupling s{std::vector<double>(k, 0.0), std::vector<double>(k * k, 0.0)};
  for (const auto& p : rows) {
    for (std::size_t i = 0; i < k; ++i) {
      s.d[i] += p[i];
      for (std::size_t j = 0; j < k; ++j) s.c[i * k + j] += p[i] * p[j];
    }
  }
  return s;
}

double score(const std::vector<double>& g, const Coupling& s, double lambda) {
  std::vector<double> m(g.size() * g.size()), v(g.size());
  return cholesky_solve(g, s.d, s.c, lambda, m, v);
}

void expect_direction(const std::vector<double>& v) {
  double sum = 0.0, sq = 0.0;
  for (const double x : v) {
    sum += x;
    sq += x * x;
  }
  EXPECT_NEAR(sum, 0.0, 1e-12);
  EXPECT_NEAR(sq, 1.0, 1e-12);
}

TEST(CholeskyFactorTest, SolvesAtAnySizeAndGivesZerosOnAFailedPivot) {
  const std::vector<double> a = {4, 2, 2, 3};
  const std::vector<double> x = cholesky_factor(2, a, std::vector<double>{2, 1});
  EXPECT_DOUBLE_EQ(x[0], 0.5);
  EXPECT_NEAR(x[1], 0.0, 1e-15);
  // Only the lower triangle is read.
  EXPECT_EQ(cholesky_factor(2, std::vector<double>{4, kNaN, 2, 3}, std::vector<double>{2, 1}), x);
  EXPECT_EQ(cholesky_factor(2, std::vector<double>{1, 2, 2, 1}, std::vector<double>{1, 1}),
            (std::vector<double>{0, 0}));
  // Beyond the size where the general solver turns iterative the solve stays exact.
  const std::size_t n = 80;
  std::vector<double> big(n * n, 0.5), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    big[i * n + i] = 2.0 + static_cast<double>(i);
    b[i] = static_cast<double>(i % 7) - 3.0;
  }
  const std::vector<double> y = cholesky_factor(n, big, b);
  for (std::size_t i = 0; i < n; ++i) {
    double r = -b[i];
    for (std::size_t j = 0; j < n; ++j) r += big[i * n + j] * y[j];
    EXPECT_NEAR(r, 0.0, 1e-12) << i;
  }
}

TEST(CholeskySolveTest, CoupledNewtonScore) {
  // M = diag(2, 2), x = (0.5, 1).
  EXPECT_DOUBLE_EQ(score({1, 2}, {{1, 1}, {0, 0, 0, 0}}, 1.0), 2.5);
  // Without coupling the score is sum G_k^2 / (lambda + D_k).
  EXPECT_DOUBLE_EQ(score({3, -1, 2}, {{1, 2, 4}, std::vector<double>(9, 0.0)}, 0.5),
                   9 / 1.5 + 1 / 2.5 + 4 / 4.5);
  // One row certain of class 0 with no penalty: M = 0, the first pivot fails.
  const Coupling certain = coupling_of({{1, 0, 0}}, 3);
  EXPECT_EQ(score({1, 2, 3}, certain, 0.0), 0.0);
  // A NaN slips through the pivot test; the NaN score becomes 0.
  EXPECT_EQ(score({1, 2}, {{1, 1}, {kNaN, 0, 0, 0}}, 1.0), 0.0);
  // A real coupled case against the explicit inverse of a 2 x 2 matrix.
  const Coupling two = coupling_of({{0.5, 0.5}, {0.2, 0.8}}, 2);
  const double lambda = 1.0;
  const double m00 = lambda + two.d[0] - two.c[0], m11 = lambda + two.d[1] - two.c[3];
  const double m01 = -two.c[1], det = m00 * m11 - m01 * m01;
  const double g0 = 0.7, g1 = -0.4;
  EXPECT_NEAR(score({g0, g1}, two, lambda),
              (g0 * g0 * m11 - 2 * g0 * g1 * m01 + g1 * g1 * m00) / det, 1e-14);
}

// The split scans solve four sides at once, lane by lane: each lane must give the very number
// cholesky_solve gives for its side, failed factorisations (0) and non-finite scores included,
// whatever the other lanes hold.
TEST(CholeskySolveTest, SideBySideEqualsOneByOne) {
  struct Case {
    const char* name;
    std::size_t k;
    double lambda;
  };
  const Case cases[] = {{"K=2", 2, 0.5}, {"K=3", 3, 1.0}, {"K=7", 7, 0.9}, {"K=10", 10, 0.2}};
  const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const Case& c : cases) {
    Rng rng(40 + c.k);
    for (int trial = 0; trial < 25; ++trial) {
      std::vector<Coupling> sums;
      std::vector<V> gs;
      for (std::size_t q = 0; q < kCoupledLanes; ++q) {
        std::vector<std::vector<double>> rows(1 + rng.uniform_below(40));
        for (auto& p : rows) {
          double total = 0.0;
          p.resize(c.k);
          for (double& x : p) total += (x = rng.next_f64() + 1e-3);
          for (double& x : p) x /= total;
        }
        sums.push_back(coupling_of(rows, c.k));
        V g(c.k);
        for (double& x : g) x = 4.0 * rng.next_f64() - 2.0;
        gs.push_back(g);
      }
      // Some lanes fail: no rows and no penalty (the first pivot is 0), or a NaN sum.
      const std::size_t odd = trial % kCoupledLanes;
      const double lambda = trial % 5 == 1 ? 0.0 : c.lambda;
      if (trial % 5 == 1) {
        std::fill(sums[odd].d.begin(), sums[odd].d.end(), 0.0);
        std::fill(sums[odd].c.begin(), sums[odd].c.end(), 0.0);
      }
      if (trial % 5 == 2) sums[odd].c[c.k] = sums[odd].c[1] = kNaN;
      if (trial % 5 == 3) gs[odd][c.k - 1] = std::numeric_limits<double>::infinity();
      CoupledSide sides[kCoupledLanes];
      for (std::size_t q = 0; q < kCoupledLanes; ++q) {
        sides[q] = {gs[q].data(), sums[q].d.data(), sums[q].c.data()};
      }
      V lanes((c.k * c.k + 2 * c.k) * kCoupledLanes, kNaN);
      double out[kCoupledLanes];
      coupled_scores_side_by_side(sides, c.k, lambda, lanes, out);
      for (std::size_t q = 0; q < kCoupledLanes; ++q) {
        const std::string at = std::string(c.name) + " trial " + std::to_string(trial);
        EXPECT_TRUE(same(out[q], score(gs[q], sums[q], lambda))) << at << " lane " << q;
      }
    }
  }
}

TEST(CholeskySolveTest, ShortInputsOrScratchScoreZero) {
  std::vector<double> m4(4), v2(2), m3(3), v1(1);
  const std::vector<double> g = {1, 2}, d = {1, 1}, c = {0, 0, 0, 0};
  EXPECT_EQ(cholesky_solve({}, d, c, 1.0, m4, v2), 0.0);
  EXPECT_EQ(cholesky_solve(g, std::vector<double>{1}, c, 1.0, m4, v2), 0.0);
  EXPECT_EQ(cholesky_solve(g, d, std::vector<double>{0, 0, 0}, 1.0, m4, v2), 0.0);
  EXPECT_EQ(cholesky_solve(g, d, c, 1.0, m3, v2), 0.0);
  EXPECT_EQ(cholesky_solve(g, d, c, 1.0, m4, v1), 0.0);
  // Larger scratch is fine.
  std::vector<double> m9(9), v3(3);
  EXPECT_DOUBLE_EQ(cholesky_solve(g, d, c, 1.0, m9, v3), 2.5);
}

TEST(LeafVectorTest, DiagonalDirections) {
  const double r = std::sqrt(0.5);
  struct Case {
    const char* name;
    std::vector<double> g, h;
    double lambda;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"empty", {}, {}, 1.0, {}},
      {"one output", {5.0}, {1.0}, 1.0, {1.0}},
      {"opposite gradients", {1, -1}, {1, 1}, 0.0, {-r, r}},
      {"zero gradient K=2", {0, 0}, {1, 1}, 1.0, {-r, r}},
      {"zero gradient K=4",
       {0, 0, 0, 0},
       {1, 2, 3, 4},
       1.0,
       {-1 / std::sqrt(12.0), -1 / std::sqrt(12.0), -1 / std::sqrt(12.0), std::sqrt(0.75)}},
      // Equal steps: the largest |G| wins, ties to the later index.
      {"equal steps",
       {-2, -1, -2},
       {1, 0, 1},
       1.0,
       {-1 / std::sqrt(6.0), -1 / std::sqrt(6.0), std::sqrt(2.0 / 3.0)}},
      {"equal steps pick largest",
       {-4, -1, -1},
       {1, -0.5, -0.5},
       1.0,
       {std::sqrt(2.0 / 3.0), -1 / std::sqrt(6.0), -1 / std::sqrt(6.0)}},
      // A NaN lambda + H divides by the floor 1e-12 instead.
      {"nan hessian", {1e-12, -1e-12}, {kNaN, kNaN}, 0.0, {-r, r}},
  };
  for (const Case& c : cases) {
    const std::vector<double> v = diagonal_leaf_vector(c.g, c.h, c.lambda);
    ASSERT_EQ(v.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.want[i], 1e-12) << c.name << i;
  }
  const std::vector<double> v = diagonal_leaf_vector(V{3, -1, 0.5}, V{1, 2, 0.25}, 0.5);
  expect_direction(v);
  // Along -G/(lambda + H) = (-2, 0.4, -0.6667), centred.
  EXPECT_LT(v[0], 0.0);
  EXPECT_GT(v[1], 0.0);
  // A NaN gradient gives a NaN direction rather than a fallback.
  EXPECT_TRUE(std::isnan(diagonal_leaf_vector(V{kNaN, 1}, V{1, 1}, 1.0)[0]));
}

TEST(LeafVectorTest, CoupledDirections) {
  // One output: [1] through the fallback.
  EXPECT_EQ(coupled_leaf_vector(V{2.0}, V{1.0}, V{0.0}, 1.0), (std::vector<double>{1.0}));
  // Without coupling the coupled direction is the diagonal one built from D.
  const std::vector<double> g = {0.3, -1.2, 0.9}, d = {1.5, 0.5, 2.0};
  const std::vector<double> c0(9, 0.0);
  const std::vector<double> a = coupled_leaf_vector(g, d, c0, 0.7);
  const std::vector<double> b = diagonal_leaf_vector(g, d, 0.7);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-14) << i;
  // A failed factorisation falls back to the diagonal direction from D.
  const Coupling certain = coupling_of({{1, 0, 0}}, 3);
  EXPECT_EQ(coupled_leaf_vector(V{1, 2, 3}, certain.d, certain.c, 0.0),
            diagonal_leaf_vector(V{1, 2, 3}, certain.d, 0.0));
  // A coupled case: the centred, normalised -M^-1 G.
  const Coupling s = coupling_of({{0.6, 0.3, 0.1}, {0.2, 0.2, 0.6}, {0.1, 0.8, 0.1}}, 3);
  std::vector<double> m(9);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[i * 3 + j] = (i == j ? 1.0 + s.d[i] : 0.0) - s.c[i * 3 + j];
  }
  std::vector<double> x = cholesky_factor(3, m, std::vector<double>{-0.5, 1.0, -0.2});
  const double mean = (x[0] + x[1] + x[2]) / 3;
  double n = 0.0;
  for (double& e : x) {
    e -= mean;
    n += e * e;
  }
  const std::vector<double> v = coupled_leaf_vector(V{0.5, -1.0, 0.2}, s.d, s.c, 1.0);
  expect_direction(v);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], x[i] / std::sqrt(n), 1e-14) << i;
  // Too few coupling sums: the diagonal direction, never reading past the end of D.
  EXPECT_EQ(coupled_leaf_vector(V{1, -1}, d, V{0, 0, 0}, 0.0),
            diagonal_leaf_vector(V{1, -1}, d, 0.0));
  const std::vector<double> short_d = coupled_leaf_vector(V{1, -1, 0}, V{1.0}, c0, 1.0);
  EXPECT_EQ(short_d, diagonal_leaf_vector(V{1, -1, 0}, V{1.0, 0.0, 0.0}, 1.0));
}

}  // namespace
}  // namespace orvane
