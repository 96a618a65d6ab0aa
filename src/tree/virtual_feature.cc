#include "tree/virtual_feature.h"

#include "platform/status.h"

namespace orvane {

// No fit registers virtual features yet, so no tree can reach one; a matrix that holds one
// anyway must not be walked with a made-up value.
double eval_virtual_feature_row(const VirtualFeatureDef&, std::span<const double>) {
  throw_internal_fault("virtual feature evaluation is not available yet");
}

}  // namespace orvane
