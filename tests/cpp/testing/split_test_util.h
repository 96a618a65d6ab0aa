// Small binned matrices built straight from codes, and seeded gradients, for the split tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram.h"
#include "split/histogram/node_rows.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"

namespace orvane::split_test {

// One column: its codes (kMissingBin for missing) and the bin count split search sees.
struct Column {
  std::vector<uint16_t> codes;
  uint64_t n_bins = 0;
  bool categorical = false;
};

// A matrix of the given columns; n_raw (when below the column count) makes the last columns
// virtual. Edges are placeholders: split search reads only their number.
inline BinnedData make_binned(const std::vector<Column>& columns, uint64_t n_raw = ~0ULL) {
  BinnedData b;
  b.n_features = columns.size();
  b.n_rows = columns.empty() ? 0 : columns[0].codes.size();
  for (const Column& c : columns) {
    b.bin_indices.insert(b.bin_indices.end(), c.codes.begin(), c.codes.end());
    const uint64_t edges = c.categorical ? c.n_bins - 1 : c.n_bins;
    std::vector<double> e(edges);
    for (uint64_t i = 0; i < edges; ++i) e[i] = static_cast<double>(i);
    b.bin_edges.push_back(std::move(e));
    b.is_categorical.push_back(c.categorical ? 1 : 0);
    uint32_t present = 0;
    for (uint16_t code : c.codes) present += code != kMissingBin ? 1 : 0;
    b.feature_has_missing.push_back(present < c.codes.size() ? 1 : 0);
    b.feature_non_missing_count.push_back(present);
  }
  b.n_raw_features = n_raw < b.n_features ? n_raw : b.n_features;
  rebuild_sparse_index(b);
  return b;
}

// n codes below n_bins, a fraction `missing` of them missing; `skip` makes every code that is
// a multiple of it move one up, leaving empty bins inside the range.
inline Column random_column(Rng& rng, std::size_t n, uint64_t n_bins, bool categorical,
                            double missing, uint64_t skip = 0) {
  Column c;
  c.n_bins = n_bins;
  c.categorical = categorical;
  c.codes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (rng.next_f64() < missing) {
      c.codes[i] = kMissingBin;
      continue;
    }
    uint64_t code = rng.uniform_below(static_cast<uint32_t>(n_bins));
    if (skip > 1 && code % skip == 0 && code + 1 < n_bins) ++code;
    c.codes[i] = static_cast<uint16_t>(code);
  }
  return c;
}

using testing_util::GradHessVectors;

// Gradients with a signal in the codes of `signal_column` (when given) and positive hessians.
inline GradHessVectors random_gradients(Rng& rng, std::size_t n, const Column* signal_column) {
  GradHessVectors v;
  v.grad.resize(n);
  v.hess.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    double g = rng.next_f64() * 2.0 - 1.0;
    if (signal_column != nullptr) {
      const uint16_t code = signal_column->codes[i];
      g += code == kMissingBin ? 0.7 : ((code * 7) % 5 < 2 ? -0.8 : 0.6);
    }
    v.grad[i] = g;
    v.hess[i] = 0.25 + rng.next_f64();
  }
  return v;
}

using testing_util::all_rows;

// Every row with probability p, in a shuffled order.
inline std::vector<uint32_t> some_rows(Rng& rng, std::size_t n, double p) {
  std::vector<uint32_t> r;
  for (std::size_t i = 0; i < n; ++i) {
    if (rng.next_f64() < p) r.push_back(static_cast<uint32_t>(i));
  }
  rng.shuffle(std::span<uint32_t>(r));
  return r;
}

using testing_util::make_pool;
using testing_util::same_bits;

// A node of a search test: its matrix, gradients, rows, candidate features and sums.
struct Node {
  BinnedData data;
  std::vector<double> grad, hess;
  std::vector<uint32_t> rows;
  std::vector<uint64_t> features;
  double g = 0.0, h = 0.0;
};

// The node as the searches read it.
inline NodeRows rows_of(const Node& n) { return {&n.data, n.grad, n.hess, n.rows, n.g, n.h}; }

// The node's histogram over its candidate features, built from its rows.
inline NodeHistogram histogram_of(const Node& n) {
  HistogramPool pool = make_histogram_pool(n.data, n.features);
  NodeHistogram h = histogram_pool_acquire(pool);
  build_node_histograms(n.data, {n.grad, n.hess, n.rows}, h, /*sparse_blocks=*/false);
  return h;
}

}  // namespace orvane::split_test
