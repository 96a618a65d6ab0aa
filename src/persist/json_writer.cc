#include "persist/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orvane {
namespace {

char* fill(char* p, char c, int count) {
  for (int i = 0; i < count; ++i) *p++ = c;
  return p;
}

char* copy(char* p, const char* from, int count) {
  for (int i = 0; i < count; ++i) *p++ = from[i];
  return p;
}

// Lays out the significant digits d[0..n) of a finite value with decimal exponent e (value =
// d1.d2...dn x 10^e): plain notation when lo <= e <= hi, exponent notation otherwise.
char* lay_out_float(char* p, bool negative, const char* d, int n, int e, int lo, int hi) {
  if (negative) *p++ = '-';
  if (e < lo || e > hi) {
    *p++ = d[0];
    if (n > 1) {
      *p++ = '.';
      p = copy(p, d + 1, n - 1);
    }
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    return std::to_chars(p, p + 4, e < 0 ? -e : e).ptr;
  }
  if (e >= n - 1) {
    p = copy(p, d, n);
    p = fill(p, '0', e - n + 1);
    *p++ = '.';
    *p++ = '0';
  } else if (e >= 0) {
    p = copy(p, d, e + 1);
    *p++ = '.';
    p = copy(p, d + e + 1, n - e - 1);
  } else {
    *p++ = '0';
    *p++ = '.';
    p = fill(p, '0', -e - 1);
    p = copy(p, d, n);
  }
  return p;
}

// std::to_chars in scientific form without a precision gives the shortest digits that read
// back exactly (nearest to the value among equally short ones); only their layout is ours.
// Its output looks like "-1.2345e-07": sign, first digit, optional point and more digits,
// then the exponent with its sign and at least two digits.
template <class F>
char* write_float_text(char* out, F x, int lo, int hi) {
  if (!std::isfinite(x)) return copy(out, "null", 4);
  char buf[48];
  const char* const end =
      std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr;
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign is always there
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  if (negative_exponent) e = -e;
  return lay_out_float(out, negative, digits, n, e, lo, hi);
}

constexpr char kHex[] = "0123456789abcdef";

// The quoted, escaped string at p (room for 6 bytes per text byte plus 2).
char* write_json_string(char* p, std::string_view text) {
  *p++ = '"';
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *p++ = ch;
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case 0x08:
        *p++ = 'b';
        break;
      case 0x09:
        *p++ = 't';
        break;
      case 0x0A:
        *p++ = 'n';
        break;
      case 0x0C:
        *p++ = 'f';
        break;
      case 0x0D:
        *p++ = 'r';
        break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
    }
  }
  *p++ = '"';
  return p;
}

std::size_t string_room(std::string_view text) { return 6 * text.size() + 2; }

}  // namespace

char* write_f64_text(char* p, double x) { return write_float_text(p, x, -5, 15); }

char* write_f32_text(char* p, float x) { return write_float_text(p, x, -6, 12); }

void append_f64_text(std::string& out, double x) {
  char buf[kMaxFloatText];
  out.append(buf, write_f64_text(buf, x));
}

void append_f32_text(std::string& out, float x) {
  char buf[kMaxFloatText];
  out.append(buf, write_f32_text(buf, x));
}

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t old = out.size();
  out.resize(old + string_room(text));
  char* end = write_json_string(out.data() + old, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void grow_output(JsonOutput& w, std::size_t n) {
  std::size_t size = w.buf.size();
  while (size - w.len < n) size *= 2;
  w.buf.resize(size);
}

void write_key(JsonOutput& w, std::string_view name) {
  char* p = write_json_string(output_room(w, string_room(name) + 1), name);
  *p++ = ':';
  finish_output(w, p, false);
}

void write_key_i64(JsonOutput& w, int64_t k) {
  char* p = output_room(w, 24);
  *p++ = '"';
  p = std::to_chars(p, p + 20, k).ptr;
  *p++ = '"';
  *p++ = ':';
  finish_output(w, p, false);
}

void write_u64(JsonOutput& w, uint64_t v) {
  char* p = output_room(w, 20);
  finish_output(w, std::to_chars(p, p + 20, v).ptr, true);
}

void write_i64(JsonOutput& w, int64_t v) {
  char* p = output_room(w, 20);
  finish_output(w, std::to_chars(p, p + 20, v).ptr, true);
}

namespace {

// The text of a non-finite float.
void write_non_finite(JsonOutput& w, bool is_nan, bool negative) {
  if (is_nan) {
    ++w.nan_count;
    write_word(w, "\"nan\"", 5);
  } else if (negative) {
    write_word(w, "\"-inf\"", 6);
  } else {
    write_word(w, "\"inf\"", 5);
  }
}

}  // namespace

void write_f64(JsonOutput& w, double v) {
  if (!std::isfinite(v)) return write_non_finite(w, std::isnan(v), std::signbit(v));
  finish_output(w, write_f64_text(output_room(w, kMaxFloatText), v), true);
}

void write_f32(JsonOutput& w, float v) {
  if (!std::isfinite(v)) return write_non_finite(w, std::isnan(v), std::signbit(v));
  finish_output(w, write_f32_text(output_room(w, kMaxFloatText), v), true);
}

void write_string(JsonOutput& w, std::string_view v) {
  finish_output(w, write_json_string(output_room(w, string_room(v)), v), true);
}

std::string take_json_text(JsonOutput& w) {
  w.buf.resize(w.len);
  std::string text = std::move(w.buf);
  w.buf.assign(128, '\0');
  w.len = 0;
  w.need_comma = false;
  w.nan_count = 0;
  return text;
}

}  // namespace orvane
