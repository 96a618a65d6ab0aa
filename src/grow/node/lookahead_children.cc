#include "grow/node/lookahead_children.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "grow/node/partition.h"
#include "platform/cpu_features.h"
#include "platform/cpu_relax.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

// Entries a buffer of a node's entries keeps after its last row: a walk reads a row's entries
// eight at a time (walk_rows_lanes).
constexpr std::size_t kEntryPadding = 8;
// Words a packed block of sides keeps after its last row: a block of flag_positions reads 16.
constexpr std::size_t kFlagBlockPadding = 16;

// Calls f with the node's entries, of one byte or two (LookaheadNodeCodes::one_byte).
template <class F>
decltype(auto) with_entries(const LookaheadNodeCodes& codes, F&& f) {
  if (codes.one_byte) return f(codes.bytes.data());
  return f(codes.codes.data());
}

// Node rows per task of the gather (a parallel region costs about what a few thousand rows do).
constexpr std::size_t kGatherChunkRows = 4096;
// Rows ahead whose codes and gradients a pass over scattered rows asks for, so that their cache
// misses overlap the work on the rows before them: a walk's row takes a few cycles, a miss to
// memory a few hundred (16 rows ahead left the walks of large nodes waiting on their loads).
constexpr std::size_t kAheadRows = 48;

[[noreturn]] __attribute__((noinline, cold)) void code_beyond_bins(uint64_t feature, uint16_t code,
                                                                   uint32_t bins) {
  throw_internal_fault("lookahead: code " + std::to_string(code) + " of feature " +
                       std::to_string(feature) + " beyond its " + std::to_string(bins) + " bins");
}

// Features per task of the walks (the most one walk adds a row to): each task walks one child
// for its own features, so a node's walks spread over the pool.
constexpr std::size_t kWalkFeatures = 8;
// The most sums a thread's own buffer of the walks holds (2 MiB of them).
constexpr uint64_t kMostOwnWalkSums = uint64_t{1} << 18;
// Node rows from which the walks run as tasks of the pool (a walk of a few hundred rows over
// a group of features takes a few microseconds, a parallel region about one).
constexpr std::size_t kParallelWalkRows = 256;

// Adds the listed rows (positions in the node's list), in list order, to their slots of W
// features from zero: codes points at the node's first row's entries (rows `stride` entries
// apart), columns at the W features' places among them, offsets at every feature's first slot.
// sums[2 s] and sums[2 s + 1] are slot s's gradient and hessian sums. W is a constant so that
// the features' additions of a row are laid out one after another: the processor then overlaps
// the chains of additions of the features (a feature of few levels adds most rows to the same
// slot, each addition waiting for the one before), where a loop over the features would run
// them nearly one by one. With kScaled the entries are the slots' indices in the sums already.
template <std::size_t W, bool kScaled>
void walk_rows(std::span<const uint32_t> positions, const uint16_t* codes, std::size_t stride,
               const uint32_t* columns, const uint32_t* offsets, const GradHess* pairs,
               double* sums) {
  std::size_t column[W];
  double* first[W];
  for (std::size_t j = 0; j < W; ++j) {
    column[j] = columns[j];
    first[j] = kScaled ? sums : sums + 2 * static_cast<std::size_t>(offsets[columns[j]]);
  }
  const uint32_t* const at = positions.data();
  const std::size_t n = positions.size();
  for (std::size_t r = 0; r < n; ++r) {
    if (r + kAheadRows < n) {
      const uint32_t ahead = at[r + kAheadRows];
      __builtin_prefetch(codes + static_cast<std::size_t>(ahead) * stride);
      __builtin_prefetch(pairs + ahead);
    }
    const uint32_t i = at[r];
    const uint16_t* row = codes + static_cast<std::size_t>(i) * stride;
    const double g = pairs[i].grad;
    const double h = pairs[i].hess;
    for (std::size_t j = 0; j < W; ++j) {
      const std::size_t code = row[column[j]];
      double* slot = first[j] + (kScaled ? code : 2 * code);
      slot[0] += g;
      slot[1] += h;
    }
  }
}

#if defined(__SSE2__)
// walk_rows over scaled entries for W features whose rows go to their slots in memory, then B
// features summed in their first bin alone (LookaheadNodeCodes::first_bin_only), each in a
// register: a row adds its gradients masked by its entry (all ones at the first bin, else zero),
// so the sum receives the first bin's rows in order and +0 for the others. A sum that starts at
// +0 is never -0 (two addends of opposite signs that cancel give +0), and x + (+0) is x for every
// other x, NaN and infinities included: the bits are those of the first bin's own additions.
// columns lists the W features, then the B ones; firsts holds the B sums, (gradient, hessian)
// each, from which the walk goes on and into which it leaves them.
// What walk_rows_split reads and writes (entries E of one byte or two).
template <class E>
struct SplitWalkArgs {
  const E* codes;
  std::size_t stride;
  const uint32_t* columns;
  const GradHess* pairs;
  const double* masks;
  double* sums;
  double* firsts;
};

template <std::size_t W, std::size_t B, class E>
void walk_rows_split(std::span<const uint32_t> positions, const SplitWalkArgs<E>& args) {
  const E* const codes = args.codes;
  const std::size_t stride = args.stride;
  const uint32_t* const columns = args.columns;
  const GradHess* const pairs = args.pairs;
  const double* const masks = args.masks;
  double* const sums = args.sums;
  double* const firsts = args.firsts;
  std::size_t column[W + B];
  for (std::size_t j = 0; j < W + B; ++j) column[j] = columns[j];
  __m128d first[B > 0 ? B : 1];
  for (std::size_t j = 0; j < B; ++j) first[j] = _mm_loadu_pd(firsts + 2 * j);
  const uint32_t* const at = positions.data();
  const std::size_t n = positions.size();
  for (std::size_t r = 0; r < n; ++r) {
    if (r + kAheadRows < n) {
      const uint32_t ahead = at[r + kAheadRows];
      __builtin_prefetch(codes + static_cast<std::size_t>(ahead) * stride);
      __builtin_prefetch(pairs + ahead);
    }
    const uint32_t i = at[r];
    const E* row = codes + static_cast<std::size_t>(i) * stride;
    const __m128d pair = _mm_loadu_pd(&pairs[i].grad);
    for (std::size_t j = 0; j < W; ++j) {
      double* slot = sums + row[column[j]];
      _mm_storeu_pd(slot, _mm_add_pd(_mm_loadu_pd(slot), pair));
    }
    for (std::size_t j = 0; j < B; ++j) {
      // The masks' entries are 16 bytes apart from a 16-byte aligned start.
      const __m128d mask = _mm_load_pd(masks + row[column[W + j]]);
      first[j] = _mm_add_pd(first[j], _mm_and_pd(pair, mask));
    }
  }
  for (std::size_t j = 0; j < B; ++j) _mm_storeu_pd(firsts + 2 * j, first[j]);
}

template <class E>
using SplitWalk = void (*)(std::span<const uint32_t>, const SplitWalkArgs<E>&);

// walk_rows_split<W, B, E> for W + B <= kWalkFeatures, at index W * (kWalkFeatures + 1) + B.
template <class E, std::size_t I>
constexpr SplitWalk<E> split_walk_entry() {
  constexpr std::size_t W = I / (kWalkFeatures + 1);
  constexpr std::size_t B = I % (kWalkFeatures + 1);
  if constexpr (W + B <= kWalkFeatures) {
    return &walk_rows_split<W, B, E>;
  } else {
    return nullptr;
  }
}

template <class E, std::size_t... I>
constexpr std::array<SplitWalk<E>, sizeof...(I)> split_walk_table(std::index_sequence<I...>) {
  return {split_walk_entry<E, I>()...};
}

template <class E>
constexpr auto kSplitWalks =
    split_walk_table<E>(std::make_index_sequence<(kWalkFeatures + 1) * (kWalkFeatures + 1)>());

// The alignment _mm_load_pd needs of first_bin_masks' start.
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16);

#if defined(__x86_64__)
// Entries a row's lanes are read from (past the row into the next one, or into the padding the
// buffers of entries keep after their last row: kEntryPadding).
constexpr std::size_t kLaneEntries = 8;

// What walk_rows_lanes reads and writes (entries E of one byte or two).
template <class E>
struct LaneWalkArgs {
  const E* codes;
  std::size_t stride;       // the node's gathered features, at most kLaneEntries
  const uint32_t* columns;  // the W features whose rows go to their slots in memory
  const GradHess* pairs;
  const uint32_t* firsts;  // per lane (gathered feature), its first bin's entry, or ~0
  double* sums;
  // Per lane, the first bin's sums, from which the walk goes on and into which it leaves them
  // (lanes of no first-bin-only feature: 0).
  double* grad;
  double* hess;
};

// walk_rows_split with the first-bin-only features' sums in the lanes of two registers, one of
// gradient sums and one of hessian sums, lane j for gathered feature j: a row's entries are
// compared with the first bins' entries at once, and the row's gradient and hessian added to
// the lanes that match, the others left as they are. Every lane receives its first bin's rows in
// order from zero, as the row-by-row additions do.
template <std::size_t W, class E>
__attribute__((target("avx512f"))) void walk_rows_lanes(std::span<const uint32_t> positions,
                                                        const LaneWalkArgs<E>& args) {
  const E* const codes = args.codes;
  const std::size_t stride = args.stride;
  const GradHess* const pairs = args.pairs;
  double* const sums = args.sums;
  std::size_t column[W > 0 ? W : 1];
  for (std::size_t j = 0; j < W; ++j) column[j] = args.columns[j];
  uint32_t firsts[16];
  for (std::size_t j = 0; j < 16; ++j) firsts[j] = j < kLaneEntries ? args.firsts[j] : ~0u;
  const __m512i first = _mm512_loadu_si512(firsts);
  __m512d grad = _mm512_loadu_pd(args.grad);
  __m512d hess = _mm512_loadu_pd(args.hess);
  const uint32_t* const at = positions.data();
  const std::size_t n = positions.size();
  for (std::size_t r = 0; r < n; ++r) {
    if (r + kAheadRows < n) {
      const uint32_t ahead = at[r + kAheadRows];
      __builtin_prefetch(codes + static_cast<std::size_t>(ahead) * stride);
      __builtin_prefetch(pairs + ahead);
    }
    const uint32_t i = at[r];
    const E* row = codes + static_cast<std::size_t>(i) * stride;
    const __m128d pair = _mm_loadu_pd(&pairs[i].grad);
    for (std::size_t j = 0; j < W; ++j) {
      double* slot = sums + row[column[j]];
      _mm_storeu_pd(slot, _mm_add_pd(_mm_loadu_pd(slot), pair));
    }
    // The row's eight entries, widened to the lanes' 32 bits.
    __m512i wide;
    if constexpr (sizeof(E) == 1) {
      const __m128i entries = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
      wide = _mm512_maskz_cvtepu8_epi32(__mmask16{0xFF}, entries);
    } else {
      const __m128i entries = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
      wide = _mm512_maskz_cvtepu16_epi32(__mmask16{0xFF}, _mm256_zextsi128_si256(entries));
    }
    // Lanes of entries past the row never match: their firsts are ~0, above every entry.
    const auto match = static_cast<__mmask8>(_mm512_cmpeq_epi32_mask(wide, first));
    grad = _mm512_mask_add_pd(grad, match, grad, _mm512_set1_pd(pairs[i].grad));
    hess = _mm512_mask_add_pd(hess, match, hess, _mm512_set1_pd(pairs[i].hess));
  }
  _mm512_storeu_pd(args.grad, grad);
  _mm512_storeu_pd(args.hess, hess);
}

