// Reworking a finished softmax ensemble: the joint re-fit of every tree's leaf values (and, with
// leaf_linear, its ramp slopes on the numeric features) at the softmax gradients of its class,
// all other trees held fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "record/model.h"
#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Rows per block of the softmax and score-update kernels of the multiclass refinement.
inline constexpr std::size_t kMulticlassRefineBlockRows = 256;

// Whether a refinement ends with the collapse of insignificant sibling splits, and the rows'
// served starting margins (see refine_class_ensemble).
enum class SiblingCollapse : uint8_t { kOff, kAfterPasses };
struct MulticlassRefineRun {
  SiblingCollapse collapse = SiblingCollapse::kOff;
  std::span<const double> start;
};

// What the passes after the rounds read of the fit's options, filled once.
struct MulticlassRefineSettings {
  // Of the penalties: lambda and l1 (a refitted leaf's Newton value and its soft threshold),
  // gamma (the collapse threshold), min_child_weight (the extra leaf splits, and the least
  // hessian a refitted leaf is estimated with when lambda is 0) and cat_smooth.
  TreePenalties penalties;
  double split_pessimism = 0.0;
  double refine_alpha = 1.0;
  double ramp_lambda = 0.0;
  double step_cap = 0.0;  // the bound on a leaf value (multiclass_step_cap)
  bool leaf_linear = false;
};
MulticlassRefineSettings multiclass_refine_settings(const OrvaneModel& m);

// The trained softmax ensemble the passes rework: its trees, changed in place (never added or
// removed), and what the fit recorded with them.
struct ClassEnsemble {
  std::vector<DecisionTree>* trees = nullptr;
  std::span<const std::vector<uint64_t>> in_sample;  // tree_in_sample
  std::span<const double> base_scores;               // class_base_scores
  uint64_t k = 1;                                    // classes (n_classes, at least 1)
  uint64_t trees_per_class = 1;                      // at least 1
  double step = 0.0;  // every tree's factor: learning_rate x multiclass_tree_lr_scale
};
ClassEnsemble class_ensemble(OrvaneModel& m);

// n_passes passes over the trees of the K-class ensemble e in index order; tree t serves class
// (t / max(multiclass_trees_per_class, 1)) mod K. Each tree is taken out of the working margins
// (class_base_scores, or zeros, plus learning_rate x multiclass_tree_lr_scale x every tree's
// value and leaf terms), its leaves re-fit on the rows outside its tree_in_sample bitset with the
// plain softmax gradients of its class (Newton value soft-thresholded by l1_reg; with leaf_linear
// ramp slopes on the leaf's numeric ramp features when there are at least two of them and twice
// as many rows), blended in by refine_alpha and put back. A leaf takes its Newton step as its
// value, within the trees' step bound (multiclass_step_cap), so that the tree moves its rows'
// margins by the learning rate's share of that step, as the single-output refinement does: a
// leaf that took the whole move fits its training rows and loses the held-out ones. Each leaf then
// moves from its old value only as far as the training loss of its rows does not rise
// (guard_class_tree_leaves), so a pass never raises the training loss. The class of a row is its
// label truncated toward zero. No random numbers.
//
// The working margins are those the model serves: run.start (n_rows x K, row-major: the fit's
// initial scores) when it holds that many values, else class_base_scores (or zeros), plus every
// tree's output times the step.
//
// With SiblingCollapse::kAfterPasses, after the passes every tree in turn gets the collapse of its
// insignificant sibling splits (sibling_split_is_insignificant from the root, with max(lambda_reg,
// 1e-12) and collapse_threshold), kept only when the collapsed tree's training loss, the other
// trees held fixed, is not above the tree's own.
void refine_class_ensemble(const MulticlassRefineSettings& s, const ClassEnsemble& e,
                           const BinnedData& binned, std::span<const double> y, uint64_t n_rows,
                           uint64_t n_passes, const MulticlassRefineRun& run = {});

}  // namespace orvane
