// The row partition of a node, and why its right rows must end in the serial swap order.
//
// A child's rows are summed in the order the partition leaves them: its histogram, its gradient
// and hessian sums when the scan reported none, the row scans and vetting sums of its own search,
// and in turn the partitions and sums of its whole subtree. Floating-point addition is not
// associative, so that order decides the last bits of every gain and value below the split. The
// order is the one a single forward pass of swaps leaves (each left row swapped into the next
// free left slot): the left rows keep their order, the right rows end scrambled by the swaps.
// Which regime below moves a node's rows depends on the node's size and on the pool's thread
// count, and every regime puts each row exactly where that serial pass would. Any one fixed
// order would keep the trees independent of the thread count (a stable partition too); this one
// is kept because every tree grown so far was summed in it: saved models, and the reference
// digests of the tests, are bit for bit what that order gives, and another order would move
// their last bits.
//
// The regimes: small lists swap row by row; larger ones first take every routing decision, then
// replay the swaps as a queue, serially or, on a pool, with the left rows packed in parallel and
// the right rows' queue resolved by one of three routes chosen by how lopsided the split is. A
// caller with a second row list may have the two busiest routes write the rows there
// (partition_rows_into): they build the new order apart from the rows anyway, and writing it
// into the caller's list spares copying it back.
#include "grow/partition.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "grow/node_steps.h"
#include "platform/thread_pool.h"

namespace orvane {
namespace {

// Rows from which a partition first takes every routing decision, then moves the rows.
constexpr std::size_t kFlagPartitionRows = 2048;
// Rows from which those decisions are taken in parallel, and from which a lopsided split (one
// side at most 1/kLopsided of the rows) also moves its rows in parallel.
constexpr std::size_t kParallelPartitionRows = 16384;
constexpr std::size_t kPartitionChunkRows = 4096;
constexpr std::size_t kLopsided = 20;
// The right-row queue of a balanced split: the stream length from which it is filled in waves,
// the entries then always filled on one thread first, and the fewest entries a parallel wave of
// the rest must have.
constexpr std::size_t kQueueWaveRows = 16384;
constexpr std::size_t kQueueSerialHead = 8192;
constexpr std::size_t kQueueMinWave = 2 * kPartitionChunkRows;

// What the forward pass of swaps does to the rows from the first right row i0 on (every row
// before it goes left and stays where it is): the left rows are packed forward in order, and
// the right rows behave as a queue that is never empty: a right row joins at the back, and a
// left row swaps with the queue's front, which so moves to the back. Every row from i0 on thus
// appends one entry to a stream s (itself, or the front it took), the front being the stream
// entry at the count of fronts taken so far:
//
//   s[t] = row i0 + t                                   when that row goes right,
//   s[t] = s[number of left rows among i0 .. i0 + t - 1]  when it goes left,
//
// and the right rows end as the stream's last entries, s[L .. T) with T = n - i0 and L the
// left rows from i0 on, at rows [i0 + L, n).
//
// This serial form reads and writes sequentially and branch-free: the decisions are data, and
// a mispredicted branch per row would cost more than the whole step. `queue` receives the
// stream.
std::size_t serial_stream_pass(uint32_t* r, const uint8_t* f, std::size_t n,
                               ScratchBuffer<uint32_t>& queue) {
  std::size_t i = 0;
  while (i < n && f[i] != 0) ++i;
  std::size_t next = i;
  uint32_t* q = queue.reserve(n - i + 1);
  q[0] = 0;  // read (and discarded) by the first row, a right one
  std::size_t taken = 0;
  std::size_t t = 0;
  for (; i < n; ++i, ++t) {
    const uint32_t row = r[i];
    const std::size_t left = f[i];
    const uint32_t mask = 0u - static_cast<uint32_t>(left);
    const uint32_t front = q[taken];
    r[next] = row;
    next += left;
    q[t] = (front & mask) | (row & ~mask);
    taken += left;
  }
  std::copy(q + taken, q + t, r + next);
  return next;
}

// The decisions of a large node with their counts per chunk of kPartitionChunkRows rows.
struct LeftCounts {
  const uint8_t* f = nullptr;
  std::size_t n = 0;
  std::size_t i0 = 0;               // the first right row
  std::vector<std::size_t> before;  // left rows before chunk c; one entry more than chunks

  std::size_t total() const { return before.back(); }

