// The order of the rows by a 64-bit key, equal keys by row: what a stable sort of the rows by
// key gives, found by a most-significant-digit radix sort whose large ranges run on the pool.
// The gradient-based sample orders every row by its score each round with it.
//
// Each row usually travels as one 64-bit word: its key less the smallest key, without the
// leading digit that the first pass sorts by, above its row index. Such words are distinct and
// order exactly as (key, row) do within a bucket of that digit, so the buckets are sorted as
// plain integers, in half the bytes of a key and a row apart and with no tie to keep stable.
// Keys spread too widely for the word (NaN or zero scores beside large ones, say) take the
// general pass on (key, row) pairs.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/scratch_buffer.h"

namespace orvane {

// A row and its key.
struct KeyedRow {
  uint64_t key;
  uint32_t row;
};

// The smallest and largest of some keys.
struct KeyRange {
  uint64_t low = ~uint64_t{0};
  uint64_t high = 0;
};

// The buffers of an ordering, kept by the caller from one ordering to the next so that they are
// allocated once: the keys (row i's at entry i; the caller fills them), the packed words with
// the counts of their leading digits per chunk and the buckets' starts, the keyed rows of the
// general pass and a spare of as many, and the order.
struct KeyOrderBuffers {
  ScratchBuffer<uint64_t> keys;
  ScratchBuffer<uint64_t> packed;
  ScratchBuffer<uint32_t> chunk_counts;
  ScratchBuffer<uint32_t> bucket_starts;
  ScratchBuffer<KeyedRow> keyed;
  ScratchBuffer<KeyedRow> spare;
  ScratchBuffer<uint32_t> order;
};

// A key whose ascending order is the descending order of the scores, NaN after every number;
// scores that compare equal (+0 and -0 among them) get equal keys.
inline uint64_t descending_score_key(double s) {
  if (std::isnan(s)) return ~uint64_t{0};
  if (s == 0.0) s = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(s);
  // Ascending by value: the negative numbers reversed below the positive ones. Only a NaN bit
  // pattern would map to all ones.
  const uint64_t ascending = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
  return ~ascending;
}

// The range that holds both; with key-wise ranges, what a caller folds while it writes the keys.
inline KeyRange widen_range(KeyRange a, KeyRange b) {
  return KeyRange{a.low < b.low ? a.low : b.low, a.high > b.high ? a.high : b.high};
}

// The rows 0 .. n - 1 by ascending buffers.keys[row], equal keys by ascending row, in
// buffers.order; `range` is the keys' range. The keys are left as they are; the other buffers
// in any state. The result does not depend on the thread count.
std::span<uint32_t> order_rows_by_key(KeyOrderBuffers& buffers, std::size_t n, KeyRange range);

}  // namespace orvane
