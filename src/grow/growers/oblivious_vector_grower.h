// Oblivious growing of one vector-leaf tree: level by level, every node of a level takes the
// same split, chosen on all K class gradient columns of all the level's nodes together
// (class_level_split.h). Nodes without rows are split too, so a tree that reaches depth d has
// 2^(d+1) - 1 nodes; growth stops before a level that would take the tree past
// kMaxObliviousClassNodes.
#pragma once

#include <cstdint>
#include <span>

#include "grow/growers/vector_leaf_grower.h"
#include "split/vector/class_level_split.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The most nodes an oblivious vector-leaf tree may have: each level doubles the nodes, rows or
// not, so without a bound a deep max_depth would ask for 2^(max_depth + 1) of them. A full tree
// of depth 19 (2^20 - 1 nodes, a few hundred MB while it is built) is the deepest one grown.
inline constexpr uint64_t kMaxObliviousClassNodes = uint64_t{1} << 20;

// Grows the tree on `rows` over the features whose mask entry is set. Reads lambda, gamma,
// min_child_weight, gain_penalty, coupled_leaves, jit, random_splits, max_depth and seed of the
// settings. Never fails on data; a row index at or beyond n_rows, short gradient arrays or a
// short mask are programming faults.
DecisionTree grow_class_tree_oblivious(const ClassTreeData& data, std::span<const uint32_t> rows,
                                       std::span<const uint8_t> feature_mask,
                                       const ClassTreeSettings& settings);

// The total gain of `candidate` applied to every node of the level: each node's rows routed by
// the candidate, each node's Newton gain summed over the nodes whose two sides both weigh at
// least min_child_weight. No pessimism shrink applies.
double class_level_candidate_total(const ClassLevel& level, const ClassLevelSettings& settings,
                                   const SplitCandidate& candidate, std::span<const double> grad,
                                   std::span<const double> prob);

// Whether a categorical-pair total replaces the level split: finite and greater than
// max(level gain, 0) x gain_margin.
bool pair_replaces_level_split(double level_gain, double pair_total, double gain_margin);

}  // namespace orvane
