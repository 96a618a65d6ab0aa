/*
 * Sizes a tree's held-back share from its sample count, then cuts a shuffled copy there, drawing
 * from rng only once a split is certain.
 */
#include "boost/rounds/row_splits.h"

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"

namespace orvane {

uint64_t audit_holdout_count(double fraction, uint64_t n) {
  if (n < kMinAuditedSample) return 0;
  const double a = std::clamp(fraction, 0.1, 0.5);
  const uint64_t k = saturating_cast<uint64_t>(std::round(a * static_cast<double>(n)));
  // 40 rows at fraction 0.1 give 4, which is raised to 8.
  if (k < 8) return 8;
  return std::min(k, n - 8);
}

bool audited_row_split(bool honest, Rng& rng, TreePlan& plan) {
  // The negated test also turns down a NaN fraction.
  if (!(plan.audit_fraction > 0.0) || honest || plan.audit_mode == 0 ||
      plan.policy != GrowPolicy::kDepthwise || plan.extra_trees) {
    return false;
  }
  const uint64_t n = plan.sample.size();
  const uint64_t k = audit_holdout_count(plan.audit_fraction, n);
  if (k == 0) return false;
  plan.build_storage.assign(plan.sample.begin(), plan.sample.end());
  rng.shuffle(std::span<uint32_t>(plan.build_storage));
  const auto split = plan.build_storage.begin() + static_cast<std::ptrdiff_t>(n - k);
  // Copied out first, because the erase destroys these rows and invalidates split.
  plan.held_out_rows.assign(split, plan.build_storage.end());
  plan.build_storage.erase(split, plan.build_storage.end());
  // Taken after the erase, so the view covers just the n - k rows left.
  plan.build_rows = plan.build_storage;
  plan.audited_split = true;
  return true;
}

}  // namespace orvane
