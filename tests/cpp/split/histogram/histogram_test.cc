/*
 * Checks how node histograms are laid out, pooled, built and subtracted. The tests bin random
 * columns, derive a layout with a slot for each requested feature, take a histogram of that shape
 * and fill it from gradients, hessians and a row list. Results are held against plain sums, bit
 * for bit where the build must add in list order and within a tolerance where chunking, a sparse
 * walk or subtraction rounds differently. Which path a build takes depends on missing values, the
 * row count, the sparse_blocks switch and whether ensure_row_major_bins ran beforehand.
 */
#include "split/histogram/histogram.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/status.h"
#include "testing/histogram_test_util.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using histogram_test::expect_bits;
using histogram_test::expect_near;
using histogram_test::Fixture;
using histogram_test::fresh;
using histogram_test::iota_features;
using histogram_test::mixed_fixture;
using histogram_test::naive_sums;
using split_test::Column;
using split_test::make_binned;
using split_test::same_bits;

TEST(HistogramLayout, SlotsAreAsWideAsTheirOwnFeature) {
  // One categorical column with 60,000 levels beside 27 numeric ones of 256 bins: the histogram
  // holds their sum, not 28 slots of the widest width.
  Rng rng(3);
  std::vector<Column> cols;
  cols.push_back(split_test::random_column(rng, 64, 60001, true, 0.0));
  for (int i = 0; i < 27; ++i) cols.push_back(split_test::random_column(rng, 64, 256, false, 0.0));
  const BinnedData d = make_binned(cols);
  const auto features = iota_features(28);
  HistogramPool pool = make_histogram_pool(d, features);
  const NodeHistogram h = histogram_pool_acquire(pool);
  // 60,001 + 27 * 256 = 66,913 entries, against 28 * 60,001 = 1,680,028 if each slot had the
  // widest width.
  EXPECT_EQ(pool.layout->total_bins(), 60001u + 27u * 256u);
  EXPECT_EQ(h.grad.size(), 60001u + 27u * 256u);
  // Missing sums sit outside the bins, one entry per slot, so they do not add to total_bins.
  EXPECT_EQ(h.missing_grad.size(), 28u);
  EXPECT_EQ(pool.layout->slot_width(0), 60001u);
  EXPECT_EQ(pool.layout->slot_width(27), 256u);
  // The stride is still the widest feature's bin count, so it must not be used to find a slot's
  // start in this layout.
  EXPECT_EQ(histogram_stride(d), 60001u);
  EXPECT_EQ(slot_grad(h, 5).size(), 256u);
}

TEST(HistogramLayout, MapsFeaturesToSlotsAndRefusesUnknownFeatures) {
  Rng rng(4);
  const BinnedData d = make_binned({split_test::random_column(rng, 10, 4, false, 0.0),
                                    split_test::random_column(rng, 10, 3, true, 0.0),
                                    split_test::random_column(rng, 10, 5, false, 0.0)});
  // The order of this list sets the slots: feature 2 with 5 bins takes slot 0 and feature 0 with 4
  // bins takes slot 1. The offsets are therefore 0, 5 and 9, the last being the total, and feature
  // 1, which is not listed, maps to kNoSlot.
  const std::vector<uint64_t> features = {2, 0};
  const auto layout = make_histogram_layout(d, features);
  EXPECT_EQ(layout->slot_of_feature, (std::vector<uint32_t>{1, kNoSlot, 0}));
  EXPECT_EQ(layout->slot_offsets, (std::vector<uint64_t>{0, 5, 9}));
  // The matrix has features 0 to 2, so 3 is the first index out of range.
  const std::vector<uint64_t> beyond = {3};
  EXPECT_THROW(make_histogram_layout(d, beyond), InternalFault);
}

