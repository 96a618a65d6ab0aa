#include "grow/growers/oblivious_vector_grower.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "grow/node/node_steps.h"
#include "platform/numeric.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "split/vector/leaf_vector.h"
#include "split/vector/multi_output_pair_split.h"
#include "split/vector/multi_output_split.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

// Only a reservation: the builder grows past it when a tree needs more.
constexpr uint64_t kReservedNodes = 65536;
constexpr std::size_t kNullTestRows = 16;

// A node of the current level: its index in the tree and its rows in the row copy.
struct LevelNode {
  uint64_t node = 0;
  std::size_t start = 0, end = 0;
};

// The per-node sums of the level's nodes with rows (node-major), their parent scores, and the
// level totals, direction and coupled score. Reused from level to level.
struct LevelSums {
  std::vector<ClassLevelRange> ranges;
  std::vector<double> g, h, s, c, parent;
  std::vector<double> g_lev, h_lev, s_lev, c_lev, u_lev;
  double lev_score = 0.0;
  std::vector<double> solve_m, solve_v;

  void clear(std::size_t k, bool coupled) {
    ranges.clear();
    g.clear();
    h.clear();
    s.clear();
    c.clear();
    parent.clear();
    g_lev.assign(k, 0.0);
    h_lev.assign(k, 0.0);
    if (coupled) {
      s_lev.assign(k, 0.0);
      c_lev.assign(k * k, 0.0);
      solve_m.assign(k * k, 0.0);
      solve_v.assign(k, 0.0);
    }
  }

  ClassLevel view(const BinnedData& binned, uint64_t k, std::span<const double> hess,
                  std::span<const uint32_t> rows, std::span<const uint64_t> features) const {
    ClassLevel lv;
    lv.binned = &binned;
    lv.k = k;
    lv.hess = hess;
    lv.rows = rows;
    lv.ranges = ranges;
    lv.node_g = g;
    lv.node_h = h;
    lv.node_s = s;
    lv.node_c = c;
    lv.parent = parent;
    lv.g_lev = g_lev;
    lv.h_lev = h_lev;
    lv.u_lev = u_lev;
    lv.features = features;
    return lv;
  }
};

// The k output columns a vector-leaf tree sums: gradients and hessians output-major (n_rows
// values an output), probabilities row-major (k values a row).
struct ClassColumns {
  std::span<const double> grad, hess, prob;
  std::size_t k = 0;
  std::size_t n_rows = 0;
};

// Where sum_range adds its sums: k gradient and k hessian sums and, for coupled sums, k
// probability sums and k x k outer-product sums (null when not coupled).
struct ClassSumAreas {
  double* g = nullptr;
  double* h = nullptr;
  double* s = nullptr;
  double* c = nullptr;
};

// Adds the rows' gradient and hessian sums (coupled, that is with probability areas: probability
// sums and outer products) to the given per-output areas.
void sum_range(const ClassColumns& cols, std::span<const uint32_t> rows, const ClassSumAreas& to) {
  const std::span<const double> grad = cols.grad, hess = cols.hess;
  const std::size_t k = cols.k, n_rows = cols.n_rows;
  double* const g = to.g;
  double* const h = to.h;
  double* const s = to.s;
  double* const c = to.c;
  const bool coupled = s != nullptr;
  for (const uint32_t r : rows) {
    for (std::size_t j = 0; j < k; ++j) {
      g[j] += grad[j * n_rows + r];
      h[j] += hess[j * n_rows + r];
    }
    if (!coupled) continue;
    const double* p = cols.prob.data() + static_cast<std::size_t>(r) * k;
    for (std::size_t j = 0; j < k; ++j) {
      s[j] += p[j];
      for (std::size_t m = 0; m < k; ++m) c[j * k + m] += p[j] * p[m];
    }
  }
}

// The leaf statistics of a node: its hessian total, row count and value; a leaf until split.
void write_node(TreeBuilder& builder, uint64_t node, const double* g, const double* h,
                std::size_t k, std::size_t n, double lambda) {
  double h_total = 0.0;
  for (std::size_t j = 0; j < k; ++j) h_total += h[j];
  builder.node_h_sum[node] = h_total;
  builder.node_count[node] = static_cast<uint32_t>(n);
  builder.split_features[node] = kLeafNode;
  builder.values[node] = class_node_value(g[0], h[0], n, lambda);
}

}  // namespace

