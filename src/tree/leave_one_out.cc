#include "tree/leave_one_out.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/cpu_features.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"

namespace orvane {
namespace {

// Listed rows from which the leaf sums of the leave-one-out update run in parallel, and the
// rows per chunk of the checks and leaf walks (the grouping by leaf takes whole multiples).
constexpr std::size_t kLooParallelRows = 16384;
constexpr std::size_t kLooChunkRows = 4096;
// Chunks the grouping aims at, at most: every chunk has a count per node, and the counts are
// turned into positions on one thread.
constexpr std::size_t kLooMostGroupChunks = 64;
// How many listed rows ahead the grouping fetches a row's entries.
constexpr std::size_t kGroupFetchAhead = 16;

// Rows per chunk of the grouping by leaf of n_list listed rows: whole multiples of
// kLooChunkRows, few enough chunks that their counts stay cheap.
std::size_t group_chunk_rows(std::size_t n_list) {
  const std::size_t per_chunk = (n_list + kLooMostGroupChunks - 1) / kLooMostGroupChunks;
  return std::max<std::size_t>(1, (per_chunk + kLooChunkRows - 1) / kLooChunkRows) * kLooChunkRows;
}

// Whether rows are exactly 0, 1, ..., rows.size() - 1 (checked in parallel).
bool is_row_sequence(std::span<const uint32_t> rows) {
  const int in_order = parallel_reduce(
      rows.size(), kLooChunkRows, 1,
      [&](std::size_t begin, std::size_t end) {
        int ok = 1;
        for (std::size_t i = begin; i < end; ++i) ok &= rows[i] == i ? 1 : 0;
        return ok;
      },
      [](int a, int b) { return a & b; });
  return in_order != 0;
}

// Gradient and hessian sums and row counts of the listed rows per node (only leaves get any).
struct LeafSums {
  std::vector<double> g, h;
  std::vector<uint32_t> count;
};

// With every row listed in order: the rows' leaves are found chunk by chunk, in parallel, while
// one thread adds each row to its leaf's sums in row order, chunk after chunk as soon as the
// chunk's leaves are known. That thread walks a chunk itself when no other has started on it,
// so it never waits for a chunk that nobody walks, and walks later chunks while it waits for one
// in progress; a fault of any walk stops the sums.
template <class FindLeaves>
void sum_leaves_in_row_order(std::size_t n_rows, std::size_t n_chunks, FindLeaves& find_leaves,
                             const uint32_t* leaf_of, const LeaveOneOutInputs& in, LeafSums& sums) {
  const double* grad = in.grad.data();
  const double* hess = in.hess.data();
  double* g = sums.g.data();
  double* h = sums.h.data();
  uint32_t* count = sums.count.data();
  enum : uint8_t { kFree, kTaken, kDone };
  std::unique_ptr<std::atomic<uint8_t>[]> state(new std::atomic<uint8_t>[n_chunks]);
  for (std::size_t c = 0; c < n_chunks; ++c) state[c].store(kFree, std::memory_order_relaxed);
  std::atomic<bool> failed{false};
  auto walk = [&](std::size_t c) {
    uint8_t expected = kFree;
    if (!state[c].compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) return;
    const std::size_t begin = c * kLooChunkRows;
    try {
      find_leaves(begin, std::min(begin + kLooChunkRows, n_rows));
    } catch (...) {
      failed.store(true, std::memory_order_release);
      state[c].store(kDone, std::memory_order_release);
      throw;
    }
    state[c].store(kDone, std::memory_order_release);
  };
  parallel_join(
      [&] {
        std::size_t ahead = 0;
        for (std::size_t c = 0; c < n_chunks; ++c) {
          walk(c);
          while (state[c].load(std::memory_order_acquire) != kDone) {
            // Rather than idle, walk a later chunk that nobody has started.
            ahead = std::max(ahead, c + 1);
            while (ahead < n_chunks && state[ahead].load(std::memory_order_relaxed) != kFree) {
              ++ahead;
            }
            if (ahead < n_chunks) {
              walk(ahead++);
            } else {
              std::this_thread::yield();
            }
          }
          if (failed.load(std::memory_order_acquire)) return;
          const std::size_t end = std::min((c + 1) * kLooChunkRows, n_rows);
          for (std::size_t i = c * kLooChunkRows; i < end; ++i) {
            const uint32_t leaf = leaf_of[i];
            g[leaf] += grad[i];
            h[leaf] += hess[i];
            count[leaf] += 1;
          }
        }
      },
      [&] { parallel_for(n_chunks, 1, walk); });
}

// Whether every entry names a node of the tree (none is the unknown mark).
bool every_leaf_known(std::span<const uint32_t> leaves, std::size_t n_nodes) {
  const int known = parallel_reduce(
      leaves.size(), kLooChunkRows, 1,
      [&](std::size_t begin, std::size_t end) {
        int ok = 1;
        for (std::size_t i = begin; i < end; ++i) ok &= leaves[i] < n_nodes ? 1 : 0;
        return ok;
      },
      [](int a, int b) { return a & b; });
  return known != 0;
}

bool has_lookup(const DecisionTree& t) {
  for (const auto& l : t.cat_lookups) {
    if (l.has_value()) return true;
  }
  return false;
}

// Finds every row's leaf: the compact walk when the tree has only plain numeric splits over the
// matrix's columns (on the one-byte row-major codes when the matrix has them, where all of a
// row's codes share one cache line), else the general one.
struct LeafFinder {
  const DecisionTree* t;
  const BinnedData* b;
  uint32_t* leaf_of;
  std::optional<CompactTree> compact;
  std::optional<ByteWalkTree> byte_walk;
  // With groups of equal rows: each row's group and each group's leaf (find_group_leaves).
  const uint32_t* group_of = nullptr;
  std::vector<uint32_t> group_leaf;

  void operator()(std::size_t begin, std::size_t end) const {
    if (!group_leaf.empty()) {
      const uint32_t* leaf = group_leaf.data();
      for (std::size_t i = begin; i < end; ++i) leaf_of[i] = leaf[group_of[i]];
      return;
    }
    auto leaf_found = [leaves = leaf_of](std::size_t i, uint32_t leaf) { leaves[i] = leaf; };
    if (byte_walk) {
      byte_walk_find_leaves(*byte_walk, b->row_major_bins8.data(),
                            static_cast<std::size_t>(b->row_major_stride8), begin, end, leaf_found);
    } else if (compact) {
      compact_find_leaves(*compact, b->bin_indices.data(), static_cast<std::size_t>(b->n_rows),
                          begin, end, leaf_found);
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        leaf_found(i, static_cast<uint32_t>(find_leaf(*t, training_row(*b, i))));
      }
    }
  }

