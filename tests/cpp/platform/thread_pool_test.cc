#include "platform/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_kit.h"

namespace orvane {
namespace {

using testing_util::make_pool;

// A floating-point workload whose result depends on summation order, so any difference in
// chunking or combination order between thread counts shows up in the bits.
double chunked_sum(std::size_t n, std::size_t grain) {
  return parallel_reduce(
      n, grain, 0.0,
      [](std::size_t begin, std::size_t end) {
        double s = 0.0;
        for (std::size_t i = begin; i < end; ++i) s += std::sin(static_cast<double>(i)) * 1e-3;
        return s;
      },
      [](double acc, double part) { return acc + part; });
}

TEST(ThreadPoolTest, ResultsAreBitIdenticalForAnyThreadCount) {
  struct Results {
    double sum;
    std::vector<double> map;
  };
  testing_util::expect_same_on_thread_counts(
      [](std::size_t threads) {
        auto pool = make_pool(threads);
        EXPECT_EQ(pool->thread_count(), threads);
        return pool->install([&] {
          EXPECT_EQ(current_thread_count(), threads);
          return Results{chunked_sum(100003, 1024),
                         parallel_map(5000, 7, [](std::size_t i) { return std::sqrt(double(i)); })};
        });
      },
      [](const Results& first, const Results& other) {
        EXPECT_TRUE(testing_util::same_bits(first.sum, other.sum));
        EXPECT_EQ(first.map, other.map);
      });
}

TEST(ThreadPoolTest, ChunkBoundariesFollowTheGrain) {
  auto pool = make_pool(4);
  pool->install([&] {
    auto bounds = parallel_chunk_partials(
        10, 4, [](std::size_t b, std::size_t e) { return std::make_pair(b, e); });
    ASSERT_EQ(bounds.size(), 3u);
    EXPECT_EQ(bounds[0], std::make_pair(std::size_t{0}, std::size_t{4}));
    EXPECT_EQ(bounds[1], std::make_pair(std::size_t{4}, std::size_t{8}));
    EXPECT_EQ(bounds[2], std::make_pair(std::size_t{8}, std::size_t{10}));
    EXPECT_TRUE(parallel_chunk_partials(0, 4, [](std::size_t, std::size_t) { return 1; }).empty());
  });
}

TEST(ThreadPoolTest, EveryIndexRunsExactlyOnce) {
  auto pool = make_pool(8);
  std::vector<std::atomic<int>> hits(20000);
  pool->install(
      [&] { parallel_for(hits.size(), 3, [&](std::size_t i) { hits[i].fetch_add(1); }); });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(ThreadPoolTest, LowestFailingIndexWins) {
  testing_util::for_each_thread_count([](ThreadPool& pool) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      try {
        pool.install([&] {
          parallel_for(1000, 1, [&](std::size_t i) {
            if (i % 97 == 13) throw std::runtime_error("index " + std::to_string(i));
          });
        });
        FAIL() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "index 13");
      }
    }
  });
}

TEST(ThreadPoolTest, ExceptionFromNestedLoopReachesTheCaller) {
  auto pool = make_pool(4);
  try {
    pool->install([&] {
      parallel_for(8, 1, [&](std::size_t outer) {
        parallel_for(64, 4, [&](std::size_t inner) {
          if (outer >= 5 && inner == 40) throw InternalFault("inner " + std::to_string(outer));
        });
      });
    });
    FAIL() << "no exception";
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "inner 5");
  }
  // The pool stays usable after a failed loop.
  pool->install([&] { EXPECT_EQ(parallel_map(10, 1, [](std::size_t i) { return i; })[9], 9u); });
}

TEST(ThreadPoolTest, NestedLoopsFinishOnAnyPoolSize) {
  testing_util::for_each_thread_count([] {
    std::vector<double> totals(16);
    parallel_for(totals.size(), 1, [&](std::size_t t) {
      totals[t] = parallel_reduce(
          50000, 1000, 0.0,
          [&](std::size_t b, std::size_t e) {
            double s = 0;
            for (std::size_t i = b; i < e; ++i) s += double(i % (t + 3));
            return s;
          },
          [](double a, double p) { return a + p; });
    });
    for (std::size_t t = 0; t < totals.size(); ++t) {
      double expected = 0;
      for (std::size_t i = 0; i < 50000; ++i) expected += double(i % (t + 3));
      EXPECT_EQ(totals[t], expected);
    }
  });
}

