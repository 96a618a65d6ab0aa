#include "tree/column_binning.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/edge_binning.h"

namespace orvane {
namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Maps a non-NaN double to an unsigned key whose order is the numeric order, with -0.0 just
// below +0.0. Sorting keys instead of doubles gives a total order, so the sorted sequence (and
// with it which of -0.0 and +0.0 becomes an edge) is fixed by the values alone.
inline uint64_t order_key(double x) {
  const uint64_t u = std::bit_cast<uint64_t>(x);
  return (u & kSignBit) != 0 ? ~u : (u | kSignBit);
}

inline double key_value(uint64_t key) {
  const uint64_t u = (key & kSignBit) != 0 ? (key & ~kSignBit) : ~key;
  return std::bit_cast<double>(u);
}

// How much of an array order_keys sorts: every key, or only the keys at the target positions.
enum class KeyOrder : uint8_t { kEveryKey, kTargetPositions };

// In-place most-significant-digit radix sort (one byte per level), falling back to a
// comparison sort for small buckets. In place, so that binning a column needs no memory beyond
// the one copy of its values being ordered.
//
// With `targets` (ascending positions within the whole array, `offset` being the position of
// a[0]) only the keys at those positions are guaranteed to be in sorted place: a bucket that
// holds no target is left unordered, since every key in it already lies on the right side of
// every target. Quantile edges need only B + 1 positions, which saves most of the deeper levels.
//
// The buckets of a level are ordered independently of each other, so those of a large range go
// to the pool: one large column (the binning of a matrix takes a task per column) then no longer
// keeps every other thread waiting once the small columns are done. Each bucket's keys end in
// the same places whichever thread orders them.
void order_keys(uint64_t* a, std::size_t n, int shift, std::size_t offset,
                std::span<const std::size_t> targets, KeyOrder order) {
  const bool all = order == KeyOrder::kEveryKey;
  constexpr std::size_t kSmall = 96;
  // Keys from which a range's buckets are ordered on the pool: below, the buckets are too small
  // to pay for a parallel region.
  constexpr std::size_t kParallelKeys = 32768;
  for (;;) {
    if (n <= kSmall) {
      std::sort(a, a + n);
      return;
    }
    std::size_t count[256] = {};
    uint64_t differ = 0;  // the bits in which some key differs from the first
    for (std::size_t i = 0; i < n; ++i) {
      ++count[(a[i] >> shift) & 0xFF];
      differ |= a[i] ^ a[0];
    }
    // Equal keys (a column of few distinct values has long runs of them) are in order already.
    if (differ == 0) return;
    // Every key shares the digits above the highest differing bit: go straight to the digit
    // that holds it.
    const int top_digit = (63 - std::countl_zero(differ)) / 8 * 8;
    if (top_digit < shift) {
      shift = top_digit;
      continue;
    }
    std::size_t begin[256];
    std::size_t next[256];
    std::size_t end[256];
    std::size_t pos = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      begin[b] = next[b] = pos;
      pos += count[b];
      end[b] = pos;
    }
    // Cycle each misplaced key to its bucket's next free slot.
    for (std::size_t b = 0; b < 256; ++b) {
      while (next[b] < end[b]) {
        uint64_t v = a[next[b]];
        std::size_t d = (v >> shift) & 0xFF;
        while (d != b) {
          std::swap(v, a[next[d]++]);
          d = (v >> shift) & 0xFF;
        }
        a[next[b]++] = v;
      }
    }
    if (shift == 0) return;
    // The buckets still to order, with the targets inside each.
    struct Bucket {
      std::size_t begin, count;
      std::span<const std::size_t> targets;
    };
    Bucket open[256];
    std::size_t n_open = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      if (count[b] < 2) continue;
      std::span<const std::size_t> inside;
      if (!all) {
        const std::size_t lo = offset + begin[b];
        const std::size_t hi = offset + end[b];
        const auto first = std::lower_bound(targets.begin(), targets.end(), lo);
        const auto last = std::lower_bound(first, targets.end(), hi);
        if (first == last) continue;
        inside = targets.subspan(static_cast<std::size_t>(first - targets.begin()),
                                 static_cast<std::size_t>(last - first));
      }
      open[n_open++] = {begin[b], count[b], inside};
    }
    auto order_bucket = [&](std::size_t k) {
      const Bucket& o = open[k];
      order_keys(a + o.begin, o.count, shift - 8, offset + o.begin, o.targets, order);
    };
    if (n >= kParallelKeys) {
      parallel_for(n_open, 1, order_bucket);
    } else {
      for (std::size_t k = 0; k < n_open; ++k) order_bucket(k);
    }
    return;
  }
}

