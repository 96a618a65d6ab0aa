// The categorical encodings of the fit driver: ordered CTR, cat fold evidence, the demotion of
// raw categorical columns and the residual evidence, fitted and rebuilt for other matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "features/ordered_ctr_stats.h"
#include "features/row_tuple_keys.h"
#include "model/derived_columns.h"
#include "model/encoding_steps.h"
#include "model/fit_driver.h"
#include "model/fold_evidence.h"
#include "model/ordered_ctr.h"
#include "persist/json_writer.h"
#include "persist/model_records.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows of `levels.size()` categorical columns (column c holding levels 0 .. levels[c] - 1) and
// one numeric column; the label depends on the first two categorical columns.
struct CatData {
  // x is stored row by row, the categorical columns first and the numeric one last; cat_flags
  // follows the same column order.
  std::vector<double> x, y;
  std::size_t n_rows = 0, n_cols = 0;
  std::vector<bool> cat_flags;
};

// The generator is used in a fixed order in each row: one draw per categorical column, one for the
// numeric value, one for the noise. The same seed, levels and row count therefore give the same x
// for every task, and only the label differs.
CatData cat_data(std::size_t n_rows, std::vector<uint32_t> levels, const std::string& task,
                 uint64_t seed) {
  CatData d;
  d.n_rows = n_rows;
  d.n_cols = levels.size() + 1;
  d.cat_flags.assign(levels.size(), true);
  d.cat_flags.push_back(false);
  Rng rng(seed);
  for (std::size_t r = 0; r < n_rows; ++r) {
    double signal = 0.0;
    for (std::size_t c = 0; c < levels.size(); ++c) {
      const double v = static_cast<double>(rng.uniform_below(levels[c]));
      d.x.push_back(v);
      // The effect of a level is not monotone, so the column carries signal only as a category. In
      // column 0 level 1 gives 1.7 - 1 = 0.7, while level 2 gives fmod(3.4, 3) - 1 = -0.6.
      if (c < 2) signal += std::fmod(v * (c + 1.7), 3.0) - 1.0;
    }
    const double z = rng.next_f64() * 2.0 - 1.0;
    d.x.push_back(z);
    const double noise = rng.next_f64() - 0.5;
    if (task == "binary") {
      d.y.push_back(signal + noise > 0.0 ? 1.0 : 0.0);
    } else if (task == "multiclass") {
      d.y.push_back(signal + noise < -0.5 ? 0.0 : signal + noise < 0.5 ? 1.0 : 2.0);
    } else {
      // Every other task name, "poisson" included, lands here and can get negative labels; the
      // tests that need counts or non-negative labels transform y afterwards.
      d.y.push_back(signal + 0.5 * z + 0.3 * noise);
    }
  }
  return d;
}

OrvaneModel model_for(const CatData& d, const std::string& task) {
  OrvaneModel m;
  m.task = task;
  m.cat_features = d.cat_flags;
  m.seed = 17;
  return m;
}

using testing_util::record_text;

TEST(FoldEvidenceFitTest, FoldCountsAndSizes) {
  struct Case {
    std::size_t n_rows;
    uint64_t requested, folds;
  };
  // The request is bounded from both sides: 40 rows allow 5 folds even when 8 are asked for, 1000
  // rows stop at 16 when 30 are asked for, and requests of 0 or 1 are raised to 2.
  const Case cases[] = {{40, 5, 5},  {40, 8, 5},    {1000, 30, 16}, {500, 0, 2},
                        {500, 1, 2}, {100, 10, 10}, {100, 0, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(evidence_fold_count(c.n_rows, c.requested), c.folds)
        << c.n_rows << " rows, " << c.requested << " requested";
  }
  // 43 rows over 5 folds leave a remainder of 3, so three folds hold 9 rows and two hold 8.
  // Indexing with at() makes a fold number of 5 or more throw instead of writing outside the
  // counts.
  const std::vector<uint8_t> folds = evidence_folds(43, 5, 3326);
  std::vector<std::size_t> sizes(5, 0);
  for (uint8_t f : folds) ++sizes.at(f);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{9, 9, 9, 8, 8}));
}

TEST(FoldEvidenceFitTest, GuardsAndColumnCounts) {
  struct Case {
    const char* name;
    std::size_t n_rows;
    std::vector<uint32_t> levels;
    std::string task;
    std::size_t columns;
  };
  // 39 and 40 rows lie on either side of the smallest size that gives evidence. A column with one
  // level tells the rows apart in no way, so it yields nothing even with 200 rows.
  const Case cases[] = {
      {"too few rows", 39, {4}, "regression", 0},
      {"one column: E, mean, class mean, class maximum", 40, {4}, "regression", 4},
      {"constant column", 200, {1}, "regression", 0},
      {"multiclass of two classes: class column and maximum each", 200, {4}, "multiclass", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatData d = cat_data(c.n_rows, c.levels, c.task, 5);
    if (c.task == "multiclass") {
      // Classes 1 and 2 are merged, which leaves two classes under the multiclass task: two class
      // columns and two maxima make the 4 expected columns.
      for (double& y : d.y) y = y > 0.5 ? 1.0 : 0.0;
    }
    OrvaneModel m = model_for(d, c.task);
    m.cat_fold_evidence = true;
    const auto cols = fit_fold_evidence(m, task_of(m.task), {d.x, d.y, d.n_rows, d.n_cols});
    EXPECT_EQ(cols.size(), c.columns);
    for (const auto& col : cols) EXPECT_EQ(col.size(), d.n_rows);
    // The fit, its application to other rows and the column count must agree on the width, also
    // when the fit declines. In that case no tuples are stored and all of them give 0.
    EXPECT_EQ(m.cfe_tuples.empty(), c.columns == 0);
    EXPECT_EQ(apply_fold_evidence(m, d.x, d.n_rows, d.n_cols).size(), c.columns);
    EXPECT_EQ(fold_evidence_column_count(m), c.columns);
  }
}

TEST(FoldEvidenceFitTest, TuplesOfSeveralColumnsAndTheirLayout) {
  for (const std::string task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    const CatData d = cat_data(600, {6, 5, 4, 3}, task, 8);
    OrvaneModel m = model_for(d, task);
    m.cat_fold_evidence = true;
    const auto cols = fit_fold_evidence(m, task_of(m.task), {d.x, d.y, d.n_rows, d.n_cols});
    ASSERT_FALSE(m.cfe_tuples.empty());
    bool classes[3] = {false, false, false};
    // Slot 0 marks single columns, slot 1 pairs, and slot 2 every tuple of three or more columns,
    // which share one arity class.
    for (const auto& t : m.cfe_tuples) classes[std::min<std::size_t>(t.size(), 3) - 1] = true;
    const std::size_t c = classes[0] + classes[1] + classes[2];
    // One E column per tuple, one mean over all tuples, and a mean and a maximum for each arity
    // class present. With 4 singles, 2 pairs and 1 triple that is 7 + 1 + 2 * 3 = 14.
    EXPECT_EQ(cols.size(), m.cfe_tuples.size() + 1 + 2 * c);
    EXPECT_EQ(m.cfe_tables.size(), m.cfe_tuples.size());
    EXPECT_EQ(m.cfe_n_out, 1u);
    // Singles lead, every tuple of several columns is made of chosen singles.
    EXPECT_EQ(m.cfe_tuples[0].size(), 1u);
    // In logit mode E stays within the cap of its arity.
    if (task == "binary") {
      // Here cols[t] is the E of tuple t, because without the dual prior and the counter each
      // tuple has a single column. The bound tightens as tuples get longer, so a rare combination
      // cannot outweigh a single column.
      for (std::size_t t = 0; t < m.cfe_tuples.size(); ++t) {
        const double cap = m.cfe_tuples[t].size() == 1   ? 3.605
                           : m.cfe_tuples[t].size() == 2 ? 2.699
                                                         : 2.02;
        for (double e : cols[t]) EXPECT_LE(std::fabs(e), cap);
      }
    }
  }
}

// The dual-prior and log-count columns follow each tuple's E; without the maxima each arity
// class has its mean only.
TEST(FoldEvidenceFitTest, OptionalColumnsOfTheLayout) {
  const CatData d = cat_data(400, {6, 5, 4}, "binary", 8);
  OrvaneModel plain = model_for(d, "binary");
  plain.cat_fold_evidence = true;
  const auto base = fit_fold_evidence(plain, task_of(plain.task), {d.x, d.y, d.n_rows, d.n_cols});
  const std::size_t t = plain.cfe_tuples.size();
  OrvaneModel full = model_for(d, "binary");
  full.cat_fold_evidence = true;
  full.cfe_dual_prior = true;
  full.cfe_counter = true;
  full.cfe_aggmax = false;
  const auto cols = fit_fold_evidence(full, task_of(full.task), {d.x, d.y, d.n_rows, d.n_cols});
  // The optional columns must not change which tuples are chosen. The comparison of cols[3 * i]
  // with base[i] below also relies on this, as both must belong to the same tuple.
  ASSERT_EQ(full.cfe_tuples, plain.cfe_tuples);
  // Solves the plain layout, t + 1 + 2 * classes, for the number of arity classes. With 5 tuples
  // in 2 classes base has 10 columns and (10 - 5 - 1) / 2 = 2; the full layout then has 3 * 5 + 1
  // + 2 = 18.
  const std::size_t classes = (base.size() - t - 1) / 2;
  EXPECT_EQ(cols.size(), 3 * t + 1 + classes);
  EXPECT_EQ(fold_evidence_column_count(full), cols.size());
  EXPECT_EQ(apply_fold_evidence(full, d.x, d.n_rows, d.n_cols).size(), cols.size());
  for (std::size_t i = 0; i < t; ++i) {
    EXPECT_EQ(cols[3 * i], base[i]);  // E is the same
    for (std::size_t r = 0; r < d.n_rows; ++r) {
      EXPECT_LE(std::fabs(cols[3 * i + 1][r]),
                std::fabs(cols[3 * i][r]) + 1e-12);  // D shrinks more
      EXPECT_GE(cols[3 * i + 2][r], 0.0);            // C = ln(1 + the key's count)
    }
  }
}

// The trees are grown on what the model serves: every row of a key with 8 training rows or more
// gets in training the E, D and C the stored tables give it at prediction; a rarer key's rows
// get no evidence (E = D = 0) and the same count column.
TEST(FoldEvidenceFitTest, TrainingColumnsAreTheServedOnesForFrequentKeys) {
  for (const char* task : {"binary", "regression", "poisson"}) {
    SCOPED_TRACE(task);
    CatData d = cat_data(400, {6, 5, 4}, task, 8);
    if (std::string(task) == "poisson") {
      // Turns the real-valued labels into non-negative whole counts: -0.7 becomes floor(1.4) = 1.
      for (double& y : d.y) y = std::floor(std::fabs(y) * 2.0);
    }
    OrvaneModel m = model_for(d, task);
    m.cat_fold_evidence = true;
    m.cfe_dual_prior = true;
    m.cfe_counter = true;
    const auto trained = fit_fold_evidence(m, task_of(m.task), {d.x, d.y, d.n_rows, d.n_cols});
    const auto served = apply_fold_evidence(m, d.x, d.n_rows, d.n_cols);
    ASSERT_EQ(trained.size(), served.size());
    std::size_t frequent = 0, rare = 0;
    for (std::size_t i = 0; i < m.cfe_tuples.size(); ++i) {
      for (std::size_t r = 0; r < d.n_rows; ++r) {
        const double c = served[3 * i + 2][r];  // ln(1 + the key's training rows)
        EXPECT_EQ(trained[3 * i + 2][r], c);
        // ln 9 is ln(1 + 8), so the served count column itself tells on which side of the limit a
        // key lies: 7 training rows give ln 8, about 2.08, below ln 9, about 2.20.
        if (c >= std::log(9.0)) {
          ++frequent;
          // Compared exactly, without a tolerance: a split threshold learned on the training value
          // must send the served value to the same side.
          EXPECT_EQ(trained[3 * i][r], served[3 * i][r]);
          EXPECT_EQ(trained[3 * i + 1][r], served[3 * i + 1][r]);
        } else {
          ++rare;
          EXPECT_EQ(trained[3 * i][r], 0.0);
          EXPECT_EQ(trained[3 * i + 1][r], 0.0);
        }
      }
    }
    // The fixture reaches both: the single columns' keys are frequent, the triples' rare.
    EXPECT_GT(frequent, 0u);
    EXPECT_GT(rare, 0u);
  }
}

TEST(FoldEvidenceFitTest, MulticlassGivesTwoColumnsPerClass) {
  const CatData d = cat_data(300, {5, 4}, "multiclass", 2);
  OrvaneModel m = model_for(d, "multiclass");
  m.cat_fold_evidence = true;
  const auto cols = fit_fold_evidence(m, task_of(m.task), {d.x, d.y, d.n_rows, d.n_cols});
  // The width depends on the classes and not on the number of tuples: 3 classes with 2 columns
  // each make 6, whichever tuples were chosen.
  EXPECT_EQ(cols.size(), 6u);
  EXPECT_EQ(m.cfe_n_out, 3u);
  EXPECT_EQ(m.cfe_prior.size(), 3u);
  // Each stored key keeps its values in entry.second, one per class, where the other tasks need a
  // single one.
  for (const auto& [key, entry] : m.cfe_tables[0]) EXPECT_EQ(entry.second.size(), 3u);
}

TEST(FoldEvidenceFitTest, SameResultAtEveryThreadCount) {
  const CatData d = cat_data(700, {7, 5, 4, 6, 3}, "binary", 4);
  // Many rows to encode, so that each tuple's lookups spread over several row blocks.
  std::vector<double> wide;
  // 40 copies of 700 rows make 28,000 rows. The copies also allow the check at the end that equal
  // rows get equal values wherever they stand in the matrix.
  for (int copy = 0; copy < 40; ++copy) wide.insert(wide.end(), d.x.begin(), d.x.end());
  const std::size_t wide_rows = 40 * d.n_rows;
  struct Encoded {
    std::string text;
    std::vector<std::vector<double>> cols, applied;
  };
  const Encoded first = testing_util::expect_same_on_thread_counts(
      [&](ThreadPool& pool) {
        // Each pool gets a new model, because the fit writes its tuples and tables into it; a
        // shared one would carry the results of one run into the next.
        OrvaneModel m = model_for(d, "binary");
        m.cat_fold_evidence = true;
        Encoded e;
        e.cols = pool.install([&] {
          return fit_fold_evidence(m, task_of(m.task), {d.x, d.y, d.n_rows, d.n_cols});
        });
        // Uses the tables fitted just above on the same pool, so a difference in either the fit or
        // the lookups shows up.
        e.applied = pool.install([&] { return apply_fold_evidence(m, wide, wide_rows, d.n_cols); });
        e.text = record_text(m);
        return e;
      },
      [](const Encoded& a, const Encoded& b) {
        EXPECT_EQ(b.text, a.text);
        EXPECT_EQ(b.cols, a.cols);
        EXPECT_EQ(b.applied, a.applied);
      });
  const std::vector<std::vector<double>>& first_applied = first.applied;
  // Stops the test before the first column is indexed if nothing was encoded.
  ASSERT_FALSE(first_applied.empty());
  // Every copy of a row encodes alike.
  EXPECT_EQ(std::vector<double>(first_applied[0].begin(), first_applied[0].begin() + 700),
            std::vector<double>(first_applied[0].end() - 700, first_applied[0].end()));
}

TEST(FoldEvidenceColumnsTest, UnseenKeysGiveTheNeutralValues) {
  OrvaneModel m;
  m.task = "binary";
  m.cfe_tuples = {{0}, {0, 1}};
  m.cfe_tables.resize(2);
  // The key comes from the same hash function that is applied to rows, here for the row 1, 1 and
  // the column set {0}. The entry says that the key had 10 training rows; the last check of this
  // test reads that count back.
  m.cfe_tables[0][static_cast<int64_t>(hash_row_tuples(
      std::vector<double>{1.0, 1.0}, 1, 2, std::vector<uint64_t>{0})[0])] = {10.0, {7.0}};
  m.cfe_prior = {0.25};
  m.cfe_n_out = 1;
  m.cfe_counter = true;
  m.cfe_dual_prior = true;
  // The residual tables exist for both tuples but are empty, so each tuple still gets a column and
  // the aggregate falls back to the prior of 0.125.
  m.cfe_resid_tables.resize(2);
  m.cfe_resid_prior = 0.125;
  // Row 0 has keys unseen everywhere, row 1 a NaN in the pair.
  const std::vector<double> x = {5.0, 5.0, 5.0, kNaN};
  const auto cols = apply_fold_evidence(m, x, 2, 2);
  // E, D, C per tuple, mean, single mean and maximum, pair mean and maximum.
  ASSERT_EQ(cols.size(), 11u);
  // The logit of the prior 0.25, ln(1/3), about -1.10. Without any evidence the means fall back to
  // this value, while the maxima and the columns of each tuple fall back to 0.
  const double base = std::log(0.25 / 0.75);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(cols[c][r], 0.0) << c;
    EXPECT_EQ(cols[6][r], base);
    EXPECT_EQ(cols[7][r], base);
    EXPECT_EQ(cols[8][r], 0.0);
    EXPECT_EQ(cols[9][r], base);
    EXPECT_EQ(cols[10][r], 0.0);
  }
  const auto resid = apply_fold_evidence_residuals(m, x, 2, 2);
  ASSERT_EQ(resid.size(), 3u);
  EXPECT_EQ(resid[2], (std::vector<double>{0.125, 0.125}));
  // A seen key: C is ln(1 + n) of the full count.
  const auto seen = apply_fold_evidence(m, std::vector<double>{1.0, 1.0}, 1, 2);
  // The stored count of 10 gives ln(1 + 10). The index is 2 because E and D of the first tuple
  // come before its C.
  EXPECT_DOUBLE_EQ(seen[2][0], std::log(11.0));
}

