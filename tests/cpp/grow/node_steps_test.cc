// The node steps the growers share.
#include "grow/node_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "grow_test_util.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using grow_test::all_rows;
using grow_test::matrix_from_codes;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint16_t M = kMissingBin;

TEST(NodeStepsTest, ChildWeightFloor) {
  struct Case {
    double in, out;
  } cases[] = {{0.0, 1e-10}, {kNaN, 1e-10}, {-3.0, 1e-10}, {1e-12, 1e-10}, {2.5, 2.5}};
  for (const Case& c : cases) EXPECT_EQ(floor_min_child_weight(c.in), c.out) << c.in;
}

TEST(NodeStepsTest, LeafValueRule) {
  // One row: the lambda / sqrt(n) term doubles lambda in the denominator.
  EXPECT_EQ(node_leaf_value(3.0, 2.0, 1, 1.0, 0.0), -3.0 / (2.0 + 2.0));
  // No rows counts as one.
  EXPECT_EQ(node_leaf_value(3.0, 2.0, 0, 1.0, 0.0), -3.0 / (2.0 + 2.0));
  EXPECT_EQ(node_leaf_value(-8.0, 10.0, 4, 2.0, 0.0), 8.0 / (10.0 + 2.0 + 2.0 / 2.0));
  // The L1 threshold shrinks the gradient sum toward 0 and zeroes it inside [-alpha, alpha].
  EXPECT_EQ(node_leaf_value(-8.0, 10.0, 4, 2.0, 3.0), 5.0 / (10.0 + 2.0 + 1.0));
  EXPECT_EQ(node_leaf_value(2.5, 10.0, 4, 2.0, 3.0), 0.0);

  TreeBuilder b = tree_builder_with_capacity(1);
  push_leaf_node(b);
  const double v = write_node_statistics(b, 0, -8.0, 10.0, 5000000000ull, 2.0, 0.0);
  EXPECT_EQ(b.values[0], v);
  EXPECT_EQ(b.node_h_sum[0], 10.0);
  EXPECT_EQ(b.node_count[0], 4294967295u);  // saturated
  EXPECT_THROW(write_node_statistics(b, 1, 0.0, 0.0, 1, 1.0, 0.0), InternalFault);
}

TEST(NodeStepsTest, AllowedFeatures) {
  const BinnedData d = matrix_from_codes({{0, 1}, {0, 1}, {0, 1}, {0, 1}});
  const std::vector<uint8_t> some = {1, 0, 1, 1, 0};  // longer than needed is fine
  EXPECT_EQ(allowed_features(d, some), (std::vector<uint64_t>{0, 2, 3}));
  const std::vector<uint8_t> none = {0, 0, 0, 0};
  EXPECT_TRUE(allowed_features(d, none).empty());
  const std::vector<uint8_t> short_mask = {1, 1, 1};
  EXPECT_THROW(allowed_features(d, short_mask), InternalFault);
}

TEST(NodeStepsTest, FeatureSampleSize) {
  struct Case {
    double colsample;
    uint64_t allowed, k;
  } cases[] = {{0.01, 5, 1}, {0.5, 5, 2}, {0.99, 5, 4}, {kNaN, 5, 1}, {-1.0, 5, 1}, {0.5, 0, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(feature_sample_size(c.colsample, c.allowed), c.k) << c.colsample << " " << c.allowed;
  }
  EXPECT_TRUE(samples_features(0.99));
  EXPECT_FALSE(samples_features(1.0));
  EXPECT_FALSE(samples_features(kNaN));
}

TEST(NodeStepsTest, FeatureSampleIsAShuffledPrefix) {
  const std::vector<uint64_t> allowed = {1, 4, 5, 7, 9, 12};
  std::vector<uint64_t> sample = {99};  // overwritten
  Rng rng(node_sample_seed(42, 3, 1));
  sample_features(rng, allowed, 3, sample);
  ASSERT_EQ(sample.size(), 3u);
  // The prefix of one full shuffle of the list, drawn from the same stream.
  std::vector<uint64_t> full = allowed;
  Rng again(node_sample_seed(42, 3, 1));
  again.shuffle(std::span<uint64_t>(full));
  EXPECT_TRUE(std::equal(sample.begin(), sample.end(), full.begin()));

  // k beyond the list keeps every feature.
  Rng rng2(7);
  sample_features(rng2, allowed, 100, sample);
  std::vector<uint64_t> sorted = sample;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, allowed);
}

