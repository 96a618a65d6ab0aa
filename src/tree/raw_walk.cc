#include "tree/raw_walk.h"

#include <cmath>
#include <limits>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"
#include "tree/edge_binning.h"
#include "tree/virtual_feature.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::vector<double>& edges_of(const BinnedData& b, uint64_t f) {
  return checked_at(b.bin_edges, static_cast<std::size_t>(f));
}

// How one inner node routes a raw row.
enum class RawStep : uint8_t { kLeft, kRight, kUndecidedPair, kUnknownCategory };

// The node test shared by the raw walks. Scalar-split nodes read *scalar (missing direction
// when there is none or it is not finite).
RawStep raw_node_step(const DecisionTree& t, std::size_t n, const BinnedData& b,
                      std::span<const double> row, const double* scalar) {
  const bool miss = t.missing_goes_left[n];
  const RawStep miss_step = miss ? RawStep::kLeft : RawStep::kRight;
  auto side = [](bool left) { return left ? RawStep::kLeft : RawStep::kRight; };
  const uint32_t f = t.split_features[n];
  if (f == kScalarSplitNode) {
    if (scalar == nullptr || !std::isfinite(*scalar)) return miss_step;
    return side(*scalar <= static_cast<double>(t.oblique_thresholds[n]));
  }
  if (t.is_oblique_split[n]) {
    const auto [decided, s] = oblique_goes_left_raw(t, n, b, row);
    if (!decided) return miss_step;
    return side(s <= static_cast<double>(t.oblique_thresholds[n]));
  }
  const double x = raw_feature_value(b, row, f);
  if (std::isnan(x)) return miss_step;
  if (t.cat_pair_feat2[n] != kNoFeature) {
    const uint8_t d = cat_pair_goes_left_raw(t, n, b, row);
    return d == 2 ? RawStep::kUndecidedPair : side(d == 1);
  }
  const std::vector<double>& edges = edges_of(b, f);
  if (t.is_cat_split[n]) {
    // A mask on a categorical feature names levels; on a numeric feature (an interval split)
    // it names numeric codes, so the value's code is tested exactly as a binned walk would.
    if (!is_categorical(b, f)) {
      const std::optional<std::size_t> pos = value_position(edges, x);
      if (!pos) return RawStep::kUnknownCategory;
      return side(walk_detail::mask_has(t.cat_left_masks[n], static_cast<uint32_t>(*pos)));
    }
    const std::optional<std::size_t> level = category_code_raw(b, f, x);
    if (!level) return RawStep::kUnknownCategory;
    return side(walk_detail::mask_has(t.cat_left_masks[n], static_cast<uint32_t>(*level)));
  }
  const uint16_t bin = t.split_bins[n];
  if (bin >= edges.size()) return RawStep::kLeft;
  return side(x <= edges[bin]);
}

// The step of node n, with an undecided categorical test sent to the missing direction when
// `routing` asks for it.
RawStep routed_step(const DecisionTree& t, std::size_t n, const BinnedData& b,
                    std::span<const double> row, const double* scalar, UndecidedRouting routing) {
  const RawStep step = raw_node_step(t, n, b, row, scalar);
  if (routing == UndecidedRouting::kBlend ||
      (step != RawStep::kUndecidedPair && step != RawStep::kUnknownCategory)) {
    return step;
  }
  return t.missing_goes_left[n] ? RawStep::kLeft : RawStep::kRight;
}

double walk_raw(const DecisionTree& t, std::size_t n, const BinnedData& b,
                std::span<const double> row, const double* scalar, UndecidedRouting routing) {
  for (;;) {
    if (t.split_features[n] == kLeafNode) return leaf_output_raw(t, n, b, row);
    switch (routed_step(t, n, b, row, scalar, routing)) {
      case RawStep::kLeft:
        n = t.left_children[n];
        break;
      case RawStep::kRight:
        n = t.right_children[n];
        break;
      default: {
        double wl = 0, wr = 0;
        if (!blend_weights(t, n, wl, wr)) return t.values[n];
        return wl * walk_raw(t, t.left_children[n], b, row, scalar, routing) +
               wr * walk_raw(t, t.right_children[n], b, row, scalar, routing);
      }
    }
  }
}

