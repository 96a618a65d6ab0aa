// The model file's JSON writer.
//
// The text is compact (no whitespace at all) and composed in one pass into one growing byte
// buffer. Number and string texts are fixed exactly, because a saved model must be the same
// file on every machine and every run:
// - f64: the shortest digits that read back to the same double, in plain notation for decimal
//   exponents -5..15 ("0.00001", "12.5", "1000000000000000.0") and exponent notation otherwise
//   ("1e+16", "1.2345e-7"); f32 the same with the single's shortest digits and plain notation
//   for exponents -6..12. Through write_f64/write_f32 an infinity is written as the JSON string
//   "inf" or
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

// A streaming writer's output: one growing byte buffer (128 bytes at first, doubled when full)
// that the free functions below write into. Separators are placed automatically: every value,
// key or opening bracket that follows a finished value at the same level gets a `,` before it,
// and a key's value follows its `:`. A record is written as
//   begin_object(w); write_key(w, "a"); write_u64(w, 1); write_key(w, "b"); write_f64(w, 0.5);
//   end_object(w);
// The caller balances the brackets and gives every key a value.
struct JsonOutput {
  // buf[0, len) is the text; the rest is room.
  std::string buf = std::string(128, '\0');
  std::size_t len = 0;
  // Whether the next element at the current level needs a comma before it.
  bool need_comma = false;
  // NaN floats written so far.
  std::size_t nan_count = 0;
};

// Grows the buffer to hold n more bytes.
void grow_output(JsonOutput& w, std::size_t n);

// Room for n more bytes, the separator included; returns where the next byte goes.
inline char* output_room(JsonOutput& w, std::size_t n) {
  if (w.buf.size() - w.len < n + 1) grow_output(w, n + 1);
  char* p = w.buf.data() + w.len;
  if (w.need_comma) *p++ = ',';
  return p;
}
// The text now ends at `end`, with a whole value (which a comma separates from the next one)
// when need_comma, else with an opening bracket or a key (what follows needs no comma).
inline void finish_output(JsonOutput& w, char* end, bool need_comma) {
  w.len = static_cast<std::size_t>(end - w.buf.data());
  w.need_comma = need_comma;
}
inline void open_bracket(JsonOutput& w, char bracket) {
  char* p = output_room(w, 1);
  *p++ = bracket;
  finish_output(w, p, false);
}
inline void close_bracket(JsonOutput& w, char bracket) {
  w.need_comma = false;
  char* p = output_room(w, 1);
  *p++ = bracket;
  finish_output(w, p, true);
}
// The n bytes of `word` as a whole value.
inline void write_word(JsonOutput& w, const char* word, std::size_t n) {
  char* p = output_room(w, n);
  for (std::size_t i = 0; i < n; ++i) *p++ = word[i];
  finish_output(w, p, true);
}

inline void begin_object(JsonOutput& w) { open_bracket(w, '{'); }
inline void end_object(JsonOutput& w) { close_bracket(w, '}'); }
inline void begin_array(JsonOutput& w) { open_bracket(w, '['); }
inline void end_array(JsonOutput& w) { close_bracket(w, ']'); }

// An object key: the field name as a JSON string, then `:`.
void write_key(JsonOutput& w, std::string_view name);
// A key of an integer-keyed map: the decimal integer in quotes, then `:`.
void write_key_i64(JsonOutput& w, int64_t k);

inline void write_null(JsonOutput& w) { write_word(w, "null", 4); }
inline void write_bool(JsonOutput& w, bool v) {
  v ? write_word(w, "true", 4) : write_word(w, "false", 5);
}
void write_u64(JsonOutput& w, uint64_t v);
void write_i64(JsonOutput& w, int64_t v);
// Finite values as their float text; +infinity and -infinity as the strings "inf" and "-inf"
// (the reader takes them back in float fields, so data holding infinities round-trips);
// NaN as the string "nan", which the reader also takes back; each one is counted in
// nan_count, for the callers that refuse to store a NaN where no NaN belongs.
void write_f64(JsonOutput& w, double v);
void write_f32(JsonOutput& w, float v);
void write_string(JsonOutput& w, std::string_view v);

// The text written so far.
inline std::string_view json_text(const JsonOutput& w) {
  return std::string_view(w.buf.data(), w.len);
}
// Moves the text out; the output starts afresh.
std::string take_json_text(JsonOutput& w);

}  // namespace orvane