template <class E>
using LaneWalk = void (*)(std::span<const uint32_t>, const LaneWalkArgs<E>&);

template <class E, std::size_t... W>
constexpr std::array<LaneWalk<E>, sizeof...(W)> lane_walk_table(std::index_sequence<W...>) {
  return {&walk_rows_lanes<W, E>...};
}

template <class E>
constexpr auto kLaneWalks = lane_walk_table<E>(std::make_index_sequence<kWalkFeatures + 1>());

// walk_scaled through walk_rows_lanes, when the processor has the instructions and the node's
// gathered features fit the lanes: the first-bin-only ones of `columns` (from w to b) in lanes.
template <class E>
bool walk_lanes(const LookaheadChildren& node, std::span<const uint32_t> positions,
                const E* entries, const uint32_t* columns, std::size_t w, std::size_t b,
                double* sums) {
  const LookaheadNodeCodes& codes = *node.codes;
  const std::size_t k = codes.features.size();
  if (b == w || k > kLaneEntries || !cpu_features().avx512f) return false;
  uint32_t firsts[kLaneEntries];
  for (std::size_t j = 0; j < kLaneEntries; ++j) {
    firsts[j] = j < k && codes.first_bin_only[j] != 0 ? 2 * codes.offsets[j] : ~0u;
  }
  double grad[kLaneEntries] = {};
  double hess[kLaneEntries] = {};
  for (std::size_t j = w; j < b; ++j) {
    const double* const slot = sums + 2 * static_cast<std::size_t>(codes.offsets[columns[j]]);
    grad[columns[j]] = slot[0];
    hess[columns[j]] = slot[1];
  }
  const LaneWalkArgs<E> args{entries, k, columns, node.pairs.data(), firsts, sums, grad, hess};
  kLaneWalks<E>[w](positions, args);
  for (std::size_t j = w; j < b; ++j) {
    double* const slot = sums + 2 * static_cast<std::size_t>(codes.offsets[columns[j]]);
    slot[0] = grad[columns[j]];
    slot[1] = hess[columns[j]];
  }
  return true;
}
#endif

// walk_rows for scaled entries (the node's, of one byte or two), the listed features'
// first-bin-only ones kept in registers.
template <class E>
void walk_scaled(const LookaheadChildren& node, std::span<const uint32_t> positions,
                 const E* entries, std::span<const uint32_t> features, double* sums) {
  const LookaheadNodeCodes& codes = *node.codes;
  uint32_t columns[kWalkFeatures];
  std::size_t w = 0;
  for (const uint32_t j : features) {
    if (codes.first_bin_only[j] == 0) columns[w++] = j;
  }
  std::size_t b = w;
  for (const uint32_t j : features) {
    if (codes.first_bin_only[j] != 0) columns[b++] = j;
  }
#if defined(__x86_64__)
  if (walk_lanes(node, positions, entries, columns, w, b, sums)) return;
#endif
  double firsts[2 * kWalkFeatures];
  for (std::size_t j = w; j < b; ++j) {
    const double* const slot = sums + 2 * static_cast<std::size_t>(codes.offsets[columns[j]]);
    firsts[2 * (j - w)] = slot[0];
    firsts[2 * (j - w) + 1] = slot[1];
  }
  const SplitWalkArgs<E> args{entries,
                              codes.features.size(),
                              columns,
                              node.pairs.data(),
                              codes.first_bin_masks.data(),
                              sums,
                              firsts};
  kSplitWalks<E>[w * (kWalkFeatures + 1) + (b - w)](positions, args);
  for (std::size_t j = w; j < b; ++j) {
    double* const slot = sums + 2 * static_cast<std::size_t>(codes.offsets[columns[j]]);
    slot[0] = firsts[2 * (j - w)];
    slot[1] = firsts[2 * (j - w) + 1];
  }
}
#endif

// The first and one past the last slot of feature j.
std::pair<std::size_t, std::size_t> feature_slots(const LookaheadNodeCodes& codes, std::size_t j) {
  const std::size_t begin = codes.offsets[j];
  return {begin, begin + codes.bins[j] + 1};
}

// Zeroes the slots of the listed features.
void zero_features(const LookaheadNodeCodes& codes, std::span<const uint32_t> features,
                   double* sums) {
  for (const uint32_t j : features) {
    const auto [begin, end] = feature_slots(codes, j);
    std::fill(sums + 2 * begin, sums + 2 * end, 0.0);
  }
}

// walk_rows for the listed features (at most kWalkFeatures of them, as places among the node's
// features), going on from the sums their slots hold: a walk of rows in parts, part after part,
// adds what one walk of them does, in the same order.
void walk_features_on(const LookaheadChildren& node, std::span<const uint32_t> positions,
                      std::span<const uint32_t> features, double* sums) {
  const LookaheadNodeCodes& codes = *node.codes;
  if (features.size() > kWalkFeatures) {
    throw_internal_fault("lookahead: a walk of more than 8 features");
  }
#if defined(__SSE2__)
  if (codes.scaled && !features.empty()) {
    with_entries(
        codes, [&](const auto* entries) { walk_scaled(node, positions, entries, features, sums); });
    return;
  }
#endif
  // Entries of one byte are only gathered where the walks above read them.
  const std::size_t k = codes.features.size();
  const uint16_t* const all = codes.codes.data();
  const uint32_t* const columns = features.data();
  const uint32_t* const offsets = codes.offsets.data();
  const GradHess* const pairs = node.pairs.data();
  const bool scaled = codes.scaled;
  switch (features.size()) {
#define ORVANE_WALK(W)                                                                   \
  case W:                                                                                \
    return scaled ? walk_rows<W, true>(positions, all, k, columns, offsets, pairs, sums) \
                  : walk_rows<W, false>(positions, all, k, columns, offsets, pairs, sums);
    ORVANE_WALK(1)
    ORVANE_WALK(2)
    ORVANE_WALK(3)
    ORVANE_WALK(4)
    ORVANE_WALK(5)
    ORVANE_WALK(6)
    ORVANE_WALK(7)
    ORVANE_WALK(8)
#undef ORVANE_WALK
    case 0:
      return;
    default:
      throw_internal_fault("lookahead: a walk of more than 8 features");
  }
}

// walk_features_on from zero.
void walk_features_into(const LookaheadChildren& node, std::span<const uint32_t> positions,
                        std::span<const uint32_t> features, double* sums) {
  zero_features(*node.codes, features, sums);
  walk_features_on(node, positions, features, sums);
}

// walk_features_into with the additions made in the calling thread's own buffer, then the
// features' slots copied to `sums`. Walks of other features of the same child run beside this
// one on other threads and write the same array: features of few levels share cache lines, and
// a line every row of every walk wrote would pass from core to core at every row, which left
// such walks no faster on four threads than on one. Each slot still receives its rows in order
// from zero; the copy moves no bit. The buffer a thread keeps is held to kMostOwnWalkSums
// doubles: nodes of more slots walk into the shared sums (their features have many bins each,
// and so share few lines).
void walk_features(const LookaheadChildren& node, std::span<const uint32_t> positions,
                   std::span<const uint32_t> features, double* sums) {
  const LookaheadNodeCodes& codes = *node.codes;
  if (2 * codes.slots > kMostOwnWalkSums) {
    walk_features_into(node, positions, features, sums);
    return;
  }
  thread_local std::vector<double> own;
  if (own.size() < 2 * codes.slots) own.resize(2 * codes.slots);
  walk_features_into(node, positions, features, own.data());
  for (const uint32_t j : features) {
    const auto [begin, end] = feature_slots(codes, j);
    std::copy(own.data() + 2 * begin, own.data() + 2 * end, sums + 2 * begin);
  }
}

// The best split of feature j from sums (node's or a child's, with its totals), scanned as the
// histogram scan does; scan_sums receives the feature's sums as the scan reads them.
SplitCandidate scan_sums_feature(const LookaheadChildren& node, std::size_t j, const double* sums,
                                 double* scan_sums, double grad_sum, double hess_sum,
                                 const SplitSettings& settings) {
  const LookaheadNodeCodes& codes = *node.codes;
  const uint32_t bins = codes.bins[j];
  const double* slot = sums + 2 * static_cast<std::size_t>(codes.offsets[j]);
  double* grad = scan_sums + 2 * static_cast<std::size_t>(codes.offsets[j]);
  double* hess = grad + bins;
  for (uint32_t b = 0; b < bins; ++b) {
    grad[b] = slot[2 * b];
    hess[b] = slot[2 * b + 1];
  }
  const uint64_t f = codes.features[j];
  const FeatureSlot feature{std::span<const double>(grad, bins),
                            std::span<const double>(hess, bins),
                            slot[2 * bins],
                            slot[2 * bins + 1],
                            grad_sum,
                            hess_sum};
  return scan_feature_histogram(*node.data, f, feature, settings, monotone_sign(settings, f));
}

// Per code of gathered feature j (its missing code last), whether the candidate sends it left,
// into `sides`: the candidate's own rule applied to each code, so the sides are its decisions
// exactly. False (sides unusable) when the candidate's side is not a function of that feature's
// code alone.
bool code_sides(const LookaheadChildren& node, const SplitCandidate& c, std::size_t j,
                std::vector<uint8_t>& sides) {
  CandidateTest test = candidate_test(c, *node.data);
  if (test.kind != CandidateTest::Kind::kThreshold && test.kind != CandidateTest::Kind::kMask) {
    return false;
  }
  const uint32_t bins = node.codes->bins[j];
  // The rule reads "row" b's code from this column: code b, and the missing code for b = bins.
  std::vector<uint16_t> probe(bins + 1);
  std::iota(probe.begin(), probe.end(), uint16_t{0});
  probe[bins] = kMissingBin;
  test.column = probe.data();
  sides.resize(bins + 1);
  route_with_test(test, [&](const auto rule) {
    for (uint32_t b = 0; b <= bins; ++b) sides[b] = rule(b) ? 1 : 0;
  });
  return true;
}

