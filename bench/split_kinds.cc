// Wall time of whole fits with each optional split kind beside the default fit, on the
// synthetic binary data of fit_rounds (depth-wise, depth 6, learning rate 0.3, 256 bins).
// Prints, per thread count and kind, the median over the repeats of the seconds per fit.
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/split_kinds [rows [features [rounds [repeats [threads...]]]]]
//
// Defaults: 1,000,000 x 28, 20 rounds, 3 repeats, one thread and one per available processor.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fit_data.h"
#include "model/fit_driver.h"
#include "platform/thread_pool.h"
#include "record/model.h"

namespace {

using namespace orvane;
using namespace orvane_bench;

struct Kind {
  const char* name;
  void (*set)(OrvaneModel&);
};

const Kind kKinds[] = {
    {"default", [](OrvaneModel&) {}},
    {"extra_trees", [](OrvaneModel& m) { m.extra_trees = true; }},
    {"interval_splits", [](OrvaneModel& m) { m.interval_splits = true; }},
    {"sparse_oblique_splits", [](OrvaneModel& m) { m.sparse_oblique_splits = true; }},
};

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = parse_bench_args(argc, argv);
  const std::size_t n = args.n, p = args.p;
  const uint64_t rounds = args.rounds;
  const int repeats = args.repeats;
  const std::vector<std::size_t>& thread_counts = args.thread_counts;

  std::vector<double> x, y;
  make_data(n, p, x, y);
  std::printf("%zu rows x %zu features, binary, depth 6, %llu rounds, %d repeats (medians)\n", n, p,
              static_cast<unsigned long long>(rounds), repeats);
  std::printf("%8s %22s %10s\n", "threads", "kind", "fit s");
  for (std::size_t threads : thread_counts) {
    auto pool = std::move(ThreadPool::create(threads, IdleWait::kBurst)).value();
    for (const Kind& kind : kKinds) {
      std::vector<double> times;
      for (int rep = 0; rep < repeats; ++rep) {
        OrvaneModel model = peer_settings_model();
        kind.set(model);
        FitInputs in = fit_inputs(x, y, n, p, rounds);
        const auto start = std::chrono::steady_clock::now();
        const bool fitted = fit_on(*pool, model, in);
        times.push_back(seconds_since(start));
        if (!fitted) return 1;
      }
      std::printf("%8zu %22s %10.3f\n", threads, kind.name, median(times));
      std::fflush(stdout);
    }
  }
  return 0;
}
