#include "boost/loop/end_of_training.h"

#include <optional>
#include <vector>

#include "boost/end_passes/cat_offsets.h"
#include "boost/end_passes/end_pass_settings.h"
#include "boost/end_passes/end_passes.h"
#include "boost/end_passes/raw_training_rows.h"
#include "boost/end_passes/soft_search.h"
#include "boost/loop/boosting_loop.h"
#include "boost/settings/served_ensemble.h"
#include "features/vertical_prior.h"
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

std::vector<double> served_eval_starts(const OrvaneModel& m, const BinnedEvalSet* eval,
                                       std::span<const double> eval_init_scores,
                                       uint64_t raw_width) {
  if (eval == nullptr) return {};
  const std::size_t n_eval = eval->n_eval;
  if (!eval_init_scores.empty()) return {eval_init_scores.begin(), eval_init_scores.end()};
  const std::size_t w = static_cast<std::size_t>(raw_width);
  if (m.vertical_prior.effects.empty() || eval->eval_raw_rows.size() != n_eval * w) return {};
  std::vector<double> out(n_eval);
  const std::span<const double> raw = eval->eval_raw_rows;
  for (std::size_t j = 0; j < n_eval; ++j) {
    out[j] = vertical_prior_margin(m.vertical_prior, raw.subspan(j * w, w));
  }
  return out;
}

// The end-of-training steps that read the raw training rows: the soft-prediction bandwidth
// search and, for "binary", the categorical offset maps.
bool training_reads_raw_rows(const OrvaneModel& model) {
  const Task task = task_of(model.task);
  return soft_bandwidth_search_on(model.soft_leaf_bandwidth, task) ||
         categorical_offsets_on(model, task);
}

void run_end_of_training_passes(OrvaneModel& model, const BoostingInputs& in,
                                const BinnedData& binned, const EndPassSettings& settings) {
  // The passes rework the trees in place; they add or drop none.
  const ServedEnsemble ensemble = served_ensemble(model);
  // The passes refit on the margins the model serves: in.init_scores holds the given initial
  // scores or, without them, the vertical prior's margins of the training rows.
  run_leaf_split_and_refinement_passes(ensemble, settings, binned, in.labels, in.init_scores);
  const std::vector<double> eval_start =
      served_eval_starts(model, in.eval, in.eval_init_scores, in.raw_width);
  check_leaf_linear_terms(ensemble, settings, binned, {in.eval, eval_start, in.raw_width});
  const RawTrainingRows rows{in.labels, in.raw_x, in.raw_width, in.sample_weights, in.init_scores};
  if (const std::optional<double> bandwidth =
          search_soft_bandwidth(ensemble, settings, binned, rows, in.eval, eval_start)) {
    model.soft_predict_bandwidth = *bandwidth;
  }
  model.cat_offset_maps = fit_categorical_offsets(ensemble, settings, binned, rows);
}

}  // namespace orvane
