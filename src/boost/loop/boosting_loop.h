// The boosting loop of the single-output tasks ("regression", "binary", "poisson", "rank").
#pragma once

#include <cstdint>
#include <string_view>

#include "boost/rounds/boosting_state.h"
#include "boost/settings/boosting_inputs.h"
#include "platform/status.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// Trains the ensemble into `model` (trees, tree weights, validation history, best round). It
// fails only when a stop was requested, with an interrupted status at the round boundary or pass
// that saw it (the model then holds a partial ensemble, which the caller must discard). The
// validation history holds the rounds' losses, before the passes after the rounds; with
// inputs.before_passes the model as the rounds left it is kept there for the caller, which
// judges the passes on the evaluation rows once the model can predict.
Status train_boosting_rounds(OrvaneModel& model, const BoostingInputs& inputs);

// Whether a step of the loop reads the raw training rows (BoostingInputs::raw_x): the
// end-of-training passes that walk raw values. A caller that keeps the raw rows only for the
// loop may free them once binned when this says no: on large data they are the largest buffer
// of a fit. A step built later that reads raw_x must be added here.
bool training_reads_raw_rows(const OrvaneModel& model);

// Whether the loop gives the training scores a column of their own (self-score splits) on this
// matrix: the option is on and nothing else in the fit rules it out (a "multiclass" fit or a
// matrix with virtual features, which must stay its last columns, get none). The column is appended
// numeric and last, so the answer on the trained matrix is the one the loop got at set-up.
bool self_score_column_in_use(const OrvaneModel& model, const BinnedData& binned);

// The same from whether any column of the matrix is categorical.
bool self_score_column_wanted(const OrvaneModel& model, bool any_categorical);

// Empty when the column is in use (wanted); otherwise the name of the first field that rules
// it out ("self_score_splits" when the option is off), for messages about a model whose trees
// decide on a column its settings no longer give it.
std::string_view self_score_column_blocker(const OrvaneModel& model, const BinnedData& binned);
std::string_view self_score_column_blocker(const OrvaneModel& model, bool any_categorical);

// The facts of a fit of n_rounds rounds on this matrix, with or without an evaluation set.
LoopFacts loop_facts(const OrvaneModel& model, const BinnedData& binned, uint64_t n_rounds,
                     bool has_eval);

}  // namespace orvane