TEST(NodeStepsTest, SampleSeedsWrap) {
  const uint64_t big = 0xFFFFFFFFFFFFFFFFull;
  EXPECT_EQ(level_sample_seed(big), 0ull - 2654435761ull);
  EXPECT_EQ(node_sample_seed(big, 5, 2), 5ull - 2654435761ull + 2 * 1000003ull);
}

TEST(NodeStepsTest, PartitionSwapsLeftRowsForward) {
  // Rows 1 and 3 go left: row 1 swaps with slot 0, then row 3 with slot 1.
  const BinnedData d = matrix_from_codes({{5, 0, 5, 0, 5}});
  SplitCandidate c;
  c.feature = 0;
  c.threshold_bin = 2;
  std::vector<uint32_t> rows = all_rows(5);
  EXPECT_EQ(partition_rows(rows, c, d), 2u);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 3, 2, 0, 4}));
}

TEST(NodeStepsTest, PartitionAgreesWithRouting) {
  // Numeric (direct column read) and categorical-mask (general rule) candidates, with missing
  // codes going either way, over a shuffled row list.
  std::vector<uint16_t> num, cat;
  Rng rng(11);
  for (int r = 0; r < 300; ++r) {
    num.push_back(rng.uniform_below(6) == 0 ? M : static_cast<uint16_t>(rng.uniform_below(20)));
    cat.push_back(rng.uniform_below(7) == 0 ? M : static_cast<uint16_t>(rng.uniform_below(9)));
  }
  const BinnedData d = matrix_from_codes({num, cat}, {0, 1});
  std::vector<SplitCandidate> candidates(4);
  candidates[0].feature = 0;
  candidates[0].threshold_bin = 7;
  candidates[1] = candidates[0];
  candidates[1].missing_goes_left = false;
  candidates[2].feature = 1;
  candidates[2].is_categorical = true;
  candidates[2].left_mask = {0b101001};
  candidates[3] = candidates[2];
  candidates[3].missing_goes_left = false;
  for (const SplitCandidate& c : candidates) {
    std::vector<uint32_t> rows = all_rows(300);
    Rng shuffle_rng(3);
    shuffle_rng.shuffle(std::span<uint32_t>(rows));
    std::vector<uint32_t> expected_left;
    for (const uint32_t r : rows) {
      if (candidate_goes_left(c, d, r)) expected_left.push_back(r);
    }
    const std::vector<uint32_t> before = rows;
    const std::size_t mid = partition_rows(rows, c, d);
    ASSERT_EQ(mid, expected_left.size());
    EXPECT_TRUE(std::equal(expected_left.begin(), expected_left.end(), rows.begin()));
    for (std::size_t i = mid; i < rows.size(); ++i)
      EXPECT_FALSE(candidate_goes_left(c, d, rows[i]));
    std::vector<uint32_t> a = before, b = rows;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  }

  SplitCandidate beyond;
  beyond.feature = 2;
  std::vector<uint32_t> rows = all_rows(3);
  EXPECT_THROW(partition_rows(rows, beyond, d), InternalFault);
}

