// Just-in-time categorical-pair splits: a joint test on the buckets of two categorical features.
//
// The node search hands the node here when the pair search is enabled. The search itself is not
// built yet: the option table of the boosting loop refuses jit_catpair_enabled before any tree
// is grown.
#pragma once

#include <cstdint>
#include <span>

#include "split/node_rows.h"
#include "split/split_settings.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The settings of the pair search, fixed for a fit.
struct JitCatPairConfig {
  uint64_t top_k = 4;            // categorical features paired at most
  uint64_t min_node_rows = 512;  // smaller nodes are not searched
  uint64_t max_node_depth = 2;   // deeper nodes are not searched
  double gain_margin = 1.05;     // how much a pair must beat the gain to beat
  uint8_t k_buckets = 8;         // buckets per feature of the pair
  bool enabled = false;
};

// The best pair split of the node's rows that beats `gain_to_beat`, or the no-split candidate.
// Reaching it while the search is missing is a fault of the caller, whose fit the option table
// should have refused.
SplitCandidate find_cat_pair_split(const NodeRows& node, const SplitSettings& settings,
                                   double gain_to_beat, std::span<const uint64_t> features,
                                   uint64_t depth, const JitCatPairConfig& config);

}  // namespace orvane
