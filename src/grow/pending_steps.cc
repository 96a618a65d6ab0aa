/*
 * Forwards the randomized and oblique split searches unchanged to the split code, and answers both
 * requests for lookup-table leaves with an internal fault. No state is kept here: the scratch
 * spans belong to the caller.
 */
#include "grow/pending_steps.h"

#include "platform/status.h"
#include "split/oblique_split.h"
#include "split/random_split.h"

namespace orvane {

SplitCandidate randomized_node_split(const NodeInTree& node, const SplitSettings& settings,
                                     std::span<const uint64_t> features,
                                     std::span<double> scratch_grad,
                                     std::span<double> scratch_hess) {
  return find_random_split(node, settings, features, scratch_grad, scratch_hess);
}

SplitCandidate oblique_node_split(const NodeInTree& node, const SplitSettings& settings,
                                  std::span<const uint64_t> features,
                                  const NodeHistogram* histogram) {
  return find_oblique_split(node, settings, features, histogram);
}

std::optional<LookupLeaf> lookup_leaf_for_node(const NodeInTree&, double, double, double, double,
                                               double) {
  // The function has no return statement, so it depends on throw_internal_fault leaving by
  // exception. Reaching this line means that an option which should have been refused got as far
  // as growing a tree.
  throw_internal_fault(
      "lookup-table leaves (cat_lookup_smooth) are not built; the option table refuses them");
}

double lookahead_lookup_outlook(const NodeInTree&, double, double, double, double, double) {
  throw_internal_fault("the lookahead with leaf extras is not built; the option table refuses it");
}

}  // namespace orvane
