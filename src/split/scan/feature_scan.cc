#include "split/scan/feature_scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/cpu_features.h"
#include "platform/numeric.h"
#include "platform/scratch_buffer.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/scan/gain.h"
#include "split/scan/interval_split.h"

namespace orvane {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Ascending with NaN after every number: a strict weak order even for NaN keys.
bool key_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// One direction's chain of the neighbour smoothing: at most one candidate waits for the next
// admitted threshold of its direction before its final gain is known.
struct Pending {
  bool has = false;
  double gain = 0.0;
  uint64_t threshold = 0;
  double g_left = 0.0;
  double h_left = 0.0;
};

struct NumericBest {
  double gain = kNegInf;
  uint64_t threshold = 0;
  bool missing_left = true;
  double g_left = 0.0;
  double h_left = 0.0;
};

void settle(const Pending& p, double gain, bool missing_left, NumericBest& best) {
  if (std::isfinite(gain) && strictly_better(gain, best.gain)) {
    best = {gain, p.threshold, missing_left, p.g_left, p.h_left};
  }
}

void feed(Pending& chain, const Pending& x, bool missing_left, NumericBest& best) {
  if (chain.has) {
    double g = chain.gain;
    if (g > 0.0) {
      const double y = x.gain;
      g = (std::isfinite(y) && y > 0.0) ? 0.75 * g + 0.25 * std::min(g, y) : 0.75 * g;
    }
    settle(chain, g, missing_left, best);
  }
  chain = x;
}

void finish(const Pending& chain, bool missing_left, NumericBest& best) {
  if (!chain.has) return;
  double g = chain.gain;
  if (g > 0.0) g = 0.92 * g;
  settle(chain, g, missing_left, best);
}

// Whether a numeric scan also scores the missing-right direction of a node without missing
// rows. Without missing sums both directions score every threshold from the same sums, so the
// second direction's candidates tie the first's and lose every tie; only split noise (drawn per
// direction) can tell them apart. The scans of a node's rows take that chance, those of a
// histogram slot do not.
enum class EmptyMissingRight { kSkip, kScoreUnderNoise };

// The running state of a numeric scan: one smoothing chain per missing direction and the best
// settled candidate. The two scan loops below are forced inline into scan_numeric, which every
// feature of every node runs: out of line they cost the node search several per cent.
struct NumericChains {
  Pending left;
  Pending right;
  NumericBest best;
};

// A numeric slot as the scan loops read it: the per-bin sums, the missing rows' sums, the node
// totals and the sums of the rows with a code.
struct NumericSlot {
  const double* gh = nullptr;
  const double* hh = nullptr;
  uint64_t n_bins = 0;
  double g_miss = 0.0, h_miss = 0.0;
  double g_tot = 0.0, h_tot = 0.0;
  double g_present = 0.0, h_present = 0.0;
};

// The common chain (no L1, no optional step, one direction, no monotone sign) in blocks: the
// running sums first, keeping the thresholds the general loop would score (a non-empty bin, both
// sides admitted); then their gains with no branch in the loop, so that the divisions of
// neighbouring thresholds overlap (and pair up in vector lanes); then the smoothing chain in
// threshold order. Each gain is the same expression as chain_gain's, evaluated in the same
// order.
[[gnu::always_inline]] inline void scan_numeric_plain(const NumericSlot& slot,
                                                      const GainChain& chain, double mcw,
                                                      NumericChains& chains) {
  const auto [gh, hh, n_bins, g_miss, h_miss, g_tot, h_tot, g_present, h_present] = slot;
  const double lambda = chain.lambda;
  Pending left_chain = chains.left;
  NumericBest best = chains.best;
  double g = 0.0;
  double h = 0.0;
  constexpr std::size_t kBlock = 128;
  double bl_g[kBlock], bl_h[kBlock], br_g[kBlock], br_h[kBlock], gain[kBlock];
  uint64_t at[kBlock];
  const double parent = chain.parent_score;
  const double gamma = chain.gamma;
  const double missing = chain.missing;
  for (uint64_t t0 = 0; t0 + 1 < n_bins; t0 += kBlock) {
    const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(kBlock, n_bins - 1 - t0));
    std::size_t kept = 0;
    for (std::size_t k = 0; k < m; ++k) {
      const uint64_t t = t0 + k;
      g += gh[t];
      h += hh[t];
      const double gl = g_miss + g;
      const double hl = h_miss + h;
      const double hr = h_present - h;
      bl_g[kept] = gl;
      bl_h[kept] = hl;
      br_g[kept] = g_present - g;
      br_h[kept] = hr;
      at[kept] = t;
      kept += (hh[t] != 0.0) & (hl >= mcw) & (hr >= mcw);
    }
    for (std::size_t k = 0; k < kept; ++k) {
      gain[k] = 0.5 * (bl_g[k] * bl_g[k] / (lambda + bl_h[k]) +
                       br_g[k] * br_g[k] / (lambda + br_h[k]) - parent) -
                gamma - missing;
    }
    for (std::size_t k = 0; k < kept; ++k) {
      const double x = gain[k];
      if (std::isfinite(x)) feed(left_chain, {true, x, at[k], bl_g[k], bl_h[k]}, true, best);
    }
  }
  chains.left = left_chain;
  chains.best = best;
}

