#include "grow/leaves/leaf_refit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/rng.h"
#include "platform/status.h"
#include "testing/grow_test_util.h"
#include "testing/leaf_trees_fixture.h"

namespace orvane {
namespace {

using grow_test::all_rows;
using grow_test::four_leaf_of;
using grow_test::four_leaf_tree;
using grow_test::matrix_from_codes;
using grow_test::one_split_tree;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Rows : grow_test::LeafRows {
  BinnedData matrix() const { return matrix_from_codes({codes}); }
};

double d_of(double h, double k, double lambda) { return h + lambda * std::max(10.0 / k, 1.0); }

// A robust estimate as the refit stores it: kept between 0 and the Newton step of all the
// leaf's rows, and that Newton step when the two point different ways.
double damped(double robust, const std::vector<double>& g, const std::vector<double>& h,
              double lambda) {
  double gs = 0.0, hs = 0.0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    gs += g[i];
    hs += h[i];
  }
  const double newton = -gs / d_of(hs, static_cast<double>(g.size()), lambda);
  if (!(robust * newton > 0.0)) return newton;
  return newton > 0.0 ? std::min(robust, newton) : std::max(robust, newton);
}

TEST(LeafRefitTest, BlendedRefitScalesLambdaBelowTenRowsAndSoftThresholds) {
  Rows r;
  r.add(0, -1.5, 0.5, 4);   // leaf 1: 4 rows, G = -6, H = 2
  r.add(2, 0.25, 1.0, 12);  // leaf 2: 12 rows, G = 3, H = 12
  const BinnedData b = r.matrix();
  const double lambda = 2.0;
  struct Case {
    double l1, prior;
    double left, right;
  };
  const Case cases[] = {
      {0.0, 0.0, 6.0 / (2.0 + 2.5 * lambda), -3.0 / (12.0 + lambda)},
      {1.0, 0.0, 5.0 / (2.0 + 2.5 * lambda), -2.0 / (12.0 + lambda)},
      // Blend toward the old values 0.5 and -0.5 by n / (b + n).
      {0.0, 4.0, 0.5 * (6.0 / 7.0) + 0.5 * 0.5, 0.75 * (-3.0 / 14.0) + 0.25 * -0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("l1 " + std::to_string(c.l1) + " prior " + std::to_string(c.prior));
    DecisionTree t = one_split_tree();
    t.values = {9.0, 0.5, -0.5};
    refit_leaves_blended(t, b, {r.g, r.h, all_rows(r.codes.size())}, lambda, c.prior, c.l1);
    EXPECT_DOUBLE_EQ(t.values[1], c.left);
    EXPECT_DOUBLE_EQ(t.values[2], c.right);
    EXPECT_EQ(t.values[0], 9.0);  // inner nodes keep their value
    EXPECT_EQ(t.node_h_sum[1], 2.0);
    EXPECT_EQ(t.node_count[1], 4u);
    EXPECT_EQ(t.node_count[2], 12u);
  }
}

// Every estimator, the plain fallbacks included.
struct Estimator {
  const char* name;
  RobustLeafSettings s;
};
const Estimator kEstimators[] = {
    {"plain", {}},
    {"tau blend", {.tau = 3.0}},
    {"mad clip", {.mad_clip = 2.0}},
    {"median", {.median = true}},
    {"median blend", {.median_blend = 0.4}},
    {"adaptive", {.adaptive_kappa = 1.5}},
    {"trimmed", {.trim_pct = 0.2}},
    {"negative kappa", {.tau = 1.0, .adaptive_kappa = -1.0}},
};

TEST(LeafRefitTest, LeavesWithoutUsableRowsKeepEverythingUnderEveryEstimator) {
  Rows r;
  Rng rng(5);
  for (int i = 0; i < 30; ++i) r.add(static_cast<uint16_t>(i % 2), rng.next_f64() - 0.5, 0.7);
  r.add(2, 0.3, 0.0, 3);  // leaf 5: rows but no hessian
  r.add(3, 0.1, 1.0);     // leaf 6 is only reached by a row not listed
  const BinnedData b = r.matrix();
  std::vector<uint32_t> rows = all_rows(r.codes.size() - 1);
  for (const Estimator& e : kEstimators) {
    SCOPED_TRACE(e.name);
    DecisionTree t = four_leaf_tree();
    t.values = {0, 0, 0, 0.1, 0.2, 0.3, 0.4};
    t.node_h_sum = {0, 0, 0, 1.5, 2.5, 3.5, 4.5};
    t.node_count = {0, 0, 0, 1, 2, 3, 4};
    refit_leaves_robust(t, b, {r.g, r.h, rows}, 1.0, e.s);
    for (const std::size_t leaf : {5u, 6u}) {
      EXPECT_EQ(t.values[leaf], leaf == 5 ? 0.3 : 0.4);
      EXPECT_EQ(t.node_h_sum[leaf], leaf == 5 ? 3.5 : 4.5);
      EXPECT_EQ(t.node_count[leaf], leaf == 5 ? 3u : 4u);
    }
    EXPECT_NE(t.values[3], 0.1);  // a reached leaf is refit
    EXPECT_EQ(t.node_count[3], 15u);
  }
}

TEST(LeafRefitTest, MedianEstimatorsBelowEightRowsReduceToTheMean) {
  Rows r;
  const double g[] = {-1.0, 0.5, -2.0, 0.25, -0.75, 1.0, -0.5};
  const double h[] = {1.0, 0.5, 2.0, 0.25, 1.5, 1.0, 0.0};  // the last row has no hessian
  for (int i = 0; i < 7; ++i) r.add(0, g[i], h[i]);
  const BinnedData b = r.matrix();
  const double lambda = 0.5;
  const double gs = -1.0 + 0.5 - 2.0 + 0.25 - 0.75 + 1.0, hs = 6.25;
  const double expected = -gs / d_of(hs, 6.0, lambda);  // H mu / D = -G / D: same here
  for (const RobustLeafSettings s :
       {RobustLeafSettings{.mad_clip = 1.0}, RobustLeafSettings{.adaptive_kappa = 0.5}}) {
    DecisionTree t = one_split_tree();
    refit_leaves_robust(t, b, {r.g, r.h, all_rows(7)}, lambda, s);
    EXPECT_DOUBLE_EQ(t.values[1], expected);
    EXPECT_EQ(t.node_h_sum[1], hs);
    EXPECT_EQ(t.node_count[1], 7u);  // every row of the leaf is counted
  }
}

TEST(LeafRefitTest, MadClipPullsOutlyingStepsToTheBand) {
  Rows r;
  for (int i = 0; i < 9; ++i) r.add(0, -static_cast<double>(i % 3), 1.0);  // steps 0, 1, 2
  r.add(0, -100.0, 1.0);                                                   // one step of 100
  const BinnedData b = r.matrix();
  DecisionTree t = one_split_tree();
  refit_leaves_robust(t, b, {r.g, r.h, all_rows(10)}, 0.0, {.mad_clip = 1.0});
  // Median 1, MAD 1, s = 1.4826: the steps clip to [1 - 1.4826, 1 + 1.4826].
  const double n = 3 * 0.0 + 3 * 1.0 + 3 * 2.0 + (1.0 + 1.4826);
  EXPECT_DOUBLE_EQ(t.values[1], n / 10.0);
}

TEST(LeafRefitTest, OptionPriorityPicksOneEstimator) {
  Rows r;
  Rng rng(9);
  for (int i = 0; i < 40; ++i) {
    r.add(static_cast<uint16_t>(i % 4), rng.next_f64() * 2.0 - 1.2, 0.2 + rng.next_f64());
  }
  const BinnedData b = r.matrix();
  auto fit = [&](const RobustLeafSettings& s) {
    DecisionTree t = four_leaf_tree();
    refit_leaves_robust(t, b, {r.g, r.h, all_rows(40)}, 0.7, s);
    return t.values;
  };
  EXPECT_EQ(fit({.median_blend = 0.3, .median = true}), fit({.median_blend = 1.0}));
  EXPECT_EQ(fit({.median_blend = 0.3, .mad_clip = 1.5, .median = true}), fit({.mad_clip = 1.5}));
  EXPECT_EQ(fit({.trim_pct = 0.3, .mad_clip = 1.5}), fit({.mad_clip = 1.5}));
  EXPECT_EQ(fit({.trim_pct = 0.3, .adaptive_kappa = 2.0}), fit({.adaptive_kappa = 2.0}));
  EXPECT_NE(fit({.mad_clip = 1.5}), fit({.median = true}));
  // kappa < 0 with a trim: the plain refit without L1, blended by tau.
  DecisionTree plain = four_leaf_tree();
  refit_leaves_blended(plain, b, {r.g, r.h, all_rows(40)}, 0.7, 2.0, 0.0);
  EXPECT_EQ(fit({.tau = 2.0, .trim_pct = 0.3, .adaptive_kappa = -1.0}), plain.values);
}

TEST(LeafRefitTest, TrimmedMeanKeepsSmallLeavesWholeAndDropsTheLargestGradients) {
  struct Case {
    int n;
    double trim;
    int kept;
  };
  const Case cases[] = {{9, 0.5, 9},  {10, 0.2, 8}, {10, 0.25, 8},
                        {11, 0.5, 6}, {12, 1.0, 1}, {12, 3.0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " trim " + std::to_string(c.trim));
    Rows r;
    // |g| grows with the row (signs alternate); hessians differ so the kept set shows in H.
    for (int i = 0; i < c.n; ++i) r.add(0, (i % 2 == 0 ? 1.0 : -1.0) * (i + 1), 1.0 + 0.1 * i);
    const BinnedData b = r.matrix();
    double gs = 0.0, hs = 0.0;
    for (int i = 0; i < c.kept; ++i) {
      gs += r.g[i];
      hs += r.h[i];
    }
    DecisionTree t = one_split_tree();
    refit_leaves_robust(t, b, {r.g, r.h, all_rows(r.codes.size())}, 1.0, {.trim_pct = c.trim});
    EXPECT_DOUBLE_EQ(t.values[1], damped(-gs / d_of(hs, c.kept, 1.0), r.g, r.h, 1.0));
    EXPECT_DOUBLE_EQ(t.node_h_sum[1], hs);
    EXPECT_EQ(t.node_count[1], static_cast<uint32_t>(c.n));
  }
}

// The weighted median by its definition: the smallest key whose cumulative weight (every entry
// with a key at most it) reaches half the total, else the largest key.
double brute_median(const std::vector<std::pair<double, double>>& entries) {
  double total = 0.0;
  for (const auto& e : entries) total += e.second;
  double best = -std::numeric_limits<double>::infinity();
  bool found = false;
  double largest = -std::numeric_limits<double>::infinity();
  for (const auto& [x, w] : entries) {
    largest = std::max(largest, x);
    double cum = 0.0;
    for (const auto& [y, v] : entries) cum += y <= x ? v : 0.0;
    if (cum >= total / 2.0 && (!found || x < best)) {
      best = x;
      found = true;
    }
  }
  return found ? best : largest;
}

TEST(LeafRefitTest, WeightedMedianAgreesWithBruteForceOnTiesAndZeroWeights) {
  Rng rng(17);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + static_cast<int>(rng.next_f64() * 25);
    std::vector<std::pair<double, double>> entries;
    Rows r;
    for (int i = 0; i < n; ++i) {
      const double key = std::floor(rng.next_f64() * 5.0);  // many ties
      const double w = rng.next_f64() < 0.3 ? 0.0 : std::floor(rng.next_f64() * 4.0);
      entries.emplace_back(key, w);
      r.add(0, -key * std::max(w, 1e-12), w);  // a step of exactly `key` where w > 0
    }
    std::vector<std::pair<double, double>> sorted = entries;
    sort_by_key_nan_last(sorted);
    const double m = weighted_median_of_sorted(sorted);
    ASSERT_EQ(m, brute_median(entries)) << "trial " << trial;

    // The pure median step of a leaf: H m / D(H, n) where H > 0.
    double hs = 0.0;
    for (const auto& e : entries) hs += e.second;
    if (!(hs > 0.0)) continue;
    const BinnedData b = r.matrix();
    DecisionTree t = one_split_tree();
    refit_leaves_robust(t, b, {r.g, r.h, all_rows(n)}, 1.0, {.median = true});
    std::vector<std::pair<double, double>> steps;
    for (std::size_t i = 0; i < r.g.size(); ++i) {
      steps.emplace_back(-r.g[i] / std::max(r.h[i], 1e-12), r.h[i]);
    }
    ASSERT_DOUBLE_EQ(t.values[1],
                     damped(hs * brute_median(steps) / d_of(hs, n, 1.0), r.g, r.h, 1.0))
        << trial;
  }
}

TEST(LeafRefitTest, RobustStepsOfALogisticLeafStayNewtonSteps) {
  // 40 of 100 rows positive at p = 0.3: every row's own step is 1/p or -1/(1-p), and the median
  // is the majority's -1/(1-p), pointing away from the leaf's Newton step. Each estimator gives
  // the Newton step (or a smaller step in its direction).
  Rows r;
  const double p = 0.3;
  r.add(0, p - 1.0, p * (1.0 - p), 40);
  r.add(0, p, p * (1.0 - p), 60);
  const BinnedData b = r.matrix();
  double gs = 0.0, hs = 0.0;
  for (std::size_t i = 0; i < r.g.size(); ++i) {
    gs += r.g[i];
    hs += r.h[i];
  }
  const double newton = -gs / (hs + 1.0);
  ASSERT_GT(newton, 0.0);
  const RobustLeafSettings settings[] = {{.median = true},
                                         {.median_blend = 0.5},
                                         {.mad_clip = 3.0},
                                         {.adaptive_kappa = 1.0},
                                         {.trim_pct = 0.1}};
  for (const RobustLeafSettings& s : settings) {
    DecisionTree t = one_split_tree();
    refit_leaves_robust(t, b, {r.g, r.h, all_rows(100)}, 1.0, s);
    EXPECT_GT(t.values[1], 0.0);
    EXPECT_LE(t.values[1], newton);
  }
  DecisionTree t = one_split_tree();
  refit_leaves_robust(t, b, {r.g, r.h, all_rows(100)}, 1.0, {.median = true});
  EXPECT_DOUBLE_EQ(t.values[1], newton);
}

TEST(LeafRefitTest, NanKeysSortAfterEveryNumberInTheirOrder) {
  std::vector<std::pair<double, double>> e = {{kNaN, 1.0}, {2.0, 2.0}, {kNaN, 3.0},
                                              {-1.0, 4.0}, {2.0, 5.0}, {kNaN, 6.0}};
  sort_by_key_nan_last(e);
  const double weights[] = {4.0, 2.0, 5.0, 1.0, 3.0, 6.0};
  for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].second, weights[i]) << i;
  EXPECT_EQ(e[0].first, -1.0);
  EXPECT_TRUE(std::isnan(e[5].first));
  // The median of the numbers is not moved by the NaN keys behind it.
  EXPECT_EQ(weighted_median_of_sorted(e), 2.0);
}

