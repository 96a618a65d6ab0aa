#include "split/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "platform/status.h"
#include "split_test_util.h"

namespace orvane {
namespace {

using split_test::Column;
using split_test::make_binned;
using split_test::same_bits;

// Sums per slot and bin in row-list order, and the missing sums likewise: the order every
// direct pass follows.
struct Sums {
  std::vector<double> grad, hess, missing_grad, missing_hess;
};

Sums naive_sums(const BinnedData& d, const HistogramLayout& layout, const std::vector<double>& g,
                const std::vector<double>& h, const std::vector<uint32_t>& rows) {
  Sums s;
  s.grad.assign(layout.total_bins(), 0.0);
  s.hess.assign(layout.total_bins(), 0.0);
  s.missing_grad.assign(layout.n_slots(), 0.0);
  s.missing_hess.assign(layout.n_slots(), 0.0);
  for (uint64_t slot = 0; slot < layout.n_slots(); ++slot) {
    const uint64_t f = layout.slot_features[slot];
    for (uint32_t r : rows) {
      const uint16_t code = d.bin_indices[f * d.n_rows + r];
      if (code == kMissingBin) {
        s.missing_grad[slot] += g[r];
        s.missing_hess[slot] += h[r];
      } else {
        s.grad[layout.slot_offsets[slot] + code] += g[r];
        s.hess[layout.slot_offsets[slot] + code] += h[r];
      }
    }
  }
  return s;
}

// The row-chunk order: each 8192-row chunk sums from zero, the chunks are added in order.
Sums chunked_sums(const BinnedData& d, const HistogramLayout& layout, const std::vector<double>& g,
                  const std::vector<double>& h, const std::vector<uint32_t>& rows) {
  Sums total = naive_sums(d, layout, g, h, {});
  for (std::size_t begin = 0; begin < rows.size(); begin += kHistogramChunkRows) {
    const std::size_t end = std::min(begin + kHistogramChunkRows, rows.size());
    const Sums part = naive_sums(d, layout, g, h,
                                 std::vector<uint32_t>(rows.begin() + begin, rows.begin() + end));
    for (std::size_t e = 0; e < total.grad.size(); ++e) {
      total.grad[e] += part.grad[e];
      total.hess[e] += part.hess[e];
    }
  }
  return total;
}

void expect_bits(const NodeHistogram& got, const Sums& want, const char* what) {
  EXPECT_TRUE(same_bits(got.grad, want.grad)) << what;
  EXPECT_TRUE(same_bits(got.hess, want.hess)) << what;
  EXPECT_TRUE(same_bits(got.missing_grad, want.missing_grad)) << what;
  EXPECT_TRUE(same_bits(got.missing_hess, want.missing_hess)) << what;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want,
                 const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-9 * (1.0 + std::fabs(want[i]))) << what << " entry " << i;
  }
}

void expect_near(const NodeHistogram& got, const Sums& want, const char* what) {
  expect_near(got.grad, want.grad, what);
  expect_near(got.hess, want.hess, what);
  expect_near(got.missing_grad, want.missing_grad, what);
  expect_near(got.missing_hess, want.missing_hess, what);
}

NodeHistogram fresh(const BinnedData& d, const std::vector<uint64_t>& features) {
  HistogramPool pool = make_histogram_pool(d, features);
  return histogram_pool_acquire(pool);
}

std::vector<uint64_t> iota_features(uint64_t n) {
  std::vector<uint64_t> f(n);
  std::iota(f.begin(), f.end(), 0);
  return f;
}

// Columns of every kind the build tells apart: numeric without missing values, a dense and a
// sparse numeric column with missing values, categorical columns with and without them.
struct Fixture {
  BinnedData data;
  std::vector<double> grad, hess;
};

