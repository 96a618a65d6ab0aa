// Leave-one-out leaf outputs: adding a tree's outputs to the training scores so that no
// in-sample row's score contains its own gradient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/scratch_buffer.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// preds[i] += factor * (leaf value of row i), where an in-sample row's leaf value is
// re-estimated without its own gradient and hessian: -(G - g_i) / (lambda + H - h_i), shrunk by
// (c - 1) / (shrink + c - 1) when shrink > 0. Rows not in `rows` get the stored leaf value.
void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& binned,
                                std::span<double> preds, std::span<const double> grad,
                                std::span<const double> hess, double factor, double lambda,
                                double shrink, std::span<const uint32_t> rows);

// The same with the caller's buffer for the per-row in-sample flags (the row-to-leaf map is
// allocated per call).
void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& binned,
                                std::span<double> preds, std::span<const double> grad,
                                std::span<const double> hess, double factor, double lambda,
                                double shrink, std::span<const uint32_t> rows,
                                std::vector<uint8_t>& in_sample_scratch);

// Row-sized buffers of the leave-one-out update: per-row in-sample flags and each row's leaf.
struct LeaveOneOutScratch {
  std::vector<uint8_t> in_sample;
  std::vector<uint32_t> leaf_of;
  // The listed rows' gradients and hessians grouped by leaf, list order kept; a row's pair is
  // stored together, so that grouping writes one stream per leaf instead of two.
  struct GradHess {
    double grad;
    double hess;
  };
  ScratchBuffer<GradHess> by_leaf;
  std::vector<uint64_t> chunk_counts;  // rows per (list chunk, leaf)
  std::vector<uint64_t> chunk_starts;  // where a (list chunk, leaf) group starts in its chunk
};

// Called with each block of rows [begin, end) whose scores are final, on the thread that scored
// them, right after it did: work on those rows' new scores then finds them in cache.
using RowsScored = std::function<void(std::size_t, std::size_t)>;

// The same with the caller's buffers, so that a caller running it once per tree allocates the
// row-sized buffers once. Every row's leaf is found once, in parallel chunks from 4096 rows on,
// and the rows are scored likewise (each row's output is its own, so the thread count does not
// matter); each leaf sums its rows in row-list order (with every row listed in order, one
// thread does so while the others still find leaves).
//
// known_leaves, when it has one entry per row and none is 4294967295, is every row's leaf as
// the grower's partition left it: no row is walked down the tree then.
void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& binned,
                                std::span<double> preds, std::span<const double> grad,
                                std::span<const double> hess, double factor, double lambda,
                                double shrink, std::span<const uint32_t> rows,
                                LeaveOneOutScratch& scratch, const RowsScored& rows_scored = {},
                                std::span<const uint32_t> known_leaves = {});

// One column of a row-major score matrix: row i's score at data[i * stride], for n_rows rows.
struct ScoreColumn {
  double* data = nullptr;
  std::size_t n_rows = 0;
  std::size_t stride = 1;
};

// The same update of one column of a row-major matrix (one class's margins of a multiclass
// fit), each re-estimated value multiplied by leaf_scale before the count shrinkage (a tree the
// round shares with others); rows not in `rows` get the stored leaf value unscaled, since the
// caller scaled the tree itself. value_cap > 0 clamps each re-estimated value to
// [-value_cap, value_cap] before leaf_scale, as the caller clamped the stored values: the
// training margins then move as far as the stored tree moves a row. The span forms above are
// this with stride 1, scale 1 and no cap.
void leave_one_out_column_outputs(const DecisionTree& t, const BinnedData& binned,
                                  ScoreColumn preds, std::span<const double> grad,
                                  std::span<const double> hess, double factor, double leaf_scale,
                                  double lambda, double shrink, double value_cap,
                                  std::span<const uint32_t> rows, LeaveOneOutScratch& scratch,
                                  const RowsScored& rows_scored = {},
                                  std::span<const uint32_t> known_leaves = {});

}  // namespace orvane
