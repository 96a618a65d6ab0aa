/*
 * Pulls a tree's leaf values toward a shared estimate, more strongly when the differences between
 * nodes are small next to the gradient noise. The entry point checks the inputs and picks one of
 * two modes, both of which route the listed rows through the tree, sum gradients and hessians per
 * node and estimate one noise level from the residuals within leaves. The plain mode blends each
 * leaf with one pooled value. The level mode shrinks each node's step away from its parent, by
 * depth, and adds the steps up from the root. Only leaf values change.
 */
#include "grow/leaves/stein_shrinkage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

// The smallest number of qualifying nodes a depth pool gathers before it gets its own factor.
constexpr std::size_t kMinPoolNodes = 6;

// Testing h first gives an empty node 0, even when lambda is 0 and the division would be 0 / 0.
double newton_value(double g, double h, double lambda) { return h > 0.0 ? -g / (lambda + h) : 0.0; }

// The residual variance of the listed rows around their leaf's G / H (leaves with H > 0 only),
// per unit of hessian, clamped for classification and floored otherwise.
double residual_variance(std::span<const uint32_t> rows, std::span<const uint32_t> leaf_of,
                         std::span<const double> g, std::span<const double> h,
                         const std::vector<double>& gs, const std::vector<double>& hs,
                         bool classification) {
  double e2 = 0.0, h_total = 0.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // leaf_of goes by position in the list, whereas g and h go by training row.
    const uint32_t leaf = leaf_of[i];
    if (!(hs[leaf] > 0.0)) continue;
    const double e = g[rows[i]] - (gs[leaf] / hs[leaf]) * h[rows[i]];
    e2 += e * e;
    h_total += h[rows[i]];
  }
  const double sigma2 = e2 / floor_at(h_total, 1e-12);
  // std::clamp would pass a NaN through, so it is caught first.
  if (classification) return std::isnan(sigma2) ? 0.02 : std::clamp(sigma2, 0.02, 2.0);
  return floor_at(sigma2, 1e-12);
}

// Needs only leaf sums, and blends the values already stored in the tree, so earlier changes to
// them carry through.
void shrink_plain(DecisionTree& tree, const BinnedData& binned, const RowGradients& listed,
                  const SteinShrinkSettings& settings) {
  const auto [g, h, rows] = listed;
  const double lambda = settings.lambda;
  const bool classification = settings.classification;
  const std::size_t n_nodes = tree.n_nodes();
  std::vector<double> gs(n_nodes, 0.0), hs(n_nodes, 0.0);
  std::vector<uint32_t> leaf_of(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t leaf = find_leaf_binned(tree, binned, rows[i]);
    leaf_of[i] = static_cast<uint32_t>(leaf);
    gs[leaf] += g[rows[i]];
    hs[leaf] += h[rows[i]];
  }
  std::size_t k = 0;
  double a = 0.0, sg = 0.0, sh = 0.0;
  for (std::size_t node = 0; node < n_nodes; ++node) {
    if (!tree.is_leaf(node) || !(hs[node] > 0.0)) continue;
    ++k;
    a += gs[node] * gs[node] / (lambda + hs[node]);
    sg += gs[node];
    sh += lambda + hs[node];
  }
  // Below four leaves there is nothing to shrink: k - 3 would be 0 at three, and would wrap around
  // below that because k is unsigned.
  if (k < 4) return;
  const double sigma2 = residual_variance(rows, leaf_of, g, h, gs, hs, classification);
  const double sh_floor = floor_at(sh, 1e-12);
  // The hessian-weighted spread of the leaves' Newton values around the pooled one; rounding can
  // take it just below 0 when they agree.
  const double b = std::max(a - sg * sg / sh_floor, 0.0);
  // With k = 5, sigma2 = 0.5 and b = 4, f = 1 - 2 * 0.5 / 4 = 0.75, so each leaf moves a quarter
  // of the way to the pooled value. Leaves that all agree get f = 0.
  const double f = std::max(1.0 - static_cast<double>(k - 3) * sigma2 / floor_at(b, 1e-12), 0.0);
  if (f >= 1.0) return;
  const double pooled = -sg / sh_floor;
  for (std::size_t node = 0; node < n_nodes; ++node) {
    if (!tree.is_leaf(node) || !(hs[node] > 0.0)) continue;
    tree.values[node] = pooled * (1.0 - f) + f * tree.values[node];
  }
}

