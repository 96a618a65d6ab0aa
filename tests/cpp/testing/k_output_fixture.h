// K-output nodes for the vector-leaf tests (split search, growers, class rounds): a matrix of
// given columns, K gradient and hessian columns and, when the problem has them, each row's K
// probabilities, a row list and its per-output sums.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "split/vector/multi_output_split.h"
#include "testing/split_test_util.h"
#include "tree/binned_data.h"

namespace orvane::split_test {

struct KOutputNode {
  BinnedData data;
  std::size_t k = 0, n = 0;
  std::vector<double> grad, hess;     // output j of row r at j * n + r
  std::vector<double> prob;           // row r's probability of output j at r * k + j, or empty
  std::vector<double> labels;         // with probabilities: each row's class
  std::vector<uint8_t> feature_mask;  // 1: the feature may split (every feature at first)
  std::vector<uint32_t> rows;         // empty until take_rows
  // Over `rows`, per output: the gradient and hessian sums, and with probabilities their sums
  // and the sums of their products (output pair (j, i) at j * k + i).
  std::vector<double> g, h, s, c;
};

// The node of K outputs over the matrix `data`: fill_row(node, r) writes row r's gradients and
// hessians (and its probabilities and label, there with `probabilities`), row after row once the
// matrix is made, so that a fill drawing from a generator draws after whatever made the columns.
template <class FillRow>
KOutputNode make_k_output_node(std::size_t k, BinnedData data, bool probabilities,
                               FillRow&& fill_row) {
  KOutputNode node;
  node.k = k;
  node.n = static_cast<std::size_t>(data.n_rows);
  node.data = std::move(data);
  node.grad.resize(k * node.n);
  node.hess.resize(k * node.n);
  if (probabilities) {
    node.prob.resize(k * node.n);
    node.labels.resize(node.n);
  }
  node.feature_mask.assign(static_cast<std::size_t>(node.data.n_features), 1);
  for (std::size_t r = 0; r < node.n; ++r) fill_row(node, r);
  return node;
}

// The same over the matrix make_binned makes of `columns`.
template <class FillRow>
KOutputNode make_k_output_node(std::size_t k, const std::vector<Column>& columns,
                               bool probabilities, FillRow&& fill_row) {
  return make_k_output_node(k, make_binned(columns), probabilities,
                            std::forward<FillRow>(fill_row));
}

// Sets the node's rows and their sums, each summed in list order.
inline void take_rows(KOutputNode& node, std::vector<uint32_t> rows) {
  const std::size_t k = node.k, n = node.n;
  const bool with_prob = !node.prob.empty();
  node.rows = std::move(rows);
  node.g.assign(k, 0.0);
  node.h.assign(k, 0.0);
  node.s.assign(with_prob ? k : 0, 0.0);
  node.c.assign(with_prob ? k * k : 0, 0.0);
  for (const uint32_t r : node.rows) {
    for (std::size_t j = 0; j < k; ++j) {
      node.g[j] += node.grad[j * n + r];
      node.h[j] += node.hess[j * n + r];
      if (!with_prob) continue;
      const double p = node.prob[r * k + j];
      node.s[j] += p;
      for (std::size_t i = 0; i < k; ++i) node.c[j * k + i] += p * node.prob[r * k + i];
    }
  }
}

// Row r's softmax gradients from the weights its probabilities hold and their sum z: each
// probability becomes its weight over z (0.5 with one output, a logistic one), its gradient
// the probability less 1 for the label's output, its hessian p (1 - p) but at least min_hess.
inline void set_softmax_row(KOutputNode& node, std::size_t r, double z, std::size_t label,
                            double min_hess) {
  const std::size_t k = node.k;
  node.labels[r] = static_cast<double>(label);
  for (std::size_t j = 0; j < k; ++j) {
    const double p = node.prob[r * k + j] = k == 1 ? 0.5 : node.prob[r * k + j] / z;
    node.grad[j * node.n + r] = p - (label == j ? 1.0 : 0.0);
    node.hess[j * node.n + r] = std::max(p * (1.0 - p), min_hess);
  }
}

// The node as the multi-output searches read it.
inline MultiOutputNode multi_output_node(const KOutputNode& node) {
  return {&node.data, node.grad, node.hess, node.prob, node.k,
          node.n,     node.rows, node.g,    node.h,    {}};
}

// Work areas of the multi-output search wide enough for every feature of the node.
inline MultiOutputScratch multi_output_scratch(const KOutputNode& node, bool coupled) {
  uint64_t bins = 0;
  for (std::size_t f = 0; f < node.data.bin_edges.size(); ++f) {
    bins = std::max<uint64_t>(
        bins, node.data.bin_edges[f].size() + (node.data.is_categorical[f] ? 1 : 0));
  }
  return make_multi_output_scratch(node.k, bins, coupled);
}

}  // namespace orvane::split_test
