#include "platform/stop_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/thread_pool.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

TEST(StopRequestTest, TheScopeInstallsTheFlagForItsThreadAndPutsThePreviousBack) {
  EXPECT_FALSE(stop_requested());
  EXPECT_NO_THROW(stop_if_requested());
  std::atomic<bool> outer{false}, inner{true};
  {
    StopRequestScope a(&outer);
    EXPECT_FALSE(stop_requested());
    outer.store(true);
    EXPECT_TRUE(stop_requested());
    EXPECT_THROW(stop_if_requested(), StopRequested);
    outer.store(false);
    {
      StopRequestScope b(&inner);
      EXPECT_TRUE(stop_requested());
      // Another thread has no flag of its own.
      bool seen_elsewhere = true;
      std::thread([&] { seen_elsewhere = stop_requested(); }).join();
      EXPECT_FALSE(seen_elsewhere);
    }
    EXPECT_FALSE(stop_requested());
    {
      // A scope without a flag (a caller that gave none) keeps the one in force.
      StopRequestScope none(nullptr);
      outer.store(true);
      EXPECT_TRUE(stop_requested());
      outer.store(false);
    }
  }
  inner.store(true);
  EXPECT_FALSE(stop_requested());
}

TEST(StopRequestTest, RunStoppableTurnsAStopIntoAnInterruptedStatus) {
  std::atomic<bool> flag{false};
  int passes = 0;
  auto loop = [&] {
    for (int pass = 0; pass < 1000; ++pass) {
      stop_if_requested();
      if (++passes == 10) flag.store(true);
    }
    return Status::ok();
  };
  const Status stopped = run_stoppable(&flag, loop);
  EXPECT_EQ(ErrorKind::kInterrupted, stopped.kind());
  EXPECT_EQ(10, passes);
  EXPECT_FALSE(stop_requested());  // the scope ended with the call

  // Without a request the body runs to its end and its own status comes back.
  passes = 0;
  flag.store(false);
  std::atomic<bool> never{false};
  EXPECT_TRUE(run_stoppable(&never, [&] {
                for (int pass = 0; pass < 1000; ++pass) stop_if_requested();
                return Status::ok();
              }).is_ok());
  EXPECT_EQ(ErrorKind::kValue,
            run_stoppable(nullptr, [] { return Status::value_error("bad"); }).kind());
  // Other exceptions pass through untouched.
  EXPECT_THROW(run_stoppable(&never, []() -> Status { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST(StopRequestTest, AParallelLoopHandsTheRequestToItsChunks) {
  // The pool's threads have no request of their own: the loop passes its opener's along, and
  // a chunk that sees it set ends the loop with StopRequested on the opener's thread.
  testing_util::for_each_thread_count([&](ThreadPool& pool) {
    std::atomic<bool> flag{false};
    std::atomic<int> grown{0};
    const Status s = pool.install([&] {
      return run_stoppable(&flag, [&] {
        const std::atomic<bool>* stop = current_stop_request();
        EXPECT_EQ(&flag, stop);
        parallel_for(std::size_t{100000}, 1, [&](std::size_t i) {
          stop_if_requested(stop);
          if (i == 10) flag.store(true);
          grown.fetch_add(1);
        });
        return Status::ok();
      });
    });
    EXPECT_EQ(ErrorKind::kInterrupted, s.kind());
    EXPECT_LT(grown.load(), 100000);
    EXPECT_EQ(nullptr, current_stop_request());
  });
}

}  // namespace
}  // namespace orvane
