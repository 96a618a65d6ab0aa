// Small trees and a random binned matrix with random trees over it, shared by the tests of the
// batch kernels, the leave-one-out update and the prediction engine.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/rng.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane::testing_util {

// A random matrix with numeric and categorical columns, and random trees over it.
struct RandomTreesFixture {
  std::vector<double> x;
  std::size_t n_rows, n_features;
  BinnedData binned;
  std::vector<DecisionTree> trees;
};

inline RandomTreesFixture make_random_trees(std::size_t n_rows, uint64_t seed,
                                            std::size_t n_trees) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  RandomTreesFixture fx;
  fx.n_rows = n_rows;
  fx.n_features = 4;
  Rng rng(seed);
  fx.x.resize(n_rows * fx.n_features);
  for (std::size_t r = 0; r < n_rows; ++r) {
    double* row = &fx.x[r * fx.n_features];
    row[0] = rng.next_f64() * 10 - 5;
    row[1] = rng.next_f64() < 0.1 ? kNaN : std::floor(rng.next_f64() * 7);  // categorical
    row[2] = rng.next_f64() < 0.2 ? kNaN : rng.next_f64();
    row[3] = std::floor(rng.next_f64() * 40);  // categorical, 40 levels
  }
  const std::vector<uint8_t> cat = {0, 1, 0, 1};
  fx.binned = build_binned_data(fx.x, n_rows, fx.n_features, 32, cat, 0);
  for (std::size_t k = 0; k < n_trees; ++k) {
    TreeBuilder b = tree_builder_with_capacity(31);
    push_leaf_node(b);
    for (std::size_t node = 0; node < 15; ++node) {
      SplitCandidate c;
      c.feature = rng.uniform_below(4);
      c.missing_goes_left = rng.uniform_below(2) == 1;
      const std::size_t n_edges = fx.binned.bin_edges[c.feature].size();
      if (fx.binned.is_categorical[c.feature]) {
        c.is_categorical = true;
        c.left_mask = {rng.next_u64()};
      } else {
        c.threshold_bin = rng.uniform_below(static_cast<uint32_t>(n_edges + 1));
      }
      set_node_split_from_candidate(b, node, c, 0.0);
    }
    for (double& v : b.values) v = rng.next_f64() - 0.5;
    fx.trees.push_back(finish_tree(b));
  }
  return fx;
}

}  // namespace orvane::testing_util
