// The seeded generator behind every random choice of a fit.
//
// ChaCha with 12 rounds, keyed from a 64-bit seed, read as 32-bit words from a buffer of four
// 64-byte blocks. A fit is repeatable from its seed only because this stream, and the exact
// way the draws below consume it, never change: the uniform-integer and shuffle rules are part
// of the results and must not be "improved".
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/status.h"

namespace orvane {

class Rng {
 public:
  explicit Rng(uint64_t seed);

  uint32_t next_u32() {
    if (pos_ == kBufferWords) refill();
    return buffer_[pos_++];
  }

  // Two consecutive words, the first as the low half (also across a refill).
  uint64_t next_u64() {
    uint64_t lo = next_u32();
    uint64_t hi = next_u32();
    return (hi << 32) | lo;
  }

  // Uniform in [0, 1) with 53 random bits.
  double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

  // Uniform in [0, bound), bound >= 1, by the widening multiply with at most one extra word
  // and no rejection loop (so the result is very slightly biased, by design of the stream).
  uint32_t uniform_below(uint32_t bound) {
    auto next = [this] { return next_u32(); };
    return uniform_below_of(next, bound);
  }

  // Uniform in [low, high), high > low: 32-bit words when high < 2^32, else 64-bit values
  // with a 128-bit product, by the same rule as uniform_below.
  uint64_t uniform_range(uint64_t low, uint64_t high);

  // Forward shuffle: position i (from 0) swaps with a position drawn from [0, i]. The swap
  // positions of consecutive steps come in batches from one uniform integer below the product
  // of their ranges (the longest product that fits in 32 bits), so a short list costs one draw.
  template <class T>
  void shuffle(std::span<T> items);

  // `items` in the order `shuffle` would put them in, into `out` (of the same length, apart from
  // items), by the same draws: the first words come from `ahead`, the stream's words from the
  // generator's next one on (as words_ahead fills them), and once those run out the generator
  // draws the rest.
  void shuffle_into(std::span<const uint32_t> items, std::span<uint32_t> out,
                    std::span<const uint32_t> ahead);

  // The stream's words from the `skip`-th word after the generator's next one on, into `out`,
  // without moving the generator: the stream is counter-based, so disjoint spans can be filled
  // on different threads at once.
  void words_ahead(uint64_t skip, std::span<uint32_t> out) const;

 private:
  static constexpr unsigned kBufferWords = 64;
  void refill();
  // Moves the generator `count` words on, as if they had been drawn.
  void skip_words(uint64_t count);

  template <class Next>
  static uint32_t uniform_below_of(Next& next, uint32_t bound) {
    ORVANE_CHECK(bound != 0, "uniform draw over an empty range");
    const uint64_t product = static_cast<uint64_t>(next()) * bound;
    uint32_t result = static_cast<uint32_t>(product >> 32);
    const uint32_t low = static_cast<uint32_t>(product);
    if (low > 0u - bound) {  // 0 - bound wraps to 2^32 - bound
      const uint64_t extra = (static_cast<uint64_t>(next()) * bound) >> 32;
      if (static_cast<uint64_t>(low) + extra > 0xFFFFFFFFull) ++result;
    }
    return result;
  }

  // The shuffle's steps over a list of n items, each position drawn from the words `next`
  // yields: `swap_run(first, partner, steps)` takes each run of steps, step s of it swapping
  // position first + s with partner[s].
  // The source is taken and handed back by value, so that its state stays in registers.
  template <class Next, class SwapRun>
  static Next shuffle_runs(std::size_t n, Next next, SwapRun&& swap_run);

  std::array<uint32_t, 8> key_{};
  uint64_t block_counter_ = 0;
  std::array<uint32_t, kBufferWords> buffer_{};
  unsigned pos_ = kBufferWords;
};

// The batch of shuffle steps that starts at range k: how many consecutive ranges k, k+1, ...
// one draw serves, and the product of those ranges (at most 2^32 - 1).
struct ShuffleBatch {
  uint32_t bound;
  uint32_t steps;
};
ShuffleBatch shuffle_batch(uint64_t first_range);

template <class Next, class SwapRun>
Next Rng::shuffle_runs(std::size_t n, Next next, SwapRun&& swap_run) {
  ORVANE_CHECK(n < 0xFFFFFFFFull, "shuffle of a list with 2^32 - 1 or more entries");
  // The swap positions depend on the step alone, never on the items: a run of steps draws its
  // positions first (the same draws in the same order), then swaps.
  constexpr std::size_t kRunSteps = 512;
  constexpr uint32_t kOneStepRange = 65536;
  std::array<uint32_t, kRunSteps> partner;
  uint32_t batch = 0;
  uint32_t left_in_batch = 0;
  for (std::size_t first = 1; first < n; first += kRunSteps) {
    const std::size_t steps = std::min(kRunSteps, n - first);
    std::size_t s = 0;
    for (; s < steps; ++s) {
      const uint32_t range = static_cast<uint32_t>(first + s + 1);
      if (left_in_batch == 0) {
        // From range 65,536 on a batch is one step (range (range + 1) passes 2^32 - 1), as
        // shuffle_batch finds: the loop below draws those.
        if (range >= kOneStepRange) break;
        const ShuffleBatch b = shuffle_batch(range);
        batch = uniform_below_of(next, b.bound);
        left_in_batch = b.steps;
      }
      if (left_in_batch == 1) {
        partner[s] = batch;
      } else {
        partner[s] = batch % range;
        batch /= range;
      }
      --left_in_batch;
    }
    // One draw a step, without the batch's bookkeeping: on a long list most steps come here.
    for (; s < steps; ++s)
      partner[s] = uniform_below_of(next, static_cast<uint32_t>(first + s + 1));
    swap_run(first, partner.data(), steps);
  }
  return next;
}

template <class T>
void Rng::shuffle(std::span<T> items) {
  // On a long list the swaps land all over it: the cache line of a swap is asked for a few
  // steps ahead.
  constexpr std::size_t kPrefetchSteps = 16;
  auto next = [this] { return next_u32(); };
  shuffle_runs(items.size(), next,
               [&](std::size_t first, const uint32_t* partner, std::size_t steps) {
                 for (std::size_t s = 0; s < steps; ++s) {
                   if (s + kPrefetchSteps < steps)
                     __builtin_prefetch(&items[partner[s + kPrefetchSteps]], 1);
                   using std::swap;
                   swap(items[first + s], items[partner[s]]);
                 }
               });
}

}  // namespace orvane
