// The row-major path of the histogram build: one pass over the node rows adds each row to every
// slot, reading the row's codes from the row-major copy of the matrix.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/cpu_features.h"
#include "platform/numeric.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram.h"
#include "split/histogram/histogram_paths.h"

namespace orvane {
namespace histogram_detail {

namespace {

// The row-major pass accumulates into private lists that keep a bin's gradient and hessian side
// by side: one load of the row's pair feeds both sums, and every slot of the row touches one
// cache line instead of two. Entry 2k holds the gradient sum of histogram entry k (counted from
// the list's first slot), entry 2k + 1 its hessian sum.
//
// Adds the listed rows [begin, end) to the slots [s0, s1), row by row: every bin adds its rows
// in list order.
// With kSplit the sums go to two plain lists instead (pairs_out the gradients, hess_out the
// hessians): for small nodes, whose few rows do not repay packing and unpacking the pairs.
// With kMissing every slot has one pair more, after its bins, that sums the rows whose code is
// missing (the slots' pairs then start at off[s] + s - off[s0] - s0).
//
// One pass: the node rows [begin, end) of `rows` added to the slots [s0, s1) of the layout.
struct RowMajorPass {
  const BinnedData& data;
  const HistogramLayout& layout;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const uint32_t> rows;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t s0 = 0;
  std::size_t s1 = 0;
  double* pairs_out = nullptr;
  double* hess_out = nullptr;  // kSplit only
};

// Node rows below the root are scattered: the passes ask for the codes and gradients of a row a
// little ahead (`row`) so that its cache misses overlap the work on the current one.
template <class Code>
[[gnu::always_inline]] inline void prefetch_row(const Code* rm, std::size_t nf, const double* g,
                                                const double* h, uint32_t row) {
  __builtin_prefetch(rm + static_cast<std::size_t>(row) * nf);
  __builtin_prefetch(g + row);
  __builtin_prefetch(h + row);
}

// The largest of rows [begin, end) of the list, and whether those rows are one run of
// consecutive rows (the root's, whose list is every row in order): a run's rows are read
// straight, without the list or the prefetches, which only help scattered rows.
struct RowsScan {
  uint32_t top = 0;
  bool run = false;
};

[[gnu::always_inline]] inline RowsScan scan_rows_body(const uint32_t* rows, std::size_t n) {
  RowsScan scan;
  if (n == 0) return scan;
  const uint32_t first = rows[0];
  uint32_t top = 0;
  uint32_t differ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    top = std::max(top, rows[i]);
    differ |= rows[i] ^ (first + static_cast<uint32_t>(i));
  }
  scan.top = top;
  // No wrap-around: the run's last row is its largest.
  scan.run = differ == 0 && top == first + static_cast<uint32_t>(n - 1);
  return scan;
}

#if defined(__x86_64__)
// Eight rows at a time: the compiler leaves the loop above scalar, and the base instruction set
// has no unsigned maximum in vector lanes.
__attribute__((target("avx2"))) RowsScan scan_rows_avx2(const uint32_t* rows, std::size_t n) {
  if (n < 16) return scan_rows_body(rows, n);
  const uint32_t first = rows[0];
  __m256i top = _mm256_setzero_si256();
  __m256i differ = _mm256_setzero_si256();
  __m256i expected = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first)),
                                      _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i step = _mm256_set1_epi32(8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i));
    top = _mm256_max_epu32(top, v);
    differ = _mm256_or_si256(differ, _mm256_xor_si256(v, expected));
    expected = _mm256_add_epi32(expected, step);
  }
  alignas(32) uint32_t tops[8];
  alignas(32) uint32_t differs[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(tops), top);
  _mm256_store_si256(reinterpret_cast<__m256i*>(differs), differ);
  uint32_t largest = 0;
  uint32_t any = 0;
  for (int k = 0; k < 8; ++k) {
    largest = std::max(largest, tops[k]);
    any |= differs[k];
  }
  for (; i < n; ++i) {
    largest = std::max(largest, rows[i]);
    any |= rows[i] ^ (first + static_cast<uint32_t>(i));
  }
  RowsScan scan;
  scan.top = largest;
  scan.run = any == 0 && largest == first + static_cast<uint32_t>(n - 1);
  return scan;
}
#endif

RowsScan scan_rows(std::span<const uint32_t> rows, std::size_t begin, std::size_t end) {
  if (end <= begin) return RowsScan{};
#if defined(__x86_64__)
  const bool avx2 = cpu_features().avx2;
  if (avx2) return scan_rows_avx2(rows.data() + begin, end - begin);
#endif
  return scan_rows_body(rows.data() + begin, end - begin);
}