// Every threshold of a non-empty bin, missing rows left and (with eval_right) right, through
// admit_split and the whole chain.
[[gnu::always_inline]] inline void scan_numeric_general(const NumericSlot& slot,
                                                        const GainChain& chain, double mcw,
                                                        int8_t monotone, bool eval_right,
                                                        NumericChains& chains) {
  const auto [gh, hh, n_bins, g_miss, h_miss, g_tot, h_tot, g_present, h_present] = slot;
  const double lambda = chain.lambda;
  Pending left_chain = chains.left;
  Pending right_chain = chains.right;
  NumericBest best = chains.best;
  double g = 0.0;
  double h = 0.0;
  for (uint64_t t = 0; t + 1 < n_bins; ++t) {
    g += gh[t];
    h += hh[t];
    if (hh[t] == 0.0) continue;
    {
      const double gl = g_miss + g;
      const double hl = h_miss + h;
      const double gr = g_present - g;
      const double hr = h_present - h;
      if (admit_split(gl, hl, gr, hr, lambda, mcw, monotone)) {
        const double x = chain_gain(chain, gl, hl, gr, hr, 2 * t);
        if (std::isfinite(x)) feed(left_chain, {true, x, t, gl, hl}, true, best);
      }
    }
    if (eval_right) {
      const double gr = g_tot - g;
      const double hr = h_tot - h;
      if (admit_split(g, h, gr, hr, lambda, mcw, monotone)) {
        const double x = chain_gain(chain, g, h, gr, hr, 2 * t + 1);
        if (std::isfinite(x)) feed(right_chain, {true, x, t, g, h}, false, best);
      }
    }
  }
  chains.left = left_chain;
  chains.right = right_chain;
  chains.best = best;
}

// The scan of a numeric feature's slot (its spans exactly the feature's bins long).
SplitCandidate scan_numeric(const BinnedData& data, uint64_t feature, const FeatureSlot& slot,
                            const SplitSettings& s, int8_t monotone,
                            EmptyMissingRight empty_missing_right) {
  const uint64_t n_bins = slot.grad.size();
  const GainChain chain = make_gain_chain(s, data,
                                          {.feature = feature,
                                           .g = slot.g,
                                           .h = slot.h,
                                           .h_miss = slot.h_miss,
                                           .n_cand = n_bins - 1,
                                           .n_thr = n_bins - 1});
  const bool no_missing_sums = slot.g_miss == 0.0 && slot.h_miss == 0.0;
  const bool eval_right =
      !no_missing_sums ||
      (empty_missing_right == EmptyMissingRight::kScoreUnderNoise && chain.random_strength > 0.0);
  const bool plain = monotone == 0 && !eval_right && !(chain.l1 > 0.0) &&
                     !(chain.gain_penalty > 0.0) && !chain.pessimism_on && !chain.audit_on &&
                     !chain.contrast_on && !(chain.random_strength > 0.0);
  const NumericSlot numeric{slot.grad.data(), slot.hess.data(),     n_bins,
                            slot.g_miss,      slot.h_miss,          slot.g,
                            slot.h,           slot.g - slot.g_miss, slot.h - slot.h_miss};
  NumericChains chains;
  if (plain) {
    scan_numeric_plain(numeric, chain, s.min_child_weight, chains);
  } else {
    scan_numeric_general(numeric, chain, s.min_child_weight, monotone, eval_right, chains);
  }
  NumericBest& best = chains.best;
  finish(chains.left, true, best);
  finish(chains.right, false, best);

  SplitCandidate out = no_split_candidate(feature);
  if (best.gain != kNegInf) {
    out.gain = best.gain;
    out.threshold_bin = best.threshold;
    out.missing_goes_left = best.missing_left;
    out.left_grad_sum = best.g_left;
    out.left_hess_sum = best.h_left;
  }
  if (monotone == 0 && s.interval_splits) {
    SplitCandidate interval = find_interval_split(data, feature, slot, s);
    const double bar = 1.5 * floor_at(out.gain, 0.0) + 1e-12;
    if (interval.gain > bar) out = std::move(interval);
  }
  return out;
}

