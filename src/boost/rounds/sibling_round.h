// The loop's side of the sibling block correction: the scores a round of several trees starts
// from, each tree's sample when ordered boosting keeps out-of-bag sums, and the joint
// re-weighting of the round's trees once they are all in the ensemble (sibling_block.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/rounds/boosting_state.h"
#include "boost/settings/boosting_inputs.h"
#include "record/model.h"

namespace orvane {

// Whether the trees of a round are re-weighted together: a correction strength > 0 without
// DART (dart_rate > 0), several trees planned per round, and the objective's task "binary" or
// "regression" without the Huber loss.
bool sibling_block_active(double strength, double dart_rate, const ObjectiveSettings& objective,
                          const LoopFacts& facts);

// Start of a round: keeps the training and evaluation scores it starts from, and the training
// scores' leave-one-out gaps, when the correction is active.
void set_up_sibling_block(bool active, const FitBuffers& buf, SiblingState& sibling);

// A tree in the chain: with ordered boosting, keeps its sample bitset (empty when it has none).
void record_sibling_block_sample(const LoopFacts& facts, const std::vector<uint64_t>* in_sample,
                                 SiblingState& sibling);

// Close of the round: fits and applies the coefficients of the round's trees; when they rewrote
// the training scores, the leave-one-out gaps are those of the round's start again.
void correct_sibling_block(const TrainedTrees& ensemble, const BoostingInputs& in,
                           const BinnedData& binned, BoostingState& st);

}  // namespace orvane
