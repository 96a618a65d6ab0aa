// The vertical-init prior: an additive model of the raw columns that gives every row its own
// starting margin (fitted by the feature-engineering layer, read by prediction and by the
// training's evaluation scores).
#pragma once

#include <span>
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

// The prior's starting margin of a raw row: `mean` plus, in column order, for every column f
// of the row that has an effects list of at least two entries, the effect of the bin its value
// falls in: the number of edges strictly below a finite value, the number of edges + 1 for NaN
// and infinities (a column without an edges list has none); a bin beyond the effects adds
// nothing.
double vertical_prior_margin(const VerticalPrior& prior, std::span<const double> row);

}  // namespace orvane
