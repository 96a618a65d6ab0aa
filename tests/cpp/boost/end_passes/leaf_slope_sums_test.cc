#include "boost/end_passes/leaf_slope_sums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_kit.h"

namespace orvane {
namespace {

constexpr uint16_t kMissing = 65535;

// A leaf's rows with codes row-major (stride codes a row, padded for whole tiles), gradients
// and hessians of mixed magnitudes (so that another order of additions gives other bits), and
// a selection that skips some rows.
struct SlopeFixture {
  std::size_t p = 0;
  std::size_t stride = 0;
  std::vector<uint32_t> rows;
  std::vector<uint8_t> selected;
  std::vector<double> g, h, scale;
  std::vector<uint16_t> codes;
};

SlopeFixture fixture(std::size_t p, std::size_t n_rows, bool unit_hessian) {
  SlopeFixture f;
  f.p = p;
  f.stride = p;
  const std::size_t n = 3 * n_rows + 1;
  f.selected.resize(n);
  f.g.resize(n);
  f.h.resize(n);
  f.codes.assign(n * p + kSlopeTileCols, kMissing);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    f.selected[i] = i % 7 != 3;
    f.g[i] = std::sin(0.7 * x) * std::pow(10.0, static_cast<double>(i % 9) - 4.0);
    f.h[i] = unit_hessian ? 1.0 : 0.25 + std::fabs(std::cos(1.3 * x)) * 1e3;
    for (std::size_t j = 0; j < p; ++j) {
      const std::size_t c = (i * (2 * j + 3) + j) % 251;
      f.codes[i * p + j] = (i + j) % 11 == 0 ? kMissing : static_cast<uint16_t>(c);
    }
  }
  for (std::size_t r = 0; r < n_rows; ++r) f.rows.push_back(static_cast<uint32_t>(3 * r + r % 3));
  const SlopeTable t = slope_table(p);
  f.scale.assign(t.cols, 0.0);
  for (std::size_t j = 0; j < p; ++j) f.scale[j] = 1.0 / static_cast<double>(251 + 13 * j);
  return f;
}

double regressor(const SlopeFixture& f, std::size_t i, std::size_t j) {
  const uint16_t c = f.codes[i * f.stride + j];
  return c == kMissing ? 0.0 : static_cast<double>(c) * f.scale[j];
}

struct Sums {
  std::vector<double> gz, hz, hzz;
  double G = 0.0, H = 0.0;
};

// The plain form: every sum one serial pass over the selected rows in row order.
Sums plain_sums(const SlopeFixture& f) {
  const std::size_t p = f.p;
  Sums s{std::vector<double>(p, 0.0), std::vector<double>(p, 0.0), std::vector<double>(p * p, 0.0)};
  for (const uint32_t i : f.rows) {
    if (f.selected[i] == 0) continue;
    s.G += f.g[i];
    s.H += f.h[i];
    for (std::size_t j = 0; j < p; ++j) {
      const double zj = regressor(f, i, j);
      s.gz[j] += f.g[i] * zj;
      s.hz[j] += f.h[i] * zj;
      const double a = f.h[i] * zj;
      for (std::size_t c = 0; c < p; ++c) s.hzz[j * p + c] += a * regressor(f, i, c);
    }
  }
  return s;
}

// How the groups of a table are handed out: one at a time (forwards or backwards), all at
// once, or the first alone and the rest together; or, for a table of kSlopeTileCols columns,
// its live rows (p + 2) by runs of rows: in two halves (as a large leaf's fit splits them), or
// in runs of kSlopeMostLefts, or one row at a time backwards; or from the rows packed in row
// order (in pieces of uneven sizes), in runs of three rows or one row at a time backwards.
enum class Groups {
  kForwards,
  kBackwards,
  kAll,
  kFirstThenRest,
  kHalves,
  kMostLefts,
  kSingleRows,
  kPackedThrees,
  kPackedSingleRows
};

// The runs of table rows [a0, a1) of a split by rows.
std::vector<std::pair<std::size_t, std::size_t>> left_runs(std::size_t live, Groups how) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  if (how == Groups::kHalves) {
    const std::size_t half = live <= kSlopeMostLefts ? live : (live + 1) / 2;
    runs.emplace_back(0, half);
    if (half < live) runs.emplace_back(half, live);
  }
  if (how == Groups::kMostLefts) {
    for (std::size_t a = 0; a < live; a += kSlopeMostLefts)
      runs.emplace_back(a, std::min(live, a + kSlopeMostLefts));
  }
  if (how == Groups::kSingleRows || how == Groups::kPackedSingleRows) {
    for (std::size_t a = live; a-- > 0;) runs.emplace_back(a, a + 1);
  }
  if (how == Groups::kPackedThrees) {
    for (std::size_t a = 0; a < live; a += 3) runs.emplace_back(a, std::min(live, a + 3));
  }
  return runs;
}

