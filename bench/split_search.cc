// Throughput of histogram building and node split search on 1,000,000 rows x 28 features, on one
// thread and on one thread per available processor.
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/split_search
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "platform/environment.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram.h"
#include "split/kinds/node_search.h"
#include "tree/binned_data.h"

namespace {

using namespace orvane;

constexpr std::size_t kRows = 1000000;
constexpr std::size_t kFeatures = 28;

// Quantile-binned numeric columns (255 bins) and a few categorical ones; with `missing`, every
// fourth column has 20 % missing values and one column is sparse (90 % missing).
BinnedData make_data(bool missing) {
  // Seeded anew in each call, so the same flag gives the same matrix. The missing-value draws
  // below come from this generator too, so the two matrices also differ in the values that are
  // present.
  std::mt19937_64 gen(7);
  std::vector<double> x(kRows * kFeatures);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t f = 0; f < kFeatures; ++f) {
      // Columns 24 to 27 hold whole-number category codes: 0 to 19 in the first three and 0 to 499
      // in column 27, which has more categories than the 255 bins asked for.
      double v = f >= 24 ? std::floor(unit(gen) * (f == 27 ? 500.0 : 20.0)) : normal(gen);
      // The column tests come before the draw, so only columns 1, 5, 9 and so on up to 25 consume
      // a random number here. Column 6 is not among them and gets its own, much higher rate on the
      // next line.
      if (missing && f % 4 == 1 && unit(gen) < 0.2) v = std::nan("");
      if (missing && f == 6 && unit(gen) < 0.9) v = std::nan("");
      x[r * kFeatures + f] = v;
    }
  }
  std::vector<uint8_t> cat(kFeatures, 0);
  for (std::size_t f = 24; f < kFeatures; ++f) cat[f] = 1;
  return build_binned_data(x, kRows, kFeatures, 255, cat, 0);
}

template <class F>
double best_seconds(int reps, F&& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// rows is the row count of the node measured, not of the matrix, so nodes of different sizes
// compare by the last column. A root build of 1,000,000 rows in 28 ms prints 35.7 M rows/s and
// 1.00 ns/row-feature, since it covers 28 million row-feature pairs.
void report(const char* what, std::size_t threads, std::size_t rows, double seconds) {
  std::printf("threads=%-3zu %-44s %8.2f ms %9.1f M rows/s %6.2f ns/row-feature\n", threads, what,
              seconds * 1e3, static_cast<double>(rows) / seconds * 1e-6,
              seconds * 1e9 / static_cast<double>(rows * kFeatures));
}

}  // namespace

int main() {
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::vector<double> grad(kRows), hess(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    grad[i] = normal(gen);
    // The offset keeps each hessian at 0.5 or more, so any node with rows has a positive hessian
    // sum.
    hess[i] = 0.5 + 0.25 * std::fabs(normal(gen));
  }
  std::vector<uint32_t> all(kRows);
  std::iota(all.begin(), all.end(), 0u);
  // A child of the root: 30 % of the rows, ascending as the partition leaves a left child.
  std::vector<uint32_t> child;
  std::uniform_real_distribution<double> unit;
  for (uint32_t r = 0; r < kRows; ++r) {
    if (unit(gen) < 0.3) child.push_back(r);
  }
  // A deep node: 50,000 rows scattered over the whole matrix.
  std::vector<uint32_t> small;
  for (uint32_t r = 0; r < kRows; ++r) {
    if (unit(gen) < 0.05) small.push_back(r);
  }

  // The sparse-blocks switch as a fit in this environment would read it.
  const bool sparse_blocks = init_sparse_blocks_flag();
  std::vector<uint64_t> features(kFeatures);
  std::iota(features.begin(), features.end(), 0u);

  for (bool missing : {false, true}) {
    BinnedData data = make_data(missing);
    std::printf("-- %s\n", missing ? "with missing values" : "no missing values");
    // On a machine with one available processor both entries are 1 and the same measurements are
    // printed twice.
    for (std::size_t threads : {std::size_t{1}, available_processors()}) {
      auto pool = std::move(ThreadPool::create(threads)).value();
      // The whole measurement runs inside install so that the parallel loops it reaches use this
      // pool and its thread count.
      pool->install([&] {
        HistogramPool hp = make_histogram_pool(data, features);
        NodeHistogram parent = histogram_pool_acquire(hp);
        NodeHistogram built = histogram_pool_acquire(hp);
        NodeHistogram derived = histogram_pool_acquire(hp);
        // The row-major copy has to be absent for the two per-feature measurements; with it in
        // place they would time the same layout as the row-major ones below.
        data.row_major_bins.clear();
        report("root histogram, per feature", threads, kRows, best_seconds(5, [&] {
                 build_node_histograms(data, {grad, hess, all}, parent, sparse_blocks);
               }));
        report("30 % child histogram, per feature", threads, child.size(), best_seconds(5, [&] {
                 build_node_histograms(data, {grad, hess, child}, built, sparse_blocks);
               }));
        // The row-major layout is measured only on the matrix without missing values. These builds
        // write to the same two histograms, so parent still holds the root and built the child
        // when the block ends.
        if (!missing) {
          ensure_row_major_bins(data);
          report("root histogram, row-major chunks", threads, kRows, best_seconds(5, [&] {
                   build_node_histograms(data, {grad, hess, all}, parent, sparse_blocks);
                 }));
          report("30 % child histogram, row-major chunks", threads, child.size(),
                 best_seconds(5, [&] {
                   build_node_histograms(data, {grad, hess, child}, built, sparse_blocks);
                 }));
          data.row_major_bins.clear();
        }
        // Needs both earlier builds: the root minus the 30 % child gives the other 70 %. The
        // result goes to a third histogram, which leaves parent as the root for the search below.
        const double sub = best_seconds(20, [&] { subtract_histograms(parent, built, derived); });
        std::printf("threads=%-3zu %-44s %8.3f ms\n", threads, "sibling by subtraction", sub * 1e3);

        SplitSettings s;
        // The node totals are summed outside the timed call, so the figure covers the search
        // alone.
        double g = 0.0, h = 0.0;
        for (std::size_t i = 0; i < kRows; ++i) {
          g += grad[i];
          h += hess[i];
        }
        SplitCandidate best;
        const double from_hist = best_seconds(20, [&] {
          best = find_best_split_from_histograms(parent, features, data, nullptr, {g, h}, s, {});
        });
        std::printf("threads=%-3zu %-44s %8.3f ms  (feature %llu, gain %.3f)\n", threads,
                    "node search from the root histogram", from_hist * 1e3,
                    static_cast<unsigned long long>(best.feature), best.gain);

        // Working buffers of one histogram stride each, allocated before timing and reused by all
        // five repeats.
        std::vector<double> sg(histogram_stride(data)), sh(histogram_stride(data));
        double gs = 0.0, hs = 0.0;
        for (uint32_t r : small) {
          gs += grad[r];
          hs += hess[r];
        }
        // No histogram is prepared for this node, so the time includes reading its rows as well as
        // choosing the split. That is why it is reported per row, unlike the search above.
        report("node search from a 5 % node's rows", threads, small.size(), best_seconds(5, [&] {
                 best = find_best_split_from_rows({&data, grad, hess, small, gs, hs}, s, features,
                                                  sg, sh);
               }));
      });
    }
  }
  return 0;
}