Fixture mixed_fixture(std::size_t n, uint64_t seed, bool with_missing) {
  Rng rng(seed);
  std::vector<Column> cols;
  cols.push_back(split_test::random_column(rng, n, 40, false, 0.0));
  cols.push_back(split_test::random_column(rng, n, 7, true, 0.0));
  cols.push_back(split_test::random_column(rng, n, 255, false, 0.0, 3));
  if (with_missing) {
    cols.push_back(split_test::random_column(rng, n, 20, false, 0.2));  // dense
    cols.push_back(split_test::random_column(rng, n, 9, false, 0.9));   // sparse
    cols.push_back(split_test::random_column(rng, n, 12, true, 0.85));  // sparse categorical
  }
  Fixture fx;
  fx.data = make_binned(cols);
  auto gh = split_test::random_gradients(rng, n, &cols[0]);
  fx.grad = std::move(gh.grad);
  fx.hess = std::move(gh.hess);
  return fx;
}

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
  EXPECT_EQ(pool.layout->total_bins(), 60001u + 27u * 256u);
  EXPECT_EQ(h.grad.size(), 60001u + 27u * 256u);
  EXPECT_EQ(h.missing_grad.size(), 28u);
  EXPECT_EQ(pool.layout->slot_width(0), 60001u);
  EXPECT_EQ(pool.layout->slot_width(27), 256u);
  EXPECT_EQ(histogram_stride(d), 60001u);
  EXPECT_EQ(slot_grad(h, 5).size(), 256u);
}

TEST(HistogramLayout, MapsFeaturesToSlotsAndRefusesUnknownFeatures) {
  Rng rng(4);
  const BinnedData d = make_binned({split_test::random_column(rng, 10, 4, false, 0.0),
                                    split_test::random_column(rng, 10, 3, true, 0.0),
                                    split_test::random_column(rng, 10, 5, false, 0.0)});
  const std::vector<uint64_t> features = {2, 0};
  const auto layout = make_histogram_layout(d, features);
  EXPECT_EQ(layout->slot_of_feature, (std::vector<uint32_t>{1, kNoSlot, 0}));
  EXPECT_EQ(layout->slot_offsets, (std::vector<uint64_t>{0, 5, 9}));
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
  const double* storage = a.grad.data();
  histogram_pool_release(pool, std::move(a));
  ASSERT_EQ(pool.free.size(), 1u);
  NodeHistogram b = histogram_pool_acquire(pool);
  EXPECT_EQ(b.grad.data(), storage);  // recycled, contents stale until a build writes them
  EXPECT_EQ(b.grad[3], 7.0);
  EXPECT_TRUE(pool.free.empty());

  HistogramPool other = make_histogram_pool(d, one);
  histogram_pool_release(pool, histogram_pool_acquire(other));
  EXPECT_TRUE(pool.free.empty());  // another shape is freed, not kept

  // An equal layout built separately counts as the same shape.
  HistogramPool twin = make_histogram_pool(d, both);
  histogram_pool_release(pool, histogram_pool_acquire(twin));
  EXPECT_EQ(pool.free.size(), 1u);
}

