/*
 * Checks the passes that rescale or bound the outputs of a grown decision tree: round decay with
 * clamp and scale, sibling smoothing, sign confidence and the curvature cap. The tree tests share
 * a five-node fixture in which node 0 splits into nodes 1 and 2, node 1 splits into leaves 3 and
 * 4, and node 3 carries a lookup table. A pass changes the tree in place, and the result is
 * compared with a fresh fixture, a copy taken beforehand or values worked out by hand. The passes
 * differ in what they touch (values, slopes, lookup tables, inner nodes), so the tests check what
 * stays put as well as what moves.
 */
#include "boost/leaves/leaf_postprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "grow/leaves/leaf_shrinkage.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "testing/every_output_fixture.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing_util::expect_near_all;
using testing_util::lookup_of;
using testing_util::slopes_of;
using testing_util::times;

// The list gives one value per node, in node order, and {3} puts the lookup table on node 3. The
// default values are distinct and nonzero, so a pass that writes to the wrong node or skips one
// shows up. Calls that omit the values get an identical tree, which lets a fresh fixture() stand
// in for the state before a pass.
DecisionTree fixture(std::vector<double> values = {0.2, 0.1, 1.0, 3.0, -0.7}) {
  return testing_util::tree_with_every_output(std::move(values), {3});
}

// Compares outputs only, not children, counts or hessian sums. The bitwise comparison lets a NaN
// match itself, which the curvature cap test needs for its NaN value; a plain == on the vectors
// would fail there. The size and has_value checks are ASSERTs because the lines after them index
// and dereference both trees. A failed ASSERT leaves this helper only, not the calling test.
void expect_same_outputs(const DecisionTree& a, const DecisionTree& b) {
  EXPECT_TRUE(testing_util::same_bits(a.values, b.values));
  EXPECT_TRUE(testing_util::same_bits(a.ramp_slopes, b.ramp_slopes));
  EXPECT_TRUE(testing_util::same_bits(a.leaf_pair_slopes, b.leaf_pair_slopes));
  EXPECT_TRUE(testing_util::same_bits(a.quad_slopes, b.quad_slopes));
  ASSERT_EQ(a.cat_lookups.size(), b.cat_lookups.size());
  for (std::size_t n = 0; n < a.cat_lookups.size(); ++n) {
    ASSERT_EQ(a.cat_lookups[n].has_value(), b.cat_lookups[n].has_value());
    if (!a.cat_lookups[n]) continue;
    EXPECT_TRUE(
        testing_util::same_bits(a.cat_lookups[n]->bin_values, b.cat_lookups[n]->bin_values));
    EXPECT_EQ(a.cat_lookups[n]->default_value, b.cat_lookups[n]->default_value);
  }
}

// ---- learning-rate decay, step clamp and per-round scale -------------------------------------

TEST(LrDecayTest, FactorFallsLinearlyFromFirstToLastRound) {
  struct Case {
    double lr_decay;
    uint64_t round, n_rounds;
    double factor;
  };
  const Case cases[] = {
      {0.5, 0, 11, 1.0},  {0.5, 5, 11, 0.75},  {0.5, 10, 11, 0.5}, {0.0, 1, 2, 0.0},
      {0.2, 3, 5, 0.4},   {0.5, 0, 1, 1.0},    {0.5, 0, 0, 1.0},   {1.0, 7, 11, 1.0},
      {1.5, 10, 11, 1.0}, {kNaN, 10, 11, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lr_decay) + " round " + std::to_string(c.round) + " of " +
                 std::to_string(c.n_rounds));
    EXPECT_DOUBLE_EQ(lr_decay_factor(c.lr_decay, c.round, c.n_rounds), c.factor);
  }
}