std::vector<uint64_t> mask_of_prefix(std::span<const CatBinStat> ordering, std::size_t last) {
  uint64_t top = 0;
  for (std::size_t i = 0; i <= last; ++i) top = std::max(top, ordering[i].bin);
  std::vector<uint64_t> mask(static_cast<std::size_t>(top / 64 + 1), 0);
  for (std::size_t i = 0; i <= last; ++i) {
    mask[ordering[i].bin / 64] |= uint64_t{1} << (ordering[i].bin % 64);
  }
  return mask;
}

// The scan of a categorical feature's slot (its spans exactly the feature's bins long).
SplitCandidate scan_categorical(const BinnedData& data, uint64_t feature, const FeatureSlot& slot,
                                const SplitSettings& s) {
  const auto [grad, hess, g_miss, h_miss, g_tot, h_tot] = slot;
  const double* gh = grad.data();
  const double* hh = hess.data();
  const uint64_t n_bins = grad.size();
  SplitCandidate out = no_split_candidate(feature);
  std::vector<CatBinStat> stats;
  for (uint64_t b = 0; b < n_bins; ++b) {
    if (hh[b] > 0.0) stats.push_back({b, gh[b], hh[b]});
  }
  if (stats.size() < 2) return out;
  const double h_present = h_tot - h_miss;
  const double g_present = g_tot - g_miss;
  const double prior = h_present > 1e-10 ? g_present / h_present : 0.0;
  const uint64_t prototypes = data.cat_prototype_bins;
  const auto orderings = category_orderings(stats, prototypes, prior, s.cat_smooth);

  double best_gain = kNegInf;
  std::size_t best_ordering = 0;
  std::size_t best_last = 0;
  bool best_missing_left = true;
  double best_gl = 0.0;
  double best_hl = 0.0;
  const double lambda = s.lambda;
  const double mcw = s.min_child_weight;
  for (std::size_t o = 0; o < orderings.size(); ++o) {
    const std::vector<CatBinStat>& ord = orderings[o];
    const std::vector<uint8_t> flags = equal_hessian_cut_flags(ord, prototypes);
    uint64_t n_cut = 0;
    for (uint8_t f : flags) n_cut += f != 0 ? 1 : 0;
    const uint64_t count = std::max<uint64_t>(n_cut, 1);
    const GainChain chain = make_gain_chain(s, data,
                                            {.feature = feature,
                                             .g = g_tot,
                                             .h = h_tot,
                                             .h_miss = h_miss,
                                             .n_cand = count,
                                             .n_thr = count,
                                             .categorical_prefix = true,
                                             .n_cut = n_cut});
    double g = 0.0;
    double h = 0.0;
    for (std::size_t j = 0; j + 1 < ord.size(); ++j) {
      g += ord[j].grad_sum;
      h += ord[j].hess_sum;
      if (flags[j] == 0) continue;
      auto consider = [&](double gl, double hl, double gr, double hr, bool missing_left,
                          uint64_t index) {
        if (!admit_split(gl, hl, gr, hr, lambda, mcw, 0)) return;
        const double x = chain_gain(chain, gl, hl, gr, hr, index);
        if (std::isfinite(x) && strictly_better(x, best_gain)) {
          best_gain = x;
          best_ordering = o;
          best_last = j;
          best_missing_left = missing_left;
          best_gl = gl;
          best_hl = hl;
        }
      };
      consider(g_miss + g, h_miss + h, g_present - g, h_present - h, true, 2 * j);
      consider(g, h, g_tot - g, h_tot - h, false, 2 * j + 1);
    }
  }
  if (best_gain == kNegInf) return out;
  out.gain = best_gain;
  out.is_categorical = true;
  out.missing_goes_left = best_missing_left;
  out.left_mask = mask_of_prefix(orderings[best_ordering], best_last);
  out.left_grad_sum = best_gl;
  out.left_hess_sum = best_hl;
  return out;
}

// The bin count a scan works on, or 0 when the feature cannot split at all: a numeric feature
// needs two edges, a categorical one a level (its bins are the levels plus the outside bin).
uint64_t scan_bins(const BinnedData& data, uint64_t feature) {
  const uint64_t n_bins = feature_bin_count(data, feature);
  return n_bins >= 2 ? n_bins : 0;
}

// The scan of the first n_bins bins of the feature's slot.
SplitCandidate scan_slot(const BinnedData& data, uint64_t feature, FeatureSlot slot,
                         uint64_t n_bins, const SplitSettings& s, int8_t monotone,
                         EmptyMissingRight empty_missing_right) {
  slot.grad = slot.grad.first(n_bins);
  slot.hess = slot.hess.first(n_bins);
  if (is_categorical(data, feature)) return scan_categorical(data, feature, slot, s);
  return scan_numeric(data, feature, slot, s, monotone, empty_missing_right);
}

std::span<const uint16_t> column_of(const BinnedData& data, uint64_t feature) {
  const std::size_t n = static_cast<std::size_t>(data.n_rows);
  ORVANE_CHECK(feature < data.n_features && (feature + 1) * n <= data.bin_indices.size(),
               "feature scan: feature " + std::to_string(feature) + " beyond the binned matrix");
  return {data.bin_indices.data() + feature * n, n};
}

// Builds the feature's slot from node rows into the scratch buffers, then scans it with the
// missing-right direction scored under noise. accumulate(column, grad_hist, hess_hist,
// with_missing, missing) adds the rows (to the missing sums as well when with_missing);
// the per-row work is all in it, so it is a template parameter, inlined.
template <class Accumulate>
SplitCandidate scan_from_node_rows(const BinnedData& data, uint64_t feature,
                                   std::span<double> scratch_grad, std::span<double> scratch_hess,
                                   const SplitSettings& s, int8_t monotone,
                                   const Accumulate& accumulate) {
  const uint64_t n_bins = scan_bins(data, feature);
  if (n_bins == 0) return no_split_candidate(feature);
  ORVANE_CHECK(scratch_grad.size() >= n_bins && scratch_hess.size() >= n_bins,
               "feature scan: scratch buffers shorter than the feature's " +
                   std::to_string(n_bins) + " bins");
  std::fill(scratch_grad.begin(), scratch_grad.begin() + n_bins, 0.0);
  std::fill(scratch_hess.begin(), scratch_hess.begin() + n_bins, 0.0);
  const auto gs = scratch_grad.first(n_bins);
  const auto hs = scratch_hess.first(n_bins);
  GradHess missing{0.0, 0.0};
  const NodeTotals totals =
      accumulate(column_of(data, feature), gs, hs, has_missing(data, feature), missing);
  const FeatureSlot slot{gs, hs, missing.grad, missing.hess, totals.grad, totals.hess};
  return scan_slot(data, feature, slot, n_bins, s, monotone, EmptyMissingRight::kScoreUnderNoise);
}

// Shrinkage ordering keys, or an empty list when the spread of the category means does not
// exceed their noise.
std::vector<double> shrinkage_keys(std::span<const CatBinStat> stats, double prior) {
  double h_total = 0.0;
  for (const CatBinStat& st : stats) h_total += st.hess_sum;
  const double ht = floor_at(h_total, 1e-12);
  double between = 0.0;
  double noise = 0.0;
  for (const CatBinStat& st : stats) {
    const double hp = floor_at(st.hess_sum, 1e-12);
    const double w = floor_at(st.hess_sum, 0.0);
    const double d = st.grad_sum / hp - prior;
    between += w * (d * d);
    noise += w / hp;
  }
  between /= ht;
  noise /= ht;
  const double t = floor_at(between - noise, 0.0);
  if (!(std::isfinite(t) && t > 1e-12)) return {};
  std::vector<double> keys(stats.size());
  for (std::size_t i = 0; i < stats.size(); ++i) {
    const double hp = floor_at(stats[i].hess_sum, 1e-12);
    const double ht_b = hp * t;
    keys[i] = prior + (stats[i].grad_sum / hp - prior) * (ht_b / (ht_b + 1.0));
  }
  return keys;
}

// Sets the flags of the `count` best-scoring boundaries (finite scores only, highest first;
// equal scores keep boundary order).
void flag_best(std::vector<std::pair<double, std::size_t>>& scored, std::size_t count,
               std::vector<uint8_t>& flags) {
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < scored.size() && i < count; ++i) flags[scored[i].second] = 1;
}

}  // namespace

SplitCandidate no_split_candidate(uint64_t feature) {
  SplitCandidate c;
  c.feature = feature;
  return c;
}

