// The audited depth-wise grower: a depth-wise tree whose every candidate split, found on the
// node's own rows, is re-scored as the same fixed test on the node's share of a held-out audit
// row set. The two gains are combined by the audit mode, so that a split the held-out rows do not
// support loses against one they do, or is not taken at all.
#pragma once

#include <cstdint>
#include <span>

#include "grow/node/grow_params.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Grows one tree over `rows` (the node rows) with params.audit_rows as the audit rows and
// params.audit_mode as the combination, and writes it into `out`. L1 is 0 throughout. Reads
// lambda, gamma, min_child_weight, colsample_bylevel, random_strength, cat_smooth,
// cat_lookup_smooth, gain_penalty, max_depth, feature_mask, seed, monotone_constraints and
// extra_trees.
//
// Without audit rows, with mode 0 or with extra_trees it grows the plain depth-wise tree with
// the fixed settings of that case: the params' lambda, gamma, min_child_weight,
// colsample_bylevel, random_strength, cat_smooth, cat_lookup_smooth, max_depth, feature_mask,
// seed, monotone_constraints, gain_penalty, extra_trees and leaf_extras, and everything else off
// (L1 0, no lookahead, no sparse oblique or interval splits, no forced root, not adaptive, no
// leaf variance shrinkage, no categorical pairs, no held-out arbitration, no gain prior, no
// thermal noise). Reports nothing; does not fill params.row_leaves on the audited path (it
// clears the list there).
void grow_tree_depthwise_audited(DecisionTree& out, const BinnedData& data,
                                 std::span<const double> grad, std::span<const double> hess,
                                 std::span<const uint32_t> rows, const GrowParams& params);

}  // namespace orvane