// rm is the row-major copy of the codes, nf codes a row.
template <class Code, bool kSplit, bool kCheckCodes, bool kMissing = false, bool kRun = false>
void row_major_accumulate_codes_rows(const Code* rm, std::size_t nf, const RowMajorPass& pass) {
  const std::span<const uint32_t> rows = pass.rows;
  const std::size_t begin = pass.begin;
  const std::size_t end = pass.end;
  const std::size_t s0 = pass.s0;
  const std::size_t s1 = pass.s1;
  double* const pairs_out = pass.pairs_out;
  double* const hess_out = pass.hess_out;
  const uint64_t* feat = pass.layout.slot_features.data();
  const uint64_t* off = pass.layout.slot_offsets.data();
  const double* g = pass.grad.data();
  const double* h = pass.hess.data();
  const uint64_t base = off[s0];
  // Each slot's code position inside a row and its first pair, once per call.
  constexpr std::size_t kLocal = 64;
  uint32_t col_local[kLocal];
  uint32_t width_local[kLocal];
  double* dst_local[kLocal];
  double* dst_hess_local[kLocal];
  std::vector<uint32_t> col_heap, width_heap;
  std::vector<double*> dst_heap, dst_hess_heap;
  const std::size_t m = s1 - s0;
  uint32_t* col = col_local;
  uint32_t* width = width_local;
  double** dst = dst_local;
  double** dst_hess = dst_hess_local;
  if (m > kLocal) {
    col_heap.resize(m);
    width_heap.resize(m);
    dst_heap.resize(m);
    dst_hess_heap.resize(m);
    col = col_heap.data();
    width = width_heap.data();
    dst = dst_heap.data();
    dst_hess = dst_hess_heap.data();
  }
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t s = s0 + k;
    col[k] = static_cast<uint32_t>(feat[s]);
    width[k] = static_cast<uint32_t>(std::min<uint64_t>(off[s + 1] - off[s], 0xFFFFFFFFu));
    dst[k] = pairs_out + (kSplit ? 1 : 2) * (off[s] - base + (kMissing ? k : 0));
    dst_hess[k] = kSplit ? hess_out + (off[s] - base) : dst[k] + 1;
  }
  auto add = [&](std::size_t k, uint32_t b, double gr, double hr) {
    if constexpr (kSplit) {
      dst[k][b] += gr;
      dst_hess[k][b] += hr;
    } else {
      double* p = dst[k] + 2 * static_cast<std::size_t>(b);
      p[0] += gr;
      p[1] += hr;
    }
  };
  // The entry a code adds to: the code itself, or the slot's missing pair.
  auto slot_code = [&](std::size_t k, uint32_t b) {
    if ((kCheckCodes || kMissing) && b >= width[k]) {
      if (!kMissing || b != kMissingBin) code_beyond_slot(b, width[k]);
      b = width[k];
    }
    return b;
  };
  bool contiguous = m > 0;
  for (std::size_t k = 1; k < m; ++k) contiguous = contiguous && col[k] == col[0] + k;
  // Node rows below the root are scattered: fetch the codes and gradients of rows a little
  // ahead so that their cache misses overlap the work on the current row.
  constexpr std::size_t kAhead = 12;
  // The rows were checked once up front (row_major_accumulate_codes), so that per row only the
  // prefetch and the adds remain.
  const uint32_t first = end > begin ? rows[begin] : 0;
  for (std::size_t i = begin; i < end; ++i) {
    uint32_t r = 0;
    if constexpr (kRun) {
      r = first + static_cast<uint32_t>(i - begin);
    } else {
      if (i + kAhead < end) prefetch_row(rm, nf, g, h, rows[i + kAhead]);
      r = rows[i];
    }
    const double gr = g[r];
    const double hr = h[r];
    const Code* rc = rm + static_cast<std::size_t>(r) * nf;
    if (contiguous) {
      // Slots of consecutive features (the usual layout): the row's codes in slot order.
      const Code* rs = rc + col[0];
      for (std::size_t k = 0; k < m; ++k) add(k, slot_code(k, rs[k]), gr, hr);
      continue;
    }
    for (std::size_t k = 0; k < m; ++k) add(k, slot_code(k, rc[col[k]]), gr, hr);
  }
}

// Checks the rows once, then runs the pass for a run of consecutive rows or for any list.
template <class Code, bool kSplit, bool kCheckCodes, bool kMissing = false>
void row_major_accumulate_codes(const Code* rm, std::size_t nf, const RowMajorPass& pass) {
  const RowsScan scan = scan_rows(pass.rows, pass.begin, pass.end);
  const uint32_t top = scan.top;
  if (pass.end > pass.begin &&
      (top >= pass.data.n_rows || top >= pass.grad.size() || top >= pass.hess.size())) {
    check_rows_in_column(std::span<const uint32_t>(&top, 1), pass.data.n_rows);
    check_row(top, pass.grad.size(), pass.hess.size());
  }
  if (scan.run) {
    row_major_accumulate_codes_rows<Code, kSplit, kCheckCodes, kMissing, true>(rm, nf, pass);
  } else {
    row_major_accumulate_codes_rows<Code, kSplit, kCheckCodes, kMissing, false>(rm, nf, pass);
  }
}