double class_level_candidate_total(const ClassLevel& level, const ClassLevelSettings& settings,
                                   const SplitCandidate& candidate, std::span<const double> grad,
                                   std::span<const double> prob) {
  const BinnedData& binned = *level.binned;
  const std::size_t k = static_cast<std::size_t>(level.k), k2 = k * k;
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  const double lambda = settings.lambda;
  const bool coupled = settings.coupled;
  std::vector<double> gl(k), hl(k), gr(k), hr(k), sl, cl, sr, cr, solve_m, solve_v;
  if (coupled) {
    for (auto* v : {&sl, &sr, &solve_v}) v->assign(k, 0.0);
    for (auto* v : {&cl, &cr, &solve_m}) v->assign(k2, 0.0);
  }
  std::vector<uint32_t> left;
  std::vector<uint8_t> goes_left(level.rows.size());
  // The candidate's rule resolved once; each node's rows routed in one pass.
  const CandidateRouter router = make_router(candidate, binned);
  double total = 0.0;
  for (std::size_t i = 0; i < level.ranges.size(); ++i) {
    const ClassLevelRange range = level.ranges[i];
    if (range.end == range.start) continue;
    left.clear();
    router.route(level.rows.data(), range.start, range.end, goes_left.data());
    for (std::size_t pos = range.start; pos < range.end; ++pos) {
      if (goes_left[pos] != 0) left.push_back(level.rows[pos]);
    }
    std::fill(gl.begin(), gl.end(), 0.0);
    std::fill(hl.begin(), hl.end(), 0.0);
    std::fill(sl.begin(), sl.end(), 0.0);
    std::fill(cl.begin(), cl.end(), 0.0);
    sum_range({grad, level.hess, prob, k, n_rows}, left,
              {gl.data(), hl.data(), coupled ? sl.data() : nullptr, coupled ? cl.data() : nullptr});
    const double* g_i = level.node_g.data() + i * k;
    const double* h_i = level.node_h.data() + i * k;
    double hl_total = 0.0, hr_total = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      gr[j] = g_i[j] - gl[j];
      hr[j] = h_i[j] - hl[j];
      hl_total += hl[j];
      hr_total += hr[j];
    }
    if (hl_total < settings.min_child_weight || hr_total < settings.min_child_weight) continue;
    double score = 0.0;
    if (coupled) {
      for (std::size_t j = 0; j < k; ++j) sr[j] = level.node_s[i * k + j] - sl[j];
      for (std::size_t j = 0; j < k2; ++j) cr[j] = level.node_c[i * k2 + j] - cl[j];
      score = cholesky_solve(gl, sl, cl, lambda, solve_m, solve_v) +
              cholesky_solve(gr, sr, cr, lambda, solve_m, solve_v);
    } else {
      for (std::size_t j = 0; j < k; ++j) {
        score += gl[j] * gl[j] / (lambda + hl[j]) + gr[j] * gr[j] / (lambda + hr[j]);
      }
    }
    double gain = 0.5 * (score - level.parent[i]) - settings.gamma;
    if (settings.gain_penalty > 0.0) {
      double v = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        v += 1.0 / (lambda + hl[j]) + 1.0 / (lambda + hr[j]) - 1.0 / (lambda + h_i[j]);
      }
      gain -= 0.5 * settings.gain_penalty * v;
    }
    total += gain;
  }
  return total;
}

bool pair_replaces_level_split(double level_gain, double pair_total, double gain_margin) {
  return std::isfinite(pair_total) && pair_total > floor_at(level_gain, 0.0) * gain_margin;
}

namespace {

// The settings of the tree's level searches.
ClassLevelSettings class_level_settings(const ClassTreeSettings& settings, bool coupled) {
  ClassLevelSettings search;
  search.lambda = settings.lambda;
  search.gamma = settings.gamma;
  search.min_child_weight = floor_min_child_weight(settings.min_child_weight);
  search.gain_penalty = settings.gain_penalty;
  search.random_splits = settings.random_splits;
  search.coupled = coupled;
  search.seed = settings.seed;
  return search;
}

// What every level of an oblivious vector-leaf tree reads: the call's inputs, the allowed
// features and the level search's settings (the driver sets the level's number).
struct ObliviousClassFrame {
  const BinnedData& binned;
  std::span<const double> grad, hess, prob;
  const ClassTreeSettings& settings;
  uint64_t k = 1;
  std::size_t kk = 1, k2 = 1;
  bool coupled = false;
  ClassColumns columns;  // the gradients and hessians (probabilities when coupled)
  std::vector<uint64_t> allowed;
  ClassLevelSettings search;
};

// The current level's nodes, each with its rows a contiguous range of `order`, and the buffers
// of the level's split.
struct ClassLevelRows {
  std::vector<uint32_t> order;
  std::vector<LevelNode> level, next;
  std::vector<double> gl, hl;      // a node's left sums while the level splits
  std::vector<uint8_t> goes_left;  // each position's side while the level splits
};

// One oblivious vector-leaf tree in growth.
struct ObliviousClassGrowth {
  ObliviousClassFrame frame;
  TreeBuilder builder;
  ClassLevelRows rows;
  LevelSums sums;
  ClassNullTestBuffers null_test;

  ObliviousClassGrowth(const ClassTreeData& data, const ClassTreeSettings& s,
                       std::span<const uint32_t> tree_rows, std::span<const uint8_t> feature_mask);
};

ObliviousClassGrowth::ObliviousClassGrowth(const ClassTreeData& data, const ClassTreeSettings& s,
                                           std::span<const uint32_t> tree_rows,
                                           std::span<const uint8_t> feature_mask)
    : frame{*data.binned,
            data.grad,
            data.hess,
            data.prob,
            s,
            data.k,
            static_cast<std::size_t>(data.k),
            static_cast<std::size_t>(data.k) * static_cast<std::size_t>(data.k),
            s.coupled_leaves && data.k > 2 &&
                data.prob.size() >= saturating_mul(data.binned->n_rows, data.k),
            {data.grad, data.hess, data.prob, static_cast<std::size_t>(data.k),
             static_cast<std::size_t>(data.binned->n_rows)},
            allowed_features(*data.binned, feature_mask),
            {}},
      rows{{tree_rows.begin(), tree_rows.end()}, {}, {}, std::vector<double>(frame.kk),
           std::vector<double>(frame.kk),        {}} {
  frame.search = class_level_settings(s, frame.coupled);
  rows.level = {{0, 0, rows.order.size()}};
  // 2^(depth + 1) nodes for a full tree, up to the reservation cap, which depth 15 reaches (so
  // the shift is never taken beyond that).
  const uint64_t depth = s.max_depth;
  builder = tree_builder_with_capacity(depth >= 15 ? kReservedNodes : (uint64_t{1} << (depth + 1)));
  push_leaf_node(builder);
}

// The level's node statistics, each node's stored value, and the level totals and direction.
// Only nodes with rows enter the search (an empty node adds nothing to any candidate's gain).
void sum_class_level(const ObliviousClassFrame& frame, const ClassLevelRows& lr, LevelSums& sums,
                     TreeBuilder& builder) {
  const double lambda = frame.settings.lambda;
  const std::size_t kk = frame.kk, k2 = frame.k2;
  const bool coupled = frame.coupled;
  sums.clear(kk, coupled);
  for (const LevelNode& ln : lr.level) {
    const std::size_t count = ln.end - ln.start;
    if (count == 0) {
      const double zero[1] = {0.0};
      write_node(builder, ln.node, zero, zero, 1, 0, lambda);
      continue;
    }
    const std::size_t i = sums.ranges.size();
    sums.ranges.push_back({ln.start, ln.end});
    sums.g.resize((i + 1) * kk, 0.0);
    sums.h.resize((i + 1) * kk, 0.0);
    if (coupled) {
      sums.s.resize((i + 1) * kk, 0.0);
      sums.c.resize((i + 1) * k2, 0.0);
    }
    double* g = sums.g.data() + i * kk;
    double* h = sums.h.data() + i * kk;
    double* s = coupled ? sums.s.data() + i * kk : nullptr;
    double* c = coupled ? sums.c.data() + i * k2 : nullptr;
    sum_range(frame.columns, std::span<const uint32_t>(lr.order.data() + ln.start, count),
              {g, h, s, c});
    write_node(builder, ln.node, g, h, kk, count, lambda);
    double parent = 0.0;
    if (coupled) {
      parent = cholesky_solve(std::span<const double>(g, kk), std::span<const double>(s, kk),
                              std::span<const double>(c, k2), lambda, sums.solve_m, sums.solve_v);
    } else {
      for (std::size_t j = 0; j < kk; ++j) parent += g[j] * g[j] / (h[j] + lambda);
    }
    sums.parent.push_back(parent);
    for (std::size_t j = 0; j < kk; ++j) {
      sums.g_lev[j] += g[j];
      sums.h_lev[j] += h[j];
    }
    if (coupled) {
      for (std::size_t j = 0; j < kk; ++j) sums.s_lev[j] += s[j];
      for (std::size_t j = 0; j < k2; ++j) sums.c_lev[j] += c[j];
    }
  }
  if (coupled) {
    sums.u_lev = coupled_leaf_vector(sums.g_lev, sums.s_lev, sums.c_lev, lambda);
    sums.lev_score =
        cholesky_solve(sums.g_lev, sums.s_lev, sums.c_lev, lambda, sums.solve_m, sums.solve_v);
  } else {
    sums.u_lev = diagonal_leaf_vector(sums.g_lev, sums.h_lev, lambda);
  }
}

// The categorical-pair split of the whole level, its gain the level total, when it replaces the
// level split of gain `level_gain`; otherwise a candidate without a finite gain.
SplitCandidate best_level_pair_split(const ObliviousClassFrame& frame,
                                     std::span<const uint32_t> order, const LevelSums& sums,
                                     const ClassLevel& view, uint64_t l, double level_gain) {
  const ClassTreeSettings& settings = frame.settings;
  const MultiOutputNode whole{&frame.binned,       frame.grad, frame.hess, frame.prob, frame.k,
                              frame.binned.n_rows, order,      sums.g_lev, sums.h_lev, {}};
  PairSearchNumbers numbers;
  numbers.lambda = settings.lambda;
  numbers.gamma = settings.gamma;
  numbers.min_child_weight = frame.search.min_child_weight;
  numbers.cat_smooth = 1.0;
  numbers.gain_penalty = settings.gain_penalty;
  numbers.coupled_parent_score = frame.coupled ? sums.lev_score : 0.0;
  numbers.best_gain = 0.0;
  SplitCandidate pair = find_best_multi_output_split_node(
      whole, frame.allowed, {sums.u_lev, frame.coupled, sums.s_lev, sums.c_lev, l}, settings.jit,
      numbers);
  if (!std::isfinite(pair.gain)) return pair;
  const double total =
      class_level_candidate_total(view, frame.search, pair, frame.grad, frame.prob);
  if (!pair_replaces_level_split(level_gain, total, settings.jit.gain_margin)) return {};
  pair.gain = total;
  return pair;
}

// The permutation null test of the level's best gain: the best level gain on the gradients (and
// probabilities) shuffled within each node. True when the gain falls below signal_gate times it.
bool level_null_test_rejects(const ObliviousClassFrame& frame, std::span<const uint32_t> order,
                             const LevelSums& sums, ClassNullTestBuffers& nt,
                             const ClassLevel& view, uint64_t l, double gain) {
  const std::size_t n = static_cast<std::size_t>(frame.binned.n_rows);
  Rng rng((l * 0x9E3779B97F4A7C15ULL) ^ (frame.settings.seed ^ 0x0B11710B5EED2026ULL));
  if (nt.null_grad.empty()) nt.null_grad.assign(frame.grad.begin(), frame.grad.end());
  if (frame.coupled && nt.null_prob.empty()) {
    nt.null_prob.assign(frame.prob.begin(), frame.prob.end());
  }
  for (const ClassLevelRange& r : sums.ranges) {
    if (r.end - r.start < 2) continue;
    nt.perm.assign(order.begin() + r.start, order.begin() + r.end);
    rng.shuffle(std::span<uint32_t>(nt.perm));
    for (std::size_t i = 0; i < nt.perm.size(); ++i) {
      const uint32_t to = order[r.start + i], from = nt.perm[i];
      for (std::size_t j = 0; j < frame.kk; ++j) {
        nt.null_grad[j * n + to] = frame.grad[j * n + from];
      }
      if (frame.coupled) {
        std::copy_n(frame.prob.begin() + from * frame.kk, frame.kk,
                    nt.null_prob.begin() + to * frame.kk);
      }
    }
  }
  const double null_gain = find_class_level_split(view, frame.search, nt.null_grad,
                                                  frame.coupled ? nt.null_prob : frame.prob)
                               .gain;
  for (const uint32_t r : order) {
    for (std::size_t j = 0; j < frame.kk; ++j) nt.null_grad[j * n + r] = frame.grad[j * n + r];
    if (frame.coupled) {
      std::copy_n(frame.prob.begin() + r * frame.kk, frame.kk, nt.null_prob.begin() + r * frame.kk);
    }
  }
  return gain < frame.binned.signal_gate * floor_at(null_gain, 0.0);
}

// Every node of the level takes the split, empty ones included; the children become the next
// level, their statistics and values written.
void split_class_level(const ObliviousClassFrame& frame, const LevelSums& sums,
                       const SplitCandidate& best, ClassLevelRows& lr, TreeBuilder& builder) {
  const double lambda = frame.settings.lambda;
  const std::size_t kk = frame.kk;
  std::vector<uint32_t>& order = lr.order;
  std::vector<double>& gl = lr.gl;
  std::vector<double>& hl = lr.hl;
  std::vector<LevelNode>& next = lr.next;
  next.clear();
  std::size_t with_rows = 0;
  // The split's rule resolved once; each node's rows routed in one pass.
  const CandidateRouter router = make_router(best, frame.binned);
  lr.goes_left.resize(order.size());
  for (const LevelNode& ln : lr.level) {
    if (ln.end == ln.start) {
      const auto [left, right] = set_node_split_from_candidate(builder, ln.node, best, 0.0);
      next.push_back({left, ln.start, ln.start});
      next.push_back({right, ln.start, ln.start});
      continue;
    }
    const std::size_t i = with_rows++;
    std::size_t b = ln.start;
    router.route(order.data(), ln.start, ln.end, lr.goes_left.data());
    for (std::size_t pos = ln.start; pos < ln.end; ++pos) {
      if (lr.goes_left[pos] != 0) std::swap(order[b++], order[pos]);
    }
    const double value = builder.values[ln.node];
    const auto [left, right] = set_node_split_from_candidate(builder, ln.node, best, value);
    std::fill(gl.begin(), gl.end(), 0.0);
    std::fill(hl.begin(), hl.end(), 0.0);
    sum_range(frame.columns, std::span<const uint32_t>(order.data() + ln.start, b - ln.start),
              {gl.data(), hl.data(), nullptr, nullptr});
    const double* g_i = sums.g.data() + i * kk;
    const double* h_i = sums.h.data() + i * kk;
    double hl_total = 0.0, hr_total = 0.0;
    for (std::size_t j = 0; j < kk; ++j) {
      hl_total += hl[j];
      hr_total += h_i[j] - hl[j];
    }
    builder.node_h_sum[left] = hl_total;
    builder.node_count[left] = static_cast<uint32_t>(b - ln.start);
    builder.node_h_sum[right] = hr_total;
    builder.node_count[right] = static_cast<uint32_t>(ln.end - b);
    builder.values[left] = class_node_value(gl[0], hl[0], b - ln.start, lambda);
    builder.values[right] = class_node_value(g_i[0] - gl[0], h_i[0] - hl[0], ln.end - b, lambda);
    next.push_back({left, ln.start, b});
    next.push_back({right, b, ln.end});
  }
  lr.level.swap(next);
}

}  // namespace

