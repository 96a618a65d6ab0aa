#include "split/vector/class_level_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "platform/rng.h"
#include "split/vector/leaf_vector.h"
#include "split/vector/multi_output_split.h"
#include "split/vector/output_projection.h"
#include "testing/k_output_fixture.h"
#include "testing/split_test_util.h"

namespace orvane {
namespace {

using V = std::vector<double>;
using split_test::Column;

// A level: the matrix, K-output gradients (output-major), probabilities (row-major), the row
// copy with its node ranges, and the sums the grower hands the search.
struct Level {
  BinnedData data;
  std::size_t k = 0, n = 0;
  V grad, hess, prob;
  std::vector<uint32_t> rows;
  std::vector<ClassLevelRange> ranges;
  std::vector<uint64_t> features;
  V g, h, s, c, parent, g_lev, h_lev, u_lev;
};

// Fills the node and level sums (and parent scores) the way the grower does.
void compute_sums(Level& lv, double lambda, bool coupled) {
  const std::size_t k = lv.k, n = lv.n, nodes = lv.ranges.size();
  lv.g.assign(nodes * k, 0.0);
  lv.h.assign(nodes * k, 0.0);
  lv.s.assign(coupled ? nodes * k : 0, 0.0);
  lv.c.assign(coupled ? nodes * k * k : 0, 0.0);
  lv.parent.assign(nodes, 0.0);
  lv.g_lev.assign(k, 0.0);
  lv.h_lev.assign(k, 0.0);
  V s_lev(k, 0.0), c_lev(k * k, 0.0), m(k * k), v(k);
  for (std::size_t i = 0; i < nodes; ++i) {
    for (std::size_t pos = lv.ranges[i].start; pos < lv.ranges[i].end; ++pos) {
      const uint32_t r = lv.rows[pos];
      for (std::size_t j = 0; j < k; ++j) {
        lv.g[i * k + j] += lv.grad[j * n + r];
        lv.h[i * k + j] += lv.hess[j * n + r];
        if (!coupled) continue;
        lv.s[i * k + j] += lv.prob[r * k + j];
        for (std::size_t q = 0; q < k; ++q) {
          lv.c[(i * k + j) * k + q] += lv.prob[r * k + j] * lv.prob[r * k + q];
        }
      }
    }
    const std::span<const double> gi(lv.g.data() + i * k, k);
    if (coupled) {
      lv.parent[i] =
          cholesky_solve(gi, std::span<const double>(lv.s.data() + i * k, k),
                         std::span<const double>(lv.c.data() + i * k * k, k * k), lambda, m, v);
      for (std::size_t j = 0; j < k; ++j) s_lev[j] += lv.s[i * k + j];
      for (std::size_t j = 0; j < k * k; ++j) c_lev[j] += lv.c[i * k * k + j];
    } else {
      for (std::size_t j = 0; j < k; ++j) {
        lv.parent[i] += gi[j] * gi[j] / (lv.h[i * k + j] + lambda);
      }
    }
    for (std::size_t j = 0; j < k; ++j) {
      lv.g_lev[j] += lv.g[i * k + j];
      lv.h_lev[j] += lv.h[i * k + j];
    }
  }
  lv.u_lev = coupled ? coupled_leaf_vector(lv.g_lev, s_lev, c_lev, lambda)
                     : diagonal_leaf_vector(lv.g_lev, lv.h_lev, lambda);
}

ClassLevel view(const Level& lv) {
  ClassLevel out;
  out.binned = &lv.data;
  out.k = lv.k;
  out.hess = lv.hess;
  out.rows = lv.rows;
  out.ranges = lv.ranges;
  out.node_g = lv.g;
  out.node_h = lv.h;
  out.node_s = lv.s;
  out.node_c = lv.c;
  out.parent = lv.parent;
  out.g_lev = lv.g_lev;
  out.h_lev = lv.h_lev;
  out.u_lev = lv.u_lev;
  out.features = lv.features;
  return out;
}

// Softmax gradients of K outputs (one output: a logistic one) whose labels follow the codes of
// the first column; the rows are cut into `nodes` contiguous nodes of the shuffled row list.
Level random_level(uint64_t seed, std::size_t k, std::size_t n, const std::vector<Column>& cols,
                   std::size_t nodes) {
  Rng rng(seed);
  const std::size_t classes = std::max<std::size_t>(k, 2);
  split_test::KOutputNode node = split_test::make_k_output_node(
      k, cols, true, [&](split_test::KOutputNode& node, std::size_t r) {
        const uint16_t c0 = cols[0].codes[r];
        const std::size_t label = c0 == kMissingBin ? 0
                                  : rng.next_f64() < 0.7
                                      ? (c0 * 5 / 3) % classes
                                      : rng.uniform_below(static_cast<uint32_t>(classes));
        double z = 0.0;
        for (std::size_t j = 0; j < k; ++j) z += (node.prob[r * k + j] = 0.3 + rng.next_f64());
        split_test::set_softmax_row(node, r, z, label, 1e-6);
      });
  Level lv;
  lv.k = k;
  lv.n = node.n;
  lv.data = std::move(node.data);
  lv.grad = std::move(node.grad);
  lv.hess = std::move(node.hess);
  lv.prob = std::move(node.prob);
  lv.rows = split_test::some_rows(rng, n, 0.9);
  const std::size_t total = lv.rows.size();
  for (std::size_t i = 0; i < nodes; ++i) {
    lv.ranges.push_back({total * i / nodes, total * (i + 1) / nodes});
  }
  for (uint64_t f = 0; f < cols.size(); ++f) lv.features.push_back(f);
  return lv;
}

// Whether a row goes left under a level split (missing codes follow the missing direction).
bool goes_left(const Level& lv, const ClassLevelSplit& split, uint32_t r) {
  const uint16_t b = lv.data.bin_indices[split.feature * lv.n + r];
  if (b == kMissingBin) return split.missing_goes_left;
  if (!split.is_categorical) return b <= split.threshold_bin;
  return b / 64 < split.left_mask.size() && ((split.left_mask[b / 64] >> (b % 64)) & 1) != 0;
}

// The level gain of a split straight from the rows: route every node's rows, sum the sides and
// add up the node gains. `pessimism` and `audit` are the shrink strengths (P and Q).
double naive_level_gain(const Level& lv, const ClassLevelSettings& st, const ClassLevelSplit& split,
                        double pessimism, double audit) {
  const std::size_t k = lv.k, n = lv.n;
  double total = 0.0;
  for (std::size_t i = 0; i < lv.ranges.size(); ++i) {
    V gl(k, 0.0), hl(k, 0.0), sl(k, 0.0), cl(k * k, 0.0);
    for (std::size_t pos = lv.ranges[i].start; pos < lv.ranges[i].end; ++pos) {
      const uint32_t r = lv.rows[pos];
      if (!goes_left(lv, split, r)) continue;
      for (std::size_t j = 0; j < k; ++j) {
        gl[j] += lv.grad[j * n + r];
        hl[j] += lv.hess[j * n + r];
        if (!st.coupled) continue;
        sl[j] += lv.prob[r * k + j];
        for (std::size_t q = 0; q < k; ++q)
          cl[j * k + q] += lv.prob[r * k + j] * lv.prob[r * k + q];
      }
    }
    double hlt = 0.0, hrt = 0.0, score = 0.0;
    V gr(k), hr(k), sr(k), cr(k * k), m(k * k), v(k);
    for (std::size_t j = 0; j < k; ++j) {
      gr[j] = lv.g[i * k + j] - gl[j];
      hr[j] = lv.h[i * k + j] - hl[j];
      hlt += hl[j];
      hrt += hr[j];
      score += gl[j] * gl[j] / (hl[j] + st.lambda) + gr[j] * gr[j] / (hr[j] + st.lambda);
    }
    if (!(hlt >= st.min_child_weight) || hrt < st.min_child_weight) continue;
    if (st.coupled) {
      for (std::size_t j = 0; j < k; ++j) sr[j] = lv.s[i * k + j] - sl[j];
      for (std::size_t j = 0; j < k * k; ++j) cr[j] = lv.c[i * k * k + j] - cl[j];
      score =
          cholesky_solve(gl, sl, cl, st.lambda, m, v) + cholesky_solve(gr, sr, cr, st.lambda, m, v);
    }
    double gain = 0.5 * (score - lv.parent[i]) - st.gamma;
    if (st.gain_penalty > 0.0) {
      double pen = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        pen += 1.0 / (hl[j] + st.lambda) + 1.0 / (hr[j] + st.lambda) -
               1.0 / (lv.h[i * k + j] + st.lambda);
      }
      gain -= 0.5 * st.gain_penalty * pen;
    }
    for (const double strength : {pessimism, audit}) {
      if (!(strength > 0.0) || !(gain > 0.0)) continue;
      const double mm = std::max(std::min(hlt, hrt), 0.0);
      const double cc = std::max(
          0.5 * (1.0 / (st.lambda + hlt) + 1.0 / (st.lambda + hrt) - 1.0 / (st.lambda + hlt + hrt)),
          0.0);
      gain = gain * mm / (mm + strength) - strength * cc;
    }
    total += gain;
  }
  return total;
}

double log_tests(double n_features, double count) {
  return std::log(std::max(n_features * std::max(count, 1.0), 2.0));
}

// Every threshold and direction of a numeric feature, scored from the rows.
ClassLevelSplit naive_numeric_best(const Level& lv, const ClassLevelSettings& st, uint64_t f) {
  const uint64_t n_bins = lv.data.bin_edges[f].size();
  const double p = lv.data.split_pessimism *
                   log_tests(static_cast<double>(lv.data.n_features), double(n_bins - 1));
  ClassLevelSplit best;
  ClassLevelSplit c;
  c.feature = f;
  for (uint64_t t = 0; t + 1 < n_bins; ++t) {
    for (const bool left : {true, false}) {
      c.threshold_bin = t;
      c.missing_goes_left = left;
      c.gain = naive_level_gain(lv, st, c, p, 0.0);
      if (c.gain > best.gain) best = c;
    }
  }
  return best;
}

struct NumericCase {
  std::size_t k;
  bool coupled;
  std::size_t nodes;
  double missing;
  double pessimism, gain_penalty, gamma, mcw;
};

// Against the row-level oracle: the chosen feature, threshold and direction, and its gain.
TEST(ClassLevelSplitTest, NumericLevelSplitMatchesRowOracle) {
  const NumericCase cases[] = {
      {1, false, 1, 0.0, 0.0, 0.0, 0.0, 1e-10}, {2, false, 3, 0.1, 0.0, 0.0, 0.0, 1e-10},
      {3, false, 4, 0.2, 0.3, 0.0, 0.0, 1.0},   {3, true, 4, 0.1, 0.0, 0.0, 0.0, 1e-10},
      {4, true, 2, 0.15, 0.2, 0.5, 0.1, 0.5},   {3, false, 5, 0.05, 0.0, 0.7, 0.05, 2.0},
  };
  uint64_t seed = 10;
  for (const NumericCase& nc : cases) {
    SCOPED_TRACE(testing::Message()
                 << "k=" << nc.k << " coupled=" << nc.coupled << " nodes=" << nc.nodes);
    Rng rng(seed);
    std::vector<Column> cols;
    for (uint64_t f = 0; f < 3; ++f) {
      cols.push_back(split_test::random_column(rng, 300, 6 + 3 * f, false, nc.missing));
    }
    Level lv = random_level(seed++, nc.k, 300, cols, nc.nodes);
    lv.data.split_pessimism = nc.pessimism;
    ClassLevelSettings st;
    st.lambda = 0.7;
    st.gamma = nc.gamma;
    st.gain_penalty = nc.gain_penalty;
    st.min_child_weight = nc.mcw;
    st.coupled = nc.coupled;
    compute_sums(lv, st.lambda, nc.coupled);
    const ClassLevelSplit got = find_class_level_split(view(lv), st, lv.grad, lv.prob);
    ClassLevelSplit want;
    for (uint64_t f = 0; f < 3; ++f) {
      ClassLevelSplit b = naive_numeric_best(lv, st, f);
      if (b.gain > want.gain) want = b;
    }
    ASSERT_TRUE(std::isfinite(got.gain));
    EXPECT_EQ(got.feature, want.feature);
    EXPECT_EQ(got.threshold_bin, want.threshold_bin);
    EXPECT_EQ(got.missing_goes_left, want.missing_goes_left);
    EXPECT_FALSE(got.is_categorical);
    EXPECT_NEAR(got.gain, want.gain, 1e-9 * std::max(1.0, std::fabs(want.gain)));
  }
}

// Every node failing the child-weight test for every threshold: each candidate's level gain is
// exactly 0, so the first one (first feature, threshold 0, missing left) is the result.
TEST(ClassLevelSplitTest, LevelOfFailingNodesGivesExactlyZero) {
  Rng rng(3);
  std::vector<Column> cols{split_test::random_column(rng, 120, 1, false, 0.0),
                           split_test::random_column(rng, 120, 9, false, 0.1),
                           split_test::random_column(rng, 120, 7, true, 0.1)};
  Level lv = random_level(3, 3, 120, cols, 4);
  ClassLevelSettings st;
  st.min_child_weight = 1e9;
  compute_sums(lv, st.lambda, false);
  const ClassLevelSplit got = find_class_level_split(view(lv), st, lv.grad, lv.prob);
  EXPECT_EQ(got.gain, 0.0);
  EXPECT_FALSE(std::signbit(got.gain));
  EXPECT_EQ(got.feature, 1u);  // feature 0 has one bin and offers nothing
  EXPECT_EQ(got.threshold_bin, 0u);
  EXPECT_TRUE(got.missing_goes_left);
  EXPECT_FALSE(got.is_categorical);
}

// No feature with two bins: no candidate at all.
TEST(ClassLevelSplitTest, NoCandidateWithoutTwoBins) {
  Rng rng(4);
  std::vector<Column> cols{split_test::random_column(rng, 50, 1, false, 0.0),
                           split_test::random_column(rng, 50, 1, true, 0.0)};
  Level lv = random_level(4, 2, 50, cols, 2);
  ClassLevelSettings st;
  st.min_child_weight = 1e-10;
  compute_sums(lv, st.lambda, false);
  EXPECT_EQ(find_class_level_split(view(lv), st, lv.grad, lv.prob).gain, -INFINITY);
}

// Two identical columns: the smaller feature index wins the tie, in either numeric or
// categorical form.
TEST(ClassLevelSplitTest, EqualGainsGoToTheSmallerFeature) {
  for (const bool categorical : {false, true}) {
    Rng rng(5);
    const Column col = split_test::random_column(rng, 200, 6, categorical, 0.1);
    Level lv = random_level(5, 3, 200, {col, col, col}, 3);
    lv.features = {1, 2};
    ClassLevelSettings st;
    st.min_child_weight = 1e-10;
    compute_sums(lv, st.lambda, false);
    const ClassLevelSplit got = find_class_level_split(view(lv), st, lv.grad, lv.prob);
    ASSERT_GT(got.gain, 0.0);
    EXPECT_EQ(got.feature, 1u) << categorical;
    EXPECT_EQ(got.is_categorical, categorical);
  }
}

// A node whose left side has a NaN weight stays out of the level gain; one whose right side has
// a NaN weight takes part and makes the level gain NaN, which never wins.
TEST(ClassLevelSplitTest, WeightTestIsAsymmetricForNaN) {
  const std::size_t n = 80;
  Column col;
  col.n_bins = 8;
  col.codes.resize(n);
  for (std::size_t r = 0; r < n; ++r) col.codes[r] = static_cast<uint16_t>(r % 8);
  Level lv = random_level(6, 1, n, {col}, 1);
  lv.rows = split_test::all_rows(n);
  lv.ranges = {{0, 40}, {40, 80}};
  // Node 0 rows: a strong step between bins 1 and 2; node 1 holds one NaN hessian in bin 5.
  for (std::size_t r = 0; r < n; ++r) {
    lv.grad[r] = r < 40 ? (col.codes[r] <= 1 ? -2.0 : 1.0) : 0.01 * double(r % 3);
    lv.hess[r] = 1.0;
  }
  lv.hess[45] = NAN;  // code 5, in node 1
  ClassLevelSettings st;
  st.min_child_weight = 1e-10;
  compute_sums(lv, st.lambda, false);
  const ClassLevelSplit got = find_class_level_split(view(lv), st, lv.grad, lv.prob);
  ASSERT_TRUE(std::isfinite(got.gain));
  EXPECT_GE(got.threshold_bin, 5u);
  // With node 1 left out, node 0's best alone is threshold 1.
  Level alone = lv;
  alone.ranges = {{0, 40}};
  compute_sums(alone, st.lambda, false);
  EXPECT_EQ(find_class_level_split(view(alone), st, alone.grad, alone.prob).threshold_bin, 1u);
}

// The random flag: one threshold per (tree seed, feature, level), the same whatever the
// gradients (so the level's null test sees it too), scored like the full scan scores it.
TEST(ClassLevelSplitTest, RandomSplitsTakeTheHashedThreshold) {
  Rng rng(7);
  std::vector<Column> cols{split_test::random_column(rng, 250, 40, false, 0.1)};
  Level lv = random_level(7, 3, 250, cols, 3);
  ClassLevelSettings st;
  st.min_child_weight = 1e-10;
  st.random_splits = true;
  compute_sums(lv, st.lambda, false);
  V shuffled = lv.grad;
  Rng perm(8);
  perm.shuffle(std::span<double>(shuffled));
  std::set<uint64_t> seen;
  for (const uint64_t seed : {0ULL, 1ULL, 99ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    for (const uint64_t level : {0ULL, 1ULL, 5ULL}) {
      st.seed = seed;
      st.level = level;
      const uint64_t want =
          (((seed * 0x517CC1B727220A95ULL + 0 + level) * 0x9E3779B97F4A7C15ULL) >> 33) % 39;
      const ClassLevelSplit a = find_class_level_split(view(lv), st, lv.grad, lv.prob);
      const ClassLevelSplit b = find_class_level_split(view(lv), st, shuffled, lv.prob);
      EXPECT_EQ(a.threshold_bin, want);
      EXPECT_EQ(b.threshold_bin, want);
      seen.insert(want);
      ClassLevelSplit left = a, right = a;
      left.missing_goes_left = true;
      right.missing_goes_left = false;
      const double best = std::max(naive_level_gain(lv, st, left, 0.0, 0.0),
                                   naive_level_gain(lv, st, right, 0.0, 0.0));
      EXPECT_NEAR(a.gain, best, 1e-9 * std::max(1.0, std::fabs(best)));
    }
  }
  EXPECT_GT(seen.size(), 3u);
}

// Categories on a level of two nodes whose category effects are opposite: the bin-order cut
// between categories 0..15 and the rest separates both nodes, while the level-wide keys (small
// category offsets) interleave the categories. With 32 categories the bin order is tried and
// wins; with 33 it is not tried.
TEST(ClassLevelSplitTest, BinOrderOnlyUpTo32Categories) {
  for (const std::size_t n_c : {32u, 33u}) {
    const std::size_t per = 6, n = 2 * n_c * per;
    Column col;
    col.n_bins = n_c + 1;
    col.categorical = true;
    col.codes.resize(n);
    for (std::size_t r = 0; r < n; ++r) col.codes[r] = static_cast<uint16_t>((r / 2) % n_c);
    Level lv = random_level(9, 2, n, {col}, 1);
    lv.rows = split_test::all_rows(n);
    std::vector<uint32_t> a, b;
    for (uint32_t r = 0; r < n; ++r) (r % 2 == 0 ? a : b).push_back(r);
    lv.rows = a;
    lv.rows.insert(lv.rows.end(), b.begin(), b.end());
    lv.ranges = {{0, a.size()}, {a.size(), n}};
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t c = col.codes[r];
      const double offset = 0.05 * static_cast<double>((c * 7) % n_c) / static_cast<double>(n_c);
      const double effect = (c < 16) == (r % 2 == 0) ? 1.0 : -1.0;
      lv.grad[r] = effect + offset;
      lv.grad[n + r] = -(effect + offset);
      lv.hess[r] = lv.hess[n + r] = 0.25;
    }
    ClassLevelSettings st;
    st.min_child_weight = 1e-10;
    compute_sums(lv, st.lambda, false);
    const ClassLevelSplit got = find_class_level_split(view(lv), st, lv.grad, lv.prob);
    ASSERT_TRUE(got.is_categorical);
    uint64_t low16 = 0xFFFF, high = 0;
    for (std::size_t c = 16; c < n_c && c < 64; ++c) high |= uint64_t{1} << c;
    const bool bin_cut =
        got.left_mask.size() == 1 && (got.left_mask[0] == low16 || got.left_mask[0] == high);
    EXPECT_EQ(bin_cut, n_c <= 32) << n_c;
  }
}

// The categorical orderings as the search defines them, built here from the histograms, each
// scored with build_class_node_histograms: the search's result is the best of bin order (up
// to 32 categories), key order and, from three outputs on, the projection orders.
struct Orderings {
  std::vector<std::vector<uint64_t>> base;        // bin order, key order
  std::vector<std::vector<uint64_t>> projection;  // projection orders
};

Orderings naive_orderings(const Level& lv, double lambda, uint64_t f) {
  const std::size_t k = lv.k, n = lv.n;
  const uint64_t n_bins = lv.data.bin_edges[f].size() + 1;
  V gc(n_bins * k, 0.0), hc(n_bins * k, 0.0), mg(k, 0.0), mh(k, 0.0);
  for (const ClassLevelRange& range : lv.ranges) {
    for (std::size_t pos = range.start; pos < range.end; ++pos) {
      const uint32_t r = lv.rows[pos];
      const uint16_t b = lv.data.bin_indices[f * n + r];
      for (std::size_t j = 0; j < k; ++j) {
        (b == kMissingBin ? mg[j] : gc[b * k + j]) += lv.grad[j * n + r];
        (b == kMissingBin ? mh[j] : hc[b * k + j]) += lv.hess[j * n + r];
      }
    }
  }
  std::vector<uint64_t> list;
  for (uint64_t b = 0; b < n_bins; ++b) {
    double h = 0.0;
    for (std::size_t j = 0; j < k; ++j) h += hc[b * k + j];
    if (h > 0.0) list.push_back(b);
  }
  double d = 0.0, gu = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    d += lv.h_lev[j] - mh[j];
    gu += (lv.g_lev[j] - mg[j]) * lv.u_lev[j];
  }
  const double prior = d > 1e-10 ? gu / d : 0.0;
  V key(n_bins), val(n_bins * k);
  for (const uint64_t c : list) {
    double g = 0.0, h = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double w0 = -(lv.g_lev[j] - mg[j]) / std::max(lv.h_lev[j] - mh[j] + lambda, 1e-12);
      val[c * k + j] = -(gc[c * k + j] + lambda * w0) / (hc[c * k + j] + lambda + 1e-12);
      g += gc[c * k + j] * lv.u_lev[j];
      h += hc[c * k + j];
    }
    key[c] = (g + prior * lambda) / (h + lambda);
  }
  Orderings out;
  if (list.size() <= 32) out.base.push_back(list);
  std::vector<uint64_t> order = list;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint64_t a, uint64_t b) { return key[a] < key[b]; });
  out.base.push_back(order);
  for (const V& dir : multi_output_projection(lv.u_lev, lv.g_lev)) {
    V proj(n_bins, 0.0);
    for (const uint64_t c : list) {
      for (std::size_t j = 0; j < std::min(k, dir.size()); ++j) proj[c] += val[c * k + j] * dir[j];
    }
    order = list;
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
      return proj[a] < proj[b] || (proj[a] == proj[b] && key[a] < key[b]);
    });
    out.projection.push_back(order);
  }
  return out;
}

