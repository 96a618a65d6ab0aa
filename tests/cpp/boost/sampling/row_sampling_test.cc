/*
 * Checks the row samplers by replay. Two generators start from the same seed: the sampler uses
 * one, while the test draws from the other by hand in the order the sampler has to follow.
 * Comparing the rows and then the generators' next outputs pins both the picks and the number of
 * draws, so a sampler that draws once more or in another order fails even if its rows look
 * plausible. The cases build up from one sample, through samples of a given row list, to the
 * samples of a whole round; the tree count at the end involves no generator.
 */
#include "boost/sampling/row_sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "testing/test_kit.h"

namespace orvane {
namespace {

constexpr uint64_t kSeed = 42;
// The bootstrap flag of the samplers.
constexpr bool kBootstrap = true;
constexpr bool kNoBootstrap = false;

// The generator has consumed exactly what `reference` has.
void expect_same_position(Rng& rng, Rng& reference) {
  // The comparison takes one output from each generator, so both have moved on by one when this
  // returns.
  EXPECT_EQ(rng.next_u64(), reference.next_u64());
}

TEST(RowSamplingTest, FullRateWithoutBootstrapIsAllRowsAndNoDraw) {
  for (double rate : {1.0, 1.5, std::numeric_limits<double>::infinity()}) {
    Rng rng(kSeed), reference(kSeed);
    // Infinity x 7 has no integer value, so a rate of 1 or more has to be recognised before it is
    // scaled to a row count.
    EXPECT_EQ(sample_rows(rate, kNoBootstrap, rng, 7), testing_util::all_rows(7));
    expect_same_position(rng, reference);
  }
}

TEST(RowSamplingTest, BootstrapDrawSequences) {
  // Rate 1: n draws over [0, n); rate 0.5 of 7 rows: 3 draws.
  for (auto [rate, draws] : {std::pair{1.0, 7u}, std::pair{2.0, 7u}, std::pair{0.5, 3u}}) {
    Rng rng(kSeed), reference(kSeed);
    std::vector<uint32_t> expected;
    for (unsigned i = 0; i < draws; ++i) {
      // Each draw spans all 7 rows, so a row can repeat, and the sample stays in draw order. Rate
      // 2.0 still makes 7 draws, not 14.
      expected.push_back(static_cast<uint32_t>(reference.uniform_range(0, 7)));
    }
    EXPECT_EQ(sample_rows(rate, kBootstrap, rng, 7), expected);
    expect_same_position(rng, reference);
  }
}

TEST(RowSamplingTest, PartialShuffleFromTheFront) {
  // Rate 0.5 of 5 rows: k = 2 (2.5 truncated): draws over [0, 5) and [1, 5).
  Rng rng(kSeed), reference(kSeed);
  std::vector<uint32_t> rows = testing_util::all_rows(5);
  // Step i swaps an entry of [i, 5) into position i. Positions before i are out of range by then,
  // so no row is picked twice.
  for (uint64_t i = 0; i < 2; ++i) std::swap(rows[i], rows[reference.uniform_range(i, 5)]);
  rows.resize(2);
  EXPECT_EQ(sample_rows(0.5, kNoBootstrap, rng, 5), rows);
  expect_same_position(rng, reference);

  // A larger sample holds distinct rows.
  std::vector<uint32_t> big = sample_rows(0.3, kNoBootstrap, rng, 1000);
  EXPECT_EQ(big.size(), 300u);
  // The set drops duplicates, so a size of 300 proves that no row repeats.
  EXPECT_EQ(std::set<uint32_t>(big.begin(), big.end()).size(), 300u);
}

TEST(RowSamplingTest, TinyNegativeAndNaNRatesGiveEmptySamples) {
  // 0.1 x 5 = 0.5 truncates to 0 rows and is not raised to one, unlike in sample_rows_multiclass.
  for (double rate : {0.1, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    for (bool bootstrap : {false, true}) {
      Rng rng(kSeed), reference(kSeed);
      EXPECT_TRUE(sample_rows(rate, bootstrap, rng, 5).empty());
      expect_same_position(rng, reference);
    }
  }
  Rng rng(kSeed);
  EXPECT_TRUE(sample_rows(1.0, kBootstrap, rng, 0).empty());
}

TEST(RowSamplingTest, MulticlassSampleDrawsFromTheGivenRows) {
  const std::vector<uint32_t> rows = {10, 20, 30, 40, 50};
  // Rate 0.1: k is raised to 1, one partial-shuffle draw over [0, 5).
  {
    Rng rng(kSeed), reference(kSeed);
    // The draw is a position in the list, not a row number: position 3 would give row 40.
    const uint32_t expected = rows[reference.uniform_range(0, 5)];
    EXPECT_EQ(sample_rows_multiclass(kNoBootstrap, rng, rows, 0.1),
              std::vector<uint32_t>{expected});
    expect_same_position(rng, reference);
  }
  // Bootstrap with rate 3: min(k, m) = 5 draws, not 15.
  {
    Rng rng(kSeed), reference(kSeed);
    std::vector<uint32_t> expected;
    for (int i = 0; i < 5; ++i) expected.push_back(rows[reference.uniform_range(0, 5)]);
    EXPECT_EQ(sample_rows_multiclass(kBootstrap, rng, rows, 3.0), expected);
    expect_same_position(rng, reference);
  }
  // Full rate without bootstrap: the list in order, no draw.
  {
    Rng rng(kSeed), reference(kSeed);
    EXPECT_EQ(sample_rows_multiclass(kNoBootstrap, rng, rows, 1.0), rows);
    expect_same_position(rng, reference);
  }
  // Partial shuffle of a copy: rate 0.4 of 5 gives 2 entries.
  {
    Rng rng(kSeed), reference(kSeed);
    std::vector<uint32_t> copy = rows;
    for (uint64_t i = 0; i < 2; ++i) std::swap(copy[i], copy[reference.uniform_range(i, 5)]);
    copy.resize(2);
    EXPECT_EQ(sample_rows_multiclass(kNoBootstrap, rng, rows, 0.4), copy);
    expect_same_position(rng, reference);
  }
  Rng rng(kSeed);
  // The minimum of one row does not apply to an empty list, which has no entry to draw.
  EXPECT_TRUE(sample_rows_multiclass(kBootstrap, rng, {}, 1.0).empty());
}

TEST(RowSamplingTest, RoundWithFewerThanTwoTreesTakesOneSample) {
  for (uint64_t trees : {0u, 1u}) {
    Rng rng(kSeed), reference(kSeed);
    // Antithetic sampling is requested but has no effect below two trees, and a round of 0 trees
    // still gets one sample.
    const RowSamplingSettings settings{.subsample_rate = 0.5, .antithetic_subtrees = true};
    auto samples = sample_rows_for_round(settings, rng, 10, trees);
    // Fatal on failure, because samples[0] is read next.
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0], sample_rows(0.5, kNoBootstrap, reference, 10));
    expect_same_position(rng, reference);
  }
}

TEST(RowSamplingTest, AntitheticWindowsOfOnePermutation) {
  // T = 3, n = 10, rate 0.5: k = 5, windows start at 0, 3 and 6; the third wraps to P[0] and
  // P[1], and consecutive windows overlap in two entries.
  Rng rng(kSeed), reference(kSeed);
  auto samples = sample_rows_for_round(
      RowSamplingSettings{.subsample_rate = 0.5, .antithetic_subtrees = true}, rng, 10, 3);
  std::vector<uint32_t> perm = testing_util::all_rows(10);
  // One full shuffle serves all three trees; the windows themselves cost no further draws.
  reference.shuffle(std::span<uint32_t>(perm));
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0], std::vector<uint32_t>(perm.begin(), perm.begin() + 5));
  EXPECT_EQ(samples[1], std::vector<uint32_t>(perm.begin() + 3, perm.begin() + 8));
  // Positions 6 to 10 are taken modulo 10, so the last entry comes from the front of the
  // permutation.
  EXPECT_EQ(samples[2], (std::vector<uint32_t>{perm[6], perm[7], perm[8], perm[9], perm[0]}));
  expect_same_position(rng, reference);

  // A tiny rate still gives one row per tree; a rate near 1 at most n - 1 rows.
  Rng tiny(kSeed);
  for (const auto& s : sample_rows_for_round(
           RowSamplingSettings{.subsample_rate = 0.01, .antithetic_subtrees = true}, tiny, 10, 4)) {
    // 0.01 x 10 = 0.1 truncates to 0 and is raised to 1.
    EXPECT_EQ(s.size(), 1u);
  }
  Rng near_one(kSeed);
  for (const auto& s : sample_rows_for_round(
           RowSamplingSettings{.subsample_rate = 0.9999, .antithetic_subtrees = true}, near_one, 10,
           2)) {
    EXPECT_EQ(s.size(), 9u);
  }
  // One row: no shuffle, every tree gets it.
  Rng one(kSeed), one_ref(kSeed);
  for (const auto& s : sample_rows_for_round(
           RowSamplingSettings{.subsample_rate = 0.5, .antithetic_subtrees = true}, one, 1, 3)) {
    // With n = 1 the upper limit n - 1 would be 0; the minimum of one row wins.
    EXPECT_EQ(s, std::vector<uint32_t>{0});
  }
  expect_same_position(one, one_ref);
}

