/*
 * Compares the JSON text of numbers, strings and nested containers with fixed expectations, and
 * checks that finite floats come back from their text with the same bits. The table tests append
 * to a bare string, while the layout tests drive a JsonOutput through begin, key, value and end
 * calls, whose order makes the document. The reading side is a JsonCursor over the text just
 * written. Random bit patterns start from fixed seeds.
 */
#include "persist/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "persist/json_reader.h"
#include "platform/rng.h"

namespace orvane {
namespace {

std::string f64_text(double x) {
  std::string out;
  append_f64_text(out, x);
  return out;
}

std::string f32_text(float x) {
  std::string out;
  append_f32_text(out, x);
  return out;
}

TEST(JsonWriterTest, DoubleText) {
  struct Case {
    double x;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // In plain notation a whole number keeps a trailing `.0`, in exponent form it does not: 1e15
  // gives `1000000000000000.0` and 1e16 gives `1e+16`. The digits are the fewest that identify the
  // double, so 0.1 stays short while 0.1 + 0.2 needs 17 digits.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {3.0, "3.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {12.5, "12.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      // Plain notation runs from exponent -5 to 15.
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {-1e-6, "-1e-6"},
      {1.2345e-7, "1.2345e-7"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
      {inf, "null"},
      {-inf, "null"},
      {std::nan(""), "null"},
      {-std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64_text(c.x), c.text) << c.text;
}

TEST(JsonWriterTest, SingleText) {
  struct Case {
    float x;
    const char* text;
  };
  // The digits are the fewest that identify the float, not the double it widens to: 0.1f as a
  // double would print as 0.10000000149011612.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      // Plain notation runs from exponent -6 to 12.
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f32_text(c.x), c.text) << c.text;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string text;
    const char* json;
  };
  // The lengths 3 and 2 given to std::string keep control bytes and the NUL in the text; built
  // from the plain literal, `\0x` would end at the NUL and be empty.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x0b", 3), R"("\u0001\u001f\u000b")"},
      {std::string("\0x", 2), R"("\u0000x")"},
      // 0x7F, the slash and non-ASCII UTF-8 go out unchanged.
      {"\x7f/\xc3\xa9\xf0\x9f\x98\x80", "\"\x7f/\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriterTest, CompactLayoutWithSeparators) {
  // No call here asks for a comma or colon, so the expected text shows that the writer places them
  // itself, also after a nested container closes, as in `-2,[],{},null`.
  JsonOutput w;
  begin_object(w);
  write_key(w, "a");
  begin_array(w);
  write_u64(w, 1);
  write_i64(w, -2);
  begin_array(w);
  end_array(w);
  begin_object(w);
  end_object(w);
  write_null(w);
  end_array(w);
  write_key(w, "m");
  begin_object(w);
  // Integer keys come out quoted, since JSON object keys are strings. The int64_t minimum has no
  // positive counterpart, so a writer that printed a sign and then the negated value would fail on
  // it.
  write_key_i64(w, -3);
  write_f64(w, 1.5);
  write_key_i64(w, std::numeric_limits<int64_t>::min());
  // Through the writer a NaN becomes the string `"nan"`, whereas append_f64_text alone gives
  // `null`.
  write_f64(w, std::nan(""));
  end_object(w);
  write_key(w, "b");
  write_bool(w, true);
  write_key(w, "s");
  write_string(w, "x");
  write_key(w, "u");
  write_u64(w, std::numeric_limits<uint64_t>::max());
  write_key(w, "i");
  write_i64(w, std::numeric_limits<int64_t>::min());
  write_key(w, "f");
  write_f32(w, 0.1f);
  end_object(w);
  EXPECT_EQ(json_text(w),
            R"({"a":[1,-2,[],{},null],"m":{"-3":1.5,"-9223372036854775808":"nan"},"b":true,)"
            R"("s":"x","u":18446744073709551615,"i":-9223372036854775808,"f":0.1})");
}

// Through the writer, infinities become strings that float fields read back; NaN stays `null`
// and is counted, since nothing reads it back.
TEST(JsonWriterTest, NonFiniteFloatsThroughTheWriter) {
  const double inf = std::numeric_limits<double>::infinity();
  const float finf = std::numeric_limits<float>::infinity();
  JsonOutput w;
  begin_array(w);
  write_f64(w, inf);
  write_f64(w, -inf);
  write_f32(w, finf);
  write_f32(w, -finf);
  write_f64(w, std::nan(""));
  write_f32(w, std::nanf(""));
  write_f64(w, 2.5);
  end_array(w);
  EXPECT_EQ(json_text(w), R"(["inf","-inf","inf","-inf","nan","nan",2.5])");
  // The two NaNs count, one double and one float; the four infinities do not.
  EXPECT_EQ(w.nan_count, 2u);
  JsonCursor r(json_text(w));
  double a = 0, b = 0;
  float c = 0, d = 0;
  ASSERT_TRUE(begin_array(r, "a sequence"));
  // The flag is true for the first element after begin_array and false before each later one.
  ASSERT_EQ(next_in_array(r, true), JsonStep::kItem);
  ASSERT_TRUE(read_f64(r, a));
  ASSERT_EQ(next_in_array(r, false), JsonStep::kItem);
  ASSERT_TRUE(read_f64(r, b));
  ASSERT_EQ(next_in_array(r, false), JsonStep::kItem);
  ASSERT_TRUE(read_f32(r, c));
  ASSERT_EQ(next_in_array(r, false), JsonStep::kItem);
  ASSERT_TRUE(read_f32(r, d));
  EXPECT_EQ(a, inf);
  EXPECT_EQ(b, -inf);
  EXPECT_EQ(c, finf);
  EXPECT_EQ(d, -finf);
  ASSERT_EQ(next_in_array(r, false), JsonStep::kItem);
  // `a` and `c` still hold infinities from the reads above, so the isnan checks pass only if these
  // reads store a NaN.
  ASSERT_TRUE(read_f64(r, a));
  EXPECT_TRUE(std::isnan(a));
  ASSERT_EQ(next_in_array(r, false), JsonStep::kItem);
  ASSERT_TRUE(read_f32(r, c));
  EXPECT_TRUE(std::isnan(c));
  // Comes after the last read, since the cursor was built on the text of `w`. Taking the text also
  // sets the NaN count back to 0.
  take_json_text(w);
  EXPECT_EQ(w.nan_count, 0u);
}

// Writes x and reads the text back as one value.
template <class F>
F round_trip(F x) {
  std::string text;
  F back{};
  if constexpr (std::is_same_v<F, double>) {
    append_f64_text(text, x);
    JsonCursor r(text);
    // finish_json has to succeed as well, so a number followed by stray characters does not pass
    // as read back.
    EXPECT_TRUE(read_f64(r, back) && finish_json(r)) << text << ": " << r.error;
  } else {
    append_f32_text(text, x);
    JsonCursor r(text);
    EXPECT_TRUE(read_f32(r, back) && finish_json(r)) << text << ": " << r.error;
  }
  return back;
}

TEST(JsonWriterTest, DoublesRoundTripBitExactly) {
  Rng rng(20240611);
  int checked = 0;
  auto check = [&](uint64_t bits) {
    const double x = std::bit_cast<double>(bits);
    // Infinities and NaNs are written as `null` by append_f64_text, which cannot give their bits
    // back.
    if (!std::isfinite(x)) return;
    // Comparing bits tells -0.0 from 0.0, which `==` holds equal. A failed ASSERT_EQ leaves only
    // this lambda: the loops go on, and the pattern is not counted.
    ASSERT_EQ(std::bit_cast<uint64_t>(round_trip(x)), bits) << f64_text(x);
    ++checked;
  };
  // Every exponent, subnormals and both zeros included, then uniform bit patterns.
  for (uint64_t exponent = 0; exponent < 2047; ++exponent) {
    for (uint64_t sign = 0; sign < 2; ++sign) {
      // The four fractions are 0, 1, 52 random bits and all ones. With exponent field 0 the first
      // two give the zeros and the smallest subnormals.
      check((sign << 63) | (exponent << 52));
      check((sign << 63) | (exponent << 52) | 1);
      check((sign << 63) | (exponent << 52) | (rng.next_u64() >> 12));
      check((sign << 63) | (exponent << 52) | ((uint64_t{1} << 52) - 1));
    }
  }
  for (int i = 0; i < 200000; ++i) check(rng.next_u64());
  // Subnormals on their own: the low exponent field is rare among uniform patterns.
  for (int i = 0; i < 20000; ++i) check(rng.next_u64() & 0x800FFFFFFFFFFFFFull);
  // The loops offer 2047 * 2 * 4 + 200000 + 20000 = 236376 patterns. About one uniform pattern in
  // 2048 is not finite, so the bound leaves ample room.
  EXPECT_GT(checked, 200000);
}

TEST(JsonWriterTest, SinglesRoundTripBitExactly) {
  Rng rng(77);
  auto check = [&](uint32_t bits) {
    const float x = std::bit_cast<float>(bits);
    if (!std::isfinite(x)) return;
    ASSERT_EQ(std::bit_cast<uint32_t>(round_trip(x)), bits) << f32_text(x);
  };
  // Field 255 holds the infinities and NaNs, so the loop ends at 254, where fraction 0x7FFFFF
  // gives the largest float.
  for (uint32_t exponent = 0; exponent < 255; ++exponent) {
    for (uint32_t sign = 0; sign < 2; ++sign) {
      check((sign << 31) | (exponent << 23));
      check((sign << 31) | (exponent << 23) | 1);
      check((sign << 31) | (exponent << 23) | 0x7FFFFF);
    }
  }
  for (int i = 0; i < 200000; ++i) check(rng.next_u32());
  // As for doubles, only the sign and the 23 fraction bits remain, which gives subnormals and
  // zeros.
  for (int i = 0; i < 20000; ++i) check(rng.next_u32() & 0x807FFFFFu);
}

}  // namespace
}  // namespace orvane
