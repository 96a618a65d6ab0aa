/*
 * Answers every request for an interval split by raising an internal fault, so no candidate comes
 * back and the histogram, sums and settings go unread.
 */
#include "split/interval_split.h"

#include "platform/status.h"

namespace orvane {

SplitCandidate find_interval_split(const BinnedData& data, uint64_t feature,
                                   std::span<const double> grad_hist,
                                   std::span<const double> hess_hist, double g_miss, double h_miss,
                                   double g, double h, const SplitSettings& settings) {
  throw_internal_fault("interval splits are not built; the option table refuses them");
}

}  // namespace orvane
