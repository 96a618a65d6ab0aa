#include "grow/leaves/leaf_refit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

// Below this many rows the refit shrinks harder: lambda counts 10 / n times.
constexpr double kFewRowsCount = 10.0;
// The median-based estimators need this many positive-hessian rows.
constexpr std::size_t kMinRowsForMedian = 8;
// Deviation scale of a normal distribution per unit of median absolute deviation.
constexpr double kMadToSigma = 1.4826;
// The trimmed mean trims only leaves with at least this many rows.
constexpr std::size_t kMinRowsForTrim = 10;

// D(H, k): the leaf denominator.
double leaf_denominator(double h, double k, double lambda) {
  return h + lambda * std::max(kFewRowsCount / k, 1.0);
}

double soft_threshold(double x, double alpha) {
  if (!(alpha > 0.0)) return x;
  if (x > alpha) return x - alpha;
  if (x < -alpha) return x + alpha;
  return 0.0;
}

// The new value blended with the old one: weight count w against prior count b.
double blend(double fresh, double old, double w, double b) {
  if (!(b > 0.0)) return fresh;
  const double share = w / (b + w);
  return share * fresh + (1.0 - share) * old;
}

// The leaf of each listed row, in list order.
class RowRouter {
 public:
  RowRouter(const DecisionTree& tree, const BinnedData& binned,
            std::span<const uint32_t> leaf_of_row)
      : tree_(tree), binned_(binned), known_(leaf_of_row) {
    ORVANE_CHECK(known_.empty() || known_.size() == binned.n_rows,
                 "leaf map does not hold one entry per training row");
  }

  std::size_t leaf(uint32_t row) const {
    ORVANE_CHECK(row < binned_.n_rows, "leaf refit row beyond the training rows");
    const std::size_t n = known_.empty() ? find_leaf_binned(tree_, binned_, row) : known_[row];
    ORVANE_CHECK(n < tree_.n_nodes(), "row routed to a node outside the tree");
    return n;
  }

 private:
  const DecisionTree& tree_;
  const BinnedData& binned_;
  std::span<const uint32_t> known_;
};

void check_inputs(const DecisionTree& tree, std::span<const double> g, std::span<const double> h,
                  const BinnedData& binned) {
  ORVANE_CHECK(g.size() >= binned.n_rows && h.size() >= binned.n_rows,
               "leaf refit needs a gradient and a hessian per training row");
  ORVANE_CHECK(tree.split_features.size() == tree.n_nodes() &&
                   tree.node_h_sum.size() == tree.n_nodes() &&
                   tree.node_count.size() == tree.n_nodes(),
               "leaf refit on a tree whose node arrays differ in length");
}

// The (g, h) pairs of the listed rows grouped by leaf, list order kept within each leaf.
struct LeafPairs {
  std::vector<std::size_t> start;  // per node, plus one: the node's range in `pairs`
  std::vector<std::pair<double, double>> pairs;

  std::span<const std::pair<double, double>> of(std::size_t node) const {
    return std::span<const std::pair<double, double>>(pairs).subspan(start[node],
                                                                     start[node + 1] - start[node]);
  }
};

LeafPairs group_pairs(const DecisionTree& tree, const RowRouter& router, std::span<const double> g,
                      std::span<const double> h, std::span<const uint32_t> rows) {
  const std::size_t n_nodes = tree.n_nodes();
  std::vector<uint32_t> leaf_of(rows.size());
  LeafPairs out;
  out.start.assign(n_nodes + 1, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    leaf_of[i] = static_cast<uint32_t>(router.leaf(rows[i]));
    ++out.start[leaf_of[i] + 1];
  }
  for (std::size_t n = 0; n < n_nodes; ++n) out.start[n + 1] += out.start[n];
  std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
  out.pairs.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.pairs[next[leaf_of[i]]++] = {g[rows[i]], h[rows[i]]};
  }
  return out;
}

// r = -g / max(h, 1e-12) for every pair with h > 0, with its hessian; also their count, G and H.
struct PositivePairs {
  std::vector<std::pair<double, double>> steps;  // (r, h), sorted by r
  double g_sum = 0.0;
  double h_sum = 0.0;
};

