#include "grow/depthwise_grower.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "grow/node_steps.h"
#include "grow/partition.h"
#include "grow/pending_steps.h"
#include "grow/split_vetting.h"
#include "platform/numeric.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/cat_pair_split.h"
#include "split/histogram.h"
#include "split/node_search.h"
#include "split/split_settings.h"

namespace orvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kNoRange = std::numeric_limits<uint64_t>::max();

bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

// One entry of the work stack: a node still to be visited.
struct NodeTask {
  std::optional<NodeHistogram> histogram;  // absent with extra_trees and below the last level
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t depth = 0;
  uint64_t node = 0;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  GainPriorTable table;
};

// Working memory of one node visit. The grower keeps one for its serial walk; subtrees grown at
// the same time each borrow their own from the grower's spares.
struct NodeScratch {
  VetScratch vet;
  PartitionScratch part;
  HistogramScratch hist;
};

// The outcome of one node when subtrees grow at the same time: what the serial walk would have
// written into the tree builder, kept until the whole tree is known and written in the serial
// walk's order (which fixes the node numbering).
struct GrownNode {
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  uint64_t n_rows = 0;
  double value = 0.0;
  bool split = false;
  SplitCandidate candidate;
  uint32_t left = 0;  // indices into the grown list
  uint32_t right = 0;
};

// Depth up to which subtrees may grow at the same time: the node records of a whole tree are
// reserved up front, and depthwise_node_capacity bounds every tree of such a depth.
constexpr uint64_t kConcurrentMaxDepth = 14;
// Node rows from which the two subtrees of a split grow at the same time; smaller subtrees are
// grown by the thread that reaches them, where the pool's hand-over would cost more than the
// work.
constexpr uint64_t kConcurrentSubtreeRows = 4096;

// The state of one grow_tree_depthwise call.
struct DepthwiseGrower {
  const BinnedData& data;
  std::span<const double> grad;
  std::span<const double> hess;
  const GrowParams& p;

  TreeBuilder builder;
  std::vector<uint32_t> rows;  // partitioned in place; a node owns a contiguous range
  std::vector<uint32_t> held_out;
  // Per node index: its range of held_out, or (kNoRange, kNoRange). Empty without held-out rows.
  std::vector<std::pair<uint64_t, uint64_t>> held_out_ranges;
  double min_child_weight = 1e-10;  // floored
  double root_hess = 0.0;
  std::vector<uint64_t> allowed;
  std::vector<uint64_t> forced_root;  // empty, or the one allowed forced root feature
  uint64_t sample_size = 0;           // k of the per-node feature sample
  bool sampling = false;
  uint64_t stride = 1;
  HistogramPool pool;
  std::vector<double> scratch_grad;
  std::vector<double> scratch_hess;
  std::vector<NodeTask> stack;

  // Reused per node so that visiting a node allocates nothing once the buffers are warm.
  std::vector<uint64_t> sample;
  std::vector<uint32_t> lookahead_rows;
  std::vector<uint32_t> subset;
  std::vector<double> lookahead_grad;
  std::vector<double> lookahead_hess;
  NodeScratch scratch;

  // Concurrent growth: sibling subtrees grow at the same time when no step of a node reads its
  // index in the tree (which depends on how many nodes the subtrees to its left have). Node
  // indices in tasks are then indices into `grown`.
  bool concurrent = false;
  std::vector<GrownNode> grown;
  std::atomic<uint32_t> n_grown{0};
  std::mutex shared_mutex;  // guards `pool` and `spares` while subtrees grow at the same time
  std::vector<std::unique_ptr<NodeScratch>> spares;
  // Free histograms of the caller's previous tree, taken into the pool when the layout agrees.
  std::vector<NodeHistogram> kept_histograms;
  // Where every scratch of this tree keeps its histogram chunk lists between builds: the
  // caller's workspace, or the grower's own.
  ChunkListShelf own_shelf;
  ChunkListShelf* shelf = &own_shelf;

  // A fresh histogram pool for the allowed features, stocked with the kept histograms of the
  // same layout.
  void start_pool() {
    pool = make_histogram_pool(data, allowed);
    for (NodeHistogram& h : kept_histograms) {
      if (h.layout != nullptr && same_layout(*h.layout, *pool.layout)) {
        h.layout = pool.layout;
        pool.free.push_back(std::move(h));
      }
    }
    kept_histograms.clear();
  }

