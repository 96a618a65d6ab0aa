#include "grow/growers/oblivious_vector_grower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/rng.h"
#include "testing/k_output_fixture.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

using V = std::vector<double>;
using split_test::Column;

// K-output gradients with softmax probabilities over numeric and categorical columns; the
// labels follow the first and the last column.
using Problem = split_test::KOutputNode;

Problem make_problem(uint64_t seed, std::size_t k, std::size_t n, std::size_t n_numeric,
                     std::size_t n_categorical) {
  Rng rng(seed);
  std::vector<Column> cols;
  for (std::size_t f = 0; f < n_numeric; ++f) {
    cols.push_back(split_test::random_column(rng, n, 6 + 3 * f, false, 0.05));
  }
  for (std::size_t f = 0; f < n_categorical; ++f) {
    cols.push_back(split_test::random_column(rng, n, 5 + 4 * f, true, 0.05));
  }
  return split_test::make_k_output_node(k, cols, true, [&](Problem& p, std::size_t r) {
    const uint16_t a = cols[0].codes[r], b = cols.back().codes[r];
    const std::size_t label = a != kMissingBin && a < 2   ? 0
                              : b != kMissingBin && b % 2 ? 1
                                                          : rng.uniform_below(2 + uint32_t(k));
    double z = 0.0;
    for (std::size_t j = 0; j < k; ++j) z += (p.prob[r * k + j] = 0.5 + rng.next_f64());
    split_test::set_softmax_row(p, r, z, label, 1e-6);
  });
}

DecisionTree grow(const Problem& p, const std::vector<uint32_t>& rows, ClassTreeSettings s,
                  bool random_splits = false) {
  s.random_splits = random_splits;
  return grow_class_tree_oblivious({&p.data, p.grad, p.hess, p.prob, p.k}, rows, p.feature_mask, s);
}

// The node a row reaches at `depth` levels below the root (or the leaf before).
uint32_t walk(const DecisionTree& t, const BinnedData& d, uint32_t row, uint64_t depth) {
  uint32_t node = 0;
  for (uint64_t l = 0; l < depth && !t.is_leaf(node); ++l) {
    const uint16_t b = d.bin_indices[t.split_features[node] * d.n_rows + row];
    bool left = t.missing_goes_left[node];
    if (b != kMissingBin) {
      const std::vector<uint64_t>& m = t.cat_left_masks[node];
      left = t.is_cat_split[node] ? b / 64 < m.size() && ((m[b / 64] >> (b % 64)) & 1) != 0
                                  : b <= t.split_bins[node];
    }
    node = left ? t.left_children[node] : t.right_children[node];
  }
  return node;
}

// The nodes of each level, breadth first.
std::vector<std::vector<uint32_t>> levels_of(const DecisionTree& t) {
  std::vector<std::vector<uint32_t>> out{{0}};
  while (true) {
    std::vector<uint32_t> next;
    for (const uint32_t node : out.back()) {
      if (t.is_leaf(node)) continue;
      next.push_back(t.left_children[node]);
      next.push_back(t.right_children[node]);
    }
    if (next.empty()) return out;
    out.push_back(std::move(next));
  }
}

// The shape every oblivious vector-leaf tree has: each level all split alike (empty nodes
// included) or all leaves, 2^(d+1) - 1 nodes for depth d, and each node's stored row count,
// hessian total and value those of the rows that reach it. Returns the depth.
std::size_t check_oblivious_shape(const DecisionTree& t, const Problem& p,
                                  const std::vector<uint32_t>& rows, double lambda) {
  const std::vector<std::vector<uint32_t>> levels = levels_of(t);
  const std::size_t depth = levels.size() - 1;
  EXPECT_EQ(t.n_nodes(), (std::size_t{2} << depth) - 1);
  for (std::size_t l = 0; l < levels.size(); ++l) {
    const uint32_t first = levels[l][0];
    EXPECT_EQ(levels[l].size(), std::size_t{1} << l);
    for (const uint32_t node : levels[l]) {
      EXPECT_EQ(t.is_leaf(node), l == depth) << node;
      if (l == depth) continue;
      EXPECT_EQ(t.split_features[node], t.split_features[first]) << node;
      EXPECT_EQ(t.split_bins[node], t.split_bins[first]) << node;
      EXPECT_EQ(t.missing_goes_left[node], t.missing_goes_left[first]) << node;
      EXPECT_EQ(t.is_cat_split[node], t.is_cat_split[first]) << node;
      EXPECT_EQ(t.cat_left_masks[node], t.cat_left_masks[first]) << node;
    }
  }
  // Per node: the rows that reach it, from the walk.
  std::vector<uint32_t> count(t.n_nodes(), 0);
  V h_sum(t.n_nodes(), 0.0), g0(t.n_nodes(), 0.0), h0(t.n_nodes(), 0.0);
  for (const uint32_t r : rows) {
    for (std::size_t l = 0; l <= depth; ++l) {
      const uint32_t node = walk(t, p.data, r, l);
      if (l > 0 && node == walk(t, p.data, r, l - 1)) break;
      ++count[node];
      for (std::size_t j = 0; j < p.k; ++j) h_sum[node] += p.hess[j * p.n + r];
      g0[node] += p.grad[r];
      h0[node] += p.hess[r];
    }
  }
  for (std::size_t node = 0; node < t.n_nodes(); ++node) {
    EXPECT_EQ(t.node_count[node], count[node]) << node;
    EXPECT_NEAR(t.node_h_sum[node], h_sum[node], 1e-9) << node;
    if (count[node] == 0) {
      EXPECT_EQ(t.values[node], 0.0) << node;
      continue;
    }
    const double want = -g0[node] / (h0[node] + lambda + lambda / std::sqrt(double(count[node])));
    EXPECT_NEAR(t.values[node], want, 1e-9) << node;
  }
  return depth;
}

