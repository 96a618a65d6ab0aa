#include "boost/end_passes/leaf_slope_sums.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvane {
namespace {

std::size_t round_up(std::size_t n, std::size_t m) { return (n + m - 1) / m * m; }

// One tile (L x W entries from column c0) in locals across the batch: eight running sums of four
// columns each are enough independent additions to hide an addition's latency. The rows' left
// factors stay kSlopeTileLefts apart.
template <std::size_t L, std::size_t W>
[[gnu::always_inline]] inline void add_tile_of(std::size_t n, std::size_t cols, std::size_t c0,
                                               const double* __restrict left,
                                               const double* __restrict z,
                                               double* __restrict group) {
  double t[L][W];
  for (std::size_t a = 0; a < L; ++a) {
    for (std::size_t c = 0; c < W; ++c) t[a][c] = group[a * cols + c0 + c];
  }
  for (std::size_t r = 0; r < n; ++r) {
    const double* const lr = left + r * kSlopeTileLefts;
    const double* const zr = z + r * cols + c0;
    for (std::size_t a = 0; a < L; ++a) {
      for (std::size_t c = 0; c < W; ++c) t[a][c] += lr[a] * zr[c];
    }
  }
  for (std::size_t a = 0; a < L; ++a) {
    for (std::size_t c = 0; c < W; ++c) group[a * cols + c0 + c] = t[a][c];
  }
}

// The tiles of the table's first `live_cols` columns: a last tile of at most four live columns
// is added up four wide, its padding columns (which nothing reads) left as they are.
template <std::size_t L>
[[gnu::always_inline]] inline void add_tiles_of(std::size_t n, std::size_t cols,
                                                std::size_t live_cols,
                                                const double* __restrict left,
                                                const double* __restrict z,
                                                double* __restrict group) {
  for (std::size_t c0 = 0; c0 < live_cols; c0 += kSlopeTileCols) {
    if (live_cols - c0 <= kSlopeTileCols / 2) {
      add_tile_of<L, kSlopeTileCols / 2>(n, cols, c0, left, z, group);
    } else {
      add_tile_of<L, kSlopeTileCols>(n, cols, c0, left, z, group);
    }
  }
}

// The group's first `live` table rows (1 to kSlopeTileLefts): the rows past the table's last
// live one (p + 2 of them) are padding that nothing reads, and the last group of seven
// regressors' nine rows holds one live row of four.
__attribute__((target_clones("avx2", "default"))) void add_group_tiles(
    std::size_t n, std::size_t cols, std::size_t live_cols, std::size_t live,
    const double* __restrict left, const double* __restrict z, double* __restrict group) {
  switch (live) {
    case 1:
      add_tiles_of<1>(n, cols, live_cols, left, z, group);
      break;
    case 2:
      add_tiles_of<2>(n, cols, live_cols, left, z, group);
      break;
    case 3:
      add_tiles_of<3>(n, cols, live_cols, left, z, group);
      break;
    default:
      add_tiles_of<kSlopeTileLefts>(n, cols, live_cols, left, z, group);
  }
}

}  // namespace

SlopeTable slope_table(std::size_t p) {
  return {p, round_up(p, kSlopeTileCols), round_up(p + 2, kSlopeTileLefts) / kSlopeTileLefts};
}

void add_slope_group_rows(const SlopeTable& t, std::size_t n, const double* left, const double* z,
                          double* group) {
  if (n > 0) add_group_tiles(n, t.cols, t.cols, kSlopeTileLefts, left, z, group);
}

namespace {

using Codes = uint16_t __attribute__((vector_size(8)));
using Ints = int32_t __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));
using Bits = int64_t __attribute__((vector_size(32)));

// Four codes as doubles (through a reference: a vector return value would depend on the clone).
inline void code_values(const uint16_t* codes, Bits& wide, Quad& out) {
  Codes c;
  std::memcpy(&c, codes, sizeof c);
  // Codes below 2^52 placed in the mantissa of 2^52 give 2^52 + code exactly; taking 2^52 away
  // leaves the code (one widening instead of two conversions and a shuffle).
  constexpr int64_t kTwo52Bits = 0x4330000000000000;
  constexpr double kTwo52 = 4503599627370496.0;
  wide = __builtin_convertvector(__builtin_convertvector(c, Ints), Bits);
  out = reinterpret_cast<Quad>(wide | kTwo52Bits) - kTwo52;
}