TEST(NodeHistogramBuild, PerFeaturePathSumsInRowOrderForEveryRowList) {
  const Fixture fx = mixed_fixture(3000, 11, true);
  const auto features = iota_features(fx.data.n_features);
  Rng rng(12);
  struct Case {
    const char* name;
    std::vector<uint32_t> rows;
    bool marker;  // with the switch on, the sparse slots walk a marker of the node's rows
  };
  std::vector<Case> cases = {
      {"subset", split_test::some_rows(rng, 3000, 0.3), false},
      {"large subset", split_test::some_rows(rng, 3000, 0.7), true},
      {"tiny", split_test::some_rows(rng, 3000, 0.005), false},
      {"empty", {}, false},
  };
  // A row list as long as the matrix, starting at row 0 and ending at the last row, but with
  // repeats: it is neither the whole matrix nor something a marker can represent.
  std::vector<uint32_t> boot(3000);
  for (std::size_t i = 0; i < boot.size(); ++i) boot[i] = rng.uniform_below(3000);
  boot.front() = 0;
  boot.back() = 2999;
  cases.push_back({"bootstrap", boot, false});
  for (const Case& c : cases) {
    for (bool sparse_blocks : {false, true}) {
      NodeHistogram h = fresh(fx.data, features);
      build_node_histograms(fx.data, fx.grad, fx.hess, c.rows, h, sparse_blocks);
      const Sums want = naive_sums(fx.data, *h.layout, fx.grad, fx.hess, c.rows);
      if (!(sparse_blocks && c.marker)) {
        expect_bits(h, want, c.name);
        continue;
      }
      // The marker walk sums the sparse slots in ascending row order, the others in list order.
      std::vector<uint32_t> sorted = c.rows;
      std::sort(sorted.begin(), sorted.end());
      const Sums ascending = naive_sums(fx.data, *h.layout, fx.grad, fx.hess, sorted);
      const uint64_t sparse_begin = h.layout->slot_offsets[4];
      for (uint64_t e = 0; e < h.grad.size(); ++e) {
        const Sums& ref = e >= sparse_begin ? ascending : want;
        EXPECT_TRUE(same_bits(h.grad[e], ref.grad[e])) << c.name << " entry " << e;
        EXPECT_TRUE(same_bits(h.hess[e], ref.hess[e])) << c.name << " entry " << e;
      }
      expect_near(h, want, c.name);
    }
  }
}

TEST(NodeHistogramBuild, SparseWalkOverAllRowsDerivesMissingSumsFromTotals) {
  const Fixture fx = mixed_fixture(2000, 13, true);
  const auto features = iota_features(fx.data.n_features);
  const auto rows = split_test::all_rows(2000);
  NodeHistogram h = fresh(fx.data, features);
  build_node_histograms(fx.data, fx.grad, fx.hess, rows, h, /*sparse_blocks=*/false);
  const Sums want = naive_sums(fx.data, *h.layout, fx.grad, fx.hess, rows);
  // Bins are summed in row order either way; the sparse slots' missing sums are totals minus
  // present sums.
  EXPECT_TRUE(same_bits(h.grad, want.grad));
  EXPECT_TRUE(same_bits(h.hess, want.hess));
  expect_near(h.missing_grad, want.missing_grad, "missing grad");
  expect_near(h.missing_hess, want.missing_hess, "missing hess");
  double g = 0.0, hs = 0.0;
  for (std::size_t r = 0; r < 2000; ++r) {
    g += fx.grad[r];
    hs += fx.hess[r];
  }
  for (uint64_t slot : {4u, 5u}) {  // the two sparse columns
    double present_g = 0.0, present_h = 0.0;
    for (double v : slot_grad(h, slot)) present_g += v;
    for (double v : slot_hess(h, slot)) present_h += v;
    EXPECT_NEAR(h.missing_grad[slot], g - present_g, 1e-9);
    EXPECT_NEAR(h.missing_hess[slot], hs - present_h, 1e-9);
  }
}

TEST(NodeHistogramBuild, RowMajorPathSerialBelowChunkSizeAndChunkedFromIt) {
  for (std::size_t n : {std::size_t{16383}, std::size_t{16384}, std::size_t{40000}}) {
    Fixture fx = mixed_fixture(n, 17, false);
    ensure_row_major_bins(fx.data);
    const auto features = iota_features(fx.data.n_features);
    Rng rng(18);
    const auto rows = split_test::all_rows(n);
    NodeHistogram h = fresh(fx.data, features);
    build_node_histograms(fx.data, fx.grad, fx.hess, rows, h, /*sparse_blocks=*/false);
    const Sums serial = naive_sums(fx.data, *h.layout, fx.grad, fx.hess, rows);
    if (n < kHistogramChunkMinRows) {
      expect_bits(h, serial, "serial");
    } else {
      expect_bits(h, chunked_sums(fx.data, *h.layout, fx.grad, fx.hess, rows), "chunked");
      expect_near(h, serial, "chunked against serial");
    }
  }
}

