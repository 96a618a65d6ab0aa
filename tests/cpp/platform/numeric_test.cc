#include "platform/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/hash.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SaturatingCastTest, TruncatesSaturatesAndMapsNanToZero) {
  struct Case {
    double x;
    int64_t i64;
    uint64_t u64;
    uint32_t u32;
    uint16_t u16;
  };
  const Case cases[] = {
      {0.0, 0, 0, 0, 0},
      {-0.0, 0, 0, 0, 0},
      {2.9, 2, 2, 2, 2},
      {-2.9, -2, 0, 0, 0},
      {kNaN, 0, 0, 0, 0},
      {kInf, INT64_MAX, UINT64_MAX, UINT32_MAX, UINT16_MAX},
      {-kInf, INT64_MIN, 0, 0, 0},
      {65535.9, 65535, 65535, 65535, 65535},
      {65536.0, 65536, 65536, 65536, 65535},
      {4294967296.0, 4294967296, 4294967296ull, UINT32_MAX, UINT16_MAX},
      {9223372036854775808.0, INT64_MAX, 9223372036854775808ull, UINT32_MAX, UINT16_MAX},
      {1e30, INT64_MAX, UINT64_MAX, UINT32_MAX, UINT16_MAX},
      {-1e30, INT64_MIN, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_cast<int64_t>(c.x), c.i64) << c.x;
    EXPECT_EQ(saturating_cast<uint64_t>(c.x), c.u64) << c.x;
    EXPECT_EQ(saturating_cast<uint32_t>(c.x), c.u32) << c.x;
    EXPECT_EQ(saturating_cast<uint16_t>(c.x), c.u16) << c.x;
  }
}

TEST(NanRulesTest, FloorAndCapIgnoreNanClampKeepsIt) {
  EXPECT_EQ(floor_at(kNaN, 1e-16), 1e-16);
  EXPECT_EQ(floor_at(0.0, 1e-16), 1e-16);
  EXPECT_EQ(floor_at(3.0, 1e-16), 3.0);
  EXPECT_EQ(cap_at(kNaN, 1e15), 1e15);
  EXPECT_EQ(cap_at(kInf, 1e15), 1e15);
  EXPECT_EQ(cap_at(2.0, 1e15), 2.0);
  EXPECT_TRUE(std::isnan(clamp_keep_nan(kNaN, -50, 50)));
  EXPECT_EQ(clamp_keep_nan(-kInf, -50, 50), -50);
  EXPECT_EQ(clamp_keep_nan(60, -50, 50), 50);
  EXPECT_EQ(clamp_keep_nan(7, -50, 50), 7);
}

TEST(NanRulesTest, FloorAndCapAgreeWithTheLibraryBitForBit) {
  // Every pair of special values, signed zeros and NaNs included.
  const double values[] = {0.0, -0.0, 1.0, -1.0, 1e-300, 5e-324, kInf, -kInf, kNaN, -kNaN};
  auto bits = [](double v) {
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return std::isnan(v) ? uint64_t{1} : b;  // any NaN matches any NaN
  };
  for (const double x : values) {
    for (const double y : values) {
      // Through volatile, so that the compiler calls the library instead of folding the call
      // with rules of its own for the sign of a zero result.
      volatile double vx = x;
      volatile double vy = y;
      EXPECT_EQ(bits(floor_at(x, y)), bits(std::fmax(vx, vy))) << x << " " << y;
      EXPECT_EQ(bits(cap_at(x, y)), bits(std::fmin(vx, vy))) << x << " " << y;
    }
  }
}

TEST(SaturatingArithmeticTest, StopsAtTheTop) {
  EXPECT_EQ(saturating_mul(1ull << 32, 1ull << 32), UINT64_MAX);
  EXPECT_EQ(saturating_mul(3, 5), 15u);
  EXPECT_EQ(saturating_add(UINT64_MAX, 1), UINT64_MAX);
}

TEST(MixTest, KnownValuesAndWrapping) {
  // Worked by hand from the three xor-shifts and two wrapping multiplies.
  EXPECT_EQ(mix(0), 0u);
  uint64_t x = 1;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  EXPECT_EQ(mix(1), x);
  // The splitmix64 sequence's first output for state 0 is mix(0x9E3779B97F4A7C15).
  EXPECT_EQ(mix(0x9E3779B97F4A7C15ULL), 0xE220A8397B1DCDAFULL);
}

}  // namespace
}  // namespace orvane
