/*
 * Builds small raw matrices by hand and checks what is appended to them: for each row the products
 * of numeric pairs, then the hashes of categorical pairs. The pair lists set on the model drive
 * build_prediction_features, and its output is binned to show that evaluation rows get the codes
 * prediction would give them. A separate test checks which tasks keep a vertical prior. Feature
 * matrices are flat and row by row, while evaluation bins hold one block per column.
 */
#include "model/derived_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "features/interaction_columns.h"
#include "model/fit_driver.h"
#include "tree/binned_data.h"
#include "tree/edge_binning.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal values, NaN equal to NaN.
void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
  // The ASSERT leaves this helper on a length mismatch, so the loop cannot read past the end of
  // the shorter vector; the calling test itself goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN is unequal to itself, so EXPECT_EQ would fail on a NaN that is wanted.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << i;
    }
  }
}

TEST(DerivedColumnsTest, WithoutDerivedColumnsTheRowsAreCopied) {
  const OrvaneModel m;
  const std::vector<double> x = {1, 2, 3, 4, 5, 6};
  // x holds two rows, so with 0 or 1 the buffer is longer than the rows asked for and the surplus
  // must not be copied.
  for (const std::size_t n_rows : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    const DerivedMatrix out = build_prediction_features(m, x, n_rows, 3);
    EXPECT_EQ(out.n_cols, 3u);
    EXPECT_EQ(out.values, std::vector<double>(x.begin(), x.begin() + n_rows * 3));
  }
}

TEST(DerivedColumnsTest, ProductsThenHashesFollowEachRawRow) {
  struct Case {
    const char* name;
    FeaturePairList numeric, categorical;
    std::vector<double> x;  // rows of three
    std::vector<double> want;
  };
  // The literals 44 and 127 pin the hash values themselves. The last case calls interaction_hash,
  // so it checks position and argument order only: pair {1, 0} of the row 1, 2, 3 hashes column 1
  // first, giving interaction_hash(2, 1).
  const Case cases[] = {
      {"one product", {{0, 1}}, {}, {2, 3, 7}, {2, 3, 7, 6}},
      {"a NaN in the pair",
       {{0, 1}},
       {},
       {kNaN, 3, 7, 2, kNaN, 7},
       {kNaN, 3, 7, kNaN, 2, kNaN, 7, kNaN}},
      {"a NaN outside the pair", {{0, 1}}, {}, {2, 3, kNaN}, {2, 3, kNaN, 6}},
      {"one hash", {}, {{0, 1}}, {3, 5, 0, -1.7, 2.2, 0}, {3, 5, 0, 44, -1.7, 2.2, 0, 127}},
      {"both kinds",
       {{0, 2}, {1, 2}},
       {{1, 0}},
       {1, 2, 3},
       {1, 2, 3, 3, 6, interaction_hash(2, 1)}},
  };
  for (const Case& c : cases) {
    OrvaneModel m;
    m.numeric_interaction_pairs = c.numeric;
    m.categorical_interaction_pairs = c.categorical;
    const DerivedMatrix out = build_prediction_features(m, c.x, c.x.size() / 3, 3);
    EXPECT_EQ(out.n_cols, 3 + c.numeric.size() + c.categorical.size()) << c.name;
    expect_same(out.values, c.want);
  }
}

TEST(DerivedColumnsTest, APairBeyondTheRowsIsAFault) {
  OrvaneModel m;
  // Column indices start at 0, so 3 is the first index outside a row of three.
  m.numeric_interaction_pairs = {{0, 3}};
  const std::vector<double> x = {1, 2, 3};
  EXPECT_THROW(build_prediction_features(m, x, 1, 3), InternalFault);
}

