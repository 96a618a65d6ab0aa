/*
 * Checks the randomized split search for nodes with several outputs, both directly and through the
 * depthwise class tree grower. Seeded helpers build a node from binned columns, and the search
 * runs on it with a hash base that decides which cuts are drawn. One group of tests recomputes the
 * gain by routing rows through the returned candidate, or pins the few cuts that are possible.
 * Others check what the draws depend on, how categories are ordered and smoothed, and that coupled
 * leaves ignore the random flag. Reproducibility rests on the seeds and on the order in which the
 * helpers consume random numbers.
 */
#include "split/vector/random_multi_output_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "grow/growers/vector_leaf_grower.h"
#include "platform/rng.h"
#include "split/vector/leaf_vector.h"
#include "testing/k_output_fixture.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using V = std::vector<double>;
using split_test::Column;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Node = split_test::KOutputNode;

// A node of K outputs over the given columns, output 0's gradient following column 0.
Node make_node(uint64_t seed, std::size_t k, const std::vector<Column>& cols) {
  // One generator fills all gradients and hessians, so changing the number or order of draws
  // changes the data of every test that uses this helper.
  Rng rng(seed);
  Node p = split_test::make_k_output_node(k, cols, false, [&](Node& node, std::size_t r) {
    const uint16_t c = cols[0].codes[r];
    for (std::size_t j = 0; j < k; ++j) {
      // Only output 0 carries signal, and it wraps every five codes: code 4 adds 0.8, code 5 adds
      // nothing and code 7 adds 0.4. Missing rows get noise alone, which sets them apart from rows
      // with a high code.
      const double signal = j == 0 && c != kMissingBin ? 0.2 * static_cast<double>(c % 5) : 0.0;
      node.grad[j * node.n + r] = signal + rng.next_f64() - 0.5;
      node.hess[j * node.n + r] = 0.1 + rng.next_f64();
    }
  });
  split_test::take_rows(p, split_test::all_rows(p.n));
  return p;
}

// Features 0 and 2 are numeric, 1 and 3 categorical. The elements of a braced list are evaluated
// left to right, so the columns draw from the shared generator in a fixed order.
std::vector<Column> mixed_columns(uint64_t seed, std::size_t n, double missing) {
  Rng rng(seed);
  return {split_test::random_column(rng, n, 9, false, missing),
          split_test::random_column(rng, n, 7, true, missing),
          split_test::random_column(rng, n, 12, false, missing),
          split_test::random_column(rng, n, 5, true, missing)};
}

// The default cat_smooth of 0 is not "no smoothing": the search treats it as ten, which the
// two-category test relies on when it computes its keys.
MultiOutputSearch settings(double cat_smooth = 0.0) {
  MultiOutputSearch s;
  s.lambda = 1.0;
  s.min_child_weight = 1.0;
  s.cat_smooth = cat_smooth;
  return s;
}

// Scratch is made afresh for each call, so repeated runs cannot influence one another through
// leftover buffers.
SplitCandidate run(const Node& p, std::vector<uint64_t> features, const MultiOutputSearch& s,
                   uint64_t base) {
  MultiOutputScratch scratch = split_test::multi_output_scratch(p, false);
  return find_random_multi_output_split(split_test::multi_output_node(p), features, s, base,
                                        scratch);
}

// Gains are compared exactly, not within a tolerance, because a repeated search has to reproduce
// its arithmetic and not just pick the same cut.
bool same_candidate(const SplitCandidate& a, const SplitCandidate& b) {
  return split_test::same_bits(a.gain, b.gain) && a.feature == b.feature &&
         a.threshold_bin == b.threshold_bin && a.missing_goes_left == b.missing_goes_left &&
         a.is_categorical == b.is_categorical && a.left_mask == b.left_mask;
}

