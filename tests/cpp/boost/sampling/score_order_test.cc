#include "boost/sampling/score_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/rng.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

// How the keys of a case are drawn.
enum class Spread : uint8_t {
  kEqual,      // every key the same
  kFewLevels,  // a handful of values, each shared by many rows
  kNarrow,     // distinct keys within a span of 2^20: buckets of narrow ranges, many rows each
  kWide,       // keys over the whole 64 bits: too wide for the packed words
  kBits,       // keys over a span of `bits` bits, uniform
  kClustered,  // most keys crowd near one value, a few far off: uneven buckets
  kLumpy,      // over a span of 2^56, a third of them within 2^24 of one value and a few more
               // in two smaller lumps: buckets of many thousand rows among buckets of tens
};

struct Case {
  std::size_t n;
  Spread spread;
  int bits;  // kBits: the span's width
};

std::vector<uint64_t> draw_keys(const Case& c, uint64_t seed) {
  Rng rng(seed);
  std::vector<uint64_t> keys(c.n);
  const uint64_t base = uint64_t{0x3FD5} << 48;  // keys need not start at 0
  for (uint64_t& k : keys) {
    switch (c.spread) {
      case Spread::kEqual:
        k = base;
        break;
      case Spread::kFewLevels:
        k = base + (uint64_t{rng.uniform_below(5)} << 40);
        break;
      case Spread::kNarrow:
        k = base + (rng.next_u64() >> 44);
        break;
      case Spread::kWide:
        k = rng.next_u64();
        break;
      case Spread::kBits:
        k = base + (rng.next_u64() >> (64 - c.bits));
        break;
      case Spread::kClustered:
        k = rng.uniform_below(64) == 0 ? base + (rng.next_u64() >> 8)
                                       : base + (rng.next_u64() >> 40);
        break;
      case Spread::kLumpy: {
        const uint32_t lump = rng.uniform_below(12);
        const uint64_t at = lump < 4    ? uint64_t{0x37} << 48
                            : lump == 4 ? uint64_t{0x9B} << 48
                                        : uint64_t{0x9C} << 48;
        k = base + (lump < 6 ? at + (rng.next_u64() >> 40) : rng.next_u64() >> 8);
        break;
      }
    }
  }
  return keys;
}

std::vector<uint32_t> stable_order(const std::vector<uint64_t>& keys) {
  std::vector<uint32_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  return order;
}

// The order is the stable sort's on every spread of keys, on 1, 2 and 8 threads, with fresh
// buffers and with buffers another ordering left: single rows, ties, buckets of narrow ranges
// sorted word by word, leading digits from the narrowest to the widest the packed words take
// (a span of 56 bits beside 20 row bits needs 12; 60 bits beside 20 needs 16, one too many),
// keys too wide for packed words at all, packed orderings in the buffers a larger one left,
// whose chunks' counts must start again from zero over fewer buckets, and (the last two) a few
// buckets of thousands of rows among many small ones, sorted in an order of their own (the
// largest first; a large bucket after small ones starts a task of its own).
TEST(ScoreOrderTest, OrderIsTheStableSortOfTheKeys) {
  const Case cases[] = {
      {1, Spread::kWide, 0},       {2, Spread::kEqual, 0},         {31, Spread::kFewLevels, 0},
      {1000, Spread::kNarrow, 0},  {5000, Spread::kEqual, 0},      {20000, Spread::kFewLevels, 0},
      {40000, Spread::kWide, 0},   {70000, Spread::kClustered, 0}, {100000, Spread::kNarrow, 0},
      {100000, Spread::kBits, 40}, {300000, Spread::kBits, 56},    {600000, Spread::kBits, 56},
      {600000, Spread::kBits, 59}, {600000, Spread::kBits, 60},    {300000, Spread::kWide, 0},
      {600000, Spread::kBits, 56}, {70000, Spread::kClustered, 0}, {20000, Spread::kFewLevels, 0},
      {300000, Spread::kLumpy, 0}, {40000, Spread::kLumpy, 0},
  };
  KeyOrderBuffers kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " rows, spread " +
                 std::to_string(static_cast<int>(c.spread)) + ", " + std::to_string(c.bits) +
                 " bits");
    const std::vector<uint64_t> keys = draw_keys(c, c.n + 3);
    const std::vector<uint32_t> expected = stable_order(keys);
    KeyRange range;
    for (uint64_t k : keys) range = widen_range(range, KeyRange{k, k});
    testing_util::for_each_thread_count([&] {
      KeyOrderBuffers fresh;
      for (KeyOrderBuffers* buffers : {&fresh, &kept}) {
        std::copy(keys.begin(), keys.end(), buffers->keys.reserve(c.n));
        const std::span<uint32_t> order = order_rows_by_key(*buffers, c.n, range);
        EXPECT_TRUE(std::equal(order.begin(), order.end(), expected.begin(), expected.end()));
        EXPECT_TRUE(std::equal(keys.begin(), keys.end(), buffers->keys.data()));
      }
    });
  }
}

}  // namespace
}  // namespace orvane
