// Training rows that no tree can tell apart: rows holding the same code in every column of the
// matrix and of its lookup layer. Every tree sends them to the same leaf and gives them the same
// output, so the margins of the passes after training mostly agree between them in every bit,
// and so do the exponentials and logarithms of their losses and gradients. A matrix of few
// levels (a handful of 0/1 and small integer columns) holds many rows a group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "boost/objectives/score_kernels.h"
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

// The groups of equal rows, or none when there are more than n_rows / kMinRowsPerGroup of them
// (or when rows that differ share a hash).
RowGroups group_equal_rows(const BinnedData& b);

// The rows numbered by their hashes alone, on the calling thread: the rows sharing a hash are one
// group. None when there are more than `limit` groups.
RowGroups number_rows_by_hash(std::span<const uint64_t> hash, std::size_t limit);

// Whether every row of `groups` equals its group's first row (same(first, row)), checked on the
// pool: rows that differ but share a hash leave the caller to drop the groups.
template <class Same>
bool rows_match_their_firsts(const RowGroups& groups, Same&& same) {
  const std::size_t n = groups.group_of.size();
  std::vector<uint8_t> apart((n + kScoreBlockRows - 1) / kScoreBlockRows, 0);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!same(groups.firsts[groups.group_of[i]], i)) apart[begin / kScoreBlockRows] = 1;
    }
  });
  for (const uint8_t a : apart) {
    if (a != 0) return false;
  }
  return true;
}

// A pass over rows [i, end) in order that reads each row's entry of a per-group array (indexed
// by the row's group number, which follows no order) asks this many rows ahead for the entry:
// with many groups the entries do not stay in the nearest caches.
inline constexpr std::size_t kGroupAheadRows = 16;

template <class Entry>
inline void prefetch_group_entry(const Entry* entries, const uint32_t* group_of, std::size_t i,
                                 std::size_t end) {
  if (i + kGroupAheadRows >= end) return;
  const char* const at = reinterpret_cast<const char*>(entries + group_of[i + kGroupAheadRows]);
  __builtin_prefetch(at);
  // An entry may straddle two cache lines.
  if constexpr (sizeof(Entry) > 8) __builtin_prefetch(at + sizeof(Entry) - 1);
}

}  // namespace orvane
