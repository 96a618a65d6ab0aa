#include "boost/sampling/tree_sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/test_kit.h"

namespace orvane {
namespace {

// The honest flag of goss_round.
constexpr bool kHonest = true;
constexpr bool kNotHonest = false;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ten rows whose gradients fall with the index: rows 0 and 1 score highest.
struct GossRows {
  std::vector<double> grad = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<double> hess = std::vector<double>(10, 1.0);
};

GossSettings goss_settings(double top, double other, const char* mode = "classic") {
  GossSettings s;
  s.top_rate = top;
  s.other_rate = other;
  s.score = goss_score_of(mode);
  s.n_rounds = 10;
  return s;
}

TEST(TreeSamplingTest, GossKeepsTheTopRowsAndWeighsTheOthers) {
  GossRows rows;
  const GossRows before;
  Rng rng(5);
  const std::vector<uint32_t> sample =
      goss_sample(goss_settings(0.2, 0.1), rng, rows.grad, rows.hess);
  ASSERT_EQ(sample.size(), 3u);
  EXPECT_EQ(sample[0], 0u);
  EXPECT_EQ(sample[1], 1u);
  const uint32_t other = sample[2];
  EXPECT_GE(other, 2u);
  for (uint32_t r = 0; r < 10; ++r) {
    const double w = r == other ? 8.0 : 1.0;  // (1 - 0.2) / 0.1
    EXPECT_EQ(rows.grad[r], before.grad[r] * w) << r;
    EXPECT_EQ(rows.hess[r], before.hess[r] * w) << r;
  }
  // The other row is the entry a uniform index over the 8 remaining rows picks.
  Rng replay(5);
  EXPECT_EQ(other, 2u + replay.uniform_range(0, 8));
}

TEST(TreeSamplingTest, GossWithoutOtherRowsKeepsTheTopUnweighted) {
  GossRows rows;
  const GossRows before;
  Rng rng(5);
  EXPECT_EQ(goss_sample(goss_settings(0.3, 0.0), rng, rows.grad, rows.hess),
            (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(rows.grad, before.grad);
  EXPECT_EQ(rows.hess, before.hess);
  Rng untouched(5);
  EXPECT_EQ(rng.next_u64(), untouched.next_u64());
  // The round does not sample by gradient at all then.
  EXPECT_FALSE(goss_round(1, 0.3, 0.0, 0.0, kNotHonest));
}

TEST(TreeSamplingTest, GossRoundGate) {
  EXPECT_TRUE(goss_round(1, 0.2, 0.1, 0.0, kNotHonest));
  EXPECT_FALSE(goss_round(2, 0.2, 0.1, 0.0, kNotHonest));
  EXPECT_FALSE(goss_round(1, 0.0, 0.1, 0.0, kNotHonest));
  EXPECT_FALSE(goss_round(1, 0.2, 0.1, 0.5, kNotHonest));
  EXPECT_FALSE(goss_round(1, 0.2, 0.1, 0.0, kHonest));
}

TEST(TreeSamplingTest, GossScoresByModeWord) {
  // Row 0: |g| = 3 but g^2 / (h + lambda) = 9 / 100; row 1: |g| = 2, g^2 / (h + lambda) = 4.
  struct Case {
    const char* mode;
    double lambda;
    uint32_t top;
  };
  for (const Case& c : {Case{"classic", 0.0, 0}, Case{"Classic", 0.0, 1}, Case{"CLASSIC", kNaN, 1},
                        Case{"newton", -5.0, 1}}) {
    SCOPED_TRACE(c.mode);
    std::vector<double> grad = {3.0, 2.0, 0.0};
    std::vector<double> hess = {100.0, 1.0, 1.0};
    GossSettings s = goss_settings(0.2, 0.0, c.mode);
    s.lambda_reg = c.lambda;
    Rng rng(1);
    EXPECT_EQ(goss_sample(s, rng, grad, hess), (std::vector<uint32_t>{c.top}));
  }
}

TEST(TreeSamplingTest, GossOrdersNaNLastAndEqualScoresByRow) {
  for (std::size_t n : {6u, 40u}) {  // both sides of the insertion-sort size
    SCOPED_TRACE(n);
    std::vector<double> grad(n, 1.0);
    std::vector<double> hess(n, 1.0);
    grad[0] = kNaN;
    grad[n - 1] = 2.0;
    GossSettings s = goss_settings(0.99, 0.0);
    Rng rng(1);
    const std::vector<uint32_t> sample = goss_sample(s, rng, grad, hess);
    ASSERT_EQ(sample.size(), static_cast<std::size_t>(std::floor(0.99 * static_cast<double>(n))));
    EXPECT_EQ(sample[0], n - 1);
    for (std::size_t j = 1; j < sample.size(); ++j) EXPECT_EQ(sample[j], j) << j;
  }
}

TEST(TreeSamplingTest, GossAnnealRaisesTheTopShareEarly) {
  GossRows rows;
  GossSettings s = goss_settings(0.2, 0.0);
  s.anneal = 0.3;  // round 0 of 10: a = 0.5
  Rng rng(1);
  EXPECT_EQ(goss_sample(s, rng, rows.grad, rows.hess).size(), 5u);
  s.round = 9;  // the last round: a = 0.2
  EXPECT_EQ(goss_sample(s, rng, rows.grad, rows.hess).size(), 2u);
}

// The sample as a stable sort of the rows by score_before and a partial shuffle of the rest
// take it, written out plainly: the order of the rows, and so each draw's pick, is part of a
// fit's results.
std::vector<uint32_t> plain_goss_sample(const GossSettings& s, Rng& rng, std::vector<double>& grad,
                                        std::vector<double>& hess) {
  const std::size_t n = grad.size();
  const double lambda = std::max(s.lambda_reg, 1e-6);
  std::vector<double> score(n);
  for (std::size_t j = 0; j < n; ++j) {
    score[j] = s.score == GossScore::kClassic ? std::fabs(grad[j])
                                              : grad[j] * grad[j] / (hess[j] + lambda);
  }
  std::vector<uint32_t> order(n);
  for (std::size_t j = 0; j < n; ++j) order[j] = static_cast<uint32_t>(j);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (std::isnan(score[a]) || std::isnan(score[b])) return !std::isnan(score[a]);
    return score[a] > score[b];
  });
  double a = s.top_rate;
  if (s.anneal > 0.0) {
    a += s.anneal * (1.0 - static_cast<double>(s.round) / static_cast<double>(s.n_rounds - 1));
  }
  a = std::min(std::max(a, 0.01), 0.99);
  const double b = std::min(std::max(s.other_rate, 0.0), 0.99);
  const std::size_t top =
      std::min(n, std::max<std::size_t>(1, static_cast<std::size_t>(a * static_cast<double>(n))));
  std::vector<uint32_t> sample(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top));
  const std::size_t r = n - top;
  const std::size_t take = std::min(r, static_cast<std::size_t>(b * static_cast<double>(n)));
  for (std::size_t j = 0; j < take; ++j) {
    std::swap(order[top + j], order[top + rng.uniform_range(j, r)]);
  }
  const double w = (1.0 - a) / b;
  for (std::size_t j = 0; j < take; ++j) {
    const uint32_t row = order[top + j];
    sample.push_back(row);
    grad[row] *= w;
    hess[row] *= w;
  }
  return sample;
}

// How the scores of scored_rows vary besides their levels.
enum class Odd : uint8_t {
  kNone,
  kSprinkled,  // NaN, infinite, signed-zero and negative scores here and there
  kOutlier,    // row 0 scores far above the others, which then share the leading digits
};

// Gradients and hessians of n rows whose scores fall into `levels` values (0: all distinct).
GossRows scored_rows(std::size_t n, uint32_t levels, Odd odd, uint64_t seed) {
  GossRows rows;
  rows.grad.resize(n);
  rows.hess.assign(n, 0.25);
  Rng rng(seed);
  for (std::size_t j = 0; j < n; ++j) {
    const double u = rng.next_f64() * 4.0 - 2.0;
    rows.grad[j] = levels == 0 ? u : std::floor((u + 2.0) * levels / 4.0) - levels / 2.0;
    if (odd != Odd::kSprinkled) continue;
    const uint32_t kind = rng.uniform_below(16);
    if (kind == 0) rows.grad[j] = kNaN;
    if (kind == 1) rows.grad[j] = std::numeric_limits<double>::infinity();
    if (kind == 2) rows.grad[j] = -0.0;
    if (kind == 3 || kind == 4) rows.hess[j] = -3.0;  // h + lambda < 0: a negative score
    if (kind == 4) rows.grad[j] = 0.0;                // and -0
    if (kind == 5) rows.hess[j] = -0.5;               // h + lambda = 0: infinite, or NaN at g = 0
  }
  return rows;
}

// The sample, the weighed gradients and the generator's next draw match the plain sort and
// shuffle on every thread count: sizes across the parallel chunks, tied and distinct scores,
// NaN, infinite, signed-zero and negative scores, both score kinds, an annealed top share.
TEST(TreeSamplingTest, GossSampleMatchesThePlainSortAndShuffle) {
  struct Case {
    std::size_t n;
    uint32_t levels;
    Odd odd;
    const char* mode;
    double top, other, anneal;
  };
  constexpr Odd kNone = Odd::kNone;
  constexpr Odd kSprinkled = Odd::kSprinkled;
  const Case cases[] = {
      {0, 0, kNone, "newton", 0.2, 0.1, 0.0},
      {1, 0, kNone, "newton", 0.2, 0.1, 0.0},
      {7, 3, kSprinkled, "newton", 0.2, 0.5, 0.0},
      {40, 0, kSprinkled, "classic", 0.3, 0.2, 0.0},
      {1000, 5, kNone, "newton", 0.2, 0.1, 0.0},
      {16390, 0, kSprinkled, "newton", 0.2, 0.1, 0.0},
      {40000, 9, kSprinkled, "classic", 0.1, 0.3, 0.2},
      {70001, 0, kNone, "newton", 0.2, 0.1, 0.3},
      {90000, 40, kSprinkled, "newton", 0.2, 0.1, 0.0},
      {50000, 1, kNone, "newton", 0.2, 0.1, 0.0},  // every score equal
      // Buckets of more than the rows a bucket is ordered in cache from.
      {300000, 0, Odd::kOutlier, "newton", 0.2, 0.1, 0.0},
  };
  GossScratch kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " rows, " + std::to_string(c.levels) + " levels");
    GossSettings s = goss_settings(c.top, c.other, c.mode);
    s.anneal = c.anneal;
    s.round = 3;
    s.lambda_reg = 0.5;
    const GossRows given = scored_rows(c.n, c.levels, c.odd, c.n + 11);
    GossRows want = given;
    Rng plain_rng(21);
    const std::vector<uint32_t> expected = plain_goss_sample(s, plain_rng, want.grad, want.hess);
    const uint64_t next_draw = plain_rng.next_u64();
    testing_util::for_each_thread_count([&] {
      // Fresh buffers, then the buffers the earlier cases left (some of more rows).
      GossScratch fresh;
      for (GossScratch* scratch : {&fresh, &kept}) {
        GossRows rows = given;
        Rng rng(21);
        EXPECT_EQ(goss_sample(s, rng, rows.grad, rows.hess, *scratch), expected);
        EXPECT_TRUE(testing_util::same_bits(rows.grad, want.grad));
        EXPECT_TRUE(testing_util::same_bits(rows.hess, want.hess));
        EXPECT_EQ(rng.next_u64(), next_draw);
      }
    });
  }
}

