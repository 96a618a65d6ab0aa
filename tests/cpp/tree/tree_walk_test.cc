// Routing and scoring of hand-built trees holding every node kind, on binned and raw rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/status.h"
#include "tree/binned_data.h"
#include "tree/binned_walk.h"
#include "tree/decision_tree.h"
#include "tree/raw_walk.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint16_t M = kMissingBin;

// A one-split tree on `feature` whose leaves hold -1 (left) and +1 (right).
DecisionTree stump(const SplitCandidate& c) {
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  set_node_split_from_candidate(b, 0, c, 0.5);
  b.values[1] = -1.0;
  b.values[2] = 1.0;
  return finish_tree(b);
}

SplitCandidate numeric_split(uint64_t feature, uint64_t bin, bool missing_left) {
  SplitCandidate c;
  c.feature = feature;
  c.threshold_bin = bin;
  c.missing_goes_left = missing_left;
  return c;
}

// One row's feature-major codes as a matrix of a single row.
double route(const DecisionTree& t, std::vector<uint16_t> codes, double scalar = kNaN) {
  if (!std::isnan(scalar)) return predict_row_binned_matrix_ext(t, codes, 1, 0, {}, scalar);
  return predict_row_binned_matrix(t, codes, 1, 0);
}

TEST(BinnedWalkTest, NodeKinds) {
  const DecisionTree numeric = stump(numeric_split(0, 3, false));
  EXPECT_EQ(route(numeric, {3}), -1.0);
  EXPECT_EQ(route(numeric, {4}), 1.0);
  EXPECT_EQ(route(numeric, {M}), 1.0);
  EXPECT_EQ(route(stump(numeric_split(0, 3, true)), {M}), -1.0);

  SplitCandidate mask = numeric_split(0, 0, false);
  mask.is_categorical = true;
  mask.left_mask = {~0ull};  // one word: every code below 64 goes left
  EXPECT_EQ(route(stump(mask), {63}), -1.0);
  EXPECT_EQ(route(stump(mask), {70}), 1.0);  // beyond the mask: right whatever it holds

  SplitCandidate oblique;
  oblique.is_oblique = true;
  oblique.oblique_features[0] = 0;
  oblique.oblique_features[1] = 1;
  oblique.oblique_weights[0] = 0.5f;
  oblique.oblique_weights[1] = 0.25f;
  oblique.oblique_threshold = 2.0f;
  oblique.missing_goes_left = false;
  EXPECT_EQ(route(stump(oblique), {2, 4}), -1.0);  // s = 2
  EXPECT_EQ(route(stump(oblique), {3, 4}), 1.0);   // s = 2.5
  EXPECT_EQ(route(stump(oblique), {2, M}), 1.0);   // missing second code

  SplitCandidate pair;
  pair.is_cat_pair = true;
  pair.feature = 0;
  pair.cat_pair_feature2 = 1;
  pair.cat_pair_bucket_map_a = std::vector<uint8_t>(8, 7);
  pair.cat_pair_bucket_map_b = std::vector<uint8_t>(8, 7);
  pair.cat_pair_k_buckets = 8;
  pair.cat_pair_cell_mask = 1ull << 63;
  pair.missing_goes_left = false;
  EXPECT_EQ(route(stump(pair), {1, 2}), -1.0);  // cell 8 x 7 + 7 = 63, the last usable bit
  EXPECT_EQ(route(stump(pair), {1, 9}), 1.0);   // beyond the bucket map: missing direction
  pair.cat_pair_k_buckets = 0;
  pair.missing_goes_left = true;
  EXPECT_EQ(route(stump(pair), {1, 2}), -1.0);  // k = 0: missing direction
}

