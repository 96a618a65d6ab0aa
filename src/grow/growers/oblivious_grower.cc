#include "grow/growers/oblivious_grower.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "grow/node/node_steps.h"
#include "grow/node/partition.h"
#include "grow/node/split_vetting.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"

namespace orvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Sums of one node, or of one side of a node's split.
struct Sums {
  double g = 0.0;
  double h = 0.0;
  double q = 0.0;
  double c = 0.0;
};

// One node's histogram of one feature: four sums per bin and the missing sums. Reused from node
// to node, so a level never holds more than one node's cells per feature.
struct NodeCells {
  std::vector<double> g, h, q, c;
  Sums missing;

  void fill(const ObliviousLevel& lv, std::span<const double> grad, uint64_t f, uint64_t bins,
            std::size_t node) {
    g.assign(bins, 0.0);
    h.assign(bins, 0.0);
    q.assign(bins, 0.0);
    c.assign(bins, 0.0);
    missing = {};
    const uint16_t* column = lv.data->bin_indices.data() + f * lv.data->n_rows;
    const auto [start, end] = lv.ranges[node];
    for (uint64_t i = start; i < end; ++i) {
      const uint32_t row = lv.rows[i];
      const double gr = grad[row];
      const double he = lv.hess[row];
      const uint16_t b = column[row];
      if (b == kMissingBin) {
        missing.g += gr;
        missing.h += he;
        missing.q += gr * gr;
        missing.c += 1.0;
      } else if (b < bins) {
        g[b] += gr;
        h[b] += he;
        q[b] += gr * gr;
        c[b] += 1.0;
      }
    }
  }
};

// The two sides of a cut whose non-missing left part has the prefix sums p.
void split_sides(const Sums& node, const Sums& m, const Sums& p, bool missing_left, Sums& left,
                 Sums& right) {
  if (missing_left) {
    left = {m.g + p.g, m.h + p.h, p.q + m.q, p.c + m.c};
    right = {(node.g - m.g) - p.g, (node.h - m.h) - p.h, (node.q - p.q) - m.q,
             (node.c - p.c) - m.c};
  } else {
    left = p;
    right = {m.g + ((node.g - m.g) - p.g), m.h + ((node.h - m.h) - p.h), node.q - p.q,
             node.c - p.c};
  }
}

double squared(double x) { return x * x; }

// The cuts of one feature (or of one category ordering) that the shrinks of a cut's gain read:
// the feature, its kind, how many cuts it offers and the log of the category audit.
struct FeatureCuts {
  uint64_t feature = 0;
  bool categorical = false;
  double k_cut = 1.0;
  double l_audit = 0.0;
};

// A prefix walk over a feature's bins: `length` bins, the j-th one bin_at(j), the cut after it
// admitted when use_cut(j).
template <class BinAt, class UseCut>
struct PrefixWalk {
  std::size_t length = 0;
  BinAt bin_at;
  UseCut use_cut;
};

template <class BinAt, class UseCut>
PrefixWalk<BinAt, UseCut> prefix_walk(std::size_t length, BinAt bin_at, UseCut use_cut) {
  return {length, bin_at, use_cut};
}

