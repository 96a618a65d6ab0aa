/*
 * Checks which derived features are proposed for a set of columns, in what order, and what values
 * their columns hold. plan_ltso_candidates yields definitions with a clipping flag, and
 * build_ltso_candidates yields the same definitions with their columns evaluated, so one test
 * compares the two index by index. Several tests turn the Walsh products off, which keeps the plan
 * list short enough to write out in full. Random inputs come from fixed seeds, so each run sees
 * the same data.
 */
#include "features/ltso_candidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "features/ltso_stats.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using Def = VirtualFeatureDef;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// n rows of `features` uniform columns and a target that steps on each of them.
struct Data {
  std::vector<std::vector<double>> columns;
  std::vector<double> target;
};

// Feature f adds plus or minus f + 1, depending on the side of 0.5, and a small square term: with
// f = 1 and v = 0.8 the target gains 2 + 0.064. Values are drawn row by row from one generator, so
// another feature count changes which draw lands in which cell.
Data make_data(std::size_t n, std::size_t features, uint64_t seed) {
  Data d;
  Rng rng(seed);
  d.columns.assign(features, std::vector<double>(n));
  d.target.assign(n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < features; ++f) {
      const double v = rng.next_f64();
      d.columns[f][r] = v;
      d.target[r] += (v > 0.5 ? 1.0 : -1.0) * static_cast<double>(f + 1) + 0.1 * v * v;
    }
  }
  return d;
}

LtsoCandidateSettings no_walsh() {
  LtsoCandidateSettings s;
  s.walsh_enabled = false;
  return s;
}

TEST(LtsoCandidatesTest, HingesPairsAndGatesInGenerationOrder) {
  const Data d = make_data(64, 3, 1);
  const std::vector<std::size_t> selected = {2, 0, 1};  // a = 2, b = 0, c = 1
  const auto plans = plan_ltso_candidates(d.columns, selected, {}, d.target, no_walsh());
  std::vector<double> t(3);
  // value() throws when a column has no threshold, so the test relies on each column splitting the
  // target.
  for (std::size_t f = 0; f < 3; ++f) t[f] = best_stump_threshold(d.columns[f], d.target).value();
  // The epsilon of a ratio follows the spread of its denominator column j: a thousandth of the
  // population standard deviation, but at least 1e-6, so even a constant column gets a positive
  // one.
  auto eps = [&](std::size_t j) {
    return std::fmax(0.001 * std::sqrt(finite_population_variance(d.columns[j])), 1e-6);
  };
  // For each feature in selected order come its two hinges, then a ratio and a difference with
  // each feature after it, the earlier one being the numerator. That makes 6 hinges, 6 pair
  // features and, for 6 ordered gate pairs, 12 gates: 24 plans, compared position by position.
  const std::vector<Def> want = {
      {Def::HingePos{2, t[2]}},
      {Def::HingeNeg{2, t[2]}},
      {Def::Ratio{2, 0, eps(0)}},
      {Def::Diff{2, 0}},
      {Def::Ratio{2, 1, eps(1)}},
      {Def::Diff{2, 1}},
      {Def::HingePos{0, t[0]}},
      {Def::HingeNeg{0, t[0]}},
      {Def::Ratio{0, 1, eps(1)}},
      {Def::Diff{0, 1}},
      {Def::HingePos{1, t[1]}},
      {Def::HingeNeg{1, t[1]}},
      // Gates: each threshold in order, every other feature in selected order.
      {Def::GatedAbove{2, 0, t[2]}},
      {Def::GatedBelow{2, 0, t[2]}},
      {Def::GatedAbove{2, 1, t[2]}},
      {Def::GatedBelow{2, 1, t[2]}},
      {Def::GatedAbove{0, 2, t[0]}},
      {Def::GatedBelow{0, 2, t[0]}},
      {Def::GatedAbove{0, 1, t[0]}},
      {Def::GatedBelow{0, 1, t[0]}},
      {Def::GatedAbove{1, 2, t[1]}},
      {Def::GatedBelow{1, 2, t[1]}},
      {Def::GatedAbove{1, 0, t[1]}},
      {Def::GatedBelow{1, 0, t[1]}},
  };
  ASSERT_EQ(want.size(), plans.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_TRUE(want[k] == plans[k].def) << k << ": " << virtual_feature_op_name(plans[k].def);
  }
}