std::vector<std::vector<CatBinStat>> category_orderings(std::span<const CatBinStat> stats,
                                                        uint64_t cat_prototype_bins, double prior,
                                                        double cat_smooth) {
  const std::size_t n = stats.size();
  std::vector<std::vector<CatBinStat>> out;
  auto add_sorted = [&](const std::vector<double>& keys) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
    std::vector<CatBinStat> ordering(n);
    for (std::size_t i = 0; i < n; ++i) ordering[i] = stats[order[i]];
    for (const auto& seen : out) {
      bool same = true;
      for (std::size_t i = 0; i < n && same; ++i) same = seen[i].bin == ordering[i].bin;
      if (same) return;
    }
    out.push_back(std::move(ordering));
  };
  std::vector<double> keys(n);
  if (n <= 32) {
    for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<double>(stats[i].bin);
    add_sorted(keys);
  }
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = (stats[i].grad_sum + cat_smooth * prior) / (stats[i].hess_sum + cat_smooth);
  }
  add_sorted(keys);
  if (n >= 3) {
    const std::vector<double> shrunk = shrinkage_keys(stats, prior);
    if (!shrunk.empty()) add_sorted(shrunk);
  }
  if (cat_prototype_bins != 0 && n > std::max<uint64_t>(cat_prototype_bins, 32)) {
    for (std::size_t i = 0; i < n; ++i) keys[i] = stats[i].grad_sum / (stats[i].hess_sum + 1e-12);
    add_sorted(keys);
    const double spread = floor_at(cat_smooth, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      keys[i] =
          (stats[i].grad_sum - prior * stats[i].hess_sum) / std::sqrt(stats[i].hess_sum + spread);
    }
    add_sorted(keys);
  }
  return out;
}

std::vector<uint8_t> equal_hessian_cut_flags(std::span<const CatBinStat> ordering,
                                             uint64_t cat_prototype_bins) {
  const std::size_t n = ordering.size();
  if (n <= 1) return {};
  const uint64_t d = cat_prototype_bins == 0   ? std::min<uint64_t>(n, 64)
                     : cat_prototype_bins == 1 ? 2
                                               : std::min<uint64_t>(cat_prototype_bins, n);
  double e = 0.0;
  for (const CatBinStat& st : ordering) e += st.hess_sum;
  if (n <= 32 || cat_prototype_bins >= n || !std::isfinite(e) || e <= 1e-12) {
    return std::vector<uint8_t>(n - 1, 1);
  }
  std::vector<uint8_t> flags(n - 1, 0);
  // Equal hessian mass: d groups.
  uint64_t j = 1;
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    sum += ordering[i].hess_sum;
    while (j < d && sum >= e * static_cast<double>(j) / static_cast<double>(d)) {
      flags[i] = 1;
      ++j;
    }
  }
  flags[0] = 1;
  flags[n - 2] = 1;
  // Sharpest jumps of the mean between neighbours.
  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double hk = ordering[k].hess_sum;
    const double hn = ordering[k + 1].hess_sum;
    const double jump =
        std::fabs(ordering[k + 1].grad_sum / (hn + 1e-12) - ordering[k].grad_sum / (hk + 1e-12));
    const double score = jump * std::sqrt(floor_at(hk * hn / (hk + hn + 1e-12), 0.0));
    if (std::isfinite(score)) scored.push_back({score, k});
  }
  flag_best(scored, std::min<std::size_t>({std::max<std::size_t>(d / 3, 2), n - 1, 8}), flags);
  // Best single cuts.
  scored.clear();
  double a = 0.0;
  for (const CatBinStat& st : ordering) a += st.grad_sum;
  double gk = 0.0;
  double hk = 0.0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    gk += ordering[k].grad_sum;
    hk += ordering[k].hess_sum;
    if (!(hk > 1e-12 && e - hk > 1e-12)) continue;
    const double score =
        gk * gk / (hk + 1e-12) + (a - gk) * (a - gk) / (e - hk + 1e-12) - a * a / (e + 1e-12);
    if (std::isfinite(score)) scored.push_back({score, k});
  }
  flag_best(scored, std::min<std::size_t>({std::max<std::size_t>(d / 4, 2), n - 1, 6}), flags);
  return flags;
}

SplitCandidate scan_feature_histogram(const BinnedData& data, uint64_t feature,
                                      const FeatureSlot& slot, const SplitSettings& settings,
                                      int8_t monotone) {
  const uint64_t n_bins = scan_bins(data, feature);
  if (n_bins == 0) return no_split_candidate(feature);
  ORVANE_CHECK(slot.grad.size() >= n_bins && slot.hess.size() >= n_bins,
               "feature scan: histogram slot shorter than the feature's bins");
  return scan_slot(data, feature, slot, n_bins, settings, monotone, EmptyMissingRight::kSkip);
}

