#include "multiclass/class_tree_job.h"

#include "boost/loop/model_settings.h"
#include "grow/oblivious_vector_grower.h"
#include "platform/status.h"

namespace orvane {

ClassTreeSettings class_tree_settings(const OrvaneModel& m, const ClassTreeJob& job) {
  ClassTreeSettings s;
  s.lambda = job.lambda;
  s.gamma = m.gamma;
  s.min_child_weight = m.min_child_weight;
  s.colsample_bylevel = m.colsample_bylevel;
  s.random_strength = m.random_strength;
  s.cat_smooth = m.cat_smooth;
  s.gain_penalty = m.gain_penalty;
  s.coupled_leaves = m.multiclass_coupled_leaves && !m.prob_avg;
  s.jit = jit_cat_pair_config(m);
  s.adaptive = job.adaptive;
  s.random_splits = job.random_splits;
  s.max_depth = job.depth_limit;
  s.seed = job.tree_seed;
  return s;
}

DecisionTree build_class_tree(const OrvaneModel& m, const ClassTreeJob& job,
                              const ClassRoundInputs& round) {
  ORVANE_CHECK(round.binned != nullptr, "class tree job without a training matrix");
  const std::vector<uint32_t>& rows = m.honest ? job.structure_rows : job.rows;
  const ClassTreeSettings settings = class_tree_settings(m, job);
  if (job.oblivious) {
    return grow_class_tree_oblivious({round.binned, round.grad, round.hess, round.prob, round.k},
                                     rows, job.feature_mask, settings);
  }
  return grow_class_tree_depthwise({round.binned, round.grad, round.hess, round.prob, round.k},
                                   rows, job.feature_mask, settings);
}

}  // namespace orvane