  DepthwiseGrower(const BinnedData& d, std::span<const double> g, std::span<const double> h,
                  const GrowParams& params)
      : data(d), grad(g), hess(h), p(params) {}

  SplitSettings node_settings(double random_strength, bool interval, uint64_t seed) const {
    SplitSettings s;
    s.lambda = p.lambda;
    s.l1 = p.l1_reg;
    s.gamma = p.gamma;
    s.min_child_weight = min_child_weight;
    s.random_strength = random_strength;
    s.cat_smooth = p.cat_smooth;
    s.gain_penalty = p.gain_penalty;
    s.interval_splits = interval;
    s.seed = seed;
    s.monotone_constraints = p.monotone_constraints;
    return s;
  }

  NodeRowsView view(std::span<const uint32_t> node_rows, double g, double h, uint64_t depth,
                    uint64_t node) const {
    return {&data, grad, hess, node_rows, g, h, depth, node};
  }

  void grow(std::span<const uint32_t> tree_rows);
  // Visits the node. When subtrees grow at the same time and the node is large, its children
  // are left in `deferred` for the caller to grow once it has given back its scratch.
  void visit(NodeTask& task, NodeScratch& scratch,
             std::optional<std::pair<NodeTask, NodeTask>>* deferred = nullptr);
  // Visits the node with the given scratch (or a spare) and grows its subtrees.
  void visit_subtree(NodeTask& task, NodeScratch* given = nullptr);
  void write_grown(uint32_t record, uint64_t node);
  bool node_order_free() const;
  std::span<const uint64_t> candidate_features(uint64_t depth, uint64_t node);
  bool lookup_step(const NodeTask& task, std::span<const uint32_t> node_rows, double value,
                   double split_gain, bool will_split);
  void lookahead(SplitCandidate& best, std::span<const uint32_t> node_rows, const NodeTask& task,
                 std::span<const uint64_t> candidates, bool interval);
  double lookahead_child_gains(const SplitCandidate& c, std::span<const uint32_t> node_rows,
                               const NodeTask& task, std::span<const uint64_t> candidates,
                               uint64_t lookahead_seed);
  double lookahead_score(const SplitCandidate& c, double outlook,
                         std::span<const uint32_t> node_rows, const NodeTask& task,
                         uint64_t k) const;
  void arbitrate_interval(SplitCandidate& best, std::span<const uint32_t> node_rows,
                          const NodeTask& task, std::span<const uint64_t> candidates,
                          bool interval);
  // The held-out boundary between the children when the node's held-out rows arbitrate the
  // split and accept it; keep_leaf when they reject it.
  std::optional<uint64_t> held_out_arbitration(const SplitCandidate& c, uint64_t node,
                                               bool& keep_leaf);
  // The histogram pool is shared by the subtrees that grow at the same time.
  std::unique_lock<std::mutex> lock_shared() {
    std::unique_lock<std::mutex> lock(shared_mutex, std::defer_lock);
    if (concurrent) lock.lock();
    return lock;
  }
  NodeHistogram acquire() {
    const auto lock = lock_shared();
    return histogram_pool_acquire(pool);
  }
  void release(std::optional<NodeHistogram>& h) {
    if (h.has_value()) {
      const auto lock = lock_shared();
      histogram_pool_release(pool, std::move(*h));
    }
    h.reset();
  }
};