struct ShapeCase {
  std::size_t k;
  bool coupled;
  bool random_splits;
  std::size_t n_numeric, n_categorical;
  uint64_t max_depth;
  std::size_t n;
};

TEST(ObliviousVectorGrowerTest, EveryLevelSharesOneSplit) {
  const ShapeCase cases[] = {
      {1, false, false, 3, 0, 4, 600}, {3, false, false, 2, 2, 4, 800},
      {3, true, false, 2, 1, 3, 500},  {4, false, true, 3, 1, 5, 700},
      {2, false, false, 0, 2, 3, 400}, {3, false, false, 3, 0, 6, 40},
  };
  uint64_t seed = 1;
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " coupled=" << c.coupled
                                    << " random=" << c.random_splits << " n=" << c.n);
    const Problem p = make_problem(seed++, c.k, c.n, c.n_numeric, c.n_categorical);
    ClassTreeSettings s;
    s.lambda = 0.5;
    s.min_child_weight = 0.1;
    s.max_depth = c.max_depth;
    s.coupled_leaves = c.coupled;
    s.seed = 17 + seed;
    const std::vector<uint32_t> rows = split_test::all_rows(p.n);
    const DecisionTree t = grow(p, rows, s, c.random_splits);
    const std::size_t depth = check_oblivious_shape(t, p, rows, s.lambda);
    EXPECT_GE(depth, 2u);
    EXPECT_LE(depth, c.max_depth);
    if (c.k == 1) {
      EXPECT_EQ(depth, c.max_depth);  // the logistic problem gains at every level
    }
    if (!c.random_splits) continue;
    // Random splits: each level's numeric threshold is the hashed one of its feature.
    const std::vector<std::vector<uint32_t>> levels = levels_of(t);
    for (uint64_t l = 0; l + 1 < levels.size(); ++l) {
      const uint32_t node = levels[l][0];
      if (t.is_cat_split[node]) continue;
      const uint64_t f = t.split_features[node];
      const uint64_t bins = p.data.bin_edges[f].size();
      const uint64_t h = ((s.seed * 0x517CC1B727220A95ULL + f + l) * 0x9E3779B97F4A7C15ULL) >> 33;
      EXPECT_EQ(t.split_bins[node], h % (bins - 1)) << "level " << l;
    }
  }
}

// Depth 0: the root leaf as it was created (no statistics), rows or not.
TEST(ObliviousVectorGrowerTest, DepthZeroLeavesTheBareRoot) {
  const Problem p = make_problem(2, 3, 200, 2, 1);
  ClassTreeSettings s;
  s.max_depth = 0;
  const DecisionTree t = grow(p, split_test::all_rows(p.n), s);
  ASSERT_EQ(t.n_nodes(), 1u);
  EXPECT_TRUE(t.is_leaf(0));
  EXPECT_EQ(t.values[0], 0.0);
  EXPECT_EQ(t.node_h_sum[0], 0.0);
  EXPECT_EQ(t.node_count[0], 0u);
}

