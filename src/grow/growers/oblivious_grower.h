// The oblivious grower: symmetric trees in which every node of a level is split by one test.
//
// A level's test is chosen by summing, over all nodes of the level, each node's second-order
// gain of the candidate test; the level is split only when that sum is positive and, with the
// signal gate on, when it beats the same scoring on gradients shuffled within each node.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "grow/node/grow_params.h"
#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The best test of one feature or of one level.
struct LevelSplit {
  double gain = 0.0;
  uint64_t feature = 0;
  uint64_t threshold_bin = 0;  // 0 for categorical tests
  bool missing_goes_left = true;
  bool is_categorical = false;
  std::vector<uint64_t> left_mask;  // bit b of word b >> 6 set = categorical bin b goes left
};

// What the level scoring reads: the level's node ranges into the row copy, the hessians, each
// node's sums (G, H, Q = sum of squared gradients, C = row count) and the settings. Of the
// penalties (the base) it reads lambda, l1, gamma, gain_penalty, leaf_var_shrink and
// min_child_weight, the latter already floored.
struct ObliviousLevel : TreePenalties {
  const BinnedData* data = nullptr;
  std::span<const std::pair<uint64_t, uint64_t>> ranges;
  std::span<const uint32_t> rows;
  std::span<const double> hess;
  std::span<const double> node_g, node_h, node_q, node_c;
  bool extra_trees = false;
  uint64_t seed = 0;
  uint64_t level = 0;
  std::span<const uint64_t> features;  // candidate features, ascending
  bool parallel = false;
};

// The best test of feature f for the whole level, on the given gradients: gain minus infinity
// for a feature of fewer than 2 bins, gain 0 when no test has a positive level total.
LevelSplit score_oblivious_level_feature(const ObliviousLevel& level, uint64_t feature,
                                         std::span<const double> grad);

// The best test of the level over the candidate features, the first feature among equal
// gains; `start` (gain 0) when none is positive. Parallel on the pool when level.parallel.
LevelSplit score_oblivious_level(const ObliviousLevel& level, std::span<const double> grad,
                                 const LevelSplit& start = {});

// The parallel form: the features split in halves over the pool, a half's result kept over the
// half before it only when strictly better. Gives what the serial fold gives.
LevelSplit par_score_oblivious_level(const ObliviousLevel& level, std::span<const double> grad,
                                     const LevelSplit& start = {});

// Grows one oblivious tree of at most params.max_depth levels over `rows`. Levels stop at the
// first one without a worthwhile test, and before a level whose split would give more leaves
// than the tree has rows (at least one). Reads lambda, l1, gamma, min_child_weight,
// gain_penalty, leaf_var_shrink, max_depth, feature_mask, extra_trees and seed.
void grow_tree_oblivious(DecisionTree& out, const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const GrowParams& params);

}  // namespace orvane
