// Time to bin a 1,000,000 x 28 float64 matrix (the shape of a large tabular benchmark set):
// building the training matrix, and binning the same rows again with its stored edges.
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/binning [n_rows] [n_features]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "tree/binned_data.h"
#include "tree/edge_binning.h"

namespace {

using Clock = std::chrono::steady_clock;

// Columns of several kinds: smooth continuous values, skewed values, a few distinct values,
// and some missing values, so that the sort sees realistic key distributions.
std::vector<double> make_matrix(std::size_t n_rows, std::size_t n_features) {
  std::vector<double> x(n_rows * n_features);
  orvane::Rng rng(2024);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < n_features; ++f) {
      const double u = rng.next_f64();
      const double v = rng.next_f64();
      double value = 0.0;
      switch (f % 4) {
        case 0:  // roughly normal
          value = std::sqrt(-2.0 * std::log(u + 1e-300)) * std::cos(6.283185307179586 * v);
          break;
        case 1:  // skewed, positive
          value = -std::log(u + 1e-300);
          break;
        case 2:  // few distinct values
          value = std::floor(u * 8.0);
          break;
        default:  // uniform with 2% missing
          value = v < 0.02 ? std::nan("") : u * 100.0 - 50.0;
          break;
      }
      x[r * n_features + f] = value;
    }
  }
  return x;
}

template <class F>
double best_seconds(int repeats, F&& f) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 28;
  const std::vector<double> x = make_matrix(n_rows, n_features);
  const uint64_t num_bins = std::min<uint64_t>(256, std::max<uint64_t>(n_rows / 4, 32));

  for (std::size_t threads : {std::size_t{1}, available_processors()}) {
    auto pool = std::move(ThreadPool::create(threads)).value();
    pool->install([&] {
      BinnedData binned;
      const double build = best_seconds(
          3, [&] { binned = build_binned_data(x, n_rows, n_features, num_bins, {}, 0); });
      std::vector<uint16_t> codes;
      const double apply = best_seconds(3, [&] {
        codes = apply_bin_edges(x, n_rows, n_features, binned.bin_edges, binned.is_categorical);
      });
      std::printf(
          "threads=%zu  %zu x %zu, %llu bins: build_binned_data %.3f s, "
          "apply_bin_edges %.3f s (best of 3)\n",
          threads, n_rows, n_features, static_cast<unsigned long long>(num_bins), build, apply);
      if (!std::ranges::equal(codes, binned.bin_indices))
        std::printf("  codes differ between the two paths\n");
    });
  }
  return 0;
}
