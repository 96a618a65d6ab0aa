// The values of the derived pair columns: the product of two numeric columns and a small hash
// of two categorical ones. The fit computes them for its training and evaluation rows and
// prediction re-creates them, so one definition serves both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

// u x v, NaN when either is NaN (infinities multiply by IEEE rules).
double interaction_product(double u, double v);

// ((t(u) x 67) XOR (t(v) x 97)) mod 256 as a double, t truncating toward zero to a signed 64-bit
// integer and saturating at its bounds (infinities included); NaN when either is NaN. The
// products wrap in unsigned 64-bit arithmetic, of which only the lowest 8 bits are kept, so the
// value lies in 0 .. 255. Not symmetric in u and v.
double interaction_hash(double u, double v);

// The column of one pair over the rows of a row-major matrix (value (r, c) at r x n_cols + c):
// n_rows values. Both indices must lie below n_cols and the matrix must hold the rows.
std::vector<double> product_column(std::span<const double> x, std::size_t n_rows,
                                   std::size_t n_cols, uint64_t a, uint64_t b);
std::vector<double> hash_column(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                                uint64_t a, uint64_t b);

}  // namespace orvane
