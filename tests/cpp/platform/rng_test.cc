#include "platform/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

// Reads the known-answer file: every block names a seed and what a fresh generator with that
// seed yields, and each expected value is compared with what Rng yields.
TEST(RngTest, ReproducesKnownAnswers) {
  std::ifstream file(std::string(ORVANE_TEST_DATA_DIR) + "/generator-kat.txt");
  ASSERT_TRUE(file) << "known-answer file missing";
  std::string line;
  std::optional<Rng> rng;
  enum class Mode { kNone, kU32, kU64, kSequence } mode = Mode::kNone;
  int checked = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first == "seed") {
      uint64_t seed = 0;
      std::string kind;
      in >> seed >> kind;
      rng.emplace(seed);
      mode = kind == "u32" ? Mode::kU32 : kind == "u64" ? Mode::kU64 : Mode::kSequence;
      continue;
    }
    ASSERT_TRUE(rng.has_value());
    if (mode == Mode::kSequence) {
      uint64_t expected = 0;
      in >> expected;
      if (first == "u32") {
        EXPECT_EQ(rng->next_u32(), expected) << line;
      } else {
        ASSERT_EQ(first, "u64");
        EXPECT_EQ(rng->next_u64(), expected) << line;
      }
      ++checked;
      continue;
    }
    std::istringstream values(line);
    uint64_t expected = 0;
    while (values >> expected) {
      if (mode == Mode::kU32) {
        EXPECT_EQ(rng->next_u32(), expected);
      } else {
        EXPECT_EQ(rng->next_u64(), expected);
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 5 * 70 + 68 + 8);
}

// The stream block by block from a one-block-at-a-time ChaCha12 (the key from the seed's eight
// PCG32 steps, nonce 0, the block counter from 0), far past the blocks the known answers cover:
// a refill that computes its blocks side by side must give every block its own counter and
// put its words in block order.
uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

