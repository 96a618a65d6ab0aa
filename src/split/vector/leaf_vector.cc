#include "split/vector/leaf_vector.h"

#include <cmath>
#include <cstddef>

#include "platform/linear_solve.h"
#include "platform/numeric.h"
#include "platform/status.h"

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

// One value of each of the sides solved together. The lane-wise operations of the vector are
// those of the scalar expressions, each rounded on its own.
typedef double SolveLanes __attribute__((vector_size(kCoupledLanes * sizeof(double)),
                                         aligned(sizeof(double)), may_alias));

// The scans need four scores a threshold, and four independent solves side by side keep the
// processor busy where one solve waits on each of its own sums. Every lane makes the same
// operations in the same order as cholesky_solve (its factorisation, its two substitutions and
// the final dot product), so each score is the same number; a lane whose factorisation fails
// scores 0, as its zero solution would.
__attribute__((target_clones("avx2", "default"))) void solve_side_by_side(
    const CoupledSide (&sides)[kCoupledLanes], std::size_t n, double lambda, double* lanes,
    double (&out)[kCoupledLanes]) {
  constexpr std::size_t L = kCoupledLanes;
  static_assert(L == 4, "one initialiser a lane");
  // Entry (i, j) of every lane at l[i * n + j].
  SolveLanes* l = reinterpret_cast<SolveLanes*>(lanes);
  SolveLanes* y = l + n * n;
  SolveLanes* x = y + n;
  const CoupledSide &s0 = sides[0], &s1 = sides[1], &s2 = sides[2], &s3 = sides[3];
  bool ok[L] = {true, true, true, true};
  for (std::size_t i = 0; i < n; ++i) {
    SolveLanes sq = {};
    for (std::size_t t = 0; t < i; ++t) sq += l[i * n + t] * l[i * n + t];
    const SolveLanes d = {s0.d[i], s1.d[i], s2.d[i], s3.d[i]};
    const std::size_t ii = i * n + i;
    const SolveLanes c = {s0.c[ii], s1.c[ii], s2.c[ii], s3.c[ii]};
    const SolveLanes pivot_sq = ((lambda + d) - c) - sq;
    SolveLanes pivot;
    for (std::size_t q = 0; q < L; ++q) {
      if (!(pivot_sq[q] > 1e-30)) ok[q] = false;
      pivot[q] = std::sqrt(pivot_sq[q]);
    }
    l[i * n + i] = pivot;
    for (std::size_t j = i + 1; j < n; ++j) {
      SolveLanes dot = {};
      for (std::size_t t = 0; t < i; ++t) dot += l[j * n + t] * l[i * n + t];
      const std::size_t ji = j * n + i;
      const SolveLanes cji = {s0.c[ji], s1.c[ji], s2.c[ji], s3.c[ji]};
      l[j * n + i] = (-cji - dot) / pivot;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    SolveLanes dot = {};
    for (std::size_t t = 0; t < i; ++t) dot += l[i * n + t] * y[t];
    const SolveLanes g = {s0.g[i], s1.g[i], s2.g[i], s3.g[i]};
    y[i] = (g - dot) / l[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    SolveLanes dot = {};
    for (std::size_t t = i + 1; t < n; ++t) dot += l[t * n + i] * x[t];
    x[i] = (y[i] - dot) / l[i * n + i];
  }
  SolveLanes score = {};
  for (std::size_t i = 0; i < n; ++i) {
    const SolveLanes g = {s0.g[i], s1.g[i], s2.g[i], s3.g[i]};
    score += g * x[i];
  }
  for (std::size_t q = 0; q < L; ++q) {
    out[q] = ok[q] && std::isfinite(score[q]) && score[q] > 0.0 ? score[q] : 0.0;
  }
}

}  // namespace

void coupled_scores_side_by_side(const CoupledSide (&sides)[kCoupledLanes], std::size_t k,
                                 double lambda, std::span<double> lanes,
                                 double (&out)[kCoupledLanes]) {
  ORVANE_CHECK(lanes.size() >= (k * k + 2 * k) * kCoupledLanes,
               "coupled side-by-side solve with too little lane scratch");
  solve_side_by_side(sides, k, lambda, lanes.data(), out);
}

double cholesky_solve(std::span<const double> g, std::span<const double> d,
                      std::span<const double> c, double lambda, std::span<double> scratch_matrix,
                      std::span<double> scratch_vector) {
  const std::size_t k = g.size();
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
  return std::isfinite(s) && s > 0.0 ? s : 0.0;
}

std::vector<double> diagonal_leaf_vector(std::span<const double> g, std::span<const double> h,
                                         double lambda) {
  const std::size_t k = g.size();
  if (k == 0) return {};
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
    if (!(std::fabs(g[i]) < std::fabs(g[best]))) best = i;
  }
  const double kd = static_cast<double>(k);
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
  for (std::size_t i = 0; i < k; ++i) rhs[i] = -g[i];
  std::vector<double> x = cholesky_factor(k, m, rhs);
  const double n = centre_and_norm(x);
  if (n <= 1e-12) return diagonal_leaf_vector(g, d, lambda);
  scale_by_inverse(x, n);
  return x;
}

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
