#include "split/kinds/cat_pair_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/status.h"
#include "split/kinds/node_search.h"
#include "testing/split_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using split_test::Column;
using split_test::make_binned;
using split_test::Node;
using split_test::rows_of;
using split_test::same_bits;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Two categorical features whose joint cells carry the signal (an interaction neither shows
// alone), a third categorical one and a numeric one.
Node pair_node(std::size_t n, uint64_t seed, double missing) {
  Rng rng(seed);
  std::vector<Column> cols = {
      split_test::random_column(rng, n, 6, true, missing),
      split_test::random_column(rng, n, 8, false, 0.0),
      split_test::random_column(rng, n, 5, true, missing),
      split_test::random_column(rng, n, 4, true, 0.0),
  };
  Node node;
  node.data = make_binned(cols);
  node.grad.resize(n);
  node.hess.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const uint16_t a = cols[0].codes[r], b = cols[2].codes[r];
    double g = rng.next_f64() - 0.5;
    if (a != kMissingBin && b != kMissingBin) g += ((a % 2) ^ (b % 2)) ? 1.0 : -1.0;
    g += 0.3 * (cols[3].codes[r] == 1);
    node.grad[r] = g;
    node.hess[r] = 0.5 + rng.next_f64();
  }
  node.rows = split_test::all_rows(n);
  for (uint32_t r : node.rows) {
    node.g += node.grad[r];
    node.h += node.hess[r];
  }
  node.features = {0, 1, 2, 3};
  return node;
}

JitCatPairConfig on() {
  JitCatPairConfig c;
  c.enabled = true;
  return c;
}

TEST(CatPairSplit, BucketMapsCutTheOrderedCategoriesIntoEqualCounts) {
  const std::vector<CatBinStat> ordered = {{4, 0, 1}, {0, 0, 1}, {2, 0, 1}, {6, 0, 1}, {1, 0, 1}};
  // Positions 0..4 go to floor(i x 8 / 5) = 0, 1, 3, 4, 6; codes 3 and 5 have no record.
  EXPECT_EQ(cat_pair_bucket_map(ordered, 7, 8), (std::vector<uint8_t>{1, 6, 3, 0, 0, 0, 4}));
  EXPECT_EQ(cat_pair_bucket_map(ordered, 7, 2), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 1}));
  EXPECT_THROW(cat_pair_bucket_map(ordered, 5, 8), InternalFault);
}

TEST(CatPairSplit, AuditBlendsOnlyPositiveFiniteHeldOutGains) {
  EXPECT_NEAR(audited_pair_gain(3.0, std::make_pair(1.0, 1.4)), 2.67, 1e-12);
  EXPECT_EQ(audited_pair_gain(3.0, std::nullopt), 3.0);
  EXPECT_EQ(audited_pair_gain(3.0, std::make_pair(-1.0, 0.5)), 3.0);
  EXPECT_EQ(audited_pair_gain(3.0, std::make_pair(0.0, 0.0)), 3.0);
  EXPECT_EQ(audited_pair_gain(3.0, std::make_pair(kInf, 1.0)), 3.0);
}

TEST(CatPairSplit, GatesAndSettingsThatGiveNoSplit) {
  const Node n = pair_node(800, 1, 0.0);
  SplitSettings s;
  ASSERT_TRUE(find_cat_pair_split(rows_of(n), s, -kInf, n.features, 0, on()).is_cat_pair);
  struct Case {
    const char* name;
    void (*set)(JitCatPairConfig&, uint64_t&, std::vector<uint64_t>&);
  } cases[] = {
      {"disabled",
       [](JitCatPairConfig& c, uint64_t&, std::vector<uint64_t>&) { c.enabled = false; }},
      {"too deep",
       [](JitCatPairConfig& c, uint64_t& d, std::vector<uint64_t>&) { d = c.max_node_depth + 1; }},
      {"too few rows",
       [](JitCatPairConfig& c, uint64_t&, std::vector<uint64_t>&) { c.min_node_rows = 801; }},
      {"one categorical feature",
       [](JitCatPairConfig&, uint64_t&, std::vector<uint64_t>& f) {
         f = {0, 1};
       }},
      {"top_k 1", [](JitCatPairConfig& c, uint64_t&, std::vector<uint64_t>&) { c.top_k = 1; }},
      {"81 cells", [](JitCatPairConfig& c, uint64_t&, std::vector<uint64_t>&) { c.k_buckets = 9; }},
      {"one bucket",
       [](JitCatPairConfig& c, uint64_t&, std::vector<uint64_t>&) { c.k_buckets = 1; }},
  };
  for (const Case& c : cases) {
    JitCatPairConfig config = on();
    uint64_t depth = config.max_node_depth;
    std::vector<uint64_t> features = n.features;
    c.set(config, depth, features);
    const SplitCandidate got = find_cat_pair_split(rows_of(n), s, -kInf, features, depth, config);
    EXPECT_EQ(got.gain, -kInf) << c.name;
    EXPECT_FALSE(got.is_cat_pair) << c.name;
    EXPECT_EQ(got.cat_pair_feature2, kNoFeature) << c.name;
    EXPECT_TRUE(got.missing_goes_left) << c.name;
    EXPECT_EQ(got.cat_pair_cell_mask, 0u) << c.name;
    EXPECT_EQ(got.cat_pair_k_buckets, 0u) << c.name;
  }
}

