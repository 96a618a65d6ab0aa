// The bound on a lookahead candidate's child: the lookahead walks one child of a candidate and
// spares the walk of the other when its bound cannot change the decision, so the bound must
// never fall below the outlook the child's own walk and scan give, whatever the child, the split,
// the sums or the settings.
#include "grow/node/lookahead_children.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "split/scan/split_settings.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using testing_util::matrix_from_codes;

// A node of n rows over features of 2, 3, 7 and 40 bins (the last two with missing codes) and
// logistic-like gradients (p - y, p (1 - p)) from a seeded generator; a few rows carry extreme
// probabilities, whose tiny hessians make the gains touchy.
struct BoundNode {
  BinnedData data;
  std::vector<double> grad;
  std::vector<double> hess;
  std::vector<uint32_t> rows;
  std::vector<uint64_t> features = {0, 1, 2, 3};
  std::vector<LookaheadCarry> carries;
  FillLaterVector<GradHess> pairs;
  LookaheadNodeCodes codes;
  FillLaterVector<uint32_t> positions;
  std::vector<double> sums;
  LookaheadChildren node;

  BoundNode(std::size_t n, uint64_t seed) {
    uint64_t state = seed;
    auto next = [&] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    const uint16_t bins[4] = {2, 3, 7, 40};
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
    BoundNode b(seed == 3 ? 40 : 600, seed);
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

}  // namespace
}  // namespace orvane
