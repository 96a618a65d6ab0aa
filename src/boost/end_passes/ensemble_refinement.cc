#include "boost/end_passes/ensemble_refinement.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "boost/end_passes/leaf_slope_sums.h"
#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "boost/refit/refit_guard.h"
#include "boost/refit/row_groups.h"
#include "grow/leaves/leaf_shrinkage.h"
#include "platform/linear_solve.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// The step rules clamp to [0, 2]; a candidate that is not a number gives 0.
inline bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// A row's or a block's two line-search sums side by side: each lane adds as its own sum would.
using TwoSums = double __attribute__((vector_size(16)));
// The blocks of rows whose line-search sums advance together on one thread.
inline constexpr std::size_t kLineSideBySide = 4;

// How far a row's honest output lies from its in-sample one: three times its leave-one-out
// change, as the corrective refit scores training rows. The leave-one-out value undoes the row's
// own label in its leaf's value, but the rounds also chose the leaf's splits where the rows' noise
// lined up, which no value without the row undoes.
constexpr double kLeaveOneOutShare = 3.0;

double clamp_step(double a) { return std::isnan(a) ? 0.0 : std::clamp(a, 0.0, 2.0); }

// Up to five Newton steps on a line's loss from alpha = 1, kept in [0, 2]: `sums(alpha, it)`
// gives the loss's first and second derivatives in alpha at iteration it.
// `top_holds(alpha, s1)`, when true, proves that the first sum at alpha = 2 is not positive (and
// not a number) given the first sum s1 at alpha: a step that reaches 2 then stays there, as the
// next iteration would find (its second sum is either below 1e-30, which stops, or positive, which
// leaves 2 - s1 / s2 >= 2 clamped to 2), and that iteration is not needed.
template <class Sums, class TopHolds>
double newton_line_step(Sums&& sums, TopHolds&& top_holds) {
  double alpha = 1.0;
  for (int it = 0; it < 5; ++it) {
    const auto [s1, s2] = sums(alpha, it);
    if (std::abs(s2) < 1e-30) break;
    const double next = clamp_step(alpha - s1 / s2);
    if (next == alpha) break;
    if (next == 2.0 && top_holds(alpha, s1)) return next;
    alpha = next;
  }
  return alpha;
}

template <class Sums>
double newton_line_step(Sums&& sums) {
  return newton_line_step(std::forward<Sums>(sums), [](double, double) { return false; });
}

// One line-search block: the two sums over the selected rows of [begin, end) in row order.
std::pair<double, double> line_sums_block(LineLoss loss, const RefineLine& line, double alpha,
                                          std::size_t begin, std::size_t end) {
  const std::span<const double> scores = line.scores;
  const std::span<const double> y = line.y;
  const std::span<const double> u = line.u;
  const double lr = line.lr;
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    if (line.selected[i] == 0) continue;
    if (loss == LineLoss::kLogistic) {
      const double z = lr * u[i];
      const double p = sigmoid(scores[i] + alpha * z);
      s1 += z * (p - y[i]);
      s2 += z * z * std::max(p * (1.0 - p), 1e-16);
    } else {
      s1 += (scores[i] - y[i]) * u[i];
      s2 += u[i] * u[i];
    }
  }
  return {s1, s2};
}

// The two line-search sums of block(begin, end) over [0, n): one serial pass below
// kRefineParallelRows rows, else kRefineBlockRows blocks on the pool summed in block order.
template <class Block>
std::pair<double, double> line_sum_pairs(std::size_t n, Block&& block) {
  if (n < kRefineParallelRows) return block(0, n);
  return parallel_reduce(
      n, kRefineBlockRows, std::pair<double, double>{0.0, 0.0}, block,
      [](std::pair<double, double> acc, std::pair<double, double> p) {
        return std::pair<double, double>{acc.first + p.first, acc.second + p.second};
      });
}

// What bounds the change of a logistic line's first sum between two steps, and the roundings of
// its sums, over its selected rows with z = lr u: the sums of z^2, of |z| (1 + |y|) and of
// |z| |score|.
struct SpreadSums {
  double zz = 0.0;
  double zy = 0.0;
  double zs = 0.0;

  void add_row(double z, double y, double score) {
    const double a = std::abs(z);
    zz += z * z;
    zy += a * (1.0 + std::abs(y));
    zs += a * std::abs(score);
  }
  SpreadSums& operator+=(const SpreadSums& other) {
    zz += other.zz;
    zy += other.zy;
    zs += other.zs;
    return *this;
  }
  // How far a line's formed sums over n rows may lie from their exact values (see
  // logistic_top_holds), four times over.
  double gap(std::size_t n) const {
    const double eps = std::numeric_limits<double>::epsilon();
    return 4.0 * ((static_cast<double>(n) + 16.0) * eps * zy + eps * (zs + 2.0 * zz));
  }
};

// A line's spread sums, summed once when first needed.
struct LineSpread {
  SpreadSums sums;
  bool ready = false;
};

// A block's share of what bounds a logistic line from its rows' gradients g (sigmoid(score) - y,
// as the take-out forms them) without a sigmoid on the line: the sum of z g (the first sum at
// step 0, up to rounding) and the spread's sums.
struct LineStartBound {
  double zg = 0.0;
  SpreadSums spread;
};

inline LineStartBound line_start_block(const RefineLine& line, const double* g, std::size_t begin,
                                       std::size_t end) {
  LineStartBound b;
  for (std::size_t i = begin; i < end; ++i) {
    if (line.selected[i] == 0) continue;
    const double z = line.lr * line.u[i];
    b.zg += z * g[i];
    b.spread.add_row(z, line.y[i], line.scores[i]);
  }
  return b;
}

// The bound's sums over all blocks, in block order.
LineStartBound add_line_start_blocks(std::span<const LineStartBound> blocks) {
  LineStartBound t;
  for (const LineStartBound& b : blocks) {
    t.zg += b.zg;
    t.spread += b.spread;
  }
  return t;
}

// Whether the Newton steps of line_step on a logistic line of n rows surely end at 2, from the
// line's sums at step 0 (b, from the rows' gradients): the first sum at step a is at most
// zg + a zz / 4 (each row's term grows with a by at most z^2 / 4 a unit) and the second at most
// zz / 4, each formed sum within `gap` of its exact value (see logistic_top_holds; zg's
// gradients are formed as the line's sigmoids are, from an argument not rounded further). When
// zg + zz / 2 stays below zero by more than the gaps: at step 1 the first sum is at most minus
// the second, which is at least 1e-16 zz > 1e-30, so the step goes from 1 to 2; there the first
// sum is below zero, so the step stays at 2 (see newton_line_step).
bool line_surely_ends_at_two(const LineStartBound& b, std::size_t n) {
  const double zz = b.spread.zz;
  const double gap = b.spread.gap(n);
  if (!std::isfinite(b.zg) || !std::isfinite(gap) || !(zz >= 1e-12)) return false;
  const double bound = b.zg + 0.5 * zz * (1.0 + 1e-6) + 3.0 * gap + 1e-9 * std::abs(b.zg);
  return std::isfinite(bound) && bound < 0.0;
}

SpreadSums line_spread(const RefineLine& line) {
  const std::size_t n = line.u.size();
  auto block = [&](std::size_t begin, std::size_t end) {
    SpreadSums t;
    for (std::size_t i = begin; i < end; ++i) {
      if (line.selected[i] != 0) t.add_row(line.lr * line.u[i], line.y[i], line.scores[i]);
    }
    return t;
  };
  if (n < kRefineParallelRows) return block(0, n);
  return parallel_reduce(n, kRefineBlockRows, SpreadSums{}, block,
                         [](SpreadSums acc, const SpreadSums& p) { return acc += p; });
}

// Whether the first sum of a logistic line (line_sums_block's s1) at alpha = 2 is surely below
// zero, given its formed value s1 at alpha in [0, 2). A row's term z (sigmoid(score + a z) - y)
// grows with a by at most z^2 / 4 a unit (the sigmoid's slope is at most 1/4), so the exact sums
// at the two steps differ by at most (2 - alpha) zz / 4. Each formed sum lies within `gap` of
// its exact one: the sigmoid within a few units in the last place of 1 (exp within one unit,
// the rounding of its argument, at most eps (|score| + 4 |z|), moving it by at most a quarter of
// that), the term's own two roundings, and fewer than n + 1 roundings of the sum, each at most
// eps times the sum of the terms' magnitudes, at most |z| (1 + |y|) each. `gap` takes four
// times all of that.
bool logistic_top_holds(const RefineLine& line, LineSpread& spread, double alpha, double s1) {
  if (!(alpha >= 0.0 && alpha < 2.0) || !std::isfinite(s1)) return false;
  if (!spread.ready) spread = {line_spread(line), true};
  const double gap = spread.sums.gap(line.u.size());
  const double bound =
      s1 + (2.0 - alpha) * 0.25 * spread.sums.zz * (1.0 + 1e-6) + 2.0 * gap + 1e-9 * std::abs(s1);
  return std::isfinite(bound) && bound < 0.0;
}

// A logistic line's two sums at a step a over a block (line_sums_block's, term for term) and,
// for its rows at that step, a bound on how much the first sum can grow from a to 2 (`top`) with
// the spread's sums (see SpreadSums) that bound the roundings.
struct LineSumsTop {
  double s1 = 0.0;
  double s2 = 0.0;
  double top = 0.0;
  SpreadSums spread;
};

// Row by row as line_sums_block of the logistic loss, each row also adding its bound: with
// d = 2 - a, x the row's argument and p = sigmoid(x), its term z (sigmoid(x + d z) - y) exceeds
// the one at a by z (sigmoid(x + d z) - p) <= z^2 d p (1 - p) / (1 - d |z|) when d |z| < 1 (from
// e^-t >= 1 - t and e^t <= 1 / (1 - t) with e^-x = (1 - p) / p), and by at most z^2 d / 4 in any
// case. The formed p lies within `off` of the sigmoid of the exact argument: a few units in the
// last place of 1, and its argument's rounding, at most eps (|score| + 4 |z|) for a <= 2, times
// the sigmoid's slope, at most 1/4; `off` takes well over that. p (1 - p) moves by at most as
// much as p does. For d |z| < 1/2 the factor 1 / (1 - d |z|) is taken as 1 + 2 d |z|, which is
// larger there.
LineSumsTop logistic_block_top(const RefineLine& line, double alpha, std::size_t begin,
                               std::size_t end) {
  const std::span<const double> scores = line.scores;
  const std::span<const double> y = line.y;
  const std::span<const double> u = line.u;
  const double lr = line.lr;
  const double d = 2.0 - alpha;
  const double eps = std::numeric_limits<double>::epsilon();
  LineSumsTop t;
  for (std::size_t i = begin; i < end; ++i) {
    if (line.selected[i] == 0) continue;
    const double z = lr * u[i];
    const double p = sigmoid(scores[i] + alpha * z);
    t.s1 += z * (p - y[i]);
    t.s2 += z * z * std::max(p * (1.0 - p), 1e-16);
    const double a = std::abs(z);
    const double dz = d * a;
    const double off = 8.0 * eps * (2.0 + std::abs(scores[i]) + 5.0 * a);
    const double slope = dz < 0.5 ? std::min(0.25, (p * (1.0 - p) + off) * (1.0 + 2.0 * dz)) : 0.25;
    t.top += z * z * d * slope;
    t.spread.add_row(z, y[i], scores[i]);
  }
  return t;
}

LineSumsTop add_line_sums_top(LineSumsTop acc, const LineSumsTop& p) {
  acc.s1 += p.s1;
  acc.s2 += p.s2;
  acc.top += p.top;
  acc.spread += p.spread;
  return acc;
}

// The blocks' sums (one block below kRefineParallelRows rows), reduced as refine_line_sums
// reduces its blocks.
LineSumsTop reduce_line_sums_top(std::size_t n, const std::vector<LineSumsTop>& partials) {
  if (n < kRefineParallelRows) return partials.empty() ? LineSumsTop{} : partials[0];
  LineSumsTop acc;
  for (const LineSumsTop& p : partials) acc = add_line_sums_top(acc, p);
  return acc;
}

// Whether the first sum at step 2 is surely below zero, from the sums at a step below 2 and
// their bound (see logistic_top_holds for the gaps between formed and exact sums).
bool line_top_holds(const LineSumsTop& t, std::size_t n, double alpha) {
  if (!(alpha >= 0.0 && alpha < 2.0) || !std::isfinite(t.s1)) return false;
  const double gap = t.spread.gap(n);
  const double bound = t.s1 + t.top * (1.0 + 1e-6) + 2.0 * gap + 1e-9 * std::abs(t.s1);
  return std::isfinite(bound) && bound < 0.0;
}

// What the refinement fits in every leaf besides its value.
struct LeafTermLayout {
  bool ramp = false;
  uint64_t k = 0;                  // ramp slots per node
  bool from_numeric_list = false;  // ramp slot j holds numeric feature j
  std::vector<uint32_t> numeric;   // the numeric features, in index order
  bool quad = false;
  QuadPairList pairs;              // quadratic pairs (a before b in `numeric`)
  std::vector<double> pair_scale;  // 1 / (max(L_a, 1) max(L_b, 1)) per pair
  // The positions in `numeric` of each pair's two features.
  std::vector<std::pair<uint32_t, uint32_t>> pair_positions;
};

// Entries of the row-major copy of the numeric codes that leaf_linear refinement may make
// (2 bytes each); beyond it the codes are read from the matrix's columns.
constexpr uint64_t kDenseCodeLimit = 250000000;

double bin_count(const BinnedData& b, uint64_t f) {
  return std::max(static_cast<double>(f < b.bin_edges.size() ? b.bin_edges[f].size() : 0), 1.0);
}

// The leaf-term options the refinement reads.
struct LeafTermOptions {
  bool leaf_linear = false;
  bool ramp = false;
  uint64_t ramp_k = 0;
  // Quadratic terms: leaf_quadratic with leaf_linear, unless the automatic interaction pairs of
  // a matrix of 5000 rows or more took their place.
  bool quad = false;
};

LeafTermOptions leaf_term_options(const LeafTermSettings& s, uint64_t n_rows) {
  LeafTermOptions o;
  o.leaf_linear = s.leaf_linear;
  o.ramp = s.ramp;
  o.ramp_k = s.ramp_k;
  o.quad = s.quadratic && !(s.interaction_pairs && n_rows >= 5000);
  return o;
}

LeafTermLayout leaf_term_layout(const LeafTermOptions& o, const BinnedData& b) {
  LeafTermLayout out;
  for (uint64_t f = 0; f < b.n_features; ++f) {
    if (!is_categorical(b, f)) out.numeric.push_back(static_cast<uint32_t>(f));
  }
  if (o.leaf_linear && !out.numeric.empty()) {
    out.ramp = true;
    out.k = out.numeric.size();
    out.from_numeric_list = true;
  } else {
    out.ramp = o.ramp;
    out.k = o.ramp_k;
  }
  out.quad = o.quad;
  if (out.quad) {
    for (std::size_t a = 0; a < out.numeric.size(); ++a) {
      for (std::size_t c = a + 1; c < out.numeric.size(); ++c) {
        out.pairs.emplace_back(out.numeric[a], out.numeric[c]);
        out.pair_positions.emplace_back(static_cast<uint32_t>(a), static_cast<uint32_t>(c));
        out.pair_scale.push_back(1.0 /
                                 (bin_count(b, out.numeric[a]) * bin_count(b, out.numeric[c])));
      }
    }
  }
  return out;
}