// The forward pass of swaps that partition_rows reproduces, on positions, with goes_left(i) the
// candidate's decision (0 or 1) for the node's i-th row: the left rows keep their order; from the
// first right row i0 on, the right rows form a queue that every row extends by one entry of a
// stream (itself when it goes right; when it goes left, the queue's front, which its swap sends
// to the back), so the right rows end as the stream's tail. False when every row goes one way.
template <class GoesLeft>
bool partition_positions(std::size_t n, GoesLeft&& goes_left, LookaheadChildScratch& s) {
  s.left.resize(n + 1);  // one spare entry: every row is written, the left ones kept
  s.stream.resize(n);
  uint32_t* const left = s.left.data();
  uint32_t* const stream = s.stream.data();
  std::size_t i0 = 0;
  for (; i0 < n && goes_left(i0) != 0; ++i0) left[i0] = static_cast<uint32_t>(i0);
  if (i0 == n) return false;
  std::size_t n_lefts = i0;
  std::size_t length = 0;
  std::size_t front = 0;
  // Without a branch: the decisions are data, and half of them would be mispredicted on a
  // balanced split.
  for (std::size_t i = i0; i < n; ++i) {
    const uint32_t to_left = goes_left(i);
    const uint32_t mask = 0u - to_left;
    left[n_lefts] = static_cast<uint32_t>(i);
    n_lefts += to_left;
    const uint32_t taken = stream[front];  // the queue's front (never empty from i0 on)
    stream[length++] = (taken & mask) | (static_cast<uint32_t>(i) & ~mask);
    front += to_left;
  }
  if (n_lefts == 0) return false;
  s.positions[0] = std::span<const uint32_t>(left, n_lefts);
  s.positions[1] = std::span<const uint32_t>(stream + front, length - front);
  s.right_rows = length - front;
  s.right_pending = false;
  return true;
}

// The left rows' positions alone (partition_positions' first half: the node's order), with the
// right rows' count; their order, the costlier half, waits (right_pending) until a walk of the
// right child needs it. False when every row goes one way.
template <class GoesLeft>
bool left_positions(std::size_t n, GoesLeft&& goes_left, LookaheadChildScratch& s) {
  s.left.resize(n + 1);  // one spare entry: every row is written, the left ones kept
  uint32_t* const left = s.left.data();
  std::size_t n_lefts = 0;
  for (std::size_t i = 0; i < n; ++i) {
    left[n_lefts] = static_cast<uint32_t>(i);
    n_lefts += goes_left(i);
  }
  if (n_lefts == 0 || n_lefts == n) return false;
  s.positions[0] = std::span<const uint32_t>(left, n_lefts);
  s.positions[1] = {};
  s.right_rows = n - n_lefts;
  s.right_pending = true;
  return true;
}

// partition_positions, or left_positions without `with_right`.
template <class GoesLeft>
bool split_positions(std::size_t n, GoesLeft&& goes_left, LookaheadChildScratch& s,
                     bool with_right) {
  return with_right ? partition_positions(n, goes_left, s) : left_positions(n, goes_left, s);
}

// The rows' sides as flags, one byte a row (1 left, 0 right), as count_left_rows leaves them.
struct ByteFlags {
  const uint8_t* flags;

  uint32_t at(std::size_t i) const { return flags[i]; }
#if defined(__x86_64__)
  // The sides of the 16 rows from i on, as the bits of a mask.
  __attribute__((target("avx512f"))) __mmask16 block(std::size_t i) const {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags + i));
    return static_cast<__mmask16>(_mm_movemask_epi8(_mm_sub_epi8(_mm_setzero_si128(), bytes)));
  }
#endif
};

// The rows' sides as one bit of a word a row (pack_lookahead_sides).
struct PackedFlags {
  const uint16_t* words;
  uint32_t bit;

  uint32_t at(std::size_t i) const { return (static_cast<uint32_t>(words[i]) >> bit) & 1u; }
#if defined(__x86_64__)
  __attribute__((target("avx512f"))) __mmask16 block(std::size_t i) const {
    const __m512i wide = _mm512_maskz_cvtepu16_epi32(
        __mmask16{0xFFFF}, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i)));
    return _mm512_test_epi32_mask(wide, _mm512_set1_epi32(static_cast<int>(1u << bit)));
  }
#endif
};

#if defined(__x86_64__)
// Rows a block of flag_positions takes at once (the lanes of a register of positions).
constexpr std::size_t kFlagBlock = 16;

// left_positions over the rows' flags, a block of kFlagBlock rows at a time: the block's left
// rows' positions compressed into the first lanes, in row order, and written at once.
template <class Flags>
__attribute__((target("avx512f"))) bool left_flag_positions(const Flags& flags, std::size_t n,
                                                            LookaheadChildScratch& s) {
  s.left.resize(n + kFlagBlock);  // a block's positions are written whole
  uint32_t* const left = s.left.data();
  const __m512i lanes = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  std::size_t n_lefts = 0;
  std::size_t i = 0;
  for (; i + kFlagBlock <= n; i += kFlagBlock) {
    const __mmask16 m = flags.block(i);
    const __m512i at = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i)), lanes);
    _mm512_storeu_si512(left + n_lefts, _mm512_maskz_compress_epi32(m, at));
    n_lefts += static_cast<std::size_t>(__builtin_popcount(m));
  }
  for (; i < n; ++i) {
    left[n_lefts] = static_cast<uint32_t>(i);
    n_lefts += flags.at(i);
  }
  if (n_lefts == 0 || n_lefts == n) return false;
  s.positions[0] = std::span<const uint32_t>(left, n_lefts);
  s.positions[1] = {};
  s.right_rows = n - n_lefts;
  s.right_pending = true;
  return true;
}

// partition_positions over the rows' flags, a block of kFlagBlock rows at a time once the queue
// of right rows holds a block's worth: the block's left rows take the queue's next entries, in
// order (from its front on, all written before the block), and its right rows themselves; the
// left rows' positions are compressed as in left_flag_positions. Every row's entries are those
// of partition_positions' step of one row, which the rows outside such blocks take.
template <class Flags>
__attribute__((target("avx512f"))) bool flag_positions(const Flags& flags, std::size_t n,
                                                       LookaheadChildScratch& s) {
  s.left.resize(n + kFlagBlock);
  s.stream.resize(n + kFlagBlock);
  uint32_t* const left = s.left.data();
  uint32_t* const stream = s.stream.data();
  const __m512i lanes = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  std::size_t i = 0;
  for (; i < n && flags.at(i) != 0; ++i) left[i] = static_cast<uint32_t>(i);
  if (i == n) return false;
  std::size_t n_lefts = i;
  std::size_t length = 0;
  std::size_t front = 0;
  while (i < n) {
    if (i + kFlagBlock <= n && length - front >= kFlagBlock) {
      const __mmask16 m = flags.block(i);
      const __m512i at = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i)), lanes);
      const auto taken = static_cast<std::size_t>(__builtin_popcount(m));
      _mm512_storeu_si512(left + n_lefts, _mm512_maskz_compress_epi32(m, at));
      n_lefts += taken;
      const __m512i queue = _mm512_loadu_si512(stream + front);
      _mm512_storeu_si512(stream + length, _mm512_mask_expand_epi32(at, m, queue));
      length += kFlagBlock;
      front += taken;
      i += kFlagBlock;
      continue;
    }
    const uint32_t to_left = flags.at(i);
    const uint32_t mask = 0u - to_left;
    left[n_lefts] = static_cast<uint32_t>(i);
    n_lefts += to_left;
    const uint32_t taken = stream[front];
    stream[length++] = (taken & mask) | (static_cast<uint32_t>(i) & ~mask);
    front += to_left;
    ++i;
  }
  if (n_lefts == 0) return false;
  s.positions[0] = std::span<const uint32_t>(left, n_lefts);
  s.positions[1] = std::span<const uint32_t>(stream + front, length - front);
  s.right_rows = length - front;
  s.right_pending = false;
  return true;
}
#endif

// split_positions over the rows' flags, a block of rows at a time where the processor has the
// instructions.
template <class Flags>
bool split_flags(const Flags& flags, std::size_t n, LookaheadChildScratch& s, bool with_right) {
#if defined(__x86_64__)
  if (cpu_features().avx512f) {
    return with_right ? flag_positions(flags, n, s) : left_flag_positions(flags, n, s);
  }
#endif
  return split_positions(
      n, [&](std::size_t i) -> uint32_t { return flags.at(i); }, s, with_right);
}

// The rows' sides from the node's gathered codes of the candidate's feature (entries at
// codes + i * stride), through the sides of its codes.
bool partition_by_codes(const LookaheadNodeCodes& codes, std::size_t j, LookaheadChildScratch& s,
                        std::size_t n, bool with_right) {
  const std::size_t stride = codes.features.size();
  const uint8_t* const sides = s.sides.data();
  if (codes.scaled) {
    // An entry is 2 * (offsets[j] + code): the sides laid out by entry, so that a row's entry
    // reads its side at once (only the feature's entries are written, and only they are read).
    const std::size_t base = 2 * static_cast<std::size_t>(codes.offsets[j]);
    const std::size_t bins = codes.bins[j];
    thread_local FillLaterVector<uint8_t> sides_by_entry;
    sides_by_entry.resize(base + 2 * bins + 1);
    uint8_t* const by_entry = sides_by_entry.data();
    for (std::size_t b = 0; b <= bins; ++b) by_entry[base + 2 * b] = sides[b];
    return with_entries(codes, [&](const auto* entries) {
      const auto* const column = entries + j;
      return split_positions(
          n, [&](std::size_t i) -> uint32_t { return by_entry[column[i * stride]]; }, s,
          with_right);
    });
  }
  const uint16_t* const column = codes.codes.data() + j;
  return split_positions(
      n, [&](std::size_t i) -> uint32_t { return sides[column[i * stride]]; }, s, with_right);
}

// What the gather writes for a code: its entry, after checking it against its feature's bins.
struct GatherPlan {
  const uint64_t* features;
  const uint32_t* bins;
  const uint8_t* missing;
  const uint32_t* base;  // per feature, the entry of its code 0
  uint32_t step;         // entries per code: 2 when scaled, else 1
  std::size_t k;

  // Feature j's entry for `code`, a missing code put after the feature's bins.
  uint16_t entry(std::size_t j, uint32_t code) const {
    if (code >= bins[j]) {
      if (!(missing[j] != 0 && code == kMissingBin)) {
        code_beyond_bins(features[j], static_cast<uint16_t>(code), bins[j]);
      }
      code = bins[j];
    }
    return static_cast<uint16_t>(base[j] + step * code);
  }
};

