// Rows grouped by the tree node they reach, in one flat list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

// The rows of each node, each list in its input order: rows of node n at positions
// offsets[n] .. offsets[n + 1] - 1 of `grouped`.
struct RowsByNode {
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> grouped;

  std::span<const uint32_t> of(std::size_t node) const {
    return std::span<const uint32_t>(grouped).subspan(offsets[node],
                                                      offsets[node + 1] - offsets[node]);
  }
};

// `rows` grouped by their nodes in `leaf_of_row` (one node per row of the matrix), each node's
// rows in list order. A row beyond leaf_of_row or a node at or beyond n_nodes is an internal
// fault.
RowsByNode group_rows_by_leaf(std::size_t n_nodes, std::span<const uint32_t> leaf_of_row,
                              std::span<const uint32_t> rows);

// Every row 0 .. leaf_of_row.size() - 1 grouped likewise, ascending within each node.
RowsByNode group_rows_by_leaf(std::size_t n_nodes, std::span<const uint32_t> leaf_of_row);

}  // namespace orvane
