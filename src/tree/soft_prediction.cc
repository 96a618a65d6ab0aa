#include "tree/soft_prediction.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "tree/edge_binning.h"

namespace orvane {
namespace {

// Ramp terms of a leaf on a raw row (soft prediction uses neither leaf-pair nor quadratic terms
// nor lookup tables).
double raw_ramp_terms(const DecisionTree& t, std::size_t n, const BinnedData& b,
                      std::span<const double> row) {
  const uint64_t k = t.ramp_k;
  if (t.ramp_slopes.empty() || k == 0 || (n + 1) * k > t.ramp_features.size() ||
      (n + 1) * k > t.ramp_slopes.size()) {
    return 0.0;
  }
  double sum = 0.0;
  for (uint64_t s = 0; s < k; ++s) {
    const uint32_t f = t.ramp_features[n * k + s];
    if (f == kNoFeature || f >= row.size()) continue;
    const std::optional<std::size_t> pos = value_position(checked_at(b.bin_edges, f), row[f]);
    if (pos) sum += t.ramp_slopes[n * k + s] * static_cast<double>(*pos);
  }
  return sum;
}

}  // namespace

double predict_row_soft(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                        std::span<const double> scales, double bandwidth) {
  double total = 0.0;
  route_row_soft(
      t, b, row, scales, bandwidth,
      [&](std::size_t n, double w) { total += w * (t.values[n] + raw_ramp_terms(t, n, b, row)); },
      [&](std::size_t n, double w) { total += w * t.values[n]; });
  return total;
}

double soft_output_of_route(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                            std::span<const SoftRouteStep> route) {
  // Without ramp terms raw_ramp_terms is 0.0 for every leaf; adding that 0.0 stays, as it turns
  // a value of -0.0 into 0.0 just as the walk's sum does.
  const bool ramps = !t.ramp_slopes.empty() && t.ramp_k != 0;
  double total = 0.0;
  for (const SoftRouteStep& step : route) {
    const std::size_t n = step.node;
    if (step.inner) {
      total += step.weight * t.values[n];
    } else {
      const double ramp = ramps ? raw_ramp_terms(t, n, b, row) : 0.0;
      total += step.weight * (t.values[n] + ramp);
    }
  }
  return total;
}

std::vector<double> soft_feature_scales(std::span<const std::vector<double>> edges,
                                        std::size_t n_cols) {
  std::vector<double> scales(n_cols, 1.0);
  for (std::size_t f = 0; f < n_cols && f < edges.size(); ++f) {
    const std::vector<double>& e = edges[f];
    if (e.size() >= 2 && e.back() - e.front() > 0) {
      scales[f] = (e.back() - e.front()) / static_cast<double>(e.size());
    }
  }
  return scales;
}

}  // namespace orvane
