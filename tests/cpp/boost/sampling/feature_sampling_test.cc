#include "boost/sampling/feature_sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace orvane {
namespace {

constexpr uint64_t kSeed = 9;

FeatureMask mask_of(std::size_t n, std::initializer_list<uint32_t> features) {
  FeatureMask mask(n, 0);
  for (uint32_t f : features) mask[f] = 1;
  return mask;
}

FeatureMask first_k_of_shuffle(Rng& reference, std::size_t n, std::size_t k) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  reference.shuffle(std::span<uint32_t>(order));
  FeatureMask mask(n, 0);
  for (std::size_t i = 0; i < k; ++i) mask[order[i]] = 1;
  return mask;
}

std::size_t count(const FeatureMask& mask) {
  return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
}

TEST(FeatureSamplingTest, FullRateWithoutSteeringTakesEveryFeatureAndNoDraw) {
  for (double rate : {1.0, 3.0}) {
    Rng rng(kSeed), reference(kSeed);
    FeatureSamplingSettings settings;
    settings.colsample_bytree = rate;
    EXPECT_EQ(weighted_feature_subset(settings, rng, 6), FeatureMask(6, 1));
    EXPECT_EQ(rng.next_u64(), reference.next_u64());
  }
}

TEST(FeatureSamplingTest, SubsampleIsTheFrontOfAFullShuffle) {
  struct Case {
    double rate;
    std::size_t n, k;
  };
  // 0.01 of 10 features is raised to one; NaN takes one too.
  const Case cases[] = {
      {0.01, 10, 1}, {0.5, 10, 5}, {0.99, 10, 9}, {std::numeric_limits<double>::quiet_NaN(), 4, 1}};
  for (const Case& c : cases) {
    Rng rng(kSeed), reference(kSeed);
    FeatureSamplingSettings settings;
    settings.colsample_bytree = c.rate;
    const FeatureMask mask = weighted_feature_subset(settings, rng, c.n);
    EXPECT_EQ(count(mask), c.k);
    EXPECT_EQ(mask, first_k_of_shuffle(reference, c.n, c.k));
    EXPECT_EQ(rng.next_u64(), reference.next_u64());
  }
  // One feature: no shuffle, no draw.
  Rng rng(kSeed), reference(kSeed);
  FeatureSamplingSettings settings;
  settings.colsample_bytree = 0.5;
  EXPECT_EQ(weighted_feature_subset(settings, rng, 1), FeatureMask(1, 1));
  EXPECT_EQ(rng.next_u64(), reference.next_u64());
  EXPECT_TRUE(weighted_feature_subset(settings, rng, 0).empty());
}

TEST(FeatureSamplingTest, SteeredDrawAvoidsUsedFeatures) {
  // A heavy penalty on features 0-4 leaves features 5-9 for a five-feature subsample.
  const std::vector<double> ema = {5, 5, 5, 5, 5, 0, 0, 0, 0, 0};
  FeatureSamplingSettings settings;
  settings.colsample_bytree = 0.5;
  settings.diversity_penalty = 1e6;
  settings.feature_usage_ema = ema;
  Rng rng(kSeed), reference(kSeed);
  EXPECT_EQ(weighted_feature_subset(settings, rng, 10), mask_of(10, {5, 6, 7, 8, 9}));
  for (int f = 0; f < 10; ++f) reference.next_f64();  // one uniform per feature
  EXPECT_EQ(rng.next_u64(), reference.next_u64());

  // With the full rate every feature is kept but the F draws are still made.
  settings.colsample_bytree = 1.0;
  Rng full(kSeed), full_ref(kSeed);
  EXPECT_EQ(weighted_feature_subset(settings, full, 10), FeatureMask(10, 1));
  for (int f = 0; f < 10; ++f) full_ref.next_f64();
  EXPECT_EQ(full.next_u64(), full_ref.next_u64());
}

