// The per-tree choices of a sequential round: the gradient-based one-side sample, the cycled,
// anchored and pressure-steered feature masks, the honest row splits and the bagging weights.
//
// Every function takes plain data. Those that draw from the loop's generator are called in the
// order the round's steps run (sample, features, row split, bagging weights, grower seed): the
// order and kind of each draw are part of a fit's reproducibility.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/score_order.h"
#include "platform/rng.h"
#include "record/fit_plan.h"

namespace orvane {

struct OrvaneModel;

// The model options and round values the gradient-based one-side sample reads.
struct GossSettings {
  double top_rate = 0.0;
  double other_rate = 0.0;
  double anneal = 0.0;
  double lambda_reg = 0.0;
  GossScore score = GossScore::kNewton;
  uint64_t round = 0;
  uint64_t n_rounds = 0;
};

// Whether a round samples by gradient: a single tree, both rates above 0, no bagging, not honest.
bool goss_round(uint64_t trees, double top_rate, double other_rate, double bagging_temperature,
                bool honest);

// The row-sized buffers of goss_sample, kept from round to round so that a fit allocates them
// once: the rows keyed by score and their order, and the draws and positions of the partial
// shuffle.
struct GossScratch {
  KeyOrderBuffers order;
  ScratchBuffer<uint32_t> picks;
  ScratchBuffer<uint32_t> positions;
};

// The top fraction of the rows by gradient score, then a random share of the others, drawn by a
// partial shuffle of the rest in score order; the others' gradients and hessians are multiplied
// in place by (1 - a) / b so that they stand for the rows left out. Rows are ordered by score,
// highest first, NaN scores last, equal scores by row index. The order is found on the pool; the
// sample does not depend on the thread count.
std::vector<uint32_t> goss_sample(const GossSettings& settings, Rng& rng, std::span<double> grad,
                                  std::span<double> hess, GossScratch& scratch);

// The same with buffers of its own.
inline std::vector<uint32_t> goss_sample(const GossSettings& settings, Rng& rng,
                                         std::span<double> grad, std::span<double> hess) {
  GossScratch scratch;
  return goss_sample(settings, rng, grad, hess, scratch);
}

// The state of the adaptive cyclic order over one sequential round.
struct CyclicRound {
  std::vector<uint32_t> remaining;  // features not yet cycled this round, in index order
  std::vector<uint64_t> usage;      // per feature (with reuse only)
  std::optional<uint32_t> last;     // the last cycled feature (with reuse only)
  double p_max = 0.0;               // the largest pressure at the round's start (revisit stop)
};

// The model options the cyclic choice reads.
struct CyclicSettings {
  bool adaptive_order = false;
  bool reuse = false;
  double revisit_min_pressure_ratio = 0.0;
};

// The state of a round over n_features features; `pressures` (one per feature, at the round's
// start) are read only for the revisit stop.
CyclicRound start_cyclic_round(const CyclicSettings& settings, std::size_t n_features,
                               std::span<const double> pressures);

// The feature tree i of round r cycles (T trees a round, F > 0 features): in index rotation
// without adaptive order; otherwise the listed feature of highest current pressure, and once the
// list is used up (with reuse) the feature of highest pressure discounted by its visits, the one
// cycled last discounted further. None when a revisit finds the largest pressure below the
// round's share of its start: the round then ends. `pressures` hold the current pressures when
// the order is adaptive (else they are not read).
std::optional<uint32_t> next_cyclic_feature(const CyclicSettings& settings, CyclicRound& state,
                                            std::span<const double> pressures, uint64_t round,
                                            uint64_t trees, uint64_t tree, std::size_t n_features);

// The root anchor of an NCL tree: the feature of finite positive pressure with the largest
// pressure / (1 + penalty x its anchor count) among the first min(F, counts) features; its
// count grows by one. None when no feature qualifies.
std::optional<uint32_t> pick_root_anchor(std::span<const double> pressures,
                                         std::vector<uint64_t>& counts, double penalty);

// The pressure-steered mask of an NCL tree: the k = ceil(c x F) (at least 1) features of highest
// pressure / (1 + penalty x usage), c = colsample_bytree clamped to [0, 1]; their usage grows by
// one. Equal scores go by index; NaN scores come last.
FeatureMask adaptive_feature_mask(std::span<const double> pressures, std::vector<uint64_t>& usage,
                                  double colsample_bytree, double penalty);

// The rows a tree is grown on and the rows held back to estimate its leaves.
struct RowSplit {
  std::vector<uint32_t> build;
  std::vector<uint32_t> held_out;
};

// An honest tree takes its estimation rows from the sample when honest_fraction > 0 or the
// sample covers every row; otherwise they are the rows outside the sample.
bool honest_rows_from_fraction(double honest_fraction, double subsample_rate);

// A shuffled copy of the sample (shuffled when it has at least 2 rows) split into its first
// n - k and last k rows, k = round(clamp(fraction, 0.1, 0.9) x n), halves away from zero.
RowSplit honest_fraction_split(std::span<const uint32_t> sample, double fraction, Rng& rng);

// The rows 0 .. n_rows - 1 that the sample does not hold, ascending.
std::vector<uint32_t> rows_outside_sample(std::span<const uint32_t> sample, uint64_t n_rows);

// Bagging: each row in turn draws u and weighs its gradient and hessian by
// max(-temperature x ln(max(u, 1e-300)), 0.001), in place (a row listed twice is weighed twice).
void apply_bagging_weights(double temperature, Rng& rng, std::span<const uint32_t> rows,
                           std::span<double> grad, std::span<double> hess);

// Read from the model's options (the record may point into the model: it must outlive it).
// The gradient-based sample options of a fit of n_rounds rounds (the round is the caller's).
GossSettings goss_settings(const OrvaneModel& m, uint64_t n_rounds);

}  // namespace orvane
