/*
 * Connects a tree node to the random, oblique and category table searches. The two split functions
 * pass their arguments straight on and return what the search finds. For tables, kept_lookup_leaf
 * is the gate: it checks the smoothing, has lookup_leaf_for_node score and fill a table, and
 * weighs it with lookup_takes_node when the rival is a split. lookahead_lookup_outlook takes a
 * separate path, running its own search on a child and returning only a score. Nothing is kept
 * between calls.
 */
#include "grow/node/node_kinds.h"

#include <algorithm>
#include <cmath>

#include "platform/status.h"
#include "split/kinds/cat_lookup.h"
#include "split/kinds/cat_lookup_search.h"
#include "split/kinds/oblique_split.h"
#include "split/kinds/random_split.h"

namespace orvane {

SplitCandidate randomized_node_split(const NodeInTree& node, const SplitSettings& settings,
                                     std::span<const uint64_t> features,
                                     std::span<double> scratch_grad,
                                     std::span<double> scratch_hess) {
  return find_random_split(node, settings, features, scratch_grad, scratch_hess);
}

SplitCandidate oblique_node_split(const NodeInTree& node, const SplitSettings& settings,
                                  std::span<const uint64_t> features,
                                  const NodeHistogram* histogram, ObliqueSides* sides) {
  return find_oblique_split(node, settings, features, histogram, sides);
}

// The node is scored before any table is built, so a node without a candidate costs no table.
// node_value takes no part in the score; it enters only the table's values.
std::optional<LookupLeaf> lookup_leaf_for_node(const NodeInTree& node, double node_value,
                                               const GrowParams& p) {
  const double cat_lookup_smooth = p.cat_lookup_smooth, lambda = p.lambda, gamma = p.gamma;
  const double min_child_weight = p.min_child_weight;
  std::optional<CatLookupCandidate> candidate =
      score_cat_lookup_singles(node, lambda, gamma, min_child_weight);
  if (!candidate.has_value()) return std::nullopt;
  LookupLeaf leaf;
  leaf.score = candidate->score;
  leaf.table = cat_lookup_values_from_sums(*candidate, node_value, cat_lookup_smooth, lambda,
                                           min_child_weight);
  return leaf;
}

std::optional<LookupLeaf> kept_lookup_leaf(const NodeInTree& node, double node_value,
                                           const GrowParams& p, double split_gain,
                                           LookupAgainst against) {
  // The negated comparison turns away a NaN smoothing as well as zero and negative ones, before
  // any scoring.
  if (!(p.cat_lookup_smooth > 0.0)) return std::nullopt;
  std::optional<LookupLeaf> leaf = lookup_leaf_for_node(node, node_value, p);
  if (!leaf.has_value()) return std::nullopt;
  // split_gain matters only against a split; otherwise a table is kept whatever its score, even 0
  // or less.
  if (against == LookupAgainst::kSplit && !lookup_takes_node(leaf->score, split_gain)) {
    return std::nullopt;
  }
  return leaf;
}

// A score of 0.3 loses to a split gain of 0.01 but wins against a gain of 0 or less. A NaN score
// is refused, while a NaN gain counts as no split.
bool lookup_takes_node(double lookup_score, double split_gain) {
  // A table ends the node's growth: the subtree a gaining split opens can combine this column
  // with the others below it, which a table on one column never can. So a table is compared
  // with a split only where none will be made.
  return lookup_score > 0.0 && !(split_gain > 0.0);
}

double lookahead_lookup_outlook(const NodeInTree& child, double default_value, double lambda,
                                double gamma, double min_child_weight, double cat_lookup_smooth) {
  CatLookupSearch search;
  search.binned = child.data;
  search.grad = child.grad;
  search.hess = child.hess;
  search.rows = child.rows;
  search.grad_sum = child.grad_sum;
  search.hess_sum = child.hess_sum;
  search.default_value = default_value;
  search.lambda = lambda;
  search.gamma = gamma;
  search.min_child_weight = min_child_weight;
  search.cat_lookup_smooth = cat_lookup_smooth;
  search.adaptive = false;
  const std::optional<AdaptiveLeafTerm> term = find_cat_lookup(search);
  // No table and a table of negative score both give 0, so the caller cannot tell them apart.
  return term.has_value() ? std::max(term->score, 0.0) : 0.0;
}

}  // namespace orvane
