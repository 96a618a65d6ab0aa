// Rank and sign transforms of a value vector.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

struct TransformedValues {
  std::vector<double> values;
  std::vector<double> weights;  // one per value, all 1.0
};

// "rank": centred average ranks, values within 1e-12 of a run's first value tying with it;
// "sign": +1 above 1e-12, -1 below -1e-12, else 0 (NaN included). Absent for an empty input or
// any other mode word (the words are matched exactly).
std::optional<TransformedValues> transform_values_by_mode(std::span<const double> values,
                                                          std::string_view mode);

}  // namespace orvane