// The features a walk sums in their first bin alone, and the masks that walk reads
// (LookaheadNodeCodes::first_bin_only): only with scaled entries, which index the masks.
void mark_first_bin_only(const BinnedData& data, LookaheadNodeCodes& out) {
  const std::size_t k = out.features.size();
  out.first_bin_only.assign(k, 0);
  out.first_bin_masks.clear();
#if defined(__SSE2__)
  if (!out.scaled) return;
  out.first_bin_masks.assign(2 * out.slots, 0.0);
  const uint64_t ones = ~uint64_t{0};
  for (std::size_t j = 0; j < k; ++j) {
    const uint64_t f = out.features[j];
    if (out.bins[j] != 2 || is_categorical(data, f) || has_missing(data, f)) continue;
    out.first_bin_only[j] = 1;
    double* const first = out.first_bin_masks.data() + 2 * static_cast<std::size_t>(out.offsets[j]);
    std::memcpy(first, &ones, sizeof(ones));
    std::memcpy(first + 1, &ones, sizeof(ones));
  }
#endif
}

[[noreturn]] __attribute__((noinline, cold)) void row_beyond_gradients(uint32_t row,
                                                                       std::size_t n_grad,
                                                                       std::size_t n_hess) {
  throw_internal_fault("lookahead: row " + std::to_string(row) + " beyond the " +
                       std::to_string(std::min(n_grad, n_hess)) + " gradients");
}

#if defined(__SSE2__)
// A row's entries of features that are k = 4 to 16 neighbouring columns of the row-major copy,
// with scaled entries, one or two vectors of eight lanes at a time: per lane (feature) the
// entry of its code 0, its bins (xor 0x8000: compared as signed numbers, below which the codes
// lie), whether a missing code is admitted, and the bins again (where a missing code goes). The
// lanes beyond k admit every code and are never stored.
struct WideGather {
  __m128i base[2];
  __m128i bins_signed[2];
  __m128i missing[2];
  __m128i bins[2];
  std::size_t first = 0;    // the first feature's column
  std::size_t vectors = 0;  // 0: the features do not allow it
};

WideGather wide_gather(const GatherPlan& plan) {
  WideGather w;
  const std::size_t k = plan.k;
  if (plan.step != 2 || k < 4 || k > 16) return w;
  for (std::size_t j = 1; j < k; ++j) {
    if (plan.features[j] != plan.features[0] + j) return w;
  }
  alignas(16) uint16_t base[16] = {};
  alignas(16) uint16_t bins_signed[16];
  alignas(16) uint16_t missing[16];
  alignas(16) uint16_t bins[16] = {};
  for (std::size_t j = 0; j < 16; ++j) {
    const bool lane = j < k;
    base[j] = lane ? static_cast<uint16_t>(plan.base[j]) : 0;
    bins[j] = lane ? static_cast<uint16_t>(plan.bins[j]) : 0;
    bins_signed[j] = lane ? static_cast<uint16_t>(plan.bins[j] ^ 0x8000u) : 0x7FFF;
    missing[j] = !lane || plan.missing[j] != 0 ? 0xFFFF : 0;
  }
  for (int v = 0; v < 2; ++v) {
    w.base[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(base + 8 * v));
    w.bins_signed[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(bins_signed + 8 * v));
    w.missing[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(missing + 8 * v));
    w.bins[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(bins + 8 * v));
  }
  w.first = static_cast<std::size_t>(plan.features[0]);
  w.vectors = k > 8 ? 2 : 1;
  return w;
}

// Eight lanes of codes (as 16-bit numbers) to their entries; false when a code lies beyond its
// feature's bins (and is not an admitted missing code).
inline bool wide_entries(const WideGather& w, int v, __m128i code, __m128i& entries) {
  const __m128i miss = _mm_cmpeq_epi16(code, _mm_set1_epi16(-1));
  const __m128i at = _mm_or_si128(_mm_and_si128(miss, w.bins[v]), _mm_andnot_si128(miss, code));
  const __m128i below =
      _mm_cmplt_epi16(_mm_xor_si128(code, _mm_set1_epi16(-0x8000)), w.bins_signed[v]);
  const __m128i ok = _mm_or_si128(below, _mm_and_si128(miss, w.missing[v]));
  entries = _mm_add_epi16(w.base[v], _mm_add_epi16(at, at));
  return _mm_movemask_epi8(ok) == 0xFFFF;
}

// The row's entries through WideGather, its codes read from `row` (the row's first column, with
// sixteen of them readable from there); false when a code lies beyond its bins (nothing of use
// written then). Writes 8 or 16 entries E (of one byte when they all fit one): past the row's k
// into the next row's.
template <class Code, class E>
bool wide_row(const WideGather& w, const Code* row, E* out) {
  __m128i entries[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  bool ok = true;
  if constexpr (sizeof(Code) == 1) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i zero = _mm_setzero_si128();
    ok &= wide_entries(w, 0, _mm_unpacklo_epi8(bytes, zero), entries[0]);
    if (w.vectors == 2) ok &= wide_entries(w, 1, _mm_unpackhi_epi8(bytes, zero), entries[1]);
  } else {
    for (std::size_t v = 0; v < w.vectors; ++v) {
      const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8 * v));
      ok &= wide_entries(w, static_cast<int>(v), codes, entries[v]);
    }
  }
  if constexpr (sizeof(E) == 1) {
    // Every entry fits a byte: packing with unsigned saturation keeps them.
    const __m128i bytes = _mm_packus_epi16(entries[0], entries[1]);
    if (w.vectors == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
    }
  } else {
    for (std::size_t v = 0; v < w.vectors; ++v) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * v), entries[v]);
    }
  }
  return ok;
}
#endif

// A row-major copy of the matrix's codes: row r's at r * stride, `size` codes in all.
template <class Code>
struct RowMajorCodes {
  const Code* codes;
  std::size_t stride;
  std::size_t size;
};

// The entries and gradients of the node's rows from a row-major copy of the codes, the codes
// and gradients of rows a little ahead asked for while the current ones are read.
template <class Code, class E, class Run>
void gather_rows(const RowMajorCodes<Code>& matrix, const RowGradients& node,
                 const GatherPlan& plan, E* into, GradHess* pairs, const Run& run) {
  const Code* const codes = matrix.codes;
  const std::size_t stride = matrix.stride;
  const std::size_t size = matrix.size;
  const std::span<const uint32_t> rows = node.rows;
  const double* const grad = node.grad.data();
  const double* const hess = node.hess.data();
  const std::size_t n_grad = node.grad.size();
  const std::size_t n_hess = node.hess.size();
#if defined(__SSE2__)
  const WideGather wide = wide_gather(plan);
  // The codes a wide row reads from its first column on.
  const std::size_t wide_read = sizeof(Code) == 1 ? 16 : 8 * wide.vectors;
#endif
  run([&](std::size_t begin, std::size_t end) {
    const GatherPlan p = plan;
    const uint32_t* const r = rows.data();
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kAheadRows < end) {
        const uint32_t ahead = r[i + kAheadRows];
        __builtin_prefetch(codes + static_cast<std::size_t>(ahead) * stride);
        __builtin_prefetch(grad + ahead);
        __builtin_prefetch(hess + ahead);
      }
      const uint32_t row_index = r[i];
      if (row_index >= n_grad || row_index >= n_hess) {
        row_beyond_gradients(row_index, n_grad, n_hess);
      }
      pairs[i] = {grad[row_index], hess[row_index]};
      const Code* row = codes + static_cast<std::size_t>(row_index) * stride;
      E* out = into + i * p.k;
#if defined(__SSE2__)
      // Wide where its reads stay within the copy and its writes past the row land only in the
      // next row of this task's, which that row's own entries then overwrite.
      if (wide.vectors != 0 && i + 1 < end &&
          static_cast<std::size_t>(row_index) * stride + wide.first + wide_read <= size &&
          wide_row(wide, row + wide.first, out)) {
        continue;
      }
#endif
      for (std::size_t j = 0; j < p.k; ++j) out[j] = static_cast<E>(p.entry(j, row[p.features[j]]));
    }
  });
}

// The node's entries (E, one byte or two) and gradients, in one pass over its rows. Rows are the
// grower's, checked against the matrix before any node is searched. A row's codes are read from
// the matrix's row-major copy when it has one (the same codes, a row's in one or two cache
// lines), else from the columns, a cache line a feature.
// run(body) calls body(begin, end) over the node's rows in chunks of kGatherChunkRows, on the
// pool (gather_chunks, or gather_then_walk).
template <class E, class Run>
void gather_entries(const BinnedData& data, const RowGradients& node, const GatherPlan& plan,
                    E* into, GradHess* pairs, const Run& run) {
  if (has_row_major_bins8(data)) {
    const RowMajorCodes<uint8_t> matrix{data.row_major_bins8.data(),
                                        static_cast<std::size_t>(data.row_major_stride8),
                                        data.row_major_bins8.size()};
    gather_rows(matrix, node, plan, into, pairs, run);
  } else if (has_row_major_bins(data)) {
    const RowMajorCodes<uint16_t> matrix{data.row_major_bins.data(),
                                         static_cast<std::size_t>(data.n_features),
                                         data.row_major_bins.size()};
    gather_rows(matrix, node, plan, into, pairs, run);
  } else {
    const std::span<const uint32_t> rows = node.rows;
    const std::size_t k = plan.k;
    std::vector<const uint16_t*> columns(k);
    for (std::size_t j = 0; j < k; ++j) columns[j] = feature_codes(data, plan.features[j]).data();
    run([&](std::size_t begin, std::size_t end) {
      gather_grad_hess(node.grad, node.hess, rows.subspan(begin, end - begin), pairs + begin);
      for (std::size_t i = begin; i < end; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
          into[i * k + j] = static_cast<E>(plan.entry(j, columns[j][rows[i]]));
        }
      }
    });
  }
}

// The plain runner of gather_entries: the chunks on the pool.
struct GatherChunks {
  std::size_t n;
  template <class Body>
  void operator()(const Body& body) const {
    parallel_for_chunks(n, kGatherChunkRows, body);
  }
};

// The runner of gather_entries that walks the node's rows beside the gather (gather_then_walk):
// `walkers` walks, walk(w, begin, end) walking the rows [begin, end) for walk w, each walk
// going over the chunks in order, every chunk as soon as it is gathered. A walk takes a chunk
// no task has started gathering and gathers it itself, so none waits for a chunk that is not
// being gathered (nor do the walks on a pool of one thread).
template <class Walk>
struct GatherThenWalk {
  std::size_t n;
  std::size_t walkers;
  const Walk& walk;

