#include "grow/growers/depthwise_grower.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "grow/growers/grower_workspace.h"
#include "grow/node/node_kinds.h"
#include "grow/node/node_steps.h"
#include "grow/node/partition.h"
#include "grow/node/split_arbitration.h"
#include "grow/node/split_vetting.h"
#include "platform/parallel_fill.h"
#include "platform/spin_mutex.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram.h"
#include "split/histogram/root_ahead.h"
#include "split/kinds/cat_pair_split.h"
#include "split/kinds/node_search.h"
#include "split/kinds/oblique_split.h"
#include "split/scan/split_settings.h"

namespace orvane {
namespace {

constexpr uint64_t kNoRange = std::numeric_limits<uint64_t>::max();

// One entry of the work stack: a node still to be visited.
struct NodeTask {
  std::optional<NodeHistogram> histogram;  // absent with extra_trees and below the last level
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t depth = 0;
  uint64_t node = 0;  // the node's index in the tree; its record in `grown` in the concurrent walk
  // The node's index in the tree in both walks: what the node's seeded steps read.
  uint64_t index = 0;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  GainPriorTable table;
  // False for the children of a split whose children are leaves and whose rows were not moved
  // (their range holds the parent's rows): the split wrote their entries of the row-to-leaf map.
  bool rows_in_place = true;
  // Whether the node's range is in the grower's second row list (other_rows) rather than in
  // `rows`.
  bool in_other = false;
};

// Working memory of one node visit (NodeScratch): the workspace keeps one for the serial walk;
// subtrees grown at the same time each borrow their own from the workspace's spares.

// What vetting made of a node's candidate when it let the split through.
struct VettedSplit {
  SplitCandidate candidate;
  double gain = 0.0;   // the vetted gain, > 0
  double prior = 0.0;  // the strength of the candidate's feature in the node's prior table
  // Where the right child's held-out rows start, when the held-out rows arbitrated the split.
  std::optional<uint64_t> held_out_mid;
};

// A split applied to a node: its rows are partitioned and its children's tasks are ready, all
// but their node indices and records, which the walk that records the split gives them.
struct AppliedSplit {
  SplitCandidate candidate;
  NodeTask left;
  NodeTask right;
  std::optional<uint64_t> held_out_mid;
};

// The outcome of one node when subtrees grow at the same time: what the serial walk would have
// written into the tree builder, kept until the whole tree is known and written in the serial
// walk's order (which fixes the node numbering).
struct GrownNode {
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  uint64_t start = 0;  // the node's range in the row list that holds it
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
// The same where vetting reads the node indices: there only a right child's own visit goes
// beside its left sibling's subtree, and a vetted node's visit is long enough to be handed over
// from fewer rows.
constexpr uint64_t kRankedSubtreeRows = 2048;
// The lookahead's carries live at once while subtrees grow at the same time: the children of a
// whole level may wait for their visits, not only two a level as in the serial walk.
constexpr std::size_t kConcurrentLookaheadCarries = 64;
// Rows per task of the row-to-leaf map's passes (a leaf's writes, the renumbering).
constexpr std::size_t kLeafMapChunkRows = 16384;

// What vetting reads of a node whose candidate feature has strength `prior` in its table.
SplitVetInputs vetting_inputs(const NodeContext& node, double prior) {
  const GrowParams& p = *node.params;
  SplitVetInputs in = node_vet_inputs(node, p, node.min_child_weight);
  in.strict = p.adaptive;
  in.root_hess_sum = node.root_hess_sum;
  in.prior_strength = prior;
  in.depth = node.depth;
  in.features = node.features;
  in.node = node.node;
  return in;
}

// What every node's visit reads of its tree: the call's inputs and what setting the tree up fixed
// (set_up_tree writes the rest before the walk starts).
struct TreeFrame {
  const BinnedData& data;
  std::span<const double> grad;
  std::span<const double> hess;
  const GrowParams& p;
  double min_child_weight = 1e-10;  // floored
  double root_hess = 0.0;
  std::vector<uint64_t> allowed{};
  std::vector<uint64_t> forced_root{};  // empty, or the one allowed forced root feature
  uint64_t sample_size = 0;             // k of the per-node feature sample; 0 = no sampling
  uint64_t stride = 1;
};

// The held-out rows that arbitrate splits, partitioned in place as their nodes split.
struct HeldOutRows {
  std::vector<uint32_t> rows;
  // Per node index: its range of `rows`, or (kNoRange, kNoRange). Empty without held-out rows.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// The node histograms' pool and the visits' spare scratches, which the subtrees that grow at
// the same time share under the mutex.
struct SharedBuffers {
  HistogramPool pool{};
  SpinMutex mutex{};
  bool concurrent = false;  // subtrees grow at the same time: the mutex guards the pool
  std::vector<std::unique_ptr<NodeScratch>>& spares;  // the workspace's
  // Where every scratch of this tree keeps its histogram chunk lists between builds.
  ChunkListShelf& shelf;