// The gain of the rows the candidate sends each way, from the search's scoring rules.
double routed_gain(const Node& p, const SplitCandidate& c, const MultiOutputSearch& s,
                   uint64_t trials) {
  V gl(p.k, 0.0), hl(p.k, 0.0);
  double h_miss = 0.0, h_total = 0.0;
  const std::span<const uint16_t> codes(p.data.bin_indices.data() + c.feature * p.n, p.n);
  for (const uint32_t r : p.rows) {
    const bool left = candidate_goes_left(c, p.data, r);
    for (std::size_t j = 0; j < p.k; ++j) {
      if (left) {
        gl[j] += p.grad[j * p.n + r];
        hl[j] += p.hess[j * p.n + r];
      }
      // Both totals add up the hessians of every output, so a row counts k times, just as it does
      // in the side weights hlt and hrt.
      if (codes[r] == kMissingBin) h_miss += p.hess[j * p.n + r];
      h_total += p.hess[j * p.n + r];
    }
  }
  double sum = 0.0, hlt = 0.0, hrt = 0.0;
  for (std::size_t j = 0; j < p.k; ++j) {
    const double gr = p.g[j] - gl[j], hr = p.h[j] - hl[j];
    sum += gl[j] * gl[j] / (s.lambda + hl[j]) + gr * gr / (s.lambda + hr) -
           p.g[j] * p.g[j] / (s.lambda + p.h[j]);
    hlt += hl[j];
    hrt += hr;
  }
  double gain = 0.5 * sum - s.gamma;
  // The penalty grows with the number of cuts that could have been tried. With 3 trials, 4
  // features and q = 0.3 it is 0.3 * ln(12), about 0.75. The gain is scaled by m / (pen + m),
  // where m is the lighter side's weight, so lopsided splits lose more. Gains that are zero or
  // negative are left as they are.
  const double q = p.data.split_pessimism;
  if (q > 0.0 && gain > 0.0) {
    const double pen = q * std::log(std::max(static_cast<double>(trials * p.data.n_features), 2.0));
    const double m = std::max(std::min(hlt, hrt), 0.0);
    const double d = std::max(
        0.5 * (1.0 / (s.lambda + hlt) + 1.0 / (s.lambda + hrt) - 1.0 / (s.lambda + hlt + hrt)),
        0.0);
    gain = gain * m / std::max(pen + m, 1e-12) - pen * d;
  }
  // The charge applies only if both missing and present rows carry weight, since otherwise there
  // is no missing direction to choose. It comes after the shrinkage and can turn a positive gain
  // negative.
  if (h_miss > 1e-12 && h_total - h_miss > 1e-12) gain -= 0.5 * std::log(1.0 + h_total);
  return gain;
}

TEST(RandomMultiOutputSplitTest, TheGainIsThatOfTheRowsTheCutSends) {
  struct Case {
    std::string name;
    double missing, pessimism, gamma;
    std::vector<uint64_t> features;
  };
  const std::vector<Case> cases = {
      {"numeric", 0.0, 0.0, 0.0, {0}},
      {"numeric with missing rows", 0.1, 0.3, 0.05, {2}},
      {"categorical", 0.0, 0.2, 0.0, {1}},
      {"categorical with missing rows", 0.1, 0.0, 0.0, {3}},
  };
  for (const Case& cs : cases) {
    // The node holds all four columns even though each case offers a single feature. The penalty
    // in routed_gain therefore uses a feature count of 4, not 1.
    Node p = make_node(3, 3, mixed_columns(4, 500, cs.missing));
    p.data.split_pessimism = cs.pessimism;
    MultiOutputSearch s = settings();
    s.gamma = cs.gamma;
    const SplitCandidate c = run(p, cs.features, s, 17);
    ASSERT_TRUE(std::isfinite(c.gain)) << cs.name;
    EXPECT_EQ(c.feature, cs.features[0]) << cs.name;
    EXPECT_EQ(c.is_categorical, is_categorical(p.data, c.feature)) << cs.name;
    EXPECT_FALSE(c.is_oblique || c.is_cat_pair) << cs.name;
    EXPECT_EQ(c.cat_pair_feature2, kNoFeature) << cs.name;
    // NaN marks the scalar gradient sum as unset; with several outputs, a single number could not
    // hold the left sums.
    EXPECT_TRUE(std::isnan(c.left_grad_sum)) << cs.name;
    if (c.is_categorical) {
      EXPECT_TRUE(c.missing_goes_left) << cs.name;
    }
    // The 3 is the number of trials per feature, which enters the pessimism penalty. It has to
    // match what the search uses for these columns.
    EXPECT_NEAR(c.gain, routed_gain(p, c, s, 3), 1e-9) << cs.name;
  }
}

