#include "grow/node_steps.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"

namespace orvane {

double floor_min_child_weight(double min_child_weight) { return floor_at(min_child_weight, 1e-10); }

double node_leaf_value(double grad_sum, double hess_sum, uint64_t n_rows, double lambda,
                       double l1) {
  const double n = static_cast<double>(std::max<uint64_t>(n_rows, 1));
  return -soft_threshold(grad_sum, l1) / (hess_sum + lambda + lambda / std::sqrt(n));
}

double write_node_statistics(TreeBuilder& builder, uint64_t node, double grad_sum, double hess_sum,
                             uint64_t n_rows, double lambda, double l1) {
  ORVANE_CHECK(node < builder.values.size(), "node statistics for a node beyond the tree");
  const double v = node_leaf_value(grad_sum, hess_sum, n_rows, lambda, l1);
  builder.node_h_sum[node] = hess_sum;
  builder.node_count[node] =
      static_cast<uint32_t>(std::min<uint64_t>(n_rows, std::numeric_limits<uint32_t>::max()));
  builder.values[node] = v;
  return v;
}

std::vector<uint64_t> allowed_features(const BinnedData& data, std::span<const uint8_t> mask) {
  ORVANE_CHECK(mask.size() >= data.n_features, "feature mask of " + std::to_string(mask.size()) +
                                                   " entries for " +
                                                   std::to_string(data.n_features) + " features");
  std::vector<uint64_t> out;
  out.reserve(static_cast<std::size_t>(data.n_features));
  for (uint64_t f = 0; f < data.n_features; ++f) {
    if (mask[f] != 0) out.push_back(f);
  }
  return out;
}

uint64_t feature_sample_size(double colsample, uint64_t n_allowed) {
  const uint64_t k = saturating_cast<uint64_t>(colsample * static_cast<double>(n_allowed));
  return std::max<uint64_t>(k, 1);
}

void sample_features(Rng& rng, std::span<const uint64_t> allowed, uint64_t k,
                     std::vector<uint64_t>& out) {
  out.assign(allowed.begin(), allowed.end());
  rng.shuffle(std::span<uint64_t>(out));
  if (k < out.size()) out.resize(static_cast<std::size_t>(k));
}

namespace {

// x^e by repeated squaring, the way an integer power is evaluated (not through exp and log).
double integer_power(double x, uint64_t e) {
  double r = 1.0;
  for (;;) {
    if (e & 1u) r *= x;
    e >>= 1;
    if (e == 0) break;
    x *= x;
  }
  return r;
}

}  // namespace

double thermal_random_strength(double thermal, uint64_t k, uint64_t depth, uint64_t n_rows,
                               double n_exp, double depth_gamma) {
  const double spread =
      std::sqrt(2.0 * std::log(64.0 * static_cast<double>(std::max<uint64_t>(k, 2))));
  return std::fmin(thermal * spread * integer_power(depth_gamma, depth) /
                       std::pow(static_cast<double>(n_rows), n_exp),
                   3.0);
}

bool leafwise_scans_rows(bool extra_trees, uint64_t n_rows, uint64_t stride, uint64_t n_allowed) {
  return extra_trees || n_rows < std::max<uint64_t>(saturating_mul(64, stride), 8192) ||
         n_allowed < 4;
}

uint64_t depthwise_node_capacity(uint64_t max_depth, uint64_t n_rows) {
  constexpr uint64_t kCap = 65536;
  // 2^(max_depth + 1) reaches the cap from max_depth 15 on; below that the shift is safe.
  const uint64_t full = max_depth >= 15 ? kCap : (uint64_t{1} << (max_depth + 1));
  const uint64_t by_rows = n_rows == 0 ? 1 : saturating_mul(n_rows, 2) - 1;
  return std::min({full, kCap, by_rows});
}

CandidateRouter make_router(const SplitCandidate& c, const BinnedData& data) {
  CandidateRouter router;
  router.candidate = &c;
  router.data = &data;
  router.threshold = c.threshold_bin;
  router.missing_left = c.missing_goes_left;
  if (!c.is_oblique && !c.is_cat_pair && !c.is_categorical) {
    ORVANE_CHECK(c.feature < data.n_features, "split feature " + std::to_string(c.feature) +
                                                  " beyond the matrix's " +
                                                  std::to_string(data.n_features) + " features");
    router.column = data.bin_indices.data() + c.feature * data.n_rows;
  }
  return router;
}

namespace {

// Rows ahead whose codes a routing pass asks for.
constexpr std::size_t kDecideAhead = 16;

// The router's fields are copied into locals first: a flag store could alias them, which would
// reload every one of them after each row.
template <bool kFlags>
std::size_t route_rows(const CandidateRouter& router, const uint32_t* rows, std::size_t begin,
                       std::size_t end, uint8_t* flags) {
  std::size_t k = 0;
  if (router.column == nullptr) {
    const SplitCandidate& c = *router.candidate;
    const BinnedData& data = *router.data;
    for (std::size_t i = begin; i < end; ++i) {
      const bool left = candidate_goes_left(c, data, rows[i]);
      if constexpr (kFlags) flags[i] = left ? 1 : 0;
      k += left ? 1 : 0;
    }
    return k;
  }
  const uint16_t* column = router.column;
  const uint64_t n_rows = router.data->n_rows;
  const uint64_t threshold = router.threshold;
  const uint32_t missing_left = router.missing_left ? 1 : 0;
  // Rows below the root are scattered: the codes of rows a little ahead are asked for so that
  // their misses overlap. The decision is arithmetic, not a branch, which random rows would
  // mispredict half of the time.
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kDecideAhead < end) {
      const uint32_t ahead = rows[i + kDecideAhead];
      if (ahead < n_rows) __builtin_prefetch(column + ahead);
    }
    const uint16_t code = column[rows[i]];
    const uint32_t missing = code == kMissingBin ? 1 : 0;
    const uint32_t below = code <= threshold ? 1 : 0;
    const uint32_t left = (below & (missing ^ 1)) | (missing & missing_left);
    if constexpr (kFlags) flags[i] = static_cast<uint8_t>(left);
    k += left;
  }
  return k;
}

}  // namespace

