/*
 * Turns environment values into switches, counts and floating-point numbers. Malformed numbers
 * become nullopt instead of an error, and text that is not valid UTF-8 counts as unset or as a
 * switch that is off. The number parsers work on text alone and never touch the environment, so a
 * caller can fetch a value with environment_text and pass it on. Only the sparse-blocks flag is
 * remembered; the other lookups ask getenv on every call.
 */
#include "platform/environment.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace orvane {

bool is_valid_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    ++i;
    for (int k = 0; k < extra; ++k, ++i) {
      if (i >= n) return false;
      const unsigned char next = static_cast<unsigned char>(text[i]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not valid text.
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    // The table is indexed by the number of continuation bytes. C1 BF decodes to 0x7F, below the
    // 0x80 that a two-byte form must reach, so it is refused.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

bool sparse_blocks_flag_from_text(const char* value) {
  if (value == nullptr) return false;
  if (!is_valid_utf8(value)) return false;
  if (std::strcmp(value, "0") == 0) return false;
  // No character outside ASCII lower-cases to a letter of "false", so ASCII folding suffices.
  static constexpr char kFalse[] = "false";
  std::size_t i = 0;
  // The terminator is tested before the letter, so a value shorter than five characters is not
  // read past its end.
  for (; value[i] != 0 && i < 5; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFalse[i]) return true;
  }
  // No letter differed up to here, so only the length is left to decide. "fals" stops with i at 4
  // and "falsey" has a sixth character, so both are on.
  return !(i == 5 && value[5] == 0);
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  // Copied, because a later change of the environment may invalidate the pointer getenv returned.
  return std::string(value);
}

bool environment_present(const char* name) { return std::getenv(name) != nullptr; }

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only `text` is folded, so an upper-case letter in `lower` could never match.
    if (c != lower[i]) return false;
  }
  return true;
}

std::optional<std::size_t> parse_env_usize(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap unnoticed. With
    // a 64-bit size_t, 1844674407370955161 can still take a final 5 but not a 6.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` (no sign) is digits with an optional point and exponent.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0, n = text.size();
  std::size_t digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++digits;
  }
  // "5." and ".5" both pass here; a lone "." has no digit on either side and fails.
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// The decimal order of magnitude of a checked decimal number with a non-zero digit: positive
// for values of at least 1, so that an out-of-range value is known to be huge or tiny.
int64_t decimal_magnitude(std::string_view text) {
  std::size_t i = 0, n = text.size();
  int64_t integer_digits = 0, leading_fraction_zeros = 0;
  bool seen_nonzero = false;
  while (i < n && is_digit(text[i])) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++integer_digits;
    ++i;
  }
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) {
      if (text[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++leading_fraction_zeros;
      ++i;
    }
  }
  int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < n && text[i] == '-';
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    // The cap keeps the exponent from overflowing however many digits the text has.
    for (; i < n; ++i) exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1000000000);
    if (negative) exponent = -exponent;
  }
  if (!seen_nonzero) return -1;  // zero, whatever the exponent
  // "1e400" gives 1 + 400 = 401, and "0.001e-400" gives -2 - 400 = -402. The caller uses only the
  // sign.
  return (integer_digits > 0 ? integer_digits : -leading_fraction_zeros) + exponent;
}

}  // namespace

std::optional<double> parse_env_f64(std::string_view text) {
  bool negative = false;
  // The sign comes off first because from_chars accepts no "+" and the checks below expect none. A
  // second sign, as in "+-1", is therefore refused.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0.0;
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_ascii_case(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_number(text)) {
    const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone out of range: an overflow reads as infinity, an
      // underflow as zero.
      value = decimal_magnitude(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Negating last also covers the special cases: "-1e400" becomes minus infinity and "-0" a
  // negative zero.
  return negative ? -value : value;
}

bool init_sparse_blocks_flag() {
  // A function-local static is initialised exactly once, even when threads race to it.
  static const bool flag = sparse_blocks_flag_from_text(std::getenv("ORVANE_SPARSE_BLOCKS"));
  return flag;
}

}  // namespace orvane
