/*
 * Fills the settings records of the boosting building blocks straight from the model's options,
 * with no range check or conversion on the way. Each function starts from a default record and
 * assigns field by field, so a field added to a record keeps its default until it is assigned
 * here.
 */
#include "boost/model_settings.h"

namespace orvane {

ObjectiveSettings objective_settings(const OrvaneModel& m) {
  ObjectiveSettings s;
  s.task = m.task;
  s.huber_delta = m.huber_delta;
  s.class_weights = m.class_weights;
  s.binary_focus_gamma = m.binary_focus_gamma;
  s.rank_mix_alpha = m.rank_mix_alpha;
  s.rank_pair_temperature = m.rank_pair_temperature;
  return s;
}

EvalLossSettings eval_loss_settings(const OrvaneModel& m) {
  EvalLossSettings s;
  s.task = m.task;
  s.eval_metric = m.eval_metric;
  return s;
}

// The tree count and its companions come from the same model fields that trees_per_round_settings
// reads, so records built from an unchanged model agree on n_trees_per_round.
FeatureSamplingSettings feature_sampling_settings(const OrvaneModel& m) {
  FeatureSamplingSettings s;
  s.colsample_bytree = m.colsample_bytree;
  s.feature_view_groups = m.feature_view_groups;
  s.n_trees_per_round = m.n_trees_per_round;
  s.diversity_penalty = m.diversity_penalty;
  s.feature_usage_ema = m.feature_usage_ema;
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

}  // namespace orvane