// Whether any leaf of the tree holds a lookup table (whose output the refinement's own does not
// read).
bool has_lookup_leaf(const DecisionTree& tree) {
  return std::any_of(tree.cat_lookups.begin(), tree.cat_lookups.end(),
                     [](const auto& lookup) { return lookup.has_value(); });
}

// Gives every tree the ramp and quadratic bookkeeping the layout fits.
void prepare_trees(std::span<DecisionTree> trees, const LeafTermLayout& layout) {
  for (DecisionTree& t : trees) {
    const std::size_t nodes = t.n_nodes();
    if (layout.ramp && t.ramp_slopes.size() != layout.k * nodes) {
      t.ramp_k = layout.k;
      if (layout.from_numeric_list) {
        t.ramp_features.clear();
        for (std::size_t n = 0; n < nodes; ++n) {
          t.ramp_features.insert(t.ramp_features.end(), layout.numeric.begin(),
                                 layout.numeric.end());
        }
      } else if (layout.k == 1) {
        t.ramp_features.assign(nodes, kNoFeature);
        for (std::size_t n = 0; n < nodes; ++n) {
          if (t.is_leaf(n)) continue;
          for (const uint32_t child : {t.left_children[n], t.right_children[n]}) {
            if (child < nodes) t.ramp_features[child] = t.split_features[n];
          }
        }
      } else {
        t.ramp_features = build_path_feature_table(t, layout.k);
      }
      t.ramp_slopes.resize(layout.k * nodes, 0.0);
    }
    if (layout.quad) {
      t.quad_pairs = layout.pairs;
      t.quad_n_interactions = layout.pairs.size();
      t.quad_slopes.resize(layout.pairs.size() * nodes, 0.0);
    }
  }
}

// The code of a regressor feature for a row, or nothing when it is missing or beyond the matrix.
inline bool regressor_code(const BinnedData& b, uint64_t f, std::size_t row, double& out) {
  if (f >= b.n_features) return false;
  const uint16_t c = b.bin_indices[f * b.n_rows + row];
  if (c == kMissingBin) return false;
  out = static_cast<double>(c);
  return true;
}

// One regressor of a leaf: a ramp slot (feature, slot) or a quadratic pair (index into pairs).
struct Regressor {
  bool is_pair = false;
  uint64_t index = 0;  // ramp slot or pair index
  uint32_t feature = kNoFeature;
  double scale = 1.0;  // bin codes are multiplied by this to give the regressor
};

// refit_tree forms the line search's first sums over the blocks of its row loops.
static_assert(kRefineBlockRows == kScoreBlockRows && kRefineParallelRows == kScoreParallelRows);

// Leaf counts per block of rows the grouping of a tree's rows by leaf may keep (nodes x blocks);
// beyond them it counts on one pass over all rows.
constexpr std::size_t kMaxBlockLeafCounts = std::size_t{1} << 20;

// The most leaves (trees x row groups) the refinement keeps of the rows' groups at once.
constexpr std::size_t kMaxGroupLeafEntries = std::size_t{1} << 25;

// How many rows ahead a pass that reads each row's partner asks for the partner's values.
constexpr std::size_t kPartnerPrefetchRows = 16;

// On a pool of kPackThreads threads or more, a large leaf's rows are packed in runs of kPackRows
// on the pool, and its table rows added up from there in passes of kPackedPassLefts (see
// pack_dense_leaf).
constexpr std::size_t kPackThreads = 4;
constexpr std::size_t kPackRows = 8192;
constexpr std::size_t kPackedPassLefts = 3;

// A leaf's slope sums are split into tasks of groups of its table when the leaf holds at least
// kSplitLeafRows rows and 1 / kSplitLeafShare of all, on a pool of kSplitThreads threads or
// more: its fit would otherwise hold up the tree's. Each task reads and converts all of the
// leaf's rows again, which on two threads costs more than the idle thread wins: a leaf there
// would have to hold nearly all rows to gain, and the other leaves keep the second thread busy.
// For the same reason a leaf takes only as many tasks as its share of the rows gives it of the
// pool's threads, at least two (see split_leaf_tasks): a task per group had every group of the
// largest leaf read its rows again where two tasks ended as soon.
constexpr std::size_t kSplitLeafRows = 2048;
constexpr std::size_t kSplitLeafShare = 8;
constexpr std::size_t kSplitThreads = 3;

// The leaf terms the refinement fits and the codes their regressors read: the layout and, with
// leaf_linear, the numeric features' codes row by row (row i, numeric feature j at i k + j,
// missing codes kept; see copy_numeric_codes), so that the terms of a row, one per numeric
// feature, are read from one place instead of one column each. `dense` is empty otherwise.
struct LeafTermCodes {
  const BinnedData* binned = nullptr;
  LeafTermLayout layout;
  std::vector<uint16_t> dense;

  // The row's code of numeric feature j, from the row-major copy.
  bool dense_code(std::size_t i, std::size_t j, double& out) const {
    const uint16_t c = dense[i * layout.k + j];
    if (c == kMissingBin) return false;
    out = static_cast<double>(c);
    return true;
  }

  // The codes of quadratic pair p on row i; false when either is missing.
  bool pair_codes(std::size_t p, std::size_t i, double& a, double& c) const {
    if (!dense.empty()) {
      const auto [pa, pb] = layout.pair_positions[p];
      return dense_code(i, pa, a) && dense_code(i, pb, c);
    }
    const auto& pair = layout.pairs[p];
    return regressor_code(*binned, pair.first, i, a) && regressor_code(*binned, pair.second, i, c);
  }
};

// The numeric features' codes of n rows into codes.dense, row by row.
void copy_numeric_codes(LeafTermCodes& codes, std::size_t n) {
  const std::size_t k = static_cast<std::size_t>(codes.layout.k);
  const BinnedData& b = *codes.binned;
  // The slope sums read a row's codes in whole tiles, past the last row's own.
  codes.dense.assign(n * k + kSlopeTileCols, kMissingBin);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = 0; j < k; ++j) {
      const uint16_t* column =
          b.bin_indices.data() + static_cast<std::size_t>(codes.layout.numeric[j]) * n;
      for (std::size_t i = begin; i < end; ++i) codes.dense[i * k + j] = column[i];
    }
  });
}

// Whether the tree's terms can be read from the row-major codes: every node's ramp slots hold
// the numeric features in order, its quadratic terms (if any) are the layout's pairs, and it
// has no leaf-pair terms.
bool reads_dense_codes(const LeafTermCodes& codes, const DecisionTree& tree) {
  if (codes.dense.empty() || !tree.leaf_pair_slopes.empty()) return false;
  const uint64_t k = codes.layout.k;
  const std::size_t slots = k * tree.n_nodes();
  if (tree.ramp_k != k || tree.ramp_features.size() != slots || tree.ramp_slopes.size() != slots) {
    return false;
  }
  for (std::size_t i = 0; i < slots; ++i) {
    if (tree.ramp_features[i] != codes.layout.numeric[i % k]) return false;
  }
  return tree.quad_slopes.empty() || tree.quad_n_interactions == 0 ||
         tree.quad_pairs == codes.layout.pairs;
}

// leaf_extra_terms of a tree that reads dense codes, term for term in the same order.
inline double dense_extra_terms(const LeafTermCodes& codes, const DecisionTree& tree,
                                std::size_t leaf, std::size_t i) {
  const uint64_t k = codes.layout.k;
  double a = 0.0;
  double c = 0.0;
  double ramp = 0.0;
  for (uint64_t s = 0; s < k; ++s) {
    if (codes.dense_code(i, s, a)) ramp += tree.ramp_slopes[leaf * k + s] * a;
  }
  const double pair = 0.0;
  double quad = 0.0;
  const uint64_t q = tree.quad_n_interactions;
  if (!tree.quad_slopes.empty() && q > 0 && (leaf + 1) * q <= tree.quad_slopes.size()) {
    for (uint64_t p = 0; p < q && p < tree.quad_pairs.size(); ++p) {
      const auto [pa, pb] = codes.layout.pair_positions[p];
      if (codes.dense_code(i, pa, a) && codes.dense_code(i, pb, c)) {
        quad += tree.quad_slopes[leaf * q + p] * a * c;
      }
    }
  }
  return ramp + pair + quad;
}

// The tree's output for row i at the given leaf: the value plus the leaf terms, read from the
// row-major codes when `dense`. Always inlined: it sits in every per-row loop of the refinement,
// where a call per row costs more than the leaf terms of most trees.
// A tree without any leaf terms has terms that add up to +0.0 (leaf_extra_terms' three empty
// sums), which needs no call.
[[gnu::always_inline]] inline double output_at(const LeafTermCodes& codes, const DecisionTree& tree,
                                               bool dense, std::size_t leaf, std::size_t i) {
  if (dense) return tree.values[leaf] + dense_extra_terms(codes, tree, leaf, i);
  if (tree.ramp_slopes.empty() && tree.leaf_pair_slopes.empty() && tree.quad_slopes.empty()) {
    return tree.values[leaf] + 0.0;
  }
  return tree.values[leaf] + leaf_extra_terms(tree, leaf, training_row(*codes.binned, i));
}

// Rows a pass forms the ramp outputs of at once from leaves it keeps on the stack.
constexpr std::size_t kRampPartRows = 256;

// Whether a tree's outputs are formed by dense_ramp_outputs: it reads dense codes (`dense`) and has
// no quadratic terms, so that its only leaf terms are its ramp terms.
bool reads_ramp_only(bool dense, const DecisionTree& tree) {
  return dense && (tree.quad_slopes.empty() || tree.quad_n_interactions == 0);
}

// Whether every ramp slope of the tree is 0: each ramp term is then +0.0 or -0.0 (or absent) and
// their sum from +0.0 is +0.0, so the output of a tree with ramp terms alone (reads_ramp_only)
// is its leaf's value plus 0.0, as for a tree without terms (as a tree's are before its first
// refit).
bool ramp_slopes_all_zero(const DecisionTree& tree) {
  return std::all_of(tree.ramp_slopes.begin(), tree.ramp_slopes.end(),
                     [](double slope) { return slope == 0.0; });
}

DenseRampOutputs ramp_outputs_of(const LeafTermCodes& codes, const DecisionTree& tree) {
  return {tree.values.data(), tree.ramp_slopes.data(), codes.dense.data(),
          static_cast<std::size_t>(codes.layout.k), kMissingBin};
}

std::vector<Regressor> regressors_of(const LeafTermCodes& codes, const DecisionTree& tree,
                                     std::size_t leaf) {
  const LeafTermLayout& layout = codes.layout;
  const BinnedData& b = *codes.binned;
  std::vector<Regressor> out;
  if (layout.ramp && !tree.cat_lookups[leaf].has_value()) {
    for (uint64_t s = 0; s < layout.k; ++s) {
      const std::size_t slot = leaf * layout.k + s;
      if (slot >= tree.ramp_features.size()) break;
      const uint32_t f = tree.ramp_features[slot];
      if (f == kNoFeature || f >= b.n_features || is_categorical(b, f)) continue;
      out.push_back({false, s, f, 1.0 / bin_count(b, f)});
    }
  }
  if (layout.quad) {
    for (std::size_t p = 0; p < layout.pairs.size(); ++p) {
      out.push_back({true, p, kNoFeature, layout.pair_scale[p]});
    }
  }
  return out;
}

// The regressor's value on row i (0 when a code is missing); `dense_tree`: the tree reads dense
// codes.
inline double regressor_value(const LeafTermCodes& codes, bool dense_tree, const Regressor& r,
                              std::size_t i) {
  double a = 0.0;
  double c = 0.0;
  if (!r.is_pair) {
    // A tree that reads dense codes holds numeric feature s in slot s.
    const bool present = dense_tree ? codes.dense_code(i, r.index, a)
                                    : regressor_code(*codes.binned, r.feature, i, a);
    return present ? a * r.scale : 0.0;
  }
  if (!codes.pair_codes(r.index, i, a, c)) return 0.0;
  return a * c * r.scale;
}

// The fixed inputs of one refinement call: the ensemble it refits (its trees' leaves are written
// by the driver alone), the rows, their groups and the leaf terms.
struct RefineInputs {
  ServedEnsemble ensemble;
  std::span<const double> y;
  std::size_t n = 0;
  std::span<const double> start;  // the rows' served starts; empty: base_score
  // learning_rate x multiclass_tree_lr_scale
  double step = 0.0;
  double lambda = 0.0;
  double l1 = 0.0;
  double ridge = 0.0;
  Task task = Task::kRegression;
  bool logistic = false;
  // Squared error on log-rates or on pair scores is not what those models fit: their leaves
  // are refitted on their own objective's gradients.
  bool own_objective = false;
  ObjectiveSettings objective;
  // The rows' groups, when the caller formed them (see RowGroups).
  const RowGroups* groups = nullptr;
  // Whether the pool has threads enough to pack the large leaves' rows (see pack_dense_leaf), and
  // to split a large leaf's sums into tasks (see kSplitThreads).
  bool pack_large_leaves = false;
  bool split_large_leaves = false;
  std::size_t threads = 1;
  LeafTermCodes codes;
  // The trees' recorded outputs (RefineLeafCache::outputs), read and kept up to date on rows
  // without groups; null otherwise.
  RefineLeafCache* outputs = nullptr;

  // A row's score before any tree is added.
  double score_start(std::size_t i) const { return start.empty() ? ensemble.base_score : start[i]; }
  // What the served margins add of tree t's output: its tree weight x the step.
  double tree_step(std::size_t t) const { return step * tree_weight(ensemble.weights, t); }
  // Whether the logistic line search finds its sigmoids once per row group.
  bool grouped_line() const { return logistic && groups != nullptr; }
};

// Reads the call's inputs and gives the model's trees the leaf terms the call fits.
RefineInputs refine_inputs(const ServedEnsemble& e, const EndPassSettings& s, const BinnedData& b,
                           std::span<const double> y, uint64_t n_rows, const RefineRun& run) {
  RefineInputs in;
  in.ensemble = e;
  in.y = y;
  in.n = static_cast<std::size_t>(n_rows);
  in.step = e.step();
  in.start = run.start.size() == in.n ? run.start : std::span<const double>();
  in.lambda = s.penalties.lambda;
  in.l1 = s.penalties.l1;
  in.ridge = s.ramp_lambda;
  in.task = s.task();
  in.logistic = in.task == Task::kBinary;
  in.own_objective = in.task == Task::kPoisson || in.task == Task::kRank;
  in.objective = s.objective;
  const RefineLeafCache* const known = run.known;
  if (known != nullptr && known->groups.group_of.size() == in.n && !known->groups.firsts.empty()) {
    in.groups = &known->groups;
  }
  if (run.known != nullptr && !run.known->outputs.empty()) {
    if (in.groups == nullptr) {
      in.outputs = run.known;
    } else {
      // Refitted without a record, no tree's outputs stay known.
      std::fill(run.known->outputs_known.begin(), run.known->outputs_known.end(), uint8_t{0});
    }
  }
  in.codes.binned = &b;
  in.codes.layout = leaf_term_layout(leaf_term_options(s.leaf_terms, n_rows), b);
  in.pack_large_leaves = current_thread_count() >= kPackThreads;
  in.split_large_leaves = current_thread_count() >= kSplitThreads;
  in.threads = current_thread_count();
  prepare_trees(e.trees, in.codes.layout);
  if (in.codes.layout.from_numeric_list && n_rows * in.codes.layout.k <= kDenseCodeLimit) {
    copy_numeric_codes(in.codes, in.n);
  }
  return in;
}