TEST(TreeSamplingTest, AdaptiveCyclicOrderVisitsByPressureThenRevisits) {
  CyclicSettings s{true, true, 0.0};
  const std::vector<double> p = {1.0, 3.0, 2.0};
  CyclicRound state = start_cyclic_round(s, 3, p);
  std::vector<uint32_t> visits;
  for (uint64_t i = 0; i < 3; ++i) visits.push_back(*next_cyclic_feature(s, state, p, 0, 5, i, 3));
  EXPECT_EQ(visits, (std::vector<uint32_t>{1, 2, 0}));
  // Revisit: every feature was used once; feature 0, cycled last, is divided by a further
  // 1.35: scores 1 / 2.2275, 3 / 1.65, 2 / 1.65.
  EXPECT_EQ(next_cyclic_feature(s, state, p, 0, 5, 3, 3), 1u);
  EXPECT_EQ(state.usage, (std::vector<uint64_t>{1, 2, 1}));
  EXPECT_EQ(state.last, 1u);
  // Now 1 is last (3 / (2.3 x 1.35) = 0.97) and 2 leads (2 / 1.65 = 1.21).
  EXPECT_EQ(next_cyclic_feature(s, state, p, 0, 5, 4, 3), 2u);
}

TEST(TreeSamplingTest, TheLastCycledDiscountDecidesARevisit) {
  // Without the discount feature 0 would win the revisit (2.0 / 1.65 > 1.9 / 1.65).
  CyclicSettings s{true, true, 0.0};
  const std::vector<double> start = {2.0, 1.0};
  CyclicRound state = start_cyclic_round(s, 2, start);
  EXPECT_EQ(next_cyclic_feature(s, state, start, 0, 3, 0, 2), 0u);
  EXPECT_EQ(next_cyclic_feature(s, state, start, 0, 3, 1, 2), 1u);
  state.last = 0u;
  const std::vector<double> now = {2.0, 1.9};
  EXPECT_EQ(next_cyclic_feature(s, state, now, 0, 3, 2, 2), 1u);
}

