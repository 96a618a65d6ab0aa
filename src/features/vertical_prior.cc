#include "features/vertical_prior.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace orvane {

double vertical_prior_margin(const VerticalPrior& prior, std::span<const double> row) {
  double s = prior.mean;
  const std::size_t n = std::min(row.size(), prior.effects.size());
  for (std::size_t f = 0; f < n; ++f) {
    const std::vector<double>& effects = prior.effects[f];
    if (effects.size() < 2) continue;
    const std::span<const double> edges = f < prior.edges.size()
                                              ? std::span<const double>(prior.edges[f])
                                              : std::span<const double>();
    const double x = row[f];
    std::size_t b = edges.size() + 1;
    if (std::isfinite(x)) {
      b = static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), x) - edges.begin());
    }
    if (b < effects.size()) s += effects[b];
  }
  return s;
}

}  // namespace orvane
