// Soft prediction: a tree's numeric splits become logistic, so that a raw row near a threshold
// gets a mix of both subtrees instead of one side's output.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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
// A gap x - c (c the logistic's centre) of at least kSoftSureGap x width (rounded) gives
// z = gap / width >= 39.5 (1 - 2^-53) before rounding, so z >= kSoftSureZ after it; an infinite
// gap over an infinite width (z not a number) goes the way the hard test sends it.
inline constexpr double kSoftSureGap = 39.5;

// How far past its edge a soft threshold is centred, in logistic widths, while the gap to the
// next edge leaves room. The hard test sends a value on the edge left (x <= e), and rows sit on
// edges (edges are training values; integer and derived columns hold little else), so a logistic
// centred on the edge itself would split them half and half at any bandwidth. Centred 40 widths
// past it, such a row is as good as decided (z = -40 is beyond kSoftSureZ) while every value more
// than 80 widths past the edge goes right: as the bandwidth shrinks the soft test becomes the
// hard one, ties included. With wide logistics the centre stops halfway to the next edge, in the
// middle of the gap between the last value sent left and the first bin sent right.
inline constexpr double kSoftTieShift = 40.0;

// Left share of raw value x at the soft threshold after edges[b] (b < edges.size()), logistic
// width `width` (the bandwidth x the feature's scale): p = 1 / (1 + exp((x - c) / width)) with
// centre c = e + min(kSoftTieShift x width, (next edge - e) / 2). Exactly 1 or 0 where the split
// is as good as decided (|z| at or beyond kSoftSureZ); where p is not a number (x - e undefined
// for equal infinities, 0 / 0, an infinite width at an infinite gap) the hard test x <= e decides
// rather than losing the branch.
inline double soft_left_share(std::span<const double> edges, std::size_t b, double x,
                              double width) {
  const double e = edges[b];
  double room =
      b + 1 < edges.size() ? 0.5 * (edges[b + 1] - e) : std::numeric_limits<double>::infinity();
  if (!(room > 0.0)) room = 0.0;  // edges that do not increase leave no room
  const double shift = std::min(kSoftTieShift * width, room);
  const double gap = (x - e) - shift;
  // A gap of kSoftSureGap widths makes |z| at least kSoftSureZ: decided without the division.
  if (width > 0.0) {
    const double sure = kSoftSureGap * width;
    if (gap >= sure) return 0.0;
    if (gap <= -sure) return 1.0;
  }
  const double z = gap / width;
  // Beyond kSoftSureZ the far side's weight is below the branch limit and the near side keeps
  // the whole weight bit for bit, so the exponential is not needed.
  if (z >= kSoftSureZ) return 0.0;
  if (z <= -kSoftSureZ) return 1.0;
  const double p = 1.0 / (1.0 + std::exp(z));
  if (std::isnan(p)) return x <= e ? 1.0 : 0.0;
  return p;
}

// Left share of raw value x at a bit-mask node over the numeric codes of its feature (an interval
// split names the bins lo..hi): each run [lo, hi] of set bits takes F(hi) - F(lo - 1), F(k) the
// soft_left_share of edge k, F(-1) = 0 and F(last bin) = 1 since values above the last edge are
// coded into the last bin. In the limit this is the hard test of the value's code; bits at or
// beyond the number of edges name no code.
double soft_mask_left_share(const std::vector<uint64_t>& mask, std::span<const double> edges,
                            double x, double width);

// Where a soft split sends a branch: one side whole, or both (left share p).
enum class SoftSide : uint8_t { kLeft, kRight, kBoth };
struct SoftSplit {
  SoftSide side = SoftSide::kBoth;
  double p = 0.0;
};

// A step that sends the whole branch one way.
inline SoftSplit soft_decided(bool left) { return {left ? SoftSide::kLeft : SoftSide::kRight}; }

// A left share as a step: whole where it is exactly 1 or 0, else both sides.
inline SoftSplit soft_from_share(double p) {
  if (p >= 1.0) return soft_decided(true);
  if (p <= 0.0) return soft_decided(false);
  return {SoftSide::kBoth, p};
}