PositivePairs positive_steps(std::span<const std::pair<double, double>> pairs) {
  PositivePairs p;
  for (const auto& [g, h] : pairs) {
    if (!(h > 0.0)) continue;
    p.steps.emplace_back(-g / std::max(h, 1e-12), h);
    p.g_sum += g;
    p.h_sum += h;
  }
  sort_by_key_nan_last(p.steps);
  return p;
}

// The weighted median m of sorted steps and the robust scale s = max(1.4826 MAD, 1e-6).
std::pair<double, double> median_and_scale(std::span<const std::pair<double, double>> sorted) {
  const double m = weighted_median_of_sorted(sorted);
  std::vector<std::pair<double, double>> deviations;
  deviations.reserve(sorted.size());
  for (const auto& [r, h] : sorted) deviations.emplace_back(std::abs(r - m), h);
  sort_by_key_nan_last(deviations);
  const double mad = weighted_median_of_sorted(deviations);
  return {m, std::max(kMadToSigma * mad, 1e-6)};
}

// One leaf's estimate: the new value before the blend, its hessian sum and its blend count.
struct LeafEstimate {
  double value = 0.0;
  double h_sum = 0.0;
  double weight = 0.0;
};

std::optional<LeafEstimate> mad_clip_estimate(std::span<const std::pair<double, double>> pairs,
                                              double lambda, double c) {
  const PositivePairs p = positive_steps(pairs);
  const double n = static_cast<double>(p.steps.size());
  if (p.steps.empty() || !(p.h_sum > 0.0)) return std::nullopt;
  double numerator = -p.g_sum;
  if (p.steps.size() >= kMinRowsForMedian) {
    const auto [m, s] = median_and_scale(p.steps);
    // A NaN band clips nothing: the comparisons with it are false.
    numerator = 0.0;
    for (const auto& [r, h] : p.steps) numerator += h * clamp_keep_nan(r, m - c * s, m + c * s);
  }
  return LeafEstimate{numerator / leaf_denominator(p.h_sum, n, lambda), p.h_sum, n};
}

std::optional<LeafEstimate> median_blend_estimate(std::span<const std::pair<double, double>> pairs,
                                                  double lambda, double beta) {
  double g_sum = 0.0, h_sum = 0.0;
  std::vector<std::pair<double, double>> steps;
  steps.reserve(pairs.size());
  for (const auto& [g, h] : pairs) {
    g_sum += g;
    h_sum += h;
    steps.emplace_back(-g / std::max(h, 1e-12), h);
  }
  if (!(h_sum > 0.0)) return std::nullopt;
  sort_by_key_nan_last(steps);
  const double half = h_sum / 2.0;
  double m = steps.front().first;
  double running = 0.0;
  for (const auto& [r, h] : steps) {
    running += h;
    if (running < half || running - h < half) m = r;
  }
  const double n = static_cast<double>(pairs.size());
  const double d = leaf_denominator(h_sum, n, lambda);
  const double b = std::min(beta, 1.0);
  return LeafEstimate{b * (h_sum * m / d) - (1.0 - b) * (g_sum / d), h_sum, n};
}

std::optional<LeafEstimate> adaptive_blend_estimate(
    std::span<const std::pair<double, double>> pairs, double lambda, double kappa) {
  const PositivePairs p = positive_steps(pairs);
  const double n = static_cast<double>(p.steps.size());
  if (p.steps.empty() || !(p.h_sum > 0.0)) return std::nullopt;
  const double mu = -p.g_sum / std::max(p.h_sum, 1e-12);
  double step = mu;
  if (p.steps.size() >= kMinRowsForMedian) {
    const auto [m, s] = median_and_scale(p.steps);
    const double z = std::abs(mu - m) / s;
    const double w = z * z / (kappa * kappa + z * z);
    step = w * m + (1.0 - w) * mu;
  }
  return LeafEstimate{p.h_sum * step / leaf_denominator(p.h_sum, n, lambda), p.h_sum, n};
}

