/*
 * Checks how pairs of features are chosen and turned into extra model columns. The first tests
 * call the separate steps on small inputs: budget, sort, choice between two ranked lists, option
 * gates, product screening and correlation. The later ones go through fit_pairs, which bins
 * generated rows, runs add_interaction_columns inside a thread pool and returns the changed model
 * and matrix, so the pairs stored in the model can be compared with the columns appended after the
 * raw ones. Generated data come from fixed seeds, so a failure repeats.
 */
#include "model/interaction_pairs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "features/interaction_columns.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Pairs = std::vector<std::array<uint64_t, 2>>;

TEST(InteractionPairsTest, BudgetZeroMeansTen) {
  EXPECT_EQ(interaction_pair_budget(0), 10u);
  EXPECT_EQ(interaction_pair_budget(1), 1u);
  EXPECT_EQ(interaction_pair_budget(20), 20u);
}

// The three pairs scored 1.0 tie and come out as (0, 2), (0, 3), (2, 3), by first and then second
// index. NaN has no order under <, so it needs its own rule: both NaN pairs follow the lowest
// number, again by index.
TEST(InteractionPairsTest, SortIsByScoreThenIndicesWithNaNLast) {
  std::vector<ScoredFeaturePair> pairs = {
      {2, 3, 1.0}, {0, 4, kNaN}, {1, 2, 5.0}, {0, 3, 1.0}, {0, 2, 1.0}, {0, 1, kNaN},
  };
  sort_scored_pairs(pairs);
  const Pairs order = {{1, 2}, {0, 2}, {0, 3}, {2, 3}, {0, 1}, {0, 4}};
  ASSERT_EQ(pairs.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(pairs[i].first, order[i][0]) << i;
    EXPECT_EQ(pairs[i].second, order[i][1]) << i;
  }
}