// The best over the given orderings of a categorical feature, scored by
// build_class_node_histograms.
ClassLevelSplit best_of(const Level& lv, const ClassLevelSettings& st, uint64_t f,
                        const std::vector<std::vector<uint64_t>>& orders) {
  ClassFeatureHistograms hist;
  hist.feature = f;
  hist.n_bins = lv.data.bin_edges[f].size() + 1;
  hist.n_nodes = lv.ranges.size();
  const std::size_t k = lv.k, n = lv.n, nb = hist.n_bins, nodes = lv.ranges.size();
  hist.hg.assign(nodes * k * nb, 0.0);
  hist.hh.assign(nodes * k * nb, 0.0);
  hist.mg.assign(nodes * k, 0.0);
  hist.mh.assign(nodes * k, 0.0);
  for (std::size_t i = 0; i < nodes; ++i) {
    for (std::size_t pos = lv.ranges[i].start; pos < lv.ranges[i].end; ++pos) {
      const uint32_t r = lv.rows[pos];
      const uint16_t b = lv.data.bin_indices[f * n + r];
      for (std::size_t j = 0; j < k; ++j) {
        (b == kMissingBin ? hist.mg[i * k + j] : hist.hg[(i * nb + b) * k + j]) +=
            lv.grad[j * n + r];
        (b == kMissingBin ? hist.mh[i * k + j] : hist.hh[(i * nb + b) * k + j]) +=
            lv.hess[j * n + r];
      }
    }
  }
  ClassLevelSplit best;
  best.feature = f;
  const ClassLevel level = view(lv);
  for (const std::vector<uint64_t>& o : orders) {
    build_class_node_histograms(o, hist, level, st, best);
  }
  return best;
}