TEST(TreeSamplingTest, RevisitStopsTheRoundWhenPressureFalls) {
  CyclicSettings s{true, true, 0.5};
  const std::vector<double> start = {4.0, 2.0};
  CyclicRound state = start_cyclic_round(s, 2, start);
  EXPECT_EQ(state.p_max, 4.0);
  EXPECT_EQ(next_cyclic_feature(s, state, start, 0, 4, 0, 2), 0u);
  EXPECT_EQ(next_cyclic_feature(s, state, start, 0, 4, 1, 2), 1u);
  EXPECT_EQ(next_cyclic_feature(s, state, std::vector<double>{1.9, 1.0}, 0, 4, 2, 2), std::nullopt);
  EXPECT_EQ(next_cyclic_feature(s, state, std::vector<double>{2.0, 1.0}, 0, 4, 2, 2), 0u);
}

TEST(TreeSamplingTest, CyclicRotationWhenNotAdaptiveOrListUsedUp) {
  const std::vector<double> p = {1.0, 2.0, 3.0};
  CyclicSettings rotate{false, false, 0.0};
  CyclicRound state = start_cyclic_round(rotate, 3, p);
  EXPECT_EQ(next_cyclic_feature(rotate, state, {}, 2, 4, 1, 3), (2u * 4u + 1u) % 3u);
  CyclicSettings no_reuse{true, false, 0.0};
  state = start_cyclic_round(no_reuse, 3, p);
  for (uint64_t i = 0; i < 3; ++i) (void)next_cyclic_feature(no_reuse, state, p, 1, 5, i, 3);
  EXPECT_EQ(next_cyclic_feature(no_reuse, state, p, 1, 5, 3, 3), (5u + 3u) % 3u);
  // No pressure above minus infinity: the first listed feature.
  state = start_cyclic_round(no_reuse, 3, p);
  EXPECT_EQ(next_cyclic_feature(no_reuse, state, std::vector<double>(3, kNaN), 0, 3, 0, 3), 0u);
}

