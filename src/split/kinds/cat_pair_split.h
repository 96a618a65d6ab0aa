// Just-in-time categorical-pair splits: a joint test on the buckets of two categorical features.
//
// Each feature's categories are ranked by their smoothed gradient ratio and cut into k buckets of
// equal category count; a row falls into one of the k x k cells of the two features' buckets,
// and the best prefix of the cells ranked by their own ratio goes left (rows missing either code
// go as a group to the better side). Only nodes near the root with many rows are tried, only
// among the best `top_k` categorical features, and a pair is offered only when its gain, blended
// with a half-sample audit, beats the node's ordinary split by `gain_margin`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "split/histogram/node_rows.h"
#include "split/scan/feature_scan.h"
#include "split/scan/split_settings.h"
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

// One byte per bin code of a feature: the category at position i of the m ordered ones goes to
// bucket min(floor(i k / m), k - 1); codes without a record stay in bucket 0.
std::vector<uint8_t> cat_pair_bucket_map(std::span<const CatBinStat> ordered, uint64_t n_bins,
                                         uint8_t k);

// A pair gain after its half-sample audit: blended 0.45 / 0.55 with the held-out gains when
// their sum is positive and finite, else unchanged.
double audited_pair_gain(double gain, const std::optional<std::pair<double, double>>& audit);

// The best pair split of the node's rows whose audited gain exceeds gain_margin x
// `gain_to_beat` (0 when that gain is not a positive number), or the no-split candidate. Reads
// lambda, l1, gamma, min_child_weight and cat_smooth from the settings and the pessimism from the
// matrix.
SplitCandidate find_cat_pair_split(const NodeRows& node, const SplitSettings& settings,
                                   double gain_to_beat, std::span<const uint64_t> features,
                                   uint64_t depth, const JitCatPairConfig& config);

}  // namespace orvane
