/*
 * Pins the numeric results of the keyed label statistics: how doubles become integer keys, how
 * labels are counted and summed per key, and how ordered_ctr_fold_stats smooths them. The fold
 * tests read an encoding backwards, recovering from a row's log count how many other rows it was
 * allowed to see. Equal seeds carry part of the checking: two generators must stay in step, so a
 * change in how many random numbers a pass draws fails here too.
 */
#include "features/ordered_ctr_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/rng.h"
#include "platform/stop_request.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();

TEST(OrderedCtrKeysTest, LevelKeys) {
  struct Case {
    double v;
    int64_t key;
  };
  // Fractions are cut toward zero, so -3.7 gives -3 and not -4. Values beyond the int64_t range
  // stop at its ends, and NaN shares the lowest key with minus infinity.
  const Case cases[] = {{2.7, 2},        {-3.7, -3},       {2.1, 2},
                        {-2.9, -2},      {kInf, kHighest}, {1e300, kHighest},
                        {kNaN, kLowest}, {-kInf, kLowest}, {-1e300, kLowest}};
  for (const Case& c : cases) EXPECT_EQ(level_key(c.v), c.key) << c.v;
}

TEST(OrderedCtrKeysTest, PairAndTripleKeys) {
  EXPECT_EQ(static_cast<uint64_t>(pair_key(1.0, 2.0)), 0x59958D12C5D20945ULL);
  EXPECT_EQ(static_cast<uint64_t>(pair_key(2.0, 1.0)), 0x6583EB42F9100337ULL);
  // The components are cut to integers before they are mixed: 1.9 and 2.2 act as 1 and 2.
  EXPECT_EQ(pair_key(1.9, 2.2), pair_key(1.0, 2.0));
  EXPECT_EQ(pair_key(0.0, 0.0), 0);
  EXPECT_EQ(static_cast<uint64_t>(pair_key(kNaN, 0.0)), 0x7B5563337DAAB199ULL);
  EXPECT_EQ(pair_key(-1.0, 5.0), -685826752551688016LL);
  EXPECT_EQ(static_cast<uint64_t>(triple_key(1.0, 2.0, 3.0)), 0x6C4BBF5EB85117E3ULL);
  EXPECT_EQ(static_cast<uint64_t>(triple_key(3.0, 2.0, 1.0)), 0x22E9EDBD217416E5ULL);
  EXPECT_EQ(triple_key(0.0, 0.0, 0.0), 0);
}

TEST(OrderedCtrKeysTest, CountAndSumStopAtTheShorterList) {
  // Just the first three keys have a label: key 1 gets rows 0 and 2 (1 + 3 = 4), key 2 gets row 1.
  const std::vector<int64_t> keys = {1, 2, 1, 2, 1};
  const std::vector<double> y = {1.0, 2.0, 3.0};
  const KeyStats stats = count_and_sum_by_key(keys, y);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats.at(1), (std::pair<uint64_t, double>{2, 4.0}));
  EXPECT_EQ(stats.at(2), (std::pair<uint64_t, double>{1, 2.0}));
}

TEST(OrderedCtrFoldStatsTest, OneRowDrawsNothing) {
  Rng rng(5), untouched(5);
  const std::vector<int64_t> keys = {3};
  const std::vector<double> y = {1.0};
  const OrderedCtrEncoding enc = ordered_ctr_fold_stats(keys, y, 1, 1, rng, 0.25, 4.0);
  // With no other row to learn from, the value is the bare prior 0.25 and the log count ln(1 + 0)
  // = 0. The maps do use the row itself: (1 + 1) / 5 = 0.4.
  EXPECT_EQ(enc.values, std::vector<double>{(0.25 * 4.0) / 4.0});
  EXPECT_EQ(enc.log_counts, std::vector<double>{0.0});
  EXPECT_EQ(rng.next_u64(), untouched.next_u64());
  EXPECT_DOUBLE_EQ(enc.value_map.at(3), (0.25 * 4.0 + 1.0) / 5.0);
  EXPECT_DOUBLE_EQ(enc.count_map.at(3), std::log(2.0));
}