TEST(RandomMultiOutputSplitTest, CutsAreAFunctionOfNodeSeedAndList) {
  Node p = make_node(5, 4, mixed_columns(6, 800, 0.05));
  const std::vector<uint64_t> features = {0, 1, 2, 3};
  const MultiOutputSearch s = settings(2.0);
  const SplitCandidate first = run(p, features, s, 1234);
  ASSERT_TRUE(std::isfinite(first.gain));
  EXPECT_TRUE(same_candidate(run(p, features, s, 1234), first));
  // Each feature's cuts follow the node's hash base and the feature's place in the list, which
  // counts features skipped for having a single bin.
  std::set<uint64_t> thresholds, by_place;
  for (uint64_t base = 0; base < 12; ++base) thresholds.insert(run(p, {2}, s, base).threshold_bin);
  // The same seeds rebuild the first four columns and the same gradients, so feature 2 has
  // identical data here. The added feature 4 has one bin and offers no cut.
  std::vector<Column> cols = mixed_columns(6, 800, 0.05);
  Column single;
  single.n_bins = 1;
  single.codes.assign(800, 0);
  cols.push_back(single);
  Node padded = make_node(5, 4, cols);
  std::vector<uint64_t> list = {2};
  // The list grows as {2}, {4, 2}, {4, 4, 2} and so on, with the base fixed at 99. Only the place
  // of feature 2 changes, so differing thresholds must come from its place.
  for (int place = 0; place < 8; ++place) {
    by_place.insert(run(padded, list, s, 99).threshold_bin);
    list.insert(list.begin(), 4);
  }
  EXPECT_GT(by_place.size(), 1u) << "another place in the list draws other cuts";
  EXPECT_GT(thresholds.size(), 1u) << "another node draws other cuts";
}