TEST(LeafRefitTest, ResidualStatsNeverEnlargeAValue) {
  Rows r;
  Rng rng(3);
  for (int i = 0; i < 60; ++i) r.add(static_cast<uint16_t>(i % 3), rng.next_f64() - 0.3, 1.0);
  r.add(3, 5.0, 1.0);  // leaf 6: a single row
  const BinnedData b = r.matrix();
  for (const double p : {0.0, -1.0, 0.5, 1.0, 3.0}) {
    DecisionTree t = four_leaf_tree();
    t.values = {1, 1, 1, 0.8, -0.6, 0.4, 0.9};
    leaf_residual_stats(t, b, r.g, all_rows(r.codes.size()), p);
    const double before[] = {0.8, -0.6, 0.4, 0.9};
    for (std::size_t leaf = 3; leaf < 6; ++leaf) {
      EXPECT_LE(std::abs(t.values[leaf]), std::abs(before[leaf - 3]));
      if (!(p > 0.0)) {
        EXPECT_EQ(t.values[leaf], before[leaf - 3]);
      }
    }
    EXPECT_EQ(t.values[6], 0.9);  // fewer than 2 rows
    EXPECT_EQ(t.values[0], 1.0);
  }
  // One leaf by hand: values 1 and 3: mean 2, V = (5 - 4) / 2 = 0.5, f = 4 / 4.5.
  Rows two;
  two.add(0, 1.0, 1.0);
  two.add(0, 3.0, 1.0);
  DecisionTree t = one_split_tree();
  t.values = {0.0, 2.0, 1.0};
  leaf_residual_stats(t, two.matrix(), two.g, all_rows(2), 2.0);
  EXPECT_DOUBLE_EQ(t.values[1], 2.0 * (4.0 / 4.5) * (4.0 / 4.5));
}

