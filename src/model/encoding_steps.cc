/*
 * Adds the encoding columns to a binned training matrix and stores in the model the tables behind
 * them. Ordered CTR and fold evidence columns come first, then raw categorical columns with many
 * levels may be collapsed, and last come the residual evidence columns. For these, small boosting
 * runs score each fold from the other folds' rows, and what the scores leave unexplained is
 * averaged per group of equal tuple keys. The steps share and change `binned`, so their order
 * affects the result.
 */
#include "model/encoding_steps.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "features/row_tuple_keys.h"
#include "grow/growers/depthwise_grower.h"
#include "model/fold_evidence.h"
#include "model/ordered_ctr.h"
#include "platform/environment.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/stop_request.h"
#include "tree/batch_predict.h"
#include "tree/decision_tree.h"

namespace orvane {
namespace {

constexpr double kResidualRate = 0.3;
constexpr uint64_t kResidualDepth = 3;

// Levels of a column as the bins see them: its edges, plus the bin for levels not seen in
// training when the bins are categorical.
uint64_t cardinality(const BinnedData& b, std::size_t f) {
  return b.bin_edges[f].size() + (is_categorical(b, f) ? 1 : 0);
}

// True for a column that the lookup layer treats as categorical while its bins do not. The size
// test covers a matrix whose flag vector is shorter than its feature list.
bool hashed_only(const BinnedData& b, std::size_t f) {
  return f < b.cll_is_categorical.size() && b.cll_is_categorical[f] && !is_categorical(b, f);
}

// Starting score of the residual run: the mean label, as log-odds for "binary".
double residual_base(bool binary, std::span<const double> y, std::size_t n_rows) {
  double sum = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) sum += y[r];
  const double m = sum / static_cast<double>(n_rows);
  if (!binary) return m;
  // Labels that are all 0 or all 1 would give infinite log-odds; the clamp holds the score to
  // about 13.8 either way.
  const double q = clamp_keep_nan(m, 1e-6, 0.999999);
  return std::log(q / (1.0 - q));
}

double sigmoid_clamped(double s) { return 1.0 / (1.0 + std::exp(-clamp_keep_nan(s, -30.0, 30.0))); }

// The fold of every row of the residual evidence, and the fold count.
struct ResidualFolds {
  std::span<const uint8_t> of_row;
  uint64_t count = 0;
};

// What the small boosting runs of the residual evidence read of the options, and their loss.
struct ResidualRun {
  double lambda_reg = 1.0;  // the trees take max(lambda_reg, 1), 1 for NaN
  uint64_t rounds = 0;      // cfe_residual_rounds
  uint64_t seed = 0;
  bool binary = false;  // logistic loss on the labels; squared error otherwise
};

// Out-of-fold margins: for each fold, a small boosting run on the other folds' rows, whose
// scores the fold's rows take.
std::vector<double> out_of_fold_margins(const ResidualRun& run, const BinnedData& binned,
                                        std::span<const double> y, ResidualFolds residual_folds,
                                        std::span<const uint8_t> mask, double base) {
  const bool binary = run.binary;
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  const std::span<const uint8_t> folds = residual_folds.of_row;
  const uint64_t n_folds = residual_folds.count;
  std::vector<double> oof(n, base), score(n), grad(n), hess(n);
  const std::vector<int8_t> monotone(static_cast<std::size_t>(binned.n_features), 0);
  GrowParams p;
  // The isnan test is needed because std::max(NaN, 1.0) would return NaN.
  p.lambda = std::isnan(run.lambda_reg) ? 1.0 : std::max(run.lambda_reg, 1.0);
  p.l1 = 0.0;
  p.gamma = 0.0;
  p.min_child_weight = 1.0;
  p.colsample_bylevel = 1.0;
  p.random_strength = 0.0;
  p.cat_smooth = 0.0;
  p.cat_lookup_smooth = 0.0;
  p.max_depth = kResidualDepth;
  p.feature_mask = mask;
  p.monotone_constraints = monotone;
  p.sparse_blocks = init_sparse_blocks_flag();
  // Shared by the trees of all folds and rounds; `p` keeps a pointer to it, so it must outlive the
  // loops.
  DepthwiseWorkspace workspace;
  p.workspace = &workspace;
  std::vector<uint32_t> rows;
  for (uint64_t f = 0; f < n_folds; ++f) {
    rows.clear();
    for (std::size_t r = 0; r < n; ++r) {
      if (folds[r] != f) rows.push_back(static_cast<uint32_t>(r));
    }
    // Each fold starts again from the base score. Scores carried over from an earlier fold would
    // contain what its trees learned from this fold's labels.
    std::fill(score.begin(), score.end(), base);
    for (uint64_t j = 0; j < run.rounds; ++j) {
      stop_if_requested();
      // Gradients are filled for all rows, but the tree is grown from `rows` alone, so the
      // held-out labels don't reach it.
      for (std::size_t r = 0; r < n; ++r) {
        if (binary) {
          const double q = sigmoid_clamped(score[r]);
          grad[r] = q - y[r];
          // The floor keeps confident rows from having a hessian close to zero.
          hess[r] = std::max(q * (1.0 - q), 1e-6);
        } else {
          grad[r] = score[r] - y[r];
          hess[r] = 1.0;
        }
      }
      p.seed = run.seed ^ (j * 2654435769ULL);  // wraps
      DecisionTree tree;
      grow_tree_depthwise(tree, binned, grad, hess, rows, p);
      // Held-out rows are scored too; those scores are what the fold contributes to `oof` below.
      add_tree_predictions_binned(tree, binned, score, kResidualRate);
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (folds[r] == f) oof[r] = score[r];
    }
  }
  return oof;
}

// What every tuple's residual column reads: the raw rows, the residual target per row, the
// folds, and the smoothing and prior of the encoding.
struct ResidualEvidence {
  const TrainingRows* rows = nullptr;
  std::span<const double> t;
  ResidualFolds folds;
  double s = 0.0;
  double prior = 0.0;
};

// One tuple's out-of-fold residual column (added into `total`) and its full-data table.
std::vector<double> residual_tuple_column(const ResidualEvidence& e,
                                          std::span<const uint64_t> tuple, std::span<double> total,
                                          CfeTable& table) {
  const std::size_t n_rows = e.rows->n_rows;
  const std::span<const double> t = e.t;
  const std::span<const uint8_t> folds = e.folds.of_row;
  const uint64_t n_folds = e.folds.count;
  const double s = e.s, prior = e.prior;
  const std::vector<uint64_t> keys = hash_row_tuples(e.rows->x, n_rows, e.rows->n_cols, tuple);
  const std::size_t nf = static_cast<std::size_t>(n_folds);
  std::unordered_map<uint64_t, uint32_t> group_of;
  std::vector<uint64_t> group_key;
  // UINT32_MAX marks rows with a missing tuple key. They join no group and keep 0 in the column.
  std::vector<uint32_t> row_group(n_rows, UINT32_MAX);
  std::vector<double> count, sum, fold_count, fold_sum;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (keys[r] == kMissingTupleKey) continue;
    auto [it, fresh] = group_of.try_emplace(keys[r], static_cast<uint32_t>(group_key.size()));
    if (fresh) {
      group_key.push_back(keys[r]);
      count.push_back(0.0);
      sum.push_back(0.0);
      // One flat array with nf slots per group: fold f of group g is at g * nf + f. Each new group
      // appends its slots as zeros.
      fold_count.resize(fold_count.size() + nf, 0.0);
      fold_sum.resize(fold_sum.size() + nf, 0.0);
    }
    const std::size_t g = it->second;
    row_group[r] = static_cast<uint32_t>(g);
    count[g] += 1.0;
    sum[g] += t[r];
    fold_count[g * nf + folds[r]] += 1.0;
    fold_sum[g * nf + folds[r]] += t[r];
  }
  std::vector<double> column(n_rows, 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (row_group[r] == UINT32_MAX) continue;
    const std::size_t g = row_group[r], at = g * nf + folds[r];
    const double n_out = count[g] - fold_count[at];
    // A group seen in the row's own fold alone offers no outside evidence, so the column stays 0.
    if (!(n_out > 0.0)) continue;
    const double s_out = sum[g] - fold_sum[at];
    // A deviation from the prior, shrunk twice for small groups. With s = 1, prior 0, n_out = 4
    // and s_out = 2, the mean is 2 / 5 = 0.4 and the weight 4 / 5.32, about 0.75, giving about
    // 0.30.
    column[r] = n_out / (1.32 * s + n_out) * ((prior * s + s_out) / (s + n_out) - prior);
    total[r] += column[r];
  }
  for (std::size_t g = 0; g < group_key.size(); ++g) {
    // Here no fold is subtracted. The cast to a signed key keeps different keys different.
    table[static_cast<int64_t>(group_key[g])] = {count[g], {sum[g]}};
  }
  return column;
}

