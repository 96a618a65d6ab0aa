#include "split/scan/interval_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/status.h"
#include "split/scan/feature_scan.h"
#include "testing/split_test_util.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using split_test::Column;
using split_test::make_binned;

constexpr double kInf = std::numeric_limits<double>::infinity();

// One numeric feature of n bins given straight by its histogram.
struct Slot {
  BinnedData data;
  std::vector<double> gh, hh;
  double g_miss = 0.0, h_miss = 0.0;
  double g = 0.0, h = 0.0;
};

Slot slot_of(std::vector<double> gh, std::vector<double> hh, double g_miss = 0.0,
             double h_miss = 0.0) {
  Slot s;
  s.data = make_binned({Column{{0}, gh.size(), false}});
  s.gh = std::move(gh);
  s.hh = std::move(hh);
  s.g_miss = g_miss;
  s.h_miss = h_miss;
  s.g = g_miss;
  s.h = h_miss;
  for (std::size_t b = 0; b < s.gh.size(); ++b) {
    s.g += s.gh[b];
    s.h += s.hh[b];
  }
  return s;
}

SplitCandidate search(const Slot& s, const SplitSettings& settings) {
  return find_interval_split(s.data, 0, {s.gh, s.hh, s.g_miss, s.h_miss, s.g, s.h}, settings);
}

std::vector<uint64_t> mask_of(uint64_t lo, uint64_t hi) {
  std::vector<uint64_t> m(hi / 64 + 1, 0);
  for (uint64_t b = lo; b <= hi; ++b) m[b / 64] |= uint64_t{1} << (b % 64);
  return m;
}

// A middle band of bins 3..5 with positive gradients among bins with negative ones.
Slot middle_band(std::size_t n) {
  std::vector<double> gh(n, -1.0), hh(n, 2.0);
  for (std::size_t b = 3; b <= 5 && b < n; ++b) gh[b] = 3.0;
  return slot_of(gh, hh);
}

TEST(IntervalSplit, SeedsAreTheExtremeRunsInsideTheEdgeBins) {
  struct Case {
    std::vector<double> excess;
    std::vector<IntervalBounds> seeds;
  } cases[] = {
      // The run never reaches bin 0 or the last bin, whatever they hold.
      {{9, 1, 2, -5, -1, 9}, {{1, 2}, {3, 4}}},
      // A zero sum is no seed of either sign.
      {{0, 0, 0, 0}, {}},
      // Only a positive run: no negative seed.
      {{-3, 1, 1, -3}, {{1, 2}}},
      // The minimum run equal to the maximum one is not listed twice (one bin, both signs
      // impossible), and a lone negative bin is a seed.
      {{5, -2, 5}, {{1, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interval_seeds(c.excess), c.seeds);
  }
}

TEST(IntervalSplit, CandidatesAreTheSeedsNeighbourhoodsWithoutRepeats) {
  const std::vector<IntervalBounds> seeds = {{2, 3}};
  const std::vector<IntervalBounds> got = interval_candidates(seeds, 6);  // bins 1..4 allowed
  const std::vector<IntervalBounds> want = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 2},
                                            {2, 3}, {2, 4}, {3, 3}, {3, 4}, {4, 4}};
  EXPECT_EQ(got, want);
  // Two overlapping seeds list a shared interval once, in the first seed's place.
  const std::vector<IntervalBounds> two = {{1, 1}, {2, 2}};
  const std::vector<IntervalBounds> both = interval_candidates(two, 4);
  EXPECT_EQ(both, (std::vector<IntervalBounds>{{1, 1}, {1, 2}, {2, 2}}));
  // Seeds at bin 1 and at a high bin: no bound below 1 or above n - 2.
  const std::vector<IntervalBounds> far = {{1, 30}};
  for (const IntervalBounds& c : interval_candidates(far, 40)) {
    EXPECT_GE(c.lo, 1u);
    EXPECT_LE(c.hi, 38u);
    EXPECT_LE(c.lo, c.hi);
  }
}

