#include "model/predict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "tree/binned_data.h"
#include "tree/binned_walk.h"
#include "tree/edge_binning.h"
#include "tree/raw_walk.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A trained-looking model: binned training matrix of 3 columns (the middle one categorical)
// and random trees over it, some numeric only, some with categorical masks and leaf terms.
struct ModelFixture {
  OrvaneModel model;
  std::vector<double> x;  // rows to predict
  std::size_t n_rows = 0, n_cols = 3;
};

ModelFixture make_model(std::size_t n_rows, uint64_t seed, const char* task,
                        bool categorical = true) {
  ModelFixture fx;
  fx.n_rows = n_rows;
  Rng rng(seed);
  std::vector<double> train(600 * 3);
  for (std::size_t r = 0; r < 600; ++r) {
    train[r * 3] = rng.next_f64() * 4;
    train[r * 3 + 1] = std::floor(rng.next_f64() * 5);
    train[r * 3 + 2] = rng.next_f64() < 0.1 ? kNaN : rng.next_f64();
  }
  fx.model.task = task;
  fx.model.learning_rate = 0.1;
  fx.model.base_score = 0.25;
  BinnedData& b = fx.model.binned.emplace(build_binned_data(
      train, 600, 3, 16, std::vector<uint8_t>{0, static_cast<uint8_t>(categorical), 0}, 0));
  for (int t = 0; t < 12; ++t) {
    TreeBuilder builder = tree_builder_with_capacity(15);
    push_leaf_node(builder);
    for (std::size_t node = 0; node < 7; ++node) {
      SplitCandidate c;
      c.feature = (t % 3 == 0) ? rng.uniform_below(3) : rng.uniform_below(2) * 2;
      c.missing_goes_left = rng.uniform_below(2) == 0;
      if (b.is_categorical[c.feature]) {
        c.is_categorical = true;
        c.left_mask = {rng.next_u64()};
      } else {
        c.threshold_bin = rng.uniform_below(static_cast<uint32_t>(b.bin_edges[c.feature].size()));
      }
      set_node_split_from_candidate(builder, node, c, 0.0);
    }
    for (double& v : builder.values) v = rng.next_f64() - 0.5;
    DecisionTree tree = finish_tree(std::move(builder));
    if (t == 4) {
      tree.ramp_slopes.assign(tree.n_nodes(), 0.01);
      tree.ramp_features.assign(tree.n_nodes(), 0);
    }
    fx.model.trees.push_back(std::move(tree));
  }
  fx.model.dart_tree_weights = {1.0, 0.5, 2.0};  // shorter than the trees: the rest weigh 1
  fx.x.resize(n_rows * 3);
  for (std::size_t r = 0; r < n_rows; ++r) {
    fx.x[r * 3] = rng.next_f64() * 5 - 0.5;            // beyond the training range too
    fx.x[r * 3 + 1] = std::floor(rng.next_f64() * 7);  // unseen categories 5 and 6
    fx.x[r * 3 + 2] = rng.next_f64() < 0.1 ? kNaN : rng.next_f64();
  }
  return fx;
}

// The margin by the plain rule: start, then every tree's raw-walk output times weight x step.
double reference_margin(const OrvaneModel& m, std::span<const double> row, double start) {
  double margin = start;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const double w = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
    margin = margin + predict_row_raw(m.trees[t], 0, m.binned.value(), row) * (w * m.learning_rate);
  }
  return margin;
}

TEST(PredictTest, MatchesTheRawWalkRuleAndIsThreadInvariant) {
  ModelFixture fx = make_model(3000, 9, "regression");
  std::vector<std::vector<double>> results;
  for (std::size_t threads : {1u, 2u, 8u}) {
    auto pool = std::move(ThreadPool::create(threads)).value();
    pool->install([&] {
      results.push_back(predict_margins(fx.model, fx.x, fx.n_rows, 3, std::nullopt).value());
    });
  }
  for (std::size_t r = 0; r < fx.n_rows; ++r) {
    const std::span<const double> row(&fx.x[r * 3], 3);
    // Raw and binned walks part ways only beyond the training data: unseen categories blend on
    // raw walks but are missing codes on binned ones, and values above the last edge land in
    // the last bin. Compare the rows inside the training data.
    const BinnedData& b = fx.model.binned.value();
    if (row[1] >= 5 || row[0] > b.bin_edges[0].back() || row[2] > b.bin_edges[2].back()) continue;
    ASSERT_DOUBLE_EQ(results[0][r], reference_margin(fx.model, row, 0.25)) << r;
  }
  for (std::size_t k = 1; k < results.size(); ++k) {
    EXPECT_EQ(std::memcmp(results[0].data(), results[k].data(), fx.n_rows * sizeof(double)), 0);
  }
}

