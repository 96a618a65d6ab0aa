/*
 * Forms a row's gradient and hessian at a margin, and scales from such a pair how far the row
 * moved a leaf's value.
 */
#include "boost/end_passes/own_label_share.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvane {
namespace {

// Three times the leave-one-out change (see own_label_share).
constexpr double kOwnLabelShareScale = 3.0;

}  // namespace

std::pair<double, double> own_label_gradient(bool regression, double s, double y) {
  if (regression) return {s - y, 1.0};
  const double p = 1.0 / (1.0 + std::exp(-s));
  // At s = 40, p rounds to 1 and p (1 - p) to 0; the floor keeps the hessian positive.
  return {p - y, std::max(p * (1.0 - p), 1e-16)};
}

double own_label_share(const ServedEnsemble& m, std::size_t k, std::size_t leaf, std::size_t row,
                       double g, double h, double lambda) {
  const DecisionTree& tree = m.trees[k];
  if (k < m.in_sample.size() && !m.in_sample[k].empty()) {
    const std::vector<uint64_t>& bits = m.in_sample[k];
    // Row 130 is bit 2 of word 2; a row past the last word counts as not grown on.
    if (row / 64 >= bits.size() || ((bits[row / 64] >> (row % 64)) & 1u) == 0) return 0.0;
  }
  if (leaf >= tree.node_h_sum.size() || leaf >= tree.node_count.size() ||
      tree.node_count[leaf] < 2) {
    return 0.0;
  }
  const double rest = tree.node_h_sum[leaf] - h + std::max(lambda, 0.0);
  // Negated so that a NaN remainder also gives 0.
  if (!(rest > 1e-10)) return 0.0;
  const double share = kOwnLabelShareScale * (g + tree.values[leaf] * h) / rest;
  return std::isfinite(share) ? share : 0.0;
}

}  // namespace orvane
