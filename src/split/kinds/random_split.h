// Randomized splits (extra_trees): a few seeded cuts per feature instead of a full scan.
//
// Each candidate feature gets at most three cuts drawn from stateless 64-bit hashes of the node
// seed, the feature's position in the candidate list and the trial number; only those cuts are
// scored. The same seed and candidate list therefore always give the same split, whatever the
// thread count, and moving a feature in the list changes its draws.
#pragma once

#include <cstdint>
#include <span>

#include "split/histogram/node_rows.h"
#include "split/scan/split_settings.h"
#include "tree/decision_tree.h"

namespace orvane {

// The draw of trial k of the feature at list position i under `seed`: a numeric feature cuts
// at C[idx mod |C|] of its cut set C, a categorical one sends the first
// (draw mod (count - 1)) + 1 of its ordered categories left.
uint64_t random_numeric_draw(uint64_t seed, uint64_t position, uint64_t trial);
uint64_t random_categorical_draw(uint64_t seed, uint64_t position, uint64_t trial);

// The best of the drawn cuts over `features` (in list order) for the node, or the no-split
// candidate (feature 0). settings.seed is the node's draw seed; lambda, gamma, min_child_weight
// and the monotone signs are read from settings, the pessimism from the matrix. No L1 term, no
// variance term and no noise enter. The left sums are left NaN. The scratch buffers (at least as
// long as the largest bin count of a candidate) serve the sequential path and are overwritten;
// a large node scans its features on the pool, each task with scratch of its own.
SplitCandidate find_random_split(const NodeRows& node, const SplitSettings& settings,
                                 std::span<const uint64_t> features, std::span<double> scratch_grad,
                                 std::span<double> scratch_hess);

}  // namespace orvane