// The permutation null test needs 16 rows in the tree: with a gate no split can pass, 16 rows
// keep the root a leaf while 15 rows grow on untested.
TEST(ObliviousVectorGrowerTest, NullTestNeedsSixteenRows) {
  struct Case {
    std::size_t n_rows;
    bool grows;
  };
  for (const Case c : {Case{15, true}, Case{16, false}}) {
    Problem p = make_problem(3, 3, 200, 2, 0);
    p.data.signal_gate = 1e12;
    ClassTreeSettings s;
    s.max_depth = 3;
    s.min_child_weight = 1e-3;
    std::vector<uint32_t> rows(c.n_rows);
    for (std::size_t i = 0; i < c.n_rows; ++i) rows[i] = static_cast<uint32_t>(7 * i);
    const DecisionTree t = grow(p, rows, s);
    EXPECT_EQ(t.n_nodes() > 1, c.grows) << c.n_rows;
    EXPECT_EQ(t.node_count[0], c.n_rows);  // the level's statistics are stored either way
  }
}

// A gate of 0.5 stops only where a level does no better than half of what shuffled gradients
// reach; the shuffles are drawn from the tree seed, so the tree is the same from run to run.
TEST(ObliviousVectorGrowerTest, NullTestIsRepeatable) {
  Problem p = make_problem(4, 3, 500, 3, 1);
  p.data.signal_gate = 0.5;
  ClassTreeSettings s;
  s.max_depth = 6;
  s.seed = 12;
  const std::vector<uint32_t> rows = split_test::all_rows(p.n);
  const DecisionTree a = grow(p, rows, s);
  const DecisionTree b = grow(p, rows, s);
  check_oblivious_shape(a, p, rows, s.lambda);
  EXPECT_EQ(a.split_features, b.split_features);
  EXPECT_EQ(a.split_bins, b.split_bins);
  EXPECT_TRUE(split_test::same_bits(a.values, b.values));
  p.data.signal_gate = 0.0;
  EXPECT_LE(a.n_nodes(), grow(p, rows, s).n_nodes());
}

// A depth no tree can reach: one numeric column with a distinct code per row keeps offering a
// new cut at every level, so only the node bound ends the tree; a tree of few rows ends by
// itself whatever the depth asked for.
TEST(ObliviousVectorGrowerTest, DeepMaxDepthStaysWithinTheNodeBound) {
  struct Case {
    std::size_t n_rows;
    uint64_t max_depth;
  };
  for (const Case c : {Case{256, 40}, Case{6, std::numeric_limits<uint64_t>::max()}}) {
    Column col;
    col.n_bins = c.n_rows;
    for (std::size_t r = 0; r < c.n_rows; ++r) col.codes.push_back(static_cast<uint16_t>(r));
    Problem p = split_test::make_k_output_node(2, {col}, false, [](Problem&, std::size_t) {});
    // Drawn output by output.
    Rng rng(5);
    for (std::size_t j = 0; j < 2; ++j) {
      for (std::size_t r = 0; r < c.n_rows; ++r) {
        p.grad[j * p.n + r] = (j == 0 ? 1.0 : -1.0) * (rng.next_f64() - 0.5);
        p.hess[j * p.n + r] = 0.25;
      }
    }
    ClassTreeSettings s;
    s.max_depth = c.max_depth;
    s.min_child_weight = 0.1;
    const DecisionTree t = grow(p, split_test::all_rows(p.n), s);
    const std::size_t depth = levels_of(t).size() - 1;
    EXPECT_EQ(t.n_nodes(), (std::size_t{2} << depth) - 1);
    EXPECT_LE(t.n_nodes(), kMaxObliviousClassNodes);
    if (c.n_rows == 256) {
      EXPECT_EQ(t.n_nodes(), kMaxObliviousClassNodes - 1);
    } else {
      EXPECT_LE(depth, 5u);
    }
  }
}

// Wide levels scan their features on the pool: one, two and eight threads grow the same tree.
TEST(ObliviousVectorGrowerTest, SameTreeOnOneTwoAndEightThreads) {
  for (const bool coupled : {false, true}) {
    const Problem p = make_problem(8, 3, 20000, 4, 2);
    ClassTreeSettings s;
    s.max_depth = 4;
    s.coupled_leaves = coupled;
    const std::vector<uint32_t> rows = split_test::all_rows(p.n);
    SCOPED_TRACE(coupled);
    const DecisionTree first = testing_util::expect_same_on_thread_counts(
        [&] { return grow(p, rows, s); }, testing_util::expect_same_tree);
    ASSERT_GT(first.n_nodes(), 1u);
  }
}