std::optional<LeafEstimate> trimmed_mean_estimate(std::span<const std::pair<double, double>> pairs,
                                                  double lambda, double trim) {
  const std::size_t n = pairs.size();
  std::size_t k = n;
  std::vector<std::pair<double, double>> kept(pairs.begin(), pairs.end());
  if (n >= kMinRowsForTrim) {
    std::vector<std::pair<double, double>> by_size;
    by_size.reserve(n);
    // Keyed by |g|, carrying the pair's index.
    for (std::size_t i = 0; i < n; ++i) {
      by_size.emplace_back(std::abs(pairs[i].first), static_cast<double>(i));
    }
    sort_by_key_nan_last(by_size);
    const double wanted = std::round((1.0 - trim) * static_cast<double>(n));
    k = wanted >= static_cast<double>(n) ? n : wanted >= 1.0 ? static_cast<std::size_t>(wanted) : 1;
    kept.clear();
    for (std::size_t i = 0; i < k; ++i) {
      kept.push_back(pairs[static_cast<std::size_t>(by_size[i].second)]);
    }
  }
  double g_sum = 0.0, h_sum = 0.0;
  for (const auto& [g, h] : kept) {
    g_sum += g;
    h_sum += h;
  }
  if (!(h_sum > 0.0)) return std::nullopt;
  const double kd = static_cast<double>(k);
  return LeafEstimate{-g_sum / leaf_denominator(h_sum, kd, lambda), h_sum, kd};
}

// The robust value as a damped Newton step. The estimators take a robust location of the
// per-row steps -g / h. Where every row carries the same hessian (squared error) those steps are
// the residuals and their median or trimmed mean estimates what the leaf's Newton step does,
// with less pull from outliers. Where the hessians differ (logistic, Poisson, ranking) a row's
// step is its own Newton step: the median of a leaf's steps is the step of its majority class
// (for binary labels always -1 / (1 - p) or 1 / p), whatever the leaf's mix, and a fit made of
// such leaves drifts without end. Kept between 0 and the leaf's Newton step N = -G / D(H, n),
// the robust value may still damp an outlier-driven step but settles where N does, at N = 0; a
// robust value that points the other way from N (or is 0 while N is not) estimates something
// else, and the leaf takes N. Residual steps skip this: there a robust value on the other side
// of 0 from N is what the estimators are for (a few outliers pulling the mean across it).
double damped_newton_value(double robust, std::span<const std::pair<double, double>> pairs,
                           double lambda) {
  double g_sum = 0.0, h_sum = 0.0;
  for (const auto& [g, h] : pairs) {
    g_sum += g;
    h_sum += h;
  }
  if (!(h_sum > 0.0)) return robust;
  const double newton = -g_sum / leaf_denominator(h_sum, static_cast<double>(pairs.size()), lambda);
  if (std::isnan(robust)) return robust;
  if (!(robust * newton > 0.0)) return newton;
  return newton > 0.0 ? std::min(robust, newton) : std::max(robust, newton);
}

// The Newton refit of every leaf from its rows' sums: a leaf with a positive hessian sum takes
// the sums, its count and -S(G) / D(H, n), blended with its old value by prior_count.
void set_refit_values(DecisionTree& tree, std::span<const double> gs, std::span<const double> hs,
                      std::span<const uint32_t> counts, double lambda, double prior_count,
                      double l1) {
  for (std::size_t node = 0; node < tree.n_nodes(); ++node) {
    if (!tree.is_leaf(node) || !(hs[node] > 0.0)) continue;
    const double n = static_cast<double>(counts[node]);
    tree.node_h_sum[node] = hs[node];
    tree.node_count[node] = counts[node];
    const double fresh = -soft_threshold(gs[node], l1) / leaf_denominator(hs[node], n, lambda);
    tree.values[node] = blend(fresh, tree.values[node], n, prior_count);
  }
}

// Each node's gradient sum, hessian sum and count of rows, one entry a node.
struct NodeSums {
  std::vector<double> g;
  std::vector<double> h;
  std::vector<uint32_t> count;
};

// The order in which grouped_leaf_sums takes the nodes: leaves by the row counts the tree
// records (the largest first), inner nodes (which get no rows) last. Only the schedule depends
// on it, never a sum.
std::vector<uint32_t> largest_leaves_first(const DecisionTree& tree) {
  const std::size_t n_nodes = tree.n_nodes();
  std::vector<uint32_t> order(n_nodes);
  for (std::size_t node = 0; node < n_nodes; ++node) order[node] = static_cast<uint32_t>(node);
  auto expected_rows = [&](uint32_t node) -> uint64_t {
    return tree.is_leaf(node) ? uint64_t{tree.node_count[node]} + 1 : 0;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return expected_rows(a) > expected_rows(b); });
  return order;
}

