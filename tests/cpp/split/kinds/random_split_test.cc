/*
 * Checks the randomized split search against hand-worked nodes and against a slow search written
 * out in this test. Small builders turn columns, gradients and hessians into a node, and a thin
 * wrapper supplies the scratch buffers the search needs. The fixed nodes pin the draws, ties,
 * monotone signs, missing rows and the penalties on the gain. Seeded nodes then compare whole
 * results with the reference, which uses the same draw functions and so tries the same cuts. The
 * last tests cover thread counts, row routing and the faults for bad arguments.
 */
#include "split/kinds/random_split.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The node lists all rows of the matrix, and g and h are their totals. Whoever changes rows
// afterwards must sum g and h again, because the parent term of each gain reads them.
Node node_of(std::vector<Column> columns, std::vector<double> grad, std::vector<double> hess) {
  Node n;
  n.data = make_binned(columns);
  n.grad = std::move(grad);
  n.hess = std::move(hess);
  n.rows = split_test::all_rows(n.grad.size());
  for (uint32_t r : n.rows) {
    n.g += n.grad[r];
    n.h += n.hess[r];
  }
  return n;
}

// Every third feature is categorical with 7 bins; the others are numeric with 3 + f % 9 bins, so
// six features get 3, 4, 7, 6, 7 and 7. All draws come from one generator in sequence, so adding
// or moving a draw changes every later part of the node.
Node seeded_node(uint64_t seed, std::size_t n, double missing, std::size_t n_features) {
  Rng rng(seed);
  std::vector<Column> cols;
  for (std::size_t f = 0; f < n_features; ++f) {
    const bool cat = f % 3 == 2;
    cols.push_back(split_test::random_column(rng, n, cat ? 7 : 3 + f % 9, cat, missing, 4));
  }
  split_test::GradHessVectors v = split_test::random_gradients(rng, n, &cols[0]);
  Node node = node_of(cols, v.grad, v.hess);
  // Listing only a part of the rows makes a search that reads the whole column instead of the row
  // list give different sums.
  node.rows = split_test::some_rows(rng, n, 0.8);
  // The totals from node_of cover all rows, so they are cleared and taken again over the rows that
  // remain.
  node.g = node.h = 0.0;
  for (uint32_t r : node.rows) {
    node.g += node.grad[r];
    node.h += node.hess[r];
  }
  return node;
}

std::vector<uint64_t> iota_features(std::size_t n) {
  std::vector<uint64_t> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = i;
  return f;
}

// Allocates fresh scratch for each call, two buffers of equal length sized from the histogram
// stride; buffers that are too short are a fault, as the last test shows.
SplitCandidate search(const Node& n, const SplitSettings& s, std::span<const uint64_t> features) {
  std::vector<double> sg(histogram_stride(n.data) + 1), sh(sg.size());
  return find_random_split(rows_of(n), s, features, sg, sh);
}

// Pins exact draw values, since a changed hash would change the chosen splits while tests that
// share the draw functions still agreed.
TEST(RandomSplitDraws, HashedPositionsOfTheSeedAndTrial) {
  const uint64_t numeric[] = {0, 1909808735, 1672133822};
  const uint64_t cut_index[] = {0, 0, 2};
  const uint64_t categorical_j[] = {4, 4, 3};
  for (uint64_t k = 0; k < 3; ++k) {
    EXPECT_EQ(random_numeric_draw(0, 0, k), numeric[k]) << k;
    // With five cuts, 1909808735 % 5 = 0 and 1672133822 % 5 = 2. Trials 0 and 1 both land on cut
    // 0, so draws may repeat.
    EXPECT_EQ(random_numeric_draw(0, 0, k) % 5, cut_index[k]) << k;
    // The remainder plus one gives a prefix length from 1 to 4 of five categories, so neither side
    // is left without a category.
    EXPECT_EQ(random_categorical_draw(1, 0, k) % 4 + 1, categorical_j[k]) << k;
  }
  // The position in the list enters the draw.
  EXPECT_NE(random_numeric_draw(0, 1, 1), random_numeric_draw(0, 0, 1));
}

