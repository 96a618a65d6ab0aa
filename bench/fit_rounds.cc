// Wall time of whole fits (binning, set-up and the boosting rounds) on synthetic binary data,
// at the peer-comparison settings: depth-wise, depth 6, learning rate 0.3, 256 bins, L2 1,
// min child weight 1. Prints, per thread count, the median over the repeats of the seconds per
// fit, of binning alone, and of the rounds per tree, plus a digest of the trained trees so that
// two builds can be checked for bit-identical models.
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/fit_rounds [rows [features [rounds [repeats [threads...]]]]]
//   build/bench/fit_rounds 1000000 28 100 3 1 8
//
// Defaults: 1,000,000 x 28, 20 rounds, 3 repeats, one thread and one per available processor.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "fit_data.h"
#include "model/fit_driver.h"
#include "platform/thread_pool.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace {

using namespace orvane;
using namespace orvane_bench;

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
  std::printf("%8s %10s %10s %12s  %s\n", "threads", "fit s", "bin s", "s per tree", "digest");

  for (std::size_t threads : thread_counts) {
    auto pool = std::move(ThreadPool::create(threads, IdleWait::kBurst)).value();
    std::vector<double> fit_times, bin_times;
    uint64_t model_digest = 0;
    for (int rep = 0; rep < repeats; ++rep) {
      pool->install([&] {
        auto start = std::chrono::steady_clock::now();
        BinnedData b = build_binned_data(x, n, p, 256, {}, 0);
        bin_times.push_back(seconds_since(start));
      });
      OrvaneModel model = peer_settings_model();
      FitInputs in = fit_inputs(x, y, n, p, rounds);
      const auto start = std::chrono::steady_clock::now();
      const bool fitted = fit_on(*pool, model, in);
      fit_times.push_back(seconds_since(start));
      if (!fitted) return 1;
      model_digest = trees_digest(model);
    }
    const double fit = median(fit_times);
    const double bin = median(bin_times);
    std::printf("%8zu %10.3f %10.3f %12.4f  %016llx\n", threads, fit, bin,
                (fit - bin) / static_cast<double>(std::max<uint64_t>(rounds, 1)),
                static_cast<unsigned long long>(model_digest));
    std::fflush(stdout);
  }
  return 0;
}
