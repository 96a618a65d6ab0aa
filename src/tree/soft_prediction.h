// Soft prediction: a tree's numeric splits become logistic, so that a raw row near a threshold
// gets a mix of both subtrees instead of one side's output.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/status.h"
#include "tree/binned_data.h"
#include "tree/binned_walk.h"
#include "tree/decision_tree.h"
#include "tree/edge_binning.h"
#include "tree/raw_walk.h"

namespace orvane {

inline constexpr double kSoftMinBranchWeight = 1e-4;
inline constexpr std::size_t kSoftMaxPending = 127;
// |z| of a soft split's logistic 1 / (1 + e^z) from which the split is as good as decided: at
// z >= 39, p <= 1.2e-17, so the left weight w p is far below kSoftMinBranchWeight and w - w p
// rounds back to w (w p is under a quarter of w's last place); at z <= -39, 1 + e^z rounds to 1,
// so p = 1 exactly and the right weight is 0. Either way the walk goes on with one child and the
// same weight, just as popping that child back off the stack would.
inline constexpr double kSoftSureZ = 39.0;
// A gap x - e of at least kSoftSureGap x width (rounded) gives z = gap / width >= 39.5 (1 - 2^-53)
// before rounding, so z >= kSoftSureZ after it; an infinite gap over an infinite width (z not a
// number) goes the way the hard test sends it, which is the same side.
inline constexpr double kSoftSureGap = 39.5;

// Where a soft numeric split sends a branch: one side whole, or both (left share p).
enum class SoftSide : uint8_t { kLeft, kRight, kBoth };
struct SoftSplit {
  SoftSide side = SoftSide::kBoth;
  double p = 0.0;
};

// The split of raw value x at edge e with logistic width `width` (the bandwidth x the feature's
// scale): left share p = 1 / (1 + exp((x - e) / width)); a p that is not a number (x - e
// undefined, equal infinities, or 0 / 0) decides as the hard test does rather than losing the
// branch, and a split with |z| at or beyond kSoftSureZ goes to its near side whole.
inline SoftSplit soft_numeric_split(double x, double e, double width) {
  const double gap = x - e;
  // A gap of kSoftSureGap widths makes z at least kSoftSureZ: decided without the division.
  if (width > 0.0) {
    const double sure = kSoftSureGap * width;
    if (gap >= sure) return {SoftSide::kRight};
    if (gap <= -sure) return {SoftSide::kLeft};
  }
  const double z = gap / width;
  // Beyond kSoftSureZ the far side's weight is below the branch limit and the near side keeps
  // the whole weight bit for bit, so the exponential is not needed.
  if (z >= kSoftSureZ) return {SoftSide::kRight};
  if (z <= -kSoftSureZ) return {SoftSide::kLeft};
  const double p = 1.0 / (1.0 + std::exp(z));
  if (std::isnan(p)) return {x <= e ? SoftSide::kLeft : SoftSide::kRight};
  return {SoftSide::kBoth, p};
}

// The soft routing every soft walk shares: sends a raw row from the root down both sides of each
// numeric split with the logistic weights of predict_row_soft and calls on_leaf(leaf, weight)
// for every leaf it reaches, and on_inner(node, weight) where a split that cannot be decided has
// no blend weights (the node's own value stands for the row there). Branches below 1e-4 are
// dropped; at most 127 branches are pending at once.
template <class OnLeaf, class OnInner>
void route_row_soft(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                    std::span<const double> scales, double bandwidth, OnLeaf&& on_leaf,
                    OnInner&& on_inner) {
  struct Pending {
    std::size_t node;
    double weight;
  };
  Pending stack[kSoftMaxPending + 1];
  std::size_t size = 0;
  stack[size++] = {0, 1.0};
  auto push = [&](std::size_t node, double w) {
    if (w > kSoftMinBranchWeight && size < kSoftMaxPending) stack[size++] = {node, w};
  };
  while (size > 0) {
    auto [n, w] = stack[--size];
    if (w < kSoftMinBranchWeight) continue;
    // Follow single routes in place; stop at a leaf or where the weight splits.
    for (;;) {
      if (t.split_features[n] == kLeafNode) {
        on_leaf(n, w);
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
        const std::optional<std::size_t> level = category_code_raw(b, f, x);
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
          on_inner(n, w);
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
      const SoftSplit split = soft_numeric_split(x, e, bandwidth * scale);
      if (split.side != SoftSide::kBoth) {
        n = split.side == SoftSide::kLeft ? left : right;
        continue;
      }
      const double p = split.p;
      push(right, w - w * p);
      push(left, w * p);
      break;
    }
  }
}

// One stop of a row's soft route: a leaf reached with a weight, or (inner set) a node where an
// undecided split has no blend weights.
struct SoftRouteStep {
  uint32_t node = 0;
  bool inner = false;
  double weight = 0.0;
};

// Appends to `out` the stops route_row_soft makes for the row, in the order it makes them. The
// route depends on the tree's splits only, so a pass that changes nothing but the leaf values
// walks a row once and sums its outputs from the stops as often as it needs.
inline void append_soft_route(const DecisionTree& t, const BinnedData& b,
                              std::span<const double> row, std::span<const double> scales,
                              double bandwidth, std::vector<SoftRouteStep>& out) {
  route_row_soft(
      t, b, row, scales, bandwidth,
      [&](std::size_t n, double w) {
        out.push_back({static_cast<uint32_t>(n), false, w});
      },
      [&](std::size_t n, double w) {
        out.push_back({static_cast<uint32_t>(n), true, w});
      });
}

// predict_row_soft of the row whose route is `route` (from append_soft_route on the same tree
// splits, row, scales and bandwidth): the same terms summed in the same order, so the same bits.
double soft_output_of_route(const DecisionTree& t, const BinnedData& binned,
                            std::span<const double> row, std::span<const SoftRouteStep> route);

// Output of a tree for a raw row with every numeric split softened: the left child receives
// weight 1 / (1 + exp((x - e) / (bandwidth * scale_f))) of the branch, scale_f the caller's
// scale of feature f (1.0 when absent or not positive). Branches below 1e-4 are dropped; at
// most 127 branches are pending at once.
double predict_row_soft(const DecisionTree& t, const BinnedData& binned,
                        std::span<const double> row, std::span<const double> scales,
                        double bandwidth);

// The scale of each of the first n_cols features for predict_row_soft: the mean width of its
// bins, (last edge - first edge) / number of edges, where it has two or more edges spanning a
// positive width; 1.0 otherwise.
std::vector<double> soft_feature_scales(std::span<const std::vector<double>> edges,
                                        std::size_t n_cols);

}  // namespace orvane