// With one key every row sees the rows outside its fold: the fold sizes show in the log counts.
TEST(OrderedCtrFoldStatsTest, FoldSizesOfOnePass) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> fold_sizes;
  };
  const Case cases[] = {{10, {2, 2, 2, 2, 2}}, {3, {1, 1, 1}}, {7, {1, 1, 2, 1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Rng rng(11);
    const std::vector<int64_t> keys(c.n, 4);
    const std::vector<double> y(c.n, 1.0);
    const OrderedCtrEncoding enc = ordered_ctr_fold_stats(keys, y, c.n, 1, rng, 0.5, 2.0);
    // Every row's log count is ln(1 + n - size of its fold), its value the smoothed mean of
    // the other rows' labels.
    std::vector<std::size_t> seen(c.n + 1, 0);
    for (std::size_t r = 0; r < c.n; ++r) {
      // Undoes ln(1 + rest). The result is rounded before the subtraction because exp and log
      // leave a small error that a plain cast could truncate to the wrong count.
      const double rest = std::exp(enc.log_counts[r]) - 1.0;
      const std::size_t fold = c.n - static_cast<std::size_t>(std::llround(rest));
      ++seen[fold];
      EXPECT_DOUBLE_EQ(enc.values[r], (0.5 * 2.0 + rest) / (2.0 + rest));
    }
    std::vector<std::size_t> expected(c.n + 1, 0);
    // A fold of s rows raises seen[s] s times, so sizes 1, 1, 2, 1, 2 give seen[1] = 3 and seen[2]
    // = 4.
    for (std::size_t size : c.fold_sizes) expected[size] += size;
    EXPECT_EQ(seen, expected);
    EXPECT_DOUBLE_EQ(enc.value_map.at(4), (1.0 + c.n) / (2.0 + c.n));
  }
}

TEST(OrderedCtrFoldStatsTest, PassesAreAveraged) {
  const std::vector<int64_t> keys = {1, 2, 1, 2, 1, 2, 1, 2, 1};
  const std::vector<double> y = {1, 0, 1, 1, 0, 0, 1, 0, 1};
  // single is seeded once, outside the loop, and keeps advancing, so its three calls replay the
  // three passes made with the other generator. Reseeding it per call would repeat the first pass.
  Rng three(9), single(9);
  const OrderedCtrEncoding avg = ordered_ctr_fold_stats(keys, y, 9, 3, three, 0.5, 3.0);
  std::vector<double> sum(9, 0.0), log_sum(9, 0.0);
  for (int p = 0; p < 3; ++p) {
    const OrderedCtrEncoding one = ordered_ctr_fold_stats(keys, y, 9, 1, single, 0.5, 3.0);
    for (std::size_t r = 0; r < 9; ++r) {
      sum[r] += one.values[r];
      log_sum[r] += one.log_counts[r];
    }
  }
  for (std::size_t r = 0; r < 9; ++r) {
    EXPECT_DOUBLE_EQ(avg.values[r], sum[r] / 3.0);
    EXPECT_DOUBLE_EQ(avg.log_counts[r], log_sum[r] / 3.0);
  }
}

TEST(OrderedCtrStatsTest, AStopRequestEndsThePermutationPasses) {
  // Passes as many as a model file may ask for: without the request this would run for ages.
  const std::vector<int64_t> keys = {1, 2, 1, 2, 1, 3};
  const std::vector<double> y = {1.0, 0.0, 1.0, 1.0, 0.0, 1.0};
  std::atomic<bool> flag{true};
  // Declared after the flag, so it is destroyed first and the flag outlives the scope that was
  // given its address.
  StopRequestScope scope(&flag);
  Rng rng(3);
  EXPECT_THROW(ordered_ctr_fold_stats(keys, y, keys.size(), uint64_t{1} << 40, rng, 0.5, 2.0),
               StopRequested);
}

}  // namespace
}  // namespace orvane
