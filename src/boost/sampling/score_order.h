// The order of the rows by a 64-bit key, equal keys by row: what a stable sort of the rows by
// key gives, found by a most-significant-digit radix sort whose large ranges run on the pool.
// The gradient-based sample orders every row by its score each round with it.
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

// The buffers of an ordering, kept by the caller from one ordering to the next so that they are
// allocated once: the keyed rows (the caller fills them), a spare of as many, and the order.
struct KeyOrderBuffers {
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

// The rows of buffers.keyed[0 .. n) (row i at entry i, in row order) by ascending key, equal
// keys by ascending row, in buffers.order. The keyed rows and the spare are left in any order.
// The result does not depend on the thread count.
std::span<uint32_t> order_rows_by_key(KeyOrderBuffers& buffers, std::size_t n);

}  // namespace orvane
