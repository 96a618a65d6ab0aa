/*
 * Sums wall-clock seconds per slot in one program-wide table: each T adds its own lifetime to
 * acc[k], and dump prints the first 11 slots to stderr at exit.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <cstdio>
namespace orvane::prof {
inline double acc[16];
inline const char* names[16] = {"gradcopy","grower","chain","root","search","vet","partition","hist","subtract","childsum","misc","","","","",""};
struct Dump { ~Dump() { for (int i = 0; i < 11; ++i) std::fprintf(stderr, "%-10s %8.3f s\n", names[i], acc[i]); } };
inline Dump dump;
/* k must lie in 0 to 15. */
struct T { int k; std::chrono::steady_clock::time_point s = std::chrono::steady_clock::now();
  ~T() { acc[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count(); } };
}
