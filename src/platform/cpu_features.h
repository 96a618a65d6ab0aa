// The instruction sets the running processor offers, found once per process. Kernels with a wide
// vector body and a plain one pick between them here; both give the same numbers, so the choice
// only changes speed.
#pragma once

namespace orvane {

struct CpuFeatures {
  bool avx2 = false;
  bool avx512f = false;
};

// Asks the processor; false everywhere on machines outside the x86 family.
CpuFeatures detect_cpu_features();

// The answer of detect_cpu_features, asked on the first call only: the kernels call this each
// time they dispatch, so it costs them one initialised-flag test, as a local static would.
inline const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect_cpu_features();
  return features;
}

}  // namespace orvane
