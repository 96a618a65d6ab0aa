#include "platform/spin_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {
namespace {

// More threads than the machine may have CPUs, each taking the lock often: no increment of the
// unguarded counter (a read-modify-write split apart) may be lost, and a holder descheduled
// inside the section only makes the others wait longer.
TEST(SpinMutexTest, ExcludesThreads) {
  SpinMutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard<SpinMutex> lock(mutex);
        const long seen = counter;
        if (i % 1000 == 0) std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 240000);
}

TEST(SpinMutexTest, TryLockFailsWhileHeldAndLockWaitsForTheHolder) {
  SpinMutex mutex;
  std::unique_lock<SpinMutex> held(mutex);
  EXPECT_FALSE(mutex.try_lock());
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    std::lock_guard<SpinMutex> lock(mutex);
    taken = true;
  });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(taken.load());
  held.unlock();
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace orvane
