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

struct FitPlan {
  Task task = Task::kRegression;
  GrowPolicy grow_policy = GrowPolicy::kDepthwise;
  EvalMetric metric = EvalMetric::kLoss;
  FocusMode focus_mode = FocusMode::kFull;
  FocusHessian focus_hessian = FocusHessian::kEqual;
  bool newton_criterion = true;  // split_criterion "newton"
};

Task task_of(std::string_view word);
GrowPolicy grow_policy_of(std::string_view word);
EvalMetric eval_metric_of(std::string_view word);
FocusMode focus_mode_of(std::string_view word);
FocusHessian focus_hessian_of(std::string_view word);

// The plan of a fit with the record's options.
FitPlan make_fit_plan(const OrvaneModel& model);

// Growers that pick their splits best first.
inline bool best_first(GrowPolicy policy) {
  return policy == GrowPolicy::kLeafwise || policy == GrowPolicy::kTrunk1Balanced;
}

// The word of a policy for code that still takes words: the option's own word for each named
// policy, and "" for kOther, which, like the unknown word it came from, matches no named branch.
std::string_view grow_policy_word(GrowPolicy policy);

}  // namespace orvane
