// Building the binned matrix from a raw matrix, and the derived structures that are rebuilt
// from its codes (sparse non-missing index, row-major copy).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/numeric.h"
#include "platform/scratch_buffer.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_data.h"
#include "tree/column_binning.h"
#include "tree/edge_binning.h"

namespace orvane {
namespace {

// Rows per task when copying codes between layouts: large enough to amortise the task, small
// enough that one task's rows of all features stay in cache.
constexpr std::size_t kTransposeRows = 2048;

bool flag_is_categorical(std::span<const uint8_t> cat_flags, uint64_t f) {
  return f < cat_flags.size() && (cat_flags[f] & 1) != 0;
}

void check_matrix(std::span<const double> x, uint64_t n_rows, uint64_t n_features) {
  ORVANE_CHECK(n_rows <= std::numeric_limits<uint32_t>::max(),
               "binned matrix: " + std::to_string(n_rows) + " rows exceed the 32-bit row index");
  ORVANE_CHECK(x.size() >= saturating_mul(n_rows, n_features),
               "binned matrix: " + std::to_string(x.size()) + " values for " +
                   std::to_string(n_rows) + " x " + std::to_string(n_features));
}

// Fills the sparse index given the per-feature counts of non-missing rows: offsets first, then
// every feature's range in parallel (each task writes only its own range).
void fill_sparse_index(BinnedData& b, const std::vector<uint64_t>& counts) {
  const std::size_t n_features = static_cast<std::size_t>(b.n_features);
  b.non_missing_offsets.assign(1, 0);
  b.non_missing_offsets.reserve(n_features + 1);
  for (std::size_t f = 0; f < n_features; ++f) {
    b.non_missing_offsets.push_back(b.non_missing_offsets.back() + counts[f]);
  }
  const uint64_t total = b.non_missing_offsets.back();
  b.non_missing_row_indices.assign(total, 0);
  b.non_missing_bin_values.assign(total, 0);
  const std::size_t n_rows = static_cast<std::size_t>(b.n_rows);
  parallel_for(n_features, 1, [&](std::size_t f) {
    if (counts[f] == 0) return;
    const uint16_t* codes = b.bin_indices.data() + f * n_rows;
    std::size_t pos = b.non_missing_offsets[f];
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (codes[r] != kMissingBin) {
        b.non_missing_row_indices[pos] = static_cast<uint32_t>(r);
        b.non_missing_bin_values[pos] = codes[r];
        ++pos;
      }
    }
  });
}

}  // namespace

FeatureBins build_feature_bin_edges(uint64_t f, std::span<const double> x, uint64_t n_rows,
                                    uint64_t n_features, uint64_t num_bins,
                                    std::span<const uint8_t> cat_flags, uint64_t max_cat_bins) {
  check_matrix(x, n_rows, n_features);
  ORVANE_CHECK(f < n_features,
               "feature " + std::to_string(f) + " of " + std::to_string(n_features) + " binned");
  std::vector<uint16_t> codes(n_rows);
  const StridedColumn column{x.data() + f, static_cast<std::size_t>(n_features),
                             static_cast<std::size_t>(n_rows)};
  FeatureBins bins = flag_is_categorical(cat_flags, f)
                         ? bin_categorical_column(column, max_cat_bins, codes.data())
                         : bin_numeric_column(column, num_bins, codes.data());
  bins.codes = std::move(codes);
  return bins;
}

// Raw rows per block of the numeric coding pass: at most 8,192 (about 1.8 MB of 28 float64
// features), and fewer for a matrix of fewer rows, so that every thread takes several blocks (a
// matrix of 44,000 rows would make six blocks of 8,192, each binary-searching its 100,000
// values while two threads of eight wait), but at least 1,024.
std::size_t code_block_rows(std::size_t n_rows) {
  constexpr std::size_t kMostRows = 8192;
  constexpr std::size_t kFewestRows = 1024;
  const std::size_t per_task = n_rows / (4 * std::max<std::size_t>(current_thread_count(), 1));
  return std::clamp(per_task, kFewestRows, kMostRows);
}

