/*
 * Searches a node for a split by scoring a few pseudo-random cuts per feature instead of scanning
 * them all. The entry point checks the node's rows once, then sums gradients and hessians per bin
 * for each feature and draws up to three cuts, or category prefixes, from those sums. Each draw is
 * scored against the same parent terms and penalties, and the best candidate across the feature
 * list is returned. Draws depend only on seed, list position and trial number, so the threaded and
 * sequential paths test the same cuts.
 */
#include "split/kinds/random_split.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram.h"
#include "split/kinds/node_search.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"

namespace orvane {

// The arithmetic wraps modulo 2^64 and the shift keeps the top 31 bits, so a result lies in 0 to
// 2^31 - 1 and callers reduce it with a modulo. Without any generator state, draws can be made in
// any order or on any thread.
uint64_t random_numeric_draw(uint64_t seed, uint64_t position, uint64_t trial) {
  return ((position + seed * 0x517CC1B727220A95ULL + trial * 0x9FB21C651E98DF25ULL) *
          0x9E3779B97F4A7C15ULL) >>
         33;
}

uint64_t random_categorical_draw(uint64_t seed, uint64_t position, uint64_t trial) {
  return ((position + seed * 0x9E3779B97F4A7C15ULL + trial * 0xD1B54A32D192ED03ULL) *
          0x517CC1B727220A95ULL) >>
         33;
}

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The constants one feature's draws share, with the penalties (lambda and gamma are read).
struct DrawScore : TreePenalties {
  // Not floored, unlike the reciprocal below: a zero denominator gives a non-finite gain, which
  // both draw loops discard.
  double parent_score = 0.0;  // G^2 / (H + lambda)
  double parent_guarded = 0.0;
  bool pessimism_on = false;
  double pessimism = 0.0;
  double missing = 0.0;

  // Raw-sum gain, pessimism shrink, missing penalty.
  double gain(double gl, double hl, double gr, double hr) const {
    // With lambda 1, gamma 0, a parent score of 0 and sides (-4, 3) and (4, 3), this gives 0.5 *
    // (16/4 + 16/4) = 4.
    double g = 0.5 * (gl * gl / (lambda + hl) + gr * gr / (lambda + hr) - parent_score) - gamma;
    // Only a positive finite gain is shrunk; any other value passes through for the caller to
    // judge. The missing penalty comes off afterwards and can still push the result below zero.
    if (pessimism_on && std::isfinite(g) && g > 0.0) {
      g = pessimism_shrink(g, pessimism, hl, hr, parent_guarded, lambda);
    }
    return g - missing;
  }
};

DrawScore draw_score(const NodeRows& node, const SplitSettings& s, double h_miss, uint64_t trials) {
  DrawScore d;
  // Assigning through the base reference fills just the penalty fields; the members DrawScore adds
  // are set one by one below.
  TreePenalties& penalties = d;
  penalties = s;
  d.parent_score = node.grad_sum * node.grad_sum / (node.hess_sum + s.lambda);
  d.parent_guarded = 1.0 / floor_at(s.lambda + node.hess_sum, 1e-12);
  const double q = node.data->split_pessimism;
  d.pessimism_on = q > 0.0;
  if (d.pessimism_on) {
    // The penalty grows with the log of the number of cuts tried over the whole matrix, not just
    // the candidate list: 10 features with 3 trials give q * ln(30), about 3.4q. The floor of 2
    // keeps the log positive for a single test.
    const double tests = static_cast<double>(std::max<uint64_t>(node.data->n_features, 1)) *
                         static_cast<double>(trials);
    d.pessimism = q * std::log(floor_at(tests, 2.0));
  }
  d.missing = missing_penalty(s, node.hess_sum, h_miss);
  return d;
}

// The draws of one feature at list position `position` from its bin sums sg, sh (nb bins) and
// the sums gm, hm of its missing rows.
struct FeatureDraws {
  const NodeRows& node;
  const SplitSettings& s;
  uint64_t feature = 0;
  uint64_t position = 0;
  std::span<const double> sg, sh;
  uint64_t nb = 0;
  double gm = 0.0, hm = 0.0;
  // Node totals minus the missing sums, so the node's totals must cover exactly its rows;
  // right-hand sums are derived from these.
  double g_present = 0.0, h_present = 0.0;  // the sums of the rows with a code
  double mcw = 0.0;

