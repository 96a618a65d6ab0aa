#include "platform/parallel_fill.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/scratch_buffer.h"
#include "platform/thread_pool.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

// Sizes around the pool threshold (2 MiB) and the task size (256 KiB) for 8-byte and 4-byte
// entries, with ragged last tasks, on one and several threads: every entry written once, with
// the value it should have.
TEST(ParallelFillTest, EveryEntryIsWrittenOnAnyThreadCount) {
  const std::size_t sizes[] = {0, 1, 32767, 262143, 262144, 262145, 300001, 1000003};
  testing_util::for_each_thread_count([&](ThreadPool& pool) {
    for (const std::size_t n : sizes) {
      std::vector<double> source(n);
      for (std::size_t i = 0; i < n; ++i) source[i] = 0.5 * static_cast<double>(i) - 7.0;
      // Stale contents, as a reused buffer holds them.
      FillLaterVector<double> filled(n, -1.0), copied(n, -1.0);
      FillLaterVector<uint32_t> counted(n, 99u);
      pool.install([&] {
        parallel_fill(std::span<double>(filled), 2.5);
        parallel_copy(std::span<const double>(source), copied.data());
        parallel_iota(std::span<uint32_t>(counted));
      });
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < n; ++i) {
        wrong += filled[i] != 2.5 ? 1 : 0;
        wrong += copied[i] != source[i] ? 1 : 0;
        wrong += counted[i] != i ? 1 : 0;
      }
      EXPECT_EQ(wrong, 0u) << n << " entries";
    }
  });
}

}  // namespace
}  // namespace orvane
