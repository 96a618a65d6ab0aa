#include "multiclass/multi_output_pair_split.h"

namespace orvane {

// Placeholder until the pair search lands: every node gets the empty candidate (gain minus
// infinity, no second feature, missing rows left, left sums not computed), which every caller
// already treats as "no pair split".
SplitCandidate find_best_multi_output_split_node(const MultiOutputNode& node,
                                                 std::span<const uint64_t> features,
                                                 std::span<const double> direction, bool coupled,
                                                 std::span<const double> node_s,
                                                 std::span<const double> node_c, uint64_t depth,
                                                 const JitCatPairConfig& config,
                                                 const PairSearchNumbers& numbers) {
  return SplitCandidate{};
}

}  // namespace orvane
