#include "features/vertical_prior.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "features/vertical_prior_fit.h"
#include "platform/thread_pool.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(VerticalPriorTest, MarginAddsTheEffectOfEachValuesBin) {
  VerticalPrior prior;
  prior.mean = 1.0;
  // Column 0: two edges, three finite bins and the missing one. Column 1 has a single effect
  // and takes no part. Column 2 has no edges list: every finite value is in bin 0. The second
  // prior has no effect for a missing value.
  prior.edges = {{0.0, 1.0}, {5.0}};
  prior.effects = {{0.1, 0.2, 0.3, 0.4}, {7.0}, {0.01, 0.02, 0.03}};
  VerticalPrior short_effects;
  short_effects.mean = -1.0;
  short_effects.edges = {{0.0}};
  short_effects.effects = {{0.5, 0.25}};
  // The expected sums are written in the function's order: from the mean, column by column.
  struct Case {
    const VerticalPrior* prior;
    std::vector<double> row;
    double margin;
  };
  const Case cases[] = {
      {&prior, {-1.0, 9.0, 4.0}, 1.0 + 0.1 + 0.01},  // below every edge
      {&prior, {0.0, 9.0, 4.0}, 1.0 + 0.1 + 0.01},   // on an edge: no edge strictly below
      {&prior, {0.5, 9.0, 4.0}, 1.0 + 0.2 + 0.01},
      {&prior, {1.0, 9.0, 4.0}, 1.0 + 0.2 + 0.01},
      {&prior, {2.0, 9.0, 4.0}, 1.0 + 0.3 + 0.01},     // above the last edge
      {&prior, {kNaN, 9.0, 4.0}, 1.0 + 0.4 + 0.01},    // missing: the bin after the finite ones
      {&prior, {kInf, 9.0, -kInf}, 1.0 + 0.4 + 0.02},  // infinities count as missing
      {&prior, {0.5, 9.0}, 1.0 + 0.2},                 // a shorter row: its columns only
      {&prior, {}, 1.0},
      {&short_effects, {-3.0}, -1.0 + 0.5},
      {&short_effects, {3.0}, -1.0 + 0.25},
      {&short_effects, {kNaN}, -1.0},  // bin 2 has no effect
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vertical_prior_margin(*c.prior, c.row), c.margin)
        << (c.row.empty() ? 0.0 : c.row[0]) << ", " << c.row.size() << " columns";
  }
}

TEST(VerticalPriorTest, BinBudgetFollowsTheRootOfTheRowCount) {
  struct Case {
    uint64_t n_rows, budget;
  };
  for (const Case& c : {Case{30, 5}, Case{10, 4}, Case{5000, 64}, Case{1, 4}, Case{42, 6}}) {
    EXPECT_EQ(vertical_prior_budget(c.n_rows), c.budget) << c.n_rows << " rows";
  }
  // A column's own count: round(sqrt(m)) at least 4, at most the budget.
  EXPECT_EQ(vertical_prior_bins(7, 64), 4u);
  EXPECT_EQ(vertical_prior_bins(100, 64), 10u);
  EXPECT_EQ(vertical_prior_bins(100, 6), 6u);
}