// One node's gain of a cut: the second-order gain, then the pessimism, category-audit,
// contrast and significance shrinks, each only while the gain is still positive.
double node_gain(const ObliviousLevel& lv, const FeatureCuts& cuts, const Sums& node,
                 const Sums& left, const Sums& right) {
  const uint64_t f = cuts.feature;
  const bool categorical = cuts.categorical;
  const double k_cut = cuts.k_cut, l_audit = cuts.l_audit;
  const BinnedData& d = *lv.data;
  const double lam = lv.lambda;
  const double a = lv.l1;
  double g = 0.5 * (squared(soft_threshold(left.g, a)) / (left.h + lam) +
                    squared(soft_threshold(right.g, a)) / (right.h + lam) -
                    squared(soft_threshold(node.g, a)) / (node.h + lam)) -
             lv.gamma;
  if (lv.gain_penalty > 0.0) {
    g += -0.5 * lv.gain_penalty *
         (1.0 / (left.h + lam) + 1.0 / (right.h + lam) - 1.0 / (node.h + lam));
  }
  if (!(std::isfinite(g) && g > 0.0)) return g;
  const double hmin = std::max(std::min(left.h, right.h), 0.0);
  const double var =
      std::max(0.5 * (1.0 / std::max(lam + left.h, 1e-12) + 1.0 / std::max(lam + right.h, 1e-12) -
                      1.0 / std::max(lam + node.h, 1e-12)),
               0.0);
  const double features = static_cast<double>(std::max<uint64_t>(d.n_features, 1));
  const double q = d.split_pessimism;
  if (q > 0.0) {
    const double p = q * std::log(std::max(features * k_cut, 2.0));
    g = g * (hmin / std::max(hmin + p, 1e-12)) - var * p;
    if (!(std::isfinite(g) && g > 0.0)) return g;
  }
  if (categorical && d.cat_audit_strength > 0.0) {
    const double aud = d.cat_audit_strength * l_audit;
    g = g * (hmin / std::max(hmin + aud, 1e-12)) - var * aud;
    if (!(std::isfinite(g) && g > 0.0)) return g;
  }
  const double s = d.split_contrast_penalty;
  if (s > 0.0) {
    const double wl = -soft_threshold(left.g, a) / (lam + left.h);
    const double wr = -soft_threshold(right.g, a) / (lam + right.h);
    const double diff = wl - wr;
    if (!std::isfinite(diff) || std::abs(diff) <= 1e-15) return 0.0;
    const double z2 = std::max(
        diff * diff /
            std::max(1.0 / std::max(lam + left.h, 1e-12) + 1.0 / std::max(lam + right.h, 1e-12),
                     1e-12),
        0.0);
    const double lc = std::max(std::log(std::max(features * k_cut, 2.0)), 1.0);
    if (z2 <= s * lc) return 0.0;
    g *= std::clamp(1.0 - s * lc / z2, 0.0, 1.0);
    if (g > 0.0 && d.n_features > d.n_raw_features && f >= d.n_raw_features) {
      const uint64_t k = std::max<uint64_t>(d.n_raw_features, 2);
      const uint64_t pairs = k > std::numeric_limits<uint64_t>::max() / (k - 1)
                                 ? std::numeric_limits<uint64_t>::max()
                                 : k * (k - 1);
      const double c = std::max(q, 0.1 * s);
      if (c > 0.0) {
        const double lv_pairs =
            std::max(std::log(std::max(static_cast<double>(pairs / 2), 2.0)), 1.0);
        g = g * (hmin / std::max(hmin + c * lv_pairs, 1e-12));
      }
    }
    if (!(g > 0.0)) return g;
  }
  if (lv.leaf_var_shrink > 0.0 && g > 0.0) {
    const std::optional<double> factor = gain_significance_factor(
        {node.g, node.h, node.q, node.c}, {left.g, left.h, left.q, left.c},
        {right.g, right.h, right.q, right.c}, lam, a, lv.min_child_weight, lv.leaf_var_shrink);
    if (factor) g *= *factor;
  }
  return g;
}

// Adds one node's gains at every cut of a prefix walk to the level totals: totals[2 j] with
// missing left, totals[2 j + 1] with missing right, for the cuts j that the walk admits. The
// totals come as a span so that their address stays in a register across the gain calls,
// whatever the compiler makes of the vector that holds them.
template <class BinAt, class UseCut>
void add_node_gains(const ObliviousLevel& lv, const FeatureCuts& cuts, std::size_t node,
                    const NodeCells& cells, const PrefixWalk<BinAt, UseCut>& walk,
                    std::span<double> totals) {
  const Sums tot{lv.node_g[node], lv.node_h[node], lv.node_q[node], lv.node_c[node]};
  const auto [start, end] = lv.ranges[node];
  if (end - start < 2) return;
  const double m = lv.min_child_weight;
  Sums p;
  for (std::size_t j = 0; j + 1 < walk.length; ++j) {
    const uint64_t b = walk.bin_at(j);
    p.g += cells.g[b];
    p.h += cells.h[b];
    p.q += cells.q[b];
    p.c += cells.c[b];
    if (!walk.use_cut(j)) continue;
    for (int dir = 0; dir < 2; ++dir) {
      Sums left, right;
      split_sides(tot, cells.missing, p, dir == 0, left, right);
      if (left.h < m || right.h < m) continue;
      totals[2 * j + dir] += node_gain(lv, cuts, tot, left, right);
    }
  }
}