// The column's non-NaN values as order keys (infinities included), in a buffer sized for
// every row so that the column is read once.
std::vector<uint64_t> value_keys(StridedColumn column) {
  std::vector<uint64_t> keys(column.n_rows);
  std::size_t m = 0;
  for (std::size_t r = 0; r < column.n_rows; ++r) {
    const double x = column.read_ahead(r);
    keys[m] = order_key(x);
    m += std::isnan(x) ? 0 : 1;
  }
  keys.resize(m);
  return keys;
}

// All of them in ascending order.
std::vector<uint64_t> sorted_value_keys(StridedColumn column) {
  std::vector<uint64_t> keys = value_keys(column);
  order_keys(keys.data(), keys.size(), 56, 0, {}, KeyOrder::kEveryKey);
  return keys;
}

// Position of the j-th quantile among m sorted values: floor((j / B) * m), the division first
// and then the product (the rounding is part of which value is chosen), at most m - 1.
std::size_t quantile_position(uint64_t j, double b, double m) {
  const auto k = saturating_cast<std::size_t>(static_cast<double>(j) / b * m);
  return std::min(k, static_cast<std::size_t>(m) - 1);
}

// The distinct value keys of a column and how many rows hold each, ascending by key.
struct DistinctKeys {
  std::vector<uint64_t> keys;
  std::vector<std::size_t> ends;  // rows holding keys[0 .. i], for each i
};

// A column of few distinct values (flags, small counts, level codes) is described by them and
// their counts, which one pass gathers in a small table: its sorted values, and so its edges,
// follow without an ordered copy of every row's value (megabytes to fault in and sort for a
// large column). None once the column shows more than kFewDistinctValues distinct values: a
// column of many values usually does within its first rows, and at worst (one value in nearly
// every row, the others late) the table costs one more pass over the column before the sort.
constexpr std::size_t kFewDistinctValues = 1024;

std::optional<DistinctKeys> few_distinct_keys(StridedColumn column) {
  // Open addressing at most half full. No key of a non-NaN value is 0 (its double would be a
  // NaN), so 0 marks a free slot.
  constexpr std::size_t kSlots = 2 * kFewDistinctValues;
  constexpr int kSlotBits = std::countr_zero(kSlots);
  std::vector<uint64_t> slot_key(kSlots, 0);
  std::vector<std::size_t> slot_rows(kSlots, 0);
  std::size_t distinct = 0;
  for (std::size_t r = 0; r < column.n_rows; ++r) {
    const double x = column.read_ahead(r);
    if (std::isnan(x)) continue;
    const uint64_t key = order_key(x);
    // Fibonacci hashing: the product's top bits depend on every bit of the key, and the keys of
    // round values differ only in their top bits.
    std::size_t s = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
    while (slot_key[s] != key) {
      if (slot_key[s] == 0) {
        if (++distinct > kFewDistinctValues) return std::nullopt;
        slot_key[s] = key;
        break;
      }
      s = (s + 1) & (kSlots - 1);
    }
    ++slot_rows[s];
  }
  std::vector<std::pair<uint64_t, std::size_t>> counted;
  counted.reserve(distinct);
  for (std::size_t s = 0; s < kSlots; ++s) {
    if (slot_key[s] != 0) counted.emplace_back(slot_key[s], slot_rows[s]);
  }
  std::sort(counted.begin(), counted.end());
  DistinctKeys d;
  d.keys.reserve(counted.size());
  d.ends.reserve(counted.size());
  std::size_t rows = 0;
  for (const auto& [key, count] : counted) {
    rows += count;
    d.keys.push_back(key);
    d.ends.push_back(rows);
  }
  return d;
}