void DepthwiseGrower::grow(std::span<const uint32_t> tree_rows) {
  // The grower's own copy of the rows is taken while they are checked.
  rows.resize(tree_rows.size());
  check_row_indices(data, grad, hess, tree_rows, rows.data());
  check_row_indices(data, grad, hess, p.held_out_rows);

  builder = tree_builder_with_capacity(depthwise_node_capacity(p.max_depth, tree_rows.size()));
  push_leaf_node(builder);
  if (!p.held_out_rows.empty()) {
    held_out.assign(p.held_out_rows.begin(), p.held_out_rows.end());
    held_out_ranges.assign(1, {0, held_out.size()});
  }

  // The root's sums run in row order on one thread; a root that may split builds its histogram
  // at the same time on the others (kept only when the sums let the root split, and a fault of
  // that build only reported then, as if it had run after them).
  allowed = allowed_features(data, p.feature_mask);
  const bool may_split = rows.size() >= 2 && p.max_depth > 0 && !p.extra_trees;
  double g_root = 0.0;
  double h_root = 0.0;
  std::optional<NodeHistogram> root_histogram;
  std::exception_ptr root_fault;
  if (may_split) {
    start_pool();
    root_histogram = histogram_pool_acquire(pool);
    parallel_join([&] { std::tie(g_root, h_root) = sum_grad_hess_over_rows(grad, hess, rows); },
                  [&] {
                    try {
                      build_node_histograms(data, grad, hess, rows, *root_histogram, scratch.hist);
                    } catch (...) {
                      root_fault = std::current_exception();
                    }
                  });
  } else {
    std::tie(g_root, h_root) = sum_grad_hess_over_rows(grad, hess, rows);
  }
  root_hess = h_root;
  min_child_weight = floor_min_child_weight(p.min_child_weight);
  if (p.forced_root_feature.has_value()) {
    const uint64_t f = *p.forced_root_feature;
    if (f < data.n_features && p.feature_mask[f] != 0) forced_root.assign(1, f);
  }
  sampling = samples_features(p.colsample_bylevel);
  if (sampling) sample_size = feature_sample_size(p.colsample_bylevel, allowed.size());
  stride = histogram_stride(data);
  scratch_grad.assign(stride, 0.0);
  scratch_hess.assign(stride, 0.0);

  NodeTask root;
  root.start = 0;
  root.end = rows.size();
  root.grad_sum = g_root;
  root.hess_sum = h_root;
  // A root that cannot split never reads its histogram.
  const bool root_splits = rows.size() >= 2 && p.max_depth > 0 && !(h_root < min_child_weight);
  if (!p.extra_trees && !may_split) start_pool();
  if (!p.extra_trees && root_splits) {
    if (root_fault) std::rethrow_exception(root_fault);
    root.histogram = std::move(root_histogram);
    root_histogram.reset();
  } else {
    release(root_histogram);
  }
  if (node_order_free()) {
    concurrent = true;
    grown.resize(static_cast<std::size_t>(depthwise_node_capacity(p.max_depth, rows.size())));
    n_grown.store(1);
    root.node = 0;
    // The root, the largest node, always works in the grower's own scratch.
    visit_subtree(root, &scratch);
    concurrent = false;
    write_grown(0, 0);
    return;
  }
  // Depth first: the stack never holds more than one pending sibling per level.
  stack.reserve(static_cast<std::size_t>(std::min<uint64_t>(p.max_depth, 64)) + 2);
  stack.push_back(std::move(root));
  while (!stack.empty()) {
    NodeTask task = std::move(stack.back());
    stack.pop_back();
    visit(task, scratch);
    release(task.histogram);
  }
}

bool DepthwiseGrower::node_order_free() const {
  return p.max_depth <= kConcurrentMaxDepth && current_thread_count() > 1 && !p.extra_trees &&
         !p.adaptive && !sampling && !(p.lookahead_alpha > 0.0) && !p.interval_splits &&
         !(p.cat_lookup_smooth > 0.0) && !p.jit_cat_pair.enabled && !p.sparse_oblique_splits &&
         p.held_out_rows.empty() && !(data.split_pessimism > 0.0) && !(data.signal_gate > 0.0);
}

void DepthwiseGrower::visit_subtree(NodeTask& task, NodeScratch* given) {
  const std::size_t n = static_cast<std::size_t>(task.end - task.start);
  std::unique_ptr<NodeScratch> own;
  if (given == nullptr) {
    {
      // The spare that fits the node best: the smallest whose buffers already hold its rows,
      // else the largest. Large buffers so stay with the few large nodes instead of growing in
      // every spare, and are seldom allocated (and faulted in) afresh.
      auto misfit = [n](const std::unique_ptr<NodeScratch>& spare) {
        const std::size_t room = spare->part.stream.capacity();
        return room >= n ? std::pair<int, std::size_t>{0, room} : std::pair{1, SIZE_MAX - room};
      };
      std::lock_guard<std::mutex> lock(shared_mutex);
      const auto pick = std::min_element(
          spares.begin(), spares.end(),
          [&](const auto& a, const auto& b) { return misfit(a) < misfit(b); });
      if (pick != spares.end()) {
        own = std::move(*pick);
        spares.erase(pick);
      }
    }
    if (!own) {
      own = std::make_unique<NodeScratch>();
      own->hist.shelf = shelf;
    }
  }
  std::optional<std::pair<NodeTask, NodeTask>> children;
  visit(task, given != nullptr ? *given : *own, &children);
  release(task.histogram);
  if (own) {
    // The scratch goes back before the children grow, so that only nodes being worked on
    // hold one, not every ancestor waiting for its subtrees.
    std::lock_guard<std::mutex> lock(shared_mutex);
    spares.push_back(std::move(own));
  }
  if (children.has_value()) {
    parallel_join([&] { visit_subtree(children->first); },
                  [&] { visit_subtree(children->second); });
  }
}

