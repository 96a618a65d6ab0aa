// Per-category offsets of "binary" models: after the trees, each categorical raw column gets one
// additive margin offset per category, fitted by a few back-fitting passes of Newton steps on the
// logistic loss. Prediction adds the offset stored under the key of the row's value.
#pragma once

#include <cstdint>
#include <span>

#include "record/fit_plan.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// The category key of a raw value: truncated toward zero, saturated to the 64-bit range. Only
// for finite values (the others have no key).
int64_t category_key(double v);

// Clears cat_offset_maps, then, for "binary" with cat_offset_smooth > 0, cat_offset_passes > 0,
// w > 0 raw columns and at least one categorical column among them (cat_features), fits one map
// per raw column over min(cat_offset_passes, 4) passes: per key, d = -G / (H + smooth) of the
// logistic gradients at the current margins, clamped to [-2, 2], is added to the key's offset
// and to the margins of its rows. The margins start from base_score plus every tree's binned
// output times its tree weight x learning_rate (initial scores do not enter).
void fit_categorical_offsets(OrvaneModel& model, const BinnedData& binned,
                             std::span<const double> labels, std::span<const double> raw_x,
                             uint64_t w, std::span<const double> sample_weights);

}  // namespace orvane