TEST(InteractionPairsTest, SelectionTakesHalfTheBudgetFromScreeningThenTreePairs) {
  const std::vector<ScoredFeaturePair> q = {{0, 1, 0.5}, {2, 3, 0.4}, {1, 3, 0.3}};
  const std::vector<ScoredFeaturePair> t = {{2, 3, 9.0}, {0, 2, 8.0}, {1, 2, 7.0}};
  struct Case {
    const char* name;
    bool with_q;
    uint64_t budget;
    Pairs chosen;
  };
  // With budget 4 the screening gives (0, 1) and (2, 3); the tree list then skips its own (2, 3)
  // without spending budget on it and adds (0, 2) and (1, 2). A budget of 1 still goes to the
  // screening, so its half is not rounded down to zero. With budget 10 both lists run out at five
  // distinct pairs. An empty screening list leaves the whole budget to the trees.
  const Case cases[] = {
      {"one pair from the screening", true, 1, {{0, 1}}},
      {"one pair from the trees", false, 1, {{2, 3}}},
      // k1 = 2 from q, then the tree pairs not chosen yet.
      {"four", true, 4, {{0, 1}, {2, 3}, {0, 2}, {1, 2}}},
      {"ten", true, 10, {{0, 1}, {2, 3}, {1, 3}, {0, 2}, {1, 2}}},
      {"nothing to choose from", false, 10, {{2, 3}, {0, 2}, {1, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_numeric_pairs(c.with_q ? std::span(q) : std::span<const ScoredFeaturePair>(),
                                   t, c.budget),
              c.chosen)
        << c.name;
  }
  EXPECT_TRUE(choose_numeric_pairs({}, {}, 5).empty());
}

TEST(InteractionPairsTest, GatesFollowTheOptionsTheFeaturesAndTheTask) {
  struct Case {
    const char* name;
    const char* task;
    std::vector<bool> cat;
    bool numeric_on, cat_on;
    bool wants_numeric, wants_cat;
  };
  // Numeric pairs need their option and two features that are not categorical; categorical pairs
  // need theirs, two categorical features and a classification task. A feature past the end of the
  // flags counts as numeric: one true flag over three features leaves two numeric ones, enough for
  // a pair.
  const Case cases[] = {
      {"three categorical, regression",
       "regression",
       {true, true, true},
       false,
       true,
       false,
       false},
      {"three categorical, poisson", "poisson", {true, true, true}, false, true, false, false},
      {"three categorical, binary", "binary", {true, true, true}, false, true, false, true},
      {"three categorical, multiclass", "multiclass", {true, true, true}, true, true, false, true},
      {"one categorical", "binary", {true, false, false}, true, true, true, false},
      {"one numeric", "regression", {true, true, false}, true, false, false, false},
      {"flags shorter than the features", "regression", {true}, true, false, true, false},
      {"options off", "binary", {true, true, false, false}, false, false, false, false},
  };
  for (const Case& c : cases) {
    OrvaneModel m;
    m.task = c.task;
    m.cat_features = c.cat;
    m.auto_interactions = c.numeric_on;
    m.auto_cat_interactions = c.cat_on;
    const uint64_t n_features = std::max<uint64_t>(c.cat.size(), 3);
    EXPECT_EQ(wants_numeric_pairs(m, n_features), c.wants_numeric) << c.name;
    EXPECT_EQ(wants_categorical_pairs(m, task_of(m.task), n_features), c.wants_cat) << c.name;
  }
}

// n rows of k uniform values in [-1, 1).
std::vector<double> uniform_rows(std::size_t n, std::size_t k, uint64_t seed) {
  Rng rng(seed);
  std::vector<double> x(n * k);
  for (double& v : x) v = 2.0 * rng.next_f64() - 1.0;
  return x;
}

TEST(InteractionPairsTest, ScreeningKeepsProductsThatCorrelateAlikeOnBothHalves) {
  const std::size_t n = 400, k = 3;
  const std::vector<double> x = uniform_rows(n, k, 5);
  // Pair (0, 1) drives the label on every row; pair (0, 2) with one sign on the even rows and
  // the other on the odd rows.
  std::vector<double> y(n);
  // The factor 2 makes (0, 2) the stronger pair within each half, so strength alone would rank it
  // first; the flipped sign is what has to rule it out.
  for (std::size_t r = 0; r < n; ++r) {
    const double sign = r % 2 == 0 ? 1.0 : -1.0;
    y[r] = x[r * k] * x[r * k + 1] + 2.0 * sign * x[r * k] * x[r * k + 2];
  }
  const std::vector<uint64_t> numeric = {0, 1, 2};
  const std::vector<ScoredFeaturePair> q = screen_product_pairs(x, y, n, k, numeric);
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q[0].first, 0u);
  EXPECT_EQ(q[0].second, 1u);
  for (const ScoredFeaturePair& p : q) {
    EXPECT_FALSE(p.first == 0 && p.second == 2) << "a pair whose halves disagree in sign";
    EXPECT_TRUE(std::isfinite(p.score) && p.score > 0.0);
  }
  // The same pair alone, its halves disagreeing: nothing passes.
  std::vector<double> y2(n);
  for (std::size_t r = 0; r < n; ++r) {
    y2[r] = (r % 2 == 0 ? 1.0 : -1.0) * x[r * k] * x[r * k + 2];
  }
  EXPECT_TRUE(screen_product_pairs(x, y2, n, k, numeric).empty());
}

// v is twice u, so eight pairs, just enough, give 1 up to rounding. The NaN at index 3 drops its
// pair, and the seven left return exactly 0 although they still lie on a line. A constant side has
// zero variance, so 0 replaces what would be 0 / 0.
TEST(InteractionPairsTest, CorrelationNeedsEightFinitePairsAndVariation) {
  std::vector<double> u = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<double> v = {2, 4, 6, 8, 10, 12, 14, 16};
  EXPECT_NEAR(finite_correlation(u, v), 1.0, 1e-12);
  std::vector<double> flat(8, 3.0);
  EXPECT_EQ(finite_correlation(flat, v), 0.0);  // constant: 0
  u[3] = kNaN;                                  // seven finite pairs left
  EXPECT_EQ(finite_correlation(u, v), 0.0);
}

// A fit's matrix of raw rows: x row-major, the binned matrix with B bins.
struct PairData {
  std::vector<double> x, y;
  std::size_t n = 0, k = 0;
  std::vector<bool> cat;
};

BinnedData bin_raw(const PairData& d, uint64_t bins) {
  // vector<bool> packs its flags into bits, so they are copied out to one byte each. An empty cat,
  // as in product_data, gives no flags.
  const std::vector<uint8_t> flags(d.cat.begin(), d.cat.end());
  return build_binned_data(d.x, d.n, d.k, bins, flags, 0);
}

PairData product_data() {
  PairData d;
  d.n = 600;
  d.k = 4;
  d.x = uniform_rows(d.n, d.k, 11);
  for (std::size_t r = 0; r < d.n; ++r) d.y.push_back(3.0 * d.x[r * 4] * d.x[r * 4 + 1]);
  // Index 7 is row 1, column 3 (1 * 4 + 3). The label reads columns 0 and 1 only, so y stays
  // finite.
  d.x[7] = kNaN;
  return d;
}

PairData categorical_data(std::size_t k) {
  PairData d;
  d.n = 800;
  d.k = k;
  Rng rng(23);
  for (std::size_t r = 0; r < d.n; ++r) {
    for (std::size_t f = 0; f < k; ++f) d.x.push_back(static_cast<double>(rng.next_u64() % 5));
    // The label needs both of the first two columns.
    const bool same = d.x[r * k] == d.x[r * k + 1];
    // Equal levels give 1, and about one row in ten is flipped. Whatever level one column holds,
    // the other matches it about one time in five, so neither column alone predicts the label.
    d.y.push_back(same != (rng.next_f64() < 0.1) ? 1.0 : 0.0);
  }
  // Row 3 loses its first column only after its label is set from the original level.
  d.x[3 * k] = kNaN;
  d.cat.assign(k, true);
  return d;
}

struct Fitted {
  OrvaneModel model;
  BinnedData binned;
};

using Configure = void (*)(OrvaneModel&);

Fitted fit_pairs(const PairData& d, Configure configure, std::size_t threads) {
  Fitted out;
  // Must run before the task is read from the model below. cat_features is set later and replaces
  // anything configure put there.
  configure(out.model);
  out.binned = bin_raw(d, 32);
  out.model.cat_features = d.cat;
  auto pool = testing_util::make_pool(threads);
  const InteractionInputs in{
      .x = d.x, .y = d.y, .task = task_of(out.model.task), .n_rounds = 10, .num_bins = 32};
  pool->install([&] { add_interaction_columns(out.model, out.binned, in); });
  return out;
}

TEST(InteractionPairsTest, ProductColumnsAreAppendedWithTheirEdgesKept) {
  const PairData d = product_data();
  const Fitted f = fit_pairs(
      d,
      [](OrvaneModel& m) {
        m.auto_interactions = true;
        m.max_interaction_features = 2;
      },
      1);
  const Pairs& pairs = f.model.numeric_interaction_pairs;
  ASSERT_FALSE(pairs.empty());
  EXPECT_LE(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::array<uint64_t, 2>{0, 1}));
  // Appended columns count as raw features too, so both totals grow. Pair i sits at column d.k +
  // i, the first product at column 4.
  EXPECT_EQ(f.binned.n_features, d.k + pairs.size());
  EXPECT_EQ(f.binned.n_raw_features, d.k + pairs.size());
  ASSERT_EQ(f.model.numeric_interaction_edges.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(f.model.numeric_interaction_edges[i], f.binned.bin_edges[d.k + i]);
    EXPECT_FALSE(is_categorical(f.binned, d.k + i));
  }
  // Row 1 holds the NaN of column 3 only, which no chosen pair of (0, 1) reads.
  EXPECT_NE(f.binned.bin_indices[d.k * d.n + 1], kMissingBin);
  EXPECT_TRUE(f.model.categorical_interaction_pairs.empty());
}