TEST(LeafRefitTest, AGivenLeafMapGivesTheWalksResult) {
  Rows r;
  Rng rng(21);
  for (int i = 0; i < 50; ++i) r.add(static_cast<uint16_t>(i % 4), rng.next_f64() - 0.5, 0.5);
  const BinnedData b = r.matrix();
  std::vector<uint32_t> leaf_of(50);
  for (std::size_t i = 0; i < 50; ++i) leaf_of[i] = four_leaf_of(r.codes[i]);
  for (const Estimator& e : kEstimators) {
    SCOPED_TRACE(e.name);
    DecisionTree walked = four_leaf_tree(), mapped = four_leaf_tree();
    refit_leaves_robust(walked, b, {r.g, r.h, all_rows(50)}, 1.0, e.s);
    refit_leaves_robust(mapped, b, {r.g, r.h, all_rows(50)}, 1.0, e.s, leaf_of);
    EXPECT_EQ(walked.values, mapped.values);
  }
}

// A chain of k splits on feature 0: node 2c splits at code c into leaf 2c + 1 (code c) and node
// 2c + 2; node 2k is the leaf of the codes from k on.
DecisionTree chain_tree(uint16_t k) {
  TreeBuilder b = tree_builder_with_capacity(2 * k + 1);
  push_leaf_node(b);
  for (uint16_t c = 0; c < k; ++c) grow_test::split(b, 2u * c, 0, c);
  return finish_tree(b);
}