TEST(NodeHistogramBuild, RowMajorPathKeepsItsOrderOnScrambledRowsAndAnyPool) {
  // Node rows as partitions leave them (a scrambled subset): a small node (straight into the
  // histogram), one below the chunk size (slot groups run in parallel), with a few chunks (chunks
  // split into slot groups) and with many, and on a layout that lists features out of order and one
  // twice.
  struct Case {
    std::size_t n_node;
    bool reorder_features;
  };
  const Case cases[] = {{500, true}, {12000, false}, {12000, true}, {20000, false}, {70000, true}};
  // Every build takes its chunk lists from one shelf, so each finds the stale lists of builds of
  // other sizes and layouts before it.
  ChunkListShelf shelf;
  for (const bool wide_codes : {false, true}) {
    for (const Case& c : cases) {
      Fixture fx = mixed_fixture(80000, 37, false);
      if (wide_codes) {
        // A feature of 400 bins: the codes need two bytes, so the one-byte form is not built.
        Rng col_rng(39);
        std::vector<Column> cols;
        cols.push_back(split_test::random_column(col_rng, 80000, 400, false, 0.0));
        cols.push_back(split_test::random_column(col_rng, 80000, 7, true, 0.0));
        cols.push_back(split_test::random_column(col_rng, 80000, 255, false, 0.0, 3));
        fx.data = make_binned(cols);
      }
      ensure_row_major_bins(fx.data);
      ASSERT_EQ(fx.data.row_major_bins8.empty(), wide_codes);
      std::vector<uint64_t> features = iota_features(fx.data.n_features);
      if (c.reorder_features) features = {2, 0, 1, 2};
      Rng rng(38);
      std::vector<uint32_t> rows = split_test::all_rows(80000);
      rng.shuffle(std::span<uint32_t>(rows));
      rows.resize(c.n_node);
      for (std::size_t threads : {1, 2, 8}) {
        auto pool = split_test::make_pool(threads);
        NodeHistogram h = fresh(fx.data, features);
        HistogramScratch scratch;
        scratch.shelf = &shelf;
        pool->install([&] {
          build_node_histograms(fx.data, fx.grad, fx.hess, rows, h, scratch,
                                /*sparse_blocks=*/false);
        });
        EXPECT_TRUE(scratch.lists.empty());  // all back on the shelf
        const Sums want = c.n_node < kHistogramChunkMinRows
                              ? naive_sums(fx.data, *h.layout, fx.grad, fx.hess, rows)
                              : chunked_sums(fx.data, *h.layout, fx.grad, fx.hess, rows);
        expect_bits(h, want, "row-major");
      }
    }
  }
}

TEST(NodeHistogramBuild, OneFeatureWithMissingValuesSendsTheBuildPerFeature) {
  Fixture fx = mixed_fixture(20000, 19, true);
  ensure_row_major_bins(fx.data);
  const auto features = iota_features(fx.data.n_features);
  Rng rng(20);
  const auto rows = split_test::some_rows(rng, 20000, 0.9);
  NodeHistogram h = fresh(fx.data, features);
  build_node_histograms(fx.data, fx.grad, fx.hess, rows, h, false);
  // Row order throughout (no chunks) and real missing sums.
  expect_bits(h, naive_sums(fx.data, *h.layout, fx.grad, fx.hess, rows), "per feature");
  EXPECT_NE(h.missing_grad[3], 0.0);
}

