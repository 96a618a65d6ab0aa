// The steps of the round's schedules, gradient shaping, DART and periodic refit, as the round
// hooks run them (see round_hooks.h for where each belongs).
#pragma once

#include "boost/round_hooks.h"

namespace orvane {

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
// DART: keeps the new tree's outputs on the training rows.
void cache_dart_outputs(HookContext& ctx);
// DART: puts the dropped trees back with their weights scaled by k / (k + 1).
void renormalise_dart_trees(HookContext& ctx);
// Every refine_every rounds: refits every tree's leaves with the others held fixed.
void refit_trees_periodically(HookContext& ctx);

}  // namespace orvane
