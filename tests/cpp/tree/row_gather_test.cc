// The copy of a sample's rows in list order, and the tree grown on it.
#include "tree/row_gather.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "grow/growers/depthwise_grower.h"
#include "grow/node/grow_params.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "testing/test_kit.h"
#include "tree/leave_one_out.h"

namespace orvane {
namespace {

using testing_util::expect_same_on_thread_counts;
using testing_util::matrix_from_codes;

// Numeric columns of `bins` codes each (every code fits a byte), gradients from a signal on the
// first columns plus noise, and a sample of `n_sample` rows listed all over the matrix in a
// random order, as a gradient-based sample lists its rows by score; row 5 is listed once more
// at the end (twice more when the draw took it too).
struct ScatteredSample {
  BinnedData data;
  std::vector<double> grad, hess;
  std::vector<uint32_t> sample;
  std::vector<uint8_t> mask;

  ScatteredSample(std::size_t n_rows, std::size_t n_features, std::size_t n_sample, uint64_t seed,
                  uint32_t bins = 40) {
    Rng rng(seed);
    std::vector<std::vector<uint16_t>> codes(n_features, std::vector<uint16_t>(n_rows));
    for (auto& column : codes) {
      for (uint16_t& c : column) c = static_cast<uint16_t>(rng.uniform_below(bins));
    }
    data = matrix_from_codes(codes);
    ensure_row_major_bins(data);
    grad.resize(n_rows);
    hess.resize(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double s = (codes[0][r] < bins / 3 ? -1.0 : 0.6) + 0.03 * codes[1 % n_features][r];
      grad[r] = s + (rng.next_f64() - 0.5);
      hess[r] = 0.25 + rng.next_f64();
    }
    std::vector<uint32_t> order(n_rows);
    for (uint32_t r = 0; r < n_rows; ++r) order[r] = r;
    rng.shuffle(std::span<uint32_t>(order));
    sample.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n_sample));
    sample.push_back(5);
    mask.assign(n_features, 1);
  }
};

// Every listed row's codes, both layouts, and its gradient and hessian sit at its list position.
void expect_copy_of_listed_rows(const ScatteredSample& s, const SampleRowCopy& copy) {
  const std::size_t m = s.sample.size();
  const std::size_t n = static_cast<std::size_t>(s.data.n_rows);
  const std::size_t nf = static_cast<std::size_t>(s.data.n_features);
  const std::size_t stride = static_cast<std::size_t>(s.data.row_major_stride8);
  ASSERT_EQ(copy.data.n_rows, m);
  ASSERT_EQ(copy.data.n_features, s.data.n_features);
  ASSERT_TRUE(has_row_major_bins8(copy.data));
  ASSERT_EQ(copy.data.row_major_stride8, s.data.row_major_stride8);
  ASSERT_EQ(copy.grad.size(), m);
  EXPECT_EQ(copy.data.bin_edges, s.data.bin_edges);
  EXPECT_EQ(copy.data.row_major_code_tops, s.data.row_major_code_tops);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t r = s.sample[k];
    for (std::size_t f = 0; f < nf; ++f) {
      ASSERT_EQ(copy.data.bin_indices[f * m + k], s.data.bin_indices[f * n + r]) << k << " " << f;
      ASSERT_EQ(copy.data.row_major_bins8[k * stride + f], s.data.row_major_bins8[r * stride + f]);
    }
    ASSERT_EQ(copy.grad[k], s.grad[r]);
    ASSERT_EQ(copy.hess[k], s.hess[r]);
  }
}

TEST(RowGatherTest, CopyHoldsTheListedRowsInListOrderForEveryRowWidth) {
  // 7, 12 and 20 columns pad a row to 8, 16 and 32 bytes (the widths copied in fixed-size
  // moves); 70 columns to 128 bytes (the copy of any width).
  for (const std::size_t n_features : {7u, 12u, 20u, 70u}) {
    SCOPED_TRACE(std::to_string(n_features) + " columns");
    const ScatteredSample s(30000, n_features, 9000, 11 + n_features);
    ASSERT_TRUE(rows_can_be_gathered(s.data));
    // Each thread count copies every row exactly, so all copies are the same.
    testing_util::for_each_thread_count([&] {
      SampleRowCopy copy;
      gather_rows(s.data, s.grad, s.hess, s.sample, copy);
      expect_copy_of_listed_rows(s, copy);
    });
  }
}

