/*
 * Picks a vector-leaf split by testing a few hash-chosen cuts per feature and keeping the best.
 * The entry function gathers the node's rows once, then for each feature fills the shared scratch
 * histogram and hands over to the numeric or the categorical trials. These write a cut's left and
 * right sums into the shared sides, where the scorer reads them, so the sides must be complete
 * before a cut is scored. The running best carries over from feature to feature and becomes the
 * returned candidate at the end.
 */
#include "split/vector/random_multi_output_split.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/numeric.h"
#include "platform/status.h"
#include "split/histogram/histogram.h"
#include "split/scan/gain.h"
#include "split/vector/leaf_vector.h"

namespace orvane {
namespace {

// Marks both a rejected candidate and a search that has found nothing yet; the code tests for it
// by exact equality.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Cuts tried per feature at most.
constexpr uint64_t kTrials = 3;

// Randomized draws are scored by the diagonal gains: their histograms need no coupled areas.
constexpr bool kDiagonalHistogram = false;

// The smoothing strength of the category order when cat_smooth gives none.
constexpr double kDefaultSmoothing = 10.0;

// The running best over all features.
struct RandomBest {
  double gain = kNegInf;
  uint64_t feature = 0;
  uint64_t threshold = 0;
  bool missing_left = true;
  bool categorical = false;
  // Bins of the categories sent left, in sorted-key order rather than ascending, and empty while
  // the best split is numeric.
  std::vector<uint64_t> left_bins;
};

// Scores one candidate whose sides are in the scratch's sides (gl/hl/gr/hr).
class RandomScorer {
 public:
  // Keeps references only, so the node, the settings and the sides must outlive the scorer, and
  // new sums in the sides are seen without another call.
  RandomScorer(const MultiOutputNode& node, const MultiOutputSearch& s, const CandidateSides& sides)
      : node_(node), s_(s), sides_(sides), k_(node.k) {}

  // P for a feature that tries `trials` cuts, and its missing penalty.
  void set_feature(uint64_t trials, double missing) {
    const double features = static_cast<double>(std::max<uint64_t>(node_.binned->n_features, 1));
    // The term grows with the number of cuts that compete: 3 trials on each of 10 features give
    // log 30, about 3.4, times the configured strength.
    pessimism_ = node_.binned->split_pessimism *
                 std::log(floor_at(static_cast<double>(trials) * features, 2.0));
    missing_ = missing;
  }

  // The candidate's gain when it is acceptable and beats `incumbent`, else minus infinity.
  double gain_beating(double incumbent) const {
    const double lambda = s_.lambda;
    double sum = 0.0, hl_total = 0.0, hr_total = 0.0;
    for (std::size_t j = 0; j < k_; ++j) {
      // Each output adds its two child scores less the parent's. With lambda 1, left sums g = -4
      // and h = 3, right sums g = 4 and h = 3 and parent sums g = 0 and h = 6, it adds 16/4 + 16/4
      // - 0 = 8, which is a gain of 4 before gamma.
      sum += sides_.gl[j] * sides_.gl[j] / (lambda + sides_.hl[j]) +
             sides_.gr[j] * sides_.gr[j] / (lambda + sides_.hr[j]) -
             node_.g[j] * node_.g[j] / (lambda + node_.h[j]);
      hl_total += sides_.hl[j];
      hr_total += sides_.hr[j];
    }
    double gain = 0.5 * sum - s_.gamma;
    // Only a positive finite gain is shrunk; other values go on unchanged to the tests below.
    if (node_.binned->split_pessimism > 0.0 && std::isfinite(gain) && gain > 0.0) {
      // The floor keeps the reciprocal finite when lambda and both hessian totals are zero.
      const double parent_guarded = 1.0 / floor_at(lambda + hl_total + hr_total, 1e-12);
      gain = pessimism_shrink(gain, pessimism_, hl_total, hr_total, parent_guarded, lambda);
    }
    // The missing penalty comes off after the shrinkage, so it is not scaled by it.
    gain -= missing_;
    // Written as negated comparisons so that a NaN hessian total is rejected too.
    if (!(hl_total >= s_.min_child_weight) || !(hr_total >= s_.min_child_weight)) return kNegInf;
    if (!std::isfinite(gain) || !strictly_better(gain, incumbent)) return kNegInf;
    return gain;
  }

