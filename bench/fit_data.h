// The synthetic binary data, the fit settings and the timing helpers of the whole-fit
// benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

}  // namespace orvane_bench
