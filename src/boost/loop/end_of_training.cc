#include "boost/loop/end_of_training.h"

#include "boost/loop/boosting_loop.h"
#include "boost/passes/cat_offsets.h"
#include "boost/passes/end_passes.h"
#include "boost/passes/soft_search.h"
#include "record/fit_plan.h"

namespace orvane {

bool soft_bandwidth_search_on(const OrvaneModel& m) {
  return (m.soft_leaf_bandwidth < 0.0 || m.soft_leaf_bandwidth > 0.0) &&
         (task_of(m.task) == Task::kRegression || task_of(m.task) == Task::kBinary);
}

bool categorical_offsets_on(const OrvaneModel& m) {
  bool any_cat_feature_flag = false;
  for (bool flag : m.cat_features) any_cat_feature_flag = any_cat_feature_flag || flag;
  return task_of(m.task) == Task::kBinary && m.cat_offset_smooth > 0.0 && m.cat_offset_passes > 0 &&
         any_cat_feature_flag;
}

// The end-of-training steps that read the raw training rows: the soft-prediction bandwidth
// search and, for "binary", the categorical offset maps.
bool training_reads_raw_rows(const OrvaneModel& model) {
  return soft_bandwidth_search_on(model) || categorical_offsets_on(model);
}

void run_end_of_training_passes(OrvaneModel& model, const BoostingInputs& in,
                                const BinnedData& binned) {
  run_leaf_split_and_refinement_passes(model, binned, in.labels);
  check_leaf_linear_terms(model, binned, in.eval, in.eval_init_scores, in.raw_width);
  search_soft_bandwidth(model, binned,
                        {in.labels, in.raw_x, in.raw_width, in.sample_weights, in.init_scores},
                        in.eval, in.eval_init_scores);
  fit_categorical_offsets(model, binned, in.labels, in.raw_x, in.raw_width, in.sample_weights);
}

}  // namespace orvane
