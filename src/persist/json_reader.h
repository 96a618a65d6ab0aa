// The model file's JSON reader: a single-pass pull reader over a byte buffer held in memory.
//
// There is no document tree: record readers pull the values they expect straight into their
// fields (see json_codec.h for the declarative layer). Every read checks the buffer's end
// before it looks at a byte, so no input, however malformed or truncated, makes the reader look
// outside [begin, end).
//
// Errors. The first problem ends the read: the reader keeps one message, the problem's text
// followed by " at line L column C", and every read function returns false from then on up to
// the caller. L is one plus the number of line feeds before the position; C counts the bytes
// from the start of that line up to and including the byte at the position. The position is
// the last byte the reader had to look at to know the problem:
// - a malformed token: the offending byte ("01" points at the second digit);
// - a value of the wrong kind or out of range: its last byte (the closing quote of a string,
//   the last digit of a number, the last letter of a literal), or the opening bracket of an
//   array or object;
// - end of input in any form: the input's last byte (column 0 for an empty input);
// - a missing field or a short array: the closing bracket;
// - a duplicate field or an unknown variant: the closing quote of the name;
// - a trailing comma: the bracket after the comma;
// - a surplus array element or text after the top-level value: its first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// Arrays and objects open at the same time; opening one more is "recursion limit exceeded".
// Values skipped under unknown keys do not count: skipping them takes no stack at any depth.
inline constexpr int kJsonMaxDepth = 127;

enum class JsonStep { kItem, kEnd, kError };

// A number token as read.
struct JsonNumber {
  enum class Kind : uint8_t {
    kUnsigned,  // no fraction or exponent, no sign, fits 64 unsigned bits
    kNegative,  // no fraction or exponent, with "-", magnitude at most 2^63 ("-0" included)
    kFloat,     // anything else: fraction, exponent, or an integer too large for the above
  };
  Kind kind = Kind::kUnsigned;
  uint64_t magnitude = 0;       // the integer's absolute value
  double value = 0.0;           // the converted value of a kFloat token
  const char* first = nullptr;  // the token's bytes
  const char* last = nullptr;

  // The nearest double of any token; "-0" and every negative token that underflows give -0.0.
  double to_double() const {
    if (kind == Kind::kFloat) return value;
    const double m = static_cast<double>(magnitude);
    return kind == Kind::kNegative ? -m : m;
  }
};

// Where a read stands in its input, and the first error met. Every read is a free function
// below taking the cursor first.
struct JsonCursor {
  const char* begin;
  const char* cur;
  const char* end;
  int depth = 0;
  bool failed = false;
  // The first error's message with its position; empty while there is none.
  std::string error;
  // Decoded text of the last string that held escapes.
  std::string scratch;

  explicit JsonCursor(std::string_view text)
      : begin(text.data()), cur(text.data()), end(text.data() + text.size()) {}
};

inline void skip_ws(JsonCursor& r) {
  while (r.cur < r.end && (*r.cur == ' ' || *r.cur == '\n' || *r.cur == '\r' || *r.cur == '\t')) {
    ++r.cur;
  }
}

// ---- Errors: each records the message (if none is recorded yet) and returns false. ----

// The problem `text`, found with `at` as the last byte looked at.
bool fail_at(JsonCursor& r, const char* at, std::string_view text);
// The problem `text` at the end of input.
inline bool fail_eof(JsonCursor& r, std::string_view text) {
  return fail_at(r, r.begin == r.end ? nullptr : r.end - 1, text);
}
// "invalid type: <what is at the current position>, expected <expected>". Reads the value
// found to describe it, so a malformed one reports its own problem instead. A found string
// is shown in double quotes with the writer's escapes, so the message stays on one line.
bool fail_invalid_type(JsonCursor& r, std::string_view expected);
// "invalid value: integer `n`, expected <expected>" at the number's last byte.
bool fail_integer_out_of_range(JsonCursor& r, const JsonNumber& n, std::string_view expected);

// ---- Scalars. Each skips whitespace first. ----

// An integer token in [0, max]; `kind` names the kind in messages ("u16", "usize").
inline bool read_unsigned(JsonCursor& r, uint64_t max, std::string_view kind, uint64_t& out);
// An integer token in [min, max].
bool read_signed(JsonCursor& r, int64_t min, int64_t max, std::string_view kind, int64_t& out);
// Any number token: an integer as the nearest double, a fraction or exponent correctly
// rounded; beyond the largest finite double is "number out of range", below the smallest
// subnormal a zero of the token's sign. The strings "inf", "-inf" and "nan", which the writer
// gives for infinities and NaN, read as those; `null` and other strings are refused.
bool read_f64(JsonCursor& r, double& out);
// Any number token as the nearest single, rounded once from the decimal text (by way of the
// double, two roundings would turn a few saved singles into their neighbours). A value that
// rounds to infinity is "number out of range", as for a double.
bool read_f32(JsonCursor& r, float& out);
// The string "inf", "-inf" or "nan" at the cursor (at its opening quote) as that double; any
// other string is the invalid-type message naming `kind`.
bool read_non_finite(JsonCursor& r, std::string_view kind, double& out);
bool read_bool(JsonCursor& r, bool& out);
bool read_string(JsonCursor& r, std::string& out);
// As read_string, but the text is a view into the input or into `scratch`, valid until the
// next string is read.
bool read_string_view(JsonCursor& r, std::string_view& out);
// When the next value is `null`, reads it and sets is_null; otherwise reads nothing.
bool read_null_if_present(JsonCursor& r, bool& is_null);