TEST(DerivedColumnsTest, PriorOnlyForRegressionAndBinary) {
  // One column whose upper half has a higher label, on 200 rows.
  std::vector<double> x, y;
  for (int r = 0; r < 200; ++r) {
    x.push_back(r);
    y.push_back(r < 100 ? 0.0 : 1.0);
  }
  for (const char* task : {"regression", "binary", "multiclass", "poisson", "rank"}) {
    OrvaneModel m;
    m.task = task;
    m.vertical_init = true;
    m.vertical_prior.mean = 9.0;  // a previous fit's prior goes in every case
    m.vertical_prior.effects = {{1.0, 2.0}};
    const std::optional<std::vector<double>> margins =
        fit_vertical_prior(m, task_of(m.task), x, y, 200, 1, std::nullopt);
    const bool fits = std::string(task) == "regression" || std::string(task) == "binary";
    EXPECT_EQ(margins.has_value(), fits) << task;
    // The planted effects must not survive a task that fits no prior, or they would pass for the
    // result of this fit.
    EXPECT_EQ(m.vertical_prior.effects.empty(), !fits) << task;
    if (!fits) {
      EXPECT_EQ(m.vertical_prior.mean, 0.0);
      EXPECT_TRUE(m.vertical_prior.edges.empty());
    }
  }
}

TEST(DerivedColumnsTest, EvaluationRowsGetOneBlockPerColumnOfTheMatrix) {
  // A training matrix of three raw columns, a product of (0, 1) and a hash of (0, 2), binned as
  // the fit appends them.
  const std::size_t n = 40, n_eval = 6;
  std::vector<double> raw, eval_x;
  for (std::size_t r = 0; r < n + n_eval; ++r) {
    // The different periods mix the values: row 8 gets a = 3, b = -2, c = 2. Since a stays within
    // 0 to 4, the 99 set below gives a pair absent from training.
    const double a = static_cast<double>(r % 5), b = static_cast<double>(r % 7) - 3.0;
    const double c = r % 9 == 0 ? kNaN : static_cast<double>(r % 3);
    (r < n ? raw : eval_x).insert((r < n ? raw : eval_x).end(), {a, b, c});
  }
  eval_x[1] = kNaN;  // row 0 of the evaluation set: no product
  eval_x[3] = 99.0;  // row 1: a hash value training never saw
  OrvaneModel m;
  m.cat_features = {true, false, true};
  m.cat_lookup_smooth = 1.0;
  m.numeric_interaction_pairs = {{0, 1}};
  m.categorical_interaction_pairs = {{0, 2}};
  const DerivedMatrix train = build_prediction_features(m, raw, n, 3);
  // One flag for each column of the widened matrix: the product in column 3 is numeric, the hash
  // in column 4 categorical.
  const std::vector<uint8_t> flags = {1, 0, 1, 0, 1};
  const BinnedData binned = build_binned_data(train.values, n, 5, 32, flags, 0);

  FitEvalSet set;
  set.eval_x.assign(eval_x.begin(), eval_x.end());
  set.eval_y.assign(n_eval, 0.0);
  set.n_eval = n_eval;
  const BinnedEvalSet e = bin_eval_set(m, binned, 3, std::move(set));
  ASSERT_EQ(e.eval_bins.size(), n_eval * 5);
  EXPECT_EQ(e.eval_lookup_bins.size(), e.eval_bins.size());
  EXPECT_EQ(e.eval_raw_rows.size(), eval_x.size());  // the raw rows stay for the prior
  // The derived blocks are the codes prediction gives the same rows.
  const DerivedMatrix rows = build_prediction_features(m, eval_x, n_eval, 3);
  EXPECT_EQ(e.eval_bins, apply_bin_edges(rows.values, n_eval, 5, binned.bin_edges, flags));
  // A bin sits at column * n_eval + row, so 3 * 6 + 0 = 18 is the product of row 0 and 4 * 6 + 1 =
  // 25 the hash of row 1.
  EXPECT_EQ(e.eval_bins[3 * n_eval + 0], kMissingBin);  // NaN product
  EXPECT_EQ(e.eval_bins[4 * n_eval + 1], kMissingBin);  // unseen hash: as an unseen category
}

}  // namespace
}  // namespace orvane
