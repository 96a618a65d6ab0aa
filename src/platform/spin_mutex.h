// A mutex for critical sections of a few dozen instructions that the threads of one fit take
// often and at the same time (the free histograms and scratches of subtrees that grow at once).
//
// A contended std::mutex puts the waiter to sleep in the kernel, and on a virtual machine the
// wake-up takes tens of microseconds, longer than many sections the holder has long left; a
// thread of this lock spins until the holder is done and yields its CPU only after a while.
// Meets the standard Lockable requirements (std::lock_guard, std::unique_lock).
#pragma once

#include <atomic>
#include <thread>

#include "platform/cpu_relax.h"

namespace orvane {

class SpinMutex {
 public:
  void lock() {
    unsigned spins = 0;
    while (!try_lock()) {
      // Wait on a plain load, so that waiters do not bounce the line between their caches.
      while (taken_.load(std::memory_order_relaxed)) {
        if (spins < kSpinsBeforeYield) {
          ++spins;
          cpu_relax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() { return !taken_.exchange(true, std::memory_order_acquire); }
  void unlock() { taken_.store(false, std::memory_order_release); }

 private:
  // About a hundred microseconds of pauses: a holder that takes longer is likely descheduled.
  static constexpr unsigned kSpinsBeforeYield = 4096;

  std::atomic<bool> taken_{false};
};

}  // namespace orvane
