// The row-major path of build_node_histograms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"
#include "split/histogram/histogram.h"
#include "testing/histogram_test_util.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using histogram_test::chunked_sums;
using histogram_test::expect_bits;
using histogram_test::expect_near;
using histogram_test::Fixture;
using histogram_test::fresh;
using histogram_test::iota_features;
using histogram_test::mixed_fixture;
using histogram_test::naive_sums;
using histogram_test::Sums;
using split_test::Column;
using split_test::make_binned;

// The sums a build over the rows must give: rows in order below the chunk size, in the build's
// chunks from it.
Sums build_sums(const Fixture& fx, const NodeHistogram& h, const std::vector<uint32_t>& rows) {
  return rows.size() < kHistogramChunkMinRows
             ? naive_sums(fx.data, *h.layout, fx.grad, fx.hess, rows)
             : chunked_sums(fx.data, *h.layout, fx.grad, fx.hess, rows);
}

TEST(NodeHistogramBuild, RowMajorPathSerialBelowChunkSizeAndChunkedFromIt) {
  for (std::size_t n : {std::size_t{16383}, std::size_t{16384}, std::size_t{40000}}) {
    Fixture fx = mixed_fixture(n, 17, false);
    ensure_row_major_bins(fx.data);
    const auto features = iota_features(fx.data.n_features);
    Rng rng(18);
    const auto rows = split_test::all_rows(n);
    NodeHistogram h = fresh(fx.data, features);
    build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, /*sparse_blocks=*/false);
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
      testing_util::for_each_thread_count([&](ThreadPool& pool) {
        NodeHistogram h = fresh(fx.data, features);
        HistogramScratch scratch;
        scratch.shelf = &shelf;
        pool.install([&] {
          build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, scratch,
                                /*sparse_blocks=*/false);
        });
        EXPECT_TRUE(scratch.lists.empty());  // all back on the shelf
        expect_bits(h, build_sums(fx, h, rows), "row-major");
      });
    }
  }
}

