// Preparing the virtual-feature search's inputs from a fit's raw matrix, and registering the
// accepted features as numeric columns of the training matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "features/ltso_search.h"

namespace orvane {

struct BinnedData;

// One column per matrix column of a row-major matrix (value (r, c) at r * n_cols + c); none
// when the matrix does not hold exactly n_rows * n_cols values.
std::optional<std::vector<std::vector<double>>> columns_from_rows(std::size_t n_cols,
                                                                  std::span<const double> rows,
                                                                  std::size_t n_rows);

// Every column's entries at the given rows, in the given order; and the same for one vector.
// An index beyond its vector is an internal fault.
std::vector<std::vector<double>> gather_rows_of_columns(
    std::span<const std::vector<double>> columns, std::span<const std::size_t> rows);
std::vector<double> gather_by_indices(std::span<const double> values,
                                      std::span<const std::size_t> indices);

// values - c element by element for the tasks the search runs for ("binary", "regression");
// none for any other task.
std::optional<std::vector<double>> ltso_residual_target(std::string_view task,
                                                        std::span<const double> values, double c);

// The rows a fit without an evaluation set holds out for the search: row r goes out when the
// high 32 bits of (seed + r * 0x5851F42D4C957F2D) mod 2^64 are divisible by 5. None below 160
// rows, or when fewer than 64 rows would stay or fewer than 32 go out.
struct LtsoHoldout {
  std::vector<std::size_t> train_rows;    // ascending
  std::vector<std::size_t> holdout_rows;  // ascending
};
std::optional<LtsoHoldout> ltso_holdout(uint64_t seed, std::size_t n_rows);

// max_accept of a fit: ORVANE_LTSO_MIXED_MAX_ACCEPT (default 1) when the data has a
// categorical raw feature, else ORVANE_LTSO_NUMERIC_MAX_ACCEPT (default 3); a value that is
// not an unsigned decimal count gives the default, 0 stays 0.
std::size_t ltso_max_accept(const LtsoEnvironment& env, bool any_categorical);

// The edges of a registered column: with m >= 2 sorted finite values, those at positions
// min(trunc((k / 32) (m - 1)), m - 1) for k = 1 .. 31 with repeats dropped (at most 31 edges);
// with fewer, the single edge 0.0.
std::vector<double> virtual_feature_edges(std::span<const double> column);

// Appends a virtual feature's training column (n_rows values, else an internal fault) to the
// matrix as a numeric feature: codes (non-finite values missing, a finite value the first edge
// at or above it clamped to the last), edges, flags, counts, sparse index, a lookup-layer entry
// without codes, and the definition; the first one sets virtual_first_id. n_raw_features is
// not changed: the column is computed from the raw row, not carried by it.
void append_virtual_feature(BinnedData& binned, std::span<const double> column,
                            const VirtualFeatureDef& def);

}  // namespace orvane