  template <class Body>
  void operator()(const Body& body) const {
    const std::size_t chunks = (n + kGatherChunkRows - 1) / kGatherChunkRows;
    constexpr uint8_t kFree = 0;
    constexpr uint8_t kTaken = 1;
    constexpr uint8_t kGathered = 2;
    std::unique_ptr<std::atomic<uint8_t>[]> state(new std::atomic<uint8_t>[chunks]);
    for (std::size_t c = 0; c < chunks; ++c) state[c].store(kFree, std::memory_order_relaxed);
    auto take = [&](std::size_t c) {
      uint8_t free = kFree;
      if (!state[c].compare_exchange_strong(free, kTaken, std::memory_order_acq_rel)) return;
      body(c * kGatherChunkRows, std::min(n, (c + 1) * kGatherChunkRows));
      state[c].store(kGathered, std::memory_order_release);
    };
    std::atomic<std::size_t> next{0};
    const std::size_t gatherers = std::max<std::size_t>(current_thread_count(), 1);
    parallel_for(walkers + gatherers, 1, [&](std::size_t t) {
      if (t >= walkers) {
        for (std::size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) take(c);
        return;
      }
      for (std::size_t c = 0; c < chunks; ++c) {
        take(c);
        for (unsigned spins = 0; state[c].load(std::memory_order_acquire) != kGathered; ++spins) {
          if (spins < 4096) {
            cpu_relax();
          } else {
            std::this_thread::yield();
          }
        }
        walk(t, c * kGatherChunkRows, std::min(n, (c + 1) * kGatherChunkRows));
      }
    });
  }
};

// Rows per task of the carries' copies and comparisons.
constexpr std::size_t kCarryChunkRows = 4096;
// Rows ahead whose entries and gradients a carry's copy asks for: a copy does little a row, so
// it must ask further ahead than a walk for the misses of scattered rows to overlap.
constexpr std::size_t kCarryAheadRows = 64;
// Entries a carry's copy moves at once; the fewest and most entries of a row it moves so (in
// as many moves as it takes, the last one spilling over into the next row alone).
constexpr std::size_t kWholeCopyEntries = 8;
constexpr std::size_t kLeastWholeCopy = kWholeCopyEntries / 2;
constexpr std::size_t kMostWholeCopy = 4 * kWholeCopyEntries;

// What a carry's copy reads (the node's rows, gradients and entries E at the child's positions)
// and writes.
template <class E>
struct CarryCopy {
  const uint32_t* positions;
  const uint32_t* node_rows;
  const GradHess* node_pairs;
  const E* node_codes;
  std::size_t node_size;
  std::size_t k;
  uint32_t* rows;
  GradHess* pairs;
  E* codes;
};

// Copies the child's rows begin to end of a carry (one task's share), rows of kMoves x 8
// entries or a little fewer in that many moves of 8 entries (0: entry by entry).
template <std::size_t kMoves, class E>
void copy_carry_rows(const CarryCopy<E>& copy, std::size_t begin, std::size_t end) {
  // Held in locals: the writes below could otherwise alias the copy's fields for the compiler.
  const uint32_t* const positions = copy.positions;
  const uint32_t* const node_rows = copy.node_rows;
  const GradHess* const node_pairs = copy.node_pairs;
  const E* const node_codes = copy.node_codes;
  const std::size_t k = copy.k;
  const std::size_t node_entries = copy.node_size * k;
  uint32_t* const rows = copy.rows;
  GradHess* const pairs = copy.pairs;
  E* const codes = copy.codes;
  constexpr std::size_t moved = kMoves * kWholeCopyEntries;
  for (std::size_t i = begin; i < end; ++i) {
    // The rows of a right child come in the partition's order, scattered over the node's.
    if (i + kCarryAheadRows < end) {
      const uint32_t ahead = positions[i + kCarryAheadRows];
      __builtin_prefetch(node_codes + static_cast<std::size_t>(ahead) * k);
      __builtin_prefetch(node_pairs + ahead);
      __builtin_prefetch(node_rows + ahead);
    }
    const uint32_t at = positions[i];
    rows[i] = node_rows[at];
    pairs[i] = node_pairs[at];
    const E* const from = node_codes + static_cast<std::size_t>(at) * k;
    E* const into = codes + i * k;
    // A row's entries in moves of 8 where they read within the node's entries and write
    // past the row only into the next one of this task's rows (moved < 2 k), which that row's
    // own copy then overwrites; else entry by entry.
    if (kMoves > 0 && i + 1 < end && static_cast<std::size_t>(at) * k + moved <= node_entries) {
      for (std::size_t m = 0; m < kMoves; ++m) {
        std::memcpy(into + m * kWholeCopyEntries, from + m * kWholeCopyEntries,
                    kWholeCopyEntries * sizeof(E));
      }
    } else {
      for (std::size_t j = 0; j < k; ++j) into[j] = from[j];
    }
  }
}

// Whether the kept rows (as many as the node's) are the node's, in order. A large node's rows
// are compared on the pool.
bool same_rows(std::span<const uint32_t> rows, const uint32_t* kept) {
  const uint8_t same = parallel_reduce(
      rows.size(), kCarryChunkRows, uint8_t{1},
      [&](std::size_t begin, std::size_t end) -> uint8_t {
        return std::equal(rows.begin() + begin, rows.begin() + end, kept + begin) ? 1 : 0;
      },
      [](uint8_t a, uint8_t b) -> uint8_t { return a & b; });
  return same != 0;
}

}  // namespace

bool lookahead_code_sides(const LookaheadChildren& node, const SplitCandidate& c,
                          LookaheadChildScratch& s) {
  const std::vector<uint64_t>& features = node.codes->features;
  const auto at = std::find(features.begin(), features.end(), c.feature);
  s.own = kNoOwnFeature;
  if (!c.is_oblique && !c.is_cat_pair && at != features.end() &&
      code_sides(node, c, static_cast<std::size_t>(at - features.begin()), s.sides)) {
    s.own = static_cast<std::size_t>(at - features.begin());
  }
  return s.own != kNoOwnFeature;
}

namespace {

// Rows ahead whose entries pack_rows asks for (a prefetch past the node's entries is harmless).
constexpr std::size_t kPackAheadRows = 64;

// What pack_rows reads and writes: per row, the bits of the entries of the listed columns.
template <class Entry>
struct PackPlan {
  const Entry* codes;  // the node's entries, k a row
  std::size_t k;
  const uint32_t* columns;  // the columns read (the candidates' features, each once)
  const uint32_t* starts;   // per column, where its entries' bits start in `bits`
  const uint16_t* bits;
  uint16_t* out;
};

// The packed words of rows [begin, end): M columns (a constant, so that their reads are laid out
// one after another), or `m` of them when M is 0.
template <class Entry, std::size_t M>
void pack_rows(const PackPlan<Entry>& plan, std::size_t begin, std::size_t end, std::size_t m) {
  const Entry* const codes = plan.codes;
  const uint16_t* const bits = plan.bits;
  uint16_t* const out = plan.out;
  const std::size_t k = plan.k;
  if constexpr (M > 0) {
    std::size_t column[M];
    const uint16_t* table[M];
    for (std::size_t c = 0; c < M; ++c) {
      column[c] = plan.columns[c];
      table[c] = bits + plan.starts[c];
    }
    for (std::size_t i = begin; i < end; ++i) {
      // The rows' entries are read once each here, most of them from beyond the core's caches.
      __builtin_prefetch(codes + (i + kPackAheadRows) * k);
      const Entry* const row = codes + i * k;
      uint32_t word = 0;
      for (std::size_t c = 0; c < M; ++c) word |= table[c][row[column[c]]];
      out[i] = static_cast<uint16_t>(word);
    }
  } else {
    for (std::size_t i = begin; i < end; ++i) {
      __builtin_prefetch(codes + (i + kPackAheadRows) * k);
      const Entry* const row = codes + i * k;
      uint32_t word = 0;
      for (std::size_t c = 0; c < m; ++c) word |= bits[plan.starts[c] + row[plan.columns[c]]];
      out[i] = static_cast<uint16_t>(word);
    }
  }
}

template <class Entry>
using PackRows = void (*)(const PackPlan<Entry>&, std::size_t, std::size_t, std::size_t);

template <class Entry, std::size_t... M>
constexpr std::array<PackRows<Entry>, sizeof...(M)> pack_rows_table(std::index_sequence<M...>) {
  return {&pack_rows<Entry, M>...};
}

// pack_rows<Entry, M> at index M, for up to 16 columns (a word's candidates have 16 features at
// most).
template <class Entry>
constexpr auto kPackRows = pack_rows_table<Entry>(std::make_index_sequence<17>());

}  // namespace

void pack_lookahead_sides(const LookaheadChildren& node,
                          std::span<LookaheadChildScratch* const> candidates,
                          std::vector<uint16_t>& packed) {
  const LookaheadNodeCodes& codes = *node.codes;
  const std::size_t k = codes.features.size();
  const std::size_t n = node.rows.size();
  const std::size_t groups = (candidates.size() + 15) / 16;
  packed.resize(groups * n + kFlagBlockPadding);
  // Per entry, the bits of the candidates that send it left. Scaled entries name their feature
  // and code at once; plain ones are codes, read at their feature's slots.
  const std::size_t size = codes.scaled ? 2 * codes.slots : codes.slots;
  std::vector<uint16_t> table;
  std::vector<uint32_t> columns;
  std::vector<uint32_t> starts;
  for (std::size_t g = 0; g < groups; ++g) {
    table.assign(size, 0);
    columns.clear();
    starts.clear();
    const std::size_t count = std::min<std::size_t>(16, candidates.size() - 16 * g);
    for (std::size_t b = 0; b < count; ++b) {
      LookaheadChildScratch& s = *candidates[16 * g + b];
      const std::size_t j = s.own;
      const uint32_t bins = codes.bins[j];
      const std::size_t start = codes.scaled ? 0 : codes.offsets[j];
      for (uint32_t code = 0; code <= bins; ++code) {
        const std::size_t entry =
            codes.scaled ? 2 * (static_cast<std::size_t>(codes.offsets[j]) + code) : code;
        table[start + entry] |= static_cast<uint16_t>(static_cast<uint32_t>(s.sides[code]) << b);
      }
      if (std::find(columns.begin(), columns.end(), j) == columns.end()) {
        columns.push_back(static_cast<uint32_t>(j));
        starts.push_back(static_cast<uint32_t>(start));
      }
      s.packed = packed.data() + g * n;
      s.packed_bit = static_cast<uint32_t>(b);
      s.packed_own = j;
      s.packed_sides = s.sides;
    }
    const std::size_t m = columns.size();
    with_entries(codes, [&](const auto* entries) {
      using Entry = std::remove_cvref_t<decltype(*entries)>;
      const PackPlan<Entry> plan{
          entries, k, columns.data(), starts.data(), table.data(), packed.data() + g * n};
      const PackRows<Entry> pack =
          m < kPackRows<Entry>.size() ? kPackRows<Entry>[m] : &pack_rows<Entry, 0>;
      parallel_for_chunks(n, kGatherChunkRows,
                          [&](std::size_t begin, std::size_t end) { pack(plan, begin, end, m); });
    });
  }
}

bool split_lookahead_children(const LookaheadChildren& node, const SplitCandidate& c,
                              LookaheadChildScratch& s, bool with_right) {
  const std::size_t n = node.rows.size();
  lookahead_code_sides(node, c, s);
  bool split = false;
  if (s.own != kNoOwnFeature && s.packed != nullptr && s.packed_own == s.own &&
      s.packed_sides == s.sides) {
    split = split_flags(PackedFlags{s.packed, s.packed_bit}, n, s, with_right);
  } else if (s.own != kNoOwnFeature) {
    split = partition_by_codes(*node.codes, s.own, s, n, with_right);
  } else {
    s.flags.resize(n);
    const std::size_t n_left = count_left_rows(node.rows, c, *node.data, s.flags.data());
    split = n_left != 0 && n_left != n && split_flags(ByteFlags{s.flags.data()}, n, s, with_right);
  }
  if (!split) return false;
  // The children's sums as child_sums takes them: the candidate's own when finite, else the
  // left rows' in order; the right side is the node's less the left.
  double left_grad = c.left_grad_sum;
  double left_hess = c.left_hess_sum;
  if (!(std::isfinite(left_grad) && std::isfinite(left_hess))) {
    double g = 0.0;
    double h = 0.0;
    for (const uint32_t i : s.positions[0]) {
      g += node.pairs[i].grad;
      h += node.pairs[i].hess;
    }
    left_grad = g;
    left_hess = h;
  }
  s.grad_sum[0] = left_grad;
  s.hess_sum[0] = left_hess;
  s.grad_sum[1] = node.grad_sum - left_grad;
  s.hess_sum[1] = node.hess_sum - left_hess;
  const double m = node.min_child_weight;
  return !(s.hess_sum[0] < m || s.hess_sum[1] < m);
}

namespace {

// Whether the node's walks sum features in lanes (walk_lanes): the processor has the
// instructions, the node's entries are scaled and fit the lanes, and some feature is summed in
// its first bin alone.
bool walks_in_lanes(const LookaheadNodeCodes& codes) {
#if defined(__x86_64__)
  return codes.scaled && codes.features.size() <= kLaneEntries && cpu_features().avx512f &&
         std::find(codes.first_bin_only.begin(), codes.first_bin_only.end(), uint8_t{1}) !=
             codes.first_bin_only.end();
#else
  (void)codes;
  return false;
#endif
}

// A node's own walk in groups of features. The candidates wait for it: its features are spread
// over the pool's threads, fewer to a task than the children's walks take. The features summed in
// lanes go to one group, whose row costs about the same for one of them as for eight (a group
// each would only read every row again); the others, summed in memory, share the remaining
// threads.
struct NodeWalkGroups {
  std::vector<uint32_t> features;  // the lane features first
  std::size_t in_lanes = 0;
  std::size_t per_group = 1;
  std::size_t count = 0;

  std::span<const uint32_t> group(std::size_t t) const {
    const std::span<const uint32_t> all(features);
    if (in_lanes > 0 && t == 0) return all.first(in_lanes);
    const std::size_t first = in_lanes + (t - (in_lanes > 0 ? 1 : 0)) * per_group;
    return all.subspan(first, std::min(per_group, features.size() - first));
  }
};

NodeWalkGroups node_walk_groups(const LookaheadNodeCodes& codes, std::vector<uint32_t> features) {
  NodeWalkGroups out;
  const bool lanes = walks_in_lanes(codes);
  auto in_lane = [&](uint32_t j) { return lanes && codes.first_bin_only[j] != 0; };
  std::stable_partition(features.begin(), features.end(), in_lane);
  out.in_lanes = static_cast<std::size_t>(std::count_if(features.begin(), features.end(), in_lane));
  const std::size_t m = features.size() - out.in_lanes;
  const std::size_t threads = std::max<std::size_t>(current_thread_count(), 1);
  const std::size_t others = std::max<std::size_t>(threads - (out.in_lanes > 0 ? 1 : 0), 1);
  out.per_group = std::clamp<std::size_t>((m + others - 1) / others, 1, kWalkFeatures);
  out.count = (out.in_lanes > 0 ? 1 : 0) + (m + out.per_group - 1) / out.per_group;
  out.features = std::move(features);
  return out;
}

}  // namespace

namespace {

// Gathers the node's entries (E) and gradients as gather_entries does, and, with `beside`, sums
// the node's codes of every gathered feature as sum_lookahead_node does, the walks following
// the gather chunk by chunk (GatherThenWalk) instead of waiting for all of it. Each walk keeps
// its sums in its thread's own buffer (walk_features), going on from chunk to chunk.
template <class E>
void gather_summing(const BinnedData& data, const RowGradients& node, const GatherPlan& plan,
                    FillLaterVector<GradHess>& pairs, LookaheadNodeCodes& out, E* into,
                    const LookaheadNodeSums* beside) {
  const std::size_t n = node.rows.size();
  const std::size_t k = out.features.size();
  if (beside == nullptr || k == 0 || n < 2 * kGatherChunkRows) {
    gather_entries(data, node, plan, into, pairs.data(), GatherChunks{n});
    return;
  }
  std::vector<uint32_t> all(k);
  std::iota(all.begin(), all.end(), uint32_t{0});
  const NodeWalkGroups groups = node_walk_groups(out, std::move(all));
  FillLaterVector<uint32_t>& positions = *beside->positions;
  positions.resize(n);
  std::iota(positions.begin(), positions.end(), uint32_t{0});
  std::vector<double>& sums = *beside->sums;
  sums.resize(2 * out.slots);
  LookaheadChildren view;
  view.data = &data;
  view.rows = node.rows;
  view.pairs = std::span<const GradHess>(pairs.data(), n);
  view.codes = &out;
  const bool own_buffers = 2 * out.slots <= kMostOwnWalkSums;
  auto walk = [&](std::size_t t, std::size_t begin, std::size_t end) {
    const std::span<const uint32_t> group = groups.group(t);
    thread_local std::vector<double> own;
    double* into_sums = sums.data();
    if (own_buffers) {
      if (own.size() < 2 * out.slots) own.resize(2 * out.slots);
      into_sums = own.data();
    }
    if (begin == 0) zero_features(out, group, into_sums);
    walk_features_on(view, std::span<const uint32_t>(positions.data() + begin, end - begin), group,
                     into_sums);
    if (own_buffers && end == n) {
      for (const uint32_t j : group) {
        const auto [first, last] = feature_slots(out, j);
        std::copy(own.data() + 2 * first, own.data() + 2 * last, sums.data() + 2 * first);
      }
    }
  };
  gather_entries(data, node, plan, into, pairs.data(),
                 GatherThenWalk<decltype(walk)>{n, groups.count, walk});
  out.summed = true;
}

}  // namespace

bool gather_lookahead_codes(const BinnedData& data, const RowGradients& node,
                            std::span<const uint64_t> features, LookaheadCarries& carries,
                            FillLaterVector<GradHess>& pairs, LookaheadNodeCodes& out,
                            const LookaheadNodeSums* beside) {
  const std::span<const uint32_t> rows = node.rows;
  out.summed = false;
  out.features.clear();
  out.bins.clear();
  out.offsets.clear();
  out.slots = 0;
  for (const uint64_t f : features) {
    const uint64_t bins = feature_bin_count(data, f);
    if (bins < 2) continue;  // a scan of one bin splits nothing and reads no row
    if (bins >= kMissingBin) return false;
    out.features.push_back(f);
    out.bins.push_back(static_cast<uint32_t>(bins));
    out.offsets.push_back(static_cast<uint32_t>(out.slots));
    out.slots += bins + 1;
  }
  const std::size_t k = out.features.size();
  const std::size_t n = rows.size();
  if (k > 0 && n > kMostLookaheadCodes / k) return false;
  // Every candidate keeps the sums of its two children (and their scan layout): k x slots each
  // of 64 bytes in all.
  if (k > 0 && out.slots > kMostLookaheadSlots / k) return false;
  // The last slot's gradient sum sits at index 2 * (slots - 1).
  out.scaled = out.slots <= 0x8000;
#if defined(__SSE2__)
  // The last slot's missing entry, 2 * (slots - 1), the largest.
  out.one_byte = out.scaled && out.slots <= 0x80;
#else
  out.one_byte = false;
#endif
  mark_first_bin_only(data, out);
  out.from_carry = false;
  std::unique_ptr<LookaheadCarry> carry = carries.take(rows, out.features);
  if (carry != nullptr) {
    // The carry's codes and gradients become the node's, and the node's last buffers the spare
    // entry's, for a later carry.
    out.codes.swap(carry->codes);
    out.bytes.swap(carry->bytes);
    pairs.swap(carry->pairs);
    out.carry.sums.swap(carry->sums);
    out.carry.summed.swap(carry->summed);
    carries.spare(std::move(carry));
    out.from_carry = true;
    return true;
  }
  const std::vector<uint32_t>& bins = out.bins;
  std::vector<uint8_t> missing(k);
  std::vector<uint32_t> base(k, 0);
  for (std::size_t j = 0; j < k; ++j) {
    missing[j] = has_missing(data, out.features[j]) ? 1 : 0;
    if (out.scaled) base[j] = 2 * out.offsets[j];
  }
  const GatherPlan plan{out.features.data(), bins.data(),          missing.data(),
                        base.data(),         out.scaled ? 2u : 1u, k};
  pairs.resize(n);
  if (out.one_byte) {
    out.bytes.resize(n * k + kEntryPadding);
    gather_summing(data, node, plan, pairs, out, out.bytes.data(), beside);
  } else {
    out.codes.resize(n * k + kEntryPadding);
    gather_summing(data, node, plan, pairs, out, out.codes.data(), beside);
  }
  return true;
}

