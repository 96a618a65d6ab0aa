// James-Stein shrinkage of a freshly grown tree's leaf values toward their pooled Newton value,
// by how far the leaves stand apart compared with the noise of the gradients behind them.
#pragma once

#include <cstdint>
#include <span>

#include "split/histogram/node_rows.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// How the leaves are shrunk: the ridge, whether sigma^2 is clamped as for a classification
// task, and whether the shrinkage is per level instead of plain.
struct SteinShrinkSettings {
  double lambda = 1.0;
  bool classification = false;  // clamp sigma^2 to [0.02, 2]
  bool levels = false;          // shrink per level instead of plainly
};

// With the node sums G, H of the listed rows and the residual variance sigma^2 of the rows
// around their leaf's G / H (clamped to [0.02, 2] when `classification`, else at least 1e-12):
// - plain: with k >= 4 leaves holding rows, every such leaf moves toward -sum G / sum(lambda + H)
//   by 1 - f, f = max(1 - (k - 3) sigma^2 / B, 0), B the spread of the leaves' Newton values;
// - per level (`levels`): the Newton increments from parent to child are shrunk by one factor
//   per pool of consecutive depths holding at least 6 nodes, and the leaves with rows are
//   rebuilt from the shrunk increments.
// Small samples (no rows, fewer than 4 leaves with rows, fewer than 4 nodes per level) leave the
// tree as it is. Only leaf values change.
void stein_shrink_leaves(DecisionTree& tree, const BinnedData& binned, const RowGradients& rows,
                         const SteinShrinkSettings& settings);

}  // namespace orvane