  // The leaves of the listed rows rows[0 .. count) into out, by the same walks.
  void find_listed(const uint32_t* rows, std::size_t count, uint32_t* out) const {
    auto leaf_found = [out](std::size_t k, uint32_t leaf) { out[k] = leaf; };
    if (byte_walk) {
      byte_walk_find_listed_leaves(*byte_walk, b->row_major_bins8.data(),
                                   static_cast<std::size_t>(b->row_major_stride8), rows, count,
                                   leaf_found);
    } else if (compact) {
      compact_find_listed_leaves(*compact, b->bin_indices.data(),
                                 static_cast<std::size_t>(b->n_rows), rows, count, leaf_found);
    } else {
      for (std::size_t k = 0; k < count; ++k) {
        leaf_found(k, static_cast<uint32_t>(find_leaf(*t, training_row(*b, rows[k]))));
      }
    }
  }

  // Rows of one group hold the same code in every column, so every walk sends them where it
  // sends the group's first row: only the first rows are walked, and each row then takes its
  // group's leaf. Needs a group for each of the matrix's rows.
  void find_group_leaves(std::span<const uint32_t> groups, std::span<const uint32_t> firsts) {
    group_leaf.resize(firsts.size());
    parallel_for_chunks(firsts.size(), kLooChunkRows, [&](std::size_t begin, std::size_t end) {
      find_listed(firsts.data() + begin, end - begin, group_leaf.data() + begin);
    });
    group_of = groups.data();
  }
};

// `extras`: the tree has ramp terms or lookup tables, whose outputs the compact walks skip.
// Groups of equal rows (each row's group and each group's first row), when they cover the
// matrix's rows, spare the walk of all but each group's first row.
LeafFinder leaf_finder(const DecisionTree& t, const BinnedData& b, bool extras, std::size_t n_rows,
                       uint32_t* leaf_of, std::span<const uint32_t> group_of = {},
                       std::span<const uint32_t> firsts = {}) {
  LeafFinder f{&t, &b, leaf_of, std::nullopt, std::nullopt, nullptr, {}};
  if (!extras && n_rows <= b.n_rows) f.compact = compact_numeric_tree(t);
  if (f.compact && f.compact->n_split_features > b.n_features) f.compact.reset();
  if (f.compact && has_row_major_bins8(b)) f.byte_walk = byte_walk_tree(*f.compact);
  if (!firsts.empty() && group_of.size() == n_rows && n_rows == b.n_rows) {
    f.find_group_leaves(group_of, firsts);
  }
  return f;
}

// The listed rows, in list order, marked in `in_sample` and added to their leaves' sums.
void sum_listed_rows(const LeaveOneOutInputs& in, const uint32_t* leaf_of,
                     std::vector<uint8_t>& in_sample, LeafSums& sums) {
  const std::span<const uint32_t> rows = in.rows;
  const std::span<const double> grad = in.grad;
  const std::span<const double> hess = in.hess;
  const std::size_t n_rows = in_sample.size();
  const std::size_t n_list = rows.size();
  // A sample's rows lie all over the row-sized vectors: each listed row's entries are fetched
  // a few rows ahead, so that their misses overlap instead of each waiting on the last.
  for (std::size_t k = 0; k < n_list; ++k) {
    if (k + kGroupFetchAhead < n_list) {
      const uint32_t ahead = rows[k + kGroupFetchAhead];
      if (ahead < n_rows) {
        __builtin_prefetch(leaf_of + ahead);
        __builtin_prefetch(grad.data() + ahead);
        __builtin_prefetch(hess.data() + ahead);
        __builtin_prefetch(in_sample.data() + ahead, 1);
      }
    }
    const uint32_t r = rows[k];
    ORVANE_CHECK(r < n_rows, "in-sample row beyond the scores");
    in_sample[r] = 1;
    const std::size_t leaf = leaf_of[r];
    sums.g[leaf] += grad[r];
    sums.h[leaf] += hess[r];
    sums.count[leaf] += 1;
  }
}

// The order in which sum_by_leaf_groups takes the nodes: leaves by their row counts as the tree
// records them (the largest first), inner nodes (which get no rows) last. Only the schedule
// depends on it, never a sum.
std::vector<uint32_t> largest_leaves_first(const DecisionTree& t) {
  const std::size_t n_nodes = t.n_nodes();
  const bool counted = t.node_count.size() == n_nodes;
  std::vector<uint64_t> priority(n_nodes, 0);
  for (std::size_t node = 0; node < n_nodes; ++node) {
    if (t.is_leaf(node)) priority[node] = 1 + (counted ? uint64_t{t.node_count[node]} : 0);
  }
  std::vector<uint32_t> order(n_nodes);
  for (std::size_t node = 0; node < n_nodes; ++node) order[node] = static_cast<uint32_t>(node);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return priority[a] > priority[b]; });
  return order;
}

