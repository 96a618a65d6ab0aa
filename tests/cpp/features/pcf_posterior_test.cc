/*
 * Checks the per-key class posteriors built from fit rows. Labels are counted per key in a
 * ClassCountTable, and each output row then holds n_classes smoothed probabilities, ln(1 + N), the
 * confidence N / (N + alpha) and the entropy drop from prior to posterior, where N is the key's
 * fit count. The out-of-fold variant encodes each fit row from the rows outside its own fold, and
 * encodes the apply keys from the whole fit set. Expected values are literals, the same formulas
 * written out, or a slower recount, and they are compared exactly, so reordering the
 * floating-point operations can break these tests.
 */
#include "features/pcf_posterior.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Borrows the vector, which must outlive the view. The last field marks the layout as contiguous;
// scattered sets it to false to provoke the layout error.
KeyVectorView view(const std::vector<int64_t>& v) { return {v.data(), v.size(), true}; }

// A vector that the caller holds in some other layout.
KeyVectorView scattered(std::size_t size) { return {nullptr, size, false}; }

// Rows compared bit for bit, NaN equal to NaN.
void expect_rows(const PcfMatrix& m, const std::vector<std::vector<double>>& rows) {
  // The shape is checked before any indexing. A failed ASSERT leaves just this helper, so the
  // calling test carries on. With no expected rows the loop never runs and n_cols goes unchecked
  // here.
  ASSERT_EQ(m.n_rows, rows.size());
  ASSERT_EQ(m.values.size(), m.n_rows * m.n_cols);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(m.n_cols, rows[r].size());
    for (std::size_t c = 0; c < m.n_cols; ++c) {
      const double got = m.values[r * m.n_cols + c];
      // NaN compares unequal to itself, so EXPECT_EQ would reject a correct NaN; it needs its own
      // branch.
      if (std::isnan(rows[r][c])) {
        EXPECT_TRUE(std::isnan(got)) << "row " << r << " column " << c;
      } else {
        EXPECT_EQ(got, rows[r][c]) << "row " << r << " column " << c;
      }
    }
  }
}

// One fit and apply run. Each entry of rows lists the class probabilities first, then log count,
// confidence and information gain.
struct ApplyCase {
  const char* name;
  std::vector<int64_t> keys_fit, y_fit, keys_apply;
  uint64_t n_classes;
  double alpha;
  std::vector<double> prior;
  std::vector<std::vector<double>> rows;
};

TEST(PcfPosteriorApplyTest, KnownRows) {
  // In the first case key 7 has class counts 2 and 1. With alpha 1 and prior 0.5 the probabilities
  // are (2 + 0.5) / 4 = 0.625 and (1 + 0.5) / 4 = 0.375, the log count is ln 4 and the confidence
  // 3 / 4. Key 5 was not seen in the fit rows, so it gets the prior and three zeros.
  const ApplyCase cases[] = {
      {"seen and unseen keys",
       {7, 7, 7},
       {0, 0, 1},
       {7, 5},
       2,
       1.0,
       {0.5, 0.5},
       {{0.625, 0.375, 1.3862943611198906, 0.75, 0.03158394240196316}, {0.5, 0.5, 0.0, 0.0, 0.0}}},
      // No smoothing: plain frequencies; the stored 0 is not clamped, its entropy term is.
      {"alpha 0",
       {3, 3},
       {0, 0},
       {3},
       2,
       0.0,
       {0.5, 0.5},
       {{1.0, 0.0, 1.0986122886681096, 1.0, 0.6931471805599108}}},
      // The information gain can be negative.
      {"three classes",
       {1},
       {0},
       {1},
       3,
       2.0,
       {0.2, 0.3, 0.5},
       {{0.4666666666666666, 0.19999999999999998, 0.3333333333333333, 0.6931471805599453,
         0.3333333333333333, -0.014104022266834715}}},
      {"empty fit set",
       {},
       {},
       {4, -4},
       2,
       1.0,
       {0.3, 0.7},
       {{0.3, 0.7, 0.0, 0.0, 0.0}, {0.3, 0.7, 0.0, 0.0, 0.0}}},
      {"empty apply set", {1, 2}, {0, 1}, {}, 2, 1.0, {0.5, 0.5}, {}},
      // Where alpha + N is 0 the posteriors are infinite (clamped for the entropy) and the
      // confidence is 0.
      {"negative alpha",
       {9},
       {1},
       {9},
       2,
       -1.0,
       {0.5, 0.5},
       {{-kInf, kInf, std::log1p(1.0), 0.0,
         (-(0.5 * std::log(0.5)) + -(0.5 * std::log(0.5))) -
             (-(1e-15 * std::log(1e-15)) + -(1.0 * std::log(1.0)))}}},
      // A NaN prior value: that posterior is NaN, every gain is NaN, unseen rows copy it.
      {"NaN prior",
       {2},
       {1},
       {2, 3},
       2,
       1.0,
       {kNaN, 0.5},
       {{kNaN, 0.75, std::log1p(1.0), 0.5, kNaN}, {kNaN, 0.5, 0.0, 0.0, kNaN}}},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PcfMatrix> m = pcf_posterior_apply(view(c.keys_fit), view(c.y_fit), view(c.keys_apply),
                                              c.n_classes, c.prior, c.alpha);
    ASSERT_TRUE(m.is_ok()) << m.status().message();
    // Checked apart from the rows, because the empty apply set has no row that could show the
    // width.
    EXPECT_EQ(m->n_cols, c.n_classes + 3);
    expect_rows(*m, c.rows);
  }
}

