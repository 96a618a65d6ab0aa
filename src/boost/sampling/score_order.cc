#include "boost/sampling/score_order.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <vector>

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
// The widest digit within a bucket of packed words.
constexpr int kWordBits = 11;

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

bool ascending(const uint64_t* v, std::size_t len) {
  for (std::size_t i = 1; i < len; ++i) {
    if (v[i] < v[i - 1]) return false;
  }
  return true;
}

void insertion_sort(uint64_t* v, std::size_t len) {
  for (std::size_t i = 1; i < len; ++i) {
    const uint64_t e = v[i];
    std::size_t j = i;
    for (; j > 0 && e < v[j - 1]; --j) v[j] = v[j - 1];
    v[j] = e;
  }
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
      widen_range);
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

// The packed ordering: each row as the word ((key - low) without its leading `top_bits` bits)
// << row_bits | row, sorted within the buckets of the leading digit. Words of different rows
// differ, and within a bucket they order as (key, row) do.
struct PackedPlan {
  std::size_t n = 0;
  uint64_t low = 0;
  int top_bits = 0;  // the leading digit's width
  int shift = 0;     // (key - low) >> shift is the leading digit
  int row_bits = 0;
};

// Rows a bucket of the packed first pass aims at, and the widest leading digit it takes: beyond
// it the counts of the parallel chunks would outgrow the cache.
constexpr std::size_t kPackedBucketRows = 128;
constexpr int kMostTopBits = 15;
// Counts of all chunks of the first pass together, at most.
constexpr std::size_t kMostChunkCounts = std::size_t{1} << 18;

// The plan for n rows of keys in `range`, when their words fit in 64 bits with a leading digit
// of at most kMostTopBits bits.
std::optional<PackedPlan> packed_plan(std::size_t n, KeyRange range) {
  PackedPlan p;
  p.n = n;
  p.low = range.low;
  p.row_bits = std::max(1, static_cast<int>(std::bit_width(n - 1)));
  const int width = 64 - std::countl_zero(range.high - range.low);
  // Enough buckets for about kPackedBucketRows rows each, and enough leading bits that the
  // rest of the key fits beside the row.
  const int wanted =
      std::clamp(static_cast<int>(std::bit_width(n / kPackedBucketRows)), 1, kWideBits);
  p.top_bits = std::max(wanted, width + p.row_bits - 64);
  if (p.row_bits > 32 || p.top_bits > kMostTopBits) return std::nullopt;
  p.shift = std::max(0, width - p.top_bits);
  return p;
}

// Sorts the distinct words v[0 .. len) ascending, into v or tmp (which holds len words); returns
// which. The other is left in any state. `width`: the words lie in [0, 2^width), or -1 to find
// their range.
uint64_t* sort_words(uint64_t* v, uint64_t* tmp, std::size_t len, int width) {
  if (len <= kInsertionRows) {
    insertion_sort(v, len);
    return v;
  }
  // The words of rows that share a key lie in row order after the scatter: a bucket or a
  // stretch of one key alone is in order already.
  if (ascending(v, len)) return v;
  uint64_t low = 0;
  if (width < 0) {
    uint64_t high = v[0];
    low = v[0];
    for (std::size_t i = 1; i < len; ++i) {
      low = std::min(low, v[i]);
      high = std::max(high, v[i]);
    }
    width = 64 - std::countl_zero(high - low);
  }
  // About one word a bucket: most buckets then hold zero or one, and one insertion pass over the
  // whole range puts the few shared ones in order.
  const int bits = std::clamp(static_cast<int>(std::bit_width(len)), 2, kWordBits);
  const int shift = std::max(0, width - bits);
  const std::size_t n_buckets = std::size_t{1} << bits;
  const auto digit = [&](uint64_t w) { return (w - low) >> shift; };
  uint32_t end[std::size_t{1} << kWordBits];
  std::fill(end, end + n_buckets, 0);
  for (std::size_t i = 0; i < len; ++i) ++end[digit(v[i])];
  uint32_t at = 0;
  uint32_t largest = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    const uint32_t count = end[b];
    end[b] = at;  // the bucket's start, until its words are scattered
    at += count;
    largest = std::max(largest, count);
  }
  for (std::size_t i = 0; i < len; ++i) tmp[end[digit(v[i])]++] = v[i];
  if (largest > kInsertionRows) {
    std::size_t begin = 0;
    for (std::size_t b = 0; b < n_buckets; ++b) {
      const std::size_t size = end[b] - begin;
      if (size > kInsertionRows) {
        const uint64_t* sorted = sort_words(tmp + begin, v + begin, size, -1);
        if (sorted != tmp + begin) std::copy(sorted, sorted + size, tmp + begin);
      }
      begin = end[b];
    }
  }
  // Every bucket of more than kInsertionRows words is sorted; the others are short. The words
  // stay where the last pass left them: the caller reads them from there.
  insertion_sort(tmp, len);
  return tmp;
}

