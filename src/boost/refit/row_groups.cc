#include "boost/refit/row_groups.h"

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
  if (n < 2 * kMinRowsPerGroup || n > UINT32_MAX) return RowGroups{};
  const std::span<const uint16_t> main(b.bin_indices.data(), b.bin_indices.size());
  const std::span<const uint16_t> lookup(b.cll_hash_bins.data(), b.cll_hash_bins.size());
  // Each row's hash, column by column over blocks of rows.
  std::vector<uint64_t> hash(n);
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
  RowGroups out = number_rows_by_hash(hash, n / kMinRowsPerGroup);
  if (!out.active()) return out;
  const bool all_same = rows_match_their_firsts(out, [&](std::size_t first, std::size_t i) {
    return same_codes(main, n, first, i) && same_codes(lookup, n, first, i);
  });
  return all_same ? out : RowGroups{};
}

RowGroups number_rows_by_hash(std::span<const uint64_t> hash, std::size_t limit) {
  const std::size_t n = hash.size();
  const std::size_t size = std::bit_ceil(2 * limit + 2);
  const int shift = 64 - std::countr_zero(size);
  constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t group = kEmpty;
  };
  std::vector<Slot> slot(size);
  RowGroups out;
  out.group_of.resize(n);
  auto home = [shift](uint64_t h) {
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> shift);
  };
  // The table is far larger than the nearest caches and each row's slot lies anywhere in it:
  // the slot of a row some way ahead is fetched now.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(slot.data() + home(hash[i + kAhead]));
    const uint64_t h = hash[i];
    std::size_t k = home(h);
    while (slot[k].group != kEmpty && slot[k].hash != h) k = (k + 1) & (size - 1);
    if (slot[k].group == kEmpty) {
      if (out.firsts.size() == limit) return RowGroups{};
      slot[k] = {h, static_cast<uint32_t>(out.firsts.size())};
      out.firsts.push_back(static_cast<uint32_t>(i));
    }
    out.group_of[i] = slot[k].group;
  }
  return out;
}

}  // namespace orvane