TEST(NodeStepsTest, LargePartitionsKeepTheSerialSwapOrderOnAnyPool) {
  // From 16,384 rows the rows are moved in parallel; they must still end exactly where the one
  // forward pass of swaps leaves them, whatever the pattern of left and right rows.
  const std::size_t n = 100000;
  std::vector<uint16_t> num, cat;
  Rng rng(21);
  for (std::size_t r = 0; r < n; ++r) {
    num.push_back(rng.uniform_below(6) == 0 ? M : static_cast<uint16_t>(rng.uniform_below(20)));
    cat.push_back(static_cast<uint16_t>(rng.uniform_below(9)));
  }
  const BinnedData d = matrix_from_codes({num, cat}, {0, 1});
  std::vector<SplitCandidate> candidates(2);
  candidates[0].feature = 0;
  candidates[0].threshold_bin = 7;
  candidates[1].feature = 1;
  candidates[1].is_categorical = true;
  candidates[1].left_mask = {0b101001};
  for (const SplitCandidate& c : candidates) {
    auto goes_right = [&](uint32_t row) { return !candidate_goes_left(c, d, row); };
    std::vector<uint32_t> left_rows, right_rows;
    for (uint32_t row = 0; row < n; ++row) {
      (goes_right(row) ? right_rows : left_rows).push_back(row);
    }
    // Row lists with a chosen share of right rows, in random order: the parallel moves take
    // different routes for few right rows, few left rows and everything between.
    auto mixed = [&](double right_share, std::size_t length, uint64_t seed) {
      Rng pick(seed);
      std::vector<uint32_t> out;
      for (std::size_t k = 0; k < length; ++k) {
        const bool right = static_cast<double>(pick.uniform_below(1000000)) < right_share * 1e6;
        const std::vector<uint32_t>& from = right ? right_rows : left_rows;
        out.push_back(from[pick.uniform_below(static_cast<uint32_t>(from.size()))]);
      }
      return out;
    };
    for (int order = 0; order < 11; ++order) {
      std::vector<uint32_t> start = all_rows(n);
      Rng shuffle_rng(5);
      shuffle_rng.shuffle(std::span<uint32_t>(start));
      if (order == 1) {
        // A few right rows, then every left row, then the other right rows: the right rows then
        // rotate through the queue many times before they settle.
        const auto lefts = std::stable_partition(start.begin(), start.end(), goes_right);
        std::rotate(start.begin() + 5, lefts, start.end());
      } else if (order == 2) {
        // Every left row first: nothing moves.
        std::stable_partition(start.begin(), start.end(),
                              [&](uint32_t row) { return !goes_right(row); });
      } else if (order == 3) {
        // One right row, then every left row: that row travels the whole queue alone.
        const auto lefts = std::stable_partition(start.begin(), start.end(), goes_right);
        std::rotate(start.begin() + 1, lefts, start.end());
      } else if (order == 4) {
        // Only the right rows: no row moves left.
        start.erase(std::remove_if(start.begin(), start.end(),
                                   [&](uint32_t row) { return !goes_right(row); }),
                    start.end());
      } else if (order >= 5) {
        // Row lists may repeat a row (bootstrap samples do).
        const double shares[] = {0.002, 0.04, 0.3, 0.96, 0.998, 0.5};
        start = mixed(shares[order - 5], 60000, 40 + order);
      }
      std::vector<uint32_t> expected = start;
      std::size_t next = 0;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const uint32_t row = expected[i];
        if (candidate_goes_left(c, d, row)) {
          expected[i] = expected[next];
          expected[next] = row;
          ++next;
        }
      }
      for (std::size_t threads : {1u, 2u, 8u}) {
        auto pool = std::move(ThreadPool::create(threads)).value();
        std::vector<uint32_t> rows = start;
        const std::size_t counted = pool->install([&] { return count_left_rows(rows, c, d); });
        // The left rows are handed over once, in their final order, possibly before the right
        // rows have settled.
        std::vector<uint32_t> handed;
        int calls = 0;
        const LeftRowsReady keep = [&](std::span<const uint32_t> left) {
          handed.assign(left.begin(), left.end());
          ++calls;
        };
        PartitionScratch scratch;
        const std::size_t mid =
            pool->install([&] { return partition_rows(rows, c, d, scratch, keep); });
        EXPECT_EQ(mid, next) << threads << " threads";
        EXPECT_EQ(counted, next) << threads << " threads";
        EXPECT_EQ(rows, expected) << threads << " threads";
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(std::equal(handed.begin(), handed.end(), expected.begin()) &&
                    handed.size() == next)
            << threads << " threads";
      }
    }
  }
}

