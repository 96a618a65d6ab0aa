/*
 * Converts raw double values into uint16_t bin codes by searching edge or level lists built
 * beforehand. Row-major input is size-checked first; numeric features with edges then go through
 * numeric_codes_in_lanes, and categorical ones are matched value by value. The functions that run
 * on the pool size their result up front and hand each task its own slice, so no two tasks write
 * the same entry. The lookup-bin code is formed both in compute_cll_bins and in
 * raw_value_to_cll_bin, which have to change together.
 */
#include "tree/edge_binning.h"

#include <algorithm>
#include <string>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/column_binning.h"

namespace orvane {
namespace {

// Values per task when binning row chunks: enough work to amortise a task.
constexpr std::size_t kRowChunkValues = 16384;

// The product saturates, so dimensions too large to multiply fail the check instead of wrapping to
// a small count that would pass. Surplus values are accepted.
void check_rows(std::span<const double> rows, std::size_t n_rows, std::size_t n_features) {
  ORVANE_CHECK(rows.size() >= saturating_mul(n_rows, n_features),
               "raw rows: " + std::to_string(rows.size()) + " values for " +
                   std::to_string(n_rows) + " x " + std::to_string(n_features));
}

void check_column(const std::vector<double>& column, std::size_t n_rows) {
  ORVANE_CHECK(column.size() == n_rows, "column of " + std::to_string(column.size()) +
                                            " values for " + std::to_string(n_rows) + " rows");
}

// A feature past the end of the flags counts as numeric, so an empty flag list makes every feature
// numeric.
bool is_categorical_flag(std::span<const uint8_t> flags, std::size_t f) {
  return f < flags.size() && (flags[f] & 1) != 0;
}

// The stored-edge code of one raw value of a feature with flag byte `flag` (bit 0 categorical,
// bit 1 with the other bin).
inline uint16_t stored_code(std::span<const double> edges, uint8_t flag, double x) {
  return (flag & 1) != 0 ? categorical_bin_code(edges, x, (flag & 2) != 0)
                         : numeric_bin_code(edges, x);
}

uint8_t flag_byte(std::span<const uint8_t> flags, std::size_t f) {
  return is_categorical_flag(flags, f) ? static_cast<uint8_t>(flags[f] & 3) : 0;
}

}  // namespace

uint16_t hashed_lookup_bin(double x) {
  // Values with the same integer part share a code: 1.2 and 1.8 both give key 1 and code 158
  // (0x9E), while 2.0 gives 60 (0x3C). Saturating keeps infinities and values beyond int64_t away
  // from an undefined conversion.
  const uint64_t key = static_cast<uint64_t>(saturating_cast<int64_t>(x));
  return static_cast<uint16_t>((key * 0x9E3779B97F4A7C15ULL) >> 56);
}

void bin_feature_column(std::span<const double> rows, std::size_t n_rows, std::size_t n_features,
                        std::size_t f, std::span<const double> edges, uint8_t flag,
                        std::span<uint16_t> out) {
  check_rows(rows, n_rows, n_features);
  ORVANE_CHECK(f < n_features && out.size() >= n_rows, "feature column binning out of range");
  const StridedColumn column{rows.data() + f, n_features, n_rows};
  // The lane search forms n_edges - 1 and reads the first edge, so an empty list must be handled
  // before it.
  if (edges.empty()) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n_rows), kMissingBin);
  } else if ((flag & 1) != 0) {
    const bool other_bin = (flag & 2) != 0;
    // With levels {1, 2, 4}, a value of 2 gets code 1; 3 gets code 3 with the other bin and
    // kMissingBin without it.
    for (std::size_t r = 0; r < n_rows; ++r) {
      out[r] = categorical_bin_code(edges, column.read_ahead(r), other_bin);
    }
  } else {
    // With edges {1, 2, 5}, a value of 2 gets code 1, 3 gets code 2, and 9 has lower bound 3,
    // clamped to 2.
    numeric_codes_in_lanes(
        edges.data(), edges.size(), n_rows, [&](std::size_t r) { return column.read_ahead(r); },
        [&](std::size_t r, uint16_t code) { out[r] = code; });
  }
}

