/*
 * Checks the joint fit of one coefficient per tree in a block, and how the result rescales the
 * trees and everything built from them. Per-tree output columns form a small normal system, a
 * ridge pulls its solution toward one, elimination solves it, and the clamped, blended
 * coefficients multiply the leaf values. apply_sibling_block_correction must then rebuild training
 * and evaluation scores from the starting scores and adjust the out-of-bag sums and gaps, or touch
 * nothing when no coefficient moves. Two features with codes 0 and 1 keep the expected numbers
 * workable by hand.
 */
#include "boost/modes/sibling_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/rng.h"
#include "testing/boosting_test_util.h"
#include "testing/grow_test_util.h"
#include "testing/leaf_trees_fixture.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using grow_test::matrix_from_codes;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A stump on `feature` at code 0 with leaves `left` (code 0) and `right` (code 1).
DecisionTree stump(uint32_t feature, double left, double right) {
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  grow_test::split(b, 0, feature, 0);
  DecisionTree t = finish_tree(b);
  // Values are indexed by node: 0 is the root, 1 the left leaf and 2 the right leaf. The tests
  // below read the applied coefficient back from entries 1 and 2.
  t.values = {0.0, left, right};
  return t;
}

// n rows (a multiple of 4) over two features: codes i % 2 and (i / 2) % 2, so that stumps on the
// two features have orthogonal outputs.
BinnedData two_features(std::size_t n) {
  // Rows cycle through the code pairs (0,0), (1,0), (0,1), (1,1). For stumps with leaves of equal
  // size and opposite sign, the output products cancel within each group of four, which is why n
  // must be a multiple of 4.
  std::vector<uint16_t> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = static_cast<uint16_t>(i % 2);
    b[i] = static_cast<uint16_t>((i / 2) % 2);
  }
  return matrix_from_codes({a, b});
}

// The scale stands for the learning rate: each entry is what the tree adds to that row's score,
// not its raw leaf value.
std::vector<double> outputs(const DecisionTree& t, const BinnedData& b, double scale) {
  std::vector<double> o(b.n_rows);
  for (std::size_t i = 0; i < o.size(); ++i) o[i] = scale * predict_row_binned(t, b, i);
  return o;
}

TEST(SiblingBlockTest, EliminationPivotsOnTheLargestEntryAndRefusesTinyPivots) {
  // The first column's largest entry is in row 1.
  auto x = solve_by_elimination({1.0, 2.0, 3.0, 4.0}, {5.0, 6.0}, 2);
  ASSERT_TRUE(x.has_value());
  // The matrix is row by row: -4 + 2 x 4.5 = 5 and 3 x -4 + 4 x 4.5 = 6.
  EXPECT_NEAR((*x)[0], -4.0, 1e-12);
  EXPECT_NEAR((*x)[1], 4.5, 1e-12);
  // A zero in the leading position can be solved only after a row exchange; without one the first
  // pivot would be 0.
  x = solve_by_elimination({0.0, 1.0, 1.0, 0.0}, {2.0, 3.0}, 2);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(*x, (std::vector<double>{3.0, 2.0}));
  struct Case {
    std::vector<double> a;
    std::vector<double> b;
  };
  const Case failing[] = {
      {{1.0, 1.0, 1.0, 1.0}, {1.0, 1.0}},       // singular
      {{1e-19, 0.0, 0.0, 1.0}, {1.0, 1.0}},     // tiny pivot
      {{kNaN, 0.0, 0.0, 1.0}, {1.0, 1.0}},      // NaN entry
      {{INFINITY, 0.0, 0.0, 1.0}, {1.0, 1.0}},  // infinite pivot
      {{1.0, 0.0, 0.0, 1.0}, {kNaN, 1.0}},      // a non-finite solution
  };
  for (const Case& c : failing) EXPECT_FALSE(solve_by_elimination(c.a, c.b, 2).has_value());
}

TEST(SiblingBlockTest, AppliedCoefficientsAreClampedAndBlendedWithOne) {
  struct Case {
    double c, alpha, applied;
  };
  // The solved coefficient is clamped to 0 at the bottom and 2.5 at the top, then blended as 1 +
  // alpha x (c - 1): 3 becomes 2.5, and half of the way from 1 gives 1.75. Alpha itself is held to
  // 0 through 1, so 2 acts as 1 and -1 as 0.
  const Case cases[] = {{3.0, 0.5, 1.75}, {-0.4, 1.0, 0.0}, {0.5, 1.0, 0.5}, {0.5, 0.0, 1.0},
                        {0.5, 2.0, 0.5},  {0.5, -1.0, 1.0}, {2.0, 0.5, 1.5}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(blend_sibling_coefficient(c.c, c.alpha), c.applied) << c.c << " " << c.alpha;
  }
}

TEST(SiblingBlockTest, IdenticalTreesSolveThroughTheRidge) {
  const BinnedData b = two_features(64);
  std::vector<DecisionTree> trees = {stump(0, -1.0, 2.0), stump(0, -1.0, 2.0)};
  std::vector<double> y(64), start(64, 0.0);
  Rng rng(3);
  for (double& v : y) v = rng.next_f64() * 2.0;
  const std::vector<std::vector<double>> o = {outputs(trees[0], b, 0.1), outputs(trees[1], b, 0.1)};
  SiblingSystem sys = sibling_normal_equations(Task::kRegression, y, {}, start, o);
  // Equal output columns make all four matrix entries the same, so the system without a ridge is
  // singular and elimination must refuse it.
  EXPECT_FALSE(solve_by_elimination(sys.a, sys.b, 2).has_value());
  // Lambda goes on the diagonal and is also added to the right side, which draws coefficients
  // toward 1 rather than 0. By symmetry both equations reduce to (2a + lambda) c = b + lambda.
  const double a = sys.a[0], lambda = 0.15 * a + 1e-12;
  const std::optional<std::vector<double>> c = solve_sibling_system(sys);
  ASSERT_TRUE(c.has_value());
  EXPECT_NEAR((*c)[0], (sys.b[0] + lambda) / (2.0 * a + lambda), 1e-9);
  EXPECT_NEAR((*c)[1], (*c)[0], 1e-9);

  // Applied: the trees are scaled and the scores rebuilt from the start.
  SiblingBlockInputs in;
  in.task = Task::kRegression;
  in.labels = y;
  in.strength = 1.0;
  in.learning_rate = 0.1;
  in.start_scores = start;
  // The 7.0 is a marker: any trace of it in the result would mean the old scores were adjusted
  // instead of replaced.
  std::vector<double> scores(64, 7.0);
  ASSERT_TRUE(apply_sibling_block_correction(trees, b, in, scores, {}, nullptr));
  const double applied = blend_sibling_coefficient((*c)[0], 1.0);
  EXPECT_NEAR(trees[0].values[2], 2.0 * applied, 1e-9);
  EXPECT_NEAR(trees[1].values[1], -applied, 1e-9);
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_NEAR(scores[i], applied * (o[0][i] + o[1][i]), 1e-12) << i;
  }
}

struct Orthogonal {
  BinnedData b = two_features(64);
  std::vector<DecisionTree> trees = {stump(0, -1.0, 1.0), stump(1, 1.0, -1.0)};
  std::vector<std::vector<double>> o;
  std::vector<double> start = std::vector<double>(64, 0.5);
  std::vector<double> y = std::vector<double>(64);
  // Labels: the starting score plus u0 o0 + u1 o1.
  Orthogonal(double u0, double u1) {
    o = {outputs(trees[0], b, 0.2), outputs(trees[1], b, 0.2)};
    for (std::size_t i = 0; i < 64; ++i) y[i] = start[i] + u0 * o[0][i] + u1 * o[1][i];
  }
  SiblingBlockInputs inputs() const {
    SiblingBlockInputs in;
    in.task = Task::kRegression;
    in.labels = y;
    in.strength = 1.0;
    // This must equal the 0.2 used for the output columns, or the expected scores would no longer
    // match what the trees contribute.
    in.learning_rate = 0.2;
    in.start_scores = start;
    return in;
  }
};