 private:
  const MultiOutputNode& node_;
  const MultiOutputSearch& s_;
  const CandidateSides& sides_;
  std::size_t k_;
  double pessimism_ = 0.0;
  double missing_ = 0.0;
};

// The missing penalty of the feature whose histogram is in the scratch.
double feature_missing_penalty(const MultiOutputNode& node, const MultiOutputHistograms& filled) {
  double h_total = 0.0, h_missing = 0.0;
  for (std::size_t j = 0; j < node.k; ++j) {
    h_total += node.h[j];
    h_missing += filled.miss_h[j];
  }
  return missing_penalty(h_total, h_missing);
}

// The drawn position: the product's high 31 bits (u64 wrapping arithmetic).
uint64_t draw(uint64_t position, uint64_t base, uint64_t base_mix, uint64_t trial,
              uint64_t trial_mix, uint64_t out_mix) {
  // Unsigned overflow wraps by definition, so equal inputs give the same draw on every platform.
  // The multiplication is done before the shift, which leaves a value below 2^31.
  return ((position + base * base_mix) + trial * trial_mix) * out_mix >> 33;
}

// One node's randomized search: its inputs, its scorer, the work areas and the running best.
struct RandomSearch {
  // The reference members share the caller's scratch: refilling the histogram changes what filled
  // shows, and writing to sides changes what the scorer reads.
  const MultiOutputNode& node;
  const MultiOutputSearch& s;
  uint64_t hash_base = 0;
  RandomScorer& scorer;
  const MultiOutputHistograms& filled;  // slot 0 holds the histogram of the feature being drawn
  CandidateSides& sides;
  std::vector<uint64_t> cuts;
  std::vector<CategoryVectorStats> records;
  RandomBest best;

