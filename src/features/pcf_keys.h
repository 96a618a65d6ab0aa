// Integer keys for rows, computed from an ordered tuple of their columns: the keys that the
// posterior encodings (pcf_posterior.h) group labels by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/status.h"

namespace orvane {

// A read-only float64 matrix in any memory layout: value (r, c) lives at
// data + r x row_stride + c x col_stride bytes. The strides may be negative (reversed views),
// zero (broadcast views) or not a multiple of 8 (views of byte buffers), so values are read
// without assuming alignment.
struct StridedMatrixView {
  const char* data = nullptr;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;

  double at(std::size_t r, std::size_t c) const {
    double value;
    std::memcpy(&value,
                data + static_cast<std::ptrdiff_t>(r) * row_stride +
                    static_cast<std::ptrdiff_t>(c) * col_stride,
                sizeof value);
    return value;
  }
};

// One key per row of x, in row order, from the row's values in `cols` (in that order;
// repeats allowed). Each value is first truncated toward zero to a signed 64-bit integer with
// saturation, NaN giving 0. One column: the key is that integer itself, whatever hash_bins
// is. Several columns: with hash_bins > 0 a bucket number in [0, hash_bins); with hash_bins 0
// a 63-bit hash of the whole tuple, in [0, 2^63).
//
// Fails with ValueError, in this order: "cols must not be empty", "hash_bins must be
// non-negative; use 0 for full tuple keys", "column {} outside n_features={}" for the first
// listed column past the matrix (every column is checked before any key is computed).
Result<std::vector<int64_t>> pcf_hash_keys(const StridedMatrixView& x,
                                           std::span<const uint64_t> cols, int64_t hash_bins);

// ok, or MemoryError when a result of rows x cols values of `element_size` bytes cannot be
// addressed (a huge count from a broadcast view or a wide class count) or is larger than the
// machine's physical memory: the system may well grant such an allocation (it overcommits) and
// end the process when the zero fill touches the pages, so it is refused before allocating.
Status pcf_check_result_size(std::size_t rows, std::size_t cols, std::size_t element_size,
                             std::size_t max_count);

// A zero-filled buffer of rows x cols values, or MemoryError as pcf_check_result_size says; an
// allocation the system refuses throws std::bad_alloc, which the binding layer also raises as
// MemoryError.
template <class T>
Result<std::vector<T>> pcf_zeroed_buffer(std::size_t rows, std::size_t cols) {
  ORVANE_RETURN_IF_ERROR(pcf_check_result_size(rows, cols, sizeof(T), std::vector<T>().max_size()));
  return std::vector<T>(rows * cols);
}

// The multiplier of tuple position k in the bucket key.
constexpr uint64_t pcf_bucket_multiplier(std::size_t k) {
  return 1000003ULL + (static_cast<uint64_t>(k) + 1) * 0x9E3779B1ULL;
}

}  // namespace orvane