// A level of three nodes (one of them too light for the weight test) scored for a given split:
// the total is the sum of the other two nodes' Newton gains.
TEST(ObliviousVectorGrowerTest, CandidateTotalSumsTheNodesThatPassTheWeightTest) {
  const Problem p = make_problem(6, 3, 90, 2, 0);
  const std::vector<uint32_t> rows = split_test::all_rows(p.n);
  const std::vector<ClassLevelRange> ranges{{0, 40}, {40, 42}, {42, 90}};
  const std::size_t k = p.k;
  const double lambda = 0.6, gamma = 0.01, penalty = 0.3;
  SplitCandidate split;
  split.feature = 1;
  split.threshold_bin = 3;
  split.missing_goes_left = false;
  for (const bool with_penalty : {false, true}) {
    V g(3 * k, 0.0), h(3 * k, 0.0), parent(3, 0.0), glev(k, 0.0), hlev(k, 0.0), u(k, 0.0);
    double want = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      V gl(k, 0.0), hl(k, 0.0);
      for (std::size_t pos = ranges[i].start; pos < ranges[i].end; ++pos) {
        const uint32_t r = rows[pos];
        const uint16_t b = p.data.bin_indices[p.n + r];
        const bool left = b == kMissingBin ? false : b <= 3;
        for (std::size_t j = 0; j < k; ++j) {
          g[i * k + j] += p.grad[j * p.n + r];
          h[i * k + j] += p.hess[j * p.n + r];
          if (left) gl[j] += p.grad[j * p.n + r];
          if (left) hl[j] += p.hess[j * p.n + r];
        }
      }
      double score = 0.0, var = 0.0, hlt = 0.0, hrt = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        const double gr = g[i * k + j] - gl[j], hr = h[i * k + j] - hl[j];
        parent[i] += g[i * k + j] * g[i * k + j] / (h[i * k + j] + lambda);
        score += gl[j] * gl[j] / (lambda + hl[j]) + gr * gr / (lambda + hr);
        var += 1.0 / (lambda + hl[j]) + 1.0 / (lambda + hr) - 1.0 / (lambda + h[i * k + j]);
        hlt += hl[j];
        hrt += hr;
      }
      if (hlt < 0.05 || hrt < 0.05) continue;
      want += 0.5 * (score - parent[i]) - gamma - (with_penalty ? 0.5 * penalty * var : 0.0);
    }
    ClassLevel lv;
    lv.binned = &p.data;
    lv.k = k;
    lv.hess = p.hess;
    lv.rows = rows;
    lv.ranges = ranges;
    lv.node_g = g;
    lv.node_h = h;
    lv.parent = parent;
    lv.g_lev = glev;
    lv.h_lev = hlev;
    lv.u_lev = u;
    ClassLevelSettings st;
    st.lambda = lambda;
    st.gamma = gamma;
    st.min_child_weight = 0.05;
    st.gain_penalty = with_penalty ? penalty : 0.0;
    EXPECT_NEAR(class_level_candidate_total(lv, st, split, p.grad, p.prob), want, 1e-12);
  }
}

TEST(ObliviousVectorGrowerTest, PairReplacesTheLevelSplitBeyondTheMargin) {
  struct Case {
    double level_gain, pair_total, margin;
    bool replaces;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {10.0, 10.4, 1.05, false},  // 1.04 x the level gain
      {10.0, 10.6, 1.05, true},   // 1.06 x
      {10.0, 10.5, 1.05, false},  // exactly the margin
      {-3.0, 0.1, 1.05, true},    // a negative level gain: any positive total
      {-3.0, 0.0, 1.05, false},  {-inf, 1e-9, 1.05, true},  // no level candidate at all
      {10.0, inf, 1.05, false},                             // only finite totals
      {10.0, NAN, 1.05, false},  {NAN, 0.5, 1.05, true},    // a NaN level gain counts as none
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pair_replaces_level_split(c.level_gain, c.pair_total, c.margin), c.replaces)
        << c.level_gain << " " << c.pair_total;
  }
}

// The categorical-pair alternative runs when the option is on; without a pair candidate the
// tree is the one grown without it.
TEST(ObliviousVectorGrowerTest, PairOptionWithoutCandidateKeepsTheLevelSplits) {
  const Problem p = make_problem(7, 3, 300, 1, 2);
  ClassTreeSettings s;
  s.max_depth = 3;
  const std::vector<uint32_t> rows = split_test::all_rows(p.n);
  const DecisionTree plain = grow(p, rows, s);
  s.jit.enabled = true;
  s.jit.min_node_rows = 1u << 30;  // no level has that many rows
  const DecisionTree with = grow(p, rows, s);
  EXPECT_EQ(plain.split_features, with.split_features);
  EXPECT_EQ(plain.split_bins, with.split_bins);
  EXPECT_EQ(plain.cat_left_masks, with.cat_left_masks);
  EXPECT_TRUE(split_test::same_bits(plain.values, with.values));
}

}  // namespace
}  // namespace orvane