// The same sums in parallel, first grouped: the listed rows are cut into chunks of
// group_chunk_rows(n_list) rows, and one parallel region runs a task per chunk, then a task per
// node. A chunk's task runs prepare(begin, end) (false abandons the grouping), counts its rows
// per node (scratch.chunk_counts), sets where each node's group starts in its own stretch of
// scratch.by_leaf (scratch.chunk_starts) and moves its rows' gradient pairs there in list order.
// A node's task adds its group in each chunk, chunk after chunk, as soon as that chunk is
// grouped: its rows in list order (the sums of sum_listed_rows). Those sums are one chain of
// additions per node, so the largest leaves' chains (largest_leaves_first) run while the later
// chunks are still being grouped. Chunk tasks come first in the
// region, so that every chunk is taken before any thread waits for one. Every leaf_of entry of
// a listed row must name a node once prepare has passed. Returns whether every chunk's prepare
// passed; `sums` is left as it was otherwise.
//
// kByRow groups each listed row's index instead of its pair (for lists whose rows lie all over
// the row-sized vectors, such as a gradient-based sample's): the grouping then reads no
// gradients, a quarter of the bytes go to the groups and back, and a node's task reads its rows'
// gradients and hessians as it adds them, fetching a few rows ahead. The same pairs are added in
// the same order either way.
template <bool kByRow = false, class Prepare>
bool sum_by_leaf_groups(const DecisionTree& t, const LeaveOneOutInputs& in, const uint32_t* leaf_of,
                        LeaveOneOutScratch& scratch, LeafSums& sums, Prepare&& prepare) {
  const std::span<const uint32_t> rows = in.rows;
  const std::span<const double> grad = in.grad;
  const std::span<const double> hess = in.hess;
  const std::size_t n = rows.size();
  const std::size_t n_nodes = sums.g.size();
  const std::size_t chunk_rows = group_chunk_rows(n);
  const std::size_t n_chunks = (n - 1) / chunk_rows + 1;
  std::vector<uint64_t>& counts = scratch.chunk_counts;
  std::vector<uint64_t>& starts = scratch.chunk_starts;
  counts.assign(n_chunks * n_nodes, 0);
  starts.resize(n_chunks * n_nodes);
  LeaveOneOutScratch::LeafGradHess* by_leaf = kByRow ? nullptr : scratch.by_leaf.reserve(n);
  uint32_t* rows_by_leaf = kByRow ? scratch.rows_by_leaf.reserve(n) : nullptr;
  const std::vector<uint32_t> order = largest_leaves_first(t);

  uint32_t* listed_leaf = scratch.listed_leaf.reserve(n);
  auto group_chunk = [&](std::size_t c) {
    const std::size_t begin = c * chunk_rows;
    const std::size_t end = std::min(begin + chunk_rows, n);
    if (!prepare(begin, end)) return false;
    uint64_t* cc = counts.data() + c * n_nodes;
    uint64_t* next = starts.data() + c * n_nodes;
    // Each listed row's leaf, kept in list order for the second pass; a sample's rows lie all
    // over the row-sized vectors, so the entries of rows a few steps ahead are fetched early.
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kGroupFetchAhead < end) __builtin_prefetch(leaf_of + rows[i + kGroupFetchAhead]);
      const uint32_t leaf = leaf_of[rows[i]];
      listed_leaf[i] = leaf;
      cc[leaf] += 1;
    }
    uint64_t pos = 0;
    for (std::size_t node = 0; node < n_nodes; ++node) {
      next[node] = pos;
      pos += cc[node];
    }
    if constexpr (kByRow) {
      uint32_t* stretch = rows_by_leaf + begin;
      for (std::size_t i = begin; i < end; ++i) stretch[next[listed_leaf[i]]++] = rows[i];
    } else {
      LeaveOneOutScratch::LeafGradHess* stretch = by_leaf + begin;
      for (std::size_t i = begin; i < end; ++i) {
        if (i + kGroupFetchAhead < end) {
          __builtin_prefetch(grad.data() + rows[i + kGroupFetchAhead]);
          __builtin_prefetch(hess.data() + rows[i + kGroupFetchAhead]);
        }
        const uint32_t r = rows[i];
        stretch[next[listed_leaf[i]]++] = {grad[r], hess[r]};
      }
    }
    // Back to where each group starts.
    for (std::size_t node = 0; node < n_nodes; ++node) next[node] -= cc[node];
    return true;
  };
  // A node's sums: its group in each chunk, chunk after chunk, once that chunk is grouped.
  auto add_node = [&](std::size_t task, const auto& chunk_ready) {
    const std::size_t node = order[task];
    double gs = 0.0;
    double hs = 0.0;
    uint64_t count = 0;
    for (std::size_t c = 0; c < n_chunks; ++c) {
      if (!chunk_ready(c)) return;
      const std::size_t at = c * chunk_rows + starts[c * n_nodes + node];
      const uint64_t k_end = counts[c * n_nodes + node];
      if constexpr (kByRow) {
        const uint32_t* group = rows_by_leaf + at;
        for (uint64_t k = 0; k < k_end; ++k) {
          if (k + kGroupFetchAhead < k_end) {
            __builtin_prefetch(grad.data() + group[k + kGroupFetchAhead]);
            __builtin_prefetch(hess.data() + group[k + kGroupFetchAhead]);
          }
          gs += grad[group[k]];
          hs += hess[group[k]];
        }
      } else {
        const LeaveOneOutScratch::LeafGradHess* group = by_leaf + at;
        for (uint64_t k = 0; k < k_end; ++k) {
          gs += group[k].grad;
          hs += group[k].hess;
        }
      }
      count += k_end;
    }
    sums.g[node] = gs;
    sums.h[node] = hs;
    sums.count[node] = static_cast<uint32_t>(count);
  };
  return parallel_make_then_take(n_chunks, n_nodes, group_chunk, add_node);
}

// The grouped sums of any row list: the in-sample flags are set while the chunks group.
void sum_grouped_by_leaf(const DecisionTree& t, const LeaveOneOutInputs& in,
                         const uint32_t* leaf_of, LeaveOneOutScratch& scratch, LeafSums& sums) {
  const std::size_t n_rows = scratch.in_sample.size();
  std::vector<uint8_t>& in_sample = scratch.in_sample;
  const std::span<const uint32_t> rows = in.rows;
  sum_by_leaf_groups<true>(t, in, leaf_of, scratch, sums, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t r = rows[i];
      ORVANE_CHECK(r < n_rows, "in-sample row beyond the scores");
      // A row listed twice may sit in two chunks: both store the same flag.
      std::atomic_ref<uint8_t>(in_sample[r]).store(1, std::memory_order_relaxed);
    }
    return true;
  });
}

// Listed rows below which the sums of every row in order run as one pass on the calling thread,
// which then takes little longer than waking the pool's threads; from here on they are grouped
// by leaf on the pool (sum_by_leaf_groups). The grouping reads and writes about three times as
// many bytes as the one pass, but the pass is bound by its additions: each waits on the store of
// the one before to the same leaf, and on a tree whose rows crowd into one leaf nearly every row
// does. The groups' sums add in registers, the largest leaves' while later chunks still group.
constexpr std::size_t kGroupedInOrderRows = std::size_t{1} << 16;
// Pool threads from which the grouping pays: it costs about four times the one pass's work in
// all (measured on 255,000 rows crowding into few leaves, where the pass is slowest), so on two
// or three threads the one pass ends first.
constexpr std::size_t kGroupedInOrderThreads = 4;

