// Split vetting: the penalty, prior and significance rules, the hashed checks and the gain
// prior table.
#include "grow/node/split_vetting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "split/kinds/node_search.h"
#include "split/scan/feature_scan.h"
#include "testing/grow_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using grow_test::all_rows;
using grow_test::matrix_from_codes;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SplitCandidate numeric(uint64_t feature, uint64_t bin, double gain) {
  SplitCandidate c;
  c.feature = feature;
  c.threshold_bin = bin;
  c.gain = gain;
  return c;
}

SplitCandidate of_kind(char kind) {
  SplitCandidate c = numeric(0, 0, 1.0);
  c.is_categorical = kind == 'c';
  c.is_oblique = kind == 'o';
  c.is_cat_pair = kind == 'p';
  return c;
}

TEST(SplitVettingTest, ComplexityPenalty) {
  // A balanced numeric split at depth 0 of 2 holding half the root's hessian:
  // (1 + 1.5 d^2) (0.5 ln 100 + 0.35 ln 4) 0.02 / sqrt(0.5) with d = 0.5.
  const SplitCandidate num = of_kind('n');
  EXPECT_NEAR(split_complexity_penalty({0, 2, 100, 4, 50.0, 100.0, 25.0, 25.0}, num, 0.0),
              0.10841951360510262, 1e-15);
  // A deep, unbalanced categorical split with a weak prior pays the imbalance factor and the
  // depth term, softened a little by the prior.
  const SplitCandidate cat = of_kind('c');
  EXPECT_NEAR(split_complexity_penalty({3, 5, 50, 3, 10.0, 100.0, 1.0, 9.0}, cat, 0.1),
              0.5902052849478016, 1e-14);
  // A strong prior (>= 0.15) drops the depth term and softens by 1 / (1 + 0.22 s), s <= 4.
  const double strong = split_complexity_penalty({3, 5, 50, 3, 10.0, 100.0, 1.0, 9.0}, cat, 9.0);
  EXPECT_NEAR(strong, 0.45696197061867666 / (1.0 + 0.22 * 4.0), 1e-14);
  // No base without max_depth, with fewer than 3 rows or without hessian.
  EXPECT_EQ(split_complexity_penalty({0, 0, 100, 4, 50.0, 100.0, 25.0, 25.0}, num, 0.0), 0.0);
  EXPECT_EQ(split_complexity_penalty({0, 2, 2, 4, 50.0, 100.0, 25.0, 25.0}, num, 0.0), 0.0);
  EXPECT_TRUE(std::isnan(split_complexity_penalty({0, 2, 2, 4, 50.0, 100.0, 0.0, 50.0}, num, 0.0)));
  // An empty side makes the penalty infinite.
  EXPECT_EQ(split_complexity_penalty({0, 2, 100, 4, 50.0, 100.0, 0.0, 50.0}, num, 0.0), kInf);
  // Freer kinds pay more, in the order numeric < categorical < oblique < pair.
  double last = 0.0;
  for (const char k : {'n', 'c', 'o', 'p'}) {
    const double pen =
        split_complexity_penalty({1, 4, 200, 5, 40.0, 100.0, 20.0, 20.0}, of_kind(k), 0.0);
    EXPECT_GT(pen, last) << k;
    last = pen;
  }
}

TEST(SplitVettingTest, KindPrior) {
  // A perfectly balanced numeric root split with max_depth 1.
  EXPECT_DOUBLE_EQ(split_kind_prior({0, 1, 0, 0, 100.0, 100.0, 50.0, 50.0}, of_kind('n')), 0.2725);
  // Deep, tiny and lopsided pair splits hit the cap; an empty node counts as unbalanced.
  EXPECT_EQ(split_kind_prior({9, 3, 0, 0, 1e-6, 100.0, 1e-12, 1e-6}, of_kind('p')), 0.6);
  EXPECT_EQ(split_kind_prior({0, 0, 0, 0, 100.0, 100.0, 50.0, 50.0}, of_kind('n')), 0.25 + 0.0225);
  struct Case {
    char kind;
    double base;
  } cases[] = {{'n', 0.0225}, {'c', 0.0525}, {'o', 0.0825}, {'p', 0.11249999999999999}};
  for (const Case& c : cases) {
    // A balanced root split at depth 0 of a deep tree: only the depth term and the base remain.
    EXPECT_DOUBLE_EQ(split_kind_prior({0, 4, 0, 0, 8.0, 8.0, 4.0, 4.0}, of_kind(c.kind)),
                     0.25 * 0.25 + c.base)
        << c.kind;
  }
  for (uint64_t depth = 0; depth < 8; ++depth) {
    const double w = split_kind_prior({depth, 3, 0, 0, 1.0, 1e9, 0.5, 0.5}, of_kind('p'));
    EXPECT_GE(w, 0.0);
    EXPECT_LE(w, 0.6);
  }
}

