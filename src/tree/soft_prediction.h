// Soft prediction: a tree's numeric splits become logistic, so that a raw row near a threshold
// gets a mix of both subtrees instead of one side's output.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Output of a tree for a raw row with every numeric split softened: the left child receives
// weight 1 / (1 + exp((x - e) / (bandwidth * scale_f))) of the branch, scale_f the caller's
// scale of feature f (1.0 when absent or not positive). Branches below 1e-4 are dropped; at
// most 127 branches are pending at once.
double predict_row_soft(const DecisionTree& t, const BinnedData& binned,
                        std::span<const double> row, std::span<const double> scales,
                        double bandwidth);

// The scale of each of the first n_cols features for predict_row_soft: the mean width of its
// bins, (last edge - first edge) / number of edges, where it has two or more edges spanning a
// positive width; 1.0 otherwise.
std::vector<double> soft_feature_scales(std::span<const std::vector<double>> edges,
                                        std::size_t n_cols);

}  // namespace orvane
