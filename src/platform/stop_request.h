// A fit's stop request, as the long loops of training see it.
//
// The caller hands a fit an atomic flag that another thread sets (the Python binding does so
// when a signal handler raises, on Ctrl-C say). The round loop looks at it at every round
// boundary and returns an interrupted status. The other loops whose trip count comes from an
// option or a model-file value (the end passes, leaf corrections, refinement and periodic
// refits, the encodings' fits, the virtual-feature search) run deep below functions that
// return nothing, so they call stop_if_requested() between their iterations instead: it
// throws StopRequested, which run_stoppable() at the fit's entry turns into the interrupted
// status. One relaxed atomic load a pass or a tree; nothing a fit computes depends on it.
//
// The flag is the calling thread's: the loops that look at it run on the thread that opened
// the scope, or are parallel loops that hand it to their chunks (current_stop_request()).
#pragma once

#include <atomic>
#include <utility>

#include "platform/status.h"

namespace orvane {

// Thrown by stop_if_requested(); deliberately not a std::exception, so that no handler for
// ordinary failures takes it for one.
struct StopRequested {};

// Makes `flag` the calling thread's stop request for its lifetime (a null flag keeps the one
// already in force), then puts the previous one back.
class StopRequestScope {
 public:
  explicit StopRequestScope(const std::atomic<bool>* flag);
  ~StopRequestScope();
  StopRequestScope(const StopRequestScope&) = delete;
  StopRequestScope& operator=(const StopRequestScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// Whether the calling thread's stop request has been made (false without one).
bool stop_requested();

// Throws StopRequested when the calling thread's stop request has been made.
inline void stop_if_requested() {
  if (stop_requested()) throw StopRequested{};
}

// The calling thread's stop request (null without one): a parallel loop whose chunks run long
// hands it to them, since the pool's threads see none of their own. A chunk that throws
// StopRequested ends the loop, and the pool throws it again on the thread that opened it.
const std::atomic<bool>* current_stop_request();

// Throws StopRequested when `flag` (which may be null) is set.
inline void stop_if_requested(const std::atomic<bool>* flag) {
  if (flag != nullptr && flag->load(std::memory_order_relaxed)) throw StopRequested{};
}

// Runs body() (which returns a Status) with `flag` as the stop request; a StopRequested thrown
// through it becomes an interrupted status.
template <class Body>
Status run_stoppable(const std::atomic<bool>* flag, Body&& body) {
  StopRequestScope scope(flag);
  try {
    return std::forward<Body>(body)();
  } catch (const StopRequested&) {
    return Status::interrupted("training stopped before its end");
  }
}

}  // namespace orvane
