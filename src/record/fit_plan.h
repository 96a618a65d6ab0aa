// The option words of a fit, read once: the model record keeps its options as the strings the
// caller gave (they are what the model file stores and what get_params returns), and a fit turns
// them into this plan at its start, so the loops below compare enums instead of words.
//
// A word the plan does not know becomes kOther: it matches none of the named branches, exactly as
// the word itself matched none of them, so every documented fallback stays what it was.
#pragma once

#include <cstdint>
#include <string_view>

#include "record/model.h"

namespace orvane {

enum class Task : uint8_t { kRegression, kBinary, kPoisson, kRank, kMulticlass, kOther };

enum class GrowPolicy : uint8_t {
  kDepthwise,
  kAdaptive,        // depth-wise with strict vetting and a gain prior per feature
  kLeafwise,        // best first by vetted gain
  kTrunk1Balanced,  // best first by vetted gain weighted by the split's balance
  kOblivious,       // one split a level
  kOther,
};

// The validation metric: the task's own loss, or 1 - AUC ("auc", "1-auc", "roc_auc", any case).
enum class EvalMetric : uint8_t { kLoss, kAuc };

// Where residual focus acts: on everything, or only on the vectors trees are grown on
// ("structure", "structure_only", "split", "split_only").
enum class FocusMode : uint8_t { kFull, kStructure };

// The hessian weight of residual focus: the gradient's ("equal" and unknown words), none ("raw",
// "none", "gradient_only"), or the curvature of the focus function ("true", "curvature").
enum class FocusHessian : uint8_t { kEqual, kUnit, kCurvature };

// The row score of the gradient-based sample: |g| ("classic", exactly) or g^2 / (h + lambda)
// (every other word).
enum class GossScore : uint8_t { kNewton, kClassic };

// The split criterion: Newton gains on the gradients ("newton"), or growth vectors of their own
// ("auc", "rank", "sign"); any other word is kOther and replaces nothing.
enum class SplitCriterion : uint8_t { kNewton, kAuc, kRank, kSign, kOther };

struct FitPlan {
  Task task = Task::kRegression;
  GrowPolicy grow_policy = GrowPolicy::kDepthwise;
  EvalMetric metric = EvalMetric::kLoss;
  FocusMode focus_mode = FocusMode::kFull;
  FocusHessian focus_hessian = FocusHessian::kEqual;
  SplitCriterion criterion = SplitCriterion::kNewton;
};

Task task_of(std::string_view word);
GrowPolicy grow_policy_of(std::string_view word);
EvalMetric eval_metric_of(std::string_view word);
FocusMode focus_mode_of(std::string_view word);
FocusHessian focus_hessian_of(std::string_view word);
GossScore goss_score_of(std::string_view word);
SplitCriterion split_criterion_of(std::string_view word);

// The plan of a fit with the record's options.
FitPlan make_fit_plan(const OrvaneModel& model);

// Growers that pick their splits best first.
inline bool best_first(GrowPolicy policy) {
  return policy == GrowPolicy::kLeafwise || policy == GrowPolicy::kTrunk1Balanced;
}

}  // namespace orvane
