#include "tree/soft_prediction.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/status.h"
#include "tree/binned_walk.h"
#include "tree/edge_binning.h"
#include "tree/raw_walk.h"

namespace orvane {
namespace {

constexpr double kMinBranchWeight = 1e-4;
constexpr std::size_t kMaxPending = 127;

// Ramp terms of a leaf on a raw row (soft prediction uses neither leaf-pair nor quadratic terms
// nor lookup tables).
double raw_ramp_terms(const DecisionTree& t, std::size_t n, const BinnedData& b,
                      std::span<const double> row) {
  const uint64_t k = t.ramp_k;
  if (t.ramp_slopes.empty() || k == 0 || (n + 1) * k > t.ramp_features.size() ||
      (n + 1) * k > t.ramp_slopes.size()) {
    return 0.0;
  }
  double sum = 0.0;
  for (uint64_t s = 0; s < k; ++s) {
    const uint32_t f = t.ramp_features[n * k + s];
    if (f == kNoFeature || f >= row.size()) continue;
    const std::optional<std::size_t> pos = value_position(checked_at(b.bin_edges, f), row[f]);
    if (pos) sum += t.ramp_slopes[n * k + s] * static_cast<double>(*pos);
  }
  return sum;
}

}  // namespace

double predict_row_soft(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                        std::span<const double> scales, double bandwidth) {
  struct Pending {
    std::size_t node;
    double weight;
  };
  Pending stack[kMaxPending + 1];
  std::size_t size = 0;
  stack[size++] = {0, 1.0};
  double total = 0.0;
  auto push = [&](std::size_t node, double w) {
    if (w > kMinBranchWeight && size < kMaxPending) stack[size++] = {node, w};
  };
  while (size > 0) {
    auto [n, w] = stack[--size];
    if (w < kMinBranchWeight) continue;
    // Follow single routes in place; stop at a leaf or where the weight splits.
    for (;;) {
      if (t.split_features[n] == kLeafNode) {
        total += w * (t.values[n] + raw_ramp_terms(t, n, b, row));
        break;
      }
      const bool miss = t.missing_goes_left[n];
      const std::size_t left = t.left_children[n], right = t.right_children[n];
      if (t.is_oblique_split[n]) {
        const auto [decided, s] = oblique_goes_left_raw(t, n, b, row);
        const bool go_left = decided ? s <= static_cast<double>(t.oblique_thresholds[n]) : miss;
        n = go_left ? left : right;
        continue;
      }
      const uint32_t f = t.split_features[n];
      const double x = raw_feature_value(b, row, f);
      if (std::isnan(x)) {
        n = miss ? left : right;
        continue;
      }
      bool undecided = false;
      if (t.cat_pair_feat2[n] != kNoFeature) {
        const uint8_t d = cat_pair_goes_left_raw(t, n, b, row);
        if (d != 2) {
          n = d == 1 ? left : right;
          continue;
        }
        undecided = true;
      } else if (t.is_cat_split[n]) {
        const std::optional<std::size_t> level = level_match(checked_at(b.bin_edges, f), x);
        if (level) {
          n = walk_detail::mask_has(t.cat_left_masks[n], static_cast<uint32_t>(*level)) ? left
                                                                                        : right;
          continue;
        }
        undecided = true;
      }
      if (undecided) {
        double wl = 0, wr = 0;
        if (blend_weights(t, n, wl, wr)) {
          push(right, w * wr);
          push(left, w * wl);
        } else {
          total += w * t.values[n];
        }
        break;
      }
      const std::vector<double>& edges = checked_at(b.bin_edges, f);
      const uint16_t bin = t.split_bins[n];
      if (bin >= edges.size()) {
        n = left;
        continue;
      }
      const double e = edges[bin];
      const double scale = f < scales.size() && scales[f] > 0 ? scales[f] : 1.0;
      const double p = 1.0 / (1.0 + std::exp((x - e) / (bandwidth * scale)));
      if (std::isnan(p)) {
        // x - e undefined (equal infinities) or 0 / 0: decide as the hard test does rather
        // than losing the branch.
        n = x <= e ? left : right;
        continue;
      }
      push(right, w - w * p);
      push(left, w * p);
      break;
    }
  }
  return total;
}

std::vector<double> soft_feature_scales(std::span<const std::vector<double>> edges,
                                        std::size_t n_cols) {
  std::vector<double> scales(n_cols, 1.0);
  for (std::size_t f = 0; f < n_cols && f < edges.size(); ++f) {
    const std::vector<double>& e = edges[f];
    if (e.size() >= 2 && e.back() - e.front() > 0) {
      scales[f] = (e.back() - e.front()) / static_cast<double>(e.size());
    }
  }
  return scales;
}

}  // namespace orvane