TEST(VerticalPriorTest, EdgesSitAtPositionsRoundedHalfAwayFromZero) {
  // m = 7, b = 4: positions 1.5, 3.0 and 4.5 round to 2, 3 and 5.
  const std::vector<double> seven = {10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(vertical_prior_edges(seven, vertical_prior_bins(7, 64)),
            (std::vector<double>{12, 13, 15}));
  // m = 4, b = 4: positions 0.75, 1.5 and 2.25 give 1, 2 and 2; the repeat is dropped.
  const std::vector<double> four = {1, 2, 3, 4};
  EXPECT_EQ(vertical_prior_edges(four, vertical_prior_bins(4, 64)), (std::vector<double>{2, 3}));
  // Repeated values give fewer, still distinct edges.
  const std::vector<double> tied = {1, 1, 1, 1, 1, 2, 2, 2};
  EXPECT_EQ(vertical_prior_edges(tied, 4), (std::vector<double>{1, 2}));
}

TEST(VerticalPriorTest, CodeCountsEdgesStrictlyBelowAndGivesNonFiniteTheLastBin) {
  const std::vector<double> edges = {1.0, 2.0};
  struct Case {
    double x;
    std::size_t code;
  };
  for (const Case& c : {Case{0.5, 0}, Case{1.0, 0}, Case{1.5, 1}, Case{2.0, 1}, Case{2.5, 2},
                        Case{kNaN, 3}, Case{kInf, 3}, Case{-kInf, 3}}) {
    EXPECT_EQ(vertical_prior_code(edges, c.x), c.code) << c.x;
  }
}

// Rows of an additive regression problem: column 0 drives the label, column 1 is noise-free
// filler of another shape, column 2 a third.
struct PriorData {
  std::vector<double> x, y;
  uint64_t n_rows = 0, n_cols = 0;
};

PriorData additive_data(uint64_t n_rows, bool binary) {
  PriorData d;
  d.n_rows = n_rows;
  d.n_cols = 3;
  for (uint64_t r = 0; r < n_rows; ++r) {
    const double a = static_cast<double>((r * 37) % 101) / 10.0;
    const double b = static_cast<double>((r * 53) % 17);
    const double c = r % 11 == 0 ? kNaN : static_cast<double>((r * 29) % 13);
    d.x.insert(d.x.end(), {a, b, c});
    const double signal = (a > 5.0 ? 2.0 : -1.0) + 0.1 * b;
    d.y.push_back(binary ? (signal + 0.3 * std::sin(static_cast<double>(r)) > 0.5 ? 1.0 : 0.0)
                         : signal);
  }
  return d;
}

VerticalPriorSettings settings_for(PriorTask task) {
  VerticalPriorSettings s;
  s.enabled = true;
  s.task = task;
  s.cycles = 2;
  return s;
}

TEST(VerticalPriorTest, FittedMarginsAreThePredictionRuleOnTheTrainingRows) {
  for (const bool binary : {false, true}) {
    const PriorData d = additive_data(400, binary);
    VerticalPriorSettings s = settings_for(binary ? PriorTask::kBinary : PriorTask::kRegression);
    s.base_score = binary ? 0.2 : 0.0;
    const std::optional<FittedVerticalPrior> fit =
        fit_vertical_prior_table(s, d.x, d.y, d.n_rows, d.n_cols, {});
    ASSERT_TRUE(fit.has_value()) << binary;
    ASSERT_EQ(fit->margins.size(), d.n_rows);
    ASSERT_EQ(fit->prior.edges.size(), d.n_cols);
    ASSERT_EQ(fit->prior.effects.size(), d.n_cols);
    if (binary) {
      EXPECT_EQ(fit->prior.mean, 0.2);
    }
    for (std::size_t f = 0; f < d.n_cols; ++f) {
      EXPECT_EQ(fit->prior.effects[f].size(), fit->prior.edges[f].size() + 2);
    }
    for (uint64_t r = 0; r < d.n_rows; ++r) {
      const std::span<const double> row(d.x.data() + r * d.n_cols, d.n_cols);
      EXPECT_NEAR(fit->margins[r], vertical_prior_margin(fit->prior, row), 1e-9) << r;
    }
  }
}

TEST(VerticalPriorTest, RegressionMeanIsTheWeightedLabelMean) {
  const PriorData d = additive_data(200, false);
  std::vector<double> w(d.n_rows, 1.0);
  w[0] = 5.0;
  const auto fit = fit_vertical_prior_table(settings_for(PriorTask::kRegression), d.x, d.y,
                                            d.n_rows, d.n_cols, w);
  ASSERT_TRUE(fit.has_value());
  double wy = 0.0, ws = 0.0;
  for (uint64_t r = 0; r < d.n_rows; ++r) {
    wy += w[r] * d.y[r];
    ws += w[r];
  }
  EXPECT_EQ(fit->prior.mean, wy / ws);
}

TEST(VerticalPriorTest, FourRowsGiveTwoEdgesAndFourEffects) {
  const std::vector<double> x = {1, 2, 3, 4};
  const std::vector<double> y = {0, 0, 10, 10};
  const auto fit = fit_vertical_prior_table(settings_for(PriorTask::kRegression), x, y, 4, 1, {});
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->prior.edges[0], (std::vector<double>{2, 3}));
  EXPECT_EQ(fit->prior.effects[0].size(), 4u);
}

