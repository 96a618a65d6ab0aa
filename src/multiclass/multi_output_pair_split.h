#pragma once

#include <cstdint>
#include <span>

#include "multiclass/multi_output_split.h"  // MultiOutputNode
#include "split/cat_pair_split.h"           // JitCatPairConfig
#include "tree/decision_tree.h"             // SplitCandidate

namespace orvane {

// The numbers of one categorical-pair search besides the node itself.
struct PairSearchNumbers {
  double lambda = 1.0;
  double gamma = 0.0;
  double min_child_weight = 1e-10;
  double smoothing = 0.0;             // cat_smooth; the oblivious grower passes 1.0
  double gain_penalty = 0.0;          // 0 or less: no variance penalty
  double coupled_parent_score = 0.0;  // the node's coupled Newton score, 0 when not computed
  double best_gain = 0.0;             // the gain the caller already holds
};

// The best categorical-pair split of the node, or the empty candidate.
SplitCandidate find_best_multi_output_split_node(const MultiOutputNode& node,
                                                 std::span<const uint64_t> features,
                                                 std::span<const double> direction, bool coupled,
                                                 std::span<const double> node_s,
                                                 std::span<const double> node_c, uint64_t depth,
                                                 const JitCatPairConfig& config,
                                                 const PairSearchNumbers& numbers);

}  // namespace orvane
