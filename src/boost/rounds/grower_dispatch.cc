/*
 * Settles, for one tree, which rows share is held out to audit splits, which grower runs and what
 * settings it receives. split_audit_for_tree yields the fraction and mode; the mode and the
 * held-out rows are inputs to grower_kind, whose answer select_grower turns into a function
 * pointer and grown_tree_params uses to fill the settings. The functions share no state and work
 * from their arguments alone.
 */
#include "boost/rounds/grower_dispatch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/status.h"

namespace orvane {

GrowerKind grower_kind(GrowPolicy policy, uint8_t audit_mode, bool rows_held_out, bool extra_trees,
                       bool held_out_not_empty) {
  // Best-first policies are settled before the audit test, so held-out rows never move them to the
  // audited grower.
  if (best_first(policy)) return GrowerKind::kLeafwise;
  if (policy == GrowPolicy::kOblivious) return GrowerKind::kOblivious;
  if (policy == GrowPolicy::kDepthwise && audit_mode != 0 && rows_held_out && !extra_trees &&
      held_out_not_empty) {
    return GrowerKind::kDepthwiseAudited;
  }
  return GrowerKind::kDepthwise;
}

GrowerFn select_grower(const GrowerSet& growers, GrowerKind kind) {
  switch (kind) {
    case GrowerKind::kDepthwise:
      ORVANE_CHECK(growers.depthwise != nullptr, "select_grower: the set has no depth-wise grower");
      return growers.depthwise;
    case GrowerKind::kDepthwiseAudited:
      ORVANE_CHECK(growers.depthwise_audited != nullptr,
                   "select_grower: the set has no audited depth-wise grower");
      return growers.depthwise_audited;
    case GrowerKind::kLeafwise:
      ORVANE_CHECK(growers.leafwise != nullptr, "select_grower: the set has no leaf-wise grower");
      return growers.leafwise;
    case GrowerKind::kOblivious:
      ORVANE_CHECK(growers.oblivious != nullptr, "select_grower: the set has no oblivious grower");
      return growers.oblivious;
  }
  throw_internal_fault("select_grower: unknown grower kind");
}

double automatic_audit_fraction(const BinnedData& binned, uint64_t n) {
  const uint64_t n_features = binned.n_features;
  uint64_t c = 0;
  double level_sum = 0.0;
  uint64_t largest = 0;
  for (uint64_t f = 0; f < n_features; ++f) {
    const bool categorical = is_categorical(binned, f);
    // Columns without an entry in bin_edges are skipped, which also keeps the index below in
    // range.
    if (!categorical || f >= binned.bin_edges.size()) continue;
    const uint64_t levels = binned.bin_edges[f].size();
    if (levels < 1) continue;
    ++c;
    // Each column adds at most 1024 to the sum, so one huge column cannot dominate it, while
    // largest keeps the uncapped count.
    level_sum += static_cast<double>(std::min<uint64_t>(levels, 1024));
    largest = std::max(largest, levels);
  }
  // Narrow data, up to 7 features, needs at least two categorical columns to go on.
  if (c == 0 || level_sum < 64.0 || (n_features <= 7 && c < 2)) return 0.0;
  const double rows = static_cast<double>(n);
  const double size_ratio = std::log1p(level_sum) / std::max(std::log1p(rows), 1e-12);
  // With 10 features, two of them categorical with 100 levels each, and 10000 rows, the terms are
  // about 0.299, 0.028, 0.18 and 0.12. Their sum, 0.627, gives a fraction of 0.22.
  double score = 0.52 * std::clamp(size_ratio, 0.0, 1.2) +
                 0.28 * std::min(std::sqrt(static_cast<double>(largest + 1) / rows), 1.0) +
                 (n_features - c > 3 ? 0.18 : 0.0) + (c > 1 ? 0.12 : 0.0);
  score = std::clamp(score, 0.0, 1.0);
  if (score >= 0.68) return 0.3;
  if (score >= 0.56) return 0.22;
  return 0.0;
}

HeldOutGrowerOptions held_out_grower_options(const OrvaneModel& model) {
  return HeldOutGrowerOptions{model.adaptive_leaf_experts, model.honest, model.honest_arbitration};
}

GrowParams grown_tree_params(const GrowParams& grow_template, const HeldOutGrowerOptions& options,
                             const GrownTree& tree) {
  GrowParams params = grow_template;
  params.lambda = tree.lambda;
  params.max_depth = tree.depth;
  params.extra_trees = tree.extra_trees;
  params.adaptive = tree.policy == GrowPolicy::kAdaptive;
  params.balanced_priority = tree.policy == GrowPolicy::kTrunk1Balanced;
  params.forced_root_feature.reset();
  params.workspace = nullptr;
  params.row_leaves = nullptr;
  // Adaptive leaf experts fit their own leaf terms; the leaf-wise and audited growers then make
  // no lookup leaves of their own.
  if ((tree.kind == GrowerKind::kLeafwise || tree.kind == GrowerKind::kDepthwiseAudited) &&
      options.adaptive_leaf_experts) {
    params.cat_lookup_smooth = 0.0;
  }
  if (tree.kind == GrowerKind::kDepthwiseAudited) {
    params.audit_rows = tree.held_out;
    params.audit_mode = tree.audit_mode;
  }
  // The grower's kind is not tested here, so an audited tree can receive the same rows both as
  // audit_rows and as held_out_rows.
  if (options.honest && options.honest_arbitration && tree.honest_split && !tree.held_out.empty()) {
    params.held_out_rows = tree.held_out;
  }
  return params;
}

SplitAuditOptions split_audit_options(const OrvaneModel& model) {
  return SplitAuditOptions{model.split_audit_fraction, model.complement_debias_mode, model.honest};
}

SplitAudit split_audit_for_tree(const SplitAuditOptions& options, const BinnedData& binned,
                                uint64_t n, GrowPolicy policy, bool extra_trees) {
  // Options that fix the audit win before the matrix is scanned.
  if (const std::optional<SplitAudit> fixed = split_audit_set_by_options(options)) return *fixed;
  const double a = policy == GrowPolicy::kDepthwise && n >= 256 && !extra_trees
                       ? automatic_audit_fraction(binned, n)
                       : 0.0;
  return {a, static_cast<uint8_t>(a > 0.0 ? 2 : 0)};
}

std::optional<SplitAudit> split_audit_set_by_options(const SplitAuditOptions& options) {
  // Both must be set: a fraction of 0.2 with mode 0 falls through to the cases below.
  if (options.split_audit_fraction > 0.0 && options.complement_debias_mode != 0) {
    return SplitAudit{options.split_audit_fraction, options.complement_debias_mode};
  }
  // The fraction is 0 but the mode is kept, so grower_kind can still pick the audited grower when
  // honest rows are held out.
  if (options.honest) return SplitAudit{0.0, options.complement_debias_mode};
  return std::nullopt;
}

}  // namespace orvane
