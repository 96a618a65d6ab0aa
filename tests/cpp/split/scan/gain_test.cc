/*
 * Checks the split-gain arithmetic by feeding it gradient and hessian sums directly and comparing
 * with values worked out by hand. The chain tests set penalties on the settings and the binned
 * data first, build a GainChain for one feature's totals, then score a candidate's left and right
 * sums with it. The other tests call single steps of that arithmetic alone, including the
 * admission test and the weighting by feature prior. NaN, infinite and boundary inputs appear
 * throughout, because a bad value must not turn into a winning split.
 */
#include "split/scan/gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "split/scan/split_settings.h"
#include "testing/split_test_util.h"

namespace orvane {
namespace {

// Used only as an input: NaN compares unequal to itself, so it could not serve as an expected
// value in EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

BinnedData two_feature_data() {
  return split_test::make_binned(
      {split_test::Column{{0, 1, 2}, 3, false}, split_test::Column{{0, 1, 2}, 3, false}});
}

TEST(GainRules, SoftThreshold) {
  struct Case {
    double x, l1, want;
  };
  // The result moves toward zero by l1 and stops there, so |x| equal to l1 already gives 0. A
  // negative or NaN l1 leaves x unchanged.
  const Case cases[] = {{3.0, 1.0, 2.0}, {-3.0, 1.0, -2.0}, {0.5, 1.0, 0.0}, {-1.0, 1.0, 0.0},
                        {3.0, 0.0, 3.0}, {3.0, -1.0, 3.0},  {3.0, kNaN, 3.0}};
  for (const Case& c : cases) EXPECT_EQ(soft_threshold(c.x, c.l1), c.want) << c.x << " " << c.l1;
}

TEST(GainRules, AdmissionNeedsWeightOnBothSidesAndTheMonotoneOrder) {
  struct Case {
    double gl, hl, gr, hr;
    // Required order of the leaf values: 1 refuses left above right, -1 refuses the reverse, and 0
    // skips the comparison. That is why a NaN gradient passes with 0 but fails with 1.
    int8_t c;
    bool admitted;
  };
  // lambda 1, mcw 1. Left value -gl/(1+hl), right value -gr/(1+hr).
  const Case cases[] = {
      {-2.0, 1.0, 2.0, 1.0, 0, true},   {-2.0, 0.5, 2.0, 1.0, 0, false},
      {-2.0, 1.0, 2.0, kNaN, 0, false}, {-2.0, 1.0, 2.0, 1.0, 1, false},  // left 1 > right -1
      {-2.0, 1.0, 2.0, 1.0, -1, true},  {2.0, 1.0, -2.0, 1.0, 1, true},
      {kNaN, 1.0, 2.0, 1.0, 1, false},  {kNaN, 1.0, 2.0, 1.0, 0, true},
  };
  for (const Case& c : cases) {
    // The int cast prints the direction as a number; an int8_t would be streamed as a character.
    EXPECT_EQ(admit_split(c.gl, c.hl, c.gr, c.hr, 1.0, 1.0, c.c), c.admitted)
        << c.gl << " " << c.hl << " " << c.gr << " " << c.hr << " " << int(c.c);
  }
}

TEST(GainRules, PlainGainIsTheSecondOrderFormulaExactly) {
  const BinnedData d = two_feature_data();
  SplitSettings s;
  s.lambda = 1.5;
  s.gamma = 0.25;
  // The sides must add up to the node: -3 + 4 = 1 and 4 + 6 = 10. The gain is then 0.5 * (9/5.5 +
  // 16/7.5 - 1/11.5) - 0.25, about 1.591.
  const double g = 1.0, h = 10.0, gl = -3.0, hl = 4.0, gr = 4.0, hr = 6.0;
  const GainChain chain =
      make_gain_chain(s, d, {.feature = 0, .g = g, .h = h, .n_cand = 2, .n_thr = 2});
  const double want =
      0.5 * (gl * gl / (1.5 + hl) + gr * gr / (1.5 + hr) - g * g / (1.5 + h)) - 0.25;
  // Exact equality also pins the order of the floating-point operations, so an algebraically equal
  // rewrite can fail here.
  EXPECT_EQ(chain_gain(chain, gl, hl, gr, hr, 0), want);
}

TEST(GainRules, EachPenaltyLowersAPositiveGainAndLeavesOthersAlone) {
  const double g = 1.0, h = 10.0, gl = -3.0, hl = 4.0, gr = 4.0, hr = 6.0;
  // Each call starts from fresh data and settings, so one penalty cannot leak into the next
  // comparison. The setup runs before the chain is built, since the chain takes its penalties from
  // both.
  auto gain_with = [&](auto setup, uint64_t feature, bool categorical, double h_miss) {
    BinnedData d = two_feature_data();
    SplitSettings s;
    setup(s, d);
    const GainChain chain = make_gain_chain(s, d,
                                            {.feature = feature,
                                             .g = g,
                                             .h = h,
                                             .h_miss = h_miss,
                                             .n_cand = 2,
                                             .n_thr = 2,
                                             .categorical_prefix = categorical,
                                             .n_cut = 3});
    return chain_gain(chain, gl, hl, gr, hr, 5);
  };
  const double plain = gain_with([](SplitSettings&, BinnedData&) {}, 0, false, 0.0);
  // The comparisons below mean something only for a positive gain; the contrast gate, for one,
  // returns other gains unchanged.
  ASSERT_GT(plain, 0.0);
  EXPECT_LT(gain_with([](SplitSettings& s, BinnedData&) { s.gain_penalty = 1.0; }, 0, false, 0.0),
            plain);
  EXPECT_LT(
      gain_with([](SplitSettings&, BinnedData& d) { d.split_pessimism = 0.5; }, 0, false, 0.0),
      plain);
  EXPECT_LT(gain_with([](SplitSettings&, BinnedData& d) { d.split_contrast_penalty = 0.01; }, 0,
                      false, 0.0),
            plain);
  // Here 2 of the hessian total 10 belongs to missing rows, so weight lies on both sides of the
  // missing code and the missing penalty applies.
  EXPECT_LT(gain_with([](SplitSettings&, BinnedData&) {}, 0, false, 2.0), plain);
  // The categorical audit shrinks category prefixes only.
  auto audit = [](SplitSettings&, BinnedData& d) { d.cat_audit_strength = 0.5; };
  EXPECT_EQ(gain_with(audit, 0, false, 0.0), plain);
  EXPECT_LT(gain_with(audit, 0, true, 0.0), plain);
  // A virtual feature is shrunk further, but only while the contrast gate is on.
  auto virtual_setup = [](double k) {
    // Captures k by value because the returned lambda outlives this call's parameter.
    return [k](SplitSettings&, BinnedData& d) {
      // With one raw feature, index 0 stays raw and index 1 counts as virtual.
      d.n_raw_features = 1;
      d.split_contrast_penalty = k;
      d.split_pessimism = 0.0;
    };
  };
  EXPECT_EQ(gain_with(virtual_setup(0.0), 1, false, 0.0), plain);
  // Compared with feature 0 under the same strength, not with plain, because the gate alone
  // already lowers both gains.
  EXPECT_LT(gain_with(virtual_setup(0.01), 1, false, 0.0),
            gain_with(virtual_setup(0.01), 0, false, 0.0));
}

TEST(GainRules, ContrastGateZeroesSplitsWhoseSidesAgree) {
  // The braces hold left gradient, left hessian, right gradient, right hessian. With lambda 1 the
  // first set gives 2/(3+1) = 0.5 and 4/(7+1) = 0.5, hence no contrast.
  BinnedData d = two_feature_data();
  d.split_contrast_penalty = 0.5;
  // Equal leaf values on both sides: no contrast, the gain becomes 0.
  EXPECT_EQ(split_contrast_gate(d, 0, 10, 2.0, {-2.0, 3.0, -4.0, 7.0}, TreePenalties{}), 0.0);
  // Off, or a gain that is not positive: unchanged.
  d.split_contrast_penalty = 0.0;
  EXPECT_EQ(split_contrast_gate(d, 0, 10, 2.0, {-2.0, 3.0, -4.0, 7.0}, TreePenalties{}), 2.0);
  d.split_contrast_penalty = 0.5;
  // The leaf values differ here, 0.5 against -0.5, so only the sign of the gain can explain the
  // unchanged result.
  EXPECT_EQ(split_contrast_gate(d, 0, 10, -1.0, {-2.0, 3.0, 4.0, 7.0}, TreePenalties{}), -1.0);
  // A strong contrast keeps part of the gain.
  const double kept =
      split_contrast_gate(d, 0, 10, 2.0, {-40.0, 10.0, 40.0, 10.0}, TreePenalties{});
  EXPECT_GT(kept, 0.0);
  EXPECT_LT(kept, 2.0);
}

TEST(GainRules, MissingPenaltyNeedsRowsOnBothSidesOfTheMissingCode) {
  EXPECT_EQ(missing_penalty(10.0, 0.0), 0.0);
  EXPECT_EQ(missing_penalty(10.0, 10.0), 0.0);
  // Of the total 10, 3 is missing and 7 is not, so the penalty is half the log of 1 + 10, about
  // 1.199. It depends on the total, not on how much is missing.
  EXPECT_EQ(missing_penalty(10.0, 3.0), 0.5 * std::log(11.0));
  EXPECT_EQ(missing_penalty(kNaN, 3.0), 0.0);
}

TEST(GainRules, NoiseIsRepeatableBoundedAndOnlyTouchesPositiveGains) {
  // Each starts at the opposite end of the range, so the first draws replace them.
  double lo = 1.0, hi = -1.0;
  for (uint64_t i = 0; i < 2000; ++i) {
    const double u = split_noise(42, 3, i);
    EXPECT_EQ(u, split_noise(42, 3, i));
    EXPECT_GE(u, -1.0);
    EXPECT_LT(u, 1.0);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  // The bounds alone would also hold for a constant; reaching both ends shows that the draws
  // spread out.
  EXPECT_LT(lo, -0.9);
  EXPECT_GT(hi, 0.9);
  EXPECT_NE(split_noise(42, 3, 0), split_noise(42, 4, 0));
  EXPECT_NE(split_noise(42, 3, 0), split_noise(43, 3, 0));

  const BinnedData d = two_feature_data();
  SplitSettings s;
  s.random_strength = 0.5;
  s.seed = 7;
  // Same seed, with only the strength set to zero, so the two chains differ in nothing but the
  // noise.
  SplitSettings quiet = s;
  quiet.random_strength = 0.0;
  const ChainScan ten{.feature = 0, .g = 0.0, .h = 10.0, .n_cand = 2, .n_thr = 2};
  const GainChain noisy = make_gain_chain(s, d, ten);
  const GainChain plain = make_gain_chain(quiet, d, ten);
  // A split that earns nothing (equal means on both sides) stays at 0; a positive one moves.
  EXPECT_EQ(chain_gain(noisy, 0.0, 5.0, 0.0, 5.0, 3), 0.0);
  const double base = chain_gain(plain, -4.0, 5.0, 4.0, 5.0, 3);
  // The noise is keyed by seed 7, feature 0 and candidate 3. At strength 0.5 the factor stays
  // within [0.5, 1.5), so a positive gain cannot change sign.
  EXPECT_EQ(chain_gain(noisy, -4.0, 5.0, 4.0, 5.0, 3), base * (1.0 + 0.5 * split_noise(7, 0, 3)));
}

TEST(GainRules, PessimismShrink) {
  // hmin = 4, P = 1, D = 0.5 (1/5 + 1/7 - 1/11) with lambda 1.
  const double d = 0.5 * (1.0 / 5.0 + 1.0 / 7.0 - 1.0 / 11.0);
  // Traced: 3 * 4/5 = 2.4, less D of about 0.126, gives about 2.274. The 1/11 passed in is the
  // parent term 1/(lambda + 4 + 6).
  EXPECT_DOUBLE_EQ(pessimism_shrink(3.0, 1.0, 4.0, 6.0, 1.0 / 11.0, 1.0), 3.0 * 4.0 / 5.0 - d);
  // A NaN side is ignored when the smaller side is taken.
  EXPECT_DOUBLE_EQ(pessimism_shrink(3.0, 0.0, kNaN, 6.0, 1.0 / 11.0, 1.0), 3.0);
}

TEST(FeatureGainPrior, OnlyFiniteGainsCompeteAndNoPriorLiftsAPoorSplit) {
  struct Case {
    const char* name;
    double gain;
    double prior;
    double score;
  };
  // A finite positive prior multiplies the gain whatever its sign. Zero, negative and non-finite
  // priors cap the gain at 0 instead: 2 becomes 0 and -2 stays -2, where plain multiplication by
  // -1 would make that loss a win of 2. A non-finite gain gives -inf before the prior matters.
  const Case cases[] = {
      {"positive prior scales", 2.0, 1.5, 3.0},
      {"positive prior scales a loss", -2.0, 0.5, -1.0},
      {"no split never competes, even with a negative prior", -kInf, -1.0, -kInf},
      {"no split with a zero prior", -kInf, 0.0, -kInf},
      {"NaN gain never competes", kNaN, 1.0, -kInf},
      {"zero prior discounts a gain to nothing", 2.0, 0.0, 0.0},
      {"zero prior keeps a loss a loss", -2.0, 0.0, -2.0},
      {"negative prior does not flip a loss into a win", -2.0, -1.0, -2.0},
      {"negative prior discounts a gain", 2.0, -1.0, 0.0},
      {"NaN prior", 2.0, kNaN, 0.0},
      {"infinite prior", 2.0, kInf, 0.0},
  };
  for (const Case& c : cases) {
    const std::vector<double> prior = {c.prior};
    EXPECT_EQ(prior_weighted_score(c.gain, prior, 0), c.score) << c.name;
  }
  const std::vector<double> short_prior = {3.0};
  EXPECT_EQ(prior_weighted_score(2.0, short_prior, 1), 2.0);  // beyond the list: prior 1
  EXPECT_EQ(prior_weighted_score(2.0, {}, 0), 2.0);
}

}  // namespace
}  // namespace orvane
