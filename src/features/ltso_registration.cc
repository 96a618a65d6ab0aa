/*
 * Reshapes a fit's raw matrix into columns, splits off held-out rows and centres the target for
 * the feature search, then writes accepted features back into the binned training matrix. The
 * preparation helpers are pure functions that report unusable input as an empty optional or stop
 * on a bad index. The append step instead changes the matrix in place, extending all its
 * per-feature arrays together so that they stay aligned.
 */
#include "features/ltso_registration.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/status.h"
#include "tree/binned_data.h"

namespace orvane {

std::optional<std::vector<std::vector<double>>> columns_from_rows(std::size_t n_cols,
                                                                  std::span<const double> rows,
                                                                  std::size_t n_rows) {
  // Dividing first keeps the product on the next line from overflowing for a huge n_rows. With 7
  // values in 3 columns, 3 rows fail here (7 / 3 = 2) and 2 rows fail below (6 is not 7).
  if (n_cols != 0 && n_rows > rows.size() / n_cols) return std::nullopt;
  if (rows.size() != n_rows * n_cols) return std::nullopt;
  std::vector<std::vector<double>> columns(n_cols, std::vector<double>(n_rows));
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double* row = rows.data() + r * n_cols;
    for (std::size_t c = 0; c < n_cols; ++c) columns[c][r] = row[c];
  }
  return columns;
}

// Indices may repeat and come in any order; the output follows them one for one.
std::vector<double> gather_by_indices(std::span<const double> values,
                                      std::span<const std::size_t> indices) {
  std::vector<double> out(indices.size());
  for (std::size_t k = 0; k < indices.size(); ++k) {
    ORVANE_CHECK(indices[k] < values.size(), "gathered row " + std::to_string(indices[k]) + " of " +
                                                 std::to_string(values.size()));
    out[k] = values[indices[k]];
  }
  return out;
}

std::vector<std::vector<double>> gather_rows_of_columns(
    std::span<const std::vector<double>> columns, std::span<const std::size_t> rows) {
  std::vector<std::vector<double>> out;
  out.reserve(columns.size());
  for (const std::vector<double>& column : columns) out.push_back(gather_by_indices(column, rows));
  return out;
}

std::optional<std::vector<double>> ltso_residual_target(std::string_view task,
                                                        std::span<const double> values, double c) {
  // The task name must match exactly, including case.
  if (task != "binary" && task != "regression") return std::nullopt;
  std::vector<double> out(values.size());
  // A missing value stays missing, as NaN minus c is NaN.
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] - c;
  return out;
}

std::optional<LtsoHoldout> ltso_holdout(uint64_t seed, std::size_t n_rows) {
  if (n_rows < 160) return std::nullopt;
  LtsoHoldout split;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const uint64_t h = seed + static_cast<uint64_t>(r) * 0x5851F42D4C957F2Dull;
    // The remainder is taken from the high half only. With seed 0, row 0 gives 0 and is held out,
    // while row 1 gives 0x5851F42D, which leaves 3 and stays in training.
    const uint32_t high = static_cast<uint32_t>(h >> 32);
    (high % 5 == 0 ? split.holdout_rows : split.train_rows).push_back(r);
  }
  // The hash does not guarantee an exact fifth, so the sizes really obtained are checked as well.
  if (split.train_rows.size() < 64 || split.holdout_rows.size() < 32) return std::nullopt;
  return split;
}

std::size_t ltso_max_accept(const LtsoEnvironment& env, bool any_categorical) {
  const std::optional<std::string>& text =
      any_categorical ? env.mixed_max_accept : env.numeric_max_accept;
  const std::size_t fallback = any_categorical ? 1 : 3;
  if (!text) return fallback;
  // Text that does not parse gives the same default as an unset variable.
  return parse_env_usize(*text).value_or(fallback);
}

std::vector<double> virtual_feature_edges(std::span<const double> column) {
  std::vector<double> finite;
  for (double v : column) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  if (finite.size() < 2) return {0.0};
  std::sort(finite.begin(), finite.end());
  const std::size_t m = finite.size();
  const double last = static_cast<double>(m - 1);
  std::vector<double> edges;
  for (int k = 1; k <= 31; ++k) {
    // For 5 sorted values the position is trunc(k / 8), so k = 1 to 31 picks positions 0 to 3 and
    // never the largest value.
    const std::size_t i =
        std::min(static_cast<std::size_t>((static_cast<double>(k) / 32.0) * last), m - 1);
    // Positions never decrease with k, so comparing with the last edge is enough to keep the edges
    // strictly ascending.
    if (edges.empty() || edges.back() != finite[i]) edges.push_back(finite[i]);
  }
  return edges;
}

void append_virtual_feature(BinnedData& binned, std::span<const double> column,
                            const VirtualFeatureDef& def) {
  ORVANE_CHECK(column.size() == binned.n_rows,
               "virtual feature train_bins must have length n_rows");
  const std::size_t n_rows = column.size();
  // Codes are stored feature after feature, so the new column begins where the existing ones end.
  const std::size_t start = static_cast<std::size_t>(binned.n_features) * n_rows;
  ORVANE_CHECK(binned.bin_indices.size() == start,
               "virtual feature append: " + std::to_string(binned.bin_indices.size()) +
                   " codes for " + std::to_string(binned.n_features) + " features");
  release_row_major_bins(binned);  // stale once the columns change
  std::vector<double> edges = virtual_feature_edges(column);
  binned.bin_indices.resize(start + n_rows);
  // Taken after the resize, which may move the storage; the array must not grow again while this
  // pointer is in use.
  uint16_t* codes = binned.bin_indices.data() + start;
  uint32_t present = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double v = column[r];
    if (!std::isfinite(v)) {
      codes[r] = kMissingBin;
      continue;
    }
    const std::size_t below =
        static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
    // With edges {1, 2, 3} a value of 1.5 gets code 1, and 9 lands past the end and is clamped to
    // 2. There is always at least one edge, so the subtraction cannot wrap.
    codes[r] = static_cast<uint16_t>(std::min(below, edges.size() - 1));
    ++present;
  }
  const bool missing = present != n_rows;
  // Read before the edges are moved away on the next line.
  const uint64_t n_edges = edges.size();
  binned.bin_edges.push_back(std::move(edges));
  binned.is_categorical.push_back(0);
  binned.feature_has_missing.push_back(missing ? 1 : 0);
  binned.feature_non_missing_count.push_back(present);
  append_sparse_index_column(binned, std::span<const uint16_t>(codes, n_rows), missing);
  // Virtual features have no lookup codes: a non-categorical entry over zeroed codes.
  binned.cll_is_categorical.push_back(0);
  binned.cll_n_bins.push_back(std::max<uint64_t>(n_edges, 1));
  binned.cll_hash_bins.resize(binned.cll_hash_bins.size() + n_rows, 0);
  // Must run before the feature count goes up: the count is still the new column's own index here.
  if (binned.virtual_first_id == kNoVirtualFeature) binned.virtual_first_id = binned.n_features;
  binned.virtual_defs.push_back(def);
  binned.n_features += 1;
}

}  // namespace orvane
