/*
 * Searches for a split on a weighted sum of two numeric features. Features are screened by how
 * much their bins disagree with the node, and the few kept are paired. Each pair gets a direction
 * from a small ridge regression on sampled rows, then all the node's rows are pooled into coarse
 * cells that are sorted along that direction and scanned like the bins of one feature. The pairs
 * compete for one best candidate, and the winner must pass a half-sample audit that also blends
 * its gain.
 */
#include "split/oblique_split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "split/gain.h"
#include "split/node_search.h"

namespace orvane {

// Four features make six pairs and three make three, which limits the passes over all rows in a
// large node.
uint64_t oblique_screen_limit(uint64_t n) { return n <= 4096 ? 4 : 3; }

// Cells per axis of a pair's grid. For n = 100, 2n = 200 and q = 15, since 14^2 = 196 is too
// small; a feature with 10 bins then gets 10 cells, one per bin.
uint64_t oblique_coarse_cells(uint64_t n, uint64_t nb) {
  // ceil(sqrt(2n)) in integers: the smallest q with q^2 >= 2n.
  const uint64_t two_n = saturating_mul(n, 2);
  // The floating-point root may be off by one or more after rounding, so the two loops settle it
  // in integers.
  uint64_t q = static_cast<uint64_t>(std::sqrt(static_cast<double>(two_n)));
  while (q > 0 && (q - 1) * (q - 1) >= two_n) --q;
  while (q * q < two_n) ++q;
  return std::min<uint64_t>({std::max<uint64_t>(q, 4), nb, 64});
}

// Nodes below 8192 rows are read in full; 10000 rows give step 2 and 5000 sampled rows.
uint64_t oblique_sample_step(uint64_t n) { return std::max<uint64_t>(n / 4096, 1); }

// Blends the searched gain with the sum of the two audit values: gain 10 with audit values 1 and 3
// gives 4.5 + 2.2 = 6.7. A missing audit, or a sum that is NaN, infinite or not positive, rejects
// the split.
std::optional<double> audited_oblique_gain(double gain,
                                           const std::optional<std::pair<double, double>>& audit) {
  if (!audit.has_value()) return std::nullopt;
  const double held = audit->first + audit->second;
  if (!(held > 0.0 && held < std::numeric_limits<double>::infinity())) return std::nullopt;
  return 0.45 * gain + 0.55 * held;
}

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Maps codes 0 to nb - 1 evenly onto -1 to 1, so features with different bin counts weigh alike in
// the regression. With nb = 5, code 3 lands at 0.5.
double position(uint16_t code, uint64_t nb) {
  return 2.0 * static_cast<double>(code) / static_cast<double>(std::max<uint64_t>(nb - 1, 1)) - 1.0;
}

struct Screened {
  double score = 0.0;
  uint64_t feature = 0;
  uint64_t n_bins = 0;
};

// a and b index the list of kept features, not the matrix. The sums are the hessian-weighted
// products of the two positions and the target z; wa and wb mean something only once has_direction
// is set.
struct Pair {
  std::size_t a = 0;
  std::size_t b = 0;
  double saa = 0, sab = 0, sbb = 0, saz = 0, sbz = 0;
  uint64_t count = 0;
  double wa = 0.0;
  double wb = 0.0;
  bool has_direction = false;
};

}  // namespace