TEST(RandomMultiOutputSplitTest, FewCandidatesLeaveOneTrial) {
  // A categorical feature with two categories: the only cut sends the first in key order left.
  Rng rng(7);
  Column two = split_test::random_column(rng, 300, 2, true, 0.0);
  // Codes stay 0 and 1, and the extra bin remains empty. An empty category must not add a second
  // cut.
  two.n_bins = 3;
  Node p = make_node(8, 2, {two});
  // The leaf vector projects each category's gradients to one number, so categories can be sorted
  // by a single key. The lambda of 1.0 has to equal the one in settings().
  const V w = diagonal_leaf_vector(p.g, p.h, 1.0);
  double gw_node = 0.0, h_node = 0.0;
  for (std::size_t j = 0; j < p.k; ++j) {
    gw_node += p.g[j] * w[j];
    h_node += p.h[j];
  }
  const double prior = gw_node / h_node;
  double key[2];
  for (uint16_t b = 0; b < 2; ++b) {
    double gw = 0.0, h = 0.0;
    for (const uint32_t r : p.rows) {
      if (two.codes[r] != b) continue;
      for (std::size_t j = 0; j < p.k; ++j) {
        gw += p.grad[j * p.n + r] * w[j];
        h += p.hess[j * p.n + r];
      }
    }
    // Each key is pulled toward the node-wide ratio with a strength of 10, the value that a
    // cat_smooth of 0 stands for. A light category therefore lands near the prior, whatever its
    // own gradients say.
    key[b] = (gw + 10.0 * prior) / (h + 10.0);
  }
  MultiOutputSearch s = settings();
  // A tiny limit keeps the minimum weight from rejecting the only available cut.
  s.min_child_weight = 1e-10;
  for (uint64_t base = 0; base < 5; ++base) {
    const SplitCandidate c = run(p, {0}, s, base);
    ASSERT_TRUE(c.is_categorical);
    // The smaller key goes left, and a tie goes to the lower category. If category 1 comes first,
    // the expected mask is binary 10. All five bases must agree, since there is nothing to draw
    // between.
    const uint64_t first = key[0] <= key[1] ? 0 : 1;
    EXPECT_EQ(c.left_mask, (std::vector<uint64_t>{uint64_t{1} << first})) << base;
  }
  // A numeric feature whose rows all fall in bin 4 of 9: the cut candidates are 3 and 4, and
  // each leaves a side empty, so nothing is accepted; with missing rows the missing side holds.
  Column one;
  one.n_bins = 9;
  one.codes.assign(300, 4);
  Node q = make_node(9, 2, {one});
  EXPECT_EQ(run(q, {0}, s, 3).gain, kNegInf);
  // Every third row, 100 of 300, becomes missing. Cut 3 sends the present rows right and cut 4
  // sends them left, so each can have two filled sides once the missing rows go the other way.
  for (std::size_t r = 0; r < 300; r += 3) one.codes[r] = kMissingBin;
  Node m = make_node(9, 2, {one});
  std::set<uint64_t> cuts;
  for (uint64_t base = 0; base < 16; ++base) {
    const SplitCandidate c = run(m, {0}, s, base);
    if (std::isfinite(c.gain)) cuts.insert(c.threshold_bin);
  }
  EXPECT_TRUE(std::includes(std::set<uint64_t>{3, 4}.begin(), std::set<uint64_t>{3, 4}.end(),
                            cuts.begin(), cuts.end()));
  EXPECT_FALSE(cuts.empty());
}

TEST(RandomMultiOutputSplitTest, NonPositiveSmoothingMeansTen) {
  // Many lightly weighted categories: the smoothing strength reorders them, so the cuts differ.
  Rng rng(11);
  // 120 rows over 40 codes leave about three rows per category, so a smoothing strength of 10 can
  // outweigh a category's own hessian.
  Column cat = split_test::random_column(rng, 120, 40, true, 0.0);
  Node p = make_node(12, 3, {cat});
  const SplitCandidate ten = run(p, {0}, settings(10.0), 5);
  ASSERT_TRUE(ten.is_categorical);
  // NaN belongs in this list because it compares false with everything, so it must reach the
  // fallback just as 0 and -1 do.
  for (const double smooth : {0.0, -1.0, kNaN}) {
    EXPECT_TRUE(same_candidate(run(p, {0}, settings(smooth), 5), ten)) << smooth;
  }
  // A search that ignored smoothing altogether would pass the loop above. This looks for at least
  // one base where 0.01 and 10 give different candidates, and stops at the first.
  bool any_other = false;
  for (uint64_t base = 0; base < 8 && !any_other; ++base) {
    any_other =
        !same_candidate(run(p, {0}, settings(0.01), base), run(p, {0}, settings(10.0), base));
  }
  EXPECT_TRUE(any_other) << "the smoothing must matter for this check to mean anything";
}

