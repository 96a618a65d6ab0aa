#include "split/kinds/oblique_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/status.h"
#include "split/histogram/histogram.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using split_test::Column;
using split_test::make_binned;
using split_test::Node;
using split_test::rows_of;
using split_test::same_bits;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The signal lies along code_0 + code_1 (a diagonal no single threshold cuts well); a third
// numeric feature is noise and a fourth is categorical.
Node diagonal_node(std::size_t n, uint64_t seed, double missing) {
  Rng rng(seed);
  std::vector<Column> cols = {
      split_test::random_column(rng, n, 32, false, missing),
      split_test::random_column(rng, n, 20, false, missing),
      split_test::random_column(rng, n, 12, false, 0.0),
      split_test::random_column(rng, n, 6, true, 0.0),
  };
  Node node;
  node.data = make_binned(cols);
  node.grad.resize(n);
  node.hess.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const uint16_t a = cols[0].codes[r], b = cols[1].codes[r];
    double g = rng.next_f64() - 0.5;
    if (a != kMissingBin && b != kMissingBin) g += a / 31.0 + b / 19.0 > 1.0 ? 1.0 : -1.0;
    node.grad[r] = g;
    node.hess[r] = 0.5 + rng.next_f64();
  }
  node.rows = split_test::all_rows(n);
  for (uint32_t r : node.rows) {
    node.g += node.grad[r];
    node.h += node.hess[r];
  }
  node.features = {0, 1, 2, 3};
  return node;
}

using split_test::histogram_of;

// Few-level numeric columns without missing values (every code fits a byte): the signal along
// code_0 / 39 + code_1 / 14, a binary third column of noise and a fourth of seven levels that
// moves the gradients a little. The node's features are the first n_features columns (two to
// four). Rows: every `every`-th of n.
Node few_level_node(std::size_t n, std::size_t every, uint64_t seed, std::size_t n_features = 3) {
  Rng rng(seed);
  std::vector<Column> cols = {
      split_test::random_column(rng, n, 40, false, 0.0),
      split_test::random_column(rng, n, 15, false, 0.0),
      split_test::random_column(rng, n, 2, false, 0.0),
  };
  if (n_features > 3) cols.push_back(split_test::random_column(rng, n, 7, false, 0.0));
  Node node;
  node.data = make_binned(cols);
  node.grad.resize(n);
  node.hess.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double side = cols[0].codes[r] / 39.0 + cols[1].codes[r] / 14.0 > 1.0 ? 1.0 : -1.0;
    node.grad[r] = rng.next_f64() - 0.5 + side + 0.2 * cols[2].codes[r];
    if (n_features > 3) node.grad[r] += 0.1 * cols[3].codes[r];
    node.hess[r] = 0.25 + rng.next_f64();
  }
  for (std::size_t r = 0; r < n; r += every) {
    node.rows.push_back(static_cast<uint32_t>(r));
    node.g += node.grad[r];
    node.h += node.hess[r];
  }
  for (std::size_t f = 0; f < n_features; ++f) node.features.push_back(f);
  return node;
}

void expect_same_candidate(const SplitCandidate& got, const SplitCandidate& want) {
  EXPECT_TRUE(same_bits(got.gain, want.gain)) << got.gain << " against " << want.gain;
  EXPECT_EQ(got.is_oblique, want.is_oblique);
  EXPECT_EQ(got.oblique_features[0], want.oblique_features[0]);
  EXPECT_EQ(got.oblique_features[1], want.oblique_features[1]);
  EXPECT_TRUE(same_bits(got.oblique_weights[0], want.oblique_weights[0]));
  EXPECT_TRUE(same_bits(got.oblique_weights[1], want.oblique_weights[1]));
  EXPECT_TRUE(same_bits(got.oblique_threshold, want.oblique_threshold));
  EXPECT_EQ(got.missing_goes_left, want.missing_goes_left);
  EXPECT_TRUE(same_bits(got.left_grad_sum, want.left_grad_sum));
  EXPECT_TRUE(same_bits(got.left_hess_sum, want.left_hess_sum));
}

// A split's left sums are the children's sums as the grower would take them over the left rows:
// the rows its predicate sends left, added in list order.
void expect_left_sums_of_rows(const Node& n, const SplitCandidate& c) {
  double g = 0.0;
  double h = 0.0;
  for (const uint32_t r : n.rows) {
    if (!candidate_goes_left(c, n.data, r)) continue;
    g += n.grad[r];
    h += n.hess[r];
  }
  EXPECT_TRUE(same_bits(c.left_grad_sum, g)) << c.left_grad_sum << " against " << g;
  EXPECT_TRUE(same_bits(c.left_hess_sum, h)) << c.left_hess_sum << " against " << h;
}

