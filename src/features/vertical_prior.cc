/*
 * Looks up the bin of each raw value and sums the bins' effects onto a base margin; the fit codes
 * its training rows with the same lookup.
 */
#include "features/vertical_prior.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "features/vertical_prior_fit.h"

namespace orvane {

std::size_t vertical_prior_code(std::span<const double> edges, double x) {
  // Without this exit NaN would land in bin 0, since no edge compares below it.
  if (!std::isfinite(x)) return edges.size() + 1;
  // With edges {1, 3}, 1 gives 0, 2 gives 1 and 5 gives 2.
  return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), x) - edges.begin());
}

double vertical_prior_margin(const VerticalPrior& prior, std::span<const double> row) {
  double s = prior.mean;
  const std::size_t n = std::min(row.size(), prior.effects.size());
  for (std::size_t f = 0; f < n; ++f) {
    const std::vector<double>& effects = prior.effects[f];
    // The fit leaves a lone 0.0 for columns it did not bin.
    if (effects.size() < 2) continue;
    const std::span<const double> edges = f < prior.edges.size()
                                              ? std::span<const double>(prior.edges[f])
                                              : std::span<const double>();
    const std::size_t b = vertical_prior_code(edges, row[f]);
    if (b < effects.size()) s += effects[b];
  }
  return s;
}

}  // namespace orvane
