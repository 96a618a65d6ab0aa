#include "tree/virtual_feature.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "platform/numeric.h"
#include "platform/status.h"

namespace orvane {
namespace {

using Def = VirtualFeatureDef;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Level lookup of v in strictly ascending `levels`: a fixed number of halving steps for a given
// number of levels, then an exact (IEEE) equality test, so 0.0 matches -0.0 and a value between
// levels, outside them or infinite falls to the default. A match past the end of a short table
// takes the default too.
double level_lookup(const std::vector<double>& levels, const std::vector<double>& table,
                    double fallback, double v) {
  std::size_t size = levels.size();
  if (size == 0) return fallback;
  std::size_t base = 0;
  while (size > 1) {
    const std::size_t half = size / 2;
    if (levels[base + half] <= v) base += half;
    size -= half;
  }
  if (levels[base] == v && base < table.size()) return table[base];
  return fallback;
}

double sign_factor(double x, double threshold) { return x > threshold ? 1.0 : -1.0; }

// What one definition's value is read from: a reader of its columns, and which values read make
// the result missing (NaN only on a raw row; NaN and infinities on training columns).
template <class Get, class Missing>
struct VirtualRowReader {
  const Get& get;
  const Missing& missing;
};

// Reads column c into v; false when the value is missing.
template <class R>
bool read_column(const R& r, uint32_t c, double& v) {
  v = r.get(c);
  return !r.missing(v);
}

// One definition's value: the values are read in field order and each tested as it is read.
template <class R>
double virtual_value(const R& r, const Def::Identity& d) {
  return r.get(d.column);
}
template <class R>
double virtual_value(const R& r, const Def::Ratio& d) {
  double xi, xj;
  if (!read_column(r, d.i, xi) || !read_column(r, d.j, xj)) return kNaN;
  return xi / (d.eps_floor + std::fabs(xj));
}
template <class R>
double virtual_value(const R& r, const Def::Diff& d) {
  double xi, xj;
  if (!read_column(r, d.i, xi) || !read_column(r, d.j, xj)) return kNaN;
  return xi - xj;
}
template <class R>
double virtual_value(const R& r, const Def::Product& d) {
  double xi, xj;
  if (!read_column(r, d.i, xi) || !read_column(r, d.j, xj)) return kNaN;
  return xi * xj;
}
template <class R>
double virtual_value(const R& r, const Def::HingePos& d) {
  double x;
  if (!read_column(r, d.i, x)) return kNaN;
  return floor_at(x - d.threshold, 0.0);
}
template <class R>
double virtual_value(const R& r, const Def::HingeNeg& d) {
  double x;
  if (!read_column(r, d.i, x)) return kNaN;
  return floor_at(d.threshold - x, 0.0);
}
template <class R>
double virtual_value(const R& r, const Def::GatedAbove& d) {
  double gate, value;
  if (!read_column(r, d.gate_i, gate) || !read_column(r, d.value_j, value)) return kNaN;
  return gate > d.threshold ? value : 0.0;
}
template <class R>
double virtual_value(const R& r, const Def::GatedBelow& d) {
  double gate, value;
  if (!read_column(r, d.gate_i, gate) || !read_column(r, d.value_j, value)) return kNaN;
  return gate <= d.threshold ? value : 0.0;
}
// The value the category's level holds (its mean or its spread), the default for a level the
// table does not know.
template <class R, class D>
double category_level_value(const R& r, const D& d) {
  double c;
  if (!read_column(r, d.cat_j, c)) return kNaN;
  return level_lookup(d.levels, d.values, d.default_value, c);
}
template <class R>
double virtual_value(const R& r, const Def::CatMeanBy& d) {
  return category_level_value(r, d);
}
template <class R>
double virtual_value(const R& r, const Def::CatDevBy& d) {
  double x, c;
  if (!read_column(r, d.num_i, x) || !read_column(r, d.cat_j, c)) return kNaN;
  return x - level_lookup(d.levels, d.means, d.default_mean, c);
}
template <class R>
double virtual_value(const R& r, const Def::CatStdBy& d) {
  return category_level_value(r, d);
}
template <class R>
double virtual_value(const R& r, const Def::Log1p& d) {
  double x;
  if (!read_column(r, d.i, x)) return kNaN;
  // Shift first, then add one, then floor: the order fixes the rounding.
  return std::log(floor_at((x - d.shift) + 1.0, 1e-9));
}
template <class R>
double virtual_value(const R& r, const Def::SqrtAbs& d) {
  double x;
  if (!read_column(r, d.i, x)) return kNaN;
  return std::sqrt(std::fabs(x));
}
template <class R>
double virtual_value(const R& r, const Def::Square& d) {
  double x;
  if (!read_column(r, d.i, x)) return kNaN;
  return x * x;
}
template <class R>
double virtual_value(const R& r, const Def::Walsh2& d) {
  double xi, xj;
  if (!read_column(r, d.i, xi) || !read_column(r, d.j, xj)) return kNaN;
  return sign_factor(xi, d.threshold_i) * sign_factor(xj, d.threshold_j);
}
template <class R>
double virtual_value(const R& r, const Def::Walsh3& d) {
  double xi, xj, xk;
  if (!read_column(r, d.i, xi) || !read_column(r, d.j, xj) || !read_column(r, d.k, xk)) {
    return kNaN;
  }
  return sign_factor(xi, d.threshold_i) * sign_factor(xj, d.threshold_j) *
         sign_factor(xk, d.threshold_k);
}

}  // namespace

VirtualFeatureColumns virtual_feature_columns(const VirtualFeatureDef& def) {
  VirtualFeatureColumns out;
  auto add = [&](uint32_t c) { out.columns[out.count++] = c; };
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, Def::Identity>) {
          add(d.column);
        } else if constexpr (std::is_same_v<D, Def::GatedAbove> ||
                             std::is_same_v<D, Def::GatedBelow>) {
          add(d.gate_i);
          add(d.value_j);
        } else if constexpr (std::is_same_v<D, Def::CatMeanBy> ||
                             std::is_same_v<D, Def::CatDevBy> || std::is_same_v<D, Def::CatStdBy>) {
          add(d.num_i);
          add(d.cat_j);
        } else if constexpr (std::is_same_v<D, Def::Walsh3>) {
          add(d.i);
          add(d.j);
          add(d.k);
        } else if constexpr (std::is_same_v<D, Def::Ratio> || std::is_same_v<D, Def::Diff> ||
                             std::is_same_v<D, Def::Product> || std::is_same_v<D, Def::Walsh2>) {
          add(d.i);
          add(d.j);
        } else {
          add(d.i);
        }
      },
      def.kind);
  return out;
}