DecisionTree grow_class_tree_oblivious(const ClassTreeData& data, std::span<const uint32_t> rows,
                                       std::span<const uint8_t> feature_mask,
                                       const ClassTreeSettings& settings) {
  check_class_tree_inputs(data, rows, feature_mask);
  ObliviousClassGrowth growth(data, settings, rows, feature_mask);
  ObliviousClassFrame& frame = growth.frame;
  const std::vector<uint32_t>& order = growth.rows.order;
  const BinnedData& binned = *data.binned;
  for (uint64_t l = 0; l < settings.max_depth; ++l) {
    sum_class_level(frame, growth.rows, growth.sums, growth.builder);
    // Splitting the level adds two nodes per node, rows or not.
    if (growth.builder.node_count_total() + 2 * growth.rows.level.size() >
        kMaxObliviousClassNodes) {
      break;
    }
    frame.search.level = l;
    const ClassLevel view = growth.sums.view(binned, data.k, data.hess, order, frame.allowed);
    SplitCandidate best =
        level_split_candidate(find_class_level_split(view, frame.search, data.grad, data.prob));
    if (settings.jit.enabled) {
      SplitCandidate pair = best_level_pair_split(frame, order, growth.sums, view, l, best.gain);
      if (std::isfinite(pair.gain)) best = std::move(pair);
    }
    if (!std::isfinite(best.gain) || !(best.gain > 0.0)) break;
    if (binned.signal_gate > 0.0 && order.size() >= kNullTestRows &&
        level_null_test_rejects(frame, order, growth.sums, growth.null_test, view, l, best.gain)) {
      break;
    }
    split_class_level(frame, growth.sums, best, growth.rows, growth.builder);
  }
  return finish_tree(growth.builder);
}

}  // namespace orvane
