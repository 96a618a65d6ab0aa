#include "persist/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "persist/json_writer.h"

namespace orvane {
namespace {

bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string describe_number(const JsonNumber& n) {
  std::string out;
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      out = "integer `" + std::to_string(n.magnitude) + "`";
      break;
    case JsonNumber::Kind::kNegative:
      // "-0" is the integer zero.
      out = "integer `" + std::string(n.magnitude == 0 ? "" : "-") + std::to_string(n.magnitude) +
            "`";
      break;
    case JsonNumber::Kind::kFloat:
      out = "floating point `";
      append_f64_text(out, n.value);
      out += '`';
      break;
  }
  return out;
}

}  // namespace

bool fail_at(JsonCursor& r, const char* at, std::string_view text) {
  if (r.failed) return false;
  r.failed = true;
  std::size_t line = 1;
  std::size_t column = 0;
  if (at != nullptr && at >= r.begin && at < r.end) {
    const char* line_start = r.begin;
    for (const char* p = r.begin; p < at; ++p) {
      if (*p == '\n') {
        ++line;
        line_start = p + 1;
      }
    }
    column = static_cast<std::size_t>(at - line_start) + 1;
  }
  r.error.reserve(text.size() + 40);
  r.error.assign(text);
  r.error += " at line ";
  r.error += std::to_string(line);
  r.error += " column ";
  r.error += std::to_string(column);
  return false;
}

