/*
 * Gathers the settings of one node's split search from the tree's parameters and the caller's
 * per-node values.
 */
#include "grow/grow_params.h"

namespace orvane {

// The audited grower passes its floored child weight and a seed offset by depth, then zeroes `l1`
// in the result.
SplitSettings node_split_settings(const GrowParams& p, double min_child_weight,
                                  double random_strength, uint64_t seed) {
  SplitSettings s;
  s.lambda = p.lambda;
  s.l1 = p.l1;
  s.gamma = p.gamma;
  s.min_child_weight = min_child_weight;
  s.random_strength = random_strength;
  s.cat_smooth = p.cat_smooth;
  s.gain_penalty = p.gain_penalty;
  s.seed = seed;
  s.monotone_constraints = p.monotone_constraints;
  return s;
}

}  // namespace orvane