TEST(BinnedWalkTest, ScalarSplitNodes) {
  DecisionTree t = stump(numeric_split(0, 1, false));
  const std::vector<double> edges = {0.5, 1.25, 3.0};
  EXPECT_FALSE(convert_feature_splits_to_scalar(t, 1, edges));  // no split on feature 1
  ASSERT_TRUE(convert_feature_splits_to_scalar(t, 0, edges));
  EXPECT_EQ(t.split_features[0], kScalarSplitNode);
  EXPECT_EQ(t.oblique_thresholds[0], 1.25f);
  EXPECT_EQ(route(t, {0}, 1.25), -1.0);  // scalar equal to the stored threshold: left
  EXPECT_EQ(route(t, {0}, 2.0), 1.0);
  EXPECT_EQ(route(t, {0}, kInf), 1.0);  // not finite: missing direction (right)
  // Walks without a scalar recognise the node and follow its missing direction.
  EXPECT_EQ(route(t, {0}), 1.0);

  DecisionTree high = stump(numeric_split(0, 3, true));
  EXPECT_FALSE(convert_feature_splits_to_scalar(high, 0, edges));  // bin 3 is not below 3 edges
  EXPECT_EQ(high.split_features[0], 0u);
}

TEST(BinnedWalkTest, LeafTerms) {
  TreeBuilder b = tree_builder_with_capacity(1);
  push_leaf_node(b);
  b.values[0] = 2.0;
  DecisionTree t = finish_tree(b);
  EXPECT_EQ(find_leaf(t, feature_major_row(std::vector<uint16_t>{5, 6, 7}, 1, 0)), 0u);
  // Quadratic terms count even when there are no ramp terms.
  t.quad_n_interactions = 1;
  t.quad_slopes = {0.5};
  t.quad_pairs = {{0, 2}};
  EXPECT_EQ(route(t, {4, 6, 3}), 2.0 + 0.5 * 4 * 3);
  t.ramp_k = 2;
  t.ramp_slopes = {1.0, 10.0};
  t.ramp_features = {1, kNoFeature};  // the unused slot adds nothing
  t.leaf_pair_slopes = {0.25};
  t.leaf_pair_features = {0, 1};
  EXPECT_EQ(route(t, {4, 6, 3}), 2.0 + 6.0 + 0.25 * 4 * 6 + 0.5 * 4 * 3);
  EXPECT_EQ(route(t, {4, M, 3}), 2.0 + 0.5 * 4 * 3);  // missing code: its terms drop out
  EXPECT_EQ(leaf_extra_terms_binned(t, 0, std::vector<uint16_t>{4, 6, 3}, 1, 1), 0.0);
}

DecisionTree lookup_leaf(CatLookup l) {
  TreeBuilder b = tree_builder_with_capacity(1);
  push_leaf_node(b);
  b.values[0] = 100.0;
  b.cat_lookups[0] = std::move(l);
  return finish_tree(b);
}

TEST(BinnedWalkTest, LookupTables) {
  std::vector<double> ten(10);
  for (int i = 0; i < 10; ++i) ten[i] = i;
  CatLookup hashed_pair{.feature = 0, .feature2 = 1, .bin_values = ten, .default_value = -1.0};
  EXPECT_EQ(route(lookup_leaf(hashed_pair), {3, 5}), 6.0);  // (3 x 257 + 5) mod 10
  EXPECT_EQ(route(lookup_leaf(hashed_pair), {3, M}), -1.0);
  CatLookup strided = hashed_pair;
  strided.pair_stride = 3;
  EXPECT_EQ(route(lookup_leaf(strided), {2, 1}), 7.0);
  EXPECT_EQ(route(lookup_leaf(strided), {3, 1}), -1.0);  // index 10: beyond the table
  CatLookup triple = hashed_pair;
  triple.feature3 = 2;
  EXPECT_EQ(route(lookup_leaf(triple), {1, 1, 1}), double((257 + 17 + 1) % 10));
  triple.pair_stride = 2;
  triple.triple_stride = 2;
  EXPECT_EQ(route(lookup_leaf(triple), {1, 1, 1}), double(2 * (1 * 2 + 1) + 1));

  std::vector<double> four = {10, 11, 12, 13};
  CatLookup numeric{.feature = 0,
                    .bin_values = four,
                    .default_value = -1.0,
                    .is_numeric = true,
                    .n_coarse_bins = 4};
  EXPECT_EQ(route(lookup_leaf(numeric), {255}), 13.0);  // min(3, 1020 >> 8)
  EXPECT_EQ(route(lookup_leaf(numeric), {64}), 11.0);
  EXPECT_EQ(route(lookup_leaf(numeric), {M}), -1.0);
  numeric.n_coarse_bins = 0;  // a table without cells must not underflow K - 1
  EXPECT_EQ(route(lookup_leaf(numeric), {64}), -1.0);

  // The lookup-bin matrix, when given, serves categorical tables instead of the main codes.
  const DecisionTree t = lookup_leaf(CatLookup{.feature = 0, .bin_values = ten});
  EXPECT_EQ(predict_row_binned_matrix(t, std::vector<uint16_t>{2}, 1, 0, std::vector<uint16_t>{7}),
            7.0);
}

