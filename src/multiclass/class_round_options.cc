/*
 * Translates the model record into the option records of a multiclass fit, resolving settings that
 * depend on one another so the rounds read a finished value. class_round_options builds the full
 * set, and the last two functions cut from it what a round or a tree job needs without going back
 * to the model.
 */
#include "multiclass/class_round_options.h"

#include "boost/leaves/tree_leaf_steps.h"
#include "boost/sampling/row_sampling.h"
#include "boost/settings/model_settings.h"
#include "multiclass/class_leaf_guard.h"

namespace orvane {

ClassLeafSettings class_leaf_settings(const OrvaneModel& m) {
  ClassLeafSettings s;
  s.honest_robust = robust_leaf_settings(m, m.honest_tau);
  s.robust = robust_leaf_settings(m, 0.0);
  s.tree = tree_leaf_settings(m);
  // Reads s.tree, so it has to come after the line that fills it.
  s.adaptive = adaptive_leaf_settings(s.tree, 0.0, nullptr);
  s.cat_lookup_smooth = m.cat_lookup_smooth;
  s.adaptive_leaf_experts = m.adaptive_leaf_experts;
  s.stein = m.stein_leaves && !m.honest;
  s.stein_levels = m.stein_levels;
  return s;
}

ClassRoundOptions class_round_options(const OrvaneModel& m, GrowPolicy policy, uint64_t k) {
  ClassRoundOptions o;
  o.jobs = class_job_options(m, policy);
  o.row_sampling = row_sampling_settings(m);
  o.jit = jit_cat_pair_config(m);
  o.colsample_bylevel = m.colsample_bylevel;
  o.honest_fraction = m.honest_fraction;
  o.gradients = SoftmaxGradientSettings{m.label_smooth, m.class_weights, k};
  o.joint_lookups = joint_lookup_settings(m, k);
  o.chain = class_chain_settings(m);
  o.leaves = class_leaf_settings(m);
  o.features = feature_sampling_settings(m);
  o.features.feature_usage_ema = {};
  o.learning_rate = m.learning_rate;
  // With a learning rate of 0.1 and a scale of 0.5 this is 0.05, while learning_rate above stays
  // 0.1.
  o.tree_step = m.learning_rate * m.multiclass_tree_lr_scale;
  // Taken from the job penalties, so o.jobs must already be set.
  o.lambda = o.jobs.penalties.lambda;
  o.step_cap = multiclass_step_cap(m.max_delta_step);
  o.ncl_lambda = m.ncl_lambda;
  o.newton_decrement_cap = m.newton_decrement_cap;
  o.refine_alpha = m.refine_alpha;
  o.split_pessimism = m.split_pessimism;
  o.main_effect_interval = m.main_effect_interval;
  o.honest = m.honest;
  o.keep_in_sample_masks = m.n_refine > 0;
  o.prob_avg = m.prob_avg;
  o.coupled = m.multiclass_coupled_leaves && !m.prob_avg;
  return o;
}

FeatureSamplingSettings round_feature_sampling(const ClassRoundOptions& o,
                                               std::span<const double> feature_usage_ema) {
  // Works on a copy, so the shared options keep their empty usage record.
  FeatureSamplingSettings s = o.features;
  s.feature_usage_ema = feature_usage_ema;
  return s;
}

ClassTreeOptions class_tree_options(const ClassRoundOptions& o) {
  // The initialisers are positional: honest and coupled are both bool, so swapping them would
  // still compile.
  return ClassTreeOptions{o.jit, o.colsample_bylevel, o.honest, o.coupled};
}

}  // namespace orvane