  // Left rows among rows [0, i).
  std::size_t lefts_before(std::size_t i) const {
    const std::size_t c = i / kPartitionChunkRows;
    std::size_t k = before[c];
    for (std::size_t j = c * kPartitionChunkRows; j < i; ++j) k += f[j];
    return k;
  }
};

// The left rows in order into out[0, mid), in parallel by chunks: the leading ones (before i0)
// as they are, then the others packed.
void pack_left_rows(const uint32_t* r, const LeftCounts& counts, uint32_t* out) {
  const std::size_t i0 = counts.i0;
  parallel_for_chunks(counts.n, kPartitionChunkRows, [&](std::size_t begin, std::size_t end) {
    // Every row before i0 goes left, so a chunk starting before it has i0 left rows there.
    const std::size_t from = std::min(std::max(begin, i0), end);
    std::copy(r + begin, r + from, out + begin);
    if (from == end) return;
    const std::size_t first = from == begin ? counts.before[begin / kPartitionChunkRows] : i0;
    // Every row is written to the next free slot of a private list, which only a left row
    // keeps: branch-free, and no write reaches another chunk's slots.
    uint32_t kept[kPartitionChunkRows];
    std::size_t k = 0;
    for (std::size_t i = from; i < end; ++i) {
      kept[k] = r[i];
      k += counts.f[i];
    }
    std::copy(kept, kept + k, out + first);
  });
}

void copy_rows(const uint32_t* from, std::size_t count, uint32_t* to) {
  parallel_for_chunks(count, 4 * kPartitionChunkRows, [&](std::size_t begin, std::size_t end) {
    std::copy(from + begin, from + end, to + begin);
  });
}

// Few left rows: every final right entry t >= L reads at most an entry below L, so the short
// stream head s[0, L) is resolved first, on one thread. A right row at or past mid then stays
// where it is, and the k-th left row from i0 on, when it lies at or past mid, takes head entry k
// (k left rows precede it). So only the left rows move: each is packed into its place and, past
// mid, replaced by its head entry (place_few_left_rows); last, the packed left rows fill
// [i0, mid).
const uint32_t* resolve_few_lefts_head(const uint32_t* r, const uint8_t* f, std::size_t i0,
                                       std::size_t mid, ScratchBuffer<uint32_t>& head) {
  const std::size_t n_lefts = mid - i0;
  // One spare slot: a right row reads it instead of an entry, so that the choice between the
  // row and the entry stays branch-free and never reads past the head.
  uint32_t* s = head.reserve(n_lefts + 1);
  s[n_lefts] = 0;
  std::size_t taken = 0;
  for (std::size_t i = i0; i < mid; ++i) {
    const std::size_t left = f[i];
    s[i - i0] = left != 0 ? s[left != 0 ? taken : n_lefts] : r[i];
    taken += left;
  }
  return s;
}

// What the left rows of a few-lefts partition move between: the rows r and their decisions f,
// the left count mid, the resolved stream head s and the packed left rows.
struct FewLeftsMove {
  uint32_t* r = nullptr;
  const uint8_t* f = nullptr;
  std::size_t mid = 0;
  const uint32_t* s = nullptr;
  uint32_t* lefts = nullptr;
};

// Rows [from, end), from at or past i0, with k left rows from i0 before `from`: each left row is
// packed into lefts[k], lefts[k + 1], ... and, at or past mid, replaced by its head entry. Runs of
// right rows are skipped eight decisions at a time.
void place_few_left_rows(const FewLeftsMove& move, std::size_t from, std::size_t end,
                         std::size_t k) {
  // Locals, so that the stores through r and lefts need not reload the record's fields.
  uint32_t* const r = move.r;
  const uint8_t* const f = move.f;
  const std::size_t mid = move.mid;
  const uint32_t* const s = move.s;
  uint32_t* const lefts = move.lefts;
  for (std::size_t i = from; i < end; ++i) {
    uint64_t word = 0;
    while (i + sizeof word <= end && (std::memcpy(&word, f + i, sizeof word), word == 0)) {
      i += sizeof word;
    }
    if (i == end) break;
    if (f[i] == 0) continue;
    lefts[k] = r[i];
    if (i >= mid) r[i] = s[k];
    ++k;
  }
}

// The parallel form: chunk by chunk after the head.
void move_few_left_rows(uint32_t* r, const LeftCounts& counts, ScratchBuffer<uint32_t>& head,
                        ScratchBuffer<uint32_t>& packed) {
  const std::size_t i0 = counts.i0;
  const std::size_t mid = counts.total();
  const uint32_t* s = resolve_few_lefts_head(r, counts.f, i0, mid, head);
  uint32_t* lefts = packed.reserve(mid - i0);
  const FewLeftsMove move{r, counts.f, mid, s, lefts};
  parallel_for_chunks(counts.n, kPartitionChunkRows, [&](std::size_t begin, std::size_t end) {
    if (end <= i0) return;
    // Every row before i0 goes left, so a chunk starting before it has i0 left rows there.
    const std::size_t from = std::max(begin, i0);
    const std::size_t k = (from == begin ? counts.before[begin / kPartitionChunkRows] : i0) - i0;
    place_few_left_rows(move, from, end, k);
  });
  copy_rows(lefts, mid - i0, r + i0);
}

// Few right rows: the queue stays short. Only the last R + 1 stream entries can still be read
// (R the right rows), so the stream lives in a ring of that size, and each run of left rows
// appends its fronts with block copies. The ring's last R entries are the right rows in their
// final order, written to `out`.
void ring_right_rows(const uint32_t* r, const LeftCounts& counts, ScratchBuffer<uint32_t>& ring,
                     uint32_t* out) {
  const std::size_t n = counts.n;
  const std::size_t n_right = n - counts.total();
  const std::size_t cap = n_right + 1;
  uint32_t* q = ring.reserve(cap);
  const uint8_t* f = counts.f;
  std::size_t back = 0;   // slot of the next stream entry
  std::size_t front = 0;  // slot of the queue's front
  std::size_t queued = 0;
  std::size_t i = counts.i0;
  while (i < n) {
    if (f[i] == 0) {
      q[back] = r[i];
      back = back + 1 == cap ? 0 : back + 1;
      ++queued;
      ++i;
      continue;
    }
    const void* stop = std::memchr(f + i, 0, n - i);
    const std::size_t end =
        stop == nullptr ? n : static_cast<std::size_t>(static_cast<const uint8_t*>(stop) - f);
    // Each left row appends the front and takes it: copy in pieces that neither wrap nor reach
    // the entries this same run appends.
    for (std::size_t k = end - i; k > 0;) {
      const std::size_t len = std::min({k, cap - front, cap - back, queued});
      std::memmove(q + back, q + front, len * sizeof(uint32_t));
      front = front + len == cap ? 0 : front + len;
      back = back + len == cap ? 0 : back + len;
      k -= len;
    }
    i = end;
  }
  // The ring ends just before `back` with the last n_right entries, which start one slot on.
  const std::size_t first = back + 1 == cap ? 0 : back + 1;
  const std::size_t head = std::min(n_right, cap - first);
  std::copy(q + first, q + first + head, out);
  std::copy(q, q + (n_right - head), out + head);
}

// Balanced splits: the stream of the queue (every row from i0 on appends one entry), whose last
// entries, from the number of fronts taken L on, are the right rows in their final order; the
// left rows are not moved here. Entries below L go to `head` (L + 1 entries), the others to
// tail[t], which so receives the right rows at tail[L, n - i0).
//
// Entry t reads only entry L_t, the count of left rows before it, which is below t and, since
// it counts left rows only, below L: only the head is ever read. Once the stream head [0, R) is
// in place, every entry before the position of left row number R (counted from 0) reads inside
// it, so that whole stretch can be filled in parallel; the head grows by a factor of about
// 1 / (share of left rows) each wave. Stretches too short to repay a parallel region run on this
// thread, in stream order. Every entry gets the one value the serial pass gives it, whatever
// the route.
void queue_right_rows(const uint32_t* r, const LeftCounts& counts, uint32_t* head, uint32_t* tail) {
  const uint8_t* f = counts.f;
  const std::size_t i0 = counts.i0;
  const std::size_t n_stream = counts.n - i0;
  const std::size_t n_fronts = counts.total() - i0;
  // Entries [a, b) in order, `taken` being the left rows before entry a; each left entry reads
  // the front, each right one entry 0, which is in place before any other entry is written
  // (so that no read races a write of a parallel wave).
  auto fill_to = [&](uint32_t* stream, std::size_t a, std::size_t b, std::size_t taken) {
    for (std::size_t t = a; t < b; ++t) {
      const uint32_t row = r[i0 + t];
      const std::size_t left = f[i0 + t];
      const uint32_t mask = 0u - static_cast<uint32_t>(left);
      stream[t] = (head[taken & static_cast<std::size_t>(mask)] & mask) | (row & ~mask);
      taken += left;
    }
    return taken;
  };
  auto fill = [&](std::size_t a, std::size_t b, std::size_t taken) {
    const std::size_t split = std::clamp(n_fronts, a, b);
    taken = fill_to(head, a, split, taken);
    return fill_to(tail, split, b, taken);
  };
  head[0] = 0;  // the first row is a right one: it reads entry 0 before writing it
  if (n_stream < kQueueWaveRows) {
    fill(0, n_stream, 0);
    return;
  }
  // The stream position of left row number k (from 0), or n_stream when there is none.
  auto position_of_left = [&](std::size_t k) {
    if (k >= n_fronts) return n_stream;
    const std::size_t target = i0 + k;  // left rows before it, counted from row 0
    const auto above = std::upper_bound(counts.before.begin(), counts.before.end(), target);
    std::size_t i =
        static_cast<std::size_t>(above - counts.before.begin() - 1) * kPartitionChunkRows;
    std::size_t seen = counts.before[i / kPartitionChunkRows];
    for (;; ++i) {
      if (f[i] != 0) {
        if (seen == target) return i - i0;
        ++seen;
      }
    }
  };
  std::size_t done = std::min(n_stream, kQueueSerialHead);
  std::size_t taken = fill(0, done, 0);
  while (done < n_stream) {
    const std::size_t reach = position_of_left(done);
    if (reach - done < kQueueMinWave) {
      // Too short a stretch: go on in order, for longer the longer the head (so that the
      // search for a stretch is tried only a few times on a stream that never offers one).
      const std::size_t end = std::min(n_stream, done + std::max(kQueueMinWave, done / 2));
      taken = fill(done, end, taken);
      done = end;
      continue;
    }
    parallel_for_chunks(reach - done, kPartitionChunkRows, [&](std::size_t begin, std::size_t end) {
      fill(done + begin, done + end, counts.lefts_before(i0 + done + begin) - i0);
    });
    // Left row number `done` is the first entry past the stretch: `done` left rows precede it.
    taken = done;
    done = reach;
  }
}

// A large list on a pool of several threads: the decisions are taken in parallel by chunks, and
// the rows move by the regime the split's balance calls for. With `out`, the regimes that move
// most rows write them there instead of in place (returning moved), which spares the copy back;
// the others, and every regime without `out`, leave them in place. Hands the left rows over
// itself, early where the regime packs them while the right rows move.
PartitionedInto partition_in_parallel(std::span<uint32_t> rows, uint32_t* out,
                                      const CandidateRouter& goes_left, PartitionScratch& scratch,
                                      const LeftRowsReady& on_left_rows) {
  const std::size_t n = rows.size();
  uint32_t* r = rows.data();
  auto in_place = [&](std::size_t mid) {
    if (on_left_rows) on_left_rows(rows.first(mid));
    return PartitionedInto{mid, false};
  };
  uint8_t* f = scratch.flags.reserve(n);
  auto decide = [&](std::size_t begin, std::size_t end) {
    return goes_left.route(r, begin, end, f);
  };
  LeftCounts counts;
  counts.f = f;
  counts.n = n;
  const std::vector<std::size_t> per_chunk =
      parallel_chunk_partials(n, kPartitionChunkRows, decide);
  counts.before.assign(1, 0);
  for (const std::size_t k : per_chunk) counts.before.push_back(counts.before.back() + k);
  const std::size_t mid = counts.total();
  const std::size_t n_right = n - mid;
  // All left or all right: no row moves.
  if (mid == n || mid == 0) return in_place(mid);
  counts.i0 = static_cast<std::size_t>(static_cast<const uint8_t*>(std::memchr(f, 0, n)) - f);
  const std::size_t i0 = counts.i0;
  if (mid * kLopsided <= n) {
    move_few_left_rows(r, counts, scratch.stream, scratch.queue);
    return in_place(mid);
  }
  // The right rows' queue is resolved on one thread while the others pack the left rows; both
  // only read the rows. The left rows, with the leading ones that never move, are complete once
  // packed: they are handed over then, while the queue may still be running. In place, both
  // are written to the scratch first and copied back.
  uint32_t* to = out != nullptr ? out : scratch.queue.reserve(n);
  auto pack = [&] {
    pack_left_rows(r, counts, to);
    if (on_left_rows) on_left_rows(std::span<const uint32_t>(to, mid));
  };
  if (n_right * kLopsided <= n) {
    parallel_join([&] { ring_right_rows(r, counts, scratch.ring, to + mid); }, pack);
  } else {
    uint32_t* head = scratch.stream.reserve(mid - i0 + 1);
    parallel_join([&] { queue_right_rows(r, counts, head, to + i0); }, pack);
  }
  if (out != nullptr) return {mid, true};
  copy_rows(to + i0, n - i0, r + i0);
  return {mid, false};
}

}  // namespace

std::size_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& c,
                           const BinnedData& data) {
  PartitionScratch scratch;
  return partition_rows(rows, c, data, scratch);
}

