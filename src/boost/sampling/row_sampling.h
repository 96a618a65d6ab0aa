// Row samples for the trees of a boosting round, and the number of trees a round grows.
//
// Every sample is drawn from the loop's seeded generator; the order and kind of each draw are
// part of a fit's reproducibility, so they must not change. A sample lists row indices in draw
// order: it is not sorted and, with bootstrap, may repeat rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/rng.h"

namespace orvane {

struct OrvaneModel;

// The model options sample_rows_for_round reads.
struct RowSamplingSettings {
  double subsample_rate = 1.0;
  bool use_bootstrap = false;
  // Trees of one round take windows of one shared permutation instead of independent samples.
  bool antithetic_subtrees = false;
};

// The model options trees_per_round reads.
struct TreesPerRoundSettings {
  uint64_t n_trees_per_round = 1;
  bool cyclic_features = false;
  uint64_t cyclic_max_features_per_round = 0;  // 0 = no cap
  bool adaptive_cyclic_order = false;
  bool cyclic_feature_reuse = false;
  uint64_t cyclic_revisit_trees = 0;  // 0 = n_trees_per_round
};

// One sample of truncate(rate x n) rows (negative or NaN rates give none) out of n < 2^32:
// without bootstrap a partial shuffle from the front (all rows in order, and no draw, when the
// rate covers every row); with bootstrap that many uniform draws with replacement (n draws when
// the rate covers every row).
std::vector<uint32_t> sample_rows(double rate, bool bootstrap, Rng& rng, std::size_t n);

// The samples of the n_trees trees of one round, all drawn before anything else of the round:
// one sample when n_trees < 2; in the antithetic mode (on, no bootstrap, 0 < rate < 1) windows
// of one shuffled permutation, tree t starting at t x n / n_trees and wrapping round its end;
// otherwise n_trees independent samples in tree order.
std::vector<std::vector<uint32_t>> sample_rows_for_round(const RowSamplingSettings& settings,
                                                         Rng& rng, std::size_t n, uint64_t n_trees);

// The antithetic windows of n_trees trees over the entries of `rows`: one copy of the list
// shuffled (not when it holds a single entry), tree t's window of
// min(max(1, truncate(rate x m)), max(1, m - 1)) entries starting at t x m / n_trees and
// wrapping round its end, m the list's length; empty windows for an empty list.
std::vector<std::vector<uint32_t>> antithetic_windows(std::span<const uint32_t> rows, double rate,
                                                      Rng& rng, uint64_t n_trees);

// One sample of entries of `rows`, at least one when the list is not empty: without bootstrap
// a partial shuffle of a copy (the whole list in order, no draw, when the rate covers it); with
// bootstrap min(k, m) draws with replacement.
std::vector<uint32_t> sample_rows_multiclass(bool bootstrap, Rng& rng,
                                             std::span<const uint32_t> rows, double rate);

// Trees per round (at least 1): n_trees_per_round, or with cyclic features one tree per cycled
// feature (capped by cyclic_max_features_per_round) plus up to 16 revisit trees when adaptive
// order and reuse are both on.
uint64_t trees_per_round(const TreesPerRoundSettings& settings, std::size_t n_features);

// Read from the model's options (the record may point into the model: it must outlive it).
RowSamplingSettings row_sampling_settings(const OrvaneModel& m);
TreesPerRoundSettings trees_per_round_settings(const OrvaneModel& m);

}  // namespace orvane
