// Time of the leave-one-out score update of one depth-wise tree grown on every row (the update
// every binary round runs), with the grower's row-to-leaf map and without it, on one thread and
// on each given thread count. Best and median of the repeats, so that a busy machine shows in
// the spread and not in the best figure.
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/leave_one_out [n_rows [n_features [repeats [threads...]]]]
#include "tree/leave_one_out.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "grow/growers/depthwise_grower.h"
#include "grow/node/grow_params.h"
#include "grower_data.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "tree/binned_data.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 28;
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;
  std::vector<std::size_t> thread_counts;
  for (int i = 4; i < argc; ++i) thread_counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (thread_counts.empty()) thread_counts = {1, available_processors()};

  BinnedData data = orvane_bench::random_binned_matrix(n_rows, n_features);
  ensure_row_major_bins(data);  // as the boosting loop does before its rounds
  const std::vector<double> grad = orvane_bench::signal_gradients(data);
  std::vector<double> hess(n_rows);
  Rng rng(11);
  for (double& h : hess) h = 0.1 + 0.15 * rng.next_f64();
  std::vector<uint32_t> rows(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) rows[r] = static_cast<uint32_t>(r);
  const std::vector<uint8_t> mask(n_features, 1);
  FillLaterVector<uint32_t> row_leaves;
  GrowParams params;
  params.max_depth = 6;
  params.feature_mask = mask;
  params.row_leaves = &row_leaves;
  DecisionTree tree;
  grow_tree_depthwise(tree, data, grad, hess, rows, params);

  std::printf("%zu rows x %zu features, depth-6 tree of %zu nodes, %d repeats, ms per update\n",
              n_rows, n_features, tree.n_nodes(), repeats);
  std::printf("%8s %22s %22s\n", "threads", "leaves known best/med", "leaves walked best/med");
  for (std::size_t threads : thread_counts) {
    auto pool = std::move(ThreadPool::create(threads, IdleWait::kBurst)).value();
    pool->install([&] {
      std::vector<double> scores(n_rows, 0.0);
      LeaveOneOutScratch scratch;
      auto time_updates = [&](std::span<const uint32_t> known) {
        std::vector<double> times;
        for (int i = 0; i <= repeats; ++i) {
          const auto start = Clock::now();
          LeaveOneOutInputs in;
          in.grad = grad;
          in.hess = hess;
          in.factor = 0.3;
          in.lambda = 1.0;
          in.rows = rows;
          in.known_leaves = known;
          leave_one_out_leaf_outputs(tree, data, scores, in, scratch);
          const double ms = std::chrono::duration<double>(Clock::now() - start).count() * 1e3;
          if (i > 0) times.push_back(ms);  // the first call sizes the buffers
        }
        return times;
      };
      const std::vector<double> known = time_updates(row_leaves);
      const std::vector<double> walked = time_updates({});
      std::printf("%8zu %10.3f /%10.3f %10.3f /%10.3f\n", threads,
                  *std::min_element(known.begin(), known.end()), median(known),
                  *std::min_element(walked.begin(), walked.end()), median(walked));
    });
  }
  return 0;
}
