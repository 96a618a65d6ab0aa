/*
 * Turns a vector of doubles into centred ranks or signs, paired with unit weights. Rank mode sorts
 * indices rather than values, walks the sorted order in runs of ties, and writes each run's shared
 * rank back through the indices, so results stay in input order.
 */
#include "platform/value_transform.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orvane {

std::optional<TransformedValues> transform_values_by_mode(std::span<const double> values,
                                                          std::string_view mode) {
  const std::size_t n = values.size();
  if (n == 0 || (mode != "rank" && mode != "sign")) return std::nullopt;
  TransformedValues out{std::vector<double>(n), std::vector<double>(n, 1.0)};

  if (mode == "sign") {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = values[i];
      out.values[i] = v > 1e-12 ? 1.0 : (v < -1e-12 ? -1.0 : 0.0);
    }
    return out;
  }

  // NaN sorts after every number; each NaN then forms a run of its own, since no difference
  // with a NaN is below the tie tolerance.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double va = values[a], vb = values[b];
    if (std::isnan(va)) return false;
    if (std::isnan(vb)) return true;
    return va < vb;
  });
  const double centre = (static_cast<double>(n) + 1.0) / 2.0;
  for (std::size_t s = 0; s < n;) {
    const double first = values[order[s]];
    std::size_t e = s;
    while (e + 1 < n && std::fabs(values[order[e + 1]] - first) < 1e-12) ++e;
    // Positions s to e hold the 1-based ranks s + 1 to e + 1, and this is their mean. For {3, 1,
    // 1} the two ones share 1.5 and the 3 gets 3, so with centre 2 the output is {1, -0.5, -0.5}.
    const double rank = static_cast<double>(s + e) / 2.0 + 1.0;
    for (std::size_t k = s; k <= e; ++k) out.values[order[k]] = rank - centre;
    s = e + 1;
  }
  return out;
}

}  // namespace orvane
