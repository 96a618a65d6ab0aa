#include "tree/bin_merge.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/rng.h"
#include "tree/binned_data.h"

namespace orvane {
namespace {

constexpr uint16_t M = kMissingBin;

// One numeric feature with n_fine edges (1, 2, ..., n_fine) and the given codes.
BinnedData fine_binned(std::size_t n_fine, const std::vector<uint16_t>& codes) {
  BinnedData b;
  b.n_rows = codes.size();
  b.n_features = 1;
  b.n_raw_features = 1;
  b.bin_indices.assign(codes.begin(), codes.end());
  b.bin_edges.resize(1);
  for (std::size_t i = 1; i <= n_fine; ++i) b.bin_edges[0].push_back(static_cast<double>(i));
  b.is_categorical = {0};
  uint32_t present = 0;
  for (uint16_t c : codes) present += c != M ? 1 : 0;
  b.feature_has_missing = {static_cast<uint8_t>(present < codes.size() ? 1 : 0)};
  b.feature_non_missing_count = {present};
  rebuild_sparse_index(b);
  return b;
}

// `per_bin` rows in each of the fine bins, in bin order.
std::vector<uint16_t> rows_per_bin(std::size_t n_fine, std::size_t per_bin) {
  std::vector<uint16_t> codes;
  for (std::size_t c = 0; c < n_fine; ++c)
    codes.insert(codes.end(), per_bin, static_cast<uint16_t>(c));
  return codes;
}

double mean_square(const std::vector<double>& t, std::size_t n_rows) {
  double s = 0.0;
  for (double v : t) s += v * v;
  return s / static_cast<double>(n_rows);
}

TEST(MergeBinsSupervisedTest, OnlyLargeEnoughNumericFeaturesAreMerged) {
  struct Case {
    std::string name;
    std::size_t n_fine;
    uint64_t B;
    bool categorical;
    bool merged;
  };
  const Case cases[] = {
      {"8 fine edges into 4", 8, 4, false, true},
      {"7 fine edges", 7, 4, false, false},
      {"B equal to the fine count", 8, 8, false, false},
      {"B above the fine count", 8, 20, false, false},
      {"categorical", 8, 4, true, false},
      {"work bound: 1000^2 x 100 > 8e7", 1000, 100, false, false},
      {"work bound: 200^2 x 100 = 4e6", 200, 100, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint16_t> codes = rows_per_bin(c.n_fine, 2);
    BinnedData b = fine_binned(c.n_fine, codes);
    b.is_categorical[0] = c.categorical ? 1 : 0;
    std::vector<double> targets(codes.size());
    for (std::size_t r = 0; r < codes.size(); ++r) targets[r] = codes[r] % 3 == 0 ? 1.0 : -0.5;
    const auto merge = merge_bins_supervised(
        0, b, c.B, {targets, codes.size(), 1, 1.0, mean_square(targets, codes.size())});
    EXPECT_EQ(merge.has_value(), c.merged);
    if (merge) {
      EXPECT_EQ(merge->code_map.size(), c.n_fine);
      EXPECT_LE(merge->edges.size(), c.B);
      EXPECT_EQ(merge->edges.back(), b.bin_edges[0].back());
    }
  }
}

TEST(MergeBinsSupervisedTest, WorkedGroupings) {
  struct Case {
    std::string name;
    std::vector<uint16_t> codes;
    std::vector<double> targets;
    double c2;
    std::vector<double> edges;
    std::vector<uint16_t> map;
  };
  std::vector<Case> cases;
  {
    // Ten bins of ten rows, -1 in bins 0-4 and +1 in bins 5-9: two groups, each scoring
    // (2500 - 50) / 51, beat every finer split.
    Case c{"two target levels",           rows_per_bin(10, 10), {}, 1.0, {5, 10},
           {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}};
    for (uint16_t code : c.codes) c.targets.push_back(code < 5 ? -1.0 : 1.0);
    cases.push_back(c);
  }
  {
    // A constant target: every grouping totals 0, and the fewest groups win the tie.
    Case c{"constant target", rows_per_bin(10, 3), {}, 0.0, {10}, std::vector<uint16_t>(10, 0)};
    c.targets.assign(c.codes.size(), 0.0);
    cases.push_back(c);
  }
  {
    // Bins 5 and 6 are empty: joined to the right-hand group (the earliest start of the last
    // group wins the tie), and no third group (the fewest groups win).
    Case c{"empty bins", {}, {}, 1.0, {5, 10}, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}};
    for (uint16_t code : {0, 1, 2, 3, 4, 7, 8, 9}) {
      for (int k = 0; k < 10; ++k) {
        c.codes.push_back(code);
        c.targets.push_back(code < 5 ? -1.0 : 1.0);
      }
    }
    cases.push_back(c);
  }
  {
    // Missing rows and codes past the fine bins do not count, whatever their targets.
    Case c{"ignored rows", rows_per_bin(10, 10), {}, 1.0, {5, 10}, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}};
    for (uint16_t code : c.codes) c.targets.push_back(code < 5 ? -1.0 : 1.0);
    for (uint16_t code : {M, uint16_t{10}, uint16_t{400}}) {
      c.codes.push_back(code);
      c.targets.push_back(1e6);
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BinnedData b = fine_binned(10, c.codes);
    const auto merge = merge_bins_supervised(0, b, 4, {c.targets, c.codes.size(), 1, 1.0, c.c2});
    ASSERT_TRUE(merge.has_value());
    EXPECT_EQ(merge->edges, c.edges);
    EXPECT_EQ(merge->code_map, c.map);
  }
}

TEST(MergeBinsSupervisedTest, OneHotTargetsSeparateTheClasses) {
  // Three classes in bins 0-2, 3-5 and 6-9, as centred one-hot rows.
  const std::vector<uint16_t> codes = rows_per_bin(10, 6);
  const std::size_t n = codes.size();
  const double prior[3] = {18.0 / 60, 18.0 / 60, 24.0 / 60};
  std::vector<double> targets(n * 3);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t cls = codes[r] < 3 ? 0 : codes[r] < 6 ? 1 : 2;
    for (std::size_t k = 0; k < 3; ++k) targets[r * 3 + k] = (k == cls ? 1.0 : 0.0) - prior[k];
  }
  const BinnedData b = fine_binned(10, codes);
  const auto merge = merge_bins_supervised(0, b, 5, {targets, n, 3, 1.0, mean_square(targets, n)});
  ASSERT_TRUE(merge.has_value());
  EXPECT_EQ(merge->edges, (std::vector<double>{3, 6, 10}));
  EXPECT_EQ(merge->code_map, (std::vector<uint16_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 2}));
}

