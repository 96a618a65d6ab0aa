/*
 * Searches a whole model record for NaN or extreme numbers and makes copies without the trained
 * state. The searches walk the record's fields through for_each_model_field, and overload
 * resolution on each field's type picks the check, which recurses through containers, trees and
 * the binned data. A fit's result is judged against the options that were NaN beforehand:
 * nan_option_names collects them before the fit, and first_trained_nan_field takes that list
 * afterwards.
 */
#include "record/trained_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {
namespace {

// holds_nan(value): whether a NaN sits anywhere in the value. Every overload is declared before
// any is defined, so that the containers find the overloads of the records they hold.
template <class T>
requires std::is_integral_v<T> || std::is_enum_v<T>
bool holds_nan(T) { return false; }
bool holds_nan(double v);
bool holds_nan(float v);
bool holds_nan(const std::string&);
template <class T>
bool holds_nan(const std::vector<T>& values);
template <class T, std::size_t N>
bool holds_nan(const std::array<T, N>& values);
template <class A, class B>
bool holds_nan(const std::pair<A, B>& pair);
template <class T>
bool holds_nan(const std::optional<T>& value);
template <class K, class V>
bool holds_nan(const std::unordered_map<K, V>& map);
bool holds_nan(const CatLookup& lookup);
bool holds_nan(const DecisionTree& tree);
bool holds_nan(const VerticalPrior& prior);
bool holds_nan(const VirtualFeatureDef& def);
bool holds_nan(const BinnedData& binned);
bool holds_nan(const OptionalBox<BinnedData>& binned);

bool holds_nan(double v) { return std::isnan(v); }
bool holds_nan(float v) { return std::isnan(v); }
bool holds_nan(const std::string&) { return false; }

template <class T>
bool holds_nan(const std::vector<T>& values) {
  // Integer lists (the codes of the binned matrix among them) cannot hold one: not walked.
  if constexpr (std::is_integral_v<T>) {
    return false;
  } else {
    // The lambda is needed because holds_nan is an overload set, which cannot be passed to any_of
    // by name.
    return std::any_of(values.begin(), values.end(), [](const T& v) { return holds_nan(v); });
  }
}

template <class T, std::size_t N>
bool holds_nan(const std::array<T, N>& values) {
  return std::any_of(values.begin(), values.end(), [](const T& v) { return holds_nan(v); });
}

template <class A, class B>
bool holds_nan(const std::pair<A, B>& pair) {
  return holds_nan(pair.first) || holds_nan(pair.second);
}

template <class T>
bool holds_nan(const std::optional<T>& value) {
  return value.has_value() && holds_nan(*value);
}

template <class K, class V>
bool holds_nan(const std::unordered_map<K, V>& map) {
  // Only the mapped values are tested; the keys are not looked at.
  return std::any_of(map.begin(), map.end(), [](const auto& kv) { return holds_nan(kv.second); });
}

bool holds_nan(const CatLookup& lookup) {
  return holds_nan(lookup.bin_values) || holds_nan(lookup.default_value);
}

bool holds_nan(const DecisionTree& t) {
  bool found = false;
  // The callback cannot end the visit, but once `found` is true the || skips the scan of the
  // remaining fields.
  for_each_tree_field(t,
                      [&](const char*, const auto& field) { found = found || holds_nan(field); });
  return found;
}

bool holds_nan(const VerticalPrior& prior) {
  return holds_nan(prior.mean) || holds_nan(prior.edges) || holds_nan(prior.effects);
}

// Every member of a definition takes part in its ==, and a NaN never equals itself.
bool holds_nan(const VirtualFeatureDef& def) { return !(def == def); }

bool holds_nan(const BinnedData& b) {
  // These members are listed by hand, unlike a tree's fields, so a floating-point member added to
  // BinnedData is searched only once it is named here too.
  return holds_nan(b.bin_edges) || holds_nan(b.virtual_defs) || holds_nan(b.split_pessimism) ||
         holds_nan(b.cat_audit_strength) || holds_nan(b.split_contrast_penalty) ||
         holds_nan(b.signal_gate);
}

bool holds_nan(const OptionalBox<BinnedData>& binned) {
  // The test for a value must come first, since dereferencing an empty box fails its check.
  return binned.has_value() && holds_nan(*binned);
}

// Whether a number is NaN, infinite or of a magnitude that no sound option or input needs, and
// which overflows once a few of them are summed or multiplied.
constexpr double kExtremeMagnitude = 1e100;
// The comparison is negated so that NaN, which compares false with everything, counts as extreme.
// Infinity and exactly 1e100 count as well, while -2e99 does not.
bool extreme(double v) { return !(std::fabs(v) < kExtremeMagnitude); }

// The choice is by exact type: a double or a vector of doubles is tested, and a field of another
// type, a float included, reports false.
template <class T>
bool holds_extreme(const T& value) {
  if constexpr (std::is_same_v<T, double>) {
    return extreme(value);
  } else if constexpr (std::is_same_v<T, std::vector<double>>) {
    return std::any_of(value.begin(), value.end(), extreme);
  } else {
    return false;
  }
}

// The result holds views of the names the visitor passes, not copies, so those names must outlive
// the model; the caller below keeps a list made from a temporary one.
std::vector<std::string_view> extreme_options_of(const OrvaneModel& model) {
  std::vector<std::string_view> out;
  for_each_model_field(model, [&](const char* name, FieldOrigin origin, const auto& field) {
    if (origin == FieldOrigin::kOption && holds_extreme(field)) out.emplace_back(name);
  });
  return out;
}

}  // namespace

