#include "grow/growers/leafwise_grower.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <tuple>
#include <utility>

#include "grow/growers/grower_workspace.h"
#include "grow/node/node_kinds.h"
#include "grow/node/node_steps.h"
#include "grow/node/partition.h"
#include "grow/node/split_vetting.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "split/kinds/cat_pair_split.h"
#include "split/kinds/node_search.h"

namespace orvane {
namespace {

// A heap entry: a waiting node's priority and its slot in the grower's list.
struct HeapSlot {
  double priority = 0.0;
  uint32_t slot = 0;
};

// The steps of a split that read and write nothing but the node's own range of rows, its
// histogram and the buffers they are given: the partition, the children's sums, their
// histograms and their histogram scans. They are the bulk of a split's work, and those of two
// different nodes may run at once: while one node splits, the node that waits next on the heap
// is prepared beside it, so that the pool's threads that one split alone leaves idle work on the
// next. What depends on the order of the splits (node numbers, the leaf count, the heap) is
// left to the commit, which takes the steps done ahead as they stand.
struct PreparedSplit {
  bool ready = false;
  bool splits = false;      // both children have rows
  bool leaves_left = true;  // prepared as if the leaf budget let the children split
  uint64_t mid = 0;
  ChildSums sums;
  bool searchable[2] = {false, false};
  std::optional<NodeHistogram> histograms[2];
  SplitCandidate scanned[2];
  bool scanned_valid[2] = {false, false};
  // A fault of a split prepared ahead, reported when the split is made: a tree whose budget
  // ends before that split does not see it, as it would not have without the look-ahead.
  std::exception_ptr fault;
};

// How many waiting splits are prepared at most beside the one being made.
constexpr std::size_t kPreparedAhead = 2;

// A split prepared ahead assumes that the leaf budget lets its children split; the commit makes
// them leaves when it does not.
constexpr bool kAheadLeavesLeft = true;

// A node the grower searches: its index in the tree, its range of the grower's rows, its depth
// and its sums.
struct LeafNode {
  uint64_t node = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t depth = 0;
  double g = 0.0;
  double h = 0.0;
};

// What every search of the tree reads: the call's inputs and what start_tree fixes before the
// root is searched.
struct LeafwiseFrame {
  const BinnedData& data;
  std::span<const double> grad;
  std::span<const double> hess;
  const GrowParams& p;
  std::span<uint32_t> rows{};  // the workspace's row list, partitioned in place
  double min_child_weight = 1e-10;
  double root_hess = 0.0;
  uint64_t stride = 1;
  bool scan_rows = true;
};

// The candidate features of each depth: the allowed ones, or with sampling a list per level,
// drawn in depth order, as deep as needed.
struct LevelFeatures {
  std::vector<uint64_t> allowed{};
  bool sampling = false;
  uint64_t sample_size = 0;
  Rng level_rng;
  std::vector<std::vector<uint64_t>> level_lists{};
};

// The node histograms' pool. Two splits may be prepared at once (see PreparedSplit): the pool's
// free list is shared by both, and which free buffer a histogram gets changes nothing, as every
// build overwrites it.
struct LockedPool {
  HistogramPool pool;
  std::mutex mutex;
};

// The nodes waiting to split, by priority, and the splits prepared ahead for them.
struct WaitingNodes {
  std::vector<HeapSlot> heap;
  std::vector<LeafCandidate> entries;   // the heap's nodes, by slot
  std::vector<uint32_t> free_slots;     // slots of entries that were popped
  std::vector<PreparedSplit> prepared;  // by slot of entries: a split's steps done ahead
  // Whether the splits waiting next on the heap are prepared beside the one being made
  // (histogram search only: the steps done ahead then need no node number), and how many of the
  // waiting nodes are prepared.
  bool look_ahead = false;
  uint64_t prepared_waiting = 0;
};

// The buffers of one node search.
struct SearchScratch {
  std::vector<double> grad;
  std::vector<double> hess;
  VetScratch vet;
};

// The state of one grow_tree_leafwise call.
struct LeafwiseGrower {
  LeafwiseFrame frame;
  LevelFeatures levels;
  TreeBuilder builder;
  std::vector<std::pair<uint64_t, uint64_t>> node_ranges;  // per node, for the row-to-leaf map
  LockedPool pool;
  // The large buffers (the row list, the partition's and the histogram build's scratch, free
  // histograms) come from the caller's workspace when it passes one, else from `own`.
  DepthwiseWorkspace::Buffers own;
  DepthwiseWorkspace::Buffers* kept = &own;
  SearchScratch search_scratch[2];  // two, so that a split's children are searched at once
  WaitingNodes waiting;