// The rows' leaves in each tree that the call keeps (16 bits a row; an empty list: the tree is
// routed again wherever its leaves are read), and the caller's lists, taken in and handed back
// (see refine_trees).
struct LeafLists {
  std::vector<std::vector<uint16_t>> leaves;
  RefineLeafCache* known = nullptr;

  uint16_t* of_tree(std::size_t t) {
    return t < leaves.size() && !leaves[t].empty() ? leaves[t].data() : nullptr;
  }
  const uint16_t* of_tree(std::size_t t) const {
    return t < leaves.size() && !leaves[t].empty() ? leaves[t].data() : nullptr;
  }
};

// The trees' leaf lists: those the caller knows are taken over (routed[t] 0: the tree is not
// routed again), the others get room when the lists stay within kRefineCachedEntries.
LeafLists take_leaf_lists(const RefineInputs& in, RefineLeafCache* known,
                          std::vector<uint8_t>& routed) {
  const std::span<const DecisionTree> trees = in.ensemble.trees;
  const uint64_t n_trees = trees.size();
  LeafLists lists;
  lists.known = known;
  routed.assign(n_trees, 1);
  if (uint64_t{in.n} * n_trees <= kRefineCachedEntries) {
    lists.leaves.resize(n_trees);
    const bool handed = known != nullptr && known->leaves.size() == n_trees;
    for (std::size_t t = 0; t < n_trees; ++t) {
      // 16 bits cannot hold the leaves of a larger tree.
      if (trees[t].n_nodes() > kRefineCachedNodes) continue;
      if (handed && known->leaves[t].size() == in.n) {
        lists.leaves[t] = std::move(known->leaves[t]);
        routed[t] = 0;
      } else {
        lists.leaves[t].resize(in.n);
      }
    }
  }
  return lists;
}

// The trees as the set-up's score pass reads them: whether each is routed again (else its leaves
// are in its list) and whether it reads dense codes.
struct TreeReads {
  std::vector<uint8_t> routed;
  std::vector<uint8_t> dense;
  // Whether it has ramp terms alone, all of slope 0 (see ramp_slopes_all_zero).
  std::vector<uint8_t> zero_terms;
};

// initial_scores on grouped rows: every tree's leaf and the score are found at each group's
// first row, tree by tree in tree order as a row's own score adds them, and a row with that
// row's start and, in every listed tree, its leaf takes them (its codes are that row's).
// Returns whether every row took its group's score.
bool grouped_initial_scores(const RefineInputs& in, const TreeReads& reads, LeafLists& lists,
                            std::vector<double>& scores) {
  const std::span<const DecisionTree> trees = in.ensemble.trees;
  const BinnedData& b = *in.codes.binned;
  const std::size_t n_trees = trees.size();
  const std::vector<uint32_t>& firsts = in.groups->firsts;
  const uint32_t* const group_of = in.groups->group_of.data();
  const std::size_t groups = firsts.size();
  std::vector<uint16_t> leaves(n_trees * groups);
  std::vector<double> score(groups);
  std::vector<uint8_t> apart((in.n + kScoreBlockRows - 1) / kScoreBlockRows, 0);
  parallel_for_chunks(groups, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) score[g] = scores[firsts[g]];
    for (std::size_t t = 0; t < n_trees; ++t) {
      const DecisionTree& tree = trees[t];
      const double lr = in.tree_step(t);
      const uint16_t* const cached = std::as_const(lists).of_tree(t);
      for (std::size_t g = begin; g < end; ++g) {
        const std::size_t f = firsts[g];
        const std::size_t leaf = reads.routed[t] == 0 ? cached[f] : find_leaf_binned(tree, b, f);
        leaves[t * groups + g] = static_cast<uint16_t>(leaf);
        score[g] += lr * output_at(in.codes, tree, reads.dense[t] != 0, leaf, f);
      }
    }
  });
  for_score_blocks(in.n, [&](std::size_t begin, std::size_t end) {
    constexpr std::size_t kPart = 256;
    uint8_t same[kPart];
    for (std::size_t first = begin; first < end; first += kPart) {
      const std::size_t last = std::min(end, first + kPart);
      for (std::size_t i = first; i < last; ++i) {
        same[i - first] = same_bits(scores[i], in.score_start(firsts[group_of[i]])) ? 1 : 0;
      }
      for (std::size_t t = 0; t < n_trees; ++t) {
        uint16_t* const cached = lists.of_tree(t);
        if (cached == nullptr) continue;
        const uint16_t* const at = leaves.data() + t * groups;
        for (std::size_t i = first; i < last; ++i) {
          if (reads.routed[t] == 0) {
            if (cached[i] != at[group_of[i]]) same[i - first] = 0;
          } else {
            cached[i] = at[group_of[i]];
          }
        }
      }
      for (std::size_t i = first; i < last; ++i) {
        if (same[i - first] != 0) {
          scores[i] = score[group_of[i]];
          continue;
        }
        apart[begin / kScoreBlockRows] = 1;
        for (std::size_t t = 0; t < n_trees; ++t) {
          const uint16_t* const cached = std::as_const(lists).of_tree(t);
          const std::size_t leaf = cached != nullptr ? cached[i] : find_leaf_binned(trees[t], b, i);
          scores[i] +=
              in.tree_step(t) * output_at(in.codes, trees[t], reads.dense[t] != 0, leaf, i);
        }
      }
    }
  });
  return std::all_of(apart.begin(), apart.end(), [](uint8_t a) { return a == 0; });
}

// How initial_scores reads a tree: whether it routes the rows (else their leaves are in
// `cached`), its leaf list to fill when it routes them (or nothing), and its step.
struct TreeScoreRead {
  bool routed = true;
  uint16_t* cached = nullptr;
  double lr = 0.0;
};

// initial_scores' additions of a tree with ramp terms alone (see reads_ramp_only) to the scores
// of rows [begin, end): the rows' leaves first, then their outputs part by part.
void add_ramp_tree_scores(const RefineInputs& in, const DecisionTree& tree,
                          const TreeScoreRead& read, std::size_t begin, std::size_t end,
                          std::vector<double>& scores) {
  const BinnedData& b = *in.codes.binned;
  const DenseRampOutputs ramp = ramp_outputs_of(in.codes, tree);
  uint32_t leaves[kRampPartRows];
  double out[kRampPartRows];
  for (std::size_t first = begin; first < end; first += kRampPartRows) {
    const std::size_t last = std::min(end, first + kRampPartRows);
    if (!read.routed) {
      dense_ramp_outputs(ramp, read.cached + first, first, last, out);
    } else {
      for (std::size_t i = first; i < last; ++i) {
        const std::size_t leaf = find_leaf_binned(tree, b, i);
        if (read.cached != nullptr) read.cached[i] = static_cast<uint16_t>(leaf);
        leaves[i - first] = static_cast<uint32_t>(leaf);
      }
      dense_ramp_outputs(ramp, leaves, first, last, out);
    }
    for (std::size_t i = first; i < last; ++i) scores[i] += read.lr * out[i - first];
  }
}

// The rows' scores with every tree in: one pass over the rows fills every tree's leaf list and
// adds the trees to the scores in tree order, as a pass per tree would. Returns whether every
// row took its group's score (see grouped_initial_scores; false when that pass did not run).
bool initial_scores(const RefineInputs& in, const TreeReads& reads, LeafLists& lists,
                    std::vector<double>& scores) {
  if (in.start.empty()) {
    scores.assign(in.n, in.ensemble.base_score);
  } else {
    scores.assign(in.start.begin(), in.start.end());
  }
  const std::span<const DecisionTree> trees = in.ensemble.trees;
  const BinnedData& b = *in.codes.binned;
  const std::size_t n_trees = trees.size();
  if (in.groups != nullptr && n_trees * in.groups->firsts.size() <= kMaxGroupLeafEntries) {
    return grouped_initial_scores(in, reads, lists, scores);
  }
  for_score_blocks(in.n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = 0; t < n_trees; ++t) {
      const DecisionTree& tree = trees[t];
      const double lr = in.tree_step(t);
      uint16_t* const cached = lists.of_tree(t);
      const double* const known_out =
          in.outputs != nullptr && reads.routed[t] == 0 ? in.outputs->outputs_of(t) : nullptr;
      if (known_out != nullptr) {
        for (std::size_t i = begin; i < end; ++i) scores[i] += lr * known_out[i];
        continue;
      }
      const bool zero_terms = reads.zero_terms[t] != 0;
      if (!zero_terms && reads_ramp_only(reads.dense[t] != 0, tree)) {
        add_ramp_tree_scores(in, tree, {reads.routed[t] != 0, cached, lr}, begin, end, scores);
        continue;
      }
      for (std::size_t i = begin; i < end; ++i) {
        std::size_t leaf = 0;
        if (reads.routed[t] == 0) {
          leaf = cached[i];
        } else {
          leaf = find_leaf_binned(tree, b, i);
          if (cached != nullptr) cached[i] = static_cast<uint16_t>(leaf);
        }
        scores[i] += lr * (zero_terms ? tree.values[leaf] + 0.0
                                      : output_at(in.codes, tree, reads.dense[t] != 0, leaf, i));
      }
    }
  });
  return false;
}

// Whether every grouped row holds its group's state in every bit through the whole call, so
// that the scores, outputs and directions are kept once a group (GroupState::shared): the
// logistic loss (whose gradients are its group's for its label), every row's score its group's
// first row's after the trees went in (rows_took_group_scores), and no lookup table (whose
// outputs read the rows' lookup codes). A group's rows hold its codes, so every tree sends them
// to one leaf with one output, and the same additions then keep their scores equal.
bool shared_state_holds(const RefineInputs& in, bool rows_took_group_scores) {
  if (!in.logistic || in.own_objective || in.groups == nullptr || !rows_took_group_scores) {
    return false;
  }
  for (const DecisionTree& tree : in.ensemble.trees) {
    for (const auto& lookup : tree.cat_lookups) {
      if (lookup.has_value()) return false;
    }
  }
  return true;
}

// The rows' working state through the call.
struct RowState {
  std::vector<double> scores;
  // The loaded tree's leaf of each row, and the rows' gradients and hessians at the scores
  // without it (unused when the state is kept once a group: see LeafFitRows::grad).
  std::vector<uint32_t> leaf;
  std::vector<double> g;
  std::vector<double> h;
  // The refitted tree's new outputs.
  std::vector<double> u;
  // The loaded tree's old outputs, and the scores with it put back (scores + lr old_out),
  // formed as it is taken out: the loss a refit of it must not exceed is read there.
  std::vector<double> old_out;
  std::vector<double> with_tree;
  // The rows the step is fitted on, and the pass's sample.
  std::vector<uint8_t> selected;
  std::vector<uint8_t> mask;
  // Where the rows' leaves in the loaded tree are read (see take_out_shared): its leaf list, or
  // `leaf` when null. Whether `selected` holds 1 for every row, and whether the pass samples.
  const uint16_t* row_leaves = nullptr;
  bool all_selected = false;
  bool sampling = false;

  // Row i's leaf in the loaded tree.
  uint32_t row_leaf(std::size_t i) const { return row_leaves != nullptr ? row_leaves[i] : leaf[i]; }
};

// Per row group, found at its first row: the loaded tree's leaf and old output there (see
// first_row_outputs), its refitted output u (first_row_directions), and a key with the value
// found at it (group_sigmoid_after_take_out, group_line_sigmoid). One entry a group: the row
// passes read a group's entry where the row's group number lies, in no order, and read most of
// it at once.
struct GroupEntry {
  uint32_t leaf = 0;
  double out = 0.0;
  double u = 0.0;
  double key = 0.0;
  double value = 0.0;
};

// The rows' groups' state.
struct GroupState {
  std::vector<GroupEntry> entries;
  // Whether every grouped row holds its group's state in every bit (see shared_state_holds),
  // and then, per group, the score without the loaded tree, its old output, the score with it
  // and the refitted output; the rows' own arrays of those stay unused.
  bool shared = false;
  std::vector<double> score;
  std::vector<double> old_out;
  std::vector<double> with_tree;
  std::vector<double> u;
  // Per group then: the sigmoid at the score without the tree and at the line search's step,
  // and the loaded tree's leaf.
  std::vector<double> p;
  std::vector<double> h;
  std::vector<double> line;
  std::vector<uint32_t> leaf;
};

// A refitted tree not yet put back into the scores and the ensemble sums: its new outputs
// c u, or its old ones (lr old_out) when the refit was not kept, at the leaves in RowState::leaf.
struct PendingTree {
  bool active = false;
  std::size_t t = 0;
  bool unchanged = false;
  double c = 0.0;
  double lr = 0.0;  // the tree's own step, which its old outputs go back with
  bool dense = false;
};

// The tree to put back, and the ensemble sums the last pass forms when asked for (see
// run_passes): one a row, or one a group when the state is kept once a group.
struct PutBack {
  PendingTree tree;
  std::span<double> sums;
  std::vector<double> group_sums;
  // Per row group: the pending tree's leaf and final output when `grouped`
  // (pending_group_outputs).
  std::vector<uint32_t> final_leaf;
  std::vector<double> final_out;
  bool grouped = false;
  // Where the pending tree's final outputs are recorded (RefineInputs::outputs), or nothing.
  double* record = nullptr;
};

// The tree being refitted, as its take-out loads it: the rows it was grown on, its leaf list,
// its step, whether its outputs read the dense codes, and whether the rows are counted by leaf
// block by block (see groups_by_blocks).
struct LoadedTree {
  std::size_t t = 0;
  const DecisionTree* tree = nullptr;
  double lr = 0.0;
  bool dense = false;
  const uint64_t* in_bits = nullptr;
  std::size_t n_bits = 0;
  const uint16_t* cached = nullptr;
  bool count_leaves = false;

  // Whether row i is refitted on: not grown on, and kept by the pass's sample.
  bool selects(std::size_t i, uint8_t mask) const {
    const bool in_sample =
        in_bits != nullptr && i / 64 < n_bits && ((in_bits[i / 64] >> (i % 64)) & 1u) != 0;
    return !in_sample && mask != 0;
  }
};

// The rows grouped by their loaded leaf, ascending within each leaf: leaf l's rows are
// grouped[offsets[l] .. offsets[l + 1]).
struct LeafRows {
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> cursor;
  std::vector<uint32_t> grouped;
  // The take-out pass's leaf counts per block of rows (see place_rows_by_blocks).
  BlockLeafCounts block_counts;

  std::span<const uint32_t> of_leaf(std::size_t leaf) const {
    return {grouped.data() + offsets[leaf], offsets[leaf + 1] - offsets[leaf]};
  }
};

// Whether the rows of a tree of `nodes` nodes are grouped by leaf block by block: each block
// of the take-out pass counts its rows per leaf, and each block places its own rows.
bool groups_by_blocks(std::size_t n, std::size_t nodes) {
  const std::size_t blocks = (n + kScoreBlockRows - 1) / kScoreBlockRows;
  return n >= kScoreParallelRows && nodes * blocks <= kMaxBlockLeafCounts;
}

// Loads tree t for its take-out, and starts its leaf counts when they are kept by block.
LoadedTree load_tree(const RefineInputs& in, const LeafLists& lists, std::size_t t,
                     LeafRows& by_leaf) {
  const DecisionTree& tree = in.ensemble.trees[t];
  LoadedTree out;
  out.t = t;
  out.tree = &tree;
  out.lr = in.tree_step(t);
  if (t < in.ensemble.in_sample.size()) {
    out.in_bits = in.ensemble.in_sample[t].data();
    out.n_bits = in.ensemble.in_sample[t].size();
  }
  out.cached = lists.of_tree(t);
  out.dense = reads_dense_codes(in.codes, tree);
  const std::size_t nodes = tree.n_nodes();
  out.count_leaves = groups_by_blocks(in.n, nodes);
  if (out.count_leaves) {
    by_leaf.block_counts.start((in.n + kScoreBlockRows - 1) / kScoreBlockRows, nodes);
  }
  return out;
}

// Adds the pending tree's final output, as prediction forms it at the row's leaf, to the ensemble
// sums of rows [begin, end) when the caller asked for them. Away from lookup tables that output
// is output_at's, which an unchanged tree (it kept its old outputs) finds in old_out.
inline void add_final_outputs(const RefineInputs& in, const PutBack& back, const RowState& rows,
                              std::size_t begin, std::size_t end) {
  if (back.sums.empty()) return;
  const std::size_t t = back.tree.t;
  const bool dense = back.tree.dense;
  const bool unchanged = back.tree.unchanged;
  const DecisionTree& tree = in.ensemble.trees[t];
  const BinnedData& b = *in.codes.binned;
  const double weight = tree_weight(in.ensemble.weights, t);
  const uint32_t* const group_of = back.grouped ? in.groups->group_of.data() : nullptr;
  if (!unchanged && group_of == nullptr && reads_ramp_only(dense, tree)) {
    // The outputs of a part of the rows at once (see dense_ramp_outputs); a row at a lookup
    // table reads it instead.
    const DenseRampOutputs ramp = ramp_outputs_of(in.codes, tree);
    double outs[kRampPartRows];
    for (std::size_t first = begin; first < end; first += kRampPartRows) {
      const std::size_t last = std::min(end, first + kRampPartRows);
      dense_ramp_outputs(ramp, rows.leaf.data() + first, first, last, outs);
      for (std::size_t i = first; i < last; ++i) {
        const std::size_t leaf = rows.leaf[i];
        const double out =
            tree.cat_lookups[leaf].has_value()
                ? leaf_output_binned(tree, leaf, training_row(b, i), lookup_layer_row(b, i))
                : outs[i - first];
        back.sums[i] += weight * out;
        if (back.record != nullptr) back.record[i] = out;
      }
    }
    return;
  }
  for (std::size_t i = begin; i < end; ++i) {
    if (group_of != nullptr && !unchanged) {
      prefetch_group_entry(back.final_leaf.data(), group_of, i, end);
      prefetch_group_entry(back.final_out.data(), group_of, i, end);
    }
    const std::size_t leaf = rows.leaf[i];
    double out = 0.0;
    if (tree.cat_lookups[leaf].has_value()) {
      out = leaf_output_binned(tree, leaf, training_row(b, i), lookup_layer_row(b, i));
    } else if (unchanged) {
      out = rows.old_out[i];
    } else if (group_of != nullptr && leaf == back.final_leaf[group_of[i]]) {
      out = back.final_out[group_of[i]];
    } else {
      out = output_at(in.codes, tree, dense, leaf, i);
    }
    back.sums[i] += weight * out;
    if (back.record != nullptr) back.record[i] = out;
  }
}

// Puts the pending tree back into the scores and the sums of rows [begin, end), before
// anything of the next tree is written to them.
inline void put_back_pending(const RefineInputs& in, const PutBack& back, RowState& rows,
                             std::size_t begin, std::size_t end) {
  const PendingTree& pending = back.tree;
  if (!pending.active) return;
  if (pending.unchanged) {
    add_scaled_scores(rows.scores, rows.old_out, pending.lr, begin, end);
  } else {
    add_scaled_scores(rows.scores, rows.u, pending.c, begin, end);
  }
  add_final_outputs(in, back, rows, begin, end);
}

// Group g's part of put_back_pending when the state is kept once a group.
inline void put_back_pending_group(const RefineInputs& in, PutBack& back, GroupState& groups,
                                   std::size_t g) {
  const PendingTree& pending = back.tree;
  if (!pending.active) return;
  if (pending.unchanged) {
    groups.score[g] = groups.score[g] + pending.lr * groups.old_out[g];
  } else {
    groups.score[g] = groups.score[g] + pending.c * groups.u[g];
  }
  if (back.sums.empty()) return;
  const DecisionTree& tree = in.ensemble.trees[pending.t];
  const double out = pending.unchanged ? groups.old_out[g]
                                       : output_at(in.codes, tree, pending.dense, groups.leaf[g],
                                                   in.groups->firsts[g]);
  back.group_sums[g] += tree_weight(in.ensemble.weights, pending.t) * out;
}

// The pending tree's final output at each row group's first row (see add_final_outputs), with
// that row's leaf, when the rows are grouped and the sums take outputs formed anew.
void pending_group_outputs(const RefineInputs& in, const RowState& rows, PutBack& back) {
  back.grouped = false;
  const PendingTree& pending = back.tree;
  if (!pending.active || pending.unchanged || back.sums.empty() || in.groups == nullptr) return;
  const DecisionTree& tree = in.ensemble.trees[pending.t];
  const std::vector<uint32_t>& firsts = in.groups->firsts;
  back.final_leaf.resize(firsts.size());
  back.final_out.resize(firsts.size());
  parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t f = firsts[g];
      back.final_leaf[g] = rows.leaf[f];
      back.final_out[g] = output_at(in.codes, tree, pending.dense, rows.leaf[f], f);
    }
  });
  back.grouped = true;
}

// After the pass that put the pending tree back: its recorded outputs are now known.
void mark_recorded(const RefineInputs& in, std::size_t recorded, PutBack& back) {
  if (recorded != SIZE_MAX) in.outputs->outputs_known[recorded] = 1;
  back.record = nullptr;
}

// The pending tree whose outputs the coming put-back records, or SIZE_MAX.
std::size_t recording(const PutBack& back) {
  return back.tree.active && back.record != nullptr ? back.tree.t : SIZE_MAX;
}

// Puts the pending tree back on its own pass (after the last tree of a pass).
void finish_pending(const RefineInputs& in, RowState& rows, GroupState& groups, PutBack& back) {
  if (!back.tree.active) return;
  if (groups.shared) {
    parallel_for_chunks(in.groups->firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t g = begin; g < end; ++g) put_back_pending_group(in, back, groups, g);
    });
    back.tree.active = false;
    return;
  }
  pending_group_outputs(in, rows, back);
  const std::size_t recorded = recording(back);
  for_score_blocks(in.n, [&](std::size_t begin, std::size_t end) {
    put_back_pending(in, back, rows, begin, end);
  });
  mark_recorded(in, recorded, back);
  back.tree.active = false;
}

// take_out_tree when the state is kept once a group: the pending tree goes back and the loaded
// one comes out of each group's score, found at the group's first row, and the rows' pass
// writes only what differs between a group's rows (the label's gradient, the selection) or
// what the leaf fits read row by row (the leaf, the hessian).
void take_out_shared(const RefineInputs& in, const LoadedTree& loaded, RowState& rows,
                     GroupState& groups, PutBack& back, LeafRows& by_leaf) {
  const DecisionTree& tree = *loaded.tree;
  const BinnedData& b = *in.codes.binned;
  const uint16_t* const cached = loaded.cached;
  const bool count_leaves = loaded.count_leaves;
  const double lr = loaded.lr;
  const std::vector<uint32_t>& firsts = in.groups->firsts;
  parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      put_back_pending_group(in, back, groups, g);
      const std::size_t f = firsts[g];
      const uint32_t leaf =
          cached != nullptr ? cached[f] : static_cast<uint32_t>(find_leaf_binned(tree, b, f));
      const double out = output_at(in.codes, tree, loaded.dense, leaf, f);
      const double score = groups.score[g] - lr * out;
      groups.leaf[g] = leaf;
      rows.leaf[f] = leaf;  // the first rows' own, which the group's later steps read
      const double p = sigmoid(score);
      groups.p[g] = p;
      groups.h[g] = std::max(p * (1.0 - p), 1e-16);
      groups.old_out[g] = out;
      groups.score[g] = score;
      groups.with_tree[g] = score + lr * out;
    }
  });
  back.tree.active = false;
  const uint32_t* const group_of = in.groups->group_of.data();
  const uint32_t* const group_leaf = groups.leaf.data();
  // The pass writes no row's gradient and hessian: the leaf fits read its group's
  // (LeafFitRows::grad and hess). A row's leaf is read from the leaf list where there is one (its
  // group's entries read the first rows' own), and the selection is written only when it can differ
  // from the last tree's: the passes' writes are most of their cost.
  rows.row_leaves = cached;
  const bool write_selection = loaded.in_bits != nullptr || rows.sampling || !rows.all_selected;
  rows.all_selected = loaded.in_bits == nullptr && !rows.sampling;
  for_score_blocks(in.n, [&](std::size_t begin, std::size_t end) {
    // In locals: the compiler would otherwise read them again after each one-byte store.
    const LoadedTree load = loaded;
    uint32_t* const leaf = rows.leaf.data();
    uint8_t* const selected = rows.selected.data();
    const uint8_t* const mask = rows.mask.data();
    if (cached == nullptr || write_selection) {
      for (std::size_t i = begin; i < end; ++i) {
        if (cached == nullptr) leaf[i] = group_leaf[group_of[i]];
        if (write_selection) selected[i] = load.selects(i, mask[i]) ? 1 : 0;
      }
    }
    if (count_leaves) {
      uint32_t* const counts = by_leaf.block_counts.counting_block(begin / kScoreBlockRows);
      for (std::size_t i = begin; i < end; ++i) ++counts[rows.row_leaf(i)];
    }
  });
}

// The score take_out_tree leaves at a group's first row f, formed as the take-out forms it
// (the pending tree put back, the loaded one of step lr taken out), and its sigmoid, into the
// group's entry: a row of the group whose score has those bits has that sigmoid.
inline void group_sigmoid_after_take_out(const RowState& rows, const PendingTree& pending,
                                         double lr, std::size_t f, GroupEntry& entry) {
  double score = rows.scores[f];
  if (pending.active) {
    score =
        pending.unchanged ? score + pending.lr * rows.old_out[f] : score + pending.c * rows.u[f];
  }
  score -= lr * entry.out;
  entry.key = score;
  entry.value = sigmoid(score);
}

// Each row group's leaf in the loaded tree and output there, found at the group's first row:
// the group's rows hold its codes, which are all a leaf and an output read. With the logistic
// loss, also the sigmoid of the take-out's score there.
void first_row_outputs(const RefineInputs& in, const LoadedTree& loaded, const RowState& rows,
                       const PendingTree& pending, GroupState& groups) {
  const DecisionTree& tree = *loaded.tree;
  const BinnedData& b = *in.codes.binned;
  const uint16_t* const cached = loaded.cached;
  const std::vector<uint32_t>& firsts = in.groups->firsts;
  groups.entries.resize(firsts.size());
  const bool logistic = in.logistic && !in.own_objective;
  parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t f = firsts[g];
      const uint32_t leaf =
          cached != nullptr ? cached[f] : static_cast<uint32_t>(find_leaf_binned(tree, b, f));
      GroupEntry& entry = groups.entries[g];
      entry.leaf = leaf;
      entry.out = output_at(in.codes, tree, loaded.dense, leaf, f);
      if (logistic) group_sigmoid_after_take_out(rows, pending, loaded.lr, f, entry);
    }
  });
}

// Takes the loaded tree out of the scores: its old outputs into old_out, the rows it was not
// grown on (and the pass's sample keeps) into selected, and (but for the model's own loss, see
// own_gradients) the gradients of the scores without it. The same pass first puts the tree
// refitted before it back (see put_back_pending).
void take_out_tree(const RefineInputs& in, const LoadedTree& loaded, RowState& rows,
                   GroupState& groups, PutBack& back, LeafRows& by_leaf) {
  const DecisionTree& tree = *loaded.tree;
  const BinnedData& b = *in.codes.binned;
  rows.row_leaves = nullptr;
  rows.all_selected = false;
  const uint16_t* const cached = loaded.cached;
  const bool count_leaves = loaded.count_leaves;
  const bool grouped_logistic = in.logistic && !in.own_objective && in.groups != nullptr;
  const uint32_t* const group_of = in.groups != nullptr ? in.groups->group_of.data() : nullptr;
  if (group_of != nullptr) {
    pending_group_outputs(in, rows, back);
    first_row_outputs(in, loaded, rows, back.tree, groups);
  }
  // Ungrouped rows of a tree with ramp terms alone find their leaves first and then their old
  // outputs for the whole block at once (see dense_ramp_outputs), or read them where the pass
  // that last changed the tree recorded them.
  const bool ramp_outputs = group_of == nullptr && reads_ramp_only(loaded.dense, tree);
  const bool zero_terms = ramp_outputs && ramp_slopes_all_zero(tree);
  const double* const known_out =
      group_of == nullptr && in.outputs != nullptr ? in.outputs->outputs_of(loaded.t) : nullptr;
  const std::size_t recorded = recording(back);
  const GroupEntry* const entries = groups.entries.data();
  for_score_blocks(in.n, [&](std::size_t begin, std::size_t end) {
    put_back_pending(in, back, rows, begin, end);
    uint32_t* const counts =
        count_leaves ? by_leaf.block_counts.counting_block(begin / kScoreBlockRows) : nullptr;
    // The row's values in locals: the compiler would otherwise read every array's place
    // again after each store to another.
    uint32_t* const leaf = rows.leaf.data();
    uint8_t* const selected = rows.selected.data();
    const uint8_t* const mask = rows.mask.data();
    double* const old_out = rows.old_out.data();
    double* const scores = rows.scores.data();
    double* const with_tree = rows.with_tree.data();
    double* const grad = rows.g.data();
    double* const hess = rows.h.data();
    const double* const y = in.y.data();
    const double lr = loaded.lr;
    const bool own = in.own_objective;
    const bool logistic = in.logistic;
    const bool dense = loaded.dense;
    auto take_out_row = [&](std::size_t i, double out) {
      old_out[i] = out;
      const double score = scores[i] - lr * out;
      scores[i] = score;
      with_tree[i] = score + lr * out;
      if (own) return;  // gradients of all rows at once (own_gradients)
      if (logistic) {
        const std::size_t g = group_of != nullptr ? group_of[i] : 0;
        const double p = grouped_logistic && same_bits(score, entries[g].key) ? entries[g].value
                                                                              : sigmoid(score);
        grad[i] = p - y[i];
        hess[i] = std::max(p * (1.0 - p), 1e-16);
      } else {
        grad[i] = score - y[i];
        hess[i] = 1.0;
      }
    };
    if (ramp_outputs) {
      for (std::size_t i = begin; i < end; ++i) {
        const uint32_t at =
            cached != nullptr ? cached[i] : static_cast<uint32_t>(find_leaf_binned(tree, b, i));
        leaf[i] = at;
        if (counts != nullptr) ++counts[at];
        selected[i] = loaded.selects(i, mask[i]) ? 1 : 0;
      }
      if (known_out != nullptr || zero_terms) {
        for (std::size_t i = begin; i < end; ++i) {
          take_out_row(i, known_out != nullptr ? known_out[i] : tree.values[leaf[i]] + 0.0);
        }
        return;
      }
      dense_ramp_outputs(ramp_outputs_of(in.codes, tree), leaf + begin, begin, end,
                         old_out + begin);
      for (std::size_t i = begin; i < end; ++i) take_out_row(i, old_out[i]);
      return;
    }
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t g = group_of != nullptr ? group_of[i] : 0;
      if (group_of != nullptr) prefetch_group_entry(entries, group_of, i, end);
      uint32_t at = 0;
      if (cached != nullptr) {
        at = cached[i];
      } else {
        at = group_of != nullptr ? entries[g].leaf
                                 : static_cast<uint32_t>(find_leaf_binned(tree, b, i));
      }
      leaf[i] = at;
      if (counts != nullptr) ++counts[at];
      selected[i] = loaded.selects(i, mask[i]) ? 1 : 0;
      take_out_row(i, group_of != nullptr && at == entries[g].leaf ? entries[g].out
                      : known_out != nullptr                       ? known_out[i]
                                             : output_at(in.codes, tree, dense, at, i));
    }
  });
  mark_recorded(in, recorded, back);
  back.tree.active = false;
}

