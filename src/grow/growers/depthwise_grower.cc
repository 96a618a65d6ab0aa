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

// Working memory of one node visit (NodeScratch): the grower keeps one for its serial walk;
// subtrees grown at the same time each borrow their own from the grower's spares.

// What vetting made of a node's candidate when it let the split through.
struct VettedSplit {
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

// The state of one grow_tree_depthwise call.
struct DepthwiseGrower {
  const BinnedData& data;
  std::span<const double> grad;
  std::span<const double> hess;
  const GrowParams& p;

  TreeBuilder builder;
  FillLaterVector<uint32_t> rows;  // partitioned in place; a node owns a contiguous range
  // While subtrees grow at the same time, a large node's partition writes its children's rows
  // into the same range of the other list instead of in place, which spares copying them back;
  // each task says which list holds its range. The serial walk keeps every range in `rows`.
  FillLaterVector<uint32_t> other_rows;
  // Per node index, with params.row_leaves: the leaf's range of `rows` (leaves only).
  std::vector<std::pair<uint64_t, uint64_t>> leaf_ranges;
  std::vector<uint32_t> held_out;
  // Per node index: its range of held_out, or (kNoRange, kNoRange). Empty without held-out rows.
  std::vector<std::pair<uint64_t, uint64_t>> held_out_ranges;
  double min_child_weight = 1e-10;  // floored
  double root_hess = 0.0;
  std::vector<uint64_t> allowed;
  std::vector<uint64_t> forced_root;  // empty, or the one allowed forced root feature
  uint64_t sample_size = 0;           // k of the per-node feature sample; 0 = no sampling
  uint64_t stride = 1;
  HistogramPool pool;
  std::vector<double> scratch_grad;
  std::vector<double> scratch_hess;
  std::vector<NodeTask> stack;

  // Reused per node so that visiting a node allocates nothing once the buffers are warm.
  std::vector<uint64_t> sample;
  ArbitrationScratch arbitration;
  NodeScratch scratch;

  // Concurrent growth: sibling subtrees grow at the same time, each node's task then naming its
  // record in `grown` (`node`) besides its index in the tree (`index`). A node's index is known
  // once its parent splits, but its children's depend on how many nodes split before it in the
  // serial walk's order (its rank): a right child's children wait for its left sibling's whole
  // subtree, while the right child itself is visited beside that subtree.
  bool concurrent = false;
  // Whether a node's steps read its index (vetting's seeded checks and its permutation test);
  // when none does, the right subtree grows beside the left one without waiting for its ranks.
  bool ranked = false;
  uint64_t subtree_rows = kConcurrentSubtreeRows;  // kRankedSubtreeRows when ranked
  std::vector<GrownNode> grown;
  std::atomic<uint32_t> n_grown{0};
  SpinMutex shared_mutex;  // guards `pool` and `spares` while subtrees grow at the same time
  std::vector<std::unique_ptr<NodeScratch>> spares;
  // With a row-to-leaf map while subtrees grow at the same time: each leaf writes its rows'
  // entries as soon as it is settled, by its record in `grown`, and the map is renumbered once
  // the tree is (final_of_record); a split whose children are leaves writes their entries
  // without moving its rows.
  bool leaves_in_growth = false;
  uint32_t* leaf_of = nullptr;
  std::vector<uint32_t> final_of_record;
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
    stock_histogram_pool(pool, kept_histograms);
  }

  DepthwiseGrower(const BinnedData& d, std::span<const double> g, std::span<const double> h,
                  const GrowParams& params)
      : data(d), grad(g), hess(h), p(params) {}

  std::span<uint32_t> rows_of(const NodeTask& task) {
    return range_of(task.start, task.end, task.in_other);
  }
  std::span<uint32_t> range_of(uint64_t start, uint64_t end, bool in_other) {
    uint32_t* list = in_other ? other_rows.data() : rows.data();
    return {list + start, static_cast<std::size_t>(end - start)};
  }
  // The task's node: the given rows (the task's own) with the task's sums.
  NodeRows rows_view(const NodeTask& task, std::span<const uint32_t> task_rows) const {
    return {&data, grad, hess, task_rows, task.grad_sum, task.hess_sum};
  }
  NodeContext node_context(const NodeTask& task, std::span<const uint32_t> node_rows,
                           std::span<const uint64_t> candidates) const;

  void grow(std::span<const uint32_t> tree_rows);
  // Sets the tree up (the grower's row copy, the root's sums and histogram, the per-tree
  // settings) and returns the root's task.
  NodeTask set_up(std::span<const uint32_t> tree_rows);
  bool node_order_free() const;

