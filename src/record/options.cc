/*
 * Brings option values into range by the rule in their table row, and builds the text signature
 * from the same table. A compile-time pass over the rows stops the build when a rule does not suit
 * its kind, so the clamp functions can treat such pairs as doing nothing. Both integer widths
 * share one template, while doubles have their own function because NaN needs a decision in each
 * rule.
 */
#include "record/options.h"

#include <algorithm>

#include "platform/numeric.h"

namespace orvane {
namespace {

// Every clamp in the table must be one its kind knows how to apply.
constexpr bool clamp_fits_kind(const OptionSpec& spec) {
  switch (spec.kind) {
    case OptionKind::kF64:
      // The double overload of apply_clamp returns without acting on these two rules, so a row
      // that used them would leave its value unclamped with no sign of it.
      return spec.clamp.rule != ClampRule::kAtMost && spec.clamp.rule != ClampRule::kFoldCount;
    case OptionKind::kU64:
    case OptionKind::kU8:
      return spec.clamp.rule != ClampRule::kBoundedScale;
    default:
      return spec.clamp.rule == ClampRule::kKeep;
  }
}

constexpr bool table_clamps_fit_kinds() {
  for (const OptionSpec& spec : kOptionSpecs) {
    if (!clamp_fits_kind(spec)) return false;
  }
  return true;
}
static_assert(table_clamps_fit_kinds());

// Integer clamps compare exactly; every integer bound in the table is a small whole number.
template <class T>
void apply_integer_clamp(const OptionClamp& clamp, T& value) {
  // A bound that the rule does not use is 0, as hi is for at_least(64), so each case may read only
  // its own bounds.
  const T lo = static_cast<T>(clamp.lo);
  const T hi = static_cast<T>(clamp.hi);
  switch (clamp.rule) {
    case ClampRule::kKeep:
      return;
    case ClampRule::kAtLeast:
      value = std::max(value, lo);
      return;
    case ClampRule::kAtMost:
      value = std::min(value, hi);
      return;
    case ClampRule::kBetween:
      value = std::clamp(value, lo, hi);
      return;
    case ClampRule::kBoundedScale:  // a float rule only
      return;
    case ClampRule::kFoldCount:
      // With fold_count(16), 0 stays 0, 1 becomes 2 and 40 becomes 16.
      if (value == 1) value = 2;
      value = std::min(value, hi);
      return;
  }
}

}  // namespace

void apply_clamp(const OptionClamp& clamp, double& value) {
  switch (clamp.rule) {
    case ClampRule::kKeep:
      return;
    case ClampRule::kAtLeast:
      value = floor_at(value, clamp.lo);
      return;
    case ClampRule::kAtMost:  // integer rules only
    case ClampRule::kFoldCount:
      return;
    case ClampRule::kBetween:
      value = clamp_keep_nan(value, clamp.lo, clamp.hi);
      return;
    case ClampRule::kBoundedScale:
      // The floor comes first so that a NaN is already lo when the cap sees it: with bounds 1 and
      // 8, NaN gives 1 and 12 gives 8.
      value = cap_at(floor_at(value, clamp.lo), clamp.hi);
      return;
  }
}

void apply_clamp(const OptionClamp& clamp, uint64_t& value) { apply_integer_clamp(clamp, value); }

void apply_clamp(const OptionClamp& clamp, uint8_t& value) { apply_integer_clamp(clamp, value); }

const std::string& model_text_signature() {
  static const std::string text = [] {
    std::string s = "OrvaneModel(";
    for (std::size_t i = 0; i < kOptionSpecs.size(); ++i) {
      if (i > 0) s += ", ";
      s += kOptionSpecs[i].name;
      s += '=';
      s += kOptionSpecs[i].default_text;
    }
    s += ')';
    return s;
  }();
  return text;
}

}  // namespace orvane