// The numeric code binning gives feature f of a raw row, as a position; none where that code is
// missing. A virtual feature is evaluated from the row and placed among its own edges, as
// prediction bins it: a finite value of one without edges takes code 0 there, not the missing
// code a raw column without edges gives. Reading row[f] instead would miss every virtual
// feature, whose index lies past the raw columns.
std::optional<std::size_t> numeric_position_raw(const BinnedData& b, std::span<const double> row,
                                                uint64_t f) {
  const double x = raw_feature_value(b, row, f);
  if (std::isnan(x)) return std::nullopt;
  const std::vector<double>& edges = edges_of(b, f);
  if (edges.empty() && f >= b.virtual_first_id) return std::size_t{0};
  return value_position(edges, x);
}

// The value position of a leaf-term regressor, or none (the term then adds nothing).
bool term_position(const BinnedData& b, std::span<const double> row, uint64_t f, double& out) {
  if (f == kNoFeature) return false;
  const std::optional<std::size_t> pos = numeric_position_raw(b, row, f);
  if (!pos) return false;
  out = static_cast<double>(*pos);
  return true;
}

double raw_leaf_terms(const DecisionTree& t, std::size_t n, const BinnedData& b,
                      std::span<const double> row) {
  // The same terms as on binned rows, each code replaced by the raw value's position.
  struct PositionReader {
    const BinnedData& b;
    std::span<const double> row;
    uint32_t operator()(uint64_t f) const {
      double pos = 0;
      return term_position(b, row, f, pos) ? static_cast<uint32_t>(pos) : kCodeOutside;
    }
  };
  return leaf_extra_terms(t, n, PositionReader{b, row});
}

}  // namespace

bool blend_weights(const DecisionTree& t, std::size_t n, double& wl, double& wr) {
  const std::size_t l = t.left_children[n], r = t.right_children[n];
  const double cl = l < t.node_count.size() ? t.node_count[l] : 0.0;
  const double cr = r < t.node_count.size() ? t.node_count[r] : 0.0;
  if (cl + cr > 0) {
    wl = cl / (cl + cr);
    wr = cr / (cl + cr);
    return true;
  }
  const double hl = floor_at(l < t.node_h_sum.size() ? t.node_h_sum[l] : 0.0, 0.0);
  const double hr = floor_at(r < t.node_h_sum.size() ? t.node_h_sum[r] : 0.0, 0.0);
  if (hl + hr > 0) {
    wl = hl / (hl + hr);
    wr = hr / (hl + hr);
    return true;
  }
  return false;
}

double raw_feature_value(const BinnedData& b, std::span<const double> row, uint64_t j) {
  if (j >= b.virtual_first_id) {
    const uint64_t k = j - b.virtual_first_id;
    if (k >= b.virtual_defs.size()) return kNaN;
    // Binning gives a non-finite virtual value the missing code, so it is missing here too.
    const double v = eval_virtual_feature_row(b.virtual_defs[k], row);
    return std::isfinite(v) ? v : kNaN;
  }
  return j < row.size() ? row[j] : kNaN;
}

std::optional<std::size_t> category_code_raw(const BinnedData& b, uint64_t f, double x) {
  // The code binning gives x, so that every raw walk tests the category `predict` tests: a
  // value near a level (1.8 beside level 2) is another category, not that level.
  const uint16_t code = categorical_bin_code(edges_of(b, f), x, has_category_other_bin(b, f));
  if (code == kMissingBin) return std::nullopt;
  return code;
}

