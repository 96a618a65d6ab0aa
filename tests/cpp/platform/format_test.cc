/*
 * Pins the exact text that numbers and messages are turned into, and how misuse is reported.
 * Floats print either with as many digits as they need or with a fixed count, and format_message
 * fills placeholders with arguments of mixed types. A bad format string and a bad access to a
 * Result or a vector both end in InternalFault.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/status.h"

namespace orvane {
namespace {

TEST(FormatTest, PlainFloats) {
  struct Case {
    double x;
    const char* text;
  };
  // No exponent is used even for 1e16 or 1e-7, and the sign of a negative zero is kept. The value
  // next to 0.3 needs all 17 digits to read back as the same double.
  const Case cases[] = {
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e16, "10000000000000000"},
      {1e-7, "0.0000001"},
      {0.30000000000000004, "0.30000000000000004"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.x), c.text);
  // Widened to double, 0.1f is about 0.10000000149, so the digits must be chosen at float
  // precision to give "0.1".
  EXPECT_EQ(format_float32(0.1f), "0.1");
}

TEST(FormatTest, FixedSixDigits) {
  EXPECT_EQ(format_message("{:.6}", 0.5), "0.500000");
  EXPECT_EQ(format_message("{:.6}", 1.0 / 3.0), "0.333333");
  EXPECT_EQ(format_message("{:.6}", 2.0000005), "2.000001");  // just above the half
  EXPECT_EQ(format_message("{:.6}", std::nan("")), "NaN");
  EXPECT_EQ(format_message("{:.6}", -std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_message("{:.2}", 0.125), "0.12");  // exact tie rounds to even
}

TEST(FormatTest, MessagesWithMixedArguments) {
  EXPECT_EQ(format_message("sample_weight length ({}) must equal n_rows ({})", size_t{3}, 4),
            "sample_weight length (3) must equal n_rows (4)");
  EXPECT_EQ(format_message("[{}]\tvalid-loss={:.6}\tbest={:.6}\tbest_trees={}\n", 7, 0.25, 0.125,
                           uint32_t{5}),
            "[7]\tvalid-loss=0.250000\tbest=0.125000\tbest_trees=5\n");
  EXPECT_EQ(format_message("argument '{}': {}", "x", std::string("bad")), "argument 'x': bad");
  EXPECT_EQ(format_message("{} {}", true, int64_t{-3}), "true -3");
  EXPECT_EQ(format_message("{{}} {}", 1), "{} 1");
}

TEST(FormatTest, PlaceholderMismatchIsAnInternalFault) {
  // Three separate mismatches: too few arguments, too many, and a format spec that isn't
  // supported.
  EXPECT_THROW(format_message("{} {}", 1), InternalFault);
  EXPECT_THROW(format_message("{}", 1, 2), InternalFault);
  EXPECT_THROW(format_message("{:x}", 1), InternalFault);
}

TEST(StatusTest, ResultCarriesValueOrError) {
  Result<int> good(5);
  ASSERT_TRUE(good.is_ok());
  EXPECT_EQ(good.value(), 5);
  Result<int> bad(Status::value_error("nope"));
  EXPECT_FALSE(bad.is_ok());
  // An error keeps its kind and message readable through status(); only asking for the value
  // throws.
  EXPECT_EQ(bad.status().kind(), ErrorKind::kValue);
  EXPECT_EQ(bad.status().message(), "nope");
  EXPECT_THROW(bad.value(), InternalFault);
  std::vector<int> v = {1, 2};
  EXPECT_EQ(checked_at(v, 1), 2);
  // Index 2 equals the size, the first position out of range.
  EXPECT_THROW(checked_at(v, 2), InternalFault);
}

}  // namespace
}  // namespace orvane