// The numeric column has one bin and so no cut; the categorical one has two bins but only category
// 0 occurs. The minimum child weight is zero, so it cannot be what rejects them.
TEST(RandomSplit, NoCandidatesOrTooFewBinsIsTheNoSplitRecord) {
  Node n =
      node_of({{{0, 0, 0, 0}, 1, false}, {{0, 0, 0, 0}, 2, true}}, {1, -1, 2, -2}, {1, 1, 1, 1});
  SplitSettings s;
  s.min_child_weight = 0.0;
  for (const std::vector<uint64_t>& features :
       {std::vector<uint64_t>{}, std::vector<uint64_t>{0}, std::vector<uint64_t>{0, 1}}) {
    const SplitCandidate c = search(n, s, features);
    EXPECT_EQ(c.gain, -kInf);
    EXPECT_EQ(c.feature, 0u);
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_FALSE(c.is_categorical);
  }
}

TEST(RandomSplit, OneCutIsOneTrialWithItsPessimism) {
  // A 2-bin numeric feature: the only cut is 0, so T = 1 and P = q ln(max(n_features, 2)).
  Node n = node_of({{{0, 0, 1, 1, 1, 1}, 2, false},
                    {{0, 0, 0, 0, 0, 0}, 1, false},
                    {{0, 0, 0, 0, 0, 0}, 1, false}},
                   {-2, -1, 1, 2, 1.5, 0.5}, {1, 1, 1, 1, 1, 1});
  // Here G and H are -3 and 2 on the left, 5 and 4 on the right. The raw gain is 0.5 * (9/3 + 25/5
  // - 4/7), about 3.714. With p = 0.3 ln 3, about 0.330, and d about 0.195, the result is about
  // 3.124. The two constant columns offer no cut but still count in the 3 under the logarithm.
  n.data.split_pessimism = 0.3;
  SplitSettings s;
  s.min_child_weight = 0.5;
  const SplitCandidate c = search(n, s, iota_features(3));
  const double gl = -3, hl = 2, gr = 5, hr = 4, g = 2, h = 6, lambda = 1;
  const double raw =
      0.5 * (gl * gl / (lambda + hl) + gr * gr / (lambda + hr) - g * g / (h + lambda));
  const double p = 0.3 * std::log(3.0);
  const double d = std::max(0.5 * (1 / (lambda + hl) + 1 / (lambda + hr) - 1 / (h + lambda)), 0.0);
  EXPECT_NEAR(c.gain, raw * 2 / (2 + p) - p * d, 1e-12);
  EXPECT_EQ(c.threshold_bin, 0u);
  EXPECT_TRUE(c.missing_goes_left);  // no missing rows: both variants tie, missing-left first
  // This search leaves the left sums as NaN, so they cannot be taken for the sums of a real child.
  EXPECT_TRUE(std::isnan(c.left_grad_sum));
  EXPECT_TRUE(std::isnan(c.left_hess_sum));
  n.data.split_pessimism = 0.0;
  EXPECT_NEAR(search(n, s, iota_features(3)).gain, raw, 1e-12);
}

TEST(RandomSplit, EqualGainsKeepTheEarlierFeature) {
  // Two copies of a 2-bin column: one cut each, whatever the position draws, so the gains tie.
  const Column col{{0, 1, 1, 0, 1, 0}, 2, false};
  // Going left on code 0 gives G = -4 and H = 3 against 5 and 3 on the right, for both columns.
  Node n = node_of({col, col}, {-1, 2, 1, -2, 2, -1}, std::vector<double>(6, 1.0));
  SplitSettings s;
  s.min_child_weight = 0.0;
  const SplitCandidate c = search(n, s, iota_features(2));
  EXPECT_EQ(c.feature, 0u);
  EXPECT_TRUE(c.missing_goes_left);
  // Reversing the list keeps the gain to the bit but changes the winner to feature 1: a tie goes
  // to the earlier list position, not to the lower feature number.
  EXPECT_TRUE(same_bits(c.gain, search(n, s, std::vector<uint64_t>{1, 0}).gain));
  EXPECT_EQ(search(n, s, std::vector<uint64_t>{1, 0}).feature, 1u);
}

// With lambda at 1, the left leaf is -4/3 and the right one 4/3, so the value rises with the code.
// There are no missing rows, so both missing variants have this same direction.
TEST(RandomSplit, MonotoneSignSkipsReversedNumericVariants) {
  // Low codes carry positive gradients (a low leaf value, -G/(lambda + H)): a decreasing
  // constraint forbids the only cut's variants, an increasing one admits them.
  Node n = node_of({{{0, 0, 1, 1}, 2, false}}, {2, 2, -2, -2}, {1, 1, 1, 1});
  SplitSettings s;
  s.min_child_weight = 0.0;
  const std::vector<int8_t> up = {1}, down = {-1};
  s.monotone_constraints = down;
  EXPECT_EQ(search(n, s, iota_features(1)).gain, -kInf);
  s.monotone_constraints = up;
  EXPECT_GT(search(n, s, iota_features(1)).gain, 0.0);
}

