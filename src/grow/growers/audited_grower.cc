#include "grow/growers/audited_grower.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "grow/growers/depthwise_grower.h"
#include "grow/node/node_kinds.h"
#include "grow/node/node_steps.h"
#include "grow/node/partition.h"
#include "platform/status.h"
#include "split/histogram/histogram.h"
#include "split/kinds/cat_pair_split.h"
#include "split/kinds/level_scoring.h"
#include "split/kinds/node_search.h"

namespace orvane {
namespace {

// One entry of the work stack: a node still to be visited, with its ranges of the node-row and
// audit-row copies and the sums over each.
struct AuditedTask {
  // Of the node rows; only nodes that will be searched have one.
  NodeHistogram histogram;
  bool has_histogram = false;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t audit_start = 0;
  uint64_t audit_end = 0;
  uint64_t depth = 0;
  uint64_t node = 0;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  double audit_grad_sum = 0.0;
  double audit_hess_sum = 0.0;
};

// The settings of the plain depth-wise tree that stands in for an audit that cannot happen: the
// tree-shaping settings of the audited tree and none of the depth-wise grower's own extras.
GrowParams fallback_params(const GrowParams& p) {
  GrowParams f = p;
  f.l1 = 0.0;
  f.lookahead_alpha = 0.0;
  f.sparse_oblique_splits = false;
  f.interval_splits = false;
  f.forced_root_feature.reset();
  f.adaptive = false;
  f.balanced_priority = false;
  f.leaf_var_shrink = 0.0;
  f.jit_cat_pair = JitCatPairConfig{};
  f.held_out_rows = {};
  f.feature_gain_prior = {};
  f.thermal = 0.0;
  f.thermal_n_exp = 0.5;
  f.thermal_depth_gamma = 1.0;
  f.audit_rows = {};
  f.audit_mode = 0;
  return f;
}

// The state of one audited tree.
struct AuditedGrower {
  const BinnedData& data;
  std::span<const double> grad;
  std::span<const double> hess;
  const GrowParams& p;

  TreeBuilder builder;
  std::vector<uint32_t> rows;   // node rows, partitioned in place
  std::vector<uint32_t> audit;  // audit rows, partitioned in place alongside
  double min_child_weight = 1e-10;
  std::vector<uint64_t> allowed;
  uint64_t sample_size = 0;  // 0 = no sampling
  HistogramPool pool;
  HistogramScratch hist_scratch;
  PartitionScratch part;
  std::vector<uint64_t> sample;
  std::vector<AuditedTask> stack;

  AuditedGrower(const BinnedData& d, std::span<const double> g, std::span<const double> h,
                const GrowParams& params)
      : data(d), grad(g), hess(h), p(params) {}

  std::span<uint32_t> rows_of(const AuditedTask& t) {
    return {rows.data() + t.start, static_cast<std::size_t>(t.end - t.start)};
  }
  std::span<uint32_t> audit_of(const AuditedTask& t) {
    return {audit.data() + t.audit_start, static_cast<std::size_t>(t.audit_end - t.audit_start)};
  }

