// The boosting loop of the single-output tasks ("regression", "binary", "poisson", "rank").
#pragma once

#include <cstdint>
#include <span>

#include "boost/eval_set.h"
#include "model/model.h"
#include "platform/status.h"
#include "tree/binned_data.h"

namespace orvane {

struct BoostingInputs {
  BinnedData* binned = nullptr;              // the training matrix; the loop may append a column
  std::span<const double> labels;            // one per training row
  std::span<const double> init_scores;       // empty: every row starts from base_score
  std::span<const double> sample_weights;    // empty: all rows weigh 1
  const BinnedEvalSet* eval = nullptr;       // absent: no validation
  std::span<const double> eval_init_scores;  // empty: none given
  uint64_t n_rounds = 0;
};

// Trains the ensemble into `model` (trees, tree weights, validation history, best round). The
// only failure is an option whose machinery is not available; it is reported before any tree
// is grown.
Status train_boosting_rounds(OrvaneModel& model, const BoostingInputs& inputs);

}  // namespace orvane
