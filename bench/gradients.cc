// Throughput of compute_gradients per task on one million rows, on one thread and on one thread
// per available processor.
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/gradients
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "boost/objectives.h"
#include "platform/thread_pool.h"

int main() {
  using namespace orvane;
  const std::size_t n = 1000000;
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::vector<double> y(n), s(n), g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = normal(gen);
    y[i] = normal(gen) > 0.0 ? 1.0 : 0.0;
  }
  struct Case {
    const char* name;
    ObjectiveSettings settings;
  };
  std::vector<Case> cases = {{"regression", {}},   {"huber auto", {}},      {"binary", {}},
                             {"binary focal", {}}, {"binary rank mix", {}}, {"poisson", {}},
                             {"rank", {}}};
  cases[1].settings.huber_delta = -1.0;
  cases[2].settings.task = "binary";
  cases[3].settings.task = "binary";
  cases[3].settings.binary_focus_gamma = 2.0;
  cases[4].settings.task = "binary";
  cases[4].settings.rank_mix_alpha = 0.3;
  cases[5].settings.task = "poisson";
  cases[6].settings.task = "rank";

  for (std::size_t threads : {std::size_t{1}, available_processors()}) {
    auto pool = std::move(ThreadPool::create(threads)).value();
    for (const Case& c : cases) {
      double best = 1e30;
      pool->install([&] {
        for (int rep = 0; rep < 5; ++rep) {
          auto start = std::chrono::steady_clock::now();
          compute_gradients(c.settings, y, s, g, h);
          std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
          best = std::min(best, took.count() / static_cast<double>(n));
        }
      });
      std::printf("threads=%-3zu %-16s %6.2f ns/row\n", threads, c.name, best);
    }
  }
  return g[0] == g[0] ? 0 : 1;
}