// sum_rows_in_order on the calling thread: block by block, the block's rows and leaves are
// checked, then each row is added to its leaf's sums in row order. Returns false at the first
// block that fails the check, with `sums` untouched.
#if defined(__x86_64__)
// The same with AVX2: a block's checks eight rows at a time, and each row's gradient, hessian
// and count added to its leaf as one vector of four lanes, one load and one store a row instead
// of three of each. Every lane adds exactly what the scalar form adds, in the same order (the
// count in a double, exact far beyond any row count).
__attribute__((target("avx2"))) bool sum_rows_in_order_by_vectors(const LeaveOneOutInputs& in,
                                                                  LeafSums& sums) {
  using Quad = double __attribute__((vector_size(32)));
  const std::size_t n_nodes = sums.g.size();
  const std::size_t n = in.rows.size();
  const uint32_t* rows = in.rows.data();
  const uint32_t* leaves = in.known_leaves.data();
  const double* grad = in.grad.data();
  const double* hess = in.hess.data();
  // Four doubles a node, read and written unaligned (a vector of Quad is not sure to get its
  // 32-byte alignment from the allocator).
  std::vector<double> acc(4 * n_nodes, 0.0);
  double* a = acc.data();
  const __m256i step = _mm256_set1_epi32(8);
  const __m256i limit =
      _mm256_set1_epi32(static_cast<int>(std::min<std::size_t>(n_nodes, INT32_MAX)));
  for (std::size_t begin = 0; begin < n; begin += kLooChunkRows) {
    const std::size_t end = std::min(begin + kLooChunkRows, n);
    // Leaves are compared as unsigned below n_nodes: flipping the sign bit of both sides turns
    // the unsigned order into the signed one that the vector compare takes.
    const __m256i flip = _mm256_set1_epi32(INT32_MIN);
    const __m256i bound = _mm256_xor_si256(limit, flip);
    __m256i index = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(begin)),
                                     _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256i bad = _mm256_setzero_si256();
    std::size_t i = begin;
    for (; i + 8 <= end; i += 8) {
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i));
      const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(leaves + i));
      bad = _mm256_or_si256(bad, _mm256_xor_si256(r, index));
      // A leaf at or past n_nodes: not (bound > leaf).
      bad = _mm256_or_si256(
          bad, _mm256_andnot_si256(_mm256_cmpgt_epi32(bound, _mm256_xor_si256(l, flip)),
                                   _mm256_set1_epi32(-1)));
      index = _mm256_add_epi32(index, step);
    }
    bool ok = _mm256_testz_si256(bad, bad) != 0 && n_nodes <= INT32_MAX;
    for (; i < end; ++i) ok = ok && rows[i] == i && leaves[i] < n_nodes;
    if (!ok) return false;
    for (std::size_t k = begin; k < end; ++k) {
      double* at = a + 4 * static_cast<std::size_t>(leaves[k]);
      Quad sum;
      std::memcpy(&sum, at, sizeof sum);
      sum += Quad{grad[k], hess[k], 1.0, 0.0};
      std::memcpy(at, &sum, sizeof sum);
    }
  }
  for (std::size_t node = 0; node < n_nodes; ++node) {
    sums.g[node] = a[4 * node];
    sums.h[node] = a[4 * node + 1];
    sums.count[node] = static_cast<uint32_t>(a[4 * node + 2]);
  }
  return true;
}
#endif

bool sum_rows_in_order_serially(const LeaveOneOutInputs& in, LeafSums& sums) {
#if defined(__x86_64__)
  const bool avx2 = cpu_features().avx2;
  if (avx2) return sum_rows_in_order_by_vectors(in, sums);
#endif
  const std::size_t n_nodes = sums.g.size();
  const std::size_t n = in.rows.size();
  const uint32_t* rows = in.rows.data();
  const uint32_t* leaves = in.known_leaves.data();
  const double* grad = in.grad.data();
  const double* hess = in.hess.data();
  std::vector<double> g(n_nodes, 0.0);
  std::vector<double> h(n_nodes, 0.0);
  std::vector<uint32_t> count(n_nodes, 0);
  // Plain pointers: the stores to the sums could otherwise alias what the loop reads.
  double* gs = g.data();
  double* hs = h.data();
  uint32_t* cs = count.data();
  for (std::size_t begin = 0; begin < n; begin += kLooChunkRows) {
    const std::size_t end = std::min(begin + kLooChunkRows, n);
    // No exit inside, so that the checks run in vector lanes.
    uint32_t differ = 0;
    uint32_t largest = 0;
    for (std::size_t i = begin; i < end; ++i) {
      differ |= rows[i] ^ static_cast<uint32_t>(i);
      largest = std::max(largest, leaves[i]);
    }
    if (differ != 0 || largest >= n_nodes) return false;
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t leaf = leaves[i];
      gs[leaf] += grad[i];
      hs[leaf] += hess[i];
      cs[leaf] += 1;
    }
  }
  sums.g = std::move(g);
  sums.h = std::move(h);
  sums.count = std::move(count);
  return true;
}

// Whether the list is every row once in order (rows[i] == i) and every known leaf names a node
// of the tree, found while the rows are summed (grouped by leaf on a pool for long lists):
// the usual tree grown on every row then needs no other pass for its leaf sums, and no
// in-sample flags. `sums` is only written when it returns true.
bool sum_rows_in_order(const DecisionTree& t, const LeaveOneOutInputs& in,
                       LeaveOneOutScratch& scratch, LeafSums& sums) {
  const std::size_t n_nodes = sums.g.size();
  const std::span<const uint32_t> rows = in.rows;
  const std::span<const uint32_t> leaves = in.known_leaves;
  if (rows.size() < kGroupedInOrderRows || current_thread_count() < kGroupedInOrderThreads) {
    return sum_rows_in_order_serially(in, sums);
  }
  return sum_by_leaf_groups(t, in, leaves.data(), scratch, sums,
                            [&](std::size_t begin, std::size_t end) {
                              // No exit inside, so that the checks run in vector lanes.
                              uint32_t differ = 0;
                              uint32_t largest = 0;
                              for (std::size_t i = begin; i < end; ++i) {
                                differ |= rows[i] ^ static_cast<uint32_t>(i);
                                largest = std::max(largest, leaves[i]);
                              }
                              return differ == 0 && largest < n_nodes;
                            });
}

// What the scoring pass reads. The pass copies every field into a local first: its stores to
// the scores could alias anything it reads through a reference, which would reload each of
// them for every row.
struct LooScoring {
  const DecisionTree* t;
  const BinnedData* b;
  const double* leaf_g;
  const double* leaf_h;
  const uint32_t* leaf_count;
  const uint32_t* leaf_of;
  const double* grad;
  const double* hess;
  const uint8_t* in_sample;  // null when every row is in the sample
  double* out;
  std::size_t stride;
  double factor, leaf_scale, lambda, shrink;
  double value_cap;         // > 0: the bound on a re-estimated value's size before leaf_scale
  bool extras;              // the tree has ramp terms or lookup tables
  const double* unstepped;  // null: the leaf steps changed no value
  double* gap;              // null: no gap is kept
  std::size_t gap_stride;
  double gap_bound;
};

// A re-estimated value that takes its leaf's steps: the stored value plus the row's own
// difference from the value before the steps, scaled as the steps scaled the leaf. A leaf the
// steps left alone keeps the re-estimate as it is; a step that turned a leaf around (a ratio
// below 0) leaves the row the stored value, one that pushed a leaf off 0 or beyond its value
// (ratio above 1, or none) adds the difference unscaled.
inline double stepped_value(double value, double stored, double before) {
  if (stored == before) return value;
  const double ratio = before != 0.0 ? stored / before : 1.0;
  const double k = ratio >= 0.0 ? std::min(ratio, 1.0) : 0.0;  // a NaN ratio gives 0
  return stored + k * (value - before);
}