TEST(CatPairSplit, APairMustBeatTheGainMarginTimesTheBase) {
  const Node n = pair_node(900, 2, 0.1);
  SplitSettings s;
  const SplitCandidate free_pair = find_cat_pair_split(rows_of(n), s, -kInf, n.features, 0, on());
  ASSERT_TRUE(free_pair.is_cat_pair);
  const double g = free_pair.gain;
  // A base of g / 1.05 sets the bar at g: not above it.
  EXPECT_FALSE(
      find_cat_pair_split(rows_of(n), s, g / 1.05 * (1 + 1e-12), n.features, 0, on()).is_cat_pair);
  const SplitCandidate under =
      find_cat_pair_split(rows_of(n), s, g / 1.05 * (1 - 1e-9), n.features, 0, on());
  ASSERT_TRUE(under.is_cat_pair);
  EXPECT_TRUE(same_bits(under.gain, g));
  // A negative base needs only a positive gain.
  EXPECT_TRUE(find_cat_pair_split(rows_of(n), s, -3.0, n.features, 0, on()).is_cat_pair);
}

TEST(CatPairSplit, RoutingAndFieldsOfAFoundPair) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    const Node n = pair_node(700, seed, seed % 2 ? 0.15 : 0.0);
    SplitSettings s;
    s.l1 = seed % 3 == 0 ? 0.2 : 0.0;
    s.cat_smooth = 5.0;
    const SplitCandidate c = find_cat_pair_split(rows_of(n), s, -kInf, n.features, 0, on());
    ASSERT_TRUE(c.is_cat_pair) << seed;
    EXPECT_FALSE(c.is_categorical);
    EXPECT_FALSE(c.is_oblique);
    EXPECT_TRUE(c.left_mask.empty());
    EXPECT_EQ(c.cat_pair_k_buckets, 8u);
    // The interaction lives in features 0 and 2.
    EXPECT_TRUE((c.feature == 0 && c.cat_pair_feature2 == 2) ||
                (c.feature == 2 && c.cat_pair_feature2 == 0))
        << seed;
    EXPECT_EQ(c.cat_pair_bucket_map_a.size(), n.data.bin_edges[c.feature].size() + 1);
    const uint16_t* ca = n.data.bin_indices.data() + c.feature * n.data.n_rows;
    const uint16_t* cb = n.data.bin_indices.data() + c.cat_pair_feature2 * n.data.n_rows;
    double left_grad = 0.0;
    double left_hess = 0.0;
    for (uint32_t r : n.rows) {
      bool left;
      if (ca[r] == kMissingBin || cb[r] == kMissingBin) {
        left = c.missing_goes_left;
      } else {
        const uint64_t cell = c.cat_pair_bucket_map_a[ca[r]] * 8 + c.cat_pair_bucket_map_b[cb[r]];
        left = (c.cat_pair_cell_mask >> cell) & 1;
      }
      ASSERT_EQ(candidate_goes_left(c, n.data, r), left) << seed << " row " << r;
      if (left) {
        left_grad += n.grad[r];
        left_hess += n.hess[r];
      }
    }
    // The candidate carries its left child's sums, as the left rows add up in list order (the
    // order the partition keeps them in).
    EXPECT_TRUE(same_bits(c.left_grad_sum, left_grad)) << seed;
    EXPECT_TRUE(same_bits(c.left_hess_sum, left_hess)) << seed;
  }
}

TEST(CatPairSplit, TheSearchIsThePureFunctionOfItsInputsOnAnyThreadCount) {
  const Node n = pair_node(2000, 5, 0.05);
  SplitSettings s;
  testing_util::expect_same_on_thread_counts(
      [&] { return find_cat_pair_split(rows_of(n), s, 0.5, n.features, 1, on()); },
      [](const SplitCandidate& first, const SplitCandidate& c) {
        EXPECT_TRUE(same_bits(c.gain, first.gain));
        EXPECT_EQ(c.cat_pair_cell_mask, first.cat_pair_cell_mask);
        EXPECT_EQ(c.cat_pair_bucket_map_a, first.cat_pair_bucket_map_a);
      });
}