TEST(BinnedWalkTest, CandidatePredicateMatchesTheNodeTest) {
  BinnedData b;
  b.n_rows = 4;
  b.n_features = 2;
  b.bin_indices = {0, 3, 4, M, /* feature 1 */ 1, 1, 2, 0};
  SplitCandidate numeric = numeric_split(0, 3, true);
  SplitCandidate mask = numeric_split(1, 0, false);
  mask.is_categorical = true;
  mask.left_mask = {0b100};
  for (const SplitCandidate& c : {numeric, mask}) {
    const DecisionTree t = stump(c);
    for (std::size_t r = 0; r < 4; ++r) {
      EXPECT_EQ(candidate_goes_left(c, b, r), find_leaf_binned(t, b, r) == 1) << r;
    }
  }
  EXPECT_EQ(b.bin_indices.size(), 8u);
  SplitCandidate beyond = numeric_split(5, 0, true);
  EXPECT_THROW(candidate_goes_left(beyond, b, 0), InternalFault);
}

// ---- Raw rows ----------------------------------------------------------------------------------

// A matrix whose only content that matters is its edges and flags.
BinnedData edges_only(std::vector<std::vector<double>> edges, std::vector<uint8_t> categorical) {
  BinnedData b;
  b.n_features = edges.size();
  b.n_raw_features = edges.size();
  b.bin_edges = std::move(edges);
  b.is_categorical = std::move(categorical);
  return b;
}

