#include "testing/test_kit.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "platform/thread_pool.h"

namespace orvane {
namespace {

// The invariance check runs the work on pools of one, two and eight threads in that order and
// hands back the first run's result.
TEST(TestKitTest, RunsOnOneTwoAndEightThreadsAndReturnsTheFirstResult) {
  std::vector<std::size_t> seen;
  const std::vector<double> first = testing_util::expect_same_on_thread_counts([&] {
    seen.push_back(current_thread_count());
    return std::vector<double>{0.5, -0.0};
  });
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 8}));
  EXPECT_TRUE(testing_util::same_bits(first, std::vector<double>{0.5, -0.0}));
}

TEST(TestKitTest, TheWorkMayTakeThePoolOrTheThreadCount) {
  std::vector<std::size_t> pools, counts;
  testing_util::for_each_thread_count(
      [&](ThreadPool& pool) { pools.push_back(pool.thread_count()); });
  testing_util::for_each_thread_count([&](std::size_t threads) { counts.push_back(threads); },
                                      {1, 3, 8});
  EXPECT_EQ(pools, (std::vector<std::size_t>{1, 2, 8}));
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 3, 8}));
}

// A zero of another sign on more threads is a difference: the check compares bits.
void signed_zero_on_more_threads() {
  testing_util::expect_same_on_thread_counts(
      [](std::size_t threads) { return threads == 1 ? 0.0 : -0.0; },
      testing_util::ExpectIdentical{}, {1, 2});
}

void thread_count_in_the_result() {
  testing_util::expect_same_on_thread_counts(
      [] { return std::vector<std::size_t>{current_thread_count()}; },
      testing_util::ExpectIdentical{}, {1, 8});
}

TEST(TestKitTest, ADifferenceOnAnyThreadCountFails) {
  EXPECT_NONFATAL_FAILURE(signed_zero_on_more_threads(), "against the run on 1");
  EXPECT_NONFATAL_FAILURE(thread_count_in_the_result(), "8 threads");
}

}  // namespace
}  // namespace orvane
