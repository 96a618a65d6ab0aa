// The passes the single-output loop runs once its rounds are over: extra leaf splits,
// refinement, the leaf-linear check, the soft-prediction bandwidth and the categorical offsets.
#pragma once

#include "boost/loop/boosting_inputs.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// Runs the end-of-training passes, in that order, on the trained model.
void run_end_of_training_passes(OrvaneModel& model, const BoostingInputs& in,
                                const BinnedData& binned);

// Whether the end-of-training soft-prediction bandwidth search runs: a bandwidth is given (a
// negative one asks for the search) for "regression" or "binary".
bool soft_bandwidth_search_on(const OrvaneModel& model);

// Whether the end-of-training categorical offset maps are fitted: "binary" with a positive
// smoothing, at least one pass and a categorical feature flag.
bool categorical_offsets_on(const OrvaneModel& model);

}  // namespace orvane