// The search again, keeping its rows' decisions: the same split, and each listed row's decision
// is the one its predicate takes (what the partition then reads instead of routing the row).
void expect_sides_of_rows(const Node& n, const SplitSettings& s, const SplitCandidate& c) {
  std::vector<uint8_t> decisions(n.rows.size(), 7);
  ObliqueSides sides{.decisions = decisions.data()};
  const SplitCandidate again = find_oblique_split(rows_of(n), s, n.features, nullptr, &sides);
  EXPECT_TRUE(same_bits(again.gain, c.gain));
  ASSERT_EQ(sides.written, c.is_oblique && c.gain > 0.0);
  if (!sides.written) return;
  for (std::size_t i = 0; i < n.rows.size(); ++i) {
    ASSERT_EQ(decisions[i], candidate_goes_left(c, n.data, n.rows[i]) ? 1 : 0) << "row " << i;
  }
}

TEST(ObliqueSplit, SizesOfTheScreenTheGridAndTheSample) {
  struct Cells {
    uint64_t n, nb, cells;
  } cells[] = {{8, 256, 4}, {50, 256, 10},     {51, 256, 11}, {1000, 3, 3},
               {1, 256, 4}, {100000, 256, 64}, {2048, 64, 64}};
  for (const Cells& c : cells) EXPECT_EQ(oblique_coarse_cells(c.n, c.nb), c.cells) << c.n;
  EXPECT_EQ(oblique_screen_limit(4096), 4u);
  EXPECT_EQ(oblique_screen_limit(4097), 3u);
  EXPECT_EQ(oblique_sample_step(9000), 2u);  // rows 0, 2, 4, ... of the node's list
  EXPECT_EQ(oblique_sample_step(8191), 1u);
  EXPECT_EQ(oblique_sample_step(10), 1u);
}

TEST(ObliqueSplit, AuditBlendsOrRejects) {
  EXPECT_NEAR(*audited_oblique_gain(3.0, std::make_pair(1.0, 1.4)), 2.67, 1e-12);
  EXPECT_FALSE(audited_oblique_gain(3.0, std::nullopt).has_value());
  EXPECT_FALSE(audited_oblique_gain(3.0, std::make_pair(-1.0, 1.0)).has_value());
  EXPECT_FALSE(audited_oblique_gain(3.0, std::make_pair(kInf, 1.0)).has_value());
}

TEST(ObliqueSplit, FindsTheDiagonalAndRoutesByItsPredicate) {
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    const Node n = diagonal_node(3000, seed, seed % 2 ? 0.1 : 0.0);
    SplitSettings s;
    const SplitCandidate c = find_oblique_split(rows_of(n), s, n.features, nullptr);
    ASSERT_TRUE(c.is_oblique) << seed;
    EXPECT_GT(c.gain, 0.0);
    EXPECT_EQ(c.feature, c.oblique_features[0]);
    EXPECT_TRUE((c.oblique_features[0] == 0 && c.oblique_features[1] == 1) ||
                (c.oblique_features[0] == 1 && c.oblique_features[1] == 0));
    expect_left_sums_of_rows(n, c);
    expect_sides_of_rows(n, s, c);
    EXPECT_EQ(c.cat_pair_feature2, kNoFeature);
    const uint16_t* ca = n.data.bin_indices.data() + c.oblique_features[0] * n.data.n_rows;
    const uint16_t* cb = n.data.bin_indices.data() + c.oblique_features[1] * n.data.n_rows;
    for (uint32_t r : n.rows) {
      const bool left =
          ca[r] == kMissingBin || cb[r] == kMissingBin
              ? c.missing_goes_left
              : ca[r] * double(c.oblique_weights[0]) + cb[r] * double(c.oblique_weights[1]) <=
                    double(c.oblique_threshold);
      ASSERT_EQ(candidate_goes_left(c, n.data, r), left) << seed << " row " << r;
    }
    // The histogram screening reads the same sums as the rows.
    const NodeHistogram hist = histogram_of(n);
    const SplitCandidate from_hist = find_oblique_split(rows_of(n), s, n.features, &hist);
    EXPECT_NEAR(from_hist.gain, c.gain, 1e-9);
    EXPECT_EQ(from_hist.oblique_threshold, c.oblique_threshold);
  }
}

TEST(ObliqueSplit, NodesWithoutTwoUsableFeaturesOrAnAuditGiveNone) {
  const Node n = diagonal_node(2000, 3, 0.0);
  SplitSettings s;
  // One numeric candidate, or the second one monotone.
  EXPECT_FALSE(find_oblique_split(rows_of(n), s, std::vector<uint64_t>{0, 3}, nullptr).is_oblique);
  const std::vector<int8_t> mono = {0, 1};
  SplitSettings monotone = s;
  monotone.monotone_constraints = mono;
  const SplitCandidate without_1 =
      find_oblique_split(rows_of(n), monotone, std::vector<uint64_t>{0, 1, 3}, nullptr);
  EXPECT_FALSE(without_1.is_oblique);
  // Constant codes in the node: no spread.
  Node flat = n;
  std::fill(flat.data.bin_indices.begin(), flat.data.bin_indices.end(), uint16_t{2});
  EXPECT_EQ(find_oblique_split(rows_of(flat), s, flat.features, nullptr).gain, -kInf);
  // 40 rows: a positive winner whose audit cannot run is no split.
  Node small = diagonal_node(40, 4, 0.0);
  s.min_child_weight = 0.1;
  const SplitCandidate c = find_oblique_split(rows_of(small), s, small.features, nullptr);
  EXPECT_FALSE(c.is_oblique);
  EXPECT_EQ(c.gain, -kInf);
  expect_sides_of_rows(small, s, c);
}

