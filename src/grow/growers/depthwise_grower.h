// The depth-wise grower: the grower of the default growth policy.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "grow/node/grow_params.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Grows one tree over `rows` of the binned matrix from per-row gradients and hessians, node by
// node, depth first, and writes it into `out`. Reports nothing: a node without a worthwhile
// split stays a leaf.
// Working memory that a caller growing one tree after another keeps between the trees, so that
// each tree reuses the large buffers of the last (its node lists and row list, the partition and
// histogram scratch of its nodes, its free histograms) instead of allocating them and faulting them
// in again. One workspace serves one tree at a time; GrowParams::workspace names it.
class DepthwiseWorkspace {
 public:
  DepthwiseWorkspace();
  ~DepthwiseWorkspace();
  DepthwiseWorkspace(DepthwiseWorkspace&&) noexcept;
  DepthwiseWorkspace& operator=(DepthwiseWorkspace&&) noexcept;

  struct Buffers;
  std::unique_ptr<Buffers> buffers;
};

void grow_tree_depthwise(DecisionTree& out, const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const GrowParams& params);

}  // namespace orvane
