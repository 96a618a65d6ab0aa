#include "platform/fork_safe_lock.h"

#include <pthread.h>

#include <mutex>
#include <thread>

namespace orvane {
namespace {

std::atomic<uint64_t> g_generation{1};

}  // namespace

uint64_t process_generation() {
  static std::once_flag at_fork_once;
  std::call_once(at_fork_once, [] {
    pthread_atfork(nullptr, nullptr, [] { g_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  return g_generation.load(std::memory_order_relaxed);
}

bool ForkSafeLock::lock() {
  const uint64_t me = process_generation();
  for (unsigned spins = 0;; ++spins) {
    uint64_t seen = holder_.load(std::memory_order_relaxed);
    // Free, or held by a thread of the process image before a fork: that thread is gone.
    if ((seen == 0 || seen != me) &&
        holder_.compare_exchange_weak(seen, me, std::memory_order_acquire)) {
      return seen != 0;
    }
    if (spins > 64) std::this_thread::yield();
  }
}

}  // namespace orvane
