// The settings records of the boosting building blocks, filled from the model's options.
#pragma once

#include "boost/eval_loss.h"
#include "boost/feature_sampling.h"
#include "boost/objectives.h"
#include "boost/row_sampling.h"
#include "record/model.h"

namespace orvane {

// The records point into the model (strings, lists): the model must outlive them.
ObjectiveSettings objective_settings(const OrvaneModel& m);
EvalLossSettings eval_loss_settings(const OrvaneModel& m);
FeatureSamplingSettings feature_sampling_settings(const OrvaneModel& m);
TreesPerRoundSettings trees_per_round_settings(const OrvaneModel& m);

}  // namespace orvane
