#include "platform/fork_safe_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

TEST(ForkSafeLockTest, ExcludesThreadsOfOneProcess) {
  ForkSafeLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EXPECT_FALSE(lock.lock());
        ++counter;
        lock.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

// A child forked while another thread holds the lock takes it over at once and is told so; the
// parent's holder keeps it undisturbed.
TEST(ForkSafeLockTest, AChildTakesOverALockHeldAcrossTheFork) {
  ForkSafeLock lock;
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    EXPECT_FALSE(lock.lock());
    held = true;
    while (!release) std::this_thread::yield();
    lock.unlock();
  });
  while (!held) std::this_thread::yield();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a child that waits on the parent's holder would never end
    const bool taken_over = lock.lock();
    lock.unlock();
    const bool then_plain = !lock.lock();
    _exit(taken_over && then_plain ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  release = true;
  holder.join();
  EXPECT_FALSE(lock.lock());
  lock.unlock();
}

}  // namespace
}  // namespace orvane