// Unlike the plain mode, this rebuilds leaf values from the gradient sums and overwrites the
// stored ones, even where every factor is 1.
void shrink_levels(DecisionTree& tree, const BinnedData& binned, const RowGradients& listed,
                   const SteinShrinkSettings& settings) {
  const auto [g, h, rows] = listed;
  const double lambda = settings.lambda;
  const bool classification = settings.classification;
  const std::size_t n_nodes = tree.n_nodes();
  // A factor below 1 takes at least three nodes besides the root.
  if (n_nodes < 4) return;
  std::vector<double> gs(n_nodes, 0.0), hs(n_nodes, 0.0);
  std::vector<uint32_t> leaf_of(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FeatureMajorRow code = training_row(binned, rows[i]);
    std::size_t n = 0;
    // The row counts at every node on its path, the root included, because the increments below
    // need inner nodes' values too.
    while (true) {
      gs[n] += g[rows[i]];
      hs[n] += h[rows[i]];
      if (tree.is_leaf(n)) break;
      n = node_goes_left(tree, n, code) ? tree.left_children[n] : tree.right_children[n];
    }
    leaf_of[i] = static_cast<uint32_t>(n);
  }
  const double sigma2 = residual_variance(rows, leaf_of, g, h, gs, hs, classification);

  // Parents and depths, and the nodes in order of depth (breadth first from the root; each node
  // reads only its parent, so the order within a depth does not matter).
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent(n_nodes, kNone), depth(n_nodes, 0);
  std::vector<std::size_t> order{0};
  for (std::size_t at = 0; at < order.size(); ++at) {
    const std::size_t node = order[at];
    if (tree.is_leaf(node)) continue;
    for (const std::size_t child :
         {std::size_t{tree.left_children[node]}, std::size_t{tree.right_children[node]}}) {
      ORVANE_CHECK(child > node && child < n_nodes, "tree child index out of order");
      parent[child] = node;
      depth[child] = depth[node] + 1;
      order.push_back(child);
    }
  }
  // Breadth-first order never decreases in depth, so the last node is among the deepest.
  const std::size_t max_depth = depth[order.back()];

  std::vector<double> v(n_nodes);
  for (std::size_t node = 0; node < n_nodes; ++node)
    v[node] = newton_value(gs[node], hs[node], lambda);
  // Per depth: the spread of the qualifying nodes' increments and their count.
  std::vector<double> spread(max_depth + 1, 0.0);
  std::vector<std::size_t> qualifying(max_depth + 1, 0);
  for (const std::size_t node : order) {
    if (parent[node] == kNone || !(hs[node] > 0.0)) continue;
    const double d = v[node] - v[parent[node]];
    spread[depth[node]] += (lambda + hs[node]) * d * d;
    ++qualifying[depth[node]];
  }
  std::vector<double> factor(max_depth + 1, 1.0);
  for (std::size_t d = 1; d <= max_depth;) {
    std::size_t end = d;  // the pool is [d, end]
    double s = spread[d];
    std::size_t m = qualifying[d];
    // With 2, 4 and 8 qualifying nodes at depths 1 to 3, depths 1 and 2 share a factor and depth 3
    // gets its own. The deepest pool may end with fewer than kMinPoolNodes.
    while (m < kMinPoolNodes && end < max_depth) {
      ++end;
      s += spread[end];
      m += qualifying[end];
    }
    // For m = 6, sigma2 = 0.5 and s = 8 the factor is 1 - 0.5 * 4 / 8 = 0.75. Pools of one or two
    // nodes stay unshrunk.
    const double c =
        m > 2 ? std::max(1.0 - sigma2 * static_cast<double>(m - 2) / floor_at(s, 1e-12), 0.0) : 1.0;
    for (std::size_t x = d; x <= end; ++x) factor[x] = c;
    d = end + 1;
  }
  std::vector<double> w(n_nodes, 0.0);
  // Parents come first in this order, so w[parent] is final when read. With all factors 1 the
  // steps telescope back to v.
  for (const std::size_t node : order) {
    w[node] = parent[node] == kNone
                  ? v[node]
                  : w[parent[node]] + factor[depth[node]] * (v[node] - v[parent[node]]);
  }
  // Leaves that gathered no positive hessian keep their stored value.
  for (std::size_t node = 0; node < n_nodes; ++node) {
    if (tree.is_leaf(node) && hs[node] > 0.0) tree.values[node] = w[node];
  }
}

}  // namespace

void stein_shrink_leaves(DecisionTree& tree, const BinnedData& binned, const RowGradients& listed,
                         const SteinShrinkSettings& settings) {
  const auto [g, h, rows] = listed;
  if (rows.empty() || tree.n_nodes() == 0) return;
  // Both modes index g and h by row number without further checks, so sizes and rows are verified
  // before either runs.
  ORVANE_CHECK(g.size() >= binned.n_rows && h.size() >= binned.n_rows,
               "Stein shrinkage needs a gradient and a hessian per training row");
  for (const uint32_t row : rows) {
    ORVANE_CHECK(row < binned.n_rows, "Stein shrinkage row beyond the training rows");
  }
  if (settings.levels) {
    shrink_levels(tree, binned, listed, settings);
  } else {
    shrink_plain(tree, binned, listed, settings);
  }
}

}  // namespace orvane
