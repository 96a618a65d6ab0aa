// Soft prediction: logistic splits of the branch weight, the per-feature scales, and the limit
// of a tiny bandwidth, which is the hard walk.
#include "tree/soft_prediction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/rng.h"
#include "testing/model_fixture.h"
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
  // Edges 5 and 7: with width 1 the logistic is centred halfway, at 6 (40 widths would pass 7).
  const BinnedData b = edges_only({{5.0, 7.0}});
  const DecisionTree t = numeric_stump(0, 0, 2.0, 4.0);
  const std::vector<double> unit = {1.0};
  EXPECT_DOUBLE_EQ(predict_row_soft(t, b, std::vector<double>{6.0}, unit, 1.0), 3.0);
  // x = 6 + ln 3: p = 1 / (1 + 3) = 0.25.
  EXPECT_NEAR(predict_row_soft(t, b, std::vector<double>{6.0 + std::log(3.0)}, unit, 1.0),
              0.25 * 2.0 + 0.75 * 4.0, 1e-12);
  // A value on the edge leans left (z = -1) without being decided.
  const double p_edge = 1.0 / (1.0 + std::exp(-1.0));
  EXPECT_NEAR(predict_row_soft(t, b, std::vector<double>{5.0}, unit, 1.0),
              p_edge * 2.0 + (1.0 - p_edge) * 4.0, 1e-12);
  // A zero or negative scale counts as 1.
  for (double scale : {0.0, -2.0}) {
    EXPECT_DOUBLE_EQ(predict_row_soft(t, b, std::vector<double>{6.0 + std::log(3.0)},
                                      std::vector<double>{scale}, 1.0),
                     predict_row_soft(t, b, std::vector<double>{6.0 + std::log(3.0)}, unit, 1.0));
  }
  // A tiny bandwidth makes the routing hard, a value on the edge going left as x <= e does.
  for (const double bandwidth : {1e-6, 1e-9}) {
    EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{5.1}, unit, bandwidth), 4.0);
    EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{4.9}, unit, bandwidth), 2.0);
    EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{5.0}, unit, bandwidth), 2.0);
    EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{kInf}, unit, bandwidth), 4.0);
  }
  // The last edge has no next one: the centre is 40 widths past it.
  const BinnedData last = edges_only({{5.0}});
  EXPECT_EQ(predict_row_soft(t, last, std::vector<double>{5.0}, unit, 1e-9), 2.0);
  EXPECT_EQ(predict_row_soft(t, last, std::vector<double>{5.001}, unit, 1e-9), 4.0);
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
  EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{-1.0}, {}, 1.0), 4.0);
}

TEST(SoftPredictionTest, MaskOverNumericCodesTakesTheSoftShareOfItsBins) {
  // Bins of edges 0..4: bin 0 is x <= 0, bin k is (k - 1, k], bin 4 everything above 3.
  const std::vector<double> edges = {0.0, 1.0, 2.0, 3.0, 4.0};
  struct Case {
    uint64_t mask;
    double x;
    double left;  // share at a tiny bandwidth: the hard test of the value's code
  };
  const Case cases[] = {
      {0b00110, 0.0, 0.0},  {0b00110, 0.5, 1.0},   {0b00110, 1.0, 1.0}, {0b00110, 2.0, 1.0},
      {0b00110, 2.25, 0.0}, {0b00110, -kInf, 0.0}, {0b10001, 0.0, 1.0}, {0b10001, -kInf, 1.0},
      {0b10001, 99.0, 1.0}, {0b10001, kInf, 1.0},  {0b10001, 2.0, 0.0}, {0b01010, 1.0, 1.0},
      {0b01010, 2.0, 0.0},  {0b01010, 3.0, 1.0},   {0b01010, 3.5, 0.0}, {~0ull, 7.0, 1.0},
      {0b100000, 9.0, 0.0},  // a bit beyond the edges names no code
  };
  for (const Case& c : cases) {
    EXPECT_EQ(soft_mask_left_share({c.mask}, edges, c.x, 1e-9), c.left) << c.mask << " " << c.x;
  }
  // Wide logistics: the share of an interval rises and falls smoothly across it.
  double previous = 0.0;
  for (double x = -1.0; x <= 1.5; x += 0.125) {
    const double share = soft_mask_left_share({0b00110}, edges, x, 0.25);
    EXPECT_GT(share, previous);
    EXPECT_LT(share, 1.0);
    previous = share;
  }
  EXPECT_LT(soft_mask_left_share({0b00110}, edges, 4.0, 0.25), 0.01);
  EXPECT_NEAR(soft_mask_left_share({0b00110}, edges, 1.5, 1e-9), 1.0, 0.0);
}

