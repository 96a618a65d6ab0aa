/*
 * Builds message text from a pattern and typed arguments. format_text walks the pattern once,
 * copies plain characters and passes each placeholder's precision to FormatArg::append_to, which
 * picks the conversion by kind. A precision of -1 means the shortest digits that read back as the
 * same value. The float helpers use std::to_chars, which ignores the locale, and the stand-alone
 * format functions share them.
 */
#include "platform/format.h"

#include <charconv>
#include <cmath>

#include "platform/status.h"

namespace orvane {
namespace {

// Large enough for any double in positional notation: 309 integer digits, or 1074 fraction
// digits for the smallest subnormal written in full.
constexpr std::size_t kFloatBuffer = 1200;

// Returns true once it has written the text, which tells the caller to stop. A NaN's sign is
// dropped.
bool append_non_finite(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// The type of x decides the digits: the float 0.1 prints as 0.1, but widened to double it would
// print as 0.10000000149011612.
template <class F>
void append_shortest(std::string& out, F x) {
  if (append_non_finite(out, static_cast<double>(x))) return;
  char buf[kFloatBuffer];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void append_fixed(std::string& out, double x, int digits) {
  if (append_non_finite(out, x)) return;
  char buf[kFloatBuffer];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, digits);
  out.append(buf, r.ptr);
}

}  // namespace

// Only the two floating-point kinds use the precision; an integer given to "{:.2}" prints as
// usual.
void FormatArg::append_to(std::string& out, int precision) const {
  switch (kind_) {
    case Kind::kSigned:
      out += std::to_string(i_);
      return;
    case Kind::kUnsigned:
      out += std::to_string(u_);
      return;
    case Kind::kBool:
      out += u_ ? "true" : "false";
      return;
    case Kind::kText:
      out += s_;
      return;
    case Kind::kF64:
      if (precision >= 0) {
        append_fixed(out, f_, precision);
      } else {
        append_shortest(out, f_);
      }
      return;
    case Kind::kF32:
      if (precision >= 0) {
        append_fixed(out, f_, precision);
      } else {
        append_shortest(out, static_cast<float>(f_));
      }
      return;
  }
}

std::string format_text(std::string_view pattern, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '}') {
      // "}}" gives one brace, and a lone "}" is copied as it is.
      if (i + 1 < pattern.size() && pattern[i + 1] == '}') ++i;
      out += '}';
      continue;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    std::size_t close = pattern.find('}', i);
    ORVANE_CHECK(close != std::string_view::npos, "unclosed placeholder in message pattern");
    std::string_view spec = pattern.substr(i + 1, close - i - 1);
    int precision = -1;
    if (!spec.empty()) {
      // At least one digit must follow the point, so "{:.}" is refused while "{:.3}" gives 3.
      ORVANE_CHECK(spec.size() >= 3 && spec[0] == ':' && spec[1] == '.',
                   "unsupported placeholder in message pattern");
      precision = 0;
      for (char d : spec.substr(2)) {
        ORVANE_CHECK(d >= '0' && d <= '9', "unsupported placeholder in message pattern");
        precision = precision * 10 + (d - '0');
      }
    }
    ORVANE_CHECK(next != args.end(), "message pattern has more placeholders than arguments");
    next->append_to(out, precision);
    ++next;
    // Lands on the closing brace; the loop's own increment steps past it.
    i = close;
  }
  ORVANE_CHECK(next == args.end(), "message pattern has fewer placeholders than arguments");
  return out;
}

std::string format_float(double x) {
  std::string out;
  append_shortest(out, x);
  return out;
}

std::string format_float32(float x) {
  std::string out;
  append_shortest(out, x);
  return out;
}

std::string format_fixed(double x, int digits) {
  std::string out;
  append_fixed(out, x, digits);
  return out;
}

}  // namespace orvane