// Slots two bins wide (the 0/1 columns) are summed in registers instead of in the lists: a
// bin's list entry that several rows in a row add to makes each add wait for the store of the
// one before, and such slots hit the same bin row after row. Each of those slots keeps its two
// bins' (gradient, hessian) sums in one vector, and every row adds its pair masked to the bin of
// its code and zero to the other bin. Adding +0.0 leaves every sum unchanged except a -0.0 one,
// and a sum started from +0.0 is never -0.0 (an exact cancellation rounds to +0.0), so every bin
// still adds exactly its own rows in list order; a list that starts with a -0.0 keeps the plain
// pass. The other slots add to their lists as before.
namespace two_bin {

using Sums = double __attribute__((vector_size(32)));
using Bits = int64_t __attribute__((vector_size(32)));

// Register slots a pass keeps at most (more would not stay in the vector registers).
constexpr std::size_t kMaxSlots = 8;

// Lanes of bin 0 and of bin 1.
alignas(32) constexpr Bits kBinMask[2] = {{-1, -1, 0, 0}, {0, 0, -1, -1}};

// The pass's slots split into register slots (columns and pair lists, kMax at most) and list
// slots.
struct Slots {
  std::size_t n_reg = 0;
  std::size_t n_list = 0;
  uint32_t reg_col[kMaxSlots];
  double* reg_dst[kMaxSlots];
  const uint32_t* list_col = nullptr;
  double* const* list_dst = nullptr;
};

template <class Code, std::size_t R, bool kRun>
[[gnu::always_inline]] inline void add_rows(const Code* rm, std::size_t nf,
                                            const RowMajorPass& pass, const Slots& slots) {
  const uint32_t* rows = pass.rows.data();
  const double* g = pass.grad.data();
  const double* h = pass.hess.data();
  Sums acc[R];
  uint32_t col[R];
  for (std::size_t j = 0; j < R; ++j) {
    std::memcpy(&acc[j], slots.reg_dst[j], sizeof(Sums));
    col[j] = slots.reg_col[j];
  }
  const std::size_t n_list = slots.n_list;
  const uint32_t* list_col = slots.list_col;
  double* const* list_dst = slots.list_dst;
  constexpr std::size_t kAhead = 12;
  const uint32_t first = pass.end > pass.begin ? rows[pass.begin] : 0;
  for (std::size_t i = pass.begin; i < pass.end; ++i) {
    uint32_t r = 0;
    if constexpr (kRun) {
      r = first + static_cast<uint32_t>(i - pass.begin);
    } else {
      if (i + kAhead < pass.end) prefetch_row(rm, nf, g, h, rows[i + kAhead]);
      r = rows[i];
    }
    const double gr = g[r];
    const double hr = h[r];
    const Bits pair = reinterpret_cast<Bits>(Sums{gr, hr, gr, hr});
    const Code* rc = rm + static_cast<std::size_t>(r) * nf;
    for (std::size_t j = 0; j < R; ++j) {
      acc[j] += reinterpret_cast<Sums>(pair & kBinMask[rc[col[j]]]);
    }
    for (std::size_t k = 0; k < n_list; ++k) {
      double* p = list_dst[k] + 2 * static_cast<std::size_t>(rc[list_col[k]]);
      p[0] += gr;
      p[1] += hr;
    }
  }
  for (std::size_t j = 0; j < R; ++j) std::memcpy(slots.reg_dst[j], &acc[j], sizeof(Sums));
}

template <class Code, std::size_t R, bool kRun>
__attribute__((target("avx2"))) void add_rows_avx2(const Code* rm, std::size_t nf,
                                                   const RowMajorPass& pass, const Slots& slots) {
  add_rows<Code, R, kRun>(rm, nf, pass, slots);
}

template <class Code, std::size_t R, bool kRun>
void add_rows_plain(const Code* rm, std::size_t nf, const RowMajorPass& pass, const Slots& slots) {
  add_rows<Code, R, kRun>(rm, nf, pass, slots);
}

template <class Code, std::size_t R>
void dispatch(const Code* rm, std::size_t nf, const RowMajorPass& pass, const Slots& slots,
              bool run) {
  const bool avx2 = cpu_features().avx2;
  if constexpr (R < kMaxSlots) {
    if (slots.n_reg > R) return dispatch<Code, R + 1>(rm, nf, pass, slots, run);
  }
  if (avx2) {
    if (run) {
      add_rows_avx2<Code, R, true>(rm, nf, pass, slots);
    } else {
      add_rows_avx2<Code, R, false>(rm, nf, pass, slots);
    }
  } else if (run) {
    add_rows_plain<Code, R, true>(rm, nf, pass, slots);
  } else {
    add_rows_plain<Code, R, false>(rm, nf, pass, slots);
  }
}

bool negative_zero(const double* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == 0.0 && std::signbit(p[i])) return true;
  }
  return false;
}

// The pairs pass over [s0, s1) of a layout whose codes are proven to fit their slots, with the
// slots two bins wide in registers; false (nothing added) when no slot is two bins wide or a
// register slot's sums start at -0.0.
template <class Code>
bool accumulate(const Code* rm, std::size_t nf, const RowMajorPass& pass) {
  const uint64_t* feat = pass.layout.slot_features.data();
  const uint64_t* off = pass.layout.slot_offsets.data();
  const uint64_t base = off[pass.s0];
  Slots slots;
  // The list slots' columns and pairs: on the stack for the usual few slots, since a pass runs
  // once per chunk of rows.
  constexpr std::size_t kLocal = 64;
  uint32_t col_local[kLocal];
  double* dst_local[kLocal];
  std::vector<uint32_t> col_heap;
  std::vector<double*> dst_heap;
  uint32_t* list_col = col_local;
  double** list_dst = dst_local;
  if (pass.s1 - pass.s0 > kLocal) {
    col_heap.resize(pass.s1 - pass.s0);
    dst_heap.resize(pass.s1 - pass.s0);
    list_col = col_heap.data();
    list_dst = dst_heap.data();
  }
  for (std::size_t s = pass.s0; s < pass.s1; ++s) {
    double* dst = pass.pairs_out + 2 * (off[s] - base);
    if (off[s + 1] - off[s] == 2 && slots.n_reg < kMaxSlots) {
      if (negative_zero(dst, 4)) return false;
      slots.reg_col[slots.n_reg] = static_cast<uint32_t>(feat[s]);
      slots.reg_dst[slots.n_reg++] = dst;
    } else {
      list_col[slots.n_list] = static_cast<uint32_t>(feat[s]);
      list_dst[slots.n_list++] = dst;
    }
  }
  if (slots.n_reg == 0) return false;
  slots.list_col = list_col;
  slots.list_dst = list_dst;
  const RowsScan scan = scan_rows(pass.rows, pass.begin, pass.end);
  if (pass.end > pass.begin) {
    check_rows_in_column(std::span<const uint32_t>(&scan.top, 1), pass.data.n_rows);
    check_row(scan.top, pass.grad.size(), pass.hess.size());
  }
  dispatch<Code, 1>(rm, nf, pass, slots, scan.run);
  return true;
}

}  // namespace two_bin