// Rows from which refit_leaves_of_all_rows groups its rows by leaf on the pool, and the rows of
// one chunk of that grouping. Below, one pass on the calling thread costs less than waking the
// pool; above, that pass is bound by its chains of additions, one per row.
constexpr std::size_t kGroupedRefitRows = std::size_t{1} << 16;
constexpr std::size_t kGroupedRefitChunkRows = std::size_t{1} << 14;

// Whether the leaf sums of n rows over a tree of n_nodes nodes are grouped on the pool
// (grouped_leaf_sums) rather than added in one pass.
bool grouped_on_pool(std::size_t n, std::size_t n_nodes) {
  return n >= kGroupedRefitRows && n_nodes > 0 && current_thread_count() > 1;
}

// Room for n grouped entries of this kind in the working memory.
template <class Entry>
Entry* grouped_entries(LeafSumScratch& scratch, std::size_t n) {
  if constexpr (std::is_same_v<Entry, uint32_t>) {
    if (scratch.grouped_codes.size() < n) scratch.grouped_codes.resize(n);
    return scratch.grouped_codes.data();
  } else {
    static_assert(std::is_same_v<Entry, std::pair<double, double>>);
    if (scratch.grouped.size() < n) scratch.grouped.resize(n);
    return scratch.grouped.data();
  }
}

// The sums of refit_leaves_of_all_rows, grouped: each chunk of rows counts its rows per node and
// moves an entry of each row (entry(i)) into its own stretch of `grouped`, node by node in row
// order; each node adds its groups chunk after chunk (add_group(entries, count, g, h) adds the
// rows' scaled gradients and hessians, one row after another). Every node's sums are thus the
// same chain of additions from zero in row order as the one pass takes (the scaled gradient is
// the same product), whatever the thread count. One parallel region runs a task per chunk, then
// a task per node (in `order`, the largest expected first; only the schedule depends on it), and
// a node's task adds each chunk's group as soon as that chunk is grouped: the largest node's
// chain of additions, which no thread can shorten, runs while later chunks are still being
// grouped, instead of after them all. Chunk tasks come first in the region, so every chunk is
// taken before any thread waits for one. Returns false, leaving gs and hs as zeros, when a row
// names a node outside the tree.
template <class LeafOf, class MakeEntry, class AddGroup>
bool grouped_leaf_sums(const LeafOf& leaf_of, const MakeEntry& entry, const AddGroup& add_group,
                       std::size_t n, std::span<const uint32_t> order, LeafSumScratch& scratch,
                       NodeSums& out) {
  const std::size_t n_nodes = out.g.size();
  auto* grouped = grouped_entries<decltype(entry(0))>(scratch, n);
  ORVANE_CHECK(order.size() == n_nodes, "leaf refit: a place in the schedule for every node");
  const std::size_t n_chunks = (n - 1) / kGroupedRefitChunkRows + 1;
  std::vector<uint32_t>& chunk_counts = scratch.chunk_counts;
  chunk_counts.assign(n_chunks * n_nodes, 0);
  std::vector<std::size_t>& chunk_starts = scratch.chunk_starts;
  chunk_starts.resize(n_chunks * n_nodes);
  // Whether chunk c's rows all name nodes of the tree; its groups are formed when they do.
  auto group_chunk = [&](std::size_t c) {
    const std::size_t begin = c * kGroupedRefitChunkRows;
    const std::size_t end = std::min(begin + kGroupedRefitChunkRows, n);
    uint32_t* cc = chunk_counts.data() + c * n_nodes;
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t leaf = leaf_of(i);
      if (leaf >= n_nodes) return false;
      ++cc[leaf];
    }
    std::size_t* starts = chunk_starts.data() + c * n_nodes;
    std::size_t at = begin;
    for (std::size_t node = 0; node < n_nodes; ++node) {
      starts[node] = at;
      at += cc[node];
    }
    std::vector<std::size_t> next(starts, starts + n_nodes);
    for (std::size_t i = begin; i < end; ++i) grouped[next[leaf_of(i)]++] = entry(i);
    return true;
  };
  // A node's sums: its group in each chunk, chunk after chunk, once that chunk is grouped.
  auto add_node = [&](std::size_t task, const auto& chunk_ready) {
    const std::size_t node = order[task];
    double gsum = 0.0;
    double hsum = 0.0;
    uint32_t count = 0;
    for (std::size_t c = 0; c < n_chunks; ++c) {
      if (!chunk_ready(c)) return;
      const uint32_t rows_here = chunk_counts[c * n_nodes + node];
      add_group(grouped + chunk_starts[c * n_nodes + node], rows_here, gsum, hsum);
      count += rows_here;
    }
    out.g[node] = gsum;
    out.h[node] = hsum;
    out.count[node] = count;
  };
  if (!parallel_make_then_take(n_chunks, n_nodes, group_chunk, add_node)) {
    std::fill(out.g.begin(), out.g.end(), 0.0);
    std::fill(out.h.begin(), out.h.end(), 0.0);
    std::fill(out.count.begin(), out.count.end(), 0u);
    return false;
  }
  return true;
}

// A node's two sums side by side, added in one instruction: each lane adds as its own sum would.
using SumPair = double __attribute__((vector_size(16)));

// The sums of refit_leaves_of_all_rows in one pass on the calling thread, row i's scaled
// gradient and hessian from row_values(i).
template <class LeafOf, class RowValues>
void leaf_sums_in_one_pass(const LeafOf& leaf_of, const RowValues& row_values, std::size_t n,
                           NodeSums& out) {
  const std::size_t n_nodes = out.g.size();
  std::vector<uint32_t>& counts = out.count;
  std::vector<SumPair> sums(n_nodes, SumPair{0.0, 0.0});
  ORVANE_CHECK(n == 0 || n_nodes > 0, "row routed to a node outside the tree");
  bool inside = true;
  // The sums of the node of the rows just before stay in a register while rows of that node
  // follow one another: a run of one node then waits on additions alone, not on memory.
  std::size_t current = 0;
  SumPair run = n_nodes > 0 ? sums[0] : SumPair{0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t leaf = leaf_of(i);
    inside = inside && leaf < n_nodes;
    const std::size_t at = leaf < n_nodes ? leaf : 0;
    if (at != current) {
      sums[current] = run;
      run = sums[at];
      current = at;
    }
    double values[2];
    row_values(i, values);
    run += SumPair{values[0], values[1]};
    ++counts[at];
  }
  if (n_nodes > 0) sums[current] = run;
  ORVANE_CHECK(inside, "row routed to a node outside the tree");
  for (std::size_t node = 0; node < n_nodes; ++node) {
    out.g[node] = sums[node][0];
    out.h[node] = sums[node][1];
  }
}

// The leaf sums of refit_leaves_of_all_rows, row i's scaled gradient and hessian from
// row_values(i): grouped on the pool from kGroupedRefitRows rows, else in one pass.
// Row i's leaf is leaf_of(i), for the n rows. On the pool each row's two values are grouped.
template <class LeafOf, class RowValues>
void all_row_leaf_sums(const AllRowGradients& rows, std::size_t n, const LeafOf& leaf_of,
                       const RowValues& row_values, const DecisionTree& tree, NodeSums& out) {
  if (grouped_on_pool(n, out.g.size())) {
    LeafSumScratch own;
    LeafSumScratch& scratch = rows.scratch != nullptr ? *rows.scratch : own;
    const std::vector<uint32_t> order = largest_leaves_first(tree);
    auto entry = [&row_values](std::size_t i) {
      std::pair<double, double> v;
      double values[2];
      row_values(i, values);
      v.first = values[0];
      v.second = values[1];
      return v;
    };
    auto add_group = [](const std::pair<double, double>* group, uint32_t count, double& g,
                        double& h) {
      for (uint32_t k = 0; k < count; ++k) {
        g += group[k].first;
        h += group[k].second;
      }
    };
    const bool inside = grouped_leaf_sums(leaf_of, entry, add_group, n, order, scratch, out);
    ORVANE_CHECK(inside, "row routed to a node outside the tree");
    return;
  }
  leaf_sums_in_one_pass(leaf_of, row_values, n, out);
}

// The same grouped sums for rows that read their values from a table by code (values[2 c] and
// values[2 c + 1] for code c): each row's code is grouped instead of its two values, a quarter
// of the bytes to write and read back, and each group's rows read their values from the table
// as they are added (the table is small beside the rows; the entries of a row a few ahead are
// fetched early). The same values in the same order as the grouped values.
template <class LeafOf>
void coded_grouped_leaf_sums(const AllRowGradients& rows, std::size_t n, const LeafOf& leaf_of,
                             const DecisionTree& tree, NodeSums& out) {
  LeafSumScratch own;
  LeafSumScratch& scratch = rows.scratch != nullptr ? *rows.scratch : own;
  const std::vector<uint32_t> order = largest_leaves_first(tree);
  const uint32_t* code = rows.row_code.data();
  const double* values = rows.code_values.data();
  auto entry = [code](std::size_t i) { return code[i]; };
  auto add_group = [values](const uint32_t* group, uint32_t count, double& g, double& h) {
    constexpr uint32_t kAhead = 16;
    for (uint32_t k = 0; k < count; ++k) {
      if (k + kAhead < count) __builtin_prefetch(values + 2 * std::size_t{group[k + kAhead]});
      const double* v = values + 2 * std::size_t{group[k]};
      g += v[0];
      h += v[1];
    }
  };
  const bool inside = grouped_leaf_sums(leaf_of, entry, add_group, n, order, scratch, out);
  ORVANE_CHECK(inside, "row routed to a node outside the tree");
}

// The leaf sums of the rows 0 .. n-1 that read their leaf and values by code, in one pass on the
// calling thread: each leaf's sums in row order as leaf_sums_in_one_pass adds them, its count
// from code_rows. The codes are checked in the pass (a code beyond the table, or a leaf beyond
// the tree, stops the refit), not in a pass of their own.
void coded_leaf_sums_in_one_pass(const AllRowGradients& rows, std::size_t n_codes, NodeSums& out) {
  const std::size_t n_nodes = out.g.size();
  const std::size_t n = rows.row_code.size();
  if (n == 0) return;
  ORVANE_CHECK(n_nodes > 0 && n_codes > 0 && rows.code_rows.size() >= n_codes,
               "leaf refit by codes: a tree without nodes, or codes without their row counts");
  const uint32_t* code = rows.row_code.data();
  const double* values = rows.code_values.data();
  const uint8_t* code_leaf = rows.code_leaf.data();
  std::vector<SumPair> sums(n_nodes, SumPair{0.0, 0.0});
  SumPair* node_sums = sums.data();
  // Each row adds to its leaf's sums in memory: rows of a tree's many leaves seldom follow rows
  // of their own, and a register kept for the last leaf costs a branch that waits on two loads.
  // The checks gather without branches: the loop keeps its one branch, the loop's own, and its
  // speed does not hang on where the other branches happen to fall in the code.
  uint32_t inside = 1;
  auto add_row = [&](std::size_t i) {
    const std::size_t c = code[i] < n_codes ? code[i] : 0;
    const std::size_t leaf = code_leaf[c];
    inside &= static_cast<uint32_t>(code[i] < n_codes) & static_cast<uint32_t>(leaf < n_nodes);
    const std::size_t at = leaf < n_nodes ? leaf : 0;
    node_sums[at] += SumPair{values[2 * c], values[2 * c + 1]};
  };
  // A row's values lie anywhere in the table: those of a row a few ahead are fetched now.
  constexpr std::size_t kAhead = 16;
  const std::size_t fetched = n > kAhead ? n - kAhead : 0;
  for (std::size_t i = 0; i < fetched; ++i) {
    const std::size_t ahead = code[i + kAhead];
    __builtin_prefetch(values + 2 * (ahead < n_codes ? ahead : 0));
    add_row(i);
  }
  for (std::size_t i = fetched; i < n; ++i) add_row(i);
  ORVANE_CHECK(inside != 0,
               "leaf refit: a row's code beyond the values or its leaf beyond the tree");
  for (std::size_t c = 0; c < n_codes; ++c) {
    if (code_leaf[c] < n_nodes) out.count[code_leaf[c]] += rows.code_rows[c];
  }
  for (std::size_t node = 0; node < n_nodes; ++node) {
    out.g[node] = sums[node][0];
    out.h[node] = sums[node][1];
  }
}

}  // namespace

void refit_leaves_of_all_rows(DecisionTree& tree, const AllRowGradients& rows, double lambda,
                              double prior_count, double l1) {
  const bool coded = !rows.row_code.empty();
  const bool leaf_by_code = coded && !rows.code_leaf.empty();
  const std::size_t n = leaf_by_code ? rows.row_code.size() : rows.leaf_of.size();
  const std::size_t n_nodes = tree.n_nodes();
  ORVANE_CHECK(coded ? rows.row_code.size() >= n : rows.grad.size() >= n && rows.hess.size() >= n,
               "leaf refit needs a gradient and a hessian per training row");
  ORVANE_CHECK(tree.split_features.size() == n_nodes && tree.node_h_sum.size() == n_nodes &&
                   tree.node_count.size() == n_nodes,
               "leaf refit on a tree whose node arrays differ in length");
  NodeSums sums{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
                std::vector<uint32_t>(n_nodes, 0)};
  const uint32_t* leaf_of = rows.leaf_of.data();
  auto listed_leaf = [leaf_of](std::size_t i) { return leaf_of[i]; };
  if (coded) {
    const uint32_t* code = rows.row_code.data();
    const double* values = rows.code_values.data();
    const std::size_t n_codes = leaf_by_code
                                    ? std::min(rows.code_values.size() / 2, rows.code_leaf.size())
                                    : rows.code_values.size() / 2;
    // A row's values lie anywhere in the table: those of a row a few ahead are fetched now.
    constexpr std::size_t kAhead = 16;
    auto coded_values = [code, values, n](std::size_t i, double* to) {
      if (i + kAhead < n) __builtin_prefetch(values + 2 * std::size_t{code[i + kAhead]});
      const double* v = values + 2 * std::size_t{code[i]};
      to[0] = v[0];
      to[1] = v[1];
    };
    const uint8_t* code_leaf = rows.code_leaf.data();
    if (leaf_by_code && (n < kGroupedRefitRows || current_thread_count() <= 1)) {
      coded_leaf_sums_in_one_pass(rows, n_codes, sums);
    } else if (leaf_by_code && grouped_on_pool(n, n_nodes)) {
      // A code beyond the values names no node of the tree, and the grouping stops the refit
      // at its row: the codes are checked as they are grouped, not in a pass of their own.
      const auto outside = static_cast<uint32_t>(n_nodes);
      auto checked_leaf = [code, code_leaf, n_codes, outside](std::size_t i) {
        return code[i] < n_codes ? uint32_t{code_leaf[code[i]]} : outside;
      };
      coded_grouped_leaf_sums(rows, n, checked_leaf, tree, sums);
    } else {
      ORVANE_CHECK(std::all_of(code, code + n, [&](uint32_t c) { return c < n_codes; }),
                   "leaf refit: a row's code beyond the values");
      auto leaf_of_code = [code, code_leaf](std::size_t i) { return uint32_t{code_leaf[code[i]]}; };
      const bool grouped = grouped_on_pool(n, n_nodes);
      if (leaf_by_code) {
        all_row_leaf_sums(rows, n, leaf_of_code, coded_values, tree, sums);
      } else if (grouped) {
        coded_grouped_leaf_sums(rows, n, listed_leaf, tree, sums);
      } else {
        all_row_leaf_sums(rows, n, listed_leaf, coded_values, tree, sums);
      }
    }
  } else {
    const double* g = rows.grad.data();
    const double* h = rows.hess.data();
    const double scale = rows.grad_scale;
    auto own_values = [g, h, scale](std::size_t i, double* to) {
      to[0] = g[i] * scale;
      to[1] = h[i];
    };
    all_row_leaf_sums(rows, n, listed_leaf, own_values, tree, sums);
  }
  set_refit_values(tree, sums.g, sums.h, sums.count, lambda, prior_count, l1);
}

bool robust_leaf_options_set(const RobustLeafSettings& s) {
  return s.trim_pct > 0.0 || s.median || s.median_blend > 0.0 || s.mad_clip > 0.0 ||
         !(s.adaptive_kappa == 0.0);
}

double weighted_median_of_sorted(std::span<const std::pair<double, double>> entries) {
  if (entries.empty()) return std::numeric_limits<double>::quiet_NaN();
  double total = 0.0;
  for (const auto& e : entries) total += e.second;
  const double half = total / 2.0;
  double running = 0.0;
  for (const auto& [key, weight] : entries) {
    running += weight;
    if (running >= half) return key;
  }
  return entries.back().first;
}

void sort_by_key_nan_last(std::vector<std::pair<double, double>>& entries) {
  // NaN keys are equivalent to each other and greater than every number: a strict weak order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.first)) return false;
    if (std::isnan(b.first)) return true;
    return a.first < b.first;
  });
}

