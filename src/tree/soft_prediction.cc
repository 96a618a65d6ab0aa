#include "tree/soft_prediction.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "tree/edge_binning.h"

namespace orvane {
namespace {

// The first bit at or after `from` that is set (`set`) or clear (!`set`) in the mask, or `limit`
// when there is none below it. Bits beyond the mask's words are clear.
std::size_t next_mask_bit(const std::vector<uint64_t>& mask, std::size_t from, std::size_t limit,
                          bool set) {
  while (from < limit) {
    const std::size_t word = from / 64;
    if (word >= mask.size()) return set ? limit : from;
    const uint64_t bits = (set ? mask[word] : ~mask[word]) >> (from % 64);
    if (bits != 0) return std::min(from + static_cast<std::size_t>(std::countr_zero(bits)), limit);
    from = (word + 1) * 64;
  }
  return limit;
}

}  // namespace

double soft_mask_left_share(const std::vector<uint64_t>& mask, std::span<const double> edges,
                            double x, double width) {
  const std::size_t n = edges.size();
  auto below = [&](std::size_t k) {  // F(k): the share at or below edge k
    return k + 1 >= n ? 1.0 : soft_left_share(edges, k, x, width);
  };
  double share = 0.0;
  for (std::size_t lo = next_mask_bit(mask, 0, n, true); lo < n;) {
    const std::size_t end = next_mask_bit(mask, lo, n, false);  // one past the run
    share += below(end - 1) - (lo == 0 ? 0.0 : below(lo - 1));
    lo = next_mask_bit(mask, end, n, true);
  }
  return std::clamp(share, 0.0, 1.0);
}

double predict_row_soft(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                        std::span<const double> scales, double bandwidth) {
  double total = 0.0;
  route_row_soft(t, b, row, scales, bandwidth,
                 [&](std::size_t n, double w) { total += w * soft_leaf_output(t, n, b, row); });
  return total;
}

double soft_output_of_route(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                            std::span<const SoftRouteStep> route) {
  double total = 0.0;
  for (const SoftRouteStep& step : route) {
    const std::size_t n = step.node;
    total += step.weight * (step.inner ? t.values[n] : soft_leaf_output(t, n, b, row));
  }
  return total;
}

std::vector<double> soft_feature_scales(std::span<const std::vector<double>> edges,
                                        std::size_t n_cols) {
  std::vector<double> scales(n_cols, 1.0);
  for (std::size_t f = 0; f < n_cols && f < edges.size(); ++f) {
    // The finite edges only; edges are sorted, so they form one stretch of the list.
    const std::vector<double>& e = edges[f];
    std::size_t first = 0, last = e.size();
    while (first < last && !std::isfinite(e[first])) ++first;
    while (last > first && !std::isfinite(e[last - 1])) --last;
    std::size_t finite = 0;
    for (std::size_t i = first; i < last; ++i) finite += std::isfinite(e[i]) ? 1 : 0;
    if (finite >= 2 && e[last - 1] - e[first] > 0) {
      scales[f] = (e[last - 1] - e[first]) / static_cast<double>(finite);
    }
  }
  return scales;
}

}  // namespace orvane