TEST(IntervalSplit, FewBinsCategoricalFeaturesAndOppositeTailsGiveNone) {
  SplitSettings s;
  s.min_child_weight = 0.0;
  // 3 edges: never an interval.
  EXPECT_EQ(search(slot_of({-1, 3, -1}, {2, 2, 2}), s).gain, -kInf);
  // 4 edges: only bins 1..2 can form one.
  const SplitCandidate four = search(slot_of({-1, 3, 3, -1}, {2, 2, 2, 2}), s);
  ASSERT_TRUE(std::isfinite(four.gain));
  EXPECT_EQ(four.left_mask, mask_of(1, 2));
  EXPECT_TRUE(four.is_categorical);
  EXPECT_FALSE(four.missing_goes_left);  // no missing rows: both directions tie, outside first
  EXPECT_EQ(four.left_grad_sum, 6.0);
  EXPECT_EQ(four.left_hess_sum, 4.0);
  // Tails leaning opposite ways against the mean: a threshold's job, no interval.
  EXPECT_EQ(search(slot_of({-3, -3, 1, 1, 3, 3, 3}, {2, 2, 2, 2, 2, 2, 2}), s).gain, -kInf);
  // A categorical feature never.
  Slot cat = middle_band(9);
  cat.data = make_binned({Column{{0}, 9, true}});
  EXPECT_EQ(search(cat, s).gain, -kInf);
}

TEST(IntervalSplit, MissingRowsGoWhereTheyGainMore) {
  SplitSettings s;
  s.min_child_weight = 0.0;
  // Missing rows that behave like the band go inside with it.
  const SplitCandidate in =
      search(slot_of({-1, -1, -1, 3, 3, 3, -1, -1, -1}, std::vector<double>(9, 2), 4.0, 2.0), s);
  ASSERT_TRUE(std::isfinite(in.gain));
  EXPECT_TRUE(in.missing_goes_left);
  EXPECT_EQ(in.left_mask, mask_of(3, 5));
  EXPECT_EQ(in.left_grad_sum, 13.0);
  const SplitCandidate out =
      search(slot_of({-1, -1, -1, 3, 3, 3, -1, -1, -1}, std::vector<double>(9, 2), -4.0, 2.0), s);
  ASSERT_TRUE(std::isfinite(out.gain));
  EXPECT_FALSE(out.missing_goes_left);
  EXPECT_EQ(out.left_grad_sum, 9.0);
}

// Straight from the rules, with signed bounds: seeds, neighbourhoods, the six tests, both
// directions, the gain without optional steps (plus the missing penalty).
struct RefResult {
  double gain = -kInf;
  int64_t lo = -1, hi = -1;
  bool inside = false;
  bool seed = false;
};

