// Per-tree feature masks: the column subsample, optionally restricted to rotating feature views
// and steered away from recently used features, and the usage record that steering reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/rng.h"

namespace orvane {

struct OrvaneModel;

// The model options and state the feature sampling reads. The views must outlive the call only.
struct FeatureSamplingSettings {
  double colsample_bytree = 1.0;
  // One group number per feature: 0 = shared by every view, g >= 1 = member of view g. Ignored
  // unless it has exactly one entry per feature and some entry is above 0.
  std::span<const uint32_t> feature_view_groups;
  uint64_t n_trees_per_round = 1;
  // Steering away from used features; active above 0 when the usage record fits.
  double diversity_penalty = 0.0;
  std::span<const double> feature_usage_ema;
};

// The model options update_feature_usage_ema reads.
struct FeatureUsageSettings {
  double diversity_penalty = 0.0;
  double diversity_decay = 0.9;
};

// A feature mask: one byte per feature, 1 = the tree may split on it.
using FeatureMask = std::vector<uint8_t>;

// The mask of tree t of round r. With feature views the tree sees the shared features and view
// ((max(n_trees_per_round, 1) x r + t) mod G) + 1; a subsample that misses the shared or the
// view features gets one of each added by an extra draw. Without views (or with an empty view)
// it is weighted_feature_subset.
FeatureMask sample_features_for_tree(const FeatureSamplingSettings& settings, Rng& rng,
                                     std::size_t n_features, uint64_t round, uint64_t tree);

// k = truncate(colsample_bytree x F) features (at least 1, at most F; all F when the rate is at
// least 1): by Gumbel keys lowered by each feature's usage when steering is on (F draws), else
// the first k of a full shuffle. All features and no draw when the rate is at least 1 and
// steering is off.
FeatureMask weighted_feature_subset(const FeatureSamplingSettings& settings, Rng& rng,
                                    std::size_t n_features);

// Rebuilds the usage record from the ensemble's trees, oldest first (tree_split_features[t] =
// the split features of tree t; leaf and other markers, and any index >= F, are ignored): a
// tree counts once for each feature it splits on, with weight (1 - d) d^(age), the newest tree
// having age 0. Does nothing unless diversity_penalty > 0.
void update_feature_usage_ema(const FeatureUsageSettings& settings, std::vector<double>& ema,
                              std::size_t n_features,
                              std::span<const std::span<const uint32_t>> tree_split_features);

// Read from the model's options (the record may point into the model: it must outlive it).
FeatureSamplingSettings feature_sampling_settings(const OrvaneModel& m);
// update_feature_usage_ema over the model's trees (oldest first) into its feature_usage_ema,
// for the first n_features features: the step both loops run at the start of a round when
// diversity_penalty > 0 (nothing otherwise).
void refresh_feature_usage(OrvaneModel& model, std::size_t n_features);

}  // namespace orvane
