// Validation of the boosting rounds: the loss of every round on the evaluation rows, the best
// tree count, early stopping with its progress lines, and the truncation to the best trees.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "boost/objectives/eval_loss.h"
#include "boost/settings/eval_set.h"
#include "boost/settings/served_ensemble.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// What early stopping puts back of the ensemble the best round served, where later rounds change
// its trees in place: DART rescales the weights of the trees it drops, and the periodic refit
// rewrites every tree's leaves. The first best_trees trees as the loop leaves them are then not
// the model whose loss was recorded as the best.
struct BestEnsemble {
  // The tree weights when the best loss was recorded (kept only where DART changes them).
  std::vector<double> weights;
  // The first best_trees trees as they were then, kept before a refit first changes them after
  // the best round; empty while the trees are still as the best round left them.
  std::vector<DecisionTree> trees;
};

// Validation bookkeeping of the rounds.
struct ValidationTracker {
  double best_loss = 1.7976931348623157e308;  // the largest finite double
  uint64_t best_trees = 0;
  uint64_t rounds_since_best = 0;
  uint64_t first_trees = 0;  // the ensemble's tree count at the first recorded round
  BestEnsemble best;
};

// Records one round's loss: a strictly lower loss becomes the best (a NaN never does) with the
// ensemble's current tree count, and the trees kept of an earlier best are let go; any other
// counts one more round without improvement. The first round recorded also notes its tree count
// (first_trees). Returns whether the loop stops: early_stopping_rounds > 0 and that many rounds
// without improvement.
bool record_validation_round(ValidationTracker& tracker, double loss, uint64_t n_trees,
                             uint64_t early_stopping_rounds);

// Whether the loop will cut the ensemble back to the best round's trees (truncate_to_best_trees):
// an evaluation set, early_stopping_rounds > 0 and keep_all_trees off.
bool truncates_to_best(const OrvaneModel& model, bool has_eval);

// Before the leaves of `trees` are changed in place: keeps the first best_trees of them, unless
// they are kept already (they have not changed since the best round).
void keep_best_trees(ValidationTracker& tracker, std::span<const DecisionTree> trees);

// Whether round r (from 0) prints its progress line: verbose > 0 and the first round, every
// verbose-th round, or the round that stops the loop.
bool progress_line_due(uint64_t verbose, uint64_t round, bool stopping);

// "[{}]\tvalid-loss={:.6}\tbest={:.6}\tbest_trees={}\n" and
// "early stopping at round {}, best_trees={}\n", rounds counted from 1.
std::string progress_line(uint64_t round_number, double loss, double best_loss,
                          uint64_t best_trees);
std::string early_stopping_line(uint64_t round_number, uint64_t best_trees);

// Writes a progress line: to the fit's line queue when its pool has one (the binding layer passes
// the lines on to Python's sys.stderr), else to standard error at once.
void write_progress(const std::string& line);

// After the rounds: with an evaluation set, early_stopping_rounds > 0 and keep_all_trees off,
// drops the trees after the first best_trees (and the in-sample bitsets with them when there
// are at least that many). When no round's loss became the best (every loss infinite or NaN),
// the first round's trees are kept rather than none: a fit that returns always serves a model
// that can be saved. The first best_trees trees and weights are those the tracker kept (where it
// kept them), so the model left is the one whose loss was recorded as the best. Tree weights and
// the loss history keep their length.
void truncate_to_best_trees(OrvaneModel& model, const ValidationTracker& tracker, bool has_eval);

// The evaluation rows the served model is judged on: the set (absent: none), each row's served
// start (the eval initial scores or the vertical prior's margins; empty: base_score) and the
// width of the raw rows.
struct ServedEvalRows {
  const BinnedEvalSet* eval = nullptr;
  std::span<const double> starts;
  uint64_t w = 0;
};

// The validation loss of the whole served ensemble on the raw evaluation rows: from the rows'
// starts (when they hold one value per row) or base_score, every tree added with its weight times
// learning_rate, walked raw, or softly with bandwidth h > 0 and the per-feature scales.
// +infinity without an evaluation set, without rows, or when the raw rows do not hold exactly
// n_eval x w values.
double validation_loss_of_model(const ServedEnsemble& ensemble, const EvalLossSettings& loss,
                                const BinnedData& binned, const ServedEvalRows& rows,
                                std::span<const double> scales, double h);

}  // namespace orvane