TEST(LtsoCandidatesTest, AFeatureWithoutAStumpStillTakesPartInPairsAndAsGatedValue) {
  Data d = make_data(64, 2, 2);
  d.columns[1].assign(64, 1.0);  // all equal: no stump threshold
  const std::vector<std::size_t> selected = {0, 1};
  const auto plans = plan_ltso_candidates(d.columns, selected, {}, d.target, no_walsh());
  std::vector<const char*> ops;
  for (const auto& p : plans) ops.push_back(virtual_feature_op_name(p.def));
  // Feature 0 brings both hinges and gates feature 1. Feature 1 has no threshold, so its own
  // hinges and the gates it would control are absent, which leaves 6 plans.
  EXPECT_EQ((std::vector<std::string>{"hinge_pos", "hinge_neg", "ratio", "diff", "gated_above",
                                      "gated_below"}),
            std::vector<std::string>(ops.begin(), ops.end()));
}

TEST(LtsoCandidatesTest, WalshOnlyGivesWalshProductsAndEachTripleOnce) {
  const Data d = make_data(200, 3, 3);
  const std::vector<std::size_t> selected = {0, 1, 2};
  LtsoCandidateSettings s;
  s.walsh_only = true;
  s.pair_beam = 3;
  const auto plans = plan_ltso_candidates(d.columns, selected, {}, d.target, s);
  // Three kept pairs, each extended by the third feature: one triple, added once.
  ASSERT_EQ(4u, plans.size());
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::holds_alternative<Def::Walsh2>(plans[k].def.kind)) << k;
  }
  const auto* triple = std::get_if<Def::Walsh3>(&plans[3].def.kind);
  ASSERT_NE(nullptr, triple);
  // Pairs (0, 1), (0, 2) and (1, 2), each extended by the feature they lack, all form the set 0,
  // 1, 2, and it is written in ascending order.
  EXPECT_EQ(0u, triple->i);
  EXPECT_EQ(1u, triple->j);
  EXPECT_EQ(2u, triple->k);
  for (const auto& p : plans) EXPECT_FALSE(p.clipped);

  // A triple beam of 0 adds no triples, so the single kept pair is the whole plan.
  s.pair_beam = 1;
  s.triple_beam = 0;
  const auto best_pair = plan_ltso_candidates(d.columns, selected, {}, d.target, s);
  ASSERT_EQ(1u, best_pair.size());
  EXPECT_TRUE(best_pair[0].def == plans[0].def);  // the best-scored pair comes first
}

TEST(LtsoCandidatesTest, LevelStatisticsForAtMost128Levels) {
  const std::size_t n = 516;
  Data d = make_data(n, 1, 4);
  d.columns.emplace_back(n);
  for (std::size_t levels : {128u, 129u}) {
    // 516 rows give each of 129 levels four rows. Level 7 also occurs in row 135 or 136, so
    // blanking row 7 leaves the number of levels unchanged.
    for (std::size_t r = 0; r < n; ++r) d.columns[1][r] = static_cast<double>(r % levels);
    d.columns[1][7] = kNaN;  // not a level
    const std::vector<std::size_t> selected = {0}, categorical = {1};
    const auto plans = plan_ltso_candidates(d.columns, selected, categorical, d.target, no_walsh());
    std::size_t by_level = 0;
    // Tags 8 to 10 are counted as the level statistics; the condition adds 1 for each match.
    for (const auto& p : plans) by_level += p.def.tag() >= 8 && p.def.tag() <= 10;
    EXPECT_EQ(levels == 128 ? 3u : 0u, by_level) << levels;
  }
}

