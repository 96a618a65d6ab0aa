/*
 * Checks how text from the process environment becomes typed values, from raw bytes up to parsed
 * numbers. The tables first pin down which byte sequences count as valid UTF-8, then how a switch
 * reads its text, and then the two number parsers. Invalid text gives no value, or false for the
 * switch, so a bad setting never surfaces as an error here. Two tests change the real environment
 * with setenv and unsetenv: one puts the old value back, the other uses a name of its own and
 * removes it at the end.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {
namespace {

TEST(Utf8Check, AcceptsWellFormedTextAndRefusesEveryMalformedSequence) {
  struct Case {
    // A string_view carries its length, so the case with an embedded NUL keeps all three bytes; a
    // plain C string would end after the first.
    std::string_view bytes;
    bool valid;
    const char* what;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, true, "empty"},
      {"plain ascii"sv, true, "ascii"},
      {"a\0b"sv, true, "a NUL is ASCII"},
      {"\xc3\xa9"sv, true, "two bytes"},
      {"\xe2\x82\xac"sv, true, "three bytes"},
      {"\xf0\x9f\x98\x80"sv, true, "four bytes"},
      {"\xf4\x8f\xbf\xbf"sv, true, "U+10FFFF"},
      {"\x80"sv, false, "stray continuation byte"},
      {"\xff"sv, false, "byte that starts nothing"},
      {"\xf8\x88\x80\x80\x80"sv, false, "five-byte lead"},
      {"\xe2\x82"sv, false, "sequence cut at the end"},
      {"\xe2\x82x"sv, false, "sequence cut by ASCII"},
      {"\xc0\xaf"sv, false, "overlong two bytes"},
      {"\xe0\x80\xaf"sv, false, "overlong three bytes"},
      {"\xf0\x80\x80\xaf"sv, false, "overlong four bytes"},
      {"\xed\xa0\x80"sv, false, "surrogate"},
      {"\xf4\x90\x80\x80"sv, false, "beyond U+10FFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(SparseBlocksSwitch, ReadsTheValueAsDocumented) {
  struct Case {
    const char* value;
    bool on;
  };
  // nullptr stands for an unset variable. Among valid texts, just "0" and "false" in any letter
  // case turn the switch off; nothing is trimmed and no number is parsed, so " 0", "00" and even
  // the empty string turn it on.
  const Case cases[] = {
      {nullptr, false},    {"0", false},       {"false", false}, {"FALSE", false},
      {"FaLsE", false},    {"", true},         {" 0", true},     {"1", true},
      {"true", true},      {"false ", true},   {"fals", true},   {"00", true},
      {"no", true},        {"\xc3\xa9", true}, {"\xff", false},  // not valid text
      {"\xc0\xaf", false},                                       // overlong encoding
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sparse_blocks_flag_from_text(c.value), c.on)
        << (c.value == nullptr ? "(unset)" : c.value);
  }
}

TEST(SparseBlocksSwitch, IsReadOncePerProcess) {
  const char* before = std::getenv("ORVANE_SPARSE_BLOCKS");
  // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
  // For the same reason `before` is used again only ahead of the first setenv.
  const std::optional<std::string> saved =
      before == nullptr ? std::nullopt : std::optional<std::string>(before);
  // This call must come before the setenv below, so that the value is already fixed when the
  // variable changes.
  const bool first = init_sparse_blocks_flag();
  EXPECT_EQ(first, sparse_blocks_flag_from_text(before));
  // The opposite value set afterwards is not seen.
  ASSERT_EQ(setenv("ORVANE_SPARSE_BLOCKS", first ? "0" : "1", 1), 0);
  EXPECT_EQ(init_sparse_blocks_flag(), first);
  // Put the environment back as it was, telling an unset variable from an empty one, since other
  // tests may run in the same process.
  if (saved) {
    setenv("ORVANE_SPARSE_BLOCKS", saved->c_str(), 1);
  } else {
    unsetenv("ORVANE_SPARSE_BLOCKS");
  }
}

TEST(EnvironmentText, UnsetAndInvalidTextAreNone) {
  const char* name = "ORVANE_TEST_ENVIRONMENT_TEXT";
  unsetenv(name);
  EXPECT_FALSE(environment_text(name).has_value());
  setenv(name, "", 1);
  // Set but empty is a value of its own, distinct from unset.
  EXPECT_EQ(std::optional<std::string>(""), environment_text(name));
  setenv(name, " 7 ", 1);
  EXPECT_EQ(std::optional<std::string>(" 7 "), environment_text(name));  // not trimmed
  setenv(name, "\xff", 1);
  EXPECT_FALSE(environment_text(name).has_value());
  unsetenv(name);
}

TEST(EnvironmentNumbers, UnsignedCountsTakeAnOptionalPlusAndDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::size_t> value;
  };
  // The last two rows are 2^64 - 1, the largest 64-bit count, and 2^64, which must give none
  // instead of wrapping to 0 or stopping at the top.
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"7.0", std::nullopt},
      {"++7", std::nullopt},
      {"0x7", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, parse_env_usize(c.text)) << c.text;
}

TEST(EnvironmentNumbers, FloatsTakeDecimalFormsAndTheNamedValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Out-of-range magnitudes are accepted, unlike in the integer parser: 1e999 becomes infinity and
  // 1e-999 becomes 0. The long exponent in 0.0000e5000 must not turn a zero mantissa into
  // infinity.
  const Case cases[] = {
      {"2.5", 2.5},
      {"-2.5", -2.5},
      {"+2.5", 2.5},
      {"5.", 5.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {"1e+2", 100.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"INF", kInf},
      {"1e999", kInf},
      {"-1e999", -kInf},
      {"1e-999", 0.0},
      {"0.0000e5000", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"infinit", std::nullopt},
      {"+-1", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, parse_env_f64(c.text)) << c.text;
  // NaN is unequal to itself, so it can't sit in the table, where EXPECT_EQ would fail even on a
  // correct result.
  const std::optional<double> nan = parse_env_f64("nAn");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace orvane
