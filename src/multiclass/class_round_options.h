// What the rounds of a multiclass fit read of its options, filled once at the fit's start (after
// it has set multiclass_tree_lr_scale), so the per-class, pair and vector-leaf rounds take the
// few values they use instead of the model record.
#pragma once

#include <cstdint>
#include <span>

#include "boost/leaves/tree_leaf_steps.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "grow/leaves/cat_lookup_leaves.h"
#include "grow/leaves/leaf_refit.h"
#include "multiclass/class_tree_chain.h"
#include "multiclass/class_tree_job.h"
#include "multiclass/joint_class_lookup.h"
#include "multiclass/multiclass_loop.h"
#include "record/fit_plan.h"
#include "record/model.h"
#include "split/kinds/cat_pair_split.h"

namespace orvane {

// What the leaf fits of a fit's trees read beyond their penalties (the jobs' penalties hold
// gamma and min_child_weight).
struct ClassLeafSettings {
  TreeLeafSettings tree;             // the leaf steps every tree takes (honest leaves, extras)
  RobustLeafSettings honest_robust;  // the honest trees' refit, with the honest blend
  RobustLeafSettings robust;         // the other trees' refit, without it
  // The adaptive leaf terms' settings; a tree's lambda and the tuple settings are its own.
  AdaptiveLeafSettings adaptive;
  double cat_lookup_smooth = 0.0;
  bool adaptive_leaf_experts = false;
  bool stein = false;  // Stein shrinkage of trees that are not honest (stein_leaves)
  bool stein_levels = false;
};
ClassLeafSettings class_leaf_settings(const OrvaneModel& m);

struct ClassRoundOptions {
  ClassJobOptions jobs;              // the shapes of the vector-leaf jobs
  RowSamplingSettings row_sampling;  // the jobs' row samples
  JitCatPairConfig jit;              // the jobs' node searches
  double colsample_bylevel = 1.0;
  double honest_fraction = 0.0;       // an honest job's share of structure rows
  SoftmaxGradientSettings gradients;  // label smoothing, class weights and K
  JointLookupSettings joint_lookups;  // the vector-leaf rounds' joint class lookups
  ClassChainSettings chain;           // every tree's post-processing
  ClassLeafSettings leaves;           // every tree's leaf fits
  // The trees' feature masks; the usage record moves from round to round, so each round sets
  // it (it stays empty here).
  FeatureSamplingSettings features;
  double learning_rate = 0.0;  // a tree's factor in the evaluation margins
  double tree_step = 0.0;      // learning_rate x multiclass_tree_lr_scale: in training
  double lambda = 1.0;         // lambda_reg
  double step_cap = 0.0;       // the bound on a leaf value (multiclass_step_cap)
  double ncl_lambda = 0.0;     // the negative-correlation refresh's weight
  double newton_decrement_cap = 0.0;
  double refine_alpha = 1.0;     // the periodic refit's blend
  double split_pessimism = 0.0;  // of the main-effect leader's feature pressure
  uint64_t main_effect_interval = 0;
  bool honest = false;
  // Honest trees grown on their whole sample keep its mask (n_refine > 0: the refinement leaves
  // the sampled rows out).
  bool keep_in_sample_masks = false;
  bool prob_avg = false;
  bool coupled = false;  // coupled vector leaves: multiclass_coupled_leaves without prob_avg
};

ClassRoundOptions class_round_options(const OrvaneModel& m, GrowPolicy policy, uint64_t k);

// The round's feature sampling: the fit's settings with the feature usage record as the round's
// start left it (the model's feature_usage_ema).
FeatureSamplingSettings round_feature_sampling(const ClassRoundOptions& o,
                                               std::span<const double> feature_usage_ema);

// The part of the options every vector-leaf job's growth reads.
ClassTreeOptions class_tree_options(const ClassRoundOptions& o);

}  // namespace orvane
