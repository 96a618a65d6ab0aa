#pragma once

#include <cstdint>
#include <span>

#include "split/kinds/cat_pair_split.h"  // JitCatPairConfig
#include "split/scan/tree_penalties.h"
#include "split/vector/multi_output_split.h"  // MultiOutputNode
#include "tree/decision_tree.h"               // SplitCandidate

namespace orvane {

// The numbers of one categorical-pair search besides the node itself. Of the penalties it reads
// lambda, gamma, min_child_weight, cat_smooth (the oblivious grower passes 1.0) and gain_penalty
// (0 or less: no variance penalty).
struct PairSearchNumbers : TreePenalties {
  double coupled_parent_score = 0.0;  // the node's coupled Newton score, 0 when not computed
  double best_gain = 0.0;             // the gain the caller already holds
};

// What a pair search reads of the node besides its rows and sums: its direction (the orderings'
// projection), whether it may be scored coupled with its probability sums node_s and node_c, and
// its depth.
struct PairSearchNode {
  std::span<const double> direction;
  bool coupled = false;
  std::span<const double> node_s;
  std::span<const double> node_c;
  uint64_t depth = 0;
};

// The best categorical-pair split of the node, or the empty candidate.
SplitCandidate find_best_multi_output_split_node(const MultiOutputNode& node,
                                                 std::span<const uint64_t> features,
                                                 const PairSearchNode& pair_node,
                                                 const JitCatPairConfig& config,
                                                 const PairSearchNumbers& numbers);

// The ordering of the occupied cells of a bucketed pair: cells by ascending smoothed projected
// mean gradient, key(c) = (sum_k g_ck w_k + smoothing x prior) / (sum_k h_ck + smoothing), with
// w_k = 0 beyond the direction's length. Cell sums are cell-major, k values per cell.
struct SmoothedMeanContext {
  uint64_t k = 0;
  std::span<const double> cell_g, cell_h;
  std::span<const double> direction;
  double smoothing = 0.0;
  double prior = 0.0;
};

double smoothed_mean_key(const SmoothedMeanContext& context, uint64_t cell);

// Whether cell a sorts before cell b. A NaN key sorts after every number, so the order stays a
// strict weak order for the stable sort.
bool cmp_categories_by_smoothed_mean(const SmoothedMeanContext& context, uint64_t a, uint64_t b);

}  // namespace orvane
