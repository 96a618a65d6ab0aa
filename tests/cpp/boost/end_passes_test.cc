/*
 * Checks three numeric rules on worked values: a threshold from gamma and pessimism, a margin from
 * the metric, labels and loss, and the decision that compares two losses by such a margin. NaN,
 * infinite and zero inputs have expected answers too. The last test computes its loss margin
 * itself instead of calling leaf_linear_margin.
 */
#include "boost/end_passes.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(EndPassesTest, CollapseThreshold) {
  struct Case {
    double gamma, pessimism, expected;
  };
  // A negative or NaN gamma counts as 0. A NaN pessimism gives the same 4.0 as a pessimism of 1,
  // and so does an infinite gamma.
  for (const Case& c : std::vector<Case>{{0.0, 0.0, 0.75},
                                         {0.0, 1.0, 4.0},
                                         {1.0, 0.0, 1.75},
                                         {-3.0, 0.0, 0.75},
                                         {kNaN, 0.0, 0.75},
                                         {0.0, kNaN, 4.0},
                                         {kInf, 0.0, 4.0}}) {
    EXPECT_EQ(collapse_threshold(c.gamma, c.pessimism), c.expected)
        << c.gamma << " " << c.pessimism;
  }
}

TEST(EndPassesTest, LeafLinearMargin) {
  OrvaneModel m;
  m.task = "binary";
  std::vector<double> labels(100, 0.0);
  for (int i = 0; i < 40; ++i) labels[i] = 1.0;
  for (const char* metric : {"AUC", "roc_auc", "1-AUC", "auc"}) {
    m.eval_metric = metric;
    // 40 positives and 60 negatives form 2400 pairs, so the AUC margin is the worth of one pair;
    // the loss of 0.3 plays no part.
    EXPECT_EQ(leaf_linear_margin(m, labels, 0.3), 1.0 / 2400.0) << metric;
  }
  m.eval_metric = "logloss";
  EXPECT_EQ(leaf_linear_margin(m, labels, -2.0), 0.001);
  // A loss of 0 is floored at 1e-12, which keeps the margin above zero.
  EXPECT_EQ(leaf_linear_margin(m, labels, 0.0), 0.0005 * 1e-12);
  m.task = "regression";
  m.eval_metric = "auc";
  EXPECT_EQ(leaf_linear_margin(m, labels, 2.0), 0.001);
  m.task = "binary";
  EXPECT_EQ(leaf_linear_margin(m, std::vector<double>(5, 1.0), 2.0), 1.0);  // no negatives
}

TEST(EndPassesTest, LinearTermsComeBackOnlyWhenTheyHelpByTheMargin) {
  struct Case {
    const char* name;
    double with_terms, without;
    bool back;
  };
  // Loss 1 with the terms; the margin of 0.05 % of the loss without them.
  for (const Case& c : std::vector<Case>{{"rise under 0.05 %", 1.0, 1.0004, false},
                                         {"rise over 0.05 %", 1.0, 1.001, true},
                                         {"no rise", 1.0, 0.9, false},
                                         {"infinite without", 1.0, kInf, true},
                                         {"NaN without", 1.0, kNaN, true}}) {
    // An infinite or NaN loss makes this margin infinite or NaN as well, so comparing the rise
    // with it could not settle those two cases.
    const double margin = 0.0005 * std::max(std::abs(c.without), 1e-12);
    EXPECT_EQ(leaf_linear_terms_help(c.with_terms, c.without, margin), c.back) << c.name;
  }
}

}  // namespace
}  // namespace orvane
