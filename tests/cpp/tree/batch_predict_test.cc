// The batch kernels that add a tree's outputs to a score vector, and the agreement of binned
// and raw walks on training rows.
#include "tree/batch_predict.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/random_trees_fixture.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"
#include "tree/binned_walk.h"
#include "tree/decision_tree.h"
#include "tree/raw_walk.h"

namespace orvane {
namespace {

using testing_util::make_random_trees;
using testing_util::numeric_stump;
using testing_util::RandomTreesFixture;

TEST(WalkAgreementTest, BinnedAndRawWalksAgreeOnTrainingRows) {
  const RandomTreesFixture fx = make_random_trees(3000, 11, 20);
  for (const DecisionTree& t : fx.trees) {
    for (std::size_t r = 0; r < fx.n_rows; ++r) {
      const std::span<const double> row(&fx.x[r * fx.n_features], fx.n_features);
      ASSERT_EQ(predict_row_binned(t, fx.binned, r), predict_row_raw(t, 0, fx.binned, row)) << r;
    }
  }
}

// Both batch kernels over every tree, on the installed pool.
std::vector<double> run_kernels(const RandomTreesFixture& fx, std::size_t n) {
  std::vector<double> preds(n, 0.25);
  for (const DecisionTree& t : fx.trees) add_tree_predictions_binned(t, fx.binned, preds, 0.1);
  for (const DecisionTree& t : fx.trees) {
    add_tree_predictions_matrix(t, fx.binned.bin_indices, fx.binned.n_rows, preds, {}, -0.05);
  }
  return preds;
}

TEST(BatchKernelTest, SerialAndPooledResultsAreIdentical) {
  for (std::size_t n : {4095u, 4096u, 10000u}) {
    const RandomTreesFixture fx = make_random_trees(n, 3, 8);
    std::vector<double> expected(n, 0.25);
    for (const DecisionTree& t : fx.trees) {
      for (std::size_t i = 0; i < n; ++i) expected[i] += predict_row_binned(t, fx.binned, i) * 0.1;
    }
    for (const DecisionTree& t : fx.trees) {
      for (std::size_t i = 0; i < n; ++i) {
        expected[i] += predict_row_binned_matrix(t, fx.binned.bin_indices, n, i) * -0.05;
      }
    }
    testing_util::for_each_thread_count([&] {
      ASSERT_TRUE(testing_util::same_bits(run_kernels(fx, n), expected)) << n << " rows";
    });
  }
}

// A tree of 15 numeric splits on features 0 and 2 of the fixture, every third node's value
// -0.0: the walks that take a leaf's stored value and the full walk, which adds the leaf's
// (zero) terms, differ there in the sign of a zero.
DecisionTree numeric_tree(Rng& rng, const BinnedData& b) {
  TreeBuilder builder = tree_builder_with_capacity(31);
  push_leaf_node(builder);
  for (std::size_t node = 0; node < 15; ++node) {
    SplitCandidate c;
    c.feature = rng.uniform_below(2) * 2;
    c.missing_goes_left = rng.uniform_below(2) == 1;
    c.threshold_bin = rng.uniform_below(static_cast<uint32_t>(b.bin_edges[c.feature].size()));
    set_node_split_from_candidate(builder, node, c, 0.0);
  }
  for (std::size_t n = 0; n < builder.values.size(); ++n) {
    builder.values[n] = n % 3 == 0 ? -0.0 : rng.next_f64() - 0.5;
  }
  return finish_tree(builder);
}

TEST(BatchKernelTest, MatrixKernelsGiveTheFullWalksBits) {
  // Trees with categorical masks, plain numeric trees (which take the compact walk), one with
  // ramp terms and one with scalar splits; scores that start at -0.0 on even rows.
  RandomTreesFixture fx = make_random_trees(6000, 13, 3);
  const BinnedData& b = fx.binned;
  Rng rng(14);
  // The plain numeric trees come first, while the scores are still zeros.
  for (int k = 0; k < 3; ++k) fx.trees.insert(fx.trees.begin(), numeric_tree(rng, b));
  DecisionTree ramp = numeric_tree(rng, b);
  ramp.ramp_slopes.assign(ramp.n_nodes(), 0.01);
  ramp.ramp_features.assign(ramp.n_nodes(), 0);
  fx.trees.push_back(std::move(ramp));
  DecisionTree scalar = numeric_tree(rng, b);
  ASSERT_TRUE(convert_feature_splits_to_scalar(scalar, 0, b.bin_edges[0]));
  fx.trees.push_back(std::move(scalar));
  std::vector<double> start(fx.n_rows);
  for (std::size_t i = 0; i < start.size(); ++i) start[i] = i % 2 == 0 ? -0.0 : rng.next_f64();
  // Compared after every tree: a zero's sign lasts only until a tree adds something else.
  testing_util::for_each_thread_count(
      [&](ThreadPool& pool) {
        for (const bool ext : {false, true}) {
          std::vector<double> expected = start, got = start;
          for (std::size_t k = 0; k < fx.trees.size(); ++k) {
            const DecisionTree& t = fx.trees[k];
            for (std::size_t i = 0; i < expected.size(); ++i) {
              const double o = ext ? predict_row_binned_matrix_ext(t, b.bin_indices, fx.n_rows, i,
                                                                   {}, expected[i])
                                   : predict_row_binned_matrix(t, b.bin_indices, fx.n_rows, i);
              expected[i] = expected[i] + o * 0.5;
            }
            pool.install([&] {
              if (ext) {
                add_tree_predictions_matrix_ext(t, b.bin_indices, fx.n_rows, got, {}, 0.5);
              } else {
                add_tree_predictions_matrix(t, b.bin_indices, fx.n_rows, got, {}, 0.5);
              }
            });
            ASSERT_TRUE(testing_util::same_bits(got, expected))
                << "tree " << k << (ext ? ", ext" : "");
          }
        }
      },
      {1, 8});
}

TEST(BatchKernelTest, TrainingKernelWalksTreesWithLeafTermsAsTheFullWalk) {
  // A plain numeric tree with ramp, leaf-pair and quadratic terms on features 0 and 2 (codes
  // missing in feature 2 skip their terms), over the feature-major codes and over the one-byte
  // row-major copy; scores that start at -0.0 on even rows.
  RandomTreesFixture fx = make_random_trees(6000, 15, 0);
  Rng rng(16);
  DecisionTree t = numeric_tree(rng, fx.binned);
  const std::size_t nodes = t.n_nodes();
  t.ramp_k = 2;
  t.ramp_features.resize(2 * nodes);
  t.ramp_slopes.resize(2 * nodes);
  t.leaf_pair_slopes.resize(nodes);
  t.leaf_pair_features.resize(2 * nodes);
  t.quad_pairs = {{0, 2}};
  t.quad_n_interactions = 1;
  t.quad_slopes.resize(nodes);
  for (std::size_t n = 0; n < nodes; ++n) {
    t.ramp_features[2 * n] = 0;
    t.ramp_features[2 * n + 1] = n % 4 == 0 ? kNoFeature : 2;
    t.ramp_slopes[2 * n] = rng.next_f64() - 0.5;
    t.ramp_slopes[2 * n + 1] = rng.next_f64() - 0.5;
    t.leaf_pair_slopes[n] = 0.01 * rng.next_f64();
    t.leaf_pair_features[2 * n] = 0;
    t.leaf_pair_features[2 * n + 1] = 2;
    t.quad_slopes[n] = -0.01 * rng.next_f64();
  }
  BinnedData byte_codes = clone_binned_data(fx.binned);
  for (uint16_t& c : byte_codes.bin_indices) c = c == kMissingBin ? 0 : c;
  ensure_row_major_bins(byte_codes);
  ASSERT_TRUE(has_row_major_bins8(byte_codes));
  for (const BinnedData* b : {&fx.binned, &byte_codes}) {
    std::vector<double> expected(fx.n_rows);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      expected[i] = i % 2 == 0 ? -0.0 : rng.next_f64();
    }
    const std::vector<double> start = expected;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      expected[i] = expected[i] + predict_row_binned(t, *b, i) * 0.5;
    }
    testing_util::for_each_thread_count(
        [&] {
          std::vector<double> got = start;
          add_tree_predictions_binned(t, *b, got, 0.5);
          EXPECT_TRUE(testing_util::same_bits(got, expected))
              << (b == &byte_codes ? "one-byte codes" : "two-byte codes");
        },
        {1, 8});
  }
}

