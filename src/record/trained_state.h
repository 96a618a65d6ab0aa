// Whole-record operations on the trained state of a model: dropping it, and finding a NaN in it.
#pragma once

#include <string_view>

#include "record/model.h"

namespace orvane {

// A model with the options and fixed settings of `model` and every trained field at the value
// a newly constructed model has: what a fit that does not finish leaves behind.
OrvaneModel untrained_copy(const OrvaneModel& model);

// The name of the first field, in the model file's order, whose value holds a NaN anywhere
// (an option, a tree's node arrays, a bin edge, a map value, ...); empty when none does. These
// are the fields save_model refuses to write, found without writing them.
std::string_view first_nan_field(const OrvaneModel& model);

}  // namespace orvane