bool fail_invalid_type(JsonCursor& r, std::string_view expected) {
  skip_ws(r);
  if (r.cur == r.end) return fail_eof(r, "EOF while parsing a value");
  std::string found;
  switch (*r.cur) {
    case 'n':
      if (!scan_literal(r, "null")) return false;
      found = "null";
      break;
    case 't':
      if (!scan_literal(r, "true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!scan_literal(r, "false")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view text;
      if (!scan_string(r, text)) return false;
      // Shown as the file would hold it, so the message stays on one line and unambiguous.
      found = "string ";
      append_json_string(found, text);
      break;
    }
    case '[':
      return fail_at(r, r.cur, "invalid type: sequence, expected " + std::string(expected));
    case '{':
      return fail_at(r, r.cur, "invalid type: map, expected " + std::string(expected));
    default: {
      if (*r.cur != '-' && !is_digit(*r.cur)) return fail_at(r, r.cur, "expected value");
      JsonNumber n;
      if (!scan_number(r, n)) return false;
      found = describe_number(n);
      break;
    }
  }
  return fail_at(r, r.cur - 1, "invalid type: " + found + ", expected " + std::string(expected));
}

bool fail_integer_out_of_range(JsonCursor& r, const JsonNumber& n, std::string_view expected) {
  return fail_at(r, n.last,
                 "invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

// ---- Numbers ----

bool scan_number(JsonCursor& r, JsonNumber& n, bool convert) {
  const char* const start = r.cur;
  const char* p = r.cur;
  const bool negative = *p == '-';
  if (negative) {
    ++p;
    if (p == r.end) return fail_at(r, p - 1, "invalid number");
  }
  // Integer part: "0" alone, or a digit 1-9 and more digits.
  uint64_t magnitude = 0;
  bool overflow = false;
  long long int_digits = 0;  // significant integer digits (0 for "0")
  if (*p == '0') {
    ++p;
    if (p < r.end && is_digit(*p)) return fail_at(r, p, "invalid number");
  } else if (is_digit(*p)) {
    for (; p < r.end && is_digit(*p); ++p) {
      const uint64_t d = static_cast<uint64_t>(*p - '0');
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++int_digits;
    }
  } else {
    return fail_at(r, p, "invalid number");
  }
  bool is_float = false;
  // Fraction. first_nonzero counts the fraction digits up to and including the first non-zero
  // one (0 when there is none); it places a tiny value's leading digit.
  long long first_nonzero = 0;
  if (p < r.end && *p == '.') {
    is_float = true;
    ++p;
    if (p == r.end) return fail_at(r, p - 1, "invalid number");
    if (!is_digit(*p)) return fail_at(r, p, "invalid number");
    long long index = 0;
    for (; p < r.end && is_digit(*p); ++p) {
      ++index;
      if (first_nonzero == 0 && *p != '0') first_nonzero = index;
    }
  }
  // Exponent, saturated far beyond any double's range and any token's length (so the sums
  // below neither overflow nor lose the sign of the leading digit's exponent).
  long long exponent = 0;
  if (p < r.end && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    bool negative_exponent = false;
    if (p < r.end && (*p == '+' || *p == '-')) {
      negative_exponent = *p == '-';
      ++p;
    }
    if (p == r.end) return fail_at(r, p - 1, "invalid number");
    if (!is_digit(*p)) return fail_at(r, p, "invalid number");
    for (; p < r.end && is_digit(*p); ++p) {
      if (exponent < 100000000000000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  r.cur = p;
  n.first = start;
  n.last = p - 1;
  if (!is_float && !overflow && (!negative || magnitude <= (uint64_t{1} << 63))) {
    n.kind = negative ? JsonNumber::Kind::kNegative : JsonNumber::Kind::kUnsigned;
    n.magnitude = magnitude;
    return true;
  }
  n.kind = JsonNumber::Kind::kFloat;
  n.magnitude = 0;
  if (!convert) return true;
  double value = 0.0;
  const auto parsed = std::from_chars(start, p, value);
  if (parsed.ec == std::errc::result_out_of_range ||
      (parsed.ec == std::errc() && std::isinf(value))) {
    // Out of range one way or the other: the decimal exponent of the leading significant digit
    // tells which. All-zero digits never get here (they convert to zero exactly).
    const long long lead = int_digits > 0 ? int_digits - 1 + exponent : exponent - first_nonzero;
    if (lead > 0) return fail_at(r, n.last, "number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (parsed.ec != std::errc() || parsed.ptr != p) {
    // The token's form was checked above; the conversion cannot disagree with it.
    return fail_at(r, n.last, "invalid number");
  }
  n.value = value;
  return true;
}

bool read_unsigned_slow(JsonCursor& r, uint64_t max, std::string_view kind, uint64_t& out) {
  skip_ws(r);
  if (r.cur == r.end || (*r.cur != '-' && !is_digit(*r.cur))) return fail_invalid_type(r, kind);
  JsonNumber n;
  if (!scan_number(r, n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      if (n.magnitude > max) return fail_integer_out_of_range(r, n, kind);
      out = n.magnitude;
      return true;
    case JsonNumber::Kind::kNegative:
      if (n.magnitude != 0) return fail_integer_out_of_range(r, n, kind);
      out = 0;  // "-0" is the integer zero
      return true;
    case JsonNumber::Kind::kFloat:
      break;
  }
  return fail_at(r, n.last,
                 "invalid type: " + describe_number(n) + ", expected " + std::string(kind));
}

bool read_signed(JsonCursor& r, int64_t min, int64_t max, std::string_view kind, int64_t& out) {
  skip_ws(r);
  if (r.cur == r.end || (*r.cur != '-' && !is_digit(*r.cur))) return fail_invalid_type(r, kind);
  JsonNumber n;
  if (!scan_number(r, n)) return false;
  int64_t value = 0;
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      if (n.magnitude > static_cast<uint64_t>(max)) return fail_integer_out_of_range(r, n, kind);
      value = static_cast<int64_t>(n.magnitude);
      break;
    case JsonNumber::Kind::kNegative:
      // -2^63 has no positive counterpart: negate in unsigned arithmetic.
      if (n.magnitude > 0 - static_cast<uint64_t>(min))
        return fail_integer_out_of_range(r, n, kind);
      value = static_cast<int64_t>(0 - n.magnitude);
      break;
    case JsonNumber::Kind::kFloat:
      return fail_at(r, n.last,
                     "invalid type: " + describe_number(n) + ", expected " + std::string(kind));
  }
  out = value;
  return true;
}

bool read_non_finite(JsonCursor& r, std::string_view kind, double& out) {
  // Only the three texts the writer gives; any other string is a value of the wrong kind.
  const char* start = r.cur;
  std::string_view text;
  if (!scan_string(r, text)) return false;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (text == "inf" || text == "-inf") {
    out = text.size() == 4 ? -kInf : kInf;
    return true;
  }
  if (text == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  r.cur = start;
  return fail_invalid_type(r, kind);
}

bool read_f64(JsonCursor& r, double& out) {
  skip_ws(r);
  if (r.cur < r.end && *r.cur == '"') {
    return read_non_finite(r, "f64", out);
  }
  if (r.cur == r.end || (*r.cur != '-' && !is_digit(*r.cur))) return fail_invalid_type(r, "f64");
  JsonNumber n;
  if (!scan_number(r, n)) return false;
  out = n.to_double();
  return true;
}

bool read_f32(JsonCursor& r, float& out) {
  skip_ws(r);
  if (r.cur < r.end && *r.cur == '"') {
    double value = 0.0;
    if (!read_non_finite(r, "f32", value)) return false;
    out = static_cast<float>(value);
    return true;
  }
  if (r.cur == r.end || (*r.cur != '-' && !is_digit(*r.cur))) return fail_invalid_type(r, "f32");
  JsonNumber n;
  if (!scan_number(r, n)) return false;
  float value = 0.0f;
  if (n.kind == JsonNumber::Kind::kFloat) {
    const auto parsed = std::from_chars(n.first, n.last + 1, value);
    if (parsed.ec == std::errc::result_out_of_range) {
      // The double conversion already succeeded, so its magnitude tells which way.
      if (std::fabs(n.value) > std::numeric_limits<float>::max()) {
        return fail_at(r, n.last, "number out of range");
      }
      value = std::signbit(n.value) ? -0.0f : 0.0f;
    } else if (parsed.ec != std::errc() || parsed.ptr != n.last + 1) {
      return fail_at(r, n.last, "invalid number");
    }
  } else {
    // Straight from the integer: one rounding.
    value = static_cast<float>(n.magnitude);
    if (n.kind == JsonNumber::Kind::kNegative) value = -value;
  }
  if (std::isinf(value)) return fail_at(r, n.last, "number out of range");
  out = value;
  return true;
}

bool read_bool(JsonCursor& r, bool& out) {
  skip_ws(r);
  if (r.cur < r.end && *r.cur == 't') {
    if (!scan_literal(r, "true")) return false;
    out = true;
    return true;
  }
  if (r.cur < r.end && *r.cur == 'f') {
    if (!scan_literal(r, "false")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type(r, "a boolean");
}

bool read_string_view(JsonCursor& r, std::string_view& out) {
  skip_ws(r);
  if (r.cur < r.end && *r.cur == '"') return scan_string(r, out);
  return fail_invalid_type(r, "a string");
}

bool read_string(JsonCursor& r, std::string& out) {
  std::string_view text;
  if (!read_string_view(r, text)) return false;
  out.assign(text);
  return true;
}

bool read_null_if_present(JsonCursor& r, bool& is_null) {
  skip_ws(r);
  is_null = false;
  if (r.cur < r.end && *r.cur == 'n') {
    if (!scan_literal(r, "null")) return false;
    is_null = true;
  }
  return true;
}

bool scan_literal(JsonCursor& r, std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (r.cur + i >= r.end) return fail_eof(r, "EOF while parsing a value");
    if (r.cur[i] != word[i]) return fail_at(r, r.cur + i, "expected ident");
  }
  r.cur += word.size();
  return true;
}

// ---- Strings ----

namespace {

// Length of the valid UTF-8 sequence starting with lead byte p[0] >= 0x80, or 0 with *bad
// set to the first byte that breaks it (which may be `end` when the input stops inside it).
std::size_t utf8_sequence(const char* p, const char* end, const char** bad) {
  const unsigned char c = static_cast<unsigned char>(p[0]);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = p;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (p + i >= end) {
      *bad = end;
      return 0;
    }
    const unsigned char b = static_cast<unsigned char>(p[i]);
    if (b < lo || b > hi) {
      *bad = p + i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

// Steps p over one character of a string that stands for itself (neither a quote nor an
// escape): a byte from 0x20 to 0x7F or a whole UTF-8 sequence. A control character or bytes
// that are not UTF-8 are reported and give false.
bool step_plain_char(JsonCursor& r, const char*& p) {
  const unsigned char c = static_cast<unsigned char>(*p);
  if (c < 0x20) {
    return fail_at(r, p, "control character (\\u0000-\\u001F) found while parsing a string");
  }
  if (c < 0x80) {
    ++p;
    return true;
  }
  const char* bad = nullptr;
  const std::size_t len = utf8_sequence(p, r.end, &bad);
  if (len == 0) {
    if (bad == r.end) return fail_eof(r, "EOF while parsing a string");
    return fail_at(r, bad, "invalid unicode code point");
  }
  p += len;
  return true;
}

// The string from text_begin holds an escape at p: decode it into scratch from there on.
bool scan_escaped_string(JsonCursor& r, const char* text_begin, const char* p,
                         std::string_view& out) {
  r.scratch.assign(text_begin, p);
  // Reads the four hex digits after "\u" at q; q is left after them.
  auto read_hex4 = [&](const char*& q, uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i, ++q) {
      if (q >= r.end) return fail_eof(r, "EOF while parsing a string");
      const int h = hex_value(*q);
      if (h < 0) return fail_at(r, q, "invalid escape");
      unit = unit * 16 + static_cast<uint32_t>(h);
    }
    return true;
  };
  while (true) {
    if (p >= r.end) return fail_eof(r, "EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = r.scratch;
      r.cur = p + 1;
      return true;
    }
    if (c == '\\') {
      ++p;
      if (p >= r.end) return fail_eof(r, "EOF while parsing a string");
      switch (*p) {
        case '"':
          r.scratch += '"';
          break;
        case '\\':
          r.scratch += '\\';
          break;
        case '/':
          r.scratch += '/';
          break;
        case 'b':
          r.scratch += '\b';
          break;
        case 'f':
          r.scratch += '\f';
          break;
        case 'n':
          r.scratch += '\n';
          break;
        case 'r':
          r.scratch += '\r';
          break;
        case 't':
          r.scratch += '\t';
          break;
        case 'u': {
          ++p;
          uint32_t unit = 0;
          if (!read_hex4(p, unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A trailing surrogate with no leading one before it encodes nothing.
            return fail_at(r, p - 1, "invalid unicode code point");
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (p >= r.end) return fail_eof(r, "EOF while parsing a string");
            if (*p != '\\') return fail_at(r, p, "unexpected end of hex escape");
            ++p;
            if (p >= r.end) return fail_eof(r, "EOF while parsing a string");
            if (*p != 'u') return fail_at(r, p, "unexpected end of hex escape");
            ++p;
            uint32_t low = 0;
            if (!read_hex4(p, low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return fail_at(r, p - 1, "lone leading surrogate in hex escape");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(r.scratch, unit);
          continue;  // p already stands after the escape
        }
        default:
          return fail_at(r, p, "invalid escape");
      }
      ++p;
      continue;
    }
    const char* const from = p;
    if (!step_plain_char(r, p)) return false;
    r.scratch.append(from, static_cast<std::size_t>(p - from));
  }
}

}  // namespace

bool scan_string(JsonCursor& r, std::string_view& out) {
  const char* const text_begin = r.cur + 1;
  const char* p = text_begin;
  while (true) {
    if (p >= r.end) return fail_eof(r, "EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = std::string_view(text_begin, static_cast<std::size_t>(p - text_begin));
      r.cur = p + 1;
      return true;
    }
    if (c == '\\') return scan_escaped_string(r, text_begin, p, out);
    if (!step_plain_char(r, p)) return false;
  }
}

// ---- Arrays and objects ----

namespace {

bool begin_container(JsonCursor& r, char open, std::string_view expected) {
  skip_ws(r);
  if (r.cur < r.end && *r.cur == open) {
    if (!enter_json_level(r, r.cur)) return false;
    ++r.cur;
    return true;
  }
  return fail_invalid_type(r, expected);
}

// Arrays and objects step alike: the closing bracket ends them, and before every entry but the
// first comes a comma that must not be trailing.
JsonStep next_in_container(JsonCursor& r, bool first, char close, const char* eof_message,
                           const char* separator_message) {
  skip_ws(r);
  if (r.cur == r.end) {
    fail_eof(r, eof_message);
    return JsonStep::kError;
  }
  if (*r.cur == close) {
    ++r.cur;
    --r.depth;
    return JsonStep::kEnd;
  }
  if (first) return JsonStep::kItem;
  if (*r.cur != ',') {
    fail_at(r, r.cur, separator_message);
    return JsonStep::kError;
  }
  ++r.cur;
  skip_ws(r);
  if (r.cur == r.end) {
    fail_eof(r, "EOF while parsing a value");
    return JsonStep::kError;
  }
  if (*r.cur == close) {
    fail_at(r, r.cur, "trailing comma");
    return JsonStep::kError;
  }
  return JsonStep::kItem;
}

}  // namespace

bool begin_array(JsonCursor& r, std::string_view expected) {
  return begin_container(r, '[', expected);
}

JsonStep next_in_array_slow(JsonCursor& r, bool first) {
  return next_in_container(r, first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

bool begin_object(JsonCursor& r, std::string_view expected) {
  return begin_container(r, '{', expected);
}

JsonStep next_in_object(JsonCursor& r, bool first) {
  const JsonStep step =
      next_in_container(r, first, '}', "EOF while parsing an object", "expected `,` or `}`");
  if (step != JsonStep::kItem) return step;
  if (*r.cur != '"') {
    fail_at(r, r.cur, "key must be a string");
    return JsonStep::kError;
  }
  return JsonStep::kItem;
}

bool read_colon(JsonCursor& r) {
  skip_ws(r);
  if (r.cur == r.end) return fail_eof(r, "EOF while parsing an object");
  if (*r.cur != ':') return fail_at(r, r.cur, "expected `:`");
  ++r.cur;
  return true;
}

bool read_i64_key(JsonCursor& r, int64_t& key) {
  const char* p = r.cur + 1;
  if (p >= r.end) return fail_eof(r, "EOF while parsing a string");
  if (*p != '-' && !is_digit(*p)) {
    return fail_at(r, p, "invalid value: expected key to be a number in quotes");
  }
  r.cur = p;
  JsonNumber n;
  if (!scan_number(r, n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      if (n.magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail_integer_out_of_range(r, n, "i64");
      }
      key = static_cast<int64_t>(n.magnitude);
      break;
    case JsonNumber::Kind::kNegative:
      key = static_cast<int64_t>(0 - n.magnitude);
      break;
    case JsonNumber::Kind::kFloat:
      return fail_at(r, n.last, "invalid type: " + describe_number(n) + ", expected i64");
  }
  if (r.cur >= r.end) return fail_eof(r, "EOF while parsing a string");
  if (*r.cur != '"') return fail_at(r, r.cur, "expected `\"`");
  ++r.cur;
  return true;
}

bool skip_value(JsonCursor& r) {
  // A skipped value does not count toward the depth limit, so it may nest as deep as its text
  // allows: one flag per level opened here (true for an object), kept on the heap. The shared
  // step that closes a level lowers `depth`; every close here gives that back.
  std::vector<bool> is_object;
  std::string_view text;
  while (true) {
    // A value starts here.
    skip_ws(r);
    if (r.cur == r.end) return fail_eof(r, "EOF while parsing a value");
    bool value_done = true;
    switch (*r.cur) {
      case '[':
      case '{': {
        const bool object = *r.cur == '{';
        ++r.cur;
        is_object.push_back(object);
        const JsonStep step = object ? next_in_object(r, true) : next_in_array_slow(r, true);
        if (step == JsonStep::kError) return false;
        if (step == JsonStep::kEnd) {
          ++r.depth;
          is_object.pop_back();
        } else {
          value_done = false;
          if (object && (!scan_string(r, text) || !read_colon(r))) return false;
        }
        break;
      }
      case '"':
        if (!scan_string(r, text)) return false;
        break;
      case 'n':
        if (!scan_literal(r, "null")) return false;
        break;
      case 't':
        if (!scan_literal(r, "true")) return false;
        break;
      case 'f':
        if (!scan_literal(r, "false")) return false;
        break;
      default: {
        if (*r.cur != '-' && !is_digit(*r.cur)) return fail_at(r, r.cur, "expected value");
        JsonNumber n;
        if (!scan_number(r, n, /*convert=*/false)) return false;
      }
    }
    if (!value_done) continue;
    // A value ended: close every level it ends, then go on with the next element or entry.
    while (true) {
      if (is_object.empty()) return true;
      const bool object = is_object.back();
      const JsonStep step = object ? next_in_object(r, false) : next_in_array(r, false);
      if (step == JsonStep::kError) return false;
      if (step == JsonStep::kEnd) {
        ++r.depth;
        is_object.pop_back();
        continue;
      }
      if (object && (!scan_string(r, text) || !read_colon(r))) return false;
      break;
    }
  }
}

bool finish_json(JsonCursor& r) {
  skip_ws(r);
  if (r.cur != r.end) return fail_at(r, r.cur, "trailing characters");
  return true;
}

}  // namespace orvane
