/*
 * Sends each line to the current pool's queue when it has one and otherwise straight to standard
 * error; a mutex lets threads push while another one takes.
 */
#include "platform/diagnostic_lines.h"

#include <cstdio>
#include <utility>

#include "platform/thread_pool.h"

namespace orvane {

void LineQueue::push(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> LineQueue::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The exchange leaves the member empty, so a line is handed out once.
  return std::exchange(lines_, {});
}

void write_diagnostic_line(std::string_view line) {
  if (LineQueue* queue = current_pool().line_queue(); queue != nullptr) {
    queue->push(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvane
