// The per-feature path of build_node_histograms, with its sparse walks, and the single-slot
// kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "histogram_test_util.h"
#include "platform/status.h"
#include "split/histogram.h"
#include "split_test_util.h"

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

TEST(NodeHistogramBuild, SparseWalkOverAllRowsDerivesMissingSumsFromTotals) {
  const Fixture fx = mixed_fixture(2000, 13, true);
  const auto features = iota_features(fx.data.n_features);
  const auto rows = split_test::all_rows(2000);
  NodeHistogram h = fresh(fx.data, features);
  build_node_histograms(fx.data, {fx.grad, fx.hess, rows}, h, /*sparse_blocks=*/false);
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
  accumulate_pairs_kernel_with_missing(codes, rows, pairs, pg, ph, pmg, pmh);
  EXPECT_EQ(pg, hg);
  EXPECT_EQ(ph, hh);
  EXPECT_EQ(pmg, mg);
  // The plain kernel must never see a missing code.
  std::vector<double> qg(3, 0.0), qh(3, 0.0);
  EXPECT_THROW(accumulate_histogram_kernel(codes, g, h, rows, qg, qh), InternalFault);
}
}  // namespace
}  // namespace orvane
