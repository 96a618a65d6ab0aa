// Rewrites of a new tree's outputs between leaf fitting and the tree's first score update: the
// learning-rate decay over rounds with the step clamp and the per-round scale, the pull of
// sibling leaves toward each other, the sign-confidence scaling of binary leaves and the
// Newton-decrement cap. Each works on one tree in place and reports nothing.
//
// The multiclass loop runs apply_lr_decay_to_tree and then smooth_sibling_leaves,
// scale_leaves_by_sign_confidence and cap_leaf_steps, in that order; the single-output loop runs
// the pieces of apply_lr_decay_to_tree in its own order and the other three in the same order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/status.h"
#include "platform/thread_pool.h"
#include "record/fit_plan.h"
#include "tree/decision_tree.h"

namespace orvane {

// The model options apply_lr_decay_to_tree reads.
struct LrDecaySettings {
  // Size of the last round's trees relative to the first; the decay is off at 1 (the value of a
  // new model), above 1 and for NaN.
  double lr_decay = 1.0;
  // > 0: every node value is clamped to [-max_delta_step, max_delta_step].
  double max_delta_step = 0.0;
  // > 0: strength of the hierarchical shrinkage toward ancestors.
  double hierarchical_shrinkage = 0.0;
};

// The model options scale_leaves_by_sign_confidence reads.
struct SignConfidenceSettings {
  // Only binary fits are scaled.
  Task task = Task::kRegression;
  // Exponent of the confidence; the scaling is off unless it is > 0.
  double sign_confidence_gamma = 0.0;
};

// The factor of round r (from 0) of n_rounds: 1 - (1 - lr_decay) r / (n_rounds - 1), falling
// linearly from 1 at the first round to lr_decay at the last. Exactly 1.0 when the decay is off
// (lr_decay not below 1, or fewer than two rounds).
double lr_decay_factor(double lr_decay, uint64_t round, uint64_t n_rounds);

// A Poisson leaf's Newton step, sum(y - mu) / sum(mu), has no bound where the predicted mean is
// small: one count of 1000 among counts near 1 drove its row's prediction to 1e14, and larger
// counts to infinity. Without a cap of the caller's own (max_delta_step 0), "poisson" fits cap
// every new tree's values at this, before the learning rate.
inline constexpr double kPoissonDefaultMaxDeltaStep = 0.7;

// The cap of a new tree's values: the caller's max_delta_step, or the Poisson default above.
double effective_max_delta_step(Task task, double max_delta_step);

// Clamps every node value (inner nodes too) to [-max_delta_step, max_delta_step] when
// max_delta_step > 0; slopes and lookup tables keep their values, and a NaN value stays NaN.
void clamp_node_values(DecisionTree& tree, double max_delta_step);

// In this order: scales every output by lr_decay_factor (when it is not 1); clamps the node
// values by max_delta_step; with n_trees > 1 scales every output by `scale` (the round's 1 / T);
// with count_prior > 0 shrinks the leaves by their row counts; with hierarchical_shrinkage > 0
// shrinks every node toward its ancestors from the root, the root's own value as reference.
void apply_lr_decay_to_tree(const LrDecaySettings& settings, DecisionTree& tree, uint64_t round,
                            uint64_t n_rounds, uint64_t n_trees, double scale, double count_prior);

// For every inner node (in index order) whose two children are both leaves, moves each child's
// value toward the other's by strength / 2 of their difference, both from the old values: 1
// makes the two equal to their mean. The same is done entry by entry to the two leaves' ramp
// blocks, leaf-pair slopes and quadratic blocks where both exist in full; lookup tables are left
// alone. Nothing unless strength > 0 (NaN included).
void smooth_sibling_leaves(DecisionTree& tree, double strength);

// Binary leaves whose rows disagree on the direction of the step are shrunk: a leaf reached by c
// of the rows 0 .. n - 1, with s = (rows with g > 0) - (rows with g < 0), has its value and its
// slopes (not its lookup table) multiplied by (|s| / c)^gamma. Leaves without rows keep their
// outputs. Nothing unless the task is binary and gamma > 0.
//
// leaf_of_row(r) returns the leaf that training row r reaches in this tree (the binned walk); it
// is called from several pool threads at once, once per row, before anything changes. g must
// hold n values and every leaf returned must be a node of the tree (InternalFault otherwise).
template <class LeafOfRow>
void scale_leaves_by_sign_confidence(const SignConfidenceSettings& settings, DecisionTree& tree,
                                     std::span<const double> g, std::size_t n,
                                     const LeafOfRow& leaf_of_row);

// Limits every node's step by its curvature: with d = lambda + the node's hessian sum (0 where
// node_h_sum has no entry), a node whose |value| exceeds L = cap / sqrt(d) has its whole output
// set (value, lookup table, slopes) scaled by L / |value|. Nodes with d <= 1e-12 are skipped, and
// so is a NaN value or bound. Nothing unless cap > 0 and node_h_sum is not empty.
void cap_leaf_steps(DecisionTree& tree, double lambda, double cap);

// ---------------------------------------------------------------------------------------------

namespace detail {

// Row chunks of the tally: at least this many rows each, and at most this many chunks.
inline constexpr std::size_t kSignConfidenceMinRowsPerChunk = 16384;
inline constexpr std::size_t kSignConfidenceMaxChunks = 64;

// Applies the scaling from the per-node tallies: entries 2 x node and 2 x node + 1 hold the
// node's row count and sign sum.
void apply_sign_confidence(DecisionTree& tree, double gamma, std::span<const int64_t> tallies);

}  // namespace detail

template <class LeafOfRow>
void scale_leaves_by_sign_confidence(const SignConfidenceSettings& settings, DecisionTree& tree,
                                     std::span<const double> g, std::size_t n,
                                     const LeafOfRow& leaf_of_row) {
  const double gamma = settings.sign_confidence_gamma;
  if (!(gamma > 0.0) || settings.task != Task::kBinary) return;
  ORVANE_CHECK(g.size() >= n, "sign confidence over more rows than gradients");
  const std::size_t n_nodes = tree.values.size();
  if (n == 0 || n_nodes == 0) return;
  // The tallies are integers, so any chunking gives the same totals; the chunk count is bounded
  // to keep one tally array per chunk affordable for large trees.
  const std::size_t grain = std::max(detail::kSignConfidenceMinRowsPerChunk,
                                     (n - 1) / detail::kSignConfidenceMaxChunks + 1);
  const std::vector<std::vector<int64_t>> partials =
      parallel_chunk_partials(n, grain, [&](std::size_t begin, std::size_t end) {
        std::vector<int64_t> tallies(2 * n_nodes, 0);
        for (std::size_t r = begin; r < end; ++r) {
          const std::size_t leaf = static_cast<std::size_t>(leaf_of_row(r));
          ORVANE_CHECK(leaf < n_nodes, "row routed to a node outside the tree");
          tallies[2 * leaf] += 1;
          tallies[2 * leaf + 1] += (g[r] > 0.0) - (g[r] < 0.0);
        }
        return tallies;
      });
  std::vector<int64_t> totals(2 * n_nodes, 0);
  for (const std::vector<int64_t>& part : partials) {
    for (std::size_t i = 0; i < totals.size(); ++i) totals[i] += part[i];
  }
  detail::apply_sign_confidence(tree, gamma, totals);
}

}  // namespace orvane
