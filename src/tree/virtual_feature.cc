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

// One definition's value from a reader of its columns. `Missing` tells which values read make
// the result missing (NaN only on a raw row; NaN and infinities on training columns). The
// values are read in field order and each tested as it is read.
template <class Get, class Missing>
struct Evaluator {
  const Get& get;
  const Missing& missing;

  // Reads column c into v; false when the value is missing.
  bool read(uint32_t c, double& v) const {
    v = get(c);
    return !missing(v);
  }

  double operator()(const Def::Identity& d) const { return get(d.column); }
  double operator()(const Def::Ratio& d) const {
    double xi, xj;
    if (!read(d.i, xi) || !read(d.j, xj)) return kNaN;
    return xi / (d.eps_floor + std::fabs(xj));
  }
  double operator()(const Def::Diff& d) const {
    double xi, xj;
    if (!read(d.i, xi) || !read(d.j, xj)) return kNaN;
    return xi - xj;
  }
  double operator()(const Def::Product& d) const {
    double xi, xj;
    if (!read(d.i, xi) || !read(d.j, xj)) return kNaN;
    return xi * xj;
  }
  double operator()(const Def::HingePos& d) const {
    double x;
    if (!read(d.i, x)) return kNaN;
    return floor_at(x - d.threshold, 0.0);
  }
  double operator()(const Def::HingeNeg& d) const {
    double x;
    if (!read(d.i, x)) return kNaN;
    return floor_at(d.threshold - x, 0.0);
  }
  double operator()(const Def::GatedAbove& d) const {
    double gate, value;
    if (!read(d.gate_i, gate) || !read(d.value_j, value)) return kNaN;
    return gate > d.threshold ? value : 0.0;
  }
  double operator()(const Def::GatedBelow& d) const {
    double gate, value;
    if (!read(d.gate_i, gate) || !read(d.value_j, value)) return kNaN;
    return gate <= d.threshold ? value : 0.0;
  }
  double operator()(const Def::CatMeanBy& d) const {
    double c;
    if (!read(d.cat_j, c)) return kNaN;
    return level_lookup(d.levels, d.values, d.default_value, c);
  }
  double operator()(const Def::CatDevBy& d) const {
    double x, c;
    if (!read(d.num_i, x) || !read(d.cat_j, c)) return kNaN;
    return x - level_lookup(d.levels, d.means, d.default_mean, c);
  }
  double operator()(const Def::CatStdBy& d) const {
    double c;
    if (!read(d.cat_j, c)) return kNaN;
    return level_lookup(d.levels, d.values, d.default_value, c);
  }
  double operator()(const Def::Log1p& d) const {
    double x;
    if (!read(d.i, x)) return kNaN;
    // Shift first, then add one, then floor: the order fixes the rounding.
    return std::log(floor_at((x - d.shift) + 1.0, 1e-9));
  }
  double operator()(const Def::SqrtAbs& d) const {
    double x;
    if (!read(d.i, x)) return kNaN;
    return std::sqrt(std::fabs(x));
  }
  double operator()(const Def::Square& d) const {
    double x;
    if (!read(d.i, x)) return kNaN;
    return x * x;
  }
  double operator()(const Def::Walsh2& d) const {
    double xi, xj;
    if (!read(d.i, xi) || !read(d.j, xj)) return kNaN;
    return sign_factor(xi, d.threshold_i) * sign_factor(xj, d.threshold_j);
  }
  double operator()(const Def::Walsh3& d) const {
    double xi, xj, xk;
    if (!read(d.i, xi) || !read(d.j, xj) || !read(d.k, xk)) return kNaN;
    return sign_factor(xi, d.threshold_i) * sign_factor(xj, d.threshold_j) *
           sign_factor(xk, d.threshold_k);
  }
};

template <class Get, class Missing>
Evaluator<Get, Missing> evaluator(const Get& get, const Missing& missing) {
  return {get, missing};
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
  return std::visit(evaluator(get, missing), def.kind);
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
          out[r] = evaluator(get, missing)(d);
        }
      },
      def.kind);
  return out;
}

}  // namespace orvane
