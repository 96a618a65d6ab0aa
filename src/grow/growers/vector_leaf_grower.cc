#include "grow/growers/vector_leaf_grower.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "grow/node/node_steps.h"
#include "grow/node/split_vetting.h"
#include "platform/numeric.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram.h"
#include "split/vector/multi_output_split.h"
#include "split/vector/random_multi_output_split.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

constexpr uint64_t kMaxCapacity = 65536;
constexpr std::size_t kNullTestRows = 16;
// Nodes of at least this many rows partition with the pool's help, in tasks of kPartitionGrain
// rows.
constexpr std::size_t kParallelPartitionRows = 8192;
constexpr std::size_t kPartitionGrain = 4096;

// The sums of `count` gathered rows of `width` values each into `sums` (grown to fit), every
// sum adding the rows in order. The running sums sit in a buffer of their own, so that the
// adds of a row run side by side instead of each waiting on a store that might alias the rows.
__attribute__((target_clones("avx512f", "avx2", "default"))) void sum_gathered_rows_into(
    const double* __restrict rows, std::size_t count, std::size_t width, double* __restrict sums) {
  std::fill_n(sums, width, 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    const double* __restrict row = rows + i * width;
    for (std::size_t t = 0; t < width; ++t) sums[t] += row[t];
  }
}

void sum_gathered_rows(const double* rows, std::size_t count, std::size_t width,
                       std::vector<double>& sums) {
  if (sums.size() < width) sums.resize(width);
  sum_gathered_rows_into(rows, count, width, sums.data());
}

struct ClassNodeTask {
  std::size_t start = 0, end = 0;
  uint64_t depth = 0;
  uint64_t node = 0;
};

// The complexity a split must pay under the "adaptive" penalty: more for deep, small and
// lightly weighted nodes, for richer split kinds and for unbalanced splits.
double adaptive_threshold(const SplitCandidate& c, const SplitShape& s) {
  const double n = static_cast<double>(s.n_rows), h_total = s.hess_sum;
  double pen = 0.0;
  if (s.n_rows >= 3 && std::isfinite(h_total) && h_total > 0.0) {
    const double ratio =
        std::clamp(h_total / std::max({s.root_hess_sum, h_total, 1e-12}), 1e-9, 1.0);
    const double d =
        std::min(static_cast<double>(s.depth + 1) / static_cast<double>(s.max_depth), 1.0);
    const double l = std::log(std::max(static_cast<double>(s.n_features), 2.0));
    const double base = c.is_cat_pair      ? 0.044
                        : c.is_oblique     ? 0.036
                        : c.is_categorical ? 0.027
                                           : 0.02;
    pen = (1.5 * d * d + 1.0) * (0.5 * std::log(std::max(n, 2.0)) + 0.35 * l) * base /
          std::sqrt(ratio);
  }
  double factor = std::numeric_limits<double>::infinity();
  if (s.right_hess > 0.0 && h_total > 0.0 && s.left_hess > 0.0) {
    const double a = std::clamp(s.left_hess / h_total, 1e-9, 1.0);
    const double b = std::clamp(s.right_hess / h_total, 1e-9, 1.0);
    const double x = std::clamp(4.0 * a * b, 1e-4, 1.0);
    factor = 1.0 + 0.25 * (1.0 / std::sqrt(x) - 1.0);
  }
  return pen * factor;
}

// The settings of the tree's node searches: its penalties, the child-weight floor and the
// coupling and pair-split options.
MultiOutputSearch class_tree_search(const ClassTreeSettings& settings) {
  MultiOutputSearch search;
  TreePenalties& penalties = search;
  penalties = settings;
  search.min_child_weight = floor_min_child_weight(settings.min_child_weight);
  search.coupled_leaves = settings.coupled_leaves;
  search.jit = settings.jit;
  return search;
}

// What every node of a depth-wise vector-leaf tree reads: the call's inputs and what
// set_up_class_tree fixes before the root is visited.
struct ClassTreeFrame {
  const BinnedData& binned;
  std::span<const double> grad, hess, prob;
  const ClassTreeSettings& settings;
  std::size_t kk = 0;
  uint64_t n_rows = 0;
  double mcw = 1e-10;  // floored
  double h_root = 0.0;
  std::vector<uint64_t> allowed{};
  uint64_t sample_size = 0;  // 0 = no sampling
};

