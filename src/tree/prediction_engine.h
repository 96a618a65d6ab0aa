// Batch prediction of a whole ensemble: which walk each tree takes, the codes the rows are
// binned into once for all trees, and the loop that adds every tree's output to the margins of
// a block of rows.
//
// Each tree takes the cheapest walk that still gives its exact output: the compact lockstep
// walks for trees of plain numeric splits, the simple walk for trees without oblique,
// categorical-pair or scalar splits, lookup tables and leaf terms, the full walk otherwise. A
// row accumulates its trees in tree order whatever the walks, so the margins do not depend on
// the blocks or the threads that compute them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/compact_tree.h"
#include "tree/decision_tree.h"

namespace orvane {

// Rows walked together through one tree: long enough to overlap the walks' load chains, short
// enough that their codes stay in cache while the block moves from tree to tree.
inline constexpr std::size_t kPredictionBlockRows = 128;

// The widest block of rows that the compact walks take in lockstep (compact_tree.h): a range of
// a multiple of it is walked in whole blocks only.
inline constexpr std::size_t kLockstepRows = 16;

// An ensemble and what a call asks of it.
struct EnsembleSpec {
  std::span<const DecisionTree> trees;
  // Per tree, what its output is multiplied by before it is added to its margin.
  std::span<const double> factors;
  // The training matrix: its edges and categorical flags bin the rows and answer the raw
  // walks' tests; its virtual features are computed from raw rows (and binned with the rest
  // when the rows are). Unused on given codes.
  const BinnedData* binned = nullptr;
  std::size_t n_outputs = 1;         // margins per row
  std::size_t trees_per_output = 1;  // tree t adds to margin (t / trees_per_output) % n_outputs
  // Scalar-split nodes decide on the row's first margin as it stands before the tree; when
  // off, they follow their missing direction.
  bool scalar_splits = true;
  // Raw rows may take the simple raw walk for trees of plain numeric splits.
  bool simple_raw_walks = true;
  // Positive: raw rows walk every tree without scalar splits softly with this bandwidth.
  double soft_bandwidth = 0.0;
  // Raw rows are walked on their raw values whatever their width, never binned and never
  // softly: the entry points that blend or list nodes of the full raw walk.
  bool raw_walks_only = false;
  // Positive: on raw values, trees with hessian sums and without scalar splits take the walk
  // that shrinks each inner node's refinement toward the node's own value by this strength.
  double shrink_tau = 0.0;
  // Lookup tables read the rows' hashed lookup-bin codes (with these per-column hash flags)
  // rather than their main codes.
  bool lookup_codes = false;
  std::span<const uint8_t> lookup_hash_flags;
  // Every tree's output is bit for bit that of the full binned walk. The simple and compact
  // walks give a leaf's stored value, the full walk that value plus its (zero) leaf terms, which
  // differ in the sign of a zero; with this set, the compact walks add the full walk's leaf
  // outputs and the simple walk is not used.
  bool full_walk_outputs = false;
};

// How the rows reach the engine: raw values, which it bins as the plan needs, or feature-major
// codes already binned with the training edges (an evaluation set).
enum class RowSource : uint8_t { kRawRows, kFeatureMajorCodes };

enum class TreeWalk : uint8_t {
  kCompact,       // plain numeric splits, leaf values only: lockstep blocks over the codes
  kCompactRows,   // the same over row-major codes, when every tree walks this way
  kCompactRaw,    // the same on the raw values against the edges' thresholds (no binning)
  kBinnedSimple,  // numeric and categorical-mask splits, leaf values only
  kBinnedFull,    // anything, on codes (lookups, leaf terms); scalar splits follow their flag
  kBinnedScalar,  // trees with scalar-split nodes, deciding on the running margin
  kRawSimple,
  kRawFull,
  kRawScalar,
  kRawShrunk,  // the walk with inner-node shrinkage (PredictionPlan::shrink_tau)
  kSoft,
};

struct PlannedTree {
  const DecisionTree* tree = nullptr;
  TreeWalk walk = TreeWalk::kBinnedFull;
  double factor = 1.0;
  std::size_t output = 0;  // margin slot
  std::optional<CompactTree> compact;
  std::optional<RawCompactTree> raw_compact;
  // With full_walk_outputs, the full walk's output of each leaf of a compact tree (which has no
  // lookup tables or leaf terms, so the output does not depend on the row).
  std::vector<double> leaf_outputs;
};

// The codes a call bins its raw rows into.
enum class RowCodes : uint8_t {
  kNone,          // raw walks, or every tree compact on raw values
  kFeatureMajor,  // n_rows per feature
  kRowMajor,      // n_cols per row: a row's codes share a cache line or two
};

struct PredictionPlan {
  std::vector<PlannedTree> trees;
  RowCodes codes = RowCodes::kNone;
  bool lookup_codes = false;  // the rows need lookup-bin codes too
  bool soft = false;          // the rows need the soft walk's feature scales
  bool raw_compact = false;   // every tree walks the raw values
  std::size_t n_outputs = 1;
  const BinnedData* binned = nullptr;
  double soft_bandwidth = 0.0;
  double shrink_tau = 0.0;
  std::span<const uint8_t> lookup_hash_flags;
};

// The walk of every tree for rows of n_cols columns from `source`. On raw rows, codes are used
// when the columns are the training matrix's (all of them, or all up to its virtual features,
// whose codes are then computed from the rows) and soft prediction is off; when every tree is a
// plain numeric one the rows need no binning at all (each split compares the raw value with the
// stored edge its bin stands for), and failing that (a threshold on a categorical column) a
// row's codes are best kept together.
PredictionPlan plan_predictions(const EnsembleSpec& spec, RowSource source, std::size_t n_cols);

// Rows as the walks read them: the raw rows (row-major, n_cols each) for raw walks and for
// finding missing values, and whichever codes and scales the plan needs.
struct PredictionRows {
  std::span<const double> x;
  std::size_t n_rows = 0;  // rows of the code matrices
  std::size_t n_cols = 0;
  std::span<const uint16_t> codes;         // feature-major
  std::span<const uint16_t> row_codes;     // row-major
  std::span<const uint16_t> lookup_codes;  // feature-major; empty: lookups read `codes`
  std::span<const double> scales;          // soft walk
};

// What the plan needs of raw rows, made once for all trees (feature-major codes in parallel on
// the current pool).
struct BinnedRows {
  std::vector<uint16_t> codes;
  std::vector<uint16_t> row_codes;
  std::vector<uint16_t> lookup_codes;
  std::vector<double> scales;
};
BinnedRows bin_rows_for_plan(const PredictionPlan& plan, std::span<const double> x,
                             std::size_t n_rows, std::size_t n_cols);

// The rows of a call: raw rows and what bin_rows_for_plan made of them.
PredictionRows prediction_rows(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                               const BinnedRows& binned);

// margins[(r - begin) * n_outputs + slot] += factor * output, for every row r of [begin, end)
// and every tree in tree order, margin + output x factor in that order.
void add_block_outputs(const PredictionPlan& plan, const PredictionRows& rows, std::size_t begin,
                       std::size_t end, double* margins);

// The same for the planned trees [tree_begin, tree_end) only: a prefix of the ensemble, or its
// trees in stretches with the margins read in between.
void add_block_outputs(const PredictionPlan& plan, const PredictionRows& rows, std::size_t begin,
                       std::size_t end, double* margins, std::size_t tree_begin,
                       std::size_t tree_end);

}  // namespace orvane
