// The bound on a lookahead candidate's child: the lookahead walks one child of a candidate and
// spares the walk of the other when its bound cannot change the decision, so the bound must
// never fall below the outlook the child's own walk and scan give, whatever the child, the split,
// the sums or the settings.
#include "grow/node/lookahead_children.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "grow/node/partition.h"
#include "platform/thread_pool.h"
#include "split/scan/split_settings.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using testing_util::matrix_from_codes;

// A node of n rows over features of 2, 3, 7 and `last_bins` bins (the last two with missing
// codes; entries of one byte up to 112 bins, of two beyond) and logistic-like gradients (p - y, p
// (1 - p)) from a seeded generator; a few rows carry extreme probabilities, whose tiny hessians
// make the gains touchy.
struct BoundNode {
  BinnedData data;
  std::vector<double> grad;
  std::vector<double> hess;
  std::vector<uint32_t> rows;
  std::vector<uint64_t> features = {0, 1, 2, 3};
  LookaheadCarries carries;
  FillLaterVector<GradHess> pairs;
  LookaheadNodeCodes codes;
  FillLaterVector<uint32_t> positions;
  std::vector<double> sums;
  LookaheadChildren node;

  BoundNode(std::size_t n, uint64_t seed, uint16_t last_bins = 40) {
    uint64_t state = seed;
    auto next = [&] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    const uint16_t bins[4] = {2, 3, 7, last_bins};
    std::vector<std::vector<uint16_t>> columns(4, std::vector<uint16_t>(n));
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t f = 0; f < 4; ++f) {
        const bool missing = f >= 2 && next() < 0.1;
        columns[f][r] = missing ? kMissingBin : static_cast<uint16_t>(next() * bins[f]);
      }
      const double x = columns[0][r] - 0.5 + 0.3 * (columns[2][r] % 3) + next();
      double p = 1.0 / (1.0 + std::exp(-2.0 * x));
      if (r % 97 == 0) p = r % 2 == 0 ? 1e-9 : 1.0 - 1e-9;
      const double y = next() < p ? 1.0 : 0.0;
      grad.push_back(p - y);
      hess.push_back(p * (1.0 - p));
    }
    data = matrix_from_codes(columns);
    rows.resize(n);
    std::iota(rows.begin(), rows.end(), uint32_t{0});
    EXPECT_TRUE(gather_lookahead_codes(data, {grad, hess, rows}, features, carries, pairs, codes));
    node.data = &data;
    node.rows = rows;
    node.pairs = pairs;
    node.codes = &codes;
    for (const GradHess& p : pairs) {
      node.grad_sum += p.grad;
      node.hess_sum += p.hess;
    }
    sum_lookahead_node(node, positions, sums);
    node.node_sums = sums;
  }
};

