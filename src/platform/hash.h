// Stateless 64-bit hashing. All arithmetic is unsigned and wraps by design: seeds, node
// numbers and row indices are folded together and the results must be the same everywhere.
#pragma once

#include <cstdint>

namespace orvane {

// The 64-bit finalizer: xor-shift 30, multiply, xor-shift 27, multiply, xor-shift 31.
constexpr uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

constexpr uint64_t rotl64(uint64_t x, unsigned r) {
  r &= 63;
  return r == 0 ? x : (x << r) | (x >> (64 - r));
}

constexpr uint32_t rotr32(uint32_t x, unsigned r) {
  r &= 31;
  return r == 0 ? x : (x >> r) | (x << (32 - r));
}

}  // namespace orvane