TEST(TreeSamplingTest, RootAnchorSpreadsOverStrongFeatures) {
  std::vector<uint64_t> counts(3, 0);
  const std::vector<double> p = {1.0, 1.5, kNaN};
  std::vector<uint32_t> picks;
  for (int t = 0; t < 4; ++t) picks.push_back(*pick_root_anchor(p, counts, 0.5));
  // 1.5 | 1.0 vs 1.5 / 1.5 (tie: first wins) | 1.0 / 1.5 vs 1.0 | 1.5 / 2 vs 0.67.
  EXPECT_EQ(picks, (std::vector<uint32_t>{1, 0, 1, 1}));
  EXPECT_EQ(counts, (std::vector<uint64_t>{1, 3, 0}));
  std::vector<uint64_t> none(2, 0);
  EXPECT_EQ(pick_root_anchor(std::vector<double>{0.0, -1.0}, none, 0.5), std::nullopt);
  // Only features within the counts take part.
  std::vector<uint64_t> short_counts(1, 0);
  EXPECT_EQ(pick_root_anchor(std::vector<double>{1.0, 9.0}, short_counts, 0.5), 0u);
}

TEST(TreeSamplingTest, AdaptiveMaskRotatesThroughStrongFeatures) {
  const std::vector<double> p = {4.0, 3.0, 2.0, 1.0};
  std::vector<uint64_t> usage(4, 0);
  EXPECT_EQ(adaptive_feature_mask(p, usage, 0.5, 0.5), (FeatureMask{1, 1, 0, 0}));
  // 4 / 1.5 = 2.67, 3 / 1.5 = 2, 2, 1: feature 2 ties with 1 and goes after it.
  EXPECT_EQ(adaptive_feature_mask(p, usage, 0.5, 0.5), (FeatureMask{1, 1, 0, 0}));
  // 4 / 2 = 2, 3 / 2 = 1.5, 2, 1: feature 2 ties with 0 and joins it.
  EXPECT_EQ(adaptive_feature_mask(p, usage, 0.5, 0.5), (FeatureMask{1, 0, 1, 0}));
  EXPECT_EQ(usage, (std::vector<uint64_t>{3, 2, 1, 0}));
  // At least one feature; the rate is clamped to [0, 1].
  std::vector<uint64_t> u2(4, 0);
  EXPECT_EQ(adaptive_feature_mask(p, u2, 0.0, 0.5), (FeatureMask{1, 0, 0, 0}));
  EXPECT_EQ(adaptive_feature_mask(p, u2, 7.0, 0.5), (FeatureMask{1, 1, 1, 1}));
  std::vector<uint64_t> u3;
  EXPECT_TRUE(adaptive_feature_mask({}, u3, 0.5, 0.5).empty());
}

TEST(TreeSamplingTest, HonestFractionSplitHoldsOutTheRoundedShare) {
  struct Case {
    std::size_t n;
    double fraction;
    std::size_t held;
  };
  for (const Case& c : {Case{10, 0.5, 5}, Case{5, 0.5, 3}, Case{10, 0.0, 1}, Case{10, 0.95, 9},
                        Case{1, 0.5, 1}, Case{0, 0.5, 0}, Case{10, kNaN, 1}}) {
    SCOPED_TRACE(c.n);
    std::vector<uint32_t> sample(c.n);
    for (std::size_t i = 0; i < c.n; ++i) sample[i] = static_cast<uint32_t>(3 * i);
    Rng rng(9);
    const RowSplit split = honest_fraction_split(sample, c.fraction, rng);
    EXPECT_EQ(split.held_out.size(), c.held);
    EXPECT_EQ(split.build.size(), c.n - c.held);
    // Together the parts are the shuffled sample.
    std::vector<uint32_t> all = split.build;
    all.insert(all.end(), split.held_out.begin(), split.held_out.end());
    Rng replay(9);
    std::vector<uint32_t> shuffled = sample;
    if (c.n >= 2) replay.shuffle(std::span<uint32_t>(shuffled));
    EXPECT_EQ(all, shuffled);
  }
}

TEST(TreeSamplingTest, HonestRowsOutsideTheSample) {
  EXPECT_TRUE(honest_rows_from_fraction(0.5, 0.8));
  EXPECT_TRUE(honest_rows_from_fraction(0.0, 1.0));
  EXPECT_FALSE(honest_rows_from_fraction(0.0, 0.8));
  EXPECT_EQ(rows_outside_sample(std::vector<uint32_t>{4, 1, 1, 6}, 7),
            (std::vector<uint32_t>{0, 2, 3, 5}));
  EXPECT_TRUE(rows_outside_sample(std::vector<uint32_t>{1, 0}, 2).empty());
}

TEST(TreeSamplingTest, BaggingWeightsMultiplyInPlace) {
  std::vector<double> grad = {1.0, 2.0, 3.0, 4.0};
  std::vector<double> hess = {1.0, 1.0, 1.0, 1.0};
  const std::vector<uint32_t> rows = {2, 0, 2};
  Rng rng(3);
  apply_bagging_weights(0.7, rng, rows, grad, hess);
  // Row 2 is listed twice and carries both of its weights.
  Rng replay(3);
  std::vector<double> want_grad = {1.0, 2.0, 3.0, 4.0};
  std::vector<double> want_hess = {1.0, 1.0, 1.0, 1.0};
  for (uint32_t x : rows) {
    const double w = std::max(-0.7 * std::log(std::max(replay.next_f64(), 1e-300)), 0.001);
    want_grad[x] *= w;
    want_hess[x] *= w;
  }
  EXPECT_EQ(grad, want_grad);
  EXPECT_EQ(hess, want_hess);
  EXPECT_NE(hess[2], 1.0);
  EXPECT_EQ(grad[3], 4.0);
}

}  // namespace
}  // namespace orvane