TEST(FeatureSamplingTest, SteeredKeysFollowTheDrawOrder) {
  // The keys -ln(-ln(u_f)) - d x ema_f / max(ema), u_f the f-th uniform of the generator.
  const std::vector<double> ema = {0.2, 0.0, 0.9, 0.4, 0.1, 0.0, 0.3};
  const double d = 1.5;
  FeatureSamplingSettings settings;
  settings.colsample_bytree = 0.5;  // k = 3
  settings.diversity_penalty = d;
  settings.feature_usage_ema = ema;
  for (uint64_t seed = 0; seed < 20; ++seed) {
    Rng rng(seed), reference(seed);
    std::vector<std::pair<double, uint32_t>> keys;
    for (uint32_t f = 0; f < 7; ++f) {
      const double u = std::fmax(reference.next_f64(), 1e-15);
      keys.push_back({-std::log(-std::log(u)) - d * ema[f] / 0.9, f});
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    FeatureMask expected(7, 0);
    for (int i = 0; i < 3; ++i) expected[keys[i].second] = 1;
    EXPECT_EQ(weighted_feature_subset(settings, rng, 7), expected) << seed;
  }
}

TEST(FeatureSamplingTest, SteeringNeedsAMatchingUsageRecordAndSkipsNaN) {
  // A record of the wrong length: the plain shuffle.
  const std::vector<double> short_ema = {1.0, 2.0};
  FeatureSamplingSettings settings;
  settings.colsample_bytree = 0.5;
  settings.diversity_penalty = 2.0;
  settings.feature_usage_ema = short_ema;
  Rng rng(kSeed), reference(kSeed);
  EXPECT_EQ(weighted_feature_subset(settings, rng, 6), first_k_of_shuffle(reference, 6, 3));

  // A NaN usage gives a NaN key, which sorts after every other key.
  const std::vector<double> ema = {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0};
  settings.colsample_bytree = 0.8;  // k = 4 of 5
  settings.feature_usage_ema = ema;
  for (uint64_t seed = 0; seed < 10; ++seed) {
    Rng r(seed);
    EXPECT_EQ(weighted_feature_subset(settings, r, 5), mask_of(5, {1, 2, 3, 4}));
  }
}

TEST(FeatureSamplingTest, FeatureViewsRotateAcrossRoundsAndTrees) {
  const std::vector<uint32_t> groups = {0, 1, 1, 2, 2};
  FeatureSamplingSettings settings;
  settings.feature_view_groups = groups;
  struct Case {
    uint64_t per_round, round, tree;
    FeatureMask expected;
  };
  const Case cases[] = {
      {1, 0, 0, mask_of(5, {0, 1, 2})}, {1, 1, 0, mask_of(5, {0, 3, 4})},
      {1, 2, 0, mask_of(5, {0, 1, 2})}, {2, 0, 1, mask_of(5, {0, 3, 4})},
      {2, 1, 0, mask_of(5, {0, 1, 2})}, {0, 1, 0, mask_of(5, {0, 3, 4})},
  };
  for (const Case& c : cases) {
    settings.n_trees_per_round = c.per_round;
    Rng rng(kSeed), reference(kSeed);
    EXPECT_EQ(sample_features_for_tree(settings, rng, 5, c.round, c.tree), c.expected);
    EXPECT_EQ(rng.next_u64(), reference.next_u64());
  }
}

TEST(FeatureSamplingTest, FeatureViewSubsampleKeepsOneSharedAndOneViewFeature) {
  // Candidates of round 0: features 0, 1, 2; 0.2 x 3 is raised to one; the sample then gets a
  // shared feature or a view feature added by one extra draw.
  const std::vector<uint32_t> groups = {0, 1, 1, 2, 2};
  FeatureSamplingSettings settings;
  settings.feature_view_groups = groups;
  settings.colsample_bytree = 0.2;
  std::size_t added_shared = 0, added_view = 0;
  for (uint64_t seed = 0; seed < 40; ++seed) {
    Rng rng(seed), reference(seed);
    std::vector<uint32_t> candidates = {0, 1, 2};
    reference.shuffle(std::span<uint32_t>(candidates));
    FeatureMask expected = mask_of(5, {candidates[0]});
    if (candidates[0] != 0) {
      EXPECT_EQ(reference.uniform_range(0, 1), 0u);  // the one shared feature, still a draw
      expected[0] = 1;
      ++added_shared;
    } else {
      expected[1 + reference.uniform_range(0, 2)] = 1;
      ++added_view;
    }
    const FeatureMask mask = sample_features_for_tree(settings, rng, 5, 0, 0);
    EXPECT_EQ(mask, expected) << seed;
    EXPECT_EQ(count(mask), 2u);
    EXPECT_EQ(rng.next_u64(), reference.next_u64());
  }
  EXPECT_GT(added_shared, 0u);
  EXPECT_GT(added_view, 0u);
}

TEST(FeatureSamplingTest, FeatureViewsWithoutSharedFeatures) {
  // No group-0 feature: the shared correction is skipped, the view one still applies.
  const std::vector<uint32_t> groups = {1, 1, 2, 2, 2};
  FeatureSamplingSettings settings;
  settings.feature_view_groups = groups;
  settings.colsample_bytree = 0.4;
  for (uint64_t seed = 0; seed < 10; ++seed) {
    Rng rng(seed);
    const FeatureMask mask = sample_features_for_tree(settings, rng, 5, 1, 0);
    EXPECT_EQ(count(mask), 1u);
    EXPECT_EQ(mask[0] + mask[1], 0);
  }
}

TEST(FeatureSamplingTest, UnusableViewsFallBackToTheWeightedSubset) {
  const std::vector<uint32_t> wrong_length = {0, 1, 1};
  const std::vector<uint32_t> all_shared = {0, 0, 0, 0};
  const std::vector<uint32_t> empty_view = {0, 1, 1, 3};  // view 2 has no feature
  struct Case {
    std::span<const uint32_t> groups;
    uint64_t round;
  };
  const Case cases[] = {{wrong_length, 0}, {all_shared, 0}, {empty_view, 1}};
  for (const Case& c : cases) {
    FeatureSamplingSettings settings;
    settings.feature_view_groups = c.groups;
    settings.colsample_bytree = 0.5;
    Rng rng(kSeed), reference(kSeed);
    EXPECT_EQ(sample_features_for_tree(settings, rng, 4, c.round, 0),
              weighted_feature_subset(settings, reference, 4));
    EXPECT_EQ(rng.next_u64(), reference.next_u64());
  }
}

TEST(FeatureUsageTest, AverageWeighsNewerTreesMore) {
  const FeatureUsageSettings settings{1.0, 0.9};
  const uint32_t kLeaf = 4294967295u, kScalar = 4294967294u;
  // Three trees that all split on feature 2 (the last one twice): 0.1 x (0.81 + 0.9 + 1).
  const std::vector<uint32_t> t0 = {2, kLeaf, kLeaf}, t1 = {2, kScalar, kLeaf},
                              t2 = {2, 2, kLeaf, 7, kLeaf};
  const std::vector<std::span<const uint32_t>> trees = {t0, t1, t2};
  std::vector<double> ema = {5.0};  // the wrong length: replaced
  update_feature_usage_ema(settings, ema, 4, trees);
  ASSERT_EQ(ema.size(), 4u);
  EXPECT_NEAR(ema[2], 0.271, 1e-15);
  EXPECT_EQ(ema[0], 0.0);
  EXPECT_EQ(ema[3], 0.0);

  // One feature per tree shows each tree's weight, oldest first.
  const std::vector<uint32_t> a = {0}, b = {1}, c = {2};
  const std::vector<std::span<const uint32_t>> spread = {a, b, c};
  update_feature_usage_ema(settings, ema, 3, spread);
  EXPECT_NEAR(ema[0], 0.081, 1e-15);
  EXPECT_NEAR(ema[1], 0.09, 1e-15);
  EXPECT_NEAR(ema[2], 0.1, 1e-15);
}

TEST(FeatureUsageTest, EdgeCases) {
  // Steering off: the record is left as it is.
  std::vector<double> ema = {3.0, 4.0};
  const std::vector<uint32_t> t = {0};
  const std::vector<std::span<const uint32_t>> one_tree = {t};
  update_feature_usage_ema({0.0, 0.9}, ema, 2, one_tree);
  EXPECT_EQ(ema, (std::vector<double>{3.0, 4.0}));
  // No trees: all zeros.
  update_feature_usage_ema({1.0, 0.9}, ema, 2, {});
  EXPECT_EQ(ema, (std::vector<double>{0.0, 0.0}));
  // A decay of 0: one tree counts 1; with more trees the first weight 0^(T-1) = 0 is kept.
  update_feature_usage_ema({1.0, 0.0}, ema, 2, one_tree);
  EXPECT_EQ(ema, (std::vector<double>{1.0, 0.0}));
  const std::vector<std::span<const uint32_t>> two_trees = {t, t};
  update_feature_usage_ema({1.0, 0.0}, ema, 2, two_trees);
  EXPECT_EQ(ema, (std::vector<double>{0.0, 0.0}));
}

}  // namespace
}  // namespace orvane
