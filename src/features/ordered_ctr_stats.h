// The building blocks of the ordered CTR encoding: the keys of a categorical value and of a
// pair or triple of them, per-key counts and label sums, and the out-of-fold statistics that
// give each training row an encoding free of its own label.
//
// The keys index the tables that models store and files carry: they are part of the model
// file format and must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "features/encoding_tables.h"
#include "platform/rng.h"

namespace orvane {

// The value truncated toward zero to a signed 64-bit integer, saturating; NaN shares the key
// of -infinity (the lowest).
int64_t level_key(double v);

// The finalizer of the pair and triple keys.
uint64_t mix_key(uint64_t h);

// Keys of a pair and a triple of one row's values, in the order of their columns.
int64_t pair_key(double a, double b);
int64_t triple_key(double a, double b, double c);

// Key to (row count, label sum).
using KeyStats = std::unordered_map<int64_t, std::pair<uint64_t, double>>;

// The statistics of the first min(|keys|, |y|) rows, each sum accumulated in row order.
KeyStats count_and_sum_by_key(std::span<const int64_t> keys, std::span<const double> y);

struct OrderedCtrEncoding {
  std::vector<double> values;      // the training value column
  std::vector<double> log_counts;  // the training log-count column
  CtrMap value_map;                // key -> smoothed mean over all rows
  CtrMap count_map;                // key -> ln(1 + rows with the key)
};

// The training columns of n keyed rows from the other folds of `passes` random passes (each a
// shuffle drawn from rng, then min(max(n, 2), 5) folds), averaged over the passes, and the
// full-data tables: value (prior x s + S) / (s + N), log count ln(1 + N).
OrderedCtrEncoding ordered_ctr_fold_stats(std::span<const int64_t> keys, std::span<const double> y,
                                          std::size_t n, uint64_t passes, Rng& rng, double prior,
                                          double s);

}  // namespace orvane
