// The derived columns of a model's input rows and the vertical prior, as the fit and every
// prediction use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "record/fit_plan.h"
#include "record/model.h"

namespace orvane {

// A row-major matrix: n_rows rows of n_cols values.
struct DerivedMatrix {
  std::vector<double> values;
  std::size_t n_cols = 0;
};

// The columns the encodings of the model add to raw rows (row-major, n_rows x n_cols), one
// vector of n_rows values each: the ordered CTR columns, the cat fold evidence columns and the
// residual evidence columns. A model without the encoding's tables gets none.
std::vector<std::vector<double>> apply_ordered_ctr(const OrvaneModel& model,
                                                   std::span<const double> x, std::size_t n_rows,
                                                   std::size_t n_cols);
std::vector<std::vector<double>> apply_fold_evidence(const OrvaneModel& model,
                                                     std::span<const double> x, std::size_t n_rows,
                                                     std::size_t n_cols);
std::vector<std::vector<double>> apply_fold_evidence_residuals(const OrvaneModel& model,
                                                               std::span<const double> x,
                                                               std::size_t n_rows,
                                                               std::size_t n_cols);

// The model's input rows for raw rows (row-major, n_rows x n_cols): each raw row followed by the
// derived columns in their fixed order (numeric pair products, categorical pair hashes, then
// the columns of apply_ordered_ctr, apply_fold_evidence and apply_fold_evidence_residuals); a
// plain copy when the model derives nothing. The pair indices must lie below n_cols.
DerivedMatrix build_prediction_features(const OrvaneModel& model, std::span<const double> x,
                                        std::size_t n_rows, std::size_t n_cols);

// Fits the model's vertical prior on the raw training rows (row-major, n_rows x n_cols) and
// returns the rows' starting margins; stores the empty prior and returns nothing when the
// options, the task or the data give none.
std::optional<std::vector<double>> fit_vertical_prior(
    OrvaneModel& model, Task task, std::span<const double> x, std::span<const double> y,
    uint64_t n_rows, uint64_t n_cols, const std::optional<std::vector<double>>& sample_weights);

}  // namespace orvane
