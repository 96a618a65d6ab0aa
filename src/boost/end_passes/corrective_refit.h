// The corrective block refit: after a "regression" or "binary" fit, the trees are cut in
// training order into contiguous blocks and one multiplier per block is fitted to the training
// rows (ridge least squares of the residual, or a ridge-penalised logistic fit), optionally
// audited on hashed row folds and checked on the evaluation set. Accepted multipliers become the
// per-tree weights; a refit that is not accepted changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/settings/served_ensemble.h"
#include "record/fit_plan.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// The first tree of each of `blocks` (at least 1) contiguous blocks of n_trees trees.
std::vector<uint64_t> corrective_block_starts(uint64_t n_trees, uint64_t blocks);

// The audit's fold count for a fraction: round(1 / fraction) within [2, 10].
uint64_t corrective_audit_folds(double fraction);

// Per-row, per-block sums of the scaled tree outputs of a set of rows.
struct BlockContributions {
  std::vector<double> p;         // n x blocks, row-major
  std::vector<double> base;      // the starting score of each row
  std::vector<double> labels;    // one per row
  std::vector<double> residual;  // labels - base (training rows)
  std::size_t n = 0;
  std::size_t blocks = 0;
};

// A row selection of the training table: every row (bucket -1), the rows outside bucket j
// (outside true) or the rows of bucket j.
struct RowSelection {
  const std::vector<uint64_t>* buckets = nullptr;
  uint64_t bucket = 0;
  bool outside = false;
  bool selects(std::size_t i) const {
    if (buckets == nullptr) return true;
    return ((*buckets)[i] == bucket) != outside;
  }
};

// The block multipliers fitted on the selected rows, with the ridge corrective_lambda pulling
// them toward 1; none when the fit has too few rows or is not finite.
std::optional<std::vector<double>> fit_block_weights_ridge(double corrective_lambda,
                                                           const BlockContributions& table,
                                                           const RowSelection& rows);
std::optional<std::vector<double>> fit_block_weights_logistic(double corrective_lambda,
                                                              const BlockContributions& table,
                                                              const RowSelection& rows);
std::optional<double> blended_logloss(const BlockContributions& table, const RowSelection& rows,
                                      std::span<const double> w);
std::optional<double> blended_squared_error(const BlockContributions& table,
                                            std::span<const double> w);

// The evaluation rows of a fit, when it had an evaluation set, with the margins the model
// serves them before its trees: their initial scores, or the vertical prior's margins (one per
// row, or empty: every row starts from base_score).
struct CorrectiveEvalRows {
  std::span<const double> x;  // row-major, n_cols values a row
  std::span<const double> labels;
  std::size_t n_eval = 0;
  std::span<const double> starting_margins;
};

// The raw rows a refit reads: x row-major with n_cols values a row, a label per row and the
// starting margins (one per row, or empty: every row starts from base_score).
struct CorrectiveRows {
  std::span<const double> x;
  uint64_t n_rows = 0;
  uint64_t n_cols = 0;
  std::span<const double> y;
  std::span<const double> starting_margins;
};

// What the model serves besides its trees' hard outputs, which the refit's margins must hold
// too: a soft walk of every tree at the model's bandwidth (above 0), and for "binary" the
// categorical offsets, added after the trees.
struct CorrectiveServing {
  double soft_bandwidth = 0.0;
  std::span<const CtrMap> cat_offset_maps;
};

// What the refit reads of the options.
struct CorrectiveSettings {
  bool enabled = false;  // corrective_block_refit
  Task task = Task::kRegression;
  uint64_t blocks = 0;     // corrective_blocks
  uint64_t min_trees = 0;  // corrective_min_trees
  // A DART fit's trees carry weights of their own, which the multipliers would replace.
  double dart_rate = 0.0;
  double lambda = 0.0;           // corrective_lambda
  double blend = 0.0;            // corrective_blend
  double min_rel_improve = 0.0;  // corrective_min_rel_improve
  double audit_fraction = 0.0;   // corrective_audit_fraction
  uint64_t seed = 0;
  // The trees' own leaf ridge (lambda_reg): a training row's leave-one-out leaf values are
  // formed with it.
  double leaf_lambda = 0.0;
  CorrectiveServing serving;
};

CorrectiveSettings corrective_settings(const OrvaneModel& m);

// Runs the refit on the raw training rows and returns the accepted per-tree weights (nothing when
// the refit does not run or is not accepted). Derived columns are not rebuilt: a matrix whose
// feature count differs from n_cols is not refitted.
//
// Every tree's leaves were fitted to the training rows' own labels, so their outputs there
// agree with the labels more than they do on rows the trees never saw, and multipliers fitted
// to them scale up the blocks that fitted noise (a binary fit of 300 rounds on 1,500 rows took
// multipliers of 1.5 to 2.6 and lost 12 to 16 % in held-out log-loss). The multipliers are
// therefore fitted (and audited) on each training row's honest outputs: in a leaf of hessian
// sum H and value v, a row of gradient g and hessian h (at its margin as the tree was grown)
// takes v + 3 (g + v h) / (H - h + leaf_lambda), three times the leaf's leave-one-out change
// (the split search's share of the row's noise besides the value's). They are
// kept only when they do not raise that honest loss nor the served training loss, and, with an
// evaluation set, when they lower its loss by their count's penalty, its rows scored as served.
std::optional<std::vector<double>> refit_corrective_blocks(const CorrectiveSettings& settings,
                                                           const ServedEnsemble& trained,
                                                           const BinnedData& binned,
                                                           const CorrectiveRows& train_rows,
                                                           const CorrectiveEvalRows* eval);

}  // namespace orvane
