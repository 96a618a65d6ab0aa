/*
 * Turns a model's options into the one record that the steps of a boosting round read, built in
 * one call from a group each for penalties, features, rows, the post-tree chain and the tree
 * modes. Options that several steps need, such as learning_rate or refine_every, are copied into
 * each group, so the groups agree only while all are built from the same model.
 */
#include "boost/rounds/round_step_settings.h"

#include "boost/settings/model_settings.h"

namespace orvane {
namespace {

TreeFeatureSettings tree_feature_settings(const OrvaneModel& m) {
  TreeFeatureSettings s;
  s.round =
      RoundFeatureSettings{m.cyclic_features, m.adaptive_cyclic_order, m.main_effect_interval};
  s.cyclic = CyclicSettings{m.adaptive_cyclic_order, m.cyclic_feature_reuse,
                            m.cyclic_revisit_min_pressure_ratio};
  s.cyclic_partner_features = m.cyclic_partner_features;
  s.partner = CyclicPartnerSettings{m.split_pessimism, m.cyclic_partner_min_pressure_ratio,
                                    m.cyclic_partner_bins};
  // The upper bound for tree 0 of a main-effect round: at round depth 6, a value of 2 gives depth
  // 2 and 0 gives 1.
  s.main_effect_depth = m.main_effect_depth;
  s.adaptive_root_anchor = m.adaptive_root_anchor;
  s.adaptive_root_anchor_penalty = m.adaptive_root_anchor_penalty;
  s.adaptive_feature_mask = m.adaptive_feature_mask;
  s.adaptive_feature_mask_penalty = m.adaptive_feature_mask_penalty;
  s.colsample_bytree = m.colsample_bytree;
  s.sampling = feature_sampling_settings(m);
  // Must follow the assignment above, which would overwrite it; the usage record changes by round
  // and comes in with each round's own sampling settings.
  s.sampling.feature_usage_ema = {};
  s.split_pessimism = m.split_pessimism;
  s.ncl_lambda = m.ncl_lambda;
  return s;
}

TreeRowSettings tree_row_settings(const OrvaneModel& m) {
  TreeRowSettings s;
  s.honest = m.honest;
  // Copied unclamped because split_tree_rows tests it against 0 first: 0 with subsample_rate 0.8
  // holds out the out-of-bag rows, while 0 with 1.0 is raised to 0.1.
  s.honest_fraction = m.honest_fraction;
  s.subsample_rate = m.subsample_rate;
  s.ordered_boost = m.ordered_boost;
  s.keep_in_sample = m.n_refine > 0;
  s.bagging_temperature = m.bagging_temperature;
  s.extra_trees = m.extra_trees;
  s.hetero_trees = m.hetero_trees;
  s.audit = split_audit_options(m);
  s.held_out = held_out_grower_options(m);
  return s;
}

TreeChainSettings tree_chain_settings(const OrvaneModel& m) {
  TreeChainSettings s;
  s.learning_rate = m.learning_rate;
  s.lr_decay = m.lr_decay;
  s.max_delta_step = m.max_delta_step;
  s.hierarchical_shrinkage = m.hierarchical_shrinkage;
  s.leaf_sibling_smooth = m.leaf_sibling_smooth;
  s.sign_confidence_gamma = m.sign_confidence_gamma;
  s.newton_decrement_cap = m.newton_decrement_cap;
  s.dart_rate = m.dart_rate;
  s.bagging_temperature = m.bagging_temperature;
  s.ncl_lambda = m.ncl_lambda;
  s.leaf_correction = m.leaf_correction;
  s.refine_every = m.refine_every;
  // The same test as in tree_row_settings; change both together.
  s.keep_in_sample = m.n_refine > 0;
  return s;
}

TreeModeSettings tree_mode_settings(const OrvaneModel& m) {
  TreeModeSettings s;
  s.learning_rate = m.learning_rate;
  s.dart_rate = m.dart_rate;
  s.refine_every = m.refine_every;
  s.refine_alpha = m.refine_alpha;
  s.sibling_block_correction = m.sibling_block_correction;
  s.class_weights = m.class_weights;
  return s;
}

}  // namespace

RoundStepSettings round_step_settings(const OrvaneModel& m) {
  return RoundStepSettings{tree_penalties(m), tree_feature_settings(m), tree_row_settings(m),
                           tree_chain_settings(m), tree_mode_settings(m)};
}

}  // namespace orvane
