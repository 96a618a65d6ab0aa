#include "model/inspection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

OrvaneModel model_with_trees(std::size_t n) {
  OrvaneModel model;
  model.trees.resize(n);
  return model;
}

TEST(InspectionTest, NewModelGivesEmptyListsAndZeros) {
  const OrvaneModel model;
  EXPECT_TRUE(tree_info(model).value().empty());
  EXPECT_EQ((std::array<uint64_t, 5>{}), split_op_counts(model).value());
  EXPECT_EQ((std::array<uint64_t, 5>{}), lookup_op_counts(model).value());
  EXPECT_EQ(std::vector<double>{0.0}, feature_split_counts(model).value());

  OrvaneModel wide;
  wide.n_features = 3;
  EXPECT_EQ((std::vector<double>{0.0, 0.0, 0.0}), feature_split_counts(wide).value());
}

TEST(InspectionTest, SetTreeWeightsChecksLengthAndValues) {
  OrvaneModel model = model_with_trees(3);
  ASSERT_TRUE(set_tree_weights(model, {1.0, -0.0, 0.5}).is_ok());
  EXPECT_EQ((std::vector<double>{1.0, -0.0, 0.5}), model.dart_tree_weights);

  struct Case {
    std::vector<double> weights;
    const char* message;
  };
  const Case failures[] = {
      {{1.0, 2.0}, "tree weight length (2) must equal number of trees (3)"},
      {{1.0, 2.0, 3.0, 4.0}, "tree weight length (4) must equal number of trees (3)"},
      {{1.0, kNaN, 1.0}, "tree weights must be finite and non-negative"},
      {{1.0, kInf, 1.0}, "tree weights must be finite and non-negative"},
      {{1.0, 1.0, -1e-300}, "tree weights must be finite and non-negative"},
  };
  for (const Case& c : failures) {
    Status s = set_tree_weights(model, c.weights);
    EXPECT_EQ(ErrorKind::kValue, s.kind());
    EXPECT_EQ(c.message, s.message());
    // A failed call leaves the weights as they were.
    EXPECT_EQ((std::vector<double>{1.0, -0.0, 0.5}), model.dart_tree_weights);
  }

  ASSERT_TRUE(set_tree_weights(model, {}).is_ok());
  EXPECT_TRUE(model.dart_tree_weights.empty());
}

TEST(InspectionTest, AddLeafCorrectionsChecksLengthsThenTreeIndices) {
  OrvaneModel model = model_with_trees(3);
  Status s = add_leaf_corrections(model, {0, 1}, {0}, {0.5, 0.5});
  EXPECT_EQ("tree_idx, node_idx and delta must have equal lengths", s.message());
  s = add_leaf_corrections(model, {7}, {1}, {0.1});
  EXPECT_EQ(ErrorKind::kValue, s.kind());
  EXPECT_EQ("tree_idx 7 out of range (3 trees)", s.message());
  EXPECT_TRUE(add_leaf_corrections(model, {}, {}, {}).is_ok());
}

TEST(InspectionTest, SoftPredictBandwidthSetterAllowsUpToTen) {
  OrvaneModel model;
  const double cases[][2] = {{12.0, 10.0}, {-1.0, 0.0}, {7.0, 7.0}, {0.5, 0.5}};
  for (const auto& c : cases) {
    EXPECT_TRUE(set_soft_predict_bandwidth(model, c[0]).is_ok());
    EXPECT_EQ(c[1], model.soft_predict_bandwidth) << c[0];
  }
  // A NaN would make every soft prediction NaN and the model unsaveable: refused, unchanged.
  const Status s = set_soft_predict_bandwidth(model, kNaN);
  EXPECT_EQ(ErrorKind::kValue, s.kind());
  EXPECT_EQ("soft_predict_bandwidth cannot be NaN", s.message());
  EXPECT_EQ(0.5, model.soft_predict_bandwidth);
}

}  // namespace
}  // namespace orvane
