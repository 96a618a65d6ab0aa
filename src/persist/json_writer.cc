#include "persist/json_writer.h"

#include <charconv>
#include <cmath>

namespace orvane {
namespace {

// Lays out the significant digits d1..dn of a finite value with decimal exponent e (value =
// d1.d2...dn x 10^e): plain notation when lo <= e <= hi, exponent notation otherwise.
void lay_out_float(std::string& out, bool negative, std::string_view digits, int e, int lo,
                   int hi) {
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (e < lo || e > hi) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    out += e < 0 ? '-' : '+';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, r.ptr);
    return;
  }
  if (e >= n - 1) {
    out.append(digits);
    out.append(static_cast<std::size_t>(e - n + 1), '0');
    out += ".0";
  } else if (e >= 0) {
    out.append(digits.substr(0, static_cast<std::size_t>(e) + 1));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(e) + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(digits);
  }
}

// std::to_chars in scientific form without a precision gives the shortest digits that read
// back exactly (nearest to the value among equally short ones); only their layout is ours.
// Its output looks like "-1.2345e-07": sign, first digit, optional point and more digits,
// then the exponent with sign and at least two digits.
template <class F>
void append_float_text(std::string& out, F x, int lo, int hi) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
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
  ++p;  // the exponent's sign is always written
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  if (negative_exponent) e = -e;
  lay_out_float(out, negative, std::string_view(digits, static_cast<std::size_t>(n)), e, lo, hi);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_f64_text(std::string& out, double x) { append_float_text(out, x, -5, 15); }

void append_f32_text(std::string& out, float x) { append_float_text(out, x, -6, 12); }

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void JsonWriter::key_i64(int64_t k) {
  separate();
  out += '"';
  if (k < 0) out += '-';
  const uint64_t magnitude = k < 0 ? 0 - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude);
  out.append(buf, r.ptr);
  out += "\":";
}

}  // namespace orvane
