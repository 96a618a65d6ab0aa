// The synthetic binary data and timing helpers of the whole-fit benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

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

}  // namespace orvane_bench
