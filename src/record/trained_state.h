// Whole-record operations on the trained state of a model: dropping it, and finding a NaN in it.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "record/model.h"

namespace orvane {

// A model with the options and fixed settings of `model` and every trained field at the value
// a newly constructed model has: what a fit that does not finish leaves behind.
OrvaneModel untrained_copy(const OrvaneModel& model);

// The name of the first field, in the model file's order, whose value holds a NaN anywhere
// (an option, a tree's node arrays, a bin edge, a map value, ...); empty when none does. These
// are the fields save_model refuses to write, found without writing them.
std::string_view first_nan_field(const OrvaneModel& model);

// The options of `model` whose given value holds a NaN (a NaN number, or a NaN entry of a list),
// in parameter order. A NaN option is the caller's choice and each has a defined meaning.
std::vector<std::string_view> nan_option_names(const OrvaneModel& model);

// The options of `model` whose value is NaN, infinite or of a magnitude of 1e100 or more (or
// holds such an entry), in parameter order; options whose default already is are left out. They
// are the likely causes when a fit trains a model that cannot predict.
std::vector<std::string_view> extreme_option_names(const OrvaneModel& model);

// Whether `values` holds a NaN, an infinity or a magnitude of 1e100 or more.
bool holds_extreme_value(std::span<const double> values);

// first_nan_field for a fit's result: the first field holding a NaN, skipping every option
// that already held one before the fit (the names `given_nan_options` lists). An option the fit
// itself writes (the starting score) is checked when it was not NaN before.
std::string_view first_trained_nan_field(const OrvaneModel& model,
                                         std::span<const std::string_view> given_nan_options);

}  // namespace orvane