// The refit over all rows with their leaves given and their gradients scaled as they are added is
// the routed refit of the scaled gradients to the bit. Gradients of very different sizes make
// any other order of a leaf's additions show in the bits. Trees of few and of many leaves, leaves
// of very different sizes, leaves no row reaches (which keep everything).
TEST(LeafRefitTest, RefitOfAllRowsIsTheRoutedRefit) {
  struct Shape {
    std::string name;
    DecisionTree tree;
    std::function<uint16_t(Rng&)> draw;         // a code
    std::function<std::size_t(uint16_t)> leaf;  // its leaf
  };
  std::vector<Shape> shapes;
  shapes.push_back({"four leaves, code 3 absent", four_leaf_tree(),
                    [](Rng& rng) { return static_cast<uint16_t>(rng.uniform_below(3)); },
                    [](uint16_t c) { return four_leaf_of(c); }});
  // Code 5 takes most rows; codes 7 and 12 never come (code 0 only in the first runs).
  shapes.push_back({"chain of 13 leaves", chain_tree(12),
                    [](Rng& rng) {
                      const uint16_t c = static_cast<uint16_t>(rng.uniform_below(14));
                      return c == 0 || c == 7 || c == 12 || c == 13 ? uint16_t{5} : c;
                    },
                    [](uint16_t c) { return c < 12 ? 2u * c + 1 : 24u; }});
  struct Case {
    double scale, lambda, prior, l1;
  };
  const Case cases[] = {{1.0, 1.0, 0.0, 0.0}, {1.0 / 0.3, 2.5, 0.0, 0.05}, {-7.0, 0.5, 3.0, 0.0}};
  for (const Shape& shape : shapes) {
    Rows r;
    Rng rng(33);
    const std::size_t n = 20000;
    for (std::size_t i = 0; i < n; ++i) {
      // Runs of one code, then scattered codes.
      const uint16_t code = i < 3000 ? static_cast<uint16_t>((i / 700) % 3) : shape.draw(rng);
      const double size = std::ldexp(1.0, static_cast<int>(rng.uniform_below(40)) - 20);
      r.add(code, (rng.next_f64() - 0.5) * size, rng.next_f64() * size);
    }
    const BinnedData b = r.matrix();
    std::vector<uint32_t> leaf_of(n);
    for (std::size_t i = 0; i < n; ++i) {
      leaf_of[i] = static_cast<uint32_t>(shape.leaf(r.codes[i]));
      ASSERT_TRUE(shape.tree.is_leaf(leaf_of[i])) << shape.name;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(shape.name + ", scale " + std::to_string(c.scale) + " l1 " +
                   std::to_string(c.l1));
      std::vector<double> scaled(n);
      for (std::size_t i = 0; i < n; ++i) scaled[i] = r.g[i] * c.scale;
      DecisionTree serial = shape.tree;
      for (std::size_t v = 0; v < serial.values.size(); ++v) serial.values[v] = 0.25 * v - 1.0;
      const DecisionTree before = serial;
      refit_leaves_blended(serial, b, {scaled, r.h, all_rows(n)}, c.lambda, c.prior, c.l1, leaf_of);
      DecisionTree t = before;
      refit_leaves_of_all_rows(t, {leaf_of, r.g, c.scale, r.h}, c.lambda, c.prior, c.l1);
      testing_util::expect_same_tree(t, serial);
    }
  }
}

