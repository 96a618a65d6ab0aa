/*
 * Turns categorical values into 64-bit integer keys and encodes rows by a smoothed mean of the
 * labels that share their key. ordered_ctr_fold_stats takes finished keys and counts them once
 * over all rows; each pass then shuffles the rows, cuts them into folds and subtracts a fold's own
 * counts from the full ones. The same full counts fill the lookup tables at the end. The state of
 * the caller's rng on entry decides the folds.
 */
#include "features/ordered_ctr_stats.h"

#include <cmath>
#include <limits>
#include <numeric>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/stop_request.h"

namespace orvane {

int64_t level_key(double v) {
  // Tested before the cast, which turns NaN into 0 and would merge it with the level 0.
  if (std::isnan(v)) return std::numeric_limits<int64_t>::min();
  return saturating_cast<int64_t>(v);
}

uint64_t mix_key(uint64_t h) {
  const uint64_t t = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDULL;
  return t ^ (t >> 33);
}

int64_t pair_key(double a, double b) {
  const uint64_t ka = static_cast<uint64_t>(level_key(a));
  const uint64_t kb = static_cast<uint64_t>(level_key(b));
  // The two multipliers differ so that swapping a and b gives a different input to the finalizer.
  return static_cast<int64_t>(mix_key((ka * 0x9E3779B185EBCA87ULL) ^ (kb * 0xC2B2AE3D27D4EB4FULL)));
}

int64_t triple_key(double a, double b, double c) {
  const uint64_t kab = static_cast<uint64_t>(pair_key(a, b));
  const uint64_t kc = static_cast<uint64_t>(level_key(c));
  return static_cast<int64_t>(
      mix_key((kab * 0x9E3779B185EBCA87ULL) ^ (kc * 0xC2B2AE3D27D4EB4FULL)));
}

KeyStats count_and_sum_by_key(std::span<const int64_t> keys, std::span<const double> y) {
  KeyStats stats;
  const std::size_t n = std::min(keys.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto& [count, sum] = stats[keys[i]];
    count += 1;
    sum += y[i];
  }
  return stats;
}

OrderedCtrEncoding ordered_ctr_fold_stats(std::span<const int64_t> keys, std::span<const double> y,
                                          std::size_t n, uint64_t passes, Rng& rng, double prior,
                                          double s) {
  ORVANE_CHECK(keys.size() >= n && y.size() >= n, "ordered CTR: fewer keys or labels than rows");
  OrderedCtrEncoding enc;
  const KeyStats full = count_and_sum_by_key(keys.first(n), y.first(n));
  enc.values.assign(n, 0.0);
  enc.log_counts.assign(n, 0.0);
  const std::size_t n_folds = std::min<std::size_t>(std::max<std::size_t>(n, 2), 5);
  std::vector<uint32_t> perm(n);
  KeyStats fold;
  for (uint64_t pass = 0; pass < passes; ++pass) {
    stop_if_requested();
    std::iota(perm.begin(), perm.end(), 0u);
    if (n >= 2) rng.shuffle(std::span<uint32_t>(perm));
    for (std::size_t f = 0; f < n_folds; ++f) {
      // Integer bounds cover every position once even when n is not a multiple of n_folds: 7 rows
      // in 5 folds start at 0, 1, 2, 4 and 5.
      const std::size_t begin = f * n / n_folds, end = (f + 1) * n / n_folds;
      fold.clear();
      for (std::size_t i = begin; i < end; ++i) {
        auto& [count, sum] = fold[keys[perm[i]]];
        count += 1;
        sum += y[perm[i]];
      }
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t r = perm[i];
        const auto& [n_all, s_all] = full.at(keys[r]);
        const auto& [n_fold, s_fold] = fold.at(keys[r]);
        const uint64_t n_rest = n_all >= n_fold ? n_all - n_fold : 0;
        const double nr = static_cast<double>(n_rest);
        // With prior 0.5, s 1, a key of 3 rows summing to 2 and one of them, labelled 1, in this
        // fold, the value is (0.5 + 1) / (1 + 2) = 0.5.
        enc.values[r] += (prior * s + (s_all - s_fold)) / (s + nr);
        enc.log_counts[r] += std::log(1.0 + nr);
      }
    }
  }
  if (passes != 1) {
    const double p = static_cast<double>(passes);
    for (std::size_t r = 0; r < n; ++r) {
      enc.values[r] /= p;
      enc.log_counts[r] /= p;
    }
  }
  // These entries include every row's label, so they generally differ from the training columns
  // for the same key.
  for (const auto& [key, stat] : full) {
    const double count = static_cast<double>(stat.first);
    enc.value_map[key] = (prior * s + stat.second) / (s + count);
    enc.count_map[key] = std::log(1.0 + count);
  }
  return enc;
}

}  // namespace orvane