void append_columns(BinnedData& binned, const std::vector<std::vector<double>>& columns,
                    uint64_t num_bins) {
  if (!columns.empty()) append_numeric_columns(binned, columns, num_bins);
}

}  // namespace

bool encoding_steps_read_rows(const OrvaneModel& m) { return m.ordered_ctr || m.cat_fold_evidence; }

// Collapses selected raw categorical columns to one level in place and returns how many. The
// columns stay in the matrix, so feature indices don't shift. Nothing happens without tuples,
// whose evidence columns stand in for the raw levels.
std::size_t demote_raw_categorical_columns(const OrvaneModel& m, BinnedData& b,
                                           std::size_t n_cols) {
  if (!m.cfe_demote_raw || m.cfe_tuples.empty() || n_cols == 0) return 0;
  const std::size_t n = static_cast<std::size_t>(b.n_rows);
  std::size_t demoted = 0;
  for (std::size_t f = 0; f < n_cols && f < b.n_features; ++f) {
    if (!flagged_categorical(m.cat_features, f)) continue;
    if (!(cardinality(b, f) > m.cfe_demote_min_card || hashed_only(b, f))) continue;
    for (std::size_t r = 0; r < n; ++r) {
      uint16_t& code = b.bin_indices[f * n + r];
      // The missing code is kept, so present and missing values can still be told apart.
      if (code != kMissingBin) code = 0;
    }
    // The sparse copy of the bins must get the same change, or readers of the two forms would see
    // different codes.
    if (f + 1 < b.non_missing_offsets.size()) {
      for (uint64_t i = b.non_missing_offsets[f]; i < b.non_missing_offsets[f + 1]; ++i) {
        if (b.non_missing_bin_values[i] != kMissingBin) b.non_missing_bin_values[i] = 0;
      }
    }
    if (f < b.cll_is_categorical.size()) b.cll_is_categorical[f] = 0;
    // One level holding every row: no other bin any more, as a model file read back finds.
    if (f < b.category_other_bin.size()) b.category_other_bin[f] = 0;
    b.bin_edges[f] = {0.0};
    ++demoted;
  }
  // A row-major copy made earlier would still hold the old codes.
  if (demoted > 0) release_row_major_bins(b);
  return demoted;
}