// Rows that read their scaled gradient and hessian from a table by code refit their leaves as
// rows holding those values themselves, to the bit: on one pass and on the pool's grouped sums
// (from 65,536 rows on), on 1, 2 and 8 threads, with codes whose values differ in size by many
// powers of two so that any other order of a leaf's additions shows; with and without working
// memory kept from call to call (longer lists first, so that a shorter one finds stale entries).
TEST(LeafRefitTest, RowsReadingTheirValuesByCodeRefitAsRowsHoldingThem) {
  LeafSumScratch kept;
  for (const std::size_t n : {std::size_t{140000}, std::size_t{3000}, std::size_t{70000}}) {
    Rng rng(45);
    const std::size_t n_codes = 600;
    std::vector<double> code_g(n_codes), code_h(n_codes);
    for (std::size_t c = 0; c < n_codes; ++c) {
      const double size = std::ldexp(1.0, static_cast<int>(rng.uniform_below(40)) - 20);
      code_g[c] = (rng.next_f64() - 0.5) * size;
      code_h[c] = rng.next_f64() * size;
    }
    const double scale = 1.0 / 0.3;
    std::vector<double> code_values(2 * n_codes);
    for (std::size_t c = 0; c < n_codes; ++c) {
      code_values[2 * c] = code_g[c] * scale;
      code_values[2 * c + 1] = code_h[c];
    }
    std::vector<uint32_t> code(n), leaf_of(n);
    std::vector<double> g(n), h(n);
    for (std::size_t i = 0; i < n; ++i) {
      code[i] = static_cast<uint32_t>(rng.uniform_below(n_codes));
      leaf_of[i] = static_cast<uint32_t>(
          four_leaf_of(static_cast<uint16_t>(i < n / 4 ? (i / 500) % 3 : rng.uniform_below(4))));
      g[i] = code_g[code[i]];
      h[i] = code_h[code[i]];
    }
    const DecisionTree start = four_leaf_tree();
    DecisionTree held = start;
    refit_leaves_of_all_rows(held, {leaf_of, g, scale, h}, 1.5, 0.0, 0.01);
    testing_util::for_each_thread_count([&] {
      DecisionTree coded = start;
      AllRowGradients rows{leaf_of, {}, scale, {}};
      rows.row_code = code;
      rows.code_values = code_values;
      refit_leaves_of_all_rows(coded, rows, 1.5, 0.0, 0.01);
      testing_util::expect_same_tree(coded, held);
      DecisionTree again = start;
      rows.scratch = &kept;
      refit_leaves_of_all_rows(again, rows, 1.5, 0.0, 0.01);
      testing_util::expect_same_tree(again, held);
      DecisionTree own = start;
      refit_leaves_of_all_rows(own, {leaf_of, g, scale, h, &kept}, 1.5, 0.0, 0.01);
      testing_util::expect_same_tree(own, held);
    });
  }
}