  SplitCandidate numeric() const;
  SplitCandidate categorical() const;
};

// Up to three of the cuts next to an occupied bin, each with the missing rows left and right.
SplitCandidate FeatureDraws::numeric() const {
  SplitCandidate best = no_split_candidate(0);
  std::vector<uint64_t> cuts;
  // The last bin is no cut, since nothing would lie above it. With 6 bins and only bin 2 occupied,
  // cuts 1 and 2 remain; the others repeat one of these partitions.
  for (uint64_t t = 0; t + 1 < nb; ++t) {
    if (sh[t] > 0.0 || sh[t + 1] > 0.0) cuts.push_back(t);
  }
  if (cuts.empty()) return best;
  const uint64_t trials = std::min<uint64_t>(cuts.size(), 3);
  const DrawScore score = draw_score(node, s, hm, trials);
  const int8_t monotone = monotone_sign(s, feature);
  for (uint64_t k = 0; k < trials; ++k) {
    // Drawn with replacement, so two trials may land on the same cut.
    const uint64_t t = cuts[random_numeric_draw(s.seed, position, k) % cuts.size()];
    double gl = 0.0;
    double hl = 0.0;
    for (uint64_t b = 0; b <= t; ++b) {
      gl += sg[b];
      hl += sh[b];
    }
    const double gr = g_present - gl;
    const double hr = h_present - hl;
    for (const bool missing_left : {true, false}) {
      const double g_l = missing_left ? gm + gl : gl;
      const double h_l = missing_left ? hm + hl : hl;
      const double g_r = missing_left ? gr : gr + gm;
      const double h_r = missing_left ? hr : hr + hm;
      if (!admit_split(g_l, h_l, g_r, h_r, s.lambda, mcw, monotone)) continue;
      const double gain = score.gain(g_l, h_l, g_r, h_r);
      if (!std::isfinite(gain) || !strictly_better(gain, best.gain)) continue;
      // Restarting from a blank candidate keeps fields of an earlier winner from leaking into this
      // one.
      best = no_split_candidate(feature);
      best.gain = gain;
      best.threshold_bin = t;
      best.missing_goes_left = missing_left;
    }
  }
  return best;
}

// Up to three prefixes of the occupied categories in smoothed-mean order, the missing rows left.
SplitCandidate FeatureDraws::categorical() const {
  SplitCandidate best = no_split_candidate(0);
  std::vector<CatBinStat> records;
  for (uint64_t c = 0; c < nb; ++c) {
    // A category without hessian gets no record, so its bit stays unset, and its gradient counts
    // on the right through the subtraction from the present totals.
    if (sh[c] > 0.0) records.push_back({c, sg[c], sh[c]});
  }
  if (records.size() < 2) return best;
  const double prior = h_present > 1e-10 ? g_present / h_present : 0.0;
  std::vector<double> keys(records.size());
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Ten units of prior hessian pull small categories towards the feature's mean: with prior 0.5,
    // a category with sums 2 and 2 gets (2 + 5) / 12 = 0.58 rather than 1.
    keys[i] = (records[i].grad_sum + 10.0 * prior) / (records[i].hess_sum + 10.0);
    order[i] = i;
  }
  // Records were added in code order, so the stable sort breaks equal keys by the lower code and
  // the prefixes stay reproducible.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return nan_last_less(keys[a], keys[b]); });
  const uint64_t count = records.size();
  const uint64_t trials = std::min<uint64_t>(count - 1, 3);
  const DrawScore score = draw_score(node, s, hm, trials);
  for (uint64_t k = 0; k < trials; ++k) {
    // The prefix length runs from 1 to count - 1, leaving at least one occupied category on each
    // side.
    const uint64_t j = random_categorical_draw(s.seed, position, k) % (count - 1) + 1;
    double gl = 0.0;
    double hl = 0.0;
    for (uint64_t i = 0; i < j; ++i) {
      gl += records[order[i]].grad_sum;
      hl += records[order[i]].hess_sum;
    }
    const double h_l = hm + hl;
    const double h_r = h_present - hl;
    // Written as negated comparisons so that a NaN hessian is rejected too.
    if (!(h_l >= mcw) || !(h_r >= mcw)) continue;
    const double gain = score.gain(gm + gl, h_l, g_present - gl, h_r);
    if (!std::isfinite(gain) || !strictly_better(gain, best.gain)) continue;
    uint64_t top = 0;
    for (uint64_t i = 0; i < j; ++i) top = std::max(top, records[order[i]].bin);
    best = no_split_candidate(feature);
    best.gain = gain;
    best.is_categorical = true;
    // The mask is only as long as its highest code needs: codes 3 and 70 take two words, bit 3 of
    // the first and bit 6 of the second.
    best.left_mask.assign(static_cast<std::size_t>(top / 64 + 1), 0);
    for (uint64_t i = 0; i < j; ++i) {
      const uint64_t code = records[order[i]].bin;
      best.left_mask[code / 64] |= uint64_t{1} << (code % 64);
    }
  }
  return best;
}

