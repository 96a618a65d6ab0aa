// Feature pressure: how much one binned feature alone could lower the loss at the current
// gradients, used to name a clearly dominant feature (main-effect trees) and the strongest
// interaction partner of a cycled feature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvane {

// What the pressure scores read of the binned training matrix: the feature-major bin codes
// (feature f, row r at f x n_rows + r; 65535 = missing) and, for the partner search, each
// feature's categorical flag and edge count (a numeric feature has max(edges, 1) bins). Flags
// and edge counts beyond their lists count as numeric and 0.
struct BinnedColumns {
  std::span<const uint16_t> bin_indices;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::span<const uint8_t> is_categorical;
  std::span<const uint64_t> edge_counts;
};

// The model options cyclic_feature_pressure reads.
struct CyclicPartnerSettings {
  double split_pessimism = 0.0;
  double cyclic_partner_min_pressure_ratio = 0.0;
  uint64_t cyclic_partner_bins = 8;  // used clamped to [2, 32]
};

// The gain of splitting on every bin of feature f at once (bins above 4096 and missing rows
// left out), lambda floored at 1e-12 added to each hessian sum. With pessimism rho > 0 and at
// least 64 rows the gain is discounted by how well two hash halves of the rows agree on it.
// 0 when the feature offers nothing; g and h must hold at least n_rows values.
double feature_pressure_score(const BinnedColumns& binned, std::size_t feature,
                              std::span<const double> g, std::span<const double> h,
                              double pessimism, double lambda);

// Scores every feature but the excluded one and returns pick_leading_features of the scores.
std::optional<uint32_t> rank_features_by_pressure(const BinnedColumns& binned,
                                                  std::span<const double> g,
                                                  std::span<const double> h,
                                                  std::optional<uint32_t> excluded, double gamma,
                                                  double pessimism, double lambda);

// The top feature when it clearly leads: above max(gamma, 0), and at least 3% ahead of the
// second when its share of the total is large enough, else at least 75% ahead. Only finite
// positive scores count.
std::optional<uint32_t> pick_leading_features(std::span<const std::pair<uint32_t, double>> scores,
                                              std::optional<uint32_t> excluded, double gamma);

// The feature whose coarse two-way grid with the cycled feature c explains most beyond both
// main effects, when that interaction exceeds c's own pressure times the minimum ratio. Only
// numeric features with at least two bins take part.
std::optional<uint32_t> cyclic_feature_pressure(const CyclicPartnerSettings& settings,
                                                const BinnedColumns& binned, std::size_t c,
                                                std::span<const double> g,
                                                std::span<const double> h, double lambda);

}  // namespace orvane
