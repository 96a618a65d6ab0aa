/*
 * Divides a tree's sampled rows into those it grows on and those kept to calibrate leaf experts.
 * apply_expert_split drives it: expert_split_wanted gates the round, split_rows_for_experts builds
 * both lists, and they are then moved into the plan. Every early return leaves the plan as it was.
 */
#include "boost/rounds/expert_split.h"

#include <utility>

#include "boost/leaves/leaf_experts.h"
#include "platform/hash.h"

namespace orvane {

bool expert_split_wanted(const ExpertSettings& s, const ExpertSplitRound& round) {
  return leaf_experts_eligible(s, round.task, round.categorical_flags) && !round.weighted_rows;
}

std::optional<ExpertRowSplit> split_rows_for_experts(const ExpertSettings& s, uint64_t round,
                                                     uint64_t tree_index,
                                                     std::span<const uint32_t> sample) {
  const uint64_t key = s.seed + round * 0x9E3779B97F4A7C15ull + tree_index * 0xBF58476D1CE4E5B9ull;
  ExpertRowSplit split;
  // About a quarter of the rows calibrate.
  split.fit_rows.reserve(sample.size() - sample.size() / 4);
  // Capacity is only an estimate, as the hash decides the real counts: 10 rows reserve 8 and 3.
  split.calibration_rows.reserve(sample.size() / 4 + 1);
  for (uint32_t x : sample) {
    // The side depends on the row id and key, not on position, so a row sampled twice lands on one
    // side both times.
    if ((mix(key + x) & 3u) == 0) {
      split.calibration_rows.push_back(x);
    } else {
      split.fit_rows.push_back(x);
    }
  }
  if (split.fit_rows.size() < s.min_leaf || split.calibration_rows.size() < s.min_cal) {
    return std::nullopt;
  }
  return split;
}

void apply_expert_split(const ExpertSettings& s, const ExpertSplitRound& round, TreePlan& plan) {
  if (plan.honest_split || plan.audited_split) return;
  if (!expert_split_wanted(s, round)) return;
  std::optional<ExpertRowSplit> split =
      split_rows_for_experts(s, round.index, plan.index, plan.sample);
  if (!split) return;
  // Storage must be filled first, since build_rows is assigned from it.
  plan.build_storage = std::move(split->fit_rows);
  plan.build_rows = plan.build_storage;
  plan.calibration_rows = std::move(split->calibration_rows);
  plan.expert_split = true;
}

}  // namespace orvane
