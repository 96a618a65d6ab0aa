// Re-estimation of a finished tree's leaf values from a list of rows: the Newton refit (with an
// optional blend toward the old values), the robust per-leaf estimators, and the
// signal-to-noise shrinkage of leaf values.
//
// Only leaves change (their value, and for the two refits their hessian sum and row count);
// inner nodes, lookup tables and leaf terms are left as they are. A leaf that no listed row
// reaches, or whose rows carry no positive hessian, keeps its value, hessian sum and count.
//
// Every operation routes each listed row to its leaf through the binned training codes, or reads
// its leaf from `leaf_of_row` when the caller has one entry per training row (the leaf as the
// same walk finds it). Sums over a leaf's rows follow the row list's order, so the result does
// not depend on anything but the inputs.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "split/histogram/node_rows.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The robust leaf options and the blend count of the robust refit.
struct RobustLeafSettings {
  double tau = 0.0;             // prior count of the blend with the old value (0: replace)
  double trim_pct = 0.0;        // trimmed mean: share of the largest |g| dropped (10 rows and up)
  double median_blend = 0.0;    // weight of the weighted-median step against the Newton step
  double mad_clip = 0.0;        // clip of the per-row steps at this many robust deviations
  double adaptive_kappa = 0.0;  // > 0: the median pulls harder the further it lies from the mean
  bool median = false;          // pure median step (overrides median_blend)
  // Every row's step -g / h is its residual (squared error, Huber): the robust location is the
  // leaf's value as it is. Otherwise it is kept between 0 and the leaf's Newton step.
  bool residual_steps = false;
};

// Whether any robust estimator is asked for (otherwise the robust refit is the plain one).
bool robust_leaf_options_set(const RobustLeafSettings& s);

// Newton re-estimate of every leaf: with G, H, n the gradient sum, hessian sum and count of its
// listed rows, a leaf with H > 0 gets hessian sum H, count n and the value
// -S(G) / (H + lambda max(10 / n, 1)), S the soft threshold at l1 (none for l1 <= 0). With
// prior_count > 0 the new value is blended with the old one by n / (prior_count + n).
void refit_leaves_blended(DecisionTree& tree, const BinnedData& binned, const RowGradients& rows,
                          double lambda, double prior_count, double l1,
                          std::span<const uint32_t> leaf_of_row = {});

// The rows 0 .. n-1 of a refit over all training rows: each row's leaf (n = leaf_of.size()), and
// its gradient grad[i] x grad_scale and hessian hess[i].
// Working memory of refit_leaves_of_all_rows on many rows, kept by a caller that refits many
// trees over the same rows so that the rows' grouping by leaf reuses one buffer.
struct LeafSumScratch {
  // Each row's scaled gradient and hessian, grouped by leaf; or, for rows that read them from a
  // table by code, each row's code.
  std::vector<std::pair<double, double>> grouped;
  std::vector<uint32_t> grouped_codes;
  std::vector<uint32_t> chunk_counts;     // rows per chunk and node
  std::vector<std::size_t> chunk_starts;  // where each chunk's group of a node starts
};

struct AllRowGradients {
  std::span<const uint32_t> leaf_of;
  std::span<const double> grad;
  double grad_scale = 1.0;
  std::span<const double> hess;
  // Optional working memory (a call without it allocates its own).
  LeafSumScratch* scratch = nullptr;
  // Instead of grad and hess when not empty: row i's scaled gradient and hessian are
  // code_values[2 row_code[i]] and code_values[2 row_code[i] + 1], for rows that share their
  // values with many others (the gradient already times grad_scale, as the row's own product).
  std::span<const uint32_t> row_code{};
  std::span<const double> code_values{};
  // With row_code, when not empty (for a tree of at most 256 nodes): row i's leaf is
  // code_leaf[row_code[i]] and leaf_of is not read (the rows are then those of row_code), for
  // codes whose rows all reach one leaf; code_rows[c] is the number of rows of code c, each
  // leaf's count the sum of its codes'.
  std::span<const uint8_t> code_leaf{};
  std::span<const uint32_t> code_rows{};
};

// refit_leaves_blended over the rows 0 .. n-1 with these leaves and gradients: the same pass,
// each leaf's sums in row order, that reads each row's leaf from the list instead of routing it
// and scales its gradient as it adds it. The same values to the bit. From kGroupedRefitRows rows
// on a pool of several threads the rows are first grouped by leaf in chunks on the pool, then
// each leaf adds its groups chunk after chunk, still one chain of additions in row order.
void refit_leaves_of_all_rows(DecisionTree& tree, const AllRowGradients& rows, double lambda,
                              double prior_count, double l1);

// One robust estimate per leaf, the first that applies of: MAD-clipped Newton step
// (mad_clip > 0), median blend (median, or median_blend > 0), adaptive median blend
// (adaptive_kappa > 0), trimmed mean (adaptive_kappa == 0 and trim_pct > 0); otherwise the
// plain refit without L1 blended by tau. Every estimate is blended with the old value by tau.
void refit_leaves_robust(DecisionTree& tree, const BinnedData& binned, const RowGradients& rows,
                         double lambda, const RobustLeafSettings& settings,
                         std::span<const uint32_t> leaf_of_row = {});

// Multiplies each leaf value reached by at least two listed rows by f^power, where f =
// mean^2 / (mean^2 + variance of the mean) of the rows' values (1 when both are 0). Since f <= 1
// no value grows. Nothing unless power > 0.
void leaf_residual_stats(DecisionTree& tree, const BinnedData& binned,
                         std::span<const double> values, std::span<const uint32_t> rows,
                         double power, std::span<const uint32_t> leaf_of_row = {});

// Weighted median of (key, weight) entries already sorted by key: the key of the first entry at
// which the running weight reaches half the total weight, else the last entry's key. NaN when
// there are no entries.
double weighted_median_of_sorted(std::span<const std::pair<double, double>> entries);

// Stable ascending sort by key with every NaN key after every number (NaN keys keep their
// relative order).
void sort_by_key_nan_last(std::vector<std::pair<double, double>>& entries);

}  // namespace orvane