SideStats side(double g, double h, double q, double c) { return {g, h, q, c}; }

TEST(SplitVettingTest, SignificanceFactor) {
  const SideStats node = side(0.0, 20.0, 20.0, 20.0);
  const SideStats left = side(-10.0, 10.0, 10.0, 10.0);
  const SideStats right = side(10.0, 10.0, 10.0, 10.0);
  // Every row of a side has the same gradient: no standard error, full weight on both sides;
  // the node's own term is 0, so the factor is 1.
  EXPECT_EQ(gain_significance_factor(node, left, right, 1.0, 0.0, 1.0, 1.0), 1.0);

  // Sides whose mean gradients are small against their spread shrink the gain.
  const SideStats noisy_node = side(0.0, 20.0, 2000.0, 20.0);
  const SideStats noisy_left = side(-10.0, 10.0, 1000.0, 10.0);
  const SideStats noisy_right = side(10.0, 10.0, 1000.0, 10.0);
  const auto shrunk =
      gain_significance_factor(noisy_node, noisy_left, noisy_right, 1.0, 0.0, 1.0, 1.0);
  ASSERT_TRUE(shrunk.has_value());
  // Each side: mean -1 or 1, squared standard error (100 - 1) / 10, so rho = 1 / 10.9 and the
  // weight 1 - (1 - rho)^2; the node's mean is 0 and its term is 0 anyway.
  const double rho = 1.0 / 10.9;
  EXPECT_NEAR(*shrunk, 2.0 * rho - rho * rho, 1e-15);
  // A larger power shrinks harder.
  EXPECT_LT(*gain_significance_factor(noisy_node, noisy_left, noisy_right, 1.0, 0.0, 1.0, 2.0),
            *shrunk);

  struct None {
    const char* why;
    SideStats node, left, right;
    double m, power;
  } nones[] = {
      {"fewer than 8 rows", side(0, 20, 20, 7), left, right, 1.0, 1.0},
      {"power 0", node, left, right, 1.0, 0.0},
      {"empty left", node, side(-10, 10, 10, 0), right, 1.0, 1.0},
      {"light right", node, left, side(10, 0.5, 10, 10), 1.0, 1.0},
      {"no gain", side(0, 20, 20, 20), side(0, 10, 10, 10), side(0, 10, 10, 10), 1.0, 1.0},
      {"non-finite gain", node, side(kInf, 10, 10, 10), right, 1.0, 1.0},
  };
  for (const None& c : nones) {
    EXPECT_FALSE(gain_significance_factor(c.node, c.left, c.right, 1.0, 0.0, c.m, c.power))
        << c.why;
  }
}

TEST(SplitVettingTest, GainPriorTable) {
  GainPriorTable empty;
  // d = log1p(g / pen) capped at 4; an absent feature is added only when d > 0.
  const GainPriorTable one = update_gain_prior_table(empty, 7, 2.0, 1.0);
  ASSERT_EQ(one.entries.size(), 1u);
  EXPECT_EQ(one.entries[0].feature, 7u);
  EXPECT_NEAR(one.entries[0].strength, std::log1p(2.0 / (1.0 + 1e-12)), 1e-15);
  EXPECT_TRUE(update_gain_prior_table(empty, 7, 0.0, 1.0).entries.empty());
  EXPECT_TRUE(update_gain_prior_table(empty, 7, 5.0, 0.0).entries.empty());
  EXPECT_EQ(update_gain_prior_table(empty, 7, 1e300, 1e-300).entries[0].strength, 4.0);
  // An existing entry blends 0.35 d + 0.65 old, and decays by 0.65 when d = 0.
  const GainPriorTable decayed = update_gain_prior_table(one, 7, -1.0, 1.0);
  EXPECT_EQ(decayed.entries[0].strength, 0.65 * one.entries[0].strength);
  const GainPriorTable two = update_gain_prior_table(one, 3, 1e300, 1e-300);
  ASSERT_EQ(two.entries.size(), 2u);
  EXPECT_EQ(two.entries[1].feature, 3u);
  EXPECT_EQ(gain_prior_strength(two, 3), 4.0);
  EXPECT_EQ(gain_prior_strength(two, 5), 0.0);
  // Lookups and updates take the first entry of a feature.
  GainPriorTable dup;
  dup.entries = {{4, 1.0}, {4, 3.0}};
  EXPECT_EQ(gain_prior_strength(dup, 4), 1.0);
  EXPECT_EQ(update_gain_prior_table(dup, 4, -1.0, 1.0).entries[1].strength, 3.0);
  // The input table is not changed.
  EXPECT_EQ(one.entries.size(), 1u);
}

