// The options the steps of every round read: how a tree's features and rows are chosen and what
// the chain does to a new tree. The set-up reads them from the model once; the rounds take them
// from the fit's set-up and never read the options themselves.
#pragma once

#include <cstdint>
#include <span>

#include "boost/rounds/grower_dispatch.h"
#include "boost/sampling/feature_pressure.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/tree_sampling.h"
#include "boost/schedules/round_plan.h"
#include "record/model.h"
#include "split/scan/tree_penalties.h"

namespace orvane {

// How the trees of a round choose their features: cyclic features (with partners), a main-effect
// tree, negative-correlation learning's root anchors and steered masks, else the column sample.
struct TreeFeatureSettings {
  RoundFeatureSettings round;  // cyclic features, their adaptive order, main-effect rounds
  CyclicSettings cyclic;
  bool cyclic_partner_features = false;
  CyclicPartnerSettings partner;
  uint64_t main_effect_depth = 1;
  bool adaptive_root_anchor = false;
  double adaptive_root_anchor_penalty = 0.0;
  bool adaptive_feature_mask = false;
  double adaptive_feature_mask_penalty = 0.0;
  double colsample_bytree = 1.0;
  // The column sample as the options give it; a round adds the usage record it starts with.
  FeatureSamplingSettings sampling;
  double split_pessimism = 0.0;  // of the feature pressures
  double ncl_lambda = 0.0;
};

// How a tree's sample is split into the rows it is grown on and the rows it holds back, and the
// kind of tree each slot of a round grows.
struct TreeRowSettings {
  bool honest = false;
  double honest_fraction = 0.0;
  double subsample_rate = 1.0;
  bool ordered_boost = false;
  // The refinement passes read every tree's sample (n_refine > 0).
  bool keep_in_sample = false;
  double bagging_temperature = 0.0;
  bool extra_trees = false;
  bool hetero_trees = false;
  SplitAuditOptions audit;
  HeldOutGrowerOptions held_out;
};

// What the chain does to a new tree before it joins the ensemble, and when it may compute the
// next round's gradients during the tree's score update.
struct TreeChainSettings {
  double learning_rate = 0.0;
  double lr_decay = 1.0;
  double max_delta_step = 0.0;
  double hierarchical_shrinkage = 0.0;
  double leaf_sibling_smooth = 0.0;
  double sign_confidence_gamma = 0.0;
  double newton_decrement_cap = 0.0;
  double dart_rate = 0.0;
  double bagging_temperature = 0.0;
  double ncl_lambda = 0.0;
  uint64_t leaf_correction = 0;
  uint64_t refine_every = 0;
  // The refinement passes read every tree's sample (n_refine > 0).
  bool keep_in_sample = false;
};

// The modes that rework the trees already in the ensemble during the rounds: DART's drops and
// renormalisation, the periodic refit and the sibling block correction.
struct TreeModeSettings {
  double learning_rate = 0.0;
  double dart_rate = 0.0;
  uint64_t refine_every = 0;  // the periodic refit every this many rounds (0: none)
  double refine_alpha = 1.0;  // the share of its refit a tree takes
  double sibling_block_correction = 0.0;
  std::span<const double> class_weights;  // the model's option, read where it stands
};

struct RoundStepSettings {
  // The configured penalties (not a round's scheduled lambda): the main-effect leader's gain
  // cost, the chain's step cap and the periodic refit's leaves.
  TreePenalties penalties;
  TreeFeatureSettings features;
  TreeRowSettings rows;
  TreeChainSettings chain;
  TreeModeSettings modes;
};
RoundStepSettings round_step_settings(const OrvaneModel& m);

}  // namespace orvane
