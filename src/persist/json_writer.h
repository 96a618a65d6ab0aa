// The model file's JSON writer.
//
// The text is compact (no whitespace at all) and composed in one pass into one growing byte
// buffer. Number and string texts are fixed exactly, because a saved model must be the same
// file on every machine and every run:
// - f64: the shortest digits that read back to the same double, in plain notation for decimal
//   exponents -5..15 ("0.00001", "12.5", "1000000000000000.0") and exponent notation otherwise
//   ("1e+16", "1.2345e-7"); f32 the same with the single's shortest digits and plain notation
//   for exponents -6..12. A non-finite value is written `null`.
// - strings: `"` and `\` escaped, the control bytes 0x08, 0x09, 0x0A, 0x0C, 0x0D as \b \t \n
//   \f \r, the other bytes below 0x20 as \u00xx; every other byte is copied unchanged.
// Writing cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// Appends the float texts described above (so negative zero is "-0.0").
void append_f64_text(std::string& out, double x);
void append_f32_text(std::string& out, float x);
// Appends a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view text);

// A streaming writer. Separators are placed automatically: every value, key or opening bracket
// that follows a finished value at the same level gets a `,` before it, and a key's value
// follows its `:`. A record is written as
//   w.begin_object(); w.key("a"); w.u64(1); w.key("b"); w.f64(0.5); w.end_object();
// The caller is responsible for balancing brackets and for giving every key a value.
struct JsonWriter {
  std::string out;
  // True when the next element at the current level must be preceded by a comma.
  bool need_comma = false;

  JsonWriter() { out.reserve(128); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // An object key: the field name as a JSON string, then `:`.
  void key(std::string_view name) {
    separate();
    append_json_string(out, name);
    out += ':';
  }
  // A key of an integer-keyed map: the decimal integer in quotes, then `:`.
  void key_i64(int64_t k);

  void null() { scalar("null"); }
  void boolean(bool v) { scalar(v ? std::string_view("true") : std::string_view("false")); }
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v) {
    separate();
    append_f64_text(out, v);
    need_comma = true;
  }
  void f32(float v) {
    separate();
    append_f32_text(out, v);
    need_comma = true;
  }
  void string(std::string_view v) {
    separate();
    append_json_string(out, v);
    need_comma = true;
  }

 private:
  void separate() {
    if (need_comma) out += ',';
    need_comma = false;
  }
  void open(char bracket) {
    separate();
    out += bracket;
  }
  void close(char bracket) {
    out += bracket;
    need_comma = true;
  }
  void scalar(std::string_view text) {
    separate();
    out += text;
    need_comma = true;
  }
};

inline void JsonWriter::u64(uint64_t v) {
  // A separate inline body keeps the integer path (the bulk of a model file: the bins) short.
  separate();
  char buf[20];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, buf + sizeof buf);
  need_comma = true;
}

inline void JsonWriter::i64(int64_t v) {
  if (v >= 0) {
    u64(static_cast<uint64_t>(v));
    return;
  }
  separate();
  out += '-';
  need_comma = false;
  // The magnitude in unsigned arithmetic: -INT64_MIN does not fit an int64_t.
  u64(0 - static_cast<uint64_t>(v));
}

}  // namespace orvane
