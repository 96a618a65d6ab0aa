// A compact copy of a tree whose splits are all plain numeric thresholds, for the hot loops of
// batch prediction.
//
// A walk is a chain of dependent loads (node, then the row's code for its feature, then the next
// node), so one row at a time leaves the core idle and a data-dependent branch per level costs
// more than the rest of the walk. The compact form makes every step branch-free and the same for
// all rows: a leaf points to itself, so each row takes exactly `depth` steps, and a block of
// rows walks in lockstep to overlap their chains.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

struct CompactNode {
  uint32_t feature;  // split feature; 0 for a leaf, whose children are itself
  uint16_t bin;      // largest code that goes left
  uint8_t missing_left;
  uint8_t unused = 0;
  uint32_t left;
  uint32_t right;
};

struct CompactTree {
  std::vector<CompactNode> nodes;
  uint32_t depth = 0;             // steps from the root to the deepest leaf
  uint32_t n_split_features = 0;  // a code matrix must hold this many features
};

// The compact copy, or none when the tree has any split other than a numeric threshold
// (oblique, categorical mask or pair, scalar split), a lookup leaf, or a threshold at the
// missing code.
std::optional<CompactTree> compact_numeric_tree(const DecisionTree& t);

// The walk shared by the compact forms below: rows [begin, end) of a matrix whose row r starts
// at data + r * row_stride each take `depth` steps from the root (place 0), kBlock rows in
// lockstep (a fixed block size, so the block loop unrolls and the walks' places stay in
// registers), the rows after the last whole block in blocks of half that size, and so on down
// to single rows: a row walked alone waits on every load of its walk, where rows walked side by
// side wait together, and a call of a dozen rows may have no whole block at all. step(row,
// place) returns the next place of the row starting at `row`; done(r, place) receives each
// row's final place, in row order. Both are inlined: the step is the whole per-level cost of a
// walk.
template <std::size_t kBlock, class T, class Step, class Done>
inline void lockstep_walk(const T* data, std::size_t row_stride, uint32_t depth, std::size_t begin,
                          std::size_t end, Step&& step, Done&& done) {
  std::size_t base = begin;
  for (; base + kBlock <= end; base += kBlock) {
    const T* block = data + base * row_stride;
    uint32_t at[kBlock] = {};
    for (uint32_t d = 0; d < depth; ++d) {
      for (std::size_t k = 0; k < kBlock; ++k) at[k] = step(block + k * row_stride, at[k]);
    }
    for (std::size_t k = 0; k < kBlock; ++k) done(base + k, at[k]);
  }
  if constexpr (kBlock > 1) {
    if (base < end) lockstep_walk<kBlock / 2>(data, row_stride, depth, base, end, step, done);
  }
}

// The same walk of the listed rows rows[0 .. count) (row r at data + r * row_stride) instead of
// a range of rows: done(k, place) receives the k-th listed row's final place, in list order.
template <std::size_t kBlock, class T, class Step, class Done>
inline void lockstep_walk_listed(const T* data, std::size_t row_stride, uint32_t depth,
                                 const uint32_t* rows, std::size_t count, Step&& step,
                                 Done&& done) {
  std::size_t base = 0;
  for (; base + kBlock <= count; base += kBlock) {
    const T* row[kBlock];
    for (std::size_t k = 0; k < kBlock; ++k) row[k] = data + rows[base + k] * row_stride;
    uint32_t at[kBlock] = {};
    for (uint32_t d = 0; d < depth; ++d) {
      for (std::size_t k = 0; k < kBlock; ++k) at[k] = step(row[k], at[k]);
    }
    for (std::size_t k = 0; k < kBlock; ++k) done(base + k, at[k]);
  }
  if constexpr (kBlock > 1) {
    if (base < count) {
      lockstep_walk_listed<kBlock / 2>(
          data, row_stride, depth, rows + base, count - base, step,
          [&done, base](std::size_t k, uint32_t place) { done(base + k, place); });
    }
  }
}

inline uint32_t compact_step(const CompactNode* nodes, uint32_t n, uint32_t code_of_feature) {
  const CompactNode& node = nodes[n];
  // Missing codes (65535) lie above every threshold, so they go left only by their flag.
  const uint32_t c = code_of_feature;
  const bool left = (c <= node.bin) | ((c == kMissingBin) & (node.missing_left != 0));
  return node.right ^ ((node.left ^ node.right) & (0u - static_cast<uint32_t>(left)));
}

