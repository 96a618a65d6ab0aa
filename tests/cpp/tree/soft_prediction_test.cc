// Soft prediction: logistic splits of the branch weight and the per-feature scales.
#include "tree/soft_prediction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "testing/random_trees_fixture.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {
namespace {

using testing_util::numeric_stump;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

BinnedData edges_only(std::vector<std::vector<double>> edges) {
  BinnedData b;
  b.n_features = edges.size();
  b.n_raw_features = edges.size();
  b.is_categorical.assign(edges.size(), 0);
  b.bin_edges = std::move(edges);
  return b;
}

TEST(SoftPredictionTest, LogisticSplitOfTheBranchWeight) {
  const BinnedData b = edges_only({{5.0}});
  const DecisionTree t = numeric_stump(0, 0, 2.0, 4.0);
  const std::vector<double> unit = {1.0};
  EXPECT_DOUBLE_EQ(predict_row_soft(t, b, std::vector<double>{5.0}, unit, 1.0), 3.0);
  // x = 5 + ln 3: p = 1 / (1 + 3) = 0.25.
  EXPECT_NEAR(predict_row_soft(t, b, std::vector<double>{5.0 + std::log(3.0)}, unit, 1.0),
              0.25 * 2.0 + 0.75 * 4.0, 1e-12);
  // A zero or negative scale counts as 1.
  for (double scale : {0.0, -2.0}) {
    EXPECT_DOUBLE_EQ(predict_row_soft(t, b, std::vector<double>{5.0 + std::log(3.0)},
                                      std::vector<double>{scale}, 1.0),
                     predict_row_soft(t, b, std::vector<double>{5.0 + std::log(3.0)}, unit, 1.0));
  }
  // A tiny bandwidth makes the routing hard: the far branch falls below the cut-off.
  EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{5.1}, unit, 1e-6), 4.0);
  EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{4.9}, unit, 1e-6), 2.0);
  // Missing values follow the missing direction with the whole weight.
  EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{kNaN}, unit, 1.0), 2.0);
}

TEST(SoftPredictionTest, UndefinedLogisticFallsBackToTheHardTest) {
  // x - e is NaN when both are the same infinity; the branch keeps its weight.
  const BinnedData b = edges_only({{-kInf, 0.0}});
  const DecisionTree t = numeric_stump(0, 0, 2.0, 4.0);
  EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{-kInf}, {}, 1.0), 2.0);
  // Zero bandwidth at the edge itself is 0 / 0.
  EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{-kInf}, {}, 0.0), 2.0);
}

TEST(SoftPredictionTest, FeatureScalesAreTheMeanBinWidth) {
  struct Case {
    std::vector<double> edges;
    double scale;
  };
  const Case cases[] = {
      {{0.0, 1.0, 3.0}, 1.0},  // (3 - 0) / 3 edges
      {{0.0, 1.0, 2.0, 3.0}, 0.75},
      {{-2.0, 2.0}, 2.0},   // (2 - -2) / 2 edges
      {{5.0}, 1.0},         // one edge: no width
      {{}, 1.0},            // no edges
      {{4.0, 4.0}, 1.0},    // no positive width
      {{0.0, kInf}, kInf},  // an infinite span stays infinite
      {{kNaN, 1.0}, 1.0},   // an undefined width is not positive
  };
  std::vector<std::vector<double>> edges;
  for (const Case& c : cases) edges.push_back(c.edges);
  // Columns beyond the edges, and edges beyond the columns, take no part.
  const std::vector<double> scales = soft_feature_scales(edges, std::size(cases) + 2);
  ASSERT_EQ(scales.size(), std::size(cases) + 2);
  for (std::size_t f = 0; f < std::size(cases); ++f) EXPECT_EQ(scales[f], cases[f].scale) << f;
  EXPECT_EQ(scales[std::size(cases)], 1.0);
  EXPECT_EQ(soft_feature_scales(edges, 1), std::vector<double>{1.0});
}

}  // namespace
}  // namespace orvane
