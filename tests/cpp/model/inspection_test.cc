#include "model/inspection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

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
  // Negative weights are the corrective block refit's own, and go back in.
  ASSERT_TRUE(set_tree_weights(model, {1.0, -1e-300, -4.5}).is_ok());
  EXPECT_EQ((std::vector<double>{1.0, -1e-300, -4.5}), model.dart_tree_weights);
  ASSERT_TRUE(set_tree_weights(model, {1.0, -0.0, 0.5}).is_ok());
  EXPECT_EQ((std::vector<double>{1.0, -0.0, 0.5}), model.dart_tree_weights);

  struct Case {
    std::vector<double> weights;
    const char* message;
  };
  const Case failures[] = {
      {{1.0, 2.0}, "tree weight length (2) must equal number of trees (3)"},
      {{1.0, 2.0, 3.0, 4.0}, "tree weight length (4) must equal number of trees (3)"},
      {{1.0, kNaN, 1.0}, "tree weights must be finite: weight 1 is NaN"},
      {{1.0, kInf, 1.0}, "tree weights must be finite: weight 1 is inf"},
      {{1.0, 1.0, -kInf}, "tree weights must be finite: weight 2 is -inf"},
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
  // NaN is stored as given (such a model walks hard: only a bandwidth above 0 walks softly).
  EXPECT_TRUE(set_soft_predict_bandwidth(model, kNaN).is_ok());
  EXPECT_TRUE(std::isnan(model.soft_predict_bandwidth));
}

// A chain of splits down the left side: node 2k splits into 2k + 1 (split next) and 2k + 2 (a
// leaf), so split nodes are 0, 1, 3, 5, ... and leaves the even nodes after 0 and the last one.
DecisionTree chain_tree(std::size_t n_splits) {
  TreeBuilder b = tree_builder_with_capacity(2 * n_splits + 1);
  push_leaf_node(b);
  std::size_t node = 0;
  for (std::size_t k = 0; k < n_splits; ++k) {
    node = set_node_split(b, node, {.bin = 1, .missing_goes_left = true}, 0.5).first;
  }
  return finish_tree(b);
}

// The split nodes of a chain tree, root first.
std::vector<std::size_t> split_nodes(const DecisionTree& t) {
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n < t.n_nodes(); ++n) {
    if (!t.is_leaf(n)) out.push_back(n);
  }
  return out;
}

// Columns 0 and 2 numeric, column 1 categorical.
OrvaneModel trained_with(std::vector<DecisionTree> trees) {
  OrvaneModel model;
  model.n_features = 3;
  BinnedData& b = model.binned.emplace();
  b.n_features = 3;
  b.is_categorical = {0, 1, 0};
  model.trees = std::move(trees);
  return model;
}

TEST(InspectionTest, SplitKindsAreCountedByTheFirstRuleThatHolds) {
  DecisionTree t = chain_tree(7);
  const std::vector<std::size_t> s = split_nodes(t);
  ASSERT_EQ(s.size(), 7u);
  // Oblique before categorical pair before mask: a node that is all three counts as oblique.
  t.is_oblique_split[s[0]] = true;
  t.cat_pair_feat2[s[0]] = 2;
  t.is_cat_split[s[0]] = true;
  t.oblique_features[2 * s[0]] = 1;
  t.oblique_features[2 * s[0] + 1] = 2;
  t.split_features[s[0]] = 0;  // not counted for an oblique node
  t.cat_pair_feat2[s[1]] = 2;
  t.is_cat_split[s[1]] = true;  // a pair node with a mask flag counts as a pair
  // s[2]: plain threshold on feature 0.
  t.is_cat_split[s[3]] = true;
  t.split_features[s[3]] = 1;  // mask on the categorical column
  t.is_cat_split[s[4]] = true;
  t.split_features[s[4]] = 2;  // mask on a numeric column: an interval
  t.is_cat_split[s[5]] = true;
  t.split_features[s[5]] = 9;       // mask on a column beyond the flags
  t.is_oblique_split[s[6]] = true;  // oblique with one feature unset: counts the other alone
  t.oblique_features[2 * s[6]] = 2;
  OrvaneModel model = trained_with({t, chain_tree(1)});

  EXPECT_EQ((std::array<uint64_t, 5>{2, 2, 1, 2, 1}), split_op_counts(model).value());
  // Features 1 and 2 of the first oblique node (not its own split feature 0), 2 of the second;
  // 0 for s[1], s[2] and the second tree's root; the masks on 1 and 2; nothing for feature 9.
  EXPECT_EQ((std::vector<double>{3.0, 2.0, 3.0}), feature_split_counts(model).value());
  const auto info = tree_info(model).value();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], (std::pair<uint64_t, uint64_t>{8, 7}));
  EXPECT_EQ(info[1], (std::pair<uint64_t, uint64_t>{2, 1}));

  // Without the training matrix the model counts as untrained: no split counts.
  model.binned.reset();
  EXPECT_EQ((std::array<uint64_t, 5>{}), split_op_counts(model).value());
  EXPECT_EQ((std::vector<double>{3.0, 2.0, 3.0}), feature_split_counts(model).value());
}

