// Time and heap allocations of growing one depth-wise tree on a fit-sized matrix (by default
// 100,000 rows x 20 features, depth 6), with one thread and with every available processor.
// The allocation count shows what the grower and the split search allocate per tree; it should
// not grow with the row count.
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/depthwise_grower [n_rows] [n_features] [max_depth]
#include "grow/growers/depthwise_grower.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "grow/node/grow_params.h"
#include "grower_data.h"
#include "platform/environment.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "tree/binned_data.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
  const uint64_t max_depth = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 6;
  const BinnedData data = orvane_bench::random_binned_matrix(n_rows, n_features);
  const std::vector<double> grad = orvane_bench::signal_gradients(data);
  const std::vector<double> hess(n_rows, 1.0);
  std::vector<uint32_t> rows(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) rows[r] = static_cast<uint32_t>(r);
  const std::vector<uint8_t> mask(n_features, 1);
  GrowParams params;
  params.max_depth = max_depth;
  params.feature_mask = mask;
  params.sparse_blocks = init_sparse_blocks_flag();  // as a fit in this environment would

  for (std::size_t threads : {std::size_t{1}, available_processors()}) {
    auto pool = std::move(ThreadPool::create(threads, IdleWait::kBurst)).value();
    pool->install([&] {
      DecisionTree tree;
      grow_tree_depthwise(tree, data, grad, hess, rows, params);  // warm-up
      double best = 1e30;
      uint64_t allocations = 0;
      for (int i = 0; i < 5; ++i) {
        const uint64_t before = g_allocations.load();
        const auto start = Clock::now();
        grow_tree_depthwise(tree, data, grad, hess, rows, params);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        allocations = g_allocations.load() - before;
      }
      std::printf(
          "threads=%zu  %zu x %zu, depth %llu: %.2f ms per tree (best of 5), %zu nodes, "
          "%llu heap allocations per tree\n",
          threads, n_rows, n_features, static_cast<unsigned long long>(max_depth), best * 1e3,
          tree.n_nodes(), static_cast<unsigned long long>(allocations));
    });
  }
  return 0;
}
