// The per-feature path of build_node_histograms, with its sparse walks, and the single-slot
// kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/status.h"
#include "split/histogram/histogram.h"
#include "split/kinds/node_search.h"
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
using histogram_test::Sums;
using split_test::same_bits;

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
      build_node_histograms(fx.data, {fx.grad, fx.hess, c.rows}, h, sparse_blocks);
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

// A root's build may add up the node totals on its way through the rows: the histogram must be
// the plain build's and the totals those of the row-order sum, bit for bit, whichever thread
// count and however the slots are grouped.
TEST(NodeHistogramBuild, PerFeaturePathSumsNarrowSlotsInRowOrder) {
  // Slots of at most four entries (bins and missing sum) keep their sums in registers: a
  // constant column, 0/1 columns with and without missing codes, three bins with missing ones
  // (four entries) and four bins with missing ones (five: in the lists), beside a wide column,
  // on every row in order (beside the totals), on a subset and on a scrambled one. Some rows
  // carry -0.0 gradients, and some bins get nothing but them. Few codes are missing, so that no
  // slot takes the sparse walk.
  const std::size_t n = 9000;
  Rng rng(51);
  std::vector<split_test::Column> cols;
  cols.push_back(split_test::random_column(rng, n, 1, false, 0.0));
  cols.push_back(split_test::random_column(rng, n, 2, false, 0.0));
  cols.push_back(split_test::random_column(rng, n, 2, false, 0.2));
  cols.push_back(split_test::random_column(rng, n, 3, true, 0.15));
  cols.push_back(split_test::random_column(rng, n, 4, false, 0.1));
  cols.push_back(split_test::random_column(rng, n, 40, false, 0.1));
  Fixture fx;
  fx.data = split_test::make_binned(cols);
  auto gh = split_test::random_gradients(rng, n, &cols[1]);
  fx.grad = std::move(gh.grad);
  fx.hess = std::move(gh.hess);
  for (std::size_t i = 0; i < n; i += 7) fx.grad[i] = -0.0;
  // Bin 1 of the 0/1 column without missing codes: -0.0 gradients only.
  for (std::size_t i = 0; i < n; ++i) {
    if (fx.data.bin_indices[n + i] == 1) fx.grad[i] = -0.0;
  }
  const auto features = iota_features(fx.data.n_features);
  std::vector<uint32_t> scrambled = split_test::some_rows(rng, n, 0.5);
  rng.shuffle(std::span<uint32_t>(scrambled));
  const std::vector<std::vector<uint32_t>> lists = {split_test::all_rows(n),
                                                    split_test::some_rows(rng, n, 0.3), scrambled};
  for (const std::vector<uint32_t>& rows : lists) {
    SCOPED_TRACE(rows.size());
    const Sums want = naive_sums(fx.data, *fresh(fx.data, features).layout, fx.grad, fx.hess, rows);
    const auto [want_grad, want_hess] = sum_grad_hess_over_rows(fx.grad, fx.hess, rows);
    testing_util::for_each_thread_count([&](ThreadPool& pool) {
      NodeHistogram h = fresh(fx.data, features);
      HistogramScratch scratch;
      const NodeTotals totals = pool.install([&] {
        return build_node_histograms_and_totals(fx.data, {fx.grad, fx.hess, rows}, h, scratch,
                                                false);
      });
      expect_bits(h, want, "narrow slots");
      EXPECT_TRUE(same_bits(totals.grad, want_grad));
      EXPECT_TRUE(same_bits(totals.hess, want_hess));
    });
  }
}

