// Fitting the vertical-init prior: per raw column, quantile bins whose additive effects are
// fitted by backfitting, for the starting margins of "regression" and "binary" models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "features/vertical_prior.h"

namespace orvane {

// The task a prior is fitted for: only "regression" and "binary" models have one.
enum class PriorTask { kNone, kRegression, kBinary };

// What the fit of a prior reads of the model.
struct VerticalPriorSettings {
  bool enabled = false;
  PriorTask task = PriorTask::kNone;
  // Backfitting cycles, used clamped to [1, 8].
  uint64_t cycles = 2;
  // "binary": the base margin.
  double base_score = 0.0;
  // "binary": with two entries or more, the weights of label-0 and label-1 rows.
  std::span<const double> class_weights;
  // Per column, 1 = categorical (no bins); ignored unless it has one entry per column.
  std::span<const uint8_t> cat_flags;
};

// Fits the additive prior of the raw columns of a row-major matrix (n_rows x n_cols) and
// returns it with the training rows' starting margins, or nothing: when it is off, the task
// has none, the inputs do not fit together, or no effect survives the fit. Per column the
// finite values are cut into at most min(max(round(sqrt(m)), 4), B) quantile bins (m finite
// values, B = round(sqrt(n_rows)) clamped to [4, 64]) plus one bin for non-finite values;
// categorical, constant and nearly empty columns get none. The bins' effects are fitted by
// cycles of backfitting, shrunk toward zero, centred, and kept per column only when they beat
// the column's absence by a complexity-penalised test. Sample weights that are missing,
// non-finite or not positive count as 1.0.
struct FittedVerticalPrior {
  VerticalPrior prior;
  std::vector<double> margins;
};
std::optional<FittedVerticalPrior> fit_vertical_prior_table(const VerticalPriorSettings& settings,
                                                            std::span<const double> x,
                                                            std::span<const double> y,
                                                            uint64_t n_rows, uint64_t n_cols,
                                                            std::span<const double> sample_weights);

// The bin code of a value under a column's edges, as the prior's margin reads it: the number of
// edges strictly below a finite value (not capped at the last bin), edges.size() + 1 for NaN
// and infinities.
std::size_t vertical_prior_code(std::span<const double> edges, double x);

// The edges of one column's sorted finite values (at least two distinct ones) cut into b bins:
// the values at positions round((m - 1) x q / b), halves away from zero, for q = 1 .. b - 1,
// repeats dropped.
std::vector<double> vertical_prior_edges(std::span<const double> sorted, uint64_t b);

// The bin count the prior allows a column of m finite values when the fit's budget is B.
uint64_t vertical_prior_bins(uint64_t m, uint64_t budget);

// The fit's bin budget for n_rows rows: round(sqrt(n_rows)) clamped to [4, 64].
uint64_t vertical_prior_budget(uint64_t n_rows);

}  // namespace orvane