TEST(RawWalkTest, NumericAndCategoricalTests) {
  const BinnedData b = edges_only({{1, 2, 3}, {2, 5}}, {0, 1});
  const DecisionTree numeric = stump(numeric_split(0, 1, false));
  EXPECT_EQ(predict_row_raw(numeric, 0, b, std::vector<double>{2, 0}), -1.0);
  EXPECT_EQ(predict_row_raw(numeric, 0, b, std::vector<double>{2.5, 0}), 1.0);
  EXPECT_EQ(predict_row_raw(numeric, 0, b, std::vector<double>{kNaN, 0}), 1.0);
  EXPECT_EQ(predict_row_raw(stump(numeric_split(0, 5, false)), 0, b, std::vector<double>{99, 0}),
            -1.0);

  SplitCandidate mask = numeric_split(1, 0, false);
  mask.is_categorical = true;
  mask.left_mask = {0b10};
  DecisionTree cat = stump(mask);
  cat.node_count = {40, 30, 10};
  EXPECT_EQ(predict_row_raw(cat, 0, b, std::vector<double>{0, 5}), -1.0);
  EXPECT_EQ(predict_row_raw(cat, 0, b, std::vector<double>{0, 2}), 1.0);  // level 2, bit 0 clear
  // A value near a level is another category, as binning codes it: unseen, so it blends.
  for (const double near : {4.6, 1.8, 5.4, 7.0, -0.2, 1e9}) {
    EXPECT_EQ(predict_row_raw(cat, 0, b, std::vector<double>{0, near}), 0.75 * -1.0 + 0.25 * 1.0)
        << near;
    EXPECT_EQ(category_code_raw(b, 1, near), std::nullopt) << near;
  }
  EXPECT_EQ(category_code_raw(b, 1, 5.0), std::optional<std::size_t>(1));
  // Routed as its code: no level is the missing code, which goes right here (left once the node
  // sends missing values left); a matched level is routed by the mask either way.
  constexpr UndecidedRouting kAsCodes = UndecidedRouting::kMissingDirection;
  EXPECT_EQ(predict_row_raw(cat, 0, b, std::vector<double>{0, 7}, kAsCodes), 1.0);
  for (const double near : {4.6, 1.8, 5.4, 8.7, -0.2, 1e9, kNaN}) {
    EXPECT_EQ(predict_row_raw(cat, 0, b, std::vector<double>{0, near}, kAsCodes), 1.0) << near;
    EXPECT_EQ(predict_row_raw_shrunk(cat, 0, b, std::vector<double>{0, near}, 0, 0.0, kAsCodes),
              1.0)
        << near;
  }
  EXPECT_EQ(predict_row_raw(cat, 0, b, std::vector<double>{0, 5}, kAsCodes), -1.0);
  EXPECT_EQ(predict_row_raw_shrunk(cat, 0, b, std::vector<double>{0, 7}, 0, 0.0, kAsCodes), 1.0);
  cat.missing_goes_left[0] = true;
  EXPECT_EQ(predict_row_raw(cat, 0, b, std::vector<double>{0, 7}, kAsCodes), -1.0);
  EXPECT_EQ(predict_row_raw_ext(cat, 0, b, std::vector<double>{0, 7}, 0.0, kAsCodes), -1.0);
  cat.missing_goes_left[0] = false;
  cat.node_count = {0, 0, 0};
  cat.node_h_sum = {0, 2, -1};
  EXPECT_EQ(predict_row_raw(cat, 0, b, std::vector<double>{0, 7}), -1.0);
  cat.node_h_sum = {0, 0, kNaN};
  EXPECT_EQ(predict_row_raw(cat, 0, b, std::vector<double>{0, 7}), 0.5);  // the node's value
}

TEST(RawWalkTest, VirtualFeatureWithoutDefinitionIsMissing) {
  BinnedData b = edges_only({{1}, {1}, {1}}, {0, 0, 0});
  b.virtual_first_id = 2;  // feature 2 is virtual but has no definition
  const DecisionTree t = stump(numeric_split(2, 0, false));
  EXPECT_EQ(predict_row_raw(t, 0, b, std::vector<double>{0, 0}), 1.0);
  EXPECT_TRUE(std::isnan(raw_feature_value(b, std::vector<double>{0, 0}, 2)));
  EXPECT_TRUE(std::isnan(raw_feature_value(edges_only({}, {}), std::vector<double>{0}, 4)));
}

TEST(RawWalkTest, ScalarShrunkAndSimpleWalks) {
  const BinnedData b = edges_only({{1, 2, 3}}, {0});
  DecisionTree t = stump(numeric_split(0, 1, true));
  EXPECT_EQ(predict_row_raw_simple(t, b, std::vector<double>{2.5}), 1.0);
  t.node_h_sum = {3, 1, 2};
  // w = 3 / (1 + 3) at depth 0.
  EXPECT_EQ(predict_row_raw_shrunk(t, 0, b, std::vector<double>{2.5}, 0, 1.0),
            0.75 * 1.0 + 0.25 * 0.5);
  const double w = 3.0 / (1048576.0 + 3.0);  // depth 25 uses 2^20
  EXPECT_EQ(predict_row_raw_shrunk(t, 0, b, std::vector<double>{2.5}, 25, 1.0),
            w * 1.0 + (1 - w) * 0.5);
  convert_feature_splits_to_scalar(t, 0, b.bin_edges[0]);
  EXPECT_EQ(predict_row_raw_ext(t, 0, b, std::vector<double>{0}, kNaN), -1.0);
  EXPECT_EQ(predict_row_raw_ext(t, 0, b, std::vector<double>{0}, 2.0), -1.0);
  EXPECT_EQ(predict_row_raw_ext(t, 0, b, std::vector<double>{0}, 2.5), 1.0);
}

