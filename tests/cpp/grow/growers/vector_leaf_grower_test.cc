/*
 * Tests depthwise growth of K-output class trees on synthetic problems by recomputing, from the
 * gradients and hessians, what the finished tree stores. make_problem builds the node data and
 * grow hands it to the grower with the row list, feature mask and settings. grad and hess are laid
 * out output by output (j * n + r), prob row by row (r * k + j), so index r alone in grad or hess
 * means output 0. The tests then check leaf values, node totals and split choices, taking
 * 4294967295 in split_features as the mark of a leaf.
 */
#include "grow/growers/vector_leaf_grower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "platform/rng.h"
#include "split/vector/multi_output_split.h"
#include "testing/k_output_fixture.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using V = std::vector<double>;
using split_test::Column;

// K-output gradients of a labelled problem over seeded numeric features; output 0's labels
// follow feature 0.
using Problem = split_test::KOutputNode;

// With `categorical` set, features 1, 4, 7, ... become categorical. Feature 0 stays numeric in
// either case, so the label rule on its codes describes a single threshold cut.
Problem make_problem(uint64_t seed, std::size_t k, std::size_t n, std::size_t n_features,
                     bool categorical = false) {
  Rng rng(seed);
  std::vector<Column> cols;
  for (std::size_t f = 0; f < n_features; ++f) {
    cols.push_back(split_test::random_column(rng, n, 8 + f % 5, categorical && f % 3 == 1, 0.05));
  }
  // The callback goes on drawing from the generator that made the columns, so changing the number
  // of features also changes the labels and noise of a given seed.
  return split_test::make_k_output_node(k, cols, true, [&](Problem& p, std::size_t r) {
    const uint16_t c = cols[0].codes[r];
    const std::size_t label =
        c != kMissingBin && c < 4 ? 0 : rng.uniform_below(static_cast<uint32_t>(k));
    p.labels[r] = static_cast<double>(label);
    for (std::size_t j = 0; j < k; ++j) {
      const double q = 1.0 / static_cast<double>(k);
      p.prob[r * k + j] = q;
      // Probability minus one-hot label, plus a small jitter. For k = 3 and label 0 this is about
      // -0.667 for output 0 and 0.333 for the other two.
      p.grad[j * n + r] = q - (label == j ? 1.0 : 0.0) + 0.05 * (rng.next_f64() - 0.5);
      // The hessian is the same for each row and output, so a node's total follows from its row
      // count: with k = 3 a row adds 3 * 2/9 = 2/3.
      p.hess[j * n + r] = q * (1.0 - q);
    }
  });
}

DecisionTree grow(const Problem& p, const std::vector<uint32_t>& rows, const ClassTreeSettings& s) {
  return grow_class_tree_depthwise({&p.data, p.grad, p.hess, p.prob, p.k}, rows, p.feature_mask, s);
}

TEST(VectorLeafGrowerTest, RootLeafCarriesOutputZerosDampedStep) {
  const Problem p = make_problem(1, 3, 200, 4);
  ClassTreeSettings s;
  s.lambda = 2.0;
  s.max_depth = 0;
  const std::vector<uint32_t> rows = split_test::all_rows(p.n);
  const DecisionTree t = grow(p, rows, s);
  ASSERT_EQ(t.values.size(), 1u);
  double g0 = 0.0, h0 = 0.0, h = 0.0;
  for (std::size_t r = 0; r < p.n; ++r) {
    g0 += p.grad[r];
    h0 += p.hess[r];
  }
  // Summed per output first, then over the outputs. The stored total covers all K outputs, while
  // the leaf value uses output 0 alone.
  for (std::size_t j = 0; j < p.k; ++j) {
    double hj = 0.0;
    for (std::size_t r = 0; r < p.n; ++r) hj += p.hess[j * p.n + r];
    h += hj;
  }
  // Lambda enters twice, once in full and once divided by the square root of the row count: 2 + 2
  // / sqrt(200) is about 2.141 on top of h0, which is 200 * 2/9, about 44.4.
  EXPECT_DOUBLE_EQ(t.values[0], -g0 / (h0 + 2.0 + 2.0 / std::sqrt(200.0)));
  EXPECT_EQ(t.split_features[0], 4294967295u);
  EXPECT_EQ(t.node_count[0], 200u);
  EXPECT_DOUBLE_EQ(t.node_h_sum[0], h);
  // No rows: a root leaf of nothing.
  s.max_depth = 3;
  // The depth now allows splits, so the missing rows alone keep the root a leaf. The damping term
  // would divide by sqrt(0) here, which is why the zero value is checked on its own.
  const DecisionTree empty = grow(p, {}, s);
  ASSERT_EQ(empty.values.size(), 1u);
  EXPECT_EQ(empty.node_count[0], 0u);
  EXPECT_EQ(empty.node_h_sum[0], 0.0);
  EXPECT_EQ(empty.values[0], 0.0);
}

TEST(VectorLeafGrowerTest, GrowsConsistentNodesWithinTheDepth) {
  const Problem p = make_problem(2, 4, 600, 5);
  ClassTreeSettings s;
  s.max_depth = 3;
  s.min_child_weight = 1.0;
  const DecisionTree t = grow(p, split_test::all_rows(p.n), s);
  ASSERT_GT(t.values.size(), 1u);
  EXPECT_EQ(t.split_features[0], 0u);  // the feature that carries the signal
  for (std::size_t node = 0; node < t.values.size(); ++node) {
    if (t.split_features[node] == 4294967295u) continue;
    const uint32_t l = t.left_children[node], r = t.right_children[node];
    // Counts must add up exactly; the hessian sums get a tolerance because they are floating-point
    // totals.
    EXPECT_EQ(t.node_count[l] + t.node_count[r], t.node_count[node]) << node;
    EXPECT_NEAR(t.node_h_sum[l] + t.node_h_sum[r], t.node_h_sum[node], 1e-9) << node;
    // The weight limit is compared with the hessian summed over all outputs. With k = 4 a row adds
    // 4 * 3/16 = 0.75, so a child needs at least two rows.
    EXPECT_GE(t.node_h_sum[l], 1.0);
    EXPECT_GE(t.node_h_sum[r], 1.0);
  }
  // A depth-3 tree has at most 15 nodes.
  EXPECT_LE(t.values.size(), 15u);
}

TEST(VectorLeafGrowerTest, NodeFeatureSampling) {
  std::vector<uint64_t> allowed(10);
  for (uint64_t f = 0; f < 10; ++f) allowed[f] = f;
  std::set<std::vector<uint64_t>> seen;
  for (uint64_t node = 0; node < 4; ++node) {
    for (uint64_t depth = 0; depth < 3; ++depth) {
      const std::vector<uint64_t> f = class_node_features(allowed, 3, node, 7, depth);
      ASSERT_EQ(f.size(), 3u);
      // The same arguments must give the same features again, or a tree could not be reproduced.
      EXPECT_EQ(f, class_node_features(allowed, 3, node, 7, depth));
      seen.insert(f);
    }
  }
  // Asks only that two of the twelve node and depth pairs differ, so chance repeats among the
  // draws do not fail the test.
  EXPECT_GT(seen.size(), 1u);
  EXPECT_EQ(class_node_features(std::vector<uint64_t>{4}, 1, 3, 7, 1), (std::vector<uint64_t>{4}));
  // A count of 0 means no sampling: the whole allowed list comes back in its order.
  EXPECT_EQ(class_node_features(allowed, 0, 3, 7, 1), allowed);
  // colsample_bylevel 0.3 of 10 features: every split uses a sampled feature; with the signal
  // feature masked out it is never used.
  Problem p = make_problem(3, 3, 400, 10);
  p.feature_mask[0] = 0;
  ClassTreeSettings s;
  s.max_depth = 3;
  s.colsample_bylevel = 0.3;
  const DecisionTree t = grow(p, split_test::all_rows(p.n), s);
  // Leaves need no skipping, since their marker also differs from 0.
  for (const uint32_t f : t.split_features) EXPECT_NE(f, 0u);
}

TEST(VectorLeafGrowerTest, SignalGateRunsFromSixteenRows) {
  // Pure-noise gradients: a huge gate refuses every split it tests.
  for (const std::size_t n : {15u, 16u}) {
    Problem p = make_problem(4, 3, n, 3);
    Rng rng(99);
    for (double& g : p.grad) g = rng.next_f64() - 0.5;
    p.data.signal_gate = 1e12;
    ClassTreeSettings s;
    s.max_depth = 1;
    // A single row has a hessian of 2/9 per output, far above this limit, so child weight cannot
    // be what stops the split.
    s.min_child_weight = 1e-3;
    const DecisionTree t = grow(p, split_test::all_rows(n), s);
    if (n == 15) {
      EXPECT_GT(t.values.size(), 1u) << "no null test below 16 rows";
    } else {
      EXPECT_EQ(t.values.size(), 1u) << "the null test refuses the split";
    }
  }
}

TEST(VectorLeafGrowerTest, AdaptivePenaltyOnlyPrunes) {
  const Problem p = make_problem(5, 3, 500, 4);
  ClassTreeSettings s;
  s.max_depth = 4;
  const DecisionTree plain = grow(p, split_test::all_rows(p.n), s);
  s.adaptive = true;
  const DecisionTree adaptive = grow(p, split_test::all_rows(p.n), s);
  // The penalty may also remove nothing, hence the inclusive comparison.
  EXPECT_LE(adaptive.values.size(), plain.values.size());
  EXPECT_EQ(adaptive.split_features[0], plain.split_features[0]);
}

// The grower hands each node's search the node's gradients as it carried them through the
// partitions. Gradients and hessians on a grid of 1/64 make every sum exact, so the split the
// search finds on a node's own rows, read from the columns in any order, must be the grown one.
TEST(VectorLeafGrowerTest, EverySplitIsTheBestOfItsOwnRows) {
  struct Case {
    const char* name;
    double missing;
    bool row_major;
  };
  const Case cases[] = {
      {"columns", 0.0, false},
      {"columns, missing rows", 0.1, false},
      {"one-byte row-major codes", 0.0, true},
      {"two-byte row-major codes", 0.1, true},
  };
  for (const Case& c : cases) {
    Rng rng(17);
    const std::size_t k = 3, n = 3000;
    std::vector<Column> cols;
    for (std::size_t f = 0; f < 6; ++f) {
      cols.push_back(split_test::random_column(rng, n, 6 + 3 * f, false, c.missing));
    }
    Problem p = split_test::make_k_output_node(k, cols, true, [&](Problem& node, std::size_t r) {
      const uint16_t a = cols[0].codes[r], b = cols[1].codes[r];
      for (std::size_t j = 0; j < k; ++j) {
        // Codes 0 to 2 of column 0 add 8 to output 0 and -4 to the others; codes above 4 of column
        // 1 add 6 to output 2. Missing codes add nothing. All are whole numbers, which keeps the
        // gradients on the 1/64 grid.
        const double signal = (a != kMissingBin && a < 3 ? 8.0 : 0.0) * (j == 0 ? 1.0 : -0.5) +
                              (b != kMissingBin && b > 4 ? 6.0 : 0.0) * (j == 2 ? 1.0 : 0.0);
        node.prob[r * k + j] = 1.0 / 3.0;
        node.grad[j * n + r] = (signal + static_cast<double>(rng.uniform_below(33)) - 16.0) / 64.0;
        node.hess[j * n + r] = static_cast<double>(4 + rng.uniform_below(12)) / 64.0;
      }
    });
    if (c.row_major) ensure_row_major_bins(p.data);
    ClassTreeSettings s;
    s.max_depth = 4;
    s.min_child_weight = 0.5;
    const DecisionTree t = grow(p, split_test::all_rows(n), s);
    // A tree of depth 2 has at most 7 nodes, so more than 7 proves that nodes partitioned
    // repeatedly are checked too.
    ASSERT_GT(t.values.size(), 7u) << c.name;
    // Each node's rows by walking the grown splits.
    std::vector<std::vector<uint32_t>> rows_of(t.values.size());
    rows_of[0] = split_test::all_rows(n);
    const std::vector<uint64_t> features = {0, 1, 2, 3, 4, 5};
    // One pass in index order relies on children being numbered after their parent: a node's row
    // list must be complete when the loop reaches it.
    for (std::size_t node = 0; node < t.values.size(); ++node) {
      const uint32_t feature = t.split_features[node];
      if (feature == 4294967295u) continue;
      ASSERT_FALSE(t.is_cat_split[node]);
      const uint16_t* codes = p.data.bin_indices.data() + feature * n;
      for (const uint32_t r : rows_of[node]) {
        // The missing code must be tested first, because it is a marker and not a bin to compare
        // with the threshold.
        const bool left =
            codes[r] == kMissingBin ? t.missing_goes_left[node] : codes[r] <= t.split_bins[node];
        rows_of[left ? t.left_children[node] : t.right_children[node]].push_back(r);
      }
      V g(k, 0.0), h(k, 0.0);
      for (const uint32_t r : rows_of[node]) {
        for (std::size_t j = 0; j < k; ++j) {
          g[j] += p.grad[j * n + r];
          h[j] += p.hess[j * n + r];
        }
      }
      const MultiOutputNode own{&p.data, p.grad, p.hess, p.prob, k, n, rows_of[node], g, h, {}};
      MultiOutputSearch search;
      // The search has to run with the grower's own lambda and child weight, or another split
      // could rightly win.
      search.lambda = s.lambda;
      search.min_child_weight = s.min_child_weight;
      MultiOutputScratch w = make_multi_output_scratch(k, 64, false);
      const SplitCandidate want = find_best_multi_output_split(own, features, search, w);
      EXPECT_EQ(want.feature, feature) << c.name << " node " << node;
      EXPECT_EQ(want.threshold_bin, t.split_bins[node]) << c.name << " node " << node;
      EXPECT_EQ(want.missing_goes_left, t.missing_goes_left[node]) << c.name << " node " << node;
    }
  }
}

// Nodes of many rows are partitioned on the pool, smaller ones on one thread; threshold and
// category tests route the rows the same way in both, coupled or not.
TEST(VectorLeafGrowerTest, SameTreeAtOneTwoAndEightThreads) {
  struct Case {
    const char* name;
    bool coupled;
    bool categorical;
  };
  const Case cases[] = {{"numeric", false, false},
                        {"coupled", true, false},
                        {"categorical columns", false, true},
                        {"coupled, categorical columns", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Problem p = make_problem(6, 3, 9000, 12, c.categorical);
    ClassTreeSettings s;
    s.max_depth = 3;
    // Random strength is on with a fixed seed, so the randomness must not depend on the thread
    // count either.
    s.random_strength = 0.2;
    s.seed = 11;
    s.coupled_leaves = c.coupled;
    s.cat_smooth = 1.0;
    const DecisionTree reference = testing_util::expect_same_on_thread_counts(
        [&] { return grow(p, split_test::all_rows(p.n), s); });
    // Guards against a hollow pass in which the runs agree only because no tree grew past its
    // root.
    ASSERT_GT(reference.values.size(), 1u);
  }
}

}  // namespace
}  // namespace orvane