TEST(RandomSplit, TwoCategoriesSendTheSmallerRatioLeftWithTheMissingRows) {
  // Category 3 has gradient sum -2 and category 1 has 2, so 3 sorts first. Two categories allow
  // only a prefix of length one, whatever the draw, and the mask is bit 3 alone.
  Node n = node_of({{{3, 3, 1, 1, 65535}, 5, true}}, {-1, -1, 1, 1, 0.5}, {1, 1, 1, 1, 1});
  SplitSettings s;
  s.min_child_weight = 0.0;
  const SplitCandidate c = search(n, s, iota_features(1));
  ASSERT_TRUE(c.is_categorical);
  EXPECT_TRUE(c.missing_goes_left);
  EXPECT_EQ(c.threshold_bin, 0u);
  EXPECT_EQ(c.left_mask, std::vector<uint64_t>{uint64_t{1} << 3});
}

// Straight from the rules: per feature and draw, the cut list, the sides summed row by row, both
// missing variants, pessimism and the missing penalty.
SplitCandidate reference(const Node& n, const SplitSettings& s,
                         const std::vector<uint64_t>& features) {
  SplitCandidate best;
  const double lambda = s.lambda;
  // Order matters here: gamma comes off first, then the pessimism shrinks the gain, and the
  // missing penalty is subtracted last, unscaled. The node's own totals form the parent term, so
  // the sides passed in must already include the missing rows.
  auto score = [&](double gl, double hl, double gr, double hr, uint64_t trials, double hm) {
    double gain =
        0.5 * (gl * gl / (lambda + hl) + gr * gr / (lambda + hr) - n.g * n.g / (n.h + lambda)) -
        s.gamma;
    const double q = n.data.split_pessimism;
    // Only positive gains are shrunk; the factor hmin / (hmin + p) is below one and would pull a
    // negative gain up towards zero.
    if (q > 0 && std::isfinite(gain) && gain > 0) {
      // The count uses all features of the matrix, not the length of the candidate list, times the
      // trials of this feature.
      const double p = q * std::log(std::max(double(n.data.n_features) * double(trials), 2.0));
      const double hmin = std::max(std::min(hl, hr), 0.0);
      const double d =
          std::max(0.5 * (1 / std::max(lambda + hl, 1e-12) + 1 / std::max(lambda + hr, 1e-12) -
                          1 / std::max(n.h + lambda, 1e-12)),
                   0.0);
      gain = gain * hmin / std::max(hmin + p, 1e-12) - p * d;
    }
    // Applies only when both missing and present rows carry weight. With missing weight 1 of a
    // total of 5 it takes off 0.5 ln 6, about 0.896, whichever side the missing rows go to.
    if (std::min(hm, std::max(n.h - hm, 0.0)) > 1e-12)
      gain -= 0.5 * std::log(1 + std::max(n.h, 0.0));
    return gain;
  };
  for (uint64_t i = 0; i < features.size(); ++i) {
    const uint64_t f = features[i];
    const uint64_t nb = feature_bin_count(n.data, f);
    auto code = [&](uint32_t r) { return n.data.bin_indices[f * n.data.n_rows + r]; };
    double gm = 0, hm = 0;
    std::vector<double> hb(nb, 0.0), gb(nb, 0.0);
    for (uint32_t r : n.rows) {
      if (code(r) == kMissingBin) {
        gm += n.grad[r];
        hm += n.hess[r];
      } else {
        gb[code(r)] += n.grad[r];
        hb[code(r)] += n.hess[r];
      }
    }
    if (!n.data.is_categorical[f]) {
      std::vector<uint64_t> cuts;
      for (uint64_t t = 0; t + 1 < nb; ++t) {
        // Drops a cut only when the bins on both sides of it are empty. For bin weights 2, 0, 0, 3
        // the cuts are 0 and 2. The list's length and order decide what a draw selects, so this
        // rule must match the search exactly.
        if (hb[t] > 0 || hb[t + 1] > 0) cuts.push_back(t);
      }
      if (cuts.empty()) continue;
      const uint64_t trials = std::min<uint64_t>(cuts.size(), 3);
      for (uint64_t k = 0; k < trials; ++k) {
        // The draw is keyed by the position i in the candidate list, not by the feature number,
        // and a repeated cut still counts as a trial.
        const uint64_t t = cuts[random_numeric_draw(s.seed, i, k) % cuts.size()];
        double gl = 0, hl = 0, gr = 0, hr = 0;
        for (uint32_t r : n.rows) {
          if (code(r) == kMissingBin) continue;
          (code(r) <= t ? gl : gr) += n.grad[r];
          (code(r) <= t ? hl : hr) += n.hess[r];
        }
        // Side 0 sends the missing rows left and is tried first, so without missing rows the tie
        // keeps missing-left.
        for (int side = 0; side < 2; ++side) {
          const double GL = side == 0 ? gl + gm : gl, HL = side == 0 ? hl + hm : hl;
          const double GR = side == 0 ? gr : gr + gm, HR = side == 0 ? hr : hr + hm;
          if (!(HL >= s.min_child_weight && HR >= s.min_child_weight)) continue;
          const double gain = score(GL, HL, GR, HR, trials, hm);
          // A later candidate must win by more than 1e-9, so rounding noise cannot displace an
          // earlier equal one. The finite check drops gains such as 0/0 from an empty side with no
          // lambda.
          if (std::isfinite(gain) && gain > best.gain + 1e-9) {
            // Starting from a fresh record clears the category flag and mask that an earlier
            // categorical winner may have left.
            best = SplitCandidate{};
            best.gain = gain;
            best.feature = f;
            best.threshold_bin = t;
            best.missing_goes_left = side == 0;
          }
        }
      }
      continue;
    }
    std::vector<uint64_t> present;
    for (uint64_t c = 0; c < nb; ++c) {
      if (hb[c] > 0) present.push_back(c);
    }
    if (present.size() < 2) continue;
    // The mean gradient ratio of the non-missing rows, or zero when they have almost no weight to
    // divide by.
    const double prior = n.h - hm > 1e-10 ? (n.g - gm) / (n.h - hm) : 0.0;
    // Each ratio is pulled towards the prior as if by 10 extra units of hessian, so light
    // categories do not take the extremes by chance. The stable sort keeps equal ratios in code
    // order, which the prefix masks depend on.
    std::stable_sort(present.begin(), present.end(), [&](uint64_t a, uint64_t b) {
      return (gb[a] + 10 * prior) / (hb[a] + 10) < (gb[b] + 10 * prior) / (hb[b] + 10);
    });
    const uint64_t trials = std::min<uint64_t>(present.size() - 1, 3);
    for (uint64_t k = 0; k < trials; ++k) {
      const uint64_t j = random_categorical_draw(s.seed, i, k) % (present.size() - 1) + 1;
      // One 64-bit word is enough only for codes below 64; the seeded columns have 7 categories.
      // Categories absent from the node get no bit and so count as right.
      std::vector<uint64_t> mask(1, 0);
      for (uint64_t x = 0; x < j; ++x) mask[0] |= uint64_t{1} << present[x];
      // Missing rows start on the left here, with no second variant as in the numeric case; the
      // record's default missing side already says left.
      double gl = gm, hl = hm;
      for (uint32_t r : n.rows) {
        if (code(r) != kMissingBin && (mask[0] >> code(r) & 1)) {
          gl += n.grad[r];
          hl += n.hess[r];
        }
      }
      const double hr = n.h - hl;
      if (!(hl >= s.min_child_weight && hr >= s.min_child_weight)) continue;
      const double gain = score(gl, hl, n.g - gl, hr, trials, hm);
      if (std::isfinite(gain) && gain > best.gain + 1e-9) {
        best = SplitCandidate{};
        best.gain = gain;
        best.feature = f;
        best.is_categorical = true;
        best.left_mask = mask;
      }
    }
  }
  return best;
}

