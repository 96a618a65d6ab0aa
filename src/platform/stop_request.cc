/*
 * Keeps one stop-flag pointer per thread, which nested scopes swap and restore.
 */
#include "platform/stop_request.h"

namespace orvane {
namespace {

thread_local const std::atomic<bool>* current_stop_flag = nullptr;

}  // namespace

StopRequestScope::StopRequestScope(const std::atomic<bool>* flag) : previous_(current_stop_flag) {
  if (flag != nullptr) current_stop_flag = flag;
}

// Scopes must close in reverse order on their opening thread, or a stale pointer comes back.
StopRequestScope::~StopRequestScope() { current_stop_flag = previous_; }

const std::atomic<bool>* current_stop_request() { return current_stop_flag; }

bool stop_requested() {
  const std::atomic<bool>* flag = current_stop_flag;
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

}  // namespace orvane