RefResult reference(const Slot& s, double lambda, double l1, double mcw) {
  const int64_t n = static_cast<int64_t>(s.gh.size());
  RefResult r;
  if (n < 4) return r;
  auto S = [&](double x) { return l1 > 0 ? (x > l1 ? x - l1 : x < -l1 ? x + l1 : 0.0) : x; };
  const double gp = s.g - s.g_miss, hp = s.h - s.h_miss;
  const double m = hp > 1e-12 ? gp / hp : 0.0;
  std::vector<double> v(n);
  for (int64_t b = 0; b < n; ++b) v[b] = s.gh[b] - m * s.hh[b];
  std::vector<std::pair<int64_t, int64_t>> seeds;
  for (int sign : {1, -1}) {
    double best = sign > 0 ? -kInf : kInf, run = 0;
    int64_t st = 1, blo = 1, bhi = 1;
    for (int64_t b = 1; b <= n - 2; ++b) {
      if (b > 1 && sign * run > 0) {
        run += v[b];
      } else {
        run = v[b];
        st = b;
      }
      if (sign * run > sign * best) {
        best = run;
        blo = st;
        bhi = b;
      }
    }
    if (std::isfinite(best) && sign * best > 0 &&
        (seeds.empty() || seeds[0] != std::make_pair(blo, bhi))) {
      seeds.push_back({blo, bhi});
    }
  }
  std::vector<std::pair<int64_t, int64_t>> cands;
  for (auto [lo, hi] : seeds) {
    for (int64_t a = std::max<int64_t>(lo - 4, 1); a <= std::min<int64_t>(lo + 4, n - 2); ++a) {
      for (int64_t b = std::max<int64_t>({a, hi - 4, 1}); b <= std::min<int64_t>(hi + 4, n - 2);
           ++b) {
        if (std::find(cands.begin(), cands.end(), std::make_pair(a, b)) == cands.end()) {
          cands.push_back({a, b});
        }
      }
    }
  }
  auto sum = [&](const std::vector<double>& x, int64_t a, int64_t b) {
    double t = 0;
    for (int64_t i = a; i <= b; ++i) t += x[i];
    return t;
  };
  const double t_out = std::max(mcw, 0.06 * std::max(hp, 0.0));
  const double t_side = std::max(mcw, 0.1 * std::max(s.h, 0.0));
  const double M = std::min(s.h_miss, std::max(s.h - s.h_miss, 0.0)) > 1e-12
                       ? 0.5 * std::log(1 + std::max(s.h, 0.0))
                       : 0.0;
  for (auto [lo, hi] : cands) {
    const double gi = sum(s.gh, lo, hi), hi_ = sum(s.hh, lo, hi);
    const double glo = sum(s.gh, 0, lo - 1), hlo = sum(s.hh, 0, lo - 1);
    const double ghi = sum(s.gh, hi + 1, n - 1), hhi = sum(s.hh, hi + 1, n - 1);
    const double go = gp - gi, ho = hp - hi_;
    if (!(hi_ > 1e-12 && hlo >= t_out && hhi >= t_out)) continue;
    if (!((glo - m * hlo) * (ghi - m * hhi) > 0 && ho > 1e-12)) continue;
    const double c = std::abs(S(go) / (lambda + ho) - S(gi) / (lambda + hi_));
    if (!(c > 1e-12 &&
          std::abs(S(ghi) / (lambda + hhi) - S(glo) / (lambda + hlo)) <= 0.7 * c + 1e-12))
      continue;
    auto Q = [&](double g, double h) { return S(g) * S(g) / (lambda + h); };
    const double s2 = Q(gi, hi_) + Q(go, ho), s3 = Q(glo, hlo) + Q(gi, hi_) + Q(ghi, hhi);
    if (!(std::max(s3 - s2, 0.0) <= 0.2 * std::max(s2 - Q(gp, hp), 0.0) + 1e-12)) continue;
    for (int inside = 0; inside < 2; ++inside) {
      const double GL = gi + (inside ? s.g_miss : 0), HL = hi_ + (inside ? s.h_miss : 0);
      const double GR = go + (inside ? 0 : s.g_miss), HR = ho + (inside ? 0 : s.h_miss);
      if (!(HL >= t_side && HR >= t_side)) continue;
      const double gain = 0.5 * (Q(GL, HL) + Q(GR, HR) - Q(s.g, s.h)) - M;
      if (std::isfinite(gain) && gain > r.gain + 1e-9) {
        r.gain = gain;
        r.lo = lo;
        r.hi = hi;
        r.inside = inside;
        r.seed = std::find(seeds.begin(), seeds.end(), std::make_pair(lo, hi)) != seeds.end();
      }
    }
  }
  return r;
}

