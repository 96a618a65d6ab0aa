// NaN and infinity under one name for every test helper: the fixtures that would each define
// their own declare these instead, so that a test that takes both helpers' names sees one thing.
// No test framework in here (the Python test hooks include the model fixture).
#pragma once

#include <limits>

namespace orvane::testing_util {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace orvane::testing_util