SplitCandidate find_oblique_split(const NodeRows& node, const SplitSettings& settings,
                                  std::span<const uint64_t> features,
                                  const NodeHistogram* histogram) {
  SplitCandidate best;
  const BinnedData& data = *node.data;
  const uint64_t n = node.rows.size();
  const double g = node.grad_sum;
  const double h = node.hess_sum;
  const double lambda = settings.lambda;
  const double mcw = settings.min_child_weight;
  for (const uint32_t r : node.rows) {
    // Checked once here, because the later loops index the gradients, hessians and codes by row
    // without testing again.
    ORVANE_CHECK(r < data.n_rows && r < node.grad.size() && r < node.hess.size(),
                 "oblique split: row beyond the data");
  }

  // 1. Screening by the spread of the bins' Newton ratios.
  std::vector<Screened> kept;
  std::vector<double> bg;
  std::vector<double> bh;
  const double p = g / floor_at(h + lambda, 1e-12);
  for (const uint64_t f : features) {
    ORVANE_CHECK(f < data.is_categorical.size() && f < data.bin_edges.size(),
                 "oblique split: feature " + std::to_string(f) + " beyond the matrix");
    if (data.is_categorical[f] != 0) continue;
    const uint64_t nb = data.bin_edges[f].size();
    if (nb < 2) continue;
    // Nothing below enforces a monotone sign on a weighted sum, so constrained features stay out.
    if (f < settings.monotone_constraints.size() && settings.monotone_constraints[f] != 0) {
      continue;
    }
    uint64_t width = nb;
    if (histogram != nullptr) {
      const HistogramLayout& layout = *histogram->layout;
      // With a histogram given, a feature without a slot is skipped rather than counted from the
      // rows.
      if (f >= layout.slot_of_feature.size() || layout.slot_of_feature[f] == kNoSlot) continue;
      const uint64_t slot = layout.slot_of_feature[f];
      width = std::min(layout.slot_width(slot), nb);
      const std::span<const double> sg = slot_grad(*histogram, slot);
      const std::span<const double> sh = slot_hess(*histogram, slot);
      bg.assign(sg.begin(), sg.begin() + static_cast<std::ptrdiff_t>(width));
      bh.assign(sh.begin(), sh.begin() + static_cast<std::ptrdiff_t>(width));
    } else {
      bg.assign(static_cast<std::size_t>(nb), 0.0);
      bh.assign(static_cast<std::size_t>(nb), 0.0);
      const std::span<const uint16_t> codes = feature_codes(data, f);
      for (const uint32_t r : node.rows) {
        const uint16_t c = codes[r];
        if (c == kMissingBin) continue;
        ORVANE_CHECK(c < nb, "oblique split: code beyond the feature's bins");
        bg[c] += node.grad[r];
        bh[c] += node.hess[r];
      }
    }
    double hsum = 0.0;
    for (uint64_t b = 0; b < width; ++b) hsum += bh[b];
    if (!(hsum > 1e-12)) continue;
    double spread = 0.0;
    for (uint64_t b = 0; b < width; ++b) {
      if (!(bh[b] > 1e-12)) continue;
      // The bin's ratio is compared with the node's own. With lambda 0, node ratio 0 and two bins
      // of gradient -2 and 2 and hessian 2 each, both differ by 1 and the spread is 4.
      const double d = p - bg[b] / floor_at(lambda + bh[b], 1e-12);
      spread += bh[b] * (d * d);
    }
    // Scaling by the share of the hessian that has a code lowers features that are mostly missing.
    const double score = (hsum / (h + 1e-12)) * spread;
    if (score > 0.0 && score < std::numeric_limits<double>::infinity()) {
      kept.push_back({score, f, nb});
    }
  }
  // 2. The best few, largest score first (scores are finite here).
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Screened& a, const Screened& b) { return a.score > b.score; });
  const std::size_t t =
      static_cast<std::size_t>(std::min<uint64_t>(kept.size(), oblique_screen_limit(n)));
  // A pair needs two features; best is still the default candidate, which means no split.
  if (t < 2) return best;

  // 3, 4. Pairs and their ridge directions from the sampled rows.
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < t; ++i) {
    for (std::size_t j = i + 1; j < t; ++j) {
      if (kept[i].n_bins > 1 && kept[j].n_bins > 1) pairs.push_back({i, j});
    }
  }
  std::vector<std::span<const uint16_t>> codes(t);
  for (std::size_t i = 0; i < t; ++i) codes[i] = feature_codes(data, kept[i].feature);
  const uint64_t step = oblique_sample_step(n);
  for (uint64_t at = 0; at < n; at += step) {
    const uint32_t r = node.rows[at];
    const double w = floor_at(node.hess[r], 1e-12);
    // The regression target is the row's own Newton step, weighted by its hessian.
    const double z = -node.grad[r] / floor_at(lambda + node.hess[r], 1e-12);
    for (Pair& pr : pairs) {
      const uint16_t ca = codes[pr.a][r];
      const uint16_t cb = codes[pr.b][r];
      // The row is left out of this pair only and still counts for pairs in which both codes are
      // present.
      if (ca == kMissingBin || cb == kMissingBin) continue;
      const double xa = position(ca, kept[pr.a].n_bins);
      const double xb = position(cb, kept[pr.b].n_bins);
      pr.saa += w * xa * xa;
      pr.sab += w * xa * xb;
      pr.sbb += w * xb * xb;
      pr.saz += w * xa * z;
      pr.sbz += w * xb * z;
      pr.count += 1;
    }
  }
  bool any_direction = false;
  for (Pair& pr : pairs) {
    if (pr.count < 4) continue;
    // The ridge grows with the sums, so it works at any node size. If both features move together
    // with saa = sab = sbb = 10, the determinant would be 0; a ridge of 0.02 makes it about 0.4.
    const double ridge = 0.001 * floor_at(pr.saa + pr.sbb, 1e-6);
    const double det = (pr.saa + ridge) * (pr.sbb + ridge) - pr.sab * pr.sab;
    if (!(std::abs(det) > 1e-12) || !std::isfinite(det)) continue;
    // Cramer's rule for the two-by-two ridge system.
    const double ba = ((pr.sbb + ridge) * pr.saz - pr.sab * pr.sbz) / det;
    const double bb = ((pr.saa + ridge) * pr.sbz - pr.sab * pr.saz) / det;
    const double norm = std::sqrt(ba * ba + bb * bb);
    if (!(norm > 1e-8) || !std::isfinite(norm)) continue;
    // Unit length keeps projections on one scale for every pair, which the fixed gap test in the
    // scan relies on.
    pr.wa = ba / norm;
    pr.wb = bb / norm;
    pr.has_direction = true;
    any_direction = true;
  }
  if (!any_direction) return best;

  // 5, 6. Coarse cells of each pair, projected and scanned.
  const double q = data.split_pessimism;
  // The number of cuts a full search could try, features times n - 1; its logarithm sets how
  // strongly gains are shrunk.
  const double tests = static_cast<double>(std::max<uint64_t>(data.n_features, 1)) *
                       static_cast<double>(n > 1 ? n - 1 : 1);
  const double pessimism = q * std::log(floor_at(tests, 2.0));
  const double parent = g * g / (h + lambda);
  const double parent_guarded = 1.0 / floor_at(h + lambda, 1e-12);
  auto score = [&](double gl, double hl, double gr, double hr, double missing) {
    double gain =
        0.5 * (gl * gl / (lambda + hl) + gr * gr / (lambda + hr) - parent) - settings.gamma;
    // Only positive gains are shrunk; the missing penalty comes off afterwards.
    if (q > 0.0 && std::isfinite(gain) && gain > 0.0) {
      gain = pessimism_shrink(gain, pessimism, hl, hr, parent_guarded, lambda);
    }
    return gain - missing;
  };
  std::vector<double> cg, ch, cp;
  std::vector<std::size_t> order;
  for (const Pair& pr : pairs) {
    if (!pr.has_direction) continue;
    const uint64_t nba = kept[pr.a].n_bins;
    const uint64_t nbb = kept[pr.b].n_bins;
    const uint64_t cfa = oblique_coarse_cells(n, nba);
    const uint64_t cfb = oblique_coarse_cells(n, nbb);
    const std::size_t cells = static_cast<std::size_t>(cfa * cfb);
    cg.assign(cells, 0.0);
    ch.assign(cells, 0.0);
    cp.assign(cells, 0.0);
    double gm = 0.0;
    double hm = 0.0;
    for (const uint32_t r : node.rows) {
      const uint16_t ca = codes[pr.a][r];
      const uint16_t cb = codes[pr.b][r];
      // A row missing either code has no projection, so its sums are kept apart and tried on both
      // sides later.
      if (ca == kMissingBin || cb == kMissingBin) {
        gm += node.grad[r];
        hm += node.hess[r];
        continue;
      }
      ORVANE_CHECK(ca < nba && cb < nbb, "oblique split: code beyond the feature's bins");
      // Codes scale down to cells in order. With 4 cells per axis and 10 bins each, codes 7 and 3
      // give 28/10 = 2 and 12/10 = 1, so cell 2 * 4 + 1 = 9.
      const std::size_t cell = static_cast<std::size_t>((cfa * ca / nba) * cfb + cfb * cb / nbb);
      cg[cell] += node.grad[r];
      ch[cell] += node.hess[r];
      cp[cell] +=
          floor_at(node.hess[r], 1e-12) * (pr.wa * position(ca, nba) + pr.wb * position(cb, nbb));
    }
    order.clear();
    std::vector<double> proj(cells, 0.0);
    for (std::size_t c = 0; c < cells; ++c) {
      if (!(ch[c] > 0.0)) continue;
      // The hessian-weighted mean projection of the cell's rows decides its place in the scan.
      proj[c] = cp[c] / floor_at(ch[c], 1e-12);
      order.push_back(c);
    }
    if (order.size() < 2) continue;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return nan_last_less(proj[x], proj[y]); });
    const double missing = missing_penalty(h, hm);
    // The stored weights apply to raw codes, not positions. With wa = 0.6 and 5 bins, w1 is 0.6 *
    // 2 / 4 = 0.3.
    const float w1 =
        static_cast<float>(pr.wa * 2.0 / static_cast<double>(std::max<uint64_t>(nba - 1, 1)));
    const float w2 =
        static_cast<float>(pr.wb * 2.0 / static_cast<double>(std::max<uint64_t>(nbb - 1, 1)));
    double gl = 0.0;
    double hl = 0.0;
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
      gl += cg[order[k]];
      hl += ch[order[k]];
      const double pk = proj[order[k]];
      const double pn = proj[order[k + 1]];
      // Cells with practically equal projections cannot be told apart by a threshold; their sums
      // are already added, so the scan simply moves on.
      if (!(pk + 1e-12 < pn)) continue;
      // Adding wa + wb undoes the -1 shift of both positions. With weights 0.6 and 0.8, a midpoint
      // of 0 becomes 1.4 on the code scale.
      const float threshold = static_cast<float>(pr.wa + pr.wb + (pk + pn) / 2.0);
      const double gr = g - gm - gl;
      // Without missing rows both directions have the same sums, and the left one, tried first, is
      // kept.
      for (const bool missing_left : {true, false}) {
        const double g_l = missing_left ? gl + gm : gl;
        const double h_l = missing_left ? hl + hm : hl;
        const double g_r = missing_left ? gr : gr + gm;
        const double h_r = missing_left ? h - hm - hl : (h - hm - hl) + hm;
        // Written so that a NaN hessian sum fails as well.
        if (!(h_l >= mcw) || !(h_r >= mcw)) continue;
        const double gain = score(g_l, h_l, g_r, h_r, missing);
        if (!std::isfinite(gain) || !strictly_better(gain, best.gain)) continue;
        // Starting from a fresh candidate leaves no field of an earlier winner behind.
        best = SplitCandidate{};
        best.gain = gain;
        best.feature = kept[pr.a].feature;
        best.is_oblique = true;
        best.oblique_features[0] = static_cast<uint32_t>(kept[pr.a].feature);
        best.oblique_features[1] = static_cast<uint32_t>(kept[pr.b].feature);
        best.oblique_weights[0] = w1;
        best.oblique_weights[1] = w2;
        best.oblique_threshold = threshold;
        best.missing_goes_left = missing_left;
      }
    }
  }
  // 7, 8. Only a positive winner is audited, and it must pass.
  if (!(std::isfinite(best.gain) && best.gain > 0.0)) return best;
  const uint64_t fa = best.oblique_features[0];
  const uint64_t fb = best.oblique_features[1];
  // The seed depends only on the row count and the two features, so repeating the search repeats
  // the audit draw. Different multipliers make the order of the features matter.
  const uint64_t seed =
      (fa * 0x9E3779B97F4A7C15ULL) ^ (n * 0x94D049BB133111EBULL) ^ (fb * 0xBF58476D1CE4E5B9ULL);
  const std::optional<double> audited =
      audited_oblique_gain(best.gain, audit_split_half_sample(node, lambda, 0.0, mcw, best, seed));
  // A failed audit ends the search with no split; the runner-up is not tried.
  if (!audited.has_value()) return SplitCandidate{};
  best.gain = *audited;
  return best;
}

}  // namespace orvane