void DepthwiseGrower::write_grown(uint32_t record, uint64_t node) {
  GrownNode& g = grown[record];
  write_node_statistics(builder, node, g.grad_sum, g.hess_sum, g.n_rows, p.lambda, p.l1_reg);
  if (!g.split) return;
  const auto [left, right] = set_node_split_from_candidate(builder, node, std::move(g.candidate),
                                                           g.value);
  write_grown(g.left, left);
  write_grown(g.right, right);
}

std::span<const uint64_t> DepthwiseGrower::candidate_features(uint64_t depth, uint64_t node) {
  if (depth == 0 && !forced_root.empty()) return forced_root;
  if (!sampling) return allowed;
  Rng rng(node_sample_seed(p.seed, node, depth));
  sample_features(rng, allowed, sample_size, sample);
  return sample;
}

bool DepthwiseGrower::lookup_step(const NodeTask& task, std::span<const uint32_t> node_rows,
                                  double value, double split_gain, bool will_split) {
  if (!(p.cat_lookup_smooth > 0.0)) return false;
  std::optional<LookupLeaf> leaf =
      lookup_leaf_for_node(view(node_rows, task.grad_sum, task.hess_sum, task.depth, task.node),
                           value, p.cat_lookup_smooth, p.lambda, p.gamma, p.min_child_weight);
  if (!leaf.has_value()) return false;
  if (will_split && !(leaf->score > (std::isnan(split_gain) ? 0.0 : std::max(split_gain, 0.0)))) {
    return false;
  }
  builder.cat_lookups[task.node] = std::move(leaf->table);
  return true;
}

