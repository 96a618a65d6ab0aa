// The prediction engine on given codes: every tree adds to its own margin, in tree order, and a
// block of rows anywhere in the matrix gets the rows' own outputs.
#include "tree/prediction_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "random_trees_fixture.h"
#include "tree/binned_walk.h"
#include "tree/decision_tree.h"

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
  EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0);
}

}  // namespace
}  // namespace orvane
