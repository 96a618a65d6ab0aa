// The oblivious grower on small fixtures and on a fit-sized matrix.
#include "grow/growers/oblivious_grower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "grow/node/grow_params.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/grow_test_util.h"
#include "testing/grow_tree_checks.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using grow_test::all_rows;
using grow_test::expect_same_tree;
using grow_test::make_pool;
using grow_test::matrix_from_codes;

// Every level of a tree: the nodes of depth d, left before right.
std::vector<std::vector<uint64_t>> levels_of(const DecisionTree& t) {
  std::vector<std::vector<uint64_t>> levels{{0}};
  while (true) {
    std::vector<uint64_t> next;
    for (const uint64_t n : levels.back()) {
      if (t.is_leaf(n)) continue;
      next.push_back(t.left_children[n]);
      next.push_back(t.right_children[n]);
    }
    if (next.empty()) return levels;
    levels.push_back(next);
  }
}

// A tree is oblivious and complete: every node of a level but the last is split by one test.
void expect_symmetric(const DecisionTree& t) {
  const auto levels = levels_of(t);
  for (std::size_t d = 0; d + 1 < levels.size(); ++d) {
    const uint64_t first = levels[d][0];
    for (const uint64_t n : levels[d]) {
      ASSERT_FALSE(t.is_leaf(n)) << "depth " << d;
      EXPECT_EQ(t.split_features[n], t.split_features[first]);
      EXPECT_EQ(t.split_bins[n], t.split_bins[first]);
      EXPECT_EQ(t.missing_goes_left[n], t.missing_goes_left[first]);
      EXPECT_EQ(t.cat_left_masks[n], t.cat_left_masks[first]);
    }
  }
  for (const uint64_t n : levels.back()) EXPECT_TRUE(t.is_leaf(n));
}

// The leaves' row counts add up to the rows, and every row reaches a leaf that counts it.
void expect_rows_reach_leaves(const DecisionTree& t, const BinnedData& d,
                              std::span<const uint32_t> rows) {
  std::vector<uint32_t> reached(t.n_nodes(), 0);
  for (const uint32_t r : rows) ++reached[find_leaf(t, training_row(d, r))];
  for (std::size_t n = 0; n < t.n_nodes(); ++n) {
    if (t.is_leaf(n)) {
      EXPECT_EQ(reached[n], t.node_count[n]) << "leaf " << n;
    }
  }
}

using testing_util::leaf_count;

// 32 rows: f0 splits the halves, f1 splits only the upper half, f2 the parity. Level 1 takes
// f1, which leaves the lower half's right child empty; level 2 splits by parity.
struct HalfEmpty {
  BinnedData data;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows = all_rows(32);
  std::vector<uint8_t> mask = {1, 1, 1};
  HalfEmpty() {
    std::vector<uint16_t> f0(32), f1(32), f2(32);
    grad.resize(32);
    hess.assign(32, 1.0);
    for (uint32_t r = 0; r < 32; ++r) {
      f0[r] = static_cast<uint16_t>(r / 16);
      f1[r] = static_cast<uint16_t>(r < 16 ? 0 : (r < 24 ? 1 : 2));
      f2[r] = static_cast<uint16_t>(r % 2);
      grad[r] =
          (r < 16 ? -4.0 : 4.0) + (r < 16 ? 0.0 : (r < 24 ? -1.0 : 1.0)) + (r % 2 ? 0.5 : -0.5);
    }
    data = matrix_from_codes({f0, f1, f2});
  }
  GrowParams params(uint64_t depth) const {
    GrowParams p;
    p.lambda = 1e-6;
    p.min_child_weight = 0.0;
    p.max_depth = depth;
    p.feature_mask = mask;
    return p;
  }
};

TEST(ObliviousGrowerTest, DepthZeroIsOneLeafOfValueZero) {
  const HalfEmpty f;
  DecisionTree t;
  grow_tree_oblivious(t, f.data, f.grad, f.hess, f.rows, f.params(0));
  ASSERT_EQ(t.n_nodes(), 1u);
  EXPECT_TRUE(t.is_leaf(0));
  EXPECT_EQ(t.values[0], 0.0);
  EXPECT_EQ(t.node_h_sum[0], 0.0);
  EXPECT_EQ(t.node_count[0], 0u);
}

TEST(ObliviousGrowerTest, LevelsShareTheirTestAndEmptyNodesSplitIntoZeroLeaves) {
  const HalfEmpty f;
  DecisionTree t;
  grow_tree_oblivious(t, f.data, f.grad, f.hess, f.rows, f.params(3));
  ASSERT_EQ(t.n_nodes(), 15u);
  expect_symmetric(t);
  expect_rows_reach_leaves(t, f.data, f.rows);
  EXPECT_EQ(t.split_features[0], 0u);
  const auto levels = levels_of(t);
  EXPECT_EQ(t.split_features[levels[1][0]], 1u);
  EXPECT_EQ(t.split_features[levels[2][0]], 2u);
  // The lower half's right child at depth 2 holds no row: it is split all the same, and it and
  // both its children are value-0 nodes without hessian or rows.
  const uint64_t empty = levels[2][1];
  EXPECT_EQ(t.node_count[empty], 0u);
  EXPECT_EQ(t.values[empty], 0.0);
  for (const uint64_t child : {t.left_children[empty], t.right_children[empty]}) {
    EXPECT_TRUE(t.is_leaf(child));
    EXPECT_EQ(t.values[child], 0.0);
    EXPECT_EQ(t.node_h_sum[child], 0.0);
    EXPECT_EQ(t.node_count[child], 0u);
  }
  // A leaf's value is -G / (H + lambda + lambda / sqrt(n)) over its rows.
  const uint64_t leaf = levels[3][0];
  double g = 0.0, h = 0.0;
  uint32_t n = 0;
  for (const uint32_t r : f.rows) {
    if (find_leaf(t, training_row(f.data, r)) != leaf) continue;
    g += f.grad[r];
    h += f.hess[r];
    ++n;
  }
  ASSERT_GT(n, 0u);
  EXPECT_DOUBLE_EQ(t.values[leaf], -g / (h + 1e-6 + 1e-6 / std::sqrt(double(n))));
}

TEST(ObliviousGrowerTest, GrowthStopsWhereNoLevelTestIsWorthwhile) {
  struct Case {
    const char* name;
    bool flat;           // every gradient 0: no test gains anything
    uint64_t n_rows;     // rows of the tree
    double signal_gate;  // the permutation null needs 16 rows or more
    uint64_t max_depth;
    std::size_t max_leaves;
  };
  const std::vector<Case> cases = {
      {"flat gradients", true, 32, 0.0, 4, 1},
      {"a gate no level can pass", false, 32, 1e9, 4, 1},
      {"too few rows for the null test", false, 12, 1e9, 1, 2},
      // A level never leaves more leaves than the tree has rows.
      {"rows bound the leaves", false, 5, 0.0, 200, 4},
      {"one row", false, 1, 0.0, 70, 1},
  };
  for (const Case& c : cases) {
    HalfEmpty f;
    f.data.signal_gate = c.signal_gate;
    std::vector<double> grad = f.grad;
    if (c.flat) grad.assign(32, 0.0);
    // Rows spread over both halves and both parities.
    std::vector<uint32_t> rows;
    for (uint32_t i = 0; i < c.n_rows; ++i) rows.push_back((i * 7) % 32);
    DecisionTree t;
    grow_tree_oblivious(t, f.data, grad, f.hess, rows, f.params(c.max_depth));
    EXPECT_LE(leaf_count(t), c.max_leaves) << c.name;
    if (c.max_leaves > 1 && c.signal_gate > 0.0) {
      EXPECT_EQ(leaf_count(t), c.max_leaves) << c.name;
    }
    expect_symmetric(t);
    expect_rows_reach_leaves(t, f.data, rows);
  }
}

// The first level of a tree over every row of the matrix: one node with gradient sum g,
// squared-gradient sum q and unit hessians.
struct RootLevel {
  std::vector<uint32_t> rows;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<double> g, h, q, c;
  ObliviousLevel level;
  RootLevel(const BinnedData& data, std::span<const double> hess, double grad_sum,
            double grad_sq_sum)
      : rows(all_rows(data.n_rows)),
        ranges{{0, data.n_rows}},
        g{grad_sum},
        h{double(data.n_rows)},
        q{grad_sq_sum},
        c{double(data.n_rows)} {
    level.data = &data;
    level.ranges = ranges;
    level.rows = rows;
    level.hess = hess;
    level.min_child_weight = 1e-10;
    level.node_g = g;
    level.node_h = h;
    level.node_q = q;
    level.node_c = c;
  }
};

// Features 1 and 3 are copies of the best column, 0 and 2 are noise: the lower copy wins, in
// the serial fold and in the parallel one alike.
TEST(ObliviousGrowerTest, EqualLevelGainsKeepTheLowerFeature) {
  const std::size_t n = 64;
  std::vector<uint16_t> noise_a(n), best(n), noise_b(n);
  std::vector<double> grad(n), hess(n, 1.0);
  Rng rng(5);
  for (std::size_t r = 0; r < n; ++r) {
    best[r] = static_cast<uint16_t>(r % 4);
    noise_a[r] = static_cast<uint16_t>(rng.uniform_below(3));
    noise_b[r] = static_cast<uint16_t>(rng.uniform_below(3));
    grad[r] = best[r] < 2 ? -1.0 : 1.0;
  }
  const BinnedData data = matrix_from_codes({noise_a, best, noise_b, best});
  const RootLevel root(data, hess, 0.0, double(n));
  const std::vector<uint64_t> features = {0, 1, 2, 3};
  ObliviousLevel lv = root.level;
  lv.features = features;
  for (const bool parallel : {false, true}) {
    lv.parallel = parallel;
    auto pool = make_pool(8);
    const LevelSplit s = pool->install([&] { return score_oblivious_level(lv, grad); });
    EXPECT_EQ(s.feature, 1u) << parallel;
    EXPECT_EQ(s.threshold_bin, 1u) << parallel;
    EXPECT_GT(s.gain, 0.0);
    const LevelSplit p = pool->install([&] { return par_score_oblivious_level(lv, grad); });
    EXPECT_EQ(p.feature, 1u);
    EXPECT_EQ(p.gain, s.gain);
  }
}

TEST(ObliviousGrowerTest, FeatureScores) {
  // f0: one edge only; f1 categorical with hessian in one level; f2 categorical whose levels
  // 0 and 2 pull down and 1 and 3 up; f3 numeric with four bins.
  const std::size_t n = 32;
  std::vector<uint16_t> one_edge(n, 0), one_level(n, 1), cats(n), num(n);
  std::vector<double> grad(n), hess(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    cats[r] = static_cast<uint16_t>(r % 4);
    num[r] = static_cast<uint16_t>(r % 4);
    grad[r] = (r % 4) % 2 == 0 ? -2.0 : 2.0;
  }
  const BinnedData data = matrix_from_codes({one_edge, one_level, cats, num}, {0, 1, 1, 0});
  const RootLevel root(data, hess, 0.0, 4.0 * n);
  ObliviousLevel lv = root.level;
  lv.seed = 11;
  lv.level = 2;

  EXPECT_EQ(score_oblivious_level_feature(lv, 0, grad).gain,
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(score_oblivious_level_feature(lv, 1, grad).gain, 0.0);

  const LevelSplit cat = score_oblivious_level_feature(lv, 2, grad);
  EXPECT_GT(cat.gain, 0.0);
  ASSERT_TRUE(cat.is_categorical);
  ASSERT_EQ(cat.left_mask.size(), 1u);
  EXPECT_TRUE(cat.left_mask[0] == 0b0101u || cat.left_mask[0] == 0b1010u) << cat.left_mask[0];
  EXPECT_EQ(cat.threshold_bin, 0u);

  // With randomized splits a numeric feature offers one threshold, fixed by seed, feature and
  // level; categorical features are still scanned in full.
  lv.extra_trees = true;
  const uint64_t t = ((11 * 0x517CC1B727220A95ull + 3 + 2) * 0x9E3779B97F4A7C15ull >> 33) % 3;
  for (int repeat = 0; repeat < 2; ++repeat) {
    const LevelSplit s = score_oblivious_level_feature(lv, 3, grad);
    if (s.gain > 0.0) {
      EXPECT_EQ(s.threshold_bin, t);
    }
  }
  const LevelSplit cat_extra = score_oblivious_level_feature(lv, 2, grad);
  EXPECT_EQ(cat_extra.gain, cat.gain);
  EXPECT_EQ(cat_extra.left_mask, cat.left_mask);
  // Without hessian the randomized threshold is not offered at all.
  const std::vector<double> no_hess(n, 0.0);
  lv.hess = no_hess;
  EXPECT_EQ(score_oblivious_level_feature(lv, 3, grad).gain, 0.0);
}

TEST(ObliviousGrowerTest, FitSizedTreeIsThreadCountInvariant) {
  const std::size_t n = 60000, features = 12;
  Rng rng(3);
  std::vector<std::vector<uint16_t>> codes(features, std::vector<uint16_t>(n));
  std::vector<double> grad(n), hess(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < features; ++f) {
      codes[f][r] = static_cast<uint16_t>(rng.uniform_below(f % 3 == 2 ? 6 : 40));
      if (f == 4 && rng.uniform_below(10) == 0) codes[f][r] = kMissingBin;
    }
    grad[r] = 0.05 * codes[0][r] - 0.3 * (codes[2][r] % 2) + rng.next_f64() - 0.5;
    hess[r] = 0.5 + rng.next_f64();
  }
  std::vector<uint8_t> categorical(features, 0);
  categorical[2] = 1;
  categorical[5] = 1;
  BinnedData data = matrix_from_codes(codes, categorical);
  data.split_pessimism = 0.5;
  data.signal_gate = 1.0;
  const std::vector<uint32_t> rows = all_rows(n);
  std::vector<uint8_t> mask(features, 1);
  GrowParams p;
  p.max_depth = 5;
  p.feature_mask = mask;
  p.seed = 99;
  p.leaf_var_shrink = 0.5;
  const DecisionTree one = testing_util::expect_same_on_thread_counts([&] {
    DecisionTree t;
    grow_tree_oblivious(t, data, grad, hess, rows, p);
    return t;
  });
  EXPECT_GT(one.n_nodes(), 3u);
  expect_symmetric(one);
  expect_rows_reach_leaves(one, data, rows);
}

}  // namespace
}  // namespace orvane
