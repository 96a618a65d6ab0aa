/*
 * Clamps the record's numeric options in place, each by its own table entry.
 */
#include "record/model.h"

#include <type_traits>

namespace orvane {

void clamp_options(OrvaneModel& model) {
  for_each_option_field(model, [](const OptionSpec& spec, auto& field) {
    using Field = std::remove_reference_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, double> || std::is_same_v<Field, uint64_t> ||
                  std::is_same_v<Field, uint8_t>) {
      apply_clamp(spec.clamp, field);
    }
    // A false would end the walk early, so skipped types return true too.
    return true;
  });
}

}  // namespace orvane