// ---- Token scanners: the cursor stands at the token's first byte. ----

// A number token (the cursor at "-" or a digit). With convert false only its form is checked.
bool scan_number(JsonCursor& r, JsonNumber& n, bool convert = true);
// A string token (the cursor at its opening quote), unescaped and checked as UTF-8. Bytes
// that are not UTF-8 (overlong forms and encoded surrogates included) and a trailing
// surrogate escape with no leading one are "invalid unicode code point"; a leading surrogate
// escape not followed by "\u" is "unexpected end of hex escape", and one followed by an
// escape that is no trailing surrogate "lone leading surrogate in hex escape".
bool scan_string(JsonCursor& r, std::string_view& out);
// The literal `word` ("null", "true", "false"), the cursor at its first letter. A wrong
// letter is "expected ident"; a word cut short by the end of input is an end-of-input error.
bool scan_literal(JsonCursor& r, std::string_view word);
// ---- Arrays and objects. ----

// Opens an array (one depth level) or fails with the invalid-type message naming `expected`.
bool begin_array(JsonCursor& r, std::string_view expected);
// next_in_array past the compact text's common case.
JsonStep next_in_array_slow(JsonCursor& r, bool first);
// Before each element: kItem with the cursor at the element, kEnd when the array closed
// (its `]` read and its level given back; cur - 1 is the bracket), or kError. `first` is
// true before the first element only.
inline JsonStep next_in_array(JsonCursor& r, bool first) {
  if (!first && r.cur + 1 < r.end && *r.cur == ',') {
    // The compact text's common case: a comma directly followed by the next value.
    const char c = r.cur[1];
    if (c != ']' && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      ++r.cur;
      return JsonStep::kItem;
    }
  }
  return next_in_array_slow(r, first);
}
// Opens an object (one depth level) or fails with the invalid-type message.
bool begin_object(JsonCursor& r, std::string_view expected);
// Before each entry: kItem with the cursor at the key's opening quote, kEnd when the object
// closed (cur - 1 is its `}`), or kError (a key that is not a string included).
JsonStep next_in_object(JsonCursor& r, bool first);
// Reads an object key; `cur - 1` is then its closing quote.
inline bool read_key(JsonCursor& r, std::string_view& key) { return scan_string(r, key); }
// The `:` after a key.
bool read_colon(JsonCursor& r);
// The key of an integer-keyed map, the cursor at its opening quote: a decimal i64 and
// nothing else inside the quotes.
bool read_i64_key(JsonCursor& r, int64_t& key);

// Reads one well-formed value of any shape and drops it. Iterative: nesting costs no stack,
// and the value's own levels do not count toward the depth limit.
bool skip_value(JsonCursor& r);

// After the top-level value: only whitespace may follow ("trailing characters").
bool finish_json(JsonCursor& r);

// Counts one more open array or object; `bracket` is its opening byte.
inline bool enter_json_level(JsonCursor& r, const char* bracket) {
  if (r.depth >= kJsonMaxDepth) return fail_at(r, bracket, "recursion limit exceeded");
  ++r.depth;
  return true;
}

// read_unsigned past its fast path.
bool read_unsigned_slow(JsonCursor& r, uint64_t max, std::string_view kind, uint64_t& out);

inline bool read_unsigned(JsonCursor& r, uint64_t max, std::string_view kind, uint64_t& out) {
  skip_ws(r);
  // Fast path for the common token: a plain run of at most 19 digits (no overflow possible)
  // that ends without a fraction or exponent. Everything else takes the general path.
  const char* p = r.cur;
  const char* const end = r.end;
  if (p < end && static_cast<unsigned>(*p - '1') < 9) {
    uint64_t v = static_cast<uint64_t>(*p - '0');
    ++p;
    const char* limit = end - p > 18 ? p + 18 : end;
    while (p < limit && static_cast<unsigned>(*p - '0') < 10) {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      ++p;
    }
    if ((p == end ||
         (static_cast<unsigned>(*p - '0') >= 10 && *p != '.' && *p != 'e' && *p != 'E')) &&
        v <= max) {
      out = v;
      r.cur = p;
      return true;
    }
  } else if (p < end && *p == '0' &&
             (p + 1 == end || (static_cast<unsigned>(p[1] - '0') >= 10 && p[1] != '.' &&
                               p[1] != 'e' && p[1] != 'E'))) {
    out = 0;
    r.cur = p + 1;
    return true;
  }
  return read_unsigned_slow(r, max, kind, out);
}

}  // namespace orvane
