#include "grow/grow_params.h"

#include "split/split_settings.h"

namespace orvane {

Status check_grow_settings(const GrowParams& p) {
  // The split kinds and leaf tables are the split search's to list.
  SplitKindSwitches kinds;
  kinds.interval_splits = p.interval_splits;
  kinds.extra_trees = p.extra_trees;
  kinds.sparse_oblique_splits = p.sparse_oblique_splits;
  kinds.jit_catpair_enabled = p.jit_cat_pair.enabled;
  kinds.cat_lookup_smooth = p.cat_lookup_smooth;
  ORVANE_RETURN_IF_ERROR(check_split_search_settings(kinds));
  // With leaf extras the lookahead scores each child by its best lookup table.
  if (p.lookahead_alpha > 0.0 && p.leaf_extras) {
    return Status::not_available("lookahead_alpha with leaf extras");
  }
  return Status::ok();
}

SplitSettings node_split_settings(const GrowParams& p, double min_child_weight,
                                  double random_strength, bool interval, uint64_t seed) {
  SplitSettings s;
  s.lambda = p.lambda;
  s.l1 = p.l1_reg;
  s.gamma = p.gamma;
  s.min_child_weight = min_child_weight;
  s.random_strength = random_strength;
  s.cat_smooth = p.cat_smooth;
  s.gain_penalty = p.gain_penalty;
  s.interval_splits = interval;
  s.seed = seed;
  s.monotone_constraints = p.monotone_constraints;
  return s;
}

}  // namespace orvane