// Adds `delta` (the row's update) to its score, keeping its gap within the bound: the update's
// difference from the stored tree's `served` update joins the gap, and what exceeds the bound
// is taken off the update.
inline void add_within_gap(double& score, double& gap, double delta, double served, double bound) {
  const double d = gap + (delta - served);
  const double kept = std::clamp(d, -bound, bound);
  score += delta - (d - kept);
  gap = kept;
}

// out[i * stride] += factor * (leave-one-out leaf value of row i + its leaf terms) for rows
// [begin, end).
void score_rows_one_by_one(const LooScoring& s, std::size_t begin, std::size_t end) {
  const DecisionTree& t = *s.t;
  const BinnedData& b = *s.b;
  const double* leaf_g = s.leaf_g;
  const double* leaf_h = s.leaf_h;
  const uint32_t* leaf_count = s.leaf_count;
  const uint32_t* leaf_of_row = s.leaf_of;
  const double* leaf_values = t.values.data();
  const double* row_grad = s.grad;
  const double* row_hess = s.hess;
  const uint8_t* in_sample_row = s.in_sample;
  double* out = s.out;
  const std::size_t stride = s.stride;
  const double factor = s.factor, leaf_scale = s.leaf_scale, lambda = s.lambda, shrink = s.shrink;
  const double cap = s.value_cap;
  const bool extras = s.extras;
  for (std::size_t i = begin; i < end; ++i) {
    const std::size_t leaf = leaf_of_row[i];
    double value = leaf_values[leaf];
    if ((in_sample_row == nullptr || in_sample_row[i] != 0) && leaf_count[leaf] >= 2) {
      const double m = lambda + (leaf_h[leaf] - row_hess[i]);
      if (m > 1e-10) {
        value = -(leaf_g[leaf] - row_grad[i]) / m;
        if (cap > 0.0) value = std::clamp(value, -cap, cap);
        value *= leaf_scale;
        if (shrink > 0) {
          const double c = leaf_count[leaf];
          value *= (c - 1.0) / (shrink + c - 1.0);
        }
        if (s.unstepped != nullptr) {
          value = stepped_value(value, leaf_values[leaf], s.unstepped[leaf]);
        }
      }
    }
    double extra = 0.0;
    if (extras) {
      const FeatureMajorRow code = training_row(b, i);
      if (const auto& l = t.cat_lookups[leaf]; l.has_value()) {
        extra = lookup_value_binned(*l, code, lookup_layer_row(b, i)) - leaf_values[leaf];
      } else {
        extra = leaf_extra_terms(t, leaf, code);
      }
    }
    if (s.gap != nullptr) {
      add_within_gap(out[i * stride], s.gap[i * s.gap_stride], factor * (value + extra),
                     factor * (leaf_values[leaf] + extra), s.gap_bound);
    } else {
      out[i * stride] += factor * (value + extra);
    }
  }
}

// What the four-row scoring loop reads of a leaf, in one 32-byte record, so that a row's leaf
// costs two 16-byte loads instead of a gather per field. `h` is -inf for a leaf whose rows keep
// the stored value (fewer than two rows): the denominator lambda + (h - h_i) is then -inf or
// NaN, never above the floor, as for such a leaf's rows before. `shrink` is the count
// shrinkage factor (c - 1) / (shrink + c - 1), formed as the row-by-row loop forms it.
struct alignas(32) LooLeafRecord {
  double g, h, stored, shrink;
};

// What the four-row loop reads of a leaf to take its steps (stepped_value), one 32-byte record a
// leaf: the value before the steps, the factor k that stepped_value forms from it and the stored
// value, and whether the steps left the value alone (stored == before: the sign bit set).
struct alignas(32) LooStepRecord {
  double before, k, alone, unused;
};

#if defined(__x86_64__)
std::vector<LooLeafRecord> loo_leaf_records(const LooScoring& s) {
  const std::size_t n_nodes = s.t->n_nodes();
  std::vector<LooLeafRecord> records(n_nodes);
  for (std::size_t leaf = 0; leaf < n_nodes; ++leaf) {
    const double c = s.leaf_count[leaf];
    records[leaf] = {
        s.leaf_g[leaf],
        s.leaf_count[leaf] >= 2 ? s.leaf_h[leaf] : -std::numeric_limits<double>::infinity(),
        s.t->values[leaf], (c - 1.0) / (s.shrink + c - 1.0)};
  }
  return records;
}

std::vector<LooStepRecord> loo_step_records(const LooScoring& s) {
  const std::size_t n_nodes = s.t->n_nodes();
  std::vector<LooStepRecord> records(n_nodes);
  for (std::size_t leaf = 0; leaf < n_nodes; ++leaf) {
    const double stored = s.t->values[leaf];
    const double before = s.unstepped[leaf];
    // stepped_value's factor, formed as it forms it.
    const double ratio = before != 0.0 ? stored / before : 1.0;
    const double k = ratio >= 0.0 ? std::min(ratio, 1.0) : 0.0;
    records[leaf] = {before, k, stored == before ? -0.0 : 0.0, 0.0};
  }
  return records;
}

// Two rows' halves of their leaves' records: the 16 bytes at `offset` (for a LooLeafRecord 0: g
// and h, 2: the stored value and the shrinkage) of a's record and of b's, as {a0, a1, b0, b1}.
template <class Record>
__attribute__((target("avx2"))) inline __m256d record_halves(const Record* records, std::size_t a,
                                                             std::size_t b, int offset) {
  const __m128d low = _mm_load_pd(reinterpret_cast<const double*>(records + a) + offset);
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(low),
                              _mm_load_pd(reinterpret_cast<const double*>(records + b) + offset),
                              1);
}

