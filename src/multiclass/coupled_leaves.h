// Coupled leaf values of a vector-leaf tree: for every node, the K-vector step that minimises
// the second-order softmax loss of the rows through it with the full K x K softmax Hessian,
// a ridge that shrinks with the node's row count, centring (a common shift of all margins
// changes nothing) and a cap on the Newton decrement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

struct CoupledLeafSolution {
  std::vector<double> node_values;        // node u, class k at u * K + k; 0 for unreached nodes
  std::vector<uint32_t> node_row_counts;  // rows whose path passes through the node
};

// The model settings the solve reads. Of the penalties it uses lambda.
struct CoupledLeafSettings : TreePenalties {
  std::span<const double> class_weights;  // used only when it holds exactly K weights
  double label_smooth = 0.0;              // > 0: targets pulled toward 1/K
  double newton_decrement_cap = 0.0;      // 0: a decrement of at most 1 per row of the node
};

// Adds one row's softmax terms to a K-vector g and a row-major K x K block b: w (p_m - t_m) to
// g_m, w p_m (1 - p_m) to the diagonal and -w p_m p_j off it, t being the one-hot target of
// class c (none when c >= K) pulled toward 1/K by `smoothing` when that is > 0.
inline void add_softmax_row_terms(double* g, double* b, const double* p, uint64_t c, double w,
                                  double smoothing, std::size_t kk) {
  const double uniform = 1.0 / static_cast<double>(kk);
  for (std::size_t m = 0; m < kk; ++m) {
    const double hit = c == m ? 1.0 : 0.0;
    const double t = smoothing > 0.0 ? smoothing * uniform + (1.0 - smoothing) * hit : hit;
    g[m] += w * (p[m] - t);
    for (std::size_t j = 0; j < kk; ++j) {
      b[m * kk + j] += j == m ? w * p[m] * (1.0 - p[m]) : w * (-p[m] * p[j]);
    }
  }
}

// The coupled Newton step from the summed softmax terms (g, block m) of n rows: m, overwritten,
// gets the ridge max(lambda + lambda / sqrt(max(n, 1)), 1e-6) on its diagonal; m x = -g is
// solved (zeros when it cannot be), x is centred, since a common shift of all margins changes
// nothing, and scaled down to a Newton decrement -g.x of max_decrement when it is finite and
// above.
std::vector<double> coupled_newton_step(std::span<double> m, std::span<const double> g, double n,
                                        double lambda, double max_decrement);

// The bound on the Newton decrement of a node's coupled step over n rows: cap^2 for a set
// newton_decrement_cap, else n. The decrement of a node's summed loss grows with its rows (it is
// about twice the loss decrease the step promises), so the default bounds it per row: a bound
// of 1 on the whole node would shrink the steps of a node of thousands of rows to almost
// nothing, and a fit would hardly move from its base scores.
double coupled_decrement_bound(double newton_decrement_cap, double n);

// Steps for every node of `tree` from the given rows (labels y, probabilities row-major, K a
// row).
CoupledLeafSolution solve_coupled_leaves(const CoupledLeafSettings& settings,
                                         const DecisionTree& tree, const BinnedData& binned,
                                         std::span<const double> y, std::span<const double> prob,
                                         std::span<const uint32_t> rows, uint64_t k);

}  // namespace orvane