// The rows grouped by their loaded leaf from the blocks' leaf counts (by_leaf.block_counts):
// the leaves' totals, then each count becomes its block's first place for the leaf, and the
// blocks place their rows in runs (kPlaceRunBlocks) where the serial pass would.
void place_rows_by_blocks(std::size_t n, const RowState& rows, std::size_t nodes,
                          LeafRows& by_leaf) {
  std::vector<std::size_t>& cursor = by_leaf.cursor;
  std::vector<std::size_t>& offsets = by_leaf.offsets;
  cursor.assign(nodes, 0);
  by_leaf.block_counts.add_totals(cursor);
  offsets.assign(nodes + 1, 0);
  for (std::size_t leaf = 0; leaf < nodes; ++leaf) {
    offsets[leaf + 1] = offsets[leaf] + cursor[leaf];
    cursor[leaf] = offsets[leaf];
  }
  by_leaf.block_counts.to_places(cursor);
  parallel_for_chunks(
      n, kScoreBlockRows * kPlaceRunBlocks, [&](std::size_t begin, std::size_t end) {
        uint32_t* const place = by_leaf.block_counts.of_block(begin / kScoreBlockRows);
        for (std::size_t i = begin; i < end; ++i) {
          by_leaf.grouped[place[rows.row_leaf(i)]++] = static_cast<uint32_t>(i);
        }
      });
}

// The rows grouped by their loaded leaf, ascending within each leaf (see LeafRows).
void place_rows_by_leaf(std::size_t n, const RowState& rows, std::size_t nodes, LeafRows& by_leaf) {
  by_leaf.grouped.resize(n);
  if (groups_by_blocks(n, nodes)) {
    place_rows_by_blocks(n, rows, nodes, by_leaf);
    return;
  }
  std::vector<std::size_t>& offsets = by_leaf.offsets;
  std::vector<std::size_t>& cursor = by_leaf.cursor;
  offsets.assign(nodes + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++offsets[rows.row_leaf(i) + 1];
  for (std::size_t leaf = 0; leaf < nodes; ++leaf) offsets[leaf + 1] += offsets[leaf];
  cursor.assign(offsets.begin(), offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    by_leaf.grouped[cursor[rows.row_leaf(i)]++] = static_cast<uint32_t>(i);
  }
}

// The new values and slopes of the refitted tree's leaves, before the step scales them.
struct RefitLeaves {
  std::vector<double> value;
  std::vector<double> ramp;
  std::vector<double> quad;
};

// The re-fitted output of row i at its leaf: new value plus new ramp and quadratic terms (stored
// slopes times codes, as the tree will compute it).
inline double direction(const LeafTermCodes& codes, const LoadedTree& loaded,
                        const RefitLeaves& refit, std::size_t leaf, std::size_t i) {
  const LeafTermLayout& layout = codes.layout;
  const DecisionTree& tree = *loaded.tree;
  double u = refit.value[leaf];
  double a = 0.0;
  double c = 0.0;
  if (layout.ramp) {
    const uint64_t k = layout.k;
    for (uint64_t s = 0; s < k; ++s) {
      const double slope = refit.ramp[leaf * k + s];
      if (slope == 0.0 || leaf * k + s >= tree.ramp_features.size()) continue;
      const bool present =
          loaded.dense ? codes.dense_code(i, s, a)
                       : regressor_code(*codes.binned, tree.ramp_features[leaf * k + s], i, a);
      if (present) u += slope * a;
    }
  }
  const uint64_t q = layout.pairs.size();
  for (uint64_t p = 0; p < q; ++p) {
    const double slope = refit.quad[leaf * q + p];
    if (slope == 0.0) continue;
    if (codes.pair_codes(p, i, a, c)) u += slope * a * c;
  }
  return u;
}

// u of rows [begin, end), each row its own (see direction). A tree that reads dense codes has
// every slot in range: its value and ramp terms are added up on whole groups of slots at a time.
inline void own_directions(const LeafTermCodes& codes, const LoadedTree& loaded,
                           const RefitLeaves& refit, RowState& rows, std::size_t begin,
                           std::size_t end) {
  if (!codes.layout.ramp && codes.layout.pairs.empty()) {
    // No leaf terms: a row's output is its leaf's value.
    for (std::size_t i = begin; i < end; ++i) rows.u[i] = refit.value[rows.leaf[i]];
    return;
  }
  if (!loaded.dense || !codes.layout.pairs.empty()) {
    for (std::size_t i = begin; i < end; ++i) {
      rows.u[i] = direction(codes, loaded, refit, rows.leaf[i], i);
    }
    return;
  }
  dense_term_outputs({rows.leaf.data(), refit.value.data(), refit.ramp.data(), codes.dense.data(),
                      static_cast<std::size_t>(codes.layout.k), kMissingBin},
                     begin, end, rows.u.data());
}

// u of rows [begin, end): a grouped row at its group's leaf takes the group's (see
// first_row_directions).
inline void directions(const RefineInputs& in, const LoadedTree& loaded, const RefitLeaves& refit,
                       const GroupState& groups, RowState& rows, std::size_t begin,
                       std::size_t end) {
  if (in.groups != nullptr) {
    const uint32_t* const group_of = in.groups->group_of.data();
    const GroupEntry* const entries = groups.entries.data();
    for (std::size_t i = begin; i < end; ++i) {
      prefetch_group_entry(entries, group_of, i, end);
      const std::size_t g = group_of[i];
      if (rows.leaf[i] == groups.entries[g].leaf) {
        rows.u[i] = groups.entries[g].u;
      } else {
        own_directions(in.codes, loaded, refit, rows, i, i + 1);
      }
    }
    return;
  }
  own_directions(in.codes, loaded, refit, rows, begin, end);
}

// Group g's sigmoid argument at step alpha, from its first row's score and output u, and the
// sigmoid there, as line_sums_block forms them.
inline void group_line_sigmoid(const RefineInputs& in, const RowState& rows, double lr,
                               std::size_t g, double u, double alpha, GroupState& groups) {
  const double z = lr * u;
  if (groups.shared) {
    groups.line[g] = sigmoid(groups.score[g] + alpha * z);
    return;
  }
  GroupEntry& entry = groups.entries[g];
  entry.key = rows.scores[in.groups->firsts[g]] + alpha * z;
  entry.value = sigmoid(entry.key);
}

// Each row group's u (see direction), found at the group's first row, whose leaf take_out_tree
// left in the group's entry: the group's rows at that leaf hold its codes, which are all u
// reads.
void first_row_directions(const RefineInputs& in, const LoadedTree& loaded,
                          const RefitLeaves& refit, RowState& rows, GroupState& groups) {
  const std::vector<uint32_t>& firsts = in.groups->firsts;
  groups.entries.resize(firsts.size());
  // With the sigmoids of the line search's first sums (step 1), which the blocks of the
  // directions form.
  const bool line = in.grouped_line();
  parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t f = firsts[g];
      own_directions(in.codes, loaded, refit, rows, f, f + 1);
      // Kept once a group, the direction has its own array; else directions() reads it here.
      if (groups.shared) {
        groups.u[g] = rows.u[f];
      } else {
        groups.entries[g].u = rows.u[f];
      }
      if (line) group_line_sigmoid(in, rows, loaded.lr, g, rows.u[f], 1.0, groups);
    }
  });
}

// What the line search keeps through the call: the sums at step 1, one pair per block of rows,
// and those of a later step; the scores moved along the new outputs and the objective's
// gradients there; the labels of the loss sums, paired once for every tree of the call; and
// what the step control keeps from one tree to the next.
struct LineSearch {
  std::vector<std::pair<double, double>> first_partials;
  std::vector<std::pair<double, double>> partials;
  std::vector<double> work;
  std::vector<double> g;
  std::vector<double> h;
  GradientScratch scratch;
  LossLabels loss;
  bool loss_ready = false;
  LineStepHistory history;
  // The rows' leave-one-out outputs and, with shared groups, their scores row by row: the
  // honest step's buffers, kept across the trees of the call.
  std::vector<double> honest;
  std::vector<double> honest_scores;
  // The honest outputs' line-search sums at step 1, block by block (see leave_one_out_step).
  std::vector<LineSumsTop> honest_partials;
  // The line's bounds from the rows' gradients, block by block, and whether they settled the
  // fitted step at 2 (see directions_and_first_sums).
  std::vector<LineStartBound> start_bounds;
  bool fitted_at_two = false;
};

// The labels of the loss sums, paired on first use.
const LossLabels& loss_rows(const RefineInputs& in, LineSearch& line) {
  if (!line.loss_ready) {
    line.loss = loss_labels(in.task, in.y.first(in.n));
    if (in.groups != nullptr) {
      line.loss.group_of = in.groups->group_of;
      line.loss.group_firsts = in.groups->firsts;
    }
    line.loss_ready = true;
  }
  return line.loss;
}

// The gradients of the model's own loss at the scores without the tree, into rows.g and rows.h.
// "rank" pairs each row with the row the loss sums pair it with, the pairing compute_gradients
// forms anew each call: one pass over the rows reads the partners' scores where they lie.
void own_gradients(const RefineInputs& in, RowState& rows, LineSearch& line) {
  if (in.task != Task::kRank) {
    compute_gradients(in.objective, in.y.first(in.n), rows.scores, rows.g, rows.h, line.scratch);
    return;
  }
  const std::span<const std::size_t> partner = loss_rows(in, line).partner;
  for_score_blocks(in.n, [&](std::size_t begin, std::size_t end) {
    rank_gradient_rows(in.y.first(in.n), rows.scores, partner, rows.g, rows.h, begin, end);
  });
  if (!partner.empty()) {
    remove_rank_shift(std::span<double>(rows.g).first(in.n),
                      std::span<const double>(rows.h).first(in.n));
  }
}

// A row's two line-search terms when the state is kept once a group, over the rows' and the
// groups' arrays: the group's direction u and sigmoid at the step (`line`).
struct SharedLineRows {
  const uint32_t* group_of = nullptr;
  const double* u = nullptr;
  const double* line = nullptr;
  const double* y = nullptr;
  const uint8_t* selected = nullptr;
  double lr = 0.0;

  // +0.0 for a row not selected, which leaves a sum as it is (a sum from +0.0 is never -0.0),
  // as skipping the row would.
  TwoSums terms(std::size_t i) const {
    const std::size_t g = group_of[i];
    const double z = lr * u[g];
    const double p = line[g];
    const TwoSums t{z * (p - y[i]), z * z * std::max(p * (1.0 - p), 1e-16)};
    return selected[i] != 0 ? t : TwoSums{0.0, 0.0};
  }

  TwoSums row_sums(std::size_t begin, std::size_t end) const {
    TwoSums s{0.0, 0.0};
    for (std::size_t i = begin; i < end; ++i) s += terms(i);
    return s;
  }

  // kLineSideBySide whole blocks from block `first`, one row of each in turn.
  void block_sums(std::size_t first, std::vector<std::pair<double, double>>& partials) const {
    std::array<TwoSums, kLineSideBySide> s{};
    for (std::size_t r = 0; r < kRefineBlockRows; ++r) {
      for (std::size_t b = 0; b < kLineSideBySide; ++b) {
        s[b] += terms((first + b) * kRefineBlockRows + r);
      }
    }
    for (std::size_t b = 0; b < kLineSideBySide; ++b) partials[first + b] = {s[b][0], s[b][1]};
  }
};

SharedLineRows shared_line_rows(const RefineInputs& in, const RowState& rows,
                                const GroupState& groups, double lr) {
  return {in.groups->group_of.data(), groups.u.data(),
          groups.line.data(),         in.y.data(),
          rows.selected.data(),       lr};
}

// line_sum_pairs' blocks kept once a group, at the step whose sigmoids groups.line holds, into
// `partials`: each block still its own two chains of additions in row order, but
// kLineSideBySide whole blocks advance together, one row of each in turn, so that a thread does
// not wait on one block's additions alone.
void shared_line_partials(std::size_t n, const SharedLineRows& rows,
                          std::vector<std::pair<double, double>>& partials) {
  const std::size_t blocks = (n - 1) / kRefineBlockRows + 1;
  partials.resize(blocks);
  parallel_for_chunks(blocks, kLineSideBySide, [&](std::size_t begin, std::size_t end) {
    const std::size_t whole = std::min(end, n / kRefineBlockRows);
    std::size_t b = begin;
    for (; b + kLineSideBySide <= whole; b += kLineSideBySide) rows.block_sums(b, partials);
    for (; b < end; ++b) {
      const TwoSums s =
          rows.row_sums(b * kRefineBlockRows, std::min(n, (b + 1) * kRefineBlockRows));
      partials[b] = {s[0], s[1]};
    }
  });
}

// The line-search sums at step 1 (or those of a later step) from their blocks, reduced as
// refine_line_sums reduces its blocks.
std::pair<double, double> reduce_line_partials(
    std::size_t n, const std::vector<std::pair<double, double>>& partials) {
  if (n < kRefineParallelRows) return partials.empty() ? std::pair{0.0, 0.0} : partials[0];
  std::pair<double, double> acc{0.0, 0.0};
  for (const auto& p : partials) acc = {acc.first + p.first, acc.second + p.second};
  return acc;
}

// line_sums_block of the logistic loss over rows [begin, end), with the sigmoids of
// group_line_sigmoid at alpha.
inline std::pair<double, double> grouped_line_block(const RefineInputs& in, const RowState& rows,
                                                    const GroupState& groups, double lr,
                                                    double alpha, std::size_t begin,
                                                    std::size_t end) {
  if (groups.shared) {
    // Kept once a group, the row's direction and score are its group's: its sigmoid too.
    const TwoSums s = shared_line_rows(in, rows, groups, lr).row_sums(begin, end);
    return {s[0], s[1]};
  }
  const uint32_t* group_of = in.groups->group_of.data();
  double s1 = 0.0;
  double s2 = 0.0;
  const GroupEntry* const entries = groups.entries.data();
  for (std::size_t i = begin; i < end; ++i) {
    prefetch_group_entry(entries, group_of, i, end);
    if (rows.selected[i] == 0) continue;
    const std::size_t g = group_of[i];
    const double z = lr * rows.u[i];
    const double at = rows.scores[i] + alpha * z;
    const double p = same_bits(at, entries[g].key) ? entries[g].value : sigmoid(at);
    s1 += z * (p - in.y[i]);
    s2 += z * z * std::max(p * (1.0 - p), 1e-16);
  }
  return {s1, s2};
}

