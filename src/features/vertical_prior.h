// The vertical-init prior: an additive model of the raw columns that gives every row its own
// starting margin (fitted by the feature-engineering layer, read by prediction).
#pragma once

#include <vector>

namespace orvane {

struct VerticalPrior {
  // Base margin of every row.
  double mean = 0.0;
  // Per raw column, its ascending distinct bin edges (empty for a column without bins).
  std::vector<std::vector<double>> edges;
  // Per raw column, the additive effect of each bin: one per finite-value bin, then one for a
  // missing value. A column with fewer than two entries takes no part.
  std::vector<std::vector<double>> effects;
};

}  // namespace orvane
