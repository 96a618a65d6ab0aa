/*
 * Scores one node's features for a level-wise grower by weighing what a split gains on the node's
 * own rows against what the same split gains on held-out audit rows. A candidate comes from the
 * histogram or straight from the rows, with the same adjusted settings either way. If its gain is
 * positive and finite, its test is replayed unchanged on the audit rows and the two gains are
 * merged before features compete. Gains are therefore final when the best one is picked, and the
 * pick follows list order whether or not the pool ran the scans.
 */
#include "split/kinds/level_scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/kinds/node_search.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"

namespace orvane {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

SplitSettings level_settings(const SplitSettings& s) {
  SplitSettings out = s;
  // The audit gain is built from raw sums without soft thresholding, so an L1 scan would put the
  // two gains on different scales. It also replays only one threshold or a mask, which cannot
  // express an interval.
  out.l1 = 0.0;
  out.interval_splits = false;
  return out;
}

double audit_of(const LevelNodeContext& node, const SplitCandidate& c) {
  const SplitSettings& s = node.settings;
  // The totals must be those of the audit rows, since the right side is found by subtracting from
  // them. min_child_weight is not scaled down for this share, so a thin audit side yields minus
  // infinity, which later counts as zero.
  const NodeRows audit{node.data,       node.grad,           node.hess,
                       node.audit_rows, node.audit_grad_sum, node.audit_hess_sum};
  return fixed_split_gain_from_rows(audit, s, c);
}

// The best of per-feature candidates in list order, on the pool from 4 features.
template <class PerFeature>
SplitCandidate best_over(std::span<const uint64_t> features, PerFeature&& per_feature) {
  SplitCandidate best;
  if (features.size() >= kSearchParallelFeatures) {
    // Results come back by feature position, so the loop below meets them in the same order as the
    // sequential path and ties resolve alike.
    std::vector<SplitCandidate> found =
        parallel_map(features.size(), 1, [&](std::size_t i) { return per_feature(features[i]); });
    for (SplitCandidate& c : found) {
      if (strictly_better(c.gain, best.gain)) best = std::move(c);
    }
    return best;
  }
  for (const uint64_t f : features) {
    SplitCandidate c = per_feature(f);
    if (strictly_better(c.gain, best.gain)) best = std::move(c);
  }
  return best;
}

}  // namespace

double combine_audit_gain(uint8_t mode, double gain, double audit_gain) {
  // With gain 4 and audit gain 1 the modes give 2, 1 and 2.5; with a failed audit they give 0, 0
  // and 2. Callers pass only positive gains, which keeps the square root real.
  const double a = std::isfinite(audit_gain) ? floor_at(audit_gain, 0.0) : 0.0;
  switch (mode) {
    case kAuditGeometricMean:
      return std::sqrt(gain * a);
    case kAuditMinimum:
      return std::fmin(gain, a);
    case kAuditArithmeticMean:
      return (gain + a) / 2.0;
    default:
      return gain;
  }
}

