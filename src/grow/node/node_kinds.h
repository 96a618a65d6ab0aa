// Grower steps of the optional node kinds, each called exactly where its option enters a grower:
// randomized splits, sparse oblique splits, lookup-table leaves and the lookahead's lookup-table
// outlook of a child.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "grow/node/grow_params.h"
#include "split/histogram/histogram.h"
#include "split/histogram/node_rows.h"
#include "split/scan/split_settings.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// One node as the optional node kinds see it: its rows and sums, and its place in the tree. Spans
// are borrowed for the call.
struct NodeInTree : NodeRows {
  uint64_t depth = 0;
  uint64_t node = 0;  // the node's index in the tree
};

// Randomized split of the node over the candidate features (extra_trees); settings.seed is the
// node's randomized-split seed (tree seed + depth + node).
SplitCandidate randomized_node_split(const NodeInTree& node, const SplitSettings& settings,
                                     std::span<const uint64_t> features,
                                     std::span<double> scratch_grad,
                                     std::span<double> scratch_hess);

struct ObliqueSides;

// Best sparse oblique (two-feature) split of the node, from its histogram when one is offered
// (nullptr: from the rows); `sides` as for find_oblique_split.
SplitCandidate oblique_node_split(const NodeInTree& node, const SplitSettings& settings,
                                  std::span<const uint64_t> features,
                                  const NodeHistogram* histogram, ObliqueSides* sides = nullptr);

// A lookup-table leaf for the node and its score; `node_value` is the table's default. Reads
// cat_lookup_smooth, lambda, gamma and min_child_weight (as given, not floored) of the params.
struct LookupLeaf {
  double score = 0.0;
  CatLookup table;
};
std::optional<LookupLeaf> lookup_leaf_for_node(const NodeInTree& node, double node_value,
                                               const GrowParams& params);

// Whether a node's lookup table is weighed against a split of the node (kept only when its
// score beats the split's gain) or the node stays a leaf anyway (kept whenever there is one).
enum class LookupAgainst { kNoSplit, kSplit };

// With cat_lookup_smooth > 0: the node's lookup leaf (lookup_leaf_for_node under the tree's
// params) when it is kept, against a split only when lookup_takes_node. None otherwise.
std::optional<LookupLeaf> kept_lookup_leaf(const NodeInTree& node, double node_value,
                                           const GrowParams& params, double split_gain,
                                           LookupAgainst against);

// Whether a lookup table of score `lookup_score` takes a node whose best split gains
// `split_gain`: only when the table scores above 0 and the split does not gain (a NaN gain
// counting as none). A table on one column ends the node, where a split's children may still
// divide the rows by the other columns: the table's score is no measure of that subtree.
bool lookup_takes_node(double lookup_score, double split_gain);

// The lookahead's outlook of a child that will get leaf extras: max(score, 0) of its best
// lookup table with `default_value` as default, 0 when there is none.
double lookahead_lookup_outlook(const NodeInTree& child, double default_value, double lambda,
                                double gamma, double min_child_weight, double cat_lookup_smooth);

}  // namespace orvane
