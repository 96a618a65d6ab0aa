// Wall time and a digest of leaf-wise fits (grow_policy "leafwise", 64 leaves, max_depth 64) on
// the synthetic binary data of fit_rounds, at the peer-comparison settings otherwise. The digest
// checks that a change to the grower leaves the trees bit-identical; the times are medians.
//
//   build/bench/leafwise_fit [rows [features [rounds [repeats [threads...]]]]]
//   build/bench/leafwise_fit 1000000 28 100 3 1 8
//
// Defaults: 1,000,000 x 28, 20 rounds, 3 repeats, one thread and one per available processor.
#include <algorithm>
#include <chrono>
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

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = parse_bench_args(argc, argv);
  const std::size_t n = args.n, p = args.p;
  const uint64_t rounds = args.rounds;
  const int repeats = args.repeats;
  const std::vector<std::size_t>& thread_counts = args.thread_counts;

  std::vector<double> x, y;
  make_data(n, p, x, y);
  std::printf("%zu rows x %zu features, binary, leaf-wise 64 leaves, %llu rounds, %d repeats\n", n,
              p, static_cast<unsigned long long>(rounds), repeats);
  std::printf("%8s %10s  %s\n", "threads", "fit s", "digest");
  for (std::size_t threads : thread_counts) {
    auto pool = std::move(ThreadPool::create(threads, IdleWait::kBurst)).value();
    std::vector<double> fit_times;
    uint64_t model_digest = 0;
    for (int rep = 0; rep < repeats; ++rep) {
      OrvaneModel model = peer_settings_model();
      model.grow_policy = "leafwise";
      model.max_leaves = 64;
      model.max_depth = 64;
      FitInputs in = fit_inputs(x, y, n, p, rounds);
      const auto start = std::chrono::steady_clock::now();
      const bool fitted = fit_on(*pool, model, in);
      fit_times.push_back(seconds_since(start));
      if (!fitted) return 1;
      model_digest = trees_digest(model);
    }
    std::printf("%8zu %10.3f  %016llx\n", threads, median(fit_times),
                static_cast<unsigned long long>(model_digest));
    std::fflush(stdout);
  }
  return 0;
}