double fixed_split_gain_from_rows(const NodeRows& node, const TreePenalties& penalties,
                                  const SplitCandidate& split) {
  const auto [data_ptr, grad, hess, rows, g, h] = node;
  const BinnedData& data = *data_ptr;
  const double lambda = penalties.lambda;
  const double gamma = penalties.gamma;
  const double mcw = penalties.min_child_weight;
  const double gain_penalty = penalties.gain_penalty;
  const uint64_t feature = split.feature;
  // The level's thresholds are bin codes: 16 bits.
  const uint16_t threshold_bin = static_cast<uint16_t>(split.threshold_bin);
  const bool missing_goes_left = split.missing_goes_left;
  const bool is_categorical = split.is_categorical;
  const std::span<const uint64_t> left_mask = split.left_mask;
  // The negated comparison also rejects a NaN hessian sum.
  if (rows.size() < 2 || !(h >= mcw)) return kNegInf;
  const std::size_t n_rows = static_cast<std::size_t>(data.n_rows);
  // Codes are stored one whole feature after another, so this bound must hold before the column
  // pointer is formed.
  ORVANE_CHECK(feature < data.n_features && (feature + 1) * n_rows <= data.bin_indices.size(),
               "fixed split gain: feature " + std::to_string(feature) + " beyond the matrix");
  const uint16_t* codes = data.bin_indices.data() + feature * n_rows;
  double gl = 0.0;
  double hl = 0.0;
  double h_miss = 0.0;
  for (const uint32_t r : rows) {
    ORVANE_CHECK(r < n_rows && r < grad.size() && r < hess.size(),
                 "fixed split gain: row beyond the data");
    const uint16_t c = codes[r];
    bool left;
    // Missing is tested first so that its reserved code is never compared with the threshold or
    // looked up in the mask.
    if (c == kMissingBin) {
      h_miss += hess[r];
      left = missing_goes_left;
    } else if (is_categorical) {
      const std::size_t word = c / 64;
      // Code 70 reads bit 6 of word 1; a category past the end of the mask goes right.
      left = word < left_mask.size() && ((left_mask[word] >> (c % 64)) & 1) != 0;
    } else {
      left = c <= threshold_bin;
    }
    if (left) {
      gl += grad[r];
      hl += hess[r];
    }
  }
  const double hr = h - hl;
  if (!(hl >= mcw) || !(hr >= mcw)) return kNegInf;
  const double gr = g - gl;
  // For example, left sums -4 and 3, right sums 4 and 3, lambda 1 and gamma 0.5 give 0.5 * (4 + 4
  // - 0) - 0.5 = 3.5.
  double gain =
      0.5 * (gl * gl / (lambda + hl) + gr * gr / (lambda + hr) - g * g / (lambda + h)) - gamma;
  if (gain_penalty > 0.0) {
    gain -= 0.5 * gain_penalty * (1.0 / (lambda + hl) + 1.0 / (lambda + hr) - 1.0 / (lambda + h));
  }
  const double q = data.split_pessimism;
  if (q > 0.0 && std::isfinite(gain) && gain > 0.0) {
    // A feature with b bins has b - 1 cuts, at least 1: 10 features and 64 bins count as 630
    // tests. The floor of 2 below keeps the logarithm positive.
    const uint64_t n_cand = std::max<uint64_t>(feature_bin_count(data, feature), 2) - 1;
    const double tests =
        static_cast<double>(std::max<uint64_t>(data.n_features, 1)) * static_cast<double>(n_cand);
    gain = pessimism_shrink(gain, q * std::log(floor_at(tests, 2.0)), hl, hr,
                            1.0 / floor_at(lambda + h, 1e-12), lambda);
  }
  return gain - missing_penalty(penalties, h, h_miss);
}

SplitCandidate eval_level_split_for_node(const LevelNodeContext& node, uint64_t feature) {
  const NodeHistogram& hist = *node.histogram;
  const HistogramLayout& layout = *hist.layout;
  if (feature >= layout.slot_of_feature.size() || layout.slot_of_feature[feature] == kNoSlot) {
    return no_split_candidate(feature);
  }
  const uint32_t slot = layout.slot_of_feature[feature];
  const SplitSettings s = level_settings(node.settings);
  SplitCandidate c = scan_feature_histogram(*node.data, feature,
                                            feature_slot(hist, slot, node.grad_sum, node.hess_sum),
                                            s, monotone_sign(s, feature));
  // Stopping here spares the pass over the audit rows and keeps non-positive gains out of the
  // combination.
  if (!(std::isfinite(c.gain) && c.gain > 0.0)) return no_split_candidate(feature);
  c.gain = combine_audit_gain(node.audit_mode, c.gain, audit_of(node, c));
  return c;
}

SplitCandidate par_best_feature_candidate(const LevelNodeContext& node,
                                          std::span<const uint64_t> features) {
  return best_over(features, [&](uint64_t f) { return eval_level_split_for_node(node, f); });
}

SplitCandidate par_best_split_combined(const LevelNodeContext& node,
                                       std::span<const uint64_t> features) {
  const SplitSettings s = level_settings(node.settings);
  const NodeRows rows{node.data,      node.grad,     node.hess,
                      node.node_rows, node.grad_sum, node.hess_sum};
  const std::size_t len = static_cast<std::size_t>(node.scratch_len);
  return best_over(features, [&](uint64_t f) {
    // Calls may run at the same time on the pool, so each owns its zeroed buffers.
    std::vector<double> sg(len, 0.0);
    std::vector<double> sh(len, 0.0);
    SplitCandidate c = scan_feature_from_rows(rows, f, sg, sh, s, monotone_sign(s, f));
    if (std::isfinite(c.gain) && c.gain > 0.0) {
      c.gain = combine_audit_gain(node.audit_mode, c.gain, audit_of(node, c));
    }
    return c;
  });
}

}  // namespace orvane
