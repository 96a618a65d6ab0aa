// The best split of one feature in one node.
//
// Numeric features are scanned threshold by threshold, each threshold once with the missing
// rows on the left and once on the right; every threshold's gain is smoothed with the next
// admitted threshold of the same direction, so an isolated spike in the histogram is trusted
// less than a plateau. Categorical features are scanned as prefixes of several orderings of
// their non-empty categories, each ordering cut only at selected positions when it is long.
// Gains follow gain.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "split/histogram/histogram.h"
#include "split/histogram/node_rows.h"
#include "split/scan/split_settings.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// One non-empty category bin of a node.
struct CatBinStat {
  uint64_t bin = 0;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
};

// The no-split candidate of a feature: gain minus infinity, the feature's index.
SplitCandidate no_split_candidate(uint64_t feature);

// Orderings of the categories of a node, each a permutation of `stats`: by bin code (32 or
// fewer categories), by smoothed mean gradient, by a shrunken mean (3 or more categories, when
// the categories' means spread beyond their noise) and, with prototype bins set and many
// categories, by raw ratio and by z-score. Sorts are stable and ascending, a NaN key sorting
// after every number; an ordering equal to an earlier one is left out.
std::vector<std::vector<CatBinStat>> category_orderings(std::span<const CatBinStat> stats,
                                                        uint64_t cat_prototype_bins, double prior,
                                                        double cat_smooth);

// n - 1 flags for an ordering of n categories: flag i set means a prefix may end after element
// i. Every boundary of a short ordering is a cut; a long one is cut at equal hessian mass, at
// its ends, at the sharpest jumps of the mean and at the best single cuts.
std::vector<uint8_t> equal_hessian_cut_flags(std::span<const CatBinStat> ordering,
                                             uint64_t cat_prototype_bins);

// Scan of the feature's histogram slot (at least its bin count long), with the slot's missing
// sums and the node totals. c is the feature's monotone sign.
SplitCandidate scan_feature_histogram(const BinnedData& data, uint64_t feature,
                                      const FeatureSlot& slot, const SplitSettings& settings,
                                      int8_t monotone);

// Builds the feature's slot from the node's rows into the scratch buffers (at least its bin
// count long, overwritten), then scans it. Unlike the histogram form, it scores the
// missing-right direction of every threshold even when the node has no missing rows.
SplitCandidate scan_feature_from_rows(const NodeRows& node, uint64_t feature,
                                      std::span<double> scratch_grad,
                                      std::span<double> scratch_hess, const SplitSettings& settings,
                                      int8_t monotone);

// scan_feature_from_rows of each listed feature, into out[j] for features[j], with
// scratch_len-long scratch buffers a feature (its gradients at scratch + 2 j scratch_len, its
// hessians after them). The slots of the features without missing codes are added up in one
// pass over the node's rows, each entry from its rows in the same order: the candidates are
// scan_feature_from_rows's.
void scan_features_from_rows(const NodeRows& node, std::span<const uint64_t> features,
                             std::span<double> scratch, std::size_t scratch_len,
                             const SplitSettings& settings, std::span<SplitCandidate> out);

// A node's rows with their gradients gathered: pairs[i] belongs to rows[i]; grad_sum and
// hess_sum are the node's totals.
struct GatheredRows {
  const BinnedData* data = nullptr;
  std::span<const uint32_t> rows;
  std::span<const GradHess> pairs;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
};

// The same from the node's gathered pairs.
SplitCandidate scan_feature_from_pairs(const GatheredRows& node, uint64_t feature,
                                       std::span<double> scratch_grad,
                                       std::span<double> scratch_hess,
                                       const SplitSettings& settings, int8_t monotone);

// scan_feature_from_pairs of every listed feature (out[i] for features[i]), the features' slots
// filled in `groups` passes over the rows (each over a share of the features, on the pool when
// more than one) that read a row's codes from the one-byte row-major copy at once instead of
// one column a pass. Every bin adds its rows in list order, as the per-feature pass does, so
// each candidate is the same. False, with nothing scanned, where that pass cannot stand in for
// the per-feature one: no one-byte copy, a feature with missing values or beyond the copy, a
// code beyond its slot, or a row beyond the matrix.
bool scan_features_from_pairs_row_major(const GatheredRows& node,
                                        std::span<const uint64_t> features,
                                        const SplitSettings& settings, std::size_t groups,
                                        std::span<SplitCandidate> out);

}  // namespace orvane
