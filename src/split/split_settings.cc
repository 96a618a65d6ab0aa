#include "split/split_settings.h"

namespace orvane {

Status check_split_search_settings(const SplitKindSwitches& switches) {
  // Each entry leaves this list when its search lands; its call point (the interval hook of the
  // numeric scan, the categorical-pair step of the node search, and the grower's randomized,
  // oblique and lookup steps) refuses to run until then.
  if (switches.interval_splits) return Status::not_available("interval_splits");
  if (switches.extra_trees) return Status::not_available("extra_trees");
  if (switches.sparse_oblique_splits) return Status::not_available("sparse_oblique_splits");
  if (switches.jit_catpair_enabled) return Status::not_available("jit_catpair_enabled");
  if (switches.cat_lookup_smooth > 0.0) return Status::not_available("cat_lookup_smooth");
  return Status::ok();
}

}  // namespace orvane