TEST(RandomMultiOutputSplitTest, CategoryOrderIsStrictWithNaNKeys) {
  const V w = {1.0, -1.0};
  const CategoryVectorStats a{{1.0, 0.0}, 0, {1.0, 1.0}}, b{{-1.0, 0.0}, 1, {1.0, 1.0}},
      nan{{kNaN, 0.0}, 2, {1.0, 1.0}};
  // Under w = {1, -1}, the gradients of a project to 1 and those of b to -1, so b sorts first. A
  // NaN key goes after the others, and comparing it with itself gives false, as a strict weak
  // ordering for sorting requires.
  EXPECT_TRUE(cmp_candidates_by_weighted_sum(b, a, 2, w, 1.0, 0.0));
  EXPECT_FALSE(cmp_candidates_by_weighted_sum(a, b, 2, w, 1.0, 0.0));
  EXPECT_TRUE(cmp_candidates_by_weighted_sum(a, nan, 2, w, 1.0, 0.0));
  EXPECT_FALSE(cmp_candidates_by_weighted_sum(nan, a, 2, w, 1.0, 0.0));
  EXPECT_FALSE(cmp_candidates_by_weighted_sum(nan, nan, 2, w, 1.0, 0.0));
  // Only the first K gradient entries are projected; every hessian entry counts.
  const CategoryVectorStats wide{{1.0, 0.0, 100.0}, 3, {1.0, 1.0, 2.0}};
  // Both project to 1, but the hessians of wide add up to 4 against 2 for a, so its ratio is
  // smaller and it sorts first. The gradient entry 100 lies beyond K and has no weight in w to
  // meet.
  EXPECT_TRUE(cmp_candidates_by_weighted_sum(wide, a, 2, w, 1.0, 0.0));
  EXPECT_FALSE(cmp_candidates_by_weighted_sum(a, wide, 2, w, 1.0, 0.0));
}

// Every class starts with the same probability 1 / K. The settings are taken by value, so callers
// can change a flag between runs without affecting earlier trees.
DecisionTree grow(const Node& p, ClassTreeSettings s) {
  V prob(p.k * p.n, 1.0 / static_cast<double>(p.k));
  return grow_class_tree_depthwise({&p.data, p.grad, p.hess, prob, p.k}, p.rows, p.feature_mask, s);
}

TEST(RandomMultiOutputSplitTest, GrowerDrawsCutsOnlyWithoutCoupling) {
  const Node p = make_node(13, 3, mixed_columns(14, 3000, 0.05));
  ClassTreeSettings s;
  s.max_depth = 3;
  s.seed = 21;
  const DecisionTree full = grow(p, s);
  s.random_splits = true;
  const DecisionTree random = grow(p, s);
  ASSERT_GT(random.values.size(), 1u);
  EXPECT_NE(random.split_bins, full.split_bins);
  const DecisionTree again = grow(p, s);
  EXPECT_EQ(again.split_features, random.split_features);
  EXPECT_EQ(again.split_bins, random.split_bins);
  EXPECT_TRUE(split_test::same_bits(again.values, random.values));
  // The randomized search's root split is the grower's.
  const SplitCandidate c = run(p, {0, 1, 2, 3}, settings(), 0 + 21 + 0);
  EXPECT_EQ(random.split_features[0], c.feature);
  // With coupled leaves the full search runs whatever the flag says.
  s.coupled_leaves = true;
  // Both trees use the same seed and differ only in the random flag, so equal features, bins and
  // leaf values show that the flag has no effect here.
  const DecisionTree coupled_random = grow(p, s);
  s.random_splits = false;
  const DecisionTree coupled_full = grow(p, s);
  EXPECT_EQ(coupled_random.split_features, coupled_full.split_features);
  EXPECT_EQ(coupled_random.split_bins, coupled_full.split_bins);
  EXPECT_TRUE(split_test::same_bits(coupled_random.values, coupled_full.values));
}

TEST(RandomMultiOutputSplitTest, RandomTreeIsTheSameAtOneTwoAndEightThreads) {
  const Node p = make_node(15, 3, mixed_columns(16, 30000, 0.05));
  ClassTreeSettings s;
  s.max_depth = 3;
  s.seed = 5;
  s.random_splits = true;
  // The lambda grows a new tree from the same constant node on each call, so the thread count is
  // the only thing that varies between the compared results.
  testing_util::expect_same_on_thread_counts([&] { return grow(p, s); });
}

}  // namespace
}  // namespace orvane