TEST(ObliqueSplit, SameSplitOnAnyThreadCount) {
  const Node n = diagonal_node(9000, 8, 0.05);
  SplitSettings s;
  testing_util::expect_same_on_thread_counts(
      [&] { return find_oblique_split(rows_of(n), s, n.features, nullptr); },
      [](const SplitCandidate& first, const SplitCandidate& c) {
        EXPECT_TRUE(same_bits(c.gain, first.gain));
        EXPECT_EQ(c.oblique_threshold, first.oblique_threshold);
        EXPECT_TRUE(same_bits(c.left_grad_sum, first.left_grad_sum));
        EXPECT_TRUE(same_bits(c.left_hess_sum, first.left_hess_sum));
      });
}

// A listed row beyond the data is a fault wherever it lies in the list: the node's largest row
// is searched in chunks of rows on the pool, and a row in any chunk (the first, one between, the
// last) must still be seen before a value is read.
class ObliqueRowBeyondTheData : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ObliqueRowBeyondTheData, IsAFaultOnAnyThreadCount) {
  Node node = few_level_node(100000, 1, 5);
  node.rows[GetParam()] = 100000;
  const SplitSettings s;
  testing_util::for_each_thread_count([&] {
    EXPECT_THROW(find_oblique_split(rows_of(node), s, node.features, nullptr), InternalFault);
  });
}

INSTANTIATE_TEST_SUITE_P(Positions, ObliqueRowBeyondTheData,
                         ::testing::Values(0, 32767, 32768, 70000, 99999));

// With the one-byte row-major copy a node's codes are gathered from the rows' lines and known to
// lie below their bins: a pair whose every code is a cell of its own (nodes of a few times more
// rows than bins) fills its cells by pairs of codes, a pair of coarser cells (the smallest nodes)
// by the per-code tables, and the audit looks each row's side up by its pair of codes; without
// the copy every code is read from its column and checked. The audit marks each row's half and
// side on the pool in chunks of rows (the largest nodes here take several) while one pass sums
// them (and the winner's left sums) in list order, or two passes side by side (90,000 rows on 8
// threads). From 2,048 rows the pair directions are fitted in one pass, through the row list
// while the rows are gathered where the samples lie four rows apart or more on several threads.
// The gather reads as many codes from a row's line as the node screens features (two, three, or
// four in nodes of up to 4,096 rows). Every way gives the same candidate, with the same left
// sums, on whole row ranges and on scattered subsets, on any thread count.
struct FewLevelCase {
  std::size_t n;
  std::size_t every;
  std::size_t n_features = 3;
};

class ObliqueFewLevels : public ::testing::TestWithParam<FewLevelCase> {};

TEST_P(ObliqueFewLevels, SameSplitFromTheRowMajorBytesAsFromTheColumns) {
  Node node = few_level_node(GetParam().n, GetParam().every, 17, GetParam().n_features);
  const SplitSettings s;
  auto search = [&] { return find_oblique_split(rows_of(node), s, node.features, nullptr); };
  ASSERT_FALSE(has_row_major_bins8(node.data));
  const SplitCandidate from_columns = testing_util::run_on_thread_count(1, search);
  ASSERT_TRUE(from_columns.is_oblique);
  ASSERT_GT(from_columns.gain, 0.0);
  ensure_row_major_bins(node.data);
  ASSERT_TRUE(has_row_major_bins8(node.data));
  testing_util::expect_same_on_thread_counts(
      search, [&](const SplitCandidate& first, const SplitCandidate& got) {
        expect_same_candidate(first, from_columns);
        expect_same_candidate(got, from_columns);
        expect_left_sums_of_rows(node, got);
        expect_sides_of_rows(node, s, got);
      });
}

INSTANTIATE_TEST_SUITE_P(NodeSizes, ObliqueFewLevels,
                         ::testing::Values(FewLevelCase{400, 1}, FewLevelCase{2400, 6},
                                           FewLevelCase{3000, 1}, FewLevelCase{12000, 1},
                                           FewLevelCase{60000, 3}, FewLevelCase{90000, 1},
                                           FewLevelCase{3000, 1, 2}, FewLevelCase{12000, 2, 2},
                                           FewLevelCase{3000, 1, 4}, FewLevelCase{4000, 1, 4}),
                         [](const ::testing::TestParamInfo<FewLevelCase>& info) {
                           return std::to_string(info.param.n) + "_every_" +
                                  std::to_string(info.param.every) + "_features_" +
                                  std::to_string(info.param.n_features);
                         });

}  // namespace
}  // namespace orvane