// The pass over the row-major entries (BinnedData::row_major_entries) when the layout is theirs
// (every feature in order): a list slot's entry is read straight from the row, so each add
// costs one load of the entry besides its own, where the pass above looks up the slot's column
// and list and then the code. The two-bin slots keep their sums in registers as above, their
// codes read from the row's bytes; in the split form of small nodes every slot adds to the
// histogram's two lists. Each bin adds the same rows in the same order from the same start
// either way.
namespace entry_pass {

using two_bin::Bits;
using two_bin::kBinMask;
using two_bin::kMaxSlots;
using two_bin::Sums;

// The pass's part of each row: list entries [l0, l0 + n_list), register codes from byte
// reg_at on, their sums at reg_dst; base + entry is the entry's pair in the pass's lists.
struct Part {
  const uint16_t* rows = nullptr;  // row r at rows + r * stride
  std::size_t stride = 0;
  std::size_t l0 = 0;
  std::size_t n_list = 0;
  std::size_t reg_at = 0;
  std::size_t n_reg = 0;
  double* base = nullptr;
  double* reg_dst[kMaxSlots] = {};
  // The split form (RowMajorPass::hess_out): entry / 2 is the bin's place past grad_base and
  // hess_base, a register slot's bins start reg_off[j] past them.
  double* grad_base = nullptr;
  double* hess_base = nullptr;
  std::size_t reg_off[kMaxSlots] = {};
};

template <std::size_t R, bool kRun>
[[gnu::always_inline]] inline void add_rows(const RowMajorPass& pass, const Part& part) {
  const uint32_t* rows = pass.rows.data();
  const double* g = pass.grad.data();
  const double* h = pass.hess.data();
  Sums acc[R > 0 ? R : 1];
  for (std::size_t j = 0; j < R; ++j) std::memcpy(&acc[j], part.reg_dst[j], sizeof(Sums));
  const uint16_t* const entries = part.rows;
  const std::size_t stride = part.stride;
  const std::size_t l0 = part.l0;
  const std::size_t n_list = part.n_list;
  const std::size_t reg_at = part.reg_at;
  double* const base = part.base;
  constexpr std::size_t kAhead = 12;
  const uint32_t first = pass.end > pass.begin ? rows[pass.begin] : 0;
  for (std::size_t i = pass.begin; i < pass.end; ++i) {
    uint32_t r = 0;
    if constexpr (kRun) {
      r = first + static_cast<uint32_t>(i - pass.begin);
    } else {
      if (i + kAhead < pass.end) {
        const uint32_t next = rows[i + kAhead];
        __builtin_prefetch(entries + static_cast<std::size_t>(next) * stride);
        __builtin_prefetch(g + next);
        __builtin_prefetch(h + next);
      }
      r = rows[i];
    }
    const double gr = g[r];
    const double hr = h[r];
    const uint16_t* row = entries + static_cast<std::size_t>(r) * stride;
    if constexpr (R > 0) {
      const Bits pair = reinterpret_cast<Bits>(Sums{gr, hr, gr, hr});
      const uint8_t* codes = reinterpret_cast<const uint8_t*>(row) + reg_at;
      for (std::size_t j = 0; j < R; ++j) {
        acc[j] += reinterpret_cast<Sums>(pair & kBinMask[codes[j]]);
      }
    }
    const uint16_t* list = row + l0;
    for (std::size_t k = 0; k < n_list; ++k) {
      double* p = base + list[k];
      p[0] += gr;
      p[1] += hr;
    }
  }
  for (std::size_t j = 0; j < R; ++j) std::memcpy(part.reg_dst[j], &acc[j], sizeof(Sums));
}

// The split form, for small nodes: every slot adds to the histogram's own two lists, the two-bin
// slots too.
template <bool kRun>
[[gnu::always_inline]] inline void add_rows_split(const RowMajorPass& pass, const Part& part) {
  const uint32_t* rows = pass.rows.data();
  const double* g = pass.grad.data();
  const double* h = pass.hess.data();
  const uint16_t* const entries = part.rows;
  const std::size_t stride = part.stride;
  const std::size_t l0 = part.l0;
  const std::size_t n_list = part.n_list;
  const std::size_t reg_at = part.reg_at;
  const std::size_t n_reg = part.n_reg;
  double* const grad_base = part.grad_base;
  double* const hess_base = part.hess_base;
  constexpr std::size_t kAhead = 12;
  const uint32_t first = pass.end > pass.begin ? rows[pass.begin] : 0;
  for (std::size_t i = pass.begin; i < pass.end; ++i) {
    uint32_t r = 0;
    if constexpr (kRun) {
      r = first + static_cast<uint32_t>(i - pass.begin);
    } else {
      if (i + kAhead < pass.end) {
        const uint32_t next = rows[i + kAhead];
        __builtin_prefetch(entries + static_cast<std::size_t>(next) * stride);
        __builtin_prefetch(g + next);
        __builtin_prefetch(h + next);
      }
      r = rows[i];
    }
    const double gr = g[r];
    const double hr = h[r];
    const uint16_t* row = entries + static_cast<std::size_t>(r) * stride;
    const uint8_t* codes = reinterpret_cast<const uint8_t*>(row) + reg_at;
    for (std::size_t j = 0; j < n_reg; ++j) {
      const std::size_t e = part.reg_off[j] + codes[j];
      grad_base[e] += gr;
      hess_base[e] += hr;
    }
    const uint16_t* list = row + l0;
    for (std::size_t k = 0; k < n_list; ++k) {
      const std::size_t e = static_cast<std::size_t>(list[k]) >> 1;
      grad_base[e] += gr;
      hess_base[e] += hr;
    }
  }
}

template <std::size_t R, bool kRun>
__attribute__((target("avx2"))) void add_rows_avx2(const RowMajorPass& pass, const Part& part) {
  add_rows<R, kRun>(pass, part);
}

template <std::size_t R, bool kRun>
void add_rows_plain(const RowMajorPass& pass, const Part& part) {
  add_rows<R, kRun>(pass, part);
}

template <std::size_t R>
void dispatch(const RowMajorPass& pass, const Part& part, bool run) {
  if constexpr (R < kMaxSlots) {
    if (part.n_reg > R) return dispatch<R + 1>(pass, part, run);
  }
  const bool avx2 = cpu_features().avx2;
  if (avx2) {
    if (run) {
      add_rows_avx2<R, true>(pass, part);
    } else {
      add_rows_avx2<R, false>(pass, part);
    }
  } else if (run) {
    add_rows_plain<R, true>(pass, part);
  } else {
    add_rows_plain<R, false>(pass, part);
  }
}

void dispatch_split(const RowMajorPass& pass, const Part& part, bool run) {
  if (run) {
    add_rows_split<true>(pass, part);
  } else {
    add_rows_split<false>(pass, part);
  }
}

// The pass's part of the entries; false when the entries do not serve it: none built, a layout
// other than theirs over [s0, s1), or a register slot whose sums start at -0.0 (see two_bin).
bool pass_part(const RowMajorPass& pass, Part& part) {
  const BinnedData& data = pass.data;
  const RowMajorEntries& e = data.row_major_entries;
  const HistogramLayout& layout = pass.layout;
  const std::size_t n_features = static_cast<std::size_t>(data.n_features);
  if (e.stride == 0 || e.slot_offsets.size() != n_features + 1 ||
      e.in_register.size() != n_features || pass.s1 > n_features ||
      e.entries.size() < saturating_add(saturating_mul(static_cast<std::size_t>(data.n_rows),
                                                       static_cast<std::size_t>(e.stride)),
                                        static_cast<std::size_t>(e.first)) ||
      layout.slot_offsets.size() <= pass.s1) {
    return false;
  }
  const uint64_t* off = layout.slot_offsets.data();
  for (std::size_t s = pass.s0; s < pass.s1; ++s) {
    if (layout.slot_features[s] != s || off[s] != e.slot_offsets[s]) return false;
  }
  if (off[pass.s1] != e.slot_offsets[pass.s1]) return false;
  std::size_t l0 = 0;
  std::size_t r0 = 0;
  for (std::size_t f = 0; f < pass.s0; ++f) (e.in_register[f] != 0 ? r0 : l0) += 1;
  part.rows = e.entries.data() + e.first;
  part.stride = static_cast<std::size_t>(e.stride);
  part.l0 = l0;
  part.reg_at = 2 * static_cast<std::size_t>(e.n_list) + r0;
  const bool split = pass.hess_out != nullptr;
  if (split) {
    part.grad_base = pass.pairs_out - off[pass.s0];
    part.hess_base = pass.hess_out - off[pass.s0];
  } else {
    part.base = pass.pairs_out - 2 * off[pass.s0];
  }
  for (std::size_t s = pass.s0; s < pass.s1; ++s) {
    if (e.in_register[s] == 0) {
      ++part.n_list;
      continue;
    }
    if (split) {
      part.reg_off[part.n_reg++] = static_cast<std::size_t>(off[s]);
      continue;
    }
    double* dst = pass.pairs_out + 2 * (off[s] - off[pass.s0]);
    if (two_bin::negative_zero(dst, 4)) return false;
    part.reg_dst[part.n_reg++] = dst;
  }
  return true;
}

// The pass over the entries, in pairs or split; false (nothing added) when they do not serve it.
bool accumulate(const RowMajorPass& pass) {
  Part part;
  if (!pass_part(pass, part)) return false;
  const RowsScan scan = scan_rows(pass.rows, pass.begin, pass.end);
  if (pass.end > pass.begin) {
    check_rows_in_column(std::span<const uint32_t>(&scan.top, 1), pass.data.n_rows);
    check_row(scan.top, pass.grad.size(), pass.hess.size());
  }
  if (pass.hess_out != nullptr) {
    dispatch_split(pass, part, scan.run);
  } else {
    dispatch<0>(pass, part, scan.run);
  }
  return true;
}

}  // namespace entry_pass