// The settings vary with the seed. Seed 4, for instance, has 88 rows before sampling, gamma 0.1,
// pessimism 0.2, a minimum child weight of 2 and the shuffled feature list.
TEST(RandomSplit, AgreesWithARowByRowReferenceOnSeededNodes) {
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    for (const double missing : {0.0, 0.2}) {
      const Node n = seeded_node(seed, 60 + seed * 7, missing, 6);
      SplitSettings s;
      s.seed = seed * 1000003;
      s.min_child_weight = 1.0 + (seed % 3);
      s.gamma = seed % 2 == 0 ? 0.1 : 0.0;
      Node local = n;
      local.data.split_pessimism = seed % 4 == 0 ? 0.2 : 0.0;
      // The shuffled order separates list position from feature number, so using one in place of
      // the other in the draws would show.
      const std::vector<uint64_t> features =
          seed % 2 ? iota_features(6) : std::vector<uint64_t>{5, 2, 0, 3, 1, 4};
      const SplitCandidate got = search(local, s, features);
      const SplitCandidate want = reference(local, s, features);
      const std::string what =
          "seed " + std::to_string(seed) + " missing " + std::to_string(missing);
      // Both must agree on whether a split exists before any field is compared; two no-split
      // results have nothing more to check.
      ASSERT_EQ(std::isfinite(got.gain), std::isfinite(want.gain)) << what;
      if (!std::isfinite(want.gain)) continue;
      EXPECT_NEAR(got.gain, want.gain, 1e-9 * std::max(1.0, std::abs(want.gain))) << what;
      EXPECT_EQ(got.feature, want.feature) << what;
      EXPECT_EQ(got.threshold_bin, want.threshold_bin) << what;
      EXPECT_EQ(got.missing_goes_left, want.missing_goes_left) << what;
      EXPECT_EQ(got.is_categorical, want.is_categorical) << what;
      if (want.is_categorical) {
        EXPECT_EQ(got.left_mask[0], want.left_mask[0]) << what;
      }
    }
  }
}

