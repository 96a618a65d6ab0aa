#include "multiclass/coupled_leaves.h"

#include <algorithm>
#include <cmath>

#include "multiclass/class_labels.h"
#include "platform/linear_solve.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "tree/binned_walk.h"

namespace orvane {

std::vector<double> coupled_newton_step(std::span<double> m, std::span<const double> g, double n,
                                        double lambda, double max_decrement) {
  const std::size_t kk = g.size();
  ORVANE_CHECK(m.size() == kk * kk, "coupled Newton step with a block of the wrong size");
  const double ridge = floor_at(lambda + lambda / std::sqrt(std::max(n, 1.0)), 1e-6);
  std::vector<double> rhs(kk);
  for (std::size_t i = 0; i < kk; ++i) {
    m[i * kk + i] += ridge;
    rhs[i] = -g[i];
  }
  std::vector<double> x = solve_linear_system_or_zero(kk, m, rhs);
  double sum = 0.0;
  for (const double v : x) sum += v;
  const double mean = sum / static_cast<double>(kk);
  for (double& v : x) v -= mean;
  double dec = 0.0;
  for (std::size_t i = 0; i < kk; ++i) dec += g[i] * x[i];
  dec = -dec;
  if (std::isfinite(dec) && dec > max_decrement) {
    const double scale = std::sqrt(max_decrement / dec);
    for (double& v : x) v *= scale;
  }
  return x;
}

double coupled_decrement_bound(double newton_decrement_cap, double n) {
  return newton_decrement_cap > 0.0 ? newton_decrement_cap * newton_decrement_cap
                                    : std::max(n, 1.0);
}

CoupledLeafSolution solve_coupled_leaves(const CoupledLeafSettings& settings,
                                         const DecisionTree& tree, const BinnedData& binned,
                                         std::span<const double> y, std::span<const double> prob,
                                         std::span<const uint32_t> rows, uint64_t k) {
  const std::size_t n_nodes = tree.values.size();
  const std::size_t kk = static_cast<std::size_t>(k);
  ORVANE_CHECK(n_nodes > 0 && k >= 1, "coupled leaf solve of a tree without nodes or classes");
  // Bad indices would read past the arrays: refused as programming faults.
  for (const uint32_t r : rows) {
    ORVANE_CHECK(
        r < y.size() && r < binned.n_rows && saturating_mul(uint64_t{r} + 1, k) <= prob.size(),
        "coupled leaf solve row beyond the training arrays");
  }
  CoupledLeafSolution out;
  out.node_values.assign(n_nodes * kk, 0.0);
  out.node_row_counts.assign(n_nodes, 0);
  std::vector<double> g(n_nodes * kk, 0.0), hess(n_nodes * kk * kk, 0.0);
  const bool weighted = settings.class_weights.size() == kk;
  for (const uint32_t r : rows) {
    const uint64_t c = class_index(y[r]);
    const double w = weighted && c < k ? settings.class_weights[static_cast<std::size_t>(c)] : 1.0;
    const double* p = prob.data() + static_cast<std::size_t>(r) * kk;
    const auto row = training_row(binned, r);
    std::size_t u = 0;
    while (true) {
      ++out.node_row_counts[u];
      add_softmax_row_terms(g.data() + u * kk, hess.data() + u * kk * kk, p, c, w,
                            settings.label_smooth, kk);
      if (tree.split_features[u] == kLeafNode) break;
      u = node_goes_left(tree, u, row) ? tree.left_children[u] : tree.right_children[u];
    }
  }
  const double lambda = settings.lambda;
  std::vector<double> m(kk * kk);
  for (std::size_t u = 0; u < n_nodes; ++u) {
    const uint32_t n = out.node_row_counts[u];
    if (n == 0) continue;
    std::copy_n(hess.begin() + u * kk * kk, kk * kk, m.begin());
    const std::vector<double> x = coupled_newton_step(
        m, std::span<const double>(g).subspan(u * kk, kk), static_cast<double>(n), lambda,
        coupled_decrement_bound(settings.newton_decrement_cap, n));
    std::copy(x.begin(), x.end(), out.node_values.begin() + u * kk);
  }
  return out;
}

}  // namespace orvane