// A node of n rows on one numeric feature whose codes are the row index modulo 10 and whose
// gradients come from `grad_of(row)`.
struct VetFixture {
  BinnedData data;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  std::vector<uint64_t> features = {0};
  SplitVetInputs in;

  template <class F>
  VetFixture(std::size_t n, F grad_of, double pessimism = 0.0) {
    std::vector<uint16_t> codes(n);
    for (std::size_t r = 0; r < n; ++r) codes[r] = static_cast<uint16_t>(r % 10);
    data = matrix_from_codes({codes});
    data.split_pessimism = pessimism;
    rows = all_rows(n);
    for (std::size_t r = 0; r < n; ++r) {
      grad.push_back(grad_of(r));
      hess.push_back(1.0);
    }
    in.data = &data;
    in.grad = grad;
    in.hess = hess;
    in.rows = rows;
    for (const double g : grad) in.grad_sum += g;
    in.hess_sum = static_cast<double>(n);
    in.root_hess_sum = in.hess_sum;
    in.min_child_weight = 1.0;
    in.max_depth = 6;
    in.features = features;
    in.seed = 17;
    in.node = 0;
  }
};

TEST(SplitVettingTest, HashedNullGain) {
  Rng rng(5);
  std::vector<double> noise(400);
  for (double& g : noise) g = rng.next_f64() - 0.5;
  VetFixture f(400, [&](std::size_t r) { return noise[r]; });
  const double null_gain = hashed_null_gain(f.in);
  EXPECT_GT(null_gain, 0.0);
  EXPECT_EQ(hashed_null_gain(f.in), null_gain);  // stateless
  // Another node draws other groupings.
  f.in.node = 5;
  EXPECT_NE(hashed_null_gain(f.in), null_gain);
  // No grouping can leave both sides above a child weight of more than half the node.
  f.in.min_child_weight = 201.0;
  EXPECT_EQ(hashed_null_gain(f.in), 0.0);
}

// The hashed half of a row in the consistency check.
int consistency_half(uint32_t row, uint64_t seed, uint64_t node, uint64_t depth) {
  const uint64_t h0 = (depth * 0x94D049BB133111EBull) ^ seed ^ (node * 0xD2B74407B1CE6E93ull);
  const uint64_t t = static_cast<uint64_t>(row) * 0xD6E8FD9D50D51735ull + h0;
  return static_cast<int>((t ^ (t >> 32)) & 1u);
}

