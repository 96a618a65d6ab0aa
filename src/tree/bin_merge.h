// Supervised bin merge: a numeric feature binned finely is regrouped into at most B contiguous
// bins chosen by the target, so that adjacent bins whose rows have similar targets share a bin
// and bins that separate the target stay apart.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace orvane {

// The regrouping of one feature: its new edges, and the new code of every fine code.
struct BinMerge {
  std::vector<double> edges;
  std::vector<uint16_t> code_map;
};

// The targets a merge is chosen by: one centred target vector per row.
struct MergeTargets {
  std::span<const double> values;  // n_rows x n_targets, row-major
  uint64_t n_rows = 0;
  uint64_t n_targets = 1;
  double c1 = 1.0;  // the group-size prior
  double c2 = 0.0;  // the mean squared target norm
};

// Chooses the grouping of feature f's fine bins by dynamic programming over contiguous groups.
// None for a categorical feature, and for a feature with at most 7 edges, no more edges than B,
// or edges^2 x B above 80,000,000 (the work bound).
std::optional<BinMerge> merge_bins_supervised(uint64_t f, const BinnedData& binned, uint64_t B,
                                              const MergeTargets& targets);

// Applies a merge to feature f: every non-missing code below the map's length is replaced in
// bin_indices and in the feature's range of the sparse index, and the edges are replaced.
void apply_bin_merge(BinnedData& binned, uint64_t f, const BinMerge& merge);

}  // namespace orvane