// Quantile edges from a sorted view of the column's m non-NaN values (key_at(k): the key at
// sorted position k, for k = 0, m - 1 and the quantile positions): the values at the quantile
// positions for j = 1 .. B-1, each kept when strictly above the last edge kept, then the
// maximum.
template <class KeyAt>
std::vector<double> edges_at_quantiles(std::size_t m, uint64_t num_bins, KeyAt&& key_at) {
  if (m == 0) return {0.0};
  const double b = static_cast<double>(num_bins);
  const double md = static_cast<double>(m);
  const double lowest = key_value(key_at(std::size_t{0}));
  const double highest = key_value(key_at(m - 1));
  if (lowest == highest) return {lowest};
  std::vector<double> edges;
  for (uint64_t j = 1; j < num_bins; ++j) {
    const double candidate = key_value(key_at(quantile_position(j, b, md)));
    if (edges.empty() || candidate > edges.back()) edges.push_back(candidate);
  }
  if (edges.empty() || highest > edges.back()) edges.push_back(highest);
  return edges;
}

// Quantile edges (see edges_at_quantiles). A column of many distinct values puts only the
// minimum, the maximum and the quantile positions of its value keys in sorted place.
std::vector<double> numeric_edges(StridedColumn column, uint64_t num_bins) {
  if (const std::optional<DistinctKeys> d = few_distinct_keys(column)) {
    const std::size_t m = d->ends.empty() ? 0 : d->ends.back();
    return edges_at_quantiles(m, num_bins, [&](std::size_t k) {
      // The first distinct value whose rows reach past position k.
      const auto it = std::upper_bound(d->ends.begin(), d->ends.end(), k);
      return d->keys[static_cast<std::size_t>(it - d->ends.begin())];
    });
  }
  // More distinct values than the table holds, so at least that many rows are not NaN.
  std::vector<uint64_t> keys = value_keys(column);
  const std::size_t m = keys.size();
  ORVANE_CHECK(m > kFewDistinctValues, "numeric edges: a column of few values sorted");
  const double b = static_cast<double>(num_bins);
  const double md = static_cast<double>(m);
  std::vector<std::size_t> targets{0};
  for (uint64_t j = 1; j < num_bins; ++j) {
    const std::size_t k = quantile_position(j, b, md);
    if (k != targets.back()) targets.push_back(k);
  }
  if (targets.back() != m - 1) targets.push_back(m - 1);
  order_keys(keys.data(), m, 56, 0, targets, KeyOrder::kTargetPositions);
  return edges_at_quantiles(m, num_bins, [&](std::size_t k) { return keys[k]; });
}

// Codes every row of the column: code_of(value) for a value, the missing bin for NaN. Returns
// how many rows are missing.
template <class CodeOf>
std::size_t code_rows(StridedColumn column, uint16_t* codes_out, CodeOf code_of) {
  std::size_t missing = 0;
  for (std::size_t r = 0; r < column.n_rows; ++r) {
    const double x = column.read_ahead(r);
    if (std::isnan(x)) {
      codes_out[r] = kMissingBin;
      ++missing;
    } else {
      codes_out[r] = code_of(x);
    }
  }
  return missing;
}

// Codes the rows by the lower bound of their value among the edges, the last edge's bin for
// values above it: the numeric bins, and a level table (where every training value is a
// level, so the lower bound is its level).
std::size_t code_rows_by_lower_bound(StridedColumn column, const std::vector<double>& edge_list,
                                     uint16_t* codes_out) {
  const double* edges = edge_list.data();
  const std::size_t n_edges = edge_list.size();
  const std::size_t last = n_edges == 0 ? 0 : n_edges - 1;
  return code_rows(column, codes_out, [&](double x) {
    return static_cast<uint16_t>(std::min(edge_lower_bound(edges, n_edges, x), last));
  });
}

// Codes the rows by a top-K table: exact matches of a kept key, every other value to the
// other bin K.
std::size_t code_rows_by_top_k(StridedColumn column, const std::vector<double>& edge_list,
                               uint16_t* codes_out) {
  const double* edges = edge_list.data();
  const std::size_t n_edges = edge_list.size();
  const uint16_t other = static_cast<uint16_t>(n_edges);
  return code_rows(column, codes_out, [&](double x) {
    const std::size_t pos = edge_lower_bound(edges, n_edges, x);
    return pos < n_edges && edges[pos] == x ? static_cast<uint16_t>(pos) : other;
  });
}