TEST(HistogramPool, AcquireReusesAndReleaseDropsOtherShapes) {
  Rng rng(5);
  const BinnedData d = make_binned({split_test::random_column(rng, 10, 4, false, 0.0),
                                    split_test::random_column(rng, 10, 6, false, 0.0)});
  const std::vector<uint64_t> both = {0, 1};
  const std::vector<uint64_t> one = {1};
  HistogramPool pool = make_histogram_pool(d, both);
  NodeHistogram a = histogram_pool_acquire(pool);
  EXPECT_EQ(a.grad, std::vector<double>(10, 0.0));  // an empty pool gives zeros
  a.grad[3] = 7.0;
  // Moving a vector hands over its buffer, so this address still identifies the storage after the
  // release and shows whether the next acquire reuses it.
  const double* storage = a.grad.data();
  histogram_pool_release(pool, std::move(a));
  ASSERT_EQ(pool.free.size(), 1u);
  NodeHistogram b = histogram_pool_acquire(pool);
  EXPECT_EQ(b.grad.data(), storage);  // recycled, contents stale until a build writes them
  EXPECT_EQ(b.grad[3], 7.0);
  EXPECT_TRUE(pool.free.empty());

  HistogramPool other = make_histogram_pool(d, one);
  // The free list is empty at this point because b is still held, so its size afterwards shows
  // what this release alone did. The histogram offered has 6 entries where the pool's shape has
  // 10.
  histogram_pool_release(pool, histogram_pool_acquire(other));
  EXPECT_TRUE(pool.free.empty());  // another shape is freed, not kept

  // An equal layout built separately counts as the same shape.
  HistogramPool twin = make_histogram_pool(d, both);
  histogram_pool_release(pool, histogram_pool_acquire(twin));
  EXPECT_EQ(pool.free.size(), 1u);
}

TEST(NodeHistogramBuild, OneFeatureWithMissingValuesSendsTheBuildPerFeature) {
  Fixture fx = mixed_fixture(20000, 19, true);
  // With the copy present and about 18,000 rows, the node is large enough for row chunks; the
  // missing values are what keeps the build off that path.
  ensure_row_major_bins(fx.data);
  const auto features = iota_features(fx.data.n_features);
  Rng rng(20);
  const auto rows = split_test::some_rows(rng, 20000, 0.9);
  NodeHistogram h = fresh(fx.data, features);
  build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, /*sparse_blocks=*/false);
  // Row order throughout (no chunks) and real missing sums.
  expect_bits(h, naive_sums(fx.data, *h.layout, fx.grad, fx.hess, rows), "per feature");
  // A sum other than zero shows that the comparison above did not merely match zeros with zeros.
  EXPECT_NE(h.missing_grad[3], 0.0);
}

// Below 4,096 rows a layout with missing values may read the row-major copy, which must give
// the bits of the per-feature pass (every bin and missing sum in list order), also for a list in
// scrambled order; a layout where some feature could take the sparse walk stays per feature.
TEST(NodeHistogramBuild, RowMajorCopyGivesThePerFeatureBitsWithMissingValues) {
  struct Case {
    const char* name;
    bool sparse_column;
    std::size_t n_node;
  };
  // The sizes 4,095 and 4,096 sit on either side of the cut. At 16,384 rows a layout without
  // missing values would be summed in chunks, yet here the plain list order is still expected.
  const Case cases[] = {
      {"dense missing, small node", false, 900},
      {"dense missing, just below the cut", false, 4095},
      {"dense missing, at the cut", false, 4096},
      {"dense missing, chunked size", false, 16384},
      {"with a sparse column", true, 5000},
  };
  for (const Case& c : cases) {
    Rng rng(31);
    const std::size_t n = 40000;
    std::vector<Column> cols;
    cols.push_back(split_test::random_column(rng, n, 3, false, 0.05));
    cols.push_back(split_test::random_column(rng, n, 255, false, 0.05));
    cols.push_back(split_test::random_column(rng, n, 6, true, 0.1));
    cols.push_back(split_test::random_column(rng, n, 40, false, 0.0));
    // About nine rows in ten are missing here, which makes this the column that could take the
    // sparse walk.
    if (c.sparse_column) cols.push_back(split_test::random_column(rng, n, 9, false, 0.9));
    Fixture plain;
    plain.data = make_binned(cols);
    auto gh = split_test::random_gradients(rng, n, &cols[0]);
    plain.grad = std::move(gh.grad);
    plain.hess = std::move(gh.hess);
    // The fixture is copied before the row-major form is added, so plain keeps none and its build
    // has to go feature by feature over the same data.
    Fixture with_copy = plain;
    ensure_row_major_bins(with_copy.data);
    std::vector<uint32_t> rows = split_test::all_rows(n);
    // Swapping each position with one at or before it only permutes the rows, so the list holds no
    // repeats and the cut below leaves a scrambled subset.
    for (std::size_t i = n - 1; i > 0; --i) {
      std::swap(rows[i], rows[rng.next_u64() % (i + 1)]);
    }
    rows.resize(c.n_node);
    const auto features = iota_features(plain.data.n_features);
    NodeHistogram per_feature = fresh(plain.data, features);
    build_node_histograms(plain.data, {plain.grad, plain.hess, rows}, per_feature, false);
    const auto want = naive_sums(plain.data, *per_feature.layout, plain.grad, plain.hess, rows);
    expect_bits(per_feature, want, c.name);
    // Larger nodes fill groups of slots on the pool.
    testing_util::for_each_thread_count([&](ThreadPool& pool) {
      NodeHistogram row_major = fresh(with_copy.data, features);
      pool.install([&] {
        build_node_histograms(with_copy.data, {with_copy.grad, with_copy.hess, rows}, row_major,
                              false);
      });
      expect_bits(row_major, want, c.name);
      // Column 0 misses about 5% of its rows, some 45 in the 900-row node, so its missing sum must
      // not stay at zero.
      EXPECT_NE(row_major.missing_grad[0], 0.0) << c.name;
    });
  }
}

