/*
 * Checks the search that splits a node of K outputs on the cells of two categorical features. Most
 * tests build a seeded node with make_case, run the search on it, and judge the candidate either
 * by its fields or by a gain recomputed from the rows it routes. That recomputation,
 * partition_gain, works directly from per-row gradients, hessians and probabilities, so it does
 * not lean on the search's own sums. The later tests go up a level: the whole node search, which
 * weighs a pair against single features, and a grown tree whose pair nodes are walked with raw and
 * binned rows.
 */
#include "split/vector/multi_output_pair_split.h"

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
#include "tree/raw_walk.h"

namespace orvane {
namespace {

using V = std::vector<double>;
using split_test::Column;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A node of K outputs over categorical features with the given level counts (codes only below
// the level count, so every code is a listed level) and optional numeric features after them.
// Output 0's gradient follows the parity of the first two codes, an interaction neither
// feature shows alone; the other outputs are noise. Gradients and hessians are multiples of
// 1/64, so every sum is exact whatever order it is taken in.
using PairCase = split_test::KOutputNode;

// The seed fixes the whole node, because the columns and then each row's values come from one
// generator in a fixed order; adding or moving a draw changes every case. At least two entries in
// levels are needed, since the signal reads the first two columns.
PairCase make_case(uint64_t seed, std::size_t k, std::size_t n, std::vector<uint64_t> levels,
                   double missing, std::size_t n_numeric = 0) {
  Rng rng(seed);
  std::vector<Column> cols;
  for (const uint64_t l : levels) {
    Column c = split_test::random_column(rng, n, l, true, missing);
    c.n_bins = l + 1;  // the extra bin of categories outside the level list stays empty
    cols.push_back(c);
  }
  for (std::size_t i = 0; i < n_numeric; ++i) {
    cols.push_back(split_test::random_column(rng, n, 6, false, missing));
  }
  // Draws an integer below span * 64 and scales it: dyadic(-0.25, 0.5) picks one of 32 steps, from
  // -0.25 up to -0.25 + 31/64 = 0.234375.
  auto dyadic = [&](double lo, double span) {
    return lo + static_cast<double>(rng.uniform_below(static_cast<uint32_t>(span * 64))) / 64.0;
  };
  PairCase p = split_test::make_k_output_node(k, cols, true, [&](PairCase& node, std::size_t r) {
    const uint16_t a = cols[0].codes[r], b = cols[1].codes[r];
    const bool known = a != kMissingBin && b != kMissingBin;
    // Codes 1 and 2 add up to an odd number and give 0.75, codes 1 and 3 give -0.75. A row missing
    // either code gets a constant 0.25, so the side that missing rows take can matter to the gain.
    const double signal = known ? ((a + b) % 2 == 0 ? -0.75 : 0.75) : 0.25;
    double total = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      // Gradients and hessians are stored output by output (j * n + r), probabilities row by row
      // (r * k + j). Swapping the two layouts stays within the arrays and silently mixes rows with
      // outputs.
      node.grad[j * n + r] = (j == 0 ? signal : 0.0) + dyadic(-0.25, 0.5);
      node.hess[j * n + r] = dyadic(0.125, 0.5);
      // The 0.1 offset keeps the total above zero for the division below. The normalised values
      // are not multiples of 1/64, so unlike the gradient sums the coupling sums may round.
      node.prob[r * k + j] = 0.1 + rng.next_f64();
      total += node.prob[r * k + j];
    }
    for (std::size_t j = 0; j < k; ++j) node.prob[r * k + j] /= total;
  });
  split_test::take_rows(p, split_test::all_rows(n));
  return p;
}

// Row r's code of feature f.
uint16_t code_of(const PairCase& p, uint64_t f, uint32_t r) {
  return p.data.bin_indices[f * p.n + r];
}

JitCatPairConfig open_config() {
  // Settings loose enough for the fixtures here to yield a pair; tests then tighten one field at a
  // time. The margin of 1.05 only matters once a test passes a positive, finite best_gain.
  JitCatPairConfig c;
  c.enabled = true;
  c.top_k = 4;
  c.min_node_rows = 10;
  c.max_node_depth = 2;
  c.gain_margin = 1.05;
  c.k_buckets = 8;
  return c;
}

std::vector<uint64_t> all_features(const PairCase& p) {
  std::vector<uint64_t> f(p.data.n_features);
  for (uint64_t i = 0; i < f.size(); ++i) f[i] = i;
  return f;
}

// Coupled searches get this diagonal direction too; the coupled flag is passed to the search
// separately.
V direction_of(const PairCase& p, double lambda) { return diagonal_leaf_vector(p.g, p.h, lambda); }

// An empty feature list stands for all features, numeric ones included, so a search over no
// features cannot be requested through this helper.
SplitCandidate search(const PairCase& p, const JitCatPairConfig& config,
                      const PairSearchNumbers& numbers, bool coupled = false, uint64_t depth = 0,
                      std::vector<uint64_t> features = {}) {
  if (features.empty()) features = all_features(p);
  const V u = direction_of(p, numbers.lambda);
  return find_best_multi_output_split_node(split_test::multi_output_node(p), features,
                                           {u, coupled, p.s, p.c, depth}, config, numbers);
}

// Per-output sums (and coupling sums) of a set of rows.
struct SideSums {
  // g, h and s hold K values each and c is K x K. h_total adds the hessians of all outputs; the
  // child weight limit and the shrinks work on that total, not on single outputs.
  V g, h, s, c;
  double h_total = 0.0;
};

SideSums sums_of(const PairCase& p, const std::vector<uint32_t>& rows) {
  SideSums out;
  out.g.assign(p.k, 0.0);
  out.h.assign(p.k, 0.0);
  out.s.assign(p.k, 0.0);
  out.c.assign(p.k * p.k, 0.0);
  for (const uint32_t r : rows) {
    for (std::size_t j = 0; j < p.k; ++j) {
      out.g[j] += p.grad[j * p.n + r];
      out.h[j] += p.hess[j * p.n + r];
      out.s[j] += p.prob[r * p.k + j];
      for (std::size_t i = 0; i < p.k; ++i) {
        // A row with probabilities (0.6, 0.3, 0.1) adds 0.18 at both (0, 1) and (1, 0), so the
        // matrix stays symmetric.
        out.c[j * p.k + i] += p.prob[r * p.k + j] * p.prob[r * p.k + i];
      }
    }
  }
  for (const double x : out.h) out.h_total += x;
  return out;
}

// The penalised gain of a row partition, written from the search's rules: Newton scores of the
// sides against the parent, the gain penalty, then the pessimism and audit shrinks over
// `tests` candidate splits.
double partition_gain(const PairCase& p, const std::vector<uint32_t>& left,
                      const std::vector<uint32_t>& right, const PairSearchNumbers& num,
                      bool coupled, uint64_t tests) {
  // The parent is summed from p.rows, so left and right together must hold exactly the node's
  // rows, those with missing codes included; otherwise the gain compares different sets.
  const SideSums l = sums_of(p, left), r = sums_of(p, right), all = sums_of(p, p.rows);
  // A side that is too light makes the partition infeasible. The negative infinity is filtered out
  // by the isfinite test in brute_force_exact.
  if (l.h_total < num.min_child_weight || r.h_total < num.min_child_weight) return kNegInf;
  const double lambda = num.lambda;
  double score = 0.0, parent = 0.0;
  if (coupled) {
    // Scratch shared by the three solves below. It must hold K * K and K values, because
    // cholesky_solve returns 0 when its scratch is too short.
    V m(p.k * p.k), v(p.k);
    score =
        cholesky_solve(l.g, l.s, l.c, lambda, m, v) + cholesky_solve(r.g, r.s, r.c, lambda, m, v);
    parent = cholesky_solve(all.g, all.s, all.c, lambda, m, v);
  } else {
    for (std::size_t j = 0; j < p.k; ++j) {
      score += l.g[j] * l.g[j] / (lambda + l.h[j]) + r.g[j] * r.g[j] / (lambda + r.h[j]);
      parent += all.g[j] * all.g[j] / (lambda + all.h[j]);
    }
  }
  // With a score of 10, a parent of 6 and gamma 0.5 this gives 0.5 * 4 - 0.5 = 1.5.
  double gain = 0.5 * (score - parent) - num.gamma;
  if (num.gain_penalty > 0.0) {
    // The penalty is built from the diagonal hessians even when the scores above are coupled, a
    // combination the last case of the gain test covers.
    double v = 0.0;
    for (std::size_t j = 0; j < p.k; ++j) {
      v += 1.0 / (lambda + l.h[j]) + 1.0 / (lambda + r.h[j]) - 1.0 / (lambda + all.h[j]);
    }
    gain -= 0.5 * num.gain_penalty * v;
  }
  const double n_features = static_cast<double>(p.data.n_features);
  const double t = static_cast<double>(tests);
  // Both shrinks grow with the log of the number of tests, but only the pessimism also counts
  // features: with 3 features and 7 tests it uses log(21), the audit log(7). The floor of 2 keeps
  // the log positive, so a single test still costs something.
  const double strengths[2][2] = {
      {p.data.split_pessimism, p.data.split_pessimism * std::log(std::max(n_features * t, 2.0))},
      {p.data.cat_audit_strength, p.data.cat_audit_strength * std::log(std::max(t, 2.0))}};
  for (const auto& [q, pen] : strengths) {
    // The audit works on what the pessimism leaves. If the first shrink brings the gain to zero or
    // below, the second is skipped and the gain stays as it is.
    if (!(q > 0.0) || !std::isfinite(gain) || !(gain > 0.0)) continue;
    const double m = std::max(std::min(l.h_total, r.h_total), 0.0);
    // With lambda 0 and 4 units of hessian on each side, d = 0.5 * (1/4 + 1/4 - 1/8) = 0.1875. A
    // gain of 10 with pen 1 then becomes 10 * 4 / 5 - 0.1875 = 7.8125.
    const double d = std::max(0.5 * (1.0 / std::max(lambda + l.h_total, 1e-12) +
                                     1.0 / std::max(lambda + r.h_total, 1e-12) -
                                     1.0 / std::max(lambda + l.h_total + r.h_total, 1e-12)),
                              0.0);
    gain = gain * m / std::max(m + pen, 1e-12) - d * pen;
  }
  return gain;
}

// The rows the candidate sends left and right.
void route(const PairCase& p, const SplitCandidate& c, std::vector<uint32_t>& left,
           std::vector<uint32_t>& right) {
  // Clearing first lets a caller reuse its vectors. Each row of the node lands on exactly one
  // side, missing codes included, which is what partition_gain needs.
  left.clear();
  right.clear();
  for (const uint32_t r : p.rows) (candidate_goes_left(c, p.data, r) ? left : right).push_back(r);
}

TEST(MultiOutputPairSplitTest, EveryGateGivesTheEmptyCandidate) {
  const PairCase base = make_case(1, 3, 400, {3, 4, 5}, 0.05, 1);
  PairSearchNumbers numbers;
  // Every hessian is at least 0.125, so a limit this small refuses no side that holds a row.
  numbers.min_child_weight = 1e-10;
  const SplitCandidate open = search(base, open_config(), numbers);
  // The control: with every gate open this node does yield a pair, so when a gate changes only the
  // config, depth or feature list, the refusal below comes from that change.
  ASSERT_TRUE(open.is_cat_pair);
  ASSERT_TRUE(std::isfinite(open.gain));

  // Each row overrides what its gate needs and keeps the defaults for the rest. Features {0, 3}
  // pair a categorical feature with the numeric one that make_case appends after the three
  // categorical ones.
  struct Gate {
    std::string name;
    std::size_t k = 3;
    std::vector<uint64_t> levels{3, 4, 5};
    void (*change)(JitCatPairConfig&) = nullptr;
    uint64_t depth = 0;
    std::vector<uint64_t> features{};
  };
  const std::vector<Gate> gates = {
      {"one output", 1},
      {"disabled", 3, {3, 4, 5}, [](JitCatPairConfig& c) { c.enabled = false; }},
      {"deeper than allowed", 3, {3, 4, 5}, nullptr, 3},
      {"too few rows", 3, {3, 4, 5}, [](JitCatPairConfig& c) { c.min_node_rows = 401; }},
      {"one categorical feature", 3, {3, 4, 5}, nullptr, 0, {0, 3}},
      {"top_k 0", 3, {3, 4, 5}, [](JitCatPairConfig& c) { c.top_k = 0; }},
      {"top_k 1", 3, {3, 4, 5}, [](JitCatPairConfig& c) { c.top_k = 1; }},
      {"no buckets", 3, {3, 4, 5}, [](JitCatPairConfig& c) { c.k_buckets = 0; }},
      {"nine buckets", 3, {3, 4, 5}, [](JitCatPairConfig& c) { c.k_buckets = 9; }},
      {"one-level features", 3, {1, 1, 1}},
  };
  for (const Gate& gate : gates) {
    const PairCase p = make_case(1, gate.k, 400, gate.levels, 0.05, 1);
    JitCatPairConfig config = open_config();
    if (gate.change != nullptr) gate.change(config);
    const SplitCandidate c = search(p, config, numbers, false, gate.depth, gate.features);
    EXPECT_EQ(c.gain, kNegInf) << gate.name;
    EXPECT_FALSE(c.is_cat_pair) << gate.name;
    EXPECT_EQ(c.cat_pair_feature2, kNoFeature) << gate.name;
    EXPECT_TRUE(c.missing_goes_left) << gate.name;
    EXPECT_EQ(c.cat_pair_cell_mask, 0u) << gate.name;
    EXPECT_TRUE(std::isnan(c.left_grad_sum)) << gate.name;
  }
  // The depth limit itself and exactly min_node_rows rows are searched.
  JitCatPairConfig config = open_config();
  // The node has exactly 400 rows, where a minimum of 401 was refused above, and depth 2 equals
  // max_node_depth, where 3 was refused.
  config.min_node_rows = 400;
  EXPECT_TRUE(search(base, config, numbers, false, 2).is_cat_pair);
}

TEST(MultiOutputPairSplitTest, TheGainIsThatOfTheRowsTheCandidateSends) {
  struct Case {
    std::size_t k;
    double missing;
    bool coupled;
    double gamma, gain_penalty, pessimism, audit;
    std::vector<uint64_t> levels;
  };
  const std::vector<Case> cases = {
      {2, 0.0, false, 0.0, 0.0, 0.0, 0.0, {2, 3}},       // exact grid
      {2, 0.1, false, 0.5, 0.0, 0.3, 0.0, {4, 5, 3}},    // buckets, missing rows
      {4, 0.0, false, 0.0, 0.2, 0.0, 0.4, {6, 3, 4}},    // gain penalty, audit
      {4, 0.1, true, 0.0, 0.0, 0.2, 0.2, {2, 3}},        // coupled exact grid
      {3, 0.15, true, 0.1, 0.1, 0.0, 0.0, {5, 7, 4, 3}}  // coupled buckets
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& cs = cases[i];
    PairCase p = make_case(10 + i, cs.k, 600, cs.levels, cs.missing);
    // The two strengths live on the data, not in the search numbers, so the search and
    // partition_gain read the same values from p.
    p.data.split_pessimism = cs.pessimism;
    p.data.cat_audit_strength = cs.audit;
    PairSearchNumbers num;
    num.lambda = 0.5;
    num.gamma = cs.gamma;
    num.gain_penalty = cs.gain_penalty;
    num.min_child_weight = 1.0;
    if (cs.coupled) {
      V m(p.k * p.k), v(p.k);
      // The coupled search is handed the score of the unsplit node. It must use the same lambda as
      // the search, since partition_gain subtracts a parent score computed with num.lambda.
      num.coupled_parent_score = cholesky_solve(p.g, p.s, p.c, num.lambda, m, v);
    }
    const SplitCandidate c = search(p, open_config(), num, cs.coupled);
    ASSERT_TRUE(c.is_cat_pair) << i;
    EXPECT_FALSE(c.is_categorical) << i;
    EXPECT_EQ(c.threshold_bin, 0u) << i;
    std::vector<uint32_t> left, right;
    route(p, c, left, right);
    // The tests a candidate competed with: masks of the exact grid, cuts of the buckets.
    std::set<uint64_t> occupied;
    for (const uint32_t r : p.rows) {
      const uint16_t a = code_of(p, c.feature, r), b = code_of(p, c.cat_pair_feature2, r);
      if (a == kMissingBin || b == kMissingBin) continue;
      // The bucket of the second feature is below cat_pair_k_buckets, so each cell gets its own
      // number: with 4 buckets, cell (1, 2) is 1 * 4 + 2 = 6.
      occupied.insert(c.cat_pair_bucket_map_a[a] * c.cat_pair_k_buckets +
                      c.cat_pair_bucket_map_b[b]);
    }
    // An exact grid reports the second feature's bin count, 4 for levels {2, 3}, instead of the
    // configured 8. A case whose exact grid had 8 bins there would be mistaken for a bucketed one.
    const bool exact = c.cat_pair_k_buckets != open_config().k_buckets;
    // Six occupied cells give 2^5 - 1 = 31 ways to divide them into two sides, but only 5 cuts
    // along an ordering. At least one cell must be occupied, or the subtraction wraps around.
    const uint64_t tests = exact ? (uint64_t{1} << (occupied.size() - 1)) - 1 : occupied.size() - 1;
    EXPECT_NEAR(c.gain, partition_gain(p, left, right, num, cs.coupled, tests),
                1e-9 * std::max(1.0, std::fabs(c.gain)))
        << i;
  }
}

// All partitions of the occupied cells of two small features, scored from the rows.
double brute_force_exact(const PairCase& p, uint64_t fa, uint64_t fb,
                         const PairSearchNumbers& num) {
  // Occupied cells in order of first appearance; a cell's position here is its bit in the masks
  // tried below.
  std::vector<std::pair<uint16_t, uint16_t>> cells;
  for (const uint32_t r : p.rows) {
    const uint16_t a = code_of(p, fa, r), b = code_of(p, fb, r);
    if (a == kMissingBin || b == kMissingBin) continue;
    if (std::find(cells.begin(), cells.end(), std::make_pair(a, b)) == cells.end()) {
      cells.emplace_back(a, b);
    }
  }
  // Counts a mask and its complement as one test, although the loop visits both. For 6 cells that
  // is 31 tests against 62 masks; the mirrored visits only repeat gains and leave the maximum
  // alone.
  const uint64_t tests = (uint64_t{1} << (cells.size() - 1)) - 1;
  double best = kNegInf;
  // Starts at 1 and stops before the full mask, so both sides receive at least one occupied cell.
  // Sending only the missing rows to one side is therefore not among the partitions.
  for (uint64_t set = 1; set + 1 < (uint64_t{1} << cells.size()); ++set) {
    for (const bool missing_left : {true, false}) {
      std::vector<uint32_t> left, right;
      for (const uint32_t r : p.rows) {
        const uint16_t a = code_of(p, fa, r), b = code_of(p, fb, r);
        bool goes_left = missing_left;
        if (a != kMissingBin && b != kMissingBin) {
          const std::size_t at =
              std::find(cells.begin(), cells.end(), std::make_pair(a, b)) - cells.begin();
          goes_left = ((set >> at) & 1) != 0;
        }
        (goes_left ? left : right).push_back(r);
      }
      const double g = partition_gain(p, left, right, num, false, tests);
      if (std::isfinite(g)) best = std::max(best, g);
    }
  }
  return best;
}

TEST(MultiOutputPairSplitTest, SmallGridsMatchEveryPartitionOfTheirCells) {
  // One bucket per feature leaves the bucketed grid a single cell, so only the exact grid
  // competes: its best mask must be the best of every partition of the occupied cells.
  for (const double missing : {0.0, 0.1}) {
    for (const std::size_t k : {2u, 4u}) {
      PairCase p = make_case(20 + k, k, 300, {2, 3}, missing);
      p.data.split_pessimism = 0.2;
      p.data.cat_audit_strength = 0.3;
      JitCatPairConfig config = open_config();
      config.k_buckets = 1;
      PairSearchNumbers num;
      num.min_child_weight = 2.0;
      const SplitCandidate c = search(p, config, num);
      ASSERT_TRUE(c.is_cat_pair) << missing << " " << k;
      EXPECT_EQ(c.cat_pair_k_buckets, 4u);  // n_bins of the second feature
      // The maps are the identity over all bins: 2 and 3 levels plus the extra bin each make 3 and
      // 4 entries. This also pins the two-level feature as the first of the pair.
      EXPECT_EQ(c.cat_pair_bucket_map_a, (std::vector<uint8_t>{0, 1, 2}));
      EXPECT_EQ(c.cat_pair_bucket_map_b, (std::vector<uint8_t>{0, 1, 2, 3}));
      EXPECT_NEAR(c.gain, brute_force_exact(p, c.feature, c.cat_pair_feature2, num), 1e-9)
          << missing << " " << k;
    }
  }
}

TEST(MultiOutputPairSplitTest, GridSizeDecidesWhichPhasesSearch) {
  PairSearchNumbers num;
  num.min_child_weight = 1e-10;
  JitCatPairConfig config = open_config();
  // 2 and 3 levels (3 x 4 bins = 12 cells): the exact grid wins a tie against the buckets,
  // whose partitions it contains; with pessimism the buckets' fewer tests beat it.
  PairCase small = make_case(31, 2, 500, {2, 3}, 0.0);
  SplitCandidate c = search(small, config, num);
  ASSERT_TRUE(c.is_cat_pair);
  EXPECT_EQ(c.cat_pair_k_buckets, 4u) << "the exact pair keeps its tie";
  // With 2 features and 6 occupied cells, the exact grid's 31 tests cost a penalty of 0.5 *
  // log(62), about 2.06, while the buckets' 5 cuts cost 0.5 * log(10), about 1.15.
  small.data.split_pessimism = 0.5;
  c = search(small, config, num);
  ASSERT_TRUE(c.is_cat_pair);
  EXPECT_EQ(c.cat_pair_k_buckets, 8u) << "the bucketed pair is searched too";
  // 3 and 4 levels (4 x 5 bins = 20 cells): buckets only.
  const PairCase larger = make_case(32, 2, 500, {3, 4}, 0.0);
  c = search(larger, config, num);
  ASSERT_TRUE(c.is_cat_pair);
  EXPECT_EQ(c.cat_pair_k_buckets, 8u);
  // One bucket per feature leaves a single cell with nothing to cut, and 20 cells are too many for
  // the exact grid, so neither phase can offer a pair.
  config.k_buckets = 1;
  EXPECT_FALSE(search(larger, config, num).is_cat_pair);
}

TEST(MultiOutputPairSplitTest, BucketsFollowTheSmoothedMeanOrder) {
  // Five levels whose mean gradient of output 0 rises with the level: the key order is the
  // level order, and eight buckets over five positions are 0, 1, 3, 4, 6.
  PairCase p = make_case(41, 2, 1000, {5, 6}, 0.0);
  // The two outputs are shifted in opposite directions, by 0 at level 0 up to 2 at level 4. The
  // case has no missing rows, so the missing code never enters the shift.
  for (std::size_t r = 0; r < p.n; ++r) {
    const double shift = 0.5 * static_cast<double>(code_of(p, 0, r));
    p.grad[r] += shift;
    p.grad[p.n + r] -= shift;
  }
  // The gradients changed after make_case took its rows, so the rows are taken again before the
  // search reads the node's sums.
  split_test::take_rows(p, split_test::all_rows(p.n));
  PairSearchNumbers numbers;
  numbers.min_child_weight = 1e-10;
  const SplitCandidate c = search(p, open_config(), numbers);
  ASSERT_TRUE(c.is_cat_pair);
  const std::vector<uint8_t>& map =
      c.feature == 0 ? c.cat_pair_bucket_map_a : c.cat_pair_bucket_map_b;
  // Position i of five goes to bucket i * 8 / 5 rounded down, so position 3 goes to 24 / 5 = 4.
  // The last entry is the empty extra bin, which maps to 0. Both orders are accepted because the
  // key projects gradients on a direction, and flipping its sign reverses the ranking.
  const std::vector<uint8_t> up = {0, 1, 3, 4, 6, 0}, down = {6, 4, 3, 1, 0, 0};
  EXPECT_TRUE(map == up || map == down);
  ASSERT_TRUE(c.feature == 0 || c.cat_pair_feature2 == 0);
}

TEST(MultiOutputPairSplitTest, APairMustBeatTheMarginStrictly) {
  const PairCase p = make_case(51, 3, 500, {3, 4}, 0.05);
  JitCatPairConfig config = open_config();
  // At a margin of 1 the bar is best_gain itself, so a held gain equal to the pair's own tests the
  // strict comparison without rounding from a product.
  config.gain_margin = 1.0;
  PairSearchNumbers num;
  num.min_child_weight = 1e-10;
  const SplitCandidate free = search(p, config, num);
  ASSERT_TRUE(free.is_cat_pair);
  ASSERT_GT(free.gain, 0.0);
  num.best_gain = free.gain;
  EXPECT_FALSE(search(p, config, num).is_cat_pair) << "a gain equal to the margin is refused";
  // One representable step below the pair's gain is enough to let it through, and the gain comes
  // back bit for bit: best_gain decides acceptance, not the score.
  num.best_gain = std::nextafter(free.gain, 0.0);
  EXPECT_TRUE(split_test::same_bits(search(p, config, num).gain, free.gain));
  // A held gain that is not a positive number sets no margin.
  for (const double held : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    num.best_gain = held;
    EXPECT_TRUE(split_test::same_bits(search(p, config, num).gain, free.gain)) << held;
  }
}

TEST(MultiOutputPairSplitTest, CouplingNeedsThreeOutputs) {
  // With two outputs the coupled flag changes nothing, whatever coupled parent score is passed.
  const PairCase p = make_case(61, 2, 500, {3, 4}, 0.1);
  PairSearchNumbers num;
  num.min_child_weight = 1e-10;
  const SplitCandidate plain = search(p, open_config(), num);
  // Had this parent score been used, it would have pushed every gain far below zero, so identical
  // bits show that it was ignored.
  num.coupled_parent_score = 1e6;
  const SplitCandidate coupled = search(p, open_config(), num, true);
  ASSERT_TRUE(plain.is_cat_pair);
  EXPECT_TRUE(split_test::same_bits(coupled.gain, plain.gain));
  EXPECT_EQ(coupled.cat_pair_cell_mask, plain.cat_pair_cell_mask);
}

TEST(MultiOutputPairSplitTest, SmoothedMeanOrderIsStrictWithNaNKeys) {
  // Three categories of two outputs each. With the context below, category 0 has key 0.5, category
  // 2 has (-1 + 1) / 4 = 0, and category 1 has a NaN key.
  const V g = {1.0, 0.0, kNaN, 0.0, -1.0, 0.0};
  const V h = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  const V w = {1.0};  // entries beyond the direction count as 0
  const SmoothedMeanContext ctx{2, g, h, w, 2.0, 0.5};
  EXPECT_DOUBLE_EQ(smoothed_mean_key(ctx, 0), (1.0 + 1.0) / 4.0);
  EXPECT_TRUE(cmp_categories_by_smoothed_mean(ctx, 2, 0));
  EXPECT_FALSE(cmp_categories_by_smoothed_mean(ctx, 0, 2));
  EXPECT_FALSE(cmp_categories_by_smoothed_mean(ctx, 1, 1));
  // Category 0 is NaN and category 1 has key 1 / 2. NaN must sort after every number and never
  // before itself: with a plain less-than it would tie with everything, which breaks the strict
  // weak ordering a sort relies on.
  const V g_nan = {kNaN, 0.0, 1.0, 0.0}, h_one = {1.0, 1.0, 1.0, 1.0};
  const SmoothedMeanContext nan_ctx{2, g_nan, h_one, w, 0.0, 0.0};
  EXPECT_TRUE(cmp_categories_by_smoothed_mean(nan_ctx, 1, 0));
  EXPECT_FALSE(cmp_categories_by_smoothed_mean(nan_ctx, 0, 1));
  EXPECT_FALSE(cmp_categories_by_smoothed_mean(nan_ctx, 0, 0));
}

TEST(MultiOutputPairSplitTest, TheNodeSearchTakesAPairOnlyWhenItGainsMore) {
  for (const std::size_t k : {2u, 3u}) {
    const PairCase p = make_case(81, k, 800, {4, 5, 3}, 0.05, 1);
    uint64_t stride = 0;
    // The scratch is sized for the feature with the most bins, counted as its edges plus one, and
    // is reused by all three searches below.
    for (const auto& e : p.data.bin_edges) stride = std::max<uint64_t>(stride, e.size() + 1);
    MultiOutputScratch scratch = make_multi_output_scratch(k, stride, false);
    const std::vector<uint64_t> features = all_features(p);
    MultiOutputSearch s;
    s.min_child_weight = 1.0;
    s.cat_smooth = 2.0;
    const SplitCandidate single =
        find_best_multi_output_split(split_test::multi_output_node(p), features, s, scratch);
    ASSERT_FALSE(single.is_cat_pair);
    s.jit = open_config();
    const SplitCandidate paired =
        find_best_multi_output_split(split_test::multi_output_node(p), features, s, scratch);
    ASSERT_TRUE(paired.is_cat_pair) << k;
    EXPECT_GT(paired.gain, s.jit.gain_margin * single.gain);
    // These numbers must mirror the settings in s. With the single-feature winner as best_gain,
    // the direct pair search then has to reproduce the node search's result bit for bit.
    PairSearchNumbers numbers;
    numbers.min_child_weight = 1.0;
    numbers.cat_smooth = 2.0;
    numbers.best_gain = single.gain;
    const SplitCandidate direct =
        search(p, s.jit, numbers, false, 0, std::vector<uint64_t>(features));
    EXPECT_TRUE(split_test::same_bits(direct.gain, paired.gain));
    EXPECT_EQ(direct.cat_pair_cell_mask, paired.cat_pair_cell_mask);
    // A margin no pair can meet leaves the per-feature winner.
    s.jit.gain_margin = 1e9;
    const SplitCandidate kept =
        find_best_multi_output_split(split_test::multi_output_node(p), features, s, scratch);
    EXPECT_FALSE(kept.is_cat_pair);
    EXPECT_TRUE(split_test::same_bits(kept.gain, single.gain));
  }
}

// A depth-wise vector-leaf tree whose root can only find the interaction through a pair.
struct GrownPairTree {
  // The node is kept beside its tree because the walks compare the tree with the very rows it was
  // grown from.
  PairCase p;
  DecisionTree tree;
};

GrownPairTree grow_pair_tree(double missing, std::size_t n = 1500) {
  GrownPairTree out{make_case(71, 3, n, {4, 5, 3}, missing, 1), {}};
  ClassTreeSettings s;
  s.max_depth = 3;
  s.jit = open_config();
  // Raised from 10, so nodes with fewer than 50 rows get no pair search.
  s.jit.min_node_rows = 50;
  const std::vector<uint8_t> mask(out.p.data.n_features, 1);
  out.tree = grow_class_tree_depthwise({&out.p.data, out.p.grad, out.p.hess, out.p.prob, out.p.k},
                                       out.p.rows, mask, s);
  return out;
}

TEST(MultiOutputPairSplitTest, GrownPairNodesRouteRawRowsAsTheirBins) {
  for (const double missing : {0.0, 0.1}) {
    const GrownPairTree grown = grow_pair_tree(missing);
    const PairCase& p = grown.p;
    const DecisionTree& t = grown.tree;
    // Without a pair at the root the row comparisons below could pass without ever exercising pair
    // routing.
    ASSERT_NE(t.cat_pair_feat2[0], kNoFeature) << "the root splits on a pair";
    std::vector<double> row(p.data.n_features);
    for (const uint32_t r : p.rows) {
      for (std::size_t f = 0; f < row.size(); ++f) {
        const uint16_t code = code_of(p, f, r);
        // Raw values are the bin codes themselves and a missing code becomes NaN, so the raw and
        // the binned walk see the same row in two forms.
        row[f] = code == kMissingBin ? kNaN : static_cast<double>(code);
      }
      ASSERT_TRUE(split_test::same_bits(predict_row_raw(t, 0, p.data, row),
                                        predict_row_binned(t, p.data, r)))
          << "row " << r << " missing " << missing;
    }
    // Every stored node count is the number of training rows the binned walk sends there.
    std::vector<uint32_t> reached(t.values.size(), 0);
    for (const uint32_t r : p.rows) {
      std::size_t n = 0;
      for (;;) {
        // Counted before the leaf check, so leaves are included and reached[0] ends up as the
        // number of rows.
        ++reached[n];
        if (t.split_features[n] == kLeafNode) break;
        n = node_goes_left(t, n, training_row(p.data, r)) ? t.left_children[n]
                                                          : t.right_children[n];
      }
    }
    for (std::size_t n = 0; n < t.values.size(); ++n) EXPECT_EQ(reached[n], t.node_count[n]) << n;
  }
}

// Each call of the lambda rebuilds the node from the same seed, so the grower always starts from
// equal input.
TEST(MultiOutputPairSplitTest, GrownPairTreeIsTheSameAtOneTwoAndEightThreads) {
  // Enough rows for the node scans to go parallel.
  testing_util::expect_same_on_thread_counts([] { return grow_pair_tree(0.05, 30000).tree; });
}

}  // namespace
}  // namespace orvane