  LeafwiseGrower(const BinnedData& d, std::span<const double> g, std::span<const double> h,
                 const GrowParams& params)
      : frame{d, g, h, params}, levels{.level_rng = Rng(level_sample_seed(params.seed))} {
    if (params.workspace != nullptr) kept = params.workspace->buffers.get();
    kept->scratch.hist.shelf = &kept->chunk_lists;
  }
};

std::span<const uint32_t> node_range_rows(const LeafwiseFrame& frame, uint64_t start,
                                          uint64_t end) {
  return {frame.rows.data() + start, static_cast<std::size_t>(end - start)};
}

std::span<const uint64_t> level_candidates(LevelFeatures& levels, uint64_t depth) {
  if (!levels.sampling) return levels.allowed;
  while (levels.level_lists.size() <= depth) {
    levels.level_lists.emplace_back();
    sample_features(levels.level_rng, levels.allowed, levels.sample_size,
                    levels.level_lists.back());
  }
  return levels.level_lists[depth];
}

// The candidates of the children of a node at `depth`: none when they may not split, so that
// no level list is drawn deeper than the tree can go.
std::span<const uint64_t> child_level_candidates(LevelFeatures& levels, uint64_t max_depth,
                                                 uint64_t depth) {
  if (!(depth + 1 < max_depth)) return {};
  return level_candidates(levels, depth + 1);
}

NodeHistogram acquire_locked(LockedPool& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  return histogram_pool_acquire(pool.pool);
}

void release_locked(LockedPool& pool, std::optional<NodeHistogram>& h) {
  if (h.has_value()) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    histogram_pool_release(pool.pool, std::move(*h));
  }
  h.reset();
}

void release_prepared(LockedPool& pool, PreparedSplit& prep) {
  for (std::optional<NodeHistogram>& h : prep.histograms) release_locked(pool, h);
  prep = PreparedSplit{};
}

NodeHistogram rows_histogram(const LeafwiseFrame& frame, LockedPool& pool,
                             std::span<const uint32_t> node_rows, HistogramScratch& scratch) {
  NodeHistogram h = acquire_locked(pool);
  build_node_histograms(frame.data, {frame.grad, frame.hess, node_rows}, h, scratch,
                        frame.p.sparse_blocks);
  return h;
}

// With cat_lookup_smooth > 0: the node's lookup table, kept when the node will not split or
// when its score beats max(split_gain, 0); true when the node so becomes a lookup leaf.
bool leaf_lookup_step(const LeafwiseFrame& frame, TreeBuilder& builder, const LeafNode& at,
                      double split_gain, LookupAgainst against) {
  const NodeRows nr{&frame.data, frame.grad, frame.hess, node_range_rows(frame, at.start, at.end),
                    at.g,        at.h};
  std::optional<LookupLeaf> leaf = kept_lookup_leaf(
      NodeInTree{nr, at.depth, at.node}, builder.values[at.node], frame.p, split_gain, against);
  if (!leaf.has_value()) return false;
  builder.cat_lookups[at.node] = std::move(leaf->table);
  return true;
}

SplitSettings leafwise_search_settings(const LeafwiseFrame& frame, uint64_t depth) {
  const GrowParams& p = frame.p;
  SplitSettings settings =
      node_split_settings(p, frame.min_child_weight, p.random_strength, p.seed + depth);
  settings.interval_splits = p.interval_splits;
  return settings;
}

// Searches a node: its heap entry (taking its histogram) when its vetted gain is positive and
// no lookup leaf wins, else none, the histogram left with the caller. It writes nothing
// shared but the node's own lookup table, so two nodes may be searched at once once the
// level list of their depth is drawn.
// With `found`, the node's split from its histogram was already searched (beside its
// sibling's) and is taken as it stands.
std::optional<LeafCandidate> evaluate_node(const LeafwiseFrame& frame, TreeBuilder& builder,
                                           const LeafNode& at,
                                           std::optional<NodeHistogram>& histogram,
                                           std::span<const uint64_t> features, SearchScratch& s,
                                           SplitCandidate* found = nullptr) {
  const auto [node, start, end, depth, g, h] = at;
  const BinnedData& data = frame.data;
  const GrowParams& p = frame.p;
  const NodeRows nr{&data, frame.grad, frame.hess, node_range_rows(frame, start, end), g, h};
  const uint64_t n = end - start;
  const SplitSettings settings = leafwise_search_settings(frame, depth);
  SplitCandidate best;
  if (found != nullptr) {
    best = std::move(*found);
  } else if (p.extra_trees) {
    best = randomized_node_split(
        NodeInTree{nr, depth, node},
        node_split_settings(p, frame.min_child_weight, p.random_strength, p.seed + depth + node),
        features, s.grad, s.hess);
  } else if (histogram.has_value()) {
    const RowGradients audit = row_gradients(nr);
    best =
        find_best_split_from_histograms(*histogram, features, data, &audit, {g, h}, settings, {});
  } else {
    best = find_best_split_from_rows(nr, settings, features, s.grad, s.hess);
  }
  if (p.jit_cat_pair.enabled) {
    SplitCandidate pair =
        find_cat_pair_split(nr, settings, best.gain, features, depth, p.jit_cat_pair);
    if (pair.gain > best.gain) best = std::move(pair);
  }
  if (p.sparse_oblique_splits && !p.extra_trees && n >= 16 && features.size() >= 2) {
    SplitCandidate oblique =
        oblique_node_split(NodeInTree{nr, depth, node}, settings, features, nullptr);
    if (std::isfinite(oblique.gain) && oblique.gain > best.gain) best = std::move(oblique);
  }
  SplitVetInputs in = node_vet_inputs(nr, p, frame.min_child_weight);
  in.root_hess_sum = frame.root_hess;
  in.depth = depth;
  in.features = features;
  in.node = node;
  const double gain = vet_split_candidate(in, best, &s.vet);
  if (leaf_lookup_step(frame, builder, at, best.gain, LookupAgainst::kSplit) || !(gain > 0.0)) {
    return std::nullopt;
  }
  double priority = gain;
  if (p.balanced_priority && std::isfinite(gain)) {
    const double left_hess = std::isfinite(best.left_hess_sum)
                                 ? best.left_hess_sum
                                 : left_hess_over_rows(best, data, frame.hess, nr.rows);
    priority = balanced_split_priority(gain, h, left_hess);
  }
  LeafCandidate entry{
      std::move(best), std::move(histogram), gain, priority, node, start, end, depth, g, h};
  histogram.reset();
  return entry;
}

void push_waiting(WaitingNodes& waiting, LeafCandidate entry) {
  const double priority = entry.priority;
  uint32_t slot;
  if (waiting.free_slots.empty()) {
    slot = static_cast<uint32_t>(waiting.entries.size());
    waiting.entries.push_back(std::move(entry));
    waiting.prepared.emplace_back();
  } else {
    slot = waiting.free_slots.back();
    waiting.free_slots.pop_back();
    waiting.entries[slot] = std::move(entry);
  }
  leaf_heap_push(waiting.heap, HeapSlot{priority, slot});
}

// Searches a node and pushes it, or returns its histogram to the pool.
void search_node(LeafwiseGrower& g, const LeafNode& at, std::optional<NodeHistogram> histogram) {
  std::optional<LeafCandidate> entry = evaluate_node(
      g.frame, g.builder, at, histogram, level_candidates(g.levels, at.depth), g.search_scratch[0]);
  if (entry.has_value()) push_waiting(g.waiting, std::move(*entry));
  release_locked(g.pool, histogram);
}

// Sets the tree up on its rows and searches the root; false when the root stays a leaf.
bool start_tree(LeafwiseGrower& g, std::span<const uint32_t> tree_rows) {
  LeafwiseFrame& frame = g.frame;
  const GrowParams& p = frame.p;
  const BinnedData& data = frame.data;
  DepthwiseWorkspace::Buffers& kept = *g.kept;
  const uint64_t n = tree_rows.size();
  kept.row_lists.rows.resize(n);
  frame.rows = kept.row_lists.rows;
  const std::span<uint32_t> rows = frame.rows;
  check_row_indices(data, frame.grad, frame.hess, tree_rows, rows.data());
  // n rows make at most n leaves: the reservations follow the smaller of that and the budget.
  const uint64_t most_leaves = std::min(p.leaf_budget, std::max<uint64_t>(n, 1));
  reset_tree_builder(g.builder, 2 * most_leaves + 2);
  g.waiting.heap.reserve(most_leaves);
  g.waiting.entries.reserve(most_leaves);
  g.waiting.prepared.reserve(most_leaves);
  const uint64_t root = push_leaf_node(g.builder);
  g.node_ranges.assign(1, {0, n});

  LevelFeatures& levels = g.levels;
  frame.min_child_weight = floor_min_child_weight(p.min_child_weight);
  levels.allowed = allowed_features(data, p.feature_mask);
  levels.sampling = samples_features(p.colsample_bylevel);
  levels.sample_size = feature_sample_size(p.colsample_bylevel, levels.allowed.size());
  frame.stride = histogram_stride(data);
  frame.scan_rows = leafwise_scans_rows(p.extra_trees, n, frame.stride, levels.allowed.size());
  for (SearchScratch& s : g.search_scratch) {
    s.grad.assign(frame.stride, 0.0);
    s.hess.assign(frame.stride, 0.0);
  }

  // The root's sums run in row order on one thread while, when the root may split, its
  // histogram is built on the others (kept only when the sums let the root split, and a fault
  // of that build only reported then, as if it had run after them).
  double g_sum = 0.0;
  double h_sum = 0.0;
  std::optional<NodeHistogram> root_histogram;
  std::exception_ptr root_fault;
  if (n >= 2 && p.max_depth > 0 && !frame.scan_rows) {
    g.pool.pool = make_histogram_pool(data, levels.allowed);
    stock_histogram_pool(g.pool.pool, kept.histograms);
    root_histogram = histogram_pool_acquire(g.pool.pool);
    parallel_join(
        [&] { std::tie(g_sum, h_sum) = sum_grad_hess_over_rows(frame.grad, frame.hess, rows); },
        [&] {
          try {
            build_node_histograms(data, {frame.grad, frame.hess, rows}, *root_histogram,
                                  kept.scratch.hist, p.sparse_blocks);
          } catch (...) {
            root_fault = std::current_exception();
          }
        });
  } else {
    std::tie(g_sum, h_sum) = sum_grad_hess_over_rows(frame.grad, frame.hess, rows);
  }
  frame.root_hess = h_sum;
  write_node_statistics(g.builder, root, g_sum, h_sum, n, p.lambda, p.l1);
  const LeafNode at{root, 0, n, 0, g_sum, h_sum};
  if (n < 2 || p.max_depth == 0 || h_sum < frame.min_child_weight) {
    release_locked(g.pool, root_histogram);
    if (n >= 2) leaf_lookup_step(frame, g.builder, at, 0.0, LookupAgainst::kNoSplit);
    return false;
  }
  if (root_fault) std::rethrow_exception(root_fault);
  search_node(g, at, std::move(root_histogram));
  return true;
}

// Which child of a split gets its histogram from its rows (0 left, 1 right, -1 neither) and
// whether the other one is then derived as the parent minus it. Only searchable children need
// one: with both, the smaller is built (the left on a tie) and the larger derived; with one, it
// is built when it is not the larger, else the other is built to derive it.
struct ChildHistogramPlan {
  int built = -1;
  bool derive = false;
};

ChildHistogramPlan plan_child_histograms(const bool searchable[2], uint64_t n_left,
                                         uint64_t n_right) {
  if (searchable[0] && searchable[1]) return {n_left <= n_right ? 0 : 1, true};
  if (!searchable[0] && !searchable[1]) return {};
  const int s = searchable[0] ? 0 : 1;
  const uint64_t n_s = s == 0 ? n_left : n_right;
  const uint64_t n_o = s == 0 ? n_right : n_left;
  return n_s <= n_o ? ChildHistogramPlan{s, false} : ChildHistogramPlan{1 - s, true};
}

// The children's histograms of a partitioned split, for the searchable ones: one built from
// its rows (the early left one when it was built during the partition), the other derived
// from the parent's when that is cheaper. Takes the parent's and the early histogram.
void child_histograms(const LeafwiseFrame& frame, LockedPool& pool, LeafCandidate& e,
                      std::optional<NodeHistogram>& early_left, NodeScratch& scratch,
                      PreparedSplit& out) {
  const uint64_t mid = out.mid;
  const uint64_t starts[2] = {e.start, mid};
  const uint64_t ends[2] = {mid, e.end};
  std::optional<NodeHistogram>* kids = out.histograms;
  if (!e.histogram.has_value()) {
    for (int k = 0; k < 2; ++k) {
      if (out.searchable[k]) {
        kids[k] =
            rows_histogram(frame, pool, node_range_rows(frame, starts[k], ends[k]), scratch.hist);
      }
    }
    return;
  }
  const ChildHistogramPlan plan = plan_child_histograms(out.searchable, mid - e.start, e.end - mid);
  if (plan.built < 0) return;
  const int b = plan.built;
  if (b == 0 && early_left.has_value()) {
    kids[0] = std::move(early_left);
    early_left.reset();
  } else {
    kids[b] = rows_histogram(frame, pool, node_range_rows(frame, starts[b], ends[b]), scratch.hist);
  }
  if (plan.derive) {
    kids[1 - b] = acquire_locked(pool);
    subtract_histograms(*e.histogram, *kids[b], *kids[1 - b]);
  }
  if (!out.searchable[b]) release_locked(pool, kids[b]);
}

// The searchable children's histogram scans, as one task list when both are searched: each
// child alone is often too small to spread its features over the pool.
void scan_child_histograms(const LeafwiseFrame& frame, const LeafCandidate& e,
                           std::span<const uint64_t> features, PreparedSplit& out) {
  const uint64_t starts[2] = {e.start, out.mid};
  const uint64_t ends[2] = {out.mid, e.end};
  std::optional<NodeHistogram>* kids = out.histograms;
  const SplitSettings settings = leafwise_search_settings(frame, e.depth + 1);
  RowGradients audit[2];
  HistogramSearchNode nodes[2];
  SplitCandidate* results[2];
  std::size_t count = 0;
  for (int k = 0; k < 2; ++k) {
    if (!out.searchable[k] || !kids[k].has_value()) continue;
    audit[k] = {frame.grad, frame.hess, node_range_rows(frame, starts[k], ends[k])};
    nodes[count] = {&*kids[k],
                    features,
                    &audit[k],
                    k == 0 ? out.sums.left_grad : out.sums.right_grad,
                    k == 0 ? out.sums.left_hess : out.sums.right_hess,
                    &settings,
                    {}};
    results[count] = &out.scanned[k];
    out.scanned_valid[k] = true;
    ++count;
  }
  if (count == 0) return;
  SplitCandidate found[2];
  find_best_splits_from_histograms(std::span<const HistogramSearchNode>(nodes, count), frame.data,
                                   std::span<SplitCandidate>(found, count));
  for (std::size_t j = 0; j < count; ++j) *results[j] = std::move(found[j]);
}

// The split's heavy steps, with `leaves_left` saying whether the leaf budget lets its children
// split. `features` are the candidates of the children's depth, drawn by the caller.
void prepare_split(const LeafwiseFrame& frame, LockedPool& pool, LeafCandidate& e, bool leaves_left,
                   std::span<const uint64_t> features, NodeScratch& scratch, PreparedSplit& out) {
  const GrowParams& p = frame.p;
  out = PreparedSplit{};
  out.ready = true;
  out.leaves_left = leaves_left;
  const uint64_t n = e.end - e.start;
  if (n == 0) return release_locked(pool, e.histogram);
  const std::span<uint32_t> node_rows(frame.rows.data() + e.start, static_cast<std::size_t>(n));
  // Whether a child may be searched, once the leaf budget is known to let it.
  auto searchable_child = [&](double child_hess, uint64_t child_rows) {
    return leaves_left && e.depth + 1 < p.max_depth && child_hess >= frame.min_child_weight &&
           child_rows >= 2;
  };
  // When the candidate carries its left sums, which child histogram will be built from rows is
  // known as soon as the partition knows the left rows: a left one is then built at once, while
  // the right rows may still be moving.
  std::optional<NodeHistogram> early_left;
  LeftRowsReady build_left;
  if (!frame.scan_rows && e.histogram.has_value() && std::isfinite(e.candidate.left_grad_sum) &&
      std::isfinite(e.candidate.left_hess_sum)) {
    build_left = [&](std::span<const uint32_t> left_rows) {
      const uint64_t n_left = left_rows.size();
      if (n_left == 0 || n_left == n) return;
      const double left_hess = e.candidate.left_hess_sum;
      const bool searchable[2] = {searchable_child(left_hess, n_left),
                                  searchable_child(e.hess_sum - left_hess, n - n_left)};
      if (plan_child_histograms(searchable, n_left, n - n_left).built == 0) {
        early_left = rows_histogram(frame, pool, left_rows, scratch.hist);
      }
    };
  }
  const uint64_t mid =
      e.start + partition_rows(node_rows, e.candidate, frame.data, scratch.part, build_left);
  if (mid == e.start || mid == e.end) {
    release_locked(pool, early_left);
    return release_locked(pool, e.histogram);
  }
  out.splits = true;
  out.mid = mid;
  out.sums = child_sums(e.candidate, e.grad_sum, e.hess_sum, frame.grad, frame.hess,
                        node_range_rows(frame, e.start, mid));
  out.searchable[0] = searchable_child(out.sums.left_hess, mid - e.start);
  out.searchable[1] = searchable_child(out.sums.right_hess, e.end - mid);
  if (!frame.scan_rows) child_histograms(frame, pool, e, early_left, scratch, out);
  release_locked(pool, early_left);
  release_locked(pool, e.histogram);
  if (p.extra_trees) return;
  scan_child_histograms(frame, e, features, out);
}

// The slots of the nodes to prepare beside a split that leaves the tree at `leaves_after`
// leaves: the waiting ones of highest priority not prepared yet, as many as the budget leaves
// a split of their own once every prepared node has had its split.
void nodes_to_prepare(const WaitingNodes& waiting, uint64_t leaf_budget, uint64_t leaves_after,
                      std::vector<uint32_t>& out) {
  const std::vector<HeapSlot>& heap = waiting.heap;
  // The top three levels of the heap hold its highest priorities.
  const std::size_t top = std::min<std::size_t>(7, heap.size());
  bool taken[7] = {};
  uint64_t splits_owed = leaves_after + waiting.prepared_waiting;
  while (out.size() < kPreparedAhead && splits_owed + 1 < leaf_budget) {
    std::size_t best = top;
    for (std::size_t j = 0; j < top; ++j) {
      if (taken[j] || waiting.prepared[heap[j].slot].ready) continue;
      if (best == top || heap[j].priority > heap[best].priority) best = j;
    }
    if (best == top) break;
    taken[best] = true;
    ++splits_owed;
    out.push_back(heap[best].slot);
  }
}

// Makes the prepared split: the tree's new nodes and the children's searches and heap entries.
void commit_split(LeafwiseGrower& g, LeafCandidate& e, PreparedSplit& prep, uint64_t& leaves) {
  const LeafwiseFrame& frame = g.frame;
  const GrowParams& p = frame.p;
  TreeBuilder& builder = g.builder;
  if (prep.fault) std::rethrow_exception(prep.fault);
  if (!prep.splits) return release_prepared(g.pool, prep);
  const uint64_t mid = prep.mid;
  const ChildSums& sums = prep.sums;
  const double v = node_leaf_value(e.grad_sum, e.hess_sum, e.end - e.start, p.lambda, p.l1);
  const auto [left, right] = set_node_split_from_candidate(builder, e.node, e.candidate, v);
  write_node_statistics(builder, left, sums.left_grad, sums.left_hess, mid - e.start, p.lambda,
                        p.l1);
  write_node_statistics(builder, right, sums.right_grad, sums.right_hess, e.end - mid, p.lambda,
                        p.l1);
  g.node_ranges.resize(builder.values.size());
  g.node_ranges[left] = {e.start, mid};
  g.node_ranges[right] = {mid, e.end};
  ++leaves;
  // A split prepared ahead assumed the budget would let its children split; when it does not,
  // they are leaves, as they would have been had the split been prepared now.
  if (prep.leaves_left && !(leaves < p.leaf_budget)) {
    for (int k = 0; k < 2; ++k) {
      prep.searchable[k] = false;
      release_locked(g.pool, prep.histograms[k]);
    }
  }

  const LeafNode kids[2] = {{left, e.start, mid, e.depth + 1, sums.left_grad, sums.left_hess},
                            {right, mid, e.end, e.depth + 1, sums.right_grad, sums.right_hess}};
  const std::span<const uint64_t> features = child_level_candidates(g.levels, p.max_depth, e.depth);
  auto found = [&](int k) { return prep.scanned_valid[k] ? &prep.scanned[k] : nullptr; };
  auto evaluate_kid = [&](int k, SearchScratch& s) {
    return evaluate_node(frame, builder, kids[k], prep.histograms[k], features, s, found(k));
  };
  if (prep.searchable[0] && prep.searchable[1]) {
    // Both children at once; their entries go on the heap left first, as one after the other
    // would have put them.
    std::optional<LeafCandidate> entries[2];
    parallel_join([&] { entries[0] = evaluate_kid(0, g.search_scratch[0]); },
                  [&] { entries[1] = evaluate_kid(1, g.search_scratch[1]); });
    for (int k = 0; k < 2; ++k) {
      if (entries[k].has_value()) push_waiting(g.waiting, std::move(*entries[k]));
    }
    return release_prepared(g.pool, prep);
  }
  for (int k = 0; k < 2; ++k) {
    const LeafNode& c = kids[k];
    if (prep.searchable[k]) {
      std::optional<LeafCandidate> entry = evaluate_kid(k, g.search_scratch[0]);
      if (entry.has_value()) push_waiting(g.waiting, std::move(*entry));
    } else if (c.end - c.start >= 2) {
      leaf_lookup_step(frame, builder, c, 0.0, LookupAgainst::kNoSplit);
    }
  }
  release_prepared(g.pool, prep);
}

// Splits the waiting nodes in order of priority while the leaf budget lasts, with look_ahead
// preparing the next ones beside each split.
void split_waiting_nodes(LeafwiseGrower& g) {
  const LeafwiseFrame& frame = g.frame;
  const GrowParams& p = frame.p;
  DepthwiseWorkspace::Buffers& kept = *g.kept;
  WaitingNodes& waiting = g.waiting;
  waiting.look_ahead = !frame.scan_rows && !p.extra_trees && !(p.cat_lookup_smooth > 0.0);
  if (waiting.look_ahead) {
    while (kept.spares.size() < kPreparedAhead) {
      kept.spares.push_back(std::make_unique<NodeScratch>());
    }
    for (std::unique_ptr<NodeScratch>& spare : kept.spares) {
      spare->hist.shelf = &kept.chunk_lists;
    }
  }
  std::vector<uint32_t> ahead;
  std::span<const uint64_t> ahead_features[kPreparedAhead];

  uint64_t leaves = 1;
  while (!waiting.heap.empty()) {
    const uint32_t slot = leaf_heap_pop(waiting.heap).slot;
    waiting.free_slots.push_back(slot);
    LeafCandidate e = std::move(waiting.entries[slot]);
    PreparedSplit prep = std::move(waiting.prepared[slot]);
    waiting.prepared[slot] = PreparedSplit{};
    if (prep.ready) --waiting.prepared_waiting;
    if (leaves >= p.leaf_budget) {
      release_locked(g.pool, e.histogram);
      release_prepared(g.pool, prep);
      break;
    }
    if (!prep.ready) {
      const bool leaves_left = leaves + 1 < p.leaf_budget;
      const std::span<const uint64_t> features =
          child_level_candidates(g.levels, p.max_depth, e.depth);
      ahead.clear();
      if (waiting.look_ahead) nodes_to_prepare(waiting, p.leaf_budget, leaves + 1, ahead);
      for (std::size_t k = 0; k < ahead.size(); ++k) {
        ahead_features[k] =
            child_level_candidates(g.levels, p.max_depth, waiting.entries[ahead[k]].depth);
      }
      waiting.prepared_waiting += ahead.size();
      parallel_for(1 + ahead.size(), 1, [&](std::size_t i) {
        if (i == 0)
          return prepare_split(frame, g.pool, e, leaves_left, features, kept.scratch, prep);
        const uint32_t other = ahead[i - 1];
        PreparedSplit& other_prep = waiting.prepared[other];
        try {
          prepare_split(frame, g.pool, waiting.entries[other], kAheadLeavesLeft,
                        ahead_features[i - 1], *kept.spares[i - 1], other_prep);
        } catch (...) {
          other_prep = PreparedSplit{};
          other_prep.ready = true;
          other_prep.fault = std::current_exception();
        }
      });
    }
    commit_split(g, e, prep, leaves);
  }
}

// Gives the free histograms and the heap's leftover ones back to the workspace.
void keep_histograms(LeafwiseGrower& g) {
  for (LeafCandidate& c : g.waiting.entries) release_locked(g.pool, c.histogram);
  for (PreparedSplit& prep : g.waiting.prepared) release_prepared(g.pool, prep);
  for (NodeHistogram& h : g.pool.pool.free) g.kept->histograms.push_back(std::move(h));
  g.pool.pool.free.clear();
}

}  // namespace

