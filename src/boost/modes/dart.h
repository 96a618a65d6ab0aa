// DART: trees dropped from the training scores for a round and put back with reduced weights.
//
// Every tree's unweighted output on the training rows is kept for the whole fit, so that a drop
// never re-walks a tree. A tree whose output is its leaf value keeps one leaf index per row
// (2 bytes below 65536 nodes, else 4) instead of the output (8 bytes); the output read back is
// then exactly the one a walk gives.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/rng.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// One tree's outputs on the training rows: leaf indices when the output is the leaf value
// (short ones when the tree has fewer than 65536 nodes), else the outputs themselves. Exactly
// one of the three lists is filled (none for no rows).
struct DartCacheEntry {
  std::vector<uint16_t> short_leaves;
  std::vector<uint32_t> leaves;
  std::vector<double> outputs;
};

// The entry of a tree over every training row (computed in row blocks on the pool).
DartCacheEntry dart_cache_entry(const DecisionTree& tree, const BinnedData& binned);

// s[i] += c x output of row i (c < 0 subtracts), for every row of s, in 1024-row blocks (on the
// pool from 4096 rows on). `tree` is the entry's tree (its leaf values are read).
void add_cached_output(std::span<double> s, const DecisionTree& tree, const DartCacheEntry& e,
                       double c);
void subtract_cached_output(std::span<double> s, const DecisionTree& tree, const DartCacheEntry& e,
                            double c);

// One uniform draw per tree of the ensemble, tree 0 first; tree j is dropped when its draw is
// below `rate`. Returns the dropped indices in ascending order.
std::vector<uint64_t> draw_dropped_trees(Rng& rng, uint64_t n_trees, double rate);

// The weight of each tree grown in a round that dropped k trees of weights summing to S:
// S / (k + 1), or 1.0 when nothing was dropped.
inline double dart_new_tree_weight(uint64_t k, double s) {
  return k > 0 ? s / static_cast<double>(k + 1) : 1.0;
}

// The weight of a tree: its entry, 1.0 beyond the list.
inline double dart_weight(std::span<const double> weights, uint64_t j) {
  return j < weights.size() ? weights[j] : 1.0;
}

}  // namespace orvane