std::size_t CandidateRouter::route(const uint32_t* rows, std::size_t begin, std::size_t end,
                                   uint8_t* flags) const {
  return flags != nullptr ? route_rows<true>(*this, rows, begin, end, flags)
                          : route_rows<false>(*this, rows, begin, end, flags);
}

namespace {

// Rows from which a partition first takes every routing decision, then moves the rows.
constexpr std::size_t kFlagPartitionRows = 2048;
// Rows from which those decisions are taken in parallel, and from which a lopsided split (one
// side at most 1/kLopsided of the rows) also moves its rows in parallel.
constexpr std::size_t kParallelPartitionRows = 16384;
constexpr std::size_t kPartitionChunkRows = 8192;
constexpr std::size_t kLopsided = 20;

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

// The left rows from i0 on, packed in order into out[0, L), in parallel by chunks.
void pack_left_rows(const uint32_t* r, const LeftCounts& counts, uint32_t* out) {
  const std::size_t i0 = counts.i0;
  parallel_for_chunks(counts.n, kPartitionChunkRows, [&](std::size_t begin, std::size_t end) {
    if (end <= i0) return;
    // Every row before i0 goes left, so a chunk starting before it has i0 left rows there.
    const std::size_t from = std::max(begin, i0);
    const std::size_t first =
        (from == begin ? counts.before[begin / kPartitionChunkRows] : i0) - i0;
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

// Few left rows: every final right entry t >= L reads at most an entry below L, so the short
// stream head s[0, L) is resolved first on this thread; then each row of [i0 + L, n) takes its
// final entry in place, in parallel (a row is read and written by its own entry only).
void place_right_rows_after_few_lefts(uint32_t* r, const LeftCounts& counts,
                                      ScratchBuffer<uint32_t>& head) {
  const std::size_t i0 = counts.i0;
  const std::size_t mid = counts.total();
  const std::size_t n_head = mid - i0;
  // One spare slot: a right row reads it instead of an entry, so that the choice between the
  // row and the entry stays branch-free and never reads past the head.
  uint32_t* s = head.reserve(n_head + 1);
  s[n_head] = 0;
  const std::size_t spare = n_head;
  auto entries = [&](std::size_t begin, std::size_t end, uint32_t* dst) {
    std::size_t taken = counts.lefts_before(begin) - i0;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t left = counts.f[i];
      dst[i - i0] = left != 0 ? s[left != 0 ? taken : spare] : r[i];
      taken += left;
    }
  };
  entries(i0, mid, s);
  parallel_for_chunks(counts.n - mid, kPartitionChunkRows, [&](std::size_t begin, std::size_t end) {
    entries(mid + begin, mid + end, r + i0);
  });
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
    const std::size_t end = stop == nullptr ? n : static_cast<std::size_t>(
                                                      static_cast<const uint8_t*>(stop) - f);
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

// Balanced splits: the stream of the queue (every row from i0 on appends one entry) into
// `stream`, which must hold n - i0 entries, on this thread; the left rows are not moved here.
// Returns the number of fronts taken, where the right rows start in the stream.
std::size_t queue_right_rows(const uint32_t* r, const LeftCounts& counts, uint32_t* stream) {
  const uint8_t* f = counts.f;
  stream[0] = 0;  // read (and discarded) by the first row, a right one
  std::size_t taken = 0;
  std::size_t t = 0;
  for (std::size_t i = counts.i0; i < counts.n; ++i, ++t) {
    const uint32_t row = r[i];
    const std::size_t left = f[i];
    const uint32_t mask = 0u - static_cast<uint32_t>(left);
    stream[t] = (stream[taken] & mask) | (row & ~mask);
    taken += left;
  }
  return taken;
}

void copy_rows(const uint32_t* from, std::size_t count, uint32_t* to) {
  parallel_for_chunks(count, 4 * kPartitionChunkRows, [&](std::size_t begin, std::size_t end) {
    std::copy(from + begin, from + end, to + begin);
  });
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
  uint32_t* r = rows.data();
  // The routes that pack the left rows while the right ones move hand them over earlier; every
  // other route hands them over at its end.
  auto done = [&](std::size_t mid) {
    if (on_left_rows) on_left_rows(rows.first(mid));
    return mid;
  };
  if (n < kFlagPartitionRows) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t row = r[i];
      if (goes_left(row)) {
        r[i] = r[next];
        r[next] = row;
        ++next;
      }
    }
    return done(next);
  }
  // The decisions (the random reads of the matrix) come first.
  uint8_t* f = scratch.flags.reserve(n);
  auto decide = [&](std::size_t begin, std::size_t end) {
    return goes_left.route(r, begin, end, f);
  };
  if (n < kParallelPartitionRows || current_thread_count() == 1) {
    decide(0, n);
    return done(serial_stream_pass(r, f, n, scratch.queue));
  }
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
  if (mid == n || mid == 0) return done(mid);
  counts.i0 = static_cast<std::size_t>(static_cast<const uint8_t*>(std::memchr(f, 0, n)) - f);
  const std::size_t i0 = counts.i0;
  if (mid * kLopsided <= n) {
    uint32_t* lefts = scratch.queue.reserve(mid - i0);
    pack_left_rows(r, counts, lefts);
    place_right_rows_after_few_lefts(r, counts, scratch.stream);
    copy_rows(lefts, mid - i0, r + i0);
    return done(mid);
  }
  // The right rows' queue is resolved on one thread while the others pack the left rows; both
  // only read the rows, and the two results are copied back in parallel. The left rows, with
  // the leading ones that never move, are complete once packed: they are handed over then,
  // while the queue may still be running.
  uint32_t* lefts = scratch.queue.reserve(mid);
  auto pack = [&] {
    std::copy(r, r + i0, lefts);
    pack_left_rows(r, counts, lefts + i0);
    if (on_left_rows) on_left_rows(std::span<const uint32_t>(lefts, mid));
  };
  const uint32_t* rights = nullptr;
  if (n_right * kLopsided <= n) {
    uint32_t* stream = scratch.stream.reserve(n_right);
    rights = stream;
    parallel_join([&] { ring_right_rows(r, counts, scratch.ring, stream); }, pack);
  } else {
    uint32_t* stream = scratch.stream.reserve(n - i0);
    parallel_join([&] { rights = stream + queue_right_rows(r, counts, stream); }, pack);
  }
  copy_rows(rights, n_right, r + mid);
  copy_rows(lefts + i0, mid - i0, r + i0);
  return mid;
}

std::size_t count_left_rows(std::span<const uint32_t> rows, const SplitCandidate& c,
                            const BinnedData& data) {
  const CandidateRouter goes_left = make_router(c, data);
  auto count = [&](std::size_t begin, std::size_t end) {
    return goes_left.route(rows.data(), begin, end);
  };
  if (rows.size() < kParallelPartitionRows) return count(0, rows.size());
  return parallel_reduce(rows.size(), kPartitionChunkRows, std::size_t{0}, count,
                         [](std::size_t a, std::size_t b) { return a + b; });
}

ChildSums child_sums(const SplitCandidate& c, double grad_sum, double hess_sum,
                     std::span<const double> grad, std::span<const double> hess,
                     std::span<const uint32_t> left_rows) {
  ChildSums s;
  if (std::isfinite(c.left_grad_sum) && std::isfinite(c.left_hess_sum)) {
    s.left_grad = c.left_grad_sum;
    s.left_hess = c.left_hess_sum;
  } else {
    double g = 0.0;
    double h = 0.0;
    for (const uint32_t row : left_rows) {
      g += grad[row];
      h += hess[row];
    }
    s.left_grad = g;
    s.left_hess = h;
  }
  s.right_grad = grad_sum - s.left_grad;
  s.right_hess = hess_sum - s.left_hess;
  return s;
}

double left_hess_over_rows(const SplitCandidate& c, const BinnedData& data,
                           std::span<const double> hess, std::span<const uint32_t> rows) {
  const CandidateRouter goes_left = make_router(c, data);
  double h = 0.0;
  for (const uint32_t row : rows) {
    if (goes_left(row)) h += hess[row];
  }
  return h;
}

void check_row_indices(const BinnedData& data, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> rows,
                       uint32_t* copy_to) {
  ORVANE_CHECK(data.bin_indices.size() >= saturating_mul(data.n_features, data.n_rows),
               "bin matrix smaller than its feature and row counts");
  const uint64_t limit = std::min<uint64_t>({data.n_rows, grad.size(), hess.size()});
  const uint32_t largest = parallel_reduce(
      rows.size(), std::size_t{1} << 16, uint32_t{0},
      [&](std::size_t begin, std::size_t end) {
        uint32_t top = 0;
        for (std::size_t i = begin; i < end; ++i) top = std::max(top, rows[i]);
        if (copy_to != nullptr) std::copy(rows.begin() + begin, rows.begin() + end, copy_to + begin);
        return top;
      },
      [](uint32_t a, uint32_t b) { return std::max(a, b); });
  ORVANE_CHECK(rows.empty() || largest < limit, "row " + std::to_string(largest) + " beyond the " +
                                                    std::to_string(limit) +
                                                    " rows of the matrix, gradients and hessians");
}

}  // namespace orvane