// The soft step of inner node n for a raw row. Numeric thresholds and masks over a numeric
// feature's codes are softened; every other test is decided as `predict` decides it on the row's
// codes: oblique, categorical and categorical-pair tests hard, a missing value, a category
// without a level or a pair cell the node cannot form in the missing direction.
inline SoftSplit soft_node_step(const DecisionTree& t, std::size_t n, const BinnedData& b,
                                std::span<const double> row, std::span<const double> scales,
                                double bandwidth) {
  const bool miss = t.missing_goes_left[n];
  if (t.is_oblique_split[n]) {
    const auto [known, s] = oblique_goes_left_raw(t, n, b, row);
    return soft_decided(known ? s <= static_cast<double>(t.oblique_thresholds[n]) : miss);
  }
  const uint32_t f = t.split_features[n];
  const double x = raw_feature_value(b, row, f);
  if (std::isnan(x)) return soft_decided(miss);
  // A test the row's codes cannot answer (a category without a level, a pair cell the node
  // cannot form) follows the missing direction, as those codes do in `predict`.
  if (t.cat_pair_feat2[n] != kNoFeature) {
    const uint8_t d = cat_pair_goes_left_raw(t, n, b, row);
    return soft_decided(d == 2 ? miss : d == 1);
  }
  if (is_categorical(b, f)) {
    // Categories are not softened: the test of the row's code, a mask or a code threshold.
    const std::optional<std::size_t> code = category_code_raw(b, f, x);
    if (!code) return soft_decided(miss);
    const auto c = static_cast<uint32_t>(*code);
    return soft_decided(t.is_cat_split[n] ? walk_detail::mask_has(t.cat_left_masks[n], c)
                                          : c <= t.split_bins[n]);
  }
  const std::vector<double>& edges = checked_at(b.bin_edges, f);
  const double width = bandwidth * (f < scales.size() && scales[f] > 0 ? scales[f] : 1.0);
  if (t.is_cat_split[n]) {
    // A mask over a numeric feature's codes (an interval split); without edges the value has
    // no code, which the hard walks send the missing way.
    if (edges.empty()) return soft_decided(miss);
    return soft_from_share(soft_mask_left_share(t.cat_left_masks[n], edges, x, width));
  }
  const uint16_t bin = t.split_bins[n];
  if (bin >= edges.size()) return soft_decided(true);
  return soft_from_share(soft_left_share(edges, bin, x, width));
}

// The output of leaf n for a raw row, as the hard walk gives it; a leaf without a lookup table or
// leaf terms (the common case) is its value.
inline double soft_leaf_output(const DecisionTree& t, std::size_t n, const BinnedData& b,
                               std::span<const double> row) {
  if (!t.cat_lookups[n].has_value() && t.ramp_slopes.empty() && t.leaf_pair_slopes.empty() &&
      t.quad_slopes.empty()) {
    return t.values[n];
  }
  return leaf_output_raw(t, n, b, row);
}

// The soft routing every soft walk shares: sends a raw row from the root down both sides of
// each softened split with the weights of soft_node_step and calls on_leaf(leaf, weight) for
// every leaf it reaches. Branches below 1e-4 are dropped; at most 127 branches are pending at
// once. No allocation.
template <class OnLeaf>
void route_row_soft(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                    std::span<const double> scales, double bandwidth, OnLeaf&& on_leaf) {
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
      const SoftSplit split = soft_node_step(t, n, b, row, scales, bandwidth);
      if (split.side != SoftSide::kBoth) {
        n = split.side == SoftSide::kLeft ? t.left_children[n] : t.right_children[n];
        continue;
      }
      const double p = split.p;
      push(t.right_children[n], w - w * p);
      push(t.left_children[n], w * p);
      break;
    }
  }
}

// One stop of a row's soft route: a leaf reached with a weight. (`inner` marks a node whose own
// value stood for the row; the walk sends every undecidable test the way `predict` does, so it
// makes no such stops.)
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
  route_row_soft(t, b, row, scales, bandwidth, [&](std::size_t n, double w) {
    out.push_back({static_cast<uint32_t>(n), false, w});
  });
}

// predict_row_soft of the row whose route is `route` (from append_soft_route on the same tree
// splits, row, scales and bandwidth): the same terms summed in the same order, so the same bits.
double soft_output_of_route(const DecisionTree& t, const BinnedData& binned,
                            std::span<const double> row, std::span<const SoftRouteStep> route);

// Output of a tree for a raw row with every numeric split softened (soft_node_step; scale_f the
// caller's scale of feature f, 1.0 when absent or not positive): the weighted sum of the outputs
// of the leaves reached, each leaf's whole output for the row (lookup table, ramp, pair and
// quadratic terms) as the hard walk gives it. As the bandwidth shrinks this becomes `predict`'s
// output. Branches below 1e-4 are dropped; at most 127 branches are pending at once.
double predict_row_soft(const DecisionTree& t, const BinnedData& binned,
                        std::span<const double> row, std::span<const double> scales,
                        double bandwidth);

// The scale of each of the first n_cols features for predict_row_soft: the mean width of its
// finite bins, (last finite edge - first finite edge) / number of finite edges, where it has two
// or more finite edges spanning a positive width; 1.0 otherwise. Infinite edges (a column holding
// infinite values) take no part: an infinite scale would split every row half and half.
std::vector<double> soft_feature_scales(std::span<const std::vector<double>> edges,
                                        std::size_t n_cols);

}  // namespace orvane
