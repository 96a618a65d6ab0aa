// The leaf-wise grower: its heap, the balanced priority, the leaf budget and the row-to-leaf map.
#include "grow/growers/leafwise_grower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "grow/growers/depthwise_grower.h"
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
using grow_test::same_bits;

struct Entry {
  double priority = 0.0;
  int id = 0;
};

std::vector<int> pop_order(const std::vector<Entry>& pushes) {
  std::vector<Entry> heap;
  for (const Entry& e : pushes) leaf_heap_push(heap, e);
  std::vector<int> order;
  while (!heap.empty()) order.push_back(leaf_heap_pop(heap).id);
  return order;
}

TEST(LeafwiseGrowerTest, HeapPopsEqualPrioritiesByItsRulesNotByInsertion) {
  struct Case {
    const char* name;
    std::vector<Entry> pushes;
    std::vector<int> order;
  };
  const std::vector<Case> cases = {
      // Worked by hand from the rules: after 0 the hole takes the right child (2) because the
      // left one is not greater, and the last entry (3) lands below it.
      {"four equal", {{1, 0}, {1, 1}, {1, 2}, {1, 3}}, {0, 2, 1, 3}},
      {"distinct", {{1, 0}, {3, 1}, {2, 2}, {5, 3}, {4, 4}}, {3, 4, 1, 2, 0}},
      // A later, higher entry climbs over equal ones (heap 3 0 2 1 4); each pop then lifts the
      // right child of an equal pair and drops the last entry into its place.
      {"equal below a larger", {{2, 0}, {2, 1}, {2, 2}, {7, 3}, {2, 4}}, {3, 2, 4, 0, 1}},
      {"one", {{1, 9}}, {9}},
  };
  for (const Case& c : cases) EXPECT_EQ(pop_order(c.pushes), c.order) << c.name;
}

TEST(LeafwiseGrowerTest, BalancedPriority) {
  struct Case {
    const char* name;
    double gain, hess, left, expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"balanced", 2.0, 10.0, 5.0, 2.0 * 1.25},
      {"hessian share 1e-5 is floored", 2.0, 1.0, 1e-5, 2.0 * (1e-4 + 0.25)},
      {"quarter", 1.0, 4.0, 1.0, 1.0 * (4 * 0.25 * 0.75 + 0.25)},
      {"no gain", 0.0, 4.0, 1.0, 0.0},
      {"negative gain", -1.0, 4.0, 2.0, -1.0},
      {"empty side", 3.0, 4.0, 4.0, 3.0},
      {"unknown side", 3.0, 4.0, nan, 3.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(balanced_split_priority(c.gain, c.hess, c.left), c.expected) << c.name;
  }
}

// The quadrants: every split of a depth-2 tree gains, the root's on feature 0 the most.
struct Quadrants : grow_test::QuadrantData {
  GrowParams params(uint64_t budget, uint64_t depth) const {
    GrowParams p;
    p.leaf_budget = budget;
    p.max_depth = depth;
    p.min_child_weight = 0.0;
    p.feature_mask = mask;
    return p;
  }
};

using testing_util::leaf_count;

TEST(LeafwiseGrowerTest, LeafBudgetAndDepthBoundTheTree) {
  struct Case {
    const char* name;
    uint64_t budget;
    uint64_t depth;
    std::size_t leaves;
  };
  const uint64_t unbounded = std::numeric_limits<uint64_t>::max();
  const std::vector<Case> cases = {
      {"budget 1: the root stays a leaf", 1, 4, 1},
      {"budget 2: one split", 2, 4, 2},
      {"budget 3", 3, 4, 3},
      // The caller's budget for max_leaves 0 is 2^max_depth: a full tree fits exactly.
      {"budget 2^depth", 4, 2, 4},
      {"depth 1", 8, 1, 2},
      {"depth 0", 8, 0, 1},
      {"an unbounded budget and depth stop at the data", unbounded, 1000, 4},
  };
  for (const Case& c : cases) {
    const Quadrants f;
    DecisionTree t;
    grow_tree_leafwise(t, f.data, f.grad, f.hess, f.rows, f.params(c.budget, c.depth));
    EXPECT_EQ(leaf_count(t), c.leaves) << c.name;
    EXPECT_EQ(t.n_nodes(), 2 * c.leaves - 1) << c.name;
  }
  // Budget 2 splits the root on the halves, the largest gain, and searches no child.
  const Quadrants f;
  DecisionTree t;
  grow_tree_leafwise(t, f.data, f.grad, f.hess, f.rows, f.params(2, 4));
  EXPECT_EQ(t.split_features[0], 0u);
  // Depth 0: one leaf with value -G / (H + lambda + lambda / sqrt(n)).
  grow_tree_leafwise(t, f.data, f.grad, f.hess, f.rows, f.params(8, 0));
  EXPECT_DOUBLE_EQ(t.values[0], -0.0 / (64 + 1 + 1.0 / 8));
  EXPECT_EQ(t.node_count[0], 64u);
}

TEST(LeafwiseGrowerTest, RowLeavesNameEveryListedRowsLeaf) {
  const Quadrants f;
  std::vector<uint32_t> rows = testing_util::rows_by_step(64, 3);
  for (const uint64_t budget : {1u, 3u, 4u}) {
    GrowParams p = f.params(budget, 4);
    FillLaterVector<uint32_t> leaves = {7, 7};  // overwritten
    p.row_leaves = &leaves;
    DecisionTree t;
    grow_tree_leafwise(t, f.data, f.grad, f.hess, rows, p);
    ASSERT_EQ(leaves.size(), 64u);
    std::vector<uint8_t> listed(64, 0);
    for (const uint32_t r : rows) listed[r] = 1;
    for (uint32_t r = 0; r < 64; ++r) {
      if (!listed[r]) {
        EXPECT_EQ(leaves[r], 4294967295u) << r;
        continue;
      }
      EXPECT_EQ(leaves[r], find_leaf(t, training_row(f.data, r))) << r;
      EXPECT_TRUE(t.is_leaf(leaves[r]));
    }
  }
}

// Feature 0 halves the rows; within each half feature 1's middle bins pull the other way, so
// the best split below the root is an interval of feature 1.
TEST(LeafwiseGrowerTest, IntervalSplitsAreProposedBelowTheRoot) {
  const std::size_t n = 512;
  std::vector<uint16_t> f0(n), f1(n);
  std::vector<double> grad(n), hess(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    f0[r] = static_cast<uint16_t>(r % 2);
    f1[r] = static_cast<uint16_t>((r / 2) % 8);
    const bool middle = f1[r] >= 3 && f1[r] <= 4;
    grad[r] = (f0[r] == 0 ? -10.0 : 10.0) + (middle ? 2.0 : -1.0);
  }
  const BinnedData data = matrix_from_codes({f0, f1});
  const std::vector<uint8_t> mask = {1, 1};
  GrowParams p;
  p.leaf_budget = 8;
  p.max_depth = 3;
  p.feature_mask = mask;
  p.interval_splits = true;
  DecisionTree t;
  grow_tree_leafwise(t, data, grad, hess, all_rows(n), p);
  EXPECT_EQ(t.split_features[0], 0u);
  bool interval_below_root = false;
  for (std::size_t node = 1; node < t.n_nodes(); ++node) {
    if (!t.is_leaf(node) && t.split_features[node] == 1 && t.is_cat_split[node]) {
      interval_below_root = true;
    }
  }
  EXPECT_TRUE(interval_below_root);
}

TEST(LeafwiseGrowerTest, FitSizedTreeIsThreadCountInvariant) {
  const std::size_t n = 40000, features = 8;
  Rng rng(7);
  std::vector<std::vector<uint16_t>> codes(features, std::vector<uint16_t>(n));
  std::vector<double> grad(n), hess(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < features; ++f) {
      codes[f][r] = static_cast<uint16_t>(rng.uniform_below(f == 3 ? 5 : 32));
      if (f == 2 && rng.uniform_below(8) == 0) codes[f][r] = kMissingBin;
    }
    grad[r] = 0.1 * codes[0][r] - 0.5 * (codes[3][r] % 2) + 0.05 * codes[1][r] * (codes[2][r] % 3) +
              rng.next_f64() - 0.5;
    hess[r] = 0.5 + rng.next_f64();
  }
  std::vector<uint8_t> categorical(features, 0);
  categorical[3] = 1;
  const BinnedData data = matrix_from_codes(codes, categorical);
  const std::vector<uint32_t> rows = all_rows(n);
  const std::vector<uint8_t> mask(features, 1);
  struct Case {
    const char* name;
    bool balanced;
    double colsample;
    uint64_t depth;
  };
  for (const Case& c : {Case{"histograms", false, 1.0, 8}, Case{"balanced", true, 1.0, 8},
                        Case{"level lists, unbounded depth", false, 0.5, 1u << 30}}) {
    GrowParams p;
    p.leaf_budget = 48;
    p.max_depth = c.depth;
    p.feature_mask = mask;
    p.seed = 5;
    p.balanced_priority = c.balanced;
    p.colsample_bylevel = c.colsample;
    const DecisionTree one = testing_util::expect_same_on_thread_counts([&] {
      DecisionTree t;
      grow_tree_leafwise(t, data, grad, hess, rows, p);
      return t;
    });
    EXPECT_EQ(leaf_count(one), 48u) << c.name;
  }
}

// Large enough for every pooled path: the row-major histogram chunks, the parallel partition
// (with the left child's histogram built while the right rows move) and the parallel row-to-leaf
// map. No missing values, so the row-major copy serves every histogram.
struct RowMajorFixture {
  BinnedData data;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  std::vector<uint8_t> mask;

  explicit RowMajorFixture(std::size_t n, std::size_t features = 6) {
    Rng rng(11);
    std::vector<std::vector<uint16_t>> codes(features, std::vector<uint16_t>(n));
    grad.resize(n);
    hess.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t f = 0; f < features; ++f) {
        codes[f][r] = static_cast<uint16_t>(rng.uniform_below(f == 0 ? 200 : 40));
      }
      grad[r] = (codes[0][r] < 70 ? -1.0 : 0.6) + 0.03 * codes[1][r] * (codes[2][r] % 4) +
                rng.next_f64() - 0.5;
      hess[r] = 0.25 + rng.next_f64();
    }
    data = matrix_from_codes(codes);
    ensure_row_major_bins(data);
    rows = all_rows(n);
    mask.assign(features, 1);
  }
};

TEST(LeafwiseGrowerTest, TreesSharingAWorkspaceMatchFreshTreesAndThreadCounts) {
  // One workspace carries the row list, the partition and histogram scratch and the free
  // histograms from tree to tree, also between the depth-wise and the leaf-wise grower; a tree
  // must not see anything of the last one when the features (so the histogram layout), the
  // rows, the budget or the grower change in between. The row-to-leaf maps must match too.
  const std::size_t n = 70000;
  const RowMajorFixture f(n);
  std::vector<uint8_t> fewer = f.mask;
  fewer[1] = 0;
  std::vector<uint32_t> subset = testing_util::rows_by_step(n, 3);
  struct Step {
    bool leafwise;
    const std::vector<uint8_t>* mask;
    const std::vector<uint32_t>* rows;
    uint64_t budget;
  };
  const Step steps[] = {{true, &f.mask, &f.rows, 40}, {false, &f.mask, &f.rows, 0},
                        {true, &fewer, &f.rows, 20},  {true, &fewer, &subset, 64},
                        {false, &fewer, &subset, 0},  {true, &f.mask, &f.rows, 3}};
  auto grow = [&](const Step& step, DepthwiseWorkspace* workspace,
                  FillLaterVector<uint32_t>& leaves) {
    GrowParams p;
    p.leaf_budget = step.budget;
    p.max_depth = step.leafwise ? 64 : 5;
    p.feature_mask = *step.mask;
    p.seed = 3;
    p.workspace = workspace;
    p.row_leaves = &leaves;
    DecisionTree t;
    if (step.leafwise) {
      grow_tree_leafwise(t, f.data, f.grad, f.hess, *step.rows, p);
    } else {
      grow_tree_depthwise(t, f.data, f.grad, f.hess, *step.rows, p);
    }
    return t;
  };
  std::vector<DecisionTree> fresh;
  std::vector<FillLaterVector<uint32_t>> fresh_leaves;
  {
    auto pool = make_pool(1);
    for (const Step& step : steps) {
      FillLaterVector<uint32_t> leaves;
      pool->install([&] { fresh.push_back(grow(step, nullptr, leaves)); });
      fresh_leaves.push_back(std::move(leaves));
    }
  }
  EXPECT_EQ(leaf_count(fresh[0]), 40u);
  testing_util::for_each_thread_count([&] {
    DepthwiseWorkspace workspace;
    for (std::size_t k = 0; k < std::size(steps); ++k) {
      FillLaterVector<uint32_t> leaves;
      const DecisionTree reused = grow(steps[k], &workspace, leaves);
      expect_same_tree(fresh[k], reused);
      EXPECT_EQ(leaves, fresh_leaves[k]) << "step " << k;
    }
  });
  // The maps name each listed row's leaf, and no leaf for the others.
  std::size_t wrong = 0;
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t in_subset =
        r % 3 == 0 ? static_cast<uint32_t>(find_leaf_binned(fresh[3], f.data, r)) : 4294967295u;
    wrong += fresh_leaves[3][r] != in_subset ? 1 : 0;
    wrong += fresh_leaves[0][r] != find_leaf_binned(fresh[0], f.data, r) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(LeafwiseGrowerTest, SmallerBudgetsGrowTheFirstSplitsOfTheLargestTree) {
  // Best-first growth makes the splits of a smaller budget first, in the same order and with
  // the same node numbers: a tree of budget k is the first 2k - 1 nodes of a larger one, the
  // last split's children left as leaves. While one node splits, the grower prepares the next
  // one on the heap (its partition, child histograms and scans); a prepared split that the
  // budget then cuts off, or whose children it keeps from splitting, must leave no trace.
  const RowMajorFixture f(60000);
  const uint64_t largest = 40;
  auto grow = [&](uint64_t budget) {
    GrowParams p;
    p.leaf_budget = budget;
    p.max_depth = 64;
    p.feature_mask = f.mask;
    p.seed = 9;
    DecisionTree t;
    grow_tree_leafwise(t, f.data, f.grad, f.hess, f.rows, p);
    return t;
  };
  testing_util::for_each_thread_count(
      [&] {
        const DecisionTree full = grow(largest);
        ASSERT_EQ(leaf_count(full), largest);
        for (const uint64_t budget : {2u, 3u, 4u, 7u, 16u, 25u, 39u}) {
          const DecisionTree t = grow(budget);
          ASSERT_EQ(t.n_nodes(), 2 * budget - 1) << budget;
          for (std::size_t node = 0; node < t.n_nodes(); ++node) {
            const std::string at =
                "budget " + std::to_string(budget) + ", node " + std::to_string(node);
            EXPECT_TRUE(same_bits(std::vector<double>{t.values[node]},
                                  std::vector<double>{full.values[node]}))
                << at;
            EXPECT_EQ(t.node_count[node], full.node_count[node]) << at;
            if (t.is_leaf(node)) continue;
            EXPECT_EQ(t.split_features[node], full.split_features[node]) << at;
            EXPECT_EQ(t.split_bins[node], full.split_bins[node]) << at;
            EXPECT_EQ(t.left_children[node], full.left_children[node]) << at;
          }
        }
      },
      {1, 8});
}

}  // namespace
}  // namespace orvane
