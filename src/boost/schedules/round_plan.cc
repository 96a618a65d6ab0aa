/*
 * Answers the questions a round settles before its trees grow. A binned matrix becomes a column
 * view, the view and the gradient vectors become one pressure per feature, and the pressures give
 * a tree count or a cyclic order. Whether negative correlation is active depends on the tree
 * count, and the cyclic list and the round path both take that answer as an argument. No state is
 * kept between calls.
 */
#include "boost/schedules/round_plan.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/numeric.h"
#include "platform/thread_pool.h"

namespace orvane {

BinnedColumnsView binned_columns_view(const BinnedData& binned) {
  BinnedColumnsView view;
  view.edge_counts.resize(binned.bin_edges.size());
  for (std::size_t f = 0; f < binned.bin_edges.size(); ++f) {
    view.edge_counts[f] = binned.bin_edges[f].size();
  }
  view.columns.bin_indices = binned.bin_indices;
  view.columns.n_rows = static_cast<std::size_t>(binned.n_rows);
  view.columns.n_features = static_cast<std::size_t>(binned.n_features);
  view.columns.is_categorical = binned.is_categorical;
  // Set only once the vector has its final size: the columns refer to its buffer, which a later
  // resize could move.
  view.columns.edge_counts = view.edge_counts;
  return view;
}

std::vector<double> feature_pressures(const BinnedColumns& binned, std::span<const double> g,
                                      std::span<const double> h, double pessimism, double lambda) {
  // Each feature's score reads only its own column: one task per feature.
  return parallel_map(binned.n_features, 1, [&](std::size_t f) {
    return feature_pressure_score(binned, f, g, h, pessimism, lambda);
  });
}

uint64_t ncl_trees_per_round(std::span<const double> pressures, uint64_t t0, double ncl_lambda) {
  if (t0 < 2 || !(ncl_lambda > 0.0) || pressures.size() < 2) return t0;
  double s1 = 0.0;
  double s2 = 0.0;
  for (double p : pressures) {
    const double v = p > 0.0 ? p : 0.0;  // negative and NaN count as 0
    // An infinite pressure is left out because it would make both sums infinite and their ratio
    // NaN.
    if (!std::isfinite(v) || v == 0.0) continue;
    s1 += v;
    s2 += v * v;
  }
  // With very small pressures the squares can underflow to 0 although s1 is positive, hence the
  // test of both sums.
  if (!(s1 > 0.0) || !(s2 > 0.0)) return 1;
  // Eight equal pressures of 1 give 8 x 8 / 8 = 8, then floor(sqrt(4)) = 2 trees. Pressures 10 and
  // 1 give 121 / 101, about 1.2, and the floor of 0 is raised to 1 tree.
  const double e = std::clamp(s1 * s1 / s2, 1.0, static_cast<double>(pressures.size()));
  // Written as a negation so that a NaN ratio, from sums that overflowed, also ends at one tree.
  if (!(e > 1.0)) return 1;
  const uint64_t t = saturating_cast<uint64_t>(std::floor(std::sqrt(0.5 * e)));
  return std::max<uint64_t>(std::min(t, t0), 1);
}

bool ncl_round(double ncl_lambda, uint64_t trees) { return ncl_lambda > 0.0 && trees > 1; }

std::vector<uint32_t> features_by_pressure(std::span<const double> pressures) {
  std::vector<uint32_t> order(pressures.size());
  // Starting from ascending indices is what makes the stable sort leave equal pressures in index
  // order.
  std::iota(order.begin(), order.end(), 0u);
  // A strict weak order even with NaN pressures: they rank below every number.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const double pa = pressures[a];
    const double pb = pressures[b];
    if (std::isnan(pa) || std::isnan(pb)) return !std::isnan(pa) && std::isnan(pb);
    return pa > pb;
  });
  return order;
}

std::vector<uint32_t> round_cyclic_list(const RoundFeatureSettings& settings,
                                        std::span<const double> pressures, bool ncl_active) {
  if (!settings.cyclic_features || !settings.adaptive_cyclic_order || pressures.empty() ||
      ncl_active) {
    return {};
  }
  return features_by_pressure(pressures);
}

bool main_effect_round(const RoundFeatureSettings& settings, uint64_t round, uint64_t n_features) {
  // The interval is tested before the remainder, which would otherwise divide by 0. An interval of
  // 5 picks rounds 4, 9 and 14.
  return !settings.cyclic_features && n_features > 0 && settings.main_effect_interval > 0 &&
         (round + 1) % settings.main_effect_interval == 0;
}

std::optional<uint32_t> main_effect_leader(const RoundFeatureSettings& settings, uint64_t round,
                                           const MainEffectInputs& in) {
  if (!main_effect_round(settings, round, in.columns.n_features)) return std::nullopt;
  return rank_features_by_pressure(in.columns, in.grad, in.hess, in.excluded, in.gamma,
                                   in.split_pessimism, in.lambda);
}

RoundPath round_path(uint64_t trees, double bagging_temperature, bool ncl_active) {
  if (trees <= 1) return RoundPath::kSequential;
  // A NaN temperature counts as no bagging here, since the comparison with 0 fails.
  if (!(bagging_temperature > 0.0) && !ncl_active) return RoundPath::kParallel;
  return RoundPath::kSequentialPreDrawn;
}

}  // namespace orvane
