// Validation loss of a set of rows from their labels and raw scores. Lower is better for every
// metric, so the AUC-based metric is reported as 1 - AUC.
#pragma once

#include <cstddef>
#include <span>

#include "record/fit_plan.h"

namespace orvane {

struct OrvaneModel;

// The model options eval_loss reads.
struct EvalLossSettings {
  // kPoisson gives the mean Poisson deviance; kBinary and kRank the log-loss or 1 - AUC; any
  // other task the mean squared error.
  Task task = Task::kRegression;
  // For kBinary and kRank only: kAuc selects 1 - AUC, kLoss the log-loss.
  EvalMetric metric = EvalMetric::kLoss;
};

// The loss over rows 0 .. n - 1; y and s must hold at least n values (a shorter one is a caller
// fault, InternalFault). With n = 0 every metric is 0 / 0 = NaN.
double eval_loss(const EvalLossSettings& settings, std::span<const double> y,
                 std::span<const double> s, std::size_t n);

// The individual metrics over all rows of y (s at least as long).
double mean_squared_error(std::span<const double> y, std::span<const double> s);
double mean_poisson_deviance(std::span<const double> y, std::span<const double> s);
double mean_log_loss(std::span<const double> y, std::span<const double> s);
// 1 - AUC with tied scores (within 1e-12 of a tie group's first score) sharing their average
// rank; the log-loss when every row is of one class. A row is positive when y > 0.5.
double one_minus_auc(std::span<const double> y, std::span<const double> s);

// Read from the model's options (the record may point into the model: it must outlive it).
EvalLossSettings eval_loss_settings(const OrvaneModel& m);

}  // namespace orvane
