/*
 * Translates option words into enums by exact, case-sensitive comparison, except for the metric,
 * which ignores ASCII case. Each translator ends in a fallback value, so none of them can fail.
 * make_fit_plan applies six of them to a model record, while goss_score_of stands apart and its
 * result is not in the plan.
 */
#include "record/fit_plan.h"

#include <string>

namespace orvane {

Task task_of(std::string_view word) {
  if (word == "regression") return Task::kRegression;
  if (word == "binary") return Task::kBinary;
  if (word == "poisson") return Task::kPoisson;
  if (word == "rank") return Task::kRank;
  if (word == "multiclass") return Task::kMulticlass;
  return Task::kOther;
}

GrowPolicy grow_policy_of(std::string_view word) {
  if (word == "depthwise") return GrowPolicy::kDepthwise;
  if (word == "adaptive") return GrowPolicy::kAdaptive;
  if (word == "leafwise") return GrowPolicy::kLeafwise;
  if (word == "trunk1_balanced") return GrowPolicy::kTrunk1Balanced;
  if (word == "oblivious") return GrowPolicy::kOblivious;
  return GrowPolicy::kOther;
}

EvalMetric eval_metric_of(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    // Only ASCII letters change, whatever the locale: "1-AUC" becomes "1-auc" and matches below,
    // while digits and dashes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool auc = lower == "auc" || lower == "1-auc" || lower == "roc_auc";
  return auc ? EvalMetric::kAuc : EvalMetric::kLoss;
}

FocusMode focus_mode_of(std::string_view word) {
  const bool structure =
      word == "structure" || word == "structure_only" || word == "split" || word == "split_only";
  return structure ? FocusMode::kStructure : FocusMode::kFull;
}

// "equal" needs no test of its own, since it reaches the last return together with unknown words.
FocusHessian focus_hessian_of(std::string_view word) {
  if (word == "raw" || word == "none" || word == "gradient_only") return FocusHessian::kUnit;
  if (word == "true" || word == "curvature") return FocusHessian::kCurvature;
  return FocusHessian::kEqual;
}

// Every member is assigned here, so none of FitPlan's defaults survives. The plan is a snapshot:
// changing the record's strings afterwards does not alter it.
FitPlan make_fit_plan(const OrvaneModel& model) {
  FitPlan plan;
  plan.task = task_of(model.task);
  plan.grow_policy = grow_policy_of(model.grow_policy);
  plan.metric = eval_metric_of(model.eval_metric);
  plan.focus_mode = focus_mode_of(model.residual_focus_mode);
  plan.focus_hessian = focus_hessian_of(model.residual_focus_hessian_mode);
  plan.criterion = split_criterion_of(model.split_criterion);
  return plan;
}

// Even "Classic" with a capital gives kNewton.
GossScore goss_score_of(std::string_view word) {
  return word == "classic" ? GossScore::kClassic : GossScore::kNewton;
}

SplitCriterion split_criterion_of(std::string_view word) {
  if (word == "newton") return SplitCriterion::kNewton;
  if (word == "auc") return SplitCriterion::kAuc;
  if (word == "rank") return SplitCriterion::kRank;
  if (word == "sign") return SplitCriterion::kSign;
  return SplitCriterion::kOther;
}

}  // namespace orvane
