// The ordered CTR encoding of a model's categorical columns: the fit that chooses columns,
// pairs and triples by how much their target statistics improve on the prior, stores their
// full-data tables and returns out-of-fold training columns. (The columns of other matrices
// come from apply_ordered_ctr, derived_columns.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/training_rows.h"
#include "record/fit_plan.h"
#include "record/model.h"

namespace orvane {

// Empties the model's ordered CTR tables (its eleven fields): a model without the encoding.
void reset_ordered_ctr(OrvaneModel& model);

// Resets the model's eleven ordered CTR fields, then, when the model asks for the encoding,
// fits it on the raw training rows (row-major, n_rows x n_cols) and labels and returns the
// training columns in their fixed order: per single column value and log count, per pair and
// per triple value, log count and residual ("multiclass": per column and class value and log
// count). Reports nothing: a guard that fails gives no columns.
std::vector<std::vector<double>> fit_ordered_ctr(OrvaneModel& model, Task task,
                                                 const TrainingRows& rows);

// How many columns apply_ordered_ctr adds to a matrix of the training width for the model's
// stored tables.
uint64_t ordered_ctr_column_count(const OrvaneModel& model);

}  // namespace orvane
