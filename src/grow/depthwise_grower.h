// The depth-wise grower: the grower of the default growth policy.
#pragma once

#include <cstdint>
#include <span>

#include "grow/grow_params.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Grows one tree over `rows` of the binned matrix from per-row gradients and hessians, node by
// node, depth first, and writes it into `out`. Reports nothing: a node without a worthwhile
// split stays a leaf.
void grow_tree_depthwise(DecisionTree& out, const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const GrowParams& params);

}  // namespace orvane
