// The passes of a multiclass fit after its last round: extra leaf splits, each pass closed by
// one joint refinement of the softmax ensemble, then the n_refine refinement passes and the
// collapse of insignificant sibling splits. They change the trees in place.
#pragma once

#include <span>

#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// n_leaf_splits passes: the margins rebuilt from the rows' served starts (`start`, n_rows x K
// row-major: the fit's initial scores; when it holds another count, class_base_scores or zeros)
// and every stored tree at learning_rate x multiclass_tree_lr_scale; each tree in turn taken out
// of its class's
// column, its leaves split further on the plain softmax gradients of its class (no label
// smoothing, no class weights) and put back; one refinement pass after each. Then, with
// n_refine > 0, n_refine refinement passes and the collapse from every tree's root.
void run_multiclass_end_passes(OrvaneModel& model, const BinnedData& binned,
                               std::span<const double> labels, std::span<const double> start = {});

}  // namespace orvane
