/*
 * Checks pcf_hash_keys, which turns selected columns of a strided matrix into one int64 key per
 * row. Cells are truncated to integers first; a single column then is its own key, while several
 * columns give a non-negative tuple key when hash_bins is 0 and a bucket in [0, hash_bins)
 * otherwise. Most tests go through keys_of, which wraps a row-major vector in a view and passes it
 * to view_keys; the layout tests build their views by hand. The remaining tests fix the order of
 * the argument checks and the kind of error returned.
 */
#include "features/pcf_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The view borrows the vector's storage, so the vector must outlive it. Strides are in bytes: two
// columns give a row stride of 16. Zero columns are handled apart to avoid a division by zero.
StridedMatrixView row_major(const std::vector<double>& values, std::size_t n_cols) {
  const std::size_t n_rows = n_cols == 0 ? 0 : values.size() / n_cols;
  return {reinterpret_cast<const char*>(values.data()), n_rows, n_cols,
          static_cast<std::ptrdiff_t>(n_cols * sizeof(double)), sizeof(double)};
}

std::vector<int64_t> view_keys(const StridedMatrixView& x, std::vector<uint64_t> cols,
                               int64_t hash_bins) {
  Result<std::vector<int64_t>> keys = pcf_hash_keys(x, cols, hash_bins);
  // A failed call is recorded here with its message, and the empty vector returned below keeps the
  // error result from being dereferenced.
  EXPECT_TRUE(keys.is_ok()) << keys.status().message();
  return keys ? *keys : std::vector<int64_t>{};
}

std::vector<int64_t> keys_of(const std::vector<double>& values, std::size_t n_cols,
                             std::vector<uint64_t> cols, int64_t hash_bins) {
  return view_keys(row_major(values, n_cols), std::move(cols), hash_bins);
}

TEST(PcfHashKeysTest, KnownKeysOfTwoColumnRows) {
  struct Case {
    double a, b;
    int64_t hash_bins;
    int64_t key;
  };
  // The bucket keys can be traced by hand. For {0.0, 2.0} the first product is 0 and the second is
  // 2 * 5309871525 = 10619743050, so 1000 bins give 50. For {1.0, 2.0} the XOR of 2655435764 and
  // 10619743050 is 12460937406, which gives 406.
  const Case cases[] = {
      {1.0, 2.0, 0, 7491564471195523743},
      {1.0, 2.0, 10, 6},
      {1.0, 2.0, 1000, 406},
      {2.0, 1.0, 0, 2389160480218895816},  // the order of the tuple matters
      {2.0, 1.0, 10, 1},
      {1.0, -2.0, 0, 6322858088714459743},
      {1.9, -2.7, 0, 6322858088714459743},  // truncated toward zero
      {1.0, -2.0, 10, 4},
      {1.9, -2.7, 10, 4},
      {0.0, 2.0, 0, 1098921290028989757},
      {kNaN, 2.0, 0, 1098921290028989757},  // NaN counts as 0
      {0.0, 2.0, 1000, 50},
      {kNaN, 2.0, 1000, 50},
      {0.0, 0.0, 0, 5469346124769434224},
      {0.0, 0.0, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b) + " bins " +
                 std::to_string(c.hash_bins));
    EXPECT_EQ(keys_of({c.a, c.b}, 2, {0, 1}, c.hash_bins), std::vector<int64_t>{c.key});
  }
}

TEST(PcfHashKeysTest, OneColumnIsItsTruncatedValueWhateverTheBuckets) {
  const std::vector<double> column = {3.7, -1.0, kNaN, -0.5, kInf, -kInf, 9.3e18, -9.3e18};
  // hash_bins does not apply to a single column, so -1 and the int64_t limits come back unreduced
  // even with 10 bins. The value 9.3e18 lies above 2^63, about 9.22e18, and saturates like
  // infinity. NaN becomes 0 here, whereas level_key sends it to the lowest key.
  const std::vector<int64_t> expected = {3,
                                         -1,
                                         0,
                                         0,
                                         std::numeric_limits<int64_t>::max(),
                                         std::numeric_limits<int64_t>::min(),
                                         std::numeric_limits<int64_t>::max(),
                                         std::numeric_limits<int64_t>::min()};
  for (const int64_t hash_bins : {0, 1, 2, 10}) {
    EXPECT_EQ(keys_of(column, 1, {0}, hash_bins), expected) << hash_bins;
  }
}

TEST(PcfHashKeysTest, SaturatedValuesShareKeys) {
  // Row pairs that must agree position by position, in both key kinds.
  const std::vector<double> rows = {kInf, 1.0,  9.3e18, 1.0,  -kInf, 5.0,  -1e300, 5.0,
                                    1.0,  kInf, 1.0,    1e19, 0.5,   kNaN, -0.5,   0.0};
  for (const int64_t hash_bins : {0, 7, 1000}) {
    const std::vector<int64_t> keys = keys_of(rows, 2, {0, 1}, hash_bins);
    ASSERT_EQ(keys.size(), 8u);
    // Rows 0 and 1 both read as (highest, 1), rows 2 and 3 as (lowest, 5), rows 4 and 5 as (1,
    // highest), and rows 6 and 7 as (0, 0), since 0.5, -0.5 and NaN all become 0.
    for (std::size_t r = 0; r < 8; r += 2) EXPECT_EQ(keys[r], keys[r + 1]) << r;
  }
}

