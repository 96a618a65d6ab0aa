#include "split/cat_pair_split.h"

#include "platform/status.h"

namespace orvane {

SplitCandidate find_cat_pair_split(const NodeRows& node, const SplitSettings& settings,
                                   double gain_to_beat, std::span<const uint64_t> features,
                                   uint64_t depth, const JitCatPairConfig& config) {
  throw_internal_fault("categorical-pair splits are not built; the option table refuses them");
}

}  // namespace orvane
