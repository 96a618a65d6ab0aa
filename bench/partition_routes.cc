// Time of one node partition on 800,000 rows x 28 features, by how lopsided the split is (each
// share of left rows takes its own route on a pool: few left rows moved alone, the right rows
// read back by chunks, very few right rows replayed on one thread as a ring), for the root's
// rows in order and for a third of them half scrambled (a node further down), on one thread and
// on every available processor.
// Medians of 61 runs; the rows are restored between runs on the pool, so that its workers are
// awake as they are in a fit.
//
//   cmake -S . -B build/bench -G Ninja -DORVANE_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/partition_routes
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "grow/node/partition.h"
#include "grower_data.h"
#include "platform/environment.h"
#include "platform/thread_pool.h"

namespace {

using namespace orvane;

constexpr std::size_t kRows = 800000;
constexpr int kRuns = 61;

double median_ms(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2] * 1e3;
}

}  // namespace

int main() {
  const BinnedData data = orvane_bench::random_binned_matrix(kRows, 28);
  std::vector<uint32_t> root(kRows);
  std::iota(root.begin(), root.end(), 0u);
  std::mt19937 gen(3);
  std::vector<uint32_t> node;
  for (uint32_t r = 0; r < kRows; ++r) {
    if (gen() % 3 == 0) node.push_back(r);
  }
  // A right child's rows come out of the partition scrambled.
  std::shuffle(node.begin() + static_cast<std::ptrdiff_t>(node.size() / 2), node.end(), gen);
  // Codes are uniform over 256 bins: the threshold sets the share of left rows.
  const struct {
    uint64_t threshold;
    const char* what;
  } splits[] = {{2, "1 % left (few left rows)"},     {40, "16 % left"},
                {128, "50 % left (balanced)"},       {240, "94 % left"},
                {250, "98 % left (few right rows)"}, {254, "99.6 % left (few right rows)"}};
  for (std::size_t threads : {std::size_t{1}, available_processors()}) {
    auto pool = std::move(ThreadPool::create(threads)).value();
    pool->install([&] {
      PartitionScratch scratch;
      for (const auto& split : splits) {
        SplitCandidate c;
        c.feature = 0;
        c.threshold_bin = split.threshold;
        c.gain = 1.0;
        for (const std::vector<uint32_t>* from : {&root, &node}) {
          std::vector<uint32_t> rows(from->size());
          std::vector<double> seconds;
          for (int run = 0; run < kRuns; ++run) {
            parallel_for_chunks(rows.size(), 16384, [&](std::size_t begin, std::size_t end) {
              std::copy(from->begin() + static_cast<std::ptrdiff_t>(begin),
                        from->begin() + static_cast<std::ptrdiff_t>(end),
                        rows.begin() + static_cast<std::ptrdiff_t>(begin));
            });
            const auto start = std::chrono::steady_clock::now();
            partition_rows(rows, c, data, scratch);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            seconds.push_back(took.count());
          }
          std::printf("threads=%-3zu %-30s %-18s %7zu rows %8.3f ms\n", threads, split.what,
                      from == &root ? "root, in order" : "a third, scrambled", rows.size(),
                      median_ms(seconds));
        }
      }
    });
  }
}