// Every contiguous grouping of the fine bins into at most B groups, scored by the same rule;
// the best total must be the total of the grouping the programme returns.
TEST(MergeBinsSupervisedTest, FindsTheBestGroupingOfABruteForceSearch) {
  Rng rng(99);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n_fine = 8 + rng.uniform_below(4);
    const uint64_t B = 1 + rng.uniform_below(5);
    const std::size_t V = trial % 2 == 0 ? 1 : 3;
    const std::size_t n_rows = 80;
    std::vector<uint16_t> codes(n_rows);
    std::vector<double> targets(n_rows * V);
    for (std::size_t r = 0; r < n_rows; ++r) {
      codes[r] = rng.uniform_below(12) == 0 ? M : static_cast<uint16_t>(rng.uniform_below(n_fine));
      for (std::size_t k = 0; k < V; ++k) {
        // Integer targets keep every sum exact, so totals compare bit for bit.
        targets[r * V + k] = static_cast<double>(rng.uniform_below(7)) - 3.0 + codes[r] % 3;
      }
    }
    const double c1 = 1.0;
    const double c2 = mean_square(targets, n_rows);
    const BinnedData b = fine_binned(n_fine, codes);
    const auto merge = merge_bins_supervised(0, b, B, {targets, n_rows, V, c1, c2});
    ASSERT_TRUE(merge.has_value());

    std::vector<double> count(n_fine, 0.0);
    std::vector<double> sum(n_fine * V, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (codes[r] == M) continue;
      count[codes[r]] += 1.0;
      for (std::size_t k = 0; k < V; ++k) sum[codes[r] * V + k] += targets[r * V + k];
    }
    auto group_score = [&](std::size_t i, std::size_t j) {
      double m = 0.0;
      std::vector<double> d(V, 0.0);
      for (std::size_t c = i; c < j; ++c) {
        m += count[c];
        for (std::size_t k = 0; k < V; ++k) d[k] += sum[c * V + k];
      }
      double norm2 = 0.0;
      for (double v : d) norm2 += v * v;
      return norm2 / (m + c1) - (m * c2) / (m + c1);
    };
    auto total_of = [&](const std::vector<std::size_t>& ends) {
      double total = 0.0;
      std::size_t begin = 0;
      for (std::size_t e : ends) {
        total += group_score(begin, e);
        begin = e;
      }
      return total;
    };

    double best = -std::numeric_limits<double>::infinity();
    for (uint32_t cuts = 0; cuts < (1u << (n_fine - 1)); ++cuts) {
      if (static_cast<uint64_t>(std::popcount(cuts)) + 1 > B) continue;
      std::vector<std::size_t> ends;
      for (std::size_t c = 1; c < n_fine; ++c) {
        if (cuts & (1u << (c - 1))) ends.push_back(c);
      }
      ends.push_back(n_fine);
      best = std::max(best, total_of(ends));
    }

    // The returned grouping: runs of equal new codes, numbered from 0, one edge per group.
    std::vector<std::size_t> ends;
    for (std::size_t c = 0; c < n_fine; ++c) {
      if (c + 1 == n_fine || merge->code_map[c + 1] != merge->code_map[c]) ends.push_back(c + 1);
    }
    ASSERT_LE(ends.size(), B);
    ASSERT_EQ(merge->edges.size(), ends.size());
    for (std::size_t g = 0; g < ends.size(); ++g) {
      EXPECT_EQ(merge->code_map[ends[g] - 1], g);
      EXPECT_EQ(merge->edges[g], b.bin_edges[0][ends[g] - 1]);
    }
    EXPECT_EQ(total_of(ends), best) << "trial " << trial;
  }
}

TEST(ApplyBinMergeTest, RemapsCodesAndTheSparseIndex) {
  // Codes 0..9 plus a missing row and a code past the map.
  std::vector<uint16_t> codes = rows_per_bin(10, 1);
  codes.push_back(M);
  codes.push_back(12);
  BinnedData b = fine_binned(13, codes);
  ASSERT_EQ(b.feature_has_missing[0], 1);
  BinMerge merge;
  merge.edges = {5, 13};
  merge.code_map = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  apply_bin_merge(b, 0, merge);
  EXPECT_EQ(b.bin_indices, (FillLaterVector<uint16_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, M, 12}));
  EXPECT_EQ(b.bin_edges[0], merge.edges);
  EXPECT_EQ(b.non_missing_bin_values, (std::vector<uint16_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 12}));
  EXPECT_THROW(apply_bin_merge(b, 1, merge), InternalFault);
}

}  // namespace
}  // namespace orvane
