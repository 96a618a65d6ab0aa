// Directions of the K-dimensional output space along which the vector-leaf split search orders
// categories, and the held-out gain with which it checks a chosen split on unseen rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Centres v and, unless it is empty, vanishes (norm <= 1e-12) or is not finite, appends it
// normalised to the list; a vector within an L1 distance below 1e-8 of one already listed (of
// the same length) is dropped, so the list holds no near-duplicates.
void center_output_vector(std::vector<std::vector<double>>& list, std::vector<double> v);

// The candidate directions of a node: its direction u, the negative gradient, the K
// one-against-the-rest vectors and the pair vectors among the outputs with the largest |G|
// (all of them up to 8 outputs, else the top 5), in this order, each offered through
// center_output_vector. Empty below 2 outputs. g must hold max(|u|, |g|) values.
std::vector<std::vector<double>> multi_output_projection(std::span<const double> u,
                                                         std::span<const double> g);

// The k outputs' gradients and hessians of the training rows, output-major (entry
// k * n_rows + row), with the binned matrix their rows are routed over.
struct OutputGradients {
  const BinnedData* binned = nullptr;
  std::span<const double> grad, hess;
  std::size_t k = 0;
  std::size_t n_rows = 0;
};

// A set of rows with its per-output gradient and hessian sums (k each).
struct OutputRowSet {
  std::span<const uint32_t> rows;
  std::span<const double> g, h;
};

// The per-output gradient and hessian sums of the rows the candidate sends left.
struct OutputSums {
  std::vector<double> g, h;
};
OutputSums sum_left_multi_output(const SplitCandidate& candidate, const OutputGradients& outputs,
                                 std::span<const uint32_t> rows);

// The held-out gain of a split: the unsplit, left and right leaf vectors fitted (Newton steps
// with the L2 penalty lambda) on rows A, then the drop of the second-order loss on rows B from
// the unsplit vector to the split ones. -inf when a side of A weighs less than mcw or a fitted
// value is not finite.
double multi_output_split_gain(const OutputGradients& outputs, const SplitCandidate& candidate,
                               const OutputRowSet& a, const OutputRowSet& b, double lambda,
                               double mcw);

}  // namespace orvane