void DepthwiseGrower::visit(NodeTask& task, NodeScratch& scratch,
                            std::optional<std::pair<NodeTask, NodeTask>>* deferred) {
  const uint64_t n = task.end - task.start;
  const uint64_t depth = task.depth;
  const uint64_t node = task.node;
  const double G = task.grad_sum;
  const double H = task.hess_sum;
  const double m = min_child_weight;
  std::span<uint32_t> node_rows(rows.data() + task.start, static_cast<std::size_t>(n));
  double value = 0.0;
  if (concurrent) {
    value = node_leaf_value(G, H, n, p.lambda, p.l1_reg);
    GrownNode& g = grown[node];
    g = GrownNode{};
    g.grad_sum = G;
    g.hess_sum = H;
    g.n_rows = n;
    g.value = value;
  } else {
    value = write_node_statistics(builder, node, G, H, n, p.lambda, p.l1_reg);
  }

  if (n < 2 || depth >= p.max_depth || H < m) {
    lookup_step(task, node_rows, value, 0.0, false);
    return;
  }

  const std::span<const uint64_t> candidates = candidate_features(depth, node);
  const uint64_t k = candidates.size();
  const bool interval = p.interval_splits && depth == 0;
  SplitCandidate best;

  if (p.extra_trees) {
    best = randomized_node_split(view(node_rows, G, H, depth, node),
                                 node_settings(p.random_strength, false, p.seed + depth + node),
                                 candidates, scratch_grad, scratch_hess);
    if (lookup_step(task, node_rows, value, best.gain, true)) return;
  } else {
    double strength = p.random_strength;
    if (p.thermal > 0.0) {
      strength =
          thermal_random_strength(p.thermal, k, depth, n, p.thermal_n_exp, p.thermal_depth_gamma);
    }
    // A node that gets this far (two rows or more, above the last level) always received a
    // histogram from its parent, or is the root.
    ORVANE_CHECK(task.histogram.has_value(), "depth-wise node searched without a histogram");
    const AuditRows audit{grad, hess, node_rows};
    best = find_best_split_from_histograms(*task.histogram, candidates, data, &audit, G, H,
                                           node_settings(strength, interval, p.seed + depth),
                                           p.feature_gain_prior);

    if (p.jit_cat_pair.enabled) {
      SplitCandidate pair = find_cat_pair_split(data, grad, hess, node_rows, G, H,
                                                node_settings(strength, interval, p.seed + depth),
                                                best.gain, candidates, depth, p.jit_cat_pair);
      if (pair.gain > best.gain) best = std::move(pair);
    }
    if (p.sparse_oblique_splits && n >= 16 && k >= 2) {
      SplitCandidate oblique = oblique_node_split(view(node_rows, G, H, depth, node),
                                                  node_settings(strength, interval, p.seed + depth),
                                                  candidates, &*task.histogram);
      if (std::isfinite(oblique.gain) && oblique.gain > best.gain) best = std::move(oblique);
    }
    if (p.lookahead_alpha > 0.0 && depth + 1 < p.max_depth && k >= 2 && n >= 16 &&
        best.gain > 0.0) {
      lookahead(best, node_rows, task, candidates, interval);
    }
    if (lookup_step(task, node_rows, value, best.gain, true)) return;
    arbitrate_interval(best, node_rows, task, candidates, interval);
  }

  const double prior = gain_prior_strength(task.table, best.feature);
  SplitVetInputs vet;
  vet.strict = p.adaptive;
  vet.data = &data;
  vet.grad = grad;
  vet.hess = hess;
  vet.rows = node_rows;
  vet.grad_sum = G;
  vet.hess_sum = H;
  vet.lambda = p.lambda;
  vet.l1 = p.l1_reg;
  vet.min_child_weight = m;
  vet.root_hess_sum = root_hess;
  vet.prior_strength = prior;
  vet.leaf_var_shrink = p.leaf_var_shrink;
  vet.depth = depth;
  vet.max_depth = p.max_depth;
  vet.features = candidates;
  vet.seed = p.seed;
  vet.node = node;
  const double vetted = vet_split_candidate(vet, best, &scratch.vet);
  if (!(vetted > 0.0)) return;

  bool rejected = false;
  const std::optional<uint64_t> held_out_mid = held_out_arbitration(best, node, rejected);
  if (rejected) return;

  // Children on the last level are never searched, and without lookup leaves their rows are
  // never read again: only their count is needed, unless the child sums must come from the
  // left rows.
  const bool rows_unused = depth + 1 >= p.max_depth && !(p.cat_lookup_smooth > 0.0) &&
                           std::isfinite(best.left_grad_sum) && std::isfinite(best.left_hess_sum);
  // When the left child is the one whose histogram is built from its rows, it is built as soon
  // as the partition knows them, while the right rows may still be moving.
  std::optional<NodeHistogram> early_left;
  LeftRowsReady build_left;
  if (depth + 1 < p.max_depth && task.histogram.has_value()) {
    build_left = [&](std::span<const uint32_t> left_rows) {
      const uint64_t n_left = left_rows.size();
      if (n_left >= 2 && n - n_left >= 2 && n_left <= n - n_left) {
        early_left = acquire();
        build_node_histograms(data, grad, hess, left_rows, *early_left, scratch.hist);
      }
    };
  }
  const uint64_t mid =
      task.start + (rows_unused ? count_left_rows(node_rows, best, data)
                                : partition_rows(node_rows, best, data, scratch.part, build_left));
  if (mid == task.start || mid == task.end) {
    release(early_left);
    return;
  }
  const ChildSums sums = child_sums(best, G, H, grad, hess, node_rows.first(mid - task.start));

  GainPriorTable children_table;
  if (p.adaptive) {
    const double pen = split_complexity_penalty(depth, p.max_depth, n, k, best, H, root_hess,
                                                sums.left_hess, sums.right_hess, prior);
    children_table = update_gain_prior_table(task.table, best.feature, vetted, pen);
  } else {
    children_table = std::move(task.table);
  }

  uint64_t left = 0;
  uint64_t right = 0;
  if (concurrent) {
    const uint32_t first = n_grown.fetch_add(2);
    ORVANE_CHECK(first + 2 <= grown.size(), "depth-wise tree grew beyond its node records");
    left = first;
    right = first + 1;
    GrownNode& g = grown[node];
    g.split = true;
    g.candidate = std::move(best);
    g.left = first;
    g.right = first + 1;
  } else {
    std::tie(left, right) = set_node_split_from_candidate(builder, node, std::move(best), value);
  }
  if (held_out_mid.has_value()) {
    held_out_ranges.resize(builder.values.size(), {kNoRange, kNoRange});
    held_out_ranges[left] = {held_out_ranges[node].first, *held_out_mid};
    held_out_ranges[right] = {*held_out_mid, held_out_ranges[node].second};
  }

  NodeTask left_task;
  left_task.start = task.start;
  left_task.end = mid;
  left_task.depth = depth + 1;
  left_task.node = left;
  left_task.grad_sum = sums.left_grad;
  left_task.hess_sum = sums.left_hess;
  NodeTask right_task;
  right_task.start = mid;
  right_task.end = task.end;
  right_task.depth = depth + 1;
  right_task.node = right;
  right_task.grad_sum = sums.right_grad;
  right_task.hess_sum = sums.right_hess;

  if (depth + 1 < p.max_depth && task.histogram.has_value()) {
    const uint64_t n_left = mid - task.start;
    const uint64_t n_right = task.end - mid;
    const std::span<const uint32_t> left_rows = node_rows.first(n_left);
    const std::span<const uint32_t> right_rows = node_rows.subspan(n_left);
    // Build the histogram of `built` from its rows (unless the partition built the left one
    // already) and derive `derived` as parent minus it.
    auto build_and_derive = [&](NodeTask& built, std::span<const uint32_t> built_rows,
                                NodeTask& derived) {
      if (&built == &left_task && early_left.has_value()) {
        built.histogram = std::move(early_left);
        early_left.reset();
      } else {
        built.histogram = acquire();
        build_node_histograms(data, grad, hess, built_rows, *built.histogram, scratch.hist);
      }
      derived.histogram = acquire();
      subtract_histograms(*task.histogram, *built.histogram, *derived.histogram);
    };
    if (n_left >= 2 && n_right >= 2) {
      if (n_left <= n_right) {
        build_and_derive(left_task, left_rows, right_task);
      } else {
        build_and_derive(right_task, right_rows, left_task);
      }
    } else if (n_left >= 2) {
      build_and_derive(right_task, right_rows, left_task);
      release(right_task.histogram);
    } else if (n_right >= 2) {
      build_and_derive(left_task, left_rows, right_task);
      release(left_task.histogram);
    }
  }

  right_task.table = children_table;
  left_task.table = std::move(children_table);
  if (concurrent) {
    // The parent's histogram is done with once the children have theirs.
    release(task.histogram);
    if (n >= kConcurrentSubtreeRows && deferred != nullptr) {
      deferred->emplace(std::move(left_task), std::move(right_task));
    } else {
      visit(left_task, scratch);
      release(left_task.histogram);
      visit(right_task, scratch);
      release(right_task.histogram);
    }
    return;
  }
  stack.push_back(std::move(right_task));
  stack.push_back(std::move(left_task));
}