TEST(FoldEvidenceColumnsTest, ResidualAggregateDividesByTheTupleCount) {
  OrvaneModel m;
  m.cfe_tuples = {{0}, {1}};
  m.cfe_smooth = 1.0;
  m.cfe_resid_prior = 0.5;
  const std::vector<double> x = {2.0, 3.0};
  m.cfe_resid_tables.resize(2);
  const int64_t k0 = static_cast<int64_t>(hash_row_tuples(x, 1, 2, std::vector<uint64_t>{0})[0]);
  const int64_t k1 = static_cast<int64_t>(hash_row_tuples(x, 1, 2, std::vector<uint64_t>{1})[0]);
  m.cfe_resid_tables[0][k0] = {4.0, {3.0}};
  m.cfe_resid_tables[1][k1] = {2.0, {-1.0}};
  const auto cols = apply_fold_evidence_residuals(m, x, 1, 2);
  ASSERT_EQ(cols.size(), 3u);
  // Each value is the smoothed mean minus the prior, shrunk by n / (1.32 + n). For the first tuple
  // the mean is (0.5 + 3) / (1 + 4) = 0.7, the difference 0.2 and the factor 4 / 5.32, which gives
  // about 0.150. The second gives about 0.602 * -0.667 = -0.402.
  const double v0 = 4.0 / (1.32 + 4.0) * ((0.5 + 3.0) / 5.0 - 0.5);
  const double v1 = 2.0 / (1.32 + 2.0) * ((0.5 - 1.0) / 3.0 - 0.5);
  EXPECT_DOUBLE_EQ(cols[0][0], v0);
  EXPECT_DOUBLE_EQ(cols[1][0], v1);
  // The sum is divided by the tuple count raised to 0.723, not by the count itself: 2 to that
  // power is about 1.65, so the aggregate is 0.5 - 0.251 / 1.65, about 0.348.
  EXPECT_DOUBLE_EQ(cols[2][0], 0.5 + (v0 + v1) / std::pow(2.0, 0.723));
  // Only the first table: one tuple column, the aggregate still divides by both tuples.
  m.cfe_resid_tables.pop_back();
  const auto one = apply_fold_evidence_residuals(m, x, 1, 2);
  ASSERT_EQ(one.size(), 2u);
  // With the second table gone v1 drops out of the sum, but the divisor stays at about 1.65
  // because cfe_tuples still has two entries: 0.5 + 0.150 / 1.65 is about 0.591.
  EXPECT_DOUBLE_EQ(one[1][0], 0.5 + v0 / std::pow(2.0, 0.723));
}