TEST(LtsoCandidatesTest, ShrunkLevelMeansAndSpreads) {
  const std::vector<std::vector<double>> columns = {{1.0, 3.0, 4.0, 5.0, 6.0, kNaN},
                                                    {2.0, 1.0, 2.0, 2.0, 1.0, 1.0}};
  // A constant target gives no stump threshold, so no hinges come first and the three level
  // statistics sit at indices 0 to 2.
  const std::vector<double> target(6, 0.0);
  const std::vector<std::size_t> selected = {0}, categorical = {1};
  const auto plans = plan_ltso_candidates(columns, selected, categorical, target, no_walsh());
  ASSERT_EQ(3u, plans.size());
  const auto& mean = std::get<Def::CatMeanBy>(plans[0].def.kind);
  const auto& dev = std::get<Def::CatDevBy>(plans[1].def.kind);
  const auto& spread = std::get<Def::CatStdBy>(plans[2].def.kind);
  EXPECT_FALSE(plans[0].clipped);
  EXPECT_TRUE(plans[1].clipped);
  EXPECT_FALSE(plans[2].clipped);
  // Level 1 holds 3 and 6, level 2 holds 1, 4 and 5 (pairs sorted by level, rows in order).
  const double gm = (3.0 + 6.0 + 1.0 + 4.0 + 5.0) / 5.0;
  EXPECT_EQ((std::vector<double>{1.0, 2.0}), mean.levels);
  EXPECT_DOUBLE_EQ(gm, mean.default_value);
  // Each level mean is pulled toward the global mean of 3.8 as if ten more rows held it: level 1
  // gives (38 + 9) / 12 = 3.917 and level 2 gives (38 + 10) / 13 = 3.692. The row with the NaN
  // counts for neither level.
  EXPECT_DOUBLE_EQ((10.0 * gm + 2.0 * 4.5) / 12.0, mean.values[0]);
  EXPECT_DOUBLE_EQ((10.0 * gm + 3.0 * (10.0 / 3.0)) / 13.0, mean.values[1]);
  EXPECT_EQ(mean.values, dev.means);
  EXPECT_EQ(0u, dev.num_i);
  EXPECT_EQ(1u, dev.cat_j);
  double sq = 0.0;
  for (double v : {3.0, 6.0, 1.0, 4.0, 5.0}) sq += (v - gm) * (v - gm);
  // The squares sum to 14.8, so the population form gives sqrt(2.96), about 1.72. Level 1 holds 3
  // and 6 with deviation 1.5 and is shrunk with the same weight of ten, to about 1.68.
  const double gsd = std::sqrt(sq / 5.0);
  EXPECT_DOUBLE_EQ(gsd, spread.default_value);
  EXPECT_DOUBLE_EQ((10.0 * gsd + 2.0 * 1.5) / 12.0, spread.values[0]);

  // Three finite pairs, or one level: nothing.
  const std::vector<std::vector<double>> few = {{1.0, 2.0, 3.0, kNaN}, {1.0, 2.0, 2.0, 1.0}};
  EXPECT_TRUE(plan_ltso_candidates(few, selected, categorical, target, no_walsh()).empty());
  const std::vector<std::vector<double>> one = {{1.0, 2.0, 3.0, 4.0}, {5.0, 5.0, 5.0, 5.0}};
  EXPECT_TRUE(plan_ltso_candidates(one, selected, categorical, target, no_walsh()).empty());
}

