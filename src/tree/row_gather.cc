#include "tree/row_gather.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/status.h"
#include "platform/thread_pool.h"

namespace orvane {
namespace {

// Listed rows per task: each task copies its rows' codes, then writes them column by column.
constexpr std::size_t kGatherChunkRows = 4096;
// How many listed rows ahead a row's codes and gradients are asked for.
constexpr std::size_t kGatherFetchAhead = 16;

// The per-column records of the copy of m rows: the source's, with every column present in
// every row, and neither lookup layer nor sparse index.
void copy_column_records(const BinnedData& source, uint64_t m, BinnedData& out) {
  out.n_features = source.n_features;
  out.n_rows = m;
  out.bin_edges = source.bin_edges;
  out.is_categorical = source.is_categorical;
  out.feature_has_missing = source.feature_has_missing;
  out.feature_non_missing_count.assign(source.feature_non_missing_count.size(),
                                       static_cast<uint32_t>(m));
  out.non_missing_offsets.assign(static_cast<std::size_t>(source.n_features) + 1, 0);
  out.non_missing_row_indices.clear();
  out.non_missing_bin_values.clear();
  out.cll_hash_bins.clear();
  out.cll_is_categorical.clear();
  out.cll_n_bins.clear();
  out.n_raw_features = source.n_raw_features;
  out.virtual_first_id = source.virtual_first_id;
  out.virtual_defs = source.virtual_defs;
  out.category_other_bin = source.category_other_bin;
  out.split_pessimism = source.split_pessimism;
  out.cat_prototype_bins = source.cat_prototype_bins;
  out.cat_audit_strength = source.cat_audit_strength;
  out.split_contrast_penalty = source.split_contrast_penalty;
  out.signal_gate = source.signal_gate;
  out.row_major_bins.clear();
  out.row_major_entries = RowMajorEntries{};
  out.row_major_stride8 = source.row_major_stride8;
  out.row_major_code_tops = source.row_major_code_tops;
}

// The source of a copy: the row-major codes, the vectors and the listed rows.
struct ListedRows {
  const uint8_t* codes;
  const double* grad;
  const double* hess;
  const uint32_t* rows;
};

// Listed rows [begin, end) of `in` into the copy's rows [begin, end): each row's codes (kStride
// bytes a row; 0: `stride` bytes, not known when compiled), gradient and hessian, the entries
// of the rows a few ahead asked for first, so that the misses of the scattered rows overlap.
template <std::size_t kStride>
void copy_rows_by_stride(const ListedRows& in, std::size_t stride, std::size_t begin,
                         std::size_t end, uint8_t* codes, double* grad, double* hess) {
  const std::size_t width = kStride != 0 ? kStride : stride;
  for (std::size_t k = begin; k < end; ++k) {
    if (k + kGatherFetchAhead < end) {
      const uint32_t ahead = in.rows[k + kGatherFetchAhead];
      __builtin_prefetch(in.codes + static_cast<std::size_t>(ahead) * width);
      __builtin_prefetch(in.grad + ahead);
      __builtin_prefetch(in.hess + ahead);
    }
    const uint32_t r = in.rows[k];
    std::memcpy(codes + k * width, in.codes + static_cast<std::size_t>(r) * width,
                kStride != 0 ? kStride : stride);
    grad[k] = in.grad[r];
    hess[k] = in.hess[r];
  }
}

// The same with the usual row widths known when compiled, so that a row's codes move in one
// or a few loads instead of a call.
void copy_rows(const ListedRows& in, std::size_t stride, std::size_t begin, std::size_t end,
               uint8_t* codes, double* grad, double* hess) {
  switch (stride) {
    case 8:
      return copy_rows_by_stride<8>(in, stride, begin, end, codes, grad, hess);
    case 16:
      return copy_rows_by_stride<16>(in, stride, begin, end, codes, grad, hess);
    case 32:
      return copy_rows_by_stride<32>(in, stride, begin, end, codes, grad, hess);
    case 64:
      return copy_rows_by_stride<64>(in, stride, begin, end, codes, grad, hess);
    default:
      return copy_rows_by_stride<0>(in, stride, begin, end, codes, grad, hess);
  }
}

}  // namespace

bool rows_can_be_gathered(const BinnedData& source) {
  if (!has_row_major_bins8(source)) return false;
  for (uint64_t f = 0; f < source.n_features; ++f) {
    if (is_categorical(source, f) || has_missing(source, f)) return false;
  }
  return true;
}

void gather_rows(const BinnedData& source, std::span<const double> grad,
                 std::span<const double> hess, std::span<const uint32_t> rows, SampleRowCopy& out) {
  ORVANE_CHECK(rows_can_be_gathered(source), "row copy of a matrix that cannot be copied by rows");
  const std::size_t m = rows.size();
  const std::size_t n_features = static_cast<std::size_t>(source.n_features);
  const std::size_t stride = static_cast<std::size_t>(source.row_major_stride8);
  const uint64_t limit = std::min<uint64_t>({source.n_rows, grad.size(), hess.size()});
  copy_column_records(source, m, out.data);
  out.rows = rows;
  out.grad_from = grad.data();
  out.hess_from = hess.data();
  out.data.row_major_bins8.resize(m * stride);
  out.data.bin_indices.resize(m * n_features);
  out.grad.resize(m);
  out.hess.resize(m);
  uint16_t* columns = out.data.bin_indices.data();
  const ListedRows in{source.row_major_bins8.data(), grad.data(), hess.data(), rows.data()};
  parallel_for_chunks(m, kGatherChunkRows, [&](std::size_t begin, std::size_t end) {
    uint32_t top = 0;
    for (std::size_t k = begin; k < end; ++k) top = std::max(top, rows[k]);
    ORVANE_CHECK(end == begin || top < limit,
                 "row " + std::to_string(top) + " beyond the matrix or its gradients");
    copy_rows(in, stride, begin, end, out.data.row_major_bins8.data(), out.grad.data(),
              out.hess.data());
    // The column-major codes from the copied rows, now in cache.
    const uint8_t* row_codes = out.data.row_major_bins8.data();
    for (std::size_t f = 0; f < n_features; ++f) {
      uint16_t* column = columns + f * m;
      for (std::size_t k = begin; k < end; ++k) column[k] = row_codes[k * stride + f];
    }
  });
}

}  // namespace orvane
