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
// the right rows' final order resolved by one of four routes chosen by how lopsided the split
// is and how its right rows lie: moving only the few left rows, the queue's stream read back in
// independent chunks on the pool, or the queue replayed on one thread, as a short ring or as
// the whole stream. A caller with a second row list may have the routes that move most rows
// write them there (partition_rows_into): they build the new order apart from the rows anyway,
// and writing it into the caller's list spares copying it back.
#include "grow/node/partition.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "grow/node/node_steps.h"
#include "platform/thread_pool.h"

namespace orvane {
namespace {

// Rows from which a partition first takes every routing decision, then moves the rows.
constexpr std::size_t kFlagPartitionRows = 2048;
// Rows from which those decisions are taken, and the rows moved, in parallel.
constexpr std::size_t kParallelPartitionRows = 16384;
constexpr std::size_t kPartitionChunkRows = 4096;
// A lopsided split: one side at most 1/kLopsided of the rows.
constexpr std::size_t kLopsided = 20;
// Rows per block of the finer left counts (a divisor of kPartitionChunkRows), read where the
// right rows are resolved by chunks.
constexpr std::size_t kCountBlockRows = 64;
// The right rows are resolved by chunks when at least 1/kFewestChunkedRights of the rows from
// the first right one on go right, and a chunk follows at most kMostResolveLevels levels (see
// resolve_right_rows_by_chunks), each chunk at most kResolveChunkRows of the final right rows.
constexpr std::size_t kFewestChunkedRights = 32;
constexpr std::size_t kMostResolveLevels = 1024;
constexpr std::size_t kResolveChunkRows = 4096;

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

// The number of 1 bytes among flags [0, n) (every flag is 0 or 1), eight at a time: a word's
// bytes add up in its top byte when it is multiplied by 0x0101...01.
std::size_t count_flags(const uint8_t* flags, std::size_t n) {
  std::size_t k = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, flags + i, sizeof word);
    k += (word * 0x0101010101010101ull) >> 56;
  }
  for (; i < n; ++i) k += flags[i];
  return k;
}

// The decisions of a large node with their counts per chunk of kPartitionChunkRows rows, and
// within each chunk per block of kCountBlockRows rows.
struct LeftCounts {
  const uint8_t* f = nullptr;
  std::size_t n = 0;
  std::size_t i0 = 0;                    // the first right row
  std::vector<std::size_t> before;       // left rows before chunk c; one entry more than chunks
  std::vector<uint16_t> block_in_chunk;  // left rows before block b, from its chunk's start

  std::size_t total() const { return before.back(); }

  // Left rows among rows [0, i), i <= n: the counts, then at most one block's decisions.
  std::size_t lefts_before(std::size_t i) const {
    if (i == n) return total();
    const std::size_t b = i / kCountBlockRows;
    return before[i / kPartitionChunkRows] + block_in_chunk[b] +
           count_flags(f + b * kCountBlockRows, i - b * kCountBlockRows);
  }
};

// The decisions of a partition: the candidate's router, or each row's decision taken already in
// list order (`given`, 1 for a left row), which is copied instead of deciding the rows again.
struct Decider {
  const CandidateRouter& router;
  const uint8_t* given = nullptr;

