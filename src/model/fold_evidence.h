// The cat fold evidence encoding: target evidence of categorical columns and of their tuples.
// The fit chooses the tuples and stores full-data tables; apply_fold_evidence
// (derived_columns.h) builds the same columns for any matrix from them. The training columns
// hold what those tables serve for every key of at least 8 training rows, and no evidence for
// rarer keys (fold_evidence.cc says why).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/training_rows.h"
#include "record/fit_plan.h"
#include "record/model.h"

namespace orvane {

// Empties the model's cat fold evidence tuples, tables and prior (not the residual evidence).
void reset_fold_evidence(OrvaneModel& model);

// Resets the model's cat fold evidence state, then, when the model asks for the encoding and
// the data allow it, chooses tuples of categorical raw columns by how well their row tuple keys
// explain the labels, stores their tables and returns the training columns.
// Reports nothing: a guard that fails gives no columns.
std::vector<std::vector<double>> fit_fold_evidence(OrvaneModel& model, Task task,
                                                   const TrainingRows& rows);

// Fold number per row (0 .. F - 1) for n_rows >= 1 rows, for the residual evidence: F = the
// requested count within [2, n_rows / 8] and at most 16 (at least 2 always); the rows are shuffled
// by the generator keyed from `seed` and dealt out in turn, so every fold holds n_rows / F rows and
// the first n_rows mod F folds one more.
std::vector<uint8_t> evidence_folds(std::size_t n_rows, uint64_t requested, uint64_t seed);
uint64_t evidence_fold_count(std::size_t n_rows, uint64_t requested);

// The smoothing strength of the encoding: cfe_smooth, at least 1e-6 (NaN gives 1e-6).
double evidence_smoothing(double cfe_smooth);

// How many columns the encoding and the residual evidence add to a matrix of the training
// width for the model's stored state.
uint64_t fold_evidence_column_count(const OrvaneModel& model);

}  // namespace orvane
