/*
 * Judges the ensemble on the evaluation rows and cuts it back to its best round. Each loss passes
 * through record_validation_round, which updates the tracker and tells the loop whether to stop.
 * keep_best_trees copies trees as it finds them, so it has to run before they are changed in
 * place; truncate_to_best_trees later reads the same tracker to restore and cut.
 * validation_loss_of_model uses no tracker and rescores the whole ensemble from raw rows.
 */
#include "boost/validation/early_stopping.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "boost/refit/refit_guard.h"
#include "platform/diagnostic_lines.h"
#include "platform/format.h"
#include "platform/numeric.h"
#include "tree/raw_walk.h"
#include "tree/soft_prediction.h"

namespace orvane {

bool record_validation_round(ValidationTracker& tracker, double loss, uint64_t n_trees,
                             uint64_t early_stopping_rounds) {
  if (tracker.first_trees == 0) tracker.first_trees = n_trees;
  // A tie is no improvement: with early_stopping_rounds 2, losses 0.50, 0.40, 0.40, 0.41 stop at
  // the fourth, when rounds_since_best reaches 2.
  if (loss < tracker.best_loss) {
    tracker.best_loss = loss;
    tracker.best_trees = n_trees;
    tracker.rounds_since_best = 0;
    // The copy belongs to the earlier best; left in place, it would make keep_best_trees return
    // early and the truncation restore outdated trees.
    tracker.best.trees.clear();
    return false;
  }
  tracker.rounds_since_best += 1;
  return early_stopping_rounds > 0 && tracker.rounds_since_best >= early_stopping_rounds;
}

bool progress_line_due(uint64_t verbose, uint64_t round, bool stopping) {
  if (verbose == 0) return false;
  // With verbose 10, rounds 0, 9 and 19 are due.
  return round == 0 || (round + 1) % verbose == 0 || stopping;
}

std::string progress_line(uint64_t round_number, double loss, double best_loss,
                          uint64_t best_trees) {
  return format_message("[{}]\tvalid-loss={:.6}\tbest={:.6}\tbest_trees={}\n", round_number, loss,
                        best_loss, best_trees);
}

std::string early_stopping_line(uint64_t round_number, uint64_t best_trees) {
  return format_message("early stopping at round {}, best_trees={}\n", round_number, best_trees);
}

void write_progress(const std::string& line) { write_diagnostic_line(line); }

bool truncates_to_best(const OrvaneModel& model, bool has_eval) {
  return has_eval && model.early_stopping_rounds != 0 && !model.keep_all_trees;
}

void keep_best_trees(ValidationTracker& tracker, std::span<const DecisionTree> trees) {
  const std::size_t best = static_cast<std::size_t>(tracker.best_trees);
  if (best == 0 || !tracker.best.trees.empty()) return;
  tracker.best.trees.assign(trees.begin(), trees.begin() + std::min(best, trees.size()));
}

void truncate_to_best_trees(OrvaneModel& model, const ValidationTracker& tracker, bool has_eval) {
  if (!truncates_to_best(model, has_eval)) return;
  const BestEnsemble& best = tracker.best;
  // Only the prefix both lists share is overwritten, so weights of later trees stay as they are
  // and an empty kept list changes nothing.
  const std::size_t n = std::min<std::size_t>(best.weights.size(), model.dart_tree_weights.size());
  std::copy(best.weights.begin(), best.weights.begin() + n, model.dart_tree_weights.begin());
  for (std::size_t t = 0; t < best.trees.size() && t < model.trees.size(); ++t) {
    model.trees[t] = best.trees[t];
  }
  // best_trees is still 0 when no loss beat the starting value, and cutting to 0 would leave no
  // trees.
  const uint64_t best_trees = tracker.best_trees > 0 ? tracker.best_trees : tracker.first_trees;
  if (model.trees.size() <= best_trees) return;
  model.trees.resize(static_cast<std::size_t>(best_trees));
  // A shorter list is left alone, since resizing would pad it with empty bitsets.
  if (!model.tree_in_sample.empty() && model.tree_in_sample.size() >= best_trees) {
    model.tree_in_sample.resize(static_cast<std::size_t>(best_trees));
  }
}

double validation_loss_of_model(const ServedEnsemble& ensemble, const EvalLossSettings& loss,
                                const BinnedData& binned, const ServedEvalRows& rows,
                                std::span<const double> scales, double h) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const BinnedEvalSet* eval = rows.eval;
  if (eval == nullptr || eval->n_eval == 0) return kInf;
  const std::size_t n = eval->n_eval;
  const uint64_t w = rows.w;
  // The product saturates rather than wraps, so an overflowing n x w cannot pass for a small
  // matching size; the subspans below rely on this check.
  if (eval->eval_raw_rows.size() != saturating_mul(n, w)) return kInf;
  std::vector<double> scores;
  if (rows.starts.size() == n) {
    scores.assign(rows.starts.begin(), rows.starts.end());
  } else {
    scores.assign(n, ensemble.base_score);
  }
  const std::span<const double> raw(eval->eval_raw_rows);
  // The hard walk sends an unseen category and an undecidable pair where the row's codes go, as
  // `predict` does, so the loss is the served model's.
  constexpr UndecidedRouting kAsServed = UndecidedRouting::kMissingDirection;
  for (std::size_t t = 0; t < ensemble.trees.size(); ++t) {
    const DecisionTree& tree = ensemble.trees[t];
    const double u = weighted_tree_step(ensemble.weights, ensemble.learning_rate, t);
    for (std::size_t j = 0; j < n; ++j) {
      const std::span<const double> row = raw.subspan(j * w, w);
      const double o = h > 0.0 ? predict_row_soft(tree, binned, row, scales, h)
                               : predict_row_raw(tree, 0, binned, row, kAsServed);
      // Scores build up tree by tree on top of the start.
      scores[j] += u * o;
    }
  }
  return eval_loss(loss, eval->eval_labels, scores, n);
}

}  // namespace orvane