TEST(NodeHistogramBuild, RowMajorPathReadsRunsOfConsecutiveRowsInListOrder) {
  // A node whose rows are one run of consecutive rows (as the root's are) is read without its
  // list; its sums must still be those of the list. Runs that start past row 0, on layouts with
  // and without two-bin slots (the register pass), straight, in slot groups and chunked, and a
  // list that is a run but for one row listed in place of another.
  struct Case {
    std::size_t first;
    std::size_t n_node;
    bool two_bin;
    bool break_run;
  };
  const Case cases[] = {{0, 700, true, false},    {37, 700, false, false}, {5, 9000, true, false},
                        {11, 9000, false, true},  {3, 30000, true, false}, {0, 30000, false, false},
                        {9000, 30000, true, true}};
  const std::size_t n = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.n_node));
    Fixture fx = mixed_fixture(n, 43, false);
    if (c.two_bin) {
      Rng col_rng(44);
      std::vector<Column> cols;
      for (int k = 0; k < 3; ++k)
        cols.push_back(split_test::random_column(col_rng, n, 2, false, 0.0));
      cols.push_back(split_test::random_column(col_rng, n, 15, false, 0.0));
      fx.data = make_binned(cols);
    }
    ensure_row_major_bins(fx.data);
    const auto features = iota_features(fx.data.n_features);
    std::vector<uint32_t> rows(c.n_node);
    for (std::size_t i = 0; i < c.n_node; ++i) rows[i] = static_cast<uint32_t>(c.first + i);
    if (c.break_run) rows[c.n_node / 3] = rows[c.n_node / 3 + 7];  // one row twice, one missing
    testing_util::for_each_thread_count([&](ThreadPool& pool) {
      NodeHistogram h = fresh(fx.data, features);
      pool.install([&] {
        build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, /*sparse_blocks=*/false);
      });
      expect_bits(h, build_sums(fx, h, rows), "run");
    });
  }
  // A run that reaches past the last row faults like any list.
  Fixture fx = mixed_fixture(5000, 45, false);
  ensure_row_major_bins(fx.data);
  NodeHistogram h = fresh(fx.data, iota_features(fx.data.n_features));
  for (const std::size_t n_node : {std::size_t{600}, std::size_t{3000}}) {
    std::vector<uint32_t> rows(n_node);
    for (std::size_t i = 0; i < n_node; ++i) rows[i] = static_cast<uint32_t>(5000 - n_node / 2 + i);
    EXPECT_THROW(
        build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, /*sparse_blocks=*/false),
        InternalFault);
  }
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
    build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, /*sparse_blocks=*/false);
    rows[n / 2] = static_cast<uint32_t>(n);
    EXPECT_THROW(
        build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, /*sparse_blocks=*/false),
        InternalFault);
    rows[n / 2] = static_cast<uint32_t>(n / 2);
    // A code beyond its slot, with its tops saying so or with no tops at all.
    const uint16_t width = static_cast<uint16_t>(h.layout->slot_width(1));
    fx.data.row_major_bins8[(n / 3) * fx.data.row_major_stride8 + 1] = static_cast<uint8_t>(width);
    fx.data.row_major_code_tops[1] = width;
    EXPECT_THROW(
        build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, /*sparse_blocks=*/false),
        InternalFault);
    fx.data.row_major_code_tops.clear();
    EXPECT_THROW(
        build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, /*sparse_blocks=*/false),
        InternalFault);
  }
}
// A matrix of n rows: `flags` two-bin columns (every third one categorical) among columns of the
// given bin counts, the flags after the first column; gradients follow the first column.
Fixture flags_among(std::size_t n, int flags, std::vector<uint64_t> widths, uint64_t seed) {
  Rng col_rng(seed);
  std::vector<Column> cols;
  for (std::size_t k = 0; k < widths.size(); ++k) {
    cols.push_back(split_test::random_column(col_rng, n, widths[k], k % 4 == 1, 0.0));
    for (int f = 0; k == 0 && f < flags; ++f) {
      cols.push_back(split_test::random_column(col_rng, n, 2, f % 3 == 0, 0.0));
    }
  }
  Fixture fx;
  fx.data = make_binned(cols);
  auto gh = split_test::random_gradients(col_rng, n, &cols[0]);
  fx.grad = std::move(gh.grad);
  fx.hess = std::move(gh.hess);
  ensure_row_major_bins(fx.data);
  ensure_row_major_entries(fx.data);
  return fx;
}

TEST(NodeHistogramBuild, RowMajorEntriesGiveTheSumsOfTheCodes) {
  // Histograms of every feature in order read each row's entries instead of its codes where the
  // matrix has them; any other layout reads the codes. Either gives the sums of the list: with
  // ten two-bin columns (eight summed in registers, two in lists) and with two among 17
  // columns, and on a matrix without entries, for a small node, one in slot groups and a chunked
  // one, as a run of rows and scattered, on any pool.
  struct Shape {
    int flags;
    std::vector<uint64_t> widths;
    bool entries;
  };
  const std::vector<Shape> shapes = {
      {10, {255, 37, 19, 3, 5, 100, 7}, true},
      {2, {255, 37, 19, 3, 5, 100, 7, 40, 12, 9, 200, 6, 11, 4, 30}, true},
      {0, {255, 19}, false}};
  struct Case {
    std::size_t n_node;
    bool run;
  };
  const Case cases[] = {{700, false}, {9000, true}, {9000, false}, {30000, true}, {30000, false}};
  const std::size_t n = 40000;
  for (const Shape& shape : shapes) {
    const Fixture fx = flags_among(n, shape.flags, shape.widths, 51);
    const RowMajorEntries& e = fx.data.row_major_entries;
    ASSERT_EQ(e.stride > 0, shape.entries);
    if (shape.entries) {
      EXPECT_EQ(e.n_register, std::min<uint64_t>(8, static_cast<uint64_t>(shape.flags)));
      EXPECT_EQ(e.n_list + e.n_register, fx.data.n_features);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(shape.flags) + " two-bin columns, " + std::to_string(c.n_node) +
                   (c.run ? " rows in a run" : " scattered rows"));
      std::vector<uint32_t> rows = split_test::all_rows(n);
      if (c.run) {
        rows.erase(rows.begin(), rows.begin() + 11);
      } else {
        Rng rng(52);
        rng.shuffle(std::span<uint32_t>(rows));
      }
      rows.resize(c.n_node);
      std::vector<uint64_t> reordered = iota_features(fx.data.n_features);
      std::swap(reordered[0], reordered[1]);
      for (const auto& features : {iota_features(fx.data.n_features), reordered}) {
        testing_util::for_each_thread_count([&](ThreadPool& pool) {
          NodeHistogram h = fresh(fx.data, features);
          pool.install([&] {
            build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, /*sparse_blocks=*/false);
          });
          expect_bits(h, build_sums(fx, h, rows), "entries");
        });
      }
    }
  }
}