// refine_line_sums of the logistic loss at alpha, each group's sigmoid found once at its first
// row: a row whose sigmoid argument has that row's bits has the same sigmoid.
std::pair<double, double> grouped_logistic_line_sums(const RefineInputs& in, const RowState& rows,
                                                     double lr, double alpha, GroupState& groups,
                                                     LineSearch& line) {
  const std::vector<uint32_t>& firsts = in.groups->firsts;
  groups.entries.resize(firsts.size());
  parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      group_line_sigmoid(in, rows, lr, g, groups.shared ? groups.u[g] : rows.u[firsts[g]], alpha,
                         groups);
    }
  });
  if (groups.shared && in.n >= kRefineParallelRows) {
    shared_line_partials(in.n, shared_line_rows(in, rows, groups, lr), line.partials);
    return reduce_line_partials(in.n, line.partials);
  }
  return line_sum_pairs(in.n, [&](std::size_t begin, std::size_t end) {
    return grouped_line_block(in, rows, groups, lr, alpha, begin, end);
  });
}

// objective_line_sums of "rank": each row's gradient at the scores moved by alpha lr u is
// formed where it is summed, from the row's and its partner's scores and outputs (the moved
// scores as objective_line_sums forms them), so no pass writes the moved scores or the gradients
// first.
std::pair<double, double> rank_line_sums(const RefineInputs& in, const RowState& rows, double lr,
                                         double alpha, LineSearch& line) {
  const std::span<const std::size_t> partner = loss_rows(in, line).partner;
  const double c = alpha * lr;
  const double* s = rows.scores.data();
  const double* u = rows.u.data();
  const double* y = in.y.data();
  const uint8_t* const selected = rows.selected.data();
  const std::size_t* p = partner.data();
  auto block = [&](std::size_t begin, std::size_t end) {
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      if (p != nullptr && i + kPartnerPrefetchRows < end) {
        const std::size_t ahead = p[i + kPartnerPrefetchRows];
        __builtin_prefetch(s + ahead);
        __builtin_prefetch(u + ahead);
      }
      if (selected[i] == 0) continue;
      const double m = s[i] + c * u[i];
      const RowGradient r = p == nullptr ? rank_single_class_gradient(y[i], m)
                                         : rank_pair_gradient(y[i] > 0.5, m, s[p[i]] + c * u[p[i]]);
      const double z = lr * u[i];
      s1 += z * r.g;
      s2 += z * z * r.h;
    }
    return std::pair<double, double>{s1, s2};
  };
  return line_sum_pairs(in.n, block);
}

// At the scores moved by alpha lr u, with z = lr u and the objective's g and h there: the sums
// of z g and z^2 h over the selected rows, in kRefineBlockRows blocks summed in block order.
// `moved`: line.work already holds the moved scores (refit_tree forms them for step 1).
std::pair<double, double> objective_line_sums(const RefineInputs& in, const RowState& rows,
                                              double lr, double alpha, bool moved,
                                              LineSearch& line) {
  if (in.task == Task::kRank) return rank_line_sums(in, rows, lr, alpha, line);
  if (!moved) {
    // work = scores + (alpha lr) u.
    const double c = alpha * lr;
    line.work.resize(in.n);
    for_score_blocks(in.n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) line.work[i] = rows.scores[i] + c * rows.u[i];
    });
  }
  compute_gradients(in.objective, in.y.first(in.n), line.work, line.g, line.h, line.scratch);
  auto block = [&](std::size_t begin, std::size_t end) {
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      if (rows.selected[i] == 0) continue;
      const double z = lr * rows.u[i];
      s1 += z * line.g[i];
      s2 += z * z * line.h[i];
    }
    return std::pair<double, double>{s1, s2};
  };
  return line_sum_pairs(in.n, block);
}

// The step of the new outputs u fitted on the selected rows: Newton steps in [0, 2] on the
// logistic loss or the model's own, or the squared error's closed form.
// The sums are a fixed function of alpha, so once a step returns the alpha it started from
// every further step would too: the iteration stops there (often at the clamp, after two).
double line_step(const RefineInputs& in, const RowState& rows, double lr, GroupState& groups,
                 LineSearch& line) {
  const RefineLine sums_line{rows.scores, in.y, rows.u, rows.selected, lr};
  if (in.logistic && line.fitted_at_two) return 2.0;
  if (in.logistic) {
    // A step that reaches 2 where the sums say it stays there ends without summing them at 2
    // (rows kept once a group hold their directions elsewhere: they sum them at 2).
    LineSpread spread;
    return newton_line_step(
        [&](double alpha, int it) {
          return it == 0             ? reduce_line_partials(in.n, line.first_partials)
                 : in.grouped_line() ? grouped_logistic_line_sums(in, rows, lr, alpha, groups, line)
                                     : refine_line_sums(LineLoss::kLogistic, sums_line, alpha);
        },
        [&](double alpha, double s1) {
          return !in.grouped_line() && logistic_top_holds(sums_line, spread, alpha, s1);
        });
  }
  if (in.own_objective) {
    // Newton steps on the model's own loss along the new outputs, as for "binary".
    return newton_line_step([&](double alpha, int it) {
      return objective_line_sums(in, rows, lr, alpha, it == 0, line);
    });
  }
  const auto [a, b] = reduce_line_partials(in.n, line.first_partials);
  return b > 1e-30 ? clamp_step(-a / (b * lr)) : 1.0;
}

// The largest of alpha, alpha / 2, ..., alpha / 64 whose outputs alpha u do not give a higher
// training loss than the tree's old outputs; -1 when none does (the old tree stays).
double accepted_step(const RefineInputs& in, const RowState& rows, const GroupState& groups,
                     double lr, double alpha, LineSearch& line) {
  // Every tree of the call sums the loss of the same labels: they are paired once.
  const LossLabels& labels = loss_rows(in, line);
  if (groups.shared) {
    return accepted_line_step(
        labels, {}, {groups.with_tree, groups.score, groups.u, alpha, lr, labels.group_of},
        line.history);
  }
  return accepted_line_step(labels, {}, {rows.with_tree, rows.scores, rows.u, alpha, lr},
                            line.history);
}

// The new outputs u of every row and the line search's first sums (at step 1), formed block
// by block as the outputs are, over the same blocks.
void directions_and_first_sums(const RefineInputs& in, const LoadedTree& loaded,
                               const RefitLeaves& refit, RowState& rows, GroupState& groups,
                               LineSearch& line) {
  const bool first_sums = !in.own_objective;
  const LineLoss loss = in.logistic ? LineLoss::kLogistic : LineLoss::kSquared;
  const double lr = loaded.lr;
  const RefineLine sums_line{rows.scores, in.y, rows.u, rows.selected, lr};
  line.first_partials.assign(in.n == 0 ? 0 : (in.n - 1) / kRefineBlockRows + 1, {0.0, 0.0});
  if (in.groups != nullptr) first_row_directions(in, loaded, refit, rows, groups);
  // Kept once a group, the directions are the groups' and only the first sums are left.
  if (groups.shared && in.n >= kRefineParallelRows) {
    shared_line_partials(in.n, shared_line_rows(in, rows, groups, lr), line.first_partials);
    return;
  }
  // The logistic line of rows without groups first bounds its sums from the rows' gradients:
  // when they settle the step at 2, no sigmoid on the line is formed (see line_step).
  line.fitted_at_two = false;
  if (in.logistic && !in.own_objective && in.groups == nullptr) {
    const std::size_t blocks = in.n == 0 ? 0 : (in.n - 1) / kRefineBlockRows + 1;
    line.start_bounds.assign(blocks, LineStartBound{});
    for_score_blocks(in.n, [&](std::size_t begin, std::size_t end) {
      directions(in, loaded, refit, groups, rows, begin, end);
      line.start_bounds[begin / kRefineBlockRows] =
          line_start_block(sums_line, rows.g.data(), begin, end);
    });
    line.fitted_at_two = line_surely_ends_at_two(add_line_start_blocks(line.start_bounds), in.n);
    if (line.fitted_at_two) return;
    for_score_blocks(in.n, [&](std::size_t begin, std::size_t end) {
      line.first_partials[begin / kRefineBlockRows] =
          line_sums_block(loss, sums_line, 1.0, begin, end);
    });
    return;
  }
  for_score_blocks(in.n, [&](std::size_t begin, std::size_t end) {
    if (!groups.shared) directions(in, loaded, refit, groups, rows, begin, end);
    // The objective's first sums read the scores moved by 1 lr u (see objective_line_sums;
    // "rank" forms them where it reads them).
    if (in.own_objective && in.task != Task::kRank) {
      for (std::size_t i = begin; i < end; ++i)
        line.work[i] = rows.scores[i] + (1.0 * lr) * rows.u[i];
    }
    if (first_sums) {
      line.first_partials[begin / kRefineBlockRows] =
          in.grouped_line() ? grouped_line_block(in, rows, groups, lr, 1.0, begin, end)
                            : line_sums_block(loss, sums_line, 1.0, begin, end);
    }
  });
}

// The tree's leaves take alpha times the refitted values and slopes.
void store_refit(const LeafTermLayout& layout, const RefitLeaves& refit, double alpha,
                 DecisionTree& tree) {
  const uint64_t k = layout.k;
  const uint64_t q = layout.pairs.size();
  for (std::size_t leaf = 0; leaf < tree.n_nodes(); ++leaf) {
    if (!tree.is_leaf(leaf)) continue;
    tree.values[leaf] = alpha * refit.value[leaf];
    if (layout.ramp) {
      for (uint64_t s = 0; s < k && leaf * k + s < tree.ramp_slopes.size(); ++s) {
        tree.ramp_slopes[leaf * k + s] = alpha * refit.ramp[leaf * k + s];
      }
    }
    for (uint64_t p = 0; p < q && leaf * q + p < tree.quad_slopes.size(); ++p) {
      tree.quad_slopes[leaf * q + p] = alpha * refit.quad[leaf * q + p];
    }
  }
}

// LeafFit::packed_at of a leaf whose rows are not packed.
constexpr std::size_t kNotPacked = SIZE_MAX;

// What a leaf's fit adds up: its regressors, whether their sums go into a slope table (and
// where in LeafFitPlan::slope_tables it starts), and the leaf's G and H once added up.
struct LeafFit {
  std::vector<Regressor> regs;
  bool table_sums = false;
  // The regressors are codes 0 .. p - 1 of the rows in the dense codes: the table's multipliers.
  bool dense_codes = false;
  std::vector<double> scale;
  SlopeTable table;
  std::size_t table_at = 0;
  // Where the leaf's rows start in LeafFitPlan::packed when its table passes read them packed
  // (see pack_dense_leaf); kNotPacked otherwise.
  std::size_t packed_at = kNotPacked;
  double G = 0.0;
  double H = 0.0;
};

// A run of a large leaf's rows [first, last) (positions in its row list) to copy into
// LeafFitPlan::packed.
struct PackTask {
  std::size_t leaf = 0;
  std::size_t first = 0;
  std::size_t last = 0;
};

// One task of a tree's leaf fits: groups [first, last) of the leaf's slope table, or its
// table rows [first, last) when `lefts` (either way, the task from the first also adds up G
// and H), or the whole leaf when it has no table.
struct LeafTask {
  std::size_t leaf = 0;
  std::size_t first = 0;
  std::size_t last = 1;
  bool lefts = false;
};

// The current tree's leaf fits (see fit_leaves): the leaves in the order they are fitted, per
// leaf its plan and sums, the tasks, each leaf's tasks not yet ended, the leaves' slope tables
// and the large leaves' rows packed in row order (see pack_dense_leaf).
struct LeafFitPlan {
  std::vector<std::size_t> order;
  std::vector<LeafFit> fits;
  std::vector<LeafTask> tasks;
  std::vector<PackTask> pack_tasks;
  std::vector<PackedSlopeRow> packed;
  std::unique_ptr<std::atomic<std::size_t>[]> tasks_left;
  std::size_t tasks_left_size = 0;
  std::vector<double> slope_tables;
  // The slope batches of a tree's tasks when they run one after the other on this thread.
  SlopeBatchScratch serial_scratch;
};

// What a tree's leaf fits read: the inputs, the loaded tree, the rows' state and their grouping
// by leaf, none of which changes while the leaves are fitted.
struct LeafFitRows {
  const RefineInputs& in;
  const LoadedTree& loaded;
  const RowState& rows;
  const GroupState& groups;
  const LeafRows& by_leaf;

  // Row i's gradient and hessian at the scores without the loaded tree: its group's when the
  // state is kept once a group (take_out_shared writes no row's), else its own. Raw arrays,
  // which a row loop keeps in registers.
  SlopeRowGradients gradients() const {
    SlopeRowGradients out{rows.g.data(), rows.h.data()};
    if (groups.shared) {
      out.y = in.y.data();
      out.group_of = in.groups->group_of.data();
      out.group_p = groups.p.data();
      out.group_h = groups.h.data();
    }
    return out;
  }
};

// The dense codes' view of a leaf's rows (see DenseSlopeRows).
DenseSlopeRows dense_slope_rows(const LeafFitRows& at, const LeafFit& fit,
                                std::span<const uint32_t> rows) {
  return {fit.table,
          rows,
          at.rows.selected.data(),
          at.gradients(),
          at.in.codes.dense.data(),
          at.in.codes.layout.k,
          fit.scale.data(),
          kMissingBin};
}

// The tasks of a large leaf whose table of kSlopeTileCols columns is added up from the dense
// codes: its `live` table rows in two passes over the rows at most (as even as they go), not
// a pass per group of four rows. Each pass reads and converts every row of the leaf again, so
// a pass holds as many table rows as the registers keep: the group of p = 7 regressors'
// nine rows took three passes, the last one for a single live row.
void split_dense_leaf(std::size_t leaf, std::size_t live, LeafFitPlan& plan) {
  const std::size_t passes = live <= kSlopeMostLefts ? 1 : 2;
  const std::size_t first_rows = (live + passes - 1) / passes;
  plan.tasks.push_back({leaf, 0, first_rows, true});
  if (passes == 2) plan.tasks.push_back({leaf, first_rows, live, true});
}

// split_dense_leaf on a pool of many threads. The largest leaf often holds a third of the
// rows, and its two passes, each over all of them, held up the tree's fit while the other
// threads idled; more passes over its rows as they lie gained nothing, as reading a row that
// lies far from the last one takes much of a pass. Its rows are copied in row order into
// plan.packed first, in runs of kPackRows on the pool, and its table rows then added up from
// there in passes of kPackedPassLefts rows, side by side: every entry the same serial sum.
void pack_dense_leaf(std::size_t leaf, std::size_t rows, std::size_t live, LeafFitPlan& plan) {
  for (std::size_t first = 0; first < rows; first += kPackRows) {
    plan.pack_tasks.push_back({leaf, first, std::min(rows, first + kPackRows)});
  }
  for (std::size_t a0 = 0; a0 < live; a0 += kPackedPassLefts) {
    plan.tasks.push_back({leaf, a0, std::min(live, a0 + kPackedPassLefts), true});
  }
}

// The tasks of a large leaf whose table is added up group by group: `want` tasks (at least two,
// at most one a group), each of a run of groups as even as they go.
void split_leaf_tasks(std::size_t leaf, std::size_t groups, std::size_t want, LeafFitPlan& plan) {
  const std::size_t tasks = groups < 2 ? 1 : std::clamp<std::size_t>(want, 2, groups);
  for (std::size_t k = 0; k < tasks; ++k) {
    const std::size_t first = k * groups / tasks;
    const std::size_t last = (k + 1) * groups / tasks;
    if (last > first) plan.tasks.push_back({leaf, first, last});
  }
}

