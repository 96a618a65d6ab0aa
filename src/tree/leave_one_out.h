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

struct LeaveOneOutSums;

// One column of a row-major score matrix: row i's score at data[i * stride], for n_rows rows.
struct ScoreColumn {
  double* data = nullptr;
  std::size_t n_rows = 0;
  std::size_t stride = 1;
};

// How far the leave-one-out updates of a fit may take a row's training margin from the margin
// the model serves it, in margin units. Without a bound the gap of a row the trees cannot fit
// grows with every round: in a leaf of mixed labels each row's re-estimate leans toward its
// leaf-mates' label, so the row's gradient never shrinks, and a tiny class among a larger one
// pushes its leaves further every round until the model serves its own rows on the wrong side.
// Bounded, the row learns as the model does once its gap is spent. On ordinary binary sets the
// held-out loss is the same with or without the bound (noisy rows of small sets reach it after
// a hundred rounds or so); 1 is what held the rare classes' training loss at its lowest.
inline constexpr double kLeaveOneOutGapBound = 1.0;

// What one leave-one-out update reads besides the tree, the matrix and the scores: the
// gradients the tree was grown on, its step and regularisation, and the rows it was grown on.
struct LeaveOneOutInputs {
  std::span<const double> grad{};
  std::span<const double> hess{};
  double factor = 1.0;  // the step: scores move by factor x value
  // Multiplies each re-estimated value before the count shrinkage (a tree the round shares with
  // others); rows not in `rows` get the stored leaf value unscaled, since the caller scaled the
  // tree itself.
  double leaf_scale = 1.0;
  double lambda = 0.0;
  double shrink = 0.0;  // > 0: count shrinkage (c - 1) / (shrink + c - 1)
  // > 0 clamps each re-estimated value to [-value_cap, value_cap] before leaf_scale, as the
  // caller clamped the stored values: the training margins then move as far as the stored tree
  // moves a row.
  double value_cap = 0.0;
  std::span<const uint32_t> rows{};  // the in-sample rows (a row may be listed twice)
  // When it has one entry per row and none is 4294967295: every row's leaf as the grower's
  // partition left it; no row is walked down the tree then.
  std::span<const uint32_t> known_leaves{};
  // The leaf sums of these rows, gradients and leaves, taken ahead (sum_leave_one_out_leaves);
  // the update sums them itself unless they were taken from these very vectors.
  const LeaveOneOutSums* known_sums = nullptr;
  // Rows per block of the scoring pass, as a caller's rows_scored needs them (each block then
  // starts at a multiple of it); 0 lets the pass choose.
  std::size_t scored_block_rows = 0;
  // Each node's value before the leaf steps that follow the tree's scalings (the empirical-Bayes
  // shrinkage, sibling smoothing, sign confidence, the Newton-decrement cap), when they changed
  // any; empty otherwise. A re-estimated value then takes its leaf's step too: the stored value
  // plus the row's own leave-one-out difference, scaled as the step scaled the leaf (by
  // stored / before, taken within [0, 1]), so that the training margins move as the stored tree
  // moves its rows rather than ahead of it.
  std::span<const double> unstepped_values{};
  // Each row's leave-one-out gap: its training margin minus the margin the stored trees serve
  // it, as these updates left it (same rows as the scores; data null for none). An update adds
  // its own difference to a row's gap and keeps the gap within [-gap_bound, gap_bound], moving
  // the row's margin back by what it cuts. A row whose own label the trees cannot tell from its
  // leaf-mates' (a tiny class among a larger one) would otherwise drift ever further from what
  // the model predicts for it, and its gradient, never answered, would push its leaves further
  // every round.
  ScoreColumn gap{};
  double gap_bound = 0.0;
  // Rows that hold the same code in every column of the matrix, when the caller grouped them:
  // each row's group (one entry per row of the matrix) and each group's first row. A walk of
  // every row down the tree then walks the first rows only (empty: every row is walked).
  std::span<const uint32_t> row_group_of{};
  std::span<const uint32_t> group_firsts{};
  // The leaf sums of the listed rows, added in list order elsewhere (sum_copied_rows, from a copy
  // of the rows in list order): the update then adds none itself, and only marks the listed
  // rows and finds every row's leaf. Only the sums' g, h and count are read.
  const LeaveOneOutSums* listed_sums = nullptr;
};