std::pair<bool, double> oblique_goes_left_raw(const DecisionTree& t, std::size_t n,
                                              const BinnedData& b, std::span<const double> row) {
  if (2 * n + 1 >= t.oblique_features.size() || 2 * n + 1 >= t.oblique_weights.size()) {
    return {false, 0.0};
  }
  auto position = [&](uint32_t f, double& out) {
    const std::optional<std::size_t> pos = numeric_position_raw(b, row, f);
    if (!pos) return false;
    out = static_cast<double>(*pos);
    return true;
  };
  const uint32_t f1 = t.oblique_features[2 * n];
  const uint32_t f2 = t.oblique_features[2 * n + 1];
  double p1 = 0.0;
  if (f1 == kNoFeature || !position(f1, p1)) return {false, 0.0};
  double s = p1 * static_cast<double>(t.oblique_weights[2 * n]);
  if (f2 == kNoFeature) return {true, s};
  double p2 = 0.0;
  if (!position(f2, p2)) return {false, 0.0};
  s += p2 * static_cast<double>(t.oblique_weights[2 * n + 1]);
  return {true, s};
}

uint8_t cat_pair_goes_left_raw(const DecisionTree& t, std::size_t n, const BinnedData& b,
                               std::span<const double> row) {
  const uint32_t fa = t.split_features[n];
  const uint32_t fb = t.cat_pair_feat2[n];
  const double a = checked_at(row, fa);
  const double v = checked_at(row, fb);
  // A row missing either value follows the missing direction, as its binned codes do: that is
  // where the split search put the missing rows when it scored the pair.
  if (std::isnan(a) || std::isnan(v)) return t.missing_goes_left[n] ? 1 : 0;
  const std::optional<std::size_t> la = category_code_raw(b, fa, a);
  const std::optional<std::size_t> lb = category_code_raw(b, fb, v);
  if (!la || !lb) return 2;
  const std::vector<uint8_t>& map_a = t.cat_pair_bucket_map_a[n];
  const std::vector<uint8_t>& map_b = t.cat_pair_bucket_map_b[n];
  if (*la >= map_a.size() || *lb >= map_b.size()) return 2;
  const uint32_t k = t.cat_pair_k_buckets[n];
  if (k == 0) return 2;
  const uint32_t cell = k * map_a[*la] + map_b[*lb];
  if (cell >= 64) return 2;
  return static_cast<uint8_t>((t.cat_pair_cell_mask[n] >> cell) & 1u);
}

double leaf_output_raw(const DecisionTree& t, std::size_t n, const BinnedData& b,
                       std::span<const double> row) {
  const std::optional<CatLookup>& lookup = t.cat_lookups[n];
  if (!lookup.has_value()) return t.values[n] + raw_leaf_terms(t, n, b, row);
  const CatLookup& l = *lookup;
  const double d = l.default_value;
  if (l.is_numeric) {
    const uint64_t k = l.n_coarse_bins;
    if (k == 0) return d;
    // The cell of the value's numeric code, a virtual feature's evaluated from the row as
    // binning evaluates it (missing: the default, as for the missing code).
    auto cell = [&](uint32_t f, uint64_t& out) {
      const double x = raw_feature_value(b, row, f);
      if (std::isnan(x)) return false;
      const std::optional<std::size_t> pos = value_position(edges_of(b, f), x);
      out = coarse_cell(pos.value_or(0), k);
      return true;
    };
    uint64_t c1 = 0, c2 = 0;
    if (!cell(l.feature, c1)) return d;
    if (l.feature2 == kNoFeature) return lookup_cell_value(l, c1);
    if (!cell(l.feature2, c2)) return d;
    return lookup_cell_value(l, c2 + c1 * (l.pair_stride != 0 ? l.pair_stride : k));
  }
  // A virtual feature has no lookup-bin code of its own: binning gives every row 0, as here.
  // Other features beyond the raw row give the default value.
  auto code = [&](uint32_t f, uint64_t& out) {
    if (f >= row.size()) {
      out = 0;
      return f >= b.virtual_first_id && f - b.virtual_first_id < b.virtual_defs.size();
    }
    const std::optional<uint16_t> c = raw_value_to_cll_bin(f, row, b);
    if (!c) return false;
    out = *c;
    return true;
  };
  uint64_t b1 = 0, b2 = 0, b3 = 0;
  if (!code(l.feature, b1)) return d;
  if (l.feature2 != kNoFeature) {
    if (!code(l.feature2, b2)) return d;
    if (l.feature3 != kNoFeature && !code(l.feature3, b3)) return d;
  }
  return lookup_cell_value(l, categorical_lookup_index(l, b1, b2, b3));
}