// A leaf's regressors and table (see LeafFit), its table's place among the tables at
// `table_size`, which grows by the table.
void plan_leaf_fit(const LeafFitRows& at, std::size_t leaf, std::size_t& table_size, LeafFit& fit) {
  const std::vector<std::size_t>& offsets = at.by_leaf.offsets;
  fit.regs = regressors_of(at.in.codes, *at.loaded.tree, leaf);
  const std::size_t p = fit.regs.size();
  // One regressor that is not a pair has sums of its own; several need 3 rows.
  fit.table_sums =
      (p == 1 && fit.regs[0].is_pair) || (p > 1 && offsets[leaf + 1] - offsets[leaf] >= 3);
  fit.table = slope_table(fit.table_sums ? p : 0);
  fit.dense_codes = fit.table_sums && at.loaded.dense;
  for (std::size_t j = 0; j < p; ++j) {
    fit.dense_codes = fit.dense_codes && !fit.regs[j].is_pair && fit.regs[j].index == j;
  }
  if (fit.dense_codes) {
    fit.scale.assign(fit.table.cols, 0.0);
    for (std::size_t j = 0; j < p; ++j) fit.scale[j] = fit.regs[j].scale;
  }
  fit.table_at = table_size;
  fit.packed_at = kNotPacked;
  if (fit.table_sums) table_size += fit.table.groups * kSlopeTileLefts * fit.table.cols;
}

// The leaves' regressors, tables and tasks, in plan.order.
void plan_leaf_tasks(const LeafFitRows& at, std::size_t nodes, LeafFitPlan& plan) {
  const std::size_t n = at.in.n;
  const std::vector<std::size_t>& offsets = at.by_leaf.offsets;
  if (plan.fits.size() < nodes) plan.fits.resize(nodes);
  if (plan.tasks_left_size < nodes) {
    plan.tasks_left.reset(new std::atomic<std::size_t>[nodes]);
    plan.tasks_left_size = nodes;
  }
  plan.tasks.clear();
  plan.pack_tasks.clear();
  std::size_t table_size = 0;
  std::size_t packed_size = 0;
  for (const std::size_t leaf : plan.order) {
    LeafFit& fit = plan.fits[leaf];
    plan_leaf_fit(at, leaf, table_size, fit);
    const std::size_t p = fit.regs.size();
    const std::size_t groups = fit.table_sums ? fit.table.groups : 1;
    // A leaf of many rows has a task per group on the pool, which each read its rows again;
    // the others read theirs once for all groups.
    const std::size_t rows = offsets[leaf + 1] - offsets[leaf];
    const std::size_t tasks_before = plan.tasks.size();
    const bool split = at.in.split_large_leaves && n >= kRefineParallelRows &&
                       rows >= kSplitLeafRows && rows * kSplitLeafShare >= n;
    const bool dense_tile = split && fit.dense_codes && fit.table.cols == kSlopeTileCols;
    if (dense_tile && at.in.pack_large_leaves) {
      fit.packed_at = packed_size;
      packed_size += rows;
      pack_dense_leaf(leaf, rows, p + 2, plan);
    } else if (dense_tile) {
      split_dense_leaf(leaf, p + 2, plan);
    } else if (split) {
      split_leaf_tasks(leaf, groups, (rows * at.in.threads + n - 1) / n, plan);
    } else {
      plan.tasks.push_back({leaf, 0, groups});
    }
    plan.tasks_left[leaf].store(plan.tasks.size() - tasks_before, std::memory_order_relaxed);
  }
  plan.slope_tables.assign(table_size, 0.0);
  // Every packed row is written before it is read.
  if (plan.packed.size() < packed_size) plan.packed.resize(packed_size);
}

// Over the selected rows, in row order and in batches: the rows' regressors and the task's
// groups' left factors, then each group's sums of their products (and G and H with the first
// group) into the leaf's table.
void add_up_slope_groups(const LeafFitRows& at, const LeafTask& task, double* table, LeafFit& fit,
                         SlopeBatchScratch& scratch) {
  const std::span<const uint32_t> rows = at.by_leaf.of_leaf(task.leaf);
  const uint8_t* const selected = at.rows.selected.data();
  const SlopeRowGradients grads = at.gradients();
  const SlopeTable& t = fit.table;
  const std::size_t p = t.p;
  const std::size_t batch_left = kSlopeBatchRows * kSlopeTileLefts;
  std::vector<double>& z = scratch.z;
  std::vector<double>& left = scratch.left;
  // The last row's left factors may read a few regressors past its own.
  z.assign(kSlopeBatchRows * t.cols + kSlopeTileLefts, 0.0);
  left.resize((task.last - task.first) * batch_left);
  double G = 0.0;
  double H = 0.0;
  std::size_t filled = 0;
  auto add_batch = [&] {
    for (std::size_t k = task.first; k < task.last; ++k) {
      add_slope_group_rows(t, filled, left.data() + (k - task.first) * batch_left, z.data(),
                           table + k * kSlopeTileLefts * t.cols);
    }
    filled = 0;
  };
  for (const uint32_t i : rows) {
    if (selected[i] == 0) continue;
    double* const zr = z.data() + filled * t.cols;
    for (std::size_t j = 0; j < p; ++j) {
      zr[j] = regressor_value(at.in.codes, at.loaded.dense, fit.regs[j], i);
    }
    std::fill(zr + p, zr + t.cols, 0.0);
    const double g = grads.grad(i);
    const double h = grads.hess(i);
    G += g;
    H += h;
    for (std::size_t k = task.first; k < task.last; ++k) {
      double* const lr = left.data() + (k - task.first) * batch_left + filled * kSlopeTileLefts;
      slope_group_left_factors(k, g, h, zr, lr);
    }
    if (++filled == kSlopeBatchRows) add_batch();
  }
  add_batch();
  if (task.first == 0) {
    fit.G = G;
    fit.H = H;
  }
}

// The task's part of a leaf's sums: G and H over the selected rows in row order (with the
// first group of a table), and the group of the slope table.
void add_up_leaf_part(const LeafFitRows& at, const LeafTask& task, LeafFitPlan& plan,
                      SlopeBatchScratch& scratch) {
  LeafFit& fit = plan.fits[task.leaf];
  double* const table = plan.slope_tables.data() + fit.table_at;
  const std::span<const uint32_t> rows = at.by_leaf.of_leaf(task.leaf);
  if (fit.dense_codes) {
    const DenseSlopeRows in = dense_slope_rows(at, fit, rows);
    const bool packed = fit.packed_at != kNotPacked;
    const auto [G, H] =
        !task.lefts ? add_dense_slope_groups(in, task.first, task.last, table, scratch)
        : packed    ? add_packed_slope_lefts(in, {plan.packed.data() + fit.packed_at, rows.size()},
                                             task.first, task.last, table)
                    : add_dense_slope_lefts(in, task.first, task.last, table);
    if (task.first == 0) {
      fit.G = G;
      fit.H = H;
    }
    return;
  }
  if (fit.table_sums) {
    add_up_slope_groups(at, task, table, fit, scratch);
    return;
  }
  const uint8_t* const selected = at.rows.selected.data();
  const SlopeRowGradients grads = at.gradients();
  double G = 0.0;
  double H = 0.0;
  for (const uint32_t i : rows) {
    if (selected[i] == 0) continue;
    G += grads.grad(i);
    H += grads.hess(i);
  }
  fit.G = G;
  fit.H = H;
}

// The slope of a leaf's single regressor that is not a pair, from its rows' sums (its value's
// shift into `shift`).
double single_slope(const LeafFitRows& at, const LeafFit& fit, std::span<const uint32_t> rows,
                    double& shift) {
  const double G = fit.G;
  const double H = fit.H;
  const uint8_t* const selected = at.rows.selected.data();
  const SlopeRowGradients grads = at.gradients();
  double gx = 0.0, hx = 0.0, hxx = 0.0;
  for (const uint32_t i : rows) {
    if (selected[i] == 0) continue;
    const double x = regressor_value(at.in.codes, at.loaded.dense, fit.regs[0], i);
    const double h = grads.hess(i);
    gx += grads.grad(i) * x;
    hx += h * x;
    hxx += h * x * x;
  }
  const double mean = hx / H;
  const double a = at.in.ridge + hxx - hx * mean;
  const double slope = a > 1e-12 ? -(gx - G * mean) / a : 0.0;
  shift = mean * slope;
  return slope;
}

// A leaf's value from its sums (H > 0): -G / (lambda + H), soft-thresholded by l1.
double newton_leaf_value(const RefineInputs& in, double G, double H) {
  const double d = in.lambda + H;
  const double v = -G / d;
  if (!(in.l1 > 0.0)) return v;
  const double tau = in.l1 / d;
  return v > tau ? v - tau : v < -tau ? v + tau : 0.0;
}

// The leaf's value and slopes from its sums (all of its tasks ended).
void fit_leaf(const LeafFitRows& at, const LeafFitPlan& plan, std::size_t leaf,
              RefitLeaves& refit) {
  const RefineInputs& in = at.in;
  const LeafFit& fit = plan.fits[leaf];
  const std::span<const uint32_t> rows = at.by_leaf.of_leaf(leaf);
  const double G = fit.G;
  const double H = fit.H;
  if (rows.empty() || !(H > 0.0)) return;  // value and slopes 0
  const double v = newton_leaf_value(in, G, H);
  refit.value[leaf] = v;
  const std::vector<Regressor>& regs = fit.regs;
  const std::size_t p = regs.size();
  if (p == 0 || (p > 1 && rows.size() < 3)) return;

  std::vector<double> solved(p, 0.0);
  double shift = 0.0;
  if (!fit.table_sums) {
    solved[0] = single_slope(at, fit, rows, shift);
  } else {
    std::vector<double> gz(p), hz(p), hzz(p * p);
    read_slope_table(fit.table, plan.slope_tables.data() + fit.table_at, gz, hz, hzz);
    shift = solve_leaf_slopes({gz, hz, hzz, G, H}, in.ridge, rows.size(), solved);
  }
  refit.value[leaf] = v - shift;
  const LeafTermLayout& layout = in.codes.layout;
  for (std::size_t j = 0; j < p; ++j) {
    const double stored = solved[j] * regs[j].scale;  // slopes multiply raw bin codes
    if (regs[j].is_pair) {
      refit.quad[leaf * layout.pairs.size() + regs[j].index] = stored;
    } else {
      refit.ramp[leaf * layout.k + regs[j].index] = stored;
    }
  }
}

// Every leaf's fit reads only its own rows and writes only its own entries of the refit, so
// the leaves are fitted side by side on the pool. A leaf's slope table is added up in groups
// of table rows, each group a task of its own (every entry still a serial sum in row order);
// the last of a leaf's tasks to end solves the leaf. Most rows often sit in one leaf, whose
// sums would otherwise hold up the whole tree.
void fit_leaves(const LeafFitRows& at, LeafFitPlan& plan, RefitLeaves& refit) {
  const DecisionTree& tree = *at.loaded.tree;
  const std::vector<std::size_t>& offsets = at.by_leaf.offsets;
  plan.order.clear();
  for (std::size_t leaf = 0; leaf < tree.n_nodes(); ++leaf) {
    if (tree.is_leaf(leaf) && offsets[leaf + 1] > offsets[leaf]) plan.order.push_back(leaf);
  }
  // The largest leaves first, so that no big leaf is left for last while the others idle.
  std::stable_sort(plan.order.begin(), plan.order.end(), [&](std::size_t a, std::size_t b) {
    return offsets[a + 1] - offsets[a] > offsets[b + 1] - offsets[b];
  });
  plan_leaf_tasks(at, tree.n_nodes(), plan);
  // The large leaves' rows are packed first, on the whole pool, then every leaf's tasks run.
  if (!plan.pack_tasks.empty()) {
    parallel_for(plan.pack_tasks.size(), 1, [&](std::size_t k) {
      const PackTask task = plan.pack_tasks[k];
      const LeafFit& fit = plan.fits[task.leaf];
      pack_dense_slope_rows(dense_slope_rows(at, fit, at.by_leaf.of_leaf(task.leaf)), task.first,
                            task.last, plan.packed.data() + fit.packed_at + task.first);
    });
  }
  auto run = [&](std::size_t k, SlopeBatchScratch& scratch) {
    const LeafTask task = plan.tasks[k];
    add_up_leaf_part(at, task, plan, scratch);
    if (plan.tasks_left[task.leaf].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      fit_leaf(at, plan, task.leaf, refit);
    }
  };
  if (at.in.n < kRefineParallelRows) {
    for (std::size_t k = 0; k < plan.tasks.size(); ++k) run(k, plan.serial_scratch);
    return;
  }
  parallel_for(plan.tasks.size(), 1, [&](std::size_t k) {
    SlopeBatchScratch scratch;
    run(k, scratch);
  });
}

// The leaf value fit_leaf gives sums G, H (before its terms' shift), or 0 when they leave no
// hessian to divide by.
double leaf_value_of_sums(const RefineInputs& in, double G, double H) {
  if (!(H > 0.0) || !(in.lambda + H > 1e-10)) return 0.0;
  return newton_leaf_value(in, G, H);
}

// Each selected row's honest new output (its leaf's value refitted without the row, the change
// taken kLeaveOneOutShare times, the leaf's terms held) into `honest`, every other row's new
// output as it is. Row by row in blocks, each row reading its leaf's sums: a pass leaf by leaf
// left the largest leaf's rows to one thread. With `first` (the logistic loss, rows with scores
// of their own), the block also forms the line search's sums at step 1 over the honest outputs
// into first->partials, as refine_line_sums forms each block's.
struct HonestFirstSums {
  RefineLine line;
  std::vector<LineSumsTop>* partials = nullptr;
};

void leave_one_out_directions(const LeafFitRows& at, const LeafFitPlan& plan,
                              std::vector<double>& honest, const HonestFirstSums* first) {
  const RefineInputs& in = at.in;
  const std::size_t n = in.n;
  honest.resize(n);
  const bool shared = at.groups.shared;
  const uint32_t* const group_of = shared ? in.groups->group_of.data() : nullptr;
  const SlopeRowGradients grads = at.gradients();
  // Per leaf with rows: its G and H, and its value from them.
  const std::size_t nodes = at.loaded.tree->n_nodes();
  std::vector<std::array<double, 3>> leaf_sums(nodes, {0.0, 0.0, 0.0});
  for (const std::size_t leaf : plan.order) {
    const LeafFit& fit = plan.fits[leaf];
    leaf_sums[leaf] = {fit.G, fit.H, leaf_value_of_sums(in, fit.G, fit.H)};
  }
  if (first != nullptr) {
    first->partials->assign(n == 0 ? 0 : (n - 1) / kRefineBlockRows + 1, LineSumsTop{});
  }
  const double* const own_u = at.rows.u.data();
  const double* const group_u = shared ? at.groups.u.data() : nullptr;
  const uint8_t* const selected = at.rows.selected.data();
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    double* const out = honest.data();
    for (std::size_t i = begin; i < end; ++i) {
      const double u = shared ? group_u[group_of[i]] : own_u[i];
      // A row the step is not fitted on keeps its output ("rank" reads it as a partner's).
      if (selected[i] == 0) {
        out[i] = u;
        continue;
      }
      const std::array<double, 3>& sums = leaf_sums[at.rows.row_leaf(i)];
      const double without =
          leaf_value_of_sums(in, sums[0] - grads.grad(i), sums[1] - grads.hess(i));
      out[i] = u + kLeaveOneOutShare * (without - sums[2]);
    }
    if (first != nullptr) {
      (*first->partials)[begin / kRefineBlockRows] =
          logistic_block_top(first->line, 1.0, begin, end);
    }
  });
}

