// Automatic interaction pairs: pairs of raw features whose interaction the trees would need
// many splits to build are found from a short auxiliary boosting run (features that follow each
// other on its root-to-leaf paths) and, for numeric pairs, a correlation test of the product
// against the label; each chosen pair adds one derived column to the training matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "record/fit_plan.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// Two raw features, first < second, and how strongly they interact.
struct ScoredFeaturePair {
  uint64_t first = 0;
  uint64_t second = 0;
  double score = 0.0;
};

// Sorts by score descending, ties by first then second index ascending; a NaN score sorts after
// every number. Stable.
void sort_scored_pairs(std::vector<ScoredFeaturePair>& pairs);

// How many pairs a fit may choose: max_interaction_features, 10 when it is 0.
uint64_t interaction_pair_budget(uint64_t max_interaction_features);

// Correlation of the value pairs (u[i], v[i]) whose values are all finite: 0 with fewer than 8
// of them or when either side does not vary.
double finite_correlation(std::span<const double> u, std::span<const double> v);

// The screened numeric pairs: for pairs a < b of `numeric` (ascending raw feature indices) whose
// product correlates with y with one sign on the even rows and on the odd rows, by a margin of
// more than 0.025 over each feature's own correlation, scored (|ce| + |co|) / 2 x margin;
// sorted. x is row-major, n_rows x n_features. Pairs are scored in parallel on the current
// pool, each alone, so the list does not depend on the thread count.
std::vector<ScoredFeaturePair> screen_product_pairs(std::span<const double> x,
                                                    std::span<const double> y, std::size_t n_rows,
                                                    std::size_t n_features,
                                                    std::span<const uint64_t> numeric);

// The numeric pairs chosen from the screened list q and the tree candidates t: the first
// min(budget, max(budget / 2, 1)) of q, then entries of t in order, each pair once, until
// `budget` are chosen.
std::vector<std::array<uint64_t, 2>> choose_numeric_pairs(std::span<const ScoredFeaturePair> q,
                                                          std::span<const ScoredFeaturePair> t,
                                                          uint64_t budget);

// Whether the options ask for pairs the features allow: numeric ones with auto_interactions and
// two numeric features, categorical ones with auto_cat_interactions, two categorical features
// and a task other than "poisson" and "regression".
bool wants_numeric_pairs(const OrvaneModel& model, uint64_t n_features);
bool wants_categorical_pairs(const OrvaneModel& model, Task task, uint64_t n_features);

// What the interaction step reads besides the model and the training matrix.
struct InteractionInputs {
  std::span<const double> x;  // the raw rows, row-major, n_rows x n_features
  std::span<const double> y;  // one label per row
  Task task = Task::kRegression;
  uint64_t n_rounds = 0;       // bounds the auxiliary run
  uint64_t num_bins = 0;       // quantile edges of the product columns
  bool sparse_blocks = false;  // the auxiliary trees' histograms may use the sparse blocks
};

// Chooses the pairs as the options ask and appends their columns to `binned` (which holds only
// the raw columns): product columns binned with `num_bins` quantile edges, then hash columns as
// categorical features with their levels (the lookup layer gets no entries). Fills the model's
// four interaction tables, which the caller has emptied.
void add_interaction_columns(OrvaneModel& model, BinnedData& binned, const InteractionInputs& in);

}  // namespace orvane
