// Leave-one-out leaf outputs: the re-estimated values, and the same result on every path
// (serial, grouped by leaf in parallel, summed in row order) and every pool.
#include "tree/leave_one_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/random_trees_fixture.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"
#include "tree/decision_tree.h"

namespace orvane {
namespace {

using testing_util::make_random_trees;
using testing_util::numeric_stump;
using testing_util::RandomTreesFixture;

TEST(LeaveOneOutTest, InSampleRowsLoseTheirOwnGradient) {
  // One feature, two leaves: rows 0-1 left, rows 2-4 right.
  BinnedData b;
  b.n_rows = 5;
  b.n_features = 1;
  b.bin_indices = {0, 0, 1, 1, 1};
  const DecisionTree t = numeric_stump(0, 0, 10.0, 20.0);
  const std::vector<double> grad = {1, 3, 1, 1, 1}, hess = {1, 1, 1, 1, 1};
  std::vector<double> preds(5, 0.0);
  // Rows 0 and 1 in sample on the left; only row 2 on the right; rows 3 and 4 out of sample.
  const std::vector<uint32_t> first_rows{0, 1, 2};
  leave_one_out_leaf_outputs(
      t, b, preds, {.grad = grad, .hess = hess, .factor = 1.0, .lambda = 1.0, .rows = first_rows});
  EXPECT_EQ(preds, (std::vector<double>{-3.0 / 2, -1.0 / 2, 20.0, 20.0, 20.0}));
  // shrink 2 with three in-sample rows in the leaf: factor (3 - 1) / (2 + 3 - 1).
  std::vector<double> shrunk(5, 1.0);
  const std::vector<uint32_t> second_rows{2, 3, 4};
  leave_one_out_leaf_outputs(t, b, shrunk,
                             {.grad = grad,
                              .hess = hess,
                              .factor = 2.0,
                              .lambda = 1.0,
                              .shrink = 2.0,
                              .rows = second_rows});
  const double loo = -(1.0 + 1.0) / (1.0 + 2.0) * (2.0 / 4.0);
  EXPECT_EQ(shrunk, (std::vector<double>{21.0, 21.0, 1 + 2 * loo, 1 + 2 * loo, 1 + 2 * loo}));
}

// A bootstrap sample may list a row twice: its gradient counts twice in its leaf's sums and is
// taken out once. The column form writes every other entry of a two-column matrix, each
// re-estimate scaled by the tree's share before the step.
TEST(LeaveOneOutTest, ARowDrawnTwiceCountsTwiceAndIsTakenOutOnce) {
  BinnedData b;
  b.n_rows = 4;
  b.n_features = 1;
  b.bin_indices = {0, 0, 1, 1};
  const DecisionTree t = numeric_stump(0, 0, 10.0, 20.0);
  const std::vector<double> grad = {1, 3, 2, 5}, hess = {1, 1, 1, 1};
  std::vector<double> margins(8, 0.5);
  LeaveOneOutScratch scratch;
  // Row 0 twice and row 1 on the left (G = 5, H = 3, 3 draws); rows 2 and 3 not drawn.
  const std::vector<uint32_t> rows{0, 1, 0};
  leave_one_out_column_outputs(t, b, ScoreColumn{margins.data() + 1, 4, 2},
                               {.grad = grad,
                                .hess = hess,
                                .factor = 0.5,
                                .leaf_scale = 1.0 / 3.0,
                                .lambda = 1.0,
                                .rows = rows},
                               scratch);
  const double row0 = -(5.0 - 1.0) / (1.0 + 3.0 - 1.0) / 3.0;
  const double row1 = -(5.0 - 3.0) / (1.0 + 3.0 - 1.0) / 3.0;
  const std::vector<double> expected = {0.5, 0.5 + 0.5 * row0, 0.5, 0.5 + 0.5 * row1,
                                        0.5, 0.5 + 0.5 * 20.0, 0.5, 0.5 + 0.5 * 20.0};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(margins[i], expected[i]) << i;
}

// A list of rows gives the one-thread pass's outputs on pools of any size: a short list, and
// lists long enough to be grouped by leaf on the pool (from 16,384 rows), in row order and
// shuffled as a gradient-based sample lists its rows, with a row listed twice, and with
// gradients of very different sizes so that any other order of a leaf's additions shows.
TEST(LeaveOneOutTest, PooledRowsMatchTheSerialPassOnAnyThreadCount) {
  struct Case {
    std::size_t n;
    uint32_t stride;
    bool shuffled;
  };
  for (const Case c : {Case{10000, 3, false}, Case{60000, 2, false}, Case{60000, 2, true}}) {
    SCOPED_TRACE(std::to_string(c.n) + " rows, shuffled " + std::to_string(c.shuffled));
    const std::size_t n = c.n;
    const RandomTreesFixture fx = make_random_trees(n, 5, 4);
    Rng rng(6);
    std::vector<double> grad(n), hess(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double size = std::ldexp(1.0, static_cast<int>(rng.uniform_below(40)) - 20);
      grad[i] = (rng.next_f64() - 0.5) * (c.shuffled ? size : 1.0);
      hess[i] = rng.next_f64() + 0.1;
    }
    std::vector<uint32_t> rows = testing_util::rows_by_step(n, c.stride);
    if (c.shuffled) {
      rng.shuffle(std::span<uint32_t>(rows));
      rows[rows.size() / 3] = rows[rows.size() / 2];
    }
    const LeaveOneOutInputs inputs{
        .grad = grad, .hess = hess, .factor = 0.3, .lambda = 1.0, .shrink = 2.0, .rows = rows};
    // The reference runs on one thread; the buffer-taking form on pools of any size must agree.
    std::vector<double> expected(n, 0.5);
    auto single = testing_util::make_pool(1);
    single->install([&] {
      for (const DecisionTree& t : fx.trees) {
        leave_one_out_leaf_outputs(t, fx.binned, expected, inputs);
      }
    });
    std::vector<uint8_t> scratch;
    testing_util::for_each_thread_count([&] {
      std::vector<double> got(n, 0.5);
      for (const DecisionTree& t : fx.trees) {
        leave_one_out_leaf_outputs(t, fx.binned, got, inputs, scratch);
      }
      ASSERT_TRUE(testing_util::same_bits(got, expected));
    });
  }
}

// The scoring pass takes four rows at a time where it can; every option of the update must give
// the row-by-row values: the value cap, the leaf scale, the count shrinkage, lambda 0 with a row
// whose leaf has next to no other hessian (the stored value stays), a leaf with one listed row,
// rows outside the list, a NaN gradient, and a row count that leaves a tail of fewer than four;
// the gap bound, which takes off what takes a row's gap beyond it; and the values before the
// leaf steps, a re-estimate following its leaf's step (shrunk, untouched, turned around, pushed
// off 0 or enlarged).
TEST(LeaveOneOutTest, EveryOptionGivesTheRowByRowValues) {
  const std::size_t n = 20003;
  const RandomTreesFixture fx = make_random_trees(n, 31, 1);
  const DecisionTree& t = fx.trees[0];
  std::vector<uint32_t> leaves(n);
  for (std::size_t i = 0; i < n; ++i) {
    leaves[i] = static_cast<uint32_t>(find_leaf_binned(t, fx.binned, i));
  }
  Rng rng(32);
  std::vector<double> grad(n), hess(n);
  for (std::size_t i = 0; i < n; ++i) {
    grad[i] = 4.0 * (rng.next_f64() - 0.5);
    hess[i] = rng.next_f64() + 0.05;
  }
  grad[n / 2] = std::numeric_limits<double>::quiet_NaN();
  // One leaf whose rows but its first have next to no hessian: with lambda 0 that row's m lies
  // between 0 and the floor 1e-10.
  const uint32_t flat = leaves[1];
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (leaves[i] != flat) continue;
    if (!first) hess[i] = 1e-14;
    first = false;
  }
  // A list without every row, in which another leaf keeps a single row.
  const uint32_t lonely = leaves[n - 1];
  std::vector<uint32_t> some;
  for (uint32_t i = 0; i < n; ++i) {
    if ((leaves[i] == lonely && i != n - 1) || i % 5 == 3) continue;
    some.push_back(i);
  }
  std::vector<uint32_t> every = testing_util::all_rows(n);
  // Each row's gap before the update, some of them at the bound already.
  std::vector<double> start_gap(n);
  for (std::size_t i = 0; i < n; ++i) start_gap[i] = 0.8 * (rng.next_f64() - 0.5);
  start_gap[7] = 0.3;
  start_gap[8] = -0.3;
  // The values before the leaf steps: by node, unchanged, halved, turned around, 0 or doubled.
  std::vector<double> before(t.n_nodes());
  for (std::size_t node = 0; node < before.size(); ++node) {
    const double v = t.values[node];
    const double scaled[] = {v, 2.0 * v, -v, 0.0, 0.5 * v};
    before[node] = scaled[node % 5];
  }
  struct Case {
    double cap, scale, shrink, lambda;
    bool all_rows;
    double gap_bound;  // 0: no gap kept
    bool stepped;
  };
  const Case cases[] = {
      {0.0, 1.0, 0.0, 1.0, true, 0.0, false},   {0.4, 1.0, 0.0, 1.0, true, 0.0, false},
      {0.0, 0.25, 3.0, 0.0, false, 0.0, false}, {0.3, 0.5, 2.0, 0.0, true, 0.0, false},
      {0.2, 1.0, 1.0, 0.5, false, 0.0, false},  {0.0, 1.0, 0.0, 1.0, true, 0.3, false},
      {0.4, 0.5, 2.0, 0.0, false, 0.3, false},  {0.0, 1.0, 0.0, 1.0, true, 0.0, true},
      {0.3, 0.5, 2.0, 0.5, false, 0.3, true},   {0.4, 0.25, 3.0, 1.0, true, 0.0, true},
      {0.0, 1.0, 0.0, 0.5, false, 0.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap) + " shrink " + std::to_string(c.shrink) +
                 " lambda " + std::to_string(c.lambda) + " gap " + std::to_string(c.gap_bound) +
                 (c.stepped ? " stepped" : ""));
    const std::vector<uint32_t>& rows = c.all_rows ? every : some;
    std::vector<double> g(t.n_nodes(), 0.0), h(t.n_nodes(), 0.0);
    std::vector<uint32_t> count(t.n_nodes(), 0);
    std::vector<uint8_t> in(n, 0);
    for (const uint32_t r : rows) {
      in[r] = 1;
      g[leaves[r]] += grad[r];
      h[leaves[r]] += hess[r];
      count[leaves[r]] += 1;
    }
    std::vector<double> expected(n, 0.125);
    std::vector<double> expected_gap = start_gap;
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t leaf = leaves[i];
      const double stored = t.values[leaf];
      double value = stored;
      const double m = c.lambda + (h[leaf] - hess[i]);
      if (in[i] && count[leaf] >= 2 && m > 1e-10) {
        value = -(g[leaf] - grad[i]) / m;
        if (c.cap > 0.0) value = std::clamp(value, -c.cap, c.cap);
        value *= c.scale;
        if (c.shrink > 0) {
          const double k = count[leaf];
          value *= (k - 1.0) / (c.shrink + k - 1.0);
        }
        if (c.stepped && stored != before[leaf]) {
          const double ratio = before[leaf] != 0.0 ? stored / before[leaf] : 1.0;
          const double k = ratio >= 0.0 ? std::min(ratio, 1.0) : 0.0;
          value = stored + k * (value - before[leaf]);
        }
      }
      const double delta = 0.3 * (value + 0.0);
      if (c.gap_bound > 0.0) {
        const double d = expected_gap[i] + (delta - 0.3 * (stored + 0.0));
        const double kept = std::clamp(d, -c.gap_bound, c.gap_bound);
        expected[i] += delta - (d - kept);
        expected_gap[i] = kept;
      } else {
        expected[i] += delta;
      }
    }
    testing_util::for_each_thread_count([&] {
      std::vector<double> got(n, 0.125);
      std::vector<double> gap = start_gap;
      LeaveOneOutScratch scratch;
      leave_one_out_leaf_outputs(
          t, fx.binned, got,
          {.grad = grad,
           .hess = hess,
           .factor = 0.3,
           .leaf_scale = c.scale,
           .lambda = c.lambda,
           .shrink = c.shrink,
           .value_cap = c.cap,
           .rows = rows,
           .known_leaves = leaves,
           .unstepped_values =
               c.stepped ? std::span<const double>(before) : std::span<const double>(),
           .gap = c.gap_bound > 0.0 ? ScoreColumn{gap.data(), n, 1} : ScoreColumn{},
           .gap_bound = c.gap_bound},
          scratch);
      ASSERT_TRUE(testing_util::same_bits(got, expected));
      ASSERT_TRUE(testing_util::same_bits(gap, c.gap_bound > 0.0 ? expected_gap : start_gap));
    });
  }
}

