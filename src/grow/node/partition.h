// The row partition of a node: its rows split in place into the rows a split candidate sends
// left, then the rows it sends right, in exactly the order one forward pass of swaps leaves them,
// whichever way the rows are actually moved. Every sum over a child's rows downstream runs in
// that order, so the order is part of the result (partition.cc says how it is kept on a pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/scratch_buffer.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Partitions rows in place by the candidate in one forward pass: every row sent left is swapped
// into the next free left slot. Rows that go left keep their order; the right rows end in
// whatever order the swaps leave. Returns the number of rows sent left. Every row must be below
// the matrix's row count and every feature the candidate reads below its feature count. Large
// lists (16,384 rows and more, on a pool of several threads) are moved in parallel, to exactly
// the places the forward pass gives them.
std::size_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& candidate,
                           const BinnedData& data);

// Working memory of partition_rows for large row lists (the decisions and the moving rows), for
// a caller that partitions many nodes to allocate it once.
struct PartitionScratch {
  ScratchBuffer<uint8_t> flags;
  ScratchBuffer<uint32_t> queue;   // the rows' new order, or the packed left rows
  ScratchBuffer<uint32_t> stream;  // the head of the right rows' queue
  ScratchBuffer<uint32_t> ring;
};

// The same with the caller's working memory.
std::size_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& candidate,
                           const BinnedData& data, PartitionScratch& scratch);

// Receives the left rows, in their final order, as soon as they are known: on large nodes whose
// left side is not small, while the right rows are still being moved, so that work on the left
// rows (such as their histogram) overlaps it. The span is valid during the call only.
using LeftRowsReady = std::function<void(std::span<const uint32_t>)>;

// The same, calling on_left_rows exactly once before it returns.
std::size_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& candidate,
                           const BinnedData& data, PartitionScratch& scratch,
                           const LeftRowsReady& on_left_rows);

// The same with the rows' decisions taken already (`decided`: one entry per listed row, 1 for a
// row the candidate sends left, 0 for one it sends right; null to decide them here): the same
// order, without deciding any row again.
std::size_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& candidate,
                           const BinnedData& data, PartitionScratch& scratch,
                           const LeftRowsReady& on_left_rows, const uint8_t* decided);

// Where partition_rows_into left the rows: the number sent left, and whether the partitioned
// list is in `out` (true) or in the given rows, partitioned in place (false).
struct PartitionedInto {
  std::size_t n_left = 0;
  bool moved = false;
};

// The same order as partition_rows, for a caller with a second list of room `out` (as long as
// the rows, not overlapping them): a large list whose rows mostly move is written there, which
// spares copying it back; the others are partitioned in place. Either way the other list's
// entries are unspecified afterwards.
// `decided`: as for partition_rows.
PartitionedInto partition_rows_into(std::span<uint32_t> rows, uint32_t* out,
                                    const SplitCandidate& candidate, const BinnedData& data,
                                    PartitionScratch& scratch, const LeftRowsReady& on_left_rows,
                                    const uint8_t* decided = nullptr);

// Sets leaf_of[r] to left_leaf for every listed row r that count_left_rows found going left (its
// flag, in `flags`, is 1) and to right_leaf for the others, without moving any row: for a split
// whose children are leaves. Rows listed twice get either leaf.
void write_child_leaves(std::span<const uint32_t> rows, const uint8_t* flags, uint32_t left_leaf,
                        uint32_t right_leaf, uint32_t* leaf_of);

// The number of rows the candidate sends left, which partition_rows would return, without moving
// any row: for a split whose children are never searched nor scanned again.
std::size_t count_left_rows(std::span<const uint32_t> rows, const SplitCandidate& candidate,
                            const BinnedData& data);

// The same, leaving each row's decision in flags[i] (1 for a left row; one entry per row), for
// write_child_leaves to take instead of deciding every row again.
// `decided`: as for partition_rows.
std::size_t count_left_rows(std::span<const uint32_t> rows, const SplitCandidate& candidate,
                            const BinnedData& data, uint8_t* flags,
                            const uint8_t* decided = nullptr);

}  // namespace orvane
