// Binning with stored edges: the codes of rows and columns that did not take part in building
// the edges (evaluation rows, prediction rows, derived columns), and lookup-bin codes of raw
// values.
//
// Raw rows are row-major (value (r, f) at r * n_features + f). Edge and flag lists are those of
// the training matrix (`bin_edges`, `is_categorical`); lists longer than n_features are fine,
// only their first n_features entries are read.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace orvane {

// First position i with edges[i] >= x, or edges.size() when there is none. x must not be NaN.
// Branch-free, as it runs once per value binned.
inline std::size_t edge_lower_bound(const double* edges, std::size_t n_edges, double x) {
  if (n_edges == 0) return 0;
  const double* base = edges;
  std::size_t len = n_edges;
  while (len > 1) {
    const std::size_t half = len / 2;
    // Arithmetic on the comparison rather than a conditional: compilers turn the latter into
    // a branch, which random values mispredict half of the time.
    base += static_cast<std::size_t>(base[half - 1] < x) * half;
    len -= half;
  }
  return static_cast<std::size_t>(base - edges) + (*base < x ? 1 : 0);
}

// Numeric codes of values read through `value(i)` for i in [0, n) into out(i, code), the
// binary searches of kLanes values running in lockstep: each search is a chain of dependent
// loads, and independent chains side by side keep the core busy. Same codes as
// numeric_bin_code value by value.
template <class ValueFn, class OutFn>
inline void numeric_codes_in_lanes(const double* e, std::size_t n_edges, std::size_t n,
                                   ValueFn&& value, OutFn&& out) {
  constexpr std::size_t kLanes = 8;
  const std::size_t last = n_edges - 1;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    double x[kLanes];
    std::size_t at[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      x[k] = value(i + k);
      at[k] = 0;
    }
    for (std::size_t len = n_edges; len > 1;) {
      const std::size_t half = len / 2;
      for (std::size_t k = 0; k < kLanes; ++k) {
        // Arithmetic rather than a conditional: the comparison is as unpredictable as the data.
        at[k] += static_cast<std::size_t>(e[at[k] + half - 1] < x[k]) * half;
      }
      len -= half;
    }
    for (std::size_t k = 0; k < kLanes; ++k) {
      const std::size_t pos = at[k] + static_cast<std::size_t>(e[at[k]] < x[k]);
      out(i + k, std::isnan(x[k]) ? kMissingBin : static_cast<uint16_t>(std::min(pos, last)));
    }
  }
  for (; i < n; ++i) {
    const double v = value(i);
    out(i, std::isnan(v) ? kMissingBin
                         : static_cast<uint16_t>(std::min(edge_lower_bound(e, n_edges, v), last)));
  }
}

// Code of a numeric value with stored edges: the lower bound clamped to the last bin (values
// above the last edge fall into the last bin); NaN and an empty edge list give kMissingBin.
inline uint16_t numeric_bin_code(std::span<const double> edges, double x) {
  if (std::isnan(x) || edges.empty()) return kMissingBin;
  const std::size_t pos = edge_lower_bound(edges.data(), edges.size(), x);
  return static_cast<uint16_t>(pos < edges.size() ? pos : edges.size() - 1);
}

// Position of the level equal to x, or none (NaN, or no level equals x).
inline std::optional<std::size_t> level_position(std::span<const double> levels, double x) {
  if (std::isnan(x) || levels.empty()) return std::nullopt;
  const std::size_t pos = edge_lower_bound(levels.data(), levels.size(), x);
  if (pos < levels.size() && levels[pos] == x) return pos;
  return std::nullopt;
}

// Code of a categorical value with stored levels: its level's position; for a value no level
// equals, the other bin (the level count) when the levels are the kept ones of a top-K table
// (`other_bin`), else kMissingBin (an unseen category of a level table); NaN kMissingBin.
// Training gave a top-K feature's remaining categories the other bin, so a new row's must go
// there too: as missing they would follow each split's missing direction, which no tree was
// fitted to send them.
inline uint16_t categorical_bin_code(std::span<const double> levels, double x,
                                     bool other_bin = false) {
  if (std::isnan(x)) return kMissingBin;
  const std::optional<std::size_t> pos = level_position(levels, x);
  if (pos) return static_cast<uint16_t>(*pos);
  return other_bin ? static_cast<uint16_t>(levels.size()) : kMissingBin;
}