// Every row listed once in order with the grower's leaves: summed in one pass below 2^16 rows and
// on pools of fewer than four threads, grouped by leaf on the larger pools from there (one size
// of chunks below 2^18 rows, larger ones above). Each must give the sums of the list in order,
// and each must notice a list or a leaf that is not what they take it for and fall back to the
// general paths: a row listed twice in place of another, a leaf unknown or beyond the tree, in
// the first block, in a later one and in the last row.
TEST(LeaveOneOutTest, EveryRowInOrderWithKnownLeavesGivesTheListsSums) {
  for (const std::size_t n :
       {std::size_t{20000}, std::size_t{(1u << 16) + 3000}, std::size_t{(1u << 18) + 4100}}) {
    SCOPED_TRACE(n);
    const RandomTreesFixture fx = make_random_trees(n, 21, 2);
    auto [grad, hess] = testing_util::random_gradients(n, 22);
    std::vector<uint32_t> every = testing_util::all_rows(n);
    struct Case {
      const char* what;
      std::size_t at;            // the entry changed (n: none)
      bool row;                  // the row list's entry, else the leaf's
      uint32_t leaf_beyond = 0;  // added to the tree's node count for a leaf entry
    };
    const Case cases[] = {
        {"in order", n, false},           {"row twice", 5, true},
        {"row twice", n - 1, true},       {"leaf unknown", 4096 * 3 + 1, false, 4294967295u},
        {"leaf beyond", n - 1, false, 0}, {"leaf beyond", 0, false, 7}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(c.at));
      std::vector<double> expected(n, 0.25);
      std::vector<double> got(n, 0.25);
      std::vector<uint32_t> rows = every;
      if (c.row && c.at < n) rows[c.at] = static_cast<uint32_t>(c.at == 0 ? 1 : c.at - 1);
      for (const DecisionTree& t : fx.trees) {
        std::vector<uint32_t> leaves(n);
        for (std::size_t i = 0; i < n; ++i) {
          leaves[i] = static_cast<uint32_t>(find_leaf_binned(t, fx.binned, i));
        }
        std::vector<double> g(t.n_nodes(), 0.0), h(t.n_nodes(), 0.0);
        std::vector<uint32_t> count(t.n_nodes(), 0);
        std::vector<uint8_t> in(n, 0);
        for (const uint32_t r : rows) {
          in[r] = 1;
          g[leaves[r]] += grad[r];
          h[leaves[r]] += hess[r];
          count[leaves[r]] += 1;
        }
        for (std::size_t i = 0; i < n; ++i) {
          const uint32_t leaf = leaves[i];
          double value = t.values[leaf];
          if (in[i] && count[leaf] >= 2) {
            const double c = count[leaf];
            value = -(g[leaf] - grad[i]) / (1.0 + (h[leaf] - hess[i]));
            value *= (c - 1.0) / (2.0 + c - 1.0);
          }
          expected[i] += 0.3 * value;
        }
        if (!c.row && c.at < n) {
          leaves[c.at] = c.leaf_beyond == 4294967295u
                             ? c.leaf_beyond
                             : static_cast<uint32_t>(t.n_nodes()) + c.leaf_beyond;
        }
        testing_util::for_each_thread_count([&] {
          std::vector<double> scores = got;
          LeaveOneOutScratch scratch;
          leave_one_out_leaf_outputs(t, fx.binned, scores,
                                     {.grad = grad,
                                      .hess = hess,
                                      .factor = 0.3,
                                      .lambda = 1.0,
                                      .shrink = 2.0,
                                      .rows = rows,
                                      .known_leaves = leaves},
                                     scratch);
          got.swap(scores);
          ASSERT_TRUE(testing_util::same_bits(got, expected));
          got.swap(scores);
        });
        got = expected;
      }
    }
  }
}

