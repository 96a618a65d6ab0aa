// The passes that rework the finished ensemble after the last round: extra leaf splits, each
// pass closed by one joint refinement, then the refinement passes of n_refine and the collapse
// of insignificant sibling splits. They change the trees in place and never the round scores.
//
// Every ensemble sum here is the margin the model serves on a training row: the row's start (the
// initial scores or the vertical prior's margins the fit started from, else base_score) plus the
// step learning_rate x multiclass_tree_lr_scale times the sum of every tree's output times its
// tree weight. A pass that left the start or the weights out would pull the trees toward
// absorbing them, and its loss check would measure a model that is not served.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "boost/end_passes/end_pass_settings.h"
#include "boost/end_passes/ensemble_refinement.h"
#include "boost/settings/eval_set.h"
#include "boost/settings/served_ensemble.h"
#include "boost/validation/early_stopping.h"
#include "record/fit_plan.h"
#include "tree/binned_data.h"

namespace orvane {

// Training rows from which the row loops of the leaf-split passes run on the pool.
inline constexpr std::size_t kLeafSplitParallelRows = 5000;

// Row workers of the leaf-split passes: on the pool from kLeafSplitParallelRows rows, else a
// plain loop; each row's result lands at its own position, so any thread count gives the same.
// out[r] = start[r] (base_score when `start` is empty) + learning_rate x
// multiclass_tree_lr_scale x (sum over the ensemble's trees of its tree weight x the row's binned
// output), for every row of the matrix.
void ensemble_sum_rows(const ServedEnsemble& ensemble, std::span<const double> start,
                       const BinnedData& binned, std::span<double> out);
// leaf[r] and value[r] = the leaf of tree t the row reaches and that leaf's `values` entry.
void leaf_index_and_value_rows(std::span<const DecisionTree> trees, std::size_t t,
                               const BinnedData& binned, std::span<std::size_t> leaf,
                               std::span<double> value);
// leaf[r] = the leaf of tree t the row reaches.
void leaf_index_rows(std::span<const DecisionTree> trees, std::size_t t, const BinnedData& binned,
                     std::span<std::size_t> leaf);
// (leaf, value) of tree t for every row of the matrix, in row order.
std::vector<std::pair<std::size_t, double>> collect_leaf_indices(
    std::span<const DecisionTree> trees, std::size_t t, const BinnedData& binned);

// Per-node row lists of one tree (n_nodes lists) from every row's leaf, ascending within a list.
void rows_by_leaf(std::span<const std::size_t> leaf, std::size_t n_nodes,
                  std::vector<std::vector<uint32_t>>& lists);

// What a collapse is handed of the passes before it (each part may be left out).
struct CollapseRun {
  // With one value per row: the ensemble sums of the trees as ensemble_sum_rows gives them,
  // which the call then need not form.
  std::span<const double> sums;
  std::span<const double> start;  // the rows' served starts; empty: base_score
  // When it holds a tree's list, every row's leaf in that tree, so that only the rows under a
  // collapsed split are walked again.
  const RefineLeafCache* known = nullptr;
};

// The collapse that closes the refinement passes: tree by tree, sibling_split_is_insignificant
// from the root of every tree that has nodes, with lambda = max(lambda_reg, 1e-12) (1e-12 for
// NaN) and the collapse threshold, is kept only while the training loss (refit_loss_sum of the
// ensemble sums) stays at or below `limit`, the loss before the refinement; otherwise the tree
// stays as it was. The significance test reads the leaves' own values and hessians, not what the
// merged leaf does to the rows' fit.
void collapse_splits_within_loss(const ServedEnsemble& ensemble, const EndPassSettings& settings,
                                 const BinnedData& binned, std::span<const double> labels,
                                 double limit, const CollapseRun& run = {});

// n_leaf_splits passes: every tree in turn gets one more split of its leaves, fitted on the
// residuals ("regression" without Huber) or the gradients of the ensemble without it, and each
// pass ends with one refinement pass. Then n_refine refinement passes and the collapse. A split,
// a refitted tree or a collapse that would raise the training loss is not kept. `start`: each
// training row's served start (the fit's initial scores or vertical prior margins; empty:
// base_score).
void run_leaf_split_and_refinement_passes(const ServedEnsemble& ensemble,
                                          const EndPassSettings& settings, const BinnedData& binned,
                                          std::span<const double> labels,
                                          std::span<const double> start = {});

// The collapse threshold: min(max(gamma, 0) + 0.75 + 4 split_pessimism, 4), 4 for a NaN sum.
double collapse_threshold(double gamma, double split_pessimism);

// The loss margin the linear leaf terms must beat on the evaluation set: 1 / max(P N, 1) for
// "binary" scored by AUC ("roc_auc", "1-auc" or "auc" in any letter case; P eval labels above
// 0.5, N the rest), else 0.0005 max(|loss_without|, 1e-12).
double leaf_linear_margin(const FitPlan& plan, std::span<const double> eval_labels,
                          double loss_without);

// Whether the ramp slopes come back: the loss without the terms is not finite, or the loss with
// them beats it by more than the margin.
inline bool leaf_linear_terms_help(double loss_with, double loss_without, double margin) {
  return !std::isfinite(loss_without) || loss_with + margin < loss_without;
}

// With leaf_linear, an evaluation set of raw rows at the training width w = n_features and trees
// with ramp slopes: every tree's ramp, leaf-pair and quadratic slopes are multiplied by 0, and
// the ramp slopes alone are put back when they lower the validation loss by the margin. Nothing
// changes when the validation loss with the terms cannot be formed.
void check_leaf_linear_terms(const ServedEnsemble& ensemble, const EndPassSettings& settings,
                             const BinnedData& binned, const ServedEvalRows& rows);

}  // namespace orvane
