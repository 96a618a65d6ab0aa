// The node steps the growers share.
#include "grow/node/node_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "platform/cpu_features.h"
#include "platform/status.h"
#include "testing/grow_test_util.h"
#include "testing/grow_tree_checks.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using grow_test::matrix_from_codes;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

#if defined(__x86_64__)
// Whether the processor reports which register states are in use (XGETBV with ECX = 1).
bool register_use_readable() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(0xD, 1, &a, &b, &c, &d) != 0 && (a & 4u) != 0;
}
// Bit 2 of that report: the upper halves of the 256-bit registers hold something.
__attribute__((target("xsave"))) bool upper_halves_in_use() { return (_xgetbv(1) & 4u) != 0; }
__attribute__((target("avx"))) void release_upper_halves() { _mm256_zeroupper(); }

// Routing a node's rows eight at a time must leave the 256-bit registers' upper halves free:
// code compiled without the wide encodings that runs after it on the thread (the C library's
// exp, for one) would otherwise pay a switch of register state on every call, which made a
// softmax pass about twenty times slower. Rows consecutive and scattered, with a tail that the
// plain loop routes.
TEST(NodeStepsTest, RoutingLeavesTheWideRegistersFree) {
  if (!cpu_features().avx2 || !register_use_readable()) GTEST_SKIP() << "not observable here";
  release_upper_halves();
  if (upper_halves_in_use()) GTEST_SKIP() << "the processor reports the halves always in use";
  constexpr std::size_t kRows = 1003;
  std::vector<uint16_t> codes(kRows);
  for (std::size_t r = 0; r < kRows; ++r) codes[r] = static_cast<uint16_t>((r * 7) % 20);
  // The same column as a number (a threshold split) and as a category (a mask split); both
  // kernels end on a row-by-row tail.
  const BinnedData numeric = matrix_from_codes({codes});
  const BinnedData categorical = matrix_from_codes({codes}, {0});
  SplitCandidate threshold;
  threshold.feature = 0;
  threshold.threshold_bin = 9;
  SplitCandidate mask;
  mask.feature = 0;
  mask.is_categorical = true;
  mask.left_mask = {0b1111111111};  // codes 0 to 9, as the threshold
  std::vector<uint32_t> consecutive = testing_util::all_rows(kRows);
  std::vector<uint32_t> scattered(kRows);
  for (std::size_t i = 0; i < kRows; ++i) scattered[i] = static_cast<uint32_t>((i * 389) % kRows);
  std::vector<uint8_t> flags(kRows);
  for (const bool is_mask : {false, true}) {
    const CandidateRouter router =
        is_mask ? make_router(mask, categorical) : make_router(threshold, numeric);
    for (const std::vector<uint32_t>* rows : {&consecutive, &scattered}) {
      for (uint8_t* out : {flags.data(), static_cast<uint8_t*>(nullptr)}) {
        release_upper_halves();
        const std::size_t left = router.route(rows->data(), 0, kRows, out);
        const bool in_use = upper_halves_in_use();
        EXPECT_FALSE(in_use) << (is_mask ? "mask, " : "threshold, ")
                             << (rows == &consecutive ? "consecutive" : "scattered")
                             << (out != nullptr ? ", with flags" : ", counted");
        EXPECT_EQ(left,
                  static_cast<std::size_t>(std::count_if(
                      rows->begin(), rows->end(), [&](uint32_t r) { return codes[r] <= 9; })));
      }
    }
  }
}
#endif

// The check also tells whether the list is 0, 1, ..., n - 1 (the growers then sum the root's
// rows straight from the vectors); lists past one chunk of the pass are judged chunk by chunk.
TEST(NodeStepsTest, RowIndexCheckFindsRowsInOrder) {
  constexpr std::size_t kLong = 40000;  // three chunks of the check
  const BinnedData d = matrix_from_codes({std::vector<uint16_t>(kLong, 0)});
  const std::vector<double> ones(kLong, 1.0);
  std::vector<uint32_t> all = testing_util::all_rows(kLong);
  std::vector<uint32_t> swapped_late = all;
  std::swap(swapped_late[kLong - 2], swapped_late[kLong - 1]);
  std::vector<uint32_t> repeated_first = all;
  repeated_first[kLong - 1] = 0;
  struct Case {
    const char* name;
    std::vector<uint32_t> rows;
    bool in_order;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"one row", {0}, true},
      {"a prefix", {0, 1, 2}, true},
      {"every row", all, true},
      {"not from 0", {1, 2, 3}, false},
      {"a row twice", {0, 1, 1}, false},
      {"permuted", {2, 0, 1}, false},
      {"two swapped in the last chunk", swapped_late, false},
      {"the first row again at the end", repeated_first, false},
  };
  testing_util::for_each_thread_count([&] {
    for (const Case& c : cases) {
      std::vector<uint32_t> copy(c.rows.size());
      EXPECT_EQ(check_row_indices(d, ones, ones, c.rows, copy.data()), c.in_order) << c.name;
      EXPECT_EQ(copy, c.rows) << c.name;
    }
  });
}

TEST(NodeStepsTest, RowLeafMapOnAnyThreadCount) {
  // Leaves of very uneven size (one holds most rows, one none), listed out of position order;
  // some rows listed twice (in one leaf both times, as the partition routes them alike), some
  // not at all. Small maps take the serial path, large ones the pool.
  const uint64_t leaves_in_position_order[] = {9, 3, 11, 4, 7, 2};
  const std::vector<uint64_t> leaves = {2, 3, 4, 7, 9, 11};
  for (const uint64_t n_rows : {uint64_t{500}, uint64_t{200000}}) {
    auto leaf_index_of = [&](uint32_t r) -> int {  // index into leaves_in_position_order
      if (r % 7 == 3) return -1;                   // not listed
      const uint64_t h = (r * 2654435761ull) % 1000;
      if (h < 10) return 0;
      if (h < 20) return 1;
      if (h < 21) return 2;
      if (h < 100) return 3;
      return 5;  // leaf 7 (index 4) stays empty
    };
    std::vector<uint32_t> rows;
    std::vector<std::pair<uint64_t, uint64_t>> ranges(12, {0, 0});
    std::vector<uint32_t> expected(n_rows, 4294967295u);
    for (int k = 0; k < 6; ++k) {
      const uint64_t node = leaves_in_position_order[k];
      const uint64_t start = rows.size();
      for (uint32_t r = static_cast<uint32_t>(n_rows); r-- > 0;) {  // rows out of order
        if (leaf_index_of(r) != k) continue;
        rows.push_back(r);
        if (r % 11 == 5) rows.push_back(r);
        expected[r] = static_cast<uint32_t>(node);
      }
      ranges[node] = {start, rows.size()};
    }
    testing_util::for_each_thread_count([&] {
      FillLaterVector<uint32_t> out(3, 0);
      write_row_leaf_map(rows, leaves, ranges, n_rows, out);
      EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.end()), expected) << n_rows << " rows";
    });
  }
}

}  // namespace
}  // namespace orvane