// Whether every code of the row-major copy is proven to fit its slot among [s0, s1), so the
// pass may skip the code-by-code check (it still runs whenever the proof is missing).
bool codes_fit_slots(const BinnedData& data, const HistogramLayout& layout, std::size_t s0,
                     std::size_t s1) {
  const std::vector<uint16_t>& tops = data.row_major_code_tops;
  if (tops.size() != data.n_features) return false;
  for (std::size_t s = s0; s < s1; ++s) {
    if (tops[layout.slot_features[s]] >= layout.slot_width(s)) return false;
  }
  return true;
}

// The one-byte codes when the data has them (half the bytes per row, one cache line), else the
// two-byte ones; the sums are the same either way.
template <bool kSplit>
void row_major_accumulate(const RowMajorPass& pass) {
  const BinnedData& data = pass.data;
  const bool fit = codes_fit_slots(data, pass.layout, pass.s0, pass.s1);
  auto run = [&]<class Code>(const Code* rm, std::size_t stride) {
    if (entry_pass::accumulate(pass)) return;
    if constexpr (!kSplit) {
      if (fit && two_bin::accumulate(rm, stride, pass)) return;
    }
    if (fit) {
      row_major_accumulate_codes<Code, kSplit, false>(rm, stride, pass);
    } else {
      row_major_accumulate_codes<Code, kSplit, true>(rm, stride, pass);
    }
  };
  if (has_row_major_bins8(data)) {
    run(data.row_major_bins8.data(), static_cast<std::size_t>(data.row_major_stride8));
  } else {
    run(data.row_major_bins.data(), static_cast<std::size_t>(data.n_features));
  }
}

// Work per task below which the row-major pass runs on the calling thread alone (slot-rows).
constexpr std::size_t kRowMajorParallelWork = 65536;
// Node rows below which the row-major pass adds straight into the histogram's own lists.
constexpr std::size_t kRowMajorPairRows = 1024;
// Bytes of chunk lists one wave may hold (at least one chunk per thread is always allowed).
constexpr std::size_t kRowMajorWaveBytes = std::size_t{12} << 20;

// Splits the slots into `groups` contiguous ranges of about equal bin counts.
std::vector<std::size_t> slot_group_bounds(const HistogramLayout& layout, std::size_t groups) {
  const std::size_t n_slots = static_cast<std::size_t>(layout.n_slots());
  groups = std::max<std::size_t>(1, std::min(groups, n_slots));
  std::vector<std::size_t> bounds(groups + 1, n_slots);
  bounds[0] = 0;
  const uint64_t total = layout.total_bins();
  std::size_t s = 0;
  for (std::size_t q = 1; q < groups; ++q) {
    const uint64_t target = total * q / groups;
    while (s < n_slots && layout.slot_offsets[s] < target) ++s;
    bounds[q] = std::max(s, bounds[q - 1]);
  }
  return bounds;
}

