// The settings records of the boosting building blocks and of the growers, each filled from the
// model's options in one place.
#pragma once

#include <cstdint>
#include <span>

#include "boost/modes/gradient_shaping.h"
#include "boost/objectives/eval_loss.h"
#include "boost/objectives/objectives.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "boost/sampling/tree_sampling.h"
#include "boost/schedules/round_schedules.h"
#include "grow/leaves/leaf_refit.h"
#include "grow/node/grow_params.h"
#include "record/fit_plan.h"
#include "record/model.h"
#include "split/scan/tree_penalties.h"

namespace orvane {

// The records point into the model (strings, lists): the model must outlive them.
ObjectiveSettings objective_settings(const OrvaneModel& m);
EvalLossSettings eval_loss_settings(const OrvaneModel& m);
// The schedule options of a fit of n_rounds rounds on this task (the phase list parsed).
RoundSchedules round_schedules(const OrvaneModel& m, Task task, uint64_t n_rounds);
FeatureSamplingSettings feature_sampling_settings(const OrvaneModel& m);
// The gradient shaping options, with the task and focus words as the fit's plan read them.
GradientShapingSettings gradient_shaping_settings(const OrvaneModel& m, const FitPlan& fit);
TreesPerRoundSettings trees_per_round_settings(const OrvaneModel& m);
RowSamplingSettings row_sampling_settings(const OrvaneModel& m);
// The gradient-based sample options of a fit of n_rounds rounds (the round is the caller's).
GossSettings goss_settings(const OrvaneModel& m, uint64_t n_rounds);
// The robust leaf options with the given blend count (the honest blend, or 0).
RobustLeafSettings robust_leaf_settings(const OrvaneModel& m, double tau);

// The grower settings every depth-wise tree of a fit shares, from the options: the per-tree
// fields (lambda, depth, mask, seed, forced root, held-out rows) are filled by the loop.
// `monotone` must outlive the returned record.
GrowParams depthwise_grow_params(const OrvaneModel& model, std::span<const int8_t> monotone,
                                 uint64_t leaf_budget);

// The penalties of every tree's leaves and splits, from the model's options (lambda_reg, l1_reg,
// gamma, min_child_weight, gain_penalty, cat_smooth, random_strength, leaf_var_shrink).
TreePenalties tree_penalties(const OrvaneModel& m);

// The just-in-time categorical-pair settings of a node search, from the six jit_catpair options.
JitCatPairConfig jit_cat_pair_config(const OrvaneModel& model);

// A tree's leaf budget: max_leaves when it is not 0, else 2^max_depth, saturating at the largest
// u64 from a depth of 64 on (a shift by 64 or more is undefined).
uint64_t leaf_budget(uint64_t max_leaves, uint64_t max_depth);

// update_feature_usage_ema over the model's trees (oldest first) into its feature_usage_ema,
// for the first n_features features: the step both loops run at the start of a round when
// diversity_penalty > 0 (nothing otherwise).
void refresh_feature_usage(OrvaneModel& model, std::size_t n_features);

}  // namespace orvane
