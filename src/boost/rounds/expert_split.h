// The row split of a tree whose leaves may get experts: a share of the tree's sample is kept
// back from growth so that each expert is judged on rows it was not fitted on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/leaves/leaf_experts.h"
#include "boost/rounds/boosting_state.h"
#include "record/fit_plan.h"

namespace orvane {

// The round of a tree, as the expert split reads it.
struct ExpertSplitRound {
  Task task = Task::kRegression;
  std::span<const uint8_t> categorical_flags;  // of the training columns
  uint64_t index = 0;
  // Bagging weights or a GOSS sample shape the round's rows (their weights the calibration rows
  // would carry).
  bool weighted_rows = false;
};

// Whether the trees of a round split their samples for leaf experts: the experts are eligible
// for the round's task and column flags, and no weights shape the round's rows.
bool expert_split_wanted(const ExpertSettings& s, const ExpertSplitRound& round);

struct ExpertRowSplit {
  std::vector<uint32_t> fit_rows;
  std::vector<uint32_t> calibration_rows;
};

// Splits tree `tree_index` of round `round`: a sample row x becomes a calibration row when the
// two lowest bits of mix(key + x) are 0, key = seed + round x 0x9E3779B97F4A7C15 + tree_index x
// 0xBF58476D1CE4E5B9, else a fit row; both lists keep the sample's order. None when fewer than
// min_leaf fit rows or min_cal calibration rows result: the tree then grows on its whole sample.
std::optional<ExpertRowSplit> split_rows_for_experts(const ExpertSettings& s, uint64_t round,
                                                     uint64_t tree_index,
                                                     std::span<const uint32_t> sample);

// The expert split of a sequential tree whose rows no other split has divided: when the round
// wants it and it holds, the plan's build rows become the fit rows and its calibration rows are
// set, and expert_split is marked.
void apply_expert_split(const ExpertSettings& s, const ExpertSplitRound& round, TreePlan& plan);

}  // namespace orvane