  // The drawn thresholds of the numeric feature at list position `position`.
  void numeric_trials(uint64_t feature, uint64_t n_bins, uint64_t position);
  // The drawn prefixes of the categorical feature at list position `position`, its categories
  // in smoothed projected-mean order.
  void categorical_trials(uint64_t feature, uint64_t n_bins, uint64_t position);
};

void RandomSearch::numeric_trials(uint64_t feature, uint64_t n_bins, uint64_t position) {
  const std::size_t k = node.k, k2 = 2 * k;
  const double* hist = filled.hist.data();  // slot 0: bin b's gradient sums, then hessian sums
  cuts.clear();
  for (uint64_t t = 0; t + 1 < n_bins; ++t) {
    double h = 0.0;
    for (std::size_t j = 0; j < k; ++j) h += hist[t * k2 + k + j] + hist[(t + 1) * k2 + k + j];
    // A cut between two bins without hessian is left out. Bin totals 2, 0, 0, 3 keep cuts 0 and 2
    // and drop cut 1.
    if (h > 0.0) cuts.push_back(t);
  }
  if (cuts.empty()) return;
  const uint64_t trials = std::min<uint64_t>(cuts.size(), kTrials);
  // The scorer holds its penalties until the next call, so they must be set for this feature
  // before any of its cuts is scored.
  scorer.set_feature(trials, feature_missing_penalty(node, filled));
  for (uint64_t j = 0; j < trials; ++j) {
    const uint64_t h = draw(position, hash_base, 0x517CC1B727220A95ULL, j, 0x9FB21C651E98DF25ULL,
                            0x9E3779B97F4A7C15ULL);
    // The remainder picks an entry of the list, not a bin: h = 17 with 5 cuts takes cuts[2]. Two
    // trials may land on the same cut.
    const uint64_t t = cuts[h % cuts.size()];
    // run_g / run_h: bins 0..t of every output.
    for (std::size_t o = 0; o < k; ++o) {
      double g = 0.0, hh = 0.0;
      // Summed from bin 0 for each trial, since the drawn cuts come in no particular order and a
      // running sum could not be carried over.
      for (uint64_t b = 0; b <= t; ++b) {
        g += hist[b * k2 + o];
        hh += hist[b * k2 + k + o];
      }
      sides.run_g[o] = g;
      sides.run_h[o] = hh;
    }
    // Missing rows are tried on the left first, so a tie between the two sides keeps them left.
    for (const bool missing_left : {true, false}) {
      for (std::size_t o = 0; o < k; ++o) {
        // Totals without the missing rows. With a node sum of 10, a missing sum of 2 and a run of
        // 5, missing-left gives 7 and 3, and missing-right gives 5 and 5.
        const double gn = node.g[o] - filled.miss_g[o], hn = node.h[o] - filled.miss_h[o];
        if (missing_left) {
          sides.gl[o] = sides.run_g[o] + filled.miss_g[o];
          sides.hl[o] = sides.run_h[o] + filled.miss_h[o];
          sides.gr[o] = gn - sides.run_g[o];
          sides.hr[o] = hn - sides.run_h[o];
        } else {
          sides.gl[o] = sides.run_g[o];
          sides.hl[o] = sides.run_h[o];
          sides.gr[o] = gn - sides.run_g[o] + filled.miss_g[o];
          sides.hr[o] = hn - sides.run_h[o] + filled.miss_h[o];
        }
      }
      const double gain = scorer.gain_beating(best.gain);
      if (gain == kNegInf) continue;
      best.gain = gain;
      best.feature = feature;
      best.threshold = t;
      best.missing_left = missing_left;
      best.categorical = false;
      // Removes the categories of an earlier categorical best, which do not belong to this numeric
      // split.
      best.left_bins.clear();
    }
  }
}

void RandomSearch::categorical_trials(uint64_t feature, uint64_t n_bins, uint64_t position) {
  const std::size_t k = node.k, k2 = 2 * k;
  const double* hist = filled.hist.data();  // slot 0: bin b's gradient sums, then hessian sums
  records.clear();
  for (uint64_t b = 0; b < n_bins; ++b) {
    double h = 0.0;
    for (std::size_t j = 0; j < k; ++j) h += hist[b * k2 + k + j];
    // Categories without positive hessian, NaN included, get no record, so they are never listed
    // among the left bins.
    if (!(h > 0.0)) continue;
    CategoryVectorStats c;
    c.g.resize(k);
    c.h.resize(k);
    c.bin = b;
    for (std::size_t j = 0; j < k; ++j) {
      c.g[j] = hist[b * k2 + j];
      c.h[j] = hist[b * k2 + k + j];
    }
    records.push_back(std::move(c));
  }
  // A split needs a category on each side; this also keeps spans below at 1 or more, so the
  // remainder is defined.
  if (records.size() < 2) return;
  const std::vector<double> dir = diagonal_leaf_vector(node.g.first(k), node.h, s.lambda);
  double gn_projected = 0.0, hn_total = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    gn_projected += (node.g[j] - filled.miss_g[j]) * dir[j];
    hn_total += node.h[j] - filled.miss_h[j];
  }
  // The prior is the projected mean gradient of the non-missing rows; with almost no hessian it
  // falls back to 0 instead of dividing by a tiny number.
  const double prior = hn_total > 1e-10 ? gn_projected / hn_total : 0.0;
  const double smoothing = s.cat_smooth > 0.0 ? s.cat_smooth : kDefaultSmoothing;
  // Sorting puts categories with similar projected means next to each other, so that a prefix of
  // the order makes a sensible left side. Equal keys stay in bin order.
  std::stable_sort(records.begin(), records.end(),
                   [&](const CategoryVectorStats& a, const CategoryVectorStats& b) {
                     return cmp_candidates_by_weighted_sum(a, b, k, dir, smoothing, prior);
                   });
  const uint64_t spans = records.size() - 1;
  const uint64_t trials = std::min<uint64_t>(spans, kTrials);
  scorer.set_feature(trials, feature_missing_penalty(node, filled));
  for (uint64_t j = 0; j < trials; ++j) {
    const uint64_t h = draw(position, hash_base, 0x9E3779B97F4A7C15ULL, j, 0xD1B54A32D192ED03ULL,
                            0x517CC1B727220A95ULL);
    // The cut is a prefix length from 1 to spans, so neither side is without categories. With 4
    // records and h = 8, 8 % 3 + 1 = 3 sends the first three left and the last one right.
    const uint64_t cut = h % spans + 1;
    for (std::size_t o = 0; o < k; ++o) {
      double g = 0.0, hh = 0.0;
      for (uint64_t i = 0; i < cut; ++i) {
        g += records[i].g[o];
        hh += records[i].h[o];
      }
      // Missing rows are counted on the left in every categorical trial, which is why missing_left
      // is stored as true below.
      sides.gl[o] = g + filled.miss_g[o];
      sides.hl[o] = hh + filled.miss_h[o];
      sides.gr[o] = (node.g[o] - filled.miss_g[o]) - g;
      sides.hr[o] = (node.h[o] - filled.miss_h[o]) - hh;
    }
    const double gain = scorer.gain_beating(best.gain);
    if (gain == kNegInf) continue;
    best.gain = gain;
    best.feature = feature;
    best.threshold = 0;
    best.missing_left = true;
    best.categorical = true;
    best.left_bins.clear();
    // The bins are copied out because the records are cleared for the next categorical feature.
    for (uint64_t i = 0; i < cut; ++i) best.left_bins.push_back(records[i].bin);
  }
}

}  // namespace

