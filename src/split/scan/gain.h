// The gain of a candidate split.
//
// Every split a scan considers (a numeric threshold, a prefix of an ordering of categories, a
// bin interval) divides the node into a left side L and a right side R with gradient and
// hessian sums (G_L, H_L) and (G_R, H_R). It is first admitted (both sides heavy enough, the
// feature's monotone sign respected) and then scored by one chain, in this order:
//
//   1. base gain 0.5 (S(G_L)^2/(lambda + H_L) + S(G_R)^2/(lambda + H_R) - S(G)^2/(lambda + H))
//      - gamma, S the soft threshold of l1;
//   2. variance term of gain_penalty;
//   3. pessimism shrink of split_pessimism, growing with the number of candidates searched;
//   4. categorical audit shrink of cat_audit_strength (category prefixes only);
//   5. contrast gate of split_contrast_penalty, with a further shrink for virtual features;
//   6. missing penalty: a feature with missing rows in the node pays for the freedom to send
//      them either way;
//   7. seeded noise of random_strength;
//   8. a gain that is no longer finite drops the candidate.
//
// The constants of one scan (parent term, penalties, noise seed) are fixed once per feature in
// a GainChain; scoring a candidate is then a handful of arithmetic operations.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "split/scan/split_settings.h"
#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"