// At least `count` lists of `length` doubles in the scratch, from its own, then the shelf's,
// then new ones. Their contents are stale: every user clears the entries it adds to.
double* const* take_chunk_lists(HistogramScratch& scratch, std::size_t count, std::size_t length,
                                std::vector<double*>& pointers) {
  if (scratch.lists.size() < count && scratch.shelf != nullptr) {
    std::lock_guard<SpinMutex> lock(scratch.shelf->mutex);
    std::vector<FillLaterVector<double>>& shelved = scratch.shelf->lists;
    while (scratch.lists.size() < count && !shelved.empty()) {
      scratch.lists.push_back(std::move(shelved.back()));
      shelved.pop_back();
    }
  }
  if (scratch.lists.size() < count) scratch.lists.resize(count);
  pointers.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    scratch.lists[j].resize(length);
    pointers[j] = scratch.lists[j].data();
  }
  return pointers.data();
}

// Gives a scratch's lists back to its shelf.
void shelve_chunk_lists(HistogramScratch& scratch) {
  if (scratch.shelf == nullptr || scratch.lists.empty()) return;
  std::lock_guard<SpinMutex> lock(scratch.shelf->mutex);
  for (FillLaterVector<double>& list : scratch.lists) {
    scratch.shelf->lists.push_back(std::move(list));
  }
  scratch.lists.clear();
}

// One row-major build: its inputs and the sizes each way of running it reads.
struct RowMajorBuild {
  const BinnedData& data;
  const HistogramLayout& layout;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const uint32_t> rows;
  NodeHistogram& hist;
  HistogramScratch& scratch;
  std::size_t total;  // histogram entries the layout's slots cover
  std::size_t n_slots;
  std::size_t threads;  // of the current pool
};

// Nodes below kRowMajorPairRows rows: every bin sums the node rows in list order from zero,
// straight into the histogram.
void build_row_major_straight(const RowMajorBuild& b) {
  std::fill(b.hist.grad.begin(), b.hist.grad.begin() + b.total, 0.0);
  std::fill(b.hist.hess.begin(), b.hist.hess.begin() + b.total, 0.0);
  if (b.n_slots > 0) {
    row_major_accumulate<true>({b.data, b.layout, b.grad, b.hess, b.rows, 0, b.rows.size(), 0,
                                b.n_slots, b.hist.grad.data(), b.hist.hess.data()});
  }
}

// Nodes below kHistogramChunkMinRows rows: every bin sums the node rows in list order from
// zero. Slot groups are independent, so they may run in parallel; each fills its private pairs
// and unpacks them into its slots.
void build_row_major_in_slot_groups(const RowMajorBuild& b) {
  const std::size_t n = b.rows.size();
  std::vector<double*> pointers;
  double* pairs = take_chunk_lists(b.scratch, 1, 2 * b.total, pointers)[0];
  const std::size_t work = saturating_mul(n, b.n_slots);
  const std::size_t groups = b.threads > 1 && work >= 2 * kRowMajorParallelWork
                                 ? std::min<std::size_t>(b.threads, work / kRowMajorParallelWork)
                                 : 1;
  const std::vector<std::size_t> bounds = slot_group_bounds(b.layout, groups);
  parallel_for(bounds.size() - 1, 1, [&](std::size_t q) {
    const std::size_t s0 = bounds[q], s1 = bounds[q + 1];
    if (s0 == s1) return;
    const std::size_t e0 = b.layout.slot_offsets[s0], e1 = b.layout.slot_offsets[s1];
    std::fill(pairs + 2 * e0, pairs + 2 * e1, 0.0);
    row_major_accumulate<false>(
        {b.data, b.layout, b.grad, b.hess, b.rows, 0, n, s0, s1, pairs + 2 * e0});
    for (std::size_t e = e0; e < e1; ++e) {
      b.hist.grad[e] = pairs[2 * e];
      b.hist.hess[e] = pairs[2 * e + 1];
    }
  });
  shelve_chunk_lists(b.scratch);
}

// Larger nodes: chunk k sums rows [8192 k, 8192 (k + 1)) from zero; the histogram adds the
// chunks in chunk order to zero. Chunks are computed in waves, so only a bounded number of
// private lists exist at once; a chunk may be split further into slot groups when a wave has
// fewer chunks than threads. Neither the wave size nor the grouping changes a single sum.
void build_row_major_in_chunks(const RowMajorBuild& b) {
  const std::size_t n = b.rows.size();
  const std::size_t threads = b.threads;
  std::fill(b.hist.grad.begin(), b.hist.grad.begin() + b.total, 0.0);
  std::fill(b.hist.hess.begin(), b.hist.hess.begin() + b.total, 0.0);
  const std::size_t n_chunks = (n - 1) / kHistogramChunkRows + 1;
  const std::size_t chunk_bytes = std::max<std::size_t>(1, 2 * b.total * sizeof(double));
  const std::size_t wave = std::max<std::size_t>(
      1, std::min(n_chunks, std::max(threads, kRowMajorWaveBytes / chunk_bytes)));
  std::vector<double*> pointers;
  double* const* partials = take_chunk_lists(b.scratch, wave, 2 * b.total, pointers);
  for (std::size_t first = 0; first < n_chunks; first += wave) {
    const std::size_t count = std::min(wave, n_chunks - first);
    const std::size_t groups =
        threads > 1 && count < 2 * threads ? std::min(b.n_slots, (2 * threads - 1) / count + 1) : 1;
    const std::vector<std::size_t> bounds = slot_group_bounds(b.layout, groups);
    const std::size_t n_groups = bounds.size() - 1;
    parallel_for(count * n_groups, 1, [&](std::size_t task) {
      const std::size_t j = task / n_groups;
      const std::size_t q = task % n_groups;
      const std::size_t s0 = bounds[q], s1 = bounds[q + 1];
      if (s0 == s1) return;
      const std::size_t e0 = b.layout.slot_offsets[s0], e1 = b.layout.slot_offsets[s1];
      double* p = partials[j];
      std::fill(p + 2 * e0, p + 2 * e1, 0.0);
      const std::size_t begin = (first + j) * kHistogramChunkRows;
      const std::size_t end = std::min(begin + kHistogramChunkRows, n);
      row_major_accumulate<false>(
          {b.data, b.layout, b.grad, b.hess, b.rows, begin, end, s0, s1, p + 2 * e0});
    });
    add_row_major_chunks(std::span<const double* const>(partials, count), b.total,
                         b.hist.grad.data(), b.hist.hess.data());
  }
  shelve_chunk_lists(b.scratch);
}