TEST(OrderedCtrFitTest, ColumnsOfEachTask) {
  struct Case {
    std::string task;
    std::vector<uint32_t> levels;
  };
  const Case cases[] = {
      {"regression", {6, 5, 4}}, {"binary", {6, 5, 4}}, {"binary", {6, 5}}, {"multiclass", {6, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task + " with " + std::to_string(c.levels.size()) + " columns");
    const CatData d = cat_data(500, c.levels, c.task, 21);
    OrvaneModel m = model_for(d, c.task);
    m.ordered_ctr = true;
    m.ordered_ctr_permutations = 2;
    const auto cols = fit_ordered_ctr(m, task_of(m.task), {d.x, d.y, d.n_rows, d.n_cols});
    const std::size_t n = m.ordered_ctr_features.size();
    ASSERT_GT(n, 0u);
    const std::size_t pairs = m.ordered_ctr_pair_features.size();
    const std::size_t triples = m.ordered_ctr_triple_features.size();
    // A single entry has two columns, value and log count; a pair or triple has a third, its
    // residual against the single values. With 3 singles, 2 pairs and 1 triple that is 6 + 6 + 3 =
    // 15.
    EXPECT_EQ(cols.size(), 2 * n + 3 * pairs + 3 * triples);
    EXPECT_EQ(ordered_ctr_column_count(m), cols.size());
    if (c.task == "multiclass") {
      // Under multiclass the entries come in groups of three, one per class, and no combinations
      // are formed. The prior is one over the number of classes.
      EXPECT_EQ(n % 3, 0u);
      EXPECT_EQ(pairs + triples, 0u);
      EXPECT_DOUBLE_EQ(m.ordered_ctr_prior, 1.0 / 3.0);
    }
    if (c.task != "binary" || c.levels.size() < 3) {
      EXPECT_EQ(triples, 0u);
    }
    if (c.task == "binary" && c.levels.size() == 2) {
      // Two categorical columns can form only one pair, and that pair may still be left out.
      EXPECT_LE(pairs, 1u);
    }
    EXPECT_EQ(apply_ordered_ctr(m, d.x, d.n_rows, d.n_cols).size(), cols.size());
    // A narrower matrix loses the entries of the columns it lacks.
    EXPECT_LT(apply_ordered_ctr(m, d.x, d.n_rows / d.n_cols, 1).size(), cols.size());
    // Refitting with the switch off leaves nothing.
    m.ordered_ctr = false;
    // The same model is fitted again with its old entries still in place. They must be cleared, or
    // later calls would append columns that this fit never produced.
    EXPECT_TRUE(fit_ordered_ctr(m, task_of(m.task), {d.x, d.y, d.n_rows, d.n_cols}).empty());
    EXPECT_TRUE(m.ordered_ctr_features.empty());
    EXPECT_TRUE(m.ordered_ctr_maps.empty());
    EXPECT_EQ(m.ordered_ctr_prior, 0.0);
  }
}

TEST(OrderedCtrColumnsTest, UnseenLevelsAndCombinations) {
  OrvaneModel m;
  // Two kinds of prior are set apart on purpose: 0.4 serves unseen pairs and the residuals, while
  // 0.3 and 0.6 below serve unseen levels of the two single entries.
  m.ordered_ctr_prior = 0.4;
  m.ordered_ctr_features = {0, 1};
  m.ordered_ctr_priors = {0.3, 0.6};
  m.ordered_ctr_maps.resize(2);
  m.ordered_ctr_count_maps.resize(2);
  m.ordered_ctr_maps[0][2] = 0.9;
  m.ordered_ctr_count_maps[0][2] = 1.5;
  m.ordered_ctr_pair_features = {{0, 1}};
  m.ordered_ctr_pair_maps.resize(1);
  // The pair map without a count map: log counts default to 0.0.
  m.ordered_ctr_pair_maps[0][pair_key(2.0, 7.0)] = 0.2;
  // Row 0 must find the pair key built from 2.0 and 7.0 although it holds 2.9, so pair lookups
  // truncate as the single ones do.
  const std::vector<double> x = {2.9, 7.0, 5.0, 5.0};
  const auto cols = apply_ordered_ctr(m, x, 2, 2);
  // Two singles with two columns each come first, at 0 to 3, then the pair's value, log count and
  // residual at 4 to 6.
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(cols[0], (std::vector<double>{0.9, 0.3}));  // seen (2.9 truncates to 2), unseen
  EXPECT_EQ(cols[1], (std::vector<double>{1.5, 0.0}));
  EXPECT_EQ(cols[2], (std::vector<double>{0.6, 0.6}));  // no entry: the entry prior
  EXPECT_EQ(cols[4], (std::vector<double>{0.2, 0.4}));
  EXPECT_EQ(cols[5], (std::vector<double>{0.0, 0.0}));
  // Residuals subtract the single values, prior0 for levels without entry.
  EXPECT_DOUBLE_EQ(cols[6][0], 0.2 - (0.9 + 0.4) / 2.0);
  // Neither level of row 1 has an entry, so both single values count as 0.4 and the residual is 0.
  // The entry priors 0.3 and 0.6 shown in cols[0] and cols[2] do not enter here.
  EXPECT_DOUBLE_EQ(cols[6][1], 0.4 - (0.4 + 0.4) / 2.0);
  EXPECT_TRUE(apply_ordered_ctr(OrvaneModel{}, x, 2, 2).empty());
}

// A binned matrix of one categorical column with `levels` levels (plus a missing row).
BinnedData one_categorical_column(uint32_t levels) {
  std::vector<double> x;
  // Every level occurs twice, so 64 levels give 128 rows and the missing row makes 129.
  for (uint32_t r = 0; r < 2 * levels; ++r) x.push_back(static_cast<double>(r % levels));
  x.push_back(kNaN);
  const std::vector<uint8_t> flags = {1};
  BinnedData b = build_binned_codes(x, x.size(), 1, 256, flags, 1024);
  add_lookup_layer(b);
  return b;
}

TEST(DemotionTest, ColumnsWithMoreLevelsThanTheLimitLoseTheirBins) {
  struct Case {
    uint32_t levels;
    bool demoted;
  };
  // The limit itself counts as too many: with 64 set below, a column of exactly 64 levels is
  // demoted and one of 63 keeps its bins.
  const Case cases[] = {{300, true}, {64, true}, {63, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    BinnedData b = one_categorical_column(c.levels);
    // Demotion changes the matrix in place, so the state to compare with has to be copied first.
    const BinnedData before = clone_binned_data(b);
    OrvaneModel m;
    m.cat_features = {true};
    m.cfe_demote_min_card = 64;
    m.cfe_tuples = {{0}};
    EXPECT_EQ(demote_raw_categorical_columns(m, b, 1), c.demoted ? 1u : 0u);
    if (!c.demoted) {
      EXPECT_EQ(b.bin_indices, before.bin_indices);
      continue;
    }
    // All present levels fall into code 0 while missing rows keep their own code, so the column
    // can still tell missing from present but no longer one level from another.
    for (uint16_t code : b.bin_indices) EXPECT_TRUE(code == 0 || code == kMissingBin);
    EXPECT_EQ(b.bin_indices.back(), kMissingBin);
    for (uint16_t code : b.non_missing_bin_values) EXPECT_EQ(code, 0);
    EXPECT_EQ(b.bin_edges[0], std::vector<double>{0.0});
    // Demotion merges codes without turning any row into a missing one, so the count of present
    // values must not move.
    EXPECT_EQ(b.feature_non_missing_count, before.feature_non_missing_count);
    // Without tuples, or switched off, nothing is demoted.
    BinnedData again = one_categorical_column(c.levels);
    // The raw column is given up only where fold evidence stands in for it, so a model without
    // tuples keeps it. This needs a new matrix, as b is already demoted.
    m.cfe_tuples.clear();
    EXPECT_EQ(demote_raw_categorical_columns(m, again, 1), 0u);
  }
}

TEST(ResidualEvidenceTest, GatesAndColumns) {
  struct Case {
    const char* name;
    std::size_t n_rows;
    std::string task;
    bool runs;
  };
  // 79 and 80 rows lie on either side of the smallest size for residual evidence. Poisson has
  // ample rows, so there the task alone prevents the run.
  const Case cases[] = {{"79 rows", 79, "regression", false},
                        {"80 rows", 80, "regression", true},
                        {"binary", 200, "binary", true},
                        {"poisson", 200, "poisson", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatData d = cat_data(c.n_rows, {5, 4}, c.task, 6);
    if (c.task == "poisson") {
      for (double& y : d.y) y = std::fabs(y);
    }
    OrvaneModel m = model_for(d, c.task);
    m.cfe_tuples = {{0}, {0, 1}};
    m.cfe_residual_rounds = 3;
    // A leftover value from an earlier fit; a case that does not run must reset it to 0 and not
    // keep 9.
    m.cfe_resid_prior = 9.0;
    const std::vector<uint8_t> flags = {1, 1, 0};
    const BinnedData b = build_binned_codes(d.x, d.n_rows, d.n_cols, 32, flags, 256);
    const auto cols =
        fit_fold_evidence_residuals(m, task_of(m.task), b, {d.x, d.y, d.n_rows, d.n_cols});
    // Two tuples give two columns, and the aggregate is the third.
    EXPECT_EQ(cols.size(), c.runs ? 3u : 0u);
    EXPECT_EQ(m.cfe_resid_tables.size(), c.runs ? 2u : 0u);
    if (!c.runs) {
      EXPECT_EQ(m.cfe_resid_prior, 0.0);
      continue;
    }
    // Ties the aggregate returned by the fit to its own tuple columns, with the same power of the
    // tuple count that the prediction side uses.
    for (std::size_t r = 0; r < d.n_rows; ++r) {
      EXPECT_DOUBLE_EQ(cols[2][r],
                       m.cfe_resid_prior + (cols[0][r] + cols[1][r]) / std::pow(2.0, 0.723));
    }
    EXPECT_EQ(apply_fold_evidence_residuals(m, d.x, d.n_rows, d.n_cols).size(), 3u);
  }
}

// The whole driver with every encoding, an evaluation set and the residual trees: one model at
// every thread count, and the evaluation rows binned as prediction bins them.
TEST(EncodingStepsTest, FitsAreTheSameAtEveryThreadCount) {
  for (const std::string task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    const CatData d = cat_data(900, {9, 6, 5, 80}, task, 12);
    testing_util::expect_same_on_thread_counts([&](ThreadPool& pool) {
      OrvaneModel m = model_for(d, task);
      m.max_depth = 4;
      m.ordered_ctr = true;
      m.cat_fold_evidence = true;
      m.cfe_residual_rounds = 2;
      // Column 3, drawn from 80 levels, is far above this limit, while columns 1 and 2 with at
      // most 6 and 5 levels stay below it.
      m.cfe_demote_min_card = 8;
      FitInputs in;
      in.x.assign(d.x.begin(), d.x.end());
      in.n_rows = d.n_rows;
      in.n_features = d.n_cols;
      in.y = d.y;
      in.n_rounds = 6;
      FitEvalSet& e = in.eval.emplace();
      // The evaluation set is the first 200 training rows, 200 * 5 = 1000 values of x, taken raw
      // so that the driver has to derive and bin them itself.
      e.eval_x.assign(d.x.begin(), d.x.begin() + 200 * d.n_cols);
      e.eval_y.assign(d.y.begin(), d.y.begin() + 200);
      e.n_eval = 200;
      EXPECT_TRUE(pool.install([&] { return fit_model(m, in); }).is_ok());
      // Proves that the encodings took part; otherwise equal records would say nothing about their
      // behaviour across thread counts.
      EXPECT_FALSE(m.ordered_ctr_features.empty());
      EXPECT_FALSE(m.cfe_resid_tables.empty());
      // The encodings append columns to the trained matrix, yet the width expected from callers
      // stays that of the raw rows.
      EXPECT_EQ(trained_raw_width(m), d.n_cols);
      // Column 3 (80 levels) is demoted.
      EXPECT_EQ(m.binned.value().bin_edges.at(3), std::vector<double>{0.0});
      return record_text(m);
    });
  }
}

}  // namespace
}  // namespace orvane