// The tree's rows in node order: each node's rows are a contiguous range of `order`.
struct ClassRowOrder {
  std::vector<uint32_t> order;
  // The rows' gradients and hessians in the order of `order` (2k values a row), gathered once
  // and moved along with the rows at every partition, so that each node's search reads its rows
  // contiguously instead of gathering them from the output columns again.
  std::vector<double> ordered_gh;
  // The partition of a wide node: each row's side, the position each position's row came from
  // and the moved gathered rows.
  std::vector<uint8_t> goes_left;
  std::vector<uint32_t> source;
  std::vector<double> moved_gh;
};

// The per-output sums: of every node at node x k in node_g and node_h, and, reused from node to
// node, those of the node being visited (node_g may grow while it splits) and the sums of a run
// of gathered rows.
struct ClassNodeSums {
  std::vector<double> node_g, node_h;
  std::vector<double> g_node, h_node, row_sums;
};

// The node search's settings, its node and its buffers, and the node's feature sample.
struct ClassNodeSearch {
  MultiOutputSearch search;
  MultiOutputNode node;
  MultiOutputScratch scratch;
  std::vector<uint64_t> sample;
};

// One depth-wise vector-leaf tree in growth: nodes are taken from a stack.
struct ClassTreeGrowth {
  ClassTreeFrame frame;
  TreeBuilder builder;
  std::vector<ClassNodeTask> stack;
  ClassRowOrder rows;
  ClassNodeSums sums;
  ClassNodeSearch node_search;
  ClassNullTestBuffers null_test;

  ClassTreeGrowth(const ClassTreeData& data, const ClassTreeSettings& s)
      : frame{*data.binned,       data.grad, data.hess,
              data.prob,          s,         static_cast<std::size_t>(data.k),
              data.binned->n_rows},
        node_search{class_tree_search(s),
                    {data.binned,
                     data.grad,
                     data.hess,
                     data.prob,
                     data.k,
                     data.binned->n_rows,
                     {},
                     {},
                     {},
                     {}},
                    {},
                    {}} {}
};

void set_up_class_tree(ClassTreeGrowth& growth, std::span<const uint32_t> rows,
                       std::span<const uint8_t> feature_mask) {
  ClassTreeFrame& frame = growth.frame;
  ClassNodeSearch& ns = growth.node_search;
  ClassNodeSums& sums = growth.sums;
  std::vector<uint32_t>& order = growth.rows.order;
  const std::size_t kk = frame.kk;
  const uint64_t capacity =
      std::min<uint64_t>(uint64_t{1} << ((frame.settings.max_depth + 1) % 64), kMaxCapacity);
  growth.builder = tree_builder_with_capacity(capacity);
  push_leaf_node(growth.builder);
  order.assign(rows.begin(), rows.end());
  growth.stack.reserve(static_cast<std::size_t>(capacity));
  sums.node_g.assign(static_cast<std::size_t>(capacity) * kk, 0.0);
  sums.node_h.assign(static_cast<std::size_t>(capacity) * kk, 0.0);
  frame.mcw = ns.search.min_child_weight;
  frame.allowed = allowed_features(frame.binned, feature_mask);
  frame.sample_size = node_sample_size(frame.settings.colsample_bylevel, frame.allowed.size());
  // The stride is at least 1 even for a matrix whose features have no bins.
  const uint64_t stride = std::max<uint64_t>(histogram_stride(frame.binned), 1);
  // The coupled areas (B x K x K) only when the tree's searches can couple.
  ns.scratch = make_multi_output_scratch(
      ns.node.k, stride, multi_output_coupling_applies(ns.node, ns.search), frame.allowed.size());

  ns.node.rows = order;
  gather_multi_output_rows(ns.node, growth.rows.ordered_gh);
  // The root's sums over the gathered rows: each output's sum adds the rows in `order`, as a
  // sum down its column would.
  sum_gathered_rows(growth.rows.ordered_gh.data(), order.size(), 2 * kk, sums.row_sums);
  std::copy_n(sums.row_sums.begin(), kk, sums.node_g.begin());
  std::copy_n(sums.row_sums.begin() + kk, kk, sums.node_h.begin());
  for (std::size_t j = 0; j < kk; ++j) frame.h_root += sums.node_h[j];
  growth.stack.push_back({0, order.size(), 0, 0});
}

