#include "multiclass/coupled_leaves.h"

#include <algorithm>
#include <cmath>

#include "multiclass/class_labels.h"
#include "platform/linear_solve.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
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

namespace {

constexpr uint32_t kNoParent = ~uint32_t{0};
// Row positions per task of the leaf walk.
constexpr std::size_t kLeafWalkGrain = 2048;

// Where the solve's rows are: the leaf of each row position and every node's parent, so that a
// row's path is its leaf and the leaf's ancestors.
struct RowPaths {
  std::vector<uint32_t> leaf;
  std::vector<uint32_t> parent;
};

RowPaths row_paths(const DecisionTree& tree, const BinnedData& binned,
                   std::span<const uint32_t> rows) {
  RowPaths out;
  const std::size_t n_nodes = tree.values.size();
  out.parent.assign(n_nodes, kNoParent);
  for (std::size_t u = 0; u < n_nodes; ++u) {
    if (tree.split_features[u] == kLeafNode) continue;
    out.parent[tree.left_children[u]] = static_cast<uint32_t>(u);
    out.parent[tree.right_children[u]] = static_cast<uint32_t>(u);
  }
  out.leaf.resize(rows.size());
  parallel_for_chunks(rows.size(), kLeafWalkGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      out.leaf[i] = static_cast<uint32_t>(find_leaf(tree, training_row(binned, rows[i])));
    }
  });
  return out;
}

// The inputs of the per-class sums.
struct SoftmaxTermInputs {
  const CoupledLeafSettings& settings;
  std::span<const double> y, prob;
  std::span<const uint32_t> rows;
  std::size_t k = 0;
};

// Row m of every node's softmax sums: g_m and the block entries (m, j) for j >= m, written to
// both (m, j) and (j, m). Each sum adds the node's rows in list order, the terms being the
// numbers add_softmax_row_terms adds; entry (j, m) would have summed the same products as
// (m, j), p_j p_m being p_m p_j.
void sum_class_row(const SoftmaxTermInputs& in, const RowPaths& paths, std::size_t m,
                   std::span<double> g, std::span<double> hess) {
  const std::size_t kk = in.k, width = kk - m, n_nodes = paths.parent.size();
  const bool weighted = in.settings.class_weights.size() == kk;
  const double smoothing = in.settings.label_smooth;
  const double uniform = 1.0 / static_cast<double>(kk);
  std::vector<double> lg(n_nodes, 0.0), lb(n_nodes * width, 0.0), terms(width);
  for (std::size_t i = 0; i < in.rows.size(); ++i) {
    const uint32_t r = in.rows[i];
    const uint64_t c = class_index(in.y[r]);
    const double w =
        weighted && c < kk ? in.settings.class_weights[static_cast<std::size_t>(c)] : 1.0;
    const double* p = in.prob.data() + static_cast<std::size_t>(r) * kk;
    const double hit = c == m ? 1.0 : 0.0;
    const double t = smoothing > 0.0 ? smoothing * uniform + (1.0 - smoothing) * hit : hit;
    const double gm = w * (p[m] - t);
    terms[0] = w * p[m] * (1.0 - p[m]);
    for (std::size_t j = m + 1; j < kk; ++j) terms[j - m] = w * (-p[m] * p[j]);
    for (uint32_t u = paths.leaf[i]; u != kNoParent; u = paths.parent[u]) {
      lg[u] += gm;
      double* __restrict b = lb.data() + static_cast<std::size_t>(u) * width;
      for (std::size_t j = 0; j < width; ++j) b[j] += terms[j];
    }
  }
  for (std::size_t u = 0; u < n_nodes; ++u) {
    g[u * kk + m] = lg[u];
    double* block = hess.data() + u * kk * kk;
    for (std::size_t j = m; j < kk; ++j) {
      block[m * kk + j] = lb[u * width + j - m];
      block[j * kk + m] = lb[u * width + j - m];
    }
  }
}

}  // namespace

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
  const RowPaths paths = row_paths(tree, binned, rows);
  for (const uint32_t leaf : paths.leaf) {
    for (uint32_t u = leaf; u != kNoParent; u = paths.parent[u]) ++out.node_row_counts[u];
  }
  // Every class row of the sums is its own accumulation over the rows: the rows run in list
  // order in each, whichever thread takes it.
  std::vector<double> g(n_nodes * kk, 0.0), hess(n_nodes * kk * kk, 0.0);
  const SoftmaxTermInputs inputs{settings, y, prob, rows, kk};
  parallel_for(kk, 1, [&](std::size_t m) { sum_class_row(inputs, paths, m, g, hess); });
  const double lambda = settings.lambda;
  parallel_for(n_nodes, 1, [&](std::size_t u) {
    const uint32_t n = out.node_row_counts[u];
    if (n == 0) return;
    std::vector<double> m(hess.begin() + u * kk * kk, hess.begin() + (u + 1) * kk * kk);
    const std::vector<double> x = coupled_newton_step(
        m, std::span<const double>(g).subspan(u * kk, kk), static_cast<double>(n), lambda,
        coupled_decrement_bound(settings.newton_decrement_cap, n));
    std::copy(x.begin(), x.end(), out.node_values.begin() + u * kk);
  });
  return out;
}

}  // namespace orvane
