/*
 * Prices lookup tables from per-cell gradient and hessian sums and turns such sums into cell
 * values. score_cat_lookup_singles refills one pair of sum lists for each categorical feature, has
 * lookup_cell_gain price them and keeps the best as a candidate that owns its sums.
 * cat_lookup_values_from_sums reads a candidate, either directly or through make_cat_lookup, which
 * consumes it. The least hessian sum used for scoring has to be passed again when the values are
 * made, or cells would be priced by one rule and filled by another.
 */
#include "split/kinds/cat_lookup.h"

#include <algorithm>
#include <cmath>

#include "platform/status.h"

namespace orvane {

namespace {

// The absent-feature mark kNoFeature64 is all ones, so its low half is 0xFFFFFFFF and stays all
// ones in the narrower field.
uint32_t low_bits(uint64_t feature) { return static_cast<uint32_t>(feature & 0xFFFFFFFFULL); }

}  // namespace

LookupCellGain lookup_cell_gain(std::span<const double> cell_grad_sums,
                                std::span<const double> cell_hess_sums, double parent_score,
                                double lambda, double gamma, double min_h) {
  LookupCellGain out;
  double s = 0.0;
  for (std::size_t c = 0; c < cell_grad_sums.size(); ++c) {
    const double g = cell_grad_sums[c];
    const double h = cell_hess_sums[c];
    // The negated test also skips a NaN hessian sum, which a plain h < min_h would let into s.
    if (!(h >= min_h)) continue;
    ++out.used_cells;
    s += g * g / (lambda + h);
  }
  if (out.used_cells >= 2) {
    // Gradient sums {3, -3} with hessian sums {2, 2}, lambda 1, gamma 1 and a parent score of 0
    // give s = 3 + 3 = 6 and a gain of 3 - sqrt(2), about 1.59.
    out.gain = 0.5 * (s - parent_score) - gamma * std::sqrt(static_cast<double>(out.used_cells));
  }
  return out;
}

std::optional<CatLookupCandidate> score_cat_lookup_singles(const NodeRows& leaf, double lambda,
                                                           double gamma, double min_h) {
  const auto [data, grad, hess, rows, grad_sum, hess_sum] = leaf;
  const BinnedData& binned = *data;
  const uint64_t n_rows = binned.n_rows;
  // Each row is checked once here, so the per-feature loop below can index grad, hess and the
  // codes without a test.
  for (uint32_t r : rows) {
    ORVANE_CHECK(r < grad.size() && r < hess.size() && r < n_rows,
                 "score_cat_lookup_singles: row beyond the gradients or the matrix");
  }
  const double parent = grad_sum * grad_sum / (hess_sum + lambda);
  std::optional<CatLookupCandidate> best;
  std::vector<double> g;
  std::vector<double> h;
  for (uint64_t f = 0; f < binned.n_features; ++f) {
    // A feature beyond the end of the flag list counts as not categorical.
    if (f >= binned.cll_is_categorical.size() || binned.cll_is_categorical[f] == 0) continue;
    ORVANE_CHECK(f < binned.cll_n_bins.size(),
                 "score_cat_lookup_singles: lookup-bin counts shorter than the features");
    const uint64_t k = binned.cll_n_bins[f];
    if (k == 0) continue;
    ORVANE_CHECK((f + 1) * n_rows <= binned.cll_hash_bins.size(),
                 "score_cat_lookup_singles: lookup-bin codes shorter than the matrix");
    const uint16_t* codes = binned.cll_hash_bins.data() + f * n_rows;
    g.assign(k, 0.0);
    h.assign(k, 0.0);
    for (uint32_t r : rows) {
      const uint16_t b = codes[r];
      if (b == kMissingBin || b >= k) continue;
      g[b] += grad[r];
      h[b] += hess[r];
    }
    const auto [score, used] = lookup_cell_gain(g, h, parent, lambda, gamma, min_h);
    if (!(score > 0.0)) continue;
    if (best.has_value() && !(score > best->score)) continue;
    CatLookupCandidate c;
    c.cell_grad_sums = std::move(g);
    c.cell_hess_sums = std::move(h);
    c.score = score;
    c.feature = f;
    c.n_cells = k;
    c.used_cells = used;
    best = std::move(c);
    // The winner took both buffers, so they are put back to a known empty state; assign sizes them
    // again for the next feature.
    g = {};
    h = {};
  }
  return best;
}

CatLookup cat_lookup_values_from_sums(const CatLookupCandidate& candidate, double default_value,
                                      double strength, double lambda, double min_h) {
  const uint64_t n = candidate.n_cells;
  ORVANE_CHECK(candidate.cell_grad_sums.size() >= n && candidate.cell_hess_sums.size() >= n,
               "cat_lookup_values_from_sums: cell sums shorter than the table");
  CatLookup t;
  t.feature = low_bits(candidate.feature);
  t.feature2 = low_bits(candidate.feature2);
  t.feature3 = low_bits(candidate.feature3);
  t.bin_values.assign(n, default_value);
  for (uint64_t c = 0; c < n; ++c) {
    const double h = candidate.cell_hess_sums[c];
    const double g = candidate.cell_grad_sums[c];
    if (!(h >= min_h)) continue;
    // This is the average of default_value with weight strength and the Newton value with weight
    // h. For g = -6, h = 2, lambda 1, default 0 and strength 2, the Newton value 2 becomes (0 + 4)
    // / 4 = 1.
    t.bin_values[c] = strength > 0.0
                          ? (strength * default_value - h * (g / (lambda + h))) / (strength + h)
                          : -g / (lambda + h);
  }
  t.default_value = default_value;
  t.is_numeric = false;
  t.n_coarse_bins = 0;
  t.pair_stride = candidate.pair_stride;
  t.triple_stride = candidate.triple_stride;
  return t;
}

std::pair<CatLookup, double> make_cat_lookup(const CatLookupValueSettings& settings,
                                             std::pair<double, CatLookupCandidate>&& scored) {
  // Moving the candidate into a local is what frees its sums on return.
  CatLookupCandidate candidate = std::move(scored.second);
  CatLookup table =
      cat_lookup_values_from_sums(candidate, settings.default_value, settings.strength,
                                  settings.lambda, settings.min_child_weight);
  return {std::move(table), scored.first};
}

double adaptive_cat_lookup_strength(std::span<const double> cell_grad_sums,
                                    std::span<const double> cell_hess_sums, double grad_sum,
                                    double hess_sum, const TreePenalties& penalties, double base,
                                    bool adaptive) {
  const double lambda = penalties.lambda;
  const double min_weight = penalties.min_child_weight;
  const double b = std::isnan(base) ? 0.0 : std::max(base, 0.0);
  if (cell_grad_sums.size() != cell_hess_sums.size() || b <= 0.0 || !adaptive ||
      cell_grad_sums.empty()) {
    return b;
  }
  const double e = std::fmax(min_weight, 1e-12);
  const double lam = std::fmax(lambda, 0.0);
  const double p = grad_sum / std::fmax(hess_sum + lam, 1e-12);
  double a_sum = 0.0;
  double b_sum = 0.0;
  double w_sum = 0.0;
  uint64_t k = 0;
  for (std::size_t c = 0; c < cell_hess_sums.size(); ++c) {
    const double hc = cell_hess_sums[c];
    if (!(hc > 0.0)) continue;
    // The factor nears 1 once a cell's hessian is several times e and is about 0.63 at hc = e, so
    // thin cells hardly sway the spread.
    const double w = hc * (1.0 - std::exp(-hc / e));
    if (!(w > 0.0)) continue;
    const double d = std::fmax(lam + hc, 1e-12);
    const double v = cell_grad_sums[c] / d;
    a_sum += w * (p - v) * (p - v);
    b_sum += w / d;
    w_sum += w;
    ++k;
  }
  if (k < 2 || w_sum <= 0.0) return b;
  // The weighted squared deviation from the parent's ratio, less the part 1 / d expected from
  // noise. Two cells with g = 10 and -10, hc = 10, lambda 0 and e = 1 give about 1 - 0.1 = 0.9,
  // hence a strength near 1.11 for base 1.
  double tau2 = a_sum / w_sum - b_sum / w_sum;
  tau2 = std::isnan(tau2) ? 0.0 : std::max(tau2, 0.0);
  if (tau2 <= 1e-12 || tau2 == std::numeric_limits<double>::infinity()) {
    return std::min(250.0 * b, 5000.0);
  }
  const double lo = std::max(0.25 * b, 1.0);
  const double hi = std::min(std::max(250.0 * b, lo), 5000.0);
  // The bounds meet or cross for a tiny base (0.004 or less) or a huge one (20000 or more);
  // std::clamp needs lo <= hi, so this case returns first.
  if (hi <= lo) return lo;
  return std::clamp(1.0 / tau2, lo, hi);
}

}  // namespace orvane