std::size_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& c,
                           const BinnedData& data, PartitionScratch& scratch) {
  return partition_rows(rows, c, data, scratch, LeftRowsReady{});
}

std::size_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& c,
                           const BinnedData& data, PartitionScratch& scratch,
                           const LeftRowsReady& on_left_rows) {
  const CandidateRouter goes_left = make_router(c, data);
  const std::size_t n = rows.size();
  if (n >= kParallelPartitionRows && current_thread_count() > 1) {
    return partition_in_parallel(rows, nullptr, goes_left, scratch, on_left_rows).n_left;
  }
  uint32_t* r = rows.data();
  std::size_t mid = 0;
  if (n < kFlagPartitionRows) {
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t row = r[i];
      if (goes_left(row)) {
        r[i] = r[mid];
        r[mid] = row;
        ++mid;
      }
    }
  } else {
    // The decisions (the random reads of the matrix) come first. With few left rows only they
    // move; otherwise the queue's stream is replayed.
    uint8_t* f = scratch.flags.reserve(n);
    mid = goes_left.route(r, 0, n, f);
    if (mid * kLopsided <= n && mid > 0) {
      const std::size_t i0 =
          static_cast<std::size_t>(static_cast<const uint8_t*>(std::memchr(f, 0, n)) - f);
      const uint32_t* s = resolve_few_lefts_head(r, f, i0, mid, scratch.stream);
      uint32_t* lefts = scratch.queue.reserve(mid - i0);
      place_few_left_rows({r, f, mid, s, lefts}, i0, n, 0);
      std::copy(lefts, lefts + (mid - i0), r + i0);
    } else {
      mid = serial_stream_pass(r, f, n, scratch.queue);
    }
  }
  // The serial routes hand the left rows over at their end.
  if (on_left_rows) on_left_rows(rows.first(mid));
  return mid;
}