double balanced_split_priority(double gain, double hess_sum, double left_hess) {
  if (!(std::isfinite(gain) && gain > 0.0)) return gain;
  const double right_hess = hess_sum - left_hess;
  if (!(std::isfinite(left_hess) && std::isfinite(right_hess) && hess_sum > 0.0 &&
        left_hess > 0.0 && right_hess > 0.0)) {
    return gain;
  }
  const double sl = std::clamp(left_hess / hess_sum, 1e-9, 1.0);
  const double sr = std::clamp(right_hess / hess_sum, 1e-9, 1.0);
  return gain * (std::clamp(4.0 * sl * sr, 1e-4, 1.0) + 0.25);
}

void grow_tree_leafwise(DecisionTree& out, const BinnedData& data, std::span<const double> grad,
                        std::span<const double> hess, std::span<const uint32_t> rows,
                        const GrowParams& params) {
  LeafwiseGrower g(data, grad, hess, params);
  if (start_tree(g, rows)) split_waiting_nodes(g);
  if (params.row_leaves != nullptr) {
    std::vector<uint64_t> leaves;
    for (uint64_t node = 0; node < g.node_ranges.size(); ++node) {
      if (g.builder.split_features[node] == kLeafNode) leaves.push_back(node);
    }
    write_row_leaf_map(g.frame.rows, leaves, g.node_ranges, data.n_rows, *params.row_leaves);
  }
  keep_histograms(g);
  out = finish_tree(g.builder);
}

}  // namespace orvane