  void grow(std::span<const uint32_t> node_rows);
  void visit(AuditedTask& task);
  std::span<const uint64_t> candidate_features(uint64_t depth, uint64_t node);
  std::optional<LookupLeaf> lookup(const AuditedTask& task, std::span<const uint32_t> node_rows,
                                   double value) const;
  void build_child_histograms(AuditedTask& parent, AuditedTask& left, AuditedTask& right);
  void release(AuditedTask& t) {
    if (t.has_histogram) histogram_pool_release(pool, std::move(t.histogram));
    t.histogram = NodeHistogram{};
    t.has_histogram = false;
  }
  void build(AuditedTask& t) {
    t.histogram = histogram_pool_acquire(pool);
    t.has_histogram = true;
    build_node_histograms(data, {grad, hess, rows_of(t)}, t.histogram, hist_scratch,
                          p.sparse_blocks);
  }
};

void AuditedGrower::grow(std::span<const uint32_t> node_rows) {
  rows.resize(node_rows.size());
  check_row_indices(data, grad, hess, node_rows, rows.data());
  audit.resize(p.audit_rows.size());
  check_row_indices(data, grad, hess, p.audit_rows, audit.data());
  builder = tree_builder_with_capacity(depthwise_node_capacity(p.max_depth, rows.size()));
  push_leaf_node(builder);

  AuditedTask root;
  std::tie(root.grad_sum, root.hess_sum) = sum_grad_hess_over_rows(grad, hess, rows);
  std::tie(root.audit_grad_sum, root.audit_hess_sum) = sum_grad_hess_over_rows(grad, hess, audit);
  root.end = rows.size();
  root.audit_end = audit.size();
  min_child_weight = floor_min_child_weight(p.min_child_weight);
  allowed = allowed_features(data, p.feature_mask);
  sample_size = node_sample_size(p.colsample_bylevel, allowed.size());
  pool = make_histogram_pool(data, allowed);
  // A root that stops at once is never searched and needs no histogram.
  if (rows.size() >= 2 && p.max_depth > 0 && !(root.hess_sum < min_child_weight)) {
    build(root);
  }
  // Depth first: the stack never holds more than one pending sibling per level.
  stack.reserve(static_cast<std::size_t>(std::min<uint64_t>(p.max_depth, 64)) + 2);
  stack.push_back(std::move(root));
  while (!stack.empty()) {
    AuditedTask task = std::move(stack.back());
    stack.pop_back();
    visit(task);
    release(task);
  }
}

std::span<const uint64_t> AuditedGrower::candidate_features(uint64_t depth, uint64_t node) {
  return node_feature_sample(allowed, sample_size, p.seed, node, depth, sample);
}

std::optional<LookupLeaf> AuditedGrower::lookup(const AuditedTask& task,
                                                std::span<const uint32_t> node_rows,
                                                double value) const {
  if (!(p.cat_lookup_smooth > 0.0)) return std::nullopt;
  const NodeRows view{&data, grad, hess, node_rows, task.grad_sum, task.hess_sum};
  return lookup_leaf_for_node(NodeInTree{view, task.depth, task.node}, value, p);
}

void AuditedGrower::visit(AuditedTask& task) {
  const std::span<uint32_t> node_rows = rows_of(task);
  const uint64_t n = node_rows.size();
  const double value =
      write_node_statistics(builder, task.node, task.grad_sum, task.hess_sum, n, p.lambda, 0.0);
  if (n < 2 || task.depth >= p.max_depth || task.hess_sum < min_child_weight) {
    if (std::optional<LookupLeaf> leaf = lookup(task, node_rows, value)) {
      builder.cat_lookups[task.node] = std::move(leaf->table);
    }
    return;
  }

  // Every feature's candidate on the node rows, its gain replaced by the audit combination.
  LevelNodeContext node;
  node.data = &data;
  node.grad = grad;
  node.hess = hess;
  ORVANE_CHECK(task.has_histogram, "audited node searched without a histogram");
  node.histogram = &task.histogram;
  node.node_rows = node_rows;
  node.grad_sum = task.grad_sum;
  node.hess_sum = task.hess_sum;
  node.settings = node_split_settings(p, min_child_weight, p.random_strength, p.seed + task.depth);
  node.settings.l1 = 0.0;
  node.audit_rows = audit_of(task);
  node.audit_grad_sum = task.audit_grad_sum;
  node.audit_hess_sum = task.audit_hess_sum;
  node.audit_mode = p.audit_mode;
  SplitCandidate best = par_best_feature_candidate(node, candidate_features(task.depth, task.node));

  // A lookup table takes the node only where no split gains (lookup_takes_node).
  if (std::optional<LookupLeaf> leaf = lookup(task, node_rows, value)) {
    if (lookup_takes_node(leaf->score, best.gain)) {
      builder.cat_lookups[task.node] = std::move(leaf->table);
      return;
    }
  }
  if (!(std::isfinite(best.gain) && best.gain > 0.0)) return;

  const uint64_t mid = task.start + partition_rows(node_rows, best, data, part);
  if (mid == task.start || mid == task.end) return;
  // The audit rows follow the same test; either side may be empty.
  const uint64_t audit_mid = task.audit_start + partition_rows(audit_of(task), best, data, part);

  const ChildSums sums = child_sums(best, task.grad_sum, task.hess_sum, grad, hess,
                                    node_rows.first(static_cast<std::size_t>(mid - task.start)));
  const auto [audit_left_grad, audit_left_hess] = sum_grad_hess_over_rows(
      grad, hess,
      std::span<const uint32_t>(audit.data() + task.audit_start,
                                static_cast<std::size_t>(audit_mid - task.audit_start)));

  AuditedTask left;
  left.start = task.start;
  left.end = mid;
  left.audit_start = task.audit_start;
  left.audit_end = audit_mid;
  left.depth = task.depth + 1;
  left.grad_sum = sums.left_grad;
  left.hess_sum = sums.left_hess;
  left.audit_grad_sum = audit_left_grad;
  left.audit_hess_sum = audit_left_hess;
  AuditedTask right;
  right.start = mid;
  right.end = task.end;
  right.audit_start = audit_mid;
  right.audit_end = task.audit_end;
  right.depth = task.depth + 1;
  right.grad_sum = sums.right_grad;
  right.hess_sum = sums.right_hess;
  right.audit_grad_sum = task.audit_grad_sum - audit_left_grad;
  right.audit_hess_sum = task.audit_hess_sum - audit_left_hess;

  const auto [left_node, right_node] =
      set_node_split_from_candidate(builder, task.node, std::move(best), value);
  left.node = left_node;
  right.node = right_node;
  build_child_histograms(task, left, right);
  stack.push_back(std::move(right));
  stack.push_back(std::move(left));
}

// The children's histograms, when the node has one and the children are above the last level:
// one child's is built from its rows (the smaller child's, the left one on a tie), the other's
// derived as the node's minus it. A child of fewer than two rows is never searched and keeps
// none.
void AuditedGrower::build_child_histograms(AuditedTask& parent, AuditedTask& left,
                                           AuditedTask& right) {
  if (!(parent.depth + 1 < p.max_depth && parent.has_histogram)) return;
  const uint64_t n_left = left.end - left.start;
  const uint64_t n_right = right.end - right.start;
  auto build_and_derive = [&](AuditedTask& built, AuditedTask& derived) {
    build(built);
    derived.histogram = histogram_pool_acquire(pool);
    derived.has_histogram = true;
    subtract_histograms(parent.histogram, built.histogram, derived.histogram);
  };
  if (n_left >= 2 && n_right >= 2) {
    if (n_left <= n_right) {
      build_and_derive(left, right);
    } else {
      build_and_derive(right, left);
    }
  } else if (n_left >= 2) {
    build_and_derive(right, left);
    release(right);
  } else if (n_right >= 2) {
    build_and_derive(left, right);
    release(left);
  }
}

}  // namespace

void grow_tree_depthwise_audited(DecisionTree& out, const BinnedData& data,
                                 std::span<const double> grad, std::span<const double> hess,
                                 std::span<const uint32_t> rows, const GrowParams& params) {
  if (params.extra_trees || params.audit_rows.empty() || params.audit_mode == 0) {
    grow_tree_depthwise(out, data, grad, hess, rows, fallback_params(params));
    return;
  }
  if (params.row_leaves != nullptr) params.row_leaves->clear();
  AuditedGrower grower(data, grad, hess, params);
  grower.grow(rows);
  out = finish_tree(grower.builder);
}

}  // namespace orvane