// Four regressors from their codes: code times scale, or 0 for a missing code. Without a
// branch, which a missing code (one row in a few) would mispredict: the product is kept or
// cleared to +0.0 bit by bit.
inline void dense_regressors(const uint16_t* codes, const double* scale, uint16_t missing,
                             double* z) {
  Quad s;
  std::memcpy(&s, scale, sizeof s);
  Bits wide;
  Quad v;
  code_values(codes, wide, v);
  v *= s;
  const Bits keep = wide != static_cast<int64_t>(missing);
  const Quad out = reinterpret_cast<Quad>(reinterpret_cast<Bits>(v) & keep);
  std::memcpy(z, &out, sizeof out);
}

// A leaf's rows lie far apart in the row-major codes and the gradients, so each pass over them
// asks this many rows ahead for a row's codes, gradient, hessian and selection flag.
constexpr std::size_t kSlopeAheadRows = 16;

inline void prefetch_row(const DenseSlopeRows& in, std::size_t i) {
  __builtin_prefetch(in.codes + i * in.stride);
  if (in.grads.group_of != nullptr) {
    __builtin_prefetch(in.grads.group_of + i);
    __builtin_prefetch(in.grads.y + i);
  } else {
    __builtin_prefetch(in.grads.g + i);
    __builtin_prefetch(in.grads.h + i);
  }
  __builtin_prefetch(in.selected + i);
}

// Rows kept once a group: a row's group entries, asked for kSlopeGroupAheadRows rows ahead (its
// group number, asked for kSlopeAheadRows rows ahead, has come by then).
constexpr std::size_t kSlopeGroupAheadRows = 8;

inline void prefetch_group(const DenseSlopeRows& in, std::size_t i) {
  const uint32_t g = in.grads.group_of[i];
  __builtin_prefetch(in.grads.group_p + g);
  __builtin_prefetch(in.grads.group_h + g);
}

// Both for the row `ahead` places on in the leaf's list from `at`.
inline void prefetch_ahead(const DenseSlopeRows& in, std::size_t at) {
  const std::size_t n = in.rows.size();
  if (at + kSlopeAheadRows < n) prefetch_row(in, in.rows[at + kSlopeAheadRows]);
  if (in.grads.group_of != nullptr && at + kSlopeGroupAheadRows < n) {
    prefetch_group(in, in.rows[at + kSlopeGroupAheadRows]);
  }
}

// The groups [first, last) of the slope table that one pass over a leaf's rows adds to.
struct SlopeGroupRange {
  std::size_t first = 0;
  std::size_t last = 0;
};

// The batch rows of add_dense_slope_groups: each row's regressors and, per group of
// [first, last), its left factors (group k's rows at left + (k - first) kSlopeBatchRows
// kSlopeTileLefts).
__attribute__((target_clones("avx2", "default"))) std::size_t fill_dense_batch(
    const DenseSlopeRows& rows_in, SlopeGroupRange groups, std::size_t& next_row,
    double* __restrict z, double* __restrict left, double& G, double& H) {
  // The rows' arrays and the position in locals: the compiler would otherwise read them again
  // after every store to the batch.
  const DenseSlopeRows in = rows_in;
  const std::size_t first = groups.first, last = groups.last;
  std::size_t next = next_row;
  const std::size_t cols = in.table.cols;
  const double* const scale = in.scale;
  const uint16_t missing = in.missing;
  std::size_t filled = 0;
  double g_sum = G;
  double h_sum = H;
  for (; next < in.rows.size() && filled < kSlopeBatchRows; ++next) {
    prefetch_ahead(in, next);
    const uint32_t i = in.rows[next];
    if (in.selected[i] == 0) continue;
    const uint16_t* const codes = in.codes + static_cast<std::size_t>(i) * in.stride;
    double* const zr = z + filled * cols;
    for (std::size_t j = 0; j < cols; j += 4)
      dense_regressors(codes + j, scale + j, missing, zr + j);
    const double g = in.grad(i);
    const double h = in.hess(i);
    g_sum += g;
    h_sum += h;
    for (std::size_t k = first; k < last; ++k) {
      double* const lr = left + ((k - first) * kSlopeBatchRows + filled) * kSlopeTileLefts;
      slope_group_left_factors(k, g, h, zr, lr);
    }
    ++filled;
  }
  next_row = next;
  G = g_sum;
  H = h_sum;
  return filled;
}

}  // namespace

