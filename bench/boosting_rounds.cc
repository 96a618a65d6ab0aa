// Cost of the boosting loop's own work per round (gradients, sample weights, the post-tree
// chain, the training and evaluation score updates, validation), with a grower that only
// returns a one-leaf tree, so growth does not hide it. Also the throughput of the score kernels.
// On one thread and on one thread per available processor.
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/boosting_rounds
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "boost/loop/boosting_loop.h"
#include "boost/objectives/score_kernels.h"
#include "boost/rounds/grower_dispatch.h"
#include "boost/settings/eval_set.h"
#include "platform/thread_pool.h"
#include "tree/binned_data.h"

namespace {

using namespace orvane;

// Sums g and h over the given rows in one serial pass and replaces out with a tree of a single
// leaf. The binned data goes unread, so its cost per round is this loop alone.
void leaf_grower(DecisionTree& out, const BinnedData&, std::span<const double> g,
                 std::span<const double> h, std::span<const uint32_t> rows, const GrowParams& p) {
  double G = 0.0, H = 0.0;
  for (uint32_t r : rows) {
    G += g[r];
    H += h[r];
  }
  TreeBuilder b = tree_builder_with_capacity(1);
  push_leaf_node(b);
  // Newton step with L2 in the denominator: G = -6, H = 10 and lambda = 2 give 0.5.
  b.values[0] = -G / (H + p.lambda);
  out = finish_tree(b);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::size_t n = 1000000;
  const std::size_t n_eval = 200000;
  const std::size_t n_features = 8;
  const uint64_t n_rounds = 20;
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::vector<double> x(n * n_features), y(n), weights(n);
  for (double& v : x) v = normal(gen);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = x[i * n_features] + 0.1 * normal(gen) > 0.0 ? 1.0 : 0.0;
    // Weights cycle through 0.5, 1.5 and 2.5, so they are not uniform.
    weights[i] = 0.5 + (i % 3);
  }
  const BinnedData binned = build_binned_data(x, n, n_features, 256, {}, 0);
  BinnedEvalSet eval;
  eval.n_eval = n_eval;
  eval.eval_labels.assign(y.begin(), y.begin() + n_eval);
  eval.eval_bins.resize(n_eval * n_features);
  for (std::size_t f = 0; f < n_features; ++f) {
    // Bins are stored one feature after another, so each column is cut to its first n_eval rows,
    // the same rows as the labels above. Feature 2 is copied from offset 2,000,000 to offset
    // 400,000.
    std::copy_n(binned.bin_indices.begin() + f * n, n_eval, eval.eval_bins.begin() + f * n_eval);
  }
  GrowerSet growers;
  growers.depthwise = &leaf_grower;

  for (std::size_t threads : {std::size_t{1}, available_processors()}) {
    auto pool = std::move(ThreadPool::create(threads, IdleWait::kBurst)).value();
    for (const std::string task : {"regression", "binary", "poisson"}) {
      // The loop takes a mutable pointer to the bins, so each task gets its own copy and starts
      // from the same data.
      BinnedData data = clone_binned_data(binned);
      OrvaneModel model;
      model.task = task;
      BoostingInputs in;
      in.binned = &data;
      // The same 0/1 labels serve all three tasks: they are valid targets, classes and counts.
      in.labels = y;
      in.sample_weights = weights;
      in.eval = &eval;
      in.n_rounds = n_rounds;
      double took = 0.0;
      pool->install([&] {
        // The clock starts inside the pool, so entering it is not counted.
        const auto start = std::chrono::steady_clock::now();
        const Status s = train_boosting_rounds_with(model, in, growers);
        took = seconds_since(start);
        if (!s.is_ok()) std::printf("failed: %s\n", s.message().c_str());
      });
      std::printf("threads=%-3zu %-10s %7.2f ms/round (%zu rows, %zu eval rows)\n", threads,
                  task.c_str(), 1e3 * took / static_cast<double>(n_rounds), n, n_eval);
    }
    std::vector<double> s(n, 0.0), v(y);
    double best = 1e30;
    pool->install([&] {
      for (int rep = 0; rep < 10; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        add_scaled_scores(s, v, 0.3);
        subtract_scaled_scores(s, v, 0.1);
        // Both kernels cover n rows, hence the division by 2n: 2 ms for the pair is 1 ns per row.
        best = std::min(best, seconds_since(start) * 1e9 / (2.0 * static_cast<double>(n)));
      }
    });
    std::printf("threads=%-3zu score kernels %6.2f ns/row\n", threads, best);
  }
  return 0;
}