void reference_block(const uint32_t key[8], uint64_t counter, uint32_t out[16]) {
  uint32_t in[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = static_cast<uint32_t>(counter);
  in[13] = static_cast<uint32_t>(counter >> 32);
  in[14] = in[15] = 0;
  uint32_t x[16];
  std::copy(in, in + 16, x);
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
  };
  for (int round = 0; round < 6; ++round) {
    qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
    qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

TEST(RngTest, LongStreamMatchesOneBlockAtATime) {
  for (const uint64_t seed : {0ull, 7ull, 0xFFFFFFFFFFFFFFFFull}) {
    uint32_t key[8];
    uint64_t state = seed;
    for (uint32_t& word : key) {
      state = state * 6364136223846793005ULL + 11634580027462260723ULL;
      const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
      const unsigned r = static_cast<unsigned>(state >> 59);
      word = (xorshifted >> r) | (xorshifted << ((32 - r) & 31));
    }
    Rng rng(seed);
    for (uint64_t block = 0; block < 203; ++block) {
      uint32_t expected[16];
      reference_block(key, block, expected);
      for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(rng.next_u32(), expected[i]) << "seed " << seed << " block " << block;
      }
    }
  }
}

TEST(RngTest, FloatTakesTopFiftyThreeBitsOfOneU64) {
  Rng a(99), b(99);
  for (int i = 0; i < 100; ++i) {
    double f = a.next_f64();
    EXPECT_EQ(f, static_cast<double>(b.next_u64() >> 11) / 9007199254740992.0);
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
}

// The reference below follows the written rules literally, one word at a time, from its own
// generator. Running it beside Rng from the same seed and then comparing the next word of the
// two streams shows that both consumed exactly the same number of words.
struct WordSource {
  explicit WordSource(uint64_t seed) : rng(seed) {}
  uint32_t word() {
    ++count;
    return rng.next_u32();
  }
  uint64_t u64() {
    uint64_t lo = word();
    uint64_t hi = word();
    return lo | (hi << 32);
  }
  Rng rng;
  int count = 0;
};

uint64_t reference_uniform(WordSource& src, uint64_t low, uint64_t high) {
  const uint64_t range = high - low;
  const unsigned __int128 two32 = static_cast<unsigned __int128>(1) << 32;
  const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
  if (high < two32) {
    unsigned __int128 p = static_cast<unsigned __int128>(src.word()) * range;
    uint64_t candidate = static_cast<uint64_t>(p / two32);
    unsigned __int128 lo = p % two32;
    if (lo > two32 - range) {
      unsigned __int128 extra = (static_cast<unsigned __int128>(src.word()) * range) / two32;
      if (lo + extra >= two32) candidate += 1;
    }
    return low + candidate;
  }
  unsigned __int128 p = static_cast<unsigned __int128>(src.u64()) * range;
  uint64_t candidate = static_cast<uint64_t>(p >> 64);
  unsigned __int128 lo = static_cast<uint64_t>(p);
  if (lo > two64 - range) {
    unsigned __int128 extra = (static_cast<unsigned __int128>(src.u64()) * range) >> 64;
    if (lo + extra >= two64) candidate += 1;
  }
  return low + candidate;
}

// Shuffle from the rule: position 0 takes no draw; a batch starting at range k = i + 1 is one
// uniform value below k (k + 1) ... (k + c - 1), the longest such product below 2^32.
template <class T>
void reference_shuffle(WordSource& src, std::vector<T>& v) {
  uint64_t batch = 0;
  uint64_t remaining = 0;
  for (uint64_t i = 1; i < v.size(); ++i) {
    const uint64_t range = i + 1;
    if (remaining == 0) {
      uint64_t product = 1;
      uint64_t count = 0;
      while (product * (range + count) < (1ull << 32)) {
        product *= range + count;
        ++count;
      }
      batch = reference_uniform(src, 0, product);
      remaining = count;
    }
    uint64_t j;
    if (remaining == 1) {
      j = batch;
    } else {
      j = batch % range;
      batch /= range;
    }
    --remaining;
    std::swap(v[i], v[j]);
  }
}

TEST(RngTest, UniformMatchesReferenceIncludingWordCounts) {
  struct Case {
    uint64_t low, high;
  };
  const Case cases[] = {
      {0, 1},
      {0, 2},
      {0, 10},
      {5, 17},
      {0, 0xFFFFFFF0},
      {0, 0xFFFFFFFF},
      {3, 0x80000001},
      {0, 1ull << 32},
      {0, ~0ull},
      {7, (1ull << 40) + 3},
      {0, 0xFFFFFFFFFFFFFFF0ull},
  };
  for (const Case& c : cases) {
    for (uint64_t seed = 0; seed < 20; ++seed) {
      Rng rng(seed);
      WordSource ref(seed);
      for (int k = 0; k < 50; ++k) {
        ASSERT_EQ(rng.uniform_range(c.low, c.high), reference_uniform(ref, c.low, c.high))
            << c.low << ".." << c.high << " seed " << seed << " draw " << k;
      }
      EXPECT_EQ(rng.next_u32(), ref.rng.next_u32()) << "word counts differ";
    }
  }
}

TEST(RngTest, UniformTakesASecondWordOnlyInTheSlackZone) {
  // With a range just below 2^32 almost every low half lands in the zone above 2^32 - range,
  // so two words per draw; with range 1 the zone is empty, so one word per draw.
  WordSource wide(3);
  for (int k = 0; k < 100; ++k) reference_uniform(wide, 0, 0xFFFFFFF0);
  EXPECT_GT(wide.count, 190);
  WordSource narrow(3);
  for (int k = 0; k < 100; ++k) EXPECT_EQ(reference_uniform(narrow, 0, 1), 0u);
  EXPECT_EQ(narrow.count, 100);
}

TEST(RngTest, ShuffleBatchBounds) {
  EXPECT_EQ(shuffle_batch(2).bound, 479001600u);  // 2 x 3 x ... x 12
  EXPECT_EQ(shuffle_batch(2).steps, 11u);
  EXPECT_EQ(shuffle_batch(13).bound, 13u * 14 * 15 * 16 * 17 * 18 * 19);
  EXPECT_EQ(shuffle_batch(13).steps, 7u);
  EXPECT_EQ(shuffle_batch(65535).steps, 2u);  // 65535 x 65536 = 2^32 - 2^16
  EXPECT_EQ(shuffle_batch(65536).steps, 1u);
  EXPECT_EQ(shuffle_batch(0xFFFFFFFFull).bound, 0xFFFFFFFFu);
}

TEST(RngTest, ShuffleMatchesReferenceIncludingWordCounts) {
  for (std::size_t n :
       {0u, 1u, 2u, 3u, 12u, 13u, 14u, 25u, 100u, 512u, 513u, 514u, 1000u, 1025u, 70000u}) {
    for (uint64_t seed : {0ull, 1ull, 42ull}) {
      std::vector<uint32_t> expected(n);
      std::iota(expected.begin(), expected.end(), 0u);
      std::vector<uint32_t> actual = expected;
      WordSource ref(seed);
      reference_shuffle(ref, expected);
      Rng rng(seed);
      rng.shuffle(std::span<uint32_t>(actual));
      ASSERT_EQ(actual, expected) << "n " << n << " seed " << seed;
      EXPECT_EQ(rng.next_u32(), ref.rng.next_u32()) << "word counts differ, n " << n;
    }
  }
}

// The stream's words `skip` words past where `rng` stands, drawn by a copy of it.
std::vector<uint32_t> words_drawn(const Rng& rng, std::size_t skip, std::size_t count) {
  Rng copy = rng;
  for (std::size_t i = 0; i < skip; ++i) copy.next_u32();
  std::vector<uint32_t> words(count);
  for (uint32_t& w : words) w = copy.next_u32();
  return words;
}

TEST(RngTest, WordsAheadAreTheStreamsWithoutMovingTheGenerator) {
  // Generators standing at the start, inside and at the end of a refill's words; runs that
  // start and end inside a block and span several refills.
  for (std::size_t drawn : {0u, 1u, 15u, 63u, 64u, 100u}) {
    Rng rng(9);
    for (std::size_t i = 0; i < drawn; ++i) rng.next_u32();
    for (std::size_t skip : {0u, 1u, 16u, 47u, 64u, 1000u}) {
      for (std::size_t count : {0u, 1u, 17u, 64u, 300u}) {
        std::vector<uint32_t> ahead(count);
        rng.words_ahead(skip, ahead);
        EXPECT_EQ(ahead, words_drawn(rng, skip, count))
            << "drawn " << drawn << " skip " << skip << " count " << count;
      }
    }
    EXPECT_EQ(rng.next_u32(), words_drawn(Rng(9), drawn, 1)[0]) << "the generator moved";
  }
}

// A shuffled copy, with any number of the words drawn ahead (none, fewer than the draws take,
// ending between a draw's two words, exactly as many, more), is the shuffle of the reference,
// and leaves the generator where the shuffle would.
TEST(RngTest, ShuffleIntoMatchesReferenceWithWordsAhead) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> ahead;
  };
  std::vector<std::size_t> every_short(61);
  std::iota(every_short.begin(), every_short.end(), std::size_t{0});
  const Case cases[] = {
      {0, {0, 5}},
      {1, {0, 5}},
      {2, {0, 1, 2}},
      {100, every_short},
      {514, {0, 7, 257, 514, 600}},
      {70000, {0, 7, 35000, 69990, 70000, 70100}},
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {0ull, 1ull, 42ull}) {
      for (std::size_t drawn : {0u, 5u, 64u}) {
        std::vector<uint32_t> items(c.n);
        for (std::size_t i = 0; i < c.n; ++i) items[i] = static_cast<uint32_t>(3 * i + 7);
        std::vector<uint32_t> expected = items;
        WordSource ref(seed);
        for (std::size_t i = 0; i < drawn; ++i) ref.word();
        reference_shuffle(ref, expected);
        for (const std::size_t count : c.ahead) {
          Rng rng(seed);
          for (std::size_t i = 0; i < drawn; ++i) rng.next_u32();
          std::vector<uint32_t> ahead(count);
          rng.words_ahead(0, ahead);
          std::vector<uint32_t> out(c.n, 0xDEADBEEF);
          rng.shuffle_into(items, out, ahead);
          ASSERT_EQ(out, expected) << "n " << c.n << " seed " << seed << " ahead " << count;
          EXPECT_EQ(rng.next_u32(), words_drawn(ref.rng, 0, 1)[0])
              << "word counts differ, n " << c.n << " ahead " << count;
        }
      }
    }
  }
}

TEST(RngTest, TwoElementShuffleIsOneDrawBelowTwelveFactorial) {
  for (uint64_t seed = 0; seed < 16; ++seed) {
    Rng probe(seed);
    const uint32_t u = probe.uniform_below(479001600u);
    Rng rng(seed);
    std::vector<int> v = {10, 20};
    rng.shuffle(std::span<int>(v));
    if (u % 2 == 0) {
      EXPECT_EQ(v, (std::vector<int>{20, 10}));
    } else {
      EXPECT_EQ(v, (std::vector<int>{10, 20}));
    }
    EXPECT_EQ(rng.next_u32(), probe.next_u32());
  }
}

TEST(RngTest, ShortListsDrawNothing) {
  for (std::size_t n : {0u, 1u}) {
    Rng rng(5), untouched(5);
    std::vector<int> v(n, 1);
    rng.shuffle(std::span<int>(v));
    EXPECT_EQ(rng.next_u32(), untouched.next_u32());
  }
}

}  // namespace
}  // namespace orvane