TEST(NodeHistogramBuild, TotalsBesideThePerFeatureBuildAreTheRowOrderSums) {
  Rng rng(31);
  // Features with missing values but too many rows present for the sparse walk: no pass sums
  // the node totals unless asked to.
  std::vector<split_test::Column> dense;
  for (uint64_t bins : {40, 3, 255, 17, 2}) {
    dense.push_back(split_test::random_column(rng, 12000, bins, bins == 17, 0.1));
  }
  Fixture with_missing;
  with_missing.data = split_test::make_binned(dense);
  auto gh = split_test::random_gradients(rng, 12000, &dense[0]);
  with_missing.grad = std::move(gh.grad);
  with_missing.hess = std::move(gh.hess);
  const Fixture with_sparse = mixed_fixture(12000, 32, true);
  struct Case {
    const char* name;
    const Fixture* fx;
    std::vector<uint32_t> rows;
    std::vector<uint64_t> features;
  };
  const std::vector<Case> cases = {
      {"every row", &with_missing, split_test::all_rows(12000), iota_features(5)},
      {"some rows", &with_missing, split_test::some_rows(rng, 12000, 0.6), iota_features(5)},
      {"few rows, one slot", &with_missing, split_test::some_rows(rng, 12000, 0.01), {2}},
      {"no slot", &with_missing, split_test::all_rows(12000), {}},
      {"sparse slots, every row", &with_sparse, split_test::all_rows(12000), iota_features(6)},
      {"sparse slots, some rows", &with_sparse, split_test::some_rows(rng, 12000, 0.4),
       iota_features(6)},
  };
  for (const Case& c : cases) {
    const Fixture& fx = *c.fx;
    const RowGradients node{fx.grad, fx.hess, c.rows};
    NodeHistogram plain = fresh(fx.data, c.features);
    ASSERT_TRUE(histogram_build_sums_rows(fx.data, *plain.layout, c.rows.size())) << c.name;
    build_node_histograms(fx.data, node, plain, false);
    const auto [want_grad, want_hess] = sum_grad_hess_over_rows(fx.grad, fx.hess, c.rows);
    testing_util::for_each_thread_count([&](ThreadPool& pool) {
      NodeHistogram h = fresh(fx.data, c.features);
      HistogramScratch scratch;
      const NodeTotals totals = pool.install(
          [&] { return build_node_histograms_and_totals(fx.data, node, h, scratch, false); });
      EXPECT_TRUE(same_bits(totals.grad, want_grad)) << c.name;
      EXPECT_TRUE(same_bits(totals.hess, want_hess)) << c.name;
      EXPECT_EQ(h.grad, plain.grad) << c.name;
      EXPECT_EQ(h.hess, plain.hess) << c.name;
      EXPECT_EQ(h.missing_grad, plain.missing_grad) << c.name;
      EXPECT_EQ(h.missing_hess, plain.missing_hess) << c.name;
    });
  }
  // Data whose row-major path takes the node sums its own way is refused.
  Fixture complete = mixed_fixture(3000, 33, false);
  ensure_row_major_bins(complete.data);
  NodeHistogram h = fresh(complete.data, iota_features(complete.data.n_features));
  const auto rows = split_test::all_rows(3000);
  EXPECT_FALSE(histogram_build_sums_rows(complete.data, *h.layout, rows.size()));
  HistogramScratch scratch;
  EXPECT_THROW(build_node_histograms_and_totals(complete.data, {complete.grad, complete.hess, rows},
                                                h, scratch, false),
               InternalFault);
}

TEST(NodeHistogramBuild, SparseWalkOverAllRowsDerivesMissingSumsFromTotals) {
  // The totals are added up by the first slot group with a direct slot (or apart, when every
  // slot walks), on any pool: each sparse slot's missing sums are exactly the row-order totals
  // minus its present rows' row-order sums, and totals asked for are the row-order totals.
  // Features 4 and 5 are the sparse columns; 16,000 rows give a layout of six slots up to five
  // slot groups, so that the groups in front may hold only walks.
  struct Case {
    const char* name;
    std::size_t n_rows;
    std::vector<uint64_t> features;
  };
  const std::vector<Case> cases = {
      {"every feature, one group", 2000, iota_features(6)},
      {"every feature, groups", 16000, iota_features(6)},
      {"walks first", 16000, {4, 5, 3, 0, 1, 2}},
      {"only walks", 16000, {4, 5}},
  };
  for (const Case& c : cases) {
    const Fixture fx = mixed_fixture(c.n_rows, 13, true);
    const auto rows = split_test::all_rows(c.n_rows);
    double g = 0.0, hs = 0.0;
    for (std::size_t r = 0; r < c.n_rows; ++r) {
      g += fx.grad[r];
      hs += fx.hess[r];
    }
    testing_util::for_each_thread_count([&](ThreadPool& pool) {
      for (bool ask_totals : {false, true}) {
        NodeHistogram h = fresh(fx.data, c.features);
        NodeTotals totals;
        HistogramScratch scratch;
        pool.install([&] {
          if (ask_totals) {
            totals = build_node_histograms_and_totals(fx.data, {fx.grad, fx.hess, rows}, h, scratch,
                                                      /*sparse_blocks=*/false);
          } else {
            build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, /*sparse_blocks=*/false);
          }
        });
        const Sums want = naive_sums(fx.data, *h.layout, fx.grad, fx.hess, rows);
        // Bins are summed in row order either way.
        EXPECT_TRUE(same_bits(h.grad, want.grad)) << c.name;
        EXPECT_TRUE(same_bits(h.hess, want.hess)) << c.name;
        expect_near(h.missing_grad, want.missing_grad, "missing grad");
        expect_near(h.missing_hess, want.missing_hess, "missing hess");
        if (ask_totals) {
          EXPECT_TRUE(
              same_bits(std::vector<double>{totals.grad, totals.hess}, std::vector<double>{g, hs}))
              << c.name;
        }
        for (uint64_t feature : {4u, 5u}) {
          const uint32_t slot = h.layout->slot_of_feature[feature];
          const std::span<const uint16_t> codes = feature_codes(fx.data, feature);
          double present_g = 0.0, present_h = 0.0;
          for (std::size_t r = 0; r < c.n_rows; ++r) {
            if (codes[r] == kMissingBin) continue;
            present_g += fx.grad[r];
            present_h += fx.hess[r];
          }
          EXPECT_TRUE(same_bits(std::vector<double>{h.missing_grad[slot], h.missing_hess[slot]},
                                std::vector<double>{g - present_g, hs - present_h}))
              << c.name << ", feature " << feature;
        }
      }
    });
  }
}