TEST(LookaheadChildrenTest, ChildBoundNeverFallsBelowTheChildsScannedOutlook) {
  struct Case {
    double lambda, l1, gamma, min_child_weight;
  };
  const Case cases[] = {{1.0, 0.0, 0.0, 1.0},
                        {0.0, 0.0, 0.0, 1e-10},
                        {0.01, 0.5, 0.0, 0.5},
                        {1.0, 0.0, -0.2, 2.0},
                        {1e-6, 0.0, 0.3, 1e-3}};
  int checked = 0;
  int finite = 0;  // bounds that can spare a walk
  for (const uint64_t seed : {1u, 2u, 3u}) {
    BoundNode b(seed == 3 ? 40 : 600, seed, seed == 2 ? 150 : 40);
    ASSERT_EQ(b.codes.one_byte, seed != 2);
    for (const Case& k : cases) {
      SplitSettings settings;
      settings.lambda = k.lambda;
      settings.l1 = k.l1;
      settings.gamma = k.gamma;
      settings.min_child_weight = k.min_child_weight;
      b.node.min_child_weight = k.min_child_weight;
      ASSERT_TRUE(lookahead_children_boundable(b.node, settings));
      const LookaheadSumSlack slack = lookahead_sum_slack(b.node);
      const SplitSettings both[2] = {settings, settings};
      // Every threshold split of every feature, missing rows either way, each child bounded
      // from its sibling's walk alone. One scratch serves every split, as in the lookahead, and
      // what a walk leaves out (the right child's sums of the candidate's own feature, when its
      // scan of it cannot split) holds an earlier split's sums: here the node's, as if that split
      // had sent every row to the sibling's side.
      LookaheadChildScratch s;
      for (std::size_t f = 0; f < 4; ++f) {
        for (uint64_t t = 0; t + 1 < feature_bin_count(b.data, f); ++t) {
          for (const bool missing_left : {true, false}) {
            for (const int child : {0, 1}) {
              SplitCandidate c;
              c.gain = 1.0;
              c.feature = f;
              c.threshold_bin = t;
              c.missing_goes_left = missing_left;
              if (!split_lookahead_children(b.node, c, s)) continue;
              s.sums[1 - child].assign(b.sums.begin(), b.sums.end());
              LookaheadChildScratch* one = &s;
              const std::span<LookaheadChildScratch* const> split(&one, 1);
              scan_lookahead_children(b.node, split, both, child == 0 ? kRightChild : kLeftChild);
              const double bound = lookahead_child_bound(b.node, s, child, settings, slack);
              scan_lookahead_children(b.node, split, both, child == 0 ? kLeftChild : kRightChild);
              const double outlook = lookahead_child_outlook(s, child);
              EXPECT_GE(bound, outlook) << "seed " << seed << " child " << child << " feature " << f
                                        << " threshold " << t << " lambda " << k.lambda;
              ++checked;
              if (std::isfinite(bound)) ++finite;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 1000);
  EXPECT_GT(finite, checked * 3 / 4);
}

// A bound is only taken where the scans' gains can only fall below the plain gain.
TEST(LookaheadChildrenTest, RightBoundIsNotTakenWhereAScanCouldRaiseAGain) {
  BoundNode b(200, 7);
  SplitSettings plain;
  EXPECT_TRUE(lookahead_children_boundable(b.node, plain));
  SplitSettings noisy = plain;
  noisy.random_strength = 0.5;
  EXPECT_FALSE(lookahead_children_boundable(b.node, noisy));
  SplitSettings penalised = plain;
  penalised.gain_penalty = 1.0;
  EXPECT_FALSE(lookahead_children_boundable(b.node, penalised));
  SplitSettings negative_missing = plain;
  negative_missing.missing_scale = -1.0;
  EXPECT_FALSE(lookahead_children_boundable(b.node, negative_missing));
  BoundNode gated(200, 7);
  gated.data.split_contrast_penalty = 1.0;
  EXPECT_FALSE(lookahead_children_boundable(gated.node, plain));
}

// The slack of every node of a tree comes from the magnitudes of its root: they must reach the
// exact sums of the root's rows (and so of any node's, whose rows are among them), their own
// rounding included, however the rows add up.
TEST(LookaheadChildrenTest, MagnitudesReachTheExactSumsOfEveryNodeBelow) {
  for (const std::size_t n : {1u, 7u, 600u, 5000u}) {
    BoundNode b(n, 11);
    // Gradients of very different sizes, whose rounding does not cancel.
    for (std::size_t i = 0; i < n; ++i) {
      b.pairs[i].grad = (i % 2 == 0 ? 1.0 : -1.0) * (1.0 + std::ldexp(1.0, -40) * i) / 3.0;
      b.pairs[i].hess = std::ldexp(1.0 / 3.0, static_cast<int>(i % 50) - 25);
    }
    const LookaheadMagnitudes root = lookahead_magnitudes(b.node);
    long double grad = 0.0L;
    long double hess = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
      grad += std::fabs(static_cast<long double>(b.pairs[i].grad));
      hess += std::fabs(static_cast<long double>(b.pairs[i].hess));
    }
    EXPECT_GE(static_cast<long double>(root.grad), grad) << n;
    EXPECT_GE(static_cast<long double>(root.hess), hess) << n;
    // A node of the first rows: its slack from the root's magnitudes is no smaller than from
    // its own.
    LookaheadChildren below = b.node;
    below.rows = below.rows.first(n / 2 + 1);
    below.pairs = below.pairs.first(n / 2 + 1);
    const LookaheadSumSlack own = lookahead_sum_slack(below);
    const LookaheadSumSlack from_root = lookahead_sum_slack(below, root);
    EXPECT_GE(from_root.grad, own.grad) << n;
    EXPECT_GE(from_root.hess, own.hess) << n;
  }
}

// The children's walks sum every bin as a row scan of the child does, whatever way they take:
// two-bin features without missing codes summed in their first bin alone (in vector lanes for a
// node of at most eight gathered features, in registers one by one for more), the others slot
// by slot, a child's rows in rising order or in the partition's, over entries of one byte (a
// node of few slots) or two. So each child's gain of each feature is the row scan's, bit for
// bit, for every threshold split of every feature.
TEST(LookaheadChildrenTest, ChildrensGainsAreTheRowScansGains) {
  // Per feature: bins and whether some codes are missing.
  const std::vector<std::pair<uint16_t, bool>> shape = {
      {2, false},  {2, false}, {3, false}, {2, true},  {2, false}, {7, true},
      {40, false}, {2, false}, {5, false}, {2, false}, {2, true},  {120, false}};
  const std::size_t n = 2000;
  uint64_t state = 17;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  std::vector<std::vector<uint16_t>> columns(shape.size(), std::vector<uint16_t>(n));
  std::vector<double> grad(n);
  std::vector<double> hess(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < shape.size(); ++f) {
      const double u = next();
      // Skewed levels: most rows in one bin, as in features of few levels.
      columns[f][r] = static_cast<uint16_t>(u * u * shape[f].first);
      if (shape[f].second && next() < 0.1) columns[f][r] = kMissingBin;
    }
    const double p = 1.0 / (1.0 + std::exp(-(columns[0][r] + 0.3 * columns[2][r] - next())));
    grad[r] = p - (next() < p ? 1.0 : 0.0);
    hess[r] = p * (1.0 - p);
  }
  BinnedData data = matrix_from_codes(columns);
  ensure_row_major_bins(data);
  // Every other row, from the last one down: the node's rows in no rising order.
  std::vector<uint32_t> rows;
  for (std::size_t r = n; r-- > 0;) {
    if (r % 2 == 1) rows.push_back(static_cast<uint32_t>(r));
  }
  SplitSettings settings;
  settings.lambda = 1.0;
  settings.min_child_weight = 1.0;
  const SplitSettings both[2] = {settings, settings};
  int compared = 0;
  // Lanes and registers, each over entries of one byte, then of two (with the 120-bin feature).
  const std::vector<std::vector<uint64_t>> lists = {{0, 1, 2, 3, 4, 5},
                                                    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                                    {0, 1, 2, 3, 4, 5, 11},
                                                    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
  for (const std::vector<uint64_t>& features : lists) {
    const std::size_t k = features.size();
    LookaheadCarries carries;
    FillLaterVector<GradHess> pairs;
    LookaheadNodeCodes codes;
    ASSERT_TRUE(gather_lookahead_codes(data, {grad, hess, rows}, features, carries, pairs, codes));
    ASSERT_EQ(codes.one_byte, features.back() != 11) << "k " << k;
    LookaheadChildren node;
    node.data = &data;
    node.rows = rows;
    node.pairs = pairs;
    node.codes = &codes;
    node.min_child_weight = settings.min_child_weight;
    for (const GradHess& pair : pairs) {
      node.grad_sum += pair.grad;
      node.hess_sum += pair.hess;
    }
    FillLaterVector<uint32_t> positions;
    std::vector<double> sums;
    sum_lookahead_node(node, positions, sums);
    node.node_sums = sums;
    for (const uint64_t f : features) {
      for (uint64_t t = 0; t + 1 < shape[f].first; ++t) {
        SplitCandidate c;
        c.gain = 1.0;
        c.feature = f;
        c.threshold_bin = t;
        c.missing_goes_left = t % 2 == 0;
        LookaheadChildScratch s;
        if (!split_lookahead_children(node, c, s)) continue;
        LookaheadChildScratch* one = &s;
        scan_lookahead_children(node, std::span<LookaheadChildScratch* const>(&one, 1), both);
        for (int side = 0; side < 2; ++side) {
          if (s.positions[side].empty()) continue;
          std::vector<uint32_t> child;
          for (const uint32_t at : s.positions[side]) child.push_back(rows[at]);
          const NodeRows rows_of_child{&data,           grad, hess, child, s.grad_sum[side],
                                       s.hess_sum[side]};
          std::vector<double> scratch_grad(128);
          std::vector<double> scratch_hess(128);
          for (std::size_t j = 0; j < k; ++j) {
            const double expected = scan_feature_from_rows(rows_of_child, features[j], scratch_grad,
                                                           scratch_hess, settings, 0)
                                        .gain;
            EXPECT_TRUE(testing_util::same_bits(s.gains[side][j], expected))
                << "k " << k << " split on " << f << " at " << t << " child " << side << " feature "
                << j << ": " << s.gains[side][j] << " vs " << expected;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 500);
}

// The carries' list: a node takes only the carry of its own rows in their order (not a
// sibling's of the same length, nor its own rows in another order, even with the same first and
// last rows: that carry stays for its node), keeping beyond the most live
// carries retires the oldest, retired buffers serve the next carries, and nodes that keep and
// take carries at the same time on the pool lose none of them.
TEST(LookaheadChildrenTest, CarriesListHandsEachNodeItsOwnCarry) {
  const std::vector<uint64_t> features = {0, 2};
  auto rows_from = [](uint32_t first, std::size_t n) {
    std::vector<uint32_t> rows(n);
    std::iota(rows.begin(), rows.end(), first);
    return rows;
  };
  auto keep = [&](LookaheadCarries& carries, const std::vector<uint32_t>& rows) {
    std::unique_ptr<LookaheadCarry> entry = carries.entry();
    LookaheadCarry* kept = entry.get();
    entry->features = features;
    entry->rows.resize(rows.size());
    std::copy(rows.begin(), rows.end(), entry->rows.data());
    carries.keep(std::move(entry));
    return kept;
  };
  const std::vector<uint32_t> a = rows_from(0, 10);
  const std::vector<uint32_t> b = rows_from(10, 10);
  const std::vector<uint32_t> c = rows_from(20, 7);
  std::vector<uint32_t> a_reversed(a.rbegin(), a.rend());
  std::vector<uint32_t> a_inner_swapped = a;  // the same first and last rows
  std::swap(a_inner_swapped[3], a_inner_swapped[6]);

  LookaheadCarries carries;
  LookaheadCarry* kept_b = keep(carries, b);
  keep(carries, a);
  keep(carries, c);
  EXPECT_EQ(carries.take(a_reversed, features), nullptr);
  EXPECT_EQ(carries.take(a_inner_swapped, features), nullptr);
  EXPECT_EQ(carries.take(a, {0, 1}), nullptr);
  EXPECT_EQ(carries.live(), 3u);
  EXPECT_EQ(carries.take(b, features).get(), kept_b);
  EXPECT_EQ(carries.live(), 2u);
  EXPECT_NE(carries.take(a, features), nullptr);
  EXPECT_NE(carries.take(c, features), nullptr);
  EXPECT_EQ(carries.live(), 0u);

  // The oldest goes first, and its buffers serve the next carry kept.
  LookaheadCarries two(2);
  LookaheadCarry* kept_a = keep(two, a);
  keep(two, b);
  keep(two, c);
  EXPECT_EQ(two.live(), 2u);
  EXPECT_EQ(two.take(a, features), nullptr);
  EXPECT_EQ(keep(two, a), kept_a);
  two.retire();
  EXPECT_EQ(two.live(), 0u);
  EXPECT_EQ(two.take(a, features), nullptr);

  // 64 nodes keep their carries and take them back at the same time.
  testing_util::for_each_thread_count([&] {
    LookaheadCarries shared(64);
    std::vector<uint8_t> found(64, 0);
    parallel_for(64, 1, [&](std::size_t i) {
      const std::vector<uint32_t> rows = rows_from(static_cast<uint32_t>(100 * i), 5 + i % 3);
      keep(shared, rows);
      std::unique_ptr<LookaheadCarry> back = shared.take(rows, features);
      found[i] = back != nullptr && back->rows.size() == rows.size();
      if (back != nullptr) shared.spare(std::move(back));
    });
    EXPECT_EQ(std::count(found.begin(), found.end(), 1), 64);
    EXPECT_EQ(shared.live(), 0u);
  });
}

// A node's own sums summed beside its gather, the walks following the gather's chunks, are the
// sums of the walk after the whole gather, bit for bit, from every form of the codes, with the
// features in lanes and without, on one, two and eight threads; the entries and gradients too.
TEST(LookaheadChildrenTest, NodeSumsBesideTheGatherAreThoseAfterIt) {
  const std::size_t n = 20000;  // five chunks of the gather
  std::vector<std::vector<uint16_t>> columns(11, std::vector<uint16_t>(n));
  std::vector<double> grad(n);
  std::vector<double> hess(n);
  for (std::size_t r = 0; r < n; ++r) {
    columns[0][r] = static_cast<uint16_t>((r * 7) % 3 == 0);  // two bins: summed in lanes
    columns[1][r] = static_cast<uint16_t>((r / 3) % 2);
    columns[2][r] = static_cast<uint16_t>((r * 13) % 15);
    columns[3][r] = static_cast<uint16_t>((r * 31) % 53);
    columns[4][r] = r % 11 == 0 ? kMissingBin : static_cast<uint16_t>(r % 2);
    for (std::size_t f = 5; f < 11; ++f) columns[f][r] = static_cast<uint16_t>((r * f) % 4 == 0);
    grad[r] = std::sin(0.37 * static_cast<double>(r)) * 1e3 + 1e-3 * static_cast<double>(r % 7);
    hess[r] = 0.25 + 1e-4 * static_cast<double>(r % 101);
  }
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < n; ++r) {
    if (r % 5 != 2) rows.push_back(r);
  }
  BinnedData in_columns = matrix_from_codes(columns);
  BinnedData row_major = matrix_from_codes(columns);
  ensure_row_major_bins(row_major);
  const std::vector<std::vector<uint64_t>> lists = {
      {0, 1, 2, 3, 4}, {0, 1, 5, 6, 7}, {2, 3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  auto expect_same = [](const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_TRUE(testing_util::same_bits(a[i], b[i])) << "sum " << i;
    }
  };
  testing_util::for_each_thread_count([&] {
    for (const BinnedData* data : {&in_columns, &row_major}) {
      for (const std::vector<uint64_t>& features : lists) {
        LookaheadCarries carries;
        LookaheadNodeCodes after;
        FillLaterVector<GradHess> after_pairs;
        ASSERT_TRUE(gather_lookahead_codes(*data, {grad, hess, rows}, features, carries,
                                           after_pairs, after));
        EXPECT_FALSE(after.summed);
        LookaheadChildren node;
        node.data = data;
        node.rows = rows;
        node.pairs = after_pairs;
        node.codes = &after;
        FillLaterVector<uint32_t> positions;
        std::vector<double> expected;
        sum_lookahead_node(node, positions, expected);

        LookaheadNodeCodes beside_codes;
        FillLaterVector<GradHess> pairs;
        FillLaterVector<uint32_t> beside_positions;
        std::vector<double> sums;
        const LookaheadNodeSums beside{&beside_positions, &sums};
        ASSERT_TRUE(gather_lookahead_codes(*data, {grad, hess, rows}, features, carries, pairs,
                                           beside_codes, &beside));
        EXPECT_TRUE(beside_codes.summed);
        expect_same(sums, expected);
        const std::size_t entries = rows.size() * beside_codes.features.size();
        for (std::size_t e = 0; e < entries; ++e) {
          const uint32_t got =
              beside_codes.one_byte ? beside_codes.bytes[e] : beside_codes.codes[e];
          const uint32_t want = after.one_byte ? after.bytes[e] : after.codes[e];
          ASSERT_EQ(got, want) << "entry " << e;
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
          ASSERT_TRUE(testing_util::same_bits(pairs[i].grad, after_pairs[i].grad));
          ASSERT_TRUE(testing_util::same_bits(pairs[i].hess, after_pairs[i].hess));
        }
        // The node's walk then takes the sums as they are.
        node.pairs = pairs;
        node.codes = &beside_codes;
        sum_lookahead_node(node, beside_positions, sums);
        expect_same(sums, expected);
      }
    }
  });
}

// The gather reads a node's codes from the one-byte row-major copy, the two-byte one (with
// missing codes) or the columns, a row's entries at once where the gathered features are
// neighbouring columns, entries of one byte (features of few slots) or two: the same entries
// and gradients from each, and a code beyond its feature's bins is a fault from each (here the
// matrix's bins shrunk under its codes).
TEST(LookaheadChildrenTest, GatherGivesTheSameEntriesFromEveryFormOfTheCodes) {
  const std::size_t n = 300;
  std::vector<std::vector<uint16_t>> narrow(13, std::vector<uint16_t>(n));
  std::vector<double> grad(n);
  std::vector<double> hess(n);
  for (std::size_t r = 0; r < n; ++r) {
    narrow[0][r] = static_cast<uint16_t>(r % 2);
    narrow[1][r] = static_cast<uint16_t>((r * 7) % 5);
    narrow[2][r] = static_cast<uint16_t>((r * 13) % 200);
    narrow[3][r] = static_cast<uint16_t>((r * 3) % 7);
    narrow[4][r] = static_cast<uint16_t>((r * 11) % 40);
    for (std::size_t f = 5; f < 13; ++f) narrow[f][r] = static_cast<uint16_t>((r * f) % 3);
    grad[r] = 0.01 * static_cast<double>(r) - 1.0;
    hess[r] = 0.25 + 0.001 * static_cast<double>(r % 17);
  }
  std::vector<std::vector<uint16_t>> wide = narrow;
  wide[4][0] = 300;  // a code above 255: the row-major copy takes two bytes a code
  for (std::size_t r = 1; r < n; r += 9) wide[3][r] = kMissingBin;
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < n; r += 3) rows.push_back(r);
  rows.push_back(static_cast<uint32_t>(n - 1));  // the matrix's last row
  // For the faults: the last row (read one code at a time, its entries being the last ones
  // written) has a code within the shrunk bins, so that the others' codes must be caught.
  std::vector<uint32_t> fault_rows(rows.begin(), rows.end() - 1);
  fault_rows.push_back(5);
  auto gather = [&](const BinnedData& data, const std::vector<uint64_t>& features,
                    LookaheadNodeCodes& codes, FillLaterVector<GradHess>& pairs,
                    const std::vector<uint32_t>& which) {
    LookaheadCarries carries;
    return gather_lookahead_codes(data, {grad, hess, which}, features, carries, pairs, codes);
  };
  auto row_major = [](const std::vector<std::vector<uint16_t>>& columns) {
    BinnedData data = matrix_from_codes(columns);
    ensure_row_major_bins(data);
    return data;
  };
  const BinnedData narrow_columns = matrix_from_codes(narrow);
  const BinnedData wide_columns = matrix_from_codes(wide);
  const BinnedData bytes = row_major(narrow);
  const BinnedData words = row_major(wide);
  ASSERT_TRUE(has_row_major_bins8(bytes));
  ASSERT_TRUE(has_row_major_bins(words) && !has_row_major_bins8(words));
  const std::pair<const BinnedData*, const BinnedData*> forms[] = {{&narrow_columns, &bytes},
                                                                   {&wide_columns, &words}};
  // The last three of one byte but where feature 4 has its code 300 (in `wide`).
  const std::vector<std::vector<uint64_t>> lists = {{0, 1, 2, 3, 4},
                                                    {1, 2, 3, 4},
                                                    {1, 0, 2, 3, 4},
                                                    {2, 3},
                                                    {0, 1, 5, 6, 7, 8},
                                                    {3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                                    {5, 6, 7, 8, 9, 10, 11, 12}};
  // Entry e of a gather, of one byte or two.
  auto entry = [](const LookaheadNodeCodes& codes, std::size_t e) -> uint32_t {
    return codes.one_byte ? codes.bytes[e] : codes.codes[e];
  };
  for (const auto& [columns, copy] : forms) {
    for (const std::vector<uint64_t>& features : lists) {
      LookaheadNodeCodes expected;
      FillLaterVector<GradHess> expected_pairs;
      ASSERT_TRUE(gather(*columns, features, expected, expected_pairs, rows));
      LookaheadNodeCodes codes;
      FillLaterVector<GradHess> pairs;
      ASSERT_TRUE(gather(*copy, features, codes, pairs, rows));
      ASSERT_EQ(codes.features, expected.features);
      const std::size_t k = codes.features.size();
      const std::size_t entries = rows.size() * k;
      ASSERT_TRUE(codes.scaled);
      ASSERT_EQ(codes.one_byte, codes.slots <= 128);
      ASSERT_EQ(expected.one_byte, codes.one_byte);
      ASSERT_GE(codes.one_byte ? codes.bytes.size() : codes.codes.size(), entries);
      for (std::size_t e = 0; e < entries; ++e) {
        EXPECT_EQ(entry(codes, e), entry(expected, e)) << "entry " << e << " of " << k;
        // Where the code sends the row's gradients: 2 * (offset + code), a missing code after
        // the feature's bins.
        const std::size_t j = e % k;
        const uint16_t code =
            (columns == &narrow_columns ? narrow : wide)[codes.features[j]][rows[e / k]];
        const uint32_t slot = code == kMissingBin ? expected.bins[j] : code;
        EXPECT_EQ(entry(expected, e), 2 * (expected.offsets[j] + slot)) << "entry " << e;
      }
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(pairs[i].grad, expected_pairs[i].grad);
        EXPECT_EQ(pairs[i].hess, expected_pairs[i].hess);
      }
      for (const BinnedData* data : {columns, copy}) {
        if (std::find(features.begin(), features.end(), 1) == features.end()) continue;
        BinnedData shrunk = *data;
        shrunk.bin_edges[1].resize(3);  // codes 3 and 4 of feature 1 now lie beyond its bins
        EXPECT_THROW(gather(shrunk, features, codes, pairs, fault_rows), InternalFault);
      }
    }
  }
}

// The positions a partition leaves: the node's rows swapped in place as partition_rows swaps
// them (a left row trades places with the first right one), as places in the node's list.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> swapped_positions(
    const LookaheadChildren& node, const SplitCandidate& c) {
  const std::size_t n = node.rows.size();
  std::vector<uint8_t> flags(n);
  count_left_rows(node.rows, c, *node.data, flags.data());
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::size_t lefts = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (flags[i] != 0) std::swap(order[lefts++], order[i]);
  }
  return {std::vector<uint32_t>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(lefts)),
          std::vector<uint32_t>(order.begin() + static_cast<std::ptrdiff_t>(lefts), order.end())};
}

// Every candidate's children's positions are the in-place partition's, whether its side is read
// from the node's codes in a pass of its own, from the sides of many candidates packed together
// (more than one word's worth of them here), or from each row's routing (a feature the node did
// not gather); with the right rows at once or after the left ones; in nodes whose splits leave
// either side a handful of rows or most of them; with entries of one byte and of two.
TEST(LookaheadChildrenTest, PartitionsAreTheInPlacePartitionsByEveryRoad) {
  int compared = 0;
  // 40 bins in the last feature keep the node's entries to one byte each, 150 need two.
  for (const auto& [n, last_bins] :
       {std::pair<std::size_t, uint16_t>{40, 40}, {3000, 40}, {40, 150}, {3000, 150}}) {
    BoundNode b(n, 5, last_bins);
    ASSERT_EQ(b.codes.one_byte, last_bins == 40);
    std::vector<SplitCandidate> candidates;
    for (std::size_t f = 0; f < 4; ++f) {
      for (uint64_t t = 0; t + 1 < feature_bin_count(b.data, f); ++t) {
        for (const bool missing_left : {true, false}) {
          SplitCandidate c;
          c.gain = 1.0;
          c.feature = f;
          c.threshold_bin = t;
          c.missing_goes_left = missing_left;
          candidates.push_back(c);
        }
      }
    }
    std::vector<LookaheadChildScratch> packed(candidates.size());
    std::vector<LookaheadChildScratch*> sided;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      ASSERT_TRUE(lookahead_code_sides(b.node, candidates[i], packed[i]));
      sided.push_back(&packed[i]);
    }
    ASSERT_GT(sided.size(), 16u);
    std::vector<uint16_t> words;
    pack_lookahead_sides(b.node, sided, words);
    // The node's codes without the last feature: its candidates' sides come from the routing.
    LookaheadNodeCodes fewer;
    LookaheadCarries carries;
    FillLaterVector<GradHess> pairs;
    const std::vector<uint64_t> three = {0, 1, 2};
    ASSERT_TRUE(
        gather_lookahead_codes(b.data, {b.grad, b.hess, b.rows}, three, carries, pairs, fewer));
    LookaheadChildren routed = b.node;
    routed.codes = &fewer;
    routed.node_sums = {};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const SplitCandidate& c = candidates[i];
      const auto [left, right] = swapped_positions(b.node, c);
      for (const bool right_later : {false, true}) {
        LookaheadChildScratch own;
        LookaheadChildScratch from_routing;
        struct Road {
          const LookaheadChildren* node;
          LookaheadChildScratch* s;
        };
        for (const Road road :
             {Road{&b.node, &own}, Road{&b.node, &packed[i]}, Road{&routed, &from_routing}}) {
          const bool split = split_lookahead_children(*road.node, c, *road.s, !right_later);
          ASSERT_EQ(split, !left.empty() && !right.empty()) << "candidate " << i;
          if (!split) continue;
          LookaheadChildScratch& s = *road.s;
          EXPECT_EQ(s.right_rows, right.size());
          EXPECT_EQ(s.right_pending, right_later);
          if (right_later) {
            ASSERT_TRUE(split_lookahead_children(*road.node, c, s, true));
          }
          EXPECT_EQ(std::vector<uint32_t>(s.positions[0].begin(), s.positions[0].end()), left)
              << "n " << n << " candidate " << i;
          EXPECT_EQ(std::vector<uint32_t>(s.positions[1].begin(), s.positions[1].end()), right)
              << "n " << n << " candidate " << i;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 500);
}

}  // namespace
}  // namespace orvane