TEST(LtsoCandidatesTest, ColumnsAreTheDefinitionsColumnsClippedByKind) {
  Data d = make_data(300, 2, 5);
  d.columns[0][3] = 1e6;  // an extreme value that clipping removes
  d.columns[1][4] = kNaN;
  Data e = make_data(80, 2, 6);
  e.columns[0][0] = -1e6;
  const std::vector<std::size_t> selected = {0, 1};
  const auto candidates =
      build_ltso_candidates(d.columns, selected, {}, d.target, &e.columns, LtsoCandidateSettings{});
  const auto plans =
      plan_ltso_candidates(d.columns, selected, {}, d.target, LtsoCandidateSettings{});
  ASSERT_EQ(plans.size(), candidates.size());
  bool saw_clipped = false, saw_kept = false;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::size_t tag = candidates[k].def.tag();
    // These tags are the kinds whose columns are clipped. The list has to follow the clipped flag
    // of the plans, so a change to either side shows up in the next check.
    const bool clipped = tag == 1 || tag == 4 || tag == 5 || tag == 6 || tag == 7 || tag == 9;
    EXPECT_EQ(clipped, plans[k].clipped) << k;
    std::vector<double> train = eval_virtual_feature_columns(candidates[k].def, d.columns);
    std::vector<double> eval = eval_virtual_feature_columns(candidates[k].def, e.columns);
    if (clipped) {
      // Training and evaluation columns are each clipped from their own values, so the bounds can
      // differ between the two.
      train = winsorize_column(train);
      eval = winsorize_column(eval);
    }
    // Both flags must end up true; otherwise one of the two kinds would have gone through the loop
    // unchecked.
    saw_clipped |= clipped;
    saw_kept |= !clipped;
    ASSERT_EQ(train.size(), candidates[k].column.size());
    for (std::size_t r = 0; r < train.size(); ++r) {
      // NaN is unequal to itself, so two missing values need their own test to count as a match.
      EXPECT_TRUE(train[r] == candidates[k].column[r] ||
                  (std::isnan(train[r]) && std::isnan(candidates[k].column[r])));
    }
    ASSERT_TRUE(candidates[k].eval_column.has_value());
    for (std::size_t r = 0; r < eval.size(); ++r) {
      EXPECT_TRUE(eval[r] == (*candidates[k].eval_column)[r] ||
                  (std::isnan(eval[r]) && std::isnan((*candidates[k].eval_column)[r])));
    }
    // A kept Diff keeps the extreme value; a clipped column has no non-finite value left.
    if (tag == 2) {
      EXPECT_EQ(1e6 - d.columns[1][3], candidates[k].column[3]);
    }
    if (clipped) {
      for (double v : candidates[k].column) EXPECT_TRUE(std::isfinite(v));
    }
  }
  EXPECT_TRUE(saw_clipped && saw_kept);
  // Without evaluation columns there are none.
  const auto alone =
      build_ltso_candidates(d.columns, selected, {}, d.target, nullptr, LtsoCandidateSettings{});
  EXPECT_FALSE(alone.front().eval_column.has_value());
}

TEST(LtsoCandidatesTest, OneTwoAndEightThreadsPlanTheSameCandidates) {
  Data d = make_data(2000, 6, 7);
  d.columns.emplace_back(2000);
  // Seven levels stay below the limit of 128, so level statistics are planned along with the
  // numeric candidates.
  for (std::size_t r = 0; r < 2000; ++r) d.columns[6][r] = static_cast<double>(r % 7);
  const std::vector<std::size_t> selected = {0, 1, 2, 3, 4, 5}, categorical = {6};
  testing_util::expect_same_on_thread_counts(
      [&] {
        return plan_ltso_candidates(d.columns, selected, categorical, d.target,
                                    LtsoCandidateSettings{});
      },
      [](const std::vector<LtsoCandidatePlan>& first, const std::vector<LtsoCandidatePlan>& run) {
        ASSERT_EQ(first.size(), run.size());
        for (std::size_t k = 0; k < first.size(); ++k) {
          EXPECT_TRUE(first[k].def == run[k].def) << k;
        }
      });
}

}  // namespace
}  // namespace orvane
