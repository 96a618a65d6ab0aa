/*
 * Translates the model's flat options into the settings structs that leaf estimation and tree
 * growth take. Most fields are straight copies; the derived ones are the residual-step flag, the
 * leaf extras, the two grow-policy flags and the default leaf budget. depthwise_grow_params builds
 * on tree_penalties and jit_cat_pair_config, while the caller supplies the monotone constraints
 * and the leaf budget.
 */
#include "boost/settings/model_settings.h"

#include <vector>

namespace orvane {

RobustLeafSettings robust_leaf_settings(const OrvaneModel& m, double tau) {
  RobustLeafSettings s;
  s.tau = tau;
  s.trim_pct = m.leaf_trim_pct;
  s.median_blend = m.leaf_median_blend;
  s.mad_clip = m.leaf_mad_clip;
  s.adaptive_kappa = m.leaf_adaptive_blend_kappa;
  s.median = m.leaf_median;
  // Squared error and Huber give every row the step -g / h = y - score: a robust location of
  // those steps is the leaf's robust value. (The other tasks' per-row steps are not residuals.)
  const Task task = task_of(m.task);
  s.residual_steps = task == Task::kRegression || task == Task::kOther;
  return s;
}

TreePenalties tree_penalties(const OrvaneModel& m) {
  TreePenalties p;
  p.lambda = m.lambda_reg;
  p.l1 = m.l1_reg;
  p.gamma = m.gamma;
  p.min_child_weight = m.min_child_weight;
  p.gain_penalty = m.gain_penalty;
  p.cat_smooth = m.cat_smooth;
  p.random_strength = m.random_strength;
  p.leaf_var_shrink = m.leaf_var_shrink;
  return p;
}

JitCatPairConfig jit_cat_pair_config(const OrvaneModel& model) {
  JitCatPairConfig c;
  c.top_k = model.jit_catpair_top_k;
  c.min_node_rows = model.jit_catpair_min_node_rows;
  c.max_node_depth = model.jit_catpair_max_node_depth;
  c.gain_margin = model.jit_catpair_gain_margin;
  c.k_buckets = model.jit_catpair_k_buckets;
  c.enabled = model.jit_catpair_enabled;
  return c;
}

GrowParams depthwise_grow_params(const OrvaneModel& model, std::span<const int8_t> monotone,
                                 uint64_t leaf_budget) {
  GrowParams p;
  // Viewing p as its TreePenalties part lets one assignment fill the shared penalties and leave
  // the other fields at their defaults.
  TreePenalties& penalties = p;
  penalties = tree_penalties(model);
  p.colsample_bylevel = model.colsample_bylevel;
  p.cat_lookup_smooth = model.cat_lookup_smooth;
  p.max_depth = model.max_depth;
  p.leaf_budget = leaf_budget;
  p.monotone_constraints = monotone;
  p.extra_trees = model.extra_trees;
  p.lookahead_alpha = model.lookahead_alpha;
  // Any one of the three options is enough; for the categorical lookup, a smoothing above 0 acts
  // as the switch.
  p.leaf_extras = model.adaptive_leaf_experts || model.leaf_linear || model.cat_lookup_smooth > 0.0;
  p.sparse_oblique_splits = model.sparse_oblique_splits;
  p.interval_splits = model.interval_splits;
  // At most one of the two flags below is set; any other policy leaves both false.
  const GrowPolicy policy = grow_policy_of(model.grow_policy);
  p.adaptive = policy == GrowPolicy::kAdaptive;
  p.balanced_priority = policy == GrowPolicy::kTrunk1Balanced;
  p.jit_cat_pair = jit_cat_pair_config(model);
  p.feature_gain_prior = model.feature_gain_prior;
  p.thermal = model.thermal;
  p.thermal_n_exp = model.thermal_n_exp;
  p.thermal_depth_gamma = model.thermal_depth_gamma;
  return p;
}

uint64_t leaf_budget(uint64_t max_leaves, uint64_t max_depth) {
  if (max_leaves != 0) return max_leaves;
  // Without an explicit limit the budget is the leaf count of a full tree: depth 6 gives 64, depth
  // 0 gives 1. Shifting a 64-bit value by 64 or more is undefined, so such depths take the largest
  // value instead.
  return max_depth >= 64 ? UINT64_MAX : uint64_t{1} << max_depth;
}

}  // namespace orvane