TEST(LrDecayTest, DecayScalesEveryOutputOfEveryNode) {
  const DecisionTree before = fixture();
  LrDecaySettings settings;
  settings.lr_decay = 0.5;
  const std::pair<uint64_t, double> rounds[] = {{0, 1.0}, {5, 0.75}, {10, 0.5}};
  for (const auto& [round, f] : rounds) {
    SCOPED_TRACE(round);
    DecisionTree t = fixture();
    // The trailing arguments are the trees per round, the round scale and the count shrinkage
    // strength. One tree, 1.0 and 0.0 turn the later steps off, leaving decay as the only change.
    apply_lr_decay_to_tree(settings, t, round, 11, 1, 1.0, 0.0);
    EXPECT_EQ(t.values, times(before.values, f));
    EXPECT_EQ(t.ramp_slopes, times(before.ramp_slopes, f));
    EXPECT_EQ(t.leaf_pair_slopes, times(before.leaf_pair_slopes, f));
    EXPECT_EQ(t.quad_slopes, times(before.quad_slopes, f));
    EXPECT_EQ(lookup_of(t, 3), times(lookup_of(before, 3), f));
  }
  // A single round is never decayed.
  DecisionTree t = fixture();
  apply_lr_decay_to_tree(settings, t, 0, 1, 1, 1.0, 0.0);
  expect_same_outputs(t, before);
}

TEST(LrDecayTest, StepClampBoundsNodeValuesOnly) {
  DecisionTree t = fixture({0.9, -0.1, kNaN, 0.3, -0.7});
  const DecisionTree before = t;
  LrDecaySettings settings;
  settings.max_delta_step = 0.3;
  // Round 0 has a decay factor of 1, so any change to the values comes from the clamp alone.
  apply_lr_decay_to_tree(settings, t, 0, 11, 1, 1.0, 0.0);
  EXPECT_EQ(t.values[0], 0.3);  // inner nodes are clamped too
  EXPECT_EQ(t.values[1], -0.1);
  EXPECT_TRUE(std::isnan(t.values[2]));
  EXPECT_EQ(t.values[3], 0.3);
  EXPECT_EQ(t.values[4], -0.3);
  EXPECT_EQ(t.ramp_slopes, before.ramp_slopes);
  EXPECT_EQ(lookup_of(t, 3), lookup_of(before, 3));

  // A limit that is zero, negative or NaN means no clamp. If 0.0 were taken as a real bound, every
  // value would become zero.
  for (double off : {0.0, -1.0, kNaN}) {
    DecisionTree u = fixture({0.9, -0.1, 5.0, 0.3, -0.7});
    const DecisionTree unchanged = u;
    clamp_node_values(u, off);
    expect_same_outputs(u, unchanged);
  }
}

// The order matters: clamping first would take 1.0 to 0.3 and then to 0.075 instead of 0.15.
// Slopes and the lookup table skip the clamp, so they end at 0.5 * 0.5 = 0.25 of their start even
// where the node's value was cut further.
TEST(LrDecayTest, DecayThenClampThenRoundScale) {
  // Round 10 of 11 halves the tree, the clamp then cuts 0.5 to 0.3, and the scale of a
  // two-tree round halves what is left.
  LrDecaySettings settings;
  settings.lr_decay = 0.5;
  settings.max_delta_step = 0.3;
  DecisionTree t = fixture({1.0, 0.4, 1.0, 3.0, -0.7});
  apply_lr_decay_to_tree(settings, t, 10, 11, 2, 0.5, 0.0);
  EXPECT_EQ(t.values, (std::vector<double>{0.15, 0.1, 0.15, 0.15, -0.15}));
  EXPECT_EQ(slopes_of(t, 3), times(slopes_of(fixture(), 3), 0.25));
  EXPECT_EQ(lookup_of(t, 3), times(lookup_of(fixture(), 3), 0.25));

  // With one tree per round the scale is not applied, whatever it is.
  DecisionTree u = fixture();
  // Round 3 rather than 0 makes this also show that default settings carry no decay.
  apply_lr_decay_to_tree(LrDecaySettings{}, u, 3, 11, 1, 0.5, 0.0);
  expect_same_outputs(u, fixture());
}

