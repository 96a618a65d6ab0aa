// The model file's JSON writer.
//
// The text is compact (no whitespace at all) and composed in one pass into one growing byte
// buffer. Number and string texts are fixed exactly, because a saved model must be the same
// file on every machine and every run:
// - f64: the shortest digits that read back to the same double, in plain notation for decimal
//   exponents -5..15 ("0.00001", "12.5", "1000000000000000.0") and exponent notation otherwise
//   ("1e+16", "1.2345e-7"); f32 the same with the single's shortest digits and plain notation
//   for exponents -6..12. Through JsonWriter an infinity is written as the JSON string "inf" or
//   "-inf" and NaN as "nan"; the free text functions below write `null` for all three.
// - strings: `"` and `\` escaped, the control bytes 0x08, 0x09, 0x0A, 0x0C, 0x0D as \b \t \n
//   \f \r, the other bytes below 0x20 as \u00xx; every other byte is copied unchanged.
// Writing cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// The longest float text: sign, 17 digits, point, and "e-308" or the leading "0.0000".
inline constexpr std::size_t kMaxFloatText = 32;

// Write the float texts described above at p (room for kMaxFloatText bytes) and return the
// end; negative zero is "-0.0".
char* write_f64_text(char* p, double x);
char* write_f32_text(char* p, float x);
// Append the same texts, and a quoted, escaped JSON string.
void append_f64_text(std::string& out, double x);
void append_f32_text(std::string& out, float x);
void append_json_string(std::string& out, std::string_view text);

// A streaming writer into one growing byte buffer (128 bytes at first, doubled when full).
// Separators are placed automatically: every value, key or opening bracket that follows a
// finished value at the same level gets a `,` before it, and a key's value follows its `:`.
// A record is written as
//   w.begin_object(); w.key("a"); w.u64(1); w.key("b"); w.f64(0.5); w.end_object();
// The caller balances the brackets and gives every key a value.
class JsonWriter {
 public:
  JsonWriter() : buf_(128, '\0') {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // An object key: the field name as a JSON string, then `:`.
  void key(std::string_view name);
  // A key of an integer-keyed map: the decimal integer in quotes, then `:`.
  void key_i64(int64_t k);

  void null() { word("null", 4); }
  void boolean(bool v) { v ? word("true", 4) : word("false", 5); }
  void u64(uint64_t v);
  void i64(int64_t v);
  // Finite values as their float text; +infinity and -infinity as the strings "inf" and "-inf"
  // (the reader takes them back in float fields, so data holding infinities round-trips);
  // NaN as the string "nan", which the reader also takes back; each one is counted, for the
  // callers that refuse to store a NaN where no NaN belongs.
  void f64(double v);
  void f32(float v);
  void string(std::string_view v);

  // The text written so far.
  std::string_view text() const { return std::string_view(buf_.data(), len_); }
  // Moves the text out; the writer starts afresh.
  std::string take_text();
  // NaN floats written so far.
  std::size_t nan_count() const { return nan_count_; }

 private:
  // Room for n more bytes, the separator included; returns where the next byte goes.
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n + 1) grow(n + 1);
    char* p = buf_.data() + len_;
    if (need_comma_) *p++ = ',';
    return p;
  }
  // The text now ends at `end` with a whole value, which a comma separates from the next one.
  void value_done(char* end) { finish(end, true); }
  // The text now ends at `end` with an opening bracket or a key: what follows needs no comma.
  void opening_done(char* end) { finish(end, false); }
  void finish(char* end, bool need_comma) {
    len_ = static_cast<std::size_t>(end - buf_.data());
    need_comma_ = need_comma;
  }
  void grow(std::size_t n);
  // The text of a non-finite float.
  void non_finite(bool is_nan, bool negative);
  void open(char bracket) {
    char* p = room(1);
    *p++ = bracket;
    opening_done(p);
  }
  void close(char bracket) {
    need_comma_ = false;
    char* p = room(1);
    *p++ = bracket;
    value_done(p);
  }
  void word(const char* w, std::size_t n) {
    char* p = room(n);
    for (std::size_t i = 0; i < n; ++i) *p++ = w[i];
    value_done(p);
  }

  // buf_[0, len_) is the text; the rest is room.
  std::string buf_;
  std::size_t len_ = 0;
  // Whether the next element at the current level needs a comma before it.
  bool need_comma_ = false;
  std::size_t nan_count_ = 0;
};

}  // namespace orvane