SplitCandidate scan_feature_from_rows(const NodeRows& node, uint64_t feature,
                                      std::span<double> scratch_grad,
                                      std::span<double> scratch_hess, const SplitSettings& settings,
                                      int8_t monotone) {
  return scan_from_node_rows(
      *node.data, feature, scratch_grad, scratch_hess, settings, monotone,
      [&](std::span<const uint16_t> column, std::span<double> gs, std::span<double> hs,
          bool with_missing, GradHess& missing) {
        if (with_missing) {
          accumulate_histogram_kernel_ext(column, node.grad, node.hess, node.rows, gs, hs, missing);
        } else {
          accumulate_histogram_kernel(column, node.grad, node.hess, node.rows, gs, hs);
        }
        return NodeTotals{node.grad_sum, node.hess_sum};
      });
}

void scan_features_from_rows(const NodeRows& node, std::span<const uint64_t> features,
                             std::span<double> scratch, std::size_t scratch_len,
                             const SplitSettings& settings, std::span<SplitCandidate> out) {
  const BinnedData& data = *node.data;
  ORVANE_CHECK(scratch.size() >= 2 * scratch_len * features.size() && out.size() >= features.size(),
               "feature scan: scratch or candidates shorter than the features");
  std::vector<std::span<const uint16_t>> columns;
  std::vector<std::span<double>> grads, hesses;
  std::vector<std::size_t> shared;  // the features of the one pass, by position
  // The features with missing values each take a pass of their own. From two of them on, the
  // rows' gradients are gathered once in list order and every such pass reads them from there:
  // each bin still adds the same values in list order, so each candidate is the same.
  std::size_t own_passes = 0;
  for (const uint64_t f : features) {
    if (scan_bins(data, f) != 0 && has_missing(data, f)) ++own_passes;
  }
  std::vector<GradHess> pairs;
  if (own_passes >= 2) gather_grad_hess(node.grad, node.hess, node.rows, pairs);
  const GatheredRows gathered{node.data, node.rows, pairs, node.grad_sum, node.hess_sum};
  for (std::size_t j = 0; j < features.size(); ++j) {
    const uint64_t f = features[j];
    const std::span<double> gs = scratch.subspan(2 * j * scratch_len, scratch_len);
    const std::span<double> hs = scratch.subspan((2 * j + 1) * scratch_len, scratch_len);
    const uint64_t n_bins = scan_bins(data, f);
    if (n_bins == 0 || has_missing(data, f)) {
      out[j] =
          n_bins != 0 && !pairs.empty()
              ? scan_feature_from_pairs(gathered, f, gs, hs, settings, monotone_sign(settings, f))
              : scan_feature_from_rows(node, f, gs, hs, settings, monotone_sign(settings, f));
      continue;
    }
    ORVANE_CHECK(scratch_len >= n_bins,
                 "feature scan: scratch buffers shorter than the feature's " +
                     std::to_string(n_bins) + " bins");
    std::fill(gs.begin(), gs.begin() + n_bins, 0.0);
    std::fill(hs.begin(), hs.begin() + n_bins, 0.0);
    columns.push_back(column_of(data, f));
    grads.push_back(gs.first(n_bins));
    hesses.push_back(hs.first(n_bins));
    shared.push_back(j);
  }
  // Every entry the pass reads it writes first: growing the buffer needs no zero fill.
  FillLaterVector<double> pair_buffer;
  accumulate_histogram_columns(columns, node.grad, node.hess, node.rows, grads, hesses,
                               pair_buffer);
  for (std::size_t s = 0; s < shared.size(); ++s) {
    const uint64_t f = features[shared[s]];
    const FeatureSlot slot{grads[s], hesses[s], 0.0, 0.0, node.grad_sum, node.hess_sum};
    out[shared[s]] = scan_slot(data, f, slot, grads[s].size(), settings, monotone_sign(settings, f),
                               EmptyMissingRight::kScoreUnderNoise);
  }
}

SplitCandidate scan_feature_from_pairs(const GatheredRows& node, uint64_t feature,
                                       std::span<double> scratch_grad,
                                       std::span<double> scratch_hess,
                                       const SplitSettings& settings, int8_t monotone) {
  return scan_from_node_rows(*node.data, feature, scratch_grad, scratch_hess, settings, monotone,
                             [&](std::span<const uint16_t> column, std::span<double> gs,
                                 std::span<double> hs, bool with_missing, GradHess& missing) {
                               if (with_missing) {
                                 accumulate_pairs_kernel_with_missing(column, node.rows, node.pairs,
                                                                      gs, hs, missing);
                               } else {
                                 accumulate_pairs_kernel(column, node.rows, node.pairs, gs, hs);
                               }
                               return NodeTotals{node.grad_sum, node.hess_sum};
                             });
}