// The best draw of the feature at list position `position`, or the no-split candidate.
SplitCandidate feature_draws(const NodeRows& node, const SplitSettings& s, uint64_t feature,
                             uint64_t position, std::span<double> sg, std::span<double> sh) {
  const BinnedData& data = *node.data;
  ORVANE_CHECK(feature < data.n_features && feature < data.is_categorical.size() &&
                   feature < data.bin_edges.size(),
               "randomized split: feature " + std::to_string(feature) + " beyond the matrix");
  const uint64_t nb = feature_bin_count(data, feature);
  if (nb < 2) return no_split_candidate(0);
  ORVANE_CHECK(sg.size() >= nb && sh.size() >= nb,
               "randomized split: scratch shorter than the feature's bins");
  const uint16_t* codes = feature_codes(data, feature).data();
  // The sequential path reuses the scratch for every feature, so the previous one's sums must be
  // cleared. Entries past nb may stay stale, as the draws see only the first nb.
  std::fill_n(sg.begin(), nb, 0.0);
  std::fill_n(sh.begin(), nb, 0.0);
  double gm = 0.0;
  double hm = 0.0;
  // The rows were checked against the data once per node (find_random_split).
  const double* grad = node.grad.data();
  const double* hess = node.hess.data();
  double* gh = sg.data();
  double* hh = sh.data();
  for (const uint32_t r : node.rows) {
    const uint16_t c = codes[r];
    // Tested before the range check, so the missing marker is never taken for a bad code or used
    // as an index.
    if (c == kMissingBin) {
      gm += grad[r];
      hm += hess[r];
      continue;
    }
    if (c >= nb) throw_internal_fault("randomized split: code beyond the feature's bins");
    gh[c] += grad[r];
    hh[c] += hess[r];
  }
  const FeatureDraws draws{.node = node,
                           .s = s,
                           .feature = feature,
                           .position = position,
                           .sg = sg.first(nb),
                           .sh = sh.first(nb),
                           .nb = nb,
                           .gm = gm,
                           .hm = hm,
                           .g_present = node.grad_sum - gm,
                           .h_present = node.hess_sum - hm,
                           .mcw = s.min_child_weight};
  return is_categorical(data, feature) ? draws.categorical() : draws.numeric();
}

}  // namespace

// The scratch spans serve only the sequential path and must then hold the bins of the widest
// candidate feature; a shorter one fails the check in feature_draws. An empty feature list yields
// the no-split candidate.
SplitCandidate find_random_split(const NodeRows& node, const SplitSettings& settings,
                                 std::span<const uint64_t> features, std::span<double> scratch_grad,
                                 std::span<double> scratch_hess) {
  SplitCandidate best = no_split_candidate(0);
  const std::size_t n_feat = features.size();
  if (n_feat == 0) return best;
  const std::size_t limit =
      std::min({static_cast<std::size_t>(node.data->n_rows), node.grad.size(), node.hess.size()});
  for (const uint32_t r : node.rows) {
    if (r >= limit) throw_internal_fault("randomized split: row beyond the data");
  }
  if (n_feat >= kSearchParallelFeatures &&
      saturating_mul(n_feat, node.rows.size()) >= kSearchParallelWork) {
    // Each task keeps its feature's best; the list-order reduction then picks what the
    // sequential path would.
    std::vector<SplitCandidate> found = parallel_map(n_feat, 1, [&](std::size_t i) {
      // A feature index beyond the matrix gets a one-entry buffer here, leaving feature_draws to
      // report it instead of looking up its bin count.
      const uint64_t nb = features[i] < node.data->n_features
                              ? std::max<uint64_t>(feature_bin_count(*node.data, features[i]), 1)
                              : 1;
      // Each task owns its buffers because the caller's scratch would be shared between threads.
      std::vector<double> sg(static_cast<std::size_t>(nb), 0.0);
      std::vector<double> sh(static_cast<std::size_t>(nb), 0.0);
      return feature_draws(node, settings, features[i], i, sg, sh);
    });
    for (SplitCandidate& c : found) {
      if (strictly_better(c.gain, best.gain)) best = std::move(c);
    }
    return best;
  }
  for (std::size_t i = 0; i < n_feat; ++i) {
    SplitCandidate c = feature_draws(node, settings, features[i], i, scratch_grad, scratch_hess);
    if (strictly_better(c.gain, best.gain)) best = std::move(c);
  }
  return best;
}

}  // namespace orvane
