// What the rounds of a multiclass fit read of its options, filled once at the fit's start (after
// it has set multiclass_tree_lr_scale), so the per-class, pair and vector-leaf rounds take the
// few values they use instead of the model record.
#pragma once

#include <cstdint>

#include "boost/sampling/row_sampling.h"
#include "multiclass/class_tree_job.h"
#include "multiclass/joint_class_lookup.h"
#include "multiclass/multiclass_loop.h"
#include "record/fit_plan.h"
#include "record/model.h"
#include "split/kinds/cat_pair_split.h"

namespace orvane {

struct ClassRoundOptions {
  ClassJobOptions jobs;              // the shapes of the vector-leaf jobs
  RowSamplingSettings row_sampling;  // the jobs' row samples
  JitCatPairConfig jit;              // the jobs' node searches
  double colsample_bylevel = 1.0;
  double honest_fraction = 0.0;       // an honest job's share of structure rows
  SoftmaxGradientSettings gradients;  // label smoothing, class weights and K
  JointLookupSettings joint_lookups;  // the vector-leaf rounds' joint class lookups
  double learning_rate = 0.0;         // a tree's factor in the evaluation margins
  double tree_step = 0.0;             // learning_rate x multiclass_tree_lr_scale: in training
  double lambda = 1.0;                // lambda_reg
  double step_cap = 0.0;              // the bound on a leaf value (multiclass_step_cap)
  double ncl_lambda = 0.0;            // the negative-correlation refresh's weight
  double newton_decrement_cap = 0.0;
  double split_pessimism = 0.0;  // of the main-effect leader's feature pressure
  uint64_t main_effect_interval = 0;
  bool honest = false;
  bool prob_avg = false;
  bool coupled = false;  // coupled vector leaves: multiclass_coupled_leaves without prob_avg
};

ClassRoundOptions class_round_options(const OrvaneModel& m, GrowPolicy policy, uint64_t k);

// The part of the options every vector-leaf job's growth reads.
ClassTreeOptions class_tree_options(const ClassRoundOptions& o);

}  // namespace orvane
