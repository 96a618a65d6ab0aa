// The chain every new tree of a single-output round goes through on its way into the ensemble:
// the scalings and shrinkages of its outputs, the training-score update, the evaluation-score
// update and the records the modes keep of it.
//
// The loop computes the next round's gradients during a binary tree's leave-one-out update while
// no step between that update and the next round's gradients can change the scores or the
// objective (next_gradients_in_update in tree_chain.cc): a step added after the score update, at
// the round's close, validation or end, or before the next round's gradients must be added to
// that test.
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

struct LeaveOneOutSums;

// Where a tree comes from: a parallel round's trees arrive scaled by the round's averaging and
// bring their own in-sample bitsets; a sequential tree may be followed by another of its round.
enum class TreeOrigin : uint8_t { kSequentialRound, kParallelRound };

// A tree entering the chain.
struct ChainTree {
  DecisionTree tree;
  TreeOrigin origin = TreeOrigin::kSequentialRound;
  uint64_t index_in_round = 0;
  std::span<const uint32_t> rows;  // its sampled rows
  // The sample as a bitset (bit r = training row r), when the tree has one.
  const std::vector<uint64_t>* in_sample = nullptr;
  // Every row's leaf, from the grower, or empty.
  std::span<const uint32_t> row_leaves;
  // Its leave-one-out leaf sums over `rows` on the round's gradients, taken while it grew.
  const LeaveOneOutSums* loo_sums = nullptr;
};

// Runs the chain over the tree and appends it (with its DART weight) to the model.
void apply_post_tree_chain(OrvaneModel& m, const BoostingInputs& in, const BinnedData& binned,
                           BoostingState& st, ChainTree t);

// The self-score column re-binned from the current training scores.
void rebin_self_score_column(BinnedData& binned, BoostingState& st);

}  // namespace orvane
