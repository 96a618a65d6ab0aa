// The raw training rows of the passes after the last round that read raw values (the soft
// prediction fit and the categorical offsets).
#pragma once

#include <cstdint>
#include <span>

namespace orvane {

struct RawTrainingRows {
  std::span<const double> labels;
  std::span<const double> raw_x;  // row-major, w values a row; rows beyond it are not read
  uint64_t w = 0;
  std::span<const double> sample_weights;  // empty: all rows weigh 1
  // Each row's served start (the fit's initial scores or vertical prior margins); empty:
  // base_score.
  std::span<const double> init_scores;
};

}  // namespace orvane