TEST(RowSamplingTest, AntitheticWithoutRowsGivesEmptySamples) {
  Rng rng(kSeed);
  auto samples = sample_rows_for_round(
      RowSamplingSettings{.subsample_rate = 0.5, .antithetic_subtrees = true}, rng, 0, 3);
  // The result keeps one entry per tree even when there are no rows.
  ASSERT_EQ(samples.size(), 3u);
  for (const auto& s : samples) EXPECT_TRUE(s.empty());
}

TEST(RowSamplingTest, IndependentSamplesOtherwise) {
  // Antithetic off, with bootstrap, or a rate of 0 or 1: T independent samples in tree order.
  const RowSamplingSettings cases[] = {
      {0.5, false, false}, {0.5, true, true}, {1.0, false, true}, {0.0, false, true}};
  for (const RowSamplingSettings& settings : cases) {
    Rng rng(kSeed), reference(kSeed);
    auto samples = sample_rows_for_round(settings, rng, 10, 3);
    ASSERT_EQ(samples.size(), 3u);
    for (const auto& s : samples) {
      // The reference is not reseeded between trees, so each sample must start where the previous
      // tree's draws ended. At rates 0 and 1 without bootstrap there are no draws, and the three
      // samples are equal.
      EXPECT_EQ(s, sample_rows(settings.subsample_rate, settings.use_bootstrap, reference, 10));
    }
    expect_same_position(rng, reference);
  }
}

