#include "platform/rng.h"

#include "platform/hash.h"

namespace orvane {
namespace {

constexpr uint32_t rotl32(uint32_t x, unsigned r) { return (x << r) | (x >> (32 - r)); }

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d = rotl32(d ^ a, 16);
  c += d;
  b = rotl32(b ^ c, 12);
  a += b;
  d = rotl32(d ^ a, 8);
  c += d;
  b = rotl32(b ^ c, 7);
}

// One ChaCha12 block: 16 output words for the given key and 64-bit block counter (nonce 0).
void chacha12_block(const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t* out) {
  uint32_t input[16] = {0x61707865u,
                        0x3320646eu,
                        0x79622d32u,
                        0x6b206574u,
                        key[0],
                        key[1],
                        key[2],
                        key[3],
                        key[4],
                        key[5],
                        key[6],
                        key[7],
                        static_cast<uint32_t>(counter),
                        static_cast<uint32_t>(counter >> 32),
                        0u,
                        0u};
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = input[i];
  for (int round = 0; round < 6; ++round) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
}

}  // namespace

Rng::Rng(uint64_t seed) {
  // Eight PCG32 steps turn the seed into the 256-bit key, one output word per step.
  uint64_t state = seed;
  for (uint32_t& word : key_) {
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    word = rotr32(xorshifted, static_cast<unsigned>(state >> 59));
  }
}

void Rng::refill() {
  for (unsigned b = 0; b < kBufferWords / 16; ++b) {
    chacha12_block(key_, block_counter_ + b, buffer_.data() + 16 * b);
  }
  block_counter_ += kBufferWords / 16;
  pos_ = 0;
}

uint32_t Rng::uniform_below(uint32_t bound) {
  ORVANE_CHECK(bound != 0, "uniform draw over an empty range");
  uint64_t product = static_cast<uint64_t>(next_u32()) * bound;
  uint32_t result = static_cast<uint32_t>(product >> 32);
  uint32_t low = static_cast<uint32_t>(product);
  if (low > 0u - bound) {  // 0 - bound wraps to 2^32 - bound
    uint64_t extra = (static_cast<uint64_t>(next_u32()) * bound) >> 32;
    if (static_cast<uint64_t>(low) + extra > 0xFFFFFFFFull) ++result;
  }
  return result;
}

uint64_t Rng::uniform_range(uint64_t low, uint64_t high) {
  ORVANE_CHECK(high > low, "uniform draw over an empty range");
  const uint64_t range = high - low;
  if (high <= 0xFFFFFFFFull) return low + uniform_below(static_cast<uint32_t>(range));
  unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * range;
  uint64_t result = static_cast<uint64_t>(product >> 64);
  uint64_t lo = static_cast<uint64_t>(product);
  if (lo > 0ull - range) {
    uint64_t extra =
        static_cast<uint64_t>((static_cast<unsigned __int128>(next_u64()) * range) >> 64);
    uint64_t sum = 0;
    if (__builtin_add_overflow(lo, extra, &sum)) ++result;
  }
  return low + result;
}

ShuffleBatch shuffle_batch(uint64_t first_range) {
  ORVANE_CHECK(first_range >= 1 && first_range <= 0xFFFFFFFFull, "shuffle range out of bounds");
  uint64_t bound = first_range;
  uint32_t steps = 1;
  for (;;) {
    uint64_t next = bound * (first_range + steps);
    if (next > 0xFFFFFFFFull) break;
    bound = next;
    ++steps;
  }
  return {static_cast<uint32_t>(bound), steps};
}

}  // namespace orvane
