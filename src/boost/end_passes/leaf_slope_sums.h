// The sums of a leaf's slope regression, added up row by row.
//
// A leaf with p regressors z needs, over its rows in row order, Gz_j = sum g z_j,
// Hz_j = sum h z_j and Hzz_jc = sum (h z_j) z_c. All three are products of a row's "left
// factors" (g, h, h z_0, ..., h z_(p-1)) with its regressors z_c, so they are kept as one table
// of p + 2 rows (left factors) by p columns whose every entry is a serial sum over the rows in
// the order they are added. The table's rows are added up in groups of kSlopeTileLefts, each
// group on its own and in tiles whose entries stay in registers while a batch of rows goes by:
// every entry still takes its rows one after the other, and the groups of a large leaf can be
// added up side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvane {

// Rows per batch of the slope sums, and the table rows and columns of a tile.
inline constexpr std::size_t kSlopeBatchRows = 128;
inline constexpr std::size_t kSlopeTileLefts = 4;
inline constexpr std::size_t kSlopeTileCols = 8;

// The table of a leaf of p regressors: its column count (the stride of a row of it and of a
// batch row of regressors) and its groups of kSlopeTileLefts rows (padding rows and columns
// hold sums of zeros).
struct SlopeTable {
  std::size_t p = 0;
  std::size_t cols = 0;
  std::size_t groups = 0;
};
SlopeTable slope_table(std::size_t p);

// Left factor i of a row with gradient g, hessian h and regressors z (0 beyond p + 2).
inline double slope_left_factor(std::size_t i, std::size_t p, double g, double h, const double* z) {
  if (i == 0) return g;
  if (i == 1) return h;
  return i - 2 < p ? h * z[i - 2] : 0.0;
}

// Adds n batch rows to one group of the table (kSlopeTileLefts rows of t.cols entries at
// `group`), row by row: group[a][c] += left[r][a] z[r][c], with left kSlopeTileLefts and z t.cols
// (padding columns 0) values a row.
void add_slope_group_rows(const SlopeTable& t, std::size_t n, const double* left, const double* z,
                          double* group);

// The rows' gradients and hessians: row i's are g[i] and h[i], or, for rows kept once a group
// (group_of not null), group_p[group_of[i]] - y[i] and group_h[group_of[i]], what g and h would
// hold, and g and h are not read.
struct SlopeRowGradients {
  const double* g = nullptr;
  const double* h = nullptr;
  const uint32_t* group_of = nullptr;
  const double* group_p = nullptr;
  const double* group_h = nullptr;
  const double* y = nullptr;

  double grad(std::size_t i) const {
    return group_of != nullptr ? group_p[group_of[i]] - y[i] : g[i];
  }
  double hess(std::size_t i) const { return group_of != nullptr ? group_h[group_of[i]] : h[i]; }
};

// A leaf whose regressors are read straight from a row-major copy of bin codes: regressor j of
// row i is codes[i stride + j] times scale[j], or 0 when the code is `missing`.
struct DenseSlopeRows {
  SlopeTable table;
  std::span<const uint32_t> rows;  // ascending; only rows with selected[i] != 0 are added
  const uint8_t* selected;
  SlopeRowGradients grads;
  // Readable up to codes[i stride + table.cols) for every row i: padding codes are read too.
  const uint16_t* codes;
  std::size_t stride;
  const double* scale;  // table.cols multipliers, 0 beyond p
  uint16_t missing;

  double grad(std::size_t i) const { return grads.grad(i); }
  double hess(std::size_t i) const { return grads.hess(i); }
};

// The rows' regressors and left factors of one batch of slope sums, owned by the task that adds
// up a leaf's slope groups (or by the serial run of a tree's tasks): a task reuses them across its
// rows, and no buffer outlives the fit on a pool thread.
struct SlopeBatchScratch {
  std::vector<double> z;
  std::vector<double> left;
};

// Adds the leaf's selected rows, in row order, to groups [first, last) of its table (group k at
// table + k kSlopeTileLefts table.cols) as add_slope_group_rows would, but for the padding table
// rows from p + 2 on, which are left as they are; returns the sums of their g and h in row order.
std::pair<double, double> add_dense_slope_groups(const DenseSlopeRows& in, std::size_t first,
                                                 std::size_t last, double* table,
                                                 SlopeBatchScratch& scratch);

// The most table rows add_dense_slope_lefts adds up at once.
inline constexpr std::size_t kSlopeMostLefts = kSlopeTileLefts + 1;