// Rows of the trained-model fixture (NaN, infinities, signed zeros, unseen categories, virtual
// features) and rows whose numeric values sit on the edges, as training rows do.
std::vector<std::vector<double>> fixture_rows(const test_models::TrainedModel& tm, Rng& rng) {
  const BinnedData& b = *tm.model.binned;
  std::vector<std::vector<double>> rows;
  for (std::size_t r = 0; r < tm.n_rows; ++r) {
    std::vector<double> row(tm.x.begin() + r * tm.n_cols, tm.x.begin() + (r + 1) * tm.n_cols);
    rows.push_back(row);
    for (std::size_t c = 0; c < tm.n_cols; ++c) {
      const std::vector<double>& e = b.bin_edges[c];
      if (!e.empty() && !std::isnan(row[c])) row[c] = e[rng.uniform_below(e.size())];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every inner node on a numeric feature with edges becomes a mask over its codes: an interval
// of bins, or random bins.
DecisionTree with_numeric_masks(DecisionTree t, const BinnedData& b, Rng& rng) {
  for (std::size_t n = 0; n < t.n_nodes(); ++n) {
    const uint32_t f = t.split_features[n];
    if (t.is_leaf(n) || f == kScalarSplitNode || t.is_oblique_split[n] ||
        t.cat_pair_feat2[n] != kNoFeature || b.is_categorical[f] != 0) {
      continue;
    }
    const std::size_t n_edges = b.bin_edges[f].size();
    if (n_edges < 3 || n_edges > 64) continue;
    const uint32_t lo = 1 + rng.uniform_below(static_cast<uint32_t>(n_edges - 2));
    const uint32_t hi = lo + rng.uniform_below(static_cast<uint32_t>(n_edges - 1 - lo));
    uint64_t mask = 0;
    for (uint32_t k = lo; k <= hi; ++k) mask |= uint64_t{1} << k;
    t.is_cat_split[n] = true;
    t.cat_left_masks[n] = {rng.uniform_below(2) == 0 ? mask : rng.next_u64()};
  }
  return t;
}

bool has_scalar_split(const DecisionTree& t) {
  for (uint32_t f : t.split_features) {
    if (f == kScalarSplitNode) return true;
  }
  return false;
}

// The limit: at a tiny bandwidth the soft walk gives the hard walk's output (undecidable tests
// the missing way, as the codes `predict` walks send them), on trees holding every split and
// leaf kind, ties on edges included.
TEST(SoftPredictionTest, TinyBandwidthWalksAsTheHardWalk) {
  Rng rng(41);
  std::size_t compared = 0;
  for (uint64_t seed : {3u, 8u, 21u}) {
    const test_models::TrainedModel tm = test_models::make_trained_model(seed, "regression");
    const BinnedData& b = *tm.model.binned;
    const std::vector<double> scales = soft_feature_scales(b.bin_edges, tm.n_cols);
    for (double s : scales) EXPECT_TRUE(std::isfinite(s));
    const std::vector<std::vector<double>> rows = fixture_rows(tm, rng);
    for (const DecisionTree& plain : tm.model.trees) {
      if (has_scalar_split(plain)) continue;
      for (const DecisionTree& t : {plain, with_numeric_masks(plain, b, rng)}) {
        for (const std::vector<double>& row : rows) {
          const double hard = predict_row_raw(t, 0, b, row, UndecidedRouting::kMissingDirection);
          ASSERT_NEAR(predict_row_soft(t, b, row, scales, 1e-9), hard, 1e-12);
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 5000u);
}

TEST(SoftPredictionTest, FeatureScalesAreTheMeanBinWidth) {
  struct Case {
    std::vector<double> edges;
    double scale;
  };
  const Case cases[] = {
      {{0.0, 1.0, 3.0}, 1.0},  // (3 - 0) / 3 edges
      {{0.0, 1.0, 2.0, 3.0}, 0.75},
      {{-2.0, 2.0}, 2.0},                         // (2 - -2) / 2 edges
      {{5.0}, 1.0},                               // one edge: no width
      {{}, 1.0},                                  // no edges
      {{4.0, 4.0}, 1.0},                          // no positive width
      {{0.0, kInf}, 1.0},                         // one finite edge: no width
      {{-kInf, 0.0, 1.0, 2.0, kInf}, 2.0 / 3.0},  // infinite edges take no part
      {{kNaN, 1.0}, 1.0},                         // an undefined width is not positive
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