// The permutation null test of a node's best gain: the best gain of the full search on the
// node's gradients (and probabilities) shuffled among its rows, without gamma or noise. True when
// signal_gate times that gain beats the node's best.
bool class_null_test_rejects(const ClassTreeFrame& frame, ClassNodeSearch& ns,
                             ClassNullTestBuffers& nt, const ClassNodeTask& task,
                             std::span<const uint64_t> features, double gain) {
  MultiOutputNode& node = ns.node;
  const std::span<const uint32_t> node_rows = node.rows;
  const std::size_t n = node_rows.size();
  const uint64_t mixed = ((task.node * 0x517CC1B727220A95ULL) ^ frame.settings.seed) ^
                         (task.depth * 0x2545F4914F6CDD1DULL);
  Rng rng(mixed);
  nt.perm.assign(node_rows.begin(), node_rows.end());
  rng.shuffle(std::span<uint32_t>(nt.perm));
  if (nt.null_grad.empty()) nt.null_grad.assign(frame.grad.begin(), frame.grad.end());
  if (!frame.prob.empty() && nt.null_prob.empty()) {
    nt.null_prob.assign(frame.prob.begin(), frame.prob.end());
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < frame.kk; ++j) {
      nt.null_grad[j * frame.n_rows + node_rows[i]] = frame.grad[j * frame.n_rows + nt.perm[i]];
    }
    if (!frame.prob.empty()) {
      std::copy_n(frame.prob.begin() + nt.perm[i] * frame.kk, frame.kk,
                  nt.null_prob.begin() + node_rows[i] * frame.kk);
    }
  }
  MultiOutputSearch null_search = ns.search;
  null_search.gamma = 0.0;
  null_search.random_strength = 0.0;
  null_search.seed = mixed;
  node.grad = nt.null_grad;
  node.gathered = {};
  if (!frame.prob.empty()) node.prob = nt.null_prob;
  const double null_gain =
      find_best_multi_output_split(node, features, null_search, ns.scratch).gain;
  for (const uint32_t r : node_rows) {
    for (std::size_t j = 0; j < frame.kk; ++j) {
      nt.null_grad[j * frame.n_rows + r] = frame.grad[j * frame.n_rows + r];
    }
    if (!frame.prob.empty()) {
      std::copy_n(frame.prob.begin() + r * frame.kk, frame.kk, nt.null_prob.begin() + r * frame.kk);
    }
  }
  const double g_null = std::isfinite(null_gain) ? std::max(null_gain, 0.0) : 0.0;
  return frame.binned.signal_gate * g_null > gain;
}

// Moves the node's left rows to the front of its range and returns where the right rows begin.
// The gathered rows follow their rows. Left rows keep their order, so the left sums add the same
// values in the same order as over the columns. The right rows end in the order the swaps below
// leave them in, which the children's sums depend on: wide nodes make the same swaps on row
// indices and positions alone, after testing the rows on the pool, then move the gathered rows
// to their new positions on the pool.
std::size_t partition_class_node(const ClassTreeFrame& frame, ClassRowOrder& ro,
                                 const ClassNodeTask& task, const SplitCandidate& best) {
  const std::size_t kk2 = 2 * frame.kk, n = task.end - task.start;
  std::vector<uint32_t>& order = ro.order;
  std::vector<double>& ordered_gh = ro.ordered_gh;
  std::vector<uint8_t>& goes_left = ro.goes_left;
  // The candidate's rule is resolved once and every row of the node tested in one pass, rather
  // than the rule looked up again at each row.
  const CandidateRouter router = make_router(best, frame.binned);
  uint32_t* rows = order.data() + task.start;
  goes_left.resize(n);
  if (n < kParallelPartitionRows || current_thread_count() < 2) {
    router.route(rows, 0, n, goes_left.data());
    std::size_t b = task.start;
    for (std::size_t i = task.start; i < task.end; ++i) {
      if (goes_left[i - task.start] == 0) continue;
      if (b != i) {
        std::swap(order[b], order[i]);
        std::swap_ranges(ordered_gh.begin() + b * kk2, ordered_gh.begin() + (b + 1) * kk2,
                         ordered_gh.begin() + i * kk2);
      }
      ++b;
    }
    return b;
  }
  std::vector<uint32_t>& source = ro.source;
  std::vector<double>& moved_gh = ro.moved_gh;
  parallel_for_chunks(n, kPartitionGrain, [&](std::size_t begin, std::size_t end) {
    router.route(rows, begin, end, goes_left.data());
  });
  source.resize(n);
  for (std::size_t i = 0; i < n; ++i) source[i] = static_cast<uint32_t>(i);
  std::size_t b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (goes_left[i] == 0) continue;
    if (b != i) {
      std::swap(rows[b], rows[i]);
      std::swap(source[b], source[i]);
    }
    ++b;
  }
  if (b == 0 || b == n) return task.start + b;  // nothing moved
  if (moved_gh.size() < n * kk2) moved_gh.resize(n * kk2);
  double* gh = ordered_gh.data() + task.start * kk2;
  parallel_for_chunks(n, kPartitionGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double* __restrict from = gh + static_cast<std::size_t>(source[i]) * kk2;
      double* __restrict into = moved_gh.data() + i * kk2;
      for (std::size_t t = 0; t < kk2; ++t) into[t] = from[t];
    }
  });
  parallel_for_chunks(n, kPartitionGrain, [&](std::size_t begin, std::size_t end) {
    std::copy(moved_gh.begin() + begin * kk2, moved_gh.begin() + end * kk2, gh + begin * kk2);
  });
  return task.start + b;
}

