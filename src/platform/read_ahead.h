// Reading far ahead in a long sequential pass over arrays that other threads just wrote: their
// lines sit in those threads' caches, each fetch waits for a transfer between cores, and the
// hardware prefetcher keeps too few of them in flight (and stops at page boundaries). A pass
// bound by such reads (a chain of additions in row order over every row, say) runs markedly
// faster when it asks for the line some thousands of bytes ahead itself.
#pragma once

#include <cstddef>

namespace orvane {

// How far ahead a pass asks for lines: far enough to cover a transfer between cores at the rate
// such a pass reads, short of evicting what it asked for before it gets there.
inline constexpr std::size_t kReadAheadBytes = 8192;

// At the first element of each cache line of `data` (n elements, read in order from i = 0),
// asks for the line kReadAheadBytes further on, while that is still inside the array.
template <class T>
[[gnu::always_inline]] inline void read_ahead(const T* data, std::size_t i, std::size_t n) {
  constexpr std::size_t kPerLine = 64 / sizeof(T);
  constexpr std::size_t kAhead = kReadAheadBytes / sizeof(T);
  if (i % kPerLine == 0 && i + kAhead < n) __builtin_prefetch(data + i + kAhead);
}

}  // namespace orvane