// Where each chunk's words of each leading digit start, in place of the chunks' counts
// (offsets[c * n_buckets + b]), and where each bucket starts (bucket_start, n_buckets + 1
// entries): the buckets in digit order, each bucket's words chunk after chunk. The buckets'
// totals and their chunks' starts are found on the pool, bucket by bucket; only the running
// total over the buckets is serial. Integer sums: the same on any thread count.
void chunk_offsets(uint32_t* offsets, std::size_t n_chunks, std::size_t n_buckets,
                   uint32_t* bucket_start) {
  constexpr std::size_t kBucketsPerPart = 256;
  parallel_for_chunks(n_buckets, kBucketsPerPart, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) bucket_start[b] = 0;
    for (std::size_t c = 0; c < n_chunks; ++c) {
      const uint32_t* count = offsets + c * n_buckets;
      for (std::size_t b = begin; b < end; ++b) bucket_start[b] += count[b];
    }
  });
  uint32_t at = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    const uint32_t size = bucket_start[b];
    bucket_start[b] = at;
    at += size;
  }
  bucket_start[n_buckets] = at;
  parallel_for_chunks(n_buckets, kBucketsPerPart, [&](std::size_t begin, std::size_t end) {
    uint32_t running[kBucketsPerPart];
    for (std::size_t b = begin; b < end; ++b) running[b - begin] = bucket_start[b];
    for (std::size_t c = 0; c < n_chunks; ++c) {
      uint32_t* count = offsets + c * n_buckets;
      for (std::size_t b = begin; b < end; ++b) {
        const uint32_t size = count[b];
        count[b] = running[b - begin];
        running[b - begin] += size;
      }
    }
  });
}

// Consecutive buckets [first, last) that one task of the pool sorts, and their words.
struct BucketRun {
  uint32_t first;
  uint32_t last;
  uint32_t words;
};

// The buckets cut into runs of about kRunWords words (a bucket larger than that is a run of its
// own), the runs with the most words first. Scores bunch up: a few leading digits may hold a
// large share of the rows, and a bucket taken last would leave every other thread waiting on
// it. Only the schedule depends on the cut; each bucket is sorted alone, in its own place.
std::vector<BucketRun> bucket_runs(const uint32_t* bucket_start, std::size_t n_buckets) {
  constexpr uint32_t kRunWords = 2048;
  std::vector<BucketRun> runs;
  uint32_t first = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    const uint32_t words = bucket_start[b + 1] - bucket_start[first];
    if (words >= kRunWords || b + 1 == n_buckets) {
      // A bucket that would take its run past the size starts a run of its own.
      const uint32_t before = bucket_start[b] - bucket_start[first];
      if (b > first && bucket_start[b + 1] - bucket_start[b] >= kRunWords) {
        runs.push_back({first, static_cast<uint32_t>(b), before});
        first = static_cast<uint32_t>(b);
      }
      runs.push_back(
          {first, static_cast<uint32_t>(b + 1), bucket_start[b + 1] - bucket_start[first]});
      first = static_cast<uint32_t>(b + 1);
    }
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const BucketRun& a, const BucketRun& b) { return a.words > b.words; });
  return runs;
}

// The leading digits of the keys of rows [begin, end) counted into count. The plan comes by
// value: the loop then holds it in registers, where a store to a count could change a captured
// or referenced one as far as the compiler knows, and would make every row reload it.
void count_leading_digits(const uint64_t* keys, std::size_t begin, std::size_t end, PackedPlan p,
                          uint32_t* count) {
  const uint64_t low = p.low;
  const int shift = p.shift;
  for (std::size_t i = begin; i < end; ++i) ++count[(keys[i] - low) >> shift];
}

