// Lookup-table leaves: the cell sums a table is scored from, the best single-feature table of a
// leaf, the rule that turns cell sums into cell values, and the data-driven smoothing strength.
//
// A table replaces a leaf's single value by one value per cell, the cells being the lookup-bin
// codes (cll_hash_bins) of one, two or three features. Every function here is pure and may run
// on many threads at once.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "split/histogram/node_rows.h"
#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

inline constexpr uint64_t kNoFeature64 = std::numeric_limits<uint64_t>::max();

// The cell sums of one candidate table and its raw score (cell gain minus the cell-count price).
struct CatLookupCandidate {
  std::vector<double> cell_grad_sums;
  std::vector<double> cell_hess_sums;
  double score = 0.0;
  uint64_t feature = 0;
  uint64_t feature2 = kNoFeature64;
  uint64_t feature3 = kNoFeature64;
  uint64_t n_cells = 0;     // both sum lists hold at least this many entries
  uint64_t used_cells = 0;  // cells whose hessian sum reached the minimum (informative)
  uint64_t pair_stride = 0;
  uint64_t triple_stride = 0;
};

// A table's cell gain: half the Newton scores g^2 / (lambda + h) of the cells whose hessian sum
// reaches min_h, less the node's own `parent_score` (G^2 / (lambda + H)), minus gamma times the
// square root of those cells' number. A table of fewer than two such cells gains nothing: its
// gain is -infinity.
struct LookupCellGain {
  double gain = -std::numeric_limits<double>::infinity();
  uint64_t used_cells = 0;
};
LookupCellGain lookup_cell_gain(std::span<const double> cell_grad_sums,
                                std::span<const double> cell_hess_sums, double parent_score,
                                double lambda, double gamma, double min_h);

// The best single categorical feature's table of the rows (score > 0, ties keep the lower
// feature), or none. A cell counts when its hessian sum reaches min_h.
std::optional<CatLookupCandidate> score_cat_lookup_singles(const NodeRows& leaf, double lambda,
                                                           double gamma, double min_h);

// The table of a candidate: each cell that reached `min_h` gets its Newton value, pulled toward
// `default_value` with weight s / (s + h) when s > 0; the others keep `default_value`.
CatLookup cat_lookup_values_from_sums(const CatLookupCandidate& candidate, double default_value,
                                      double strength, double lambda, double min_h);

// The captured settings of make_cat_lookup. Of the penalties it reads lambda and
// min_child_weight (a cell's least hessian sum).
struct CatLookupValueSettings : TreePenalties {
  double default_value = 0.0;
  double strength = 0.0;
};

// The table of a (score, candidate) pair with the pair's score; the candidate's sums are freed.
std::pair<CatLookup, double> make_cat_lookup(const CatLookupValueSettings& settings,
                                             std::pair<double, CatLookupCandidate>&& scored);

// The smoothing strength of a table: max(base, 0), or with `adaptive` the inverse of the spread
// of the cell ratios around the parent's beyond their noise, clamped to a range around base.
// Of the penalties it reads lambda and min_child_weight (the weight a cell is trusted at).
double adaptive_cat_lookup_strength(std::span<const double> cell_grad_sums,
                                    std::span<const double> cell_hess_sums, double grad_sum,
                                    double hess_sum, const TreePenalties& penalties, double base,
                                    bool adaptive);

}  // namespace orvane
