// Training rows that no tree can tell apart: rows holding the same code in every column of the
// matrix and of its lookup layer. Every tree sends them to the same leaf and gives them the same
// output, so the margins of the passes after training mostly agree between them in every bit,
// and so do the exponentials and logarithms of their losses and gradients. A matrix of few
// levels (a handful of 0/1 and small integer columns) holds many rows a group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/binned_data.h"

namespace orvane {

struct RowGroups {
  // Each row's group (empty: the rows are not grouped), and each group's first row, ascending.
  std::vector<uint32_t> group_of;
  std::vector<uint32_t> firsts;
  bool active() const { return !group_of.empty(); }
};

// Rows with fewer than this many rows a group on average are left ungrouped: a value found once
// per group would then save less than the pass over the groups costs.
inline constexpr std::size_t kMinRowsPerGroup = 4;

// The groups of equal rows, or none when there are more than n_rows / kMinRowsPerGroup of them.
RowGroups group_equal_rows(const BinnedData& b);

}  // namespace orvane