const char* virtual_feature_op_name(const VirtualFeatureDef& def) {
  static constexpr const char* kNames[] = {
      "identity",    "ratio",       "diff",        "product",    "hinge_pos",  "hinge_neg",
      "gated_above", "gated_below", "cat_mean_by", "cat_dev_by", "cat_std_by", "log1p",
      "sqrt_abs",    "square",      "walsh2",      "walsh3"};
  static_assert(std::size(kNames) == std::variant_size_v<VirtualFeatureDef::Kind>);
  return kNames[def.tag()];
}

double eval_virtual_feature_row(const VirtualFeatureDef& def, std::span<const double> row) {
  const auto get = [row](uint32_t c) { return c < row.size() ? row[c] : kNaN; };
  const auto missing = [](double v) { return std::isnan(v); };
  const VirtualRowReader<decltype(get), decltype(missing)> reader{get, missing};
  return std::visit([&reader](const auto& d) { return virtual_value(reader, d); }, def.kind);
}

std::vector<double> eval_virtual_feature_columns(const VirtualFeatureDef& def,
                                                 std::span<const std::vector<double>> columns) {
  if (columns.empty() || columns[0].empty()) return {};
  const std::size_t n = columns[0].size();
  const VirtualFeatureColumns used = virtual_feature_columns(def);
  for (std::size_t u = 0; u < used.count; ++u) {
    const uint32_t c = used.columns[u];
    ORVANE_CHECK(c < columns.size(), "virtual feature reads column " + std::to_string(c) + " of " +
                                         std::to_string(columns.size()));
    ORVANE_CHECK(columns[c].size() >= n, "virtual feature column " + std::to_string(c) +
                                             " is shorter than the first column");
  }
  std::vector<double> out(n);
  const auto missing = [](double v) { return !std::isfinite(v); };
  // One dispatch on the kind, then a plain loop over the rows.
  std::visit(
      [&](const auto& d) {
        for (std::size_t r = 0; r < n; ++r) {
          const auto get = [&columns, r](uint32_t c) { return columns[c][r]; };
          const VirtualRowReader<decltype(get), decltype(missing)> reader{get, missing};
          out[r] = virtual_value(reader, d);
        }
      },
      def.kind);
  return out;
}

}  // namespace orvane
