// Reworking a finished ensemble after training: the joint re-fit of every tree's leaf values and
// leaf terms with the other trees held fixed, and the collapse of splits whose two leaves do
// not differ significantly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "boost/end_passes/end_pass_settings.h"
#include "boost/refit/row_groups.h"
#include "boost/settings/served_ensemble.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Rows per block of the line-search sums, and the row count from which the blocks run on the
// pool. The sums are always reduced over these blocks in block order (one serial sum below
// kRefineParallelRows), so the step never depends on the thread count.
inline constexpr std::size_t kRefineBlockRows = 1024;
inline constexpr std::size_t kRefineParallelRows = 4096;

// Trees up to this many nodes keep their rows' leaves in the 16-bit cache of a refinement call;
// larger trees are routed again whenever they are processed. The cache is kept while rows x
// trees stays within kRefineCachedEntries (256 MiB of leaves, as much as the soft refit keeps
// of its routes): beyond that the trees are walked again rather than holding gigabytes.
inline constexpr std::size_t kRefineCachedNodes = 65535;
inline constexpr uint64_t kRefineCachedEntries = uint64_t{128} << 20;

// The leaf of every training row in each tree (16 bits a row; an empty list: not known), as the
// passes after training hand it from one to the next: a refinement changes no tree's nodes, so
// the lists stay valid until a pass splits a tree (which then refreshes or clears its list).
struct RefineLeafCache {
  std::vector<std::vector<uint16_t>> leaves;
  // The training rows no tree tells apart, formed once for the passes (none: not grouped).
  RowGroups groups;
  // With linear leaf terms, when the caller made room (one list per tree): every row's output in
  // each tree (its leaf's value plus its terms, as prediction forms them; trees with lookup
  // tables are left out) where known[t] is 1, so that a pass that finds a tree as the last one
  // left it reads its outputs instead of forming them from the codes again. Whoever changes a
  // tree records its new outputs or sets its entry to 0.
  std::vector<std::vector<double>> outputs;
  std::vector<uint8_t> outputs_known;

  // Tree t's recorded outputs, or nothing.
  const double* outputs_of(std::size_t t) const {
    return t < outputs_known.size() && outputs_known[t] != 0 ? outputs[t].data() : nullptr;
  }
  // Room for tree t's outputs of n rows, or nothing when the caller made none.
  double* output_room(std::size_t t, std::size_t n) {
    if (t >= outputs.size()) return nullptr;
    outputs[t].resize(n);
    return outputs[t].data();
  }
  void forget_outputs(std::size_t t) {
    if (t < outputs_known.size()) outputs_known[t] = 0;
  }
};

// The most row outputs (rows x trees) RefineLeafCache keeps: 256 MiB of them.
inline constexpr uint64_t kRefineCachedOutputs = uint64_t{32} << 20;

// What a refinement call reads besides the ensemble, its settings and the rows, and what it hands
// back.
struct RefineRun {
  // With n_rows values, a call that refits leaves there, per row, what ensemble_sum_rows gives
  // for the refined trees; returns whether it did.
  std::span<double> ensemble_sums;
  // When given, supplies the leaves of the trees whose lists it holds and receives those of
  // every tree the call routed.
  RefineLeafCache* known = nullptr;
  // Each training row's starting margin as the model serves it (the initial scores or the
  // vertical prior's margins the fit started from); empty: every row starts from base_score.
  std::span<const double> start;
};

// Re-fits, n_passes times, the leaves of every tree in turn on the rows it was not grown on
// (tree_in_sample), with all other trees held fixed: a Newton value per leaf (soft-thresholded by
// l1_reg), ramp and quadratic slopes by a ridge regression on the leaf's rows, then a line search
// of the whole tree's new outputs in [0, 2]. "binary" uses the logistic loss, "poisson" and "rank"
// their own objective's gradients and loss, every other task the squared error on the raw
// scores. With more than one pass and more than 100 rows each pass
// fits on a fresh 80 % sample drawn from seed + 999. The working scores are the margins the
// model serves: each row's start (run.start, else base_score) plus learning_rate x
// multiclass_tree_lr_scale x the sum of every tree's output times its tree weight, so a refit
// never pulls a tree toward an offset the served model already holds.
// Returns whether the call left the ensemble sums in run.ensemble_sums (false when there was
// nothing to refit).
bool refine_trees(const ServedEnsemble& ensemble, const EndPassSettings& settings,
                  const BinnedData& binned, std::span<const double> y, uint64_t n_rows,
                  uint64_t n_passes, const RefineRun& run = {});

// The loss of a line search: squared error on the raw scores, or the logistic loss.
enum class LineLoss : uint8_t { kSquared, kLogistic };

// What a line search of a refitted tree's new outputs u reads: the scores without the tree, the
// labels, the rows the step is fitted on (selected != 0) and the learning rate.
struct RefineLine {
  std::span<const double> scores;
  std::span<const double> y;
  std::span<const double> u;
  std::span<const uint8_t> selected;
  double lr = 0.0;
};

// The two line-search sums over the selected rows: for squared error sum((score - y) u) and
// sum(u^2); for the logistic loss at step alpha, with z = lr u and p = sigmoid(score + alpha z),
// sum(z (p - y)) and sum(z^2 max(p (1 - p), 1e-16)). Rows in kRefineBlockRows blocks, summed in
// block order (a single serial sum below kRefineParallelRows rows).
std::pair<double, double> refine_line_sums(LineLoss loss, const RefineLine& line, double alpha);

// A leaf's sums for the ridge regression of its slopes: G and H of its rows and, per regressor,
// Gz_j = sum g z_j, Hz_j = sum h z_j and Hzz_jc = sum h z_j z_c (row-major p x p).
struct LeafSlopeSums {
  std::span<const double> gz;
  std::span<const double> hz;
  std::span<const double> hzz;
  double G = 0.0;
  double H = 0.0;
};

// The ridge regression of a leaf's p = gz.size() slopes on its centred regressors: the system
// (Hzz - Hz Hz^T / H + ridge max(p / n_leaf_rows, 1) I) s = -(Gz - G Hz / H), solved by pivoting
// (zeros when it is singular) into `solved`. Returns the value shift sum_j (Hz_j / H) s_j that
// keeps the leaf's mean output.
double solve_leaf_slopes(const LeafSlopeSums& sums, double ridge, std::size_t n_leaf_rows,
                         std::vector<double>& solved);

// Collapses, bottom-up from `node`, every split whose two children are leaves (or became leaves)
// whose values do not differ significantly: z = (v_l - v_r)^2 / max(1/(lambda + H_l) +
// 1/(lambda + H_r), 1e-12) <= threshold, with positive hessian sums H (node_h_sum, clamped at 0;
// a missing entry never collapses) and finite values. A collapsed node becomes a leaf with the
// hessian-weighted mean of the children's values, their hessian and row sums and zeroed ramp
// slopes; the children stay in the arrays, unreachable. Returns whether `node` is a leaf after
// the call (a node beyond the arrays counts as one).
bool sibling_split_is_insignificant(DecisionTree& tree, std::size_t node, double lambda,
                                    double threshold);

}  // namespace orvane