LevelSplit numeric_feature(const ObliviousLevel& lv, uint64_t f, uint64_t bins,
                           std::span<const double> grad) {
  LevelSplit best;
  best.feature = f;
  const std::size_t n_nodes = lv.ranges.size();
  const double k_cut = static_cast<double>(std::max<uint64_t>(bins - 1, 1));
  uint64_t only = 0;
  if (lv.extra_trees) {
    only = ((lv.seed * 0x517CC1B727220A95ull + f + lv.level) * 0x9E3779B97F4A7C15ull >> 33) %
           (bins - 1);
  }
  NodeCells cells;
  std::vector<double> totals(2 * (bins - 1), 0.0);
  double non_missing_h = 0.0;
  for (std::size_t n = 0; n < n_nodes; ++n) {
    cells.fill(lv, grad, f, bins, n);
    for (uint64_t b = 0; b < bins; ++b) non_missing_h += cells.h[b];
    add_node_gains(lv, FeatureCuts{f, false, k_cut, 0.0}, n, cells,
                   prefix_walk(
                       bins, [](std::size_t j) { return j; },
                       [&](std::size_t j) { return !lv.extra_trees || j == only; }),
                   totals);
  }
  if (lv.extra_trees && !(non_missing_h > 0.0)) return best;
  for (uint64_t t = 0; t + 1 < bins; ++t) {
    if (lv.extra_trees && t != only) continue;
    for (int dir = 0; dir < 2; ++dir) {
      if (totals[2 * t + dir] > best.gain) {
        best.gain = totals[2 * t + dir];
        best.threshold_bin = t;
        best.missing_goes_left = dir == 0;
      }
    }
  }
  return best;
}

LevelSplit categorical_feature(const ObliviousLevel& lv, uint64_t f, uint64_t bins,
                               std::span<const double> grad) {
  LevelSplit best;
  best.feature = f;
  const std::size_t n_nodes = lv.ranges.size();
  NodeCells cells;
  std::vector<double> bin_g(bins, 0.0), bin_h(bins, 0.0);
  for (std::size_t n = 0; n < n_nodes; ++n) {
    cells.fill(lv, grad, f, bins, n);
    for (uint64_t b = 0; b < bins; ++b) {
      bin_g[b] += cells.g[b];
      bin_h[b] += cells.h[b];
    }
  }
  std::vector<CatBinStat> stats;
  double sum_g = 0.0, sum_h = 0.0;
  for (uint64_t b = 0; b < bins; ++b) {
    if (bin_h[b] > 0.0) {
      stats.push_back({b, bin_g[b], bin_h[b]});
      sum_g += bin_g[b];
      sum_h += bin_h[b];
    }
  }
  if (stats.size() < 2) return best;
  const double prior = sum_h > 1e-10 ? sum_g / sum_h : 0.0;
  const uint64_t proto = lv.data->cat_prototype_bins;
  const std::vector<std::vector<CatBinStat>> orderings =
      category_orderings(stats, proto, prior, lv.lambda);
  std::vector<std::vector<uint8_t>> flags(orderings.size());
  std::vector<double> k_cuts(orderings.size()), l_audits(orderings.size());
  std::vector<std::vector<double>> totals(orderings.size());
  for (std::size_t o = 0; o < orderings.size(); ++o) {
    flags[o] = equal_hessian_cut_flags(orderings[o], proto);
    const auto set = static_cast<uint64_t>(std::count(flags[o].begin(), flags[o].end(), 1));
    k_cuts[o] = static_cast<double>(std::max<uint64_t>(set, 1));
    l_audits[o] = std::log(static_cast<double>(std::max<uint64_t>(set, 2)));
    totals[o].assign(2 * orderings[o].size(), 0.0);
  }
  for (std::size_t n = 0; n < n_nodes; ++n) {
    cells.fill(lv, grad, f, bins, n);
    for (std::size_t o = 0; o < orderings.size(); ++o) {
      const std::vector<CatBinStat>& ord = orderings[o];
      const std::vector<uint8_t>& fl = flags[o];
      add_node_gains(lv, FeatureCuts{f, true, k_cuts[o], l_audits[o]}, n, cells,
                     prefix_walk(
                         ord.size(), [&](std::size_t j) { return ord[j].bin; },
                         [&](std::size_t j) { return j < fl.size() && fl[j] != 0; }),
                     totals[o]);
    }
  }
  std::size_t win_o = 0, win_j = 0;
  bool won = false;
  for (std::size_t o = 0; o < orderings.size(); ++o) {
    for (std::size_t j = 0; j + 1 < orderings[o].size(); ++j) {
      for (int dir = 0; dir < 2; ++dir) {
        if (totals[o][2 * j + dir] > best.gain) {
          best.gain = totals[o][2 * j + dir];
          best.missing_goes_left = dir == 0;
          win_o = o;
          win_j = j;
          won = true;
        }
      }
    }
  }
  if (won) {
    best.is_categorical = true;
    best.left_mask.assign((bins + 63) / 64, 0);
    for (std::size_t j = 0; j <= win_j; ++j) {
      const uint64_t b = orderings[win_o][j].bin;
      best.left_mask[b >> 6] |= uint64_t{1} << (b & 63);
    }
  }
  return best;
}