  // How a node is recorded, one function per walk around the same visit. The serial walk writes
  // it straight into the builder, which numbers the children in the order nodes split, and
  // stacks the children, the left one on top. The concurrent walk writes it into `grown`, to be
  // numbered once the whole tree is known, and returns the children's tasks (their records
  // given, their indices not yet) for the caller to grow.
  //
  // In the concurrent walk a node of rank r (r nodes split before it in the serial walk) gives
  // its children the indices 2 r + 1 and 2 r + 2, the left child has rank r + 1 and the right
  // one r + 1 plus the splits of the left child's subtree. The functions that grow a subtree
  // return its splits.
  using Children = std::pair<NodeTask, NodeTask>;
  void visit_serial(NodeTask& task);
  std::optional<Children> visit_concurrent(NodeTask& task, NodeScratch& scratch);
  // The whole subtree of a node of the given rank, in this thread and scratch.
  uint64_t grow_here(NodeTask& task, uint64_t rank, NodeScratch& scratch);
  uint64_t grow_children_here(Children& children, uint64_t rank, NodeScratch& scratch);
  // Visits the node with the given scratch (or a spare) and grows its subtrees.
  uint64_t visit_subtree(NodeTask& task, uint64_t rank, NodeScratch* given = nullptr);
  // The subtrees of a split node of the given rank: the left one beside the right child's
  // visit, then the right child's subtrees.
  uint64_t grow_children(Children& children, uint64_t rank);
  // A spare scratch for a node of n rows, and its return.
  std::unique_ptr<NodeScratch> take_spare(std::size_t n);
  void give_back(std::unique_ptr<NodeScratch> spare);
  // f(scratch) in a spare scratch for a node of n rows, given back once f returns.
  template <class F>
  auto with_spare(std::size_t n, F&& f) {
    std::unique_ptr<NodeScratch> own = take_spare(n);
    auto result = f(*own);
    give_back(std::move(own));
    return result;
  }
  void write_grown(uint32_t record, uint64_t node);
  // With params.row_leaves: remembers that `node` is a leaf holding rows [start, end), and at
  // the end of the tree writes every listed row's leaf (both from the serial steps only).
  void note_leaf(uint64_t node, uint64_t start, uint64_t end);
  void write_row_leaves();
  // The in-growth map: cleared before the root's visit, a settled leaf's entries, and the
  // renumbering at the end.
  void start_leaf_map();
  void write_leaf_rows(const NodeTask& task);
  void finish_leaf_map();
  // Whether a split's rows need not move: its children are leaves that nothing reads the rows of.
  bool rows_stay(const NodeTask& task, const SplitCandidate& best) const;

  // The steps of a node's visit, the same in both walks. The node's value is `value`; visit
  // chooses its split, vets it and applies it, and returns none when the node stays a leaf.
  std::optional<AppliedSplit> visit(NodeTask& task, double value, NodeScratch& scratch);
  std::span<const uint64_t> candidate_features(uint64_t depth, uint64_t node);
  bool lookup_step(const NodeTask& task, std::span<const uint32_t> node_rows, double value,
                   double split_gain, LookupAgainst against);
  std::optional<SplitCandidate> choose_split(const NodeTask& task, const NodeContext& node,
                                             double value, NodeScratch& scratch);
  SplitCandidate search_split(const NodeContext& node, NodeScratch& scratch);
  std::optional<VettedSplit> vet_split(const NodeTask& task, const NodeContext& node,
                                       const SplitCandidate& best, NodeScratch& scratch,
                                       VetAhead* ahead);
  std::optional<AppliedSplit> apply_split(NodeTask& task, const NodeContext& node,
                                          SplitCandidate best, const VettedSplit& vetted,
                                          NodeScratch& scratch);
  PartitionedInto partition_node(const NodeTask& task, const SplitCandidate& best,
                                 std::optional<NodeHistogram>& early_left, NodeScratch& scratch);
  void build_child_histograms(const NodeTask& task, NodeTask& left_task, NodeTask& right_task,
                              std::optional<NodeHistogram>& early_left, NodeScratch& scratch);