  // The pool's lock: held only while subtrees grow at the same time.
  std::unique_lock<SpinMutex> lock_pool() {
    std::unique_lock<SpinMutex> lock(mutex, std::defer_lock);
    if (concurrent) lock.lock();
    return lock;
  }
  NodeHistogram acquire() {
    const auto lock = lock_pool();
    return histogram_pool_acquire(pool);
  }
  void release(std::optional<NodeHistogram>& h) {
    if (h.has_value()) {
      const auto lock = lock_pool();
      histogram_pool_release(pool, std::move(*h));
    }
    h.reset();
  }
};

// Buffers of the split search's optional steps (the feature sample, the randomized splits),
// reused from node to node so that visiting a node allocates nothing once they are warm. One set
// serves the tree: the steps that write them keep it to the serial walk (node_order_free). The
// lookahead and interval arbitration work in the visit's scratch instead.
struct SearchBuffers {
  std::vector<uint64_t> sample;
  std::vector<double> scratch_grad;
  std::vector<double> scratch_hess;
};

// The row-to-leaf map (params.row_leaves) as the walks write it. The serial walk notes each
// leaf's range of the rows and writes the map once the tree is grown. While subtrees grow at the
// same time, each leaf writes its rows' entries as soon as it is settled, by its record in
// `grown`, and the map is renumbered once the tree is (final_of_record); a split whose children
// are leaves writes their entries without moving its rows.
struct LeafMapWrites {
  FillLaterVector<uint32_t>* map = nullptr;  // params.row_leaves; null: no map
  // Per node index: the leaf's range of the rows (leaves only).
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  bool in_growth = false;
  uint32_t* leaf_of = nullptr;
  std::vector<uint32_t> final_of_record;
};

// Concurrent growth: sibling subtrees grow at the same time, each node's task then naming its
// record in `grown` (`node`) besides its index in the tree (`index`). A node's index is known
// once its parent splits, but its children's depend on how many nodes split before it in the
// serial walk's order (its rank): a right child's children wait for its left sibling's whole
// subtree, while the right child itself is visited beside that subtree.
struct ConcurrentGrowth {
  // Whether a node's steps read its index (vetting's seeded checks and its permutation test);
  // when none does, the right subtree grows beside the left one without waiting for its ranks.
  bool ranked = false;
  uint64_t subtree_rows = kConcurrentSubtreeRows;  // kRankedSubtreeRows when ranked
  std::vector<GrownNode> grown;
  std::atomic<uint32_t> n_grown{0};
};

// One grow_tree_depthwise call: its records, and the workspace whose buffers it works in (the
// tree builder, the row lists, the serial walk's scratch and the spares).
struct DepthwiseTree {
  TreeFrame frame;
  DepthwiseWorkspace::Buffers& kept;
  HeldOutRows held_out{};
  SharedBuffers shared;
  SearchBuffers search{};
  LeafMapWrites leaves{};
  ConcurrentGrowth growth{};
};

std::span<uint32_t> rows_of_task(TreeRowLists& lists, const NodeTask& task) {
  return lists.range(task.start, task.end, task.in_other);
}

// The task's node: the given rows (the task's own) with the task's sums.
NodeRows rows_view(const TreeFrame& frame, const NodeTask& task,
                   std::span<const uint32_t> task_rows) {
  return {&frame.data, frame.grad, frame.hess, task_rows, task.grad_sum, task.hess_sum};
}

NodeContext node_context(const TreeFrame& frame, const NodeTask& task,
                         std::span<const uint32_t> node_rows,
                         std::span<const uint64_t> candidates) {
  NodeContext c;
  static_cast<NodeRows&>(c) = rows_view(frame, task, node_rows);
  c.params = &frame.p;
  c.min_child_weight = frame.min_child_weight;
  c.root_hess_sum = frame.root_hess;
  c.stride = frame.stride;
  c.histogram = task.histogram.has_value() ? &*task.histogram : nullptr;
  c.depth = task.depth;
  c.node = task.index;
  c.features = candidates;
  c.interval = frame.p.interval_splits && task.depth == 0;
  return c;
}

std::span<const uint64_t> node_candidates(const TreeFrame& frame, uint64_t depth, uint64_t node,
                                          std::vector<uint64_t>& sample) {
  if (depth == 0 && !frame.forced_root.empty()) return frame.forced_root;
  return node_feature_sample(frame.allowed, frame.sample_size, frame.p.seed, node, depth, sample);
}

// A fresh histogram pool for the allowed features, stocked with the kept histograms of the
// same layout.
void start_pool(SharedBuffers& shared, const TreeFrame& frame, std::vector<NodeHistogram>& kept) {
  shared.pool = make_histogram_pool(frame.data, frame.allowed);
  stock_histogram_pool(shared.pool, kept);
}

// The root's sums and, when the root may split, its histogram; a fault of that build is kept
// for the caller to report only when the sums let the root split.
struct RootStart {
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  std::optional<NodeHistogram> histogram;
  std::exception_ptr fault;
};

// The root's sums run in row order on one thread; a root that may split builds its histogram at
// the same time on the others (kept only when the sums let the root split, and a fault of that
// build only reported then, as if it had run after them). A build that reads every row in order
// anyway adds up the sums itself, leaving every thread to the histogram. A root taken ahead,
// when it is this one, gives both.
RootStart start_root(const TreeFrame& frame, std::span<const uint32_t> rows,
                     bool every_row_in_order, bool may_split, SharedBuffers& shared,
                     NodeScratch& scratch) {
  const GrowParams& p = frame.p;
  RootStart root;
  // Rows listed in order are summed straight from the vectors.
  auto root_sums = [&] {
    return every_row_in_order ? sum_grad_hess_over_first_rows(frame.grad, frame.hess, rows.size())
                              : sum_grad_hess_over_rows(frame.grad, frame.hess, rows);
  };
  if (!may_split) {
    std::tie(root.grad_sum, root.hess_sum) = root_sums();
    return root;
  }
  root.histogram = histogram_pool_acquire(shared.pool);
  const RowGradients root_rows{frame.grad, frame.hess, rows};
  std::optional<NodeTotals> ahead;
  if (p.root_ahead != nullptr) {
    ahead =
        take_root_ahead(*p.root_ahead, frame.data, root_rows, every_row_in_order, *root.histogram);
  }
  if (ahead.has_value()) {
    root.grad_sum = ahead->grad;
    root.hess_sum = ahead->hess;
  } else if (histogram_build_sums_rows(frame.data, *shared.pool.layout, rows.size())) {
    try {
      const NodeTotals totals = build_node_histograms_and_totals(
          frame.data, root_rows, *root.histogram, scratch.hist, p.sparse_blocks);
      root.grad_sum = totals.grad;
      root.hess_sum = totals.hess;
    } catch (...) {
      root.fault = std::current_exception();
      std::tie(root.grad_sum, root.hess_sum) = root_sums();
    }
  } else {
    parallel_join([&] { std::tie(root.grad_sum, root.hess_sum) = root_sums(); },
                  [&] {
                    try {
                      build_node_histograms(frame.data, root_rows, *root.histogram, scratch.hist,
                                            p.sparse_blocks);
                    } catch (...) {
                      root.fault = std::current_exception();
                    }
                  });
  }
  return root;
}

// Sets the tree up (its copy of the rows, the builder, the held-out rows, the root's sums and
// histogram, the per-tree settings) and returns the root's task.
NodeTask set_up_tree(std::span<const uint32_t> tree_rows, TreeFrame& frame,
                     DepthwiseWorkspace::Buffers& kept, HeldOutRows& held_out,
                     SharedBuffers& shared) {
  const GrowParams& p = frame.p;
  FillLaterVector<uint32_t>& rows = kept.row_lists.rows;
  // The tree's own copy of the rows is taken while they are checked.
  rows.resize(tree_rows.size());
  const bool every_row_in_order =
      check_row_indices(frame.data, frame.grad, frame.hess, tree_rows, rows.data());
  check_row_indices(frame.data, frame.grad, frame.hess, p.held_out_rows);

  reset_tree_builder(kept.builder, depthwise_node_capacity(p.max_depth, tree_rows.size()));
  push_leaf_node(kept.builder);
  if (!p.held_out_rows.empty()) {
    held_out.rows.assign(p.held_out_rows.begin(), p.held_out_rows.end());
    held_out.ranges.assign(1, {0, held_out.rows.size()});
  }

  frame.allowed = allowed_features(frame.data, p.feature_mask);
  const bool may_split = rows.size() >= 2 && p.max_depth > 0 && !p.extra_trees;
  if (may_split) start_pool(shared, frame, kept.histograms);
  RootStart start = start_root(frame, rows, every_row_in_order, may_split, shared, kept.scratch);
  const double h_root = start.hess_sum;
  frame.root_hess = h_root;
  frame.min_child_weight = floor_min_child_weight(p.min_child_weight);
  if (p.forced_root_feature.has_value()) {
    const uint64_t f = *p.forced_root_feature;
    if (f < frame.data.n_features && p.feature_mask[f] != 0) frame.forced_root.assign(1, f);
  }
  frame.sample_size = node_sample_size(p.colsample_bylevel, frame.allowed.size());
  frame.stride = histogram_stride(frame.data);

  NodeTask root;
  root.start = 0;
  root.end = rows.size();
  root.grad_sum = start.grad_sum;
  root.hess_sum = h_root;
  // A root that cannot split never reads its histogram.
  const bool root_splits =
      rows.size() >= 2 && p.max_depth > 0 && !(h_root < frame.min_child_weight);
  if (!p.extra_trees && !may_split) start_pool(shared, frame, kept.histograms);
  if (!p.extra_trees && root_splits) {
    if (start.fault) std::rethrow_exception(start.fault);
    root.histogram = std::move(start.histogram);
    start.histogram.reset();
  } else {
    shared.release(start.histogram);
  }
  return root;
}

// Whether the tree's nodes may be visited out of the serial walk's order: subtrees then grow at
// the same time.
bool node_order_free(const GrowParams& p, uint64_t sample_size) {
  return p.max_depth <= kConcurrentMaxDepth && current_thread_count() > 1 && !p.extra_trees &&
         !p.adaptive && sample_size == 0 && !p.interval_splits && !(p.cat_lookup_smooth > 0.0) &&
         p.held_out_rows.empty();
}

// With cat_lookup_smooth > 0: the node's lookup table, stored when the node will not split or
// when its score beats the split's gain; true when the node so becomes a lookup-table leaf. Such
// leaves keep the grower to its serial walk (node_order_free): the table goes straight into the
// builder.
bool lookup_leaf_step(const NodeInTree& node, double value, const GrowParams& p, double split_gain,
                      LookupAgainst against, TreeBuilder& builder) {
  std::optional<LookupLeaf> leaf = kept_lookup_leaf(node, value, p, split_gain, against);
  if (!leaf.has_value()) return false;
  builder.cat_lookups[node.node] = std::move(leaf->table);
  return true;
}

// The best split of the node's histogram, or of an optional kind (a categorical pair, a sparse
// oblique split) when that gains more. An audited oblique split leaves its rows' decisions in
// the scratch for the partition.
SplitCandidate search_split(const NodeContext& node, NodeScratch& scratch) {
  const GrowParams& p = *node.params;
  const uint64_t n = node.rows.size();
  const uint64_t k = node.features.size();
  double strength = p.random_strength;
  if (p.thermal > 0.0) {
    strength = thermal_random_strength(p.thermal, k, node.depth, n, p.thermal_n_exp,
                                       p.thermal_depth_gamma);
  }
  SplitSettings settings =
      node_split_settings(p, node.min_child_weight, strength, p.seed + node.depth);
  settings.interval_splits = node.interval;
  // A node that gets this far (two rows or more, above the last level) always received a
  // histogram from its parent, or is the root.
  ORVANE_CHECK(node.histogram != nullptr, "depth-wise node searched without a histogram");
  const RowGradients audit = row_gradients(node);
  SplitCandidate best = find_best_split_from_histograms(*node.histogram, node.features, *node.data,
                                                        &audit, {node.grad_sum, node.hess_sum},
                                                        settings, p.feature_gain_prior);
  if (p.jit_cat_pair.enabled) {
    SplitCandidate pair =
        find_cat_pair_split(node, settings, best.gain, node.features, node.depth, p.jit_cat_pair);
    if (pair.gain > best.gain) best = std::move(pair);
  }
  scratch.oblique_sides_of = SplitCandidate{};
  if (p.sparse_oblique_splits && n >= 16 && k >= 2) {
    ObliqueSides sides{.decisions = scratch.oblique_sides.reserve(static_cast<std::size_t>(n))};
    SplitCandidate oblique = oblique_node_split(NodeInTree{node, node.depth, node.node}, settings,
                                                node.features, node.histogram, &sides);
    if (sides.written) scratch.oblique_sides_of = oblique;
    if (std::isfinite(oblique.gain) && oblique.gain > best.gain) best = std::move(oblique);
  }
  return best;
}

// The node's candidate: the randomized split with extra_trees; else the search with its
// optional kinds, the lookahead and the interval arbitration. None when a lookup-table leaf
// beats it, which leaves the node a leaf with that table. `task_node` is the node's index in the
// builder (the serial walk's, where lookup leaves grow).
std::optional<SplitCandidate> choose_split(const NodeContext& node, uint64_t task_node,
                                           double value, NodeScratch& scratch,
                                           DepthwiseTree& tree) {
  const GrowParams& p = *node.params;
  SearchBuffers& search = tree.search;
  TreeBuilder& builder = tree.kept.builder;
  const NodeInTree in_builder{node, node.depth, task_node};
  if (p.extra_trees) {
    SplitCandidate best =
        randomized_node_split(NodeInTree{node, node.depth, node.node},
                              node_split_settings(p, node.min_child_weight, p.random_strength,
                                                  p.seed + node.depth + node.node),
                              node.features, search.scratch_grad, search.scratch_hess);
    if (lookup_leaf_step(in_builder, value, p, best.gain, LookupAgainst::kSplit, builder)) {
      return std::nullopt;
    }
    return best;
  }
  SplitCandidate best = search_split(node, scratch);
  lookahead(node, best, scratch.arbitration, tree.kept.lookahead, scratch.part);
  if (lookup_leaf_step(in_builder, value, p, best.gain, LookupAgainst::kSplit, builder)) {
    return std::nullopt;
  }
  arbitrate_interval(node, best, scratch.arbitration);
  return best;
}

// Vets the candidate (strictly under the "adaptive" policy) and, when the node has enough
// held-out rows, lets them arbitrate it. None when either rejects the split: the node then stays
// a leaf, without a lookup table.
std::optional<VettedSplit> vet_split(const NodeContext& node, const GainPriorTable& table,
                                     SplitCandidate&& best, NodeScratch& scratch, VetAhead* ahead,
                                     HeldOutRows& held_out) {
  VettedSplit vetted;
  vetted.prior = gain_prior_strength(table, best.feature);
  vetted.gain = vet_split_candidate(vetting_inputs(node, vetted.prior), best, &scratch.vet, ahead);
  if (!(vetted.gain > 0.0)) return std::nullopt;
  vetted.candidate = std::move(best);
  // A node without a held-out range, or with too few rows in it, is not arbitrated, and its
  // children get no ranges.
  if (node.node >= held_out.ranges.size()) return vetted;
  const auto [hs, he] = held_out.ranges[node.node];
  if (hs == kNoRange || he - hs < kHeldOutArbitrationRows) return vetted;
  const std::span<uint32_t> range(held_out.rows.data() + hs, static_cast<std::size_t>(he - hs));
  const std::optional<std::size_t> n_left =
      held_out_arbitration(node, vetted.candidate, range, scratch.part);
  if (!n_left.has_value()) return std::nullopt;
  vetted.held_out_mid = hs + *n_left;
  return vetted;
}

// Children on the last level are never searched, and without lookup leaves their rows are never
// read again: only their count is needed, unless the child sums must come from the left rows. A
// row-to-leaf map needs the rows moved, unless the leaves write it as they settle.
bool rows_stay(const GrowParams& p, bool leaves_in_growth, const NodeTask& task,
               const SplitCandidate& best) {
  return task.depth + 1 >= p.max_depth && !(p.cat_lookup_smooth > 0.0) &&
         (p.row_leaves == nullptr || leaves_in_growth) && std::isfinite(best.left_grad_sum) &&
         std::isfinite(best.left_hess_sum);
}

// Whether the node's split is the audited oblique split whose rows' decisions the search left in
// the scratch: the same test on the same rows sends each row the same way.
bool same_oblique_test(const SplitCandidate& best, const SplitCandidate& audited) {
  return best.is_oblique && audited.is_oblique && !best.is_cat_pair &&
         best.oblique_features[0] == audited.oblique_features[0] &&
         best.oblique_features[1] == audited.oblique_features[1] &&
         std::bit_cast<uint32_t>(best.oblique_weights[0]) ==
             std::bit_cast<uint32_t>(audited.oblique_weights[0]) &&
         std::bit_cast<uint32_t>(best.oblique_weights[1]) ==
             std::bit_cast<uint32_t>(audited.oblique_weights[1]) &&
         std::bit_cast<uint32_t>(best.oblique_threshold) ==
             std::bit_cast<uint32_t>(audited.oblique_threshold) &&
         best.missing_goes_left == audited.missing_goes_left;
}

// How a node's rows were partitioned: how many go left and whether they moved to the node's
// range of the other row list, with the left child's histogram when the partition built it.
struct NodePartition {
  PartitionedInto into;
  std::optional<NodeHistogram> early_left;
};

// Rows per task of a gather of the node's rows by the lookahead's positions.
constexpr std::size_t kGatherRowsChunk = 16384;

// out[i] = rows[positions[i]], on the pool for long lists.
void gather_rows(std::span<const uint32_t> rows, std::span<const uint32_t> positions,
                 uint32_t* out) {
  parallel_for_chunks(positions.size(), kGatherRowsChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = rows[positions[i]];
  });
}

// The node's rows partitioned by the lookahead's positions of the chosen split's children
// (lookahead_partition), the order partition_rows leaves: into `out` when given (the other list,
// while subtrees grow at the same time), else through the scratch back into the node's range.
// The left rows reach on_left_rows while the right ones are gathered.
PartitionedInto partition_by_positions(std::span<uint32_t> rows, uint32_t* out,
                                       const std::span<const uint32_t> (&positions)[2],
                                       PartitionScratch& part, const LeftRowsReady& on_left_rows) {
  const std::size_t n_left = positions[0].size();
  uint32_t* const to = out != nullptr ? out : part.queue.reserve(rows.size());
  gather_rows(rows, positions[0], to);
  auto right = [&] { gather_rows(rows, positions[1], to + n_left); };
  if (out == nullptr) {
    right();
    parallel_for_chunks(rows.size(), kGatherRowsChunk, [&](std::size_t begin, std::size_t end) {
      std::copy(to + begin, to + end, rows.data() + begin);
    });
    if (on_left_rows) on_left_rows(std::span<const uint32_t>(rows.data(), n_left));
    return {n_left, false};
  }
  if (!on_left_rows) {
    right();
  } else {
    parallel_join([&] { on_left_rows(std::span<const uint32_t>(to, n_left)); }, right);
  }
  return {n_left, true};
}

// Partitions the node's rows by the candidate. Rows that stay (rows_stay) are only counted,
// their decisions left in the scratch for the children's leaf entries.
NodePartition partition_node(const NodeContext& node, const NodeTask& task,
                             const SplitCandidate& best, bool stay, TreeRowLists& lists,
                             SharedBuffers& shared, NodeScratch& scratch) {
  const GrowParams& p = *node.params;
  const BinnedData& data = *node.data;
  const std::span<uint32_t> node_rows = rows_of_task(lists, task);
  const uint64_t n = node_rows.size();
  const uint8_t* decided =
      same_oblique_test(best, scratch.oblique_sides_of) ? scratch.oblique_sides.data() : nullptr;
  NodePartition out;
  if (stay) {
    uint8_t* flags = scratch.part.flags.reserve(static_cast<std::size_t>(n));
    out.into = {count_left_rows(node_rows, best, data, flags, decided), false};
    return out;
  }
  // When the left child is the one whose histogram is built from its rows, it is built into
  // `early_left` as soon as the partition knows them, while the right rows may still be moving.
  LeftRowsReady build_left;
  if (task.depth + 1 < p.max_depth && task.histogram.has_value()) {
    build_left = [&](std::span<const uint32_t> left_rows) {
      const uint64_t n_left = left_rows.size();
      if (n_left >= 2 && n - n_left >= 2 && n_left <= n - n_left) {
        out.early_left = shared.acquire();
        build_node_histograms(data, {node.grad, node.hess, left_rows}, *out.early_left,
                              scratch.hist, p.sparse_blocks);
      }
    };
  }
  uint32_t* other =
      shared.concurrent ? lists.range(task.start, task.end, !task.in_other).data() : nullptr;
  // The lookahead partitioned the rows by this split already: they are only gathered.
  std::span<const uint32_t> positions[2];
  if (lookahead_partition(scratch.arbitration, best, node_rows.size(), positions)) {
    out.into = partition_by_positions(node_rows, other, positions, scratch.part, build_left);
    return out;
  }
  if (!shared.concurrent) {
    out.into = {partition_rows(node_rows, best, data, scratch.part, build_left, decided), false};
    return out;
  }
  out.into = partition_rows_into(node_rows, other, best, data, scratch.part, build_left, decided);
  return out;
}

// The children's histograms, when the node has one and the children are above the last level:
// one child's is built from its rows (the smaller child's, the left one on a tie), the other's
// derived as the node's minus it. A child of fewer than two rows is never searched and keeps
// none.
void build_children_histograms(const NodeContext& node, const NodeTask& task, AppliedSplit& split,
                               std::optional<NodeHistogram>& early_left, TreeRowLists& lists,
                               SharedBuffers& shared, NodeScratch& scratch) {
  const GrowParams& p = *node.params;
  if (!(task.depth + 1 < p.max_depth && task.histogram.has_value())) return;
  NodeTask& left_task = split.left;
  NodeTask& right_task = split.right;
  const uint64_t n_left = left_task.end - left_task.start;
  const uint64_t n_right = right_task.end - right_task.start;
  const std::span<const uint32_t> left_rows = rows_of_task(lists, left_task);
  const std::span<const uint32_t> right_rows = rows_of_task(lists, right_task);
  // Build the histogram of `built` from its rows (unless the partition built the left one
  // already) and derive `derived` as parent minus it.
  auto build_and_derive = [&](NodeTask& built, std::span<const uint32_t> built_rows,
                              NodeTask& derived) {
    if (&built == &left_task && early_left.has_value()) {
      built.histogram = std::move(early_left);
      early_left.reset();
    } else {
      built.histogram = shared.acquire();
      build_node_histograms(*node.data, {node.grad, node.hess, built_rows}, *built.histogram,
                            scratch.hist, p.sparse_blocks);
    }
    derived.histogram = shared.acquire();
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
    shared.release(right_task.histogram);
  } else if (n_right >= 2) {
    build_and_derive(left_task, left_rows, right_task);
    shared.release(left_task.histogram);
  }
}

// Applies the vetted split: partitions the node's rows and readies the children's tasks with
// their sums, prior table and histograms. None when the partition leaves a side empty, which
// leaves the node a leaf. `stay`: the rows are only counted (rows_stay).
std::optional<AppliedSplit> apply_split(const NodeContext& node, NodeTask& task,
                                        VettedSplit&& vetted, bool stay, TreeRowLists& lists,
                                        SharedBuffers& shared, NodeScratch& scratch) {
  const GrowParams& p = *node.params;
  SplitCandidate& best = vetted.candidate;
  NodePartition parted = partition_node(node, task, best, stay, lists, shared, scratch);
  const uint64_t mid = task.start + parted.into.n_left;
  if (mid == task.start || mid == task.end) {
    shared.release(parted.early_left);
    return std::nullopt;
  }
  const bool children_in_other = task.in_other != parted.into.moved;
  const ChildSums sums = child_sums(best, node.grad_sum, node.hess_sum, node.grad, node.hess,
                                    lists.range(task.start, mid, children_in_other));
  GainPriorTable children_table;
  if (p.adaptive) {
    const SplitShape shape =
        split_shape(vetting_inputs(node, vetted.prior), sums.left_hess, sums.right_hess);
    const double pen = split_complexity_penalty(shape, best, vetted.prior);
    children_table = update_gain_prior_table(task.table, best.feature, vetted.gain, pen);
  } else {
    children_table = std::move(task.table);
  }

  AppliedSplit split;
  split.left.start = task.start;
  split.left.end = mid;
  split.left.depth = task.depth + 1;
  split.left.grad_sum = sums.left_grad;
  split.left.hess_sum = sums.left_hess;
  split.right.start = mid;
  split.right.end = task.end;
  split.right.depth = task.depth + 1;
  split.right.grad_sum = sums.right_grad;
  split.right.hess_sum = sums.right_hess;
  split.left.rows_in_place = split.right.rows_in_place = !stay;
  split.left.in_other = split.right.in_other = children_in_other;
  build_children_histograms(node, task, split, parted.early_left, lists, shared, scratch);
  split.right.table = children_table;
  split.left.table = std::move(children_table);
  split.candidate = std::move(best);
  split.held_out_mid = vetted.held_out_mid;
  return split;
}

// The steps of a node's visit, the same in both walks. The node's value is `value`; the visit
// chooses its split, vets it and applies it, and returns none when the node stays a leaf.
std::optional<AppliedSplit> visit_node(DepthwiseTree& tree, NodeTask& task, double value,
                                       NodeScratch& scratch) {
  const TreeFrame& frame = tree.frame;
  const GrowParams& p = frame.p;
  const std::span<const uint32_t> node_rows = rows_of_task(tree.kept.row_lists, task);
  if (node_rows.size() < 2 || task.depth >= p.max_depth || task.hess_sum < frame.min_child_weight) {
    lookup_leaf_step(NodeInTree{rows_view(frame, task, node_rows), task.depth, task.node}, value, p,
                     0.0, LookupAgainst::kNoSplit, tree.kept.builder);
    return std::nullopt;
  }
  const NodeContext node = node_context(
      frame, task, node_rows, node_candidates(frame, task.depth, task.index, tree.search.sample));
  // Vetting's steps that read nothing of the split go beside its search, those that read only
  // the split beside the rest once the search has chosen it (the prior they are given is not
  // read).
  std::optional<SplitCandidate> best;
  VetAhead ahead;
  const SplitVetInputs before_search = vetting_inputs(node, 0.0);
  const bool formed = vet_ahead_pays(before_search);
  auto choose = [&] { return choose_split(node, task.node, value, scratch, tree); };
  if (formed) {
    parallel_join(
        [&] {
          best = choose();
          if (best.has_value()) form_vet_candidate_ahead(before_search, *best, ahead);
        },
        [&] { form_vet_ahead(before_search, scratch.vet, ahead); });
  } else {
    best = choose();
  }
  if (!best.has_value()) return std::nullopt;
  std::optional<VettedSplit> vetted = vet_split(node, task.table, std::move(*best), scratch,
                                                formed ? &ahead : nullptr, tree.held_out);
  if (!vetted.has_value()) return std::nullopt;
  const bool stay = rows_stay(p, tree.leaves.in_growth, task, vetted->candidate);
  // The lookahead's carries for the children are copied beside the split's partition and the
  // children's histograms, where that partition leaves the node's rows where they are (the
  // copies read them): its rows' decisions only, or a gather into the other list.
  std::optional<AppliedSplit> applied;
  auto apply = [&] {
    applied = apply_split(node, task, std::move(*vetted), stay, tree.kept.row_lists, tree.shared,
                          scratch);
  };
  auto keep = [&] { keep_lookahead_carries(scratch.arbitration, tree.kept.lookahead); };
  const bool rows_unmoved =
      stay || lookahead_partitioned(scratch.arbitration, vetted->candidate, node_rows.size());
  if (scratch.arbitration.kept_children != nullptr && tree.shared.concurrent && rows_unmoved) {
    parallel_join(keep, apply);
  } else {
    keep();
    apply();
  }
  return applied;
}

// With params.row_leaves: remembers that `node` is a leaf holding rows [start, end) (from the
// serial steps only).
void note_leaf(LeafMapWrites& leaves, uint64_t node, uint64_t start, uint64_t end) {
  if (leaves.map == nullptr) return;
  if (leaves.ranges.size() <= node) leaves.ranges.resize(node + 1, {kNoRange, kNoRange});
  leaves.ranges[node] = {start, end};
}

// At the end of a tree of the serial walk, every listed row's leaf.
void write_row_leaves(const LeafMapWrites& leaves, std::span<const uint32_t> rows,
                      uint64_t n_rows) {
  std::vector<uint64_t> listed;
  for (uint64_t node = 0; node < leaves.ranges.size(); ++node) {
    if (leaves.ranges[node].first != kNoRange) listed.push_back(node);
  }
  write_row_leaf_map(rows, listed, leaves.ranges, n_rows, *leaves.map);
}

// The in-growth map: cleared before the root's visit, a settled leaf's entries, and the
// renumbering at the end.
void start_leaf_map(LeafMapWrites& leaves, uint64_t n_rows, std::size_t n_records) {
  FillLaterVector<uint32_t>& map = *leaves.map;
  map.resize(static_cast<std::size_t>(n_rows));
  parallel_fill(std::span<uint32_t>(map), kNoRowLeaf);
  leaves.final_of_record.assign(n_records, kNoRowLeaf);
  leaves.leaf_of = map.data();
  leaves.in_growth = true;
}

void write_leaf_rows(const LeafMapWrites& leaves, std::span<const uint32_t> leaf_rows,
                     uint32_t record) {
  // Relaxed atomic stores: leaves of subtrees settle at the same time, and a row listed twice
  // may be written from two of them.
  auto write = [&](std::size_t begin, std::size_t end) {
    // Locals: the compiler reloads what the lambda reaches through its captures after every
    // atomic store.
    const uint32_t* const listed = leaf_rows.data();
    uint32_t* const map = leaves.leaf_of;
    for (std::size_t i = begin; i < end; ++i) {
      std::atomic_ref<uint32_t>(map[listed[i]]).store(record, std::memory_order_relaxed);
    }
  };
  parallel_for_chunks(leaf_rows.size(), kLeafMapChunkRows, write);
}

void finish_leaf_map(LeafMapWrites& leaves, uint64_t n_rows) {
  const uint32_t* final_node = leaves.final_of_record.data();
  const std::size_t n_records = leaves.final_of_record.size();
  uint32_t* const leaf_of = leaves.leaf_of;
  parallel_for_chunks(static_cast<std::size_t>(n_rows), kLeafMapChunkRows,
                      [&](std::size_t begin, std::size_t end) {
                        for (std::size_t r = begin; r < end; ++r) {
                          const uint32_t record = leaf_of[r];
                          if (record < n_records) leaf_of[r] = final_node[record];
                        }
                      });
  leaves.in_growth = false;
  leaves.leaf_of = nullptr;
}

// The serial walk: writes each node straight into the builder, which numbers the children in the
// order nodes split, and stacks the children, the left one on top.
void visit_serial(DepthwiseTree& tree, NodeTask& task, std::vector<NodeTask>& stack) {
  const GrowParams& p = tree.frame.p;
  TreeBuilder& builder = tree.kept.builder;
  const uint64_t n = task.end - task.start;
  const double value =
      write_node_statistics(builder, task.node, task.grad_sum, task.hess_sum, n, p.lambda, p.l1);
  std::optional<AppliedSplit> split = visit_node(tree, task, value, tree.kept.scratch);
  tree.shared.release(task.histogram);
  if (!split.has_value()) {
    note_leaf(tree.leaves, task.node, task.start, task.end);
    return;
  }
  const auto [left, right] =
      set_node_split_from_candidate(builder, task.node, std::move(split->candidate), value);
  if (split->held_out_mid.has_value()) {
    std::vector<std::pair<uint64_t, uint64_t>>& ranges = tree.held_out.ranges;
    const uint64_t mid = *split->held_out_mid;
    ranges.resize(builder.values.size(), {kNoRange, kNoRange});
    ranges[left] = {ranges[task.node].first, mid};
    ranges[right] = {mid, ranges[task.node].second};
  }
  split->left.node = split->left.index = left;
  split->right.node = split->right.index = right;
  stack.push_back(std::move(split->right));
  stack.push_back(std::move(split->left));
}

void grow_serial(DepthwiseTree& tree, NodeTask&& root) {
  const GrowParams& p = tree.frame.p;
  // Depth first: the stack never holds more than one pending sibling per level.
  std::vector<NodeTask> stack;
  stack.reserve(static_cast<std::size_t>(std::min<uint64_t>(p.max_depth, 64)) + 2);
  stack.push_back(std::move(root));
  while (!stack.empty()) {
    NodeTask task = std::move(stack.back());
    stack.pop_back();
    visit_serial(tree, task, stack);
  }
  if (tree.leaves.map != nullptr) {
    write_row_leaves(tree.leaves, tree.kept.row_lists.rows, tree.frame.data.n_rows);
  }
}

// A spare scratch for a node of n rows: the spare that fits the node best, the smallest whose
// buffers already hold its rows, else the largest. Large buffers so stay with the few large
// nodes instead of growing in every spare, and are seldom allocated (and faulted in) afresh.
std::unique_ptr<NodeScratch> take_spare(SharedBuffers& shared, std::size_t n) {
  std::unique_ptr<NodeScratch> own;
  {
    auto misfit = [n](const std::unique_ptr<NodeScratch>& spare) {
      const std::size_t room = spare->rows_held;
      return room >= n ? std::pair<int, std::size_t>{0, room} : std::pair{1, SIZE_MAX - room};
    };
    std::lock_guard<SpinMutex> lock(shared.mutex);
    std::vector<std::unique_ptr<NodeScratch>>& spares = shared.spares;
    const auto pick =
        std::min_element(spares.begin(), spares.end(),
                         [&](const auto& a, const auto& b) { return misfit(a) < misfit(b); });
    if (pick != spares.end()) {
      own = std::move(*pick);
      spares.erase(pick);
    }
  }
  if (!own) {
    own = std::make_unique<NodeScratch>();
    own->hist.shelf = &shared.shelf;
  }
  own->rows_held = std::max(own->rows_held, n);
  return own;
}

void give_back(SharedBuffers& shared, std::unique_ptr<NodeScratch> spare) {
  std::lock_guard<SpinMutex> lock(shared.mutex);
  shared.spares.push_back(std::move(spare));
}

// f(scratch) in a spare scratch for a node of n rows, given back once f returns.
template <class F>
auto with_spare(SharedBuffers& shared, std::size_t n, F&& f) {
  std::unique_ptr<NodeScratch> own = take_spare(shared, n);
  auto result = f(*own);
  give_back(shared, std::move(own));
  return result;
}

// The concurrent walk writes a node into its record in `grown`, to be numbered once the whole
// tree is known, and returns the children's tasks (their records given, their indices not yet)
// for the caller to grow.
//
// A node of rank r (r nodes split before it in the serial walk) gives its children the indices
// 2 r + 1 and 2 r + 2, the left child has rank r + 1 and the right one r + 1 plus the splits of
// the left child's subtree. The functions that grow a subtree return its splits.
using ChildTasks = std::pair<NodeTask, NodeTask>;

std::optional<ChildTasks> visit_concurrent(DepthwiseTree& tree, NodeTask& task,
                                           NodeScratch& scratch) {
  const GrowParams& p = tree.frame.p;
  ConcurrentGrowth& growth = tree.growth;
  const LeafMapWrites& leaves = tree.leaves;
  const uint64_t n = task.end - task.start;
  GrownNode& g = growth.grown[task.node];
  g = GrownNode{};
  g.grad_sum = task.grad_sum;
  g.hess_sum = task.hess_sum;
  g.start = task.start;
  g.n_rows = n;
  g.value = node_leaf_value(task.grad_sum, task.hess_sum, n, p.lambda, p.l1);
  std::optional<AppliedSplit> split = visit_node(tree, task, g.value, scratch);
  // The parent's histogram is done with once the children have theirs.
  tree.shared.release(task.histogram);
  if (!split.has_value()) {
    if (leaves.in_growth && task.rows_in_place) {
      write_leaf_rows(leaves, rows_of_task(tree.kept.row_lists, task),
                      static_cast<uint32_t>(task.node));
    }
    return std::nullopt;
  }
  const uint32_t first = growth.n_grown.fetch_add(2);
  ORVANE_CHECK(first + 2 <= growth.grown.size(), "depth-wise tree grew beyond its node records");
  g.split = true;
  g.candidate = std::move(split->candidate);
  g.left = first;
  g.right = first + 1;
  split->left.node = first;
  split->right.node = first + 1;
  if (leaves.in_growth && !split->left.rows_in_place) {
    // The partition left the decisions of the node's rows in the scratch (rows_stay): the same
    // length asked for again keeps them.
    const uint8_t* flags = scratch.part.flags.reserve(static_cast<std::size_t>(n));
    write_child_leaves(rows_of_task(tree.kept.row_lists, task), flags, first, first + 1,
                       leaves.leaf_of);
  }
  return ChildTasks{std::move(split->left), std::move(split->right)};
}

uint64_t grow_children_here(DepthwiseTree& tree, ChildTasks& children, uint64_t rank,
                            NodeScratch& scratch);

// The whole subtree of a node of the given rank, in this thread and scratch.
uint64_t grow_here(DepthwiseTree& tree, NodeTask& task, uint64_t rank, NodeScratch& scratch) {
  std::optional<ChildTasks> children = visit_concurrent(tree, task, scratch);
  if (!children.has_value()) return 0;
  return 1 + grow_children_here(tree, *children, rank, scratch);
}

uint64_t grow_children_here(DepthwiseTree& tree, ChildTasks& children, uint64_t rank,
                            NodeScratch& scratch) {
  children.first.index = 2 * rank + 1;
  children.second.index = 2 * rank + 2;
  const uint64_t left_splits = grow_here(tree, children.first, rank + 1, scratch);
  return left_splits + grow_here(tree, children.second, rank + 1 + left_splits, scratch);
}

uint64_t grow_children(DepthwiseTree& tree, ChildTasks& children, uint64_t rank);

// Visits the node with the given scratch (or a spare) and grows its subtrees.
uint64_t visit_subtree(DepthwiseTree& tree, NodeTask& task, uint64_t rank,
                       NodeScratch* given = nullptr) {
  const std::size_t n = static_cast<std::size_t>(task.end - task.start);
  std::unique_ptr<NodeScratch> own;
  if (given == nullptr) own = take_spare(tree.shared, n);
  NodeScratch& scratch_used = given != nullptr ? *given : *own;
  // Smaller subtrees are grown by the thread that reaches them.
  if (n < tree.growth.subtree_rows) {
    const uint64_t splits = grow_here(tree, task, rank, scratch_used);
    if (own) give_back(tree.shared, std::move(own));
    return splits;
  }
  std::optional<ChildTasks> children = visit_concurrent(tree, task, scratch_used);
  // The scratch goes back before the children grow, so that only nodes being worked on hold
  // one, not every ancestor waiting for its subtrees.
  if (own) give_back(tree.shared, std::move(own));
  if (!children.has_value()) return 0;
  return 1 + grow_children(tree, *children, rank);
}

// The subtrees of a split node of the given rank: the left one beside the right child's visit,
// then the right child's subtrees.
uint64_t grow_children(DepthwiseTree& tree, ChildTasks& children, uint64_t rank) {
  NodeTask& left = children.first;
  NodeTask& right = children.second;
  left.index = 2 * rank + 1;
  right.index = 2 * rank + 2;
  uint64_t left_splits = 0;
  if (!tree.growth.ranked) {
    // The right subtree's ranks, and so the indices below its root, are left unknown: nothing
    // reads them.
    uint64_t right_splits = 0;
    parallel_join([&] { left_splits = visit_subtree(tree, left, rank + 1); },
                  [&] { right_splits = visit_subtree(tree, right, rank + 1); });
    return left_splits + right_splits;
  }
  const auto right_rows = static_cast<std::size_t>(right.end - right.start);
  std::optional<ChildTasks> below_right;
  parallel_join([&] { left_splits = visit_subtree(tree, left, rank + 1); },
                [&] {
                  below_right = with_spare(tree.shared, right_rows, [&](NodeScratch& spare) {
                    return visit_concurrent(tree, right, spare);
                  });
                });
  if (!below_right.has_value()) return left_splits;
  const uint64_t right_rank = rank + 1 + left_splits;
  if (right_rows >= tree.growth.subtree_rows) {
    return left_splits + 1 + grow_children(tree, *below_right, right_rank);
  }
  return left_splits + 1 + with_spare(tree.shared, right_rows, [&](NodeScratch& spare) {
           return grow_children_here(tree, *below_right, right_rank, spare);
         });
}

// Writes the grown record into the builder as `node`, and its subtree after it in the serial
// walk's order (which fixes the node numbering).
void write_grown(ConcurrentGrowth& growth, TreeBuilder& builder, LeafMapWrites& leaves,
                 const GrowParams& p, uint32_t record, uint64_t node) {
  GrownNode& g = growth.grown[record];
  write_node_statistics(builder, node, g.grad_sum, g.hess_sum, g.n_rows, p.lambda, p.l1);
  if (!g.split) {
    if (leaves.in_growth) {
      leaves.final_of_record[record] = static_cast<uint32_t>(node);
    } else {
      note_leaf(leaves, node, g.start, g.start + g.n_rows);
    }
    return;
  }
  const auto [left, right] =
      set_node_split_from_candidate(builder, node, std::move(g.candidate), g.value);
  write_grown(growth, builder, leaves, p, g.left, left);
  write_grown(growth, builder, leaves, p, g.right, right);
}

void grow_concurrent(DepthwiseTree& tree, NodeTask&& root) {
  const TreeFrame& frame = tree.frame;
  ConcurrentGrowth& growth = tree.growth;
  FillLaterVector<uint32_t>& rows = tree.kept.row_lists.rows;
  tree.shared.concurrent = true;
  // The lookahead's scans under random strength draw their noise from the node's index.
  growth.ranked = frame.data.split_pessimism > 0.0 || frame.data.signal_gate > 0.0 ||
                  (frame.p.lookahead_alpha > 0.0 && frame.p.random_strength > 0.0);
  growth.subtree_rows = growth.ranked ? kRankedSubtreeRows : kConcurrentSubtreeRows;
  growth.grown.resize(
      static_cast<std::size_t>(depthwise_node_capacity(frame.p.max_depth, rows.size())));
  tree.kept.row_lists.other_rows.resize(rows.size());
  growth.n_grown.store(1);
  root.node = 0;
  if (tree.leaves.map != nullptr) {
    start_leaf_map(tree.leaves, frame.data.n_rows, growth.grown.size());
  }
  // The root, the largest node, always works in the tree's own scratch.
  visit_subtree(tree, root, 0, &tree.kept.scratch);
  tree.shared.concurrent = false;
  write_grown(growth, tree.kept.builder, tree.leaves, frame.p, 0, 0);
  if (tree.leaves.in_growth) finish_leaf_map(tree.leaves, frame.data.n_rows);
}

}  // namespace

void stock_histogram_pool(HistogramPool& pool, std::vector<NodeHistogram>& kept) {
  for (NodeHistogram& h : kept) {
    if (h.layout != nullptr && same_layout(*h.layout, *pool.layout)) {
      h.layout = pool.layout;
      pool.free.push_back(std::move(h));
    }
  }
  kept.clear();
}

DepthwiseWorkspace::DepthwiseWorkspace() : buffers(std::make_unique<Buffers>()) {}
DepthwiseWorkspace::~DepthwiseWorkspace() = default;
DepthwiseWorkspace::DepthwiseWorkspace(DepthwiseWorkspace&&) noexcept = default;
DepthwiseWorkspace& DepthwiseWorkspace::operator=(DepthwiseWorkspace&&) noexcept = default;

void grow_tree_depthwise(DecisionTree& out, const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const GrowParams& params) {
  // A call without a workspace works in buffers of its own.
  std::optional<DepthwiseWorkspace::Buffers> own;
  DepthwiseWorkspace::Buffers& kept =
      params.workspace != nullptr ? *params.workspace->buffers : own.emplace();
  DepthwiseTree tree{.frame = {.data = data, .grad = grad, .hess = hess, .p = params},
                     .kept = kept,
                     .shared = {.spares = kept.spares, .shelf = kept.chunk_lists}};
  tree.leaves.map = params.row_leaves;
  kept.scratch.hist.shelf =
      &kept.chunk_lists;  // spares kept from earlier trees already point there
  NodeTask root = set_up_tree(rows, tree.frame, kept, tree.held_out, tree.shared);
  // The carried sums of the last tree's nodes hold its gradients: none may serve this one.
  kept.lookahead.start_tree();
  const bool order_free = node_order_free(params, tree.frame.sample_size);
  kept.lookahead.carries.set_most(order_free ? kConcurrentLookaheadCarries : kMostLookaheadCarries);
  tree.search.scratch_grad.assign(tree.frame.stride, 0.0);
  tree.search.scratch_hess.assign(tree.frame.stride, 0.0);
  if (order_free) {
    grow_concurrent(tree, std::move(root));
  } else {
    grow_serial(tree, std::move(root));
  }
  out = finish_tree(kept.builder);
  kept.histograms = std::move(tree.shared.pool.free);
}

}  // namespace orvane