// Folds the features' results in order, keeping a later one only when strictly better.
LevelSplit fold_features(const ObliviousLevel& lv, std::span<const double> grad,
                         std::span<const uint64_t> features, const LevelSplit& start) {
  LevelSplit best = start;
  for (const uint64_t f : features) {
    LevelSplit s = score_oblivious_level_feature(lv, f, grad);
    if (s.gain > best.gain) best = std::move(s);
  }
  return best;
}

LevelSplit par_fold(const ObliviousLevel& lv, std::span<const double> grad,
                    std::span<const uint64_t> features, const LevelSplit& start) {
  if (features.size() <= 1) return fold_features(lv, grad, features, start);
  const std::size_t half = features.size() / 2;
  LevelSplit left, right;
  parallel_join([&] { left = par_fold(lv, grad, features.first(half), start); },
                [&] { right = par_fold(lv, grad, features.subspan(half), start); });
  return right.gain > left.gain ? std::move(right) : std::move(left);
}

}  // namespace

LevelSplit score_oblivious_level_feature(const ObliviousLevel& lv, uint64_t f,
                                         std::span<const double> grad) {
  const BinnedData& d = *lv.data;
  const bool categorical = is_categorical(d, f);
  const uint64_t stored = f < d.bin_edges.size() ? d.bin_edges[f].size() : 0;
  const uint64_t bins = categorical ? stored + 1 : stored;
  if (bins < 2) {
    LevelSplit none;
    none.gain = -kInf;
    none.feature = f;
    return none;
  }
  return categorical ? categorical_feature(lv, f, bins, grad) : numeric_feature(lv, f, bins, grad);
}

LevelSplit score_oblivious_level(const ObliviousLevel& lv, std::span<const double> grad,
                                 const LevelSplit& start) {
  if (lv.parallel) return par_score_oblivious_level(lv, grad, start);
  return fold_features(lv, grad, lv.features, start);
}

LevelSplit par_score_oblivious_level(const ObliviousLevel& lv, std::span<const double> grad,
                                     const LevelSplit& start) {
  return par_fold(lv, grad, lv.features, start);
}