TEST(VerticalPriorTest, ColumnsWithoutBinsNeverContribute) {
  // Column 0 carries the signal; each case replaces column 1 by a column that gets no bins.
  struct Case {
    const char* name;
    PriorTask task;
    std::vector<double> column;  // its values cycle over the rows
    bool categorical;
  };
  const Case cases[] = {
      {"constant", PriorTask::kRegression, {3.0}, false},
      {"three finite values, regression", PriorTask::kRegression, {1, 2, 3}, false},
      {"seven finite values, binary", PriorTask::kBinary, {1, 2, 3, 4, 5, 6, 7}, false},
      {"categorical", PriorTask::kRegression, {1, 2, 3, 4, 5}, true},
  };
  for (const Case& c : cases) {
    const bool binary = c.task == PriorTask::kBinary;
    PriorData d = additive_data(300, binary);
    // Only the first values of the case stay finite when it names how many.
    const bool counted = c.column.size() > 1 && !c.categorical;
    for (uint64_t r = 0; r < d.n_rows; ++r) {
      double v = c.column[r % c.column.size()];
      if (counted && r >= c.column.size()) v = kNaN;
      d.x[r * d.n_cols + 1] = v;
    }
    VerticalPriorSettings s = settings_for(c.task);
    const std::vector<uint8_t> flags = {0, 1, 0};
    if (c.categorical) s.cat_flags = flags;
    const auto fit = fit_vertical_prior_table(s, d.x, d.y, d.n_rows, d.n_cols, {});
    ASSERT_TRUE(fit.has_value()) << c.name;
    EXPECT_TRUE(fit->prior.edges[1].empty()) << c.name;
    EXPECT_EQ(fit->prior.effects[1], (std::vector<double>{0.0})) << c.name;
    EXPECT_FALSE(fit->prior.edges[0].empty()) << c.name;
  }
}

TEST(VerticalPriorTest, GuardsLeaveNoPrior) {
  const PriorData d = additive_data(100, false);
  const VerticalPriorSettings on = settings_for(PriorTask::kRegression);
  VerticalPriorSettings off = on;
  off.enabled = false;
  VerticalPriorSettings other_task = on;
  other_task.task = PriorTask::kNone;
  const std::vector<double> short_y(d.y.begin(), d.y.end() - 1);
  const std::vector<double> short_x(d.x.begin(), d.x.end() - 1);
  EXPECT_TRUE(fit_vertical_prior_table(on, d.x, d.y, d.n_rows, d.n_cols, {}).has_value());
  EXPECT_FALSE(fit_vertical_prior_table(off, d.x, d.y, d.n_rows, d.n_cols, {}).has_value());
  EXPECT_FALSE(fit_vertical_prior_table(other_task, d.x, d.y, d.n_rows, d.n_cols, {}).has_value());
  EXPECT_FALSE(fit_vertical_prior_table(on, d.x, d.y, 0, d.n_cols, {}).has_value());
  EXPECT_FALSE(fit_vertical_prior_table(on, d.x, d.y, d.n_rows, 0, {}).has_value());
  EXPECT_FALSE(fit_vertical_prior_table(on, d.x, short_y, d.n_rows, d.n_cols, {}).has_value());
  EXPECT_FALSE(fit_vertical_prior_table(on, short_x, d.y, d.n_rows, d.n_cols, {}).has_value());
  EXPECT_FALSE(
      fit_vertical_prior_table(on, d.x, d.y, uint64_t{1} << 62, uint64_t{1} << 3, {}).has_value());
  // A label that no column explains leaves every effect at zero: no prior.
  const std::vector<double> flat(d.n_rows, 1.5);
  EXPECT_FALSE(fit_vertical_prior_table(on, d.x, flat, d.n_rows, d.n_cols, {}).has_value());
}

