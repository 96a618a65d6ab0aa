// The loop's steps of gradient shaping, ordered and fold-ordered boosting, DART and the periodic
// refit, each on the part of the loop's state it keeps (boosting_state.h). The round calls them
// in the order of boosting_loop.cc.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/rounds/boosting_state.h"
#include "boost/settings/boosting_inputs.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The round's gradients and hessians afresh at the current training scores, sample weights
// applied.
void gradients_at_train_scores(const ObjectiveSettings& objective, const BoostingInputs& in,
                               FitBuffers& buf);

// Set-up: the momentum and Adam memories of n rows, for the options that are on.
void set_up_shaping_memory(const GradientShapingSettings& s, uint64_t n_rows,
                           ShapingMemory& memory);
// Set-up: the ordered-boosting sums and the fold-ordered folds, from the starting scores.
void set_up_ordered_modes(const OrvaneModel& m, const LoopFacts& facts,
                          std::span<const double> train_scores, OrderedState& ordered,
                          FoldOrderedState& folds);

// Ordered or fold-ordered boosting: the scores round r's gradients are taken at, with n_trees
// trees in the ensemble; the training scores when neither applies.
std::span<const double> round_gradient_scores(uint64_t n_trees, const LoopFacts& facts, uint64_t r,
                                              std::span<const double> train_scores,
                                              OrderedState& ordered, FoldOrderedState& folds);

// Momentum, Adam moments, orthogonalisation (against the window of `trees`) and clipping of
// round r's gradients.
void shape_round_gradients(const GradientShapingSettings& s, std::span<const DecisionTree> trees,
                           const BinnedData& binned, uint64_t r, FitBuffers& buf,
                           ShapingMemory& memory);

// DART: drops trees from the training scores and recomputes the gradients there with the
// round's objective.
void drop_dart_trees(const TreeModeSettings& s, const TrainedTrees& ensemble,
                     const ObjectiveSettings& objective, const BoostingInputs& in, Rng& rng,
                     FitBuffers& buf, DartState& dart);

// The round's growth vectors: full residual focus on grad and hess, or focused copies; the split
// criterion.
void set_round_growth_vectors(const GradientShapingSettings& s, const FitPlan& fit,
                              std::span<const double> labels, const ShapingMemory& memory,
                              FitBuffers& buf);

// The growth vectors of one tree of a sequential round, from the round's current gradients (and
// with ordered boosting the tree's sample bitset).
void set_tree_growth_vectors(const GradientShapingSettings& s, const FitPlan& fit,
                             std::span<const double> labels, const LoopFacts& facts,
                             const ShapingMemory& memory, FitBuffers& buf, TreePlan& plan);

// The ordered-boosting step scale of a new tree, applied to the tree and to the chain's factor.
void scale_by_step_scale(const OrderedState& ordered, DecisionTree& tree,
                         double& tree_output_scale);

// What bounds an out-of-fold leaf value as the tree's own leaves were bounded: the clamp the
// tree's values got (0: none) and the least hessian a leaf may hold (min_child_weight).
struct FoldLeafBounds {
  double value_cap = 0.0;
  double min_hessian = 0.0;
};

// Fold-ordered boosting: the new tree's out-of-fold score update (after the plain update).
void update_fold_scores(const DecisionTree& tree, const BinnedData& binned, const RoundState& round,
                        FoldLeafBounds bounds, FitBuffers& buf, FoldOrderedState& folds);

// Ordered boosting: the out-of-bag step-scale rule after the validation, over an ensemble of
// n_trees trees whose scores start from base_score.
void apply_step_scale_rule(uint64_t n_trees, double base_score, Task task,
                           std::span<const double> labels, OrderedState& ordered);

// Orthogonalisation: the trees of this round, [round_start_trees, n_trees), are the next
// round's window.
void close_ortho_window(double ortho_alpha, uint64_t round_start_trees, uint64_t n_trees,
                        ShapingMemory& memory);

// DART: puts the dropped trees back with their weights scaled by k / (k + 1), in the training
// scores and in the evaluation scores (`eval_scores` of the rows of `eval`, when there is one).
void renormalise_dart_trees(const TreeModeSettings& s, const TrainedTrees& ensemble,
                            std::span<double> train_scores, const BinnedEvalSet* eval,
                            std::span<double> eval_scores, DartState& dart);

// Whether this round (st.round.index) ends with the periodic refit.
bool periodic_refit_due(const BoostingState& st);

// Every refine_every rounds (the set-up's mode settings): refits every tree's leaves with the
// others held fixed; the training and evaluation scores follow every refit tree.
void refit_trees_periodically(const TrainedTrees& ensemble, const BinnedData& binned,
                              const BoostingInputs& in, BoostingState& st);

}  // namespace orvane
