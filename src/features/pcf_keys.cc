#include "features/pcf_keys.h"

#include <string>
#include <utility>

#include "platform/hash.h"
#include "platform/numeric.h"
#include "platform/thread_pool.h"

namespace orvane {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001B3ULL;
constexpr uint64_t kLow63Bits = 0x7FFFFFFFFFFFFFFFULL;

// The integer a raw value stands for in a key.
inline uint64_t key_value(double x) { return static_cast<uint64_t>(saturating_cast<int64_t>(x)); }

// Hashes the whole tuple: every value is first spread by its position's running constant, then
// folded into an FNV-style chain whose every step is finalised, so that swapped or repeated
// values give unrelated keys.
inline int64_t full_tuple_key(std::span<const uint64_t> values) {
  uint64_t h = kFnvOffsetBasis;
  uint64_t c = kGolden;
  for (const uint64_t v : values) {
    const uint64_t z = mix((c ^ v) + kGolden);
    h = mix((h ^ z) * kFnvPrime + kGolden);
    c += kGolden;
  }
  return static_cast<int64_t>(h & kLow63Bits);
}

// The non-negative remainder of the accumulated bits, read as a signed number, by hash_bins.
inline int64_t bucket_of(uint64_t acc, int64_t hash_bins) {
  const int64_t rem = static_cast<int64_t>(acc) % hash_bins;
  return rem < 0 ? rem + hash_bins : rem;
}

}  // namespace

Status pcf_check_result_size(std::size_t rows, std::size_t cols, std::size_t element_size,
                             std::size_t max_count) {
  const std::string shape = "cannot allocate a result of " + std::to_string(rows) + " x " +
                            std::to_string(cols) + " values";
  std::size_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || count > max_count) {
    return Status::memory_error(shape);
  }
  const uint64_t memory = available_memory_bytes();
  if (memory != 0 && count > memory / element_size) {
    return Status::memory_error(shape + " (" + std::to_string(saturating_mul(count, element_size)) +
                                " bytes, more than the " + std::to_string(memory) +
                                " bytes of memory this machine has free)");
  }
  return Status::ok();
}

Result<std::vector<int64_t>> pcf_hash_keys(const StridedMatrixView& x,
                                           std::span<const uint64_t> cols, int64_t hash_bins) {
  if (cols.empty()) return Status::value_error("cols must not be empty");
  if (hash_bins < 0) {
    return Status::value_error("hash_bins must be non-negative; use 0 for full tuple keys");
  }
  for (const uint64_t c : cols) {
    if (c >= x.n_cols) {
      return Status::value_error("column " + std::to_string(c) +
                                 " outside n_features=" + std::to_string(x.n_cols));
    }
  }
  Result<std::vector<int64_t>> buffer = pcf_zeroed_buffer<int64_t>(x.n_rows, 1);
  if (!buffer) return buffer.status();
  std::vector<int64_t> keys = std::move(buffer).value();
  const std::size_t n_rows = x.n_rows;
  if (cols.size() == 1) {
    const std::size_t c = cols[0];
    for (std::size_t r = 0; r < n_rows; ++r) keys[r] = saturating_cast<int64_t>(x.at(r, c));
  } else if (hash_bins > 0) {
    // Accumulated on the fly: the bucket key needs no copy of the row's values.
    for (std::size_t r = 0; r < n_rows; ++r) {
      uint64_t acc = 0;
      for (std::size_t k = 0; k < cols.size(); ++k) {
        acc ^= key_value(x.at(r, cols[k])) * pcf_bucket_multiplier(k);
      }
      keys[r] = bucket_of(acc, hash_bins);
    }
  } else {
    std::vector<uint64_t> values(cols.size());  // one scratch row, reused for every row
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t k = 0; k < cols.size(); ++k) values[k] = key_value(x.at(r, cols[k]));
      keys[r] = full_tuple_key(values);
    }
  }
  return keys;
}

}  // namespace orvane