// Position of a raw value in an edge list, as for a numeric code: none for NaN or an empty list.
inline std::optional<std::size_t> value_position(std::span<const double> edges, double x) {
  if (std::isnan(x) || edges.empty()) return std::nullopt;
  const std::size_t pos = edge_lower_bound(edges.data(), edges.size(), x);
  return pos < edges.size() ? pos : edges.size() - 1;
}

// The hashed lookup-bin code (0 .. 255) of a non-NaN value: the top byte of the value truncated
// to a signed 64-bit integer times the golden-ratio constant, wrapping.
uint16_t hashed_lookup_bin(double x);

// Feature-major codes (f * n_rows + r) of raw rows, one feature per task on the current pool.
// In cat_flags (here and in the row-major form), bit 0 marks a categorical column and bit 1 one
// with the other bin of a top-K table (stored_code_flags of the training matrix).
std::vector<uint16_t> apply_bin_edges(std::span<const double> rows, std::size_t n_rows,
                                      std::size_t n_features,
                                      std::span<const std::vector<double>> edges,
                                      std::span<const uint8_t> cat_flags);

// Codes of feature f of raw rows into out (n_rows entries). Bit 0 of `flag` marks a categorical
// feature, bit 1 one with the other bin.
void bin_feature_column(std::span<const double> rows, std::size_t n_rows, std::size_t n_features,
                        std::size_t f, std::span<const double> edges, uint8_t flag,
                        std::span<uint16_t> out);

// Row-major codes (r * n_features + f) of raw rows, row chunks in parallel on the current pool.
// n_features must be positive.
std::vector<uint16_t> bin_rows_row_major(std::span<const double> rows, std::size_t n_rows,
                                         std::size_t n_features,
                                         std::span<const std::vector<double>> edges,
                                         std::span<const uint8_t> cat_flags);

// Codes of a block of whole rows (rows.size() / n_features of them), row-major into out.
void bin_rows_chunk(std::span<const double> rows, std::size_t n_features,
                    std::span<const std::vector<double>> edges, std::span<const uint8_t> cat_flags,
                    std::span<uint16_t> out);

// Appends the numeric codes of each column (n_rows values) to `codes`, column after column, for
// as many columns as there are both columns and edge lists. An empty edge list gives code 0 to
// every non-NaN value.
void bin_numeric_columns_with_edges(std::vector<uint16_t>& codes, std::size_t n_rows,
                                    std::span<const std::vector<double>> columns,
                                    std::span<const std::vector<double>> edges);

// As bin_numeric_columns_with_edges for categorical columns: a value equal to a level gets its
// position, any other value the level count (the other bin), NaN kMissingBin.
void bin_categorical_columns_with_levels(std::vector<uint16_t>& codes, std::size_t n_rows,
                                         std::span<const std::vector<double>> columns,
                                         std::span<const std::vector<double>> levels);

// Feature-major lookup-bin codes of raw rows: a feature binned as categorical gets its level
// position (when none: the other bin where bit 1 of its is_categorical entry is set, as in
// stored_code_flags, else kMissingBin); otherwise a feature whose hash flag is 1 gets the hashed
// code (kMissingBin for NaN); every other feature 0. One feature per task on the current pool.
std::vector<uint16_t> compute_cll_bins(std::span<const double> rows, std::size_t n_rows,
                                       std::size_t n_features, std::span<const uint8_t> hash_flags,
                                       std::span<const uint8_t> is_categorical,
                                       std::span<const std::vector<double>> bin_edges);

// Lookup-bin code of feature f of one raw row, or none, as compute_cll_bins codes it: a feature
// binned as categorical gets its level's position by equality (without one: the other bin of a
// top-K table, else none); another feature in the lookup layer its hashed code; any other
// feature 0. NaN gives none.
std::optional<uint16_t> raw_value_to_cll_bin(std::size_t f, std::span<const double> row,
                                             const BinnedData& binned);

}  // namespace orvane