bool cmp_candidates_by_weighted_sum(const CategoryVectorStats& a, const CategoryVectorStats& b,
                                    uint64_t k, std::span<const double> w, double s, double p) {
  auto key = [&](const CategoryVectorStats& c) {
    double projected = 0.0, hessian = 0.0;
    for (std::size_t j = 0; j < k; ++j) projected += c.g[j] * w[j];
    for (const double h : c.h) hessian += h;
    // Smoothing pulls small categories towards p: a projected sum of -6 with hessian 2, s = 10 and
    // p = 0 gives -6 / 12 = -0.5 instead of -3.
    return (projected + s * p) / (hessian + s);
  };
  return nan_last_less(key(a), key(b));
}

SplitCandidate find_random_multi_output_split(const MultiOutputNode& node,
                                              std::span<const uint64_t> features,
                                              const MultiOutputSearch& s, uint64_t hash_base,
                                              MultiOutputScratch& scratch) {
  const std::size_t k = node.k;
  ORVANE_CHECK(k >= 1 && node.g.size() >= k && node.h.size() >= k && scratch.histograms.k == k,
               "randomized vector-leaf search without the node's output sums");
  // The product saturates, so an overflow cannot wrap to a small number and let short arrays pass.
  ORVANE_CHECK(node.grad.size() >= saturating_mul(node.n_rows, k) &&
                   node.hess.size() >= saturating_mul(node.n_rows, k),
               "randomized vector-leaf search with short gradient arrays");
  const BinnedData& d = *node.binned;
  RandomScorer scorer(node, s, scratch.sides);
  RandomSearch search{.node = node,
                      .s = s,
                      .hash_base = hash_base,
                      .scorer = scorer,
                      .filled = scratch.histograms,
                      .sides = scratch.sides,
                      .cuts = {},
                      .records = {},
                      .best = {}};
  gather_multi_output_rows(node, scratch.rows_gh);
  // The position counts skipped features as well, so a feature with too few bins does not shift
  // the draws of those after it.
  for (std::size_t position = 0; position < features.size(); ++position) {
    const uint64_t f = features[position];
    const uint64_t n_bins = feature_bin_count(d, f);
    if (n_bins < 2) continue;
    // Checked before the fill, which would otherwise need more bins than a histogram slot holds.
    ORVANE_CHECK(n_bins <= scratch.histograms.stride,
                 "vector-leaf split scratch narrower than the feature's bins");
    fill_multi_output_histogram(node, f, n_bins, kDiagonalHistogram, scratch);
    if (is_categorical(d, f)) {
      search.categorical_trials(f, n_bins, position);
    } else {
      search.numeric_trials(f, n_bins, position);
    }
  }
  const RandomBest& best = search.best;
  SplitCandidate out;
  if (best.gain == kNegInf) return out;
  out.gain = best.gain;
  out.feature = best.feature;
  out.threshold_bin = best.threshold;
  out.missing_goes_left = best.missing_left;
  out.is_categorical = best.categorical;
  if (best.categorical) {
    // left_bins has at least one entry here, because a categorical cut takes at least one
    // category, so the maximum exists.
    const uint64_t largest = *std::max_element(best.left_bins.begin(), best.left_bins.end());
    out.left_mask.assign(static_cast<std::size_t>(largest / 64 + 1), 0);
    // One bit per bin in 64-bit words: bin 70 sets bit 6 of word 1, and as the largest bin it
    // makes the mask two words long.
    for (const uint64_t b : best.left_bins) out.left_mask[b / 64] |= uint64_t{1} << (b % 64);
  }
  return out;
}

}  // namespace orvane