TEST(LrDecayTest, HandsOffToCountAndHierarchicalShrinkage) {
  LrDecaySettings settings;
  settings.hierarchical_shrinkage = 2.0;
  DecisionTree t = fixture();
  t.node_count = {20, 12, 8, 3, 9};
  t.node_h_sum = {5.0, 3.0, 2.0, 0.5, 2.5};
  DecisionTree expected = t;
  apply_lr_decay_to_tree(settings, t, 0, 11, 1, 1.0, 3.0);
  // The count shrinkage has to run first, because the hierarchical pass starts from values[0] as
  // that step left it. The bitwise comparison would expose a swapped order or a root value read
  // too early.
  shrink_leaves_by_count(expected, 3.0);
  apply_hierarchical_shrinkage(expected, 0, expected.values[0], 2.0);
  expect_same_outputs(t, expected);
  // Without this the test would also pass if both shrinkage passes did nothing.
  EXPECT_NE(t.values, fixture().values);

  // Both off: nothing changes.
  DecisionTree u = fixture();
  u.node_count = {20, 12, 8, 3, 9};
  apply_lr_decay_to_tree(LrDecaySettings{}, u, 0, 11, 1, 1.0, 0.0);
  expect_same_outputs(u, fixture());
  // An empty tree is left alone.
  DecisionTree empty;
  // Both shrinkage strengths are still on here, so the empty tree itself has to stop the passes
  // before a root value is read.
  apply_lr_decay_to_tree(settings, empty, 0, 11, 1, 1.0, 3.0);
  EXPECT_TRUE(empty.values.empty());
}

// ---- sibling smoothing -----------------------------------------------------------------------

TEST(SiblingSmoothTest, PullsLeafPairsTogether) {
  struct Case {
    double strength, left, right;
  };
  // Leaves 3 and 4 start at 1.0 and 3.0; 1 makes both the mean, 2 swaps them.
  const Case cases[] = {{0.4, 1.4, 2.6}, {1.0, 2.0, 2.0}, {2.0, 3.0, 1.0}, {0.1, 1.1, 2.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strength);
    DecisionTree t = fixture({0.2, 0.1, 5.0, 1.0, 3.0});
    smooth_sibling_leaves(t, c.strength);
    EXPECT_DOUBLE_EQ(t.values[3], c.left);
    EXPECT_DOUBLE_EQ(t.values[4], c.right);
    // Node 0's children are an inner node and a leaf: that pair is skipped.
    EXPECT_EQ(t.values[0], 0.2);
    EXPECT_EQ(t.values[1], 0.1);
    EXPECT_EQ(t.values[2], 5.0);
    EXPECT_EQ(slopes_of(t, 2), slopes_of(fixture(), 2));
  }
}

TEST(SiblingSmoothTest, PullsSlopesEntryByEntryButNotLookups) {
  DecisionTree t = fixture({0.2, 0.1, 5.0, 1.0, 3.0});
  smooth_sibling_leaves(t, 0.5);  // each moves a quarter of the way
  // Ramp slopes 31, 32 against 41, 42; pair slopes 103 against 104; quadratic 1003 against 1004.
  expect_near_all(slopes_of(t, 3), {33.5, 34.5, 103.25, 1003.25});
  expect_near_all(slopes_of(t, 4), {38.5, 39.5, 103.75, 1003.75});
  EXPECT_EQ(lookup_of(t, 3), lookup_of(fixture(), 3));
}

TEST(SiblingSmoothTest, SkipsBlocksThatAreNotWhole) {
  // The right leaf's ramp block and pair slope and the whole quadratic array are cut short:
  // only the values are pulled.
  DecisionTree t = fixture({0.2, 0.1, 5.0, 1.0, 3.0});
  // Five nodes with two ramp slopes each need ten entries, so nine leave node 4's block half
  // there. A block is pulled only if both leaves have it whole, so node 3's complete block must
  // stay unchanged too.
  t.ramp_slopes.resize(9);
  t.leaf_pair_slopes.resize(4);
  t.quad_slopes.clear();
  DecisionTree before = t;
  smooth_sibling_leaves(t, 1.0);
  EXPECT_EQ(t.values[3], 2.0);
  EXPECT_EQ(t.values[4], 2.0);
  EXPECT_EQ(t.ramp_slopes, before.ramp_slopes);
  EXPECT_EQ(t.leaf_pair_slopes, before.leaf_pair_slopes);

  // A ramp width of 0 means no ramp block at all.
  DecisionTree u = fixture({0.2, 0.1, 5.0, 1.0, 3.0});
  u.ramp_k = 0;
  smooth_sibling_leaves(u, 1.0);
  EXPECT_EQ(u.ramp_slopes, fixture().ramp_slopes);
}

TEST(SiblingSmoothTest, OffUnlessStrengthIsPositive) {
  for (double strength : {0.0, -0.5, kNaN}) {
    SCOPED_TRACE(strength);
    DecisionTree t = fixture();
    smooth_sibling_leaves(t, strength);
    expect_same_outputs(t, fixture());
  }
}

// Two entries still cover both inner nodes, 0 and 1, yet the call must throw: the child array has
// to span the whole tree, leaves included.
TEST(SiblingSmoothTest, ShortChildArrayIsAFault) {
  DecisionTree t = fixture();
  t.right_children.resize(2);
  EXPECT_THROW(smooth_sibling_leaves(t, 0.5), InternalFault);
}

// ---- sign confidence -------------------------------------------------------------------------

SignConfidenceSettings binary(double gamma) {
  SignConfidenceSettings s;
  s.task = Task::kBinary;
  s.sign_confidence_gamma = gamma;
  return s;
}

// Rows 0-3 reach leaf 2 with signs + + + -; rows 4-7 reach leaf 3 with + - + -; rows 8-10 reach
// leaf 4 with +, 0 and NaN.
const std::vector<uint32_t> kRowLeaves = {2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4};
const std::vector<double> kGradients = {0.5, 0.1, 2.0, -0.3, 1.0, -1.0, 0.2, -4.0, 0.7, 0.0, kNaN};

// The callback maps a row index to the leaf it reaches. A smaller n uses only the first rows of
// the shared data.
void scale_fixture(const SignConfidenceSettings& s, DecisionTree& t, std::size_t n = 11) {
  scale_leaves_by_sign_confidence(s, t, kGradients, n, [](std::size_t r) { return kRowLeaves[r]; });
}

TEST(SignConfidenceTest, ScalesEachLeafByTheAgreementOfItsSigns) {
  struct Case {
    double gamma;
    double leaf2, leaf3, leaf4;  // factors; leaf 4's zero and NaN gradients count only as rows
  };
  const Case cases[] = {
      {2.0, 0.25, 0.0, 1.0 / 9.0},
      {1.0, 0.5, 0.0, 1.0 / 3.0},
      {0.5, std::sqrt(0.5), 0.0, std::sqrt(1.0 / 3.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gamma);
    DecisionTree t = fixture();
    scale_fixture(binary(c.gamma), t);
    const DecisionTree before = fixture();
    // No row is routed to the inner nodes 0 and 1, so their outputs stay as they were.
    EXPECT_EQ(t.values[0], before.values[0]);
    EXPECT_EQ(t.values[1], before.values[1]);
    EXPECT_EQ(slopes_of(t, 1), slopes_of(before, 1));
    const double factors[] = {c.leaf2, c.leaf3, c.leaf4};
    for (std::size_t leaf = 2; leaf <= 4; ++leaf) {
      SCOPED_TRACE(leaf);
      const double f = factors[leaf - 2];
      EXPECT_DOUBLE_EQ(t.values[leaf], before.values[leaf] * f);
      expect_near_all(slopes_of(t, leaf), times(slopes_of(before, leaf), f));
    }
    // A lookup table is not scaled, even on a leaf whose signs cancel.
    EXPECT_EQ(lookup_of(t, 3), lookup_of(before, 3));
  }
}

// A leaf with no rows would divide zero by zero. It has to keep its outputs instead of becoming
// NaN or dropping to zero.
TEST(SignConfidenceTest, LeavesWithoutRowsKeepTheirOutputs) {
  // Only the first four rows: leaves 3 and 4 see none.
  DecisionTree t = fixture();
  scale_fixture(binary(2.0), t, 4);
  EXPECT_EQ(t.values[2], fixture().values[2] * 0.25);
  for (std::size_t leaf : {3, 4}) {
    EXPECT_EQ(t.values[leaf], fixture().values[leaf]);
    EXPECT_EQ(slopes_of(t, leaf), slopes_of(fixture(), leaf));
  }
  DecisionTree u = fixture();
  scale_fixture(binary(2.0), u, 0);
  expect_same_outputs(u, fixture());
}

// The task name is case sensitive: "Binary" does not count as the binary task.
TEST(SignConfidenceTest, OnlyBinaryWithPositiveGamma) {
  struct Case {
    const char* task;
    double gamma;
  };
  const Case cases[] = {{"regression", 2.0}, {"Binary", 2.0},  {"rank", 1.0},
                        {"binary", 0.0},     {"binary", -1.0}, {"binary", kNaN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.task) + " " + std::to_string(c.gamma));
    SignConfidenceSettings s;
    s.task = task_of(c.task);
    s.sign_confidence_gamma = c.gamma;
    DecisionTree t = fixture();
    bool called = false;
    scale_leaves_by_sign_confidence(s, t, kGradients, 11, [&](std::size_t r) {
      called = true;
      return kRowLeaves[r];
    });
    // When the pass is off it must not route a single row, so the unchanged tree is not just the
    // result of factors that happen to be 1.
    EXPECT_FALSE(called);
    expect_same_outputs(t, fixture());
  }
}

TEST(SignConfidenceTest, BadRoutingOrShortGradientsAreFaults) {
  DecisionTree t = fixture();
  // Twelve rows need twelve gradients and there are eleven. The length has to be checked before
  // routing starts, because kRowLeaves has no entry for row 11 either.
  EXPECT_THROW(scale_fixture(binary(1.0), t, 12), InternalFault);
  EXPECT_THROW(scale_leaves_by_sign_confidence(binary(1.0), t, kGradients, 11,
                                               [](std::size_t) { return 5; }),
               InternalFault);
  // Both faults have to be raised before any output is written, so a failed call leaves the tree
  // whole.
  expect_same_outputs(t, fixture());
}

TEST(SignConfidenceTest, SameResultForAnyThreadCount) {
  // Enough rows for many chunks; the reference is a plain serial tally.
  const std::size_t n = 300000;
  std::vector<uint32_t> leaves(n);
  std::vector<double> g(n);
  uint64_t state = 12345;
  for (std::size_t r = 0; r < n; ++r) {
    // The fixed seed and unsigned wraparound give the same rows on each run. The leaf comes from
    // bits 33 and up and the gradient from bits 11 to 26, so the two do not share bits.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    leaves[r] = 2 + static_cast<uint32_t>((state >> 33) % 3);
    // Leaf 2 leans positive, leaf 3 negative, leaf 4 is balanced.
    const double u = static_cast<double>((state >> 11) & 0xFFFF) / 65536.0;
    // u - 0.5 spans -0.5 to 0.5. A lean of 0.3 makes about 80% of leaf 2's gradients positive, an
    // agreement near 0.6; -0.2 makes about 70% of leaf 3's negative, near 0.4.
    const double lean = leaves[r] == 2 ? 0.3 : (leaves[r] == 3 ? -0.2 : 0.0);
    g[r] = u - 0.5 + lean;
  }
  DecisionTree reference = fixture();
  for (std::size_t leaf = 2; leaf <= 4; ++leaf) {
    int64_t count = 0, sum = 0;
    for (std::size_t r = 0; r < n; ++r) {
      if (leaves[r] != leaf) continue;
      ++count;
      // The tally is in integers, so adding up chunks in a different order cannot change it. This
      // is what makes a bitwise match across thread counts possible; the division and power are
      // then done once per leaf on the final totals.
      sum += (g[r] > 0) - (g[r] < 0);
    }
    const double f = std::pow(static_cast<double>(std::llabs(sum)) / count, 1.5);
    reference.values[leaf] *= f;
    scale_node_slopes(reference, leaf, f);
  }
  testing_util::for_each_thread_count([&] {
    DecisionTree t = fixture();
    scale_leaves_by_sign_confidence(binary(1.5), t, g, n, [&](std::size_t r) { return leaves[r]; });
    expect_same_outputs(t, reference);
  });
}

// ---- Newton-decrement cap --------------------------------------------------------------------

