// The rounds of the loop reuse the vectors the set-up allocated: what a round allocates must not
// grow with the number of training rows. Counted with a replacement of the global allocation
// functions that tallies bytes while a fit runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "boost/loop/boosting_loop.h"
#include "testing/boosting_test_util.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_bytes{0};

}  // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// Every form that can release memory from the replaced operator new goes back to free, and the
// non-throwing form allocates the same way, so no allocation crosses allocators.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace orvane {
namespace {

using boost_testing::eval_of_training_rows;
using boost_testing::growers_with;
using boost_testing::make_training_set;
using boost_testing::stump_grower;
using boost_testing::TrainingSet;

uint64_t bytes_allocated_by_fit(const std::string& task, TrainingSet& t, const BinnedEvalSet& eval,
                                uint64_t n_rounds) {
  OrvaneModel m;
  m.task = task;
  m.colsample_bytree = 0.75;
  BoostingInputs in;
  in.binned = &t.binned;
  in.labels = t.y;
  in.eval = &eval;
  in.n_rounds = n_rounds;
  const GrowerSet growers = growers_with(stump_grower);
  g_bytes = 0;
  g_counting = true;
  const Status s = train_boosting_rounds_with(m, in, growers);
  g_counting = false;
  EXPECT_TRUE(s.is_ok());
  return g_bytes.load();
}

TEST(BoostingLoopAllocationTest, RoundsDoNotAllocatePerRow) {
  const std::size_t n_rows = 40000;
  for (const std::string task : {"regression", "binary", "poisson", "rank"}) {
    SCOPED_TRACE(task);
    TrainingSet t = make_training_set(n_rows, task, 41);
    const BinnedEvalSet eval = eval_of_training_rows(t);
    const uint64_t few = bytes_allocated_by_fit(task, t, eval, 2);
    TrainingSet t2 = make_training_set(n_rows, task, 41);
    const uint64_t many = bytes_allocated_by_fit(task, t2, eval, 12);
    // The test grower allocates per-bin sums; the loop a mask and a tree per round. A vector of
    // one byte per row each round would already exceed this.
    const uint64_t per_round = (many - few) / 10;
    EXPECT_LT(per_round, n_rows / 4) << "bytes per round: " << per_round;
  }
}

}  // namespace
}  // namespace orvane