namespace {

// What every level of an oblivious tree reads: the call's inputs, the allowed features and the
// level search's input (the driver points it at each level's ranges and sums before the search).
struct ObliviousFrame {
  const BinnedData& data;
  std::span<const double> grad, hess;
  const GrowParams& params;
  std::vector<uint64_t> features{};
  ObliviousLevel lv{};
};

// The current level's nodes, each with its rows a contiguous range of the row copy and its index
// in the tree; the next ones while the level splits, and the partition's scratch.
struct LevelRowRanges {
  std::vector<uint32_t> copy;
  std::vector<std::pair<uint64_t, uint64_t>> ranges, next_ranges;
  std::vector<uint64_t> nodes, next_nodes;
  PartitionScratch scratch;
};

// The level's per-node sums of the gradients, hessians, squared gradients and rows.
struct LevelNodeSums {
  std::vector<double> node_g, node_h, node_q, node_c;
};

// The null test's shuffled gradients, and one node's gathered ones.
struct ShuffledGradients {
  std::vector<double> shuffled, gathered;
};

// One oblivious tree in growth.
struct ObliviousGrowth {
  ObliviousFrame frame;
  TreeBuilder builder;
  LevelRowRanges level;
  LevelNodeSums sums;
  ShuffledGradients null_test;

  ObliviousGrowth(const BinnedData& d, std::span<const double> g, std::span<const double> h,
                  std::span<const uint32_t> rows, const GrowParams& p);
};

ObliviousGrowth::ObliviousGrowth(const BinnedData& d, std::span<const double> g,
                                 std::span<const double> h, std::span<const uint32_t> rows,
                                 const GrowParams& p)
    : frame{d, g, h, p}, level{std::vector<uint32_t>(rows.size()), {}, {}, {}, {}, {}} {
  const uint64_t n = rows.size();
  check_row_indices(d, g, h, rows, level.copy.data());
  builder = tree_builder_with_capacity(depthwise_node_capacity(p.max_depth, n));
  const uint64_t root = push_leaf_node(builder);
  frame.features = allowed_features(d, p.feature_mask);
  ObliviousLevel& lv = frame.lv;
  lv.data = &d;
  lv.rows = level.copy;
  lv.hess = h;
  TreePenalties& penalties = lv;
  penalties = p;
  lv.min_child_weight = floor_min_child_weight(p.min_child_weight);
  lv.extra_trees = p.extra_trees;
  lv.seed = p.seed;
  lv.features = frame.features;
  level.ranges.assign(1, {0, n});
  level.nodes.assign(1, root);
}

double level_leaf_value(const ObliviousLevel& lv, double g, double h, uint64_t n) {
  return oblivious_leaf_value(g, h, n, lv.lambda, lv.l1, lv.min_child_weight);
}

// The level's node sums, each node's value written; returns the rows of the level.
uint64_t sum_oblivious_level(const ObliviousFrame& frame, const LevelRowRanges& level,
                             LevelNodeSums& sums, TreeBuilder& builder) {
  const std::size_t k = level.ranges.size();
  sums.node_g.assign(k, 0.0);
  sums.node_h.assign(k, 0.0);
  sums.node_q.assign(k, 0.0);
  sums.node_c.assign(k, 0.0);
  uint64_t level_rows = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const auto [start, end] = level.ranges[i];
    for (uint64_t r = start; r < end; ++r) {
      const uint32_t row = level.copy[r];
      sums.node_g[i] += frame.grad[row];
      sums.node_h[i] += frame.hess[row];
      sums.node_q[i] += frame.grad[row] * frame.grad[row];
      sums.node_c[i] += 1.0;
    }
    write_node_value(builder, level.nodes[i],
                     level_leaf_value(frame.lv, sums.node_g[i], sums.node_h[i], end - start),
                     sums.node_h[i], end - start);
    level_rows += end - start;
  }
  return level_rows;
}

