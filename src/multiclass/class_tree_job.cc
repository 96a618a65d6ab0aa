/*
 * Turns the model's options into the settings of each tree in a multiclass round and grows that
 * tree. The options are condensed first, a shape is then chosen from the job's index, and the
 * finished job is merged with the fit-wide search options just before growth. The job's oblivious
 * flag, not the fit's policy, picks the grower, so one round can hold both kinds.
 */
#include "multiclass/class_tree_job.h"

#include <algorithm>

#include "boost/settings/model_settings.h"
#include "grow/growers/oblivious_vector_grower.h"
#include "platform/numeric.h"
#include "platform/status.h"

namespace orvane {

TreePenalties multiclass_tree_penalties(const OrvaneModel& m) {
  TreePenalties p = tree_penalties(m);
  p.l1 = 0.0;
  p.leaf_var_shrink = 0.0;
  return p;
}

ClassJobOptions class_job_options(const OrvaneModel& m, GrowPolicy policy) {
  ClassJobOptions o;
  o.penalties = multiclass_tree_penalties(m);
  o.policy = policy;
  o.max_depth = m.max_depth;
  o.main_effect_depth = m.main_effect_depth;
  o.hetero_trees = m.hetero_trees;
  o.random_splits = m.extra_trees && m.prob_avg;
  return o;
}

ClassJobShape class_job_shape(const ClassJobOptions& o, uint64_t j, uint64_t trees,
                              bool main_effect) {
  ClassJobShape s;
  // Binding to the base part copies the penalties alone and leaves the shape's own fields at their
  // defaults.
  TreePenalties& penalties = s;
  penalties = o.penalties;
  if (main_effect) {
    // The outer max turns a limit of 0 into a depth of 1.
    s.depth_limit = std::max<uint64_t>(1, std::min(o.max_depth, o.main_effect_depth));
    return s;
  }
  // With 7 trees, jobs 1 and 4 take the first variant, 2 and 5 the second, and 0, 3 and 6 the
  // default.
  const bool mixed = o.hetero_trees && trees >= 3;
  const bool oblivious = o.policy == GrowPolicy::kOblivious;
  if (mixed && j % 3 == 1) {
    // A max_depth of 6 gives 5, while 0 to 3 all give 2; the zero test stops the unsigned
    // subtraction from wrapping.
    s.depth_limit = std::max<uint64_t>(o.max_depth == 0 ? 0 : o.max_depth - 1, 2);
    s.lambda = 2.0 * o.penalties.lambda;
    s.oblivious = !oblivious;
  } else if (mixed && j % 3 == 2) {
    // Saturation keeps the largest depth from wrapping to 0. The oblivious flag stays false here
    // whatever the policy.
    s.depth_limit = saturating_add(o.max_depth, 1);
    s.lambda = 0.5 * o.penalties.lambda;
    s.random_splits = o.random_splits;
  } else {
    s.depth_limit = o.max_depth;
    s.oblivious = oblivious;
    s.random_splits = o.random_splits;
    s.adaptive = o.policy == GrowPolicy::kAdaptive;
  }
  return s;
}

ClassTreeSettings class_tree_settings(const ClassTreeOptions& o, const ClassTreeJob& job) {
  ClassTreeSettings s;
  s.lambda = job.lambda;
  s.gamma = job.gamma;
  s.min_child_weight = job.min_child_weight;
  s.colsample_bylevel = o.colsample_bylevel;
  s.random_strength = job.random_strength;
  s.cat_smooth = job.cat_smooth;
  s.gain_penalty = job.gain_penalty;
  s.coupled_leaves = o.coupled;
  s.jit = o.jit;
  s.adaptive = job.adaptive;
  s.random_splits = job.random_splits;
  s.max_depth = job.depth_limit;
  s.seed = job.tree_seed;
  return s;
}

DecisionTree build_class_tree(const ClassTreeOptions& o, const ClassTreeJob& job,
                              const ClassRoundInputs& round) {
  ORVANE_CHECK(round.binned != nullptr, "class tree job without a training matrix");
  const std::vector<uint32_t>& rows = o.honest ? job.structure_rows : job.rows;
  const ClassTreeSettings settings = class_tree_settings(o, job);
  if (job.oblivious) {
    return grow_class_tree_oblivious({round.binned, round.grad, round.hess, round.prob, round.k},
                                     rows, job.feature_mask, settings);
  }
  return grow_class_tree_depthwise({round.binned, round.grad, round.hess, round.prob, round.k},
                                   rows, job.feature_mask, settings);
}

}  // namespace orvane