// Across thread counts the gain must match to the bit; against the reference a tolerance is
// needed, because its sums are added in a different order.
TEST(RandomSplit, ParallelScanMatchesTheSequentialOneOnAnyThreadCount) {
  // 8 features x ~16,000 rows: on the pool.
  const Node n = seeded_node(9, 20000, 0.1, 8);
  SplitSettings s;
  s.seed = 77;
  const SplitCandidate found = testing_util::expect_same_on_thread_counts(
      [&] { return search(n, s, iota_features(8)); },
      [](const SplitCandidate& first, const SplitCandidate& c) {
        EXPECT_TRUE(same_bits(c.gain, first.gain));
        EXPECT_EQ(c.feature, first.feature);
        EXPECT_EQ(c.threshold_bin, first.threshold_bin);
        EXPECT_EQ(c.missing_goes_left, first.missing_goes_left);
        EXPECT_EQ(c.left_mask, first.left_mask);
      });
  const std::vector<uint64_t> all = iota_features(8);
  ASSERT_TRUE(std::isfinite(found.gain));
  const SplitCandidate want = reference(n, s, all);
  EXPECT_EQ(found.feature, want.feature);
  EXPECT_NEAR(found.gain, want.gain, 1e-8);  // sums of 16,000 rows in another order
}

TEST(RandomSplit, RoutingOfTheCandidateMatchesItsSides) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const Node n = seeded_node(seed, 300, 0.15, 6);
    SplitSettings s;
    s.seed = seed;
    const SplitCandidate c = search(n, s, iota_features(6));
    ASSERT_TRUE(std::isfinite(c.gain));
    const uint16_t* codes = n.data.bin_indices.data() + c.feature * n.data.n_rows;
    for (uint32_t r : n.rows) {
      bool left;
      if (codes[r] == kMissingBin) {
        left = c.missing_goes_left;
      } else if (c.is_categorical) {
        // Code 70 would be bit 6 of word 1. A code past the last mask word goes right, and the
        // size check must come first to keep the read inside the mask.
        left = codes[r] / 64 < c.left_mask.size() &&
               (c.left_mask[codes[r] / 64] >> (codes[r] % 64) & 1);
      } else {
        left = codes[r] <= c.threshold_bin;
      }
      EXPECT_EQ(candidate_goes_left(c, n.data, r), left) << seed << " row " << r;
    }
  }
}

TEST(RandomSplit, FeaturesBeyondTheMatrixOrShortScratchAreFaults) {
  const Node n = seeded_node(3, 50, 0.0, 2);
  SplitSettings s;
  // One element is too short for the bins of this matrix, while feature 0 itself is valid.
  std::vector<double> sg(1), sh(1);
  EXPECT_THROW(find_random_split(rows_of(n), s, std::vector<uint64_t>{0}, sg, sh), InternalFault);
  std::vector<double> big(64), big2(64);
  // The matrix has only features 0 and 1, so number 5 must be refused before its column is read.
  EXPECT_THROW(find_random_split(rows_of(n), s, std::vector<uint64_t>{5}, big, big2),
               InternalFault);
}

}  // namespace
}  // namespace orvane
