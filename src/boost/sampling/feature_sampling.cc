/*
 * Builds the byte mask of features one tree may split on, and the per-feature usage record that
 * biases such masks. sample_features_for_tree picks the tree's view and subsamples its candidates,
 * or hands the full feature range to weighted_feature_subset when no view applies.
 * refresh_feature_usage rebuilds the record from the ensemble's trees, and
 * feature_sampling_settings gives the sampler a view of it. Refresh before taking the settings,
 * since the rebuild may move the storage that view points at. All randomness comes from the
 * caller's Rng, so the number and order of draws shape every later result.
 */
#include "boost/sampling/feature_sampling.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/numeric.h"
#include "platform/status.h"
#include "record/model.h"

namespace orvane {
namespace {

// Subsample size of a candidate list of c entries: truncate(rate x c), at least 1, at most c.
std::size_t subsample_size(double rate, std::size_t c) {
  const uint64_t k = saturating_cast<uint64_t>(rate * static_cast<double>(c));
  // The cap comes last, so c = 0 gives 0 rather than 1 and callers taking the first k entries stay
  // inside an empty list. With c = 10, a rate of 0.25 gives 2, and 0.05 truncates to 0 and is
  // raised to 1.
  return static_cast<std::size_t>(std::min<uint64_t>(std::max<uint64_t>(k, 1), c));
}

struct KeyedFeature {
  double key;
  uint32_t feature;
};

// Descending keys with NaN after everything else (a strict weak order); the stable sort keeps
// feature order among equal keys.
bool key_greater(const KeyedFeature& a, const KeyedFeature& b) {
  // A plain > would make NaN equivalent to every number, which breaks the ordering
  // std::stable_sort requires. When only a is NaN, the comparison below is already false.
  if (std::isnan(b.key)) return !std::isnan(a.key);
  return a.key > b.key;
}

}  // namespace

FeatureMask weighted_feature_subset(const FeatureSamplingSettings& settings, Rng& rng,
                                    std::size_t n_features) {
  const std::size_t f_count = n_features;
  ORVANE_CHECK(f_count < 0xFFFFFFFFull, "feature sampling over 2^32 - 1 or more features");
  const double penalty = settings.diversity_penalty;
  FeatureMask mask(f_count, 0);
  std::size_t k;
  if (settings.colsample_bytree >= 1.0) {
    // With a positive penalty the mask still ends up full, but one of the paths below runs first
    // and draws from the generator.
    k = f_count;
    if (penalty <= 0.0) {
      std::fill(mask.begin(), mask.end(), 1);
      return mask;
    }
  } else {
    k = subsample_size(settings.colsample_bytree, f_count);
  }

  // A record of another length is passed over for the plain shuffle, so ema[f] below stays in
  // range.
  if (penalty > 0.0 && settings.feature_usage_ema.size() == f_count) {
    const std::span<const double> ema = settings.feature_usage_ema;
    double largest = 0.0;
    for (double v : ema) largest = std::fmax(largest, v);  // NaN entries ignored
    // Scaling by the largest entry makes the penalty independent of the record's overall size; the
    // floor avoids 0 / 0 when every entry is zero.
    const double scale = std::fmax(largest, 1e-9);
    // Gumbel-top-k: independent Gumbel noise plus a log-weight is a draw without replacement
    // proportional to the weights; the usage term lowers recently used features.
    std::vector<KeyedFeature> keyed(f_count);
    for (std::size_t f = 0; f < f_count; ++f) {
      const double u = std::fmax(rng.next_f64(), 1e-15);
      // With penalty 2, u = 0.5 gives noise of about 0.367: an unused feature keeps that key,
      // while one at half the largest usage drops to about -0.633.
      keyed[f] = {-std::log(-std::log(u)) - penalty * ema[f] / scale, static_cast<uint32_t>(f)};
    }
    std::stable_sort(keyed.begin(), keyed.end(), key_greater);
    for (std::size_t i = 0; i < k; ++i) mask[keyed[i].feature] = 1;
    return mask;
  }

  std::vector<uint32_t> order(f_count);
  std::iota(order.begin(), order.end(), 0u);
  // The whole list is shuffled whatever k is, so the generator's state afterwards does not depend
  // on how many features are kept.
  if (f_count >= 2) rng.shuffle(std::span<uint32_t>(order));
  for (std::size_t i = 0; i < k; ++i) mask[order[i]] = 1;
  return mask;
}

FeatureMask sample_features_for_tree(const FeatureSamplingSettings& settings, Rng& rng,
                                     std::size_t n_features, uint64_t round, uint64_t tree) {
  const std::span<const uint32_t> groups = settings.feature_view_groups;
  uint32_t n_views = 0;
  if (groups.size() == n_features && n_features > 0) {
    n_views = *std::max_element(groups.begin(), groups.end());
  }
  if (n_views == 0) return weighted_feature_subset(settings, rng, n_features);

  const uint64_t per_round = std::max<uint64_t>(settings.n_trees_per_round, 1);
  // The rotation carries on across rounds: with 2 trees a round and 3 views, round 0 uses views 1
  // and 2, and round 1 uses views 3 and 1.
  const uint64_t view = (per_round * round + tree) % n_views + 1;
  std::vector<uint32_t> shared, members;
  for (std::size_t f = 0; f < n_features; ++f) {
    if (groups[f] == 0) shared.push_back(static_cast<uint32_t>(f));
    if (groups[f] == view) members.push_back(static_cast<uint32_t>(f));
  }
  // Group numbers may have gaps: groups {0, 1, 3} make three views, but view 2 has no member, so
  // its tree samples from all features.
  if (members.empty()) return weighted_feature_subset(settings, rng, n_features);

  FeatureMask mask(n_features, 0);
  std::vector<uint32_t> candidates = shared;
  candidates.insert(candidates.end(), members.begin(), members.end());
  const std::size_t c = candidates.size();
  if (settings.colsample_bytree >= 1.0) {
    for (uint32_t f : candidates) mask[f] = 1;
    return mask;
  }
  // Once a view applies, the penalty and the usage record are not read.
  const std::size_t k = subsample_size(settings.colsample_bytree, c);
  if (c >= 2) rng.shuffle(std::span<uint32_t>(candidates));
  bool any_shared = false;
  bool any_member = false;
  for (std::size_t i = 0; i < k; ++i) {
    const uint32_t f = candidates[i];
    mask[f] = 1;
    (groups[f] == 0 ? any_shared : any_member) = true;
  }
  // Every tree keeps at least one shared feature (when there are any) and one of its view.
  if (!shared.empty() && !any_shared) {
    mask[shared[static_cast<std::size_t>(rng.uniform_range(0, shared.size()))]] = 1;
  }
  if (!any_member) {
    // Since k is at least 1, the loop has set one of the two flags, so at most one of these
    // additions runs and the mask holds at most k + 1 features.
    mask[members[static_cast<std::size_t>(rng.uniform_range(0, members.size()))]] = 1;
  }
  return mask;
}

void update_feature_usage_ema(const FeatureUsageSettings& settings, std::vector<double>& ema,
                              std::size_t n_features,
                              std::span<const std::span<const uint32_t>> tree_split_features) {
  if (!(settings.diversity_penalty > 0.0)) return;
  ema.assign(n_features, 0.0);
  const std::size_t n_trees = tree_split_features.size();
  if (n_trees == 0) return;
  const double d = settings.diversity_decay;
  // (1 - d) d^(T - 1) with d^(T - 1) by repeated squaring.
  double power = 1.0;
  double base = d;
  // For 6 trees e starts at 5, binary 101: power takes d, skips d^2 and takes d^4, giving d^5.
  for (uint64_t e = n_trees - 1; e != 0; e >>= 1) {
    if (e & 1) power *= base;
    base *= base;
  }
  // This is the oldest tree's weight; with d = 0.9 and three trees the weights run 0.081, 0.09,
  // 0.1.
  double w = (1.0 - d) * power;
  // Tree t marks the features it has already counted with stamp t + 1.
  std::vector<uint64_t> seen(n_features, 0);
  for (std::size_t t = 0; t < n_trees; ++t) {
    for (uint32_t f : tree_split_features[t]) {
      // The range test must come first, because a marker value would index past the end of seen.
      // Stamps start at 1, so the initial zeros match no tree and nothing needs clearing between
      // trees.
      if (f >= n_features || seen[f] == t + 1) continue;
      seen[f] = t + 1;
      ema[f] += w;
    }
    if (d > 1e-9) w = w / d;
  }
}

FeatureSamplingSettings feature_sampling_settings(const OrvaneModel& m) {
  FeatureSamplingSettings s;
  s.colsample_bytree = m.colsample_bytree;
  s.feature_view_groups = m.feature_view_groups;
  s.n_trees_per_round = m.n_trees_per_round;
  s.diversity_penalty = m.diversity_penalty;
  s.feature_usage_ema = m.feature_usage_ema;
  return s;
}

void refresh_feature_usage(OrvaneModel& m, std::size_t n_features) {
  if (!(m.diversity_penalty > 0.0)) return;
  std::vector<std::span<const uint32_t>> split_features;
  split_features.reserve(m.trees.size());
  for (const DecisionTree& t : m.trees) split_features.emplace_back(t.split_features);
  // The record is left with exactly n_features entries, the length weighted_feature_subset
  // requires before it steers.
  update_feature_usage_ema(FeatureUsageSettings{m.diversity_penalty, m.diversity_decay},
                           m.feature_usage_ema, n_features, split_features);
}

}  // namespace orvane
