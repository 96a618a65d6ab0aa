/*
 * Widens raw rows with a model's derived columns and fits the vertical prior that gives training
 * rows their starting margins. Derived columns are built one by one as vectors, then copied into a
 * single row-major matrix behind the raw values. The prior's table goes into the model, while the
 * margins go back to the caller.
 */
#include "model/derived_columns.h"

#include <algorithm>
#include <string>
#include <utility>

#include "features/interaction_columns.h"
#include "features/vertical_prior_fit.h"
#include "platform/status.h"

namespace orvane {

DerivedMatrix build_prediction_features(const OrvaneModel& m, std::span<const double> x,
                                        std::size_t n_rows, std::size_t n_cols) {
  ORVANE_CHECK(x.size() >= n_rows * n_cols, "derived columns: the matrix lacks rows");
  std::vector<std::vector<double>> derived;
  for (const auto& [a, b] : m.numeric_interaction_pairs) {
    derived.push_back(product_column(x, n_rows, n_cols, a, b));
  }
  for (const auto& [a, b] : m.categorical_interaction_pairs) {
    derived.push_back(hash_column(x, n_rows, n_cols, a, b));
  }
  // The array order fixes the column positions; a tree trained on one order would read wrong
  // columns under another.
  for (auto* builder : {apply_ordered_ctr, apply_fold_evidence, apply_fold_evidence_residuals}) {
    for (std::vector<double>& column : builder(m, x, n_rows, n_cols)) {
      derived.push_back(std::move(column));
    }
  }
  DerivedMatrix out;
  out.n_cols = n_cols + derived.size();
  // x may be longer than the matrix, so only the first n_rows * n_cols values are copied.
  if (derived.empty()) {
    out.values.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n_rows * n_cols));
    return out;
  }
  // Checked before the copy below, which indexes each column by row without further tests.
  for (const std::vector<double>& column : derived) {
    ORVANE_CHECK(column.size() >= n_rows, "derived columns: a column of " +
                                              std::to_string(column.size()) + " values for " +
                                              std::to_string(n_rows) + " rows");
  }
  out.values.assign(n_rows * out.n_cols, 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    double* row = out.values.data() + r * out.n_cols;
    std::copy_n(x.data() + r * n_cols, n_cols, row);
    // With 3 raw and 2 derived columns a row is 5 wide: row 1 starts at 5 and its derived values
    // land at 8 and 9.
    for (std::size_t k = 0; k < derived.size(); ++k) row[n_cols + k] = derived[k][r];
  }
  return out;
}

std::optional<std::vector<double>> fit_vertical_prior(
    OrvaneModel& m, Task task, std::span<const double> x, std::span<const double> y,
    uint64_t n_rows, uint64_t n_cols, const std::optional<std::vector<double>>& sample_weights) {
  const std::vector<uint8_t> cat_flags(m.cat_features.begin(), m.cat_features.end());
  VerticalPriorSettings settings;
  settings.enabled = m.vertical_init;
  // Tasks other than regression and binary map to kNone.
  settings.task = task == Task::kRegression ? PriorTask::kRegression
                  : task == Task::kBinary   ? PriorTask::kBinary
                                            : PriorTask::kNone;
  settings.cycles = m.vertical_init_cycles;
  settings.base_score = m.base_score;
  settings.class_weights = m.class_weights;
  settings.cat_flags = cat_flags;
  std::optional<FittedVerticalPrior> fitted = fit_vertical_prior_table(
      settings, x, y, n_rows, n_cols,
      sample_weights ? std::span<const double>(*sample_weights) : std::span<const double>());
  if (!fitted) {
    // Overwrites any prior from an earlier fit, so the model can't keep a table that doesn't match
    // its data.
    m.vertical_prior = VerticalPrior{};
    return std::nullopt;
  }
  m.vertical_prior = std::move(fitted->prior);
  return std::move(fitted->margins);
}

}  // namespace orvane