bool same_split(const ClassLevelSplit& a, const ClassLevelSplit& b) {
  return split_test::same_bits(a.gain, b.gain) && a.feature == b.feature &&
         a.threshold_bin == b.threshold_bin && a.missing_goes_left == b.missing_goes_left &&
         a.is_categorical == b.is_categorical && a.left_mask == b.left_mask;
}

// Uneven per-output hessians make the projection orders differ from the key order. For K = 2 the
// search's result is the best of bin and key order even on a level where a projection order
// would do better; from K = 3 on the projection orders take part.
TEST(ClassLevelSplitTest, ProjectionOrdersOnlyFromThreeOutputs) {
  for (const std::size_t k : {2u, 3u}) {
    bool projections_matter = false;
    for (uint64_t seed = 0; seed < 60 && !projections_matter; ++seed) {
      Rng rng(100 + seed);
      std::vector<Column> cols{split_test::random_column(rng, 240, 12, true, 0.1)};
      Level lv = random_level(100 + seed, k, 240, cols, 3);
      for (std::size_t r = 0; r < lv.n; ++r) {
        const uint16_t c = cols[0].codes[r];
        const double skew = c == kMissingBin ? 1.0 : 0.05 + double((c * 5) % 12) / 3.0;
        lv.hess[(k - 1) * lv.n + r] *= skew;
        lv.grad[(k - 1) * lv.n + r] += 0.5 * skew * (rng.next_f64() - 0.5);
      }
      ClassLevelSettings st;
      st.min_child_weight = 1e-10;
      st.lambda = 0.5;
      compute_sums(lv, st.lambda, false);
      const Orderings o = naive_orderings(lv, st.lambda, 0);
      std::vector<std::vector<uint64_t>> all = o.base;
      all.insert(all.end(), o.projection.begin(), o.projection.end());
      const ClassLevelSplit base = best_of(lv, st, 0, o.base);
      const ClassLevelSplit with = best_of(lv, st, 0, all);
      if (same_split(base, with)) continue;
      projections_matter = true;
      const ClassLevelSplit got = find_class_level_split(view(lv), st, lv.grad, lv.prob);
      EXPECT_TRUE(same_split(got, k >= 3 ? with : base)) << "k=" << k << " seed=" << seed;
    }
    EXPECT_TRUE(projections_matter) << "no level where the projection orders win, k=" << k;
  }
}

