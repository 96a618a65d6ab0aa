// Cost of one parallel region of trivial work on a pool with one thread per available
// processor: the fixed price every parallel loop pays (a deep tree opens hundreds of them).
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/pool_overhead
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/thread_pool.h"

int main() {
  using namespace orvane;
  const std::size_t threads = available_processors();
  auto pool = std::move(ThreadPool::create(threads)).value();
  std::vector<double> out(threads * 8, 0.0);
  const int regions = 200000;
  double best = 1e30;
  pool->install([&] {
    for (int rep = 0; rep < 5; ++rep) {
      auto start = std::chrono::steady_clock::now();
      for (int r = 0; r < regions; ++r) {
        // One chunk per thread, each writing one value: the work is negligible.
        parallel_for(threads, 1, [&](std::size_t i) { out[i * 8] += 1.0; });
      }
      std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count() / regions);
    }
  });
  std::printf("threads=%zu  parallel region of trivial work: %.2f us (best of 5 runs of %d)\n",
              threads, best, regions);
  return out[0] > 0 ? 0 : 1;
}
