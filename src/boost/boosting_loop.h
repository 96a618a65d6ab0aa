// The boosting loop of the single-output tasks ("regression", "binary", "poisson", "rank").
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "boost/boosting_state.h"
#include "boost/eval_set.h"
#include "platform/status.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

struct BoostingInputs {
  BinnedData* binned = nullptr;    // the training matrix; the loop may append a column
  std::span<const double> labels;  // one per training row
  // The raw training rows (row-major, raw_width values a row; raw_width is also the row width
  // of the evaluation set's raw rows), for the steps that read raw values. May be empty when
  // the caller has none or, by training_reads_raw_rows, no step of this fit reads them.
  std::span<const double> raw_x;
  uint64_t raw_width = 0;
  std::span<const double> init_scores;       // empty: every row starts from base_score
  std::span<const double> sample_weights;    // empty: all rows weigh 1
  const BinnedEvalSet* eval = nullptr;       // absent: no validation
  std::span<const double> eval_init_scores;  // empty: none given
  uint64_t n_rounds = 0;
  // Set by another thread to end the training at the next round boundary, or between two
  // passes or trees of a long loop within or after the rounds (the loop then returns an
  // interrupted status); absent: the loop runs to its end.
  const std::atomic<bool>* stop_requested = nullptr;
  // The sparse-blocks switch, handed to every grower (GrowParams::sparse_blocks).
  bool sparse_blocks = false;
};

// Trains the ensemble into `model` (trees, tree weights, validation history, best round). It
// fails before anything changes when the grower set lacks a grower the fit needs ("not
// available"), or, when a stop was requested, with an
// interrupted status at the round boundary or pass that saw it (the model then holds a
// partial ensemble, which the caller must discard).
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

// The facts of a fit of n_rounds rounds on this matrix, with or without an evaluation set.
LoopFacts loop_facts(const OrvaneModel& model, const BinnedData& binned, uint64_t n_rounds,
                     bool has_eval);

}  // namespace orvane