TEST(RawWalkTest, LeafIndicesOfRawRows) {
  const BinnedData b = edges_only({{2, 3}}, {1});
  SplitCandidate mask = numeric_split(0, 0, true);
  mask.is_categorical = true;
  mask.left_mask = {0b10};
  const std::vector<DecisionTree> trees = {stump(mask), stump(numeric_split(0, 0, false))};
  const std::vector<double> rows = {2.6, 2.4, kNaN};
  const std::vector<uint32_t> leaves = leaf_indices_rows_raw(trees, b, rows, 1, 0, 3);
  // 2.6 matches level 3 (index 1, bit set); 2.4 is 0.6 below level 3: no level, so the missing
  // direction (left here), where its missing code goes in predict.
  EXPECT_EQ(leaves, (std::vector<uint32_t>{1, 2, 1, 2, 1, 2}));
  EXPECT_TRUE(leaf_indices_rows_raw(trees, b, rows, 1, 2, 2).empty());
}

TEST(RawWalkTest, RawLeafOutputs) {
  const BinnedData b = edges_only({{1, 2, 3}, {10, 20}}, {0, 0});
  TreeBuilder builder = tree_builder_with_capacity(1);
  push_leaf_node(builder);
  builder.values[0] = 1.0;
  DecisionTree t = finish_tree(builder);
  t.ramp_slopes = {2.0};
  t.ramp_features = {0};
  EXPECT_EQ(leaf_output_raw(t, 0, b, std::vector<double>{2.5, 0}), 1.0 + 2.0 * 2);
  EXPECT_EQ(leaf_output_raw(t, 0, b, std::vector<double>{kNaN, 0}), 1.0);
  t.cat_lookups[0] = CatLookup{.feature = 1,
                               .bin_values = {5, 6, 7, 8},
                               .default_value = -1,
                               .is_numeric = true,
                               .n_coarse_bins = 4};
  // Value 15 sits at position 1 of [10, 20], which folds into coarse cell 0 of 4.
  EXPECT_EQ(leaf_output_raw(t, 0, b, std::vector<double>{0, 15}), 5.0);
  EXPECT_EQ(leaf_output_raw(t, 0, b, std::vector<double>{0, kNaN}), -1.0);
}

// The threshold rule that routes a node's rows decides every code as the plain rule does: a code
// at most the threshold goes left, the missing code goes the missing direction, and thresholds
// at and beyond the missing code send every other code left.
TEST(BinnedWalkTest, ThresholdRuleDecidesEveryCodeAsThePlainRule) {
  std::vector<uint16_t> codes(65536);
  for (std::size_t v = 0; v < codes.size(); ++v) codes[v] = static_cast<uint16_t>(v);
  const uint64_t thresholds[] = {0,      1,      7,       255,           256,  0xFFFD,
                                 0xFFFE, 0xFFFF, 0x10000, 0xFFFFFFFFull, ~0ull};
  for (const uint64_t threshold : thresholds) {
    for (const bool missing_left : {false, true}) {
      CandidateTest t;
      t.kind = CandidateTest::Kind::kThreshold;
      t.column = codes.data();
      t.threshold = threshold;
      t.missing_left = missing_left;
      std::size_t wrong = 0;
      route_with_test(t, [&](const auto goes_left) {
        for (std::size_t v = 0; v < codes.size(); ++v) {
          const bool expected = v == M ? missing_left : v <= threshold;
          wrong += goes_left(v) != expected ? 1 : 0;
        }
      });
      EXPECT_EQ(wrong, 0u) << "threshold " << threshold << " missing left " << missing_left;
    }
  }
}

}  // namespace
}  // namespace orvane
