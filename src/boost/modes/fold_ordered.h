// Fold-ordered boosting: besides the training scores, every row keeps an out-of-fold score to
// which each tree adds the leaf value the row would have got had the rows of its own fold not
// been used. The round's gradients are taken at those scores.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/leave_one_out.h"

namespace orvane {

// The per-class Newton steps of a softmax fit, -G_k / H_k with H_k the class's own curvature
// p (1 - p), can change the margin differences by up to twice the step the differences need
// (two classes sharing the rows each take the full step); the class-by-class out-of-fold
// scores are drawn toward the training scores with that gain in the step.
inline constexpr double kMulticlassStepGain = 2.0;

// The fold count of a fit, or 0 when fold-ordered boosting is off: `fold_ordered` >= 2, not
// "multiclass", no ordered boosting, no negative correlation, no DART and at least
// 4 x fold_ordered rows; then max(2, min(n_rows / 2, fold_ordered)).
uint64_t fold_ordered_count(uint64_t fold_ordered, bool multiclass, bool ordered_active,
                            double ncl_lambda, double dart_rate, uint64_t n_rows);

// One fold id per row: the rows in the order of a shuffle of 0 .. n_rows - 1 by a generator
// keyed with `key` get the ids 0, 1, ..., K - 1, 0, 1, ... .
std::vector<uint8_t> assign_folds(uint64_t n_rows, uint64_t k, uint64_t key);

// One tree's out-of-fold update: the tree, the rows' gradients g and hessians h, each row's fold
// of k, the leaf penalty lambda, the step lr and each row's leaf when known (`leaf_cache`:
// 4294967295 = walk; used when it holds one entry per row, else every row is walked).
// `output_scale` and `value_cap` are what the tree's own leaf values went through before the
// step: the round's scaling (averaging, decay) and then the clamp at +-value_cap (0: none).
struct FoldTreeUpdate {
  const DecisionTree& tree;
  const BinnedData& binned;
  std::span<const double> g;
  std::span<const double> h;
  std::span<const uint8_t> folds;
  uint64_t k = 0;
  double lambda = 0.0;
  double lr = 0.0;
  std::span<const uint32_t> leaf_cache;
  double output_scale = 1.0;
  double value_cap = 0.0;
  // The least hessian a leaf may hold (min_child_weight): an out-of-fold leaf below it is one
  // the tree would not have grown, and gives no step.
  double min_hessian = 0.0;
};

// Adds lr x the out-of-fold leaf value -G_out / (lambda + H_out) to each row's fold score
// (fold_scores[fold x n + i]), G_out and H_out the sums of the row's leaf without the rows of
// its fold, the value scaled by output_scale and clamped at +-value_cap as the tree's own were;
// rows whose H_out is below min_hessian, or whose H_out or lambda + H_out is at most 1e-10, get
// no step. Then every row's
// fold score is drawn toward its training score (the tree already in it): the gap between them
// is divided by 1 + lr.
void update_fold_ordered_scores(const FoldTreeUpdate& update, std::span<const double> train_scores,
                                std::span<double> fold_scores);

// The same update of one column of row-major matrices (one class's margins of a multiclass fit):
// row i's training score at train.data[i x stride] and its only fold score, that of its own fold,
// at fold.data[i x stride]. The gap is divided by 1 + kMulticlassStepGain x |lr|.
void update_fold_ordered_column(const FoldTreeUpdate& update, ScoreColumn train, ScoreColumn fold);

}  // namespace orvane
