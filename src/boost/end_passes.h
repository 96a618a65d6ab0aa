// The passes that rework the finished ensemble after the last round: extra leaf splits, each
// pass closed by one joint refinement, then the refinement passes of n_refine and the collapse
// of insignificant sibling splits. They change the trees in place and never the round scores.
//
// Every ensemble sum here adds the trees with the one step learning_rate x
// multiclass_tree_lr_scale on top of base_score: tree weights and initial scores do not enter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// Training rows from which the row loops of the leaf-split passes run on the pool.
inline constexpr std::size_t kLeafSplitParallelRows = 5000;

// Row workers of the leaf-split passes: on the pool from kLeafSplitParallelRows rows, else a
// plain loop; each row's result lands at its own position, so any thread count gives the same.
// out[r] = b + c x (sum over trees of the row's binned output), for every row of the matrix.
void ensemble_sum_rows(double b, double c, std::span<const DecisionTree> trees,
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

// n_leaf_splits passes: every tree in turn gets one more split of its leaves, fitted on the
// residuals ("regression" without Huber) or the gradients of the ensemble without it, and each
// pass ends with one refinement pass. Then n_refine refinement passes and the collapse.
void run_leaf_split_and_refinement_passes(OrvaneModel& model, const BinnedData& binned,
                                          std::span<const double> labels);

// The collapse threshold: min(max(gamma, 0) + 0.75 + 4 split_pessimism, 4), 4 for a NaN sum.
double collapse_threshold(double gamma, double split_pessimism);

}  // namespace orvane
