// Progress and debug lines of a fit, and where they go.
//
// Native code cannot write to Python's sys.stderr without the interpreter lock, which a fit
// does not hold; writing to file descriptor 2 instead bypasses whatever Python has put there (a
// notebook's cell output, pytest's capture, contextlib.redirect_stderr). So a fit's pool may
// carry a LineQueue: lines written from any thread of that pool go into it, in order, and the
// thread that waits for the fit (and takes the lock a few times a second) passes them on. Code
// running without such a pool writes to the process's standard error directly.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class LineQueue {
 public:
  void push(std::string_view line);
  // The lines pushed since the last call, oldest first.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Writes one line (with its own line break) to the current pool's queue, or to standard error.
void write_diagnostic_line(std::string_view line);

}  // namespace orvane
