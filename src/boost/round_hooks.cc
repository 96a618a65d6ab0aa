#include "boost/round_hooks.h"

#include <string>

#include "boost/unbuilt_options.h"

namespace orvane {

bool soft_bandwidth_search_on(const OrvaneModel& m) {
  return (m.soft_leaf_bandwidth < 0.0 || m.soft_leaf_bandwidth > 0.0) &&
         (m.task == "regression" || m.task == "binary");
}

bool categorical_offsets_on(const OrvaneModel& m) {
  bool any_cat_feature_flag = false;
  for (bool flag : m.cat_features) any_cat_feature_flag = any_cat_feature_flag || flag;
  return m.task == "binary" && m.cat_offset_smooth > 0.0 && m.cat_offset_passes > 0 &&
         any_cat_feature_flag;
}

// The end-of-training steps that read the raw training rows: the soft-prediction bandwidth
// search and, for "binary", the categorical offset maps.
bool training_reads_raw_rows(const OrvaneModel& model) {
  return soft_bandwidth_search_on(model) || categorical_offsets_on(model);
}

Status run_hook(HookPoint point, HookContext& ctx) {
  // No point has a step of its own yet.
  if (const UnbuiltOption* row = unbuilt_step_asked(point, ctx.model, ctx.state.facts)) {
    throw_internal_fault("the boosting loop reached the missing step of " + std::string(row->what) +
                         ", which the option table refuses before training starts");
  }
  return Status::ok();
}

}  // namespace orvane
