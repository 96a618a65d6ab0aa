// How the boosting loop picks and configures the grower of one tree.
//
// The growers are reached through plain function pointers gathered in a GrowerSet: the loop asks
// select_grower for the grower a tree needs, in this one place, and no grower ever stands in for
// another. The build's set holds every grower (built_growers); tests hand the loop a set with
// growers of their own, and a set without a grower a tree asks for is the caller's fault.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "boost/settings/boosting_inputs.h"
#include "grow/node/grow_params.h"
#include "platform/status.h"
#include "record/fit_plan.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// A grower: writes one tree grown over `rows` from the per-row gradients and hessians.
using GrowerFn = void (*)(DecisionTree& out, const BinnedData& data, std::span<const double> grad,
                          std::span<const double> hess, std::span<const uint32_t> rows,
                          const GrowParams& params);

// The growers the loop may call; a null entry is a grower the set does not offer.
struct GrowerSet {
  GrowerFn depthwise = nullptr;
  GrowerFn oblivious = nullptr;
  GrowerFn leafwise = nullptr;
  GrowerFn depthwise_audited = nullptr;
};

// The set of the growers this build holds (defined apart from the loop, so that code linking the
// loop with growers of its own does not need the real ones).
GrowerSet built_growers();

enum class GrowerKind : uint8_t {
  kDepthwise,         // grow_policy "depthwise", "adaptive" and every unrecognised word
  kDepthwiseAudited,  // depth-wise with held-out audit or estimation rows arbitrating splits
  kLeafwise,          // "leafwise" and "trunk1_balanced"
  kOblivious,         // "oblivious"
};

// The grower a tree gets: by its policy, the audited depth-wise grower when the policy is
// kDepthwise (the word "depthwise" exactly), the audit mode is not 0, the tree's rows were split
// for an honest or an audited estimate, extra trees are off and the held-out list is not empty.
GrowerKind grower_kind(GrowPolicy policy, uint8_t audit_mode, bool rows_held_out, bool extra_trees,
                       bool held_out_not_empty);

// The grower of that kind. Asking for one that the set does not hold is an internal fault.
GrowerFn select_grower(const GrowerSet& growers, GrowerKind kind);

// The options that decide how a tree's held-out rows reach its grower.
struct HeldOutGrowerOptions {
  bool adaptive_leaf_experts = false;
  bool honest = false;
  bool honest_arbitration = false;
};
HeldOutGrowerOptions held_out_grower_options(const OrvaneModel& model);

// One tree as its grower is chosen for: its settings, the grower's kind, the rows held out of
// growth (honest estimation or audit rows) and how they were split off.
struct GrownTree {
  GrowPolicy policy = GrowPolicy::kDepthwise;
  uint64_t depth = 0;
  double lambda = 0.0;
  bool extra_trees = false;
  GrowerKind kind = GrowerKind::kDepthwise;
  std::span<const uint32_t> held_out;
  uint8_t audit_mode = 0;
  bool honest_split = false;
};

// The grower settings of the tree: the template with the tree's depth, lambda and policy, its
// audit rows for the audited grower, and its honest rows when they arbitrate splits. No forced
// root, workspace or row-leaf output: the caller sets those, with the mask and the seed.
GrowParams grown_tree_params(const GrowParams& grow_template, const HeldOutGrowerOptions& options,
                             const GrownTree& tree);

// The split audit of one tree: the held-out fraction a and the audit mode m.
struct SplitAudit {
  double fraction = 0.0;
  uint8_t mode = 0;
};

// The options the split audit of a tree is decided from.
struct SplitAuditOptions {
  double split_audit_fraction = 0.0;
  uint8_t complement_debias_mode = 0;
  bool honest = false;
};
SplitAuditOptions split_audit_options(const OrvaneModel& model);

// The audit a tree of `n` sampled rows gets: the fixed split_audit_fraction with
// complement_debias_mode when both are set; otherwise the debias mode for honest trees, or the
// automatic fraction (0.3 or 0.22, mode 2) that a depth-wise tree of at least 256 rows without
// extra trees gets on data with many categorical levels.
SplitAudit split_audit_for_tree(const SplitAuditOptions& options, const BinnedData& binned,
                                uint64_t n, GrowPolicy policy, bool extra_trees);

// The part of that rule the options decide alone: the fixed fraction with its mode, or the
// debias mode of honest trees; none where the matrix decides (the automatic fraction).
std::optional<SplitAudit> split_audit_set_by_options(const SplitAuditOptions& options);

// The automatic audit fraction alone: 0.3, 0.22 or 0 from the categorical level counts of the
// matrix and the row count n.
double automatic_audit_fraction(const BinnedData& binned, uint64_t n);

// Trains with the given growers; train_boosting_rounds is this with built_growers().
Status train_boosting_rounds_with(OrvaneModel& model, const BoostingInputs& inputs,
                                  const GrowerSet& growers);

}  // namespace orvane
