// The random draws that the per-class, pair and vector-leaf paths of a multiclass round make
// alike for each of their trees: whether the round grows a main-effect tree, a tree's feature
// mask, and an honest tree's split of its sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/sampling/feature_sampling.h"
#include "platform/rng.h"

namespace orvane {

// Whether round `round` looks for a main-effect leader: main_effect_interval set, round + 1 a
// multiple of it, and features to split on.
bool main_effect_round(uint64_t n_features, uint64_t interval, uint64_t round);

// Tree j's feature mask: the main-effect feature alone when one is given (no draw), else the
// tree's draw of round `round`.
FeatureMask tree_feature_mask(const FeatureSamplingSettings& settings, Rng& rng,
                              std::size_t n_features, uint64_t round, uint64_t j,
                              std::optional<uint32_t> main_effect_feature);

// An honest tree's rows: a held-out fraction of its sample (drawn from rng) when the honest
// fraction asks for one, else the whole sample to grow on and the rows outside it (of n_rows)
// to estimate on.
struct HonestRows {
  std::vector<uint32_t> grow;
  std::vector<uint32_t> estimation;
  bool whole_sample = false;  // grown on the whole sample, estimated on the rows outside it
};
HonestRows honest_rows_of(std::span<const uint32_t> sample, std::size_t n_rows,
                          double honest_fraction, double subsample_rate, Rng& rng);

}  // namespace orvane