// Leaves walked and sums taken ahead, on one thread (a task of a parallel round), give the
// update's outputs bit for bit, for a list of every row in order and for a sample with repeats;
// sums taken from other gradients are not used.
TEST(LeaveOneOutTest, SumsTakenAheadGiveTheSameOutputs) {
  const std::size_t n = 20000;
  const RandomTreesFixture fx = make_random_trees(n, 4, 5);
  auto [grad, hess] = testing_util::random_gradients(n, 8);
  std::vector<uint32_t> every = testing_util::all_rows(n);
  std::vector<uint32_t> sample = testing_util::rows_by_step(n, 3);
  for (uint32_t i = 0; i < n; i += 7) sample.push_back(i);
  const std::vector<double> other_grad(n, 0.25);
  for (const std::vector<uint32_t>* rows : {&every, &sample}) {
    for (const DecisionTree& t : fx.trees) {
      const LeaveOneOutInputs plain{
          .grad = grad, .hess = hess, .factor = 0.3, .lambda = 1.0, .shrink = 2.0, .rows = *rows};
      std::vector<double> expected(n, 0.5);
      testing_util::make_pool(1)->install(
          [&] { leave_one_out_leaf_outputs(t, fx.binned, expected, plain); });
      std::vector<uint32_t> leaves(n);
      find_row_leaves(t, fx.binned, leaves);
      for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(leaves[r], find_leaf_binned(t, fx.binned, r));
      LeaveOneOutInputs ahead = plain;
      ahead.known_leaves = leaves;
      LeaveOneOutSums sums;
      sum_leave_one_out_leaves(t, n, ahead, sums);
      EXPECT_EQ(sums.in_sample.empty(), rows == &every);
      ahead.known_sums = &sums;
      testing_util::for_each_thread_count([&] {
        std::vector<double> got(n, 0.5);
        LeaveOneOutScratch scratch;
        leave_one_out_leaf_outputs(t, fx.binned, got, ahead, scratch);
        ASSERT_TRUE(testing_util::same_bits(got, expected));
      });
      // Sums of other gradients are not this update's: it sums its own.
      LeaveOneOutSums stale;
      LeaveOneOutInputs other = ahead;
      other.grad = other_grad;
      other.known_sums = nullptr;
      sum_leave_one_out_leaves(t, n, other, stale);
      ahead.known_sums = &stale;
      std::vector<double> again(n, 0.5);
      LeaveOneOutScratch scratch;
      leave_one_out_leaf_outputs(t, fx.binned, again, ahead, scratch);
      ASSERT_TRUE(testing_util::same_bits(again, expected));
    }
  }
}

