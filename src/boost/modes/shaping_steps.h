// The steps of the round's schedules, gradient shaping, DART and periodic refit, as the round
// hooks run them (see round_hooks.h for where each belongs).
#pragma once

#include "boost/loop/round_hooks.h"

namespace orvane {

// The round's gradients and hessians afresh at the current training scores, sample weights
// applied.
void gradients_at_train_scores(HookContext& ctx);
// Set-up: the phase list and the momentum and Adam memories.
void set_up_shaping(HookContext& ctx);
// The round's binary schedules (written to the model), depth and L2 penalty.
void apply_round_schedules(HookContext& ctx);
// Momentum, Adam scaling and clipping of the round's gradients.
void shape_round_gradients(HookContext& ctx);
// DART: drops trees from the training scores and recomputes the gradients there.
void drop_dart_trees(HookContext& ctx);
// The round's growth vectors: full residual focus on grad and hess, or focused copies; the split
// criterion.
void set_round_growth_vectors(HookContext& ctx);
// The growth vectors of one tree of a sequential round, from the round's current gradients.
void set_tree_growth_vectors(HookContext& ctx);
// Ordered or fold-ordered boosting: the scores the round's gradients are taken at.
void set_gradient_scores(HookContext& ctx);
// The ordered-boosting step scale of a new tree.
void scale_by_step_scale(HookContext& ctx);
// Fold-ordered boosting: the new tree's out-of-fold score update (after the plain update).
void update_fold_scores(HookContext& ctx);
// A new tree's records: its DART outputs and its out-of-bag sums.
void record_tree_outputs(HookContext& ctx);
// Ordered boosting: the out-of-bag step-scale rule after the validation.
void apply_step_scale_rule(HookContext& ctx);
// Orthogonalisation: the trees of this round are the next round's window.
void close_ortho_window(HookContext& ctx);
// DART: puts the dropped trees back with their weights scaled by k / (k + 1).
void renormalise_dart_trees(HookContext& ctx);
// Every refine_every rounds: refits every tree's leaves with the others held fixed.
void refit_trees_periodically(HookContext& ctx);

}  // namespace orvane
