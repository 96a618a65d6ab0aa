// What the split search reads of one tree node: the binned matrix, the fit's gradients and
// hessians, the node's rows and their sums. The searches, the audits and the histogram builds
// take these views instead of long argument lists; a view borrows everything it names for the
// call it is passed to.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"

namespace orvane {

// A list of rows with the gradients and hessians they index. grad and hess hold one value per
// data row (not per listed row); every listed row must lie below both lengths.
struct RowGradients {
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const uint32_t> rows;
};

// One node: the matrix its rows index, the gradients and hessians (one per data row), its rows
// and their sums in row order, as the grower computed them.
struct NodeRows {
  const BinnedData* data = nullptr;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const uint32_t> rows;
  double grad_sum = 0.0;  // G
  double hess_sum = 0.0;  // H
};

// The node's rows with their gradients, without the matrix and the sums.
inline RowGradients row_gradients(const NodeRows& node) {
  return {node.grad, node.hess, node.rows};
}

// Another list of rows of the same matrix and gradients (a child, a hashed half) with its sums.
inline NodeRows with_rows(const NodeRows& node, std::span<const uint32_t> rows, double grad_sum,
                          double hess_sum) {
  return {node.data, node.grad, node.hess, rows, grad_sum, hess_sum};
}

}  // namespace orvane