namespace {

// Whether the right child's scan of the candidate's own feature finds no split whatever its
// sums: every bin but the feature's last is empty in it (a numeric scan then admits no
// threshold; it tries none above the last bin but one), or, for a categorical feature, every
// bin but one (a categorical scan needs two bins of hessian). Its missing rows do not matter:
// the thresholds are only tried at bins of hessian.
bool right_own_scan_finds_nothing(const LookaheadChildren& node, const LookaheadChildScratch& s) {
  const LookaheadNodeCodes& codes = *node.codes;
  const uint32_t bins = codes.bins[s.own];
  uint32_t right = 0;
  uint32_t last_right = 0;
  for (uint32_t b = 0; b < bins; ++b) {
    if (s.sides[b] == 0) {
      ++right;
      last_right = b;
    }
  }
  if (right == 0) return true;
  if (right > 1) return false;
  return is_categorical(*node.data, codes.features[s.own]) || last_right + 1 == bins;
}

// The features a child's walk adds its rows to, as places among the node's: all but the
// candidate's own when that one is known without the walk. Its left child's sums of that
// feature are the node's of the codes it sends left (the same rows in the same order: the
// left rows keep the node's order), and nothing of the codes it sends right.
void walked_features(const LookaheadChildren& node, const LookaheadChildScratch& s, int c,
                     std::vector<uint32_t>& out) {
  const std::size_t k = node.codes->features.size();
  out.clear();
  for (std::size_t j = 0; j < k; ++j) {
    if (j == s.own) {
      // The node's sums of a feature its carry left unsummed are not there to take.
      const bool known =
          c == 0 ? !node.node_sums.empty() && !lookahead_node_splits_nothing(*node.codes, j)
                 : right_own_scan_finds_nothing(node, s);
      if (known) continue;
    }
    out.push_back(static_cast<uint32_t>(j));
  }
}

// The candidate's own feature in child c when its walk leaves it out: the left child's sums
// taken from the node's and scanned; the right child's gain that of no split.
void own_feature_without_walk(const LookaheadChildren& node, LookaheadChildScratch& s, int c,
                              const SplitSettings& settings) {
  const LookaheadNodeCodes& codes = *node.codes;
  const std::size_t j = s.own;
  if (c == 1) {
    s.gains[1][j] = no_split_candidate(codes.features[j]).gain;
    return;
  }
  const auto [begin, end] = feature_slots(codes, j);
  double* const sums = s.sums[0].data();
  for (std::size_t slot = begin; slot < end; ++slot) {
    const bool left = s.sides[slot - begin] != 0;
    sums[2 * slot] = left ? node.node_sums[2 * slot] : 0.0;
    sums[2 * slot + 1] = left ? node.node_sums[2 * slot + 1] : 0.0;
  }
  s.gains[0][j] = scan_sums_feature(node, j, sums, s.scan_sums[0].data(), s.grad_sum[0],
                                    s.hess_sum[0], settings)
                      .gain;
}

// One walk of the children's: a child of a candidate and a group of its walked features.
struct WalkTask {
  LookaheadChildScratch* s = nullptr;
  int child = 0;
  uint32_t first = 0;  // the group's first and count among the child's walked features
  uint32_t count = 0;
  uint64_t cost = 0;  // rows x (features + 1): a row costs about a feature's addition more
};

}  // namespace

void scan_lookahead_children(const LookaheadChildren& node,
                             std::span<LookaheadChildScratch* const> candidates,
                             const SplitSettings (&settings)[2], uint8_t which) {
  const LookaheadNodeCodes& codes = *node.codes;
  const std::size_t k = codes.features.size();
  std::vector<std::pair<uint32_t, int>> children;  // (candidate, child)
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    LookaheadChildScratch* s = candidates[i];
    for (int c = 0; c < 2; ++c) {
      if ((which & (1u << c)) == 0) continue;
      // A child of fewer than 2 rows is not scanned (a row scan of it finds no split).
      if (s->positions[c].size() < 2) s->positions[c] = {};
      s->sums[c].resize(2 * codes.slots);
      s->scan_sums[c].resize(2 * codes.slots);
      s->gains[c].assign(k, -std::numeric_limits<double>::infinity());
      if (s->positions[c].empty()) continue;
      walked_features(node, *s, c, s->walked[c]);
      children.emplace_back(static_cast<uint32_t>(i), c);
    }
  }
  const bool parallel = node.rows.size() >= kParallelWalkRows;
  // A task walks a child for as many features as one walk takes. Cutting a child's walk into
  // smaller groups of features would walk its rows once more per group, for little less work a
  // row (and none at all where the row's features are summed in lanes); the pool's threads
  // find other work in the nodes that grow beside this one.
  const std::size_t per_task = kWalkFeatures;
  std::vector<WalkTask> tasks;
  for (const auto& [i, c] : children) {
    LookaheadChildScratch* const s = candidates[i];
    const std::size_t walked = s->walked[c].size();
    const uint64_t rows = s->positions[c].size();
    // One task at least: it also settles the own feature when the walk leaves it out.
    for (std::size_t first = 0; first == 0 || first < walked; first += per_task) {
      const std::size_t count = std::min(per_task, walked - first);
      tasks.push_back(
          {s, c, static_cast<uint32_t>(first), static_cast<uint32_t>(count), rows * (count + 1)});
    }
  }
  // The longest walks first, so that no long one starts last while the other threads idle. Each
  // task writes only its own sums and gains, so the order moves no result.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const WalkTask& a, const WalkTask& b) { return a.cost > b.cost; });
  auto task = [&](std::size_t t) {
    const WalkTask& w = tasks[t];
    LookaheadChildScratch& s = *w.s;
    const int c = w.child;
    const std::span<const uint32_t> features =
        std::span<const uint32_t>(s.walked[c]).subspan(w.first, w.count);
    double* const sums = s.sums[c].data();
    walk_features(node, s.positions[c], features, sums);
    for (const uint32_t j : features) {
      s.gains[c][j] = scan_sums_feature(node, j, sums, s.scan_sums[c].data(), s.grad_sum[c],
                                        s.hess_sum[c], settings[c])
                          .gain;
    }
    if (w.first == 0 && s.own != kNoOwnFeature && s.walked[c].size() < k) {
      own_feature_without_walk(node, s, c, settings[c]);
    }
  };
  const std::size_t n_tasks = tasks.size();
  parallel_for(n_tasks, parallel ? 1 : n_tasks, task);
}

double lookahead_child_outlook(const LookaheadChildScratch& s, int c) {
  if (s.positions[c].empty()) return 0.0;
  double best = -std::numeric_limits<double>::infinity();
  for (const double gain : s.gains[c]) {
    if (strictly_better(gain, best)) best = gain;
  }
  return std::isfinite(best) ? std::max(best, 0.0) : 0.0;
}

double lookahead_children_outlook(const LookaheadChildScratch& s) {
  return std::max(lookahead_child_outlook(s, 0), lookahead_child_outlook(s, 1));
}

bool lookahead_children_boundable(const LookaheadChildren& node, const SplitSettings& settings) {
  const BinnedData& data = *node.data;
  if (node.node_sums.empty() || settings.gain_penalty > 0.0 || settings.random_strength > 0.0 ||
      data.split_contrast_penalty > 0.0 || data.split_pessimism > 0.0 ||
      !(settings.missing_scale >= 0.0) || settings.interval_splits) {
    return false;
  }
  for (const uint64_t f : node.codes->features) {
    if (is_categorical(data, f)) return false;
  }
  return true;
}

LookaheadMagnitudes lookahead_magnitudes(const LookaheadChildren& node) {
  // Four sums of every fourth row each, so that their chains of additions overlap: the bound
  // below holds for any order of adding, and the order is fixed, so every thread count takes
  // the same magnitudes.
  double grad_parts[4] = {0.0, 0.0, 0.0, 0.0};
  double hess_parts[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t n = node.pairs.size();
  const GradHess* const pairs = node.pairs.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      grad_parts[j] += std::fabs(pairs[i + j].grad);
      hess_parts[j] += std::fabs(pairs[i + j].hess);
    }
  }
  for (; i < n; ++i) {
    grad_parts[0] += std::fabs(pairs[i].grad);
    hess_parts[0] += std::fabs(pairs[i].hess);
  }
  const double grad = (grad_parts[0] + grad_parts[1]) + (grad_parts[2] + grad_parts[3]);
  const double hess = (hess_parts[0] + hess_parts[1]) + (hess_parts[2] + hess_parts[3]);
  // A sum of m terms of one sign falls short of the exact one by at most gamma_m of it
  // (gamma_m = m u / (1 - m u), u = 2^-53), whatever the order; raised by 4 gamma_m, the sums
  // reach the exact ones, their own product's rounding included.
  const double m = static_cast<double>(n) + 16.0;
  const double u = std::ldexp(1.0, -53);
  const double raise = 1.0 + 4.0 * (m * u / (1.0 - m * u));
  return {grad * raise, hess * raise};
}

LookaheadSumSlack lookahead_sum_slack(const LookaheadChildren& node,
                                      const LookaheadMagnitudes& magnitudes) {
  // A sum of m terms taken one after another strays from the exact sum by at most
  // gamma_m = m u / (1 - m u) times the sum of their magnitudes (u = 2^-53), whatever their
  // order; the node's less its sibling's and the scan's running sums over the bins add a few
  // such errors more. 16 of them, over every row and bin, and the sums of magnitudes raised for
  // their own rounding, bound all of it.
  uint32_t most_bins = 0;
  for (const uint32_t bins : node.codes->bins) most_bins = std::max(most_bins, bins);
  const double m = static_cast<double>(node.rows.size()) + static_cast<double>(most_bins) + 16.0;
  const double u = std::ldexp(1.0, -53);
  const double gamma = m * u / (1.0 - m * u);
  const double scale = 16.0 * gamma * (1.0 + 4.0 * gamma);
  return {scale * magnitudes.grad, scale * magnitudes.hess};
}

LookaheadSumSlack lookahead_sum_slack(const LookaheadChildren& node) {
  return lookahead_sum_slack(node, lookahead_magnitudes(node));
}

namespace {

// The largest gain a threshold with these sums (each within the slack of those of the right
// child's own walk) could score, or 0 when no such sums reach the least child weight on both
// sides; infinity when the sums are not finite or a side's ridge could vanish.
double threshold_bound(double g_left, double h_left, double g_right, double h_right, double parent,
                       const SplitSettings& settings, const LookaheadSumSlack& slack) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (!(std::isfinite(g_left) && std::isfinite(h_left) && std::isfinite(g_right) &&
        std::isfinite(h_right))) {
    return kInf;
  }
  const double mcw = settings.min_child_weight;
  if (!(h_left + slack.hess >= mcw) || !(h_right + slack.hess >= mcw)) return 0.0;
  const double d_left = settings.lambda + h_left - slack.hess;
  const double d_right = settings.lambda + h_right - slack.hess;
  if (!(d_left > 0.0) || !(d_right > 0.0)) return kInf;
  // |S(g)| <= |g|: the soft threshold only lowers the sides' scores.
  const double a = std::fabs(g_left) + slack.grad;
  const double b = std::fabs(g_right) + slack.grad;
  const double sides = a * a / d_left + b * b / d_right;
  const double gain = 0.5 * (sides - parent) - settings.gamma;
  // The gain's own arithmetic rounds each of its few terms by a few units of the last place.
  const double margin = 1e-12 * (sides + std::fabs(parent) + std::fabs(settings.gamma));
  const double bound = gain + margin;
  return std::isfinite(bound) ? bound : kInf;
}

}  // namespace