  // The histogram pool is shared by the subtrees that grow at the same time.
  std::unique_lock<SpinMutex> lock_shared() {
    std::unique_lock<SpinMutex> lock(shared_mutex, std::defer_lock);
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
  leaf_ranges.clear();
  NodeTask root = set_up(tree_rows);
  if (node_order_free()) {
    concurrent = true;
    ranked = data.split_pessimism > 0.0 || data.signal_gate > 0.0;
    subtree_rows = ranked ? kRankedSubtreeRows : kConcurrentSubtreeRows;
    grown.resize(static_cast<std::size_t>(depthwise_node_capacity(p.max_depth, rows.size())));
    other_rows.resize(rows.size());
    n_grown.store(1);
    root.node = 0;
    if (p.row_leaves != nullptr) start_leaf_map();
    // The root, the largest node, always works in the grower's own scratch.
    visit_subtree(root, 0, &scratch);
    concurrent = false;
    write_grown(0, 0);
    if (leaves_in_growth) finish_leaf_map();
    return;
  }
  // Depth first: the stack never holds more than one pending sibling per level.
  stack.reserve(static_cast<std::size_t>(std::min<uint64_t>(p.max_depth, 64)) + 2);
  stack.push_back(std::move(root));
  while (!stack.empty()) {
    NodeTask task = std::move(stack.back());
    stack.pop_back();
    visit_serial(task);
  }
  if (p.row_leaves != nullptr) write_row_leaves();
}

NodeTask DepthwiseGrower::set_up(std::span<const uint32_t> tree_rows) {
  // The grower's own copy of the rows is taken while they are checked.
  rows.resize(tree_rows.size());
  const bool every_row_in_order = check_row_indices(data, grad, hess, tree_rows, rows.data());
  check_row_indices(data, grad, hess, p.held_out_rows);

  reset_tree_builder(builder, depthwise_node_capacity(p.max_depth, tree_rows.size()));
  push_leaf_node(builder);
  if (!p.held_out_rows.empty()) {
    held_out.assign(p.held_out_rows.begin(), p.held_out_rows.end());
    held_out_ranges.assign(1, {0, held_out.size()});
  }

  // The root's sums run in row order on one thread; a root that may split builds its histogram
  // at the same time on the others (kept only when the sums let the root split, and a fault of
  // that build only reported then, as if it had run after them). A build that reads every row
  // in order anyway adds up the sums itself, leaving every thread to the histogram. A root
  // taken ahead, when it is this one, gives both.
  allowed = allowed_features(data, p.feature_mask);
  const bool may_split = rows.size() >= 2 && p.max_depth > 0 && !p.extra_trees;
  double g_root = 0.0;
  double h_root = 0.0;
  // Rows listed in order are summed straight from the vectors.
  auto root_sums = [&] {
    return every_row_in_order ? sum_grad_hess_over_first_rows(grad, hess, rows.size())
                              : sum_grad_hess_over_rows(grad, hess, rows);
  };
  std::optional<NodeHistogram> root_histogram;
  std::exception_ptr root_fault;
  if (may_split) {
    start_pool();
    root_histogram = histogram_pool_acquire(pool);
    const RowGradients root_rows{grad, hess, rows};
    std::optional<NodeTotals> ahead;
    if (p.root_ahead != nullptr) {
      ahead = take_root_ahead(*p.root_ahead, data, root_rows, every_row_in_order, *root_histogram);
    }
    if (ahead.has_value()) {
      g_root = ahead->grad;
      h_root = ahead->hess;
    } else if (histogram_build_sums_rows(data, *pool.layout, rows.size())) {
      try {
        const NodeTotals totals = build_node_histograms_and_totals(data, root_rows, *root_histogram,
                                                                   scratch.hist, p.sparse_blocks);
        g_root = totals.grad;
        h_root = totals.hess;
      } catch (...) {
        root_fault = std::current_exception();
        std::tie(g_root, h_root) = root_sums();
      }
    } else {
      parallel_join([&] { std::tie(g_root, h_root) = root_sums(); },
                    [&] {
                      try {
                        build_node_histograms(data, root_rows, *root_histogram, scratch.hist,
                                              p.sparse_blocks);
                      } catch (...) {
                        root_fault = std::current_exception();
                      }
                    });
    }
  } else {
    std::tie(g_root, h_root) = root_sums();
  }
  root_hess = h_root;
  min_child_weight = floor_min_child_weight(p.min_child_weight);
  if (p.forced_root_feature.has_value()) {
    const uint64_t f = *p.forced_root_feature;
    if (f < data.n_features && p.feature_mask[f] != 0) forced_root.assign(1, f);
  }
  sample_size = node_sample_size(p.colsample_bylevel, allowed.size());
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
  return root;
}

bool DepthwiseGrower::node_order_free() const {
  return p.max_depth <= kConcurrentMaxDepth && current_thread_count() > 1 && !p.extra_trees &&
         !p.adaptive && sample_size == 0 && !(p.lookahead_alpha > 0.0) && !p.interval_splits &&
         !(p.cat_lookup_smooth > 0.0) && p.held_out_rows.empty();
}

void DepthwiseGrower::visit_serial(NodeTask& task) {
  const uint64_t n = task.end - task.start;
  const double value =
      write_node_statistics(builder, task.node, task.grad_sum, task.hess_sum, n, p.lambda, p.l1);
  std::optional<AppliedSplit> split = visit(task, value, scratch);
  release(task.histogram);
  if (!split.has_value()) {
    note_leaf(task.node, task.start, task.end);
    return;
  }
  const auto [left, right] =
      set_node_split_from_candidate(builder, task.node, std::move(split->candidate), value);
  if (split->held_out_mid.has_value()) {
    const uint64_t mid = *split->held_out_mid;
    held_out_ranges.resize(builder.values.size(), {kNoRange, kNoRange});
    held_out_ranges[left] = {held_out_ranges[task.node].first, mid};
    held_out_ranges[right] = {mid, held_out_ranges[task.node].second};
  }
  split->left.node = split->left.index = left;
  split->right.node = split->right.index = right;
  stack.push_back(std::move(split->right));
  stack.push_back(std::move(split->left));
}

std::optional<DepthwiseGrower::Children> DepthwiseGrower::visit_concurrent(NodeTask& task,
                                                                           NodeScratch& scratch) {
  const uint64_t n = task.end - task.start;
  GrownNode& g = grown[task.node];
  g = GrownNode{};
  g.grad_sum = task.grad_sum;
  g.hess_sum = task.hess_sum;
  g.start = task.start;
  g.n_rows = n;
  g.value = node_leaf_value(task.grad_sum, task.hess_sum, n, p.lambda, p.l1);
  std::optional<AppliedSplit> split = visit(task, g.value, scratch);
  // The parent's histogram is done with once the children have theirs.
  release(task.histogram);
  if (!split.has_value()) {
    if (leaves_in_growth && task.rows_in_place) write_leaf_rows(task);
    return std::nullopt;
  }
  const uint32_t first = n_grown.fetch_add(2);
  ORVANE_CHECK(first + 2 <= grown.size(), "depth-wise tree grew beyond its node records");
  g.split = true;
  g.candidate = std::move(split->candidate);
  g.left = first;
  g.right = first + 1;
  split->left.node = first;
  split->right.node = first + 1;
  if (leaves_in_growth && !split->left.rows_in_place) {
    // The partition left the decisions of the node's rows in the scratch (rows_stay): the same
    // length asked for again keeps them.
    const uint8_t* flags = scratch.part.flags.reserve(static_cast<std::size_t>(n));
    write_child_leaves(rows_of(task), flags, first, first + 1, leaf_of);
  }
  return Children{std::move(split->left), std::move(split->right)};
}

uint64_t DepthwiseGrower::grow_here(NodeTask& task, uint64_t rank, NodeScratch& scratch) {
  std::optional<Children> children = visit_concurrent(task, scratch);
  if (!children.has_value()) return 0;
  return 1 + grow_children_here(*children, rank, scratch);
}

uint64_t DepthwiseGrower::grow_children_here(Children& children, uint64_t rank,
                                             NodeScratch& scratch) {
  children.first.index = 2 * rank + 1;
  children.second.index = 2 * rank + 2;
  const uint64_t left_splits = grow_here(children.first, rank + 1, scratch);
  return left_splits + grow_here(children.second, rank + 1 + left_splits, scratch);
}

std::unique_ptr<NodeScratch> DepthwiseGrower::take_spare(std::size_t n) {
  std::unique_ptr<NodeScratch> own;
  {
    // The spare that fits the node best: the smallest whose buffers already hold its rows,
    // else the largest. Large buffers so stay with the few large nodes instead of growing in
    // every spare, and are seldom allocated (and faulted in) afresh.
    auto misfit = [n](const std::unique_ptr<NodeScratch>& spare) {
      const std::size_t room = spare->part.stream.capacity();
      return room >= n ? std::pair<int, std::size_t>{0, room} : std::pair{1, SIZE_MAX - room};
    };
    std::lock_guard<SpinMutex> lock(shared_mutex);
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
    own->hist.shelf = shelf;
  }
  return own;
}

void DepthwiseGrower::give_back(std::unique_ptr<NodeScratch> spare) {
  std::lock_guard<SpinMutex> lock(shared_mutex);
  spares.push_back(std::move(spare));
}

uint64_t DepthwiseGrower::visit_subtree(NodeTask& task, uint64_t rank, NodeScratch* given) {
  const std::size_t n = static_cast<std::size_t>(task.end - task.start);
  std::unique_ptr<NodeScratch> own;
  if (given == nullptr) own = take_spare(n);
  NodeScratch& scratch_used = given != nullptr ? *given : *own;
  // Smaller subtrees are grown by the thread that reaches them.
  if (n < subtree_rows) {
    const uint64_t splits = grow_here(task, rank, scratch_used);
    if (own) give_back(std::move(own));
    return splits;
  }
  std::optional<Children> children = visit_concurrent(task, scratch_used);
  // The scratch goes back before the children grow, so that only nodes being worked on hold
  // one, not every ancestor waiting for its subtrees.
  if (own) give_back(std::move(own));
  if (!children.has_value()) return 0;
  return 1 + grow_children(*children, rank);
}

uint64_t DepthwiseGrower::grow_children(Children& children, uint64_t rank) {
  NodeTask& left = children.first;
  NodeTask& right = children.second;
  left.index = 2 * rank + 1;
  right.index = 2 * rank + 2;
  uint64_t left_splits = 0;
  if (!ranked) {
    // The right subtree's ranks, and so the indices below its root, are left unknown: nothing
    // reads them.
    uint64_t right_splits = 0;
    parallel_join([&] { left_splits = visit_subtree(left, rank + 1); },
                  [&] { right_splits = visit_subtree(right, rank + 1); });
    return left_splits + right_splits;
  }
  const auto right_rows = static_cast<std::size_t>(right.end - right.start);
  std::optional<Children> below_right;
  parallel_join([&] { left_splits = visit_subtree(left, rank + 1); },
                [&] {
                  below_right = with_spare(right_rows, [&](NodeScratch& spare) {
                    return visit_concurrent(right, spare);
                  });
                });
  if (!below_right.has_value()) return left_splits;
  const uint64_t right_rank = rank + 1 + left_splits;
  if (right_rows >= subtree_rows) {
    return left_splits + 1 + grow_children(*below_right, right_rank);
  }
  return left_splits + 1 + with_spare(right_rows, [&](NodeScratch& spare) {
           return grow_children_here(*below_right, right_rank, spare);
         });
}

void DepthwiseGrower::note_leaf(uint64_t node, uint64_t start, uint64_t end) {
  if (p.row_leaves == nullptr) return;
  if (leaf_ranges.size() <= node) leaf_ranges.resize(node + 1, {kNoRange, kNoRange});
  leaf_ranges[node] = {start, end};
}

void DepthwiseGrower::write_row_leaves() {
  std::vector<uint64_t> leaves;
  for (uint64_t node = 0; node < leaf_ranges.size(); ++node) {
    if (leaf_ranges[node].first != kNoRange) leaves.push_back(node);
  }
  write_row_leaf_map(rows, leaves, leaf_ranges, data.n_rows, *p.row_leaves);
}

void DepthwiseGrower::start_leaf_map() {
  FillLaterVector<uint32_t>& map = *p.row_leaves;
  map.resize(static_cast<std::size_t>(data.n_rows));
  parallel_fill(std::span<uint32_t>(map), kNoRowLeaf);
  final_of_record.assign(grown.size(), kNoRowLeaf);
  leaf_of = map.data();
  leaves_in_growth = true;
}

void DepthwiseGrower::write_leaf_rows(const NodeTask& task) {
  const std::span<const uint32_t> leaf_rows = rows_of(task);
  const auto record = static_cast<uint32_t>(task.node);
  // Relaxed atomic stores: leaves of subtrees settle at the same time, and a row listed twice
  // may be written from two of them.
  auto write = [&](std::size_t begin, std::size_t end) {
    // Locals: the compiler reloads what the lambda reaches through its captures after every
    // atomic store.
    const uint32_t* const listed = leaf_rows.data();
    uint32_t* const map = leaf_of;
    for (std::size_t i = begin; i < end; ++i) {
      std::atomic_ref<uint32_t>(map[listed[i]]).store(record, std::memory_order_relaxed);
    }
  };
  parallel_for_chunks(leaf_rows.size(), kLeafMapChunkRows, write);
}

void DepthwiseGrower::finish_leaf_map() {
  const uint32_t* final_node = final_of_record.data();
  const std::size_t n_records = final_of_record.size();
  parallel_for_chunks(static_cast<std::size_t>(data.n_rows), kLeafMapChunkRows,
                      [&](std::size_t begin, std::size_t end) {
                        for (std::size_t r = begin; r < end; ++r) {
                          const uint32_t record = leaf_of[r];
                          if (record < n_records) leaf_of[r] = final_node[record];
                        }
                      });
  leaves_in_growth = false;
  leaf_of = nullptr;
}

void DepthwiseGrower::write_grown(uint32_t record, uint64_t node) {
  GrownNode& g = grown[record];
  write_node_statistics(builder, node, g.grad_sum, g.hess_sum, g.n_rows, p.lambda, p.l1);
  if (!g.split) {
    if (leaves_in_growth) {
      final_of_record[record] = static_cast<uint32_t>(node);
    } else {
      note_leaf(node, g.start, g.start + g.n_rows);
    }
    return;
  }
  const auto [left, right] =
      set_node_split_from_candidate(builder, node, std::move(g.candidate), g.value);
  write_grown(g.left, left);
  write_grown(g.right, right);
}

std::span<const uint64_t> DepthwiseGrower::candidate_features(uint64_t depth, uint64_t node) {
  if (depth == 0 && !forced_root.empty()) return forced_root;
  return node_feature_sample(allowed, sample_size, p.seed, node, depth, sample);
}

// With cat_lookup_smooth > 0: the node's lookup table, stored when the node will not split or
// when its score beats the split's gain; true when the node so becomes a lookup-table leaf. Such
// leaves keep the grower to its serial walk (node_order_free): the table goes straight into the
// builder.
bool DepthwiseGrower::lookup_step(const NodeTask& task, std::span<const uint32_t> node_rows,
                                  double value, double split_gain, LookupAgainst against) {
  std::optional<LookupLeaf> leaf = kept_lookup_leaf(
      NodeInTree{rows_view(task, node_rows), task.depth, task.node}, value, p, split_gain, against);
  if (!leaf.has_value()) return false;
  builder.cat_lookups[task.node] = std::move(leaf->table);
  return true;
}

NodeContext DepthwiseGrower::node_context(const NodeTask& task, std::span<const uint32_t> node_rows,
                                          std::span<const uint64_t> candidates) const {
  NodeContext c;
  static_cast<NodeRows&>(c) = rows_view(task, node_rows);
  c.params = &p;
  c.min_child_weight = min_child_weight;
  c.root_hess_sum = root_hess;
  c.stride = stride;
  c.histogram = task.histogram.has_value() ? &*task.histogram : nullptr;
  c.depth = task.depth;
  c.node = task.index;
  c.features = candidates;
  c.interval = p.interval_splits && task.depth == 0;
  return c;
}

std::optional<AppliedSplit> DepthwiseGrower::visit(NodeTask& task, double value,
                                                   NodeScratch& scratch) {
  const std::span<const uint32_t> node_rows = rows_of(task);
  if (node_rows.size() < 2 || task.depth >= p.max_depth || task.hess_sum < min_child_weight) {
    lookup_step(task, node_rows, value, 0.0, LookupAgainst::kNoSplit);
    return std::nullopt;
  }
  const NodeContext node =
      node_context(task, node_rows, candidate_features(task.depth, task.index));
  // Vetting's steps that read nothing of the split go beside its search, those that read only
  // the split beside the rest once the search has chosen it (the prior they are given is not
  // read).
  std::optional<SplitCandidate> best;
  VetAhead ahead;
  const SplitVetInputs before_search = vetting_inputs(node, 0.0);
  const bool formed = vet_ahead_pays(before_search);
  if (formed) {
    parallel_join(
        [&] {
          best = choose_split(task, node, value, scratch);
          if (best.has_value()) form_vet_candidate_ahead(before_search, *best, ahead);
        },
        [&] { form_vet_ahead(before_search, scratch.vet, ahead); });
  } else {
    best = choose_split(task, node, value, scratch);
  }
  if (!best.has_value()) return std::nullopt;
  const std::optional<VettedSplit> vetted =
      vet_split(task, node, *best, scratch, formed ? &ahead : nullptr);
  if (!vetted.has_value()) return std::nullopt;
  return apply_split(task, node, std::move(*best), *vetted, scratch);
}

// The node's candidate: the randomized split with extra_trees; else the search with its
// optional kinds, the lookahead and the interval arbitration. None when a lookup-table leaf
// beats it, which leaves the node a leaf with that table.
std::optional<SplitCandidate> DepthwiseGrower::choose_split(const NodeTask& task,
                                                            const NodeContext& node, double value,
                                                            NodeScratch& scratch) {
  if (p.extra_trees) {
    SplitCandidate best =
        randomized_node_split(NodeInTree{node, node.depth, node.node},
                              node_split_settings(p, min_child_weight, p.random_strength,
                                                  p.seed + node.depth + node.node),
                              node.features, scratch_grad, scratch_hess);
    if (lookup_step(task, node.rows, value, best.gain, LookupAgainst::kSplit)) return std::nullopt;
    return best;
  }
  SplitCandidate best = search_split(node, scratch);
  lookahead(node, best, arbitration, scratch.part);
  if (lookup_step(task, node.rows, value, best.gain, LookupAgainst::kSplit)) return std::nullopt;
  arbitrate_interval(node, best, arbitration);
  return best;
}

// The best split of the node's histogram, or of an optional kind (a categorical pair, a sparse
// oblique split) when that gains more. An audited oblique split leaves its rows' decisions in
// the scratch for the partition.
SplitCandidate DepthwiseGrower::search_split(const NodeContext& node, NodeScratch& scratch) {
  const uint64_t n = node.rows.size();
  const uint64_t k = node.features.size();
  double strength = p.random_strength;
  if (p.thermal > 0.0) {
    strength = thermal_random_strength(p.thermal, k, node.depth, n, p.thermal_n_exp,
                                       p.thermal_depth_gamma);
  }
  SplitSettings settings = node_split_settings(p, min_child_weight, strength, p.seed + node.depth);
  settings.interval_splits = node.interval;
  // A node that gets this far (two rows or more, above the last level) always received a
  // histogram from its parent, or is the root.
  ORVANE_CHECK(node.histogram != nullptr, "depth-wise node searched without a histogram");
  const RowGradients audit = row_gradients(node);
  SplitCandidate best = find_best_split_from_histograms(*node.histogram, node.features, data,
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

// Vets the candidate (strictly under the "adaptive" policy) and, when the node has enough
// held-out rows, lets them arbitrate it. None when either rejects the split: the node then stays
// a leaf, without a lookup table.
std::optional<VettedSplit> DepthwiseGrower::vet_split(const NodeTask& task, const NodeContext& node,
                                                      const SplitCandidate& best,
                                                      NodeScratch& scratch, VetAhead* ahead) {
  VettedSplit vetted;
  vetted.prior = gain_prior_strength(task.table, best.feature);
  vetted.gain = vet_split_candidate(vetting_inputs(node, vetted.prior), best, &scratch.vet, ahead);
  if (!(vetted.gain > 0.0)) return std::nullopt;
  // A node without a held-out range, or with too few rows in it, is not arbitrated, and its
  // children get no ranges.
  if (node.node >= held_out_ranges.size()) return vetted;
  const auto [hs, he] = held_out_ranges[node.node];
  if (hs == kNoRange || he - hs < kHeldOutArbitrationRows) return vetted;
  const std::span<uint32_t> range(held_out.data() + hs, static_cast<std::size_t>(he - hs));
  const std::optional<std::size_t> n_left = held_out_arbitration(node, best, range, scratch.part);
  if (!n_left.has_value()) return std::nullopt;
  vetted.held_out_mid = hs + *n_left;
  return vetted;
}

// Applies the vetted split: partitions the node's rows and readies the children's tasks with
// their sums, prior table and histograms. None when the partition leaves a side empty, which
// leaves the node a leaf.
std::optional<AppliedSplit> DepthwiseGrower::apply_split(NodeTask& task, const NodeContext& node,
                                                         SplitCandidate best,
                                                         const VettedSplit& vetted,
                                                         NodeScratch& scratch) {
  std::optional<NodeHistogram> early_left;
  const PartitionedInto parted = partition_node(task, best, early_left, scratch);
  const uint64_t mid = task.start + parted.n_left;
  if (mid == task.start || mid == task.end) {
    release(early_left);
    return std::nullopt;
  }
  const bool children_in_other = task.in_other != parted.moved;
  const ChildSums sums = child_sums(best, node.grad_sum, node.hess_sum, grad, hess,
                                    range_of(task.start, mid, children_in_other));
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
  split.left.rows_in_place = split.right.rows_in_place = !rows_stay(task, best);
  split.left.in_other = split.right.in_other = children_in_other;
  build_child_histograms(task, split.left, split.right, early_left, scratch);
  split.right.table = children_table;
  split.left.table = std::move(children_table);
  split.candidate = std::move(best);
  split.held_out_mid = vetted.held_out_mid;
  return split;
}

// Children on the last level are never searched, and without lookup leaves their rows are never
// read again: only their count is needed, unless the child sums must come from the left rows. A
// row-to-leaf map needs the rows moved, unless the leaves write it as they settle.
bool DepthwiseGrower::rows_stay(const NodeTask& task, const SplitCandidate& best) const {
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

// Partitions the node's rows by the candidate: how many go left, and whether they moved to the
// node's range of the other row list.
PartitionedInto DepthwiseGrower::partition_node(const NodeTask& task, const SplitCandidate& best,
                                                std::optional<NodeHistogram>& early_left,
                                                NodeScratch& scratch) {
  const std::span<uint32_t> node_rows = rows_of(task);
  const uint64_t n = node_rows.size();
  const uint8_t* decided =
      same_oblique_test(best, scratch.oblique_sides_of) ? scratch.oblique_sides.data() : nullptr;
  if (rows_stay(task, best)) {
    // The decisions stay in the scratch for the children's leaf entries.
    uint8_t* flags = scratch.part.flags.reserve(static_cast<std::size_t>(n));
    return {count_left_rows(node_rows, best, data, flags, decided), false};
  }
  // When the left child is the one whose histogram is built from its rows, it is built into
  // `early_left` as soon as the partition knows them, while the right rows may still be moving.
  LeftRowsReady build_left;
  if (task.depth + 1 < p.max_depth && task.histogram.has_value()) {
    build_left = [&](std::span<const uint32_t> left_rows) {
      const uint64_t n_left = left_rows.size();
      if (n_left >= 2 && n - n_left >= 2 && n_left <= n - n_left) {
        early_left = acquire();
        build_node_histograms(data, {grad, hess, left_rows}, *early_left, scratch.hist,
                              p.sparse_blocks);
      }
    };
  }
  if (!concurrent) {
    return {partition_rows(node_rows, best, data, scratch.part, build_left, decided), false};
  }
  uint32_t* other = range_of(task.start, task.end, !task.in_other).data();
  return partition_rows_into(node_rows, other, best, data, scratch.part, build_left, decided);
}

// The children's histograms, when the node has one and the children are above the last level:
// one child's is built from its rows (the smaller child's, the left one on a tie), the other's
// derived as the node's minus it. A child of fewer than two rows is never searched and keeps
// none.
void DepthwiseGrower::build_child_histograms(const NodeTask& task, NodeTask& left_task,
                                             NodeTask& right_task,
                                             std::optional<NodeHistogram>& early_left,
                                             NodeScratch& scratch) {
  if (!(task.depth + 1 < p.max_depth && task.histogram.has_value())) return;
  const uint64_t n_left = left_task.end - left_task.start;
  const uint64_t n_right = right_task.end - right_task.start;
  const std::span<const uint32_t> left_rows = rows_of(left_task);
  const std::span<const uint32_t> right_rows = rows_of(right_task);
  // Build the histogram of `built` from its rows (unless the partition built the left one
  // already) and derive `derived` as parent minus it.
  auto build_and_derive = [&](NodeTask& built, std::span<const uint32_t> built_rows,
                              NodeTask& derived) {
    if (&built == &left_task && early_left.has_value()) {
      built.histogram = std::move(early_left);
      early_left.reset();
    } else {
      built.histogram = acquire();
      build_node_histograms(data, {grad, hess, built_rows}, *built.histogram, scratch.hist,
                            p.sparse_blocks);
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
  DepthwiseGrower grower(data, grad, hess, params);
  DepthwiseWorkspace::Buffers* kept =
      params.workspace != nullptr ? params.workspace->buffers.get() : nullptr;
  if (kept != nullptr) {
    grower.builder = std::move(kept->builder);
    grower.rows = std::move(kept->rows);
    grower.other_rows = std::move(kept->other_rows);
    grower.scratch = std::move(kept->scratch);
    grower.spares = std::move(kept->spares);
    grower.kept_histograms = std::move(kept->histograms);
    grower.shelf = &kept->chunk_lists;
  }
  grower.scratch.hist.shelf = grower.shelf;  // spares kept from earlier trees already point there
  grower.grow(rows);
  out = finish_tree(grower.builder);
  if (kept != nullptr) {
    kept->builder = std::move(grower.builder);
    kept->rows = std::move(grower.rows);
    kept->other_rows = std::move(grower.other_rows);
    kept->scratch = std::move(grower.scratch);
    kept->spares = std::move(grower.spares);
    kept->histograms = std::move(grower.pool.free);
  }
}

}  // namespace orvane