namespace {

// Rows ahead whose row-major codes the shared pass asks for.
constexpr std::size_t kRowMajorAheadRows = 16;

// The slots one shared pass fills: the two-bin ones (their code a row's 0 or 1) and the wider
// ones, each by its code position in a row and its list of (gradient, hessian) entries.
struct RowCodeSlots {
  std::vector<uint32_t> two_cols;
  std::vector<double*> two_dst;
  std::vector<uint32_t> cols;
  std::vector<double*> dst;
};

// Two-bin slots whose sums one pass keeps in registers.
constexpr int kMostTwoBinInRegisters = 6;

// By a two-bin slot's code: the lanes of (entry 0, entry 1) that keep a pair.
using TwoBinSums = double __attribute__((vector_size(32)));
using TwoBinMask = int64_t __attribute__((vector_size(32)));
alignas(32) constexpr TwoBinMask kTwoBinKeep[2] = {{-1, -1, 0, 0}, {0, 0, -1, -1}};

// Adds pair i to entry code(rows[i], col) of every slot, row by row: each entry adds its rows in
// list order. A wider slot adds to its list in memory. A two-bin slot (kTwo of them) keeps both
// entries in one vector of registers and adds every row to both, +0.0 to the entry the row's
// code does not name, which leaves it as it is (it starts at +0.0 and never becomes -0.0): on a
// two-valued column, whose consecutive rows mostly share a bin, an addition in memory would wait
// on the store of the one before. Each lane is its own chain, so the vector's width changes no
// sum.
template <int kTwo>
[[gnu::always_inline]] inline void add_pairs_by_row_codes_in(const uint8_t* codes,
                                                             std::size_t stride,
                                                             const GatheredRows& node,
                                                             const RowCodeSlots& slots) {
  using Pair = double __attribute__((vector_size(16)));
  const uint32_t* rows = node.rows.data();
  const GradHess* pairs = node.pairs.data();
  const std::size_t n = node.rows.size();
  const uint32_t* cols = slots.cols.data();
  double* const* dst = slots.dst.data();
  const std::size_t m = slots.cols.size();
  uint32_t two_cols[kTwo + 1] = {};
  for (int j = 0; j < kTwo; ++j) two_cols[j] = slots.two_cols[j];
  TwoBinSums acc[kTwo + 1] = {};
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kRowMajorAheadRows < n) {
      __builtin_prefetch(codes + static_cast<std::size_t>(rows[i + kRowMajorAheadRows]) * stride);
    }
    const uint8_t* row_codes = codes + static_cast<std::size_t>(rows[i]) * stride;
    Pair p;
    std::memcpy(&p, &pairs[i], sizeof p);
    const TwoBinMask bits = reinterpret_cast<TwoBinMask>(__builtin_shufflevector(p, p, 0, 1, 0, 1));
    for (int j = 0; j < kTwo; ++j) {
      acc[j] += reinterpret_cast<TwoBinSums>(bits & kTwoBinKeep[row_codes[two_cols[j]]]);
    }
    for (std::size_t k = 0; k < m; ++k) {
      double* e = dst[k] + 2 * static_cast<std::size_t>(row_codes[cols[k]]);
      Pair v;
      std::memcpy(&v, e, sizeof v);
      v += p;
      std::memcpy(e, &v, sizeof v);
    }
  }
  for (int j = 0; j < kTwo; ++j) std::memcpy(slots.two_dst[j], &acc[j], sizeof(TwoBinSums));
}

template <int kTwo>
__attribute__((target("avx2"))) void add_pairs_by_row_codes_avx2(const uint8_t* codes,
                                                                 std::size_t stride,
                                                                 const GatheredRows& node,
                                                                 const RowCodeSlots& slots) {
  add_pairs_by_row_codes_in<kTwo>(codes, stride, node, slots);
}

template <int kTwo>
void add_pairs_by_row_codes_plain(const uint8_t* codes, std::size_t stride,
                                  const GatheredRows& node, const RowCodeSlots& slots) {
  add_pairs_by_row_codes_in<kTwo>(codes, stride, node, slots);
}

template <int kTwo>
void add_pairs_by_row_codes(const uint8_t* codes, std::size_t stride, const GatheredRows& node,
                            const RowCodeSlots& slots) {
  const bool avx2 = cpu_features().avx2;
  if (avx2) return add_pairs_by_row_codes_avx2<kTwo>(codes, stride, node, slots);
  add_pairs_by_row_codes_plain<kTwo>(codes, stride, node, slots);
}

