// Throughput of the batch prediction kernels: 100 depth-6 trees over 200,000 binned rows, on
// one thread and on the process-wide pool.
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/predict_trees
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "tree/batch_predict.h"
#include "tree/binned_data.h"

using namespace orvane;

namespace {

// Starts from one leaf and splits the nodes in index order, so the children of a split must take
// the next free indices before the loop reaches them. Depth 6 makes 63 splits and 127 nodes, which
// is the capacity reserved: 63 inner nodes and 64 leaves.
DecisionTree random_tree(Rng& rng, const BinnedData& b, int depth) {
  TreeBuilder builder = tree_builder_with_capacity((2u << depth) - 1);
  push_leaf_node(builder);
  const std::size_t inner = (1u << depth) - 1;
  for (std::size_t node = 0; node < inner; ++node) {
    SplitCandidate c;
    c.feature = rng.uniform_below(static_cast<uint32_t>(b.n_features));
    // Drawn after the feature because the bound is that feature's own number of bin edges.
    c.threshold_bin = rng.uniform_below(static_cast<uint32_t>(b.bin_edges[c.feature].size()));
    c.missing_goes_left = rng.uniform_below(2) == 0;
    set_node_split_from_candidate(builder, node, c, 0.0);
  }
  for (double& v : builder.values) v = rng.next_f64() - 0.5;
  return finish_tree(builder);
}

template <class F>
double best_seconds(F&& f) {
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  const std::size_t n_rows = 200000, n_features = 20, n_trees = 100;
  Rng rng(1);
  std::vector<double> x(n_rows * n_features);
  for (double& v : x) v = rng.next_f64();
  const BinnedData binned =
      build_binned_data(x, n_rows, n_features, 256, std::vector<uint8_t>(n_features, 0), 0);
  std::vector<DecisionTree> trees;
  for (std::size_t t = 0; t < n_trees; ++t) trees.push_back(random_tree(rng, binned, 6));
  std::vector<double> preds(n_rows);

  // preds is not cleared between runs, so its sums keep growing over the ten timed runs while the
  // work per run stays the same.
  auto run = [&] {
    for (const DecisionTree& t : trees) add_tree_predictions_binned(t, binned, preds, 0.1);
  };
  // install puts the loops inside run on this one-thread pool; the second measurement calls run
  // directly and so uses the process-wide pool.
  auto serial = std::move(ThreadPool::create(1)).value();
  const double one = best_seconds([&] { serial->install(run); });
  const double all = best_seconds(run);
  std::printf("%zu depth-6 trees x %zu rows: %.2f M rows/s on 1 thread, %.2f M rows/s on %zu\n",
              n_trees, n_rows, n_rows / one / 1e6, n_rows / all / 1e6,
              process_pool().thread_count());
  // Reading a prediction keeps the timed work observable; the exit status is 0 unless the sum is
  // exactly 12345.
  return preds[0] == 12345.0;
}