// Node rows below which a layout with missing values may take the row-major pass. It adds
// every row in list order from zero, as the per-feature direct pass does, so either gives the
// same bits; on larger nodes the per-feature pass is faster (it reads the node's gathered
// gradients in order and each feature's codes from its own column, where every slot group of
// the row-major pass reads every node row's codes and gradients at random again).
constexpr std::size_t kMissingRowMajorRows = 4096;
// Slot-rows per task from which that pass fills groups of slots on the pool.
constexpr std::size_t kMissingGroupWork = 16384;

// The row-major pass for a layout with missing values: every slot gets one entry more in the
// private pairs list, after its bins, for the rows whose code is missing; each bin and each
// missing sum adds its rows in list order from zero.
void build_row_major_with_missing(const BinnedData& data, const RowGradients& node,
                                  NodeHistogram& hist, HistogramScratch& scratch) {
  const HistogramLayout& layout = *hist.layout;
  const std::size_t n_slots = static_cast<std::size_t>(layout.n_slots());
  const std::size_t total = static_cast<std::size_t>(layout.total_bins());
  const std::size_t n_pairs = total + n_slots;
  std::vector<double*> pointers;
  double* pairs = take_chunk_lists(scratch, 1, 2 * n_pairs, pointers)[0];
  std::fill(pairs, pairs + 2 * n_pairs, 0.0);
  // Slot groups are independent (each bin still adds every row in list order), so a node with
  // enough work fills them on the pool, an equal share of the slots each: every slot costs one
  // add per row.
  const std::size_t n = node.rows.size();
  const std::size_t work = saturating_mul(n, n_slots);
  const std::size_t groups =
      work >= 2 * kMissingGroupWork ? std::min(n_slots, work / kMissingGroupWork) : 1;
  parallel_for(groups, 1, [&](std::size_t q) {
    const std::size_t s0 = q * n_slots / groups;
    const std::size_t s1 = (q + 1) * n_slots / groups;
    if (s0 == s1) return;
    row_major_accumulate_codes<uint16_t, false, true, true>(
        data.row_major_bins.data(), static_cast<std::size_t>(data.n_features),
        {data, layout, node.grad, node.hess, node.rows, 0, n, s0, s1,
         pairs + 2 * (layout.slot_offsets[s0] + s0)});
  });
  for (std::size_t s = 0; s < n_slots; ++s) {
    const std::size_t off = static_cast<std::size_t>(layout.slot_offsets[s]);
    const std::size_t width = static_cast<std::size_t>(layout.slot_width(s));
    const double* p = pairs + 2 * (off + s);
    for (std::size_t b = 0; b < width; ++b) {
      hist.grad[off + b] = p[2 * b];
      hist.hess[off + b] = p[2 * b + 1];
    }
    hist.missing_grad[s] = p[2 * width];
    hist.missing_hess[s] = p[2 * width + 1];
  }
  std::fill(hist.missing_grad.begin() + n_slots, hist.missing_grad.end(), 0.0);
  std::fill(hist.missing_hess.begin() + n_slots, hist.missing_hess.end(), 0.0);
  std::fill(hist.grad.begin() + total, hist.grad.end(), 0.0);
  std::fill(hist.hess.begin() + total, hist.hess.end(), 0.0);
  shelve_chunk_lists(scratch);
}

}  // namespace

// Bytes of row-major entries a matrix may hold beside its row-major codes (all rows together),
// and bins of every feature together (the pairs list of a histogram of every feature).
constexpr std::size_t kMostEntryBytes = std::size_t{48} << 20;
constexpr uint64_t kMostEntryBins = 4096;

