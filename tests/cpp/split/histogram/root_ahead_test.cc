// A root taken ahead, block by block, while a pass leaves its rows' gradients.
#include "split/histogram/root_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/histogram_test_util.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using histogram_test::chunked_sums;
using histogram_test::expect_bits;
using histogram_test::Fixture;
using histogram_test::fresh;
using histogram_test::iota_features;
using histogram_test::mixed_fixture;
using split_test::same_bits;

// Hands every block of the rows to the ahead from a pool, in a scrambled order, as a pass whose
// blocks finish in any order would; then finishes it.
void feed_blocks(RootAhead& ahead, std::size_t n, uint64_t seed) {
  const std::size_t n_blocks = (n - 1) / kRootAheadBlockRows + 1;
  std::vector<std::size_t> order(n_blocks);
  std::iota(order.begin(), order.end(), std::size_t{0});
  Rng rng(seed);
  for (std::size_t i = n_blocks; i > 1; --i) std::swap(order[i - 1], order[rng.uniform_below(i)]);
  parallel_for(n_blocks, 1, [&](std::size_t k) {
    const std::size_t begin = order[k] * kRootAheadBlockRows;
    root_ahead_rows_final(ahead, begin, std::min(n, begin + kRootAheadBlockRows));
  });
  finish_root_ahead(ahead);
}

TEST(RootAhead, GivesTheChunkedBuildAndTheRowOrderTotalsOnAnyPool) {
  // Two whole chunks, a short last chunk, several chunks.
  for (const std::size_t n : {std::size_t{16384}, std::size_t{20000}, std::size_t{70000}}) {
    SCOPED_TRACE(std::to_string(n) + " rows");
    Fixture fx = mixed_fixture(n, 41, false);
    ensure_row_major_bins(fx.data);
    ASSERT_TRUE(root_ahead_fits(fx.data, n));
    const auto rows = split_test::all_rows(n);
    const auto features = iota_features(fx.data.n_features);
    double g = 0.0, h = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      g += fx.grad[r];
      h += fx.hess[r];
    }
    testing_util::for_each_thread_count([&](ThreadPool& pool) {
      RootAhead ahead;
      NodeHistogram built = fresh(fx.data, features);
      std::optional<NodeTotals> totals;
      pool.install([&] {
        start_root_ahead(ahead, fx.data, fx.grad, fx.hess, rows);
        feed_blocks(ahead, n, n);
        totals = take_root_ahead(ahead, fx.data, {fx.grad, fx.hess, rows}, true, built);
      });
      ASSERT_TRUE(totals.has_value());
      expect_bits(built, chunked_sums(fx.data, *built.layout, fx.grad, fx.hess, rows), "ahead");
      EXPECT_TRUE(
          same_bits(std::vector<double>{totals->grad, totals->hess}, std::vector<double>{g, h}));
      // Used up: a second take finds nothing.
      NodeHistogram again = fresh(fx.data, features);
      EXPECT_FALSE(take_root_ahead(ahead, fx.data, {fx.grad, fx.hess, rows}, true, again));
    });
  }
}

TEST(RootAhead, IsTakenOnlyByExactlyItsRoot) {
  const std::size_t n = 20000;
  Fixture fx = mixed_fixture(n, 43, false);
  ensure_row_major_bins(fx.data);
  const auto rows = split_test::all_rows(n);
  const std::vector<double> grad_copy = fx.grad;  // the same values in another vector
  const auto features = iota_features(fx.data.n_features);
  std::vector<uint64_t> fewer(features.begin(), features.end() - 1);
  struct Case {
    const char* name;
    std::span<const double> grad;
    bool rows_in_order;
    std::vector<uint64_t> layout;
    bool finished;
  };
  const Case cases[] = {
      {"its root", fx.grad, true, features, true},
      {"not finished", fx.grad, true, features, false},
      {"rows not in order", fx.grad, false, features, true},
      {"other gradient vectors", grad_copy, true, features, true},
      {"fewer features", fx.grad, true, fewer, true},
  };
  for (const Case& c : cases) {
    RootAhead ahead;
    start_root_ahead(ahead, fx.data, fx.grad, fx.hess, rows);
    if (c.finished) {
      feed_blocks(ahead, n, 5);
    } else {
      root_ahead_rows_final(ahead, 0, kRootAheadBlockRows);
      finish_root_ahead(ahead);
    }
    NodeHistogram out = fresh(fx.data, c.layout);
    const bool taken =
        take_root_ahead(ahead, fx.data, {c.grad, fx.hess, rows}, c.rows_in_order, out).has_value();
    EXPECT_EQ(taken, c.layout == features && c.finished && c.rows_in_order &&
                         c.grad.data() == fx.grad.data())
        << c.name;
  }
}

TEST(RootAhead, FitsOnlyWhereTheRootIsBuiltInRowChunks) {
  Fixture plain = mixed_fixture(20000, 47, false);
  ensure_row_major_bins(plain.data);
  EXPECT_TRUE(root_ahead_fits(plain.data, 20000));
  // Too few rows for the chunks.
  EXPECT_FALSE(root_ahead_fits(plain.data, kHistogramChunkMinRows - 1));
  // No row-major copy of the codes.
  Fixture no_copy = mixed_fixture(20000, 47, false);
  EXPECT_FALSE(root_ahead_fits(no_copy.data, 20000));
  // Missing values: the root is built feature by feature.
  Fixture missing = mixed_fixture(20000, 47, true);
  ensure_row_major_bins(missing.data);
  EXPECT_FALSE(root_ahead_fits(missing.data, 20000));
}

}  // namespace
}  // namespace orvane