std::vector<uint16_t> apply_bin_edges(std::span<const double> rows, std::size_t n_rows,
                                      std::size_t n_features,
                                      std::span<const std::vector<double>> edges,
                                      std::span<const uint8_t> cat_flags) {
  check_rows(rows, n_rows, n_features);
  ORVANE_CHECK(edges.size() >= n_features, "stored-edge binning: " + std::to_string(edges.size()) +
                                               " edge lists for " + std::to_string(n_features) +
                                               " features");
  // Cannot overflow, as check_rows has already bounded the product by rows.size().
  std::vector<uint16_t> codes(n_rows * n_features);
  parallel_for(n_features, 1, [&](std::size_t f) {
    const uint8_t flag = flag_byte(cat_flags, f);
    // With 3 rows, feature 2 fills codes[6] to codes[8].
    bin_feature_column(rows, n_rows, n_features, f, edges[f], flag,
                       std::span<uint16_t>(codes).subspan(f * n_rows, n_rows));
  });
  return codes;
}

// Runs on the calling thread and derives the row count from the block's size, so the block must
// start on a row boundary for f to match its edge list. A trailing partial row gets no code: 10
// values of 4 features code 2 rows.
void bin_rows_chunk(std::span<const double> rows, std::size_t n_features,
                    std::span<const std::vector<double>> edges, std::span<const uint8_t> cat_flags,
                    std::span<uint16_t> out) {
  ORVANE_CHECK(n_features > 0 && edges.size() >= n_features && out.size() >= rows.size(),
               "row chunk binning out of range");
  const std::size_t n_rows = rows.size() / n_features;
  for (std::size_t f = 0; f < n_features; ++f) {
    const std::span<const double> e = edges[f];
    // The lane search takes only numeric features with at least one edge; the rest are coded one
    // value at a time.
    if (is_categorical_flag(cat_flags, f) || e.empty()) {
      const uint8_t flag = flag_byte(cat_flags, f);
      for (std::size_t r = 0; r < n_rows; ++r) {
        out[r * n_features + f] = stored_code(e, flag, rows[r * n_features + f]);
      }
      continue;
    }
    numeric_codes_in_lanes(
        e.data(), e.size(), n_rows, [&](std::size_t r) { return rows[r * n_features + f]; },
        [&](std::size_t r, uint16_t code) { out[r * n_features + f] = code; });
  }
}

std::vector<uint16_t> bin_rows_row_major(std::span<const double> rows, std::size_t n_rows,
                                         std::size_t n_features,
                                         std::span<const std::vector<double>> edges,
                                         std::span<const uint8_t> cat_flags) {
  ORVANE_CHECK(n_features > 0, "row-major binning needs at least one feature");
  check_rows(rows, n_rows, n_features);
  ORVANE_CHECK(edges.size() >= n_features, "stored-edge binning: " + std::to_string(edges.size()) +
                                               " edge lists for " + std::to_string(n_features) +
                                               " features");
  std::vector<uint16_t> codes(n_rows * n_features);
  // 100 features give a grain of 163 rows; above 16384 features the quotient is 0 and is raised to
  // one row.
  const std::size_t grain = std::max<std::size_t>(1, kRowChunkValues / n_features);
  parallel_for_chunks(n_rows, grain, [&](std::size_t begin, std::size_t end) {
    const std::size_t first = begin * n_features;
    const std::size_t count = (end - begin) * n_features;
    bin_rows_chunk(rows.subspan(first, count), n_features, edges, cat_flags,
                   std::span<uint16_t>(codes).subspan(first, count));
  });
  return codes;
}

