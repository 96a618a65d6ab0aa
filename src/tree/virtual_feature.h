// The definition of a virtual feature: a model input that is not stored as a column of the raw
// row but computed from one to three of its columns whenever a tree needs it.
//
// The kinds form a closed set stored in model files by name, so they are a tagged union rather
// than an open hierarchy: the variant index is the kind's tag (0 to 15, in declaration order),
// and each kind is a plain struct whose fields keep the order in which model files list them.
// Definitions own their vectors and never change after creation; copying a definition copies
// everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace orvane {

struct VirtualFeatureDef {
  // Column indices address the model's input row: the raw columns followed by the derived
  // columns that prediction re-creates.

  // Copy of one column (tag 0).
  struct Identity {
    uint32_t column = 0;
    bool operator==(const Identity&) const = default;
  };
  // x[i] / (eps_floor + |x[j]|) (tag 1).
  struct Ratio {
    uint32_t i = 0;
    uint32_t j = 0;
    double eps_floor = 0.0;
    bool operator==(const Ratio&) const = default;
  };
  // x[i] - x[j] (tag 2).
  struct Diff {
    uint32_t i = 0;
    uint32_t j = 0;
    bool operator==(const Diff&) const = default;
  };
  // x[i] * x[j] (tag 3).
  struct Product {
    uint32_t i = 0;
    uint32_t j = 0;
    bool operator==(const Product&) const = default;
  };
  // max(x[i] - threshold, 0) (tag 4).
  struct HingePos {
    uint32_t i = 0;
    double threshold = 0.0;
    bool operator==(const HingePos&) const = default;
  };
  // max(threshold - x[i], 0) (tag 5).
  struct HingeNeg {
    uint32_t i = 0;
    double threshold = 0.0;
    bool operator==(const HingeNeg&) const = default;
  };
  // x[value_j] when x[gate_i] > threshold, else 0 (tag 6).
  struct GatedAbove {
    uint32_t gate_i = 0;
    uint32_t value_j = 0;
    double threshold = 0.0;
    bool operator==(const GatedAbove&) const = default;
  };
  // x[value_j] when x[gate_i] <= threshold, else 0 (tag 7).
  struct GatedBelow {
    uint32_t gate_i = 0;
    uint32_t value_j = 0;
    double threshold = 0.0;
    bool operator==(const GatedBelow&) const = default;
  };
  // Per-category mean of column num_i, looked up by the category in column cat_j (tag 8).
  // `default_value` is the field that model files call "default" (a C++ keyword).
  struct CatMeanBy {
    uint32_t num_i = 0;
    uint32_t cat_j = 0;
    std::vector<double> levels;
    std::vector<double> values;
    double default_value = 0.0;
    bool operator==(const CatMeanBy&) const = default;
  };
  // x[num_i] minus the per-category mean of column num_i (tag 9).
  struct CatDevBy {
    uint32_t num_i = 0;
    uint32_t cat_j = 0;
    std::vector<double> levels;
    std::vector<double> means;
    double default_mean = 0.0;
    bool operator==(const CatDevBy&) const = default;
  };
  // Per-category standard deviation of column num_i (tag 10); `default_value` as in CatMeanBy.
  struct CatStdBy {
    uint32_t num_i = 0;
    uint32_t cat_j = 0;
    std::vector<double> levels;
    std::vector<double> values;
    double default_value = 0.0;
    bool operator==(const CatStdBy&) const = default;
  };
  // ln(max((x[i] - shift) + 1, 1e-9)) (tag 11).
  struct Log1p {
    uint32_t i = 0;
    double shift = 0.0;
    bool operator==(const Log1p&) const = default;
  };
  // sqrt(|x[i]|) (tag 12).
  struct SqrtAbs {
    uint32_t i = 0;
    bool operator==(const SqrtAbs&) const = default;
  };
  // x[i] * x[i] (tag 13).
  struct Square {
    uint32_t i = 0;
    bool operator==(const Square&) const = default;
  };
  // Product of the signs of x[i] and x[j] against their thresholds (tag 14).
  struct Walsh2 {
    uint32_t i = 0;
    double threshold_i = 0.0;
    uint32_t j = 0;
    double threshold_j = 0.0;
    bool operator==(const Walsh2&) const = default;
  };
  // Product of three such signs (tag 15).
  struct Walsh3 {
    uint32_t i = 0;
    double threshold_i = 0.0;
    uint32_t j = 0;
    double threshold_j = 0.0;
    uint32_t k = 0;
    double threshold_k = 0.0;
    bool operator==(const Walsh3&) const = default;
  };

  using Kind =
      std::variant<Identity, Ratio, Diff, Product, HingePos, HingeNeg, GatedAbove, GatedBelow,
                   CatMeanBy, CatDevBy, CatStdBy, Log1p, SqrtAbs, Square, Walsh2, Walsh3>;

  // Initialised explicitly: the kinds are nested in this struct, so the variant cannot see them
  // as default-constructible while the struct is being declared.
  Kind kind{Identity{}};

  // The kind's tag, 0 to 15.
  std::size_t tag() const { return kind.index(); }

  bool operator==(const VirtualFeatureDef&) const = default;
};

// The columns a definition reads, in the order it reads them (i, j, k; gate_i, value_j; num_i,
// cat_j). CatMeanBy and CatStdBy name num_i as well, although their value depends on cat_j only.
struct VirtualFeatureColumns {
  uint32_t columns[3] = {0, 0, 0};
  std::size_t count = 0;
};
VirtualFeatureColumns virtual_feature_columns(const VirtualFeatureDef& def);

// The kind's lower-case operation name ("identity", "ratio", ..., "walsh3").
const char* virtual_feature_op_name(const VirtualFeatureDef& def);

// The value of a virtual feature for one model input row (raw columns followed by the derived
// columns); NaN means missing. A NaN among the values read gives NaN (Identity copies its value
// whatever it is); infinities take part as ordinary values. A column at or beyond the row's end
// reads as missing, so a short row (a matrix narrower than the training one, a definition from
// an edited file) is never read outside. Allocates nothing; safe to call from many threads.
double eval_virtual_feature_row(const VirtualFeatureDef& def, std::span<const double> row);

// The same formulas over whole training columns (columns[c][r]): one value per row, n being the
// length of the first column (empty result for no columns or an empty first column). Unlike
// the row evaluation, an infinite value read makes the result NaN as a NaN does (Identity again
// copies). On rows whose values read are all finite both evaluations give identical bits. A
// column index beyond the list, or a used column shorter than n, is an internal fault.
std::vector<double> eval_virtual_feature_columns(const VirtualFeatureDef& def,
                                                 std::span<const std::vector<double>> columns);

}  // namespace orvane
