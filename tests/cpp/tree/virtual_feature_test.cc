/*
 * Checks features computed from raw columns by a definition: their formulas, the codes their
 * values are binned to, and their use by tree walks. The formula tests go through two evaluators,
 * one for a single row and one for whole columns, which agree bit for bit on finite and missing
 * values but part on infinities. The later tests register definitions after two raw columns in a
 * matrix, so that virtual ids follow the raw ones. Binning evaluation rows appends the virtual
 * codes to the raw codes, and a walk over raw rows must then reach the same outputs as a walk over
 * those codes.
 */
#include "tree/virtual_feature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"
#include "tree/binned_walk.h"
#include "tree/decision_tree.h"
#include "tree/raw_walk.h"
#include "tree/virtual_feature_codes.h"

namespace orvane {
namespace {

using V = VirtualFeatureDef;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using testing_util::same_bits;

double row_value(const V& def, std::vector<double> row) {
  return eval_virtual_feature_row(def, row);
}

// The column evaluation of one row, each value in its own column.
double column_value(const V& def, const std::vector<double>& row) {
  std::vector<std::vector<double>> columns;
  for (double v : row) columns.push_back({v});
  const std::vector<double> out = eval_virtual_feature_columns(def, columns);
  EXPECT_EQ(out.size(), 1u);
  // EXPECT_EQ does not end the function, so an empty result still gets here. The fallback avoids
  // reading out[0], and since it is not NaN, a caller expecting NaN fails as well.
  return out.empty() ? -12345.0 : out[0];
}

// A NaN in an input makes the result NaN even where the formula would not need it, as with a
// closed gate. The category mean is the exception: it ignores its number column, so a NaN there
// still gives the level's mean.
TEST(VirtualFeatureTest, FormulasOnRows) {
  // Column 1 holds the category; levels 1, 2 and 5 pair by position with 10, 20 and 50. A category
  // equal to no level gets -1, so 3 does not take the value of a neighbour.
  const V cat_mean{V::CatMeanBy{0, 1, {1.0, 2.0, 5.0}, {10.0, 20.0, 50.0}, -1.0}};
  struct Case {
    const char* what;
    V def;
    std::vector<double> row;
    double expected;
  };
  // Worked values: ratio 6 / (|-2| + 1) = 2; cat_dev 1 - 0.75 = 0.25, or 1 - 3 = -2 by default;
  // log1p ln(1 + 3 - 2) = ln 2, its argument floored at 1e-9. Gates split without overlap: at 2.0
  // the above gate is closed and the below gate open. A Walsh factor is +1 strictly above its
  // threshold and -1 otherwise, so one above and two not gives (+1)(-1)(-1) = 1. In the short
  // table, level 5 is found at position 2, but only one value exists, so the default applies.
  const Case cases[] = {
      {"identity", {V::Identity{1}}, {9.0, -3.5}, -3.5},
      {"identity keeps NaN", {V::Identity{0}}, {kNaN}, kNaN},
      {"ratio", {V::Ratio{0, 1, 1.0}}, {6.0, -2.0}, 2.0},
      {"ratio NaN", {V::Ratio{0, 1, 1.0}}, {6.0, kNaN}, kNaN},
      {"ratio infinite divisor", {V::Ratio{0, 1, 1.0}}, {6.0, kInf}, 0.0},
      {"diff", {V::Diff{1, 0}}, {1.5, 4.0}, 2.5},
      {"product", {V::Product{0, 1}}, {1.5, -4.0}, -6.0},
      {"hinge_pos below", {V::HingePos{0, 3.0}}, {1.0}, 0.0},
      {"hinge_pos at", {V::HingePos{0, 3.0}}, {3.0}, 0.0},
      {"hinge_pos above", {V::HingePos{0, 3.0}}, {5.0}, 2.0},
      {"hinge_pos +inf", {V::HingePos{0, 3.0}}, {kInf}, kInf},
      {"hinge_neg below", {V::HingeNeg{0, 3.0}}, {1.0}, 2.0},
      {"hinge_neg at", {V::HingeNeg{0, 3.0}}, {3.0}, 0.0},
      {"hinge_neg above", {V::HingeNeg{0, 3.0}}, {5.0}, 0.0},
      {"hinge_neg +inf", {V::HingeNeg{0, 3.0}}, {kInf}, 0.0},
      {"gated_above at the gate", {V::GatedAbove{0, 1, 2.0}}, {2.0, 7.0}, 0.0},
      {"gated_above open", {V::GatedAbove{0, 1, 2.0}}, {2.5, 7.0}, 7.0},
      {"gated_below at the gate", {V::GatedBelow{0, 1, 2.0}}, {2.0, 7.0}, 7.0},
      {"gated_below closed, NaN value", {V::GatedBelow{0, 1, 2.0}}, {9.0, kNaN}, kNaN},
      {"gated_above infinite gate", {V::GatedAbove{0, 1, 2.0}}, {kInf, 7.0}, 7.0},
      {"cat_mean level", cat_mean, {kNaN, 2.0}, 20.0},
      {"cat_mean last level", cat_mean, {kNaN, 5.0}, 50.0},
      {"cat_mean between levels", cat_mean, {0.0, 3.0}, -1.0},
      {"cat_mean below the levels", cat_mean, {0.0, -0.0}, -1.0},
      {"cat_mean above the levels", cat_mean, {0.0, 6.0}, -1.0},
      {"cat_mean infinite", cat_mean, {0.0, -kInf}, -1.0},
      {"cat_mean NaN category", cat_mean, {0.0, kNaN}, kNaN},
      {"cat_mean matches -0.0",
       {V::CatMeanBy{0, 1, {0.0, 1.0}, {4.0, 5.0}, 9.0}},
       {1.0, -0.0},
       4.0},
      {"cat_std short table", {V::CatStdBy{0, 1, {1.0, 2.0, 5.0}, {10.0}, -2.0}}, {0.0, 5.0}, -2.0},
      {"cat_std no levels", {V::CatStdBy{0, 1, {}, {}, 0.5}}, {0.0, 5.0}, 0.5},
      {"cat_dev", {V::CatDevBy{0, 1, {1.0, 2.0}, {0.25, 0.75}, 3.0}}, {1.0, 2.0}, 0.25},
      {"cat_dev default", {V::CatDevBy{0, 1, {1.0, 2.0}, {0.25, 0.75}, 3.0}}, {1.0, 9.0}, -2.0},
      {"cat_dev NaN number", {V::CatDevBy{0, 1, {1.0, 2.0}, {0.25, 0.75}, 3.0}}, {kNaN, 2.0}, kNaN},
      {"log1p", {V::Log1p{0, 2.0}}, {3.0}, std::log(2.0)},
      {"log1p floored", {V::Log1p{0, 2.0}}, {0.0}, std::log(1e-9)},
      {"log1p -inf", {V::Log1p{0, 2.0}}, {-kInf}, std::log(1e-9)},
      {"sqrt_abs", {V::SqrtAbs{0}}, {-6.25}, 2.5},
      {"square", {V::Square{0}}, {-1.5}, 2.25},
      {"walsh2 both at the threshold", {V::Walsh2{0, 1.0, 1, 2.0}}, {1.0, 2.0}, 1.0},
      {"walsh2 one above", {V::Walsh2{0, 1.0, 1, 2.0}}, {1.5, 2.0}, -1.0},
      {"walsh2 -inf", {V::Walsh2{0, 1.0, 1, 2.0}}, {-kInf, 3.0}, -1.0},
      {"walsh3 one above two below", {V::Walsh3{0, 0.0, 1, 0.0, 2, 0.0}}, {1.0, -1.0, 0.0}, 1.0},
      {"walsh3 NaN", {V::Walsh3{0, 0.0, 1, 0.0, 2, 0.0}}, {1.0, -1.0, kNaN}, kNaN},
      // A column beyond the row is missing, never read.
      {"column beyond the row", {V::Diff{0, 7}}, {1.0, 2.0}, kNaN},
      {"identity beyond the row", {V::Identity{4294967295u}}, {1.0}, kNaN},
  };
  for (const Case& c : cases) {
    const double got = row_value(c.def, c.row);
    // NaN equals nothing, itself included, and its bit pattern is not part of the expectation, so
    // only being NaN is checked.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.what << ": " << got;
    } else {
      EXPECT_TRUE(same_bits(got, c.expected)) << c.what << ": " << got;
    }
  }
}

// The same definition and input give two answers here: the column evaluation turns an infinite
// input into NaN, while the row evaluation carries it through the formula. Identity is the
// exception and copies the infinity in the column evaluation too.
TEST(VirtualFeatureTest, ColumnsTreatInfinitiesAsMissing) {
  struct Case {
    const char* what;
    V def;
    std::vector<double> row;
    // What the row evaluation returns for this input; the column evaluation is expected to be NaN
    // in each case.
    double at_prediction;
  };
  const Case cases[] = {
      {"hinge_neg", {V::HingeNeg{0, 3.0}}, {kInf}, 0.0},
      {"hinge_pos", {V::HingePos{0, 3.0}}, {kInf}, kInf},
      {"gated_above", {V::GatedAbove{0, 1, 0.0}}, {1.0, -kInf}, -kInf},
      {"cat_mean_by", {V::CatMeanBy{0, 1, {1.0}, {2.0}, 3.0}}, {0.0, kInf}, 3.0},
      {"walsh2", {V::Walsh2{0, 0.0, 1, 0.0}}, {-kInf, 1.0}, -1.0},
      {"ratio", {V::Ratio{0, 1, 1.0}}, {6.0, kInf}, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(std::isnan(column_value(c.def, c.row))) << c.what;
    EXPECT_TRUE(same_bits(row_value(c.def, c.row), c.at_prediction)) << c.what;
  }
  // Identity copies, infinities and NaN included, in both.
  EXPECT_EQ(column_value({V::Identity{0}}, {kInf}), kInf);
  EXPECT_TRUE(std::isnan(column_value({V::Identity{0}}, {kNaN})));
}

TEST(VirtualFeatureTest, RowsAndColumnsAgreeBitForBitOnFiniteValues) {
  Rng rng(31);
  const std::size_t n = 500;
  std::vector<std::vector<double>> columns(3, std::vector<double>(n));
  for (std::size_t r = 0; r < n; ++r) {
    columns[0][r] = rng.next_f64() * 6 - 3;
    // With draws in [0, 1) this gives whole categories 0 to 5, so the tables below meet both
    // listed levels and unlisted ones: levels 0, 2 and 3 leave 1, 4 and 5 to the default.
    columns[1][r] = std::floor(rng.next_f64() * 6);
    // Rows 0, 50, ..., 450 are missing in this column, ten of the 500.
    columns[2][r] = r % 50 == 0 ? kNaN : rng.next_f64() * 2 - 1;
  }
  // Definitions reading column 2 meet the missing rows; the others stay finite. The Walsh3
  // threshold 2.0 lies on a category, so exact ties occur, and Log1p gets negative arguments that
  // reach its floor.
  const V defs[] = {
      {V::Identity{2}},
      {V::Ratio{0, 2, 0.001}},
      {V::Diff{0, 2}},
      {V::Product{2, 0}},
      {V::HingePos{0, 0.5}},
      {V::HingeNeg{0, 0.5}},
      {V::GatedAbove{2, 0, 0.0}},
      {V::GatedBelow{2, 0, 0.0}},
      {V::CatMeanBy{0, 1, {0.0, 2.0, 3.0}, {1.0, 2.0, 3.0}, 0.5}},
      {V::CatDevBy{0, 1, {1.0, 4.0}, {0.1, 0.2}, 0.3}},
      {V::CatStdBy{0, 1, {5.0}, {1.0}, 0.25}},
      {V::Log1p{0, 1.0}},
      {V::SqrtAbs{0}},
      {V::Square{2}},
      {V::Walsh2{0, 0.0, 2, 0.0}},
      {V::Walsh3{0, 0.0, 1, 2.0, 2, 0.0}},
  };
  for (const V& def : defs) {
    const std::vector<double> by_columns = eval_virtual_feature_columns(def, columns);
    // This must stop the test, since the loop below indexes by_columns up to n.
    ASSERT_EQ(by_columns.size(), n);
    for (std::size_t r = 0; r < n; ++r) {
      const std::vector<double> row = {columns[0][r], columns[1][r], columns[2][r]};
      const double by_row = eval_virtual_feature_row(def, row);
      if (std::isnan(by_row)) {
        EXPECT_TRUE(std::isnan(by_columns[r])) << virtual_feature_op_name(def) << " row " << r;
      } else {
        EXPECT_TRUE(same_bits(by_row, by_columns[r])) << virtual_feature_op_name(def) << " " << r;
      }
    }
  }
}

TEST(VirtualFeatureTest, ColumnEdgeCasesAndFaults) {
  const V diff{V::Diff{0, 1}};
  // With no columns there are no rows, so the result is empty even though the definition names two
  // columns.
  EXPECT_TRUE(eval_virtual_feature_columns(diff, {}).empty());
  // The first column sets the row count: it is empty, so the value in the second is not used.
  const std::vector<std::vector<double>> empty_first = {{}, {1.0}};
  EXPECT_TRUE(eval_virtual_feature_columns(diff, empty_first).empty());
  // A column the definition needs but the table lacks is a fault here, whereas the row evaluation
  // reads it as NaN.
  const std::vector<std::vector<double>> one_column = {{1.0, 2.0}};
  EXPECT_THROW(eval_virtual_feature_columns(diff, one_column), InternalFault);
  // Two rows are expected from the first column, and the second cannot supply the last one.
  const std::vector<std::vector<double>> short_column = {{1.0, 2.0}, {1.0}};
  EXPECT_THROW(eval_virtual_feature_columns(diff, short_column), InternalFault);
}

TEST(VirtualFeatureTest, ColumnListsAndNames) {
  // Columns are listed in the order of the definition's fields, the gate (4) before the value (2),
  // not sorted; thresholds are not counted.
  const VirtualFeatureColumns gated = virtual_feature_columns({V::GatedBelow{4, 2, 0.0}});
  ASSERT_EQ(gated.count, 2u);
  EXPECT_EQ(gated.columns[0], 4u);
  EXPECT_EQ(gated.columns[1], 2u);
  EXPECT_EQ(virtual_feature_columns({V::Walsh3{1, 0.0, 2, 0.0, 3, 0.0}}).count, 3u);
  EXPECT_EQ(virtual_feature_columns({V::CatMeanBy{5, 6, {}, {}, 0.0}}).columns[1], 6u);
  EXPECT_STREQ(virtual_feature_op_name({V::Identity{0}}), "identity");
  EXPECT_STREQ(virtual_feature_op_name({V::GatedAbove{}}), "gated_above");
  EXPECT_STREQ(virtual_feature_op_name({V::CatStdBy{}}), "cat_std_by");
  EXPECT_STREQ(virtual_feature_op_name({V::Walsh3{}}), "walsh3");
}

// A matrix of two raw columns with virtual features registered after them.
BinnedData matrix_with_virtual_features(std::vector<V> defs,
                                        std::vector<std::vector<double>> edges) {
  BinnedData b;
  b.n_rows = 0;
  // Ids 0 and 1 are the raw columns and definition k gets id 2 + k. The size is read here because
  // defs is moved from below.
  b.n_features = 2 + defs.size();
  b.n_raw_features = 2;
  b.bin_edges = {{0.0}, {0.0}};
  // Edge lists are indexed by feature id, so these must follow the two raw lists and come in the
  // order of the definitions, one for each.
  for (auto& e : edges) b.bin_edges.push_back(std::move(e));
  b.virtual_first_id = 2;
  b.virtual_defs = std::move(defs);
  return b;
}

// A value on an edge takes the lower bin (1.0 gives 0), and one above the last edge stays in the
// last bin (7.0 gives 2, not 3). Non-finite values get the missing code 65535 even when the
// feature has no edges.
TEST(VirtualFeatureTest, BinsEvaluationRowsWithTheStoredEdges) {
  const BinnedData b =
      matrix_with_virtual_features({{V::Identity{0}}, {V::Identity{1}}}, {{1.0, 2.0, 3.0}, {}});
  const std::vector<double> values = {0.5, 1.0, 1.5, 3.0, 7.0, kInf, -kInf, kNaN};
  std::vector<double> rows;
  // Both columns hold the same value, so the two identity features differ only in their edges.
  for (double v : values) rows.insert(rows.end(), {v, v});
  // Existing contents show that binning appends and leaves earlier codes alone.
  std::vector<uint16_t> bins = {11, 12};
  std::vector<uint16_t> lookup = {7};
  bin_virtual_features_rows(b, bins, &lookup, rows, values.size(), 2);
  const std::vector<uint16_t> expected = {11, 12,  // what was there before
                                          0,  0,  1, 2, 2, 65535, 65535, 65535,   // edges [1, 2, 3]
                                          0,  0,  0, 0, 0, 65535, 65535, 65535};  // no edges
  EXPECT_EQ(bins, expected);
  // One existing entry plus a zero for each row of each virtual feature, 1 + 2 x 8 = 17, missing
  // values included.
  ASSERT_EQ(lookup.size(), 1 + 2 * values.size());
  EXPECT_EQ(lookup[0], 7);
  for (std::size_t k = 1; k < lookup.size(); ++k) EXPECT_EQ(lookup[k], 0);

  // No rows, or no virtual features: nothing is appended.
  std::vector<uint16_t> none;
  // The lookup output is optional and may be null.
  bin_virtual_features_rows(b, none, nullptr, {}, 0, 2);
  EXPECT_TRUE(none.empty());
  BinnedData plain;
  plain.bin_edges = {{1.0}};
  bin_virtual_features_rows(plain, none, &lookup, rows, values.size(), 2);
  EXPECT_TRUE(none.empty());

  // A slice shorter than the rows, and definitions beyond the edges, are faults.
  EXPECT_THROW(bin_virtual_features_rows(b, none, nullptr, rows, values.size() + 1, 2),
               InternalFault);
  // Dropping the list is not the same as having an empty one: an empty list is valid and codes
  // finite values as 0.
  BinnedData short_edges = b;
  short_edges.bin_edges.pop_back();
  EXPECT_THROW(bin_virtual_features_rows(short_edges, none, nullptr, rows, values.size(), 2),
               InternalFault);
}

TEST(VirtualFeatureTest, BinningIsThreadCountInvariant) {
  Rng rng(5);
  const std::size_t n = 20000;
  std::vector<double> rows(n * 3);
  for (double& v : rows) v = rng.next_f64() * 4 - 2;
  // The stride starts at row 0, which the last check of this test relies on.
  for (std::size_t r = 0; r < n; r += 97) rows[r * 3] = kNaN;
  const BinnedData b = matrix_with_virtual_features(
      {{V::Ratio{0, 2, 0.01}}, {V::Walsh2{0, 0.0, 1, 0.5}}}, {{-5.0, -1.0, 0.0, 2.5}, {0.0}});
  const std::vector<uint16_t> first = testing_util::expect_same_on_thread_counts(
      [&] {
        // Each run needs a fresh vector, because binning appends and a shared one would grow from
        // run to run.
        std::vector<uint16_t> bins;
        bin_virtual_features_rows(b, bins, nullptr, rows, n, 3);
        return bins;
      },
      testing_util::ExpectIdentical{}, {1, 2, 3, 8});
  ASSERT_EQ(first.size(), 2 * n);
  EXPECT_EQ(first[0], 65535);  // NaN in column 0
}

TEST(VirtualFeatureTest, RawWalkersReadLookupTablesOverVirtualFeaturesAsTheirCodes) {
  // One leaf whose table reads virtual feature 2 (x0 itself, edges 1, 2, 3): numerically, by
  // coarse cells of its code, or categorically, by its lookup-bin code (0 for every row).
  BinnedData b = matrix_with_virtual_features({{V::Identity{0}}}, {{1.0, 2.0, 3.0}});
  const std::vector<double> values = {0.5, 1.5, 2.5, 7.0, kInf, -kInf, kNaN};
  std::vector<double> rows;
  for (double v : values) rows.insert(rows.end(), {v, 0.0});
  const std::size_t n = values.size();
  // The codes `predict` walks: the raw columns' (unused here) and the virtual feature's.
  std::vector<uint16_t> codes(2 * n, 0), lookup(2 * n, 0);
  // The zeros for the two raw columns fill the first 2n entries, so the appended code of feature 2
  // for row r lands at 2n + r, where a feature-major walk looks for it.
  bin_virtual_features_rows(b, codes, &lookup, rows, n, 2);
  for (const bool numeric : {true, false}) {
    TreeBuilder builder = tree_builder_with_capacity(1);
    push_leaf_node(builder);
    DecisionTree tree = finish_tree(builder);
    CatLookup l;
    l.feature = 2;
    l.is_numeric = numeric;
    // Numerically, codes 0 to 2 fall in coarse cell 0 (2 x 4 >> 8 = 0), so finite values read 10
    // and missing ones the default -1. Categorically the lookup code is 0 even for non-finite
    // values, so they read 10 too.
    l.n_coarse_bins = numeric ? 4 : 0;
    l.bin_values = {10.0, 20.0, 30.0, 40.0};
    l.default_value = -1.0;
    tree.cat_lookups[0] = l;
    for (std::size_t r = 0; r < n; ++r) {
      const std::span<const double> row(rows.data() + 2 * r, 2);
      EXPECT_EQ(predict_row_raw(tree, 0, b, row),
                predict_row_binned_matrix(tree, codes, n, r, lookup))
          << numeric << " " << values[r];
    }
  }
}

TEST(VirtualFeatureTest, RawWalkersSplitOnVirtualFeatures) {
  // A stump on virtual feature 2 (x0 - x1) at edge 0.5; feature 3 has no definition.
  BinnedData b = matrix_with_virtual_features({{V::Diff{0, 1}}}, {{0.5}});
  // Feature 3 has edges and a valid id, but its definition index would be 1 and only definition 0
  // exists.
  b.bin_edges.push_back({0.0});
  b.n_features = 4;
  TreeBuilder builder = tree_builder_with_capacity(3);
  push_leaf_node(builder);
  SplitCandidate c;
  c.feature = 2;
  c.threshold_bin = 0;
  c.missing_goes_left = false;
  set_node_split_from_candidate(builder, 0, c, 0.0);
  // Node order is root, left, right. The values are set after the split has created the children
  // and before the tree is finished.
  builder.values = {0.0, -1.0, 1.0};
  DecisionTree tree = finish_tree(builder);
  // The differences are 0.5, equal to the edge and so left, and 1.5, which goes right. For the
  // infinite row a plain comparison of -inf with the edge would go left, so ending up right shows
  // it was taken as missing.
  const std::vector<double> left = {1.0, 0.5}, right = {2.0, 0.5}, missing = {kNaN, 0.5},
                            infinite = {-kInf, 0.5};
  EXPECT_EQ(predict_row_raw(tree, 0, b, left), -1.0);
  EXPECT_EQ(predict_row_raw(tree, 0, b, right), 1.0);
  EXPECT_EQ(predict_row_raw(tree, 0, b, missing), 1.0);  // missing goes right
  // A non-finite virtual value is binned as missing, so the raw walk sends it the missing way.
  EXPECT_EQ(predict_row_raw(tree, 0, b, infinite), 1.0);
  // The row that went left on feature 2 is reused, so the change of side comes from the feature
  // alone.
  tree.split_features[0] = 3;
  EXPECT_EQ(predict_row_raw(tree, 0, b, left), 1.0);  // no definition: missing
}

}  // namespace
}  // namespace orvane