// The table form from the codes, its groups added up in tasks of their own.
Sums dense_table_sums(const SlopeFixture& f, Groups how) {
  const SlopeTable t = slope_table(f.p);
  std::vector<double> table(t.groups * kSlopeTileLefts * t.cols, 0.0);
  Sums s{std::vector<double>(f.p), std::vector<double>(f.p), std::vector<double>(f.p * f.p)};
  const DenseSlopeRows in{
      t,        f.rows,         f.selected.data(), {f.g.data(), f.h.data()}, f.codes.data(),
      f.stride, f.scale.data(), kMissing};
  std::vector<std::pair<std::size_t, std::size_t>> tasks;
  for (std::size_t k = 0; k < t.groups; ++k) {
    if (how == Groups::kForwards) tasks.emplace_back(k, k + 1);
    if (how == Groups::kBackwards) tasks.emplace_back(t.groups - 1 - k, t.groups - k);
  }
  if (how == Groups::kAll) tasks.emplace_back(0, t.groups);
  if (how == Groups::kFirstThenRest) {
    tasks.emplace_back(0, 1);
    if (t.groups > 1) tasks.emplace_back(1, t.groups);
  }
  const bool packing = how == Groups::kPackedThrees || how == Groups::kPackedSingleRows;
  std::vector<PackedSlopeRow> packed(f.rows.size());
  if (packing) {
    // Pieces of 0, 1, 6 and then all the remaining rows, at their places in the run.
    std::size_t first = 0;
    for (const std::size_t piece :
         {std::size_t{0}, std::size_t{1}, std::size_t{6}, f.rows.size()}) {
      const std::size_t last = std::min(f.rows.size(), first + piece);
      pack_dense_slope_rows(in, first, last, packed.data() + first);
      first = last;
    }
  }
  for (const auto& [a0, a1] : left_runs(f.p + 2, how)) {
    const auto [G, H] = packing ? add_packed_slope_lefts(in, packed, a0, a1, table.data())
                                : add_dense_slope_lefts(in, a0, a1, table.data());
    if (a0 == 0) {
      s.G = G;
      s.H = H;
    }
  }
  SlopeBatchScratch scratch;
  for (const auto& [first, last] : tasks) {
    const auto [G, H] = add_dense_slope_groups(in, first, last, table.data(), scratch);
    s.G = G;
    s.H = H;
  }
  read_slope_table(t, table.data(), s.gz, s.hz, s.hzz);
  return s;
}

// The table form from rows the caller gathered, in batches of uneven sizes.
Sums gathered_table_sums(const SlopeFixture& f) {
  const SlopeTable t = slope_table(f.p);
  std::vector<double> table(t.groups * kSlopeTileLefts * t.cols, 0.0);
  Sums s{std::vector<double>(f.p), std::vector<double>(f.p), std::vector<double>(f.p * f.p)};
  for (std::size_t group = 0; group < t.groups; ++group) {
    std::vector<double> z, left;
    std::size_t filled = 0;
    auto flush = [&] {
      add_slope_group_rows(t, filled, left.data(), z.data(),
                           table.data() + group * kSlopeTileLefts * t.cols);
      z.clear();
      left.clear();
      filled = 0;
    };
    for (const uint32_t i : f.rows) {
      if (f.selected[i] == 0) continue;
      std::vector<double> zr(t.cols, 0.0);
      for (std::size_t j = 0; j < f.p; ++j) zr[j] = regressor(f, i, j);
      z.insert(z.end(), zr.begin(), zr.end());
      for (std::size_t a = 0; a < kSlopeTileLefts; ++a) {
        left.push_back(
            slope_left_factor(group * kSlopeTileLefts + a, f.p, f.g[i], f.h[i], zr.data()));
      }
      if (++filled == 1 + i % 5) flush();
    }
    flush();
  }
  read_slope_table(t, table.data(), s.gz, s.hz, s.hzz);
  return s;
}

void expect_same_sums(const Sums& got, const Sums& want, bool with_totals) {
  EXPECT_TRUE(testing_util::same_bits(got.gz, want.gz));
  EXPECT_TRUE(testing_util::same_bits(got.hz, want.hz));
  EXPECT_TRUE(testing_util::same_bits(got.hzz, want.hzz));
  if (with_totals) {
    EXPECT_TRUE(testing_util::same_bits(got.G, want.G));
    EXPECT_TRUE(testing_util::same_bits(got.H, want.H));
  }
}

