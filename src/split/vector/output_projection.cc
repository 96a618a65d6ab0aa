/*
 * Builds a short list of directions in output space, and prices a split on rows B with leaf values
 * fitted on rows A. Each direction passes through one gate that centres it, scales it and drops
 * near-repeats, so the earlier of two equal offers stays. The gain routes A and B through the
 * candidate separately and gets each right side as total minus left, so the sums in a row set must
 * cover exactly its rows.
 */
#include "split/vector/output_projection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "split/vector/leaf_vector.h"
#include "tree/binned_walk.h"

namespace orvane {

void center_output_vector(std::vector<std::vector<double>>& list, std::vector<double> v) {
  if (v.empty()) return;
  const double n = centre_and_norm(v);
  // The first test is negated so that a NaN norm is rejected along with a vanishing one, before
  // the division below.
  if (!(n > 1e-12) || !std::isfinite(n)) return;
  for (double& x : v) x /= n;
  for (const std::vector<double>& a : list) {
    // Skipping other lengths keeps the index loop inside both vectors.
    if (a.size() != v.size()) continue;
    double dist = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) dist += std::fabs(a[i] - v[i]);
    if (dist < 1e-8) return;
  }
  list.push_back(std::move(v));
}

std::vector<std::vector<double>> multi_output_projection(std::span<const double> u,
                                                         std::span<const double> g) {
  const std::size_t n = std::max(u.size(), g.size());
  std::vector<std::vector<double>> list;
  if (n < 2) return list;
  std::vector<double> v(n, 0.0);
  std::copy(u.begin(), u.end(), v.begin());
  // The call gets a copy, so v keeps its n entries and can be refilled for the next direction.
  center_output_vector(list, v);
  std::fill(v.begin(), v.end(), 0.0);
  for (std::size_t i = 0; i < g.size(); ++i) v[i] = -g[i];
  center_output_vector(list, v);
  // Makes the entries sum to zero: with n = 4 the vector is 1 and three times -1/3.
  const double rest = -1.0 / static_cast<double>(n - 1);
  for (std::size_t k = 0; k < n; ++k) {
    std::fill(v.begin(), v.end(), rest);
    v[k] = 1.0;
    center_output_vector(list, v);
  }
  // Pairs among the outputs pushed hardest; beyond 8 outputs only the top 5, which bounds the
  // list at 10 pair vectors however many classes there are.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // |G| is compared with a NaN-safe key so the order stays a strict weak order.
  const auto magnitude = [&](std::size_t i) {
    const double m = std::fabs(g[i]);
    // No real magnitude is below 0, so -1 puts NaN outputs last in the descending order.
    return std::isnan(m) ? -1.0 : m;
  };
  // Being stable, the sort leaves outputs of equal magnitude in index order, which makes the
  // choice of pairs repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return magnitude(a) > magnitude(b); });
  const std::size_t e = n <= 8 ? n : 5;
  for (std::size_t a = 0; a < e; ++a) {
    // With n = 2 the single pair repeats a one-against-the-rest vector, and the gate drops it.
    for (std::size_t b = a + 1; b < e; ++b) {
      std::fill(v.begin(), v.end(), 0.0);
      v[order[a]] = 1.0;
      v[order[b]] = -1.0;
      center_output_vector(list, v);
    }
  }
  return list;
}

OutputSums sum_left_multi_output(const SplitCandidate& candidate, const OutputGradients& outputs,
                                 std::span<const uint32_t> rows) {
  const BinnedData& binned = *outputs.binned;
  const std::span<const double> grad = outputs.grad;
  const std::span<const double> hess = outputs.hess;
  const std::size_t k = outputs.k;
  const std::size_t n_rows = outputs.n_rows;
  OutputSums s{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0)};
  for (const uint32_t row : rows) {
    if (!candidate_goes_left(candidate, binned, row)) continue;
    for (std::size_t j = 0; j < k; ++j) {
      // Output 2 of row 7 among 100 rows is entry 2 * 100 + 7 = 207.
      s.g[j] += grad[j * n_rows + row];
      s.h[j] += hess[j * n_rows + row];
    }
  }
  return s;
}

namespace {

// The second-order loss change of applying the values w to rows with sums g and h.
double second_order_change(std::span<const double> g, std::span<const double> h,
                           std::span<const double> w) {
  // Negative means the loss falls: g = -4, h = 3, w = 1 gives -4 + 1.5 = -2.5.
  double q = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) q += g[i] * w[i] + w[i] * (0.5 * h[i] * w[i]);
  return q;
}

}  // namespace

double multi_output_split_gain(const OutputGradients& outputs, const SplitCandidate& candidate,
                               const OutputRowSet& a, const OutputRowSet& b, double lambda,
                               double mcw) {
  constexpr double kNoGain = -std::numeric_limits<double>::infinity();
  const std::size_t k = outputs.k;
  const std::span<const double> ga = a.g, ha = a.h, gb = b.g, hb = b.h;
  const OutputSums la = sum_left_multi_output(candidate, outputs, a.rows);
  std::vector<double> wp(k), wl(k), wr(k);
  double hl_total = 0.0, hr_total = 0.0;
  bool finite = true;
  for (std::size_t j = 0; j < k; ++j) {
    wp[j] = -ga[j] / (lambda + ha[j]);
    wl[j] = -la.g[j] / (lambda + la.h[j]);
    wr[j] = -(ga[j] - la.g[j]) / (lambda + (ha[j] - la.h[j]));
    hl_total += la.h[j];
    hr_total += ha[j] - la.h[j];
    finite = finite && std::isfinite(wp[j]) && std::isfinite(wl[j]) && std::isfinite(wr[j]);
  }
  // A NaN total passes both comparisons, which is why the finiteness test has to follow.
  if (hl_total < mcw || hr_total < mcw) return kNoGain;
  if (!finite) return kNoGain;
  // B is summed only after A's tests, so a rejected split costs no pass over B.
  OutputSums lb = sum_left_multi_output(candidate, outputs, b.rows);
  std::vector<double> grb(k), hrb(k);
  for (std::size_t j = 0; j < k; ++j) {
    grb[j] = gb[j] - lb.g[j];
    hrb[j] = hb[j] - lb.h[j];
  }
  // An unsplit change of -2.5 against a split change of -4 gives a gain of 1.5.
  return second_order_change(gb, hb, wp) -
         (second_order_change(lb.g, lb.h, wl) + second_order_change(grb, hrb, wr));
}

}  // namespace orvane