TEST(PcfHashKeysTest, KeysStayInTheirRanges) {
  std::vector<double> rows;
  // The first column runs from -7.5e18 to 7.35e18, inside the int64_t range, so these rows stay
  // distinct before hashing while their products wrap in 64 bits.
  for (int i = -50; i < 50; ++i) {
    rows.insert(rows.end(), {i * 1.5e17, -i * 3.0, i * 0.25});
  }
  for (const int64_t hash_bins :
       {int64_t{1}, int64_t{3}, int64_t{10}, int64_t{1000}, std::numeric_limits<int64_t>::max()}) {
    for (const int64_t key : keys_of(rows, 3, {0, 1, 2}, hash_bins)) {
      EXPECT_GE(key, 0);
      EXPECT_LT(key, hash_bins);
      if (hash_bins == 1) {
        EXPECT_EQ(key, 0);
      }
    }
  }
  for (const int64_t key : keys_of(rows, 3, {2, 0, 1}, 0)) EXPECT_GE(key, 0);
}

TEST(PcfHashKeysTest, RepeatedColumnsFormTheirOwnTuple) {
  const std::vector<double> rows = {4.0, 4.0, 4.0};
  const int64_t one = keys_of(rows, 3, {0}, 0)[0];
  const int64_t two = keys_of(rows, 3, {0, 0}, 0)[0];
  const int64_t three = keys_of(rows, 3, {0, 0, 0}, 0)[0];
  EXPECT_EQ(one, 4);
  EXPECT_NE(two, one);
  EXPECT_NE(three, two);
  // The key depends on the values and their positions in the tuple, not on which columns supplied
  // them.
  EXPECT_EQ(two, keys_of(rows, 3, {1, 2}, 0)[0]);  // same values, same key
}

TEST(PcfHashKeysTest, BucketKeyIsTheNonNegativeRemainderOfTheProductXor) {
  // The accumulated bits written out for a three-column row with negative values.
  const std::vector<double> row = {-3.0, 7.9, -123456.0};
  // Unsigned arithmetic makes the wrap of the products well defined. Each cell passes through
  // int64_t first, because converting a negative double straight to an unsigned type is undefined.
  uint64_t acc = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    acc ^= static_cast<uint64_t>(static_cast<int64_t>(row[k])) * pcf_bucket_multiplier(k);
  }
  // The multipliers grow in 64 bits: the third one no longer fits in 32.
  EXPECT_EQ(pcf_bucket_multiplier(0), 0x9E46BBF4ULL);
  // This is 5309871525, already above the 32-bit maximum of 4294967295, so the sum needs the
  // 64-bit literals.
  EXPECT_EQ(pcf_bucket_multiplier(1), 0x9E46BBF4ULL + 0x9E3779B1ULL);
  EXPECT_EQ(pcf_bucket_multiplier(2), 0x9E46BBF4ULL + 2 * 0x9E3779B1ULL);
  for (const int64_t hash_bins : {7, 1000, 99991}) {
    int64_t expected = static_cast<int64_t>(acc) % hash_bins;
    // The % operator keeps the sign of its left operand, so a negative accumulator leaves a
    // remainder in (-hash_bins, 0]. One addition is enough: with 7 bins, -8 leaves -1, which
    // becomes 6.
    if (expected < 0) expected += hash_bins;
    EXPECT_EQ(keys_of(row, 3, {0, 1, 2}, hash_bins), std::vector<int64_t>{expected});
  }
}

