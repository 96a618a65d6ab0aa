// The compact walks of plain numeric trees against the general binned walk.
#include "tree/compact_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/rng.h"
#include "tree/binned_data.h"
#include "tree/binned_walk.h"
#include "tree/decision_tree.h"
#include "tree/edge_binning.h"

namespace orvane {
namespace {

// A numeric tree of 12 splits on random leaves, so that depths differ between branches, with
// thresholds below max_bin.
DecisionTree ragged_tree(Rng& rng, std::size_t n_features, uint32_t max_bin) {
  TreeBuilder builder = tree_builder_with_capacity(64);
  push_leaf_node(builder);
  for (int s = 0; s < 12; ++s) {
    std::vector<std::size_t> leaves;
    for (std::size_t i = 0; i < builder.values.size(); ++i) {
      if (builder.split_features[i] == kLeafNode) leaves.push_back(i);
    }
    SplitCandidate c;
    c.feature = rng.uniform_below(static_cast<uint32_t>(n_features));
    c.threshold_bin = rng.uniform_below(max_bin);
    c.missing_goes_left = rng.uniform_below(2) == 0;
    set_node_split_from_candidate(builder, leaves[rng.uniform_below(leaves.size())], c, 0.0);
  }
  for (double& v : builder.values) v = rng.next_f64();
  return finish_tree(builder);
}

TEST(CompactTreeTest, LockstepWalkTakesEveryRowOnceInRowOrder) {
  // Rows of two values, the first of which is the row's step: after d steps a row is at d times
  // its step. Ranges that hold no whole block, whole blocks only, and blocks with a tail.
  std::vector<uint32_t> data;
  for (uint32_t r = 0; r < 64; ++r) data.insert(data.end(), {r % 5 + 1, 99});
  const std::pair<std::size_t, std::size_t> ranges[] = {{0, 0}, {3, 10}, {8, 24}, {5, 62}};
  for (const auto& [begin, end] : ranges) {
    for (uint32_t depth : {0u, 1u, 4u}) {
      std::size_t next = begin;
      lockstep_walk<8>(
          data.data(), 2, depth, begin, end,
          [](const uint32_t* row, uint32_t place) { return place + row[0]; },
          [&](std::size_t r, uint32_t place) {
            ASSERT_EQ(r, next++);
            EXPECT_EQ(place, depth * (r % 5 + 1)) << r;
          });
      EXPECT_EQ(next, end) << begin << ".." << end << ", depth " << depth;
    }
  }
}

TEST(CompactTreeTest, EveryCompactFormReachesTheGeneralWalksLeaf) {
  // Raw rows with missing values in one column from row 40 on, binned feature-major and row-major;
  // each compact form walks a range that starts and ends inside a block.
  Rng rng(23);
  const std::size_t n_rows = 700, n_features = 3;
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x(n_rows * n_features);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const bool may_miss = i % n_features == 2 && i / n_features >= 40;
    x[i] = may_miss && rng.uniform_below(8) == 0 ? kNaN : rng.next_f64() * 6 - 3;
  }
  const std::vector<uint8_t> numeric(n_features, 0);
  const BinnedData b = build_binned_data(x, n_rows, n_features, 32, numeric, 0);
  const std::vector<uint16_t> by_feature =
      apply_bin_edges(x, n_rows, n_features, b.bin_edges, numeric);
  const std::vector<uint16_t> by_row =
      bin_rows_row_major(x, n_rows, n_features, b.bin_edges, numeric);
  // The first rows hold no missing value, so the raw walk may skip the missing test there.
  std::size_t first_missing = 0;
  while (!std::isnan(x[first_missing * n_features + 2])) ++first_missing;
  ASSERT_GE(first_missing, 40u);
  const std::size_t begin = 3, end = n_rows - 5;
  for (int k = 0; k < 10; ++k) {
    const DecisionTree t = ragged_tree(rng, n_features, 36);  // some beyond the last edge
    const std::optional<CompactTree> compact = compact_numeric_tree(t);
    ASSERT_TRUE(compact.has_value());
    const std::optional<RawCompactTree> raw =
        raw_compact_tree(*compact, t.values, b.bin_edges, numeric);
    ASSERT_TRUE(raw.has_value());
    auto leaf_of = [&](std::size_t r) {
      return find_leaf(t, feature_major_row(by_feature, n_rows, r));
    };
    std::size_t visited = 0;
    compact_find_leaves(*compact, by_feature.data(), n_rows, begin, end,
                        [&](std::size_t r, uint32_t leaf) {
                          ++visited;
                          ASSERT_EQ(leaf, leaf_of(r)) << "feature-major, row " << r;
                        });
    compact_find_leaves_row_major(*compact, by_row.data(), n_features, begin, end,
                                  [&](std::size_t r, uint32_t leaf) {
                                    ++visited;
                                    ASSERT_EQ(leaf, leaf_of(r)) << "row-major, row " << r;
                                  });
    raw_compact_leaf_values(*raw, x.data(), n_features, begin, end, true,
                            [&](std::size_t r, double value) {
                              ++visited;
                              ASSERT_EQ(value, t.values[leaf_of(r)]) << "raw, row " << r;
                            });
    raw_compact_leaf_values(
        *raw, x.data(), n_features, begin, first_missing, false, [&](std::size_t r, double value) {
          ++visited;
          ASSERT_EQ(value, t.values[leaf_of(r)]) << "raw without NaN, row " << r;
        });
    EXPECT_EQ(visited, 3 * (end - begin) + (first_missing - begin));
  }
}

TEST(CompactTreeTest, MatchesTheGeneralWalkOnRaggedNumericTrees) {
  Rng rng(17);
  const std::size_t n_rows = 5000, n_features = 3;
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;
  b.bin_indices.resize(n_rows * n_features);
  for (uint16_t& c : b.bin_indices)
    c = rng.uniform_below(10) == 0 ? kMissingBin : rng.uniform_below(40);
  for (int k = 0; k < 20; ++k) {
    const DecisionTree t = ragged_tree(rng, n_features, 45);
    const std::optional<CompactTree> compact = compact_numeric_tree(t);
    ASSERT_TRUE(compact.has_value());
    compact_find_leaves(
        *compact, b.bin_indices.data(), n_rows, 0, n_rows, [&](std::size_t r, uint32_t leaf) {
          ASSERT_EQ(leaf, find_leaf_binned(t, b, r)) << r;
          ASSERT_EQ(leaf, compact_find_leaf(*compact, b.bin_indices.data(), n_rows, r));
        });
  }
}

TEST(CompactTreeTest, ByteWalkMatchesTheGeneralWalk) {
  // Codes of one byte (no missing ones) walked row-major with the children laid side by side:
  // every row must reach the leaf the general binned walk finds, in trees whose leaves sit at
  // different depths and whose thresholds lie below, inside and above the codes.
  Rng rng(29);
  const std::size_t n_rows = 2000, n_features = 5;
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;
  b.bin_indices.resize(n_rows * n_features);
  for (uint16_t& c : b.bin_indices) c = static_cast<uint16_t>(rng.uniform_below(40));
  ensure_row_major_bins(b);
  ASSERT_FALSE(b.row_major_bins8.empty());
  for (int k = 0; k < 20; ++k) {
    const DecisionTree t = ragged_tree(rng, n_features, 300);  // up to far above every code
    const std::optional<CompactTree> compact = compact_numeric_tree(t);
    ASSERT_TRUE(compact.has_value());
    const ByteWalkTree walk = byte_walk_tree(*compact);
    std::size_t visited = 0;
    byte_walk_find_leaves(walk, b.row_major_bins8.data(), b.row_major_stride8, 0, n_rows,
                          [&](std::size_t r, uint32_t leaf) {
                            ASSERT_EQ(r, visited++);
                            ASSERT_EQ(leaf, find_leaf_binned(t, b, r)) << r;
                          });
    EXPECT_EQ(visited, n_rows);
  }
}

TEST(CompactTreeTest, OnlyPlainNumericTreesCompact) {
  TreeBuilder builder = tree_builder_with_capacity(3);
  push_leaf_node(builder);
  SplitCandidate c;
  c.is_categorical = true;
  c.left_mask = {1};
  set_node_split_from_candidate(builder, 0, c, 0.0);
  EXPECT_FALSE(compact_numeric_tree(finish_tree(builder)).has_value());
  TreeBuilder leaf = tree_builder_with_capacity(1);
  push_leaf_node(leaf);
  const std::optional<CompactTree> one = compact_numeric_tree(finish_tree(leaf));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->depth, 0u);
}

}  // namespace
}  // namespace orvane
