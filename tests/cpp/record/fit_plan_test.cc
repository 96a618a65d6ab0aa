/*
 * Checks how the option words of a model record turn into the enums of a FitPlan. The first two
 * tests call the word converters one by one, with known spellings and with words that fall back.
 * The last one sets words on an OrvaneModel and reads the converted values from the plan that
 * make_fit_plan builds.
 */
#include "record/fit_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

TEST(FitPlan, WordsBecomeEnumsAndUnknownWordsMatchNoBranch) {
  struct Case {
    std::string task;
    Task want;
  };
  // Task words match case-sensitively: "binary" gives kBinary, while "Binary" and the empty word
  // give kOther instead of an error.
  for (const Case& c : std::vector<Case>{{"regression", Task::kRegression},
                                         {"binary", Task::kBinary},
                                         {"poisson", Task::kPoisson},
                                         {"rank", Task::kRank},
                                         {"multiclass", Task::kMulticlass},
                                         {"Binary", Task::kOther},
                                         {"", Task::kOther}}) {
    EXPECT_EQ(task_of(c.task), c.want) << c.task;
  }
  EXPECT_EQ(grow_policy_of("trunk1_balanced"), GrowPolicy::kTrunk1Balanced);
  EXPECT_EQ(grow_policy_of("oblivious"), GrowPolicy::kOblivious);
  EXPECT_EQ(grow_policy_of("depth-wise"), GrowPolicy::kOther);
  EXPECT_TRUE(best_first(GrowPolicy::kLeafwise));
  EXPECT_FALSE(best_first(GrowPolicy::kAdaptive));
}

TEST(FitPlan, MetricAndFocusWordsKeepTheirSpellings) {
  // Unlike task words, the AUC spellings match in mixed case too, and "1-auc" selects the same
  // metric.
  for (const char* word : {"auc", "AUC", "1-auc", "Roc_Auc"}) {
    EXPECT_EQ(eval_metric_of(word), EvalMetric::kAuc) << word;
  }
  for (const char* word : {"auto", "logloss", "aucpr"}) {
    // "aucpr" must not be taken for AUC just because it starts with the same letters.
    EXPECT_EQ(eval_metric_of(word), EvalMetric::kLoss) << word;
  }
  for (const char* word : {"structure", "structure_only", "split", "split_only"}) {
    EXPECT_EQ(focus_mode_of(word), FocusMode::kStructure) << word;
  }
  EXPECT_EQ(focus_mode_of("full"), FocusMode::kFull);
  EXPECT_EQ(focus_hessian_of("gradient_only"), FocusHessian::kUnit);
  EXPECT_EQ(focus_hessian_of("curvature"), FocusHessian::kCurvature);
  EXPECT_EQ(focus_hessian_of("equal"), FocusHessian::kEqual);
  // An unknown word gives kEqual, the same value as the explicit "equal", so the plan cannot tell
  // the two apart.
  EXPECT_EQ(focus_hessian_of("other"), FocusHessian::kEqual);
}

TEST(FitPlan, ReadsTheRecordsOptions) {
  OrvaneModel model;
  model.task = "poisson";
  model.grow_policy = "adaptive";
  model.eval_metric = "roc_auc";
  model.split_criterion = "gain_ratio";
  const FitPlan plan = make_fit_plan(model);
  EXPECT_EQ(plan.task, Task::kPoisson);
  EXPECT_EQ(plan.grow_policy, GrowPolicy::kAdaptive);
  EXPECT_EQ(plan.metric, EvalMetric::kAuc);
  // "gain_ratio" is stored in the record as given, and only the plan reduces it to kOther.
  EXPECT_EQ(plan.criterion, SplitCriterion::kOther);
  // An untouched record already gives a usable task, because its default word is "regression".
  EXPECT_EQ(make_fit_plan(OrvaneModel{}).task, Task::kRegression);
}

}  // namespace
}  // namespace orvane