TEST(HistogramKernels, TheExtendedKernelRoutesMissingRowsToItsAccumulators) {
  const std::vector<uint16_t> codes = {0, kMissingBin, 2, 2, kMissingBin};
  const std::vector<double> g = {1, 2, 3, 4, 5};
  const std::vector<double> h = {0.5, 0.5, 1, 1, 2};
  const std::vector<uint32_t> rows = {4, 2, 1, 3};
  std::vector<double> hg(3, 0.0), hh(3, 0.0);
  GradHess m{10.0, 1.0};  // read on entry, written back on exit
  accumulate_histogram_kernel_ext(codes, g, h, rows, hg, hh, m);
  EXPECT_EQ(hg, (std::vector<double>{0, 0, 7}));
  EXPECT_EQ(hh, (std::vector<double>{0, 0, 2}));
  EXPECT_EQ(m.grad, 17.0);
  EXPECT_EQ(m.hess, 3.5);
  std::vector<GradHess> pairs;
  gather_grad_hess(g, h, rows, pairs);
  std::vector<double> pg(3, 0.0), ph(3, 0.0);
  GradHess pm{10.0, 1.0};
  accumulate_pairs_kernel_with_missing(codes, rows, pairs, pg, ph, pm);
  EXPECT_EQ(pg, hg);
  EXPECT_EQ(ph, hh);
  EXPECT_EQ(pm.grad, m.grad);
  // The plain kernel must never see a missing code.
  std::vector<double> qg(3, 0.0), qh(3, 0.0);
  EXPECT_THROW(accumulate_histogram_kernel(codes, g, h, rows, qg, qh), InternalFault);
}
// The gathered-pairs kernel on two-bin columns (which keeps its sums in registers when both bins
// start at +0.0) against each bin's plain chain of additions in list order: signed zeros, values
// whose order of addition shows in the rounding, infinities and NaN; and bins that do not start
// at +0.0, which take the plain pass.
TEST(HistogramKernels, TwoBinPairsSumEachBinInListOrderToTheBit) {
  Rng rng(31);
  const std::size_t n = 500;
  std::vector<uint16_t> codes(n);
  for (auto& c : codes) c = static_cast<uint16_t>(rng.uniform_below(2));
  std::vector<uint32_t> rows = split_test::some_rows(rng, n, 0.8);
  std::reverse(rows.begin(), rows.end());  // list order is not row order
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> specials;  // the first gradients; the rest are drawn
    double start;                  // every bin's value before the pass
  };
  const std::vector<Case> cases = {
      {"signed zeros only", {-0.0, -0.0, 0.0, -0.0}, 0.0},
      {"rounding", {1e16, 1.0, -1e16, 3.0, 1e-8}, 0.0},
      {"infinities and NaN", {inf, -inf, std::nan(""), -0.0}, 0.0},
      {"negative zero start", {-0.0, 1.5}, -0.0},
      {"nonzero start", {2.5, -1.0}, 7.0},
  };
  for (const Case& c : cases) {
    std::vector<GradHess> pairs(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double g = i < c.specials.size() ? c.specials[i] : rng.next_f64() * 2e3 - 1e3;
      pairs[i] = {g, i < c.specials.size() ? -c.specials[i] : rng.next_f64()};
    }
    if (std::string(c.name) == "signed zeros only") {
      for (auto& p : pairs) p = {-0.0, -0.0};
    }
    std::vector<double> want_g(2, c.start), want_h(2, c.start);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      want_g[codes[rows[i]]] += pairs[i].grad;
      want_h[codes[rows[i]]] += pairs[i].hess;
    }
    std::vector<double> got_g(2, c.start), got_h(2, c.start);
    accumulate_pairs_kernel(codes, rows, pairs, got_g, got_h);
    EXPECT_TRUE(same_bits(got_g, want_g)) << c.name;
    EXPECT_TRUE(same_bits(got_h, want_h)) << c.name;
  }
  // Faults as the plain pass raises them: a row beyond the column, a code beyond the two bins.
  std::vector<GradHess> pairs(2, GradHess{1.0, 1.0});
  std::vector<double> hg(2, 0.0), hh(2, 0.0);
  const std::vector<uint32_t> beyond = {0, static_cast<uint32_t>(n)};
  EXPECT_THROW(accumulate_pairs_kernel(codes, beyond, pairs, hg, hh), InternalFault);
  std::vector<uint16_t> wide = codes;
  wide[3] = 2;
  const std::vector<uint32_t> to_wide = {1, 3};
  EXPECT_THROW(accumulate_pairs_kernel(wide, to_wide, pairs, hg, hh), InternalFault);
}

