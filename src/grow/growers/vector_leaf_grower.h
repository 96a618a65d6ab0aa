// Depth-wise growing of one vector-leaf tree: the structure is chosen on all K class gradient
// columns at once (multi_output_split.h); the stored node values are output 0's damped Newton
// step, the per-class values being refitted by the multiclass loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "split/kinds/cat_pair_split.h"
#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The settings of one vector-leaf tree. Of the penalties (the base) the growers read lambda,
// gamma, min_child_weight, gain_penalty, cat_smooth and random_strength; l1 and leaf_var_shrink
// do not apply to vector leaves.
struct ClassTreeSettings : TreePenalties {
  double colsample_bylevel = 1.0;
  bool coupled_leaves = false;  // multiclass_coupled_leaves and not prob_avg
  JitCatPairConfig jit;
  bool adaptive = false;  // the "adaptive" complexity penalty
  bool random_splits = false;
  uint64_t max_depth = 0;
  uint64_t seed = 0;
};

// The data a vector-leaf tree is grown on: the matrix, the k outputs' gradients and hessians
// (output-major, n_rows x k values each) and their probabilities (row-major; the coupled
// searches read them, and may find them empty).
struct ClassTreeData {
  const BinnedData* binned = nullptr;
  std::span<const double> grad, hess, prob;
  uint64_t k = 1;
};

// The buffers of a vector-leaf tree's permutation null tests: the gradients and probabilities,
// copied once per tree, permuted within a node's rows for one search and restored after it; and
// the permutation. The depth-wise and the oblivious growers keep one each.
struct ClassNullTestBuffers {
  std::vector<double> null_grad, null_prob;
  std::vector<uint32_t> perm;
};

// The candidate features of a node: the allowed list itself, or with a sample size k_s below
// its length, the first k_s entries of a copy shuffled by a generator seeded from the node, the
// tree seed and the depth (node_feature_sample, as the depth-wise grower samples).
std::vector<uint64_t> class_node_features(std::span<const uint64_t> allowed, uint64_t sample_size,
                                          uint64_t node, uint64_t seed, uint64_t depth);

// The stored value of a vector-leaf node: output 0's Newton step over its n rows (sums g0, h0),
// damped more for nodes with few rows.
double class_node_value(double g0, double h0, std::size_t n, double lambda);

// The inputs every vector-leaf grower relies on: a matrix, at least one output, gradient and
// hessian arrays of n_rows x k values, a mask entry per feature and rows within the data. A
// violation is a programming fault.
void check_class_tree_inputs(const ClassTreeData& data, std::span<const uint32_t> rows,
                             std::span<const uint8_t> feature_mask);

// Grows the tree on `rows` over the features whose mask entry is set. Never fails on data; a row
// index at or beyond n_rows, short gradient arrays or a short mask are programming faults.
DecisionTree grow_class_tree_depthwise(const ClassTreeData& data, std::span<const uint32_t> rows,
                                       std::span<const uint8_t> feature_mask,
                                       const ClassTreeSettings& settings);

}  // namespace orvane