std::vector<std::vector<double>> fit_fold_evidence_residuals(OrvaneModel& m, Task task,
                                                             const BinnedData& binned,
                                                             const TrainingRows& rows) {
  const std::span<const double> y = rows.y;
  const std::size_t n_rows = rows.n_rows;
  // Cleared before the early return, so a fit that skips this step leaves no tables from an
  // earlier one.
  m.cfe_resid_tables.clear();
  m.cfe_resid_prior = 0.0;
  if (m.cfe_residual_rounds == 0 || n_rows < 80 || m.cfe_tuples.empty() ||
      (task != Task::kBinary && task != Task::kRegression)) {
    return {};
  }
  ORVANE_CHECK(binned.n_rows == n_rows && y.size() >= n_rows,
               "residual evidence: the matrix or the labels lack rows");
  const bool binary = task == Task::kBinary;
  // Categorical columns with many levels stay out of the residual trees, as demotion keeps
  // them out of the model's.
  std::vector<uint8_t> mask(static_cast<std::size_t>(binned.n_features), 1);
  for (std::size_t f = 0; f < mask.size(); ++f) {
    if (flagged_categorical(m.cat_features, f) && cardinality(binned, f) > m.cfe_demote_min_card)
      mask[f] = 0;
  }
  const double base = residual_base(binary, y, n_rows);
  // Count and assignment come from the same row count and cfe_folds. They must agree, because
  // folds[r] indexes arrays with n_folds slots per group.
  const uint64_t n_folds = evidence_fold_count(n_rows, m.cfe_folds);
  const std::vector<uint8_t> folds = evidence_folds(n_rows, m.cfe_folds, m.seed + 53218);
  const std::vector<double> oof =
      out_of_fold_margins({m.lambda_reg, m.cfe_residual_rounds, m.seed, binary}, binned, y,
                          {folds, n_folds}, mask, base);

  std::vector<double> t(n_rows);
  double t_sum = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    // The part of the label that the out-of-fold score misses: for binary, a margin of 0 and a
    // label of 1 give 1 - 0.5 = 0.5.
    t[r] = binary ? y[r] - sigmoid_clamped(oof[r]) : y[r] - oof[r];
    t_sum += t[r];
  }
  const double prior = t_sum / static_cast<double>(n_rows);
  m.cfe_resid_prior = prior;
  const ResidualEvidence evidence{
      &rows, t, {folds, n_folds}, evidence_smoothing(m.cfe_smooth), prior};

  std::vector<std::vector<double>> out;
  std::vector<double> total(n_rows, 0.0);
  // Tables are stored in the order of cfe_tuples, one per tuple, which ties a table to its tuple
  // by position.
  for (const std::vector<uint64_t>& tuple : m.cfe_tuples) {
    CfeTable table;
    out.push_back(residual_tuple_column(evidence, tuple, total, table));
    m.cfe_resid_tables.push_back(std::move(table));
  }
  // Lies between a sum and a mean of the tuples' deviations: one tuple divides by 1, four divide
  // by about 2.72 rather than 4.
  const double divisor =
      std::pow(static_cast<double>(std::max<std::size_t>(m.cfe_tuples.size(), 1)), 0.723);
  for (double& a : total) a = prior + a / divisor;
  // The combined column comes last, so the result has one column more than there are tuples.
  out.push_back(std::move(total));
  return out;
}

void add_encoding_columns(OrvaneModel& m, Task task, BinnedData& binned, const TrainingRows& rows,
                          uint64_t num_bins) {
  // Each step refits or clears its own tables, whatever the options say.
  append_columns(binned, fit_ordered_ctr(m, task, rows), num_bins);
  append_columns(binned, fit_fold_evidence(m, task, rows), num_bins);
  // Limited to the first rows.n_cols features, which leaves the columns appended above untouched.
  demote_raw_categorical_columns(m, binned, rows.n_cols);
  // Runs after the demotion because its trees are grown on `binned` as it now stands, with the
  // appended columns and the collapsed raw ones.
  append_columns(binned, fit_fold_evidence_residuals(m, task, binned, rows), num_bins);
}

}  // namespace orvane
