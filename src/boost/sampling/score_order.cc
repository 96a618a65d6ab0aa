#include "boost/sampling/score_order.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "platform/parallel_fill.h"
#include "platform/thread_pool.h"

namespace orvane {
namespace {

// Ranges from this many rows are counted and scattered in parallel chunks, and their buckets
// ordered in parallel; smaller ranges are ordered on one thread, in cache.
constexpr std::size_t kParallelRows = 65536;
constexpr std::size_t kMostChunks = 32;
constexpr std::size_t kLeastChunkRows = 16384;
// Digit widths: wide for a parallel pass, so that one pass leaves buckets that fit in cache; a
// byte for the passes within a bucket.
constexpr int kWideBits = 11;
constexpr int kByteBits = 8;
// Buckets of at most this many rows are ordered by insertion.
constexpr std::size_t kInsertionRows = 32;

// The smallest and largest key of a range.
struct KeyRange {
  uint64_t low = ~uint64_t{0};
  uint64_t high = 0;
};

KeyRange range_of(const KeyedRow* src, std::size_t len) {
  KeyRange r;
  for (std::size_t i = 0; i < len; ++i) {
    r.low = std::min(r.low, src[i].key);
    r.high = std::max(r.high, src[i].key);
  }
  return r;
}

// The shift that leaves at most `bits` bits of (key - low) for keys in the range: digits that
// split the keys' span evenly, however many leading bits the keys share (a score's key has its
// exponent on top, so its leading bits vary even when the scores span a few powers of two).
int digit_shift(KeyRange r, int bits) {
  const int width = 64 - std::countl_zero(r.high - r.low);
  return std::max(0, width - bits);
}

void write_rows(const KeyedRow* src, std::size_t len, uint32_t* out) {
  for (std::size_t i = 0; i < len; ++i) out[i] = src[i].row;
}

// Orders src[0 .. len) by key, stably, on the calling thread, and writes the rows to out; tmp
// holds len entries; src and tmp are left in any order.
void order_small(KeyedRow* src, KeyedRow* tmp, std::size_t len, uint32_t* out) {
  if (len <= kInsertionRows) {
    for (std::size_t i = 1; i < len; ++i) {
      const KeyedRow e = src[i];
      std::size_t j = i;
      for (; j > 0 && e.key < src[j - 1].key; --j) src[j] = src[j - 1];
      src[j] = e;
    }
    write_rows(src, len, out);
    return;
  }
  const KeyRange range = range_of(src, len);
  if (range.low == range.high) {  // equal keys, already in row order
    write_rows(src, len, out);
    return;
  }
  // About four entries a bucket, at most a byte's worth of buckets: fewer, emptier buckets
  // would cost more to walk than they save.
  const int bits = std::clamp(static_cast<int>(std::bit_width(len / 4)), 2, kByteBits);
  const int shift = digit_shift(range, bits);
  const auto digit = [&](const KeyedRow& e) { return (e.key - range.low) >> shift; };
  std::size_t end[std::size_t{1} << kByteBits];
  const std::size_t n_buckets = std::size_t{1} << bits;
  std::fill(end, end + n_buckets, 0);
  for (std::size_t i = 0; i < len; ++i) ++end[digit(src[i])];
  std::size_t at = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    const std::size_t count = end[b];
    end[b] = at;  // the bucket's start, until its entries are scattered
    at += count;
  }
  for (std::size_t i = 0; i < len; ++i) tmp[end[digit(src[i])]++] = src[i];
  std::size_t begin = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    const std::size_t size = end[b] - begin;
    if (size == 1) {
      out[begin] = tmp[begin].row;
    } else if (size > 1) {
      order_small(tmp + begin, src + begin, size, out + begin);
    }
    begin = end[b];
  }
}

// The range of src[0 .. len), in parallel.
KeyRange parallel_range_of(const KeyedRow* src, std::size_t len) {
  return parallel_reduce(
      len, kLeastChunkRows, KeyRange{},
      [&](std::size_t begin, std::size_t end) { return range_of(src + begin, end - begin); },
      [](KeyRange a, KeyRange b) {
        return KeyRange{std::min(a.low, b.low), std::max(a.high, b.high)};
      });
}

// Orders src[0 .. len) as order_small does, `range` being its keys' range: one stable pass on a
// wide digit in parallel chunks (each chunk counts its digits, then scatters from its own
// offsets into tmp), then every bucket in parallel.
void order_large(KeyedRow* src, KeyedRow* tmp, std::size_t len, KeyRange range, uint32_t* out) {
  if (range.low == range.high) {
    parallel_for_chunks(len, kLeastChunkRows, [&](std::size_t begin, std::size_t end) {
      write_rows(src + begin, end - begin, out + begin);
    });
    return;
  }
  constexpr std::size_t kBuckets = std::size_t{1} << kWideBits;
  const int shift = digit_shift(range, kWideBits);
  const std::size_t n_chunks = std::min(kMostChunks, (len + kLeastChunkRows - 1) / kLeastChunkRows);
  const std::size_t chunk_rows = (len + n_chunks - 1) / n_chunks;
  std::vector<uint32_t> offsets(n_chunks * kBuckets, 0);
  const auto digit = [&](const KeyedRow& e) { return (e.key - range.low) >> shift; };
  parallel_for(n_chunks, 1, [&](std::size_t c) {
    uint32_t* count = offsets.data() + c * kBuckets;
    const std::size_t end = std::min(len, (c + 1) * chunk_rows);
    for (std::size_t i = c * chunk_rows; i < end; ++i) ++count[digit(src[i])];
  });
  std::vector<std::size_t> bucket_start(kBuckets + 1);
  std::size_t at = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    bucket_start[b] = at;
    for (std::size_t c = 0; c < n_chunks; ++c) {
      const uint32_t count = offsets[c * kBuckets + b];
      offsets[c * kBuckets + b] = static_cast<uint32_t>(at);
      at += count;
    }
  }
  bucket_start[kBuckets] = at;
  parallel_for(n_chunks, 1, [&](std::size_t c) {
    uint32_t* next = offsets.data() + c * kBuckets;
    const std::size_t end = std::min(len, (c + 1) * chunk_rows);
    for (std::size_t i = c * chunk_rows; i < end; ++i) tmp[next[digit(src[i])]++] = src[i];
  });
  parallel_for(kBuckets, 8, [&](std::size_t b) {
    const std::size_t begin = bucket_start[b];
    const std::size_t size = bucket_start[b + 1] - begin;
    if (size >= kParallelRows) {
      order_large(tmp + begin, src + begin, size, parallel_range_of(tmp + begin, size),
                  out + begin);
    } else if (size > 0) {
      order_small(tmp + begin, src + begin, size, out + begin);
    }
  });
}

}  // namespace

std::span<uint32_t> order_rows_by_key(KeyOrderBuffers& buffers, std::size_t n) {
  uint32_t* out = buffers.order.reserve(n);
  KeyedRow* src = buffers.keyed.data();
  KeyedRow* tmp = buffers.spare.reserve(n);
  if (n >= kParallelRows) {
    order_large(src, tmp, n, parallel_range_of(src, n), out);
  } else if (n > 0) {
    order_small(src, tmp, n, out);
  }
  return {out, n};
}

}  // namespace orvane