TEST(CatPairSplit, ALargeNodeOfScatteredRowsGivesItsSplitAndLeftSumsOnAnyThreadCount) {
  // 40,000 rows, some codes missing, of which a shuffled four fifths form the node: the rows are
  // gathered and their cells and halves worked out in chunks on the pool, and the features'
  // category sums taken side by side. Every sum must still add the rows in list order.
  Node n = pair_node(40000, 9, 0.04);
  Rng rng(4);
  n.rows = split_test::some_rows(rng, 40000, 0.8);
  n.g = n.h = 0.0;
  for (uint32_t r : n.rows) {
    n.g += n.grad[r];
    n.h += n.hess[r];
  }
  SplitSettings s;
  s.l1 = 0.1;
  const SplitCandidate c = testing_util::expect_same_on_thread_counts(
      [&] { return find_cat_pair_split(rows_of(n), s, 0.0, n.features, 1, on()); },
      [](const SplitCandidate& first, const SplitCandidate& got) {
        EXPECT_TRUE(same_bits(got.gain, first.gain));
        EXPECT_EQ(got.feature, first.feature);
        EXPECT_EQ(got.cat_pair_feature2, first.cat_pair_feature2);
        EXPECT_EQ(got.cat_pair_cell_mask, first.cat_pair_cell_mask);
        EXPECT_EQ(got.cat_pair_bucket_map_a, first.cat_pair_bucket_map_a);
        EXPECT_EQ(got.cat_pair_bucket_map_b, first.cat_pair_bucket_map_b);
        EXPECT_EQ(got.missing_goes_left, first.missing_goes_left);
        EXPECT_TRUE(same_bits(got.left_grad_sum, first.left_grad_sum));
        EXPECT_TRUE(same_bits(got.left_hess_sum, first.left_hess_sum));
      });
  ASSERT_TRUE(c.is_cat_pair);
  double left_grad = 0.0;
  double left_hess = 0.0;
  for (uint32_t r : n.rows) {
    if (candidate_goes_left(c, n.data, r)) {
      left_grad += n.grad[r];
      left_hess += n.hess[r];
    }
  }
  EXPECT_TRUE(same_bits(c.left_grad_sum, left_grad));
  EXPECT_TRUE(same_bits(c.left_hess_sum, left_hess));
}

TEST(CatPairSplit, ANodeOfTheFirstRowsInOrderGivesTheSplitOfTheSameRowsGathered) {
  // A node listing the rows 0 .. n - 1 in order reads their values and codes where they lie;
  // the same rows behind one extra row of zero gradient and hessian (which changes no sum and
  // keeps every row's number, hence its audit half) are gathered. Both must give the same split
  // to the bit, in a one-chunk node and in one of several chunks with side-by-side sums.
  for (const std::size_t size : {3000u, 30000u}) {
    SCOPED_TRACE(size);
    Node in_place = pair_node(size + 1, 6, 0.05);
    in_place.grad[size] = 0.0;
    in_place.hess[size] = 0.0;
    in_place.rows = split_test::all_rows(size);
    in_place.g = in_place.h = 0.0;
    for (uint32_t r : in_place.rows) {
      in_place.g += in_place.grad[r];
      in_place.h += in_place.hess[r];
    }
    Node gathered = in_place;
    gathered.rows.insert(gathered.rows.begin(), static_cast<uint32_t>(size));
    SplitSettings s;
    const SplitCandidate a =
        find_cat_pair_split(rows_of(in_place), s, 0.0, in_place.features, 0, on());
    const SplitCandidate b =
        find_cat_pair_split(rows_of(gathered), s, 0.0, gathered.features, 0, on());
    ASSERT_TRUE(a.is_cat_pair);
    EXPECT_TRUE(same_bits(a.gain, b.gain));
    EXPECT_EQ(a.feature, b.feature);
    EXPECT_EQ(a.cat_pair_feature2, b.cat_pair_feature2);
    EXPECT_EQ(a.cat_pair_cell_mask, b.cat_pair_cell_mask);
    EXPECT_EQ(a.cat_pair_bucket_map_a, b.cat_pair_bucket_map_a);
    EXPECT_EQ(a.cat_pair_bucket_map_b, b.cat_pair_bucket_map_b);
    EXPECT_EQ(a.missing_goes_left, b.missing_goes_left);
    EXPECT_TRUE(same_bits(a.left_grad_sum, b.left_grad_sum));
    EXPECT_TRUE(same_bits(a.left_hess_sum, b.left_hess_sum));
  }
}

TEST(CatPairSplit, RowsBeyondTheDataAndCodesBeyondTheBinsAreReported) {
  // In a small node (one chunk) and in a large one (the fault in its last chunk).
  for (const std::size_t size : {900u, 20000u}) {
    SCOPED_TRACE(size);
    const Node n = pair_node(size, 3, 0.05);
    SplitSettings s;
    Node row_beyond = n;
    row_beyond.rows.back() = static_cast<uint32_t>(size);
    row_beyond.grad.push_back(0.0);
    row_beyond.hess.push_back(1.0);
    EXPECT_THROW(find_cat_pair_split(rows_of(row_beyond), s, -kInf, n.features, 0, on()),
                 InternalFault);
    // Feature 2 has 5 categories.
    Node code_beyond = n;
    code_beyond.data.bin_indices[2 * size + size - 1] = 9;
    EXPECT_THROW(find_cat_pair_split(rows_of(code_beyond), s, -kInf, n.features, 0, on()),
                 InternalFault);
  }
}

}  // namespace
}  // namespace orvane