TEST(SplitVettingTest, HashedConsistency) {
  // Codes 0-4 go left. Rows on the left have gradient -1, on the right +1: both halves agree.
  const SplitCandidate c = numeric(0, 4, 10.0);
  VetFixture agree(
      200, [](std::size_t r) { return r % 10 <= 4 ? -1.0 : 1.0; }, 0.1);
  const double agreed = hashed_split_consistency_gain(agree.in, c, 10.0, ConsistencyCheck::kApply);
  EXPECT_GT(agreed, 9.9);  // the halves' leaf-value gaps differ only by their row counts
  EXPECT_LE(agreed, 10.0);
  // Halves that disagree in sign lose min(2P + 0.2, 0.45) of the gain.
  VetFixture disagree(
      200,
      [](std::size_t r) {
        const double sign = consistency_half(static_cast<uint32_t>(r), 17, 0, 0) == 0 ? 1.0 : -1.0;
        return (r % 10 <= 4 ? -1.0 : 1.0) * sign;
      },
      0.1);
  EXPECT_DOUBLE_EQ(hashed_split_consistency_gain(disagree.in, c, 10.0, ConsistencyCheck::kApply),
                   10.0 * (1.0 - 0.4));
  disagree.data.split_pessimism = 0.3;
  EXPECT_DOUBLE_EQ(hashed_split_consistency_gain(disagree.in, c, 10.0, ConsistencyCheck::kApply),
                   10.0 * (1.0 - 0.45));
  // Unchanged without the flag, without pessimism, below 64 rows or for a gain <= 0.
  EXPECT_EQ(hashed_split_consistency_gain(disagree.in, c, 10.0, ConsistencyCheck::kSkip), 10.0);
  EXPECT_EQ(hashed_split_consistency_gain(disagree.in, c, -2.0, ConsistencyCheck::kApply), -2.0);
  disagree.data.split_pessimism = 0.0;
  EXPECT_EQ(hashed_split_consistency_gain(disagree.in, c, 10.0, ConsistencyCheck::kApply), 10.0);
  VetFixture small(
      63, [](std::size_t r) { return r % 2 ? 1.0 : -1.0; }, 0.1);
  EXPECT_EQ(hashed_split_consistency_gain(small.in, c, 10.0, ConsistencyCheck::kApply), 10.0);
}

// Noise gradients over the VetFixture's node.
std::vector<double> noise(std::size_t n, uint64_t seed) {
  Rng rng(seed);
  std::vector<double> g(n);
  for (double& x : g) x = rng.next_f64() - 0.5;
  return g;
}

TEST(SplitVettingTest, CandidateWithoutGain) {
  VetFixture f(
      100, [](std::size_t r) { return r % 2 ? 1.0 : -1.0; }, 0.3);
  f.data.signal_gate = 2.0;
  for (const bool strict : {false, true}) {
    f.in.strict = strict;
    for (const double g : {-kInf, kInf, kNaN}) {
      EXPECT_EQ(vet_split_candidate(f.in, numeric(0, 4, g)), -kInf) << strict << " " << g;
    }
  }
}

TEST(SplitVettingTest, DefaultSettingsKeepTheGain) {
  // Without split_pessimism, leaf_var_shrink and signal_gate the relaxed mode is the identity,
  // whatever the candidate: balanced or lopsided, with or without its own left sums.
  const std::vector<double> g = noise(300, 9);
  VetFixture f(300, [&](std::size_t r) { return g[r]; });
  SplitCandidate cat = numeric(0, 0, 0.75);
  cat.is_categorical = true;
  cat.left_mask = {0b11};
  SplitCandidate summed = numeric(0, 4, 3.5);
  summed.left_grad_sum = 1.0;
  summed.left_hess_sum = 150.0;
  for (const SplitCandidate& c : {numeric(0, 4, 3.5), numeric(0, 0, 1e-9), numeric(0, 9, 2.0),
                                  numeric(0, 4, -1.0), cat, summed}) {
    for (const uint64_t depth : {0, 1, 4}) {
      f.in.depth = depth;
      EXPECT_EQ(vet_split_candidate(f.in, c), c.gain) << c.gain << " at depth " << depth;
    }
  }
}

TEST(SplitVettingTest, StrictModeRejectsLightSides) {
  VetFixture f(200, [](std::size_t r) { return r % 10 <= 4 ? -1.0 : 1.0; });
  f.in.strict = true;
  SplitCandidate c = numeric(0, 4, 1000.0);
  c.left_hess_sum = 0.5;  // below the child weight of 1
  EXPECT_EQ(vet_split_candidate(f.in, c), -kInf);
  c.left_hess_sum = 199.5;  // the right side is the light one
  EXPECT_EQ(vet_split_candidate(f.in, c), -kInf);
  c.left_hess_sum = kNaN;  // from the rows: 100 and 100
  EXPECT_GT(vet_split_candidate(f.in, c), 0.0);
}

