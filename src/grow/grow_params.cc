#include "grow/grow_params.h"

namespace orvane {

Status check_grow_settings(const GrowParams& p) {
  if (p.interval_splits) return Status::not_available("interval_splits");
  if (p.extra_trees) return Status::not_available("extra_trees");
  if (p.sparse_oblique_splits) return Status::not_available("sparse_oblique_splits");
  if (p.jit_cat_pair.enabled) return Status::not_available("jit_catpair_enabled");
  if (p.cat_lookup_smooth > 0.0) return Status::not_available("cat_lookup_smooth");
  // With leaf extras the lookahead scores each child by its best lookup table.
  if (p.lookahead_alpha > 0.0 && p.leaf_extras) {
    return Status::not_available("lookahead_alpha with leaf extras");
  }
  return Status::ok();
}

}  // namespace orvane