namespace orvane {

// S(x): x - l1 above l1, x + l1 below -l1, 0 between; x itself when l1 <= 0 (or NaN).
inline double soft_threshold(double x, double l1) {
  if (!(l1 > 0.0)) return x;
  if (x > l1) return x - l1;
  if (x < -l1) return x + l1;
  return 0.0;
}

// Both sides carry at least mcw of hessian and, for a numeric threshold with a monotone sign c,
// the raw leaf values -G/(lambda + H) are ordered as c asks (c > 0: left <= right). Any NaN in
// a test fails it.
// Inline: the numeric scans test every threshold of every feature of every node.
inline bool admit_split(double g_left, double h_left, double g_right, double h_right, double lambda,
                        double mcw, int8_t monotone) {
  if (!(h_left >= mcw) || !(h_right >= mcw)) return false;
  if (monotone == 0) return true;
  const double wl = -g_left / (lambda + h_left);
  const double wr = -g_right / (lambda + h_right);
  return monotone > 0 ? wl <= wr : wl >= wr;
}

// The noise factor u in [-1, 1) of candidate `index` of `feature`: a stateless hash, so the same
// seed, feature and index always draw the same u.
double split_noise(uint64_t seed, uint64_t feature, uint64_t index);

// 0.5 ln(1 + max(H, 0)) when the node has rows with and rows without a missing code for the
// feature (both hessian parts above 1e-12), else 0.
double missing_penalty(double h, double h_miss);

// The missing penalty of a node under the tree's penalties: M times their missing_scale.
inline double missing_penalty(const TreePenalties& penalties, double h, double h_miss) {
  return missing_penalty(h, h_miss) * penalties.missing_scale;
}

// The gradient and hessian sums of the two sides of a candidate.
struct SplitSides {
  double g_left = 0.0;
  double h_left = 0.0;
  double g_right = 0.0;
  double h_right = 0.0;
};

// The contrast gate for one candidate, with the settings read from the data; the gate reads
// lambda and l1 of the penalties.
double split_contrast_gate(const BinnedData& data, uint64_t feature, uint64_t n_thr, double gain,
                           const SplitSides& sides, const TreePenalties& penalties);

// The fixed parts of the chain for one feature in one node: the penalties (lambda, l1, gamma,
// gain_penalty and random_strength are read) and what follows from the node and the data.
struct GainChain : TreePenalties {
  double parent_score = 0.0;     // S(G)^2 / (lambda + H)
  double parent_variance = 0.0;  // 1 / (lambda + H)
  double parent_guarded = 0.0;   // 1 / max(lambda + H, 1e-12)
  bool pessimism_on = false;
  double pessimism = 0.0;  // P = q ln(max(n_features x n_cand, 2))
  bool audit_on = false;   // categorical prefixes with cat_audit_strength > 0
  double audit = 0.0;      // A = a ln(max(n_cut, 2))
  bool contrast_on = false;
  double contrast_threshold = 0.0;  // T
  bool virtual_shrink = false;
  double virtual_penalty = 0.0;  // c2 x Lv
  double missing = 0.0;          // M
  uint64_t noise_feature = 0;
  uint64_t noise_seed = 0;
};

// What a scan of one feature tells its chain: the node's totals (G, H) and missing hessian
// H_miss, and the scan's candidate counts n_cand and n_thr (steps 3 and 5). A categorical prefix
// scan also gets the audit shrink of step 4, over the n_cut cut positions of the ordering it
// scans.
struct ChainScan {
  uint64_t feature = 0;
  double g = 0.0;
  double h = 0.0;
  double h_miss = 0.0;
  uint64_t n_cand = 0;
  uint64_t n_thr = 0;
  bool categorical_prefix = false;
  uint64_t n_cut = 0;
};

GainChain make_gain_chain(const SplitSettings& settings, const BinnedData& data,
                          const ChainScan& scan);

// Steps 2 to 7 applied to the plain gain of step 1, for chains with any of the optional steps.
double chain_gain_steps(const GainChain& chain, double gain, double g_left, double h_left,
                        double g_right, double h_right, uint64_t noise_index);

// Steps 1 to 7 for an admitted candidate. The caller drops a result that is not finite. Always
// inline, with the optional steps out of line: the scans call it for every threshold, most chains
// have none of them, and the compiler's own size estimate left it out of line in some scans.
[[gnu::always_inline]] inline double chain_gain(const GainChain& c, double g_left, double h_left,
                                                double g_right, double h_right,
                                                uint64_t noise_index) {
  const double sl = soft_threshold(g_left, c.l1);
  const double sr = soft_threshold(g_right, c.l1);
  const double gain =
      0.5 * (sl * sl / (c.lambda + h_left) + sr * sr / (c.lambda + h_right) - c.parent_score) -
      c.gamma;
  if (c.gain_penalty > 0.0 || c.pessimism_on || c.audit_on || c.contrast_on ||
      c.random_strength > 0.0) {
    return chain_gain_steps(c, gain, g_left, h_left, g_right, h_right, noise_index);
  }
  return gain - c.missing;
}

// The shrink of steps 3 and 4: gain x hmin / max(hmin + P, 1e-12) - P x D.
double pessimism_shrink(double gain, double penalty, double h_left, double h_right,
                        double parent_guarded, double lambda);

// ---- Comparing candidates ----------------------------------------------------------------------
//
// Candidates are ordered by gain (or score) alone, and a challenger replaces the incumbent only
// when strictly greater, so among equals the one met first wins: thresholds in bin order,
// missing-left before missing-right, features in list order. A NaN is never greater than
// anything, and nothing that could be NaN is ever installed as the incumbent, so a NaN neither
// wins nor blocks a later candidate.
inline bool strictly_better(double challenger, double incumbent) { return challenger > incumbent; }

// Ascending order with every NaN after all numbers: a strict weak order for the stable sorts of
// keys that can be NaN (ratios and projections of non-finite gradient sums).
inline bool nan_last_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The score a feature gain prior gives a candidate gain. Only finite gains compete (minus
// infinity here, "no split", never wins). A finite positive prior multiplies the gain. A prior
// that is zero, negative, NaN or infinite carries no evidence for the feature: its split keeps
// min(gain, 0), so it can neither overtake a split with positive evidence nor lift a poor split
// above a better one. Features beyond the prior list take prior 1.
double prior_weighted_score(double gain, std::span<const double> prior, uint64_t feature);

}  // namespace orvane
