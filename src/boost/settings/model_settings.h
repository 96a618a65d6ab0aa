// The settings records defined below the model record (the growers', the split searches' and the
// leaf refits'), each filled from the model's options in one place. The boosting blocks' own
// records are read beside their definitions.
#pragma once

#include <cstdint>
#include <span>

#include "grow/leaves/leaf_refit.h"
#include "grow/node/grow_params.h"
#include "record/model.h"
#include "split/kinds/cat_pair_split.h"
#include "split/scan/tree_penalties.h"

namespace orvane {

// The robust leaf options with the given blend count (the honest blend, or 0).
RobustLeafSettings robust_leaf_settings(const OrvaneModel& m, double tau);

// The grower settings every depth-wise tree of a fit shares, from the options: the per-tree
// fields (lambda, depth, mask, seed, forced root, held-out rows) are filled by the loop.
// `monotone` must outlive the returned record.
GrowParams depthwise_grow_params(const OrvaneModel& model, std::span<const int8_t> monotone,
                                 uint64_t leaf_budget);

// The penalties of every tree's leaves and splits, from the model's options (lambda_reg, l1_reg,
// gamma, min_child_weight, gain_penalty, cat_smooth, random_strength, leaf_var_shrink).
TreePenalties tree_penalties(const OrvaneModel& m);

// The just-in-time categorical-pair settings of a node search, from the six jit_catpair options.
JitCatPairConfig jit_cat_pair_config(const OrvaneModel& model);

// A tree's leaf budget: max_leaves when it is not 0, else 2^max_depth, saturating at the largest
// u64 from a depth of 64 on (a shift by 64 or more is undefined).
uint64_t leaf_budget(uint64_t max_leaves, uint64_t max_depth);

}  // namespace orvane