TEST(RowGatherTest, OnlyMatricesWithOneByteCodesAndNeitherMissingNorCategoricalColumnsQualify) {
  const std::vector<uint16_t> plain = {0, 1, 2, 1};
  const std::vector<uint16_t> missing = {0, kMissingBin, 2, 1};
  const std::vector<uint16_t> wide = {0, 300, 2, 1};
  struct Case {
    const char* name;
    std::vector<std::vector<uint16_t>> codes;
    std::vector<uint8_t> categorical;
    bool row_major;
    bool qualifies;
  };
  const Case cases[] = {
      {"numeric, one-byte codes", {plain, plain}, {}, true, true},
      {"no row-major copy", {plain, plain}, {}, false, false},
      {"a code above 255", {plain, wide}, {}, true, false},
      {"a missing value", {plain, missing}, {}, true, false},
      {"a categorical column", {plain, plain}, {0, 1}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinnedData d = matrix_from_codes(c.codes, c.categorical);
    if (c.row_major) ensure_row_major_bins(d);
    EXPECT_EQ(rows_can_be_gathered(d), c.qualifies);
  }
  // A row beyond the matrix, and a matrix that does not qualify, are faults.
  const ScatteredSample s(100, 3, 10, 2);
  SampleRowCopy out;
  const std::vector<uint32_t> beyond = {1, 100};
  EXPECT_THROW(gather_rows(s.data, s.grad, s.hess, beyond, out), InternalFault);
  BinnedData no_copy = matrix_from_codes({plain, plain});
  const std::vector<double> v(4, 1.0);
  const std::vector<uint32_t> first = {0};
  EXPECT_THROW(gather_rows(no_copy, v, v, first, out), InternalFault);
}

// The tree grown on the listed rows of the matrix, and the one grown on their copy as its rows
// 0 .. m - 1.
struct TwoTrees {
  DecisionTree listed;
  DecisionTree copied;
};

TEST(RowGatherTest, TreeGrownOnTheCopyIsTheTreeOfTheListedRowsOnEveryThreadCount) {
  // Enough rows that subtrees grow at the same time and the histograms build in parallel chunks.
  const ScatteredSample s(60000, 9, 20000, 5);
  GrowParams p;
  p.max_depth = 6;
  p.feature_mask = s.mask;
  p.seed = 17;
  const std::vector<uint32_t> copy_rows = testing_util::all_rows(s.sample.size());
  const TwoTrees trees = expect_same_on_thread_counts(
      [&] {
        TwoTrees t;
        grow_tree_depthwise(t.listed, s.data, s.grad, s.hess, s.sample, p);
        SampleRowCopy copy;
        gather_rows(s.data, s.grad, s.hess, s.sample, copy);
        grow_tree_depthwise(t.copied, copy.data, copy.grad, copy.hess, copy_rows, p);
        return t;
      },
      [](const TwoTrees& a, const TwoTrees& b) {
        testing_util::expect_same_tree(a.listed, b.listed);
        testing_util::expect_same_tree(a.copied, b.copied);
      });
  testing_util::expect_same_tree(trees.listed, trees.copied);
  EXPECT_GT(trees.listed.n_nodes(), 31u);
}

TEST(RowGatherTest, LeafSumsFromTheCopyGiveTheUpdateOfTheListedRowsOnEveryThreadCount) {
  // The leave-one-out update of a tree grown on a scattered sample: its leaf sums taken from the
  // copy of the sample's rows, in order, instead of the listed rows all over the vectors. The
  // listed row 5 may be listed twice; a row counts once per listing either way.
  const ScatteredSample s(40000, 7, 12000, 9);
  GrowParams p;
  p.max_depth = 5;
  p.feature_mask = s.mask;
  DecisionTree t;
  grow_tree_depthwise(t, s.data, s.grad, s.hess, s.sample, p);
  ASSERT_GT(t.n_nodes(), 15u);
  const std::size_t n = static_cast<std::size_t>(s.data.n_rows);
  const LeaveOneOutInputs plain{.grad = s.grad,
                                .hess = s.hess,
                                .factor = 0.3,
                                .lambda = 1.0,
                                .shrink = 2.0,
                                .rows = s.sample};
  std::vector<double> expected(n, 0.5);
  testing_util::make_pool(1)->install(
      [&] { leave_one_out_leaf_outputs(t, s.data, expected, plain); });
  testing_util::for_each_thread_count([&] {
    SampleRowCopy copy;
    gather_rows(s.data, s.grad, s.hess, s.sample, copy);
    LeaveOneOutScratch scratch;
    LeaveOneOutSums sums;
    sum_copied_rows(t, copy.data, copy.grad, copy.hess, scratch, sums);
    LeaveOneOutInputs given = plain;
    given.listed_sums = &sums;
    std::vector<double> got(n, 0.5);
    leave_one_out_leaf_outputs(t, s.data, got, given, scratch);
    ASSERT_TRUE(testing_util::same_bits(got, expected));
  });
}

}  // namespace
}  // namespace orvane
