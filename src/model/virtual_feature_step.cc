#include "model/virtual_feature_step.h"

#include <optional>
#include <utility>
#include <vector>

#include "features/ltso_registration.h"
#include "platform/format.h"
#include "platform/status.h"
#include "tree/binned_data.h"
#include "tree/virtual_feature.h"
#include "tree/virtual_feature_codes.h"

namespace orvane {

void add_ltso_virtual_features(OrvaneModel& m, BinnedData& binned, const TrainingRows& rows,
                               BinnedEvalSet* eval, const LtsoEnvironment& env) {
  const std::span<const double> x = rows.x, y = rows.y;
  const std::size_t n_rows = rows.n_rows, n_features = rows.n_cols;
  if (!m.jit_ltso_enabled || n_features < 2) return;
  std::vector<std::size_t> numeric, categorical;
  for (std::size_t f = 0; f < n_features; ++f) {
    (flagged_categorical(m.cat_features, f) ? categorical : numeric).push_back(f);
  }
  if (numeric.empty()) return;
  double sum = 0.0;
  for (double v : y) sum += v;
  const double centre = sum / static_cast<double>(y.size());
  std::optional<std::vector<double>> target = ltso_residual_target(m.task, y, centre);
  if (!target) return;
  std::optional<std::vector<std::vector<double>>> columns =
      columns_from_rows(n_features, x, n_rows);
  ORVANE_CHECK(columns.has_value(), "virtual features: the raw training rows are not at hand");

  LtsoConfig config;
  config.max_accept = ltso_max_accept(env, !categorical.empty());

  // Evaluation data: the user's evaluation rows, else a holdout of the training rows.
  std::optional<std::vector<std::vector<double>>> eval_columns;
  std::optional<std::vector<double>> eval_target;
  std::optional<LtsoHoldout> holdout;
  if (eval != nullptr) {
    eval_columns = columns_from_rows(n_features, eval->eval_raw_rows, eval->n_eval);
    if (eval_columns) eval_target = ltso_residual_target(m.task, eval->eval_labels, centre);
  }
  if (!eval_columns) holdout = ltso_holdout(m.seed, n_rows);
  const LtsoSwitches switches = ltso_switches(env);
  std::vector<AcceptedVirtualFeature> accepted;
  if (holdout) {
    const std::vector<std::vector<double>> train_columns =
        gather_rows_of_columns(*columns, holdout->train_rows);
    const std::vector<double> train_target = gather_by_indices(*target, holdout->train_rows);
    eval_columns = gather_rows_of_columns(*columns, holdout->holdout_rows);
    eval_target = gather_by_indices(*target, holdout->holdout_rows);
    accepted = ltso_search(
        {train_columns, numeric, categorical, train_target, &*eval_columns, &*eval_target}, config,
        switches);
  } else {
    accepted =
        ltso_search({*columns, numeric, categorical, *target,
                     eval_target ? &*eval_columns : nullptr, eval_target ? &*eval_target : nullptr},
                    config, switches);
  }
  if (accepted.empty()) return;

  for (AcceptedVirtualFeature& feature : accepted) {
    // The column is recomputed from the definition over every training row: after a holdout
    // the search saw only the rows it kept, and a clipped column holds 0.0 where the feature
    // is missing, whereas evaluation and prediction rows send a missing value along the
    // missing direction. The unclipped column bins those rows as missing too; on finite values
    // clipping changes no split (it only pulls the 0.1 % tails in to the outermost values
    // that the edges lie within).
    feature.column = eval_virtual_feature_columns(feature.def, *columns);
    append_virtual_feature(binned, feature.column, feature.def);
  }
  if (m.cat_features.size() < binned.n_features) m.cat_features.resize(binned.n_features, false);
  if (eval != nullptr) {
    bin_virtual_features_rows(binned, eval->eval_bins,
                              eval->eval_lookup_bins.empty() ? nullptr : &eval->eval_lookup_bins,
                              eval->eval_raw_rows, eval->n_eval, n_features);
  }
  if (switches.debug) {
    write_ltso_line(
        format_message("[LTSO] registered {} virtual features (raw {} -> n_features {})\n",
                       accepted.size(), n_features, binned.n_features));
  }
}

}  // namespace orvane