TEST(PredictTest, PlainNumericTreesTakeTheRowMajorWalk) {
  // Every tree plain numeric (no categorical column, no leaf terms): prediction walks row-major
  // codes in lockstep blocks, which must give exactly the general binned walk's margins.
  ModelFixture fx = make_model(1001, 21, "regression", false);
  fx.model.trees[4].ramp_slopes.clear();
  fx.model.trees[4].ramp_features.clear();
  // Values on and beyond the edges, infinities, signed zeros and missing values.
  const BinnedData& edges = fx.model.binned.value();
  const double specials[] = {std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             -0.0,
                             0.0,
                             kNaN,
                             edges.bin_edges[0].front(),
                             edges.bin_edges[0].back(),
                             edges.bin_edges[2][3]};
  for (std::size_t i = 0; i < 3 * std::size(specials); ++i) {
    fx.x[(7 * i) % fx.n_rows * 3 + i % 3] = specials[i % std::size(specials)];
  }
  // Rows without missing values walk a shorter step than rows with them: the first rows of the
  // second copy have none.
  std::vector<double> no_missing_head = fx.x;
  for (std::size_t i = 0; i < 600 * 3; ++i) {
    if (std::isnan(no_missing_head[i])) no_missing_head[i] = 0.5;
  }
  for (const std::vector<double>* x : {&fx.x, &no_missing_head}) {
    const std::vector<double> got =
        predict_margins(fx.model, *x, fx.n_rows, 3, std::nullopt).value();
    const BinnedData& b = fx.model.binned.value();
    const std::vector<uint16_t> codes =
        apply_bin_edges(*x, fx.n_rows, 3, b.bin_edges, b.is_categorical);
    for (std::size_t r = 0; r < fx.n_rows; ++r) {
      double margin = 0.25;
      for (std::size_t t = 0; t < fx.model.trees.size(); ++t) {
        const double w =
            t < fx.model.dart_tree_weights.size() ? fx.model.dart_tree_weights[t] : 1.0;
        margin = margin + predict_row_binned_matrix(fx.model.trees[t], codes, fx.n_rows, r) *
                              (w * fx.model.learning_rate);
      }
      ASSERT_EQ(got[r], margin) << r;
    }
  }
}

TEST(PredictTest, StartsFinishesAndTasks) {
  ModelFixture fx = make_model(50, 4, "poisson");
  const std::vector<double> init(50, -1.0);
  const std::vector<double> with_init = predict_margins(fx.model, fx.x, 50, 3, init).value();
  fx.model.task = "regression";
  const std::vector<double> plain = predict_margins(fx.model, fx.x, 50, 3, init).value();
  for (std::size_t r = 0; r < 50; ++r) EXPECT_DOUBLE_EQ(with_init[r], std::exp(plain[r]));

  // Binary: categorical offsets by the truncated key of column j.
  fx.model.task = "binary";
  fx.model.cat_offset_maps.resize(2);
  fx.model.cat_offset_maps[1][2] = 10.0;
  const std::vector<double> binary = predict_margins(fx.model, fx.x, 50, 3, init).value();
  for (std::size_t r = 0; r < 50; ++r) {
    const double offset = fx.x[r * 3 + 1] == 2.0 ? 10.0 : 0.0;
    EXPECT_DOUBLE_EQ(binary[r], plain[r] + offset);
  }
}

TEST(PredictTest, VerticalPriorStartsTheRowsWithoutInitScores) {
  // Prediction gives the prior only the columns that have an edges list: the third column's
  // effects (no edges) take no part, and an init score replaces the prior.
  ModelFixture fx = make_model(200, 6, "regression");
  const std::vector<double> plain = predict_margins(fx.model, fx.x, 200, 3, std::nullopt).value();
  VerticalPrior& prior = fx.model.vertical_prior;
  prior.mean = 2.0;
  prior.edges = {{1.0, 2.0}, {}};
  prior.effects = {{0.5, 0.25, 0.125, 1.0}, {}, {3.0, 4.0}};
  const std::vector<double> with_prior =
      predict_margins(fx.model, fx.x, 200, 3, std::nullopt).value();
  const std::vector<double> init(200, 0.25);
  const std::vector<double> with_init = predict_margins(fx.model, fx.x, 200, 3, init).value();
  for (std::size_t r = 0; r < 200; ++r) {
    const double x = fx.x[r * 3];
    const double effect = std::isnan(x) ? 1.0 : x <= 1.0 ? 0.5 : x <= 2.0 ? 0.25 : 0.125;
    // The trees add the same outputs to either start.
    EXPECT_NEAR(with_prior[r] - plain[r], 2.0 + effect - 0.25, 1e-9) << r;
    EXPECT_EQ(with_init[r], plain[r]) << r;
  }
}

}  // namespace
}  // namespace orvane
