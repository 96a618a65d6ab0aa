// Joint re-weighting of the trees of one round: one coefficient per tree, fitted against the
// scores the round started from (least squares for "regression", one weighted Newton step of
// the logistic loss for "binary"), pulled toward 1 by a ridge, blended with 1, and applied to the
// trees and to every score that holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/modes/ordered_boosting.h"
#include "record/fit_plan.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Solves the k x k system a c = b (row-major a) by Gaussian elimination with partial pivoting:
// in each column the row with the largest absolute entry on or below the diagonal (the first on
// ties) becomes the pivot. None when a pivot is at most 1e-18, infinite or NaN, or a solution
// entry is not finite.
std::optional<std::vector<double>> solve_by_elimination(std::vector<double> a,
                                                        std::vector<double> b, std::size_t k);

// The normal equations of the coefficients of k per-row output vectors o_j against the round's
// starting scores: a (k x k, row-major, symmetric) and b (k). Sums run over fixed blocks of rows
// combined in order, so the result does not depend on the thread count.
struct SiblingSystem {
  std::vector<double> a;
  std::vector<double> b;
};
SiblingSystem sibling_normal_equations(Task task, std::span<const double> labels,
                                       std::span<const double> class_weights,
                                       std::span<const double> start_scores,
                                       std::span<const std::vector<double>> outputs);

// The ridge on the system (0.15 trace / k + 1e-12 on the diagonal and on every entry of b, so
// the coefficients are pulled toward 1), then the solve. None when the trace / k is at most
// 1e-18 or not finite, or the solve fails.
std::optional<std::vector<double>> solve_sibling_system(SiblingSystem system);

// The applied coefficient: 1 + alpha (clamp(c, 0, 2.5) - 1), alpha clamped to [0, 1].
double blend_sibling_coefficient(double c, double alpha);

// Everything one correction reads besides the trees and the scores it rewrites.
struct SiblingBlockInputs {
  Task task = Task::kRegression;          // regression or binary
  std::span<const double> labels;         // one per training row
  std::span<const double> class_weights;  // "binary": weights of class 0 and 1
  double strength = 0.0;                  // alpha, clamped to [0, 1]
  double learning_rate = 0.0;
  std::span<const double> tree_weights;  // per tree of the round; 1.0 beyond the list
  std::span<const double> start_scores;  // training scores at the start of the round
  // Evaluation rows (feature-major codes) and their scores at the start of the round.
  std::span<const double> start_eval_scores;
  std::span<const uint16_t> eval_bins;
  std::span<const uint16_t> eval_lookup_bins;
  std::size_t n_eval = 0;
  // With ordered boosting: the in-sample bitset of each tree of the round (empty = none).
  bool ordered = false;
  std::span<const std::vector<uint64_t>> in_sample;
};

// Fits and applies the coefficients of the round's trees (at least 2): rewrites the training
// scores, the evaluation scores and, with ordered boosting (oob present), the out-of-bag sums of
// each tree's out-of-sample rows and every row's out-of-bag gap (each tree's term as faded by
// the round's later trees), and scales the trees. Returns whether anything changed: nothing
// does when a precondition fails, the system cannot be solved, or every applied coefficient is
// within 1e-4 of 1.
bool apply_sibling_block_correction(std::span<DecisionTree> trees, const BinnedData& binned,
                                    const SiblingBlockInputs& in, std::span<double> train_scores,
                                    std::span<double> eval_scores, OutOfBagSums* oob);

}  // namespace orvane