// score_rows_one_by_one four rows at a time, for a tree without leaf terms scoring a plain
// column: every lane takes the steps of the row-by-row loop in its order (the same roundings:
// no step is fused), and a lane whose row keeps the stored value takes that value. Returns the
// first row it left to the row-by-row loop.
__attribute__((target("avx2"))) std::size_t score_rows_by_four(const LooScoring& s,
                                                               const LooLeafRecord* records,
                                                               const LooStepRecord* steps,
                                                               std::size_t begin, std::size_t end) {
  const uint32_t* leaf_of_row = s.leaf_of;
  const double* row_grad = s.grad;
  const double* row_hess = s.hess;
  const uint8_t* in_sample_row = s.in_sample;
  double* out = s.out;
  const __m256d lambda = _mm256_set1_pd(s.lambda);
  const __m256d floor = _mm256_set1_pd(1e-10);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d cap = _mm256_set1_pd(s.value_cap);
  const __m256d neg_cap = _mm256_set1_pd(-s.value_cap);
  const __m256d leaf_scale = _mm256_set1_pd(s.leaf_scale);
  const __m256d factor = _mm256_set1_pd(s.factor);
  const __m256d zero = _mm256_setzero_pd();
  const bool capped = s.value_cap > 0.0;
  const bool shrunk = s.shrink > 0;
  double* gap = s.gap;
  const __m256d bound = _mm256_set1_pd(s.gap_bound);
  const __m256d neg_bound = _mm256_set1_pd(-s.gap_bound);
  std::size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    const std::size_t l0 = leaf_of_row[i], l1 = leaf_of_row[i + 1];
    const std::size_t l2 = leaf_of_row[i + 2], l3 = leaf_of_row[i + 3];
    // {g0, h0, g2, h2} and {g1, h1, g3, h3}: unpacked, the lanes are in row order.
    const __m256d gh02 = record_halves(records, l0, l2, 0);
    const __m256d gh13 = record_halves(records, l1, l3, 0);
    const __m256d sq02 = record_halves(records, l0, l2, 2);
    const __m256d sq13 = record_halves(records, l1, l3, 2);
    const __m256d g = _mm256_unpacklo_pd(gh02, gh13);
    const __m256d h = _mm256_unpackhi_pd(gh02, gh13);
    const __m256d stored = _mm256_unpacklo_pd(sq02, sq13);
    const __m256d m = _mm256_add_pd(lambda, _mm256_sub_pd(h, _mm256_loadu_pd(row_hess + i)));
    __m256d use = _mm256_cmp_pd(m, floor, _CMP_GT_OQ);
    if (in_sample_row != nullptr) {
      int flags = 0;
      std::memcpy(&flags, in_sample_row + i, sizeof flags);
      const __m128i bytes = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(flags));
      const __m128i out_of_sample = _mm_cmpeq_epi32(bytes, _mm_setzero_si128());
      use = _mm256_andnot_pd(_mm256_castsi256_pd(_mm256_cvtepi32_epi64(out_of_sample)), use);
    }
    __m256d value =
        _mm256_div_pd(_mm256_xor_pd(_mm256_sub_pd(g, _mm256_loadu_pd(row_grad + i)), sign), m);
    // std::clamp(value, -cap, cap): the bound only where the value lies strictly beyond it,
    // the value itself otherwise (a NaN too).
    if (capped) value = _mm256_min_pd(cap, _mm256_max_pd(neg_cap, value));
    value = _mm256_mul_pd(value, leaf_scale);
    if (shrunk) value = _mm256_mul_pd(value, _mm256_unpackhi_pd(sq02, sq13));
    if (steps != nullptr) {
      // stepped_value, lane by lane: stored + k (value - before) unless the steps left the leaf
      // alone.
      const __m256d bk02 = record_halves(steps, l0, l2, 0);
      const __m256d bk13 = record_halves(steps, l1, l3, 0);
      const __m256d alone =
          _mm256_unpacklo_pd(record_halves(steps, l0, l2, 2), record_halves(steps, l1, l3, 2));
      const __m256d before = _mm256_unpacklo_pd(bk02, bk13);
      const __m256d k = _mm256_unpackhi_pd(bk02, bk13);
      const __m256d stepped = _mm256_add_pd(stored, _mm256_mul_pd(k, _mm256_sub_pd(value, before)));
      value = _mm256_blendv_pd(stepped, value, alone);
    }
    value = _mm256_blendv_pd(stored, value, use);
    const __m256d step = _mm256_mul_pd(factor, _mm256_add_pd(value, zero));
    if (gap != nullptr) {
      // add_within_gap, lane by lane.
      const __m256d served = _mm256_mul_pd(factor, _mm256_add_pd(stored, zero));
      const __m256d d = _mm256_add_pd(_mm256_loadu_pd(gap + i), _mm256_sub_pd(step, served));
      const __m256d kept = _mm256_min_pd(bound, _mm256_max_pd(neg_bound, d));
      const __m256d moved = _mm256_sub_pd(step, _mm256_sub_pd(d, kept));
      _mm256_storeu_pd(out + i, _mm256_add_pd(_mm256_loadu_pd(out + i), moved));
      _mm256_storeu_pd(gap + i, kept);
      continue;
    }
    _mm256_storeu_pd(out + i, _mm256_add_pd(_mm256_loadu_pd(out + i), step));
  }
  return i;
}
#endif

// The scoring pass's rows [begin, end), four at a time from the leaf records where given.
void score_rows(const LooScoring& s, const LooLeafRecord* records, const LooStepRecord* steps,
                std::size_t begin, std::size_t end) {
#if defined(__x86_64__)
  if (records != nullptr) begin = score_rows_by_four(s, records, steps, begin, end);
#endif
  score_rows_one_by_one(s, begin, end);
}

// Rows per chunk of the scoring pass over n_rows rows (0: one piece on the calling thread):
// several chunks per thread, so that a thread the system holds back delays only its share (each
// row is scored on its own: the chunks change no result).
std::size_t scoring_chunk_rows(std::size_t n_rows) {
  return n_rows < 4096 ? 0 : std::max<std::size_t>(n_rows / (8 * current_thread_count()), 1024);
}

// The scoring pass over every row, each block (of block_rows rows, or the pass's own choice
// when 0) followed by rows_scored.
void score_every_row(const LooScoring& scoring, std::size_t n_rows, const RowsScored& rows_scored,
                     std::size_t block_rows) {
  std::vector<LooLeafRecord> records;
  std::vector<LooStepRecord> steps;
#if defined(__x86_64__)
  const bool avx2 = cpu_features().avx2;
  if (avx2 && !scoring.extras && scoring.stride == 1 &&
      (scoring.gap == nullptr || scoring.gap_stride == 1)) {
    records = loo_leaf_records(scoring);
    if (scoring.unstepped != nullptr) steps = loo_step_records(scoring);
  }
#endif
  const LooLeafRecord* leaf_records = records.empty() ? nullptr : records.data();
  const LooStepRecord* step_records = steps.empty() ? nullptr : steps.data();
  auto score = [&](std::size_t begin, std::size_t end) {
    score_rows(scoring, leaf_records, step_records, begin, end);
    if (rows_scored) rows_scored(begin, end);
  };
  const std::size_t chunk = block_rows > 0 ? block_rows : scoring_chunk_rows(n_rows);
  if (chunk == 0) {
    score(std::size_t{0}, n_rows);
  } else {
    parallel_for_chunks(n_rows, chunk, score);
  }
}

// The values before the leaf steps, when given for every node.
const double* unstepped_values(const DecisionTree& t, const LeaveOneOutInputs& in) {
  if (in.unstepped_values.empty()) return nullptr;
  ORVANE_CHECK(in.unstepped_values.size() == t.n_nodes(), "a value before the steps per node");
  return in.unstepped_values.data();
}