struct CategoricalCase {
  std::size_t k;
  bool coupled;
  std::size_t n_bins;
  double pessimism, audit, mcw;
};

// Categorical level splits: the search's result matches the best over the orderings, and its
// gain is what the rows give for its left-bin set, with the P and Q shrinks of its ordering.
TEST(ClassLevelSplitTest, CategoricalLevelSplitMatchesOrderingsAndRows) {
  const CategoricalCase cases[] = {
      {1, false, 6, 0.0, 0.0, 1e-10}, {2, false, 10, 0.2, 0.0, 1e-10},
      {3, false, 40, 0.0, 0.3, 0.5},  {3, true, 9, 0.1, 0.2, 1e-10},
      {4, true, 70, 0.0, 0.0, 1.0},
  };
  uint64_t seed = 200;
  for (const CategoricalCase& cc : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << cc.k << " bins=" << cc.n_bins);
    Rng rng(seed);
    std::vector<Column> cols{split_test::random_column(rng, 400, cc.n_bins, true, 0.1, 4)};
    Level lv = random_level(seed++, cc.k, 400, cols, 3);
    lv.data.split_pessimism = cc.pessimism;
    lv.data.cat_audit_strength = cc.audit;
    ClassLevelSettings st;
    st.lambda = 0.8;
    st.coupled = cc.coupled;
    st.min_child_weight = cc.mcw;
    compute_sums(lv, st.lambda, cc.coupled);
    const Orderings o = naive_orderings(lv, st.lambda, 0);
    std::vector<std::vector<uint64_t>> all = o.base;
    if (cc.k >= 3) all.insert(all.end(), o.projection.begin(), o.projection.end());
    const ClassLevelSplit got = find_class_level_split(view(lv), st, lv.grad, lv.prob);
    if (!cc.coupled) {
      EXPECT_TRUE(same_split(got, best_of(lv, st, 0, all)));
    }
    ASSERT_TRUE(got.is_categorical);
    ASSERT_GT(got.gain, 0.0);
    const double n_c = static_cast<double>(o.base.back().size());
    const double p = cc.pessimism * log_tests(1.0, n_c - 1.0);
    const double q = cc.audit * std::log(std::max(n_c - 1.0, 2.0));
    const double want = naive_level_gain(lv, st, got, p, q);
    EXPECT_NEAR(got.gain, want, 1e-9 * std::max(1.0, std::fabs(want)));
  }
}