// Leaf index of row `row` of a feature-major code matrix.
inline uint32_t compact_find_leaf(const CompactTree& t, const uint16_t* codes, std::size_t n_rows,
                                  std::size_t row) {
  const CompactNode* nodes = t.nodes.data();
  uint32_t n = 0;
  for (uint32_t d = 0; d < t.depth; ++d) {
    n = compact_step(nodes, n, codes[nodes[n].feature * n_rows + row]);
  }
  return n;
}

// Leaf indices of rows [begin, end) of a code matrix whose code (row r, feature f) sits at
// r * row_stride + f * feature_stride, walked in lockstep blocks of 8 rows; leaf_fn(row, leaf)
// receives each result in row order.
template <class LeafFn>
inline void compact_find_leaves_strided(const CompactTree& t, const uint16_t* codes,
                                        std::size_t row_stride, std::size_t feature_stride,
                                        std::size_t begin, std::size_t end, LeafFn&& leaf_fn) {
  const CompactNode* nodes = t.nodes.data();
  lockstep_walk<8>(
      codes, row_stride, t.depth, begin, end,
      [nodes, feature_stride](const uint16_t* row, uint32_t n) {
        return compact_step(nodes, n, row[nodes[n].feature * feature_stride]);
      },
      leaf_fn);
}

// Leaf indices of the listed rows rows[0 .. count) of a feature-major code matrix of n_rows
// rows, in lockstep blocks of 8 rows; leaf_fn(k, leaf) receives the k-th listed row's leaf.
template <class LeafFn>
inline void compact_find_listed_leaves(const CompactTree& t, const uint16_t* codes,
                                       std::size_t n_rows, const uint32_t* rows, std::size_t count,
                                       LeafFn&& leaf_fn) {
  const CompactNode* nodes = t.nodes.data();
  lockstep_walk_listed<8>(
      codes, 1, t.depth, rows, count,
      [nodes, n_rows](const uint16_t* row, uint32_t n) {
        return compact_step(nodes, n, row[nodes[n].feature * n_rows]);
      },
      leaf_fn);
}

// Leaf indices of rows [begin, end) of a feature-major code matrix of n_rows rows.
template <class LeafFn>
inline void compact_find_leaves(const CompactTree& t, const uint16_t* codes, std::size_t n_rows,
                                std::size_t begin, std::size_t end, LeafFn&& leaf_fn) {
  compact_find_leaves_strided(t, codes, 1, n_rows, begin, end, std::forward<LeafFn>(leaf_fn));
}

// Leaf indices of rows [begin, end) of a row-major code matrix (row r, feature f at
// r * n_features + f): a row's codes share a cache line or two, which suits walks that visit a
// handful of features per row.
template <class LeafFn>
inline void compact_find_leaves_row_major(const CompactTree& t, const uint16_t* codes,
                                          std::size_t n_features, std::size_t begin,
                                          std::size_t end, LeafFn&& leaf_fn) {
  compact_find_leaves_strided(t, codes, n_features, 1, begin, end, std::forward<LeafFn>(leaf_fn));
}

// The same walk over the one-byte row-major codes (BinnedData::row_major_bins8, which exist only
// when every code fits in a byte, so none is missing). The children of a split are laid side
// by side, so a step is "left + (code > bin)"; a leaf is its own left child with bin 255, so
// walks that have reached it stay there. `node_of` maps each place back to the compact tree's
// node.
struct ByteWalkNode {
  uint32_t feature;
  uint32_t bin;  // largest code that goes left
  uint32_t left;
};

struct ByteWalkTree {
  std::vector<ByteWalkNode> nodes;
  std::vector<uint32_t> node_of;
  uint32_t depth = 0;
};

ByteWalkTree byte_walk_tree(const CompactTree& t);

// One step of a byte walk: from node n to the child the row's code picks.
inline auto byte_walk_step(const ByteWalkNode* nodes) {
  return [nodes](const uint8_t* row, uint32_t n) {
    const ByteWalkNode& node = nodes[n];
    return node.left + static_cast<uint32_t>(row[node.feature] > node.bin);
  };
}

// Leaves (compact tree node indices) of rows [begin, end) of one-byte codes whose row r starts
// at codes + r * stride, in lockstep blocks; leaf_fn(row, leaf) in row order.
template <class LeafFn>
inline void byte_walk_find_leaves(const ByteWalkTree& t, const uint8_t* codes, std::size_t stride,
                                  std::size_t begin, std::size_t end, LeafFn&& leaf_fn) {
  const uint32_t* node_of = t.node_of.data();
  lockstep_walk<16>(
      codes, stride, t.depth, begin, end, byte_walk_step(t.nodes.data()),
      [&leaf_fn, node_of](std::size_t r, uint32_t place) { leaf_fn(r, node_of[place]); });
}

