#include "boost/settings/model_settings.h"

#include <vector>

namespace orvane {

ObjectiveSettings objective_settings(const OrvaneModel& m) {
  ObjectiveSettings s;
  s.task = task_of(m.task);
  s.huber_delta = m.huber_delta;
  s.class_weights = m.class_weights;
  s.binary_focus_gamma = m.binary_focus_gamma;
  s.rank_mix_alpha = m.rank_mix_alpha;
  s.rank_pair_temperature = m.rank_pair_temperature;
  return s;
}

EvalLossSettings eval_loss_settings(const OrvaneModel& m) {
  EvalLossSettings s;
  s.task = task_of(m.task);
  s.metric = eval_metric_of(m.eval_metric);
  return s;
}

RoundSchedules round_schedules(const OrvaneModel& m, Task task, uint64_t n_rounds) {
  RoundSchedules s;
  s.task = task;
  s.n_rounds = n_rounds;
  s.max_depth = m.max_depth;
  s.lambda_reg = m.lambda_reg;
  s.lambda_schedule = m.lambda_schedule;
  s.rank_mix_alpha = m.rank_mix_alpha;
  s.rank_mix_start_frac = m.rank_mix_start_frac;
  s.binary_focus_gamma = m.binary_focus_gamma;
  s.binary_focus_end_frac = m.binary_focus_end_frac;
  if (!m.phase_schedule.empty()) s.phases = parse_name_value_list(m.phase_schedule, m.max_depth);
  return s;
}

FeatureSamplingSettings feature_sampling_settings(const OrvaneModel& m) {
  FeatureSamplingSettings s;
  s.colsample_bytree = m.colsample_bytree;
  s.feature_view_groups = m.feature_view_groups;
  s.n_trees_per_round = m.n_trees_per_round;
  s.diversity_penalty = m.diversity_penalty;
  s.feature_usage_ema = m.feature_usage_ema;
  return s;
}

GradientShapingSettings gradient_shaping_settings(const OrvaneModel& m, const FitPlan& fit) {
  GradientShapingSettings s;
  s.grad_momentum = m.grad_momentum;
  s.adam_beta2 = m.adam_beta2;
  s.adam_eps = m.adam_eps;
  s.ortho_alpha = m.ortho_alpha;
  s.grad_clip = m.grad_clip;
  s.focus = ResidualFocusSettings{fit.task, m.residual_focus_alpha, m.residual_focus_max_scale,
                                  m.residual_focus_redescend_tau, fit.focus_hessian};
  s.focus_mode = fit.focus_mode;
  return s;
}

TreesPerRoundSettings trees_per_round_settings(const OrvaneModel& m) {
  TreesPerRoundSettings s;
  s.n_trees_per_round = m.n_trees_per_round;
  s.cyclic_features = m.cyclic_features;
  s.cyclic_max_features_per_round = m.cyclic_max_features_per_round;
  s.adaptive_cyclic_order = m.adaptive_cyclic_order;
  s.cyclic_feature_reuse = m.cyclic_feature_reuse;
  s.cyclic_revisit_trees = m.cyclic_revisit_trees;
  return s;
}

RowSamplingSettings row_sampling_settings(const OrvaneModel& m) {
  return RowSamplingSettings{m.subsample_rate, m.use_bootstrap, m.antithetic_subtrees};
}

GossSettings goss_settings(const OrvaneModel& m, uint64_t n_rounds) {
  GossSettings s;
  s.top_rate = m.goss_top_rate;
  s.other_rate = m.goss_other_rate;
  s.anneal = m.goss_anneal;
  s.lambda_reg = m.lambda_reg;
  s.score = goss_score_of(m.goss_mode);
  s.n_rounds = n_rounds;
  return s;
}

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
  TreePenalties& penalties = p;
  penalties = tree_penalties(model);
  p.colsample_bylevel = model.colsample_bylevel;
  p.cat_lookup_smooth = model.cat_lookup_smooth;
  p.max_depth = model.max_depth;
  p.leaf_budget = leaf_budget;
  p.monotone_constraints = monotone;
  p.extra_trees = model.extra_trees;
  p.lookahead_alpha = model.lookahead_alpha;
  p.leaf_extras = model.adaptive_leaf_experts || model.leaf_linear || model.cat_lookup_smooth > 0.0;
  p.sparse_oblique_splits = model.sparse_oblique_splits;
  p.interval_splits = model.interval_splits;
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
  return max_depth >= 64 ? UINT64_MAX : uint64_t{1} << max_depth;
}

void refresh_feature_usage(OrvaneModel& m, std::size_t n_features) {
  if (!(m.diversity_penalty > 0.0)) return;
  std::vector<std::span<const uint32_t>> split_features;
  split_features.reserve(m.trees.size());
  for (const DecisionTree& t : m.trees) split_features.emplace_back(t.split_features);
  update_feature_usage_ema(FeatureUsageSettings{m.diversity_penalty, m.diversity_decay},
                           m.feature_usage_ema, n_features, split_features);
}

}  // namespace orvane
