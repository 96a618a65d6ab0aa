// Per-category offsets of "binary" models: after the trees, each categorical raw column gets one
// additive margin offset per category, fitted by a few back-fitting passes of Newton steps on the
// logistic loss. Prediction adds the offset stored under the key of the row's value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/end_passes/end_pass_settings.h"
#include "boost/end_passes/raw_training_rows.h"
#include "boost/settings/served_ensemble.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// The category key of a raw value: truncated toward zero, saturated to the 64-bit range. Only
// for finite values (the others have no key).
int64_t category_key(double v);

// The categorical offset maps (cat_offset_maps): for "binary" with cat_offset_smooth > 0,
// cat_offset_passes > 0, w > 0 raw columns and at least one categorical column among them
// (cat_features), one map per raw column fitted over min(cat_offset_passes, 4) passes: per key,
// d = -G / (H + smooth) of the logistic gradients at the current margins, clamped to [-2, 2], is
// added to the key's offset and to the margins of its rows. The margins are those the model
// serves: each row's start plus every tree's binned output times its tree weight x
// learning_rate. A key's delta is halved until the loss of its rows does not rise (dropped after
// kRefitBacktracks halvings), so no pass raises the training loss. No maps otherwise.
std::vector<CtrMap> fit_categorical_offsets(const ServedEnsemble& ensemble,
                                            const EndPassSettings& settings,
                                            const BinnedData& binned, const RawTrainingRows& rows);

}  // namespace orvane