void refit_leaves_blended(DecisionTree& tree, const BinnedData& binned, const RowGradients& listed,
                          double lambda, double prior_count, double l1,
                          std::span<const uint32_t> leaf_of_row) {
  const auto [g, h, rows] = listed;
  check_inputs(tree, g, h, binned);
  const RowRouter router(tree, binned, leaf_of_row);
  const std::size_t n_nodes = tree.n_nodes();
  std::vector<double> gs(n_nodes, 0.0), hs(n_nodes, 0.0);
  std::vector<uint32_t> counts(n_nodes, 0);
  for (const uint32_t row : rows) {
    const std::size_t leaf = router.leaf(row);
    gs[leaf] += g[row];
    hs[leaf] += h[row];
    ++counts[leaf];
  }
  set_refit_values(tree, gs, hs, counts, lambda, prior_count, l1);
}

void refit_leaves_robust(DecisionTree& tree, const BinnedData& binned, const RowGradients& listed,
                         double lambda, const RobustLeafSettings& s,
                         std::span<const uint32_t> leaf_of_row) {
  const auto [g, h, rows] = listed;
  const double beta = s.median ? 1.0 : s.median_blend;
  enum class Estimator { kMadClip, kMedianBlend, kAdaptive, kTrimmed };
  Estimator kind;
  if (s.mad_clip > 0.0) {
    kind = Estimator::kMadClip;
  } else if (beta > 0.0) {
    kind = Estimator::kMedianBlend;
  } else if (s.adaptive_kappa > 0.0) {
    kind = Estimator::kAdaptive;
  } else if (s.adaptive_kappa == 0.0 && s.trim_pct > 0.0) {
    kind = Estimator::kTrimmed;
  } else {
    refit_leaves_blended(tree, binned, listed, lambda, s.tau, 0.0, leaf_of_row);
    return;
  }
  check_inputs(tree, g, h, binned);
  const RowRouter router(tree, binned, leaf_of_row);
  const LeafPairs grouped = group_pairs(tree, router, g, h, rows);
  for (std::size_t node = 0; node < tree.n_nodes(); ++node) {
    const std::span<const std::pair<double, double>> pairs = grouped.of(node);
    if (!tree.is_leaf(node) || pairs.empty()) continue;
    std::optional<LeafEstimate> e;
    switch (kind) {
      case Estimator::kMadClip:
        e = mad_clip_estimate(pairs, lambda, s.mad_clip);
        break;
      case Estimator::kMedianBlend:
        e = median_blend_estimate(pairs, lambda, beta);
        break;
      case Estimator::kAdaptive:
        e = adaptive_blend_estimate(pairs, lambda, s.adaptive_kappa);
        break;
      case Estimator::kTrimmed:
        e = trimmed_mean_estimate(pairs, lambda, s.trim_pct);
        break;
    }
    if (!e) continue;
    if (!s.residual_steps) e->value = damped_newton_value(e->value, pairs, lambda);
    tree.node_h_sum[node] = e->h_sum;
    tree.node_count[node] = static_cast<uint32_t>(pairs.size());
    tree.values[node] = blend(e->value, tree.values[node], e->weight, s.tau);
  }
}

void leaf_residual_stats(DecisionTree& tree, const BinnedData& binned,
                         std::span<const double> values, std::span<const uint32_t> rows,
                         double power, std::span<const uint32_t> leaf_of_row) {
  if (!(power > 0.0)) return;
  ORVANE_CHECK(values.size() >= binned.n_rows, "leaf statistics need a value per training row");
  const RowRouter router(tree, binned, leaf_of_row);
  const std::size_t n_nodes = tree.n_nodes();
  std::vector<double> s(n_nodes, 0.0), q(n_nodes, 0.0), n(n_nodes, 0.0);
  for (const uint32_t row : rows) {
    const std::size_t leaf = router.leaf(row);
    const double v = values[row];
    s[leaf] += v;
    q[leaf] += v * v;
    n[leaf] += 1.0;
  }
  for (std::size_t node = 0; node < n_nodes; ++node) {
    if (!tree.is_leaf(node) || !(n[node] >= 2.0)) continue;
    const double mean = s[node] / n[node];
    const double m2 = mean * mean;
    const double var = std::max(q[node] / n[node] - m2, 0.0) / n[node];
    const double total = m2 + var;
    const double f = total > 1e-30 ? std::min(m2 / total, 1.0) : 1.0;
    tree.values[node] *= std::pow(f, power);
  }
}

}  // namespace orvane
