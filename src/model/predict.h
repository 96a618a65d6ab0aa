// The margins of raw rows under a trained model: the engine behind `predict`.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "platform/status.h"
#include "record/model.h"

namespace orvane {

// One value per row (K per row, row by row, for "multiclass"): the row's start (its init
// score, the vertical prior's margin, or the base score) plus every tree's output times its
// weight and the step, then the categorical offsets of "binary" models and exp for "poisson".
// x is row-major (n_rows x n_cols). Rows run in parallel on the current pool; the model must
// be trained and init_score, when given, already checked for its length.
Result<std::vector<double>> predict_margins(const OrvaneModel& model, std::span<const double> x,
                                            std::size_t n_rows, std::size_t n_cols,
                                            const std::optional<std::vector<double>>& init_score);

// Whether the model has derived columns that prediction must re-create.
bool has_derived_columns(const OrvaneModel& model);

}  // namespace orvane