// A listed row beyond the scores is a fault on every path, the parallel grouping included
// (whose leaf sums wait for every chunk: the faulty chunk must not leave them waiting).
TEST(LeaveOneOutTest, RowBeyondTheScoresIsAFaultOnAnyPool) {
  const std::size_t n = 40000;
  const RandomTreesFixture fx = make_random_trees(n, 3, 4);
  const std::vector<double> grad(n, 0.5), hess(n, 1.0);
  std::vector<uint32_t> rows = testing_util::rows_by_step(n, 2);
  rows[rows.size() / 3] = static_cast<uint32_t>(n);
  testing_util::for_each_thread_count([&] {
    std::vector<double> preds(n, 0.0);
    LeaveOneOutScratch scratch;
    EXPECT_THROW(
        leave_one_out_leaf_outputs(
            fx.trees[0], fx.binned, preds,
            {.grad = grad, .hess = hess, .factor = 0.3, .lambda = 1.0, .rows = rows}, scratch),
        InternalFault);
  });
}

// The rows of a matrix grouped by their codes in every column: each row's group, and each
// group's first row, ascending.
struct EqualCodeGroups {
  std::vector<uint32_t> group_of;
  std::vector<uint32_t> firsts;
};

EqualCodeGroups group_rows_by_codes(const BinnedData& b) {
  const std::size_t n = static_cast<std::size_t>(b.n_rows);
  const std::size_t n_features = static_cast<std::size_t>(b.n_features);
  std::map<std::vector<uint16_t>, uint32_t> group_of_codes;
  EqualCodeGroups out;
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<uint16_t> codes(n_features);
    for (std::size_t f = 0; f < n_features; ++f) codes[f] = b.bin_indices[f * n + r];
    const auto [at, added] =
        group_of_codes.emplace(std::move(codes), static_cast<uint32_t>(out.firsts.size()));
    if (added) out.firsts.push_back(static_cast<uint32_t>(r));
    out.group_of.push_back(at->second);
  }
  return out;
}

