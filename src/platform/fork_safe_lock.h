// A lock for short critical sections that a forked child can always take.
//
// fork() copies a locked std::mutex into the child as locked, and the thread that held it does
// not exist there, so a child forked while another thread was inside the section would wait on
// it forever. This lock records which process image took it (a number that every fork's child
// changes); a child finds a lock taken before the fork by a thread it does not have and takes
// it over, and tells the caller so, since the data the section guards may be half-written.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane {

// A number that stays the same within one process image and changes in a child after fork().
uint64_t process_generation();

class ForkSafeLock {
 public:
  // Returns true when the lock was taken over from a thread that did not survive a fork: the
  // guarded data must then be forgotten (leaked), not used or destroyed.
  bool lock();
  void unlock() { holder_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint64_t> holder_{0};  // generation of the holder's process image; 0 = free
};

}  // namespace orvane
