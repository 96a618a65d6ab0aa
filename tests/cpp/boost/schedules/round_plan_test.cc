/*
 * Pins down the choices made for each boosting round: how many trees share it, how features are
 * ordered by pressure, which rounds are main-effect rounds and which feature leads them, and which
 * path runs the round. Expected values are written out by hand, so a changed rounding rule or
 * tie-break shows up as a changed literal. The tests share no state, but several reuse one
 * settings object and flip an option between checks, so the order of lines inside them matters.
 */
#include "boost/schedules/round_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Where E is given, the count is floor(sqrt(E / 2)), capped by t0 and never below one: E = 1 gives
// floor(0.707) = 0, yet one tree is expected. A lambda of zero or NaN, or a single feature, leaves
// t0 as it is.
TEST(RoundPlanTest, NegativeCorrelationTreeCount) {
  struct Case {
    const char* name;
    std::vector<double> pressures;
    uint64_t t0;
    double ncl_lambda;
    uint64_t trees;
  };
  const std::vector<Case> cases = {
      // E = 2: floor(sqrt(1)) = 1 tree, an ordinary round.
      {"two equal features", {3.0, 3.0}, 4, 0.5, 1},
      // E = 8: floor(sqrt(4)) = 2.
      {"eight equal features", std::vector<double>(8, 1.0), 5, 0.5, 2},
      // E = 18 gives 3, capped by t0 = 2.
      {"capped by the round's trees", std::vector<double>(18, 2.0), 2, 0.5, 2},
      // One feature carries all the pressure: E = 1.
      {"one dominant feature", {5.0, 0.0, -1.0, kNaN}, 4, 0.5, 1},
      {"no pressure", {0.0, -2.0, kNaN}, 4, 0.5, 1},
      // An infinite pressure is left out of the sums; the finite ones still count.
      {"infinite pressure left out", {kInf, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 9, 0.5, 2},
      {"NCL off", {1.0, 1.0}, 4, 0.0, 4},
      {"NaN lambda is off", {1.0, 1.0}, 4, kNaN, 4},
      {"one feature", {1.0}, 4, 0.5, 4},
      {"one tree", std::vector<double>(8, 1.0), 1, 0.5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ncl_trees_per_round(c.pressures, c.t0, c.ncl_lambda), c.trees);
  }
  // Needs both a positive lambda and at least two trees; NaN counts as off.
  EXPECT_TRUE(ncl_round(0.5, 2));
  EXPECT_FALSE(ncl_round(0.5, 1));
  EXPECT_FALSE(ncl_round(0.0, 3));
  EXPECT_FALSE(ncl_round(kNaN, 3));
}

TEST(RoundPlanTest, FeaturesByPressureFallTiesByIndexNaNLast) {
  // The two 3.0 entries keep index order, 1 before 3. Minus infinity still ranks ahead of NaN,
  // which has no place in an ordinary comparison and so needs a rule of its own to keep the sort
  // well defined.
  EXPECT_EQ(features_by_pressure(std::vector<double>{1.0, 3.0, kNaN, 3.0, -kInf, 2.0}),
            (std::vector<uint32_t>{1, 3, 5, 0, 4, 2}));
  EXPECT_TRUE(features_by_pressure({}).empty());
}

TEST(RoundPlanTest, CyclicListOnlyForAdaptiveCyclicRoundsWithoutNcl) {
  const std::vector<double> p = {0.5, 2.0, 1.0};
  RoundFeatureSettings s;
  s.cyclic_features = true;
  s.adaptive_cyclic_order = true;
  EXPECT_EQ(round_cyclic_list(s, p, false), (std::vector<uint32_t>{1, 2, 0}));
  // An empty list stands for "no adaptive order". Each check below breaks one condition while the
  // others hold, which is why adaptive_cyclic_order is set back before cyclic_features is cleared.
  EXPECT_TRUE(round_cyclic_list(s, p, true).empty());
  EXPECT_TRUE(round_cyclic_list(s, {}, false).empty());
  s.adaptive_cyclic_order = false;
  EXPECT_TRUE(round_cyclic_list(s, p, false).empty());
  s.adaptive_cyclic_order = true;
  s.cyclic_features = false;
  EXPECT_TRUE(round_cyclic_list(s, p, false).empty());
}

TEST(RoundPlanTest, MainEffectRoundsEveryIntervalWithoutCyclicFeatures) {
  RoundFeatureSettings s;
  s.main_effect_interval = 3;
  std::vector<uint64_t> rounds;
  for (uint64_t r = 0; r < 9; ++r) {
    if (main_effect_round(s, r, 4)) rounds.push_back(r);
  }
  // Rounds count from 0 and the interval's last round is chosen: with interval 3, round 2 is the
  // third round.
  EXPECT_EQ(rounds, (std::vector<uint64_t>{2, 5, 8}));
  EXPECT_FALSE(main_effect_round(s, 2, 0));
  s.cyclic_features = true;
  EXPECT_FALSE(main_effect_round(s, 2, 4));
  s.cyclic_features = false;
  // Interval 0 means no such rounds; taking a remainder by it would be undefined.
  s.main_effect_interval = 0;
  EXPECT_FALSE(main_effect_round(s, 2, 4));
}

TEST(RoundPlanTest, MainEffectLeaderIsTheDominantFeatureOfItsRound) {
  // Feature 1 separates the gradients perfectly; feature 0 is constant.
  const std::size_t n = 64;
  // Codes are stored feature by feature, so feature 1's code for row i sits at n + i.
  std::vector<uint16_t> bins(2 * n);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    bins[i] = 0;
    bins[n + i] = i < n / 2 ? 0 : 1;
    g[i] = i < n / 2 ? -1.0 : 1.0;
  }
  const std::vector<uint8_t> cat = {0, 0};
  const std::vector<uint64_t> edges = {1, 2};
  const BinnedColumns b{bins, n, 2, cat, edges};
  RoundFeatureSettings s;
  s.main_effect_interval = 2;
  MainEffectInputs in;
  in.columns = b;
  in.grad = g;
  in.hess = h;
  in.lambda = 1.0;
  EXPECT_EQ(main_effect_leader(s, 1, in), 1u);
  // With interval 2, round 0 is not a main-effect round, so there is no leader whatever the data
  // says.
  EXPECT_EQ(main_effect_leader(s, 0, in), std::nullopt);
  // The training-score column never leads.
  in.excluded = 1u;
  // Only the constant feature 0 remains, and it offers no split, so the result is empty rather
  // than a fallback to it.
  EXPECT_EQ(main_effect_leader(s, 1, in), std::nullopt);
}