bool same_prior(const FittedVerticalPrior& a, const FittedVerticalPrior& b) {
  return a.prior.mean == b.prior.mean && a.prior.edges == b.prior.edges &&
         a.prior.effects == b.prior.effects && a.margins == b.margins;
}

TEST(VerticalPriorTest, UnusableSampleWeightsCountAsOne) {
  for (const PriorTask task : {PriorTask::kRegression, PriorTask::kBinary}) {
    const PriorData d = additive_data(200, task == PriorTask::kBinary);
    const VerticalPriorSettings s = settings_for(task);
    const auto plain = fit_vertical_prior_table(s, d.x, d.y, d.n_rows, d.n_cols, {});
    ASSERT_TRUE(plain.has_value());
    std::vector<double> w(d.n_rows, 1.0);
    w[0] = 0.0;
    w[1] = -2.0;
    w[2] = kNaN;
    w[3] = kInf;
    const auto weighted = fit_vertical_prior_table(s, d.x, d.y, d.n_rows, d.n_cols, w);
    ASSERT_TRUE(weighted.has_value());
    EXPECT_TRUE(same_prior(*plain, *weighted));
    // Weights shorter than the rows leave the rest at 1.0.
    const std::vector<double> one = {1.0};
    const auto short_w = fit_vertical_prior_table(s, d.x, d.y, d.n_rows, d.n_cols, one);
    ASSERT_TRUE(short_w.has_value());
    EXPECT_TRUE(same_prior(*plain, *short_w));
  }
}

TEST(VerticalPriorTest, ClassWeightsWeighLabelOneRowsInBothLosses) {
  const PriorData d = additive_data(300, true);
  VerticalPriorSettings with_classes = settings_for(PriorTask::kBinary);
  const std::vector<double> cw = {1.0, 3.0};
  with_classes.class_weights = cw;
  // The same weight as a sample weight of every label-1 row: both losses weigh a row by the
  // product of the two.
  std::vector<double> w(d.n_rows, 1.0);
  for (uint64_t r = 0; r < d.n_rows; ++r) w[r] = d.y[r] > 0.5 ? 3.0 : 1.0;
  const auto a = fit_vertical_prior_table(with_classes, d.x, d.y, d.n_rows, d.n_cols, {});
  const auto b =
      fit_vertical_prior_table(settings_for(PriorTask::kBinary), d.x, d.y, d.n_rows, d.n_cols, w);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(same_prior(*a, *b));
  const auto plain =
      fit_vertical_prior_table(settings_for(PriorTask::kBinary), d.x, d.y, d.n_rows, d.n_cols, {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(same_prior(*a, *plain));
  // A single class weight is ignored.
  VerticalPriorSettings one_class = settings_for(PriorTask::kBinary);
  const std::vector<double> single = {5.0};
  one_class.class_weights = single;
  const auto c = fit_vertical_prior_table(one_class, d.x, d.y, d.n_rows, d.n_cols, {});
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(same_prior(*c, *plain));
}

TEST(VerticalPriorTest, TheFitDoesNotDependOnTheThreadCount) {
  // Rows enough for several chunks of the row passes.
  for (const PriorTask task : {PriorTask::kRegression, PriorTask::kBinary}) {
    const PriorData d = additive_data(50000, task == PriorTask::kBinary);
    std::vector<double> w(d.n_rows);
    for (uint64_t r = 0; r < d.n_rows; ++r) w[r] = 0.5 + static_cast<double>(r % 3);
    const auto one = testing_util::expect_same_on_thread_counts(
        [&] {
          return fit_vertical_prior_table(settings_for(task), d.x, d.y, d.n_rows, d.n_cols, w);
        },
        [](const std::optional<FittedVerticalPrior>& one,
           const std::optional<FittedVerticalPrior>& fit) {
          ASSERT_TRUE(fit.has_value());
          EXPECT_TRUE(same_prior(*one, *fit));
        });
    ASSERT_TRUE(one.has_value());
  }
}

}  // namespace
}  // namespace orvane
