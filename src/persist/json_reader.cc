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

bool JsonReader::fail_at(const char* at, std::string_view text) {
  if (failed) return false;
  failed = true;
  std::size_t line = 1;
  std::size_t column = 0;
  if (at != nullptr && at >= begin && at < end) {
    const char* line_start = begin;
    for (const char* p = begin; p < at; ++p) {
      if (*p == '\n') {
        ++line;
        line_start = p + 1;
      }
    }
    column = static_cast<std::size_t>(at - line_start) + 1;
  }
  error.reserve(text.size() + 40);
  error.assign(text);
  error += " at line ";
  error += std::to_string(line);
  error += " column ";
  error += std::to_string(column);
  return false;
}

bool JsonReader::fail_invalid_type(std::string_view expected) {
  skip_ws();
  if (cur == end) return fail_eof("EOF while parsing a value");
  std::string found;
  switch (*cur) {
    case 'n':
      if (!scan_literal("null")) return false;
      found = "null";
      break;
    case 't':
      if (!scan_literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!scan_literal("false")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view text;
      if (!scan_string(text)) return false;
      // Shown as the file would hold it, so the message stays on one line and unambiguous.
      found = "string ";
      append_json_string(found, text);
      break;
    }
    case '[':
      return fail_at(cur, "invalid type: sequence, expected " + std::string(expected));
    case '{':
      return fail_at(cur, "invalid type: map, expected " + std::string(expected));
    default: {
      if (*cur != '-' && !is_digit(*cur)) return fail_at(cur, "expected value");
      JsonNumber n;
      if (!scan_number(n)) return false;
      found = describe_number(n);
      break;
    }
  }
  return fail_at(cur - 1, "invalid type: " + found + ", expected " + std::string(expected));
}