TEST(NodeHistogramBuild, RowMajorEntriesOnlyWhereEveryCodeHasItsEntry) {
  // No entries for a matrix with missing values, with more bins than the first-level cache holds
  // pairs of (4,096), with rows of entries wider than rows of codes, without the row-major
  // codes, or once they are released (the columns changed); built once, kept while they stand.
  Fixture with_missing = mixed_fixture(5000, 53, true);
  ensure_row_major_bins(with_missing.data);
  ensure_row_major_entries(with_missing.data);
  EXPECT_EQ(with_missing.data.row_major_entries.stride, 0u);
  // Codes of two bytes (500 bins): 16 columns and 4,016 bins, then 17 and 4,516.
  EXPECT_GT(flags_among(3000, 8, std::vector<uint64_t>(8, 500), 55).data.row_major_entries.stride,
            0u);
  EXPECT_EQ(flags_among(3000, 8, std::vector<uint64_t>(9, 500), 55).data.row_major_entries.stride,
            0u);
  // Seventeen columns of one-byte codes (32 a row): one flag leaves 33 bytes of entries.
  EXPECT_EQ(flags_among(3000, 1, std::vector<uint64_t>(16, 30), 56).data.row_major_entries.stride,
            0u);
  Fixture fx = flags_among(5000, 4, {255, 37, 19, 3, 5, 100, 7, 40, 12, 9, 200, 6, 11}, 54);
  ASSERT_GT(fx.data.row_major_entries.stride, 0u);
  release_row_major_bins(fx.data);
  EXPECT_EQ(fx.data.row_major_entries.stride, 0u);
  ensure_row_major_entries(fx.data);
  EXPECT_EQ(fx.data.row_major_entries.stride, 0u);
  ensure_row_major_bins(fx.data);
  ensure_row_major_entries(fx.data);
  ASSERT_GT(fx.data.row_major_entries.stride, 0u);
  const uint16_t* kept = fx.data.row_major_entries.entries.data();
  ensure_row_major_entries(fx.data);
  EXPECT_EQ(fx.data.row_major_entries.entries.data(), kept);
  // Every row's entries name its codes' places, rows on cache-line bounds.
  const RowMajorEntries& e = fx.data.row_major_entries;
  const uint16_t* rows0 = e.entries.data() + e.first;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rows0) % 64, 0u);
  for (std::size_t r = 0; r < 5000; r += 97) {
    std::size_t list = 0;
    for (uint64_t f = 0; f < fx.data.n_features; ++f) {
      const uint16_t code = fx.data.bin_indices[f * 5000 + r];
      if (e.in_register[f] != 0) continue;
      EXPECT_EQ(rows0[r * e.stride + list], 2 * (e.slot_offsets[f] + code));
      ++list;
    }
  }
  release_row_major_bins(fx.data);
  EXPECT_TRUE(fx.data.row_major_entries.entries.empty());
}
}  // namespace
}  // namespace orvane