double predict_row_raw(const DecisionTree& t, std::size_t node, const BinnedData& b,
                       std::span<const double> row, UndecidedRouting routing) {
  return walk_raw(t, node, b, row, nullptr, routing);
}

double predict_row_raw_ext(const DecisionTree& t, std::size_t node, const BinnedData& b,
                           std::span<const double> row, double scalar, UndecidedRouting routing) {
  return walk_raw(t, node, b, row, &scalar, routing);
}

double predict_row_raw_simple(const DecisionTree& t, const BinnedData& b,
                              std::span<const double> row) {
  std::size_t n = 0;
  while (t.split_features[n] != kLeafNode) {
    const uint32_t f = t.split_features[n];
    const double x = raw_feature_value(b, row, f);
    bool left;
    if (std::isnan(x)) {
      left = t.missing_goes_left[n];
    } else {
      const std::vector<double>& edges = edges_of(b, f);
      const uint16_t bin = t.split_bins[n];
      left = bin >= edges.size() || x <= edges[bin];
    }
    n = left ? t.left_children[n] : t.right_children[n];
  }
  return t.values[n];
}

double predict_row_raw_shrunk(const DecisionTree& t, std::size_t n, const BinnedData& b,
                              std::span<const double> row, uint64_t depth, double lambda,
                              UndecidedRouting routing) {
  if (t.split_features[n] == kLeafNode) return t.values[n];
  const double h = n < t.node_h_sum.size() ? t.node_h_sum[n] : 0.0;
  const double denom =
      lambda * std::ldexp(1.0, static_cast<int>(std::min<uint64_t>(depth, 20))) + h;
  const double w = denom > 0 ? h / denom : 1.0;
  double v;
  switch (routed_step(t, n, b, row, nullptr, routing)) {
    case RawStep::kLeft:
      v = predict_row_raw_shrunk(t, t.left_children[n], b, row, depth + 1, lambda, routing);
      break;
    case RawStep::kRight:
      v = predict_row_raw_shrunk(t, t.right_children[n], b, row, depth + 1, lambda, routing);
      break;
    default: {
      double wl = 0, wr = 0;
      if (!blend_weights(t, n, wl, wr)) return t.values[n];
      v = wl * predict_row_raw_shrunk(t, t.left_children[n], b, row, depth + 1, lambda, routing) +
          wr * predict_row_raw_shrunk(t, t.right_children[n], b, row, depth + 1, lambda, routing);
    }
  }
  return w * v + (1.0 - w) * t.values[n];
}

std::size_t leaf_of_row_raw(const DecisionTree& t, const BinnedData& b, std::span<const double> row,
                            const double* scalar) {
  std::size_t node = 0;
  while (t.split_features[node] != kLeafNode) {
    const bool left =
        routed_step(t, node, b, row, scalar, UndecidedRouting::kMissingDirection) == RawStep::kLeft;
    node = left ? t.left_children[node] : t.right_children[node];
  }
  return node;
}

std::vector<uint32_t> leaf_indices_rows_raw(std::span<const DecisionTree> trees,
                                            const BinnedData& b, std::span<const double> rows,
                                            std::size_t n_cols, std::size_t begin,
                                            std::size_t end) {
  if (end <= begin) return {};
  const std::size_t n = end - begin, n_trees = trees.size();
  ORVANE_CHECK(end * n_cols <= rows.size(), "row range beyond the raw matrix");
  std::vector<uint32_t> out(n * n_trees);
  parallel_for(n, 256, [&](std::size_t i) {
    const std::span<const double> row = rows.subspan((begin + i) * n_cols, n_cols);
    for (std::size_t k = 0; k < n_trees; ++k) {
      const DecisionTree& t = trees[k];
      std::size_t node = 0;
      while (t.split_features[node] != kLeafNode) {
        const bool left = routed_step(t, node, b, row, nullptr,
                                      UndecidedRouting::kMissingDirection) == RawStep::kLeft;
        node = left ? t.left_children[node] : t.right_children[node];
      }
      out[i * n_trees + k] = static_cast<uint32_t>(node);
    }
  });
  return out;
}

}  // namespace orvane
