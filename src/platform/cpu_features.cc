#include "platform/cpu_features.h"

namespace orvane {

CpuFeatures detect_cpu_features() {
  CpuFeatures out;
#if defined(__x86_64__) || defined(__i386__)
  // Safe to call more than once; needed when this runs before the runtime's own set-up.
  __builtin_cpu_init();
  out.avx2 = __builtin_cpu_supports("avx2");
  out.avx512f = __builtin_cpu_supports("avx512f");
#endif
  return out;
}

}  // namespace orvane