TEST(NodeHistogramBuild, EveryPathIsIdenticalOnOneTwoAndEightThreads) {
  struct Case {
    const char* name;
    bool with_missing;
    bool row_major;
    bool sparse_blocks;
    double fraction;
  };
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
    std::vector<NodeHistogram> results;
    for (std::size_t threads : {1, 2, 8}) {
      auto pool = split_test::make_pool(threads);
      NodeHistogram h = fresh(fx.data, features);
      pool->install(
          [&] { build_node_histograms(fx.data, fx.grad, fx.hess, rows, h, c.sparse_blocks); });
      results.push_back(std::move(h));
    }
    for (std::size_t i = 1; i < results.size(); ++i) {
      EXPECT_TRUE(same_bits(results[i].grad, results[0].grad)) << c.name;
      EXPECT_TRUE(same_bits(results[i].hess, results[0].hess)) << c.name;
      EXPECT_TRUE(same_bits(results[i].missing_grad, results[0].missing_grad)) << c.name;
      EXPECT_TRUE(same_bits(results[i].missing_hess, results[0].missing_hess)) << c.name;
    }
    expect_near(results[0], naive_sums(fx.data, *results[0].layout, fx.grad, fx.hess, rows),
                c.name);
  }
}

TEST(NodeHistogramBuild, SiblingBySubtractionMatchesTheSiblingBuiltDirectly) {
  for (bool row_major : {false, true}) {
    Fixture fx = mixed_fixture(30000, 29, !row_major);
    if (row_major) ensure_row_major_bins(fx.data);
    const auto features = iota_features(fx.data.n_features);
    HistogramPool pool = make_histogram_pool(fx.data, features);
    std::vector<uint32_t> left, right;
    for (uint32_t r = 0; r < 30000; ++r) (fx.data.bin_indices[r] < 13 ? left : right).push_back(r);
    const auto parent_rows = split_test::all_rows(30000);
    NodeHistogram parent = histogram_pool_acquire(pool);
    NodeHistogram child = histogram_pool_acquire(pool);
    NodeHistogram derived = histogram_pool_acquire(pool);
    NodeHistogram direct = histogram_pool_acquire(pool);
    build_node_histograms(fx.data, fx.grad, fx.hess, parent_rows, parent, /*sparse_blocks=*/false);
    build_node_histograms(fx.data, fx.grad, fx.hess, left, child, /*sparse_blocks=*/false);
    subtract_histograms(parent, child, derived);
    build_node_histograms(fx.data, fx.grad, fx.hess, right, direct, /*sparse_blocks=*/false);
    expect_near(derived.grad, direct.grad, "grad");
    expect_near(derived.hess, direct.hess, "hess");
    expect_near(derived.missing_grad, direct.missing_grad, "missing grad");
    expect_near(derived.missing_hess, direct.missing_hess, "missing hess");
  }
}

TEST(NodeHistogramBuild, FaultsInsteadOfWritingOutOfBounds) {
  Rng rng(31);
  Column c = split_test::random_column(rng, 50, 5, false, 0.0);
  BinnedData d = make_binned({c});
  const std::vector<uint64_t> features = {0};
  std::vector<double> g(50, 1.0), h(50, 1.0);
  NodeHistogram hist = fresh(d, features);
  const std::vector<uint32_t> beyond = {3, 50};
  EXPECT_THROW(build_node_histograms(d, g, h, beyond, hist, /*sparse_blocks=*/false),
               InternalFault);
  std::vector<double> short_g(10, 1.0);
  EXPECT_THROW(
      build_node_histograms(d, short_g, h, split_test::all_rows(50), hist, /*sparse_blocks=*/false),
      InternalFault);
  // A code the feature's bin count does not cover (a corrupted matrix).
  d.bin_indices[7] = 5;
  EXPECT_THROW(
      build_node_histograms(d, g, h, split_test::all_rows(50), hist, /*sparse_blocks=*/false),
      InternalFault);
  d.bin_indices[7] = 0;
  NodeHistogram small = fresh(d, {});
  EXPECT_THROW(subtract_histograms(hist, small, small), InternalFault);
}

