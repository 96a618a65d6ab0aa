// Per-tree passes that give the leaves of a grown tree structure beyond a single value: the
// re-estimation of the categorical lookup tables a grower attached (on other rows, such as an
// honest tree's estimation rows), single-feature lookup tables for the leaves of an oblivious
// tree, and the best extra term of every leaf (a lookup table, one or two ramps, or two ramps
// with their product).
//
// Each pass routes the listed rows to their leaves through the binned training codes (in list
// order, so sums follow the list) and runs on its caller's thread; the matrix, gradients and
// hessians are only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "split/histogram/node_rows.h"
#include "split/kinds/cat_lookup_search.h"
#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The listed rows of every node of the tree (leaves only hold any), each list in the order of
// `rows`. A row at or beyond the matrix's rows is an internal fault.
std::vector<std::vector<uint32_t>> rows_by_node(const DecisionTree& tree, const BinnedData& binned,
                                                std::span<const uint32_t> rows);

// Every categorical (not numeric) lookup leaf gets the value -G / ((lambda + H) + lambda /
// sqrt(n)) of its listed rows (kept when it has none or H <= 0), and a table of the same layout
// whose cells are the shrunk Newton values of their rows around that value.
void refit_cat_lookup_leaves(DecisionTree& tree, const BinnedData& binned, const RowGradients& rows,
                             double lambda, double smooth, double min_child_weight);

// Every leaf with at least two listed rows gets the single categorical feature's table (over its
// main bin codes) with the largest positive gain, ties keeping the lower feature; its value
// stays.
void fit_cat_lookup_leaves(DecisionTree& tree, const BinnedData& binned, const RowGradients& rows,
                           double lambda, double gamma, double min_child_weight, double smooth);

// What fit_adaptive_leaf_terms passes to the leaf search besides the rows and sums. Of the
// penalties it reads lambda, gamma and min_child_weight, which every caller sets.
struct AdaptiveLeafSettings : TreePenalties {
  double cat_lookup_smooth = 0.0;
  bool adaptive_cat_lookup_smooth = false;
  // Per node an optional table layout; empty: none.
  std::span<const std::optional<CatLookupShape>> shapes;
  const CatTupleConfig* tuple = nullptr;
  // > 0: the task's cap on a leaf's step also bounds what a leaf's term gives: a table's entries
  // stay within +-term_cap, and the ramps add at most term_cap in magnitude to the leaf's value
  // on any row (a fitted ramp is shrunk toward the leaf's value until they do).
  double term_cap = 0.0;
};

// Gives the tree two ramp slots and a leaf-pair term per node, then every leaf with at least two
// listed rows loses its table and terms and gets the best term the leaf search finds for it.
void fit_adaptive_leaf_terms(DecisionTree& tree, const BinnedData& binned,
                             std::span<const double> grad, std::span<const double> hess,
                             std::span<const uint32_t> rows, const AdaptiveLeafSettings& settings);

}  // namespace orvane
