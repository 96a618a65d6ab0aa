// The model as its rounds left it, kept while the passes after the rounds rework it, so that the
// fit can put it back when the reworked model scores worse on the evaluation rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "record/model.h"
#include "tree/decision_tree.h"

namespace orvane {

// What the passes after the rounds may write: the trees' nodes and leaf terms, the tree weights
// (the corrective block refit), the soft-prediction bandwidth and the categorical offset maps.
// They add or drop no tree.
struct PassCheckpoint {
  bool taken = false;
  std::vector<DecisionTree> trees;
  std::vector<double> tree_weights;
  double soft_predict_bandwidth = 0.0;
  CtrMapList cat_offset_maps;
};

// Keeps the model's reworkable fields in `checkpoint` (marks it taken).
void take_pass_checkpoint(const OrvaneModel& model, PassCheckpoint& checkpoint);

// Exchanges the model's reworkable fields with the checkpoint's: called twice it restores both.
void swap_pass_checkpoint(OrvaneModel& model, PassCheckpoint& checkpoint);

// The history entry of the round whose model the fit serves: with the truncation to the best
// round (an evaluation set, early_stopping_rounds > 0, keep_all_trees off) the first entry
// strictly below every one before it and the lowest (the first when none is finite, as the
// truncation then keeps the first round's trees); otherwise the last. The history must not be
// empty.
std::size_t served_round_entry(std::span<const double> history, bool truncated_to_best);

}  // namespace orvane
