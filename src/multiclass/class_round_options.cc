#include "multiclass/class_round_options.h"

#include "boost/sampling/row_sampling.h"
#include "boost/settings/model_settings.h"
#include "multiclass/class_leaf_guard.h"

namespace orvane {

ClassRoundOptions class_round_options(const OrvaneModel& m, GrowPolicy policy, uint64_t k) {
  ClassRoundOptions o;
  o.jobs = class_job_options(m, policy);
  o.row_sampling = row_sampling_settings(m);
  o.jit = jit_cat_pair_config(m);
  o.colsample_bylevel = m.colsample_bylevel;
  o.honest_fraction = m.honest_fraction;
  o.gradients = SoftmaxGradientSettings{m.label_smooth, m.class_weights, k};
  o.joint_lookups = joint_lookup_settings(m, k);
  o.learning_rate = m.learning_rate;
  o.tree_step = m.learning_rate * m.multiclass_tree_lr_scale;
  o.lambda = m.lambda_reg;
  o.step_cap = multiclass_step_cap(m.max_delta_step);
  o.ncl_lambda = m.ncl_lambda;
  o.newton_decrement_cap = m.newton_decrement_cap;
  o.split_pessimism = m.split_pessimism;
  o.main_effect_interval = m.main_effect_interval;
  o.honest = m.honest;
  o.prob_avg = m.prob_avg;
  o.coupled = m.multiclass_coupled_leaves && !m.prob_avg;
  return o;
}

ClassTreeOptions class_tree_options(const ClassRoundOptions& o) {
  return ClassTreeOptions{o.jit, o.colsample_bylevel, o.honest, o.coupled};
}

}  // namespace orvane