// The words of rows [begin, end) scattered by leading digit from the chunk's offsets `next`.
void scatter_words(const uint64_t* keys, std::size_t begin, std::size_t end, PackedPlan p,
                   uint32_t* next, uint64_t* words) {
  const uint64_t low = p.low;
  const int shift = p.shift;
  const int row_bits = p.row_bits;
  const uint64_t rest_mask = shift >= 64 ? ~uint64_t{0} : (uint64_t{1} << shift) - 1;
  for (std::size_t i = begin; i < end; ++i) {
    const uint64_t d = keys[i] - low;
    words[next[d >> shift]++] = ((d & rest_mask) << row_bits) | i;
  }
}

// The rows by key into out: the leading digits counted and the words scattered by it in
// parallel chunks (each chunk from its own offsets), then every bucket sorted, in parallel.
// `words` holds 2 n entries.
void order_packed(const uint64_t* keys, const PackedPlan& p, KeyOrderBuffers& buffers,
                  uint32_t* out) {
  const std::size_t n = p.n;
  const std::size_t n_buckets = std::size_t{1} << p.top_bits;
  const std::size_t n_chunks = std::clamp<std::size_t>(
      std::min((n + kLeastChunkRows - 1) / kLeastChunkRows, kMostChunkCounts / n_buckets), 1,
      kMostChunks);
  const std::size_t chunk_rows = (n + n_chunks - 1) / n_chunks;
  const int shift = p.shift;
  const int row_bits = p.row_bits;
  uint64_t* words = buffers.packed.reserve(2 * n);
  uint32_t* offsets = buffers.chunk_counts.reserve(n_chunks * n_buckets);
  uint32_t* bucket_start = buffers.bucket_starts.reserve(n_buckets + 1);
  parallel_for(n_chunks, 1, [&](std::size_t c) {
    uint32_t* count = offsets + c * n_buckets;
    std::fill(count, count + n_buckets, 0);
    count_leading_digits(keys, c * chunk_rows, std::min(n, (c + 1) * chunk_rows), p, count);
  });
  chunk_offsets(offsets, n_chunks, n_buckets, bucket_start);
  parallel_for(n_chunks, 1, [&](std::size_t c) {
    scatter_words(keys, c * chunk_rows, std::min(n, (c + 1) * chunk_rows), p,
                  offsets + c * n_buckets, words);
  });
  const uint64_t row_mask = (uint64_t{1} << row_bits) - 1;
  const int word_width = shift + row_bits;
  const std::vector<BucketRun> runs = bucket_runs(bucket_start, n_buckets);
  parallel_for(runs.size(), 1, [&, row_mask, word_width](std::size_t t) {
    for (uint32_t b = runs[t].first; b < runs[t].last; ++b) {
      const std::size_t begin = bucket_start[b];
      const std::size_t size = bucket_start[b + 1] - begin;
      const uint64_t* sorted = sort_words(words + begin, words + n + begin, size, word_width);
      for (std::size_t i = 0; i < size; ++i) {
        out[begin + i] = static_cast<uint32_t>(sorted[i] & row_mask);
      }
    }
  });
}

}  // namespace

std::span<uint32_t> order_rows_by_key(KeyOrderBuffers& buffers, std::size_t n, KeyRange range) {
  uint32_t* out = buffers.order.reserve(n);
  if (n == 0) return {out, 0};
  const uint64_t* keys = buffers.keys.data();
  if (const std::optional<PackedPlan> plan = packed_plan(n, range)) {
    order_packed(keys, *plan, buffers, out);
    return {out, n};
  }
  KeyedRow* src = buffers.keyed.reserve(n);
  KeyedRow* tmp = buffers.spare.reserve(n);
  parallel_for_chunks(n, kLeastChunkRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) src[i] = KeyedRow{keys[i], static_cast<uint32_t>(i)};
  });
  if (n >= kParallelRows) {
    order_large(src, tmp, n, range, out);
  } else {
    order_small(src, tmp, n, out);
  }
  return {out, n};
}

}  // namespace orvane
