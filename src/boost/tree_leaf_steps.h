// The leaf steps of a new tree in the single-output loop: the leaf fit right after growth
// (Stein shrinkage, the robust refit of a tree that is not honest), and the leaf-correction
// passes after the tree's training-score update.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/objectives.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The gradient vectors of a new tree's leaf fit. Stein shrinkage reads its own pair: on a
// sequential round the round's gradients and hessians, on a parallel round the vectors the
// trees were grown on; the refits always read the round's.
struct TreeLeafVectors {
  std::span<const double> stein_grad;
  std::span<const double> stein_hess;
  std::span<const double> grad;
  std::span<const double> hess;
  // The tree was grown on other vectors than grad and hess (a split criterion, the residual
  // focus structure modes): its leaves are refit on grad and hess after the Stein shrinkage.
  bool blended_refit = false;
};

// The leaf steps of a tree that is not honest, in order: with stein_leaves on (and honest off),
// Stein shrinkage on the build rows; with any robust leaf option set, the robust refit on the
// build rows without the honest blend. `lambda` is the tree's L2 penalty.
void fit_tree_leaves(const OrvaneModel& m, DecisionTree& tree, const BinnedData& binned,
                     const TreeLeafVectors& vectors, std::span<const uint32_t> build_rows,
                     double lambda);

// What the leaf-correction passes read and change.
struct LeafCorrectionInputs {
  std::span<const double> labels;
  std::span<const double> sample_weights;  // empty: unweighted
  std::span<const double> round_grad;      // the round's gradients (the variance shrinkage's)
  std::span<const uint32_t> all_rows;      // 0 .. n_rows - 1
  double step = 0.0;                       // the tree's score step
  double lambda = 0.0;                     // the round's L2 penalty
  // What the tree's score update added to each row when it was not step x the tree's output
  // (the leave-one-out update); empty when it added exactly that.
  std::span<const double> first_update;
};

// Runs m.leaf_correction passes over a tree whose outputs the training scores already hold:
// each takes the gradients at the current scores (sample weights applied), takes the tree out of
// the scores, refits its leaves on every row and puts it back. The first pass takes out
// `first_update` where given, so that nothing of the tree's first update stays in the scores.
void run_leaf_correction_passes(const OrvaneModel& m, DecisionTree& tree, const BinnedData& binned,
                                const LeafCorrectionInputs& in, std::span<double> train_scores,
                                GradientScratch& scratch);

}  // namespace orvane