// The permutation null test of the level's best gain: the best level gain on the gradients
// shuffled within each node. True when the gain falls below signal_gate times it.
bool oblivious_null_test_rejects(const ObliviousFrame& frame, const LevelRowRanges& level,
                                 ShuffledGradients& buffers, uint64_t level_index, double gain) {
  std::vector<double>& shuffled = buffers.shuffled;
  std::vector<double>& gathered = buffers.gathered;
  shuffled.assign(frame.grad.begin(), frame.grad.end());
  Rng rng((level_index * 0x9E3779B97F4A7C15ull) ^ frame.params.seed ^ 0xF1EA5EED0BADC0DEull);
  for (const auto& [start, end] : level.ranges) {
    if (end - start < 2) continue;
    gathered.clear();
    for (uint64_t r = start; r < end; ++r) gathered.push_back(frame.grad[level.copy[r]]);
    rng.shuffle(std::span<double>(gathered));
    for (uint64_t r = start; r < end; ++r) shuffled[level.copy[r]] = gathered[r - start];
  }
  const double null_gain = std::max(score_oblivious_level(frame.lv, shuffled).gain, 0.0);
  return gain < frame.data.signal_gate * null_gain;
}

// Every node of the level takes the test, empty ones included; the children, their values
// written, become the next level.
void split_oblivious_level(const ObliviousFrame& frame, const SplitCandidate& test,
                           LevelRowRanges& level, TreeBuilder& builder) {
  std::vector<uint32_t>& copy = level.copy;
  level.next_ranges.clear();
  level.next_nodes.clear();
  for (std::size_t i = 0; i < level.ranges.size(); ++i) {
    const auto [start, end] = level.ranges[i];
    const bool empty = start == end;
    uint64_t mid = start;
    if (!empty) {
      mid = start + partition_rows(std::span<uint32_t>(copy).subspan(start, end - start), test,
                                   frame.data, level.scratch);
    }
    const double value = empty ? 0.0 : builder.values[level.nodes[i]];
    const auto [left, right] = set_node_split_from_candidate(builder, level.nodes[i], test, value);
    for (const auto& [child, lo, hi] :
         {std::tuple{left, start, mid}, std::tuple{right, mid, end}}) {
      if (empty) {
        builder.values[child] = 0.0;
        builder.node_h_sum[child] = 0.0;
        builder.node_count[child] = 0;
      } else {
        double g = 0.0, h = 0.0;
        for (uint64_t r = lo; r < hi; ++r) {
          g += frame.grad[copy[r]];
          h += frame.hess[copy[r]];
        }
        write_node_value(builder, child, level_leaf_value(frame.lv, g, h, hi - lo), h, hi - lo);
      }
      level.next_ranges.emplace_back(lo, hi);
      level.next_nodes.push_back(child);
    }
  }
  std::swap(level.ranges, level.next_ranges);
  std::swap(level.nodes, level.next_nodes);
}

}  // namespace

void grow_tree_oblivious(DecisionTree& out, const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const GrowParams& params) {
  ObliviousGrowth growth(data, grad, hess, rows, params);
  ObliviousLevel& lv = growth.frame.lv;
  const std::size_t n_features = growth.frame.features.size();
  // A split level doubles the nodes, empty ones included; no level may leave more leaves than
  // the tree has rows (at least one), which bounds the tree by its rows whatever max_depth is.
  const uint64_t leaf_bound = std::max<uint64_t>(rows.size(), 1);
  for (uint64_t level = 0; level < params.max_depth; ++level) {
    const uint64_t level_rows =
        sum_oblivious_level(growth.frame, growth.level, growth.sums, growth.builder);
    if (2 * static_cast<uint64_t>(growth.level.ranges.size()) > leaf_bound) break;
    lv.ranges = growth.level.ranges;
    lv.node_g = growth.sums.node_g;
    lv.node_h = growth.sums.node_h;
    lv.node_q = growth.sums.node_q;
    lv.node_c = growth.sums.node_c;
    lv.level = level;
    lv.parallel = n_features >= 4 && (n_features * level_rows) / 32 > 3124;

    const LevelSplit best = score_oblivious_level(lv, grad);
    if (!(best.gain > 0.0)) break;
    if (level_rows >= 16 && data.signal_gate > 0.0 &&
        oblivious_null_test_rejects(growth.frame, growth.level, growth.null_test, level,
                                    best.gain)) {
      break;
    }
    split_oblivious_level(growth.frame, level_split_candidate(best), growth.level, growth.builder);
  }
  out = finish_tree(growth.builder);
}

}  // namespace orvane
