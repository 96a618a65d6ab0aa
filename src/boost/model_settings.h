// The settings records of the boosting building blocks and of the growers, each filled from the
// model's options in one place.
#pragma once

#include <cstdint>
#include <span>

#include "boost/eval_loss.h"
#include "boost/feature_sampling.h"
#include "boost/objectives.h"
#include "boost/row_sampling.h"
#include "grow/grow_params.h"
#include "grow/leaf_refit.h"
#include "record/model.h"

namespace orvane {

// The records point into the model (strings, lists): the model must outlive them.
ObjectiveSettings objective_settings(const OrvaneModel& m);
EvalLossSettings eval_loss_settings(const OrvaneModel& m);
FeatureSamplingSettings feature_sampling_settings(const OrvaneModel& m);
TreesPerRoundSettings trees_per_round_settings(const OrvaneModel& m);
// The robust leaf options with the given blend count (the honest blend, or 0).
RobustLeafSettings robust_leaf_settings(const OrvaneModel& m, double tau);

// The grower settings every depth-wise tree of a fit shares, from the options: the per-tree
// fields (lambda, depth, mask, seed, forced root, held-out rows) are filled by the loop.
// `monotone` must outlive the returned record.
GrowParams depthwise_grow_params(const OrvaneModel& model, std::span<const int8_t> monotone,
                                 uint64_t leaf_budget);

}  // namespace orvane
