#include "boost/objectives/eval_loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/status.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double loss(std::string_view task, std::string_view metric, const std::vector<double>& y,
            const std::vector<double>& s) {
  return eval_loss(EvalLossSettings{task_of(task), eval_metric_of(metric)}, y, s, y.size());
}

double auc_loss(const std::vector<double>& y, const std::vector<double>& s) {
  return one_minus_auc(y, s);
}

double log_loss(const std::vector<double>& y, const std::vector<double>& s) {
  return mean_log_loss(y, s);
}

TEST(EvalLossTest, MetricSelection) {
  // Scores that rank perfectly but are not confident: 1 - AUC is 0, the log-loss is not.
  const std::vector<double> y = {0.0, 1.0, 0.0, 1.0};
  const std::vector<double> s = {-0.1, 0.2, -0.3, 0.4};
  const double logloss = mean_log_loss(y, s);
  const double mse = mean_squared_error(y, s);
  ASSERT_GT(logloss, 0.5);
  struct Case {
    std::string_view task, metric;
    double expected;
  };
  const Case cases[] = {
      {"binary", "auc", 0.0},
      {"binary", "AUC", 0.0},
      {"rank", "Roc_Auc", 0.0},
      {"binary", "1-AUC", 0.0},
      {"binary", "roc-auc", logloss},
      {"binary", " auc", logloss},
      {"binary", "auc ", logloss},
      {"binary", "auto", logloss},
      {"rank", "logloss", logloss},
      {"regression", "auc", mse},
      {"Binary", "auc", mse},
      {"multiclass", "auto", mse},
      {"poisson", "auc", mean_poisson_deviance(y, s)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loss(c.task, c.metric, y, s), c.expected)
        << std::string(c.task) << " / " << std::string(c.metric);
  }
}

TEST(EvalLossTest, AucWithTiedScores) {
  // Ranks 1.5, 1.5, 3: R = 4.5, AUC = (4.5 - 3) / 2 = 0.75.
  EXPECT_EQ(auc_loss({1.0, 0.0, 1.0}, {0.1, 0.1, 0.2}), 0.25);
  // A tie group is anchored at its first score: 0.6e-12 joins 0, 1.2e-12 starts a new group
  // (chaining would give 0.5, no ties 0).
  EXPECT_EQ(auc_loss({0.0, 1.0, 1.0}, {0.0, 0.6e-12, 1.2e-12}), 0.25);
  // The input order does not matter.
  EXPECT_EQ(auc_loss({1.0, 1.0, 0.0}, {1.2e-12, 0.6e-12, 0.0}), 0.25);
}

TEST(EvalLossTest, AucExtremesAndFallback) {
  EXPECT_EQ(auc_loss({0.0, 0.0, 1.0, 1.0}, {1.0, 2.0, 3.0, 4.0}), 0.0);
  EXPECT_EQ(auc_loss({1.0, 1.0, 0.0, 0.0}, {1.0, 2.0, 3.0, 4.0}), 1.0);
  // All scores tied: 0.5.
  EXPECT_EQ(auc_loss({1.0, 0.0, 1.0, 0.0}, {3.0, 3.0, 3.0, 3.0}), 0.5);
  // One class only: the log-loss. A NaN label is negative, 0.5 too.
  const std::vector<double> s = {0.3, -0.2, 1.0};
  EXPECT_EQ(auc_loss({1.0, 1.0, 1.0}, s), log_loss({1.0, 1.0, 1.0}, s));
  EXPECT_TRUE(std::isnan(auc_loss({kNaN, 0.5, 0.0}, s)));  // log-loss of a NaN label
  EXPECT_EQ(auc_loss({kNaN, 1.0, 0.5}, {5.0, 1.0, 0.0}), 0.5);
}

TEST(EvalLossTest, AucPlacesNaNScoresAboveEveryOther) {
  // NaN sorts last: a positive with a NaN score ranks above everything.
  EXPECT_EQ(auc_loss({0.0, 1.0, 0.0}, {2.0, kNaN, 1.0}), 0.0);
  EXPECT_EQ(auc_loss({1.0, 0.0, 1.0}, {2.0, kNaN, 1.0}), 1.0);
}

TEST(EvalLossTest, PoissonDeviance) {
  // y = 0, s = 0: mu = 1, so 2 x 1 / 1.
  EXPECT_EQ(loss("poisson", "auto", {0.0}, {0.0}), 2.0);
  // A perfect prediction of a positive count costs 0.
  EXPECT_NEAR(loss("poisson", "auto", {2.0}, {std::log(2.0)}), 0.0, 1e-15);
  // A NaN label takes the mu form; mu is floored at 1e-15.
  EXPECT_EQ(loss("poisson", "auto", {kNaN, 0.0}, {0.0, -1000.0}), 2.0 * (1.0 + 1e-15) / 2.0);
  // y = 1, s = 0: 1 x ln 1 - (1 - 1) = 0; y = 3, s = 0: 3 ln 3 - 2.
  EXPECT_NEAR(loss("poisson", "auto", {1.0, 3.0}, {0.0, 0.0}), 3.0 * std::log(3.0) - 2.0, 1e-15);
}

TEST(EvalLossTest, LogLossClampsProbabilities) {
  EXPECT_EQ(loss("binary", "auto", {1.0}, {100.0}), -std::log(0.999999999999999));
  EXPECT_EQ(loss("binary", "auto", {0.0}, {-100.0}), -std::log(1.0 - 1e-15));
  EXPECT_EQ(loss("binary", "auto", {1.0}, {-1e300}), -std::log(1e-15));
  // Labels enter as they are: y = 0.5 at s = 0 costs ln 2.
  EXPECT_EQ(loss("binary", "auto", {0.5}, {0.0}), std::log(2.0));
}

TEST(EvalLossTest, MeanSquaredErrorAndRowCount) {
  const std::vector<double> y = {1.0, 2.0, 3.0, 100.0};
  const std::vector<double> s = {2.0, 0.0, 3.0, 0.0};
  EXPECT_EQ(loss("regression", "auto", y, s), (1.0 + 4.0 + 0.0 + 10000.0) / 4.0);
  // Only the first n rows count.
  EXPECT_EQ(eval_loss({Task::kRegression, EvalMetric::kLoss}, y, s, 3), 5.0 / 3.0);
  // No rows: 0 / 0.
  for (std::string_view t : {"regression", "poisson", "binary", "rank"}) {
    EXPECT_TRUE(std::isnan(eval_loss({task_of(t), EvalMetric::kAuc}, y, s, 0))) << std::string(t);
  }
  EXPECT_THROW(eval_loss({Task::kRegression, EvalMetric::kLoss}, y, s, 5), InternalFault);
}

}  // namespace
}  // namespace orvane