// Idle workers of a burst pool pass from spinning to yielding to sleeping; a loop published in
// any of these states must be picked up and finish with the serial result, and the pool must
// shut down from any of them.
TEST(ThreadPoolTest, BurstPoolsRunLoopsPublishedAfterAnyIdleGap) {
  const double expected = chunked_sum(100003, 1024);
  testing_util::for_each_thread_count(
      [&](std::size_t threads) {
        auto created = ThreadPool::create(threads, IdleWait::kBurst);
        ASSERT_TRUE(created.is_ok());
        std::unique_ptr<ThreadPool> pool = std::move(created).value();
        for (int gap_us : {0, 50, 500, 1500, 4000}) {
          std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
          const double sum = pool->install([] { return chunked_sum(100003, 1024); });
          EXPECT_TRUE(testing_util::same_bits(sum, expected)) << gap_us;
        }
      },
      {2, 8});
}

// A recursive join with a parallel loop at every level, as a grower of sibling subtrees opens
// them: workers waiting for their own loop run chunks of the others meanwhile, and every loop
// must still finish exactly once with its own result (also from inside a pool task, where the
// waiting thread is itself in the middle of another job's chunk).
double recursive_joins(int depth, std::size_t salt) {
  const double here = parallel_reduce(
      4096, 256, 0.0,
      [&](std::size_t b, std::size_t e) {
        double s = 0.0;
        for (std::size_t i = b; i < e; ++i) s += double((i * 7 + salt) % 13);
        return s;
      },
      [](double a, double p) { return a + p; });
  if (depth == 0) return here;
  double left = 0.0, right = 0.0;
  parallel_join([&] { left = recursive_joins(depth - 1, 2 * salt + 1); },
                [&] { right = recursive_joins(depth - 1, 2 * salt + 2); });
  return here + left + right;
}

TEST(ThreadPoolTest, RecursiveJoinsWithNestedLoopsMatchTheSerialRun) {
  auto serial = make_pool(1);
  const double expected = serial->install([] { return recursive_joins(7, 0); });
  testing_util::for_each_thread_count(
      [&](ThreadPool& pool) {
        for (int repeat = 0; repeat < 20; ++repeat) {
          EXPECT_EQ(pool.install([] { return recursive_joins(7, 0); }), expected);
          // The same from a task of the pool, whose thread is a worker inside another job.
          std::vector<double> from_tasks(3);
          pool.install([&] {
            parallel_for(from_tasks.size(), 1,
                         [&](std::size_t t) { from_tasks[t] = recursive_joins(5, t); });
          });
          for (std::size_t t = 0; t < from_tasks.size(); ++t) {
            EXPECT_EQ(from_tasks[t], serial->install([&] { return recursive_joins(5, t); }));
          }
        }
      },
      {2, 8});
}

TEST(ThreadPoolTest, TheInstallingThreadHelpsNestedLoopsWhileItWaits) {
  // Two threads. The join's sides land on different threads; the side on the worker opens a
  // loop whose first chunk waits (up to a few seconds) for its second chunk to be run by
  // another thread, which only the installing thread, waiting for its join, can be.
  auto pool = make_pool(2);
  for (int repeat = 0; repeat < 20; ++repeat) {
    std::atomic<bool> second_started{false};
    std::atomic<bool> helped{false};
    pool->install([&] {
      parallel_join(
          [&] {
            while (!second_started.load()) {
            }
          },
          [&] {
            second_started.store(true);
            std::atomic<bool> second_done{false};
            parallel_for(2, 1, [&](std::size_t i) {
              if (i == 1) {
                second_done.store(true);
                return;
              }
              const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
              while (!second_done.load() && std::chrono::steady_clock::now() < give_up) {
              }
              helped.store(second_done.load());
            });
          });
    });
    EXPECT_TRUE(helped.load());
  }
}

TEST(ThreadPoolTest, JoinRunsBothSides) {
  auto pool = make_pool(2);
  int a = 0, b = 0;
  pool->install([&] { parallel_join([&] { a = 1; }, [&] { b = 2; }); });
  EXPECT_EQ(a + b, 3);
}

TEST(ThreadPoolTest, ForkedChildRunsParallelWorkAfterParent) {
  // Warm the process-wide pool in the parent so the child inherits it in its used state.
  auto warm = parallel_map(10000, 10, [](std::size_t i) { return i * 2; });
  ASSERT_EQ(warm[9999], 19998u);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto v = parallel_map(10000, 10, [](std::size_t i) { return i * 3; });
    _exit(v[9999] == 29997 && process_pool().thread_count() == available_processors() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadPoolTest, AvailableProcessorsIsPositive) { EXPECT_GE(available_processors(), 1u); }

}  // namespace
}  // namespace orvane