TEST(SplitVettingTest, StrictModeCrossFitsWithoutPessimism) {
  // Without split_pessimism the consistency step leaves the gain alone, but the half-sample
  // step still runs below depth 1: a split claimed on noise is pulled toward its cross-fitted
  // gain.
  const std::vector<double> g = noise(200, 4);
  VetFixture f(200, [&](std::size_t r) { return g[r]; });
  f.in.strict = true;
  f.in.depth = 2;
  const SplitCandidate c = numeric(0, 4, 5.0);
  const double left = 100.0, right = 100.0;
  const double pen =
      split_complexity_penalty({2, f.in.max_depth, 200, 1, 200.0, 200.0, left, right}, c, 0.0);
  VetScratch scratch;
  const auto [ok, h] = half_sample_stability_gain(f.in, c, scratch);
  ASSERT_TRUE(ok);
  const double w = split_kind_prior({2, f.in.max_depth, 0, 0, 200.0, 200.0, left, right}, c);
  const double r = 5.0 - pen;
  const double expected = std::fmin(r, (h - pen) * w + r * (1.0 - w));
  EXPECT_LT(expected, r);
  EXPECT_EQ(vet_split_candidate(f.in, c, &scratch), expected);
  EXPECT_EQ(vet_split_candidate(f.in, c), expected);  // with or without the caller's buffers
  // A balanced numeric split at the top is not cross-fitted: only the penalty applies.
  f.in.depth = 0;
  const double pen0 =
      split_complexity_penalty({0, f.in.max_depth, 200, 1, 200.0, 200.0, left, right}, c, 0.0);
  EXPECT_EQ(vet_split_candidate(f.in, c), 5.0 - pen0);
}

TEST(SplitVettingTest, NullGainRemovesAtMostFourFifths) {
  // All rows go left (the right side is empty), so after the null-gain step the relaxed mode
  // goes straight to the result: a small claimed gain under heavy pessimism keeps 20 % of it.
  const std::vector<double> g = noise(400, 2);
  VetFixture f(
      400, [&](std::size_t r) { return g[r]; }, 1.0);
  const double g0 = 1e-3;
  ASSERT_GT(0.6 * hashed_null_gain(f.in), 0.8 * g0);
  EXPECT_EQ(vet_split_candidate(f.in, numeric(0, 100, g0)), g0 - 0.8 * g0);
}

TEST(SplitVettingTest, SignalGateOnlyRejects) {
  // A real signal passes the permutation test with its vetted gain untouched; a gain no larger
  // than what shuffled gradients reach is rejected.
  const std::vector<double> g = noise(400, 6);
  VetFixture f(400, [&](std::size_t r) { return g[r] + (r % 10 <= 4 ? -1.0 : 1.0); });
  std::vector<double> scratch_g(10), scratch_h(10);
  SplitSettings settings;
  settings.min_child_weight = 1.0;
  const SplitCandidate best =
      find_best_split_from_rows(f.in, settings, f.features, scratch_g, scratch_h);
  ASSERT_TRUE(std::isfinite(best.gain));
  for (const bool strict : {false, true}) {
    f.in.strict = strict;
    f.data.signal_gate = 0.0;
    const double ungated = vet_split_candidate(f.in, best);
    f.data.signal_gate = 1.0;
    EXPECT_EQ(vet_split_candidate(f.in, best), ungated) << strict;
  }
  // In the relaxed mode without pessimism a tiny claimed gain survives everything but the gate.
  f.in.strict = false;
  SplitCandidate weak = best;
  weak.gain = 1e-6;
  f.data.signal_gate = 0.0;
  EXPECT_EQ(vet_split_candidate(f.in, weak), 1e-6);
  f.data.signal_gate = 1.0;
  EXPECT_EQ(vet_split_candidate(f.in, weak), -kInf);
}

// The null gain the signal gate compares with, worked out the long way: the node's gradients
// shuffled among its rows by the generator of the node, the whole audited row search on them,
// and its gain when finite and positive, else 0.
double null_gain_by_search(const SplitVetInputs& in) {
  const uint64_t s =
      (in.node * 0x517CC1B727220A95ull) ^ (in.depth * 0x2545F4914F6CDD1Dull) ^ in.seed;
  std::vector<double> shuffled;
  for (const uint32_t r : in.rows) shuffled.push_back(in.grad[r]);
  Rng rng(s);
  rng.shuffle(std::span<double>(shuffled));
  std::vector<double> permuted(in.grad.begin(), in.grad.end());
  for (std::size_t i = 0; i < in.rows.size(); ++i) permuted[in.rows[i]] = shuffled[i];
  NodeRows node = in;
  node.grad = permuted;
  SplitSettings settings;
  settings.lambda = in.lambda;
  settings.l1 = in.l1;
  settings.min_child_weight = in.min_child_weight;
  settings.seed = s;
  std::vector<double> sg(256), sh(256);
  const double gain = find_best_split_from_rows(node, settings, in.features, sg, sh).gain;
  return std::isfinite(gain) && gain > 0.0 ? gain : 0.0;
}

TEST(SplitVettingTest, SignalGateRejectsExactlyBelowTheShuffledSearchsGain) {
  // Claimed gains just below and just above sigma times the null gain, on nodes whose shuffled
  // search runs on one thread or on the pool, with and without the audit of its splits (which
  // lowers the null gain), on one feature or on several, small and large nodes; the shuffled
  // search feature by feature or from the row-major codes, and formed before the split is known
  // (as a grower forms it beside its search) or not.
  struct Case {
    const char* name;
    std::size_t rows;
    double pessimism;
    std::size_t features;
    double sigma;
  };
  const std::vector<Case> cases = {
      {"one feature", 400, 0.0, 1, 1.0},
      {"one feature, audited", 400, 0.3, 1, 1.0},
      {"several features, serial", 600, 0.3, 5, 1.0},
      {"several features on the pool", 4000, 0.3, 5, 1.0},
      {"several features on the pool, unaudited", 4000, 0.0, 5, 0.5},
      {"weak gate", 3000, 0.1, 4, 0.2},
      // The shuffle drawn beside the other checks, the shuffled pairs filled on the pool.
      {"large node", 20000, 0.0, 4, 1.0},
      {"large node, audited", 20000, 0.02, 4, 0.5},
  };
  for (const Case& c : cases) {
    Rng rng(c.rows + c.features);
    std::vector<std::vector<uint16_t>> codes(c.features, std::vector<uint16_t>(c.rows));
    for (auto& column : codes) {
      for (uint16_t& code : column) code = static_cast<uint16_t>(rng.uniform_below(10));
    }
    const std::vector<double> g = noise(c.rows, c.rows);
    VetFixture f(
        c.rows, [&](std::size_t r) { return g[r]; }, c.pessimism);
    f.data = matrix_from_codes(codes);
    f.data.split_pessimism = c.pessimism;
    f.features.resize(c.features);
    for (std::size_t k = 0; k < c.features; ++k) f.features[k] = k;
    f.in.data = &f.data;
    f.in.features = f.features;
    f.in.node = 3;
    f.in.depth = 2;
    const double null_gain = null_gain_by_search(f.in);
    ASSERT_GT(null_gain, 0.0) << c.name;
    const double bar = c.sigma * null_gain;
    for (const double g0 : {std::nextafter(bar, 0.0), bar, 1.5 * bar}) {
      const SplitCandidate claimed = numeric(0, 4, g0);
      f.data.signal_gate = 0.0;
      const double ungated = vet_split_candidate(f.in, claimed);
      if (!(ungated > 0.0)) continue;  // the gate only looks at splits the rest lets through
      f.data.signal_gate = c.sigma;
      const double want = g0 < bar ? -kInf : ungated;
      for (const bool row_major : {false, true}) {
        if (row_major) ensure_row_major_bins(f.data);
        testing_util::for_each_thread_count([&] {
          const std::string where = std::string(c.name) + (row_major ? ", row-major" : "") +
                                    ", claimed " + std::to_string(g0) + " against " +
                                    std::to_string(bar);
          EXPECT_EQ(vet_split_candidate(f.in, claimed), want) << where;
          VetScratch scratch;
          VetAhead formed;
          form_vet_ahead(f.in, scratch, formed);
          form_vet_candidate_ahead(f.in, claimed, formed);
          EXPECT_EQ(vet_split_candidate(f.in, claimed, &scratch, &formed), want)
              << where << ", formed ahead";
        });
      }
      f.data = matrix_from_codes(codes);
      f.data.split_pessimism = c.pessimism;
    }
  }
}

// The relaxed checks and the signal gate on few-level columns, where the checks' sums come from
// one pass over the rows and the permutation test's histograms from one pass over the row-major
// codes, against the separate passes: those a pool of several threads forms ahead for a node of
// 32,768 rows or more, and the per-feature passes of a matrix without its row-major copy. Eight
// two-bin columns (more than one pass keeps in registers), a 15-level and a 53-level column;
// gradients with exact zeros of both signs; every row or nine in ten; depths whose checks read
// all three passes or only the null gain first; claimed gains from the scan's down to noise. And
// the same with the work that reads no candidate (the shuffle, the null scans, the null gain)
// formed before the split is known, as a grower does beside its search (and the passes that read
// the split beside that, once it is known), on any thread count and in both modes.
TEST(SplitVettingTest, OnePassChecksAndSharedNullScansKeepTheGains) {
  const std::size_t n = 40000;
  Rng rng(23);
  std::vector<std::vector<uint16_t>> codes(10, std::vector<uint16_t>(n));
  for (std::size_t f = 0; f < 10; ++f) {
    const uint32_t levels = f < 8 ? 2 : (f == 8 ? 15 : 53);
    for (uint16_t& code : codes[f]) code = static_cast<uint16_t>(rng.uniform_below(levels));
  }
  std::vector<double> grad(n), hess(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double signal = (codes[0][r] == 1 ? 0.4 : -0.3) + 0.05 * codes[8][r];
    grad[r] = r % 97 == 0 ? (r % 2 == 0 ? 0.0 : -0.0) : signal + rng.next_f64() - 0.5;
    hess[r] = 0.1 + 0.2 * rng.next_f64();
  }
  BinnedData plain = matrix_from_codes(codes);
  plain.split_pessimism = 0.5;
  plain.signal_gate = 1.0;
  BinnedData row_major = plain;
  ensure_row_major_bins(row_major);
  ASSERT_TRUE(has_row_major_bins8(row_major));
  std::vector<uint32_t> most;
  for (uint32_t r = 0; r < n; ++r) {
    if (rng.next_f64() < 0.9) most.push_back(r);
  }
  const std::vector<uint64_t> features = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const std::vector<uint32_t>& rows : {all_rows(n), most}) {
    for (const uint64_t depth : {0, 1, 3}) {
      for (const SplitCandidate& c : {numeric(0, 0, 1.0), numeric(8, 1, 1.0)}) {
        SplitVetInputs in;
        in.data = &plain;
        in.grad = grad;
        in.hess = hess;
        in.rows = rows;
        for (const uint32_t r : rows) in.grad_sum += grad[r], in.hess_sum += hess[r];
        in.root_hess_sum = in.hess_sum;
        in.min_child_weight = 1.0;
        in.max_depth = 6;
        in.depth = depth;
        in.features = features;
        in.seed = 17;
        in.node = 5 + depth;
        std::vector<double> sg(64), sh(64);
        SplitSettings settings;
        const double scanned = scan_feature_from_rows(in, c.feature, sg, sh, settings, 0).gain;
        for (const double g0 : {scanned, 0.2 * scanned, 0.01 * scanned}) {
          SplitCandidate claimed = c;
          claimed.gain = g0;
          for (const bool strict : {false, true}) {
            in.strict = strict;
            SplitVetInputs ahead = in;
            double want = 0.0;
            auto vet_ahead = [&] { want = vet_split_candidate(ahead, claimed); };
            testing_util::run_on_thread_count(4, vet_ahead);
            testing_util::for_each_thread_count([&] {
              const std::string where = std::to_string(rows.size()) + " rows, depth " +
                                        std::to_string(depth) + ", feature " +
                                        std::to_string(c.feature) + ", claimed " +
                                        std::to_string(g0) + (strict ? ", strict" : "");
              in.data = &row_major;
              const double got = vet_split_candidate(in, claimed);
              EXPECT_TRUE(testing_util::same_bits(got, want)) << where << ": " << got;
              for (const BinnedData* data : {&plain, &row_major}) {
                in.data = data;
                VetScratch scratch;
                VetAhead formed;
                parallel_join([&] { form_vet_candidate_ahead(in, claimed, formed); },
                              [&] { form_vet_ahead(in, scratch, formed); });
                const double got_ahead = vet_split_candidate(in, claimed, &scratch, &formed);
                EXPECT_TRUE(testing_util::same_bits(got_ahead, want))
                    << where << (data == &plain ? "" : ", row-major")
                    << ", formed ahead: " << got_ahead;
              }
            });
            in.data = &plain;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane
