// Soft routing, leave-one-out leaf outputs, the batch kernels, and the agreement of binned and
// raw walks on training rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "tree/batch_predict.h"
#include "tree/binned_data.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"
#include "tree/decision_tree.h"
#include "tree/raw_walk.h"
#include "tree/soft_routing.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a matrix that holds bin edges and no rows or codes, which is enough for a soft walk: it
// gets the raw row as an argument and needs the matrix for its edges.
BinnedData edges_only(std::vector<std::vector<double>> edges) {
  BinnedData b;
  // The sizes are read before the last assignment moves edges away; after the move the vector may
  // be empty and the counts would be wrong.
  b.n_features = edges.size();
  b.n_raw_features = edges.size();
  b.is_categorical.assign(edges.size(), 0);
  b.bin_edges = std::move(edges);
  return b;
}

// Splitting root node 0 appends its children, so node 1 is the left leaf and node 2 the right one.
// Codes up to bin go left. The missing direction is left at the default of SplitCandidate, which
// the NaN case of the logistic test expects to be left.
DecisionTree numeric_stump(uint64_t feature, uint64_t bin, double left, double right) {
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  SplitCandidate c;
  c.feature = feature;
  c.threshold_bin = bin;
  set_node_split_from_candidate(b, 0, c, 0.0);
  b.values[1] = left;
  b.values[2] = right;
  return finish_tree(std::move(b));
}

// With one edge at 5 and bandwidth 1, the left leaf gets the weight p = 1 / (1 + exp(x - 5)). At x
// = 5 that is one half, so the output is 0.5 * 2 + 0.5 * 4 = 3.
TEST(SoftRoutingTest, LogisticSplitOfTheBranchWeight) {
  const BinnedData b = edges_only({{5.0}});
  const DecisionTree t = numeric_stump(0, 0, 2.0, 4.0);
  const std::vector<double> unit = {1.0};
  EXPECT_DOUBLE_EQ(predict_row_soft(t, b, std::vector<double>{5.0}, unit, 1.0), 3.0);
  // x = 5 + ln 3: p = 1 / (1 + 3) = 0.25.
  EXPECT_NEAR(predict_row_soft(t, b, std::vector<double>{5.0 + std::log(3.0)}, unit, 1.0),
              0.25 * 2.0 + 0.75 * 4.0, 1e-12);
  // A zero or negative scale counts as 1.
  for (double scale : {0.0, -2.0}) {
    // Both sides come to 3.5 here. The scale -2 must not be used as a divisor: it would flip the
    // sign of the exponent and give the left leaf more than half of the weight.
    EXPECT_DOUBLE_EQ(predict_row_soft(t, b, std::vector<double>{5.0 + std::log(3.0)},
                                      std::vector<double>{scale}, 1.0),
                     predict_row_soft(t, b, std::vector<double>{5.0 + std::log(3.0)}, unit, 1.0));
  }
  // A tiny bandwidth makes the routing hard: the far branch falls below the cut-off.
  EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{5.1}, unit, 1e-6), 4.0);
  // The distance of 0.1 over a bandwidth of 1e-6 is an exponent of about 100000, far beyond what a
  // double exponential can hold. One leaf therefore carries the whole weight, and the comparison
  // can be exact.
  EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{4.9}, unit, 1e-6), 2.0);
  // Missing values follow the missing direction with the whole weight.
  EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{kNaN}, unit, 1.0), 2.0);
}

TEST(SoftRoutingTest, UndefinedLogisticFallsBackToTheHardTest) {
  // x - e is NaN when both are the same infinity; the branch keeps its weight.
  const BinnedData b = edges_only({{-kInf, 0.0}});
  // Threshold bin 0 refers to the first edge, minus infinity. The hard test -inf <= -inf holds, so
  // the row goes left and gets 2.0 undiluted; a NaN weight that got through would make the output
  // NaN and fail the comparison.
  const DecisionTree t = numeric_stump(0, 0, 2.0, 4.0);
  EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{-kInf}, {}, 1.0), 2.0);
  // Zero bandwidth at the edge itself is 0 / 0.
  EXPECT_EQ(predict_row_soft(t, b, std::vector<double>{-kInf}, {}, 0.0), 2.0);
}

TEST(LeaveOneOutTest, InSampleRowsLoseTheirOwnGradient) {
  // One feature, two leaves: rows 0-1 left, rows 2-4 right.
  BinnedData b;
  b.n_rows = 5;
  b.n_features = 1;
  // The leaves are found from these codes alone, so the matrix needs no edges: code 0 goes left at
  // threshold bin 0 and code 1 goes right.
  b.bin_indices = {0, 0, 1, 1, 1};
  const DecisionTree t = numeric_stump(0, 0, 10.0, 20.0);
  const std::vector<double> grad = {1, 3, 1, 1, 1}, hess = {1, 1, 1, 1, 1};
  std::vector<double> preds(5, 0.0);
  // Rows 0 and 1 in sample on the left; only row 2 on the right; rows 3 and 4 out of sample.
  leave_one_out_leaf_outputs(t, b, preds, grad, hess, 1.0, 1.0, 0.0,
                             std::vector<uint32_t>{0, 1, 2});
  // The left leaf sums to gradient 4 and hessian 2. Row 0 gets -(4 - 1) / (1 + 2 - 1) = -3/2 and
  // row 1 gets -(4 - 3) / 2 = -1/2. Row 2 is alone in its leaf's sample, so nothing remains once
  // it is taken out and it keeps the leaf value 20, as the out-of-sample rows 3 and 4 do.
  EXPECT_EQ(preds, (std::vector<double>{-3.0 / 2, -1.0 / 2, 20.0, 20.0, 20.0}));
  // shrink 2 with three in-sample rows in the leaf: factor (3 - 1) / (2 + 3 - 1).
  std::vector<double> shrunk(5, 1.0);
  leave_one_out_leaf_outputs(t, b, shrunk, grad, hess, 2.0, 1.0, 2.0,
                             std::vector<uint32_t>{2, 3, 4});
  const double loo = -(1.0 + 1.0) / (1.0 + 2.0) * (2.0 / 4.0);
  // Here loo is -2/3 * 1/2 = -1/3, so rows 2 to 4 end at about 1/3 with factor 2. Rows 0 and 1 are
  // out of sample and get 1 + 2 * 10 = 21, without shrinkage.
  EXPECT_EQ(shrunk, (std::vector<double>{21.0, 21.0, 1 + 2 * loo, 1 + 2 * loo, 1 + 2 * loo}));
}

// A random matrix with numeric and categorical columns, and random trees over it.
struct Fixture {
  // Row-major raw values: feature f of row r is at r * n_features + f. The codes in
  // binned.bin_indices lie column by column instead.
  std::vector<double> x;
  std::size_t n_rows, n_features;
  BinnedData binned;
  std::vector<DecisionTree> trees;
};

// The whole fixture follows from the seed and the order of the draws. A missing cell in column 1
// or 2 uses one draw and a present one uses two, so adding or moving a draw changes the data and
// trees after it. With n_trees = 0 the result is just the matrix.
Fixture make_fixture(std::size_t n_rows, uint64_t seed, std::size_t n_trees) {
  Fixture fx;
  fx.n_rows = n_rows;
  fx.n_features = 4;
  Rng rng(seed);
  fx.x.resize(n_rows * fx.n_features);
  for (std::size_t r = 0; r < n_rows; ++r) {
    double* row = &fx.x[r * fx.n_features];
    row[0] = rng.next_f64() * 10 - 5;
    row[1] = rng.next_f64() < 0.1 ? kNaN : std::floor(rng.next_f64() * 7);  // categorical
    row[2] = rng.next_f64() < 0.2 ? kNaN : rng.next_f64();
    row[3] = std::floor(rng.next_f64() * 40);  // categorical, 40 levels
  }
  const std::vector<uint8_t> cat = {0, 1, 0, 1};
  fx.binned = build_binned_data(fx.x, n_rows, fx.n_features, 32, cat, 0);
  for (std::size_t k = 0; k < n_trees; ++k) {
    TreeBuilder b = tree_builder_with_capacity(31);
    push_leaf_node(b);
    // Splitting nodes 0 to 14 in index order works because each split appends two leaves: after k
    // splits there are 2k + 1 nodes, so node k exists and is still a leaf. The result is a full
    // tree of depth 4 with 15 splits and 16 leaves, the 31 nodes reserved above.
    for (std::size_t node = 0; node < 15; ++node) {
      SplitCandidate c;
      c.feature = rng.uniform_below(4);
      c.missing_goes_left = rng.uniform_below(2) == 1;
      const std::size_t n_edges = fx.binned.bin_edges[c.feature].size();
      if (fx.binned.is_categorical[c.feature]) {
        c.is_categorical = true;
        c.left_mask = {rng.next_u64()};
      } else {
        // The draw includes n_edges itself, one past the last edge index, so the walks also meet a
        // threshold that has no edge behind it. The + 1 also keeps the bound above zero for a
        // column without edges.
        c.threshold_bin = rng.uniform_below(static_cast<uint32_t>(n_edges + 1));
      }
      set_node_split_from_candidate(b, node, c, 0.0);
    }
    // Inner nodes get random values too, so a walk that stopped before reaching a leaf would
    // return a visibly different number.
    for (double& v : b.values) v = rng.next_f64() - 0.5;
    fx.trees.push_back(finish_tree(std::move(b)));
  }
  return fx;
}

TEST(WalkAgreementTest, BinnedAndRawWalksAgreeOnTrainingRows) {
  const Fixture fx = make_fixture(3000, 11, 20);
  for (const DecisionTree& t : fx.trees) {
    for (std::size_t r = 0; r < fx.n_rows; ++r) {
      const std::span<const double> row(&fx.x[r * fx.n_features], fx.n_features);
      // Exact equality is right here because both walks return a stored leaf value without
      // arithmetic. The raw walk compares values with edges or categories while the binned walk
      // compares codes, so a difference means that a row took another branch.
      ASSERT_EQ(predict_row_binned(t, fx.binned, r), predict_row_raw(t, 0, fx.binned, row)) << r;
    }
  }
}

// Runs both batch kernels inside a pool of the given size: first the trees in order with factor
// 0.1, then the trees again with -0.05. Floating-point sums depend on that order, so the reference
// in the caller has to add in the same sequence.
std::vector<double> run_kernels(const Fixture& fx, std::size_t n, std::size_t threads) {
  auto pool = std::move(ThreadPool::create(threads)).value();
  std::vector<double> preds(n, 0.25);
  pool->install([&] {
    for (const DecisionTree& t : fx.trees) add_tree_predictions_binned(t, fx.binned, preds, 0.1);
    for (const DecisionTree& t : fx.trees) {
      add_tree_predictions_matrix(t, fx.binned.bin_indices, fx.binned.n_rows, preds, {}, -0.05);
    }
  });
  return preds;
}

TEST(BatchKernelTest, SerialAndPooledResultsAreIdentical) {
  // 4095 and 4096 lie on either side of a 4096-row minimum for splitting work, the one used in the
  // ChunkSizes test below; 10000 rows are well past it.
  for (std::size_t n : {4095u, 4096u, 10000u}) {
    const Fixture fx = make_fixture(n, 3, 8);
    std::vector<double> expected(n, 0.25);
    for (const DecisionTree& t : fx.trees) {
      for (std::size_t i = 0; i < n; ++i) expected[i] += predict_row_binned(t, fx.binned, i) * 0.1;
    }
    for (const DecisionTree& t : fx.trees) {
      for (std::size_t i = 0; i < n; ++i) {
        expected[i] += predict_row_binned_matrix(t, fx.binned.bin_indices, n, i) * -0.05;
      }
    }
    for (std::size_t threads : {1u, 2u, 8u}) {
      const std::vector<double> got = run_kernels(fx, n, threads);
      // Comparing bytes is stricter than comparing values: it also tells -0.0 from 0.0. It passes
      // only if each row receives its additions in the same order on every pool size.
      ASSERT_EQ(std::memcmp(got.data(), expected.data(), n * sizeof(double)), 0)
          << n << " rows, " << threads << " threads";
    }
  }
}

TEST(LeaveOneOutTest, PooledRowsMatchTheSerialPassOnAnyThreadCount) {
  const std::size_t n = 10000;
  const Fixture fx = make_fixture(n, 5, 4);
  Rng rng(6);
  std::vector<double> grad(n), hess(n);
  for (std::size_t i = 0; i < n; ++i) {
    grad[i] = rng.next_f64() - 0.5;
    hess[i] = rng.next_f64() + 0.1;
  }
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < n; i += 3) rows.push_back(i);
  // The reference runs on one thread; the buffer-taking form on pools of any size must agree.
  std::vector<double> expected(n, 0.5);
  auto single = std::move(ThreadPool::create(1)).value();
  single->install([&] {
    for (const DecisionTree& t : fx.trees) {
      leave_one_out_leaf_outputs(t, fx.binned, expected, grad, hess, 0.3, 1.0, 2.0, rows);
    }
  });
  // One buffer serves the four trees and the three pool sizes in turn, so marks left by an earlier
  // call must not affect a later one.
  std::vector<uint8_t> scratch;
  for (std::size_t threads : {1u, 2u, 8u}) {
    auto pool = std::move(ThreadPool::create(threads)).value();
    std::vector<double> got(n, 0.5);
    pool->install([&] {
      for (const DecisionTree& t : fx.trees) {
        leave_one_out_leaf_outputs(t, fx.binned, got, grad, hess, 0.3, 1.0, 2.0, rows, scratch);
      }
    });
    ASSERT_EQ(std::memcmp(got.data(), expected.data(), n * sizeof(double)), 0)
        << threads << " threads";
  }
}

TEST(BatchKernelTest, CachedLeaves) {
  const Fixture fx = make_fixture(9000, 5, 1);
  const DecisionTree& t = fx.trees[0];
  std::vector<double> plain(9000, 0.0);
  add_tree_predictions_binned(t, fx.binned, plain, 0.5);
  std::vector<uint32_t> cache(9000);
  for (std::size_t i = 0; i < cache.size(); ++i) {
    // Every third entry is the largest 32-bit value, which is no node index. Those rows must still
    // get the output of the plain kernel, so the cached kernel has to find their leaves itself
    // instead of indexing with the entry.
    cache[i] = i % 3 == 0 ? 4294967295u : static_cast<uint32_t>(find_leaf_binned(t, fx.binned, i));
  }
  std::vector<double> cached(9000, 0.0);
  add_tree_predictions_cached(t, fx.binned, cache, cached, 0.5);
  EXPECT_EQ(cached, plain);
  cache.pop_back();  // wrong length: the plain kernel runs instead
  std::vector<double> fallback(9000, 0.0);
  add_tree_predictions_cached(t, fx.binned, cache, fallback, 0.5);
  EXPECT_EQ(fallback, plain);
  std::vector<double> unchanged(9000, 1.5);
  add_tree_predictions_binned(t, fx.binned, unchanged, 0.0);
  EXPECT_EQ(unchanged, std::vector<double>(9000, 1.5));
}

TEST(BatchKernelTest, ChunkSizes) {
  // The chunk size depends on the thread count of the installed pool, so the checks must run
  // inside install; the expected numbers hold for 8 threads.
  auto pool = std::move(ThreadPool::create(8)).value();
  pool->install([] {
    EXPECT_EQ(batch_chunk_rows(4095, 4096, 1024), 0u);
    // 10000 rows over 8 threads are 1250 per chunk. For 5000 rows the share would be 625, which is
    // raised to the minimum chunk of 1024. A row count below the second argument gives 0.
    EXPECT_EQ(batch_chunk_rows(10000, 4096, 1024), 1250u);
    EXPECT_EQ(batch_chunk_rows(5000, 4096, 1024), 1024u);
    EXPECT_EQ(batch_chunk_rows(8191, 8192, 2048), 0u);
  });
}

