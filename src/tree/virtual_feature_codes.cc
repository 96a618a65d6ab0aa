/*
 * Evaluates one virtual feature at a time over all rows, codes each value with the edge list at
 * the feature's offset from `first`, then appends the finished block to the output.
 */
#include "tree/virtual_feature_codes.h"

#include <cmath>

#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/edge_binning.h"
#include "tree/virtual_feature.h"

namespace orvane {

void bin_virtual_features_rows(const BinnedData& binned, std::vector<uint16_t>& out_bins,
                               std::vector<uint16_t>* out_lookup_bins, std::span<const double> rows,
                               std::size_t n_rows, std::size_t n_cols) {
  const std::size_t n_defs = binned.virtual_defs.size();
  if (n_defs == 0) return;
  const uint64_t first = binned.virtual_first_id;
  const std::size_t n_edge_lists = binned.bin_edges.size();
  // Subtracting after the first test keeps a huge `first` from wrapping the sum.
  ORVANE_CHECK(first <= n_edge_lists && n_defs <= n_edge_lists - first,
               "virtual features beyond the bin edges");
  // Dividing avoids overflow in n_rows * n_cols; with no columns each row is an empty span.
  ORVANE_CHECK(n_cols == 0 || n_rows <= rows.size() / n_cols,
               "evaluation rows beyond the row slice");
  std::vector<uint16_t> codes(n_rows);
  for (std::size_t j = 0; j < n_defs; ++j) {
    const VirtualFeatureDef& def = binned.virtual_defs[j];
    const std::vector<double>& edges = binned.bin_edges[static_cast<std::size_t>(first) + j];
    // Chunks write disjoint entries of `codes`, so they need no lock.
    parallel_for_chunks(n_rows, 1024, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        const double v = eval_virtual_feature_row(def, rows.subspan(r * n_cols, n_cols));
        uint16_t code = kMissingBin;
        // Tests the result, so an overflow from finite inputs (1e200 * 1e200) is missing too.
        if (std::isfinite(v)) {
          if (edges.empty()) {
            code = 0;
          } else {
            const std::size_t pos = edge_lower_bound(edges.data(), edges.size(), v);
            // With edges {1, 2, 5}, 2 gives 1, 3 gives 2, and 9 gives 3, clamped to 2.
            code = static_cast<uint16_t>(pos < edges.size() ? pos : edges.size() - 1);
          }
        }
        codes[r] = code;
      }
    });
    out_bins.insert(out_bins.end(), codes.begin(), codes.end());
    if (out_lookup_bins != nullptr) out_lookup_bins->insert(out_lookup_bins->end(), n_rows, 0);
  }
}

}  // namespace orvane
