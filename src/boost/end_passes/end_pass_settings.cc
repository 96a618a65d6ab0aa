/*
 * Gathers the model's options into one record: builders form the plan, objective, evaluation loss
 * and penalties, and the rest is copied unchecked, except two leaf-term flags combined here.
 */
#include "boost/end_passes/end_pass_settings.h"

#include "boost/settings/model_settings.h"

namespace orvane {

EndPassSettings end_pass_settings(const OrvaneModel& m) {
  EndPassSettings s;
  s.plan = make_fit_plan(m);
  s.objective = objective_settings(m);
  s.eval_loss = eval_loss_settings(m);
  s.penalties = tree_penalties(m);
  s.ramp_lambda = m.ramp_lambda;
  s.split_pessimism = m.split_pessimism;
  s.n_leaf_splits = m.n_leaf_splits;
  s.n_refine = m.n_refine;
  s.seed = m.seed;
  s.leaf_terms.leaf_linear = m.leaf_linear;
  s.leaf_terms.ramp = m.ramp;
  s.leaf_terms.ramp_k = m.ramp_k;
  // leaf_quadratic true with leaf_linear false gives false, so quadratic alone already implies
  // linear terms.
  s.leaf_terms.quadratic = m.leaf_quadratic && m.leaf_linear;
  // Unlike quadratic, this does not depend on leaf_linear; auto_interactions with an empty pair
  // list gives false.
  s.leaf_terms.interaction_pairs = m.auto_interactions && !m.numeric_interaction_pairs.empty();
  s.soft.bandwidth = m.soft_leaf_bandwidth;
  s.soft.passes = m.soft_leaf_passes;
  s.cat_offsets.smooth = m.cat_offset_smooth;
  s.cat_offsets.passes = m.cat_offset_passes;
  s.cat_offsets.features = m.cat_features;
  return s;
}

}  // namespace orvane