PartitionedInto partition_rows_into(std::span<uint32_t> rows, uint32_t* out,
                                    const SplitCandidate& c, const BinnedData& data,
                                    PartitionScratch& scratch, const LeftRowsReady& on_left_rows) {
  if (rows.size() >= kParallelPartitionRows && current_thread_count() > 1) {
    return partition_in_parallel(rows, out, make_router(c, data), scratch, on_left_rows);
  }
  return {partition_rows(rows, c, data, scratch, on_left_rows), false};
}

void write_child_leaves(std::span<const uint32_t> rows, const uint8_t* flags, uint32_t left_leaf,
                        uint32_t right_leaf, uint32_t* leaf_of) {
  // Each entry asked for a few rows ahead: the rows are scattered, so nearly every entry's line
  // is a miss.
  auto write = [&](std::size_t begin, std::size_t end) {
    constexpr std::size_t kAhead = 16;
    // Locals: the compiler reloads what the lambda reaches through its captures after every
    // atomic store.
    const uint32_t* r = rows.data();
    const uint8_t* const decided = flags;
    uint32_t* const map = leaf_of;
    const uint32_t left = left_leaf;
    const uint32_t right = right_leaf;
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(map + r[i + kAhead], 1);
      // Relaxed atomic stores: subtrees write their leaves at the same time, and a row listed
      // twice may be written from two of them.
      // The leaf chosen without a branch: the decisions are data, and half of them would be
      // mispredicted on a balanced split.
      const uint32_t goes_left = 0u - static_cast<uint32_t>(decided[i] != 0);
      const uint32_t leaf = right ^ ((left ^ right) & goes_left);
      std::atomic_ref<uint32_t>(map[r[i]]).store(leaf, std::memory_order_relaxed);
    }
  };
  if (rows.size() < kParallelPartitionRows) {
    write(0, rows.size());
  } else {
    parallel_for_chunks(rows.size(), kPartitionChunkRows, write);
  }
}

std::size_t count_left_rows(std::span<const uint32_t> rows, const SplitCandidate& c,
                            const BinnedData& data) {
  return count_left_rows(rows, c, data, nullptr);
}

std::size_t count_left_rows(std::span<const uint32_t> rows, const SplitCandidate& c,
                            const BinnedData& data, uint8_t* flags) {
  const CandidateRouter goes_left = make_router(c, data);
  auto count = [&](std::size_t begin, std::size_t end) {
    return goes_left.route(rows.data(), begin, end, flags);
  };
  if (rows.size() < kParallelPartitionRows) return count(0, rows.size());
  return parallel_reduce(rows.size(), kPartitionChunkRows, std::size_t{0}, count,
                         [](std::size_t a, std::size_t b) { return a + b; });
}

}  // namespace orvane
