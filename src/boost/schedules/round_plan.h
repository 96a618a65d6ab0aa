// The round-level decisions of a boosting round that grows several trees: how many trees the
// round grows under negative-correlation learning, the round's cyclic feature order, the leader
// of a main-effect round, and whether the trees are grown together or one after another.
//
// Everything here takes plain data (the binned columns, the round's vectors and settings) so
// that both the sequential and the parallel round read the same answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/sampling/feature_pressure.h"
#include "tree/binned_data.h"

namespace orvane {

// The pressure scores read the binned matrix through BinnedColumns, whose edge counts must be
// kept somewhere: this holds them beside the view.
// (Moving it keeps the view valid; copying would not, so it cannot be copied.)
struct BinnedColumnsView {
  BinnedColumnsView() = default;
  BinnedColumnsView(BinnedColumnsView&&) = default;
  BinnedColumnsView(const BinnedColumnsView&) = delete;
  BinnedColumnsView& operator=(const BinnedColumnsView&) = delete;

  std::vector<uint64_t> edge_counts;
  BinnedColumns columns;
};

// The view of a binned matrix the pressure scores read (valid while `binned` is unchanged).
BinnedColumnsView binned_columns_view(const BinnedData& binned);

// The pressure of every feature 0 .. n_features - 1 at the vectors g, h, in feature order (the
// features scored in parallel on the current pool).
std::vector<double> feature_pressures(const BinnedColumns& binned, std::span<const double> g,
                                      std::span<const double> h, double pessimism, double lambda);

// Trees of a round under negative-correlation learning, from t0 trees per round and the
// pressures of the features: the effective number of features E = S1^2 / S2 (negative and NaN
// pressures count as 0, only finite non-zero ones are summed), clamped to [1, F], gives
// min(floor(sqrt(E / 2)), t0) trees, at least 1; t0 itself with fewer than 2 features or trees
// or without NCL (ncl_lambda not above 0).
uint64_t ncl_trees_per_round(std::span<const double> pressures, uint64_t t0, double ncl_lambda);

// Negative correlation shapes the round: ncl_lambda > 0 and the round has several trees.
bool ncl_round(double ncl_lambda, uint64_t trees);

// Features by pressure, highest first; equal pressures by index, NaN pressures after every
// number (by index among themselves).
std::vector<uint32_t> features_by_pressure(std::span<const double> pressures);

// The model options the round-level feature choices read.
struct RoundFeatureSettings {
  bool cyclic_features = false;
  bool adaptive_cyclic_order = false;
  uint64_t main_effect_interval = 0;
};

// The round's cyclic order: features_by_pressure of the round's pressures when cyclic features
// with adaptive order are on, there are features and NCL is not shaping the round; otherwise
// empty (the trees then cycle by (r x T + i) mod F). `pressures` has one entry per feature.
std::vector<uint32_t> round_cyclic_list(const RoundFeatureSettings& settings,
                                        std::span<const double> pressures, bool ncl_active);

// Whether round r (0-based) is a main-effect round: cyclic features off, at least one feature,
// and r + 1 a multiple of main_effect_interval > 0.
bool main_effect_round(const RoundFeatureSettings& settings, uint64_t round, uint64_t n_features);

// What a main-effect leader is chosen by: the matrix's columns with the growth vectors, the
// column left out (the training-score column) and the split penalties.
struct MainEffectInputs {
  BinnedColumns columns;
  std::span<const double> grad;
  std::span<const double> hess;
  std::optional<uint32_t> excluded;
  double gamma = 0.0;
  double split_pessimism = 0.0;
  double lambda = 0.0;
};

// The leader of a main-effect round (none in any other round): the clearly leading feature by
// pressure at the growth vectors, the excluded column left out.
std::optional<uint32_t> main_effect_leader(const RoundFeatureSettings& settings, uint64_t round,
                                           const MainEffectInputs& in);

// How a round's trees are grown.
enum class RoundPath : uint8_t {
  kSequential,          // one tree, or trees one after another each sampled in turn
  kSequentialPreDrawn,  // trees one after another on samples all drawn before the first
  kParallel,            // the trees grown together
};

// Several trees without bagging or NCL grow together; several with either grow one after
// another on pre-drawn samples; a single tree is sampled when it is grown.
RoundPath round_path(uint64_t trees, double bagging_temperature, bool ncl_active);

}  // namespace orvane
