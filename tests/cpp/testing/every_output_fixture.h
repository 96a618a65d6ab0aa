// A small tree that carries every kind of output a leaf pass can rewrite, with the helpers that
// read those outputs back; shared by the tests of the passes that scale, shrink or cap leaves.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "tree/decision_tree.h"

namespace orvane::testing_util {

// Node 0 splits into 1 and 2, node 1 into 3 and 4; leaves 2, 3 and 4. Every node carries two
// ramp slopes, a leaf-pair slope and one quadratic slope, and the listed leaves a lookup table.
inline DecisionTree tree_with_every_output(std::vector<double> values,
                                           std::initializer_list<std::size_t> lookup_leaves) {
  TreeBuilder b = tree_builder_with_capacity(5);
  push_leaf_node(b);
  set_node_split(b, 0, {.feature = 0, .bin = 3, .missing_goes_left = true}, 0.0);
  set_node_split(b, 1, {.feature = 1, .bin = 5, .missing_goes_left = true}, 0.0);
  DecisionTree t = finish_tree(b);
  t.values = std::move(values);
  t.ramp_k = 2;
  t.ramp_features.assign(10, 0);
  t.ramp_slopes.clear();
  for (int n = 0; n < 5; ++n) {
    t.ramp_slopes.push_back(10.0 * n + 1.0);
    t.ramp_slopes.push_back(10.0 * n + 2.0);
    t.leaf_pair_slopes.push_back(100.0 + n);
    t.quad_slopes.push_back(1000.0 + n);
  }
  t.leaf_pair_features.assign(10, 0);
  t.quad_n_interactions = 1;
  t.quad_pairs = {{0, 1}};
  CatLookup lookup;
  lookup.bin_values = {0.5, -1.5};
  lookup.default_value = 0.25;
  for (std::size_t leaf : lookup_leaves) t.cat_lookups[leaf] = lookup;
  return t;
}

// The ramp, pair and quadratic slopes of one node, in that order.
inline std::vector<double> slopes_of(const DecisionTree& t, std::size_t node) {
  return {t.ramp_slopes[2 * node], t.ramp_slopes[2 * node + 1], t.leaf_pair_slopes[node],
          t.quad_slopes[node]};
}

// A node's lookup table followed by its default value.
inline std::vector<double> lookup_of(const DecisionTree& t, std::size_t node) {
  std::vector<double> out = t.cat_lookups[node]->bin_values;
  out.push_back(t.cat_lookups[node]->default_value);
  return out;
}

inline std::vector<double> times(std::vector<double> v, double factor) {
  for (double& x : v) x *= factor;
  return v;
}

inline void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << "entry " << i;
}

}  // namespace orvane::testing_util
