#include "platform/scratch_buffer.h"

#include <cstddef>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvane {

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace orvane
