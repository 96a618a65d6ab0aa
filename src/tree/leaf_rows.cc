/*
 * Groups row indices by tree node with a stable two-pass counting sort; the two public functions
 * differ only in how they supply the j-th row.
 */
#include "tree/leaf_rows.h"

#include "platform/status.h"

namespace orvane {
namespace {

// Counting sort of n_rows rows, row j being row_at(j), by their nodes.
template <class RowAt>
RowsByNode group_rows(std::size_t n_nodes, std::span<const uint32_t> leaf_of_row,
                      std::size_t n_rows, RowAt&& row_at) {
  RowsByNode out;
  out.offsets.assign(n_nodes + 1, 0);
  for (std::size_t j = 0; j < n_rows; ++j) {
    const uint32_t r = row_at(j);
    // Checked in the counting pass only; the second pass reads the same rows and relies on it.
    ORVANE_CHECK(r < leaf_of_row.size() && leaf_of_row[r] < n_nodes,
                 "rows by leaf: a row beyond the matrix or a node beyond the tree");
    ++out.offsets[leaf_of_row[r] + 1];
  }
  // For leaves {2, 0, 2} and 3 nodes, the counts {0, 1, 0, 2} become offsets {0, 1, 1, 3}, and
  // grouped ends as {1, 0, 2}.
  for (std::size_t n = 0; n < n_nodes; ++n) out.offsets[n + 1] += out.offsets[n];
  // Write cursors are a copy, because advancing the offsets themselves would lose the group
  // starts.
  std::vector<uint64_t> next(out.offsets.begin(), out.offsets.end() - 1);
  out.grouped.resize(n_rows);
  for (std::size_t j = 0; j < n_rows; ++j) {
    const uint32_t r = row_at(j);
    out.grouped[next[leaf_of_row[r]]++] = r;
  }
  return out;
}

}  // namespace

RowsByNode group_rows_by_leaf(std::size_t n_nodes, std::span<const uint32_t> leaf_of_row,
                              std::span<const uint32_t> rows) {
  return group_rows(n_nodes, leaf_of_row, rows.size(), [&](std::size_t j) { return rows[j]; });
}

RowsByNode group_rows_by_leaf(std::size_t n_nodes, std::span<const uint32_t> leaf_of_row) {
  return group_rows(n_nodes, leaf_of_row, leaf_of_row.size(),
                    [](std::size_t j) { return static_cast<uint32_t>(j); });
}

}  // namespace orvane
