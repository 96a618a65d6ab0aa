/*
 * Solves dense symmetric systems by one of two methods chosen on size: a direct factorisation up
 * to 64 unknowns, a capped iteration above that. solve_linear_system checks the sizes and zeroes x
 * and the second buffer first; both methods index those vectors without resizing them, and the
 * iteration starts from that zero x. The other two entry points own their buffers and turn a
 * failure into n zeros, which a caller can't tell from a true zero solution.
 */
#include "platform/linear_solve.h"

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"

namespace orvane {
namespace {

constexpr uint64_t kCholeskyMaxN = 64;
constexpr int kMaxCgSteps = 12;

// Builds L with A = L L^T column by column, then solves L y = b forwards and L^T x = y backwards.
// For A = [4 2; 2 5] and b = [8 12], L = [2 0; 1 2], y = [4 4] and x = [1 2].
bool solve_cholesky(std::size_t n, std::span<const double> a, std::span<const double> b,
                    std::vector<double>& factor, std::vector<double>& y, std::vector<double>& x) {
  factor.assign(n * n, 0.0);
  double* l = factor.data();
  for (std::size_t i = 0; i < n; ++i) {
    double sq = 0.0;
    for (std::size_t k = 0; k < i; ++k) sq += l[i * n + k] * l[i * n + k];
    const double d = a[i * n + i] - sq;
    if (!(d > 1e-30)) return false;  // a NaN pivot fails too: the matrix held a NaN
    const double pivot = std::sqrt(d);
    l[i * n + i] = pivot;
    for (std::size_t j = i + 1; j < n; ++j) {
      double dot = 0.0;
      for (std::size_t k = 0; k < i; ++k) dot += l[j * n + k] * l[i * n + k];
      l[j * n + i] = (a[j * n + i] - dot) / pivot;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    double dot = 0.0;
    for (std::size_t k = 0; k < i; ++k) dot += l[i * n + k] * y[k];
    y[i] = (b[i] - dot) / l[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double dot = 0.0;
    for (std::size_t k = i + 1; k < n; ++k) dot += l[k * n + i] * x[k];
    x[i] = (y[i] - dot) / l[i * n + i];
  }
  return true;
}

bool solve_conjugate_gradients(std::size_t n, std::span<const double> a, std::span<const double> b,
                               std::vector<double>& work, std::vector<double>& q,
                               std::vector<double>& x) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(b[i])) return false;
  }
  work.assign(3 * n, 0.0);
  double* r = work.data();
  double* z = r + n;
  double* p = z + n;
  auto precondition = [&](std::size_t i) {
    // The floor prevents a division by zero on a zero diagonal entry; a NaN entry also becomes
    // 1e-18.
    return r[i] / floor_at(std::fabs(a[i * n + i]), 1e-18);
  };

  double bb = 0.0;
  double rz = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = b[i];
    z[i] = precondition(i);
    p[i] = z[i];
    bb += b[i] * b[i];
    rz += r[i] * z[i];
  }
  if (!std::isfinite(rz)) return false;
  if (std::fabs(rz) <= 1e-30 || bb <= 1e-30) return true;
  // rr is a squared norm, so this asks for a residual of about 1e-8 |b|, or 1e-8 outright when |b|
  // is below 1.
  const double tol = std::max(bb, 1.0) * 1e-16;

  for (int step = 0; step < kMaxCgSteps; ++step) {
    double pq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double qi = 0.0;
      for (std::size_t j = 0; j < n; ++j) qi += a[i * n + j] * p[j];
      q[i] = qi;
      pq += p[i] * qi;
    }
    // A positive-definite A gives pq > 0 for any nonzero p. On failure x may already hold earlier
    // steps.
    if (pq <= 1e-30 || !std::isfinite(pq)) return false;
    const double alpha = rz / pq;
    double rr = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * q[i];
      rr += r[i] * r[i];
    }
    if (!std::isfinite(rr)) return false;
    if (rr <= tol) return true;
    double rz_next = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      z[i] = precondition(i);
      rz_next += r[i] * z[i];
    }
    if (!std::isfinite(rz_next)) return false;
    const double beta = rz_next / std::max(rz, 1e-30);
    for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    rz = rz_next;
  }
  // Running out of steps counts as success: x is the last iterate, with its residual still above
  // tol.
  return true;
}

}  // namespace

bool solve_linear_system(uint64_t n, std::span<const double> a, std::span<const double> b,
                         std::vector<double>& work1, std::vector<double>& work2,
                         std::vector<double>& x) {
  // The product must saturate: for n = 2^32 a plain n * n wraps to 0, and any a would pass.
  if (n == 0 || a.size() < saturating_mul(n, n) || b.size() < n) return false;
  const std::size_t size = static_cast<std::size_t>(n);
  work2.assign(size, 0.0);
  x.assign(size, 0.0);
  if (n <= kCholeskyMaxN) return solve_cholesky(size, a, b, work1, work2, x);
  return solve_conjugate_gradients(size, a, b, work1, work2, x);
}

std::vector<double> solve_linear_system_or_zero(uint64_t n, std::span<const double> a,
                                                std::span<const double> b) {
  std::vector<double> work1, work2, x;
  if (solve_linear_system(n, a, b, work1, work2, x)) return x;
  return std::vector<double>(static_cast<std::size_t>(n), 0.0);
}

std::vector<double> cholesky_factor(uint64_t n, std::span<const double> a,
                                    std::span<const double> b) {
  const std::size_t size = static_cast<std::size_t>(n);
  if (n == 0 || a.size() < saturating_mul(n, n) || b.size() < n) return std::vector<double>(size);
  std::vector<double> factor, y(size, 0.0), x(size, 0.0);
  if (solve_cholesky(size, a, b, factor, y, x)) return x;
  return std::vector<double>(size, 0.0);
}

}  // namespace orvane
