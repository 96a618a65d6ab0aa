#include "platform/scratch_buffer.h"

#include <cstddef>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvane {

void return_freed_memory(std::size_t freed_bytes) {
  // Trimming walks every arena and hands their free pages back range by range (milliseconds,
  // and every thread's view of the memory is updated), and pages that later allocations take
  // again are faulted in anew: worth it after the buffers of a large fit, not of a small one (a
  // fit of 44,000 x 12 spends about 3 ms on each trim).
  constexpr std::size_t kWorthTrimming = std::size_t{8} << 20;
  if (freed_bytes < kWorthTrimming) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace orvane
