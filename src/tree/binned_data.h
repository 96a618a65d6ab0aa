// The binned matrix every training step works on.
//
// One 16-bit bin code per (row, feature), stored feature by feature so that the per-feature
// scans of split search read one contiguous array; 65535 marks a missing value everywhere.
// Besides the codes the record keeps what is needed to re-create them for new rows (the edges
// of numeric features, the level tables of categorical ones), per-feature missing-value
// bookkeeping, a sparse list of the non-missing rows of the features that have missing values,
// the lookup-bin layer read by lookup-table leaves, the virtual feature definitions, and five
// split-search settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "platform/scratch_buffer.h"
#include "tree/virtual_feature.h"

namespace orvane {

// The code of a missing value (NaN, or a category the stored levels do not know).
inline constexpr uint16_t kMissingBin = 65535;

// `virtual_first_id` while the matrix has no virtual feature.
inline constexpr uint64_t kNoVirtualFeature = std::numeric_limits<uint64_t>::max();

// Every usable code must stay below kMissingBin. A numeric feature with E edges uses codes
// 0 .. E-1, so at most 65535 edges; a categorical feature uses codes 0 .. L-1 for its levels
// and, with a top-K table, K for all other categories, and split search counts one bin beyond
// the levels, so at most 65534 levels or kept categories. Larger requests are lowered to these.
inline constexpr uint64_t kMaxNumericBins = 65535;
inline constexpr uint64_t kMaxCategoryLevels = 65534;

// The binning of one feature. Only a hand-over value: the matrix keeps its parts in its own
// per-feature lists.
struct FeatureBins {
  // Numeric: strictly increasing edges, the last one the column maximum. Categorical: the
  // ascending levels, or the ascending kept category keys of a top-K table.
  std::vector<double> edges;
  // One code per row; kMissingBin for a missing value.
  std::vector<uint16_t> codes;
  bool is_categorical = false;
  bool has_missing = false;
  uint32_t non_missing_count = 0;
};

// Not stored: the codes row-major once more, each as the entry it adds to in a histogram of
// every feature in feature order (each slot as wide as its feature's bins), so that a histogram
// pass finds a row's entries without looking up each slot's column and place. Built by the
// histogram layer for training (ensure_row_major_entries), emptied with the row-major copy.
struct RowMajorEntries {
  // Row r's part starts at first + r * stride (first puts the rows on cache-line bounds): first
  // the n_list entries of the features summed in lists, in feature order, each the place of
  // the row's (gradient, hessian) pair in the histogram's pairs list (twice the slot's first
  // bin plus the code); then, one byte each, the codes of the n_register two-bin features summed
  // in registers, in feature order.
  FillLaterVector<uint16_t> entries;
  uint64_t first = 0;
  uint64_t stride = 0;
  uint64_t n_list = 0;
  uint64_t n_register = 0;
  std::vector<uint64_t> slot_offsets;  // the layout's: n_features + 1
  std::vector<uint8_t> in_register;    // per feature
};

// Lists of flags hold one byte per entry, 0 or 1, so that they can be handed on as the byte
// flag lists that the binning functions take.
struct BinnedData {
  // Code of row r for feature f at f * n_rows + r. Resizing leaves new codes unset: whoever
  // grows the matrix writes them (on the pool, for a fresh matrix).
  FillLaterVector<uint16_t> bin_indices;
  std::vector<std::vector<double>> bin_edges;
  // All columns: raw, derived and virtual.
  uint64_t n_features = 0;
  uint64_t n_rows = 0;
  std::vector<uint8_t> is_categorical;
  std::vector<uint8_t> feature_has_missing;
  std::vector<uint32_t> feature_non_missing_count;
  // Sparse index of the non-missing rows: feature f owns positions offsets[f] ..
  // offsets[f+1]-1 of the two lists below; only features with missing values own any.
  std::vector<uint64_t> non_missing_offsets{0};
  std::vector<uint32_t> non_missing_row_indices;
  std::vector<uint16_t> non_missing_bin_values;
  // Lookup-bin layer, over the columns present when the matrix was built (appended columns
  // get no entries): codes laid out like bin_indices (0 outside the layer), membership flags
  // and code counts (levels + 1 for a categorical feature, 256 for a hashed one, else 0).
  FillLaterVector<uint16_t> cll_hash_bins;
  std::vector<uint8_t> cll_is_categorical;
  std::vector<uint64_t> cll_n_bins;
  // Columns a raw input row carries (raw plus re-created derived columns; not the virtual ones).
  uint64_t n_raw_features = 0;
  // Feature f >= virtual_first_id is computed by virtual_defs[f - virtual_first_id].
  uint64_t virtual_first_id = kNoVirtualFeature;
  std::vector<VirtualFeatureDef> virtual_defs;
  // Not stored: per feature, 1 when its categorical binning is a top-K table, so that its
  // categories beyond the kept ones share the other bin (code = the number of kept levels).
  // New rows must send such categories there too. Derived from the codes (a code equal to the
  // level count appears only then) by mark_category_other_bins, when the matrix is built and
  // when a model file is read; a column appended later has no entry (no other bin).
  std::vector<uint8_t> category_other_bin;
  // Split-search settings, copied in by whoever builds the matrix for training.
  double split_pessimism = 0.0;
  uint64_t cat_prototype_bins = 0;
  double cat_audit_strength = 0.0;
  double split_contrast_penalty = 0.0;
  double signal_gate = 0.0;
  // Not stored: the codes row-major for row-oriented histogram building, in one of two forms
  // (the other empty). Built by ensure_row_major_bins, emptied by every change of the columns.
  // Two bytes a code (row r, feature f at r * n_features + f) when some code is above 255:
  FillLaterVector<uint16_t> row_major_bins;
  // Else one byte a code, every row padded to row_major_stride8 bytes (row r, feature f at
  // r * row_major_stride8 + f), so that a row's codes fill less than one cache line and never
  // straddle two when the features fit in 64 bytes.
  FillLaterVector<uint8_t> row_major_bins8;
  uint64_t row_major_stride8 = 0;
  // Per feature, the largest code of the row-major copy (empty with it): lets a histogram pass
  // prove once per node that every code fits its slot instead of checking code by code.
  std::vector<uint16_t> row_major_code_tops;
  RowMajorEntries row_major_entries;
};

// Whether column f is categorical, and whether it has missing values; false for a column the
// per-feature lists do not reach (a column appended without flags).
inline bool is_categorical(const BinnedData& b, uint64_t f) {
  return f < b.is_categorical.size() && b.is_categorical[f] != 0;
}
// Whether categorical column f has the other bin of a top-K table.
inline bool has_category_other_bin(const BinnedData& b, uint64_t f) {
  return is_categorical(b, f) && f < b.category_other_bin.size() && b.category_other_bin[f] != 0;
}
inline bool has_missing(const BinnedData& b, uint64_t f) {
  return f < b.feature_has_missing.size() && b.feature_has_missing[f] != 0;
}

// Bins a row-major matrix (value (r, f) at r * n_features + f). `num_bins` is the effective
// bin count the caller derived from its options (lowered to kMaxNumericBins); bit 0 of
// cat_flags[f] marks a categorical feature (features past the list are numeric);
// `max_cat_bins` caps a categorical feature's level table (0 = no cap of its own; lowered to
// kMaxCategoryLevels). One feature per task on the current pool; the result does not depend on
// the thread count. x must hold n_rows * n_features values and n_rows must fit in 32 bits.
BinnedData build_binned_data(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                             uint64_t num_bins, std::span<const uint8_t> cat_flags,
                             uint64_t max_cat_bins);

// build_binned_data in two steps, for callers that can free the raw matrix in between: the
// codes, edges, flags and sparse index first, then the lookup-bin layer from the codes.
BinnedData build_binned_codes(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                              uint64_t num_bins, std::span<const uint8_t> cat_flags,
                              uint64_t max_cat_bins);
void add_lookup_layer(BinnedData& binned);

// Sets category_other_bin from the codes: a categorical feature has the other bin when one of
// its codes equals its level count.
void mark_category_other_bins(BinnedData& binned);

// The flags that bin new rows as the matrix's rows were binned: bit 0 marks a categorical
// column, bit 1 one whose unmatched categories go to the other bin (the level count) rather
// than to kMissingBin. One byte per column of the matrix.
std::vector<uint8_t> stored_code_flags(const BinnedData& binned);

// Bins one column of such a matrix (rows r = 0 .. n_rows-1, value x[f + r * n_features]).
FeatureBins build_feature_bin_edges(uint64_t f, std::span<const double> x, uint64_t n_rows,
                                    uint64_t n_features, uint64_t num_bins,
                                    std::span<const uint8_t> cat_flags, uint64_t max_cat_bins);

// Recomputes the sparse non-missing index from bin_indices and feature_has_missing.
void rebuild_sparse_index(BinnedData& binned);

// Makes the row-major copy of the codes (nothing to do when one is complete): row_major_bins8
// when every code fits in one byte, else row_major_bins.
void ensure_row_major_bins(BinnedData& binned);

// Whether one of the two row-major forms holds every code of the matrix.
bool has_row_major_bins(const BinnedData& binned);

// Whether that form is the one-byte one (row_major_bins8 with its stride).
bool has_row_major_bins8(const BinnedData& binned);

// Frees the row-major copy (after a change of the columns, which makes it stale, or once
// training no longer reads it).
void release_row_major_bins(BinnedData& binned);

// Deep copy of every field, the row-major copy included.
BinnedData clone_binned_data(const BinnedData& binned);

// Appends each column (n_rows values) as a new numeric feature binned with `num_bins` quantile
// edges; n_features and n_raw_features grow by one per column. The lookup-bin layer is not
// extended. Empties row_major_bins.
void append_numeric_columns(BinnedData& binned, std::span<const std::vector<double>> columns,
                            uint64_t num_bins);

// Adds the last appended column to the sparse index: its non-missing (row, code) pairs when it
// has missing values, then its end offset. The caller has already appended its codes; n_features
// is not changed here.
void append_sparse_index_column(BinnedData& binned, std::span<const uint16_t> codes,
                                bool has_missing);

// Re-bins `values` (n_rows entries) as a numeric column with `num_bins` quantile edges. With
// `replace` it overwrites column `col` (which must exist) and returns col; otherwise it appends
// a new column as append_numeric_columns does and returns its index. Empties row_major_bins.
uint64_t replace_numeric_column(BinnedData& binned, bool replace, uint64_t col,
                                std::span<const double> values, uint64_t num_bins);

// replace_numeric_column for a column of the fit's own scores, whose splits prediction tests
// against f32 thresholds: its edges are moved up to f32 values first, so that the codes and the
// saved thresholds put every row on the same side.
uint64_t replace_score_column(BinnedData& binned, bool replace, uint64_t col,
                              std::span<const double> values, uint64_t num_bins);

}  // namespace orvane