// Adds the leaf's selected rows, in row order, to table rows [a0, a1) (a1 - a0 <= kSlopeMostLefts,
// a1 <= p + 2) of a table of kSlopeTileCols columns, as add_dense_slope_groups adds them to a
// group's; returns the sums of their g and h in row order. A table's live rows (p + 2) are then
// split between passes by its own measure, not by the groups' four, which leave padding rows to
// add up.
std::pair<double, double> add_dense_slope_lefts(const DenseSlopeRows& in, std::size_t a0,
                                                std::size_t a1, double* table);

// A row of a leaf as add_packed_slope_lefts reads it: the kSlopeTileCols codes that
// add_dense_slope_lefts reads from the row-major copy (padding codes included), its gradient,
// hessian and selection flag. A large leaf's rows lie far apart in those arrays; copied in row
// order into one run, the passes over its table rows read them as a stream, and the copy itself
// is cut among the pool's threads.
struct PackedSlopeRow {
  uint16_t codes[kSlopeTileCols];
  double g;
  double h;
  uint8_t selected;
};

// out[r - begin] = row in.rows[r] for r in [begin, end): its codes, g, h and selection.
void pack_dense_slope_rows(const DenseSlopeRows& in, std::size_t begin, std::size_t end,
                           PackedSlopeRow* out);

// add_dense_slope_lefts of a leaf from its rows packed in row order (all of in.rows, packed by
// pack_dense_slope_rows): the same sums, term for term. Only in.table, in.scale and in.missing
// are read of `in`.
std::pair<double, double> add_packed_slope_lefts(const DenseSlopeRows& in,
                                                 std::span<const PackedSlopeRow> rows,
                                                 std::size_t a0, std::size_t a1, double* table);

// The left factors of group k of a row (kSlopeTileLefts values at `left`) with gradient g,
// hessian h and regressors z. Left factors beyond p + 2 (padding rows of the table) are h times
// whatever z holds there: z must be readable up to z[4 k + 1] and hold numbers.
inline void slope_group_left_factors(std::size_t k, double g, double h, const double* z,
                                     double* left) {
  if (k == 0) {
    left[0] = g;
    left[1] = h;
    left[2] = h * z[0];
    left[3] = h * z[1];
    return;
  }
  const double* const zk = z + k * kSlopeTileLefts - 2;
  for (std::size_t a = 0; a < kSlopeTileLefts; ++a) left[a] = h * zk[a];
}

// A tree's leaf outputs read from a row-major copy of bin codes: row i sits at leaf[i], whose
// value is values[leaf] and whose slot s has slope slopes[leaf k + s]; codes[i k + s] is the
// row's code for slot s.
struct DenseTermRows {
  const uint32_t* leaf;
  const double* values;
  const double* slopes;
  const uint16_t* codes;
  std::size_t k;
  uint16_t missing;
};

// out[i] for rows [begin, end): the leaf's value plus, one slot after the other, slope times
// code for every slot whose slope is not 0 and whose code is not missing, as adding each such
// term in a branch gives it.
void dense_term_outputs(const DenseTermRows& in, std::size_t begin, std::size_t end, double* out);

// A tree's outputs as prediction forms them from a row-major copy of bin codes, for a tree whose
// only leaf terms are its ramp terms: row i sits at leaves[i], and its output is values[leaf] plus
// the terms' sum, added in slot order from +0.0 over the slots whose code (codes[i k + s]) is
// not missing, each term slopes[leaf k + s] times the code, then plus 0.0 twice for the absent
// pair and quadratic terms, as leaf_extra_terms adds them.
struct DenseRampOutputs {
  const double* values;
  const double* slopes;
  const uint16_t* codes;
  std::size_t k;
  uint16_t missing;
};

// out[i - begin] for rows [begin, end), row i at leaf leaves[i - begin] (see DenseRampOutputs).
void dense_ramp_outputs(const DenseRampOutputs& in, const uint32_t* leaves, std::size_t begin,
                        std::size_t end, double* out);
void dense_ramp_outputs(const DenseRampOutputs& in, const uint16_t* leaves, std::size_t begin,
                        std::size_t end, double* out);
// The same of `count` listed rows: out[j] for row rows[j] at leaf leaves[j].
void dense_ramp_outputs_of_rows(const DenseRampOutputs& in, const uint32_t* rows,
                                const uint32_t* leaves, std::size_t count, double* out);

// The sums from a finished table: gz and hz (p each), hzz (p x p, row-major).
void read_slope_table(const SlopeTable& t, const double* table, std::span<double> gz,
                      std::span<double> hz, std::span<double> hzz);

}  // namespace orvane
