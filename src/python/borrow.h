// Borrowing the native value of a Python object.
//
// Every object carries one signed counter: 0 free, n > 0 held by n shared borrows, -1 held by
// one exclusive borrow. Training and the edit methods borrow exclusively, everything else
// shares. The long-running methods keep their borrow while the interpreter lock is released, so
// the counter is atomic and changed only by compare-and-swap; a conflicting borrow fails at once
// instead of waiting, which turns a predict during another thread's fit into an immediate error
// rather than a deadlock or a read of a half-trained model.
//
// Plain C++ on purpose (no interpreter types), so it can be tested on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/status.h"

namespace orvane::python {

using BorrowFlag = std::atomic<intptr_t>;

enum class BorrowMode { kShared, kExclusive };

inline bool try_borrow(BorrowFlag& flag, BorrowMode mode) {
  if (mode == BorrowMode::kExclusive) {
    intptr_t expected = 0;
    return flag.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                        std::memory_order_relaxed);
  }
  intptr_t current = flag.load(std::memory_order_relaxed);
  for (;;) {
    // -1 is an exclusive holder; INTPTR_MAX shared holders cannot happen, but must not wrap
    // into the exclusive value either.
    if (current < 0 || current == INTPTR_MAX) return false;
    if (flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      return true;
    }
  }
}

inline void release_borrow(BorrowFlag& flag, BorrowMode mode) {
  if (mode == BorrowMode::kExclusive) {
    flag.store(0, std::memory_order_release);
  } else {
    flag.fetch_sub(1, std::memory_order_release);
  }
}

// The RuntimeError a failed borrow raises: a shared borrow fails only against an exclusive
// holder, an exclusive one against any holder.
inline Status borrow_conflict(BorrowMode mode) {
  return Status::runtime_error(mode == BorrowMode::kShared ? "Already mutably borrowed"
                                                           : "Already borrowed");
}

// Holds a borrow for one scope; released on every exit path, errors included.
class [[nodiscard]] BorrowGuard {
 public:
  BorrowGuard(BorrowFlag& flag, BorrowMode mode)
      : flag_(&flag), mode_(mode), held_(try_borrow(flag, mode)) {}
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard(BorrowGuard&& other) noexcept
      : flag_(other.flag_), mode_(other.mode_), held_(std::exchange(other.held_, false)) {}
  BorrowGuard& operator=(BorrowGuard&&) = delete;
  ~BorrowGuard() {
    if (held_) release_borrow(*flag_, mode_);
  }

  bool held() const { return held_; }
  Status conflict() const { return borrow_conflict(mode_); }

 private:
  BorrowFlag* flag_;
  BorrowMode mode_;
  bool held_;
};

}  // namespace orvane::python
