// Rescaling and shrinkage of the outputs of a finished tree.
//
// A node's output set is everything a row reaching it adds to its score: the node's value, its
// lookup table (every entry and the default), its block of ramp_k ramp slopes, its leaf-pair
// slope and its block of quad_n_interactions quadratic slopes. Leaf-term arrays may be shorter
// than the tree (or empty): a block is cut at the end of its array, and entries that do not exist
// are skipped. The node arrays the walkers rely on (split features, children, lookup tables) must
// have an entry per node; a shorter one is an internal fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/decision_tree.h"

namespace orvane {

// Multiplies every value, slope and lookup entry of the tree, inner nodes included.
void scale_tree_outputs(DecisionTree& tree, double factor);

// Multiplies the whole output set of one node by the factor.
void scale_node_outputs(DecisionTree& tree, std::size_t node, double factor);

// Multiplies only the node's ramp, leaf-pair and quadratic slopes.
void scale_node_slopes(DecisionTree& tree, std::size_t node, double factor);

// Pulls small leaves toward zero: a leaf seen by n > 0 training rows has its output set scaled by
// n / (x + n). Leaves whose factor is at least 0.999999 are left exactly as they are, and so are
// leaves without a row count. Nothing happens unless x > 0.
void shrink_leaves_by_count(DecisionTree& tree, double x);

// Shrinks the value of every node below `node` toward its parent's shrunk value, the parent of
// `node` counting as `parent_value`: a child keeps the fraction f = n / (n + c / (q + 1)) of its
// difference d from the parent, where n is its row count and q = min(sqrt(d^2 max(H, n / 4)), 12)
// grows with the curvature H behind the difference. A node without rows takes its parent's value.
// The root (node 0) keeps its value. A leaf's lookup entries keep their offsets from its value,
// scaled by f, and its slopes are scaled by f. Called from the root with the root's own value.
void apply_hierarchical_shrinkage(DecisionTree& tree, std::size_t node, double parent_value,
                                  double strength);

// Throws InternalFault unless split_features, left_children, right_children and cat_lookups all
// hold an entry for every node (that is, for every entry of values).
void check_tree_node_arrays(const DecisionTree& tree);

// For every node, the split features of its k nearest ancestors, nearest first, padded with
// 4294967295: n_nodes x k entries, row-major by node. The root's row is all padding.
std::vector<uint32_t> build_path_feature_table(const DecisionTree& tree, uint64_t k);

}  // namespace orvane