TEST(BatchKernelTest, CachedLeaves) {
  const RandomTreesFixture fx = make_random_trees(9000, 5, 1);
  const DecisionTree& t = fx.trees[0];
  std::vector<double> plain(9000, 0.0);
  add_tree_predictions_binned(t, fx.binned, plain, 0.5);
  std::vector<uint32_t> cache(9000);
  for (std::size_t i = 0; i < cache.size(); ++i) {
    cache[i] = i % 3 == 0 ? 4294967295u : static_cast<uint32_t>(find_leaf_binned(t, fx.binned, i));
  }
  std::vector<double> cached(9000, 0.0);
  add_tree_predictions_cached(t, fx.binned, cache, cached, 0.5);
  EXPECT_EQ(cached, plain);
  cache.pop_back();  // wrong length: the plain kernel runs instead
  std::vector<double> fallback(9000, 0.0);
  add_tree_predictions_cached(t, fx.binned, cache, fallback, 0.5);
  EXPECT_EQ(fallback, plain);
  std::vector<double> unchanged(9000, 1.5);
  add_tree_predictions_binned(t, fx.binned, unchanged, 0.0);
  EXPECT_EQ(unchanged, std::vector<double>(9000, 1.5));
}

TEST(BatchKernelTest, ChunkSizes) {
  auto pool = testing_util::make_pool(8);
  pool->install([] {
    EXPECT_EQ(batch_chunk_rows(4095, 4096, 1024), 0u);
    EXPECT_EQ(batch_chunk_rows(10000, 4096, 1024), 1250u);
    EXPECT_EQ(batch_chunk_rows(5000, 4096, 1024), 1024u);
    EXPECT_EQ(batch_chunk_rows(8191, 8192, 2048), 0u);
  });
}

TEST(BatchKernelTest, ScalarKernelReadsTheScoreBeforeItsUpdate) {
  BinnedData b;
  b.n_rows = 3;
  b.n_features = 1;
  b.bin_indices = {0, 0, 0};
  DecisionTree t = numeric_stump(0, 0, -1.0, 1.0);
  convert_feature_splits_to_scalar(t, 0, std::vector<double>{0.5});
  std::vector<double> preds = {0.0, 0.5, 2.0};
  add_tree_predictions_matrix_ext(t, b.bin_indices, 3, preds, {}, 1.0);
  EXPECT_EQ(preds, (std::vector<double>{-1.0, -0.5, 3.0}));
}

}  // namespace
}  // namespace orvane
