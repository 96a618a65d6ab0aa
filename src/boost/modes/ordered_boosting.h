// Ordered boosting: per-row out-of-bag sums of the trees that did not sample the row, the
// ordered scores the round's gradients are taken at, and the out-of-bag step-scale rule.
#pragma once

#include <cstdint>
#include <optional>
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
  // Per row, the out-of-bag gap: an estimate of what the trees would have added to the row had
  // they never sampled it, less what they added, in which each tree counts kOutOfBagGapKeep
  // times as much as the tree after it (see add_out_of_bag_outputs). Empty before the first tree.
  std::vector<double> gap;
};

// How much of the out-of-bag gap a row keeps from one tree to the next.
inline constexpr double kOutOfBagGapKeep = 0.95;

// A row list as a bitset of ceil(n_rows / 64) words (bit r = row r).
std::vector<uint64_t> row_bitset(std::span<const uint32_t> rows, uint64_t n_rows);

// How a tree's output o moves the gap of a row out of its sample: by (1 / p - 1) o, p the share
// of the n rows out of the sample. None when no row is out: the tree then moves no gap.
std::optional<double> out_of_bag_gap_factor(std::span<const uint64_t> in_sample, std::size_t n);

// Adds o = step x the tree's output to the sums of every row whose bit is clear, and moves every
// row's gap: gap = keep x gap + (1 / p - 1) o for a row out of the sample, keep x gap - o for a
// row in it, with p the share of the rows out of the sample (0 out: no gap moves).
void add_out_of_bag_outputs(const DecisionTree& tree, const BinnedData& binned, double step,
                            std::span<const uint64_t> in_sample, OutOfBagSums& oob);

// The ordered score of every row at round r of n_rounds with n_trees trees: the training score
// moved by w x the row's out-of-bag gap, w the product of the round's weight
// (1 - cos(pi r / n_rounds)) / 2, the count's confidence and the estimate's stability (the spread
// of the row's out-of-bag outputs against the median size of the rows' extrapolated moves
// N S / n; no starting margin enters the scale, so a shift of every start changes nothing).
void ordered_scores(const OutOfBagSums& oob, std::span<const double> train_scores, uint64_t n_trees,
                    uint64_t r, uint64_t n_rounds, std::span<double> out);

// The out-of-bag step-scale rule after a round.
struct StepScaleState {
  double step_scale = 1.0;
  double best_loss = __builtin_inf();
  uint64_t rounds_since_best = 0;
};

// The out-of-bag loss of the rows seen out of bag at least twice, each extrapolated from its
// own start (starts: one per row, the fit's initial scores; empty: base_score for every row), is
// compared with the best so far; every third round in a row without a 0.1 % improvement lowers
// the scale by 0.7, down to 0.25. Fewer than 20 such rows change nothing.
void update_step_scale(const OutOfBagSums& oob, std::span<const double> labels, Task task,
                       double base_score, std::span<const double> starts, uint64_t n_trees,
                       StepScaleState& s);

}  // namespace orvane
