// Small arithmetic helpers whose exact behaviour on NaN, infinities and overflow is part of
// the results: every place that needs one of these rules calls the helper instead of spelling
// the rule again.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace orvane {

// Float to integer: truncates toward zero, saturates at the type's bounds, and maps NaN to 0.
// A plain static_cast of an out-of-range double is undefined behaviour.
template <std::integral T>
constexpr T saturating_cast(double x) {
  if (std::isnan(x)) return 0;
  // The bounds as doubles: min is exact (0 or -2^(bits-1)); max rounds up to 2^bits or
  // 2^(bits-1), which is one past the largest value, so ">=" catches every overflow.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (x <= lo) return std::numeric_limits<T>::min();
  if (x >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(x);
}

// The least f32 at or above x (a NaN stays NaN). Split thresholds on a score are saved as f32s:
// rounded to the nearest one a threshold may fall below an edge that rows hold exactly and send
// them to the other side than the one the tree was grown and scored with.
inline float f32_at_or_above(double x) {
  const float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) return std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// max(x, floor) where a NaN operand is ignored: a NaN x gives the floor. The same result as
// std::fmax bit for bit (signed zeros included), written out so that it inlines into row loops
// instead of calling the library.
inline double floor_at(double x, double floor) {
  if (std::isnan(x)) return floor;
  if (std::isnan(floor)) return x;
  return x >= floor ? x : floor;
}

// min(x, cap) where a NaN operand is ignored: a NaN x gives the cap. std::fmin bit for bit.
inline double cap_at(double x, double cap) {
  if (std::isnan(x)) return cap;
  if (std::isnan(cap)) return x;
  return x <= cap ? x : cap;
}

// Clamp to [lo, hi] that lets NaN through unchanged.
inline double clamp_keep_nan(double x, double lo, double hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// A leaf step numerator / denominator where a zero denominator (no hessian and no ridge: a leaf
// that holds no rows, or only rows of zero hessian, with lambda 0) gives 0 rather than 0/0 = NaN
// or an infinite step. Any other denominator divides as usual, bit for bit.
inline double leaf_step(double numerator, double denominator) {
  return denominator == 0.0 ? 0.0 : numerator / denominator;
}

// Saturating unsigned arithmetic for sizes and work estimates.
constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

}  // namespace orvane
