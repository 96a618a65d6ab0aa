// The steps of a round that grows its trees one after another, as the round hooks run them
// (see round_hooks.h for where each belongs): the round's tree count and path, each tree's
// sample, features and row split, the honest leaf estimate and the negative-correlation refresh
// between trees.
#pragma once

#include "boost/loop/round_hooks.h"

namespace orvane {

// The round's trees: the NCL tree count, the cyclic order, the main-effect leader, the path
// (with the samples of a pre-drawn sequential round) and the sequential round's usage state.
void plan_round_trees(HookContext& ctx);

// A tree's sample when the round chose it: the gradient-based sample or its pre-drawn one.
void take_round_sample(HookContext& ctx);

// A tree's settings and mask when the round chooses them: the main-effect tree, the cycled
// feature with its partner, the root anchor and the pressure-steered mask. Ends the round when a
// revisit finds too little pressure left.
void choose_tree_features(HookContext& ctx);

// An honest tree's build and estimation rows.
void split_honest_rows(HookContext& ctx);

// Bagging: random weights on the build rows' gradients and hessians, kept for the round's later
// trees.
void apply_tree_bagging(HookContext& ctx);

// An honest tree's leaves from its estimation rows: at gradients free of the bagging weights,
// the robust refit with the honest blend, then its lookup leaves.
void estimate_honest_leaves(HookContext& ctx);

// NCL: after a tree's chain, when another tree of the round follows, blends gradients fresh at
// the new scores into the round's.
void refresh_ncl_gradients(HookContext& ctx);

}  // namespace orvane
