/*
 * Turns each row of class scores into probabilities: subtract the row's maximum, exponentiate,
 * divide by the row's sum. softmax_rows and softmax_rows_plain share one template that fixes at
 * compile time whether a temperature factor is applied. softmax_rows_reusing follows the plain
 * formula but keeps its inputs and exponentials, so a later pass calls exp only where they
 * changed. Its buffers must first be sized by softmax_reuse_size.
 */
#include "multiclass/softmax.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/numeric.h"
#include "platform/status.h"

namespace orvane {
namespace {

// The plain form leaves the temperature factor out altogether (rather than multiplying by 1),
// so it stays one fixed formula.
template <bool kScaled>
void softmax_impl(std::span<const double> x, std::span<double> out, std::size_t n_rows,
                  std::size_t k, double inv_t) {
  if (n_rows == 0 || k == 0) return;
  // Dividing the size by k avoids the product n_rows * k, which could wrap round and let a short
  // matrix pass.
  ORVANE_CHECK(x.size() / k >= n_rows && out.size() / k >= n_rows,
               "softmax_rows: matrix shorter than n_rows x K");
  const double* xp = x.data();
  double* op = out.data();
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double* row = xp + r * k;
    double* dst = op + r * k;
    // Subtracting the maximum keeps exp from overflowing. Scores 1000 and 1001 give m = 1001,
    // exponentials 0.368 and 1, and probabilities 0.269 and 0.731, where exp(1000) alone would be
    // infinite.
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c) m = floor_at(row[c], m);
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      const double e = kScaled ? std::exp((row[c] - m) * inv_t) : std::exp(row[c] - m);
      dst[c] = e;
      sum += e;
    }
    for (std::size_t c = 0; c < k; ++c) dst[c] = dst[c] / sum;
  }
}

// Compares bits, not values: a NaN matches an identical NaN, while 0.0 and -0.0 count as
// different.
bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

}  // namespace

void softmax_reuse_size(SoftmaxReuse& reuse, std::size_t n_rows, std::size_t k) {
  reuse.x.assign(n_rows * k, 0.0);
  reuse.e.assign(n_rows * k, 0.0);
  reuse.max.assign(n_rows, 0.0);
  // The zeros just stored are not a valid row: scores of 0 with maximum 0 would match them, yet
  // exp(0 - 0) is 1, not 0.
  reuse.filled = false;
}

void softmax_rows_reusing(std::span<const double> x, std::span<double> out, std::size_t first_row,
                          std::size_t n_rows, std::size_t k, std::size_t column,
                          SoftmaxReuse& reuse) {
  if (n_rows == 0 || k == 0) return;
  const std::size_t end = first_row + n_rows;
  ORVANE_CHECK(x.size() / k >= end && out.size() / k >= end && reuse.max.size() >= end &&
                   reuse.x.size() / k >= end && reuse.e.size() / k >= end,
               "softmax_rows: matrix shorter than n_rows x K");
  for (std::size_t r = first_row; r < end; ++r) {
    const double* row = x.data() + r * k;
    double* dst = out.data() + r * k;
    double* kept_x = reuse.x.data() + r * k;
    double* kept_e = reuse.e.data() + r * k;
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c) m = floor_at(row[c], m);
    // A new maximum shifts every exponent of the row. Going from (1, 3) to (2, 3) recomputes one
    // exponential, from (1, 3) to (1, 4) both.
    const bool same_max = reuse.filled && same_bits(m, reuse.max[r]);
    reuse.max[r] = m;
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      if (!same_max || !same_bits(row[c], kept_x[c])) {
        kept_x[c] = row[c];
        kept_e[c] = std::exp(row[c] - m);
      }
      sum += kept_e[c];
    }
    // kept_e now covers the whole row, so once reuse is filled, asking for another column of
    // unchanged scores needs no exp.
    if (column < k) {
      dst[column] = kept_e[column] / sum;
    } else {
      for (std::size_t c = 0; c < k; ++c) dst[c] = kept_e[c] / sum;
    }
  }
}

void softmax_rows(std::span<const double> x, std::span<double> out, std::size_t n_rows,
                  std::size_t k, double temperature) {
  if (std::fabs(temperature - 1.0) < 1e-9) {
    softmax_impl<false>(x, out, n_rows, k, 1.0);
  } else {
    softmax_impl<true>(x, out, n_rows, k, 1.0 / temperature);
  }
}

void softmax_rows_plain(std::span<const double> x, std::span<double> out, std::size_t n_rows,
                        std::size_t k) {
  softmax_impl<false>(x, out, n_rows, k, 1.0);
}

}  // namespace orvane
