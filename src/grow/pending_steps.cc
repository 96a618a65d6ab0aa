#include "grow/pending_steps.h"

#include <algorithm>

#include "platform/status.h"
#include "split/cat_lookup.h"
#include "split/cat_lookup_search.h"

namespace orvane {

SplitCandidate randomized_node_split(const NodeInTree&, const SplitSettings&,
                                     std::span<const uint64_t>, std::span<double>,
                                     std::span<double>) {
  throw_internal_fault(
      "randomized splits (extra_trees) are not built; the option table refuses them");
}

SplitCandidate oblique_node_split(const NodeInTree&, const SplitSettings&,
                                  std::span<const uint64_t>, const NodeHistogram*) {
  throw_internal_fault("sparse oblique splits are not built; the option table refuses them");
}

std::optional<LookupLeaf> lookup_leaf_for_node(const NodeInTree& node, double node_value,
                                               double cat_lookup_smooth, double lambda,
                                               double gamma, double min_child_weight) {
  std::optional<CatLookupCandidate> candidate =
      score_cat_lookup_singles(*node.data, node.grad, node.hess, node.rows, node.grad_sum,
                               node.hess_sum, lambda, gamma, min_child_weight);
  if (!candidate.has_value()) return std::nullopt;
  LookupLeaf leaf;
  leaf.score = candidate->score;
  leaf.table = cat_lookup_values_from_sums(*candidate, node_value, cat_lookup_smooth, lambda,
                                           min_child_weight);
  return leaf;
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
  return term.has_value() ? std::max(term->score, 0.0) : 0.0;
}

}  // namespace orvane