TEST(RoundPlanTest, BinnedColumnsViewCarriesEdgeCounts) {
  BinnedData d;
  d.n_rows = 2;
  d.n_features = 2;
  d.bin_indices = {0, 1, 1, 0};
  d.bin_edges = {{0.5}, {0.5, 1.5, 2.5}};
  d.is_categorical = {0, 1};
  const BinnedColumnsView v = binned_columns_view(d);
  EXPECT_EQ(v.columns.n_rows, 2u);
  EXPECT_EQ(v.columns.n_features, 2u);
  EXPECT_EQ(v.columns.bin_indices.size(), 4u);
  // Each count is the length of that feature's edge list, here 1 and 3, not its number of bins.
  EXPECT_EQ(std::vector<uint64_t>(v.columns.edge_counts.begin(), v.columns.edge_counts.end()),
            (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(v.columns.is_categorical[1], 1);
}

// One tree is sequential whatever the other arguments are. With more trees, a positive second
// argument or a true flag selects the pre-drawn path; zero and NaN both leave the round parallel.
TEST(RoundPlanTest, PathChoice) {
  EXPECT_EQ(round_path(1, 0.0, false), RoundPath::kSequential);
  EXPECT_EQ(round_path(1, 1.0, true), RoundPath::kSequential);
  EXPECT_EQ(round_path(3, 0.0, false), RoundPath::kParallel);
  EXPECT_EQ(round_path(3, kNaN, false), RoundPath::kParallel);
  EXPECT_EQ(round_path(3, 0.5, false), RoundPath::kSequentialPreDrawn);
  EXPECT_EQ(round_path(3, 0.0, true), RoundPath::kSequentialPreDrawn);
}

}  // namespace
}  // namespace orvane