// Rows whose leaf is their code's (codes of rows that every tree sends to one leaf, as the
// periodic refit's groups are) refit their leaves as rows holding their leaves and values, to
// the bit, with each leaf's count from its codes' rows: on one pass and on the pool, on 1, 2 and
// 8 threads, with codes that no row holds; a code beyond the table or a leaf beyond the tree
// stops the refit.
TEST(LeafRefitTest, RowsReadingTheirLeavesByCodeRefitAsRowsHoldingThem) {
  for (const std::size_t n : {std::size_t{3000}, std::size_t{70000}}) {
    Rng rng(46);
    const std::size_t n_codes = 700;
    std::vector<double> code_values(2 * n_codes);
    std::vector<uint8_t> code_leaf(n_codes);
    for (std::size_t c = 0; c < n_codes; ++c) {
      const double size = std::ldexp(1.0, static_cast<int>(rng.uniform_below(40)) - 20);
      code_values[2 * c] = (rng.next_f64() - 0.5) * size;
      code_values[2 * c + 1] = rng.next_f64() * size;
      code_leaf[c] = static_cast<uint8_t>(four_leaf_of(static_cast<uint16_t>(c % 4)));
    }
    std::vector<uint32_t> code(n), leaf_of(n), code_rows(n_codes, 0);
    std::vector<double> g(n), h(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Runs of one code, then codes of the first 600 scattered (the last hundred hold no row).
      code[i] = static_cast<uint32_t>(i < n / 4 ? (i / 300) % 7 : rng.uniform_below(600));
      leaf_of[i] = code_leaf[code[i]];
      g[i] = code_values[2 * code[i]];
      h[i] = code_values[2 * code[i] + 1];
      ++code_rows[code[i]];
    }
    const DecisionTree start = four_leaf_tree();
    DecisionTree held = start;
    refit_leaves_of_all_rows(held, {leaf_of, g, 1.0, h}, 0.7, 0.0, 0.0);
    testing_util::for_each_thread_count([&] {
      DecisionTree coded = start;
      AllRowGradients rows{{}, {}, 1.0, {}};
      rows.row_code = code;
      rows.code_values = code_values;
      rows.code_leaf = code_leaf;
      rows.code_rows = code_rows;
      refit_leaves_of_all_rows(coded, rows, 0.7, 0.0, 0.0);
      testing_util::expect_same_tree(coded, held);
      std::vector<uint32_t> beyond = code;
      beyond[n - 1] = static_cast<uint32_t>(n_codes);
      rows.row_code = beyond;
      EXPECT_THROW(refit_leaves_of_all_rows(coded, rows, 0.7, 0.0, 0.0), InternalFault);
      std::vector<uint8_t> outside = code_leaf;
      outside[code[n / 2]] = static_cast<uint8_t>(start.n_nodes());
      rows.row_code = code;
      rows.code_leaf = outside;
      EXPECT_THROW(refit_leaves_of_all_rows(coded, rows, 0.7, 0.0, 0.0), InternalFault);
    });
  }
}

}  // namespace
}  // namespace orvane