// A tree's leave-one-out leaf sums, taken ahead of its update: each node's gradient and hessian
// sums and row count over the listed rows, added in list order (the order every form of the
// update sums in), and the listed rows' flags.
struct LeaveOneOutSums {
  std::vector<double> g, h;
  std::vector<uint32_t> count;
  // 1 for each listed row; empty when the list is every row once, in order.
  std::vector<uint8_t> in_sample;
  // What they were taken from.
  const double* grad = nullptr;
  const double* hess = nullptr;
  std::span<const uint32_t> rows{};
  std::span<const uint32_t> leaves{};
};

// The leaf sums of a leave-one-out update of `n_rows` scores, on the calling thread (a task of
// a parallel region that has a tree of its own); in.known_leaves must give every row's leaf.
void sum_leave_one_out_leaves(const DecisionTree& t, std::size_t n_rows,
                              const LeaveOneOutInputs& in, LeaveOneOutSums& out);

// preds[i] += factor * (leaf value of row i), where an in-sample row's leaf value is
// re-estimated without its own gradient and hessian: -(G - g_i) / (lambda + H - h_i), shrunk by
// (c - 1) / (shrink + c - 1) when shrink > 0. Rows not in `rows` get the stored leaf value.
void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& binned,
                                std::span<double> preds, const LeaveOneOutInputs& in);

// The same with the caller's buffer for the per-row in-sample flags (the row-to-leaf map is
// allocated per call).
void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& binned,
                                std::span<double> preds, const LeaveOneOutInputs& in,
                                std::vector<uint8_t>& in_sample_scratch);

// Row-sized buffers of the leave-one-out update: per-row in-sample flags and each row's leaf.
struct LeaveOneOutScratch {
  std::vector<uint8_t> in_sample;
  std::vector<uint32_t> leaf_of;
  // The listed rows' gradients and hessians grouped by leaf, list order kept; a row's pair is
  // stored together, so that grouping writes one stream per leaf instead of two.
  struct LeafGradHess {
    double grad;
    double hess;
  };
  ScratchBuffer<LeafGradHess> by_leaf;
  // Or the listed rows themselves grouped by leaf, list order kept (for lists out of row order).
  ScratchBuffer<uint32_t> rows_by_leaf;
  ScratchBuffer<uint32_t> listed_leaf;  // each listed row's leaf, in list order
  std::vector<uint64_t> chunk_counts;   // rows per (list chunk, leaf)
  std::vector<uint64_t> chunk_starts;   // where a (list chunk, leaf) group starts in its chunk
};

// The leaf sums of a list of rows from a copy of them in list order (row k of `copy` is the k-th
// listed row, grad[k] and hess[k] its gradient and hessian; see row_gather.h): every row of the
// copy walked down the tree on the pool, then each node's sums added over its rows in list
// order, as the update adds them over the listed rows, so that the update can take them as
// in.listed_sums. The copy's rows lie in order, where the listed rows lie all over the vectors.
void sum_copied_rows(const DecisionTree& t, const BinnedData& copy, std::span<const double> grad,
                     std::span<const double> hess, LeaveOneOutScratch& scratch,
                     LeaveOneOutSums& out);

// Called with each block of rows [begin, end) whose scores are final, on the thread that scored
// them, right after it did: work on those rows' new scores then finds them in cache.
using RowsScored = std::function<void(std::size_t, std::size_t)>;

// The same with the caller's buffers, so that a caller running it once per tree allocates the
// row-sized buffers once. Every row's leaf is found once, in parallel chunks from 4096 rows on,
// and the rows are scored likewise (each row's output is its own, so the thread count does not
// matter); each leaf sums its rows in row-list order (with every row listed in order, one
// thread does so while the others still find leaves).
void leave_one_out_leaf_outputs(const DecisionTree& t, const BinnedData& binned,
                                std::span<double> preds, const LeaveOneOutInputs& in,
                                LeaveOneOutScratch& scratch, const RowsScored& rows_scored = {});

// Every training row's leaf of the tree, rows [0, leaf_of.size()) walked on the calling thread
// (a task of a parallel region that has a tree of its own to walk).
void find_row_leaves(const DecisionTree& t, const BinnedData& binned, std::span<uint32_t> leaf_of);

// The same update of one column of a row-major matrix (one class's margins of a multiclass
// fit). The span forms above are this with stride 1.
void leave_one_out_column_outputs(const DecisionTree& t, const BinnedData& binned,
                                  ScoreColumn preds, const LeaveOneOutInputs& in,
                                  LeaveOneOutScratch& scratch, const RowsScored& rows_scored = {});

}  // namespace orvane