// The same walk of the listed rows rows[0 .. count); leaf_fn(k, leaf) receives the k-th listed
// row's leaf.
template <class LeafFn>
inline void byte_walk_find_listed_leaves(const ByteWalkTree& t, const uint8_t* codes,
                                         std::size_t stride, const uint32_t* rows,
                                         std::size_t count, LeafFn&& leaf_fn) {
  const uint32_t* node_of = t.node_of.data();
  lockstep_walk_listed<16>(
      codes, stride, t.depth, rows, count, byte_walk_step(t.nodes.data()),
      [&leaf_fn, node_of](std::size_t k, uint32_t place) { leaf_fn(k, node_of[place]); });
}

// The same walk on raw values. A numeric split "code <= b" on stored edges E is the raw test
// "x <= E[b]" for b below the last edge, and "any value" at the last edge (values above the
// last edge share its code), so each node keeps that raw threshold and a row is routed exactly
// as its codes would be, without binning it first.
//
// Nodes are laid out so that the two children of a split are neighbours (right = left + 1):
// a step is then "left + goes right", with no select between two child indices. A leaf is its
// own left child with an infinite threshold, so walks that have reached it stay there.
struct RawCompactNode {
  double threshold;  // +inf when every non-missing value goes left, and on leaves
  uint32_t feature;  // 0 for a leaf
  uint32_t left;     // the right child is left + 1; a leaf is its own left child
};

struct RawCompactTree {
  std::vector<RawCompactNode> nodes;
  std::vector<uint8_t> missing_right;  // per node: a missing value goes right (never on leaves)
  std::vector<double> values;          // per node: the leaf value (0 on splits)
  uint32_t depth = 0;
};

// The raw form of a compact tree over the stored edges, with the leaf values of `values`
// (indexed as the compact tree's nodes), or none when a split feature is categorical or lies
// beyond `edges`.
std::optional<RawCompactTree> raw_compact_tree(const CompactTree& t, std::span<const double> values,
                                               std::span<const std::vector<double>> edges,
                                               std::span<const uint8_t> is_categorical);

// Whether any of the values is NaN.
inline bool any_nan(const double* x, std::size_t n) {
  bool found = false;
  for (std::size_t i = 0; i < n; ++i) found |= x[i] != x[i];
  return found;
}

// Leaf values of rows [begin, end) of a row-major raw matrix with n_cols columns (which must
// cover every split feature), in lockstep blocks; value_fn(row, value) in row order. `missing`
// tells whether those rows may hold NaN (when not, each step is a single comparison); callers
// find out once for the rows that go through many trees.
template <class ValueFn>
inline void raw_compact_leaf_values(const RawCompactTree& t, const double* x, std::size_t n_cols,
                                    std::size_t begin, std::size_t end, bool missing,
                                    ValueFn&& value_fn) {
  const RawCompactNode* nodes = t.nodes.data();
  const uint8_t* missing_right = t.missing_right.data();
  const double* values = t.values.data();
  auto value_found = [&value_fn, values](std::size_t r, uint32_t place) {
    value_fn(r, values[place]);
  };
  if (missing) {
    // NaN compares false, so a missing value goes right only by its flag.
    lockstep_walk<16>(
        x, n_cols, t.depth, begin, end,
        [nodes, missing_right](const double* row, uint32_t n) {
          const RawCompactNode& node = nodes[n];
          const double v = row[node.feature];
          return node.left +
                 static_cast<uint32_t>((v > node.threshold) | ((v != v) & (missing_right[n] != 0)));
        },
        value_found);
  } else {
    // Without missing values the step is one comparison.
    lockstep_walk<16>(
        x, n_cols, t.depth, begin, end,
        [nodes](const double* row, uint32_t n) {
          const RawCompactNode& node = nodes[n];
          return node.left + static_cast<uint32_t>(row[node.feature] > node.threshold);
        },
        value_found);
  }
}

// Every row's leaf, rows 0 .. n_rows - 1, on the pool, by the quickest walk the tree and the
// matrix allow: a tree of plain numeric thresholds walks many rows side by side (on the one-byte
// row-major codes when the matrix has them), any other tree one row at a time.
std::vector<uint32_t> leaf_of_every_row(const DecisionTree& tree, const BinnedData& binned);

}  // namespace orvane