// The scoring pass's record for the leaf sums `sums` (g, h and count a node), each row's leaf
// and the in-sample flags (null: every row is in the sample).
template <class Sums>
LooScoring loo_scoring(const DecisionTree& t, const BinnedData& b, const Sums& sums,
                       const uint32_t* leaf_of, const uint8_t* in_sample, ScoreColumn preds,
                       const LeaveOneOutInputs& in) {
  return LooScoring{&t,
                    &b,
                    sums.g.data(),
                    sums.h.data(),
                    sums.count.data(),
                    leaf_of,
                    in.grad.data(),
                    in.hess.data(),
                    in_sample,
                    preds.data,
                    preds.stride,
                    in.factor,
                    in.leaf_scale,
                    in.lambda,
                    in.shrink,
                    in.value_cap,
                    !t.ramp_slopes.empty() || has_lookup(t),
                    unstepped_values(t, in),
                    in.gap.data,
                    in.gap.stride,
                    in.gap_bound};
}

// Whether sums taken ahead were taken from exactly this update's gradients, rows and leaves.
bool sums_fit_update(const LeaveOneOutSums* known, const LeaveOneOutInputs& in, std::size_t n_rows,
                     std::size_t n_nodes) {
  return known != nullptr && known->grad == in.grad.data() && known->hess == in.hess.data() &&
         known->rows.data() == in.rows.data() && known->rows.size() == in.rows.size() &&
         known->leaves.data() == in.known_leaves.data() &&
         known->leaves.size() == in.known_leaves.size() && in.known_leaves.size() == n_rows &&
         known->g.size() == n_nodes && known->h.size() == n_nodes &&
         known->count.size() == n_nodes &&
         (known->in_sample.empty() || known->in_sample.size() == n_rows);
}

// The scoring pass on the leaf sums taken ahead (sums_fit_update passed).
void score_on_known_sums(const DecisionTree& t, const BinnedData& b, ScoreColumn preds,
                         const LeaveOneOutInputs& in, const RowsScored& rows_scored) {
  const LeaveOneOutSums& known = *in.known_sums;
  const uint8_t* in_sample = known.in_sample.empty() ? nullptr : known.in_sample.data();
  score_every_row(loo_scoring(t, b, known, in.known_leaves.data(), in_sample, preds, in),
                  preds.n_rows, rows_scored, in.scored_block_rows);
}

// Whether sums of the listed rows were given, one for each node of the tree.
bool listed_sums_given(const LeaveOneOutSums* given, std::size_t n_nodes) {
  return given != nullptr && given->g.size() == n_nodes && given->h.size() == n_nodes &&
         given->count.size() == n_nodes;
}

// The scoring pass on the given sums of the listed rows: the rows marked in scratch.in_sample
// and every row's leaf found (or taken from the grower's, when it gave them all) on the pool.
void score_on_listed_sums(const DecisionTree& t, const BinnedData& b, ScoreColumn preds,
                          const LeaveOneOutInputs& in, LeaveOneOutScratch& scratch,
                          const RowsScored& rows_scored) {
  const std::size_t n_rows = preds.n_rows;
  const std::span<const uint32_t> rows = in.rows;
  std::vector<uint8_t>& in_sample = scratch.in_sample;
  in_sample.assign(n_rows, 0);
  parallel_for_chunks(rows.size(), kLooChunkRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t r = rows[i];
      ORVANE_CHECK(r < n_rows, "in-sample row beyond the scores");
      // A row listed twice may sit in two chunks: both store the same flag.
      std::atomic_ref<uint8_t>(in_sample[r]).store(1, std::memory_order_relaxed);
    }
  });
  const std::span<const uint32_t> known = in.known_leaves;
  const bool leaves_known = known.size() == n_rows && every_leaf_known(known, t.n_nodes());
  if (!leaves_known) {
    scratch.leaf_of.resize(n_rows);
    const bool extras = !t.ramp_slopes.empty() || has_lookup(t);
    const LeafFinder find_leaves =
        leaf_finder(t, b, extras, n_rows, scratch.leaf_of.data(), in.row_group_of, in.group_firsts);
    if (n_rows < 4096) {
      find_leaves(0, n_rows);
    } else {
      parallel_for_chunks(n_rows, kLooChunkRows, find_leaves);
    }
  }
  const uint32_t* leaf_of = leaves_known ? known.data() : scratch.leaf_of.data();
  score_every_row(loo_scoring(t, b, *in.listed_sums, leaf_of, in_sample.data(), preds, in), n_rows,
                  rows_scored, in.scored_block_rows);
}

}  // namespace

void sum_copied_rows(const DecisionTree& t, const BinnedData& copy, std::span<const double> grad,
                     std::span<const double> hess, LeaveOneOutScratch& scratch,
                     LeaveOneOutSums& out) {
  const std::size_t m = static_cast<std::size_t>(copy.n_rows);
  const std::size_t n_nodes = t.n_nodes();
  ORVANE_CHECK(grad.size() >= m && hess.size() >= m, "copied rows without their gradients");
  uint32_t* leaf_of = scratch.listed_leaf.reserve(m);
  const bool extras = !t.ramp_slopes.empty() || has_lookup(t);
  const LeafFinder find_leaves = leaf_finder(t, copy, extras, m, leaf_of);
  parallel_for_chunks(m, kLooChunkRows, find_leaves);
  out.g.assign(n_nodes, 0.0);
  out.h.assign(n_nodes, 0.0);
  out.count.assign(n_nodes, 0);
  // Plain pointers: the stores to the sums could otherwise alias what the loop reads.
  double* g = out.g.data();
  double* h = out.h.data();
  uint32_t* count = out.count.data();
  for (std::size_t k = 0; k < m; ++k) {
    const uint32_t leaf = leaf_of[k];
    ORVANE_CHECK(leaf < n_nodes, "a row's leaf beyond the tree");
    g[leaf] += grad[k];
    h[leaf] += hess[k];
    count[leaf] += 1;
  }
}

void find_row_leaves(const DecisionTree& t, const BinnedData& b, std::span<uint32_t> leaf_of) {
  const std::size_t n_rows = leaf_of.size();
  ORVANE_CHECK(n_rows <= b.n_rows, "find_row_leaves: more rows than the matrix");
  const bool extras = !t.ramp_slopes.empty() || has_lookup(t);
  const LeafFinder find_leaves = leaf_finder(t, b, extras, n_rows, leaf_of.data());
  find_leaves(0, n_rows);
}