TEST(SiblingBlockTest, ANegativeCoefficientZeroesItsTreeEverywhere) {
  // u1 = -0.5: c1 = (-0.5 a + 0.15 a) / (1.15 a) < 0, clamped to 0.
  Orthogonal f(1.0, -0.5);
  SiblingBlockInputs in = f.inputs();
  // Evaluation reuses the training bins and starting scores, so both score vectors must end up
  // equal row for row.
  in.start_eval_scores = f.start;
  in.eval_bins = f.b.bin_indices;
  in.n_eval = 64;
  in.ordered = true;
  std::vector<std::vector<uint64_t>> bits = {{0x5555555555555555ull}, {0x0Full}};
  in.in_sample = bits;
  std::vector<double> scores(64, 9.0), eval(64, 9.0);
  // Starting every sum and gap at 1 makes the amount taken out readable as the distance from 1.
  OutOfBagSums sums{std::vector<double>(64, 1.0), std::vector<double>(64, 1.0),
                    std::vector<uint32_t>(64, 1), std::vector<double>(64, 1.0)};
  const std::vector<double>& oob = sums.sum;
  const std::vector<double>& oob_sq = sums.sum_sq;
  ASSERT_TRUE(apply_sibling_block_correction(f.trees, f.b, in, scores, eval, &sums));
  // The right leaf was -1, and -1 x 0 is negative zero, which compares equal to 0.
  EXPECT_EQ(f.trees[1].values, (std::vector<double>{0.0, 0.0, -0.0}));
  EXPECT_NEAR(f.trees[0].values[1], -1.0, 1e-12);  // c0 = 1 up to rounding
  EXPECT_NEAR(f.trees[0].values[2], 1.0, 1e-12);
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_NEAR(scores[i], 0.5 + f.o[0][i], 1e-12) << i;
    EXPECT_NEAR(eval[i], 0.5 + f.o[0][i], 1e-12) << i;
    // Tree 0 is unchanged; tree 1 (in sample: rows 0 to 3) loses its whole output elsewhere.
    const bool out1 = i >= 4;
    // A coefficient c changes a sum by (c - 1) x o and a squared sum by (c x c - 1) x o x o; at c
    // = 0 the whole term goes. Rows inside the tree's sample never entered these sums.
    EXPECT_NEAR(oob[i], out1 ? 1.0 - f.o[1][i] : 1.0, 1e-12) << i;
    EXPECT_NEAR(oob_sq[i], out1 ? 1.0 - f.o[1][i] * f.o[1][i] : 1.0, 1e-12) << i;
    // Tree 1, the round's last, leaves the gaps too: 60 of 64 rows were out of its sample.
    EXPECT_NEAR(sums.gap[i], 1.0 - (out1 ? (64.0 / 60.0 - 1.0) * f.o[1][i] : -f.o[1][i]), 1e-12)
        << i;
  }
}

// Each tree's gap term is rescaled as it was left: faded once by every later tree of the round
// that moved the gaps.
TEST(SiblingBlockTest, AnEarlierTreesGapTermIsRescaledAsFaded) {
  Orthogonal f(0.5, -0.5);
  SiblingBlockInputs in = f.inputs();
  in.ordered = true;
  std::vector<std::vector<uint64_t>> bits = {{0x5555555555555555ull}, {0x0Full}};
  in.in_sample = bits;
  std::vector<double> scores(64, 9.0);
  OutOfBagSums sums{std::vector<double>(64, 0.0), std::vector<double>(64, 0.0),
                    std::vector<uint32_t>(64, 1), std::vector<double>(64, 0.0)};
  ASSERT_TRUE(apply_sibling_block_correction(f.trees, f.b, in, scores, {}, &sums));
  const double c0 = f.trees[0].values[2];  // the tree's right leaf held 1 before
  // With c0 near 1 the first tree's correction would vanish and the fading would go untested; here
  // it is about 0.565.
  ASSERT_GT(std::fabs(c0 - 1.0), 0.1);
  for (std::size_t i = 0; i < 64; ++i) {
    const bool in0 = i % 2 == 0;  // tree 0 sampled the even rows: half out, factor 1
    const bool in1 = i < 4;
    const double term0 = in0 ? -f.o[0][i] : f.o[0][i];
    const double term1 = in1 ? -f.o[1][i] : (64.0 / 60.0 - 1.0) * f.o[1][i];
    // Tree 1 was added after tree 0, so tree 0's term has faded once and its correction carries
    // one keep factor. Tree 1's own term has not faded, and its coefficient of 0 removes it whole.
    EXPECT_NEAR(sums.gap[i], kOutOfBagGapKeep * (c0 - 1.0) * term0 - term1, 1e-12) << i;
  }
}

TEST(SiblingBlockTest, CoefficientsNearOneChangeNothing) {
  struct Case {
    const char* name;
    double u0, u1;
    std::size_t n_trees;
    bool changes;
  };
  const Case cases[] = {{"solved at one", 1.0, 1.0, 2, false},
                        {"one tree", 1.0, -0.5, 1, false},
                        {"moved", 1.0, -0.5, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Orthogonal f(c.u0, c.u1);
    // Dropping the second tree leaves its share in the labels, so a lone tree must be left alone
    // even though the labels do not match its output.
    f.trees.resize(c.n_trees);
    const std::vector<DecisionTree> before = f.trees;
    std::vector<double> scores(64, 9.0);
    EXPECT_EQ(apply_sibling_block_correction(f.trees, f.b, f.inputs(), scores, {}, nullptr),
              c.changes);
    if (!c.changes) {
      // A false return also means the scores were not rebuilt: the marker 9.0 has to survive.
      EXPECT_EQ(scores, std::vector<double>(64, 9.0));
      for (std::size_t j = 0; j < f.trees.size(); ++j)
        EXPECT_EQ(f.trees[j].values, before[j].values);
    }
  }
}

TEST(SiblingBlockTest, ClassWeightsCountPositiveRowsSeveralTimes) {
  const BinnedData b = two_features(40);
  const std::vector<DecisionTree> trees = {stump(0, -1.0, 0.5), stump(1, 0.3, -0.8)};
  const std::vector<std::vector<double>> o = {outputs(trees[0], b, 0.3), outputs(trees[1], b, 0.3)};
  std::vector<double> y(40), start(40);
  Rng rng(8);
  for (std::size_t i = 0; i < 40; ++i) {
    y[i] = rng.next_f64() < 0.4 ? 1.0 : 0.0;
    start[i] = rng.next_f64() * 4.0 - 2.0;
  }
  start[0] = -80.0;  // beyond the logit cap
  // Indexed by label: negatives count once and positives three times, matching the copies made
  // below.
  const double weights[] = {1.0, 3.0};
  const SiblingSystem weighted = sibling_normal_equations(Task::kBinary, y, weights, start, o);
  // The same rows with every positive one listed three times, unweighted.
  std::vector<double> y3, start3;
  std::vector<std::vector<double>> o3(2);
  for (std::size_t i = 0; i < 40; ++i) {
    for (int copy = 0; copy < (y[i] > 0.5 ? 3 : 1); ++copy) {
      y3.push_back(y[i]);
      start3.push_back(start[i]);
      o3[0].push_back(o[0][i]);
      o3[1].push_back(o[1][i]);
    }
  }
  const SiblingSystem copied = sibling_normal_equations(Task::kBinary, y3, {}, start3, o3);
  // Each system is averaged over its own number of rows, not over the total weight, so the copied
  // one must be rescaled. With 16 positives, for example, the copied list would hold 40 + 2 x 16 =
  // 72 rows and the scale would be 1.8.
  const double scale = static_cast<double>(y3.size()) / 40.0;
  for (std::size_t e = 0; e < 4; ++e) EXPECT_NEAR(weighted.a[e], copied.a[e] * scale, 1e-12);
  for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(weighted.b[j], copied.b[j] * scale, 1e-12);
  // Weights that are not two finite positive numbers count as 1.
  const double bad[] = {kNaN, -3.0};
  const SiblingSystem plain = sibling_normal_equations(Task::kBinary, y, {}, start, o);
  const SiblingSystem unusable = sibling_normal_equations(Task::kBinary, y, bad, start, o);
  EXPECT_EQ(plain.a, unusable.a);
  EXPECT_EQ(plain.b, unusable.b);
}

TEST(SiblingBlockTest, ThreadCountDoesNotChangeTheSystem) {
  const std::size_t n = 50000;
  std::vector<double> y(n), start(n);
  std::vector<std::vector<double>> o(3, std::vector<double>(n));
  Rng rng(4);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = rng.next_f64() < 0.5 ? 1.0 : 0.0;
    start[i] = rng.next_f64() - 0.5;
    for (auto& v : o) v[i] = rng.next_f64() - 0.5;
  }
  // Floating-point sums depend on the order of addition, so the row sums must be grouped the same
  // way whatever the thread count. The comparison is on bits, with no tolerance, for both the
  // matrix and the right side.
  testing_util::expect_same_on_thread_counts(
      [&] { return sibling_normal_equations(Task::kBinary, y, {}, start, o); },
      [](const SiblingSystem& first, const SiblingSystem& other) {
        EXPECT_TRUE(boost_testing::same_bits(first.a, other.a));
        EXPECT_TRUE(boost_testing::same_bits(first.b, other.b));
      });
}

}  // namespace
}  // namespace orvane
