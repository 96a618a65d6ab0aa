// The settings one node's split search reads.
//
// A grower fills one SplitSettings per node from its own arguments (the node seed changes from
// node to node, everything else is fixed for the tree). The four settings the fit driver stores
// in the binned matrix (pessimism, category prototypes, category audit, contrast penalty) are
// read from there by the scans, so that a matrix always scans the way it was prepared.
#pragma once

#include <cstdint>
#include <span>

#include "split/scan/tree_penalties.h"

namespace orvane {

// The penalties (min_child_weight as the grower floored it; leaf_var_shrink is not read by a
// search), and what else the node's search needs.
struct SplitSettings : TreePenalties {
  bool interval_splits = false;  // let numeric scans look for a contiguous bin interval
  uint64_t seed = 0;             // node seed of the noise hash and the audit halves
  // One monotone sign per feature (0 beyond its end). A view: it must outlive the search.
  std::span<const int8_t> monotone_constraints;
};

// The feature's monotone sign: 0 when the list does not reach it.
inline int8_t monotone_sign(const SplitSettings& s, uint64_t feature) {
  return feature < s.monotone_constraints.size() ? s.monotone_constraints[feature] : int8_t{0};
}

}  // namespace orvane