void build_row_major_entries(BinnedData& data) {
  RowMajorEntries& e = data.row_major_entries;
  const std::size_t n = static_cast<std::size_t>(data.n_rows);
  const std::size_t nf = static_cast<std::size_t>(data.n_features);
  if (e.stride > 0 && e.slot_offsets.size() == nf + 1) return;
  e = RowMajorEntries{};
  const std::vector<uint16_t>& tops = data.row_major_code_tops;
  if (n == 0 || nf == 0 || !has_row_major_bins(data) || tops.size() != nf) return;
  // The layout of every feature (make_histogram_layout's widths); every code must fit its slot
  // and every entry one uint16_t.
  std::vector<uint64_t> offsets(nf + 1, 0);
  std::vector<uint8_t> in_register(nf, 0);
  std::size_t n_list = 0;
  std::size_t n_register = 0;
  for (std::size_t f = 0; f < nf; ++f) {
    const uint64_t width = feature_bin_count(data, f);
    if (has_missing(data, f) || tops[f] >= width) return;
    offsets[f + 1] = offsets[f] + width;
    if (width == 2 && n_register < two_bin::kMaxSlots) {
      in_register[f] = 1;
      ++n_register;
    } else {
      ++n_list;
    }
  }
  // Where the pairs list outgrows the first-level cache (64 KiB: 4,096 bins), each add waits on
  // the next level anyway, and reading a row's one-byte codes beside it costs fewer bytes than
  // its entries (measured: no gain on 28 columns of 256 bins). That bound also keeps every
  // entry within a uint16_t.
  if (offsets[nf] > kMostEntryBins) return;
  // Rows padded as the one-byte codes are: to a power of two up to 64 bytes, else to whole lines.
  const std::size_t bytes = 2 * n_list + n_register;
  std::size_t stride_bytes = 2;
  while (stride_bytes < bytes && stride_bytes < 64) stride_bytes *= 2;
  if (stride_bytes < bytes) stride_bytes = (bytes + 63) / 64 * 64;
  // Rows of entries wider than those of the codes would read more bytes a row than they spare
  // loads: on 255,000 rows of seven columns (16 bytes of entries against 8 of codes) the rows of
  // a scattered node no longer stay in the second-level cache, and the fit took 6 % longer.
  const std::size_t code_bytes =
      has_row_major_bins8(data) ? static_cast<std::size_t>(data.row_major_stride8) : 2 * nf;
  if (stride_bytes > code_bytes || saturating_mul(n, stride_bytes) > kMostEntryBytes) return;
  const std::size_t stride = stride_bytes / 2;
  constexpr std::size_t kLine = 32;  // uint16_t entries a cache line holds
  e.entries.resize(n * stride + kLine);
  const std::size_t misalign = (reinterpret_cast<std::uintptr_t>(e.entries.data()) / 2) % kLine;
  e.first = misalign == 0 ? 0 : kLine - misalign;
  uint16_t* const out = e.entries.data() + e.first;
  const uint16_t* const codes = data.bin_indices.data();
  parallel_for_chunks(n, 8192, [&](std::size_t begin, std::size_t end) {
    std::fill(out + begin * stride, out + end * stride, uint16_t{0});
    std::size_t list = 0;
    std::size_t reg = 2 * n_list;
    for (std::size_t f = 0; f < nf; ++f) {
      const uint16_t* column = codes + f * n;
      if (in_register[f] != 0) {
        for (std::size_t r = begin; r < end; ++r) {
          reinterpret_cast<uint8_t*>(out + r * stride)[reg] = static_cast<uint8_t>(column[r]);
        }
        ++reg;
        continue;
      }
      const auto at = static_cast<uint16_t>(2 * offsets[f]);
      for (std::size_t r = begin; r < end; ++r) {
        out[r * stride + list] = static_cast<uint16_t>(at + 2 * column[r]);
      }
      ++list;
    }
  });
  e.stride = stride;
  e.n_list = n_list;
  e.n_register = n_register;
  e.slot_offsets = std::move(offsets);
  e.in_register = std::move(in_register);
}

bool row_major_usable(const BinnedData& data, const HistogramLayout& layout) {
  if (!has_row_major_bins(data)) return false;
  for (uint64_t f : layout.slot_features) {
    if (has_missing(data, f)) return false;
  }
  return true;
}

bool row_major_with_missing_usable(const BinnedData& data, const HistogramLayout& layout,
                                   std::size_t n_node) {
  if (n_node >= kMissingRowMajorRows || data.row_major_bins.empty() ||
      data.row_major_bins.size() != saturating_mul(data.n_rows, data.n_features) ||
      sparse_walk_possible(data, layout, n_node)) {
    return false;
  }
  // The missing code must lie beyond every slot's bins to find the slot's missing pair.
  for (uint64_t s = 0; s < layout.n_slots(); ++s) {
    if (layout.slot_width(s) >= kMissingBin) return false;
  }
  return true;
}

void build_row_major_missing(const BinnedData& data, const RowGradients& node, NodeHistogram& hist,
                             HistogramScratch& scratch) {
  build_row_major_with_missing(data, node, hist, scratch);
}

void build_row_major(const BinnedData& data, const RowGradients& node, NodeHistogram& hist,
                     HistogramScratch& histogram_scratch) {
  const HistogramLayout& layout = *hist.layout;
  const std::span<const uint32_t> rows = node.rows;
  const RowMajorBuild build{.data = data,
                            .layout = layout,
                            .grad = node.grad,
                            .hess = node.hess,
                            .rows = rows,
                            .hist = hist,
                            .scratch = histogram_scratch,
                            .total = static_cast<std::size_t>(layout.total_bins()),
                            .n_slots = static_cast<std::size_t>(layout.n_slots()),
                            .threads = current_thread_count()};
  // No slot's feature has missing values; entries past the layout's slots are cleared too.
  std::fill(hist.missing_grad.begin(), hist.missing_grad.end(), 0.0);
  std::fill(hist.missing_hess.begin(), hist.missing_hess.end(), 0.0);
  std::fill(hist.grad.begin() + build.total, hist.grad.end(), 0.0);
  std::fill(hist.hess.begin() + build.total, hist.hess.end(), 0.0);
  const std::size_t n = rows.size();
  if (n < kRowMajorPairRows) {
    build_row_major_straight(build);
  } else if (n < kHistogramChunkMinRows || build.n_slots == 0) {
    build_row_major_in_slot_groups(build);
  } else {
    build_row_major_in_chunks(build);
  }
}

}  // namespace histogram_detail

void ensure_row_major_entries(BinnedData& data) { histogram_detail::build_row_major_entries(data); }

void add_row_major_chunks(std::span<const double* const> chunks, std::size_t total, double* grad,
                          double* hess) {
  parallel_for_chunks(total, 1024, [&](std::size_t begin, std::size_t end) {
    for (const double* p : chunks) {
      for (std::size_t e = begin; e < end; ++e) {
        grad[e] += p[2 * e];
        hess[e] += p[2 * e + 1];
      }
    }
  });
}

bool histogram_build_in_row_chunks(const BinnedData& data, const HistogramLayout& layout,
                                   std::size_t n_node) {
  return histogram_detail::row_major_usable(data, layout) && n_node >= kHistogramChunkMinRows &&
         layout.n_slots() > 0;
}

void build_row_major_chunk(const BinnedData& data, const HistogramLayout& layout,
                           const RowGradients& node, std::size_t begin, std::size_t end,
                           double* pairs) {
  const auto n_slots = static_cast<std::size_t>(layout.n_slots());
  std::fill(pairs, pairs + 2 * static_cast<std::size_t>(layout.total_bins()), 0.0);
  histogram_detail::row_major_accumulate<false>(
      {data, layout, node.grad, node.hess, node.rows, begin, end, 0, n_slots, pairs});
}

}  // namespace orvane