void sum_leave_one_out_leaves(const DecisionTree& t, std::size_t n_rows,
                              const LeaveOneOutInputs& in, LeaveOneOutSums& out) {
  const std::size_t n_nodes = t.n_nodes();
  const std::span<const uint32_t> rows = in.rows;
  const std::span<const uint32_t> leaves = in.known_leaves;
  ORVANE_CHECK(leaves.size() == n_rows, "sum_leave_one_out_leaves: a leaf per row");
  ORVANE_CHECK(in.grad.size() >= n_rows && in.hess.size() >= n_rows,
               "gradients shorter than scores");
  LeafSums sums{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
                std::vector<uint32_t>(n_nodes, 0)};
  out.in_sample.assign(n_rows, 0);
  // Plain pointers: the flag stores could alias anything reached through a reference.
  uint8_t* flags = out.in_sample.data();
  const uint32_t* leaf_of = leaves.data();
  const double* grad = in.grad.data();
  const double* hess = in.hess.data();
  double* g = sums.g.data();
  double* h = sums.h.data();
  uint32_t* count = sums.count.data();
  // The additions of sum_listed_rows, in list order.
  uint32_t in_order = rows.size() == n_rows ? 1u : 0u;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const uint32_t r = rows[k];
    ORVANE_CHECK(r < n_rows, "in-sample row beyond the scores");
    in_order &= r == k ? 1u : 0u;
    flags[r] = 1;
    const uint32_t leaf = leaf_of[r];
    ORVANE_CHECK(leaf < n_nodes, "a row's leaf beyond the tree");
    g[leaf] += grad[r];
    h[leaf] += hess[r];
    count[leaf] += 1;
  }
  // Every row listed once, in order: the scoring pass reads no flags.
  if (in_order != 0) out.in_sample.clear();
  out.g = std::move(sums.g);
  out.h = std::move(sums.h);
  out.count = std::move(sums.count);
  out.grad = in.grad.data();
  out.hess = in.hess.data();
  out.rows = rows;
  out.leaves = leaves;
}

void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& b, std::span<double> preds,
                                const LeaveOneOutInputs& in) {
  LeaveOneOutScratch scratch;
  leave_one_out_leaf_outputs(t, b, preds, in, scratch);
}

void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& b, std::span<double> preds,
                                const LeaveOneOutInputs& in, std::vector<uint8_t>& in_sample) {
  LeaveOneOutScratch scratch;
  scratch.in_sample.swap(in_sample);
  leave_one_out_leaf_outputs(t, b, preds, in, scratch);
  in_sample.swap(scratch.in_sample);
}

void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& b, std::span<double> preds,
                                const LeaveOneOutInputs& in, LeaveOneOutScratch& scratch,
                                const RowsScored& rows_scored) {
  leave_one_out_column_outputs(t, b, ScoreColumn{preds.data(), preds.size(), 1}, in, scratch,
                               rows_scored);
}

void leave_one_out_column_outputs(const DecisionTree& t, const BinnedData& b, ScoreColumn preds,
                                  const LeaveOneOutInputs& in, LeaveOneOutScratch& scratch,
                                  const RowsScored& rows_scored) {
  const std::span<const double> grad = in.grad;
  const std::span<const double> hess = in.hess;
  const std::span<const uint32_t> rows = in.rows;
  const std::span<const uint32_t> known_leaves = in.known_leaves;
  const std::size_t n_rows = preds.n_rows;
  ORVANE_CHECK(n_rows == 0 || preds.stride >= 1, "score column without a stride");
  ORVANE_CHECK(grad.size() >= n_rows && hess.size() >= n_rows, "gradients shorter than scores");
  ORVANE_CHECK(in.gap.data == nullptr || (in.gap.n_rows >= n_rows && in.gap.stride >= 1),
               "a leave-one-out gap per row");
  const std::size_t n_nodes = t.n_nodes();
  const bool extras = !t.ramp_slopes.empty() || has_lookup(t);
  if (sums_fit_update(in.known_sums, in, n_rows, n_nodes)) {
    score_on_known_sums(t, b, preds, in, rows_scored);
    return;
  }
  if (listed_sums_given(in.listed_sums, n_nodes)) {
    score_on_listed_sums(t, b, preds, in, scratch, rows_scored);
    return;
  }
  LeafSums sums{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
                std::vector<uint32_t>(n_nodes, 0)};
  const std::size_t n_list = rows.size();
  const bool parallel_sums = n_list >= kLooParallelRows && current_thread_count() > 1;
  // The usual case of a tree grown on every row, listed once in order, that gives every row's
  // leaf: checked and summed in one pass, or grouped and summed in one parallel region.
  const bool counted = n_list >= kLooParallelRows && n_list == n_rows &&
                       known_leaves.size() == n_rows && sum_rows_in_order(t, in, scratch, sums);
  // Every row listed once, in order: every row is in the sample, and the sums run in row order
  // while the leaves are found.
  const bool all_rows = counted || (parallel_sums && n_list == n_rows && is_row_sequence(rows));
  if (!all_rows) scratch.in_sample.assign(n_rows, 0);
  const std::size_t chunk = scoring_chunk_rows(n_rows);
  auto for_chunks = [&](auto&& fn) {
    if (chunk == 0) {
      fn(std::size_t{0}, n_rows);
    } else {
      parallel_for_chunks(n_rows, chunk, fn);
    }
  };
  // Every row's leaf, walked once unless the grower gave them all; every leaf sums its rows in
  // row-list order.
  const bool leaves_known =
      counted || (known_leaves.size() == n_rows && every_leaf_known(known_leaves, n_nodes));
  if (!leaves_known) scratch.leaf_of.resize(n_rows);
  const uint32_t* leaf_of = leaves_known ? known_leaves.data() : scratch.leaf_of.data();
  // The walk's compact trees are built only when the rows are walked.
  std::optional<LeafFinder> find_leaves;
  if (!leaves_known) {
    find_leaves.emplace(leaf_finder(t, b, extras, n_rows, scratch.leaf_of.data(), in.row_group_of,
                                    in.group_firsts));
  }
  if (counted) {
    // Summed already; no in-sample flags: with every row in the sample, the scoring pass reads
    // none.
  } else if (leaves_known) {
    // Grouping by leaf keeps each leaf's rows in list order, as the sums in row order do.
    if (all_rows) scratch.in_sample.assign(n_rows, 0);
    if (parallel_sums) {
      sum_grouped_by_leaf(t, in, leaf_of, scratch, sums);
    } else {
      sum_listed_rows(in, leaf_of, scratch.in_sample, sums);
    }
  } else if (all_rows) {
    const std::size_t n_chunks = (n_list - 1) / kLooChunkRows + 1;
    sum_leaves_in_row_order(n_rows, n_chunks, *find_leaves, leaf_of, in, sums);
  } else if (!parallel_sums) {
    for_chunks(*find_leaves);
    sum_listed_rows(in, leaf_of, scratch.in_sample, sums);
  } else {
    for_chunks(*find_leaves);
    sum_grouped_by_leaf(t, in, leaf_of, scratch, sums);
  }
  const uint8_t* in_sample = all_rows ? nullptr : scratch.in_sample.data();
  score_every_row(loo_scoring(t, b, sums, leaf_of, in_sample, preds, in), n_rows, rows_scored,
                  in.scored_block_rows);
}

}  // namespace orvane
