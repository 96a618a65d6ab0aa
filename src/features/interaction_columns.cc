/*
 * Builds one derived column from two columns of a row-major matrix. product_column and hash_column
 * differ only in the value function they hand to pair_column, which checks the shape and walks the
 * rows. Both value functions return NaN for a NaN input, so missing values stay missing.
 */
#include "features/interaction_columns.h"

#include <cmath>
#include <string>

#include "platform/numeric.h"
#include "platform/status.h"

namespace orvane {
namespace {

template <class Value>
std::vector<double> pair_column(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                                uint64_t a, uint64_t b, Value value) {
  // Passing this also means n_cols is not 0, which the division in the next check needs.
  ORVANE_CHECK(a < n_cols && b < n_cols, "pair column (" + std::to_string(a) + ", " +
                                             std::to_string(b) + ") of rows with " +
                                             std::to_string(n_cols) + " columns");
  // Dividing avoids the overflow that n_rows x n_cols could hit.
  ORVANE_CHECK(x.size() / n_cols >= n_rows, "pair column: the matrix lacks rows");
  std::vector<double> out(n_rows);
  const double* row = x.data();
  for (std::size_t r = 0; r < n_rows; ++r, row += n_cols) out[r] = value(row[a], row[b]);
  return out;
}

}  // namespace

double interaction_product(double u, double v) {
  if (std::isnan(u) || std::isnan(v)) return std::nan("");
  return u * v;
}

double interaction_hash(double u, double v) {
  if (std::isnan(u) || std::isnan(v)) return std::nan("");
  // Two's-complement products: only their lowest 8 bits count, and unsigned arithmetic keeps
  // them defined where the signed products would overflow.
  const uint64_t p = static_cast<uint64_t>(saturating_cast<int64_t>(u));
  const uint64_t q = static_cast<uint64_t>(saturating_cast<int64_t>(v));
  // For u = 3 and v = 5: 201 XOR 485 is 300, whose low 8 bits give 44; swapped, 335 XOR 291 gives
  // 108.
  return static_cast<double>(((p * 67u) ^ (q * 97u)) & 0xFFu);
}

std::vector<double> product_column(std::span<const double> x, std::size_t n_rows,
                                   std::size_t n_cols, uint64_t a, uint64_t b) {
  return pair_column(x, n_rows, n_cols, a, b, interaction_product);
}

std::vector<double> hash_column(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                                uint64_t a, uint64_t b) {
  return pair_column(x, n_rows, n_cols, a, b, interaction_hash);
}

}  // namespace orvane
