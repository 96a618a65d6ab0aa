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

}  // namespace orvane