double lookahead_child_bound(const LookaheadChildren& node, const LookaheadChildScratch& s, int c,
                             const SplitSettings& settings, const LookaheadSumSlack& slack) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const int sibling = 1 - c;
  const std::size_t rows = c == 0 ? s.positions[0].size() : s.right_rows;
  if (rows < 2) return 0.0;                          // not scanned: no outlook
  if (s.positions[sibling].size() < 2) return kInf;  // the sibling's sums were not walked
  const LookaheadNodeCodes& codes = *node.codes;
  const std::size_t k = codes.features.size();
  const double* const node_sums = node.node_sums.data();
  const double* const sibling_sums = s.sums[sibling].data();
  const double g_total = s.grad_sum[c];
  const double h_total = s.hess_sum[c];
  const double sg = soft_threshold(g_total, settings.l1);
  const double parent = sg * sg / (settings.lambda + h_total);
  double best = 0.0;
  auto consider = [&](double gl, double hl, double gr, double hr) {
    const double b = threshold_bound(gl, hl, gr, hr, parent, settings, slack);
    if (!(b <= best)) best = b;  // a NaN or infinite bound ends as infinity
  };
  for (std::size_t j = 0; j < k && best != kInf; ++j) {
    if (c == 1 && j == s.own && right_own_scan_finds_nothing(node, s)) continue;
    // A feature the node's scan cannot split, the child's cannot either; its node sums are not
    // summed (kSplitsNothing).
    if (lookahead_node_splits_nothing(codes, j)) continue;
    const std::size_t first = codes.offsets[j];
    const uint32_t bins = codes.bins[j];
    // The left child's sums of the candidate's own feature are the node's of the codes it sends
    // left, and nothing of the others (the right child's walk may leave that feature out).
    const bool own_left = c == 0 && j == s.own;
    auto child = [&](std::size_t slot, int part) {
      const double node_sum = node_sums[2 * (first + slot) + part];
      if (own_left) return s.sides[slot] != 0 ? node_sum : 0.0;
      return node_sum - sibling_sums[2 * (first + slot) + part];
    };
    const double g_miss = child(bins, 0);
    const double h_miss = child(bins, 1);
    const bool no_missing = g_miss == 0.0 && h_miss == 0.0;
    double g = 0.0;
    double h = 0.0;
    // The thresholds a numeric scan tries: after every bin but the last, missing rows left, then
    // right.
    for (uint32_t t = 0; t + 1 < bins; ++t) {
      const double dg = child(t, 0);
      const double dh = child(t, 1);
      // A bin that leaves both running sums as they were (for the right child, a bin nothing of
      // which went right: the node's sums and the left child's add the same rows in the same
      // order) bounds as the one before.
      if (t > 0 && dg == 0.0 && dh == 0.0) continue;
      g += dg;
      h += dh;
      consider(g_miss + g, h_miss + h, (g_total - g_miss) - g, (h_total - h_miss) - h);
      // Without missing sums both sides of missing rows give the same sums (x + 0 and x - 0 are
      // x), and so the same bound.
      if (!no_missing) consider(g, h, g_total - g, h_total - h);
    }
  }
  return std::isnan(best) ? kInf : best;
}

void sum_lookahead_node(const LookaheadChildren& node, FillLaterVector<uint32_t>& positions,
                        std::vector<double>& sums) {
  const LookaheadNodeCodes& codes = *node.codes;
  if (codes.summed) return;  // beside the gather, into these sums
  const std::size_t k = codes.features.size();
  const std::size_t n = node.rows.size();
  std::vector<uint32_t> features;
  if (codes.from_carry) {
    sums = codes.carry.sums;
    for (std::size_t j = 0; j < k; ++j) {
      if (codes.carry.summed[j] == kNotSummed) features.push_back(static_cast<uint32_t>(j));
    }
  } else {
    sums.resize(2 * codes.slots);
    features.resize(k);
    std::iota(features.begin(), features.end(), uint32_t{0});
  }
  if (features.empty()) return;
  positions.resize(n);
  std::iota(positions.begin(), positions.end(), uint32_t{0});
  const NodeWalkGroups groups = node_walk_groups(codes, std::move(features));
  const std::span<const uint32_t> rows(positions.data(), n);
  auto task = [&](std::size_t t) { walk_features(node, rows, groups.group(t), sums.data()); };
  parallel_for(groups.count, n >= kParallelWalkRows ? 1 : groups.count, task);
}

bool lookahead_node_splits_nothing(const LookaheadNodeCodes& codes, std::size_t j) {
  return codes.from_carry && codes.carry.summed[j] == kSplitsNothing;
}

std::unique_ptr<LookaheadCarry> LookaheadCarries::take(std::span<const uint32_t> rows,
                                                       const std::vector<uint64_t>& features) {
  // The carry of the node's length, features and first and last rows leaves the list while its
  // rows are compared. The nodes of one tree whose carries are live hold disjoint rows (a child's
  // are fewer than its parent's), so no other node's carry matches those and none goes missing
  // while another node compares; a carry whose rows differ after all goes back in its place.
  auto fits_ends = [&](const std::unique_ptr<LookaheadCarry>& carry) {
    const std::size_t n = rows.size();
    return carry->rows.size() == n && carry->features == features &&
           (n == 0 || (carry->rows[0] == rows[0] && carry->rows[n - 1] == rows[n - 1]));
  };
  std::unique_ptr<LookaheadCarry> carry;
  {
    const std::lock_guard<SpinMutex> lock(mutex_);
    const auto at = std::find_if(live_.begin(), live_.end(), fits_ends);
    if (at == live_.end()) return nullptr;
    carry = std::move(*at);
    live_.erase(at);
  }
  if (same_rows(rows, carry->rows.data())) return carry;
  const std::lock_guard<SpinMutex> lock(mutex_);
  const auto at =
      std::upper_bound(live_.begin(), live_.end(), carry->kept_at,
                       [](uint64_t kept_at, const auto& live) { return kept_at < live->kept_at; });
  live_.insert(at, std::move(carry));
  return nullptr;
}

std::unique_ptr<LookaheadCarry> LookaheadCarries::entry() {
  {
    const std::lock_guard<SpinMutex> lock(mutex_);
    if (!spares_.empty()) {
      std::unique_ptr<LookaheadCarry> spare = std::move(spares_.back());
      spares_.pop_back();
      return spare;
    }
  }
  return std::make_unique<LookaheadCarry>();
}

void LookaheadCarries::keep(std::unique_ptr<LookaheadCarry> carry) {
  const std::lock_guard<SpinMutex> lock(mutex_);
  carry->kept_at = next_kept_++;
  live_.push_back(std::move(carry));
  trim();
}

void LookaheadCarries::spare(std::unique_ptr<LookaheadCarry> carry) {
  const std::lock_guard<SpinMutex> lock(mutex_);
  spares_.push_back(std::move(carry));
  trim();
}

void LookaheadCarries::retire() {
  const std::lock_guard<SpinMutex> lock(mutex_);
  for (std::unique_ptr<LookaheadCarry>& carry : live_) spares_.push_back(std::move(carry));
  live_.clear();
  trim();
}

void LookaheadCarries::set_most(std::size_t most) {
  const std::lock_guard<SpinMutex> lock(mutex_);
  most_ = most;
  trim();
}

std::size_t LookaheadCarries::live() const {
  const std::lock_guard<SpinMutex> lock(mutex_);
  return live_.size();
}

void LookaheadCarries::trim() {
  if (live_.size() > most_) {
    const auto old = static_cast<std::ptrdiff_t>(live_.size() - most_);
    for (auto it = live_.begin(); it != live_.begin() + old; ++it)
      spares_.push_back(std::move(*it));
    live_.erase(live_.begin(), live_.begin() + old);
  }
  const std::size_t room = most_ - live_.size();
  if (spares_.size() > room) spares_.resize(room);
}

namespace {

// The carry's rows, gradients and entries (E, one byte or two) at the child's positions, copied
// from the node's on the pool.
template <class E>
void copy_carry(const LookaheadChildren& node, std::span<const uint32_t> positions,
                const E* node_codes, E* codes, LookaheadCarry& carry) {
  const std::size_t k = node.codes->features.size();
  const CarryCopy<E> copy{positions.data(),  node.rows.data(),   node.pairs.data(),
                          node_codes,        node.rows.size(),   k,
                          carry.rows.data(), carry.pairs.data(), codes};
  // Rows of 4 to 32 entries in moves of 8 entries (the last spilling only into the next row).
  const std::size_t moves = k >= kLeastWholeCopy && k <= kMostWholeCopy
                                ? (k + kWholeCopyEntries - 1) / kWholeCopyEntries
                                : 0;
  parallel_for_chunks(positions.size(), kCarryChunkRows, [&](std::size_t begin, std::size_t end) {
    switch (moves) {
      case 1:
        return copy_carry_rows<1>(copy, begin, end);
      case 2:
        return copy_carry_rows<2>(copy, begin, end);
      case 3:
        return copy_carry_rows<3>(copy, begin, end);
      case 4:
        return copy_carry_rows<4>(copy, begin, end);
      default:
        return copy_carry_rows<0>(copy, begin, end);
    }
  });
}

}  // namespace

void keep_lookahead_children(const LookaheadChildren& node, const LookaheadChildScratch& s,
                             std::size_t least_rows, LookaheadCarries& carries) {
  const std::size_t k = node.codes->features.size();
  for (int c = 0; c < 2; ++c) {
    const std::span<const uint32_t> positions = s.positions[c];
    if (positions.empty() || positions.size() < least_rows) continue;
    std::unique_ptr<LookaheadCarry> entry = carries.entry();
    LookaheadCarry& carry = *entry;
    carry.features = node.codes->features;
    carry.rows.resize(positions.size());
    carry.pairs.resize(positions.size());
    // The node's entries, of one byte or two, the carry's alike.
    if (node.codes->one_byte) {
      carry.bytes.resize(positions.size() * k + kEntryPadding);
      copy_carry(node, positions, node.codes->bytes.data(), carry.bytes.data(), carry);
    } else {
      carry.codes.resize(positions.size() * k + kEntryPadding);
      copy_carry(node, positions, node.codes->codes.data(), carry.codes.data(), carry);
    }
    carry.sums.assign(s.sums[c].begin(), s.sums[c].end());
    carry.summed.assign(k, kNotSummed);
    for (const uint32_t j : s.walked[c]) carry.summed[j] = kSummed;
    // The left child's sums of its own feature are the node's (own_feature_without_walk). The
    // right child's, when its walk left it out, are not summed: its scan finds no split
    // whatever they hold (right_own_scan_finds_nothing).
    if (s.own != kNoOwnFeature && carry.summed[s.own] == kNotSummed) {
      if (c == 0 && !node.node_sums.empty()) carry.summed[s.own] = kSummed;
      if (c == 1) carry.summed[s.own] = kSplitsNothing;
    }
    carries.keep(std::move(entry));
  }
}

SplitCandidate scan_lookahead_node_feature(const LookaheadChildren& node, std::size_t j,
                                           std::span<const double> sums,
                                           std::span<double> scan_sums,
                                           const SplitSettings& settings) {
  return scan_sums_feature(node, j, sums.data(), scan_sums.data(), node.grad_sum, node.hess_sum,
                           settings);
}

}  // namespace orvane