// Trees of plain numeric splits take the compact walk; the outputs must be those of the general
// walk with the leaf sums in row-list order, bit for bit, whatever the pool.
TEST(LeaveOneOutTest, CompactWalkGivesTheGeneralWalksOutputs) {
  // Enough listed rows for the parallel leaf sums, some listed twice; the matrix with missing
  // codes (column-major walk) and without them, with its one-byte row-major codes (row walk).
  for (const bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "one-byte row-major codes" : "column codes");
    const std::size_t n = 150000;
    RandomTreesFixture fx = make_random_trees(n, 9, 0);
    if (dense) {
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
      fx.trees.push_back(finish_tree(b));
      ASSERT_TRUE(compact_numeric_tree(fx.trees.back()).has_value());
    }
    const auto [grad, hess] = testing_util::random_gradients(n, 11);
    const EqualCodeGroups groups = group_rows_by_codes(fx.binned);
    ASSERT_LT(groups.firsts.size(), n - n / 10);  // a tenth of the rows at least share a group
    std::vector<uint32_t> some = testing_util::rows_by_step(n, 2);
    for (uint32_t i = 1; i < n; i += 97) some.insert(some.end(), {i, i});
    Rng shuffle_rng(12);
    shuffle_rng.shuffle(std::span<uint32_t>(some));
    // Also every row once and in order, whose leaf sums follow the walks chunk by chunk.
    std::vector<uint32_t> every = testing_util::all_rows(n);
    // And one row short of that, with another listed twice: as many entries as rows, so only
    // the entries themselves tell it from every row in order.
    std::vector<uint32_t> nearly = every;
    nearly[n - 7] = static_cast<uint32_t>(n - 6);
    for (const std::vector<uint32_t>* list : {&some, &every, &nearly}) {
      const std::vector<uint32_t>& rows = *list;
      for (const double shrink : {0.0, 2.0}) {
        std::vector<double> expected(n, 0.25);
        for (const DecisionTree& t : fx.trees) {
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
            if (in[i] && count[leaf] >= 2) {
              const double m = 1.0 + (h[leaf] - hess[i]);
              if (m > 1e-10) {
                value = -(g[leaf] - grad[i]) / m;
                if (shrink > 0) {
                  const double c = count[leaf];
                  value *= (c - 1.0) / (shrink + c - 1.0);
                }
              }
            }
            expected[i] += 0.3 * (value + 0.0);
          }
        }
        // The leaves given by the caller (as a grower knows them) instead of walked, all of
        // them or all but one (which must fall back to the walk); or walked with the rows
        // grouped by equal codes, only each group's first row walked.
        enum Leaves { kWalked, kGiven, kOneUnknown, kGrouped };
        for (const Leaves leaves : {kWalked, kGiven, kOneUnknown, kGrouped}) {
          std::vector<std::vector<uint32_t>> given(fx.trees.size());
          for (std::size_t k = 0;
               (leaves == kGiven || leaves == kOneUnknown) && k < fx.trees.size(); ++k) {
            given[k].resize(n);
            for (std::size_t i = 0; i < n; ++i) {
              given[k][i] = static_cast<uint32_t>(find_leaf_binned(fx.trees[k], fx.binned, i));
            }
            if (leaves == kOneUnknown) given[k][n / 2] = 4294967295u;
          }
          const bool grouped = leaves == kGrouped;
          testing_util::for_each_thread_count([&] {
            std::vector<double> got(n, 0.25);
            LeaveOneOutScratch scratch;
            for (std::size_t k = 0; k < fx.trees.size(); ++k) {
              leave_one_out_leaf_outputs(
                  fx.trees[k], fx.binned, got,
                  {.grad = grad,
                   .hess = hess,
                   .factor = 0.3,
                   .lambda = 1.0,
                   .shrink = shrink,
                   .rows = rows,
                   .known_leaves = given[k],
                   .row_group_of = grouped ? std::span<const uint32_t>(groups.group_of)
                                           : std::span<const uint32_t>(),
                   .group_firsts = grouped ? std::span<const uint32_t>(groups.firsts)
                                           : std::span<const uint32_t>()},
                  scratch);
            }
            ASSERT_TRUE(testing_util::same_bits(got, expected))
                << "shrink " << shrink << ", leaves " << leaves;
          });
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane
