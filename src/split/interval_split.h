// Interval splits: one contiguous run of bins of a numeric feature against the rest.
//
// The numeric scan offers its histogram slot here when interval splits are on and the feature
// has no monotone sign. The search itself is not built yet: the option table of the boosting
// loop refuses interval_splits before any tree is grown.
#pragma once

#include <cstdint>
#include <span>

#include "split/split_settings.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The best interval split of `feature` from its histogram slot, or the no-split candidate.
// Reaching it while the search is missing is a fault of the caller, whose fit the option table
// should have refused: it never answers "no interval" in place of a search it did not run.
SplitCandidate find_interval_split(const BinnedData& data, uint64_t feature,
                                   std::span<const double> grad_hist,
                                   std::span<const double> hess_hist, double g_miss, double h_miss,
                                   double g, double h, const SplitSettings& settings);

}  // namespace orvane
