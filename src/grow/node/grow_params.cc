/*
 * Derives one split search's settings from the parameters of the whole tree.
 */
#include "grow/node/grow_params.h"

namespace orvane {

SplitSettings node_split_settings(const GrowParams& p, double min_child_weight,
                                  double random_strength, uint64_t seed) {
  SplitSettings s;
  TreePenalties& penalties = s;
  // Assigns the shared base alone, and before the lines below, since it would overwrite their
  // min_child_weight and random_strength.
  penalties = p;
  s.min_child_weight = min_child_weight;
  s.random_strength = random_strength;
  s.seed = seed;
  s.monotone_constraints = p.monotone_constraints;
  return s;
}

}  // namespace orvane