__attribute__((target_clones("avx2", "default"))) void dense_term_outputs(const DenseTermRows& in,
                                                                          std::size_t begin,
                                                                          std::size_t end,
                                                                          double* out) {
  const std::size_t k = in.k;
  const uint16_t missing = in.missing;
  // Adding -0.0 leaves every number as it is (+0.0 and NaN included): a term that a branch would
  // skip becomes -0.0, so that the row's additions stay one plain chain in slot order.
  const Bits no_term = reinterpret_cast<Bits>(Quad{-0.0, -0.0, -0.0, -0.0});
  for (std::size_t i = begin; i < end; ++i) {
    const std::size_t leaf = in.leaf[i];
    const uint16_t* const codes = in.codes + i * k;
    const double* const slopes = in.slopes + leaf * k;
    double u = in.values[leaf];
    std::size_t s = 0;
    for (; s + 4 <= k; s += 4) {
      Quad slope;
      std::memcpy(&slope, slopes + s, sizeof slope);
      Bits wide;
      Quad values;
      code_values(codes + s, wide, values);
      const Bits keep = (wide != static_cast<int64_t>(missing)) & (slope != 0.0);
      const Bits t = reinterpret_cast<Bits>(slope * values);
      const Quad terms = reinterpret_cast<Quad>((t & keep) | (no_term & ~keep));
      u = (((u + terms[0]) + terms[1]) + terms[2]) + terms[3];
    }
    for (; s < k; ++s) {
      if (codes[s] != missing && slopes[s] != 0.0) u += slopes[s] * static_cast<double>(codes[s]);
    }
    out[i] = u;
  }
}

namespace {

// dense_ramp_outputs of `count` rows, the j-th row row(j) at leaf leaf(j), into out[j]. A
// skipped term becomes -0.0, which leaves every sum as it is, so a row's additions stay one chain
// in slot order.
template <class Row, class Leaf>
[[gnu::always_inline]] inline void ramp_outputs_of(const DenseRampOutputs& in, std::size_t count,
                                                   Row&& row, Leaf&& leaf_of, double* out) {
  const std::size_t k = in.k;
  const uint16_t missing = in.missing;
  const Bits no_term = reinterpret_cast<Bits>(Quad{-0.0, -0.0, -0.0, -0.0});
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t i = row(j);
    const std::size_t leaf = leaf_of(j);
    const uint16_t* const codes = in.codes + i * k;
    const double* const slopes = in.slopes + leaf * k;
    double ramp = 0.0;
    std::size_t s = 0;
    for (; s + 4 <= k; s += 4) {
      Quad slope;
      std::memcpy(&slope, slopes + s, sizeof slope);
      Bits wide;
      Quad values;
      code_values(codes + s, wide, values);
      const Bits keep = wide != static_cast<int64_t>(missing);
      const Bits t = reinterpret_cast<Bits>(slope * values);
      const Quad terms = reinterpret_cast<Quad>((t & keep) | (no_term & ~keep));
      ramp = (((ramp + terms[0]) + terms[1]) + terms[2]) + terms[3];
    }
    for (; s < k; ++s) {
      if (codes[s] != missing) ramp += slopes[s] * static_cast<double>(codes[s]);
    }
    const double pair = 0.0;
    const double quad = 0.0;
    out[j] = in.values[leaf] + (ramp + pair + quad);
  }
}

}  // namespace

__attribute__((target_clones("avx2", "default"))) void dense_ramp_outputs(
    const DenseRampOutputs& in, const uint32_t* leaves, std::size_t begin, std::size_t end,
    double* out) {
  ramp_outputs_of(
      in, end - begin, [&](std::size_t j) { return begin + j; },
      [&](std::size_t j) { return leaves[j]; }, out);
}

__attribute__((target_clones("avx2", "default"))) void dense_ramp_outputs(
    const DenseRampOutputs& in, const uint16_t* leaves, std::size_t begin, std::size_t end,
    double* out) {
  ramp_outputs_of(
      in, end - begin, [&](std::size_t j) { return begin + j; },
      [&](std::size_t j) { return leaves[j]; }, out);
}

__attribute__((target_clones("avx2", "default"))) void dense_ramp_outputs_of_rows(
    const DenseRampOutputs& in, const uint32_t* rows, const uint32_t* leaves, std::size_t count,
    double* out) {
  ramp_outputs_of(
      in, count, [&](std::size_t j) { return rows[j]; }, [&](std::size_t j) { return leaves[j]; },
      out);
}