// Each row's score without the tree: the rows' own, or with shared groups their group's,
// spelled out row by row into `expanded`.
std::span<const double> row_scores(const LeafFitRows& at, std::vector<double>& expanded) {
  const std::size_t n = at.in.n;
  if (!at.groups.shared) return std::span<const double>(at.rows.scores).first(n);
  expanded.resize(n);
  const uint32_t* const group_of = at.in.groups->group_of.data();
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) expanded[i] = at.groups.score[group_of[i]];
  });
  return expanded;
}

// The step the rows bear when each is scored with its leaf's value refitted without it: the
// line search of line_step on those outputs. A leaf refitted on the rows it is scored on fits
// their noise too, most where few rows or little hessian hold it (a near-pure binary leaf at
// lambda_reg 0), and a step fitted on such outputs took twice the learning rate's share of it
// for tree after tree, driving the margins of separable rows far past what held-out rows bear.
double leave_one_out_step(const LeafFitRows& at, const LeafFitPlan& plan, double lr, RowState& rows,
                          LineSearch& line) {
  const RefineInputs& in = at.in;
  std::vector<double>& honest = line.honest;
  // The logistic line search over rows with scores of their own takes its first sums from the
  // pass that forms the honest outputs.
  const bool fused = in.logistic && !in.own_objective && !at.groups.shared;
  honest.resize(in.n);
  const HonestFirstSums first{{rows.scores, in.y, honest, rows.selected, lr},
                              &line.honest_partials};
  leave_one_out_directions(at, plan, honest, fused ? &first : nullptr);
  if (in.own_objective) {
    // The model's own loss reads rows.u and rows.scores (never kept once a group then).
    rows.u.swap(honest);
    const double alpha = newton_line_step([&](double alpha_now, int) {
      return objective_line_sums(in, rows, lr, alpha_now, false, line);
    });
    rows.u.swap(honest);
    return alpha;
  }
  const RefineLine sums_line{row_scores(at, line.honest_scores), in.y, honest, rows.selected, lr};
  if (in.logistic) {
    // The first step's sums come with their bound towards 2 (see logistic_block_top); a later
    // step, which reaches 2 far less often, is bounded from the line's spread instead.
    LineSumsTop first_sums;
    bool from_first = false;
    LineSpread spread;
    return newton_line_step(
        [&](double alpha, int it) {
          from_first = it == 0 && fused;
          if (!from_first) return refine_line_sums(LineLoss::kLogistic, sums_line, alpha);
          first_sums = reduce_line_sums_top(in.n, line.honest_partials);
          return std::pair<double, double>{first_sums.s1, first_sums.s2};
        },
        [&](double alpha, double s1) {
          return from_first ? line_top_holds(first_sums, in.n, alpha)
                            : logistic_top_holds(sums_line, spread, alpha, s1);
        });
  }
  const auto [a, b] = refine_line_sums(LineLoss::kSquared, sums_line, 1.0);
  return b > 1e-30 ? clamp_step(-a / (b * lr)) : 1.0;
}

// The records of one refinement call.
struct Refinement {
  RefineInputs in;
  LeafLists lists;
  RowState rows;
  GroupState groups;
  PutBack back;
  LeafRows by_leaf;
  LeafFitPlan plan;
  RefitLeaves refit;
  LineSearch line;
};

// Room for the rows' and the groups' state, and each group's score (kept once a group when
// groups.shared) from its first row's.
void size_state(const RefineInputs& in, RowState& rows, GroupState& groups, LineSearch& line) {
  const std::size_t n = in.n;
  if (groups.shared) {
    const std::vector<uint32_t>& firsts = in.groups->firsts;
    const std::size_t count = firsts.size();
    groups.score.resize(count);
    for (std::size_t g = 0; g < count; ++g) groups.score[g] = rows.scores[firsts[g]];
    for (std::vector<double>* v :
         {&groups.old_out, &groups.with_tree, &groups.u, &groups.p, &groups.h, &groups.line}) {
      v->resize(count);
    }
    groups.leaf.resize(count);
  } else {
    rows.old_out.resize(n);
    rows.with_tree.resize(n);
  }
  rows.leaf.resize(n);
  for (std::vector<double>* v : {&rows.g, &rows.h, &rows.u, &line.work}) v->resize(n);
  if (in.own_objective) {
    line.g.resize(n);
    line.h.resize(n);
  }
  rows.selected.resize(n);
  rows.mask.assign(n, 1);
}

// Reads the inputs, takes the caller's leaf lists and puts every tree into the rows' scores.
void set_up_refinement(const ServedEnsemble& ensemble, const EndPassSettings& settings,
                       const BinnedData& binned, std::span<const double> y, uint64_t n_rows,
                       const RefineRun& run, Refinement& r) {
  r.in = refine_inputs(ensemble, settings, binned, y, n_rows, run);
  const RefineInputs& in = r.in;
  TreeReads reads;
  r.lists = take_leaf_lists(in, run.known, reads.routed);
  const std::size_t n_trees = ensemble.trees.size();
  reads.dense.resize(n_trees);
  reads.zero_terms.resize(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    reads.dense[t] = reads_dense_codes(in.codes, ensemble.trees[t]) ? 1 : 0;
    reads.zero_terms[t] = reads_ramp_only(reads.dense[t] != 0, ensemble.trees[t]) &&
                                  ramp_slopes_all_zero(ensemble.trees[t])
                              ? 1
                              : 0;
  }
  const bool took_group_scores = initial_scores(in, reads, r.lists, r.rows.scores);
  r.groups.shared = shared_state_holds(in, took_group_scores);
  size_state(in, r.rows, r.groups, r.line);
}

// Re-fits tree t (the ensemble's `tree`): takes it out of the scores, fits its leaves, searches
// the step of its new outputs and keeps them when they do not raise the loss. The tree goes
// back into the scores in the pass that takes the next one out.
void refit_tree(Refinement& r, std::size_t t, DecisionTree& tree) {
  const RefineInputs& in = r.in;
  const std::size_t nodes = tree.n_nodes();
  // The pending tree goes back with its own step as this one is taken out.
  const LoadedTree loaded = load_tree(in, r.lists, t, r.by_leaf);
  if (r.groups.shared) {
    take_out_shared(in, loaded, r.rows, r.groups, r.back, r.by_leaf);
  } else {
    take_out_tree(in, loaded, r.rows, r.groups, r.back, r.by_leaf);
    if (in.own_objective) own_gradients(in, r.rows, r.line);
  }
  place_rows_by_leaf(in.n, r.rows, nodes, r.by_leaf);
  const LeafTermLayout& layout = in.codes.layout;
  r.refit.value.assign(nodes, 0.0);
  r.refit.ramp.assign(layout.ramp ? layout.k * nodes : 0, 0.0);
  r.refit.quad.assign(layout.pairs.size() * nodes, 0.0);
  fit_leaves({in, loaded, r.rows, r.groups, r.by_leaf}, r.plan, r.refit);
  directions_and_first_sums(in, loaded, r.refit, r.rows, r.groups, r.line);
  // The step is fitted on the selected rows only; on all rows it must not raise the loss.
  // Halve it until it does not, else keep the tree as it was.
  const double lr = loaded.lr;
  const double fitted = line_step(in, r.rows, lr, r.groups, r.line);
  // Both steps lie in [0, 2]: from a fitted step of 0 the smaller one is that 0, whatever the
  // honest step.
  const double honest = fitted == 0.0
                            ? fitted
                            : leave_one_out_step({in, loaded, r.rows, r.groups, r.by_leaf}, r.plan,
                                                 lr, r.rows, r.line);
  const double step = std::min(fitted, honest);
  const double alpha = accepted_step(in, r.rows, r.groups, lr, step, r.line);
  if (alpha >= 0.0) store_refit(layout, r.refit, alpha, tree);
  r.back.tree = {true, t, alpha < 0.0, alpha * lr, lr, loaded.dense};
  // A refitted tree's outputs are recorded anew where the last pass puts it back into the sums;
  // otherwise they are no longer known.
  if (in.outputs != nullptr) {
    if (alpha >= 0.0) in.outputs->forget_outputs(t);
    r.back.record =
        !r.back.sums.empty() && !has_lookup_leaf(tree) ? in.outputs->output_room(t, in.n) : nullptr;
  }
}

// The ensemble sums the last pass formed (one a group when the state is kept once a group)
// turned into what ensemble_sum_rows gives: each row's start plus the step times its sum.
void write_ensemble_sums(const RefineInputs& in, bool shared, const PutBack& back) {
  const std::span<double> sums = back.sums;
  const uint32_t* const group_of = shared ? in.groups->group_of.data() : nullptr;
  for_score_blocks(sums.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double sum = group_of != nullptr ? back.group_sums[group_of[i]] : sums[i];
      sums[i] = in.score_start(i) + in.step * sum;
    }
  });
}

// The passes over the trees. With `sums` (one per row), the last pass also leaves there the
// ensemble sums of the refined trees: each tree's final output is added as the pass finishes
// it, in tree order from 0.0, as ensemble_sum_rows adds them.
void run_passes(uint64_t seed, uint64_t n_passes, std::span<double> sums, Refinement& r) {
  const RefineInputs& in = r.in;
  const bool sample = n_passes > 1 && in.n > 100;
  r.rows.sampling = sample;
  Rng rng(seed + 999);
  for (uint64_t pass = 0; pass < n_passes; ++pass) {
    stop_if_requested();
    if (sample) {
      for (std::size_t i = 0; i < in.n; ++i) r.rows.mask[i] = rng.next_f64() < 0.8 ? 1 : 0;
    }
    if (pass + 1 == n_passes && !sums.empty()) {
      r.back.sums = sums;
      std::fill(sums.begin(), sums.end(), 0.0);
      if (r.groups.shared) r.back.group_sums.assign(in.groups->firsts.size(), 0.0);
    }
    for (std::size_t t = 0; t < in.ensemble.trees.size(); ++t) {
      // A stop leaves the sums with every refitted tree in them.
      if (stop_requested()) {
        finish_pending(in, r.rows, r.groups, r.back);
        throw StopRequested{};
      }
      refit_tree(r, t, in.ensemble.trees[t]);
    }
    finish_pending(in, r.rows, r.groups, r.back);
  }
  write_ensemble_sums(in, r.groups.shared, r.back);
  // The trees' nodes did not change: the leaves go back to the caller.
  if (r.lists.known != nullptr && !r.lists.leaves.empty()) {
    r.lists.known->leaves = std::move(r.lists.leaves);
  }
}

}  // namespace

double solve_leaf_slopes(const LeafSlopeSums& sums, double ridge, std::size_t n_leaf_rows,
                         std::vector<double>& solved) {
  const std::span<const double> gz = sums.gz;
  const std::span<const double> hz = sums.hz;
  const std::span<const double> hzz = sums.hzz;
  const double G = sums.G;
  const double H = sums.H;
  const std::size_t p = gz.size();
  const double diag =
      ridge * std::max(static_cast<double>(p) / static_cast<double>(n_leaf_rows), 1.0);
  std::vector<double> a(p * p), rhs(p), mean(p);
  for (std::size_t j = 0; j < p; ++j) {
    mean[j] = hz[j] / H;
    rhs[j] = -(gz[j] - G * mean[j]);
    for (std::size_t c = 0; c < p; ++c) a[j * p + c] = hzz[j * p + c] - hz[j] * hz[c] / H;
    a[j * p + j] += diag;
  }
  std::vector<double> w1, w2;
  if (!solve_linear_system(p, a, rhs, w1, w2, solved)) std::fill(solved.begin(), solved.end(), 0.0);
  solved.resize(p, 0.0);
  double shift = 0.0;
  for (std::size_t j = 0; j < p; ++j) shift += mean[j] * solved[j];
  return shift;
}

std::pair<double, double> refine_line_sums(LineLoss loss, const RefineLine& line, double alpha) {
  return line_sum_pairs(line.u.size(), [&](std::size_t begin, std::size_t end) {
    return line_sums_block(loss, line, alpha, begin, end);
  });
}

bool refine_trees(const ServedEnsemble& ensemble, const EndPassSettings& settings,
                  const BinnedData& binned, std::span<const double> y, uint64_t n_rows,
                  uint64_t n_passes, const RefineRun& run) {
  const std::span<double> ensemble_sums = run.ensemble_sums;
  if (ensemble.trees.empty() || n_rows == 0 || n_passes == 0) return false;
  ORVANE_CHECK(ensemble_sums.empty() || ensemble_sums.size() == n_rows,
               "refinement: ensemble sums of another row count");
  Refinement refinement;
  set_up_refinement(ensemble, settings, binned, y, n_rows, run, refinement);
  run_passes(settings.seed, n_passes, ensemble_sums, refinement);
  return !ensemble_sums.empty();
}

bool sibling_split_is_insignificant(DecisionTree& tree, std::size_t node, double lambda,
                                    double threshold) {
  const std::size_t n = tree.n_nodes();
  if (node >= n || tree.is_leaf(node)) return true;
  const std::size_t l = tree.left_children[node];
  const std::size_t r = tree.right_children[node];
  if (l >= n || r >= n) return false;
  // Both subtrees are visited even when the left one stays split.
  const bool left_leaf = sibling_split_is_insignificant(tree, l, lambda, threshold);
  const bool right_leaf = sibling_split_is_insignificant(tree, r, lambda, threshold);
  if (!left_leaf || !right_leaf) return false;

  auto h_sum = [&](std::size_t i) {
    return i < tree.node_h_sum.size() ? std::max(tree.node_h_sum[i], 0.0) : 0.0;
  };
  const double h_l = h_sum(l);
  const double h_r = h_sum(r);
  if (!(h_l > 0.0) || !(h_r > 0.0)) return false;
  const double v_l = tree.values[l];
  const double v_r = tree.values[r];
  if (!std::isfinite(v_l) || !std::isfinite(v_r)) return false;
  const double d = v_l - v_r;
  const double z = d * d / std::max(1.0 / (lambda + h_l) + 1.0 / (lambda + h_r), 1e-12);
  if (!std::isfinite(z) || !(z <= threshold)) return false;

  const double h = std::max(h_l + h_r, 1e-12);
  tree.values[node] = (h_l * v_l + h_r * v_r) / h;
  tree.split_features[node] = kLeafNode;
  tree.left_children[node] = 0;
  tree.right_children[node] = 0;
  tree.is_cat_split[node] = false;
  tree.is_oblique_split[node] = false;
  tree.cat_lookups[node].reset();
  tree.node_h_sum[node] = h;
  const uint64_t count = uint64_t{tree.node_count[l]} + tree.node_count[r];
  tree.node_count[node] = count > kLeafNode ? kLeafNode : static_cast<uint32_t>(count);
  const uint64_t k = tree.ramp_k;
  if (k > 0) {
    for (uint64_t s = 0; s < k && node * k + s < tree.ramp_slopes.size(); ++s) {
      tree.ramp_slopes[node * k + s] = 0.0;
    }
  }
  return true;
}

}  // namespace orvane