BinnedData build_binned_codes(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                              uint64_t num_bins, std::span<const uint8_t> cat_flags,
                              uint64_t max_cat_bins) {
  check_matrix(x, n_rows, n_features);
  const std::size_t n = static_cast<std::size_t>(n_rows);
  const std::size_t n_cols = static_cast<std::size_t>(n_features);
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;

  // Every numeric feature's edges first, then the codes, one task per feature each time: the
  // sorting scratch of the edges and the codes never take memory at the same time, which
  // lowers the peak of a fit, reached here while the raw copy is still held. A categorical
  // feature builds its level table and its codes in one task of the second pass.
  std::vector<std::vector<double>> edges = parallel_map(n_cols, 1, [&](std::size_t f) {
    if (flag_is_categorical(cat_flags, f)) return std::vector<double>{};
    return numeric_column_edges(StridedColumn{x.data() + f, n_cols, n}, num_bins);
  });
  // What the sorts freed: about one column of keys per thread.
  return_freed_memory(saturating_mul(std::min(n_cols, current_thread_count()),
                                     saturating_mul(n, sizeof(uint64_t))));
  // Every code is written below, by the tasks on the pool: no clearing first, on one thread.
  b.bin_indices.resize(n * n_cols);
  // A categorical feature builds its level table and codes in a task of its own. The numeric
  // codes go block of rows by block: a block of the raw rows is read once, contiguously, and
  // stays in cache while each feature's codes are found, where a task per feature would fetch
  // a cache line (and soon a page) for every single value.
  std::vector<FeatureBins> features = parallel_map(n_cols, 1, [&](std::size_t f) {
    if (!flag_is_categorical(cat_flags, f)) return FeatureBins{};
    return bin_categorical_column(StridedColumn{x.data() + f, n_cols, n}, max_cat_bins,
                                  b.bin_indices.data() + f * n);
  });
  const std::size_t block_rows = code_block_rows(n);
  const std::size_t n_blocks = n == 0 ? 0 : (n - 1) / block_rows + 1;
  std::vector<uint32_t> block_missing(n_blocks * n_cols, 0);
  parallel_for_chunks(n, block_rows, [&](std::size_t begin, std::size_t end) {
    uint32_t* missing = block_missing.data() + begin / block_rows * n_cols;
    for (std::size_t f = 0; f < n_cols; ++f) {
      if (flag_is_categorical(cat_flags, f)) continue;
      const std::vector<double>& e = edges[f];
      ORVANE_CHECK(!e.empty(), "numeric column without edges");
      const double* values = x.data() + begin * n_cols + f;
      uint16_t* codes = b.bin_indices.data() + f * n + begin;
      uint32_t k = 0;
      numeric_codes_in_lanes(
          e.data(), e.size(), end - begin, [&](std::size_t i) { return values[i * n_cols]; },
          [&](std::size_t i, uint16_t code) {
            codes[i] = code;
            k += code == kMissingBin ? 1 : 0;
          });
      missing[f] = k;
    }
  });
  for (std::size_t f = 0; f < n_cols; ++f) {
    if (flag_is_categorical(cat_flags, f)) continue;
    uint64_t missing = 0;
    for (std::size_t c = 0; c < n_blocks; ++c) missing += block_missing[c * n_cols + f];
    FeatureBins& bins = features[f];
    bins.edges = std::move(edges[f]);
    bins.is_categorical = false;
    bins.has_missing = missing > 0;
    bins.non_missing_count = static_cast<uint32_t>(n - missing);
  }

  b.bin_edges.reserve(n_cols);
  b.is_categorical.reserve(n_cols);
  b.feature_has_missing.reserve(n_cols);
  b.feature_non_missing_count.reserve(n_cols);
  std::vector<uint64_t> sparse_counts(n_cols, 0);
  for (std::size_t f = 0; f < n_cols; ++f) {
    FeatureBins& bins = features[f];
    b.is_categorical.push_back(bins.is_categorical ? 1 : 0);
    b.feature_has_missing.push_back(bins.has_missing ? 1 : 0);
    b.feature_non_missing_count.push_back(bins.non_missing_count);
    if (bins.has_missing) sparse_counts[f] = bins.non_missing_count;
    b.bin_edges.push_back(std::move(bins.edges));
  }
  fill_sparse_index(b, sparse_counts);

  b.n_raw_features = n_features;
  b.virtual_first_id = kNoVirtualFeature;
  mark_category_other_bins(b);
  return b;
}

