/*
 * Settles, tree by tree, which features a tree may split on and which rows it grows and estimates
 * on, passing the caller's generator on only in the branches that sample.
 */
#include "multiclass/class_draws.h"

#include <utility>

#include "boost/sampling/tree_sampling.h"

namespace orvane {

bool main_effect_round(uint64_t n_features, uint64_t interval, uint64_t round) {
  // Rounds count from zero, so interval 5 picks rounds 4, 9 and 14. The zero test must precede the
  // modulo, which would otherwise divide by zero.
  return n_features != 0 && interval != 0 && (round + 1) % interval == 0;
}

FeatureMask tree_feature_mask(const FeatureSamplingSettings& settings, Rng& rng,
                              std::size_t n_features, uint64_t round, uint64_t j,
                              std::optional<uint32_t> main_effect_feature) {
  if (!main_effect_feature) return sample_features_for_tree(settings, rng, n_features, round, j);
  FeatureMask mask(n_features, 0);
  // The index must be below n_features, since this write is not bounds-checked.
  mask[*main_effect_feature] = 1;
  return mask;
}

HonestRows honest_rows_of(std::span<const uint32_t> sample, std::size_t n_rows,
                          double honest_fraction, double subsample_rate, Rng& rng) {
  HonestRows out;
  if (honest_rows_from_fraction(honest_fraction, subsample_rate)) {
    RowSplit split = honest_fraction_split(sample, honest_fraction, rng);
    out.grow = std::move(split.build);
    out.estimation = std::move(split.held_out);
    return out;
  }
  out.grow.assign(sample.begin(), sample.end());
  out.estimation = rows_outside_sample(sample, n_rows);
  out.whole_sample = true;
  return out;
}

}  // namespace orvane