TEST(NodeStepsTest, ChildSums) {
  const std::vector<double> grad = {1.0, 2.0, 4.0, 8.0};
  const std::vector<double> hess = {0.5, 0.25, 1.0, 2.0};
  const std::vector<uint32_t> left = {0, 2};
  SplitCandidate c;
  // The scan's sums win when both are finite ...
  c.left_grad_sum = 100.0;
  c.left_hess_sum = 50.0;
  ChildSums s = child_sums(c, 15.0, 3.75, grad, hess, left);
  EXPECT_EQ(s.left_grad, 100.0);
  EXPECT_EQ(s.right_hess, 3.75 - 50.0);
  // ... and one missing sum sends both to the rows.
  c.left_hess_sum = kNaN;
  s = child_sums(c, 15.0, 3.75, grad, hess, left);
  EXPECT_EQ(s.left_grad, 5.0);
  EXPECT_EQ(s.left_hess, 1.5);
  EXPECT_EQ(s.right_grad, 10.0);
  EXPECT_EQ(s.right_hess, 2.25);
}

TEST(NodeStepsTest, NodeCapacityIsBoundedWithoutOverflow) {
  struct Case {
    uint64_t max_depth, n_rows, capacity;
  } cases[] = {
      {0, 1000, 2},         {6, 1000, 128},          {6, 20, 39},       {14, 1000000, 32768},
      {15, 1000000, 65536}, {40, 1000000, 65536},    {100, 1000, 1999}, {63, 10, 19},
      {64, 1000000, 65536}, {~0ull, 1000000, 65536}, {3, 0, 1},         {3, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(depthwise_node_capacity(c.max_depth, c.n_rows), c.capacity)
        << c.max_depth << " " << c.n_rows;
  }
}

TEST(NodeStepsTest, ThermalNoiseSchedule) {
  // thermal sqrt(2 ln(64 max(k, 2))) gamma^depth / n^n_exp, capped at 3.
  const double spread4 = std::sqrt(2.0 * std::log(256.0));
  EXPECT_DOUBLE_EQ(thermal_random_strength(0.5, 4, 0, 100, 0.5, 1.0), 0.5 * spread4 / 10.0);
  EXPECT_DOUBLE_EQ(thermal_random_strength(0.5, 4, 3, 100, 0.5, 0.5), 0.5 * spread4 / 80.0);
  // k below 2 counts as 2.
  EXPECT_EQ(thermal_random_strength(0.5, 0, 0, 100, 0.5, 1.0),
            thermal_random_strength(0.5, 2, 0, 100, 0.5, 1.0));
  // Capped at 3, also for a NaN (a NaN exponent) and for tiny nodes.
  EXPECT_EQ(thermal_random_strength(100.0, 4, 0, 2, 0.5, 1.0), 3.0);
  EXPECT_EQ(thermal_random_strength(0.5, 4, 0, 100, kNaN, 1.0), 3.0);
  // Falls as the node grows, for a positive row exponent.
  double last = 4.0;
  for (const uint64_t n : {2ull, 10ull, 1000ull, 1000000ull}) {
    const double r = thermal_random_strength(1.0, 8, 1, n, 0.5, 0.9);
    EXPECT_LT(r, last) << n;
    last = r;
  }
}

TEST(NodeStepsTest, LeafwiseScanChoice) {
  struct Case {
    bool extra_trees;
    uint64_t rows, stride, allowed;
    bool scans;
  } cases[] = {
      {false, 8192, 128, 4, false},
      {false, 8191, 128, 4, true},
      {false, 8192, 129, 4, true},
      {false, 8256, 129, 4, false},
      {false, 100000, 256, 3, true},
      {true, 100000, 256, 20, true},
      {false, 1000000, (1ull << 58) + 1, 20, true},  // 64 x stride saturates, not wraps
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leafwise_scans_rows(c.extra_trees, c.rows, c.stride, c.allowed), c.scans)
        << c.rows << " " << c.stride << " " << c.allowed;
  }
}

TEST(NodeStepsTest, RowIndexCheck) {
  const BinnedData d = matrix_from_codes({{0, 1, 2}});
  const std::vector<double> three(3, 1.0), two(2, 1.0);
  const std::vector<uint32_t> ok = {2, 0, 1}, beyond = {0, 3};
  EXPECT_NO_THROW(check_row_indices(d, three, three, ok));
  EXPECT_THROW(check_row_indices(d, three, three, beyond), InternalFault);
  EXPECT_THROW(check_row_indices(d, three, two, ok), InternalFault);  // hessians too short
}

}  // namespace
}  // namespace orvane