// The per-output sums of rows [start, end) of `order` into the scratch's gl and hl.
void sum_left_rows(const ClassRowOrder& ro, std::size_t kk, std::size_t start, std::size_t end,
                   std::vector<double>& row_sums, MultiOutputScratch& scratch) {
  sum_gathered_rows(ro.ordered_gh.data() + start * 2 * kk, end - start, 2 * kk, row_sums);
  std::copy_n(row_sums.begin(), kk, scratch.sides.gl.begin());
  std::copy_n(row_sums.begin() + kk, kk, scratch.sides.hl.begin());
}

// Splits the node, stores its children's sums (the left ones in the scratch) and queues them,
// the left child on top.
void push_class_children(ClassTreeGrowth& growth, const ClassNodeTask& task, std::size_t b,
                         SplitCandidate&& best, double value) {
  const std::size_t kk = growth.frame.kk;
  ClassNodeSums& sums = growth.sums;
  const MultiOutputScratch& scratch = growth.node_search.scratch;
  const auto [left, right] =
      set_node_split_from_candidate(growth.builder, task.node, std::move(best), value);
  const std::size_t need = static_cast<std::size_t>(right + 1) * kk;
  if (sums.node_g.size() < need) {
    sums.node_g.resize(need, 0.0);
    sums.node_h.resize(need, 0.0);
  }
  for (std::size_t j = 0; j < kk; ++j) {
    sums.node_g[left * kk + j] = scratch.sides.gl[j];
    sums.node_h[left * kk + j] = scratch.sides.hl[j];
    sums.node_g[right * kk + j] = sums.g_node[j] - scratch.sides.gl[j];
    sums.node_h[right * kk + j] = sums.h_node[j] - scratch.sides.hl[j];
  }
  growth.stack.push_back({b, task.end, task.depth + 1, right});
  growth.stack.push_back({task.start, b, task.depth + 1, left});
}

