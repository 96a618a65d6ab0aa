// Routing raw rows through a tree.
//
// A raw row holds the model's raw and derived columns; virtual features are computed from the
// row when a node needs them. Split tests are answered against the training matrix's stored
// edges and levels, so a raw row goes where its binned codes would go. Where a categorical test
// cannot be answered (an unseen category, an undecidable categorical pair) the full walk blends
// both children by their row counts rather than guessing a side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The value of feature j for a raw row: a virtual feature is evaluated from the row (NaN when
// it has no definition or its value is not finite, which binning codes as missing); a raw
// feature beyond the row is missing (NaN).
double raw_feature_value(const BinnedData& binned, std::span<const double> row, uint64_t j);

// The code a categorical test reads for the raw value x of categorical feature f: the code
// binning gives x, its level's position when a level equals x; for a feature with the other bin
// of a top-K table, else that bin, so that the categories training pooled are routed where the
// trees sent that bin. None only when x is NaN or, without an other bin, when no level equals
// x (an unseen category).
std::optional<std::size_t> category_code_raw(const BinnedData& binned, uint64_t f, double x);

// Oblique test of node n on a raw row: (decided, s) with s the weighted sum of the value
// positions (a virtual feature's value evaluated from the row, as binning places it); undecided
// when a feature is unset, beyond the row, or its value has no position.
std::pair<bool, double> oblique_goes_left_raw(const DecisionTree& t, std::size_t n,
                                              const BinnedData& binned,
                                              std::span<const double> row);

// Categorical-pair test of node n on a raw row: 0 right, 1 left, 2 undecided (a value without a
// level, or a cell the node cannot form). A missing value takes the missing direction.
uint8_t cat_pair_goes_left_raw(const DecisionTree& t, std::size_t n, const BinnedData& binned,
                               std::span<const double> row);

// Weights of node n's children when a row cannot be routed: their row counts, else their
// hessian sums floored at 0; false when neither gives a positive total.
bool blend_weights(const DecisionTree& t, std::size_t n, double& wl, double& wr);

// Output of leaf n for a raw row: its lookup table, or its value plus its leaf terms.
double leaf_output_raw(const DecisionTree& t, std::size_t n, const BinnedData& binned,
                       std::span<const double> row);

// How a raw walk answers a categorical test it cannot decide (a category without a level, a
// categorical pair whose cell the node cannot form). kBlend weighs both children by their row
// counts. kMissingDirection sends the row where its binned code goes: such a category has the
// missing code and an undecidable pair follows the missing direction on codes, so a prediction
// entry point that walks raw rows reaches the leaf `predict` reaches. (A category a top-K table
// pooled in its other bin is decided either way: it takes that bin.)
enum class UndecidedRouting : uint8_t { kBlend, kMissingDirection };

// Output of the subtree at `node` for a raw row.
double predict_row_raw(const DecisionTree& t, std::size_t node, const BinnedData& binned,
                       std::span<const double> row,
                       UndecidedRouting routing = UndecidedRouting::kBlend);

// As predict_row_raw, deciding scalar-split nodes with the row's scalar (its running score).
double predict_row_raw_ext(const DecisionTree& t, std::size_t node, const BinnedData& binned,
                           std::span<const double> row, double scalar,
                           UndecidedRouting routing = UndecidedRouting::kBlend);

// The value of the leaf reached with missing and numeric tests only; for trees whose splits
// are all numeric and that have no lookup tables or leaf terms.
double predict_row_raw_simple(const DecisionTree& t, const BinnedData& binned,
                              std::span<const double> row);

// Output with inner-node shrinkage: at inner node n of depth d the child's value is blended
// with the node's own value by H / (lambda * 2^min(d, 20) + H), H the node's hessian sum.
double predict_row_raw_shrunk(const DecisionTree& t, std::size_t node, const BinnedData& binned,
                              std::span<const double> row, uint64_t depth, double lambda,
                              UndecidedRouting routing = UndecidedRouting::kBlend);

// The leaf a raw row reaches in tree t, undecidable categorical tests following the missing
// direction (the leaf whose output predict_row_raw gives with that routing); scalar-split nodes
// are decided with *scalar (null: as a missing value).
std::size_t leaf_of_row_raw(const DecisionTree& t, const BinnedData& binned,
                            std::span<const double> row, const double* scalar);

// Leaf index of every row of rows[begin, end) (row-major, n_cols values each) in every tree:
// out[(r - begin) * trees.size() + t]. Undecidable categorical-pair tests and categories without
// a level follow the missing direction, as on the rows' codes, so that the leaf listed is the
// one whose value `predict` adds. Rows in parallel on the current pool.
std::vector<uint32_t> leaf_indices_rows_raw(std::span<const DecisionTree> trees,
                                            const BinnedData& binned, std::span<const double> rows,
                                            std::size_t n_cols, std::size_t begin, std::size_t end);

}  // namespace orvane
