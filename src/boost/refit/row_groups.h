// Training rows that no tree can tell apart: rows holding the same code in every column of the
// matrix and of its lookup layer. Every tree sends them to the same leaf and gives them the same
// output, so the margins of the passes after training mostly agree between them in every bit,
// and so do the exponentials and logarithms of their losses and gradients. A matrix of few
// levels (a handful of 0/1 and small integer columns) holds many rows a group.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "boost/objectives/score_kernels.h"
#include "platform/thread_pool.h"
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

// Blocks of rows whose rows one task places in their leaves' lists (BlockLeafCounts). A block's
// rows of a leaf directly follow the block's before it, so a run of blocks places its rows from
// its first block's places on; a block's part of a leaf is often shorter than a cache line, so
// blocks placed side by side on different threads would write to the same lines at every leaf,
// runs of blocks only at their edges.
inline constexpr std::size_t kPlaceRunBlocks = 8;

// Each block of rows' count of its rows in every leaf of a tree, then where the block's rows of
// each leaf go in the leaf's list, so that the blocks place their rows side by side as one pass
// in row order would. Each block's counts start a cache line of their own: the blocks are
// counted on different threads, and a small tree's counts of neighbouring blocks would otherwise
// share the lines every row's count writes to. The counts and places are 32-bit, as row numbers
// are (the caller's rows fit them). A tree of many leaves over many blocks has its
// totals and places formed on the pool, each task a run of leaves over every block: those
// counts were written on the other threads, and a serial pass waited on each of their lines.
class BlockLeafCounts {
 public:
  // Room for the counts of `blocks` blocks of a tree of `leaves` nodes. Each block zeroes its
  // own counts as it starts counting (counting_block), on the thread that counts it.
  void start(std::size_t blocks, std::size_t leaves) {
    blocks_ = blocks;
    leaves_ = leaves;
    stride_ = (leaves + kLine - 1) / kLine * kLine;
    if (counts_.size() < stride_ * blocks + kLine) counts_.resize(stride_ * blocks + kLine);
    const auto address = reinterpret_cast<std::uintptr_t>(counts_.data());
    first_ = (kLine - address / sizeof(uint32_t) % kLine) % kLine;
  }

  // Block b's counts, zeroed, for the pass that counts the block's rows (once for each block).
  uint32_t* counting_block(std::size_t b) {
    uint32_t* const counts = of_block(b);
    std::fill(counts, counts + leaves_, uint32_t{0});
    return counts;
  }

  // Block b's counts (or, after to_places, its places), one a leaf.
  uint32_t* of_block(std::size_t b) { return counts_.data() + first_ + b * stride_; }

  // Adds each leaf's rows over the blocks to totals[leaf], block by block.
  void add_totals(std::span<std::size_t> totals) {
    for_leaf_runs([&](std::size_t first, std::size_t last) {
      for (std::size_t b = 0; b < blocks_; ++b) {
        const uint32_t* const counts = of_block(b);
        for (std::size_t leaf = first; leaf < last; ++leaf) totals[leaf] += counts[leaf];
      }
    });
  }

  // Turns each block's counts into the first place of its rows of each leaf, a leaf's places
  // from next[leaf] on; next[leaf] ends past the leaf's last place.
  void to_places(std::span<std::size_t> next) {
    for_leaf_runs([&](std::size_t first, std::size_t last) {
      for (std::size_t b = 0; b < blocks_; ++b) {
        uint32_t* const counts = of_block(b);
        for (std::size_t leaf = first; leaf < last; ++leaf) {
          const uint32_t count = counts[leaf];
          counts[leaf] = static_cast<uint32_t>(next[leaf]);
          next[leaf] += count;
        }
      }
    });
  }

 private:
  static constexpr std::size_t kLine = 64 / sizeof(uint32_t);
  // Below this many counts the pool costs more than it saves.
  static constexpr std::size_t kParallelCounts = std::size_t{1} << 14;
  // A task's leaves: whole cache lines of every block's counts.
  static constexpr std::size_t kRunLeaves = 4 * kLine;

  // body(first, last) over the leaves in runs, on the pool when there are many counts.
  template <class Body>
  void for_leaf_runs(Body&& body) {
    if (blocks_ * leaves_ < kParallelCounts) {
      body(std::size_t{0}, leaves_);
      return;
    }
    parallel_for_chunks(leaves_, kRunLeaves, body);
  }

  std::vector<uint32_t> counts_;
  std::size_t blocks_ = 0, leaves_ = 0, stride_ = 0, first_ = 0;
};

}  // namespace orvane
