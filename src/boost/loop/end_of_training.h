// The passes the single-output loop runs once its rounds are over: extra leaf splits,
// refinement, the leaf-linear check, the soft-prediction bandwidth and the categorical offsets.
#pragma once

#include "boost/end_passes/end_pass_settings.h"
#include "boost/settings/boosting_inputs.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// Runs the end-of-training passes, in that order, on the trained model, with the settings the
// fit's set-up read.
void run_end_of_training_passes(OrvaneModel& model, const BoostingInputs& in,
                                const BinnedData& binned, const EndPassSettings& settings);

}  // namespace orvane
