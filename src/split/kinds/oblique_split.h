// Sparse oblique splits: a test on a weighted sum of the bin codes of two numeric features.
//
// A row goes left when code_a x w1 + code_b x w2 <= threshold (f32 weights and threshold,
// compared in f64). The node's numeric candidates are screened by how much their bins' Newton
// ratios spread; for each pair of the best few a small weighted ridge regression of the rows'
// Newton steps on the two standardised bin positions gives a direction, a coarse 2-D histogram of
// the pair is projected onto it and its thresholds are scanned with the missing rows on either
// side. The winner must pass a half-sample audit, whose held-out gains are blended into its gain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "split/histogram/histogram.h"
#include "split/histogram/node_rows.h"
#include "split/scan/split_settings.h"
#include "tree/decision_tree.h"

namespace orvane {

// The screened features kept at most for a node of n rows: 4 up to 4096 rows, 3 above.
uint64_t oblique_screen_limit(uint64_t n);
// The coarse cells of a feature of nb bins in a node of n rows: min(max(ceil(sqrt(2n)), 4), nb,
// 64).
uint64_t oblique_coarse_cells(uint64_t n, uint64_t nb);
// The step between the rows that feed the direction fit: every s-th row of the node's list from
// the first, s = max(floor(n / 4096), 1).
uint64_t oblique_sample_step(uint64_t n);

// The oblique split of the node over the candidate features, or the no-split candidate.
// `histogram` (may be null) is the node's histogram, read for the screening instead of the rows.
// Reads lambda, gamma, min_child_weight and the monotone signs from the settings (no L1 term)
// and the pessimism from the matrix. The cells the scan cuts are coarser than the codes the
// predicate routes, so a split's left sums are not the scan's: they are taken in the audit's pass
// over the node's rows, the sums of the rows the predicate sends left in list order.
//
// `sides` (may be null): where the audit leaves its rows' decisions for the node's partition,
// which then need not decide them again. Its buffer has room for one entry per node row; when
// the search returns an audited split, `written` is set and entry i is 1 when the split sends
// the node's i-th row left, 0 when it sends it right (else `written` is false).
struct ObliqueSides {
  uint8_t* decisions = nullptr;
  bool written = false;
};
SplitCandidate find_oblique_split(const NodeRows& node, const SplitSettings& settings,
                                  std::span<const uint64_t> features,
                                  const NodeHistogram* histogram, ObliqueSides* sides = nullptr);

// The audited oblique gain: 0.45 gain + 0.55 (g1 + g2) when the held-out gains sum to a positive
// finite value; none (no split) otherwise.
std::optional<double> audited_oblique_gain(double gain,
                                           const std::optional<std::pair<double, double>>& audit);

}  // namespace orvane
