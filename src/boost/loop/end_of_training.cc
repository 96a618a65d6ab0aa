#include "boost/loop/end_of_training.h"

#include "boost/loop/boosting_loop.h"
#include "boost/passes/cat_offsets.h"
#include "boost/passes/end_passes.h"
#include "boost/passes/soft_search.h"
#include "record/fit_plan.h"

namespace orvane {
namespace {

// Whether the soft-prediction bandwidth search runs: a bandwidth is given (a negative one asks
// for the search) for "regression" or "binary".
bool soft_bandwidth_search_on(double soft_leaf_bandwidth, Task task) {
  return (soft_leaf_bandwidth < 0.0 || soft_leaf_bandwidth > 0.0) &&
         (task == Task::kRegression || task == Task::kBinary);
}

// Whether the categorical offset maps are fitted: "binary" with a positive smoothing, at least
// one pass and a categorical feature flag.
bool categorical_offsets_on(const OrvaneModel& m, Task task) {
  bool any_cat_feature_flag = false;
  for (bool flag : m.cat_features) any_cat_feature_flag = any_cat_feature_flag || flag;
  return task == Task::kBinary && m.cat_offset_smooth > 0.0 && m.cat_offset_passes > 0 &&
         any_cat_feature_flag;
}

}  // namespace

// The end-of-training steps that read the raw training rows: the soft-prediction bandwidth
// search and, for "binary", the categorical offset maps.
bool training_reads_raw_rows(const OrvaneModel& model) {
  const Task task = task_of(model.task);
  return soft_bandwidth_search_on(model.soft_leaf_bandwidth, task) ||
         categorical_offsets_on(model, task);
}

void run_end_of_training_passes(OrvaneModel& model, const BoostingInputs& in,
                                const BinnedData& binned) {
  // The passes refit on the margins the model serves: in.init_scores holds the given initial
  // scores or, without them, the vertical prior's margins of the training rows.
  run_leaf_split_and_refinement_passes(model, binned, in.labels, in.init_scores);
  check_leaf_linear_terms(model, binned, in.eval, in.eval_init_scores, in.raw_width);
  search_soft_bandwidth(model, binned,
                        {in.labels, in.raw_x, in.raw_width, in.sample_weights, in.init_scores},
                        in.eval, in.eval_init_scores);
  fit_categorical_offsets(model, binned,
                          {in.labels, in.raw_x, in.raw_width, in.sample_weights, in.init_scores});
}

}  // namespace orvane