void bin_numeric_columns_with_edges(std::vector<uint16_t>& codes, std::size_t n_rows,
                                    std::span<const std::vector<double>> columns,
                                    std::span<const std::vector<double>> edges) {
  const std::size_t n_columns = std::min(columns.size(), edges.size());
  for (std::size_t j = 0; j < n_columns; ++j) {
    check_column(columns[j], n_rows);
    const std::span<const double> e = edges[j];
    // Taken before the resize, so codes already present stay in front: with 6 codes and 3 rows,
    // the next column fills positions 6 to 8.
    const std::size_t start = codes.size();
    codes.resize(start + n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double x = columns[j][r];
      // Unlike raw-row binning, an empty edge list is one bin here, not missing.
      codes[start + r] = std::isnan(x) ? kMissingBin : e.empty() ? 0 : numeric_bin_code(e, x);
    }
  }
}

void bin_categorical_columns_with_levels(std::vector<uint16_t>& codes, std::size_t n_rows,
                                         std::span<const std::vector<double>> columns,
                                         std::span<const std::vector<double>> levels) {
  const std::size_t n_columns = std::min(columns.size(), levels.size());
  for (std::size_t j = 0; j < n_columns; ++j) {
    check_column(columns[j], n_rows);
    const std::span<const double> l = levels[j];
    // One past the last level's code: with 3 levels, matches get 0 to 2 and every other non-NaN
    // value gets 3.
    const uint16_t other = static_cast<uint16_t>(l.size());
    const std::size_t start = codes.size();
    codes.resize(start + n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double x = columns[j][r];
      if (std::isnan(x)) {
        codes[start + r] = kMissingBin;
      } else {
        // A binary search followed by an equality test, so the levels must be in ascending order.
        const std::optional<std::size_t> pos = level_position(l, x);
        codes[start + r] = pos ? static_cast<uint16_t>(*pos) : other;
      }
    }
  }
}

std::vector<uint16_t> compute_cll_bins(std::span<const double> rows, std::size_t n_rows,
                                       std::size_t n_features, std::span<const uint8_t> hash_flags,
                                       std::span<const uint8_t> is_categorical,
                                       std::span<const std::vector<double>> bin_edges) {
  check_rows(rows, n_rows, n_features);
  // The zeros are the final codes of features that take neither branch below, NaN values included.
  std::vector<uint16_t> codes(n_rows * n_features, 0);
  parallel_for(n_features, 1, [&](std::size_t f) {
    uint16_t* out = codes.data() + f * n_rows;
    const StridedColumn column{rows.data() + f, n_features, n_rows};
    if (f < is_categorical.size() && is_categorical[f] != 0) {
      // Read only on this branch, so bin_edges may be shorter when the features past its end are
      // not categorical.
      const std::span<const double> levels = checked_at(bin_edges, f);
      const bool other_bin = (is_categorical[f] & 2) != 0;
      for (std::size_t r = 0; r < n_rows; ++r) {
        out[r] = categorical_bin_code(levels, column.read_ahead(r), other_bin);
      }
    } else if (f < hash_flags.size() && hash_flags[f] == 1) {
      for (std::size_t r = 0; r < n_rows; ++r) {
        const double v = column.read_ahead(r);
        out[r] = std::isnan(v) ? kMissingBin : hashed_lookup_bin(v);
      }
    }
  });
  return codes;
}

std::optional<uint16_t> raw_value_to_cll_bin(std::size_t f, std::span<const double> row,
                                             const BinnedData& binned) {
  const double x = checked_at(row, f);
  // Decided before the feature's kind is looked at, so NaN gives none even for a feature whose
  // other values all code to 0.
  if (std::isnan(x)) return std::nullopt;
  // The code compute_cll_bins gives the value, so that a raw walk reads the cell `predict`
  // reads: a categorical feature by equality with its levels (1.8 beside level 2 is another
  // category, not that level), a hashed feature by its hash, any other feature 0.
  if (is_categorical(binned, f)) {
    const uint16_t code =
        categorical_bin_code(checked_at(binned.bin_edges, f), x, has_category_other_bin(binned, f));
    if (code == kMissingBin) return std::nullopt;
    return code;
  }
  const bool in_layer = f < binned.cll_is_categorical.size() && binned.cll_is_categorical[f] != 0;
  return in_layer ? hashed_lookup_bin(x) : uint16_t{0};
}

}  // namespace orvane
