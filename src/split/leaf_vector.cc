/*
 * Solves the regularised K-output system of a leaf two ways: as the score g'M^-1 g, and as a
 * zero-sum, unit-length direction along the Newton step. The coupled direction solves the full
 * matrix and hands over to the diagonal one when its inputs are too short or its step vanishes.
 * Both directions go through centre_and_norm first and are scaled only after that norm has been
 * tested.
 */
#include "split/leaf_vector.h"

#include <cmath>
#include <cstddef>

#include "platform/linear_solve.h"
#include "platform/numeric.h"

namespace orvane {
namespace {

// Writes M = diag(lambda + D) - C into m (K^2 values).
void fill_coupled_matrix(std::size_t k, std::span<const double> d, std::span<const double> c,
                         double lambda, std::span<double> m) {
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      const double cij = c[i * k + j];
      m[i * k + j] = i == j ? (lambda + d[i]) - cij : -cij;
    }
  }
}

void scale_by_inverse(std::vector<double>& v, double n) {
  for (double& x : v) x /= n;
}

}  // namespace

double cholesky_solve(std::span<const double> g, std::span<const double> d,
                      std::span<const double> c, double lambda, std::span<double> scratch_matrix,
                      std::span<double> scratch_vector) {
  const std::size_t k = g.size();
  // The saturating product cannot wrap to a small number, so a huge k fails the size checks below
  // instead of passing them.
  const uint64_t k2 = saturating_mul(k, k);
  if (k == 0 || d.size() < k || c.size() < k2 || scratch_matrix.size() < k2 ||
      scratch_vector.size() < k) {
    return 0.0;
  }
  const std::span<double> m = scratch_matrix.first(k * k);
  const std::span<double> rhs = scratch_vector.first(k);
  fill_coupled_matrix(k, d, c, lambda, m);
  for (std::size_t i = 0; i < k; ++i) rhs[i] = g[i];
  const std::vector<double> x = cholesky_factor(k, m, rhs);
  double s = 0.0;
  for (std::size_t i = 0; i < k; ++i) s += g[i] * x[i];
  // A failed or indefinite solve scores 0, so callers get a finite, non-negative number.
  return std::isfinite(s) && s > 0.0 ? s : 0.0;
}

std::vector<double> diagonal_leaf_vector(std::span<const double> g, std::span<const double> h,
                                         double lambda) {
  const std::size_t k = g.size();
  if (k == 0) return {};
  // Centring a single value would leave 0 and no direction, hence the fixed answer.
  if (k == 1) return {1.0};
  std::vector<double> v(k);
  for (std::size_t i = 0; i < k; ++i) v[i] = -g[i] / floor_at(lambda + h[i], 1e-12);
  const double n = centre_and_norm(v);
  if (!(n <= 1e-12)) {
    scale_by_inverse(v, n);
    return v;
  }
  // Every per-output step was the same: lean toward the output pushed hardest.
  std::size_t best = 0;
  for (std::size_t i = 1; i < k; ++i) {
    // Equal magnitudes move best to the later output.
    if (!(std::fabs(g[i]) < std::fabs(g[best]))) best = i;
  }
  const double kd = static_cast<double>(k);
  // The unscaled vector has squared length 1 + (k-1)/(k-1)^2 = k/(k-1). For k = 3 it is 1, -1/2,
  // -1/2 with squared length 1.5, and it already sums to 0.
  const double norm = std::sqrt(kd / (kd - 1.0));
  for (std::size_t i = 0; i < k; ++i) v[i] = (i == best ? 1.0 : -1.0 / (kd - 1.0)) / norm;
  return v;
}

std::vector<double> coupled_leaf_vector(std::span<const double> g, std::span<const double> d,
                                        std::span<const double> c, double lambda) {
  const std::size_t k = g.size();
  if (k < 2) return diagonal_leaf_vector(g, d, lambda);
  if (d.size() < k) {
    // Too few coupling sums to use: the diagonal direction, reading missing sums as 0 rather
    // than past the end of d.
    std::vector<double> padded(k, 0.0);
    for (std::size_t i = 0; i < d.size(); ++i) padded[i] = d[i];
    return diagonal_leaf_vector(g, padded, lambda);
  }
  if (c.size() < saturating_mul(k, k)) return diagonal_leaf_vector(g, d, lambda);
  std::vector<double> m(k * k);
  fill_coupled_matrix(k, d, c, lambda, m);
  std::vector<double> rhs(k);
  // The negated gradient makes the solution a descent step, with the same sign as the diagonal
  // version.
  for (std::size_t i = 0; i < k; ++i) rhs[i] = -g[i];
  std::vector<double> x = cholesky_factor(k, m, rhs);
  const double n = centre_and_norm(x);
  if (n <= 1e-12) return diagonal_leaf_vector(g, d, lambda);
  scale_by_inverse(x, n);
  return x;
}

// Centres v in place and returns the length of the centred vector without scaling by it, so the
// caller can reject a length near 0 before dividing.
double centre_and_norm(std::vector<double>& v) {
  double sum = 0.0;
  for (const double x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  double sq = 0.0;
  for (double& x : v) {
    x -= mean;
    sq += x * x;
  }
  return std::sqrt(sq);
}

}  // namespace orvane
