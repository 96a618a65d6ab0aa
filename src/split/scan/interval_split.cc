/*
 * Finds the band of middle bins whose gradient most stands out from the rest of a numeric feature,
 * and returns it as a bit mask split. Per-bin excesses over the mean of the non-missing rows give
 * up to two seed runs, and each seed is widened into nearby intervals. Prefix sums then give the
 * sums inside, below and above each interval in constant time. Intervals that pass the shape tests
 * are scored through the gain chain with the missing rows outside, then inside.
 */
#include "split/scan/interval_split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "split/histogram/histogram.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"

namespace orvane {

std::vector<IntervalBounds> interval_seeds(std::span<const double> excess) {
  std::vector<IntervalBounds> seeds;
  const std::size_t n = excess.size();
  if (n < 3) return seeds;
  const uint64_t last = n - 2;  // the first and the last bin never belong to an interval
  // Maximum-sum run: extended while its sum stays above 0, restarted otherwise.
  double best = -std::numeric_limits<double>::infinity();
  double run = 0.0;
  uint64_t start = 1;
  IntervalBounds high{1, 1};
  for (uint64_t b = 1; b <= last; ++b) {
    // A NaN run fails this test too, so the next bin restarts it. Excesses {9, -1, 2, 3, -4, 9}
    // restart at bin 2 and give the high run 2..3 with sum 5; the low run is 4..4.
    if (b > 1 && run > 0.0) {
      run += excess[b];
    } else {
      run = excess[b];
      start = b;
    }
    if (run > best) {
      best = run;
      high = {start, b};
    }
  }
  if (std::isfinite(best) && best > 0.0) seeds.push_back(high);
  // Minimum-sum run, the mirror image.
  best = std::numeric_limits<double>::infinity();
  run = 0.0;
  start = 1;
  IntervalBounds low{1, 1};
  for (uint64_t b = 1; b <= last; ++b) {
    if (b > 1 && run < 0.0) {
      run += excess[b];
    } else {
      run = excess[b];
      start = b;
    }
    if (run < best) {
      best = run;
      low = {start, b};
    }
  }
  if (std::isfinite(best) && best < 0.0 && (seeds.empty() || !(seeds[0] == low))) {
    seeds.push_back(low);
  }
  return seeds;
}

std::vector<IntervalBounds> interval_candidates(std::span<const IntervalBounds> seeds,
                                                uint64_t n_bins) {
  std::vector<IntervalBounds> out;
  if (n_bins < 3) return out;
  const uint64_t last = n_bins - 2;
  // Bounds that would go below 1 are clamped without forming lo - 4 in unsigned arithmetic.
  auto down4 = [](uint64_t x) { return x > 5 ? x - 4 : uint64_t{1}; };
  for (const IntervalBounds& s : seeds) {
    for (uint64_t lo = down4(s.lo); lo <= std::min(s.lo + 4, last); ++lo) {
      // Starting at max(lo, ...) keeps lo <= hi. Seed 2..3 with 10 bins gives lo 1..6 and hi up to
      // 7, 27 intervals in all.
      for (uint64_t hi = std::max(lo, down4(s.hi)); hi <= std::min(s.hi + 4, last); ++hi) {
        const IntervalBounds c{lo, hi};
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
      }
    }
  }
  return out;
}

SplitCandidate find_interval_split(const BinnedData& data, uint64_t feature,
                                   const FeatureSlot& slot, const SplitSettings& settings) {
  const auto [grad_hist, hess_hist, g_miss, h_miss, g, h] = slot;
  SplitCandidate out = no_split_candidate(feature);
  if (is_categorical(data, feature)) return out;
  const uint64_t n = feature_bin_count(data, feature);
  if (n < 4) return out;
  ORVANE_CHECK(grad_hist.size() >= n && hess_hist.size() >= n,
               "interval split: histogram slot shorter than the feature's bins");
  const double g_present = g - g_miss;
  const double h_present = h - h_miss;
  // With almost no present hessian the mean is 0, so the excess falls back to the raw gradient.
  const double mean = h_present > 1e-12 ? g_present / h_present : 0.0;
  std::vector<double> excess(static_cast<std::size_t>(n));
  for (uint64_t b = 0; b < n; ++b) excess[b] = grad_hist[b] - mean * hess_hist[b];
  const std::vector<IntervalBounds> seeds = interval_seeds(excess);
  if (seeds.empty()) return out;
  const std::vector<IntervalBounds> candidates = interval_candidates(seeds, n);
  const uint64_t k = candidates.size();

  // Prefix sums: entry b holds the sum of bins 0..b-1.
  std::vector<double> pg(static_cast<std::size_t>(n + 1), 0.0);
  std::vector<double> ph(static_cast<std::size_t>(n + 1), 0.0);
  for (uint64_t b = 0; b < n; ++b) {
    pg[b + 1] = pg[b] + grad_hist[b];
    ph[b + 1] = ph[b] + hess_hist[b];
  }
  const double lambda = settings.lambda;
  const double l1 = settings.l1;
  const double mcw = settings.min_child_weight;
  // Each tail needs 6% of the present hessian and each final side 10% of the node's, never less
  // than min_child_weight: with 100 for both and a minimum of 1, that is 6 and 10.
  const double t_out = std::fmax(mcw, 0.06 * floor_at(h_present, 0.0));
  const double t_side = std::fmax(mcw, 0.1 * floor_at(h, 0.0));
  auto ratio = [&](double gx, double hx) { return soft_threshold(gx, l1) / (lambda + hx); };
  auto q = [&](double gx, double hx) {
    const double s = soft_threshold(gx, l1);
    return s * s / (lambda + hx);
  };
  const double sp = q(g_present, h_present);
  // The search is charged as n x k tests, which raises the pessimism shrink: 20 bins and 27
  // intervals count as 540.
  const uint64_t count = std::max<uint64_t>(saturating_mul(n, std::max<uint64_t>(k, 2)), 2);
  const GainChain chain = make_gain_chain(
      settings, data,
      {.feature = feature, .g = g, .h = h, .h_miss = h_miss, .n_cand = count, .n_thr = count});

  double best = -std::numeric_limits<double>::infinity();
  IntervalBounds best_at{0, 0};
  bool best_flag = false;
  double best_gl = 0.0;
  double best_hl = 0.0;
  for (const IntervalBounds& c : candidates) {
    const double g_in = pg[c.hi + 1] - pg[c.lo];
    const double h_in = ph[c.hi + 1] - ph[c.lo];
    const double g_lo = pg[c.lo];
    const double h_lo = ph[c.lo];
    const double g_hi = pg[n] - pg[c.hi + 1];
    const double h_hi = ph[n] - ph[c.hi + 1];
    const double g_out = g_present - g_in;
    const double h_out = h_present - h_in;
    // The negated comparisons here and below also reject NaN sums.
    if (!(h_in > 1e-12)) continue;
    if (!(h_lo >= t_out) || !(h_hi >= t_out)) continue;
    // Both tails must lean the same way from the mean: excesses -3 and -2 pass, -3 and 2 do not.
    if (!((g_lo - mean * h_lo) * (g_hi - mean * h_hi) > 0.0)) continue;
    if (!(h_out > 1e-12)) continue;
    const double contrast = std::abs(ratio(g_out, h_out) - ratio(g_in, h_in));
    if (!(contrast > 1e-12)) continue;
    // The tails may differ by at most 70% of the inside-outside contrast, so that one shared leaf
    // suits both.
    if (!(std::abs(ratio(g_hi, h_hi) - ratio(g_lo, h_lo)) <= 0.7 * contrast + 1e-12)) continue;
    const double s2 = q(g_in, h_in) + q(g_out, h_out);
    const double s3 = q(g_lo, h_lo) + q(g_in, h_in) + q(g_hi, h_hi);
    // Giving each tail its own leaf may add at most a fifth of what the interval itself gains:
    // with sp 10 and s2 20, an s3 of 21.5 passes and 23 fails.
    if (!(floor_at(s3 - s2, 0.0) <= 0.2 * floor_at(s2 - sp, 0.0) + 1e-12)) continue;
    // Left is the inside of the interval. Outside is tried first, so it wins equal gains.
    for (const bool missing_inside : {false, true}) {
      const double gl = missing_inside ? g_in + g_miss : g_in;
      const double hl = missing_inside ? h_in + h_miss : h_in;
      const double gr = missing_inside ? g_out : g_out + g_miss;
      const double hr = missing_inside ? h_out : h_out + h_miss;
      if (!(hl >= t_side) || !(hr >= t_side)) continue;
      // Both bounds are below n, so each interval and direction gets its own noise index: n 10
      // with 2..3 gives 46 and 47.
      const uint64_t index = 2 * (c.lo * n + c.hi) + (missing_inside ? 1 : 0);
      const double gain = chain_gain(chain, gl, hl, gr, hr, index);
      if (!std::isfinite(gain) || !strictly_better(gain, best)) continue;
      best = gain;
      best_at = c;
      best_flag = missing_inside;
      best_gl = gl;
      best_hl = hl;
    }
  }
  // Any finite gain replaces the starting value, so the returned gain can be negative.
  if (best == -std::numeric_limits<double>::infinity()) return out;
  out.gain = best;
  out.is_categorical = true;
  out.missing_goes_left = best_flag;
  // The mask ends at the word holding hi: 62..65 takes two words, with bits 62 and 63 in the first
  // and 0 and 1 in the second.
  out.left_mask.assign(static_cast<std::size_t>(best_at.hi / 64 + 1), 0);
  for (uint64_t b = best_at.lo; b <= best_at.hi; ++b) {
    out.left_mask[b / 64] |= uint64_t{1} << (b % 64);
  }
  // These sums include the missing rows when missing_goes_left is set.
  out.left_grad_sum = best_gl;
  out.left_hess_sum = best_hl;
  return out;
}

}  // namespace orvane
