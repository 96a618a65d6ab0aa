// Two post-tree steps that judge a new tree against the ensemble: empirical-Bayes shrinkage by
// the spread of the node values already in the ensemble, and the audit that removes a tree's
// lookup-table leaves unless they lower the evaluation loss by a margin that grows with the
// tables' size.
#pragma once

#include <cstdint>
#include <span>

#include "boost/leaves/tree_leaf_steps.h"
#include "boost/objectives/eval_loss.h"
#include "boost/settings/eval_set.h"
#include "record/model.h"
#include "tree/decision_tree.h"

namespace orvane {

// Count, sum and sum of squares of the finite node values of the first `trees` trees of the
// ensemble, added in ensemble order. Kept across the rounds so that each new tree adds only the
// trees stored since; a step that rewrites stored trees resets it (the next use recomputes it).
struct LeafEbStats {
  uint64_t trees = 0;
  uint64_t count = 0;
  double sum = 0.0;
  double sum_sq = 0.0;

  void reset() { *this = LeafEbStats{}; }
};

// The options of the empirical-Bayes shrinkage (leaf_eb, leaf_eb_min_trees, leaf_eb_scale).
struct LeafEbSettings {
  bool on = false;  // leaf_eb
  uint64_t min_trees = 0;
  double scale = 0.0;
};
LeafEbSettings leaf_eb_settings(const OrvaneModel& m);

// With leaf_eb on and at least min_trees trees in `trees` (the ensemble's so far): scales the
// tree by v / (v + 1), v = variance of the ensemble's finite node values x scale (0.1 when v is
// below 1e-12; nothing with fewer than four values). `stats` is brought up to date first.
// Returns the factor the tree was scaled by (1 when it was left as it is).
double shrink_tree_by_leaf_eb(const LeafEbSettings& settings, std::span<const DecisionTree> trees,
                              DecisionTree& tree, LeafEbStats& stats);

// With adaptive_leaf_experts on and cat_lookup_smooth > 0 (of `leaves`): removes every lookup table
// of the tree unless the evaluation loss with them, by a margin, beats the loss without them.
// `eval_scores` are the ensemble's eval margins without this tree; `step` is the tree's score step;
// `loss` the evaluation loss. The audit's rule: the tables stay when `with` is finite and with + M
// < without, M = max(|before|, 1e-6) x 1e-4 x (1 + min(ln(1 + cells), 20) / 20) + 1e-7.
bool cat_lookups_pay(double with, double without, double before, uint64_t cells);

void audit_tree_cat_lookups(const TreeLeafSettings& leaves, const EvalLossSettings& loss,
                            DecisionTree& tree, const BinnedEvalSet* eval,
                            std::span<const double> eval_scores, double step);

}  // namespace orvane
