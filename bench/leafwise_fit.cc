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

uint64_t digest(const OrvaneModel& m) {
  uint64_t h = 1469598103934665603ull;
  auto feed = [&](const void* p, std::size_t bytes) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ c[i]) * 1099511628211ull;
  };
  for (const DecisionTree& t : m.trees) {
    feed(t.split_features.data(), t.split_features.size() * sizeof(uint32_t));
    feed(t.split_bins.data(), t.split_bins.size() * sizeof(uint16_t));
    feed(t.values.data(), t.values.size() * sizeof(double));
    feed(t.node_h_sum.data(), t.node_h_sum.size() * sizeof(double));
  }
  feed(&m.base_score, sizeof(double));
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t p = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 28;
  const uint64_t rounds = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  std::vector<std::size_t> thread_counts;
  for (int i = 5; i < argc; ++i) thread_counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (thread_counts.empty()) thread_counts = {1, available_processors()};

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
      model_digest = digest(model);
    }
    std::printf("%8zu %10.3f  %016llx\n", threads, median(fit_times),
                static_cast<unsigned long long>(model_digest));
    std::fflush(stdout);
  }
  return 0;
}
