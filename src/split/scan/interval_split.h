// Interval splits: one contiguous run of bins of a numeric feature against the rest.
//
// When a node's gradient signal sits in a middle band of a numeric feature (both tails lean the
// same way against the node's mean), one interval of bins against the rest says in one split
// what a threshold split needs two for. The numeric scan offers its histogram slot here when
// interval splits are on and the feature has no monotone sign, and keeps the interval only when
// it clearly beats the threshold. The split goes out as a bit mask over the feature's bins.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "split/histogram/histogram.h"
#include "split/scan/split_settings.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The bins lo..hi (both included).
struct IntervalBounds {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const IntervalBounds&) const = default;
};

// The seed intervals of the per-bin excesses over the node mean, over the bins 1..n-2: the
// maximum-sum run when its sum is above 0, then the minimum-sum run when below 0 and different.
std::vector<IntervalBounds> interval_seeds(std::span<const double> excess);

// The seeds' neighbourhoods of up to 4 bins either way of each bound, inside 1..n_bins-2, in
// seed order, lo then hi ascending, each interval once.
std::vector<IntervalBounds> interval_candidates(std::span<const IntervalBounds> seeds,
                                                uint64_t n_bins);

// The best interval split of `feature` from its histogram slot, or the no-split candidate.
SplitCandidate find_interval_split(const BinnedData& data, uint64_t feature,
                                   const FeatureSlot& slot, const SplitSettings& settings);

}  // namespace orvane
