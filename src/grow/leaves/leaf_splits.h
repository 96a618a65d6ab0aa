// One more split for every leaf of a finished tree.
//
// After training, the ensemble can still gain from splitting leaves that the grower stopped at:
// each leaf is split once more on gradients the caller supplies (normally the residuals of the
// rest of the ensemble). The tree grows in place: two new leaves are appended per split, with the
// default fields of a fresh leaf and no leaf terms.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Splits each leaf i of the tree (in ascending order, nodes appended by this call excluded)
// whose row list node_rows[i] holds at least 2 rows and whose hessian sum reaches
// max(min_child_weight, 1e-10), with the best split of all the matrix's features when its gain is
// finite and positive. The split node keeps its value, drops its lookup table and its
// categorical-pair fields; the children get the Newton values of their rows,
// -G / ((lambda + H) + lambda / sqrt(max(n, 1))), and all three the hessian sums and row counts.
// Nodes beyond node_rows have no rows. Returns the number of leaves split.
// Of the penalties it reads lambda, min_child_weight and cat_smooth.
uint64_t split_leaves_further(DecisionTree& tree, const BinnedData& data,
                              std::span<const double> grad, std::span<const double> hess,
                              std::span<const std::vector<uint32_t>> node_rows,
                              const TreePenalties& penalties);

// Extends every non-empty leaf-term list of the tree to its node count (slopes 0, features
// 4294967295), so that the nodes split_leaves_further appended have term blocks that add nothing,
// as a saved tree's lists must cover every node. Outputs do not change.
void pad_leaf_terms_to_nodes(DecisionTree& tree);

}  // namespace orvane
