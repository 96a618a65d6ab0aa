// Message and progress-line formatting.
//
// Every user-visible text with values in it goes through format_message, so numbers look the
// same in every message: "{}" writes a value in plain form and "{:.N}" writes a float with N
// digits after the point. Plain floats are the shortest digits that read back exactly, in
// positional notation (never an exponent), without a fraction part when the value is whole;
// NaN is "NaN" and the infinities are "inf" and "-inf".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvane {

class FormatArg {
 public:
  enum class Kind { kSigned, kUnsigned, kF64, kF32, kBool, kText };

  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>) FormatArg(T v)
      : kind_(Kind::kSigned), i_(v) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) FormatArg(T v)
      : kind_(Kind::kUnsigned), u_(v) {}                          // NOLINT
  FormatArg(double v) : kind_(Kind::kF64), f_(v) {}               // NOLINT
  FormatArg(float v) : kind_(Kind::kF32), f_(v) {}                // NOLINT
  FormatArg(bool v) : kind_(Kind::kBool), u_(v ? 1 : 0) {}        // NOLINT
  FormatArg(std::string_view v) : kind_(Kind::kText), s_(v) {}    // NOLINT
  FormatArg(const char* v) : kind_(Kind::kText), s_(v) {}         // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::kText), s_(v) {}  // NOLINT

  // Appends the value to out; precision < 0 means the plain form.
  void append_to(std::string& out, int precision) const;

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0.0;
  std::string_view s_;
};

// Fills each "{}" or "{:.N}" of the pattern with the next argument; "{{" and "}}" stand for
// literal braces. A pattern whose placeholders do not match the arguments is a programming
// fault (InternalFault).
std::string format_text(std::string_view pattern, std::initializer_list<FormatArg> args);

template <class... Args>
std::string format_message(std::string_view pattern, const Args&... args) {
  return format_text(pattern, {FormatArg(args)...});
}

// The plain form of a float: shortest round-trip digits, positional notation.
std::string format_float(double x);
std::string format_float32(float x);
// Fixed-point with the given number of digits after the point (non-finite as in format_float).
std::string format_fixed(double x, int digits);

}  // namespace orvane