std::vector<std::string_view> extreme_option_names(const OrvaneModel& model) {
  // An option whose default is already infinite (a limit that is off) is no cause.
  static const std::vector<std::string_view> by_default = extreme_options_of(OrvaneModel{});
  std::vector<std::string_view> out;
  for (const std::string_view name : extreme_options_of(model)) {
    // The match is by name alone, so an option with an extreme default stays out even when the
    // caller gave it a different extreme value.
    if (std::find(by_default.begin(), by_default.end(), name) == by_default.end()) {
      out.push_back(name);
    }
  }
  return out;
}

bool holds_extreme_value(std::span<const double> values) {
  return std::any_of(values.begin(), values.end(), extreme);
}

// Starts from a new record and copies into it, so the trained data of `m` is never duplicated. The
// role a field has in ORVANE_MODEL_FIELDS decides whether it is carried over. An option that a fit
// has overwritten is copied as it now stands in `m`, not as it was first given.
OrvaneModel untrained_copy(const OrvaneModel& m) {
  OrvaneModel out;
#define ORVANE_COPY_OPTION(name) out.name = m.name;
#define ORVANE_COPY_FIXED(name, type, value) out.name = m.name;
// Expands to nothing, which leaves the field at the value `out` was constructed with.
#define ORVANE_KEEP_INITIAL(name, type, value)
  ORVANE_MODEL_FIELDS(ORVANE_COPY_OPTION, ORVANE_COPY_FIXED, ORVANE_KEEP_INITIAL)
#undef ORVANE_COPY_OPTION
#undef ORVANE_COPY_FIXED
#undef ORVANE_KEEP_INITIAL
  return out;
}

std::string_view first_nan_field(const OrvaneModel& model) {
  std::string_view found;
  for_each_model_field(model, [&](const char* name, FieldOrigin, const auto& field) {
    // Testing `found` first keeps the earliest name and spares the later fields their scan.
    if (found.empty() && holds_nan(field)) found = name;
  });
  return found;
}

// To serve as the list for first_trained_nan_field this must run before the fit, because a fit can
// write an option itself, and a NaN it wrote would then pass as a given one.
std::vector<std::string_view> nan_option_names(const OrvaneModel& model) {
  std::vector<std::string_view> out;
  for_each_model_field(model, [&](const char* name, FieldOrigin origin, const auto& field) {
    if (origin == FieldOrigin::kOption && holds_nan(field)) out.emplace_back(name);
  });
  return out;
}

std::string_view first_trained_nan_field(const OrvaneModel& model,
                                         std::span<const std::string_view> given_nan_options) {
  std::string_view found;
  for_each_model_field(model, [&](const char* name, FieldOrigin origin, const auto& field) {
    if (!found.empty() || !holds_nan(field)) return;
    // Only options can be excused; a trained field with a NaN is reported whatever the list says.
    // If learning_rate is NaN and listed, the visit moves on to the next field, but a NaN
    // base_score that is not listed is returned.
    if (origin == FieldOrigin::kOption &&
        std::find(given_nan_options.begin(), given_nan_options.end(), std::string_view(name)) !=
            given_nan_options.end()) {
      return;
    }
    found = name;
  });
  return found;
}

}  // namespace orvane
