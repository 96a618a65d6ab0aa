/*
 * Guards that turn a model record, and the arrays or dataset given with it, into ok or the first
 * error found. For a prediction with initial scores, the length rule supplies the `expected` value
 * that the length check compares, and the value check then scans the entries. For cached bins, one
 * check looks at the model's options alone and the other compares them with the dataset's.
 */
#include "model/entry_checks.h"

#include <cmath>
#include <string>

#include "platform/format.h"
#include "platform/numeric.h"
#include "record/fit_plan.h"

namespace orvane {

Status require_trained(const OrvaneModel& model) {
  if (!is_trained(model)) return Status::runtime_error("Model not trained yet. Call fit() first.");
  return Status::ok();
}

// A trained model whose tree list is empty passes require_trained but is refused here.
Status require_saveable(const OrvaneModel& model) {
  if (!is_trained(model) || model.trees.empty()) {
    return Status::runtime_error("Model not trained yet. Call fit() before save_model().");
  }
  return Status::ok();
}

uint64_t prediction_init_score_length(const OrvaneModel& model, uint64_t n_rows) {
  if (task_of(model.task) != Task::kMulticlass) return n_rows;
  // With 5 rows, 3 classes expect 15 scores and an `n_classes` of 0 expects 5. Saturation keeps a
  // huge product from wrapping to a small length that a short array could match.
  return saturating_mul(n_rows, model.n_classes > 0 ? model.n_classes : 1);
}

Status check_prediction_init_score_length(std::string_view method, uint64_t given,
                                          uint64_t expected) {
  if (given == expected) return Status::ok();
  return Status::value_error(format_message(
      "{}: init_score length ({}) must equal expected length ({})", method, given, expected));
}

// An empty span passes; otherwise the scan stops at the first bad entry.
Status check_prediction_init_score_values(std::string_view method, std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) continue;
    return Status::value_error(
        format_message("{}: init_score holds a non-finite value at row {}", method, i));
  }
  return Status::ok();
}

Status check_fit_binned_options(const OrvaneModel& model) {
  // These options are tested first, so a model that also has supervised_bins on gets this message.
  if (model.auto_interactions || model.auto_cat_interactions || model.ordered_ctr ||
      model.jit_ltso_enabled) {
    return Status::value_error(
        "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, "
        "ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs");
  }
  // Supervised bins are cut finer from the raw columns and merged on the labels, and the fold
  // evidence builds columns from the raw levels: the dataset's bins hold neither, so the model
  // would differ from the one fit gives on the same arrays.
  if (model.supervised_bins || model.cat_fold_evidence) {
    return Status::value_error(
        "fit_binned cannot reuse cached bins when supervised_bins or cat_fold_evidence are "
        "active; use normal fit() for those configs");
  }
  return Status::ok();
}

Status check_fit_binned_dataset(const OrvaneModel& model, const OrvaneDataset& dataset) {
  // The settings are compared as stored: at 100 rows effective_bin_count cuts both 64 and 128 to
  // 32, yet that pair is still refused.
  if (model.num_bins != dataset.num_bins) {
    return Status::value_error(
        format_message("model num_bins ({}) must match OrvaneDataset num_bins ({})", model.num_bins,
                       dataset.num_bins));
  }
  if (model.max_cat_bins != dataset.max_cat_bins) {
    return Status::value_error(
        format_message("model max_cat_bins ({}) must match OrvaneDataset max_cat_bins ({})",
                       model.max_cat_bins, dataset.max_cat_bins));
  }
  // An empty list accepts any dataset.
  if (!model.cat_features.empty() && model.cat_features != dataset.cat_features) {
    // Length and order count too. After an empty list passes, fit_binned_model adopts the
    // dataset's flags.
    return Status::value_error("model cat_features must match OrvaneDataset cat_features");
  }
  return Status::ok();
}

}  // namespace orvane
