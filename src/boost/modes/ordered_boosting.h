// Ordered boosting: per-row out-of-bag sums of the trees that did not sample the row, the
// ordered scores the round's gradients are taken at, and the out-of-bag step-scale rule.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "record/fit_plan.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

struct OutOfBagSums {
  std::vector<double> sum;
  std::vector<double> sum_sq;
  std::vector<uint32_t> count;
};

// A row list as a bitset of ceil(n_rows / 64) words (bit r = row r).
std::vector<uint64_t> row_bitset(std::span<const uint32_t> rows, uint64_t n_rows);

// Adds o = step x the tree's output to the sums of every row whose bit is clear.
void add_out_of_bag_outputs(const DecisionTree& tree, const BinnedData& binned, double step,
                            std::span<const uint64_t> in_sample, OutOfBagSums& oob);

// The ordered score of every row at round r of n_rounds with n_trees trees: a blend of the
// out-of-bag estimate base + (N / n) S and the training score, by the round's weight
// (1 - cos(pi r / n_rounds)) / 2, the count's confidence and the estimate's stability.
void ordered_scores(const OutOfBagSums& oob, std::span<const double> train_scores,
                    double base_score, uint64_t n_trees, uint64_t r, uint64_t n_rounds,
                    std::span<double> out);

// The out-of-bag step-scale rule after a round.
struct StepScaleState {
  double step_scale = 1.0;
  double best_loss = __builtin_inf();
  uint64_t rounds_since_best = 0;
};

// The out-of-bag loss of the rows seen out of bag at least twice is compared with the best so
// far; every third round in a row without a 0.1 % improvement lowers the scale by 0.7, down to
// 0.25. Fewer than 20 such rows change nothing.
void update_step_scale(const OutOfBagSums& oob, std::span<const double> labels, Task task,
                       double base_score, uint64_t n_trees, StepScaleState& s);

}  // namespace orvane
