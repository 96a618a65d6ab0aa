// The fit driver's categorical encoding steps between the interaction columns and the
// evaluation set: the ordered CTR and cat fold evidence columns, the demotion of raw
// categorical columns that the evidence now carries, and the residual evidence columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/training_rows.h"
#include "record/fit_plan.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// Whether the encoding steps read the raw training rows for this model's options.
bool encoding_steps_read_rows(const OrvaneModel& model);

// Runs the steps on the working matrix: each step's columns are appended as numeric features
// with `num_bins` bins, in the order prediction rebuilds them. `rows` are the raw training rows
// and their labels.
void add_encoding_columns(OrvaneModel& model, Task task, BinnedData& binned,
                          const TrainingRows& rows, uint64_t num_bins);

// Neutralises the raw categorical columns with more levels than cfe_demote_min_card, and those
// binned only through hashed lookup bins, once the cat fold evidence has chosen tuples: their
// non-missing bins become 0 and their edge list [0.0]. Returns how many were demoted.
std::size_t demote_raw_categorical_columns(const OrvaneModel& model, BinnedData& binned,
                                           std::size_t n_cols);

// Refits the residual evidence: the residuals of an out-of-fold small boosting run, encoded per
// cat fold evidence tuple out of fold, with their tables stored in the model. Returns the
// columns (one per tuple, then the aggregate), none when the step does not run.
std::vector<std::vector<double>> fit_fold_evidence_residuals(OrvaneModel& model, Task task,
                                                             const BinnedData& binned,
                                                             const TrainingRows& rows);

}  // namespace orvane
