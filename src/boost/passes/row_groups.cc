/*
 * Hashes the codes of each training row over both matrices, then numbers the rows through an
 * open-addressed table on the calling thread. Rows share a group when their codes agree in full,
 * not just their hashes, and an empty result tells the caller to work row by row.
 */
#include "boost/passes/row_groups.h"

#include <bit>
#include <span>

#include "boost/objectives/score_kernels.h"
#include "platform/hash.h"

namespace orvane {
namespace {

// The columns of a feature-major code matrix of n rows (code (r, f) at f n + r).
std::size_t columns_of(std::span<const uint16_t> codes, std::size_t n) {
  return n == 0 ? 0 : codes.size() / n;
}

// Whether rows a and b hold the same codes in every column.
bool same_codes(std::span<const uint16_t> codes, std::size_t n, std::size_t a, std::size_t b) {
  const std::size_t cols = columns_of(codes, n);
  for (std::size_t f = 0; f < cols; ++f) {
    if (codes[f * n + a] != codes[f * n + b]) return false;
  }
  return true;
}

}  // namespace

RowGroups group_equal_rows(const BinnedData& b) {
  const std::size_t n = static_cast<std::size_t>(b.n_rows);
  RowGroups out;
  if (n < 2 * kMinRowsPerGroup || n > UINT32_MAX) return out;
  const std::span<const uint16_t> main(b.bin_indices.data(), b.bin_indices.size());
  const std::span<const uint16_t> lookup(b.cll_hash_bins.data(), b.cll_hash_bins.size());
  // Each row's hash, column by column over blocks of rows.
  std::vector<uint64_t> hash(n);
  // A block writes only its own rows' hashes, so blocks do not depend on each other.
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) hash[i] = 0x9E3779B97F4A7C15ULL;
    for (const std::span<const uint16_t> codes : {main, lookup}) {
      const std::size_t cols = columns_of(codes, n);
      for (std::size_t f = 0; f < cols; ++f) {
        const uint16_t* column = codes.data() + f * n;
        for (std::size_t i = begin; i < end; ++i) hash[i] = mix(hash[i] ^ column[i]);
      }
    }
  });
  // At most `limit` slots fill, under half the table, so probing always meets an empty one. With n
  // = 1000, limit is 250, size 512 and shift 55, which leaves the top 9 bits as the index.
  const std::size_t limit = n / kMinRowsPerGroup;
  const std::size_t size = std::bit_ceil(2 * limit + 2);
  const int shift = 64 - std::countr_zero(size);
  constexpr uint32_t kEmpty = UINT32_MAX;
  std::vector<uint32_t> slot(size, kEmpty);  // a group's number
  out.group_of.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t k = static_cast<std::size_t>((hash[i] * 0x9E3779B97F4A7C15ULL) >> shift);
    for (;; k = (k + 1) & (size - 1)) {
      const uint32_t g = slot[k];
      if (g == kEmpty) break;
      const std::size_t first = out.firsts[g];
      // Differing rows with equal hashes probe on and get separate groups.
      if (hash[first] == hash[i] && same_codes(main, n, first, i) &&
          same_codes(lookup, n, first, i)) {
        break;
      }
    }
    if (slot[k] == kEmpty) {
      // A fresh result is returned because `group_of` is already sized here, and active() would
      // report a half-filled grouping.
      if (out.firsts.size() == limit) return RowGroups{};
      slot[k] = static_cast<uint32_t>(out.firsts.size());
      out.firsts.push_back(static_cast<uint32_t>(i));
    }
    out.group_of[i] = slot[k];
  }
  return out;
}

}  // namespace orvane
