// Checks that the Python entry points of a model make before their bodies run. They only read
// the record and return the error the caller must see.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "model/dataset.h"
#include "platform/status.h"
#include "record/model.h"

namespace orvane {

// Prediction, inspection of trained state: "Model not trained yet. Call fit() first."
Status require_trained(const OrvaneModel& model);

// save_model also needs at least one tree.
Status require_saveable(const OrvaneModel& model);

// The init_score length a prediction expects for n_rows rows: n_rows, or n_rows x
// max(n_classes, 1) for "multiclass", saturating at the largest unsigned 64-bit value.
uint64_t prediction_init_score_length(const OrvaneModel& model, uint64_t n_rows);

// "{method}: init_score length ({}) must equal expected length ({})" unless given == expected.
// "{method}: init_score holds a non-finite value at row {}" for the first NaN or infinite
// entry: fit refuses such a start, and a prediction would serve it as NaN or infinity.
Status check_prediction_init_score_values(std::string_view method, std::span<const double> values);

Status check_prediction_init_score_length(std::string_view method, uint64_t given,
                                          uint64_t expected);

// fit_binned cannot rebuild derived columns or re-bin from cached bins, and the dataset must
// have been binned with the model's binning options.
Status check_fit_binned_options(const OrvaneModel& model);
Status check_fit_binned_dataset(const OrvaneModel& model, const OrvaneDataset& dataset);

}  // namespace orvane