TEST(PcfPosteriorApplyTest, UnvalidatedPriorIsUsedAsGiven) {
  // Values above 1 and below 0 enter the posterior unchanged; the entropies clamp them.
  const std::vector<int64_t> keys = {1}, labels = {0};
  const std::vector<double> prior = {2.0, -1.0};
  Result<PcfMatrix> m = pcf_posterior_apply(view(keys), view(labels), view(keys), 2, prior, 1.0);
  ASSERT_TRUE(m.is_ok());
  // The entropy clamps its inputs to between 1e-15 and 1, so 2.0 enters as 1 and -1.0 as 1e-15.
  // The terms are written in class order to match the computed sum exactly.
  const double h_prior = -(1.0 * std::log(1.0)) + -(1e-15 * std::log(1e-15));
  EXPECT_EQ(pcf_prior_entropy(prior), h_prior);
  const double p0 = (1.0 + 2.0) / 2.0, p1 = (0.0 - 1.0) / 2.0;
  // The posteriors 1.5 and -0.5 clamp to the same pair, 1 and 1e-15, so the expected gain is
  // exactly 0 although the probabilities moved.
  const double h_post = -(1.0 * std::log(1.0)) + -(1e-15 * std::log(1e-15));
  expect_rows(*m, {{p0, p1, std::log1p(1.0), 0.5, h_prior - h_post}});
  EXPECT_EQ(p0, 1.5);
}

