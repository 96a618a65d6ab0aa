/*
 * Turns the raw gain of a candidate split into the score it competes with. make_gain_chain works
 * out once per scan whatever does not depend on the cut, and chain_gain_steps then applies those
 * constants to each candidate in a fixed order: variance penalty, two hessian-based shrinks,
 * contrast gate, missing-value cost, noise. split_contrast_gate applies the gate alone, deriving
 * its threshold on every call.
 */
#include "split/scan/gain.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/numeric.h"

namespace orvane {

namespace {

// The floor caps the result at 1e12, so a child without hessian under a zero lambda still gives a
// finite variance.
double guarded_inverse(double x) { return 1.0 / floor_at(x, 1e-12); }

// ln(max(max(n_features, 1) x count, 2)): the log of the number of tests the node could have
// tried, in f64 so that no product overflows.
double log_tests(uint64_t n_features, uint64_t count) {
  const double tests =
      static_cast<double>(std::max<uint64_t>(n_features, 1)) * static_cast<double>(count);
  return std::log(floor_at(tests, 2.0));
}

double hmin_of(double h_left, double h_right) { return floor_at(std::fmin(h_left, h_right), 0.0); }

bool is_virtual(const BinnedData& data, uint64_t feature) {
  return data.n_features > data.n_raw_features && feature >= data.n_raw_features;
}

// c2 x Lv of the virtual-feature shrink, or a negative value when that shrink is off.
double virtual_penalty_of(const BinnedData& data) {
  const double k = data.split_contrast_penalty;
  const double c2 = floor_at(data.split_pessimism, 0.1 * k);
  // The negated test also turns the shrink off for a NaN c2.
  if (!(c2 > 0.0)) return -1.0;
  const uint64_t m = std::max<uint64_t>(data.n_raw_features, 2);
  // The product saturates because a wrapped one could make a huge feature count look small. Ten
  // raw features give 45 pairs and lv = ln 45, about 3.81; two give ln 2, which the floor lifts to
  // 1.
  const uint64_t pairs = saturating_mul(m, m - 1);
  const double lv = floor_at(std::log(static_cast<double>(std::max<uint64_t>(pairs / 2, 2))), 1.0);
  return c2 * lv;
}

double contrast_threshold_of(double k, uint64_t n_features, uint64_t n_thr) {
  return k * floor_at(log_tests(n_features, n_thr), 1.0);
}

// Steps 2 to 6 of the contrast gate, with T and the virtual penalty (< 0: off) fixed.
double gate(double gain, double threshold, double virtual_penalty, const SplitSides& sides,
            double lambda, double l1) {
  const double h_left = sides.h_left;
  const double h_right = sides.h_right;
  const double wl = -soft_threshold(sides.g_left, l1) / (h_left + lambda);
  const double wr = -soft_threshold(sides.g_right, l1) / (h_right + lambda);
  // The gap between the two leaf values is squared and divided by the sum of their inverse
  // hessians. With lambda and l1 zero, gradients -4 and 4 and hessians 4 and 4, d is 2 and z2 is 4
  // / 0.5 = 8; a threshold of 2 then keeps 1 - 2/8 = 0.75 of the gain. The factor falls to 0 as z2
  // nears the threshold, so the cutoff makes no jump.
  const double d = wl - wr;
  if (!std::isfinite(d) || std::fabs(d) <= 1e-15) return 0.0;
  const double z2 = floor_at(
      d * d / floor_at(guarded_inverse(h_right + lambda) + guarded_inverse(h_left + lambda), 1e-12),
      0.0);
  if (z2 <= threshold) return 0.0;
  const double f = std::clamp(1.0 - threshold / z2, 0.0, 1.0);
  const double g = gain * f;
  if (g <= 0.0) return g;
  if (!(virtual_penalty > 0.0)) return g;
  const double hmin = hmin_of(h_left, h_right);
  return g * hmin / floor_at(hmin + virtual_penalty, 1e-12);
}

}  // namespace

// A hash of its arguments alone, so a candidate's noise does not depend on scan order. The
// unsigned products wrap by design, and the signed reading scaled by 2^-63 lies between -1 and 1.
double split_noise(uint64_t seed, uint64_t feature, uint64_t index) {
  const uint64_t seed_f = (seed * 0x9E3779B97F4A7C15ULL + feature) * 0x517CC1B727220A95ULL;
  uint64_t x = seed_f + index;
  x ^= x >> 32;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 32;
  return static_cast<double>(static_cast<int64_t>(x)) * 0x1p-63;
}

// Charged only when both the missing and the present rows carry hessian; h = 99 then costs 0.5 ln
// 100, about 2.3.
double missing_penalty(double h, double h_miss) {
  if (h_miss > 1e-12 && floor_at(h - h_miss, 0.0) > 1e-12) {
    return 0.5 * std::log(1.0 + floor_at(h, 0.0));
  }
  return 0.0;
}

double split_contrast_gate(const BinnedData& data, uint64_t feature, uint64_t n_thr, double gain,
                           const SplitSides& sides, const TreePenalties& penalties) {
  const double k = data.split_contrast_penalty;
  if (!(k > 0.0) || !std::isfinite(gain) || !(gain > 0.0)) return gain;
  const double threshold = contrast_threshold_of(k, data.n_features, n_thr);
  const double vp = is_virtual(data, feature) ? virtual_penalty_of(data) : -1.0;
  return gate(gain, threshold, vp, sides, penalties.lambda, penalties.l1);
}

GainChain make_gain_chain(const SplitSettings& settings, const BinnedData& data,
                          const ChainScan& scan) {
  const uint64_t feature = scan.feature;
  const double g = scan.g;
  const double h = scan.h;
  const uint64_t n_cut = scan.n_cut;
  GainChain c;
  TreePenalties& penalties = c;
  penalties = settings;
  const double sg = soft_threshold(g, settings.l1);
  c.parent_score = sg * sg / (settings.lambda + h);
  c.parent_variance = 1.0 / (settings.lambda + h);
  // Kept beside the unguarded inverse because each is subtracted from child inverses formed the
  // same way: parent_variance in the gain penalty, this one in pessimism_shrink.
  c.parent_guarded = guarded_inverse(settings.lambda + h);
  const double q = data.split_pessimism;
  c.pessimism_on = q > 0.0;
  if (c.pessimism_on) c.pessimism = q * log_tests(data.n_features, scan.n_cand);
  const double a = data.cat_audit_strength;
  c.audit_on = scan.categorical_prefix && a > 0.0;
  if (c.audit_on) c.audit = a * std::log(floor_at(static_cast<double>(n_cut), 2.0));
  const double k = data.split_contrast_penalty;
  c.contrast_on = k > 0.0;
  if (c.contrast_on) {
    c.contrast_threshold = contrast_threshold_of(k, data.n_features, scan.n_thr);
    if (is_virtual(data, feature)) {
      c.virtual_penalty = virtual_penalty_of(data);
      c.virtual_shrink = c.virtual_penalty > 0.0;
    }
  }
  c.missing = missing_penalty(settings, h, scan.h_miss);
  c.noise_feature = feature;
  c.noise_seed = settings.seed;
  return c;
}

// Gain 10, penalty 2, hessians 8 and 8, lambda 0 and parent inverse 1/16 give 10 x 8/10 = 8, less
// 2 x 0.09375, so 7.8125. A small gain can come out negative.
double pessimism_shrink(double gain, double penalty, double h_left, double h_right,
                        double parent_guarded, double lambda) {
  const double hmin = hmin_of(h_left, h_right);
  const double d = floor_at(
      0.5 * (guarded_inverse(lambda + h_left) + guarded_inverse(lambda + h_right) - parent_guarded),
      0.0);
  return gain * hmin / floor_at(hmin + penalty, 1e-12) - penalty * d;
}

double chain_gain_steps(const GainChain& c, double gain, double g_left, double h_left,
                        double g_right, double h_right, uint64_t noise_index) {
  if (c.gain_penalty > 0.0) {
    gain -= 0.5 * c.gain_penalty *
            (1.0 / (c.lambda + h_left) + 1.0 / (c.lambda + h_right) - c.parent_variance);
  }
  // Each shrink rechecks the sign because the step before may have pushed the gain to zero or
  // below, and scaling a negative gain down would improve it.
  if (c.pessimism_on && std::isfinite(gain) && gain > 0.0) {
    gain = pessimism_shrink(gain, c.pessimism, h_left, h_right, c.parent_guarded, c.lambda);
  }
  if (c.audit_on && std::isfinite(gain) && gain > 0.0) {
    gain = pessimism_shrink(gain, c.audit, h_left, h_right, c.parent_guarded, c.lambda);
  }
  if (c.contrast_on && std::isfinite(gain) && gain > 0.0) {
    gain = gate(gain, c.contrast_threshold, c.virtual_shrink ? c.virtual_penalty : -1.0,
                {g_left, h_left, g_right, h_right}, c.lambda, c.l1);
  }
  gain -= c.missing;
  // Noise comes after the missing cost and skips gains that are no longer positive.
  if (c.random_strength > 0.0 && gain > 0.0) {
    gain *= 1.0 + c.random_strength * split_noise(c.noise_seed, c.noise_feature, noise_index);
  }
  return gain;
}

// NaN and either infinity become minus infinity, so they lose to every finite score. Features
// beyond the prior keep their gain; an unusable weight caps it at zero, so 5 becomes 0 while -3
// stays.
double prior_weighted_score(double gain, std::span<const double> prior, uint64_t feature) {
  if (!std::isfinite(gain)) return -std::numeric_limits<double>::infinity();
  if (feature >= prior.size()) return gain;
  const double w = prior[feature];
  if (std::isfinite(w) && w > 0.0) return gain * w;
  return std::fmin(gain, 0.0);
}

}  // namespace orvane