// Regressor counts around the tile sizes, leaves shorter and longer than a batch, unit and
// varying hessians: the tiled table holds the plain serial sums bit for bit.
TEST(LeafSlopeSumsTest, TableHoldsThePlainSerialSums) {
  for (const std::size_t p : {1u, 2u, 3u, 4u, 6u, 7u, 8u, 9u, 14u}) {
    for (const std::size_t n_rows : {0u, 5u, 127u, 300u}) {
      for (const bool unit_hessian : {true, false}) {
        SCOPED_TRACE("p " + std::to_string(p) + ", rows " + std::to_string(n_rows) +
                     (unit_hessian ? ", unit hessian" : ""));
        const SlopeFixture f = fixture(p, n_rows, unit_hessian);
        const Sums want = plain_sums(f);
        for (const Groups how :
             {Groups::kForwards, Groups::kBackwards, Groups::kAll, Groups::kFirstThenRest}) {
          expect_same_sums(dense_table_sums(f, how), want, true);
        }
        // Runs of table rows: tables of one tile's columns only.
        if (slope_table(p).cols == kSlopeTileCols) {
          for (const Groups how : {Groups::kHalves, Groups::kMostLefts, Groups::kSingleRows,
                                   Groups::kPackedThrees, Groups::kPackedSingleRows}) {
            expect_same_sums(dense_table_sums(f, how), want, true);
          }
        }
        expect_same_sums(gathered_table_sums(f), want, false);
      }
    }
  }
}

// The fixture is order-sensitive: the same rows summed backwards give other bits, so the test
// above would see a kernel that reorders the rows of an entry.
TEST(LeafSlopeSumsTest, FixtureSeesAnotherOrderOfAdditions) {
  SlopeFixture f = fixture(8, 300, false);
  const Sums forward = plain_sums(f);
  std::reverse(f.rows.begin(), f.rows.end());
  const Sums backward = plain_sums(f);
  EXPECT_FALSE(testing_util::same_bits(forward.hzz, backward.hzz));
  EXPECT_FALSE(testing_util::same_bits(forward.gz, backward.gz));
}

// The branch form of a leaf output: the value, then slope times code for each slot in order,
// skipping zero slopes and missing codes.
double branch_output(double value, const uint16_t* codes, const double* slopes, std::size_t k) {
  double u = value;
  for (std::size_t s = 0; s < k; ++s) {
    if (slopes[s] == 0.0 || codes[s] == kMissing) continue;
    u += slopes[s] * static_cast<double>(codes[s]);
  }
  return u;
}

// Values and slopes that a skipped term must not touch (-0.0 values, zero slopes of either
// sign, NaN and infinite slopes, missing codes), slot counts around the group of four: the
// branchless outputs are the branch form's bit for bit.
TEST(LeafSlopeSumsTest, DenseTermOutputsAddTheTermsABranchWould) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> values = {-0.0, 0.0, 1e-300, -2.5, 1e17, kNaN};
  const std::vector<double> slope_pool = {0.0, -0.0, 0.37, -1e-3, 1e16, -kInf, kNaN, 3.0};
  for (const std::size_t k : {1u, 3u, 4u, 5u, 8u, 11u}) {
    SCOPED_TRACE("k " + std::to_string(k));
    const std::size_t n_leaves = values.size();
    const std::size_t n = 200;
    std::vector<double> slopes(n_leaves * k);
    for (std::size_t j = 0; j < slopes.size(); ++j) {
      slopes[j] = slope_pool[(j * 5 + j / 7) % slope_pool.size()];
    }
    // The leaves of values -0.0 and +0.0 have only zero slopes: no term may touch them.
    for (std::size_t s = 0; s < k; ++s) {
      slopes[s] = s % 2 == 0 ? 0.0 : -0.0;
      slopes[k + s] = -0.0;
    }
    std::vector<uint32_t> leaf(n);
    std::vector<uint16_t> codes(n * k + 4);
    for (std::size_t i = 0; i < n; ++i) {
      leaf[i] = static_cast<uint32_t>((i * 7) % n_leaves);
      for (std::size_t s = 0; s < k; ++s) {
        codes[i * k + s] = (i + 3 * s) % 4 == 0 ? kMissing : static_cast<uint16_t>((i * s) % 300);
      }
    }
    std::vector<double> got(n);
    const DenseTermRows in{leaf.data(), values.data(), slopes.data(), codes.data(), k, kMissing};
    dense_term_outputs(in, 0, n / 3, got.data());
    dense_term_outputs(in, n / 3, n, got.data());
    for (std::size_t i = 0; i < n; ++i) {
      const double want =
          branch_output(values[leaf[i]], codes.data() + i * k, slopes.data() + leaf[i] * k, k);
      // Which of two NaNs a sum passes on is the compiler's choice of operand order, in either
      // form: a NaN output only has to be a NaN.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got[i])) << "row " << i;
      } else {
        EXPECT_TRUE(testing_util::same_bits(got[i], want)) << "row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace orvane
