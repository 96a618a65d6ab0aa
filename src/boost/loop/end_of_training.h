// The passes the single-output loop runs once its rounds are over: extra leaf splits,
// refinement, the leaf-linear check, the soft-prediction bandwidth and the categorical offsets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/end_passes/end_pass_settings.h"
#include "boost/settings/boosting_inputs.h"
#include "boost/settings/eval_set.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// Runs the end-of-training passes, in that order, on the trained model, with the settings the
// fit's set-up read.
void run_end_of_training_passes(OrvaneModel& model, const BoostingInputs& in,
                                const BinnedData& binned, const EndPassSettings& settings);

// The evaluation rows' served starts, as the rounds scored them: the caller's initial scores,
// else the vertical prior's margins of the raw rows (raw_width values a row), else none
// (base_score). The checks on the evaluation set judge the model as it is served.
std::vector<double> served_eval_starts(const OrvaneModel& m, const BinnedEvalSet* eval,
                                       std::span<const double> eval_init_scores,
                                       uint64_t raw_width);

}  // namespace orvane
