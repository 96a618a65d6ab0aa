/*
 * Draws the lists of rows that the trees of a boosting round are grown on, and works out how many
 * trees a round has. sample_rows_for_round chooses between a single sample, windows over one
 * shared permutation, full lists without draws, and one sample_rows call per tree. Draws are made
 * on the calling thread in a fixed order; the one parallel step only fills lists that need none.
 * sample_rows_multiclass and antithetic_windows work on a given list of rows instead of the range
 * 0 to n - 1, and leave that list unchanged.
 */
#include "boost/sampling/row_sampling.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "record/model.h"

namespace orvane {
namespace {

void check_row_count(std::size_t n) {
  ORVANE_CHECK(n <= 0xFFFFFFFFull, "row sampling over 2^32 or more rows");
}

std::vector<uint32_t> all_rows(std::size_t n) {
  std::vector<uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

// Swaps each of the first k positions with a uniform position at or after it, then keeps
// those k entries.
template <class T>
void partial_shuffle_front(std::vector<T>& items, std::size_t k, Rng& rng) {
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < k; ++i) {
    // Starting the range at i lets an entry stay where it is, and settled positions are not drawn
    // again, so no position is used twice. k must not exceed n, or the range would become empty
    // and the resize below would append entries.
    const std::size_t j = static_cast<std::size_t>(rng.uniform_range(i, n));
    std::swap(items[i], items[j]);
  }
  items.resize(k);
}

// The antithetic windows over `perm` (shuffled here, in place).
std::vector<std::vector<uint32_t>> windows_of_shuffle(std::vector<uint32_t> perm, double rate,
                                                      Rng& rng, uint64_t n_trees) {
  const std::size_t n = perm.size();
  check_row_count(n);
  std::vector<std::vector<uint32_t>> samples;
  if (n == 0) {
    // No rows to window over: every tree gets an empty sample.
    samples.resize(n_trees);
    return samples;
  }
  samples.reserve(n_trees);
  uint64_t k = saturating_cast<uint64_t>(rate * static_cast<double>(n));
  // For n >= 2 the window stops one short of the list, so windows with different starts leave out
  // different positions; full windows would give every tree the same entries.
  k = std::min<uint64_t>(std::max<uint64_t>(k, 1), std::max<uint64_t>(n - 1, 1));
  // One shuffle serves all trees, so the draws depend on neither the rate nor the tree count.
  if (n >= 2) rng.shuffle(std::span<uint32_t>(perm));
  for (uint64_t t = 0; t < n_trees; ++t) {
    // t < n_trees and n < 2^32, so the 128-bit product is exact and the quotient below n.
    const uint64_t start = static_cast<uint64_t>(static_cast<unsigned __int128>(t) * n /
                                                 static_cast<unsigned __int128>(n_trees));
    std::vector<uint32_t> window(k);
    // With n = 10, k = 5 and 4 trees the starts are 0, 2, 5 and 7. Trees 0 and 2 then share no
    // position, and tree 3 takes positions 7, 8, 9, 0, 1.
    uint64_t pos = start % n;
    for (uint64_t j = 0; j < k; ++j) {
      window[j] = perm[pos];
      if (++pos == n) pos = 0;
    }
    samples.push_back(std::move(window));
  }
  return samples;
}

}  // namespace

std::vector<std::vector<uint32_t>> antithetic_windows(std::span<const uint32_t> rows, double rate,
                                                      Rng& rng, uint64_t n_trees) {
  return windows_of_shuffle(std::vector<uint32_t>(rows.begin(), rows.end()), rate, rng, n_trees);
}

std::vector<uint32_t> sample_rows(double rate, bool bootstrap, Rng& rng, std::size_t n) {
  check_row_count(n);
  const uint64_t k = saturating_cast<uint64_t>(rate * static_cast<double>(n));
  // n = 0 lands here too, and both branches then return an empty list without asking for a number
  // from an empty range.
  if (k >= n) {
    if (!bootstrap) return all_rows(n);
    std::vector<uint32_t> sample(n);
    for (uint32_t& r : sample) r = static_cast<uint32_t>(rng.uniform_range(0, n));
    return sample;
  }
  if (bootstrap) {
    std::vector<uint32_t> sample(k);
    for (uint32_t& r : sample) r = static_cast<uint32_t>(rng.uniform_range(0, n));
    return sample;
  }
  if (k == 0) return {};
  std::vector<uint32_t> rows = all_rows(n);
  // k lies in 1 to n - 1 here, as the partial shuffle needs, and only k draws are made.
  partial_shuffle_front(rows, k, rng);
  return rows;
}

std::vector<std::vector<uint32_t>> sample_rows_for_round(const RowSamplingSettings& settings,
                                                         Rng& rng, std::size_t n,
                                                         uint64_t n_trees) {
  std::vector<std::vector<uint32_t>> samples;
  const double rate = settings.subsample_rate;
  // This also covers n_trees = 0, so the result can hold one more list than trees asked for. The
  // antithetic setting has no effect on a lone tree.
  if (n_trees < 2) {
    samples.push_back(sample_rows(rate, settings.use_bootstrap, rng, n));
    return samples;
  }
  samples.reserve(n_trees);
  // The bounds on the rate matter: a window holds at least one row, where sample_rows gives none
  // at rate 0, and with two or more rows it omits one, where rate 1 keeps them all. A NaN rate
  // fails both comparisons.
  if (settings.antithetic_subtrees && !settings.use_bootstrap && rate > 0.0 && rate < 1.0) {
    check_row_count(n);
    return windows_of_shuffle(all_rows(n), rate, rng, n_trees);
  }
  // This repeats the k >= n test of sample_rows and must stay in step with it, or the shortcut
  // would return different rows from the loop below.
  if (!settings.use_bootstrap && saturating_cast<uint64_t>(rate * static_cast<double>(n)) >= n) {
    // Every tree takes every row in order and draws nothing (as sample_rows would): the lists,
    // one a tree, are laid out at the same time rather than one after another before the round.
    check_row_count(n);
    samples.resize(static_cast<std::size_t>(n_trees));
    // The outer vector already has its full size, so each task writes only its own element and
    // nothing is reallocated.
    parallel_for(samples.size(), 1, [&](std::size_t t) { samples[t] = all_rows(n); });
    return samples;
  }
  for (uint64_t t = 0; t < n_trees; ++t) {
    samples.push_back(sample_rows(rate, settings.use_bootstrap, rng, n));
  }
  return samples;
}

std::vector<uint32_t> sample_rows_multiclass(bool bootstrap, Rng& rng,
                                             std::span<const uint32_t> rows, double rate) {
  const std::size_t m = rows.size();
  if (m == 0) return {};
  const uint64_t k =
      std::max<uint64_t>(saturating_cast<uint64_t>(rate * static_cast<double>(m)), 1);
  // m is at least 1 here, so kept lies between 1 and m: for 5 rows, rate 0.1 gives 0 raised to 1,
  // and rate 3 gives 15 cut to 5.
  const std::size_t kept = static_cast<std::size_t>(std::min<uint64_t>(k, m));
  if (!bootstrap && k >= m) return std::vector<uint32_t>(rows.begin(), rows.end());
  if (bootstrap) {
    std::vector<uint32_t> sample(kept);
    // The draw is a position in the list; the sample stores the row number found there.
    for (uint32_t& r : sample) r = rows[static_cast<std::size_t>(rng.uniform_range(0, m))];
    return sample;
  }
  std::vector<uint32_t> copy(rows.begin(), rows.end());
  partial_shuffle_front(copy, kept, rng);
  return copy;
}

uint64_t trees_per_round(const TreesPerRoundSettings& settings, std::size_t n_features) {
  const uint64_t per_round = std::max<uint64_t>(settings.n_trees_per_round, 1);
  if (!settings.cyclic_features) return per_round;
  uint64_t cycled = n_features;
  if (settings.cyclic_max_features_per_round != 0) {
    cycled = std::min<uint64_t>(cycled, settings.cyclic_max_features_per_round);
  }
  // Without this floor, zero features would give a round without trees.
  cycled = std::max<uint64_t>(cycled, 1);
  if (settings.adaptive_cyclic_order && settings.cyclic_feature_reuse) {
    uint64_t revisit =
        settings.cyclic_revisit_trees != 0 ? settings.cyclic_revisit_trees : per_round;
    // With 50 features, a cap of 20, n_trees_per_round = 4 and no revisit count set, the result is
    // 20 + 4 = 24; a revisit count of 30 is cut to 16 and gives 36.
    return cycled + std::min<uint64_t>(revisit, 16);
  }
  return cycled;
}

RowSamplingSettings row_sampling_settings(const OrvaneModel& m) {
  // The values are matched to fields by position, so reordering the two bool fields in the struct
  // would swap them without a compile error.
  return RowSamplingSettings{m.subsample_rate, m.use_bootstrap, m.antithetic_subtrees};
}

TreesPerRoundSettings trees_per_round_settings(const OrvaneModel& m) {
  TreesPerRoundSettings s;
  s.n_trees_per_round = m.n_trees_per_round;
  s.cyclic_features = m.cyclic_features;
  s.cyclic_max_features_per_round = m.cyclic_max_features_per_round;
  s.adaptive_cyclic_order = m.adaptive_cyclic_order;
  s.cyclic_feature_reuse = m.cyclic_feature_reuse;
  s.cyclic_revisit_trees = m.cyclic_revisit_trees;
  return s;
}

}  // namespace orvane