TEST(NodeHistogramBuild, RowMajorPathFaultsOnRowsOrCodesBeyondTheirLists) {
  // The row-major pass checks rows once per call and codes only where the recorded code tops do
  // not prove they fit: a small node, one below the chunk size and a chunked one.
  for (const std::size_t n : {std::size_t{600}, std::size_t{5000}, std::size_t{20000}}) {
    SCOPED_TRACE(n);
    Fixture fx = mixed_fixture(n, 41, false);
    ensure_row_major_bins(fx.data);
    ASSERT_TRUE(has_row_major_bins8(fx.data));
    ASSERT_EQ(fx.data.row_major_code_tops.size(), fx.data.n_features);
    for (uint64_t f = 0; f < fx.data.n_features; ++f) {
      const uint16_t* column = fx.data.bin_indices.data() + f * n;
      EXPECT_EQ(fx.data.row_major_code_tops[f], *std::max_element(column, column + n));
    }
    const auto features = iota_features(fx.data.n_features);
    NodeHistogram h = fresh(fx.data, features);
    std::vector<uint32_t> rows = split_test::all_rows(n);
    build_node_histograms(fx.data, fx.grad, fx.hess, rows, h, /*sparse_blocks=*/false);
    rows[n / 2] = static_cast<uint32_t>(n);
    EXPECT_THROW(build_node_histograms(fx.data, fx.grad, fx.hess, rows, h, /*sparse_blocks=*/false),
                 InternalFault);
    rows[n / 2] = static_cast<uint32_t>(n / 2);
    // A code beyond its slot, with its tops saying so or with no tops at all.
    const uint16_t width = static_cast<uint16_t>(h.layout->slot_width(1));
    fx.data.row_major_bins8[(n / 3) * fx.data.row_major_stride8 + 1] = static_cast<uint8_t>(width);
    fx.data.row_major_code_tops[1] = width;
    EXPECT_THROW(build_node_histograms(fx.data, fx.grad, fx.hess, rows, h, /*sparse_blocks=*/false),
                 InternalFault);
    fx.data.row_major_code_tops.clear();
    EXPECT_THROW(build_node_histograms(fx.data, fx.grad, fx.hess, rows, h, /*sparse_blocks=*/false),
                 InternalFault);
  }
}

TEST(HistogramKernels, TheExtendedKernelRoutesMissingRowsToItsAccumulators) {
  const std::vector<uint16_t> codes = {0, kMissingBin, 2, 2, kMissingBin};
  const std::vector<double> g = {1, 2, 3, 4, 5};
  const std::vector<double> h = {0.5, 0.5, 1, 1, 2};
  const std::vector<uint32_t> rows = {4, 2, 1, 3};
  std::vector<double> hg(3, 0.0), hh(3, 0.0);
  double mg = 10.0, mh = 1.0;  // read on entry, written back on exit
  accumulate_histogram_kernel_ext(codes, g, h, rows, hg, hh, mg, mh);
  EXPECT_EQ(hg, (std::vector<double>{0, 0, 7}));
  EXPECT_EQ(hh, (std::vector<double>{0, 0, 2}));
  EXPECT_EQ(mg, 17.0);
  EXPECT_EQ(mh, 3.5);
  std::vector<GradHess> pairs;
  gather_grad_hess(g, h, rows, pairs);
  std::vector<double> pg(3, 0.0), ph(3, 0.0);
  double pmg = 10.0, pmh = 1.0;
  accumulate_pairs_kernel_ext(codes, rows, pairs, pg, ph, pmg, pmh);
  EXPECT_EQ(pg, hg);
  EXPECT_EQ(ph, hh);
  EXPECT_EQ(pmg, mg);
  // The plain kernel must never see a missing code.
  std::vector<double> qg(3, 0.0), qh(3, 0.0);
  EXPECT_THROW(accumulate_histogram_kernel(codes, g, h, rows, qg, qh), InternalFault);
}

}  // namespace
}  // namespace orvane