// The pass over several columns at once against each column's own plain kernel, to the bit:
// two-bin columns (kept in registers when their bins start at +0.0) beside wider ones, more
// columns than one pass takes, bins that start elsewhere, and gradients whose order of addition
// shows in the rounding (signed zeros, large and small values, infinities and NaN).
TEST(HistogramKernels, ColumnsAtOnceSumAsEachColumnAlone) {
  Rng rng(43);
  const std::size_t n = 700;
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<uint32_t> rows = split_test::some_rows(rng, n, 0.7);
  std::vector<double> g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = rng.next_f64() * 2e3 - 1e3;
    h[i] = rng.next_f64();
  }
  const std::vector<double> specials = {-0.0, 1e16, 1.0, -1e16, 3.0, inf, -0.0, std::nan("")};
  for (std::size_t k = 0; k < specials.size() && k < rows.size(); ++k) {
    g[rows[k]] = specials[k];
    h[rows[k]] = -specials[k];
  }
  struct Case {
    const char* name;
    std::vector<std::size_t> widths;  // each column's bins
    double start;                     // every bin's value before the pass
  };
  const std::vector<Case> cases = {
      {"two-bin and wide", {2, 15, 2, 2, 53, 2, 2}, 0.0},
      {"two-bin only, past a pass", std::vector<std::size_t>(19, 2), 0.0},
      {"wide only", {3, 7, 255}, 0.0},
      {"negative zero start", {2, 4, 2}, -0.0},
      {"nonzero start", {2, 9}, 7.0},
  };
  // One work area for every case, as a caller keeps it: what a case leaves in it must not reach
  // the next one's sums.
  FillLaterVector<double> pair_buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t m = c.widths.size();
    std::vector<std::vector<uint16_t>> codes(m, std::vector<uint16_t>(n));
    std::vector<std::vector<double>> got_g(m), got_h(m), want_g(m), want_h(m);
    std::vector<std::span<const uint16_t>> columns;
    std::vector<std::span<double>> gs, hs;
    for (std::size_t j = 0; j < m; ++j) {
      for (auto& code : codes[j]) code = static_cast<uint16_t>(rng.uniform_below(c.widths[j]));
      for (auto* v : {&got_g[j], &got_h[j], &want_g[j], &want_h[j]})
        v->assign(c.widths[j], c.start);
      accumulate_histogram_kernel(codes[j], g, h, rows, want_g[j], want_h[j]);
    }
    for (std::size_t j = 0; j < m; ++j) {
      columns.push_back(codes[j]);
      gs.push_back(got_g[j]);
      hs.push_back(got_h[j]);
    }
    accumulate_histogram_columns(columns, g, h, rows, gs, hs, pair_buffer);
    for (std::size_t j = 0; j < m; ++j) {
      EXPECT_TRUE(same_bits(got_g[j], want_g[j])) << "column " << j;
      EXPECT_TRUE(same_bits(got_h[j], want_h[j])) << "column " << j;
    }
  }
  // Faults as the plain kernel raises them: a row beyond the columns, a code beyond its bins.
  std::vector<uint16_t> two(n, 1), wide(n, 3);
  std::vector<double> a(2, 0.0), b(2, 0.0), c(4, 0.0), d(4, 0.0);
  const std::vector<std::span<const uint16_t>> columns = {two, wide};
  const std::vector<std::span<double>> gs = {a, c}, hs = {b, d};
  const std::vector<uint32_t> beyond = {0, static_cast<uint32_t>(n)};
  EXPECT_THROW(accumulate_histogram_columns(columns, g, h, beyond, gs, hs, pair_buffer),
               InternalFault);
  two[5] = 2;
  const std::vector<uint32_t> to_two = {1, 5};
  EXPECT_THROW(accumulate_histogram_columns(columns, g, h, to_two, gs, hs, pair_buffer),
               InternalFault);
  two[5] = 1;
  wide[6] = 4;
  const std::vector<uint32_t> to_wide = {2, 6};
  EXPECT_THROW(accumulate_histogram_columns(columns, g, h, to_wide, gs, hs, pair_buffer),
               InternalFault);
}

}  // namespace
}  // namespace orvane