TEST(PcfHashKeysTest, StridedViewsGiveTheKeysOfTheRowsTheyShow) {
  // A 4 x 3 row-major block; the same rows seen through other layouts.
  const std::vector<double> block = {1.0, 2.0,  3.0, 4.0,  5.0,  6.0,
                                     7.0, -8.0, 9.0, 10.0, 11.5, kNaN};
  // Listing column 2 before column 0 makes the views honour the order of the tuple as well as the
  // strides.
  const std::vector<uint64_t> cols = {2, 0};
  for (const int64_t hash_bins : {0, 10}) {
    const std::vector<int64_t> all = keys_of(block, 3, cols, hash_bins);
    ASSERT_EQ(all.size(), 4u);
    // Every second row.
    const StridedMatrixView every_second = {reinterpret_cast<const char*>(block.data()), 2, 3,
                                            6 * sizeof(double), sizeof(double)};
    EXPECT_EQ(view_keys(every_second, cols, hash_bins), (std::vector<int64_t>{all[0], all[2]}));
    // Rows in reverse order, through a negative row stride.
    const StridedMatrixView reversed = {reinterpret_cast<const char*>(block.data() + 9), 4, 3,
                                        -3 * static_cast<std::ptrdiff_t>(sizeof(double)),
                                        sizeof(double)};
    // The view starts at element 9, the first cell of row 3, and steps back 24 bytes per row. The
    // cast of sizeof to a signed type is needed, since -3 times an unsigned size would wrap to a
    // huge positive number.
    EXPECT_EQ(view_keys(reversed, cols, hash_bins),
              (std::vector<int64_t>{all[3], all[2], all[1], all[0]}));
    // The transposed storage of the same matrix (column-major).
    std::vector<double> column_major(12);
    for (std::size_t r = 0; r < 4; ++r) {
      // Column c starts at c * 4, so the cell at row 1, column 2 moves from index 5 to index 9.
      // Neighbouring rows are then 8 bytes apart and neighbouring columns 32.
      for (std::size_t c = 0; c < 3; ++c) column_major[c * 4 + r] = block[r * 3 + c];
    }
    const StridedMatrixView transposed = {reinterpret_cast<const char*>(column_major.data()), 4, 3,
                                          sizeof(double), 4 * sizeof(double)};
    EXPECT_EQ(view_keys(transposed, cols, hash_bins), all);
  }
}

TEST(PcfHashKeysTest, UnalignedRowsAreRead) {
  std::vector<char> bytes(1 + 2 * sizeof(double));
  const double row[2] = {1.0, 2.0};
  // The row starts one byte into the buffer, off the alignment of a double, so it has to be copied
  // in bytewise. The expected key is that of the aligned row {1.0, 2.0}.
  std::memcpy(bytes.data() + 1, row, sizeof row);
  const StridedMatrixView view = {bytes.data() + 1, 1, 2, 2 * sizeof(double), sizeof(double)};
  EXPECT_EQ(view_keys(view, {0, 1}, 0), std::vector<int64_t>{7491564471195523743});
}

TEST(PcfHashKeysTest, ChecksInTheirOrder) {
  const std::vector<double> two_cols = {1.0, 2.0};
  struct Case {
    StridedMatrixView x;
    std::vector<uint64_t> cols;
    int64_t hash_bins;
    const char* message;
  };
  // A case with two faults shows which check runs first: empty cols, then a negative hash_bins,
  // then the columns in list order, so {0, 2, 7} reports 2. The largest uint64_t must be compared
  // unsigned; as a signed number it would be -1 and pass an upper bound.
  const Case cases[] = {
      {row_major(two_cols, 2), {}, -1, "cols must not be empty"},
      {row_major(two_cols, 2),
       {5},
       -1,
       "hash_bins must be non-negative; use 0 for full tuple keys"},
      {row_major(two_cols, 2), {0, 2, 7}, 0, "column 2 outside n_features=2"},
      {row_major(two_cols, 2),
       {std::numeric_limits<uint64_t>::max()},
       3,
       "column 18446744073709551615 outside n_features=2"},
      {row_major({}, 0), {0}, 0, "column 0 outside n_features=0"},
      // The columns are checked even when there is no row to key.
      {{nullptr, 0, 2, 16, 8}, {1, 2}, 0, "column 2 outside n_features=2"},
  };
  for (const Case& c : cases) {
    Result<std::vector<int64_t>> keys = pcf_hash_keys(c.x, c.cols, c.hash_bins);
    ASSERT_FALSE(keys.is_ok()) << c.message;
    EXPECT_EQ(keys.status().kind(), ErrorKind::kValue);
    EXPECT_EQ(keys.status().message(), c.message);
  }
}

TEST(PcfHashKeysTest, NoRowsGiveNoKeys) {
  // A null data pointer is valid when there are no rows, and the result is an empty success rather
  // than an error.
  const StridedMatrixView empty = {nullptr, 0, 3, 24, 8};
  for (const int64_t hash_bins : {0, 5}) {
    Result<std::vector<int64_t>> keys =
        pcf_hash_keys(empty, std::vector<uint64_t>{0, 2}, hash_bins);
    ASSERT_TRUE(keys.is_ok());
    EXPECT_TRUE(keys->empty());
  }
}

TEST(PcfHashKeysTest, AnUnaddressableResultIsAMemoryError) {
  // A broadcast view (row stride 0) may claim more rows than memory holds.
  const double value = 1.0;
  // 2^62 keys of 8 bytes need 2^65 bytes, more than a 64-bit size can express. The failure must
  // come back as a status, not as an exception or a wrapped, too small allocation.
  const StridedMatrixView huge = {reinterpret_cast<const char*>(&value), std::size_t{1} << 62, 1, 0,
                                  8};
  Result<std::vector<int64_t>> keys = pcf_hash_keys(huge, std::vector<uint64_t>{0}, 0);
  ASSERT_FALSE(keys.is_ok());
  EXPECT_EQ(keys.status().kind(), ErrorKind::kMemory);
}

}  // namespace
}  // namespace orvane
