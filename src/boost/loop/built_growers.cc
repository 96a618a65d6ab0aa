// The growers of this build and the public training entry. Kept apart from the loop: linking
// this file needs every grower it names.
#include "boost/loop/boosting_loop.h"
#include "boost/rounds/grower_dispatch.h"
#include "grow/growers/audited_grower.h"
#include "grow/growers/depthwise_grower.h"
#include "grow/growers/leafwise_grower.h"
#include "grow/growers/oblivious_grower.h"

namespace orvane {

GrowerSet built_growers() {
  GrowerSet set;
  set.depthwise = &grow_tree_depthwise;
  set.oblivious = &grow_tree_oblivious;
  set.leafwise = &grow_tree_leafwise;
  set.depthwise_audited = &grow_tree_depthwise_audited;
  return set;
}

Status train_boosting_rounds(OrvaneModel& model, const BoostingInputs& inputs) {
  return train_boosting_rounds_with(model, inputs, built_growers());
}

}  // namespace orvane