TEST(InspectionTest, LookupLeavesAreCountedByKindWithTheirEntries) {
  DecisionTree t = chain_tree(4);
  auto lookup = [](uint32_t f2, uint32_t f3, bool numeric, std::size_t entries) {
    CatLookup l;
    l.feature2 = f2;
    l.feature3 = f3;
    l.is_numeric = numeric;
    l.bin_values.assign(entries, 0.5);
    return l;
  };
  t.cat_lookups[2] = lookup(kNoFeature, kNoFeature, false, 3);  // single
  t.cat_lookups[4] = lookup(1, kNoFeature, false, 5);           // pair
  t.cat_lookups[6] = lookup(1, 2, false, 7);                    // triple
  t.cat_lookups[8] = lookup(1, 2, true, 11);                    // numeric first
  // Counted without the training matrix too.
  OrvaneModel model;
  model.trees = {t, t};
  EXPECT_EQ((std::array<uint64_t, 5>{2, 2, 2, 2, 52}), lookup_op_counts(model).value());
}

TEST(InspectionTest, LeafCorrectionsApplyEntryByEntry) {
  OrvaneModel model = trained_with({chain_tree(1), chain_tree(2), DecisionTree(chain_tree(0))});
  // Tree 0: root split, leaves 1 and 2. Tree 2: a single leaf. Split nodes hold 0.5, leaves 0.
  struct Case {
    std::vector<uint32_t> tree, node;
    std::vector<double> delta;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {{0}, {0}, {0.5}, "node 0 of tree 0 is not a leaf"},
      {{2}, {0}, {0.5}, nullptr},
      {{0, 0}, {1, 1}, {0.25, 0.25}, nullptr},  // one node twice
      {{0, 7}, {2, 1}, {0.125, 0.1}, "tree_idx 7 out of range (3 trees)"},
      {{1}, {5}, {0.1}, "node_idx 5 out of range for tree 1"},
      {{1}, {1}, {0.1}, "node 1 of tree 1 is not a leaf"},
  };
  for (const Case& c : cases) {
    const Status s = add_leaf_corrections(model, c.tree, c.node, c.delta);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.is_ok()) << s.message();
    } else {
      EXPECT_EQ(ErrorKind::kValue, s.kind());
      EXPECT_EQ(c.message, s.message());
    }
  }
  // The entries before a failing one stay applied.
  EXPECT_EQ((std::vector<double>{0.5, 0.5, 0.125}), model.trees[0].values);
  EXPECT_EQ((std::vector<double>{0.5}), model.trees[2].values);
  EXPECT_EQ((std::vector<double>{0.5, 0.5, 0.0, 0.0, 0.0}), model.trees[1].values);
}

TEST(InspectionTest, ALeafCorrectionMovesALookupTableWithTheValue) {
  // A lookup leaf outputs its table, never its value: the table moves too.
  DecisionTree t = chain_tree(1);
  CatLookup l;
  l.bin_values = {1.0, -2.0};
  l.default_value = 0.25;
  t.cat_lookups[2] = l;
  OrvaneModel model = trained_with({t});
  ASSERT_TRUE(add_leaf_corrections(model, {0}, {2}, {0.5}).is_ok());
  EXPECT_EQ(0.5, model.trees[0].values[2]);
  EXPECT_EQ((std::vector<double>{1.5, -1.5}), model.trees[0].cat_lookups[2]->bin_values);
  EXPECT_EQ(0.75, model.trees[0].cat_lookups[2]->default_value);
  EXPECT_FALSE(model.trees[0].cat_lookups[1].has_value());
}

}  // namespace
}  // namespace orvane