TEST(InteractionPairsTest, HashColumnsAreCategoricalWithTheirLevels) {
  for (const std::size_t k : {std::size_t{3}, std::size_t{12}}) {
    const PairData d = categorical_data(k);
    const Fitted f = fit_pairs(
        d,
        [](OrvaneModel& m) {
          m.task = "binary";
          m.auto_cat_interactions = true;
          m.max_interaction_features = 20;
        },
        1);
    const Pairs& pairs = f.model.categorical_interaction_pairs;
    ASSERT_FALSE(pairs.empty()) << k;
    // The options ask for 20 pairs, yet no more than 8 may come back. Three columns form only 3
    // pairs, so the limit is tested by k = 12, which has 66.
    EXPECT_LE(pairs.size(), 8u);
    EXPECT_TRUE(f.model.numeric_interaction_pairs.empty());
    EXPECT_EQ(f.binned.n_features, k + pairs.size());
    // The lookup layer keeps its extent.
    EXPECT_EQ(f.binned.cll_hash_bins.size(), k * d.n);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const std::size_t col = k + i;
      EXPECT_TRUE(is_categorical(f.binned, col));
      const std::vector<double>& levels = f.model.categorical_interaction_edges[i];
      EXPECT_EQ(levels, f.binned.bin_edges[col]);
      EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
      const std::vector<double> values = hash_column(d.x, d.n, k, pairs[i][0], pairs[i][1]);
      uint32_t present = 0;
      for (std::size_t r = 0; r < d.n; ++r) {
        // Codes are stored column by column, unlike the row-major x: with k = 3, row 3 of the
        // first hash column is at 3 * 800 + 3 = 2403.
        const uint16_t code = f.binned.bin_indices[col * d.n + r];
        if (std::isnan(values[r])) {
          EXPECT_EQ(code, kMissingBin);
          continue;
        }
        ++present;
        ASSERT_LT(code, levels.size());
        EXPECT_EQ(levels[code], values[r]);
      }
      // A pair whose hash is NaN on row 3 alone has 799 present values and must carry the missing
      // flag; one without NaN has 800 and must not.
      EXPECT_EQ(f.binned.feature_non_missing_count[col], present);
      EXPECT_EQ(f.binned.feature_has_missing[col] != 0, present < d.n);
    }
  }
}