// The K most frequent integer keys of the sorted value keys (K = min(cap, distinct integer
// keys)), the smaller key first among equal counts, ascending. Truncation is monotone, so the
// sorted values give ascending keys and each key's rows form one run. Rather than listing every
// (key, count) pair, it finds the count at which the K-th key is met (there are few distinct run
// lengths, as they sum to at most the row count), then takes the keys above it and the first
// keys at it in one more ascending walk, so they come out sorted.
std::vector<double> top_k_levels(const std::vector<uint64_t>& keys, uint64_t cap) {
  auto for_each_run = [&](auto&& visit) {
    for (std::size_t i = 0; i < keys.size();) {
      const int64_t key = saturating_cast<int64_t>(key_value(keys[i]));
      std::size_t j = i + 1;
      while (j < keys.size() && saturating_cast<int64_t>(key_value(keys[j])) == key) ++j;
      visit(key, static_cast<uint64_t>(j - i));
      i = j;
    }
  };
  std::map<uint64_t, uint64_t> keys_by_count;
  uint64_t n_keys = 0;
  for_each_run([&](int64_t, uint64_t rows) {
    ++keys_by_count[rows];
    ++n_keys;
  });
  const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(cap, n_keys));
  uint64_t threshold = 0;
  uint64_t take_at_threshold = 0;
  uint64_t above = 0;
  for (auto it = keys_by_count.rbegin(); it != keys_by_count.rend(); ++it) {
    if (above + it->second >= k) {
      threshold = it->first;
      take_at_threshold = k - above;
      break;
    }
    above += it->second;
  }
  std::vector<int64_t> kept;
  kept.reserve(k);
  for_each_run([&](int64_t key, uint64_t rows) {
    if (rows > threshold) {
      kept.push_back(key);
    } else if (rows == threshold && take_at_threshold > 0) {
      kept.push_back(key);
      --take_at_threshold;
    }
  });
  std::vector<double> edges(k);
  for (std::size_t i = 0; i < k; ++i) edges[i] = static_cast<double>(kept[i]);
  return edges;
}

// A categorical column's table: its levels (the distinct values; -0.0 and +0.0 are one level,
// the first in key order) when there are at most `cap`, else the top-K table (top_k true).
struct CategoryTable {
  std::vector<double> edges;
  bool top_k = false;
};

CategoryTable category_table(StridedColumn column, uint64_t cap) {
  const std::vector<uint64_t> keys = sorted_value_keys(column);
  std::size_t n_levels = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i == 0 || key_value(keys[i]) != key_value(keys[i - 1])) ++n_levels;
  }
  CategoryTable table;
  if (n_levels > cap) {
    table.edges = top_k_levels(keys, cap);
    table.top_k = true;
    return table;
  }
  table.edges.reserve(n_levels);
  for (const uint64_t key : keys) {
    const double v = key_value(key);
    if (table.edges.empty() || v != table.edges.back()) table.edges.push_back(v);
  }
  return table;
}

}  // namespace

FeatureBins bin_numeric_column(StridedColumn column, uint64_t num_bins, uint16_t* codes_out) {
  return code_numeric_column(column, numeric_column_edges(column, num_bins), codes_out);
}

std::vector<double> numeric_column_edges(StridedColumn column, uint64_t num_bins) {
  return numeric_edges(column, std::min(num_bins, kMaxNumericBins));
}

FeatureBins code_numeric_column(StridedColumn column, std::vector<double> column_edges,
                                uint16_t* codes_out) {
  FeatureBins bins;
  bins.edges = std::move(column_edges);
  ORVANE_CHECK(!bins.edges.empty(), "numeric column without edges");
  const std::size_t missing = code_rows_by_lower_bound(column, bins.edges, codes_out);
  bins.is_categorical = false;
  bins.has_missing = missing > 0;
  bins.non_missing_count = static_cast<uint32_t>(column.n_rows - missing);
  return bins;
}

FeatureBins bin_categorical_column(StridedColumn column, uint64_t max_cat_bins,
                                   uint16_t* codes_out) {
  const uint64_t cap =
      std::min(max_cat_bins == 0 ? uint64_t{65535} : max_cat_bins, kMaxCategoryLevels);
  // The table first: its sorting scratch is gone before the codes are written.
  CategoryTable table = category_table(column, cap);
  FeatureBins bins;
  bins.is_categorical = true;
  bins.edges = std::move(table.edges);
  const std::size_t missing = table.top_k ? code_rows_by_top_k(column, bins.edges, codes_out)
                                          : code_rows_by_lower_bound(column, bins.edges, codes_out);
  bins.has_missing = missing > 0;
  bins.non_missing_count = static_cast<uint32_t>(column.n_rows - missing);
  return bins;
}

}  // namespace orvane
