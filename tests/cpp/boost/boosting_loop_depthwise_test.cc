// The boosting loop end to end with the real depth-wise grower and default options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boost/loop/boosting_loop.h"
#include "testing/boosting_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using boost_testing::eval_of_training_rows;
using boost_testing::expect_same_ensemble;
using boost_testing::make_training_set;
using boost_testing::training_inputs;
using boost_testing::TrainingSet;

Status train(OrvaneModel& model, TrainingSet& t, uint64_t n_rounds, const BinnedEvalSet* eval) {
  BoostingInputs in = training_inputs(t, n_rounds, eval);
  return train_boosting_rounds(model, in);
}

TEST(BoostingLoopDepthwiseTest, DefaultOptionsLowerTheTrainingLossOfEveryTask) {
  for (const std::string task : {"regression", "binary", "poisson", "rank"}) {
    SCOPED_TRACE(task);
    TrainingSet t = make_training_set(2000, task, 51);
    const BinnedEvalSet eval = eval_of_training_rows(t);
    OrvaneModel m;
    m.task = task;
    // The pairwise ranking loss is followed by 1 - AUC, not by the log-loss of its scores.
    if (task == "rank") m.eval_metric = "auc";
    const Status s = train(m, t, 40, &eval);
    ASSERT_TRUE(s.is_ok()) << s.message();
    ASSERT_EQ(m.trees.size(), 40u);
    const std::vector<double>& loss = m.val_losses;
    ASSERT_EQ(loss.size(), 40u);
    if (task == "rank") {
      EXPECT_LT(loss.back(), loss.front());
    } else {
      for (std::size_t r = 0; r + 5 < loss.size(); r += 5) EXPECT_LT(loss[r + 5], loss[r]) << r;
    }
  }
}

TEST(BoostingLoopDepthwiseTest, OneSeedOneFit) {
  TrainingSet t = make_training_set(3000, "binary", 52);
  const BinnedEvalSet eval = eval_of_training_rows(t);
  auto model = [] {
    OrvaneModel m;
    m.task = "binary";
    m.seed = 2024;
    m.subsample_rate = 0.7;
    m.colsample_bytree = 0.6;
    m.colsample_bylevel = 0.8;
    return m;
  };
  OrvaneModel a = model();
  OrvaneModel b = model();
  ASSERT_TRUE(train(a, t, 15, &eval).is_ok());
  ASSERT_TRUE(train(b, t, 15, &eval).is_ok());
  expect_same_ensemble(a, b);
}

TEST(BoostingLoopDepthwiseTest, ThreadCountDoesNotChangeTheFit) {
  // A binary fit on every row also takes each next root during the last tree's score update.
  struct Case {
    std::string task;
    double subsample_rate;
  };
  for (const Case& c : {Case{"regression", 0.8}, Case{"binary", 0.8}, Case{"binary", 1.0}}) {
    SCOPED_TRACE(c.task + ", subsample " + std::to_string(c.subsample_rate));
    // Large enough for the pooled gradient, score, histogram and split-search paths.
    TrainingSet t = make_training_set(20000, c.task, 53);
    const BinnedEvalSet eval = eval_of_training_rows(t);
    testing_util::expect_same_on_thread_counts(
        [&] {
          OrvaneModel m;
          m.task = c.task;
          m.seed = 7;
          m.subsample_rate = c.subsample_rate;
          const Status s = train(m, t, 10, &eval);
          EXPECT_TRUE(s.is_ok()) << s.message();
          return m;
        },
        expect_same_ensemble);
  }
}

}  // namespace
}  // namespace orvane