void DepthwiseGrower::lookahead(SplitCandidate& best, std::span<const uint32_t> node_rows,
                                const NodeTask& task, std::span<const uint64_t> candidates,
                                bool interval) {
  const uint64_t lookahead_seed = p.seed + task.node + 31 * task.depth;
  const uint64_t k = candidates.size();
  double best_score = lookahead_score(
      best, lookahead_child_gains(best, node_rows, task, candidates, lookahead_seed), node_rows,
      task, k);
  for (const uint64_t f : candidates) {
    if (f == best.feature) continue;
    lookahead_grad.assign(stride, 0.0);
    lookahead_hess.assign(stride, 0.0);
    SplitCandidate c = find_best_split_from_rows(
        data, grad, hess, node_rows, task.grad_sum, task.hess_sum,
        node_settings(p.random_strength, interval, lookahead_seed + 17 * f + 7),
        std::span<const uint64_t>(&f, 1), lookahead_grad, lookahead_hess);
    if (!finite_positive(c.gain)) continue;
    const double score =
        lookahead_score(c, lookahead_child_gains(c, node_rows, task, candidates, lookahead_seed),
                        node_rows, task, k);
    if (score > best_score) {
      best = std::move(c);
      best_score = score;
    }
  }
}

double DepthwiseGrower::lookahead_child_gains(const SplitCandidate& c,
                                              std::span<const uint32_t> node_rows,
                                              const NodeTask& task,
                                              std::span<const uint64_t> candidates,
                                              uint64_t lookahead_seed) {
  if (!finite_positive(c.gain)) return 0.0;
  lookahead_rows.assign(node_rows.begin(), node_rows.end());
  const std::size_t n_left = partition_rows(lookahead_rows, c, data, scratch.part);
  if (n_left == 0 || n_left == lookahead_rows.size()) return 0.0;
  const std::span<const uint32_t> left_rows(lookahead_rows.data(), n_left);
  const std::span<const uint32_t> right_rows(lookahead_rows.data() + n_left,
                                             lookahead_rows.size() - n_left);
  const ChildSums s = child_sums(c, task.grad_sum, task.hess_sum, grad, hess, left_rows);
  const double m = min_child_weight;
  if (s.left_hess < m || s.right_hess < m) return 0.0;

  if (p.leaf_extras) {
    auto outlook = [&](std::span<const uint32_t> child, double g, double h, uint64_t node) {
      const double d =
          -g / (h + p.lambda +
                p.lambda / std::sqrt(static_cast<double>(std::max<std::size_t>(child.size(), 1))));
      return lookahead_lookup_outlook(view(child, g, h, task.depth + 1, node), d, p.lambda, p.gamma,
                                      m, p.cat_lookup_smooth);
    };
    return outlook(left_rows, s.left_grad, s.left_hess, task.node) +
           outlook(right_rows, s.right_grad, s.right_hess, task.node);
  }

  lookahead_grad.assign(stride, 0.0);
  lookahead_hess.assign(stride, 0.0);
  auto outlook = [&](std::span<const uint32_t> child, double g, double h, uint64_t seed) {
    if (child.size() < 2) return 0.0;
    const SplitCandidate best =
        find_best_split_from_rows(data, grad, hess, child, g, h, node_settings(0.0, false, seed),
                                  candidates, lookahead_grad, lookahead_hess);
    return std::isfinite(best.gain) ? std::max(best.gain, 0.0) : 0.0;
  };
  const double left = outlook(left_rows, s.left_grad, s.left_hess, lookahead_seed + 101);
  const double right = outlook(right_rows, s.right_grad, s.right_hess, lookahead_seed + 202);
  return std::max(left, right);
}

