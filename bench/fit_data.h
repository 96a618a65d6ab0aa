// The synthetic binary data, the fit settings and the timing helpers of the whole-fit
// benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "model/fit_driver.h"
#include "platform/thread_pool.h"
#include "record/model.h"

namespace orvane_bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size() / 2;
  return v.size() % 2 == 1 ? v[k] : 0.5 * (v[k - 1] + v[k]);
}

// Standard normals with a nonlinear signal on the first six columns and logistic noise.
inline void make_data(std::size_t n, std::size_t p, std::vector<double>& x,
                      std::vector<double>& y) {
  std::mt19937_64 gen(2024);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(1e-12, 1.0 - 1e-12);
  x.resize(n * p);
  y.resize(n);
  for (double& v : x) v = normal(gen);
  for (std::size_t i = 0; i < n; ++i) {
    const double* z = x.data() + i * p;
    auto col = [&](std::size_t j) { return j < p ? z[j] : 0.0; };
    const double signal = 1.5 * col(0) - col(1) + 0.8 * col(2) * col(3) + std::sin(2 * col(4)) +
                          0.5 * (col(5) > 0.3 ? 1.0 : 0.0);
    const double u = uniform(gen);
    y[i] = signal + 0.7 * std::log(u / (1.0 - u)) > 0.0 ? 1.0 : 0.0;
  }
}

// A "binary" model at the peer-comparison settings: depth-wise, depth 6, learning rate 0.3, 256
// bins, L2 1, min child weight 1, seed 0.
inline orvane::OrvaneModel peer_settings_model() {
  orvane::OrvaneModel model;
  model.task = "binary";
  model.max_depth = 6;
  model.learning_rate = 0.3;
  model.num_bins = 256;
  model.lambda_reg = 1.0;
  model.min_child_weight = 1.0;
  model.seed = 0;
  return model;
}

// The inputs of one fit on (x, y) for `rounds` rounds (x copied, as the binding copies it).
inline orvane::FitInputs fit_inputs(const std::vector<double>& x, const std::vector<double>& y,
                                    std::size_t n, std::size_t p, uint64_t rounds) {
  orvane::FitInputs in;
  in.x.assign(x.begin(), x.end());
  in.n_rows = n;
  in.n_features = p;
  in.y = y;
  in.n_rounds = rounds;
  return in;
}

// Fits the model on the pool; false, with the reason on stderr, when the fit fails.
inline bool fit_on(orvane::ThreadPool& pool, orvane::OrvaneModel& model, orvane::FitInputs& in) {
  const orvane::Status s = pool.install([&] { return orvane::fit_in_pool(model, in); });
  if (!s.is_ok()) std::fprintf(stderr, "fit failed: %s\n", s.message().c_str());
  return s.is_ok();
}

// The command line of the fit benchmarks: [rows [features [rounds [repeats [threads...]]]]],
// by default 1,000,000 x 28, 20 rounds, 3 repeats, on one thread and on one per processor.
struct BenchArgs {
  std::size_t n = 1000000;
  std::size_t p = 28;
  uint64_t rounds = 20;
  int repeats = 3;
  std::vector<std::size_t> thread_counts;
};

inline BenchArgs parse_bench_args(int argc, char** argv) {
  BenchArgs a;
  if (argc > 1) a.n = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2) a.p = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) a.rounds = std::strtoull(argv[3], nullptr, 10);
  if (argc > 4) a.repeats = std::max(1, std::atoi(argv[4]));
  for (int i = 5; i < argc; ++i) a.thread_counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (a.thread_counts.empty()) a.thread_counts = {1, orvane::available_processors()};
  return a;
}

// FNV-1a over the bytes of every tree's structure and outputs, and the starting score: equal
// digests mean bit-identical trees.
inline uint64_t trees_digest(const orvane::OrvaneModel& m) {
  uint64_t h = 1469598103934665603ull;
  auto feed = [&](const void* bytes_at, std::size_t bytes) {
    const unsigned char* c = static_cast<const unsigned char*>(bytes_at);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ c[i]) * 1099511628211ull;
  };
  for (const orvane::DecisionTree& t : m.trees) {
    feed(t.split_features.data(), t.split_features.size() * sizeof(uint32_t));
    feed(t.split_bins.data(), t.split_bins.size() * sizeof(uint16_t));
    feed(t.values.data(), t.values.size() * sizeof(double));
    feed(t.node_h_sum.data(), t.node_h_sum.size() * sizeof(double));
  }
  feed(&m.base_score, sizeof(double));
  return h;
}

}  // namespace orvane_bench
