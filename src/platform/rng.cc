#include "platform/rng.h"

#include "platform/hash.h"

namespace orvane {
namespace {

// Four lanes of 32-bit words: lane b of every vector belongs to block b.
using Lanes = uint32_t __attribute__((vector_size(16)));

template <unsigned kR>
inline Lanes rotl_lanes(Lanes x) {
  return (x << kR) | (x >> (32 - kR));
}

inline void quarter_round_lanes(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  a += b;
  d = rotl_lanes<16>(d ^ a);
  c += d;
  b = rotl_lanes<12>(b ^ c);
  a += b;
  d = rotl_lanes<8>(d ^ a);
  c += d;
  b = rotl_lanes<7>(b ^ c);
}

// Four consecutive ChaCha12 blocks (counters counter .. counter + 3, nonce 0) side by side, one
// in each lane: each lane runs the block function's own operations on its own block, so block b
// is the 16 words it would be alone, and goes to out[16 b].
void chacha12_four_blocks(const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t* out) {
  Lanes input[16];
  const uint32_t constants[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 4; ++i) input[i] = Lanes{} + constants[i];
  for (int i = 0; i < 8; ++i) input[4 + i] = Lanes{} + key[i];
  for (uint32_t b = 0; b < 4; ++b) {
    input[12][b] = static_cast<uint32_t>(counter + b);
    input[13][b] = static_cast<uint32_t>((counter + b) >> 32);
  }
  input[14] = Lanes{};
  input[15] = Lanes{};
  Lanes x[16];
  for (int i = 0; i < 16; ++i) x[i] = input[i];
  for (int round = 0; round < 6; ++round) {
    quarter_round_lanes(x[0], x[4], x[8], x[12]);
    quarter_round_lanes(x[1], x[5], x[9], x[13]);
    quarter_round_lanes(x[2], x[6], x[10], x[14]);
    quarter_round_lanes(x[3], x[7], x[11], x[15]);
    quarter_round_lanes(x[0], x[5], x[10], x[15]);
    quarter_round_lanes(x[1], x[6], x[11], x[12]);
    quarter_round_lanes(x[2], x[7], x[8], x[13]);
    quarter_round_lanes(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) {
    const Lanes word = x[i] + input[i];
    for (int b = 0; b < 4; ++b) out[16 * b + i] = word[b];
  }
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
  static_assert(kBufferWords == 4 * 16, "a refill is four blocks, one a lane");
  chacha12_four_blocks(key_, block_counter_, buffer_.data());
  block_counter_ += kBufferWords / 16;
  pos_ = 0;
}

void Rng::skip_words(uint64_t count) {
  // The next word's place in the stream: the buffer holds the four blocks before block_counter_.
  const uint64_t word = block_counter_ * 16 - kBufferWords + pos_ + count;
  if (word < block_counter_ * 16) {
    pos_ = static_cast<unsigned>(word + kBufferWords - block_counter_ * 16);
    return;
  }
  block_counter_ = word / 16;
  refill();
  pos_ = static_cast<unsigned>(word % 16);
}

void Rng::words_ahead(uint64_t skip, std::span<uint32_t> out) const {
  uint64_t word = block_counter_ * 16 - kBufferWords + pos_ + skip;
  std::size_t done = 0;
  std::array<uint32_t, kBufferWords> blocks;
  while (done < out.size()) {
    chacha12_four_blocks(key_, word / 16, blocks.data());
    const std::size_t from = static_cast<std::size_t>(word % 16);
    const std::size_t take = std::min<std::size_t>(kBufferWords - from, out.size() - done);
    std::copy_n(blocks.begin() + from, take, out.begin() + done);
    done += take;
    word += take;
  }
}

void Rng::shuffle_into(std::span<const uint32_t> items, std::span<uint32_t> out,
                       std::span<const uint32_t> ahead) {
  ORVANE_CHECK(items.size() == out.size(), "shuffled copy of another length");
  // The words drawn ahead, then the generator's from the first word past them.
  struct Source {
    const uint32_t* begin;
    const uint32_t* word;
    const uint32_t* end;
    Rng* rng;
    bool past = false;
    uint32_t operator()() {
      if (word != end) [[likely]]
        return *word++;
      if (!past) {
        rng->skip_words(static_cast<uint64_t>(end - begin));
        past = true;
      }
      return rng->next_u32();
    }
  };
  const uint32_t* from = items.data();
  uint32_t* to = out.data();
  if (!items.empty()) to[0] = from[0];
  // Position i takes no part in a step before the i-th, so it still holds item i when that step
  // swaps it with its partner j <= i: position i takes what j holds, and j takes item i.
  constexpr std::size_t kPrefetchSteps = 16;
  const Source last = shuffle_runs(
      items.size(), Source{ahead.data(), ahead.data(), ahead.data() + ahead.size(), this},
      [from, to](std::size_t first, const uint32_t* partner, std::size_t steps) {
        for (std::size_t s = 0; s < steps; ++s) {
          if (s + kPrefetchSteps < steps) __builtin_prefetch(to + partner[s + kPrefetchSteps], 1);
          const uint32_t j = partner[s];
          to[first + s] = to[j];
          to[j] = from[first + s];
        }
      });
  if (!last.past) skip_words(static_cast<uint64_t>(last.word - ahead.data()));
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
