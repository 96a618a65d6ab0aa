// Coupled leaf values of a vector-leaf tree: for every node, the K-vector step that minimises
// the second-order softmax loss of the rows through it with the full K x K softmax Hessian,
// a ridge that shrinks with the node's row count, centring (a common shift of all margins
// changes nothing) and a cap on the Newton decrement.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

struct CoupledLeafSolution {
  std::vector<double> node_values;        // node u, class k at u * K + k; 0 for unreached nodes
  std::vector<uint32_t> node_row_counts;  // rows whose path passes through the node
};

// The model settings the solve reads.
struct CoupledLeafSettings {
  std::span<const double> class_weights;  // used only when it holds exactly K weights
  double lambda_reg = 1.0;
  double newton_decrement_cap = 0.0;  // 0: a cap of 1
};

// Steps for every node of `tree` from the given rows (labels y, probabilities row-major) with
// label smoothing `smoothing`.
CoupledLeafSolution solve_coupled_leaves(const CoupledLeafSettings& settings,
                                         const DecisionTree& tree, const BinnedData& binned,
                                         std::span<const double> y, std::span<const double> prob,
                                         double smoothing, std::span<const uint32_t> rows,
                                         uint64_t k);

}  // namespace orvane
