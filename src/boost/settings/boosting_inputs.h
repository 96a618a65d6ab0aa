// What a fit hands the boosting loop: the binned training matrix, its labels and raw rows, the
// starting scores and weights, the evaluation set, the round count and the stop request.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "boost/settings/eval_set.h"
#include "tree/binned_data.h"

namespace orvane {

struct PassCheckpoint;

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
  // Where the model as the rounds left it (truncated to its best round) is kept before the
  // passes after the rounds rework it; absent: not kept.
  PassCheckpoint* before_passes = nullptr;
};

}  // namespace orvane