namespace {

// Where add_tile_rows reads a leaf's rows: through the leaf's row list from the row-major codes
// and the gradient arrays, or from the rows packed in row order.
struct ListedRows {
  const DenseSlopeRows& in;
  std::size_t size() const { return in.rows.size(); }
  void prefetch(std::size_t r) const { prefetch_ahead(in, r); }
  bool selected(std::size_t r) const { return in.selected[in.rows[r]] != 0; }
  const uint16_t* codes(std::size_t r) const {
    return in.codes + static_cast<std::size_t>(in.rows[r]) * in.stride;
  }
  // Inlined so that the wide kernels that read them never call out with the 256-bit registers'
  // upper halves in use (a plain callee's scalar loads would pay a switch of register state).
  [[gnu::always_inline]] double g(std::size_t r) const { return in.grad(in.rows[r]); }
  [[gnu::always_inline]] double h(std::size_t r) const { return in.hess(in.rows[r]); }
};

struct PackedRows {
  std::span<const PackedSlopeRow> rows;
  std::size_t size() const { return rows.size(); }
  void prefetch(std::size_t) const {}
  bool selected(std::size_t r) const { return rows[r].selected != 0; }
  const uint16_t* codes(std::size_t r) const { return rows[r].codes; }
  double g(std::size_t r) const { return rows[r].g; }
  double h(std::size_t r) const { return rows[r].h; }
};

// Table rows [a0, a0 + L) of a table of kSlopeTileCols columns (rows from `live` on are not
// stored), row by row: the row's regressors and left factors go straight into the tile's sums,
// which stay in registers, never through memory. The row's left factors (g, h, h z_0, ...,
// h z_7, then zeros) are laid out once a row, and each of the tile's rows takes its own from
// there, wherever the tile starts.
template <std::size_t L, class Rows>
[[gnu::always_inline]] inline void add_tile_rows(const DenseSlopeRows& in, const Rows& rows,
                                                 std::size_t a0, std::size_t live,
                                                 double* __restrict sums, double& G, double& H) {
  static_assert(kSlopeTileCols == 8 && L >= 1 && L <= kSlopeTileLefts + 1);
  const uint16_t missing = in.missing;
  Quad t[L][2] = {};
  std::memcpy(t, sums, live * sizeof t[0]);
  alignas(32) double lefts[16] = {};
  const double* const at = lefts + a0;
  double g_sum = 0.0;
  double h_sum = 0.0;
  const std::size_t n = rows.size();
  for (std::size_t r = 0; r < n; ++r) {
    rows.prefetch(r);
    if (!rows.selected(r)) continue;
    const uint16_t* const codes = rows.codes(r);
    Quad z[2];
    dense_regressors(codes, in.scale, missing, reinterpret_cast<double*>(&z[0]));
    dense_regressors(codes + 4, in.scale + 4, missing, reinterpret_cast<double*>(&z[1]));
    const double g = rows.g(r);
    const double h = rows.h(r);
    g_sum += g;
    h_sum += h;
    lefts[0] = g;
    lefts[1] = h;
    const Quad hz0 = h * z[0];
    const Quad hz1 = h * z[1];
    std::memcpy(lefts + 2, &hz0, sizeof hz0);
    std::memcpy(lefts + 6, &hz1, sizeof hz1);
#pragma GCC unroll 8
    for (std::size_t a = 0; a < L; ++a) {
      const double left = at[a];
      t[a][0] += left * z[0];
      t[a][1] += left * z[1];
    }
  }
  std::memcpy(sums, t, live * sizeof t[0]);
  G = g_sum;
  H = h_sum;
}

// add_tile_rows of the table rows [a0, a1), held in as few registers as they need.
template <class Rows>
[[gnu::always_inline]] inline void add_tile_rows_of(const DenseSlopeRows& in, const Rows& rows,
                                                    std::size_t a0, std::size_t a1,
                                                    double* __restrict sums, double& G, double& H) {
  const std::size_t live = a1 - a0;
  if (live <= 3) {
    add_tile_rows<3>(in, rows, a0, live, sums, G, H);
  } else if (live <= kSlopeTileLefts) {
    add_tile_rows<kSlopeTileLefts>(in, rows, a0, live, sums, G, H);
  } else {
    add_tile_rows<kSlopeTileLefts + 1>(in, rows, a0, live, sums, G, H);
  }
}

__attribute__((target_clones("avx2", "default"))) void add_dense_tile_rows(const DenseSlopeRows& in,
                                                                           std::size_t a0,
                                                                           std::size_t a1,
                                                                           double* __restrict sums,
                                                                           double& G, double& H) {
  add_tile_rows_of(in, ListedRows{in}, a0, a1, sums, G, H);
}

__attribute__((target_clones("avx2", "default"))) void add_packed_tile_rows(
    const DenseSlopeRows& in, std::span<const PackedSlopeRow> rows, std::size_t a0, std::size_t a1,
    double* __restrict sums, double& G, double& H) {
  add_tile_rows_of(in, PackedRows{rows}, a0, a1, sums, G, H);
}

}  // namespace