TEST(IntervalSplit, AgreesWithAReferenceFromTheRulesOnSeededSlots) {
  int found = 0, off_seed = 0;
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    Rng rng(seed);
    const std::size_t n = 4 + rng.uniform_below(20);
    std::vector<double> gh(n), hh(n);
    const double centre = rng.uniform_below(static_cast<uint32_t>(n));
    for (std::size_t b = 0; b < n; ++b) {
      const double band = std::abs(double(b) - centre) < 2.5 ? 2.0 : -1.0;
      hh[b] = rng.uniform_below(4) == 0 ? 0.0 : 0.5 + 3 * rng.next_f64();
      gh[b] = hh[b] * (band + rng.next_f64() * 2 - 1);
    }
    const bool missing = seed % 2 == 0;
    const Slot s = slot_of(gh, hh, missing ? 2 * rng.next_f64() - 1 : 0.0, missing ? 1.5 : 0.0);
    SplitSettings st;
    st.min_child_weight = seed % 3 == 0 ? 2.0 : 0.5;
    st.l1 = seed % 5 == 0 ? 0.3 : 0.0;
    const SplitCandidate got = search(s, st);
    const RefResult want = reference(s, st.lambda, st.l1, st.min_child_weight);
    const std::string what = "seed " + std::to_string(seed);
    ASSERT_EQ(std::isfinite(got.gain), std::isfinite(want.gain)) << what;
    if (!std::isfinite(want.gain)) continue;
    ++found;
    off_seed += want.seed ? 0 : 1;
    EXPECT_NEAR(got.gain, want.gain, 1e-9) << what;
    EXPECT_EQ(got.left_mask, mask_of(want.lo, want.hi)) << what;
    EXPECT_EQ(got.missing_goes_left, want.inside) << what;
    // Never bin 0 nor the last bin.
    EXPECT_GE(want.lo, 1) << what;
    EXPECT_LE(want.hi, int64_t(n) - 2) << what;
  }
  // The search found intervals, and some only in a seed's neighbourhood.
  EXPECT_GT(found, 20);
  EXPECT_GT(off_seed, 0);
}

TEST(IntervalSplit, TheNumericScanKeepsAnIntervalOnlyWhenClearlyBetter) {
  int kept = 0;
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    Rng rng(seed);
    const std::size_t n = 300;
    Column col = split_test::random_column(rng, n, 12, false, seed % 2 ? 0.1 : 0.0);
    std::vector<double> grad(n), hess(n, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      const uint16_t c = col.codes[i];
      grad[i] = (c != kMissingBin && c >= 4 && c <= 7 ? 1.0 : -0.5) + rng.next_f64() - 0.5;
    }
    const BinnedData d = make_binned({col});
    double g = 0;
    for (double x : grad) g += x;
    const std::vector<uint32_t> rows = split_test::all_rows(n);
    const NodeRows node{&d, grad, hess, rows, g, double(n)};
    std::vector<double> sg(12), sh(12);
    SplitSettings s;
    const SplitCandidate plain = scan_feature_from_rows(node, 0, sg, sh, s, 0);
    s.interval_splits = true;
    const SplitCandidate with = scan_feature_from_rows(node, 0, sg, sh, s, 0);
    if (with.is_categorical) {
      ++kept;
      EXPECT_GT(with.gain, 1.5 * std::max(plain.gain, 0.0) + 1e-12) << seed;
      // The reported left sums are the sums over the rows the candidate sends left.
      double gl = 0, hl = 0;
      for (uint32_t r = 0; r < n; ++r) {
        if (candidate_goes_left(with, d, r)) {
          gl += grad[r];
          hl += hess[r];
        }
      }
      EXPECT_NEAR(with.left_grad_sum, gl, 1e-9) << seed;
      EXPECT_NEAR(with.left_hess_sum, hl, 1e-9) << seed;
    } else {
      EXPECT_EQ(with.gain, plain.gain) << seed;
      EXPECT_EQ(with.threshold_bin, plain.threshold_bin) << seed;
    }
    // A monotone feature never offers an interval.
    EXPECT_FALSE(scan_feature_from_rows(node, 0, sg, sh, s, 1).is_categorical);
  }
  EXPECT_GT(kept, 0);
}

}  // namespace
}  // namespace orvane