// Slots of one to a few levels, where most rows add to the same entry, beside wider ones:
// signed zeros, tiny and huge values and rows listed twice must give the bits of the plain sums
// in list order, on the contiguous and the gathered pass.
TEST(NodeHistogramBuild, FewLevelSlotsGiveThePlainSumsBitForBit) {
  const std::size_t n = 20000;
  Rng rng(41);
  std::vector<Column> cols;
  for (uint64_t levels : {1, 2, 3, 7, 8, 40}) {
    cols.push_back(split_test::random_column(rng, n, levels, levels == 3, 0.1));
  }
  Fixture fx;
  fx.data = make_binned(cols);
  // These values expose a changed order of addition: 1e300 - 1e300 + 1.0 gives 1.0, but 1.0 +
  // 1e300 - 1e300 gives 0.0. A bin that starts from its first value instead of zero could end as
  // -0.0 where 0.0 + -0.0 gives 0.0. Even 20,000 additions of 1e300 reach only 2e304, so no sum
  // overflows to infinity.
  const double values[] = {-0.0, 0.0, 1e-300, -1e-300, 1e300, -1e300, 1.0, -1.0, 0.5, -0.25};
  fx.grad.resize(n);
  fx.hess.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    fx.grad[r] = values[rng.uniform_below(10)];
    fx.hess[r] = values[rng.uniform_below(10)];
  }
  const auto features = iota_features(fx.data.n_features);
  std::vector<uint32_t> twice = split_test::some_rows(rng, n, 0.5);
  twice.insert(twice.end(), twice.begin(), twice.begin() + 1000);
  // The braced list holds copies of both vectors for the whole loop, so the reference stays valid.
  for (const std::vector<uint32_t>& rows : {split_test::all_rows(n), twice}) {
    NodeHistogram h = fresh(fx.data, features);
    build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, false);
    expect_bits(h, naive_sums(fx.data, *h.layout, fx.grad, fx.hess, rows), "few levels");
  }
}

TEST(NodeHistogramBuild, EveryPathIsIdenticalOnOneTwoAndEightThreads) {
  struct Case {
    const char* name;
    bool with_missing;
    bool row_major;
    bool sparse_blocks;
    double fraction;
  };
  // Each row sets the switches that lead to one path: the chunks need the row-major copy and no
  // missing values, and the marker needs sparse_blocks with a large subset.
  const Case cases[] = {
      {"row-major chunks", false, true, false, 1.0},
      {"per feature all rows", true, false, false, 1.0},
      {"per feature subset", true, false, false, 0.7},
      {"per feature marker", true, false, true, 0.7},
  };
  for (const Case& c : cases) {
    Fixture fx = mixed_fixture(50000, 23, c.with_missing);
    if (c.row_major) ensure_row_major_bins(fx.data);
    const auto features = iota_features(fx.data.n_features);
    Rng rng(24);
    const auto rows = c.fraction < 1.0 ? split_test::some_rows(rng, 50000, c.fraction)
                                       : split_test::all_rows(50000);
    const NodeHistogram first = testing_util::expect_same_on_thread_counts(
        [&](ThreadPool& pool) {
          // A new histogram for each thread count keeps one run from passing on sums left by
          // another.
          NodeHistogram h = fresh(fx.data, features);
          pool.install([&] {
            build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, c.sparse_blocks);
          });
          return h;
        },
        [&](const NodeHistogram& first, const NodeHistogram& other) {
          // Floating-point addition is not associative, so equal bits require that the split of
          // the work and the order of merging do not depend on the number of threads.
          EXPECT_TRUE(same_bits(other.grad, first.grad)) << c.name;
          EXPECT_TRUE(same_bits(other.hess, first.hess)) << c.name;
          EXPECT_TRUE(same_bits(other.missing_grad, first.missing_grad)) << c.name;
          EXPECT_TRUE(same_bits(other.missing_hess, first.missing_hess)) << c.name;
        });
    // Only closeness is asked for here, since chunk sums, missing sums taken from totals and the
    // marker's ascending order can round differently from plain list order.
    expect_near(first, naive_sums(fx.data, *first.layout, fx.grad, fx.hess, rows), c.name);
  }
}

