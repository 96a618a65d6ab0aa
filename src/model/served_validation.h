// The evaluation loss of the model a fit serves, once the passes after its rounds have reworked
// it: the passes are kept only when they do not raise it, and it is recorded as the served
// round's validation loss.
#pragma once

#include <cstdint>
#include <span>

#include "boost/settings/eval_set.h"
#include "boost/validation/pass_checkpoint.h"
#include "record/fit_plan.h"
#include "record/model.h"

namespace orvane {

// Whether passes after the rounds may rework the model a fit of `task` serves: the extra leaf
// splits and the refinement, and for the single-output tasks the soft-prediction bandwidth,
// the categorical offsets and the corrective block refit.
bool passes_rework_served_model(const OrvaneModel& model, Task task);

// After such a fit with an evaluation set (its raw rows at raw_width values a row, its initial
// scores or none), the model trained and `before` the model as its rounds left it: the
// evaluation loss of the model as served (the predict path: starts, derived columns, tree
// weights, soft walks, offsets) against that of `before`. The reworked model stays unless its
// loss is higher (or NaN where the other's is not); then `before` is put back. The loss of the
// model kept replaces the history entry of the round it is served as (served_round_entry), so
// that entry, and with early stopping the best recorded loss, is the served model's (a NaN loss
// leaves the entry as it was). Nothing changes when the set has no raw rows or the loss cannot be
// computed.
void settle_served_validation(OrvaneModel& model, const BinnedEvalSet& eval,
                              std::span<const double> eval_init_scores, uint64_t raw_width,
                              PassCheckpoint& before);

}  // namespace orvane