  // route of rows[begin, end) (its count, and the flags when asked for).
  std::size_t decide(const uint32_t* rows, std::size_t begin, std::size_t end,
                     uint8_t* flags) const {
    if (given == nullptr) return router.route(rows, begin, end, flags);
    if (flags != nullptr) std::memcpy(flags + begin, given + begin, end - begin);
    return count_flags(given + begin, end - begin);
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

// The right rows' queue on one thread, where neither the ring nor the chunks suit: the stream
// of the queue (every row from i0 on appends one entry), whose last entries, from the number of
// fronts taken L on, are the right rows in their final order; the left rows are not moved here.
// Entries below L go to `head` (L + 1 entries), the others to tail[t], which so receives the
// right rows at tail[L, n - i0). Entry t reads only entry L_t, the count of left rows before
// it, which is below t and, since it counts left rows only, below L: only the head is ever read.
void queue_right_rows(const uint32_t* r, const LeftCounts& counts, uint32_t* head, uint32_t* tail) {
  const uint8_t* f = counts.f;
  const std::size_t i0 = counts.i0;
  const std::size_t n_stream = counts.n - i0;
  const std::size_t n_fronts = counts.total() - i0;
  // Entries [a, b) in order, `taken` being the left rows before entry a; each left entry reads
  // the front, each right one entry 0 (read and discarded).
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
  head[0] = 0;  // the first row is a right one: it reads entry 0 before writing it
  const std::size_t taken = fill_to(head, 0, n_fronts, 0);
  fill_to(tail, n_fronts, n_stream, taken);
}

// The final right rows, the stream entries [L, T) (see serial_stream_pass), by chunks of them
// that resolve independently. The left entries of a stretch [a, b) of the stream read the
// entries numbered by their counts of left rows before them: the consecutive stretch
// [P(a), P(a) + lefts in [a, b)), with P(t) the left rows among the stream entries before t, and
// in order. So a chunk of final entries needs one stretch a level down, that stretch one further
// down, and so on, each as long as the left rows of the one above, until a stretch has none:
// that one holds right rows only, and the chunk is filled back up level by level, each level
// merging its own right rows with the level below in the order its decisions give. A chunk reads
// the decisions and rows of its stretches in order, and the stretches of different chunks never
// overlap, so all of them together read the stream once. Returns false, leaving `tail` partly
// written, when some chunk would follow more than kMostResolveLevels levels: where right rows
// are few and bunched, the stretches shrink by only a few entries a level. Otherwise the right
// rows are in tail[L, T), where the serial pass puts them.
bool resolve_right_rows_by_chunks(const uint32_t* r, const LeftCounts& counts, uint32_t* tail) {
  const std::size_t i0 = counts.i0;
  const uint8_t* f = counts.f + i0;
  const uint32_t* rows = r + i0;
  const std::size_t n_stream = counts.n - i0;
  const std::size_t n_fronts = counts.total() - i0;
  const std::size_t n_final = n_stream - n_fronts;
  // Several chunks a thread, so that chunks of deep and shallow levels even out; each chunk's
  // levels and buffers live on its thread's stack.
  const std::size_t chunk_rows =
      std::clamp<std::size_t>(n_final / (4 * current_thread_count()) + 1, 64, kResolveChunkRows);
  std::atomic<bool> too_deep{false};
  parallel_for_chunks(n_final, chunk_rows, [&](std::size_t begin, std::size_t end) {
    struct Stretch {
      uint32_t begin, end;
    };
    Stretch levels[kMostResolveLevels];
    std::size_t depth = 0;
    std::size_t a = n_fronts + begin;
    std::size_t b = n_fronts + end;
    for (;;) {
      if (depth == kMostResolveLevels || too_deep.load(std::memory_order_relaxed)) {
        too_deep.store(true, std::memory_order_relaxed);
        return;
      }
      levels[depth++] = {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
      const std::size_t next_a = counts.lefts_before(i0 + a) - i0;
      const std::size_t next_b = counts.lefts_before(i0 + b) - i0;
      if (next_a == next_b) break;
      a = next_a;
      b = next_b;
    }
    // Two buffers of a stretch each, one spare slot: a right row reads the slot after the
    // last entry of the level below and discards it.
    uint32_t below[kResolveChunkRows + 1];
    uint32_t level[kResolveChunkRows + 1];
    uint32_t* from = below;
    uint32_t* into = level;
    const Stretch bottom = levels[depth - 1];
    if (depth == 1) {
      // No left row among the chunk's own: its right rows stay where they are.
      std::copy(rows + bottom.begin, rows + bottom.end, tail + bottom.begin);
      return;
    }
    std::copy(rows + bottom.begin, rows + bottom.end, from);
    for (std::size_t d = depth - 1; d-- > 0;) {
      const Stretch s = levels[d];
      uint32_t* out = d == 0 ? tail + s.begin : into;
      std::size_t taken = 0;
      for (std::size_t t = s.begin; t < s.end; ++t) {
        const std::size_t left = f[t];
        const uint32_t mask = 0u - static_cast<uint32_t>(left);
        out[t - s.begin] = (from[taken] & mask) | (rows[t] & ~mask);
        taken += left;
      }
      std::swap(from, into);
    }
  });
  return !too_deep.load(std::memory_order_relaxed);
}

// A large list on a pool of several threads: the decisions are taken in parallel by chunks, and
// the rows move by the regime the split's balance calls for. With `out`, the regimes that move
// most rows write them there instead of in place (returning moved), which spares the copy back;
// the others, and every regime without `out`, leave them in place. Hands the left rows over
// itself, early where the regime packs them while the right rows move.
PartitionedInto partition_in_parallel(std::span<uint32_t> rows, uint32_t* out,
                                      const Decider& goes_left, PartitionScratch& scratch,
                                      const LeftRowsReady& on_left_rows) {
  const std::size_t n = rows.size();
  uint32_t* r = rows.data();
  auto in_place = [&](std::size_t mid) {
    if (on_left_rows) on_left_rows(rows.first(mid));
    return PartitionedInto{mid, false};
  };
  uint8_t* f = scratch.flags.reserve(n);
  auto decide = [&](std::size_t begin, std::size_t end) {
    return goes_left.decide(r, begin, end, f);
  };
  LeftCounts counts;
  counts.f = f;
  counts.n = n;
  counts.block_in_chunk.resize((n - 1) / kCountBlockRows + 1);
  const std::vector<std::size_t> per_chunk =
      parallel_chunk_partials(n, kPartitionChunkRows, [&](std::size_t begin, std::size_t end) {
        const std::size_t k = decide(begin, end);
        // The block counts while the decisions are in cache.
        uint16_t lefts = 0;
        for (std::size_t b = begin; b < end; b += kCountBlockRows) {
          counts.block_in_chunk[b / kCountBlockRows] = lefts;
          lefts +=
              static_cast<uint16_t>(count_flags(f + b, std::min(b + kCountBlockRows, end) - b));
        }
        return k;
      });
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
  // The right rows are resolved by chunks while the left rows are packed; both only read the
  // rows. Where the chunks would follow too many levels (right rows few or bunched), one thread
  // replays the right rows' queue instead: as a ring when few rows go right, as the whole stream
  // otherwise. The left rows, with the leading ones that never move, are complete once packed:
  // they are handed over then, while the right rows may still be moving. In place, both are
  // written to the scratch first and copied back.
  uint32_t* to = out != nullptr ? out : scratch.queue.reserve(n);
  bool packed = false;
  auto pack = [&] {
    if (packed) return;
    pack_left_rows(r, counts, to);
    packed = true;
    if (on_left_rows) on_left_rows(std::span<const uint32_t>(to, mid));
  };
  bool resolved = false;
  if (n_right * kFewestChunkedRights >= n - i0) {
    parallel_join([&] { resolved = resolve_right_rows_by_chunks(r, counts, to + i0); }, pack);
  }
  if (!resolved) {
    if (n_right * kLopsided <= n) {
      parallel_join([&] { ring_right_rows(r, counts, scratch.ring, to + mid); }, pack);
    } else {
      uint32_t* head = scratch.stream.reserve(mid - i0 + 1);
      parallel_join([&] { queue_right_rows(r, counts, head, to + i0); }, pack);
    }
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
  return partition_rows(rows, c, data, scratch, on_left_rows, nullptr);
}

std::size_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& c,
                           const BinnedData& data, PartitionScratch& scratch,
                           const LeftRowsReady& on_left_rows, const uint8_t* decided) {
  const CandidateRouter router = make_router(c, data);
  const Decider goes_left{router, decided};
  const std::size_t n = rows.size();
  if (n >= kParallelPartitionRows && current_thread_count() > 1) {
    return partition_in_parallel(rows, nullptr, goes_left, scratch, on_left_rows).n_left;
  }
  uint32_t* r = rows.data();
  std::size_t mid = 0;
  if (n < kFlagPartitionRows) {
    // One forward pass of swaps; a given decision is that of the row listed at i, which the
    // pass has not moved when it reaches i.
    auto swap_pass = [&](auto&& left_at) {
      for (std::size_t i = 0; i < n; ++i) {
        const uint32_t row = r[i];
        if (left_at(i, row)) {
          r[i] = r[mid];
          r[mid] = row;
          ++mid;
        }
      }
    };
    if (decided != nullptr) {
      swap_pass([&](std::size_t i, uint32_t) { return decided[i] != 0; });
    } else {
      swap_pass([&](std::size_t, uint32_t row) { return router(row); });
    }
  } else {
    // The decisions (the random reads of the matrix) come first. With few left rows only they
    // move; otherwise the queue's stream is replayed.
    uint8_t* f = scratch.flags.reserve(n);
    mid = goes_left.decide(r, 0, n, f);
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
                                    PartitionScratch& scratch, const LeftRowsReady& on_left_rows,
                                    const uint8_t* decided) {
  if (rows.size() >= kParallelPartitionRows && current_thread_count() > 1) {
    const CandidateRouter router = make_router(c, data);
    return partition_in_parallel(rows, out, Decider{router, decided}, scratch, on_left_rows);
  }
  return {partition_rows(rows, c, data, scratch, on_left_rows, decided), false};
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
                            const BinnedData& data, uint8_t* flags, const uint8_t* decided) {
  const CandidateRouter router = make_router(c, data);
  const Decider goes_left{router, decided};
  auto count = [&](std::size_t begin, std::size_t end) {
    return goes_left.decide(rows.data(), begin, end, flags);
  };
  if (rows.size() < kParallelPartitionRows) return count(0, rows.size());
  return parallel_reduce(rows.size(), kPartitionChunkRows, std::size_t{0}, count,
                         [](std::size_t a, std::size_t b) { return a + b; });
}

}  // namespace orvane