void visit_class_node(ClassTreeGrowth& growth, const ClassNodeTask& task) {
  const ClassTreeFrame& frame = growth.frame;
  const ClassTreeSettings& settings = frame.settings;
  const std::size_t kk = frame.kk;
  ClassNodeSums& sums = growth.sums;
  ClassNodeSearch& ns = growth.node_search;
  TreeBuilder& builder = growth.builder;
  const std::size_t n = task.end - task.start;
  const std::size_t at = static_cast<std::size_t>(task.node) * kk;
  double h_total = 0.0;
  for (std::size_t j = 0; j < kk; ++j) h_total += sums.node_h[at + j];
  builder.node_h_sum[task.node] = h_total;
  builder.node_count[task.node] = static_cast<uint32_t>(n);
  const double value = class_node_value(sums.node_g[at], sums.node_h[at], n, settings.lambda);
  builder.values[task.node] = value;
  builder.split_features[task.node] = kLeafNode;
  if (!(task.depth < settings.max_depth) || n < 2 || h_total < frame.mcw) return;

  const std::span<const uint64_t> features = node_feature_sample(
      frame.allowed, frame.sample_size, settings.seed, task.node, task.depth, ns.sample);
  sums.g_node.assign(sums.node_g.begin() + at, sums.node_g.begin() + at + kk);
  sums.h_node.assign(sums.node_h.begin() + at, sums.node_h.begin() + at + kk);
  const std::size_t kk2 = 2 * kk;
  MultiOutputNode& node = ns.node;
  node.rows = std::span<const uint32_t>(growth.rows.order.data() + task.start, n);
  node.g = sums.g_node;
  node.h = sums.h_node;
  node.gathered =
      std::span<const double>(growth.rows.ordered_gh.data() + task.start * kk2, n * kk2);
  node.grad = frame.grad;
  node.prob = frame.prob;
  ns.search.seed = settings.seed + task.depth;
  ns.search.depth = task.depth;
  // Randomized trees draw their cuts unless the outputs are coupled; the null test belongs to
  // the full search only.
  const bool randomized = settings.random_splits && !settings.coupled_leaves;
  SplitCandidate best =
      randomized
          ? find_random_multi_output_split(node, features, ns.search,
                                           task.depth + settings.seed + task.node, ns.scratch)
          : find_best_multi_output_split(node, features, ns.search, ns.scratch);
  if (!std::isfinite(best.gain) || !(best.gain > 0.0)) return;
  if (!randomized && frame.binned.signal_gate > 0.0 && n >= kNullTestRows &&
      class_null_test_rejects(frame, ns, growth.null_test, task, features, best.gain)) {
    return;
  }

  const std::size_t b = partition_class_node(frame, growth.rows, task, best);
  if (b == task.start || b == task.end) return;
  sum_left_rows(growth.rows, kk, task.start, b, sums.row_sums, ns.scratch);
  SplitShape shape;
  shape.depth = task.depth;
  shape.max_depth = settings.max_depth;
  shape.n_rows = n;
  shape.n_features = features.size();
  shape.hess_sum = h_total;
  shape.root_hess_sum = frame.h_root;
  for (std::size_t j = 0; j < kk; ++j) {
    shape.left_hess += ns.scratch.sides.hl[j];
    shape.right_hess += sums.h_node[j] - ns.scratch.sides.hl[j];
  }
  if (settings.adaptive && best.gain <= adaptive_threshold(best, shape)) return;
  push_class_children(growth, task, b, std::move(best), value);
}

}  // namespace

std::vector<uint64_t> class_node_features(std::span<const uint64_t> allowed, uint64_t sample_size,
                                          uint64_t node, uint64_t seed, uint64_t depth) {
  std::vector<uint64_t> out;
  const std::span<const uint64_t> f =
      node_feature_sample(allowed, sample_size, seed, node, depth, out);
  return {f.begin(), f.end()};
}

double class_node_value(double g0, double h0, std::size_t n, double lambda) {
  return leaf_step(-g0, h0 + lambda + lambda / std::sqrt(std::max(static_cast<double>(n), 1.0)));
}

void check_class_tree_inputs(const ClassTreeData& data, std::span<const uint32_t> rows,
                             std::span<const uint8_t> feature_mask) {
  ORVANE_CHECK(data.binned != nullptr, "vector-leaf tree without a matrix");
  const uint64_t n_rows = data.binned->n_rows, k = data.k;
  ORVANE_CHECK(k >= 1, "vector-leaf tree without outputs");
  ORVANE_CHECK(data.grad.size() >= saturating_mul(n_rows, k) &&
                   data.hess.size() >= saturating_mul(n_rows, k),
               "vector-leaf tree with short gradient arrays");
  ORVANE_CHECK(feature_mask.size() >= data.binned->n_features,
               "vector-leaf tree with a short feature mask");
  for (const uint32_t r : rows) ORVANE_CHECK(r < n_rows, "vector-leaf tree row beyond the data");
}

DecisionTree grow_class_tree_depthwise(const ClassTreeData& data, std::span<const uint32_t> rows,
                                       std::span<const uint8_t> feature_mask,
                                       const ClassTreeSettings& settings) {
  check_class_tree_inputs(data, rows, feature_mask);
  ClassTreeGrowth growth(data, settings);
  set_up_class_tree(growth, rows, feature_mask);
  while (!growth.stack.empty()) {
    const ClassNodeTask task = growth.stack.back();
    growth.stack.pop_back();
    visit_class_node(growth, task);
  }
  return finish_tree(growth.builder);
}

}  // namespace orvane
