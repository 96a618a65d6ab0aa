// The codes of a matrix's virtual features for evaluation rows: each feature evaluated on the raw
// rows and binned with the edges the matrix stores for it. Apart from the feature definitions
// because it needs the matrix, which holds the definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace orvane {

// Appends the codes of every virtual feature of `binned` (in definition order) for evaluation
// rows to the feature-major `out_bins`, n_rows codes per feature, binned with the feature's
// stored edges: a non-finite value is missing (65535); otherwise the first edge at or above it,
// clamped to the last edge; code 0 for every finite value when the feature has no edges. When
// `out_lookup_bins` is given it gets n_rows zeros per feature (virtual features have no lookup
// codes), so its layout stays aligned with `out_bins`. `rows` is row-major with n_cols values
// per row and holds at least n_rows rows. Rows are evaluated in parallel on the current pool;
// the result does not depend on the thread count. Nothing happens without virtual features.
void bin_virtual_features_rows(const BinnedData& binned, std::vector<uint16_t>& out_bins,
                               std::vector<uint16_t>* out_lookup_bins, std::span<const double> rows,
                               std::size_t n_rows, std::size_t n_cols);

}  // namespace orvane