TEST(NodeHistogramBuild, SiblingBySubtractionMatchesTheSiblingBuiltDirectly) {
  for (bool row_major : {false, true}) {
    // The flag also decides the missing values: the row-major round has none, while the other
    // round has some and is built per feature.
    Fixture fx = mixed_fixture(30000, 29, !row_major);
    if (row_major) ensure_row_major_bins(fx.data);
    const auto features = iota_features(fx.data.n_features);
    HistogramPool pool = make_histogram_pool(fx.data, features);
    std::vector<uint32_t> left, right;
    // The codes are stored column by column, so the first 30,000 entries belong to feature 0 and
    // entry r is its code for row r. Each row goes to exactly one side, which the subtraction
    // relies on.
    for (uint32_t r = 0; r < 30000; ++r) (fx.data.bin_indices[r] < 13 ? left : right).push_back(r);
    const auto parent_rows = split_test::all_rows(30000);
    NodeHistogram parent = histogram_pool_acquire(pool);
    NodeHistogram child = histogram_pool_acquire(pool);
    NodeHistogram derived = histogram_pool_acquire(pool);
    NodeHistogram direct = histogram_pool_acquire(pool);
    build_node_histograms(fx.data, {fx.grad, fx.hess, parent_rows}, parent,
                          /*sparse_blocks=*/false);
    build_node_histograms(fx.data, {fx.grad, fx.hess, left}, child, /*sparse_blocks=*/false);
    // Parent minus child leaves the right side's sums, provided that all three histograms share
    // one layout, as they do coming from one pool.
    subtract_histograms(parent, child, derived);
    build_node_histograms(fx.data, {fx.grad, fx.hess, right}, direct, /*sparse_blocks=*/false);
    // Bits may differ because subtraction does not undo the rounding of the parent's sum: 0.1 +
    // 0.2 - 0.1 gives 0.20000000000000004, not 0.2.
    expect_near(derived.grad, direct.grad, "grad");
    expect_near(derived.hess, direct.hess, "hess");
    expect_near(derived.missing_grad, direct.missing_grad, "missing grad");
    expect_near(derived.missing_hess, direct.missing_hess, "missing hess");
  }
}

TEST(NodeHistogramBuild, FaultsInsteadOfWritingOutOfBounds) {
  Rng rng(31);
  // With 50 rows and 5 bins, valid rows are 0 to 49 and valid codes 0 to 4; the cases below step
  // just past these limits.
  Column c = split_test::random_column(rng, 50, 5, false, 0.0);
  BinnedData d = make_binned({c});
  const std::vector<uint64_t> features = {0};
  std::vector<double> g(50, 1.0), h(50, 1.0);
  NodeHistogram hist = fresh(d, features);
  // Row 3 is valid and row 50 is one past the end, so checking only the first row would not be
  // enough.
  const std::vector<uint32_t> beyond = {3, 50};
  EXPECT_THROW(build_node_histograms(d, {g, h, beyond}, hist, /*sparse_blocks=*/false),
               InternalFault);
  std::vector<double> short_g(10, 1.0);
  EXPECT_THROW(build_node_histograms(d, {short_g, h, split_test::all_rows(50)}, hist,
                                     /*sparse_blocks=*/false),
               InternalFault);
  // A code the feature's bin count does not cover (a corrupted matrix).
  d.bin_indices[7] = 5;
  EXPECT_THROW(
      build_node_histograms(d, {g, h, split_test::all_rows(50)}, hist, /*sparse_blocks=*/false),
      InternalFault);
  d.bin_indices[7] = 0;
  // An empty feature list gives a layout without slots, whose shape cannot match the one-slot
  // histogram it is subtracted from.
  NodeHistogram small = fresh(d, {});
  EXPECT_THROW(subtract_histograms(hist, small, small), InternalFault);
}
}  // namespace
}  // namespace orvane