TEST(RowSamplingTest, TreesPerRound) {
  struct Case {
    TreesPerRoundSettings settings;
    std::size_t features;
    uint64_t expected;
  };
  // The third value limits the features per round: 8 of 40 gives 8 trees, while 0 means no limit
  // and 80 is cut to 40. With the first flag off, only the tree count matters, and 0 becomes 1.
  const Case cases[] = {
      {{1, false, 0, false, false, 0}, 40, 1}, {{0, false, 0, false, false, 0}, 40, 1},
      {{5, false, 8, true, true, 3}, 40, 5},   {{1, true, 0, false, false, 0}, 40, 40},
      {{1, true, 8, false, false, 0}, 40, 8},  {{1, true, 80, false, false, 0}, 40, 40},
      {{1, true, 0, false, false, 0}, 0, 1},   {{1, true, 8, true, true, 0}, 40, 9},
      {{1, true, 8, true, true, 50}, 40, 24},  {{3, true, 8, true, true, 0}, 40, 11},
      {{1, true, 8, true, false, 5}, 40, 8},   {{1, true, 8, false, true, 5}, 40, 8},
      {{1, true, 8, true, true, 5}, 40, 13},
  };
  for (const Case& c : cases) {
    // Revisit trees are added only when both later flags are set: 8 + 5 = 13. A revisit count of 0
    // falls back to n_trees_per_round, giving 8 + 1 = 9 and 8 + 3 = 11, and a count of 50 is held
    // to 16, giving 24.
    EXPECT_EQ(trees_per_round(c.settings, c.features), c.expected)
        << c.settings.n_trees_per_round << " " << c.settings.cyclic_max_features_per_round << " "
        << c.settings.cyclic_revisit_trees;
  }
}

}  // namespace
}  // namespace orvane
