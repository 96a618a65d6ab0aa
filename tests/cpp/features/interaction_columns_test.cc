/*
 * Pins down how a pair of feature values becomes one interaction value, either a hash held in one
 * byte or a plain product. The scalar functions are checked first on single pairs; the column
 * functions then have to give the same kind of result for two chosen columns of a row-major
 * matrix. A NaN input gives NaN in both.
 */
#include "features/interaction_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(InteractionColumnsTest, HashTruncatesWrapsAndKeepsTheLowByte) {
  struct Case {
    double u, v, hash;
  };
  // Both inputs are truncated toward zero, multiplied by 67 and 97 and joined with XOR, and the
  // low byte is kept: for 3 and 5 that is 201 XOR 485, low bytes 0xC9 and 0xE5, giving 0x2C = 44.
  const Case cases[] = {
      {1.0, 2.0, 129.0},                           // 67 XOR 194
      {-1.0, 0.0, 189.0},                          // -67 in two's complement, low byte
      {3.0, 5.0, 44.0},       {-1.7, 2.2, 127.0},  // -1 and 2 after truncation
      {2.9, -0.5, 134.0},                          // 2 and 0
      {0.0, 0.0, 0.0},        {1.0, 0.0, 67.0},
      {0.0, 1.0, 97.0},       {kInf, 0.0, 189.0},  // saturates at 2^63 - 1
      {-kInf, 0.0, 0.0},                           // saturates at -2^63
      {1e300, -1e300, 189.0},  // 2^63 - 1 and -2^63: low bytes 0xBD and 0x00 of the products
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interaction_hash(c.u, c.v), c.hash) << c.u << ", " << c.v;
  }
  EXPECT_TRUE(std::isnan(interaction_hash(kNaN, 1.0)));
  EXPECT_TRUE(std::isnan(interaction_hash(1.0, kNaN)));
  // Not symmetric.
  EXPECT_NE(interaction_hash(1.0, 2.0), interaction_hash(2.0, 1.0));
}

TEST(InteractionColumnsTest, ProductIsNaNOnlyForAMissingFactor) {
  EXPECT_EQ(interaction_product(2.0, 3.0), 6.0);
  EXPECT_EQ(interaction_product(kInf, 2.0), kInf);
  EXPECT_TRUE(std::isnan(interaction_product(3.0, kNaN)));
  EXPECT_TRUE(std::isnan(interaction_product(kNaN, 0.0)));
  EXPECT_TRUE(std::isnan(interaction_product(kInf, 0.0)));  // IEEE
}

TEST(InteractionColumnsTest, ColumnsReadTheirPairFromEveryRow) {
  const std::vector<double> x = {2, 3, 7, -1, 0, 4};  // two rows of three
  // Columns 0 and 2 give 2 * 7 and -1 * 4.
  EXPECT_EQ(product_column(x, 2, 3, 0, 2), (std::vector<double>{14, -4}));
  EXPECT_EQ(hash_column(x, 2, 3, 0, 1), (std::vector<double>{interaction_hash(2, 3), 189}));
  EXPECT_TRUE(product_column(x, 0, 3, 0, 1).empty());
}

}  // namespace
}  // namespace orvane
