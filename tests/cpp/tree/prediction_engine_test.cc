// The prediction engine on given codes: every tree adds to its own margin, in tree order, and a
// block of rows anywhere in the matrix gets the rows' own outputs. Raw rows of a matrix with
// virtual features are binned with them, as an evaluation set is.
#include "tree/prediction_engine.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/thread_pool.h"
#include "testing/random_trees_fixture.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"
#include "tree/decision_tree.h"
#include "tree/edge_binning.h"
#include "tree/raw_walk.h"
#include "tree/virtual_feature.h"
#include "tree/virtual_feature_codes.h"

namespace orvane {
namespace {

using testing_util::make_random_trees;
using testing_util::numeric_stump;
using testing_util::RandomTreesFixture;

TEST(PredictionEngineTest, BlocksOfGivenCodesAddEachTreeToItsMargin) {
  // Trees with categorical masks and stumps on numeric columns (compact walks), three margins
  // per row, two consecutive trees per margin.
  RandomTreesFixture fx = make_random_trees(900, 21, 5);
  for (uint64_t bin : {2u, 9u, 30u}) fx.trees.push_back(numeric_stump(bin % 2 * 2, bin, -1, 1));
  std::vector<double> factors;
  for (std::size_t t = 0; t < fx.trees.size(); ++t) factors.push_back(0.1 * (t + 1));
  EnsembleSpec spec;
  spec.trees = fx.trees;
  spec.factors = factors;
  spec.n_outputs = 3;
  spec.trees_per_output = 2;
  spec.full_walk_outputs = true;
  const PredictionPlan plan =
      plan_predictions(spec, RowSource::kFeatureMajorCodes, fx.binned.n_features);
  EXPECT_EQ(plan.codes, RowCodes::kFeatureMajor);
  PredictionRows rows;
  rows.n_rows = fx.n_rows;
  rows.n_cols = fx.binned.n_features;
  rows.codes = fx.binned.bin_indices;
  std::vector<double> expected(fx.n_rows * 3, 0.5), got = expected;
  for (std::size_t r = 0; r < fx.n_rows; ++r) {
    for (std::size_t t = 0; t < fx.trees.size(); ++t) {
      double& slot = expected[r * 3 + (t / 2) % 3];
      slot = slot + predict_row_binned_matrix(fx.trees[t], rows.codes, fx.n_rows, r) * factors[t];
    }
  }
  const std::pair<std::size_t, std::size_t> blocks[] = {{0, 37}, {37, 200}, {200, fx.n_rows}};
  for (const auto& [begin, end] : blocks) {
    add_block_outputs(plan, rows, begin, end, got.data() + begin * 3);
  }
  EXPECT_TRUE(testing_util::same_bits(got, expected));
}

TEST(PredictionEngineTest, RawRowsOfAMatrixWithVirtualFeaturesWalkTheirEvaluationCodes) {
  // The random matrix (columns 1 and 3 categorical) gets virtual feature 4 = x0 - x2, binned
  // over the training rows with its edges; the trees split on it as well.
  RandomTreesFixture fx = make_random_trees(600, 8, 6);
  BinnedData& b = fx.binned;
  b.bin_edges.push_back({-3.0, -1.0, 0.0, 0.5, 2.0});
  b.is_categorical.push_back(0);
  b.virtual_first_id = 4;
  b.virtual_defs = {VirtualFeatureDef{VirtualFeatureDef::Diff{0, 2}}};
  std::vector<uint16_t> training_codes(b.bin_indices.begin(), b.bin_indices.end());
  bin_virtual_features_rows(b, training_codes, nullptr, fx.x, fx.n_rows, 4);
  b.bin_indices.assign(training_codes.begin(), training_codes.end());
  b.n_features = 5;
  for (uint64_t bin : {0u, 2u, 4u}) fx.trees.push_back(numeric_stump(4, bin, -1, 1));
  for (DecisionTree& tree : fx.trees) {
    for (std::size_t n = 0; n < tree.split_features.size(); n += 3) {
      if (tree.split_features[n] != kLeafNode && !tree.is_cat_split[n]) tree.split_features[n] = 4;
    }
  }
  // Rows to predict: training rows, and rows with unseen categories (9, 40, 41), values between
  // two levels (2.3; 12.6, which the raw walk takes for level 13), missing and infinite values.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> x(fx.x.begin(), fx.x.begin() + 40 * 4);
  const std::vector<std::vector<double>> odd_rows = {
      {1.0, 9.0, 0.2, 3.0}, {-2.0, 2.0, 0.7, 40.0}, {0.5, 2.3, 0.1, 12.6}, {3.0, nan, nan, 9.0},
      {inf, 1.0, 0.5, 5.0}, {-inf, 9.0, 0.5, 41.0}, {0.1, 4.0, 0.9, nan}};
  for (const std::vector<double>& row : odd_rows) x.insert(x.end(), row.begin(), row.end());
  const std::size_t n = x.size() / 4;

  std::vector<uint16_t> codes = apply_bin_edges(x, n, 4, b.bin_edges, b.is_categorical);
  bin_virtual_features_rows(b, codes, nullptr, x, n, 4);
  std::vector<double> factors(fx.trees.size(), 0.5);
  std::vector<double> expected(n, 0.25);
  bool raw_walk_differs = false;
  for (std::size_t r = 0; r < n; ++r) {
    for (const DecisionTree& tree : fx.trees) {
      const double on_codes = predict_row_binned_matrix(tree, codes, n, r);
      expected[r] = expected[r] + on_codes * 0.5;
      const std::span<const double> row(x.data() + r * 4, 4);
      raw_walk_differs |= predict_row_raw(tree, 0, b, row) != on_codes;
    }
  }
  EXPECT_TRUE(raw_walk_differs);  // the rows take tests the raw walk answers otherwise

  EnsembleSpec spec;
  spec.trees = fx.trees;
  spec.factors = factors;
  spec.binned = &b;
  spec.simple_raw_walks = true;
  const PredictionPlan plan = plan_predictions(spec, RowSource::kRawRows, 4);
  EXPECT_EQ(plan.codes, RowCodes::kFeatureMajor);
  testing_util::for_each_thread_count([&] {
    std::vector<double> got(n, 0.25);
    const BinnedRows binned_rows = bin_rows_for_plan(plan, x, n, 4);
    EXPECT_EQ(binned_rows.codes, codes);
    add_block_outputs(plan, prediction_rows(x, n, 4, binned_rows), 0, n, got.data());
    EXPECT_TRUE(testing_util::same_bits(got, expected));
  });

  // Rows of another width, a matrix whose virtual features do not follow the given columns, and
  // soft walks stay on raw values.
  EXPECT_EQ(plan_predictions(spec, RowSource::kRawRows, 3).codes, RowCodes::kNone);
  BinnedData shifted = b;
  shifted.virtual_first_id = 3;
  spec.binned = &shifted;
  EXPECT_EQ(plan_predictions(spec, RowSource::kRawRows, 4).codes, RowCodes::kNone);
  spec.binned = &b;
  spec.soft_bandwidth = 0.5;
  EXPECT_EQ(plan_predictions(spec, RowSource::kRawRows, 4).codes, RowCodes::kNone);
}

}  // namespace
}  // namespace orvane