void add_pairs_by_row_codes(const uint8_t* codes, std::size_t stride, const GatheredRows& node,
                            const RowCodeSlots& slots) {
  switch (slots.two_cols.size()) {
    case 0:
      return add_pairs_by_row_codes<0>(codes, stride, node, slots);
    case 1:
      return add_pairs_by_row_codes<1>(codes, stride, node, slots);
    case 2:
      return add_pairs_by_row_codes<2>(codes, stride, node, slots);
    case 3:
      return add_pairs_by_row_codes<3>(codes, stride, node, slots);
    case 4:
      return add_pairs_by_row_codes<4>(codes, stride, node, slots);
    case 5:
      return add_pairs_by_row_codes<5>(codes, stride, node, slots);
    default:
      return add_pairs_by_row_codes<kMostTwoBinInRegisters>(codes, stride, node, slots);
  }
}

// Whether the shared pass can stand in for the per-feature passes of these features.
bool row_major_pairs_usable(const GatheredRows& node, std::span<const uint64_t> features) {
  const BinnedData& data = *node.data;
  if (!has_row_major_bins8(data) || node.pairs.size() < node.rows.size()) return false;
  for (const uint64_t f : features) {
    if (f >= data.n_features || f >= data.row_major_code_tops.size()) return false;
    const uint64_t n_bins = scan_bins(data, f);
    if (n_bins == 0) continue;
    if (has_missing(data, f) || data.row_major_code_tops[f] >= n_bins) return false;
    if ((f + 1) * data.n_rows > data.bin_indices.size()) return false;
  }
  uint32_t largest = 0;
  for (const uint32_t r : node.rows) largest = std::max(largest, r);
  return node.rows.empty() || largest < data.n_rows;
}

}  // namespace

bool scan_features_from_pairs_row_major(const GatheredRows& node,
                                        std::span<const uint64_t> features,
                                        const SplitSettings& settings, std::size_t groups,
                                        std::span<SplitCandidate> out) {
  ORVANE_CHECK(out.size() >= features.size(), "feature scan: fewer results than features");
  if (!row_major_pairs_usable(node, features)) return false;
  const BinnedData& data = *node.data;
  const std::size_t m = features.size();
  // Each feature's entries: its bins' (gradient, hessian) pairs, from offset[k].
  std::vector<std::size_t> offset(m + 1, 0);
  std::size_t widest = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t n_bins = static_cast<std::size_t>(scan_bins(data, features[k]));
    offset[k + 1] = offset[k] + 2 * n_bins;
    widest = std::max(widest, n_bins);
  }
  std::vector<double> sums(offset[m], 0.0);
  groups = std::clamp<std::size_t>(groups, 1, std::max<std::size_t>(m, 1));
  parallel_for(groups, 1, [&](std::size_t group) {
    const std::size_t k0 = group * m / groups;
    const std::size_t k1 = (group + 1) * m / groups;
    RowCodeSlots slots;
    for (std::size_t k = k0; k < k1; ++k) {
      const std::size_t entries = offset[k + 1] - offset[k];
      if (entries == 0) continue;
      const bool in_registers =
          entries == 4 && slots.two_cols.size() < std::size_t{kMostTwoBinInRegisters};
      (in_registers ? slots.two_cols : slots.cols).push_back(static_cast<uint32_t>(features[k]));
      (in_registers ? slots.two_dst : slots.dst).push_back(sums.data() + offset[k]);
    }
    add_pairs_by_row_codes(data.row_major_bins8.data(),
                           static_cast<std::size_t>(data.row_major_stride8), node, slots);
  });
  parallel_for(m, 1, [&](std::size_t k) {
    std::vector<double> scratch(2 * widest);
    const std::span<double> sg(scratch.data(), widest);
    const std::span<double> sh(scratch.data() + widest, widest);
    const double* filled = sums.data() + offset[k];
    out[k] = scan_from_node_rows(data, features[k], sg, sh, settings,
                                 monotone_sign(settings, features[k]),
                                 [&](std::span<const uint16_t>, std::span<double> gs,
                                     std::span<double> hs, bool, GradHess&) {
                                   for (std::size_t b = 0; b < gs.size(); ++b) {
                                     gs[b] = filled[2 * b];
                                     hs[b] = filled[2 * b + 1];
                                   }
                                   return NodeTotals{node.grad_sum, node.hess_sum};
                                 });
  });
  return true;
}

}  // namespace orvane