// A level of 600 small nodes, whose histograms do not fit one block of the search: the blocks
// add up to the same split as the row oracle (numeric) and as one pass over all nodes
// (categorical).
TEST(ClassLevelSplitTest, LevelsWiderThanOneHistogramBlock) {
  struct Case {
    bool categorical, coupled;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(testing::Message() << "categorical=" << c.categorical << " coupled=" << c.coupled);
    Rng rng(300);
    std::vector<Column> cols{split_test::random_column(rng, 2400, 250, c.categorical, 0.05)};
    Level lv = random_level(300, 4, 2400, cols, 600);
    ClassLevelSettings st;
    st.min_child_weight = 1e-10;
    st.coupled = c.coupled;
    compute_sums(lv, st.lambda, c.coupled);
    const ClassLevelSplit got = find_class_level_split(view(lv), st, lv.grad, lv.prob);
    ASSERT_TRUE(std::isfinite(got.gain));
    EXPECT_EQ(got.is_categorical, c.categorical);
    if (!c.categorical) {
      const ClassLevelSplit want = naive_numeric_best(lv, st, 0);
      EXPECT_EQ(got.threshold_bin, want.threshold_bin);
      EXPECT_EQ(got.missing_goes_left, want.missing_goes_left);
      EXPECT_NEAR(got.gain, want.gain, 1e-9 * std::max(1.0, std::fabs(want.gain)));
      continue;
    }
    const Orderings o = naive_orderings(lv, st.lambda, 0);
    std::vector<std::vector<uint64_t>> all = o.base;
    all.insert(all.end(), o.projection.begin(), o.projection.end());
    EXPECT_TRUE(same_split(got, best_of(lv, st, 0, all)));
    const double want = naive_level_gain(lv, st, got, 0.0, 0.0);
    EXPECT_NEAR(got.gain, want, 1e-9 * std::max(1.0, std::fabs(want)));
  }
}

}  // namespace
}  // namespace orvane