void mark_category_other_bins(BinnedData& b) {
  const std::size_t n = static_cast<std::size_t>(b.n_rows);
  const std::size_t n_cols = static_cast<std::size_t>(b.n_features);
  ORVANE_CHECK(b.bin_indices.size() >= saturating_mul(n, n_cols) && b.bin_edges.size() >= n_cols &&
                   b.is_categorical.size() >= n_cols,
               "other-bin flags of an incomplete matrix");
  b.category_other_bin = parallel_map(n_cols, 1, [&](std::size_t f) -> uint8_t {
    if (b.is_categorical[f] == 0) return 0;
    // A level table codes every row below its level count; only a top-K table, whose
    // categories outnumber its kept levels, codes some rows with the count itself.
    const std::size_t other = b.bin_edges[f].size();
    const uint16_t* codes = b.bin_indices.data() + f * n;
    return std::any_of(codes, codes + n, [&](uint16_t c) { return c == other; }) ? 1 : 0;
  });
}

std::vector<uint8_t> stored_code_flags(const BinnedData& b) {
  std::vector<uint8_t> flags(static_cast<std::size_t>(b.n_features), 0);
  for (std::size_t f = 0; f < flags.size(); ++f) {
    flags[f] = static_cast<uint8_t>((is_categorical(b, f) ? 1 : 0) |
                                    (has_category_other_bin(b, f) ? 2 : 0));
  }
  return flags;
}

void add_lookup_layer(BinnedData& b) {
  const std::size_t n = static_cast<std::size_t>(b.n_rows);
  const std::size_t n_cols = static_cast<std::size_t>(b.n_features);
  ORVANE_CHECK(b.bin_indices.size() == n * n_cols && b.is_categorical.size() == n_cols,
               "lookup layer of an incomplete matrix");
  // A categorical feature's lookup codes start as its codes (its other bin and missing code
  // included); every other feature has no lookup codes of its own (zeros).
  b.cll_hash_bins.resize(n * n_cols);
  b.cll_n_bins.assign(n_cols, 0);
  parallel_for(n_cols, 1, [&](std::size_t f) {
    uint16_t* layer = b.cll_hash_bins.data() + f * n;
    if (b.is_categorical[f] == 0) {
      std::fill(layer, layer + n, uint16_t{0});
      return;
    }
    const uint16_t* codes = b.bin_indices.data() + f * n;
    std::copy(codes, codes + n, layer);
    b.cll_n_bins[f] = b.bin_edges[f].size() + 1;
  });
  b.cll_is_categorical = b.is_categorical;
}

BinnedData build_binned_data(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                             uint64_t num_bins, std::span<const uint8_t> cat_flags,
                             uint64_t max_cat_bins) {
  BinnedData b = build_binned_codes(x, n_rows, n_features, num_bins, cat_flags, max_cat_bins);
  add_lookup_layer(b);
  return b;
}

void rebuild_sparse_index(BinnedData& binned) {
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  ORVANE_CHECK(binned.bin_indices.size() >= saturating_mul(n_features, n_rows) &&
                   binned.feature_has_missing.size() >= n_features,
               "sparse index rebuild: the codes or flags do not cover every feature");
  std::vector<uint64_t> counts = parallel_map(n_features, 1, [&](std::size_t f) -> uint64_t {
    if (binned.feature_has_missing[f] == 0) return 0;
    const uint16_t* codes = binned.bin_indices.data() + f * n_rows;
    return static_cast<uint64_t>(n_rows - std::count(codes, codes + n_rows, kMissingBin));
  });
  fill_sparse_index(binned, counts);
}

void ensure_row_major_bins(BinnedData& binned) {
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  const std::size_t total = static_cast<std::size_t>(saturating_mul(n_rows, n_features));
  if (has_row_major_bins(binned)) return;
  ORVANE_CHECK(binned.bin_indices.size() == total,
               "row-major copy: " + std::to_string(binned.bin_indices.size()) + " codes for " +
                   std::to_string(n_rows) + " rows x " + std::to_string(n_features) + " features");
  const uint16_t* src = binned.bin_indices.data();
  std::vector<uint16_t> tops = parallel_map(n_features, 1, [&](std::size_t f) {
    const uint16_t* column = src + f * n_rows;
    uint16_t top = 0;
    for (std::size_t r = 0; r < n_rows; ++r) top = std::max(top, column[r]);
    return top;
  });
  const uint16_t top = tops.empty() ? uint16_t{0} : *std::max_element(tops.begin(), tops.end());
  binned.row_major_code_tops = std::move(tops);
  // Only one form is kept: the one-byte form when every code fits (half the memory, and a
  // row's codes in one cache line), else the two-byte one.
  if (top <= 255 && total > 0) {
    // Rows padded to a power of two up to 64 bytes, else to whole lines.
    std::size_t stride = 1;
    while (stride < n_features && stride < 64) stride *= 2;
    if (stride < n_features) stride = (n_features + 63) / 64 * 64;
    FillLaterVector<uint8_t> narrow(saturating_mul(n_rows, stride));
    uint8_t* out = narrow.data();
    parallel_for_chunks(n_rows, kTransposeRows, [&](std::size_t begin, std::size_t end) {
      for (std::size_t f = 0; f < n_features; ++f) {
        const uint16_t* column = src + f * n_rows;
        for (std::size_t r = begin; r < end; ++r)
          out[r * stride + f] = static_cast<uint8_t>(column[r]);
      }
      for (std::size_t r = begin; r < end; ++r) {
        std::fill(out + r * stride + n_features, out + (r + 1) * stride, uint8_t{0});
      }
    });
    FillLaterVector<uint16_t>().swap(binned.row_major_bins);
    binned.row_major_bins8 = std::move(narrow);
    binned.row_major_stride8 = stride;
    return;
  }
  FillLaterVector<uint16_t> row_major(total);
  uint16_t* dst = row_major.data();
  parallel_for_chunks(n_rows, kTransposeRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = 0; f < n_features; ++f) {
      const uint16_t* column = src + f * n_rows;
      for (std::size_t r = begin; r < end; ++r) dst[r * n_features + f] = column[r];
    }
  });
  binned.row_major_bins = std::move(row_major);
  FillLaterVector<uint8_t>().swap(binned.row_major_bins8);
  binned.row_major_stride8 = 0;
}

void release_row_major_bins(BinnedData& binned) {
  binned.row_major_entries = RowMajorEntries{};
  FillLaterVector<uint16_t>().swap(binned.row_major_bins);
  std::vector<uint16_t>().swap(binned.row_major_code_tops);
  FillLaterVector<uint8_t>().swap(binned.row_major_bins8);
  binned.row_major_stride8 = 0;
}

bool has_row_major_bins(const BinnedData& binned) {
  const uint64_t total = saturating_mul(binned.n_rows, binned.n_features);
  if (total == 0) return false;
  return binned.row_major_bins.size() == total || has_row_major_bins8(binned);
}

bool has_row_major_bins8(const BinnedData& binned) {
  const uint64_t stride8 = binned.row_major_stride8;
  return stride8 >= binned.n_features &&
         binned.row_major_bins8.size() == saturating_mul(binned.n_rows, stride8);
}

BinnedData clone_binned_data(const BinnedData& binned) { return binned; }

}  // namespace orvane