std::pair<double, double> add_dense_slope_groups(const DenseSlopeRows& in, std::size_t first,
                                                 std::size_t last, double* table,
                                                 SlopeBatchScratch& scratch) {
  const std::size_t cols = in.table.cols;
  if (cols == kSlopeTileCols && last == first + 1) {
    double G = 0.0;
    double H = 0.0;
    const std::size_t a0 = first * kSlopeTileLefts;
    add_dense_tile_rows(in, a0, a0 + kSlopeTileLefts, table + a0 * cols, G, H);
    return {G, H};
  }
  std::vector<double>& z = scratch.z;
  std::vector<double>& left = scratch.left;
  // A row's left factors may read a few regressors past its own (see slope_group_left_factors):
  // the last row's read zeros.
  z.assign(kSlopeBatchRows * cols + kSlopeTileLefts, 0.0);
  left.resize((last - first) * kSlopeBatchRows * kSlopeTileLefts);
  double G = 0.0;
  double H = 0.0;
  std::size_t next = 0;
  while (next < in.rows.size()) {
    const std::size_t filled =
        fill_dense_batch(in, {first, last}, next, z.data(), left.data(), G, H);
    for (std::size_t k = first; k < last; ++k) {
      if (filled == 0) continue;
      // Only the group's live table rows (see add_group_tiles).
      const std::size_t live = std::min(kSlopeTileLefts, in.table.p + 2 - k * kSlopeTileLefts);
      add_group_tiles(filled, cols, in.table.p, live,
                      left.data() + (k - first) * kSlopeBatchRows * kSlopeTileLefts, z.data(),
                      table + k * kSlopeTileLefts * cols);
    }
  }
  return {G, H};
}

void read_slope_table(const SlopeTable& t, const double* table, std::span<double> gz,
                      std::span<double> hz, std::span<double> hzz) {
  for (std::size_t j = 0; j < t.p; ++j) {
    gz[j] = table[j];
    hz[j] = table[t.cols + j];
    std::copy_n(table + (2 + j) * t.cols, t.p, hzz.data() + j * t.p);
  }
}

std::pair<double, double> add_dense_slope_lefts(const DenseSlopeRows& in, std::size_t a0,
                                                std::size_t a1, double* table) {
  double G = 0.0;
  double H = 0.0;
  add_dense_tile_rows(in, a0, a1, table + a0 * in.table.cols, G, H);
  return {G, H};
}

void pack_dense_slope_rows(const DenseSlopeRows& rows_in, std::size_t begin, std::size_t end,
                           PackedSlopeRow* out) {
  // In locals: the compiler would otherwise read the arrays' places again after every store.
  const DenseSlopeRows in = rows_in;
  for (std::size_t r = begin; r < end; ++r) {
    prefetch_ahead(in, r);
    const uint32_t i = in.rows[r];
    PackedSlopeRow& row = out[r - begin];
    std::memcpy(row.codes, in.codes + static_cast<std::size_t>(i) * in.stride, sizeof row.codes);
    row.g = in.grad(i);
    row.h = in.hess(i);
    row.selected = in.selected[i];
  }
}

std::pair<double, double> add_packed_slope_lefts(const DenseSlopeRows& in,
                                                 std::span<const PackedSlopeRow> rows,
                                                 std::size_t a0, std::size_t a1, double* table) {
  double G = 0.0;
  double H = 0.0;
  add_packed_tile_rows(in, rows, a0, a1, table + a0 * in.table.cols, G, H);
  return {G, H};
}

}  // namespace orvane