TEST(LeafStepCapTest, CapsEachNodeByItsCurvature) {
  struct Case {
    double value, lambda, h_sum, cap;
    double factor;  // applied to the whole output set; 1 = untouched
  };
  const Case cases[] = {
      {0.8, 1.0, 3.0, 1.0, 0.625},                                  // L = 0.5
      {1.0, 1.0, 3.0, 1.0, 0.5},                                    //
      {-2.0, 1.0, 3.0, 1.0, 0.25},                                  // the sign is kept
      {-0.4, 1.0, 3.0, 1.0, 1.0},                                   // inside the bound
      {0.5, 1.0, 3.0, 1.0, 1.0},                                    // exactly on it
      {3.0, 0.0, 0.0, 1.0, 1.0},                                    // d <= 1e-12: skipped
      {3.0, 1.0, -1.0, 1.0, 1.0},                                   //
      {3.0, 0.0, 4.0, 2.0, 1.0 / 3.0}, {kNaN, 1.0, 3.0, 1.0, 1.0},  // a NaN value is left alone
      {3.0, 1.0, kNaN, 1.0, 1.0},                                   // and so is a NaN curvature
      {3.0, 1.0, 3.0, 0.0, 1.0},                                    // cap off
      {3.0, 1.0, 3.0, -1.0, 1.0},                                   //
      {3.0, 1.0, 3.0, kNaN, 1.0},                                   //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " lambda " + std::to_string(c.lambda) + " H " +
                 std::to_string(c.h_sum) + " cap " + std::to_string(c.cap));
    // The other nodes hold 0.0, which is inside any bound, so only node 3 can be scaled.
    DecisionTree t = fixture({0.0, 0.0, 0.0, c.value, 0.0});
    t.node_h_sum = {1.0, 1.0, 1.0, c.h_sum, 1.0};
    const DecisionTree before = t;
    cap_leaf_steps(t, c.lambda, c.cap);
    if (c.factor == 1.0) {
      expect_same_outputs(t, before);
      continue;
    }
    EXPECT_DOUBLE_EQ(t.values[3], c.value * c.factor);
    // Works out the bound from its formula, independently of the factor in the table.
    EXPECT_DOUBLE_EQ(std::fabs(t.values[3]), c.cap / std::sqrt(c.lambda + c.h_sum));
    expect_near_all(slopes_of(t, 3), times(slopes_of(before, 3), c.factor));
    // Unlike the sign confidence pass, the cap scales the lookup table along with the value and
    // slopes, so a capped leaf shrinks as a whole.
    expect_near_all(lookup_of(t, 3), times(lookup_of(before, 3), c.factor));
  }
}

TEST(LeafStepCapTest, InnerNodesAndMissingCurvatures) {
  // node_h_sum holds only two entries: nodes 2-4 count a hessian sum of 0, so d = lambda = 1
  // and their bound is the cap itself.
  DecisionTree t = fixture({4.0, 0.3, 1.5, -0.2, -3.0});
  // Node 0 has d = 1 + 15 = 16, so 4.0 is cut to 0.25 and its slopes shrink by 1/16. Node 4 goes
  // from -3.0 to -1.0, a factor of 1/3.
  t.node_h_sum = {15.0, 0.0};
  cap_leaf_steps(t, 1.0, 1.0);
  EXPECT_DOUBLE_EQ(t.values[0], 0.25);  // inner node, L = 1 / 4
  EXPECT_EQ(t.values[1], 0.3);
  EXPECT_DOUBLE_EQ(t.values[2], 1.0);
  EXPECT_EQ(t.values[3], -0.2);
  EXPECT_DOUBLE_EQ(t.values[4], -1.0);
  EXPECT_EQ(slopes_of(t, 0), times(slopes_of(fixture(), 0), 1.0 / 16.0));
  EXPECT_EQ(slopes_of(t, 4), times(slopes_of(fixture(), 4), 1.0 / 3.0));

  // Without any hessian sums the cap does nothing at all.
  DecisionTree u = fixture({4.0, 0.3, 1.5, -0.2, -3.0});
  // An empty array is not treated like a short one. If the missing sums counted as 0 here, node 0
  // would be cut from 4.0 to 1.0.
  u.node_h_sum.clear();
  const DecisionTree before = u;
  cap_leaf_steps(u, 1.0, 1.0);
  expect_same_outputs(u, before);
}

TEST(LeafStepCapTest, ShortLookupArrayIsAFault) {
  DecisionTree t = fixture();
  // The curvatures are filled in because without any the cap does nothing and could not throw.
  // With d = 2 the bound is about 0.71, so node 3's value of 3.0 needs scaling, and its lookup
  // slot is among those cut off.
  t.node_h_sum = {1.0, 1.0, 1.0, 1.0, 1.0};
  t.cat_lookups.resize(3);
  EXPECT_THROW(cap_leaf_steps(t, 1.0, 1.0), InternalFault);
}

}  // namespace
}  // namespace orvane