TEST(BatchKernelTest, ScalarKernelReadsTheScoreBeforeItsUpdate) {
  BinnedData b;
  b.n_rows = 3;
  b.n_features = 1;
  b.bin_indices = {0, 0, 0};
  DecisionTree t = numeric_stump(0, 0, -1.0, 1.0);
  // The split now compares the row's current score with 0.5 instead of its code. Scores 0.0 and
  // 0.5 go left and lose 1, while 2.0 goes right and becomes 3.0. All codes are 0, so a walk on
  // codes would send the last row left and leave it at 1.0.
  convert_feature_splits_to_scalar(t, 0, std::vector<double>{0.5});
  std::vector<double> preds = {0.0, 0.5, 2.0};
  add_tree_predictions_matrix_ext(t, b.bin_indices, 3, preds, {}, 1.0);
  EXPECT_EQ(preds, (std::vector<double>{-1.0, -0.5, 3.0}));
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A numeric tree of 12 splits on random leaves, so that depths differ between branches, with
// thresholds below max_bin.
DecisionTree ragged_tree(Rng& rng, std::size_t n_features, uint32_t max_bin) {
  TreeBuilder builder = tree_builder_with_capacity(64);
  push_leaf_node(builder);
  for (int s = 0; s < 12; ++s) {
    // The leaves are collected afresh for each split, since the previous one turned a leaf into an
    // inner node and appended two more. Twelve splits give 25 nodes, within the reserved 64.
    std::vector<std::size_t> leaves;
    for (std::size_t i = 0; i < builder.values.size(); ++i) {
      if (builder.split_features[i] == kLeafNode) leaves.push_back(i);
    }
    SplitCandidate c;
    c.feature = rng.uniform_below(static_cast<uint32_t>(n_features));
    c.threshold_bin = rng.uniform_below(max_bin);
    c.missing_goes_left = rng.uniform_below(2) == 0;
    set_node_split_from_candidate(builder, leaves[rng.uniform_below(leaves.size())], c, 0.0);
  }
  for (double& v : builder.values) v = rng.next_f64();
  return finish_tree(std::move(builder));
}

TEST(CompactTreeTest, MatchesTheGeneralWalkOnRaggedNumericTrees) {
  Rng rng(17);
  const std::size_t n_rows = 5000, n_features = 3;
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;
  b.bin_indices.resize(n_rows * n_features);
  for (uint16_t& c : b.bin_indices)
    c = rng.uniform_below(10) == 0 ? kMissingBin : rng.uniform_below(40);
  for (int k = 0; k < 20; ++k) {
    // Codes stop at 39 while thresholds reach 44, so some splits send all present codes left and
    // leave just the missing ones to the missing direction.
    const DecisionTree t = ragged_tree(rng, n_features, 45);
    const std::optional<CompactTree> compact = compact_numeric_tree(t);
    ASSERT_TRUE(compact.has_value());
    compact_find_leaves(
        *compact, b.bin_indices.data(), n_rows, 0, n_rows, [&](std::size_t r, uint32_t leaf) {
          // A fatal assertion inside the lambda returns from the lambda, not from the test, so the
          // walk goes on with the next row. The leaf is checked against the general walk and
          // against the compact walk of a single row.
          ASSERT_EQ(leaf, find_leaf_binned(t, b, r)) << r;
          ASSERT_EQ(leaf, compact_find_leaf(*compact, b.bin_indices.data(), n_rows, r));
        });
  }
}

TEST(CompactTreeTest, ByteWalkMatchesTheGeneralWalk) {
  // Codes of one byte (no missing ones) walked row-major with the children laid side by side:
  // every row must reach the leaf the general binned walk finds, in trees whose leaves sit at
  // different depths and whose thresholds lie below, inside and above the codes.
  Rng rng(29);
  const std::size_t n_rows = 2000, n_features = 5;
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;
  b.bin_indices.resize(n_rows * n_features);
  for (uint16_t& c : b.bin_indices) c = static_cast<uint16_t>(rng.uniform_below(40));
  ensure_row_major_bins(b);
  ASSERT_FALSE(b.row_major_bins8.empty());
  for (int k = 0; k < 20; ++k) {
    // Thresholds from 256 to 299 do not fit into one byte. They must still send every code left;
    // cut down to a byte, 256 would become 0 and send codes 1 to 39 right.
    const DecisionTree t = ragged_tree(rng, n_features, 300);  // up to far above every code
    const std::optional<CompactTree> compact = compact_numeric_tree(t);
    ASSERT_TRUE(compact.has_value());
    const ByteWalkTree walk = byte_walk_tree(*compact);
    std::size_t visited = 0;
    byte_walk_find_leaves(walk, b.row_major_bins8.data(), b.row_major_stride8, 0, n_rows,
                          [&](std::size_t r, uint32_t leaf) {
                            // Counting the calls while comparing the row index proves that rows
                            // arrive in ascending order, with none skipped or repeated; the check
                            // after the walk catches one that ends early.
                            ASSERT_EQ(r, visited++);
                            ASSERT_EQ(leaf, find_leaf_binned(t, b, r)) << r;
                          });
    EXPECT_EQ(visited, n_rows);
  }
}

TEST(CompactTreeTest, OnlyPlainNumericTreesCompact) {
  TreeBuilder builder = tree_builder_with_capacity(3);
  push_leaf_node(builder);
  SplitCandidate c;
  c.is_categorical = true;
  c.left_mask = {1};
  set_node_split_from_candidate(builder, 0, c, 0.0);
  EXPECT_FALSE(compact_numeric_tree(finish_tree(std::move(builder))).has_value());
  TreeBuilder leaf = tree_builder_with_capacity(1);
  push_leaf_node(leaf);
  // A tree that is a single leaf has no split to rule it out, so it compacts to depth 0, whereas
  // the one categorical split above is enough to refuse a tree.
  const std::optional<CompactTree> one = compact_numeric_tree(finish_tree(std::move(leaf)));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->depth, 0u);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Trees of plain numeric splits take the compact walk; the outputs must be those of the general
// walk with the leaf sums in row-list order, bit for bit, whatever the pool.
TEST(LeaveOneOutTest, CompactWalkGivesTheGeneralWalksOutputs) {
  // Enough listed rows for the parallel leaf sums, some listed twice; the matrix with missing
  // codes (column-major walk) and without them, with its one-byte row-major codes (row walk).
  for (const bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "one-byte row-major codes" : "column codes");
    const std::size_t n = 150000;
    Fixture fx = make_fixture(n, 9, 0);
    if (dense) {
      // The one-byte codes need a matrix without missing values, so NaN is replaced in the raw
      // values and the matrix is binned again. In categorical column 1 the 0.5 becomes a level of
      // its own, which does not matter as the trees below split on columns 0 and 2.
      for (double& v : fx.x) {
        if (std::isnan(v)) v = 0.5;
      }
      fx.binned =
          build_binned_data(fx.x, n, fx.n_features, 32, std::vector<uint8_t>{0, 1, 0, 1}, 0);
      ensure_row_major_bins(fx.binned);
      ASSERT_FALSE(fx.binned.row_major_bins8.empty());
    }
    Rng rng(10);
    for (std::size_t k = 0; k < 3; ++k) {
      TreeBuilder b = tree_builder_with_capacity(31);
      push_leaf_node(b);
      for (std::size_t node = 0; node < 15; ++node) {
        SplitCandidate c;
        c.feature = rng.uniform_below(2) == 0 ? 0 : 2;  // the numeric columns (2 has NaN)
        c.missing_goes_left = rng.uniform_below(2) == 1;
        c.threshold_bin =
            rng.uniform_below(static_cast<uint32_t>(fx.binned.bin_edges[c.feature].size()));
        set_node_split_from_candidate(b, node, c, 0.0);
      }
      for (double& v : b.values) v = rng.next_f64() - 0.5;
      fx.trees.push_back(finish_tree(std::move(b)));
      ASSERT_TRUE(compact_numeric_tree(fx.trees.back()).has_value());
    }
    std::vector<double> grad(n), hess(n);
    for (std::size_t i = 0; i < n; ++i) {
      grad[i] = rng.next_f64() - 0.5;
      hess[i] = rng.next_f64() + 0.1;
    }
    std::vector<uint32_t> some;
    for (uint32_t i = 0; i < n; i += 2) some.push_back(i);
    // The step of 97 alternates between odd and even rows. Row 1 ends up listed twice, but row 98
    // is already in the even rows and ends up listed three times.
    for (uint32_t i = 1; i < n; i += 97) some.insert(some.end(), {i, i});
    Rng shuffle_rng(12);
    shuffle_rng.shuffle(std::span<uint32_t>(some));
    // Also every row once and in order, whose leaf sums follow the walks chunk by chunk.
    std::vector<uint32_t> every(n);
    std::iota(every.begin(), every.end(), 0u);
    for (const std::vector<uint32_t>* list : {&some, &every}) {
      const std::vector<uint32_t>& rows = *list;
      for (const double shrink : {0.0, 2.0}) {
        std::vector<double> expected(n, 0.25);
        for (const DecisionTree& t : fx.trees) {
          // The reference sums are indexed by node and filled in list order, since another order
          // could round differently. A row adds its gradient, hessian and count once per listing.
          std::vector<double> g(t.n_nodes(), 0.0), h(t.n_nodes(), 0.0);
          std::vector<uint32_t> count(t.n_nodes(), 0);
          std::vector<uint8_t> in(n, 0);
          for (uint32_t r : rows) {
            const std::size_t leaf = find_leaf_binned(t, fx.binned, r);
            in[r] = 1;
            g[leaf] += grad[r];
            h[leaf] += hess[r];
            count[leaf] += 1;
          }
          for (std::size_t i = 0; i < n; ++i) {
            const std::size_t leaf = find_leaf_binned(t, fx.binned, i);
            double value = t.values[leaf];
            // The count is of listings, not of distinct rows, and a row's own gradient is taken
            // out once. A row listed twice and alone in its leaf thus passes the test and keeps
            // one copy of itself in the sums.
            if (in[i] && count[leaf] >= 2) {
              const double m = 1.0 + (h[leaf] - hess[i]);
              if (m > 1e-10) {
                value = -(g[leaf] - grad[i]) / m;
                if (shrink > 0) {
                  const double c = count[leaf];
                  // With shrink 2, a leaf with 2 listings scales the value by 1/3 and one with 3
                  // listings by 1/2; the factor nears 1 as the leaf fills.
                  value *= (c - 1.0) / (shrink + c - 1.0);
                }
              }
            }
            // Adding 0.0 turns a -0.0, as the negated quotient gives for a zero sum, into +0.0 and
            // leaves other values as they are.
            expected[i] += 0.3 * (value + 0.0);
          }
        }
        for (std::size_t threads : {1u, 2u, 8u}) {
          auto pool = std::move(ThreadPool::create(threads)).value();
          std::vector<double> got(n, 0.25);
          // The buffers start empty for each pool size and are then shared by the three trees, so
          // the later trees run on storage that an earlier one has used.
          LeaveOneOutScratch scratch;
          pool->install([&] {
            for (const DecisionTree& t : fx.trees) {
              leave_one_out_leaf_outputs(t, fx.binned, got, grad, hess, 0.3, 1.0, shrink, rows,
                                         scratch);
            }
          });
          ASSERT_EQ(std::memcmp(got.data(), expected.data(), n * sizeof(double)), 0)
              << threads << " threads, shrink " << shrink;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane
