// Reworking a finished softmax ensemble: the joint re-fit of every tree's leaf values (and, with
// leaf_linear, its ramp slopes on the numeric features) at the softmax gradients of its class,
// all other trees held fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// Rows per block of the softmax and score-update kernels of the multiclass refinement.
inline constexpr std::size_t kMulticlassRefineBlockRows = 256;

// n_passes passes over the trees of a K-class model in index order; tree t serves class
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
enum class SiblingCollapse : uint8_t { kOff, kAfterPasses };
struct MulticlassRefineRun {
  SiblingCollapse collapse = SiblingCollapse::kOff;
  std::span<const double> start;  // the rows' served starting margins; see above
};
void refine_multiclass_trees(OrvaneModel& model, const BinnedData& binned,
                             std::span<const double> y, uint64_t n_rows, uint64_t n_classes,
                             uint64_t n_passes, const MulticlassRefineRun& run = {});

}  // namespace orvane
