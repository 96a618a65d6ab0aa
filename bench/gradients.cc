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

#include "boost/objectives/objectives.h"
#include "platform/thread_pool.h"

namespace {

using namespace orvane;

struct Case {
  const char* name;
  ObjectiveSettings settings;
};

struct Data {
  std::vector<double> y, s, g, h;
};

Data make_data(std::size_t n, double positive_rate) {
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  Data d{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
         std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    d.s[i] = normal(gen);
    d.y[i] = uniform(gen) < positive_rate ? 1.0 : 0.0;
  }
  return d;
}

// Nanoseconds per row, the median of `reps` calls that share one scratch as the boosting
// rounds do.
double ns_per_row(const ObjectiveSettings& settings, Data& d, int reps) {
  GradientScratch scratch;
  compute_gradients(settings, d.y, d.s, d.g, d.h, scratch);  // sizes the scratch
  std::vector<double> took(static_cast<std::size_t>(reps));
  for (double& t : took) {
    auto start = std::chrono::steady_clock::now();
    compute_gradients(settings, d.y, d.s, d.g, d.h, scratch);
    t = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2] / static_cast<double>(d.y.size());
}

}  // namespace

int main() {
  std::vector<Case> cases = {{"regression", {}},   {"huber auto", {}},      {"binary", {}},
                             {"binary focal", {}}, {"binary rank mix", {}}, {"poisson", {}},
                             {"rank", {}}};
  cases[1].settings.huber_delta = -1.0;
  cases[2].settings.task = Task::kBinary;
  cases[3].settings.task = Task::kBinary;
  cases[3].settings.binary_focus_gamma = 2.0;
  cases[4].settings.task = Task::kBinary;
  cases[4].settings.rank_mix_alpha = 0.3;
  cases[5].settings.task = Task::kPoisson;
  cases[6].settings.task = Task::kRank;

  Data million = make_data(1000000, 0.5);
  for (std::size_t threads : {std::size_t{1}, available_processors()}) {
    auto pool = std::move(ThreadPool::create(threads)).value();
    for (const Case& c : cases) {
      double took = 0.0;
      pool->install([&] { took = ns_per_row(c.settings, million, 9); });
      std::printf("threads=%-3zu %-16s n=1000000 %7.2f ns/row\n", threads, c.name, took);
    }
  }

  // "rank" by size (a 22 % positive rate), for the row count at which blocks on the pool pay.
  const Case& rank = cases[6];
  for (std::size_t n : {std::size_t{1024}, std::size_t{2048}, std::size_t{4096}, std::size_t{8192},
                        std::size_t{16384}, std::size_t{100000}}) {
    Data d = make_data(n, 0.22);
    const int reps = n < 100000 ? 2001 : 201;
    for (std::size_t threads : {std::size_t{1}, available_processors()}) {
      auto pool = std::move(ThreadPool::create(threads)).value();
      double took = 0.0;
      pool->install([&] { took = ns_per_row(rank.settings, d, reps); });
      std::printf("threads=%-3zu %-16s n=%-7zu %7.2f ns/row %9.1f us/call\n", threads, rank.name, n,
                  took, took * static_cast<double>(n) / 1000.0);
    }
  }
  return million.g[0] == million.g[0] ? 0 : 1;
}
