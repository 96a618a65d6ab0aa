// The training set of the multiclass loop tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "testing/boosting_test_util.h"

namespace orvane::class_testing {

// The regression set of the loop tests with its labels cut into n_classes bands of equal width
// over [-2.5, 2.5].
using ClassSet = boost_testing::TrainingSet;

inline ClassSet make_class_set(std::size_t n_rows, uint64_t n_classes, uint64_t seed) {
  ClassSet t = boost_testing::make_training_set(n_rows, "regression", seed);
  for (double& y : t.y) {
    const double band = (y + 2.5) / 5.0 * static_cast<double>(n_classes);
    y = std::clamp(std::floor(band), 0.0, static_cast<double>(n_classes - 1));
  }
  return t;
}

}  // namespace orvane::class_testing