bool JsonReader::fail_integer_out_of_range(const JsonNumber& n, std::string_view expected) {
  return fail_at(n.last,
                 "invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

// ---- Numbers ----

bool JsonReader::scan_number(JsonNumber& n, bool convert) {
  const char* const start = cur;
  const char* p = cur;
  const bool negative = *p == '-';
  if (negative) {
    ++p;
    if (p == end) return fail_at(p - 1, "invalid number");
  }
  // Integer part: "0" alone, or a digit 1-9 and more digits.
  uint64_t magnitude = 0;
  bool overflow = false;
  long long int_digits = 0;  // significant integer digits (0 for "0")
  if (*p == '0') {
    ++p;
    if (p < end && is_digit(*p)) return fail_at(p, "invalid number");
  } else if (is_digit(*p)) {
    for (; p < end && is_digit(*p); ++p) {
      const uint64_t d = static_cast<uint64_t>(*p - '0');
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++int_digits;
    }
  } else {
    return fail_at(p, "invalid number");
  }
  bool is_float = false;
  // Fraction. first_nonzero counts the fraction digits up to and including the first non-zero
  // one (0 when there is none); it places a tiny value's leading digit.
  long long first_nonzero = 0;
  if (p < end && *p == '.') {
    is_float = true;
    ++p;
    if (p == end) return fail_at(p - 1, "invalid number");
    if (!is_digit(*p)) return fail_at(p, "invalid number");
    long long index = 0;
    for (; p < end && is_digit(*p); ++p) {
      ++index;
      if (first_nonzero == 0 && *p != '0') first_nonzero = index;
    }
  }
  // Exponent, saturated far beyond any double's range and any token's length (so the sums
  // below neither overflow nor lose the sign of the leading digit's exponent).
  long long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    bool negative_exponent = false;
    if (p < end && (*p == '+' || *p == '-')) {
      negative_exponent = *p == '-';
      ++p;
    }
    if (p == end) return fail_at(p - 1, "invalid number");
    if (!is_digit(*p)) return fail_at(p, "invalid number");
    for (; p < end && is_digit(*p); ++p) {
      if (exponent < 100000000000000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  cur = p;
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
  const auto r = std::from_chars(start, p, value);
  if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && std::isinf(value))) {
    // Out of range one way or the other: the decimal exponent of the leading significant digit
    // tells which. All-zero digits never get here (they convert to zero exactly).
    const long long lead = int_digits > 0 ? int_digits - 1 + exponent : exponent - first_nonzero;
    if (lead > 0) return fail_at(n.last, "number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != p) {
    // The token's form was checked above; the conversion cannot disagree with it.
    return fail_at(n.last, "invalid number");
  }
  n.value = value;
  return true;
}

bool JsonReader::read_unsigned_slow(uint64_t max, std::string_view kind, uint64_t& out) {
  skip_ws();
  if (cur == end || (*cur != '-' && !is_digit(*cur))) return fail_invalid_type(kind);
  JsonNumber n;
  if (!scan_number(n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      if (n.magnitude > max) return fail_integer_out_of_range(n, kind);
      out = n.magnitude;
      return true;
    case JsonNumber::Kind::kNegative:
      if (n.magnitude != 0) return fail_integer_out_of_range(n, kind);
      out = 0;  // "-0" is the integer zero
      return true;
    case JsonNumber::Kind::kFloat:
      break;
  }
  return fail_at(n.last, "invalid type: " + describe_number(n) + ", expected " + std::string(kind));
}

bool JsonReader::read_signed(int64_t min, int64_t max, std::string_view kind, int64_t& out) {
  skip_ws();
  if (cur == end || (*cur != '-' && !is_digit(*cur))) return fail_invalid_type(kind);
  JsonNumber n;
  if (!scan_number(n)) return false;
  int64_t value = 0;
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      if (n.magnitude > static_cast<uint64_t>(max)) return fail_integer_out_of_range(n, kind);
      value = static_cast<int64_t>(n.magnitude);
      break;
    case JsonNumber::Kind::kNegative:
      // -2^63 has no positive counterpart: negate in unsigned arithmetic.
      if (n.magnitude > 0 - static_cast<uint64_t>(min)) return fail_integer_out_of_range(n, kind);
      value = static_cast<int64_t>(0 - n.magnitude);
      break;
    case JsonNumber::Kind::kFloat:
      return fail_at(n.last,
                     "invalid type: " + describe_number(n) + ", expected " + std::string(kind));
  }
  out = value;
  return true;
}

bool JsonReader::read_non_finite(std::string_view kind, double& out) {
  // Only the three texts the writer gives; any other string is a value of the wrong kind.
  const char* start = cur;
  std::string_view text;
  if (!scan_string(text)) return false;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (text == "inf" || text == "-inf") {
    out = text.size() == 4 ? -kInf : kInf;
    return true;
  }
  if (text == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  cur = start;
  return fail_invalid_type(kind);
}

bool JsonReader::read_f64(double& out) {
  skip_ws();
  if (cur < end && *cur == '"') {
    return read_non_finite("f64", out);
  }
  if (cur == end || (*cur != '-' && !is_digit(*cur))) return fail_invalid_type("f64");
  JsonNumber n;
  if (!scan_number(n)) return false;
  out = n.to_double();
  return true;
}

bool JsonReader::read_f32(float& out) {
  skip_ws();
  if (cur < end && *cur == '"') {
    double value = 0.0;
    if (!read_non_finite("f32", value)) return false;
    out = static_cast<float>(value);
    return true;
  }
  if (cur == end || (*cur != '-' && !is_digit(*cur))) return fail_invalid_type("f32");
  JsonNumber n;
  if (!scan_number(n)) return false;
  float value = 0.0f;
  if (n.kind == JsonNumber::Kind::kFloat) {
    const auto r = std::from_chars(n.first, n.last + 1, value);
    if (r.ec == std::errc::result_out_of_range) {
      // The double conversion already succeeded, so its magnitude tells which way.
      if (std::fabs(n.value) > std::numeric_limits<float>::max()) {
        return fail_at(n.last, "number out of range");
      }
      value = std::signbit(n.value) ? -0.0f : 0.0f;
    } else if (r.ec != std::errc() || r.ptr != n.last + 1) {
      return fail_at(n.last, "invalid number");
    }
  } else {
    // Straight from the integer: one rounding.
    value = static_cast<float>(n.magnitude);
    if (n.kind == JsonNumber::Kind::kNegative) value = -value;
  }
  if (std::isinf(value)) return fail_at(n.last, "number out of range");
  out = value;
  return true;
}

bool JsonReader::read_bool(bool& out) {
  skip_ws();
  if (cur < end && *cur == 't') {
    if (!scan_literal("true")) return false;
    out = true;
    return true;
  }
  if (cur < end && *cur == 'f') {
    if (!scan_literal("false")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type("a boolean");
}

bool JsonReader::read_string_view(std::string_view& out) {
  skip_ws();
  if (cur < end && *cur == '"') return scan_string(out);
  return fail_invalid_type("a string");
}

bool JsonReader::read_string(std::string& out) {
  std::string_view text;
  if (!read_string_view(text)) return false;
  out.assign(text);
  return true;
}

bool JsonReader::read_null_if_present(bool& is_null) {
  skip_ws();
  is_null = false;
  if (cur < end && *cur == 'n') {
    if (!scan_literal("null")) return false;
    is_null = true;
  }
  return true;
}

bool JsonReader::scan_literal(std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (cur + i >= end) return fail_eof("EOF while parsing a value");
    if (cur[i] != word[i]) return fail_at(cur + i, "expected ident");
  }
  cur += word.size();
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

}  // namespace

bool JsonReader::scan_string(std::string_view& out) {
  const char* const text_begin = cur + 1;
  const char* p = text_begin;
  while (true) {
    if (p >= end) return fail_eof("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = std::string_view(text_begin, static_cast<std::size_t>(p - text_begin));
      cur = p + 1;
      return true;
    }
    if (c == '\\') return scan_escaped_string(text_begin, p, out);
    if (!step_plain_char(p)) return false;
  }
}

bool JsonReader::step_plain_char(const char*& p) {
  const unsigned char c = static_cast<unsigned char>(*p);
  if (c < 0x20) {
    return fail_at(p, "control character (\\u0000-\\u001F) found while parsing a string");
  }
  if (c < 0x80) {
    ++p;
    return true;
  }
  const char* bad = nullptr;
  const std::size_t len = utf8_sequence(p, end, &bad);
  if (len == 0) {
    if (bad == end) return fail_eof("EOF while parsing a string");
    return fail_at(bad, "invalid unicode code point");
  }
  p += len;
  return true;
}

// The string from text_begin holds an escape at p: decode it into scratch from there on.
bool JsonReader::scan_escaped_string(const char* text_begin, const char* p, std::string_view& out) {
  scratch.assign(text_begin, p);
  // Reads the four hex digits after "\u" at q; q is left after them.
  auto read_hex4 = [&](const char*& q, uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i, ++q) {
      if (q >= end) return fail_eof("EOF while parsing a string");
      const int h = hex_value(*q);
      if (h < 0) return fail_at(q, "invalid escape");
      unit = unit * 16 + static_cast<uint32_t>(h);
    }
    return true;
  };
  while (true) {
    if (p >= end) return fail_eof("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = scratch;
      cur = p + 1;
      return true;
    }
    if (c == '\\') {
      ++p;
      if (p >= end) return fail_eof("EOF while parsing a string");
      switch (*p) {
        case '"':
          scratch += '"';
          break;
        case '\\':
          scratch += '\\';
          break;
        case '/':
          scratch += '/';
          break;
        case 'b':
          scratch += '\b';
          break;
        case 'f':
          scratch += '\f';
          break;
        case 'n':
          scratch += '\n';
          break;
        case 'r':
          scratch += '\r';
          break;
        case 't':
          scratch += '\t';
          break;
        case 'u': {
          ++p;
          uint32_t unit = 0;
          if (!read_hex4(p, unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A trailing surrogate with no leading one before it encodes nothing.
            return fail_at(p - 1, "invalid unicode code point");
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (p >= end) return fail_eof("EOF while parsing a string");
            if (*p != '\\') return fail_at(p, "unexpected end of hex escape");
            ++p;
            if (p >= end) return fail_eof("EOF while parsing a string");
            if (*p != 'u') return fail_at(p, "unexpected end of hex escape");
            ++p;
            uint32_t low = 0;
            if (!read_hex4(p, low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return fail_at(p - 1, "lone leading surrogate in hex escape");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch, unit);
          continue;  // p already stands after the escape
        }
        default:
          return fail_at(p, "invalid escape");
      }
      ++p;
      continue;
    }
    const char* const from = p;
    if (!step_plain_char(p)) return false;
    scratch.append(from, static_cast<std::size_t>(p - from));
  }
}

// ---- Arrays and objects ----

bool JsonReader::begin_container(char open, std::string_view expected) {
  skip_ws();
  if (cur < end && *cur == open) {
    if (!enter(cur)) return false;
    ++cur;
    return true;
  }
  return fail_invalid_type(expected);
}

// Arrays and objects step alike: the closing bracket ends them, and before every entry but the
// first comes a comma that must not be trailing.
JsonStep JsonReader::next_in_container(bool first, char close, const char* eof_message,
                                       const char* separator_message) {
  skip_ws();
  if (cur == end) {
    fail_eof(eof_message);
    return JsonStep::kError;
  }
  if (*cur == close) {
    ++cur;
    --depth;
    return JsonStep::kEnd;
  }
  if (first) return JsonStep::kItem;
  if (*cur != ',') {
    fail_at(cur, separator_message);
    return JsonStep::kError;
  }
  ++cur;
  skip_ws();
  if (cur == end) {
    fail_eof("EOF while parsing a value");
    return JsonStep::kError;
  }
  if (*cur == close) {
    fail_at(cur, "trailing comma");
    return JsonStep::kError;
  }
  return JsonStep::kItem;
}

bool JsonReader::begin_array(std::string_view expected) { return begin_container('[', expected); }

JsonStep JsonReader::next_in_array_slow(bool first) {
  return next_in_container(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

bool JsonReader::begin_object(std::string_view expected) { return begin_container('{', expected); }

JsonStep JsonReader::next_in_object(bool first) {
  const JsonStep step =
      next_in_container(first, '}', "EOF while parsing an object", "expected `,` or `}`");
  if (step != JsonStep::kItem) return step;
  if (*cur != '"') {
    fail_at(cur, "key must be a string");
    return JsonStep::kError;
  }
  return JsonStep::kItem;
}

bool JsonReader::read_colon() {
  skip_ws();
  if (cur == end) return fail_eof("EOF while parsing an object");
  if (*cur != ':') return fail_at(cur, "expected `:`");
  ++cur;
  return true;
}

bool JsonReader::read_i64_key(int64_t& key) {
  const char* p = cur + 1;
  if (p >= end) return fail_eof("EOF while parsing a string");
  if (*p != '-' && !is_digit(*p)) {
    return fail_at(p, "invalid value: expected key to be a number in quotes");
  }
  cur = p;
  JsonNumber n;
  if (!scan_number(n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      if (n.magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail_integer_out_of_range(n, "i64");
      }
      key = static_cast<int64_t>(n.magnitude);
      break;
    case JsonNumber::Kind::kNegative:
      key = static_cast<int64_t>(0 - n.magnitude);
      break;
    case JsonNumber::Kind::kFloat:
      return fail_at(n.last, "invalid type: " + describe_number(n) + ", expected i64");
  }
  if (cur >= end) return fail_eof("EOF while parsing a string");
  if (*cur != '"') return fail_at(cur, "expected `\"`");
  ++cur;
  return true;
}

bool JsonReader::skip_value() {
  // A skipped value does not count toward the depth limit, so it may nest as deep as its text
  // allows: one flag per level opened here (true for an object), kept on the heap. The shared
  // step that closes a level lowers `depth`; every close here gives that back.
  std::vector<bool> is_object;
  std::string_view text;
  while (true) {
    // A value starts here.
    skip_ws();
    if (cur == end) return fail_eof("EOF while parsing a value");
    bool value_done = true;
    switch (*cur) {
      case '[':
      case '{': {
        const bool object = *cur == '{';
        ++cur;
        is_object.push_back(object);
        const JsonStep step = object ? next_in_object(true) : next_in_array_slow(true);
        if (step == JsonStep::kError) return false;
        if (step == JsonStep::kEnd) {
          ++depth;
          is_object.pop_back();
        } else {
          value_done = false;
          if (object && (!scan_string(text) || !read_colon())) return false;
        }
        break;
      }
      case '"':
        if (!scan_string(text)) return false;
        break;
      case 'n':
        if (!scan_literal("null")) return false;
        break;
      case 't':
        if (!scan_literal("true")) return false;
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        break;
      default: {
        if (*cur != '-' && !is_digit(*cur)) return fail_at(cur, "expected value");
        JsonNumber n;
        if (!scan_number(n, /*convert=*/false)) return false;
      }
    }
    if (!value_done) continue;
    // A value ended: close every level it ends, then go on with the next element or entry.
    while (true) {
      if (is_object.empty()) return true;
      const bool object = is_object.back();
      const JsonStep step = object ? next_in_object(false) : next_in_array(false);
      if (step == JsonStep::kError) return false;
      if (step == JsonStep::kEnd) {
        ++depth;
        is_object.pop_back();
        continue;
      }
      if (object && (!scan_string(text) || !read_colon())) return false;
      break;
    }
  }
}

bool JsonReader::finish() {
  skip_ws();
  if (cur != end) return fail_at(cur, "trailing characters");
  return true;
}

}  // namespace orvane
