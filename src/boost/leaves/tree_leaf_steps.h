// The leaf steps of a new tree in the single-output loop: the leaf fit right after growth
// (Stein shrinkage, the robust refit of a tree that is not honest, the adaptive leaf terms or an
// oblivious tree's lookup leaves), and the leaf-correction passes after the tree's
// training-score update.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/objectives/objectives.h"
#include "grow/leaves/cat_lookup_leaves.h"
#include "grow/leaves/leaf_refit.h"
#include "record/fit_plan.h"
#include "record/model.h"
#include "split/kinds/cat_lookup_search.h"
#include "split/scan/tree_penalties.h"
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
  // focus structure modes), or on part of its sample (an audited tree): its leaves are refit on
  // grad and hess after the Stein shrinkage.
  bool blended_refit = false;
  // The rows of that refit: an audited tree's whole sample; empty for the build rows.
  std::span<const uint32_t> blended_refit_rows = {};
};

// The options every leaf step of a fit reads, read once at set-up (tree_leaf_settings) and
// handed to each tree's steps.
struct TreeLeafSettings {
  // l1 (the refits), gamma and min_child_weight (lookup leaves, leaf terms), leaf_var_shrink
  // (the correction passes); lambda is the tree's own (TreeLeafFit::lambda).
  TreePenalties penalties;
  bool stein_leaves = false;
  bool stein_levels = false;
  bool honest = false;
  RobustLeafSettings robust;         // without the honest blend (a tree that is not honest)
  RobustLeafSettings honest_robust;  // with the honest blend honest_tau
  bool adaptive_leaf_experts = false;
  double cat_lookup_smooth = 0.0;
  bool adaptive_cat_lookup_smooth = false;
  // The task's cap on a leaf's step, which the adaptive leaf terms obey too.
  double term_cap = 0.0;
  uint64_t leaf_correction = 0;
};

// The leaf-step options of the model.
TreeLeafSettings tree_leaf_settings(const OrvaneModel& m);

// The categorical-tuple settings of the adaptive leaf terms: present when cat_tuple_lookups is
// on, cat_lookup_smooth > 0, the task is not "regression" and at least two features of the
// matrix have lookup bins with more than one code.
std::optional<CatTupleConfig> cat_tuple_config(const OrvaneModel& m, const BinnedData& binned);

// The settings of the adaptive leaf terms of a tree with L2 penalty `lambda`, from the leaf-step
// options and the categorical-tuple settings (none: no tuples).
AdaptiveLeafSettings adaptive_leaf_settings(const TreeLeafSettings& s, double lambda,
                                            const CatTupleConfig* cat_tuple);

// The rows and settings of one tree's leaf steps.
struct TreeLeafFit {
  std::span<const uint32_t> build_rows;
  // An honest tree's estimation rows; empty for any other tree.
  std::span<const uint32_t> estimation_rows = {};
  double lambda = 0.0;  // the tree's L2 penalty
  Task task = Task::kRegression;
  GrowPolicy policy = GrowPolicy::kDepthwise;
  // Settings of the adaptive leaf terms (none: no tuples).
  const CatTupleConfig* cat_tuple = nullptr;
};

// The leaf steps of a tree right after growth: with stein_leaves on (and honest off), Stein
// shrinkage on the build rows; then, for a tree grown on other vectors, its leaves refit on the
// round's gradients.
void fit_grown_tree_leaves(const TreeLeafSettings& s, DecisionTree& tree, const BinnedData& binned,
                           const TreeLeafVectors& vectors, const TreeLeafFit& fit);

// An honest tree's leaves from its estimation rows: the robust refit with the honest blend, then,
// with cat_lookup_smooth > 0, adaptive_leaf_experts off and a policy that is not oblivious, its
// lookup leaves. `grad` and `hess` must be free of any per-tree row weights.
void estimate_honest_tree_leaves(const TreeLeafSettings& s, DecisionTree& tree,
                                 const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, const TreeLeafFit& fit);

// The leaf steps after the leaves are estimated: with any robust leaf option set, the robust
// refit on the build rows without the honest blend (a tree that is not honest); then, with
// adaptive_leaf_experts on, the adaptive leaf terms on the estimation rows when not empty (an
// honest tree's), else on the build rows; otherwise, for an oblivious tree with
// cat_lookup_smooth > 0, its lookup leaves on the build rows.
void fit_tree_leaf_terms(const TreeLeafSettings& s, DecisionTree& tree, const BinnedData& binned,
                         const TreeLeafVectors& vectors, const TreeLeafFit& fit);

// The second half of fit_tree_leaf_terms alone (no robust refit): the adaptive leaf terms, or an
// oblivious tree's lookup leaves.
void fit_tree_leaf_extras(const TreeLeafSettings& s, DecisionTree& tree, const BinnedData& binned,
                          std::span<const double> grad, std::span<const double> hess,
                          const TreeLeafFit& fit);

// What the leaf-correction passes read and change.
struct LeafCorrectionInputs {
  std::span<const double> labels;
  std::span<const double> sample_weights;  // empty: unweighted
  std::span<const double> round_grad;      // the round's gradients (the variance shrinkage's)
  std::span<const uint32_t> all_rows;      // 0 .. n_rows - 1
  double step = 0.0;                       // the tree's score step
  double lambda = 0.0;                     // the round's L2 penalty
  ObjectiveSettings objective;  // the round's objective, whose loss the passes are held to
  // What the tree's score update added to each row when it was not step x the tree's output
  // (the leave-one-out update); empty when it added exactly that.
  std::span<const double> first_update;
  // Settings of the adaptive leaf terms each pass refits (none: no tuples).
  const CatTupleConfig* cat_tuple = nullptr;
};

// Runs m.leaf_correction passes over a tree whose outputs the training scores already hold:
// each takes the gradients at the current scores (sample weights applied), takes the tree out of
// the scores, refits its leaves on every row and puts it back. The first pass takes out
// `first_update` where given, so that nothing of the tree's first update stays in the scores.
// With adaptive_leaf_experts on and cat_lookup_smooth > 0 each pass also refits the leaf terms.
void run_leaf_correction_passes(const TreeLeafSettings& s, DecisionTree& tree,
                                const BinnedData& binned, const LeafCorrectionInputs& in,
                                std::span<double> train_scores, GradientScratch& scratch);

}  // namespace orvane
