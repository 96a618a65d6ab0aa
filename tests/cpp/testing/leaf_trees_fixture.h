// Small trees over one numeric feature of codes 0 .. 3, for the tests of the leaf refits and
// shrinkages: each leaf is reached by the rows of known codes.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/decision_tree.h"

namespace orvane::grow_test {

inline void split(TreeBuilder& b, uint64_t node, uint32_t feature, uint16_t bin) {
  set_node_split(b, node, {.feature = feature, .bin = bin, .missing_goes_left = true}, 0.0);
}

// Root 0 splits at code 1 into 1 and 2; leaves 1 (codes 0, 1) and 2 (codes 2, 3).
inline DecisionTree one_split_tree() {
  TreeBuilder b = tree_builder_with_capacity(3);
  push_leaf_node(b);
  split(b, 0, 0, 1);
  return finish_tree(b);
}

// Root 0 at code 0: leaf 1 (code 0); node 2 at code 1: leaf 3 (code 1) and leaf 4 (codes 2, 3).
inline DecisionTree three_leaf_tree() {
  TreeBuilder b = tree_builder_with_capacity(5);
  push_leaf_node(b);
  split(b, 0, 0, 0);
  split(b, 2, 0, 1);
  return finish_tree(b);
}

// The full tree of depth 2: root at code 1, node 1 at code 0, node 2 at code 2; leaves 3, 4, 5
// and 6 hold codes 0, 1, 2 and 3.
inline DecisionTree four_leaf_tree() {
  TreeBuilder b = tree_builder_with_capacity(7);
  push_leaf_node(b);
  split(b, 0, 0, 1);
  split(b, 1, 0, 0);
  split(b, 2, 0, 2);
  return finish_tree(b);
}

// Training rows of one feature given as (code, g, h).
struct LeafRows {
  std::vector<uint16_t> codes;
  std::vector<double> g, h;
  void add(uint16_t code, double gv, double hv, int times = 1) {
    for (int i = 0; i < times; ++i) {
      codes.push_back(code);
      g.push_back(gv);
      h.push_back(hv);
    }
  }
};

// The leaf of code c in four_leaf_tree.
inline std::size_t four_leaf_of(uint16_t c) { return 3u + c; }

}  // namespace orvane::grow_test
