/*
 * Fits additive margin corrections per category on top of a finished binary ensemble. It first
 * replays the trees to get each training row's margin, then goes through the categorical columns
 * one at a time: gradients and hessians are summed by key, turned into damped Newton steps,
 * checked against the loss and added to both the offsets and the margins. The margin vector is the
 * shared state, so a column is fitted on what the trees, the earlier columns and the earlier
 * passes have left over. Rows whose value is not finite take no part in a column's step.
 */
#include "boost/end_passes/cat_offsets.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "boost/objectives/score_kernels.h"
#include "boost/refit/refit_guard.h"
#include "platform/numeric.h"
#include "platform/stop_request.h"
#include "tree/binned_walk.h"

namespace orvane {

// Fractions collapse onto the truncated key: 3.7 gives 3, and both -0.5 and 0.4 give 0.
int64_t category_key(double v) { return saturating_cast<int64_t>(v); }

namespace {

// A row's logistic loss ln(1 + e^s) - y s at margin s, formed without overflow.
double logistic_row_loss(double s, double y) {
  // The exponent is kept at or below zero. At s = 1000 a direct exp(s) would overflow, while this
  // form gives 1000, and a loss of 0 for y = 1.
  const double soft_plus = s > 0.0 ? s + std::log1p(std::exp(-s)) : std::log1p(std::exp(s));
  return soft_plus - y * s;
}

// Keeps of every key's delta (column f) the largest of d, d / 2, ..., d / 2^kRefitBacktracks
// under which the loss of the key's rows does not rise, and drops the key when none does: a
// Newton step from margins far from a key's optimum can overshoot it.
void guard_key_deltas(const RawTrainingRows& rows, std::size_t f, std::span<const double> margin,
                      CtrMap& delta) {
  const std::size_t n = rows.labels.size();
  CtrMap before, after;
  for (int attempt = 0; attempt <= kRefitBacktracks && !delta.empty(); ++attempt) {
    after.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const double v = rows.raw_x[i * rows.w + f];
      if (!std::isfinite(v)) continue;
      const auto it = delta.find(category_key(v));
      if (it == delta.end()) continue;
      const double cw =
          rows.sample_weights.empty() ? 1.0 : cleaned_sample_weight(rows.sample_weights[i]);
      // The margins do not change while steps are being tried, so the reference loss is summed
      // once and kept; only after is rebuilt for each attempt.
      if (attempt == 0) before[it->first] += cw * logistic_row_loss(margin[i], rows.labels[i]);
      after[it->first] += cw * logistic_row_loss(margin[i] + it->second, rows.labels[i]);
    }
    bool halved = false;
    for (auto it = delta.begin(); it != delta.end();) {
      // Keys are judged separately, so one overshooting category does not shrink the others. A
      // step of 2 is retried as 1, then 0.5, and erased if the last attempt still fails. A NaN
      // loss fails this comparison and ends the same way.
      if (after[it->first] <= before[it->first]) {
        ++it;
      } else if (attempt == kRefitBacktracks) {
        it = delta.erase(it);
      } else {
        it->second *= 0.5;
        halved = true;
        ++it;
      }
    }
    if (!halved) break;
  }
}

}  // namespace

std::vector<CtrMap> fit_categorical_offsets(const ServedEnsemble& ensemble,
                                            const EndPassSettings& settings,
                                            const BinnedData& binned, const RawTrainingRows& rows) {
  const CatOffsetSettings& cat = settings.cat_offsets;
  const std::span<const double> labels = rows.labels;
  const std::span<const double> raw_x = rows.raw_x;
  const std::span<const double> sample_weights = rows.sample_weights;
  const uint64_t w = rows.w;
  const std::size_t n = labels.size();
  // Written as a negated comparison so that a NaN smoothing value also yields no maps.
  if (settings.task() != Task::kBinary || !(cat.smooth > 0.0) || w == 0 || n == 0 ||
      cat.passes == 0 || raw_x.size() < n * w) {
    return {};
  }
  std::vector<std::size_t> columns;
  for (std::size_t f = 0; f < cat.features.size() && f < w; ++f) {
    if (cat.features[f]) columns.push_back(f);
  }
  if (columns.empty()) return {};

  // The margins the model serves, the trees in order from each row's start; a scalar-split node
  // tests the margin of the trees before it.
  std::vector<double> margin(n, ensemble.base_score);
  if (rows.init_scores.size() == n) {
    margin.assign(rows.init_scores.begin(), rows.init_scores.end());
  }
  for (std::size_t t = 0; t < ensemble.trees.size(); ++t) {
    const DecisionTree& tree = ensemble.trees[t];
    const double u = weighted_tree_step(ensemble.weights, ensemble.learning_rate, t);
    for (std::size_t i = 0; i < n; ++i) {
      const FeatureMajorRow main = training_row(binned, i);
      // A copy of the margin before this tree is added, because scalar-split nodes route on it;
      // trees must therefore be applied in ensemble order.
      const double so_far = margin[i];
      const std::size_t leaf = find_leaf(tree, main, &so_far);
      margin[i] += u * leaf_output_binned(tree, leaf, main, lookup_layer_row(binned, i));
    }
  }

  // Indexed by raw column, so columns that are not categorical keep an empty map in their place.
  std::vector<CtrMap> maps(static_cast<std::size_t>(w));
  const double smooth = std::max(cat.smooth, 0.0);
  const uint64_t passes = std::min<uint64_t>(cat.passes, 4);
  CtrMap g_sum, h_sum, delta;
  for (uint64_t pass = 0; pass < passes; ++pass) {
    for (const std::size_t f : columns) {
      stop_if_requested();
      g_sum.clear();
      h_sum.clear();
      delta.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const double v = raw_x[i * w + f];
        if (!std::isfinite(v)) continue;
        const double z = std::max(margin[i], -35.0);
        const double p = z > 35.0 ? 0.9999999999999993 : 1.0 / (1.0 + std::exp(-z));
        double g = p - labels[i];
        // The floor takes over at the extremes: above a margin of 35, p (1 - p) is about 7e-16 and
        // becomes 1e-12.
        double h = std::max(p * (1.0 - p), 1e-12);
        if (!sample_weights.empty()) {
          const double cw = cleaned_sample_weight(sample_weights[i]);
          g *= cw;
          h *= cw;
        }
        const int64_t key = category_key(v);
        g_sum[key] += g;
        h_sum[key] += h;
      }
      for (const auto& [key, h] : h_sum) {
        // A key whose rows all have weight zero has no curvature and gets no step.
        if (!(h > 0.0)) continue;
        // Smoothing damps rare categories. With smooth = 10 and rows at margin 0 labelled 1, ten
        // rows give 5 / (2.5 + 10) = 0.4, but two rows give 1 / (0.5 + 10), about 0.095.
        const double d = std::clamp(-g_sum[key] / (h + smooth), -2.0, 2.0);
        if (std::abs(d) > 1e-12) delta[key] = d;
      }
      // Must run before the margins are updated, since it compares the loss at the current margins
      // with the loss after the step.
      guard_key_deltas(rows, f, margin, delta);
      if (delta.empty()) continue;
      CtrMap& offsets = maps[f];
      // Steps add up over the passes, so four passes clamped at 2 can move a key by at most 8.
      for (const auto& [key, d] : delta) offsets[key] += d;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = raw_x[i * w + f];
        if (!std::isfinite(v)) continue;
        const auto it = delta.find(category_key(v));
        if (it != delta.end()) margin[i] += it->second;
      }
    }
  }
  return maps;
}

}  // namespace orvane
