/*
 * Fits additive margin offsets per category on top of a finished set of trees. It first replays
 * the trees over the binned rows to get each row's margin, then visits the categorical columns in
 * turn, summing gradients per category, taking a damped Newton step and moving the margins at
 * once. Each column therefore fits what the trees and the columns before it left over.
 */
#include "boost/passes/cat_offsets.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "boost/objectives/score_kernels.h"
#include "boost/passes/refit_guard.h"
#include "platform/numeric.h"
#include "platform/stop_request.h"
#include "tree/binned_walk.h"

namespace orvane {

// Different values can share a key: 0.7 and -0.5 both give 0.
int64_t category_key(double v) { return saturating_cast<int64_t>(v); }

void fit_categorical_offsets(OrvaneModel& model, const BinnedData& binned,
                             std::span<const double> labels, std::span<const double> raw_x,
                             uint64_t w, std::span<const double> sample_weights) {
  // Cleared ahead of the early returns, so a refused fit leaves no offsets from an earlier one.
  model.cat_offset_maps.clear();
  const std::size_t n = labels.size();
  if (task_of(model.task) != Task::kBinary || !(model.cat_offset_smooth > 0.0) || w == 0 ||
      n == 0 || model.cat_offset_passes == 0 || raw_x.size() < n * w) {
    return;
  }
  std::vector<std::size_t> columns;
  for (std::size_t f = 0; f < model.cat_features.size() && f < w; ++f) {
    if (model.cat_features[f]) columns.push_back(f);
  }
  if (columns.empty()) return;

  // Margins, the trees in order; a scalar-split node tests the margin of the trees before it.
  std::vector<double> margin(n, model.base_score);
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    const DecisionTree& tree = model.trees[t];
    const double u = weighted_tree_step(model.dart_tree_weights, model.learning_rate, t);
    for (std::size_t i = 0; i < n; ++i) {
      const FeatureMajorRow main = training_row(binned, i);
      const double so_far = margin[i];
      const std::size_t leaf = find_leaf(tree, main, &so_far);
      margin[i] += u * leaf_output_binned(tree, leaf, main, lookup_layer_row(binned, i));
    }
  }

  // Maps are indexed by raw column, so non-categorical columns keep an empty one.
  model.cat_offset_maps.assign(static_cast<std::size_t>(w), {});
  const double smooth = std::max(model.cat_offset_smooth, 0.0);
  const uint64_t passes = std::min<uint64_t>(model.cat_offset_passes, 4);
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
        // At a margin of -35, p (1 - p) is about 6e-16, so the floor sets the curvature there.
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
      CtrMap& offsets = model.cat_offset_maps[f];
      for (const auto& [key, h] : h_sum) {
        // Skips categories whose rows all have weight 0, which would divide 0 by 0 when smooth is
        // 0.
        if (!(h > 0.0)) continue;
        // Two positive rows at margin 0 with unit weights give G = -1 and H = 0.5; with smooth =
        // 1, d = 1 / 1.5, about 0.67.
        const double d = std::clamp(-g_sum[key] / (h + smooth), -2.0, 2.0);
        if (std::abs(d) > 1e-12) {
          offsets[key] += d;
          // Holds this pass's step alone: the margins already contain the earlier passes' steps,
          // so adding the whole offset would count those twice.
          delta[key] = d;
        }
      }
      if (delta.empty()) continue;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = raw_x[i * w + f];
        if (!std::isfinite(v)) continue;
        const auto it = delta.find(category_key(v));
        if (it != delta.end()) margin[i] += it->second;
      }
    }
  }
}

}  // namespace orvane