TEST(InteractionPairsTest, ChoiceAndColumnsDoNotDependOnTheThreadCount) {
  const PairData numeric = product_data();
  const PairData cat = categorical_data(4);
  // Naming the type Configure turns both lambdas into the same function pointer type. As closures
  // they would give the two pairs in the loop below different types, and the braced list would not
  // compile.
  const Configure num_options = [](OrvaneModel& m) { m.auto_interactions = true; };
  const Configure cat_options = [](OrvaneModel& m) {
    m.task = "binary";
    m.auto_cat_interactions = true;
  };
  for (const auto& [d, options] :
       {std::pair{&numeric, num_options}, std::pair{&cat, cat_options}}) {
    // The comparisons are exact. A sum whose order of addition varied with the threads could
    // change the last bits of a score, and with them which pairs are chosen or their order.
    testing_util::expect_same_on_thread_counts(
        [&](std::size_t threads) { return fit_pairs(*d, options, threads); },
        [](const Fitted& one, const Fitted& other) {
          EXPECT_EQ(other.model.numeric_interaction_pairs, one.model.numeric_interaction_pairs);
          EXPECT_EQ(other.model.categorical_interaction_pairs,
                    one.model.categorical_interaction_pairs);
          EXPECT_EQ(other.binned.bin_indices, one.binned.bin_indices);
          EXPECT_EQ(other.binned.bin_edges, one.binned.bin_edges);
        });
  }
}

}  // namespace
}  // namespace orvane