double DepthwiseGrower::lookahead_score(const SplitCandidate& c, double outlook,
                                        std::span<const uint32_t> node_rows, const NodeTask& task,
                                        uint64_t k) const {
  const double g = c.gain;
  if (!finite_positive(g)) return -kInf;
  const double H = task.hess_sum;
  const double r = clamp_keep_nan(H / std::fmax(root_hess, 1e-12), 1e-9, 1.0);
  const double left_hess = std::isfinite(c.left_hess_sum)
                               ? c.left_hess_sum
                               : left_hess_over_rows(c, data, hess, node_rows);
  const double right_hess = H - left_hess;
  const double q =
      std::isfinite(left_hess) && std::isfinite(right_hess) ? std::min(left_hess, right_hess) : 0.0;
  const double beta = H <= 0.0 ? 0.0 : 2.0 * clamp_keep_nan(q / H, 0.0, 0.5);
  const double d = std::fmin(1.0, static_cast<double>(task.depth + 1) /
                                      static_cast<double>(std::max<uint64_t>(p.max_depth, 1)));
  const double u = std::fmax(1.0 - beta, 0.0) * d / std::sqrt(r);
  const double t = std::fmax(
      0.0, std::log(1.0 + std::fmax(outlook, 0.0)) - 0.53 * u -
               0.23 * std::log(static_cast<double>(std::max<uint64_t>(k, 2))) / std::log(65.0));
  return std::log(1.0 + g) + p.lookahead_alpha * t;
}

void DepthwiseGrower::arbitrate_interval(SplitCandidate& best, std::span<const uint32_t> node_rows,
                                         const NodeTask& task, std::span<const uint64_t> candidates,
                                         bool interval) {
  const uint64_t n = node_rows.size();
  const bool numeric_feature =
      best.feature >= data.is_categorical.size() || data.is_categorical[best.feature] == 0;
  if (!(best.is_categorical && !best.is_cat_pair && numeric_feature && interval && n >= 96 &&
        finite_positive(best.gain))) {
    return;
  }
  const AuditRows audit{grad, hess, node_rows};
  SplitCandidate plain = find_best_split_from_histograms(
      *task.histogram, candidates, data, &audit, task.grad_sum, task.hess_sum,
      node_settings(p.random_strength, false, p.seed + task.depth), p.feature_gain_prior);
  if (!finite_positive(plain.gain) || plain.is_oblique || plain.is_cat_pair) return;

  const uint64_t s =
      (task.node * 0xBF58476D1CE4E5B9ull) ^ p.seed ^ (task.depth * 0x9E3779B97F4A7C15ull);
  subset.clear();
  for (const uint32_t row : node_rows) {
    if (((static_cast<uint64_t>(row) * 0xD6E8FD9D50D51735ull + s) >> 63) == 0) {
      subset.push_back(row);
    }
  }
  if (subset.size() < 48 || subset.size() >= n) return;
  const auto [g_sub, h_sub] = sum_grad_hess_over_rows(grad, hess, subset);
  const double m = min_child_weight;
  const double g_interval =
      held_out_split_gain(data, grad, hess, node_rows, task.grad_sum, task.hess_sum, subset, g_sub,
                          h_sub, p.lambda, p.l1_reg, m, best);
  const double g_plain =
      held_out_split_gain(data, grad, hess, node_rows, task.grad_sum, task.hess_sum, subset, g_sub,
                          h_sub, p.lambda, p.l1_reg, m, plain);
  if (std::isfinite(g_interval) && g_interval > 1.15 * std::fmax(g_plain, 0.0) + 1e-12) return;
  best = std::move(plain);
}

std::optional<uint64_t> DepthwiseGrower::held_out_arbitration(const SplitCandidate& c,
                                                              uint64_t node, bool& keep_leaf) {
  keep_leaf = false;
  if (node >= held_out_ranges.size()) return std::nullopt;
  const auto [hs, he] = held_out_ranges[node];
  if (hs == kNoRange || he - hs < 8) return std::nullopt;
  const std::span<uint32_t> range(held_out.data() + hs, static_cast<std::size_t>(he - hs));
  const auto [g_h, h_h] = sum_grad_hess_over_rows(grad, hess, range);
  const std::size_t n_left = partition_rows(range, c, data, scratch.part);
  const auto [g_left, h_left] = sum_grad_hess_over_rows(grad, hess, range.first(n_left));
  const double g_right = g_h - g_left;
  const double h_right = h_h - h_left;
  const double lambda = p.lambda;
  // The plain second-order gain on rows the split never saw: no 1/2, no gamma, no L1.
  const double gain = g_left * g_left / (h_left + lambda) + g_right * g_right / (h_right + lambda) -
                      g_h * g_h / (h_h + lambda);
  if (!finite_positive(gain)) {
    keep_leaf = true;
    return std::nullopt;
  }
  return hs + n_left;
}

}  // namespace

struct DepthwiseWorkspace::Buffers {
  std::vector<uint32_t> rows;
  NodeScratch scratch;
  std::vector<std::unique_ptr<NodeScratch>> spares;
  std::vector<NodeHistogram> histograms;
  ChunkListShelf chunk_lists;
};

DepthwiseWorkspace::DepthwiseWorkspace() : buffers(std::make_unique<Buffers>()) {}
DepthwiseWorkspace::~DepthwiseWorkspace() = default;
DepthwiseWorkspace::DepthwiseWorkspace(DepthwiseWorkspace&&) noexcept = default;
DepthwiseWorkspace& DepthwiseWorkspace::operator=(DepthwiseWorkspace&&) noexcept = default;

void grow_tree_depthwise(DecisionTree& out, const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const GrowParams& params) {
  DepthwiseGrower grower(data, grad, hess, params);
  DepthwiseWorkspace::Buffers* kept =
      params.workspace != nullptr ? params.workspace->buffers.get() : nullptr;
  if (kept != nullptr) {
    grower.rows = std::move(kept->rows);
    grower.scratch = std::move(kept->scratch);
    grower.spares = std::move(kept->spares);
    grower.kept_histograms = std::move(kept->histograms);
    grower.shelf = &kept->chunk_lists;
  }
  grower.scratch.hist.shelf = grower.shelf;  // spares kept from earlier trees already point there
  grower.grow(rows);
  out = finish_tree(std::move(grower.builder));
  if (kept != nullptr) {
    kept->rows = std::move(grower.rows);
    kept->scratch = std::move(grower.scratch);
    kept->spares = std::move(grower.spares);
    kept->histograms = std::move(grower.pool.free);
  }
}

}  // namespace orvane