TEST(PcfPosteriorApplyTest, ErrorsInTheirOrder) {
  const std::vector<int64_t> three = {1, 2, 3}, two = {1, 2}, labels = {0, 3};
  const std::vector<double> prior2 = {0.5, 0.5}, prior3 = {0.2, 0.3, 0.5};
  struct Case {
    KeyVectorView keys_fit, y_fit, keys_apply;
    uint64_t n_classes;
    std::vector<double> prior;
    ErrorKind kind;
    std::string message;
  };
  const std::string contiguity = "The given array is not contiguous or is misaligned.";
  // The cases fix the order of the checks: class count, prior length, layout of the two fit
  // vectors, their lengths, layout of keys_apply, and last the labels. The fifth case has both
  // unequal lengths and a scattered keys_apply and reports the lengths; once they agree, the sixth
  // reports the layout.
  const Case cases[] = {
      // n_classes 0 comes before everything, lengths and layouts included.
      {view(three),
       view(two),
       scattered(2),
       0,
       {},
       ErrorKind::kValue,
       "n_classes must be positive"},
      {view(three), view(two), scattered(2), 3, prior2, ErrorKind::kValue,
       "global_prior length must equal n_classes"},
      {scattered(3), view(two), view(two), 2, prior2, ErrorKind::kType, contiguity},
      {view(three), scattered(2), view(two), 2, prior2, ErrorKind::kType, contiguity},
      {view(three), view(two), scattered(2), 2, prior2, ErrorKind::kValue,
       "keys_fit and y_fit must have the same length"},
      {view(two), view(two), scattered(2), 2, prior2, ErrorKind::kType, contiguity},
      {view(two), view(labels), view(two), 3, prior3, ErrorKind::kValue, "label 3 outside [0, 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result<PcfMatrix> m =
        pcf_posterior_apply(c.keys_fit, c.y_fit, c.keys_apply, c.n_classes, c.prior, 1.0);
    ASSERT_FALSE(m.is_ok());
    EXPECT_EQ(m.status().kind(), c.kind);
    EXPECT_EQ(m.status().message(), c.message);
  }
}

TEST(PcfPosteriorApplyTest, TheFirstBadLabelIsReported) {
  const std::vector<int64_t> keys = {1, 1, 1, 1};
  struct Case {
    std::vector<int64_t> labels;
    const char* message;
  };
  // The first bad label in row order is the one named, not the smallest or largest: in the first
  // case -1 comes before 5. The lowest int64_t has no positive counterpart, so its text must be
  // produced without negating it.
  const Case cases[] = {
      {{0, 1, -1, 5}, "label -1 outside [0, 2)"},
      {{0, 7, -1, 5}, "label 7 outside [0, 2)"},
      {{0, 1, 1, std::numeric_limits<int64_t>::min()}, "label -9223372036854775808 outside [0, 2)"},
  };
  for (const Case& c : cases) {
    Result<ClassCountTable> table = pcf_count_classes_by_key(keys, c.labels, 2);
    ASSERT_FALSE(table.is_ok());
    EXPECT_EQ(table.status().message(), c.message);
  }
}

TEST(PcfPosteriorApplyTest, CountsPerKeyAndClass) {
  // Key 5 owns rows 0, 2 and 3 with labels 2, 2 and 1, giving counts 0, 1, 2. Key -5 owns rows 1
  // and 4 with labels 0 and 2.
  const std::vector<int64_t> keys = {5, -5, 5, 5, -5}, labels = {2, 0, 2, 1, 2};
  Result<ClassCountTable> table = pcf_count_classes_by_key(keys, labels, 3);
  ASSERT_TRUE(table.is_ok());
  ASSERT_EQ(table->size(), 2u);
  // Receives the result of a successful find and is reused for the second key; the total is kept
  // apart from the per-class counts.
  KeyClassCounts seen;
  ASSERT_TRUE(table->find(5, seen));
  EXPECT_EQ(std::vector<double>(seen.counts.begin(), seen.counts.end()),
            (std::vector<double>{0.0, 1.0, 2.0}));
  EXPECT_EQ(seen.total, 3.0);
  ASSERT_TRUE(table->find(-5, seen));
  EXPECT_EQ(std::vector<double>(seen.counts.begin(), seen.counts.end()),
            (std::vector<double>{1.0, 0.0, 1.0}));
  EXPECT_EQ(seen.total, 2.0);
  EXPECT_FALSE(table->find(0, seen));
}

// The table against a plain map, through its growth and with keys that collide in the slots.
TEST(PcfPosteriorApplyTest, CountTableMatchesAPlainMap) {
  // Step 1 gives small neighbouring keys, 2^32 gives keys whose low 32 bits are all zero, and the
  // largest int64_t spreads them over both signs.
  for (const int64_t step : {int64_t{1}, int64_t{1} << 32, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(step);
    ClassCountTable table(4);
    std::map<int64_t, std::vector<double>> expected;
    for (int64_t i = 0; i < 5000; ++i) {
      // 1237 is prime and does not divide 7919, so the remainders visit each of 0 to 1236 once per
      // 1237 rows, and each step yields 1237 distinct keys. The product is taken unsigned because
      // it would overflow int64_t for the largest step.
      const int64_t key = static_cast<int64_t>(static_cast<uint64_t>((i * 7919) % 1237) *
                                               static_cast<uint64_t>(step));
      // A key returns after 1237 rows, and 1237 % 4 = 1, so its next row carries the next label
      // and its counts spread over the classes.
      const std::size_t label = static_cast<std::size_t>(i % 4);
      table.add(key, label);
      std::vector<double>& counts = expected[key];
      // Slots 0 to 3 hold the class counts and slot 4 the total. For a key met before, the size is
      // already 5 and the call changes nothing.
      counts.resize(5, 0.0);
      counts[label] += 1.0;
      counts[4] += 1.0;
    }
    ASSERT_EQ(table.size(), expected.size());
    for (const auto& [key, counts] : expected) {
      KeyClassCounts seen;
      ASSERT_TRUE(table.find(key, seen)) << key;
      std::vector<double> got(seen.counts.begin(), seen.counts.end());
      got.push_back(seen.total);
      EXPECT_EQ(got, counts) << key;
    }
    KeyClassCounts unseen;
    // None of the steps produces -1: the first two give no negative key, and the third gives -2,
    // -4 and so on for even remainders and large positive keys for odd ones.
    EXPECT_FALSE(table.find(-1, unseen));
  }
}

TEST(PcfPosteriorApplyTest, AnUnaddressableResultIsAMemoryError) {
  // A result row count times a column count beyond any allocation.
  const ClassCountTable table(2);
  const std::vector<double> prior = {0.5, 0.5};
  const std::vector<int64_t> one = {1};
  // The span claims 2^61 keys but has one behind it, so the call must fail before it walks the
  // keys. The result would need 2^61 * 5 * 8 bytes, beyond a 64-bit size.
  const std::span<const int64_t> huge(one.data(), std::size_t{1} << 61);
  Result<PcfMatrix> m = pcf_posterior_rows(huge, table, 2, prior, 1.0, 0.0);
  ASSERT_FALSE(m.is_ok());
  EXPECT_EQ(m.status().kind(), ErrorKind::kMemory);
}

// An empty entry in oof_rows, or an empty apply_rows, means that those rows are not compared with
// literals, not that they are expected to be empty.
struct OofCase {
  const char* name;
  std::vector<int64_t> keys_fit, y_fit, fold_ids, keys_apply;
  std::vector<std::vector<double>> oof_rows, apply_rows;
};

TEST(PcfPosteriorOofTest, KnownRows) {
  // The row of a key with no fit row to learn from. It differs from zeros, the row of a fit row
  // that belongs to no fold, in that it still carries the prior.
  const std::vector<double> prior_row = {0.5, 0.5, 0.0, 0.0, 0.0};
  const std::vector<double> zeros(5, 0.0);
  const std::vector<double> key7_from_2_1 = {0.625, 0.375, 1.3862943611198906, 0.75,
                                             0.03158394240196316};
  // Class counts 0 and 2 with alpha 1: (0 + 0.5) / 3, (2 + 0.5) / 3, ln 3 and 2 / 3.
  const std::vector<double> key7_from_0_2 = {0.16666666666666666, 0.8333333333333334,
                                             1.0986122886681096, 0.6666666666666666,
                                             0.24258597169364066};
  // In the first case the rows in fold 0 learn from rows 2 and 3, both of class 1, so their counts
  // are 0 and 2. Row 3 has fold -1: its own output is zeros, yet it still counts for the others
  // and for the apply rows. Row 4 is the sole row of key 9, so outside its fold nothing is left
  // and it falls back to the prior.
  const OofCase cases[] = {
      {"mixed folds",
       {7, 7, 7, 7, 9},
       {0, 0, 1, 1, 0},
       {0, 0, 1, -1, 1},
       {7, 5},
       {key7_from_0_2, key7_from_0_2, key7_from_2_1, zeros, prior_row},
       {{0.5, 0.5, 1.6094379124341003, 0.8, 0.0}, prior_row}},
      // Fold ids are labels only: sparse, unsorted values act like small ones.
      {"sparse fold ids",
       {7, 7, 7},
       {0, 0, 1},
       {5, 1000000, 5},
       {},
       {{0.75, 0.25, std::log1p(1.0), 0.5,
         (-(0.5 * std::log(0.5)) + -(0.5 * std::log(0.5))) -
             (-(0.75 * std::log(0.75)) + -(0.25 * std::log(0.25)))},
        {},
        {}},
       {}},
      {"one fold", {1, 2, 1}, {0, 1, 1}, {3, 3, 3}, {}, {prior_row, prior_row, prior_row}, {}},
      {"no folds", {1, 2, 1}, {0, 1, 1}, {-1, -2, -1}, {1}, {zeros, zeros, zeros}, {}},
      {"empty fit set", {}, {}, {}, {4}, {}, {prior_row}},
  };
  const std::vector<double> prior = {0.5, 0.5};
  for (const OofCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PcfOofMatrices> m = pcf_posterior_oof(view(c.keys_fit), view(c.y_fit), view(c.fold_ids),
                                                 view(c.keys_apply), 2, prior, 1.0);
    ASSERT_TRUE(m.is_ok()) << m.status().message();
    // The apply rows are those of the plain encoding, whatever the folds.
    Result<PcfMatrix> plain =
        pcf_posterior_apply(view(c.keys_fit), view(c.y_fit), view(c.keys_apply), 2, prior, 1.0);
    ASSERT_TRUE(plain.is_ok());
    // Exact equality, since folds must not influence the apply rows; both calls see the same full
    // fit set.
    EXPECT_EQ(m->apply.values, plain->values);
    EXPECT_EQ(m->apply.n_rows, c.keys_apply.size());
    if (!c.apply_rows.empty()) expect_rows(m->apply, c.apply_rows);
    EXPECT_EQ(m->out_of_fold.n_cols, 5u);
    ASSERT_EQ(m->out_of_fold.n_rows, c.keys_fit.size());
    for (std::size_t r = 0; r < c.oof_rows.size(); ++r) {
      if (c.oof_rows[r].empty()) continue;
      SCOPED_TRACE(r);
      // Copies one row of five values into a 1 x 5 matrix so that expect_rows can compare it
      // alone.
      PcfMatrix row{
          1, 5, {m->out_of_fold.values.begin() + r * 5, m->out_of_fold.values.begin() + r * 5 + 5}};
      expect_rows(row, {c.oof_rows[r]});
    }
  }
}

TEST(PcfPosteriorOofTest, SparseFoldIdsActLikeDenseOnes) {
  const std::vector<int64_t> keys = {7, 7, 7, 8, 8, 7}, labels = {0, 0, 1, 1, 0, 1};
  const std::vector<int64_t> sparse = {5, 1000000, 5, -3, 1000000, 5};
  // The same partition as sparse: 5 becomes 0, 1000000 becomes 1, and -3 becomes -1, as any
  // negative id means no fold. The results must be identical, not merely close.
  const std::vector<int64_t> dense = {0, 1, 0, -1, 1, 0};
  const std::vector<double> prior = {0.4, 0.6};
  Result<PcfOofMatrices> a =
      pcf_posterior_oof(view(keys), view(labels), view(sparse), view(keys), 2, prior, 0.5);
  Result<PcfOofMatrices> b =
      pcf_posterior_oof(view(keys), view(labels), view(dense), view(keys), 2, prior, 0.5);
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  EXPECT_EQ(a->out_of_fold.values, b->out_of_fold.values);
  EXPECT_EQ(a->apply.values, b->apply.values);
}

TEST(PcfPosteriorOofTest, ErrorsInTheirOrder) {
  const std::vector<int64_t> three = {1, 2, 3}, two = {1, 2}, labels = {0, 2, 0};
  const std::vector<int64_t> negative_folds = {0, -1, 0};
  const std::vector<double> prior = {0.5, 0.5};
  struct Case {
    KeyVectorView keys_fit, y_fit, fold_ids, keys_apply;
    uint64_t n_classes;
    std::vector<double> prior;
    ErrorKind kind;
    std::string message;
  };
  const std::string contiguity = "The given array is not contiguous or is misaligned.";
  const std::string lengths = "keys_fit, y_fit, and fold_ids must have the same length";
  // Here all four layouts come before the lengths, unlike pcf_posterior_apply, which looks at the
  // layout of keys_apply after comparing the lengths. In the last case the bad label sits on the
  // row with fold -1, whose label is still counted for the apply rows.
  const Case cases[] = {
      {view(three),
       view(two),
       scattered(1),
       scattered(1),
       0,
       {},
       ErrorKind::kValue,
       "n_classes must be positive"},
      {view(three), view(two), scattered(1), scattered(1), 1, prior, ErrorKind::kValue,
       "global_prior length must equal n_classes"},
      // Every layout is checked before the lengths.
      {scattered(3), view(two), view(three), view(two), 2, prior, ErrorKind::kType, contiguity},
      {view(three), scattered(2), view(three), view(two), 2, prior, ErrorKind::kType, contiguity},
      {view(three), view(two), scattered(3), view(two), 2, prior, ErrorKind::kType, contiguity},
      {view(three), view(two), view(three), scattered(2), 2, prior, ErrorKind::kType, contiguity},
      {view(three), view(three), view(two), view(two), 2, prior, ErrorKind::kValue, lengths},
      {view(three), view(two), view(three), view(two), 2, prior, ErrorKind::kValue, lengths},
      // A bad label fails even on a row that belongs to no fold.
      {view(three), view(labels), view(negative_folds), view(two), 2, prior, ErrorKind::kValue,
       "label 2 outside [0, 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result<PcfOofMatrices> m =
        pcf_posterior_oof(c.keys_fit, c.y_fit, c.fold_ids, c.keys_apply, c.n_classes, c.prior, 1.0);
    ASSERT_FALSE(m.is_ok());
    EXPECT_EQ(m.status().kind(), c.kind);
    EXPECT_EQ(m.status().message(), c.message);
  }
}

// The out-of-fold rows against a direct recount: for every row, the plain encoding of its key
// from the fit rows outside its fold.
TEST(PcfPosteriorOofTest, EachRowMatchesAPlainEncodingWithoutItsFold) {
  std::vector<int64_t> keys, labels, folds;
  uint64_t state = 12345;
  for (int i = 0; i < 300; ++i) {
    // The unsigned state wraps by definition and starts from a fixed value, so each run tests the
    // same 300 rows. The draws below use higher bits because the low bits of such a generator
    // repeat after short periods.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keys fall in -6 to 6 and labels in 0 to 2, so keys repeat often and both signs occur.
    keys.push_back(static_cast<int64_t>((state >> 33) % 13) - 6);
    labels.push_back(static_cast<int64_t>((state >> 20) % 3));
    folds.push_back(static_cast<int64_t>((state >> 40) % 5) - 1);  // -1 .. 3
  }
  const std::vector<double> prior = {0.2, 0.5, 0.3};
  const double alpha = 2.5;
  Result<PcfOofMatrices> m =
      pcf_posterior_oof(view(keys), view(labels), view(folds), view(keys), 3, prior, alpha);
  ASSERT_TRUE(m.is_ok());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    // Each row is 6 wide: three class probabilities plus log count, confidence and gain.
    const double* got = m->out_of_fold.values.data() + i * 6;
    // A row without a fold has no out-of-fold encoding and must hold zeros, not the prior.
    if (folds[i] < 0) {
      for (int c = 0; c < 6; ++c) EXPECT_EQ(got[c], 0.0);
      continue;
    }
    std::vector<int64_t> other_keys, other_labels;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      // Rows with fold -1 differ from any real fold, so they pass this test and join the recount.
      // Skipping them would not match what pcf_posterior_oof counts.
      if (folds[j] != folds[i]) {
        other_keys.push_back(keys[j]);
        other_labels.push_back(labels[j]);
      }
    }
    const std::vector<int64_t> key = {keys[i]};
    Result<PcfMatrix> plain =
        pcf_posterior_apply(view(other_keys), view(other_labels), view(key), 3, prior, alpha);
    ASSERT_TRUE(plain.is_ok());
    // Column 4 is the confidence N / (N + 2.5), which is 0 exactly when N is 0. The flag changes
    // just the failure message, not what is compared.
    const bool unseen = plain->values[4] == 0.0;  // no fit count outside the fold
    for (int c = 0; c < 6; ++c) {
      // The unseen-key gain is h - h (0 for a finite prior), the same number.
      EXPECT_EQ(got[c], plain->values[c]) << "column " << c << (unseen ? " (unseen)" : "");
    }
  }
}

}  // namespace
}  // namespace orvane
