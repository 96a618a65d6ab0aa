// A round that grows its trees one after another: the round's tree count and path, then for each
// tree its sample, features and row split, its growth, its leaves and the chain into the
// ensemble; the negative-correlation refresh between trees.
#pragma once

#include <cstdint>

#include "boost/rounds/boosting_state.h"
#include "boost/rounds/grower_dispatch.h"
#include "boost/settings/boosting_inputs.h"
#include "grow/node/grow_params.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// The round's trees: the NCL tree count, the cyclic order, the main-effect leader, the path
// (with the samples of a pre-drawn sequential round) and the sequential round's usage state.
void plan_round_trees(const BinnedData& binned, BoostingState& st);

// After a tree was grown: a root taken ahead that it did not use up was turned down, and the
// fit takes no more (see root_ahead_for_next_tree).
void settle_root_ahead(FitBuffers& buf);

// The trees of a sequential round: each is sampled, grown, refit and sent through the chain
// before the next one is sampled.
void grow_sequential_round(OrvaneModel& m, const BoostingInputs& in, BinnedData& binned,
                           BoostingState& st, const GrowerSet& growers,
                           const GrowParams& grow_template);

// NCL: after tree `index` of the round's chain, when another tree of the round follows, blends
// gradients fresh at the new scores into the round's.
void refresh_ncl_gradients(double ncl_lambda, const BoostingInputs& in, uint64_t index,
                           const RoundState& round, FitBuffers& buf);

}  // namespace orvane
