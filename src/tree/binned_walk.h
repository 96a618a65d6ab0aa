// Routing binned rows through a tree.
//
// One node test serves every binned walk: the codes may come from the training matrix, from a
// feature-major matrix of rows binned with stored edges, or from a row-major matrix; a small
// reader type hides the layout so the walk itself is written once and inlined into each kernel.
// A code of 65535 is missing and follows the node's missing direction.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/status.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// A reader's answer for a feature that lies beyond its code matrix.
inline constexpr uint32_t kCodeOutside = 0x10000u;

// Codes of one row in a feature-major matrix (feature f, row r at f * n_rows + r).
struct FeatureMajorRow {
  const uint16_t* codes = nullptr;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;  // columns present in the matrix
  std::size_t row = 0;

  uint32_t operator()(uint64_t f) const {
    return f < n_features ? codes[f * n_rows + row] : kCodeOutside;
  }
};

// Codes of one row in a row-major matrix (row r, feature f at r * n_features + f).
struct RowMajorRow {
  const uint16_t* row_codes = nullptr;  // the row's first code
  std::size_t n_features = 0;

  uint32_t operator()(uint64_t f) const { return f < n_features ? row_codes[f] : kCodeOutside; }
};

inline FeatureMajorRow feature_major_row(std::span<const uint16_t> codes, std::size_t n_rows,
                                         std::size_t row) {
  return {codes.data(), n_rows, n_rows == 0 ? 0 : codes.size() / n_rows, row};
}

// feature_major_row of codes laid out for the matrix's n_features columns or fewer: where they
// hold all n_features, the column count is known without the division feature_major_row
// takes. The two below are formed once a row in the passes over rows, where that division
// cost more than the row's own work.
inline FeatureMajorRow matrix_layer_row(std::span<const uint16_t> codes, const BinnedData& b,
                                        std::size_t row) {
  const std::size_t n_rows = static_cast<std::size_t>(b.n_rows);
  const std::size_t n_features = static_cast<std::size_t>(b.n_features);
  if (n_rows != 0 && codes.size() == n_features * n_rows) {
    return {codes.data(), n_rows, n_features, row};
  }
  return feature_major_row(codes, n_rows, row);
}

inline FeatureMajorRow training_row(const BinnedData& b, std::size_t row) {
  return matrix_layer_row(b.bin_indices, b, row);
}

inline FeatureMajorRow lookup_layer_row(const BinnedData& b, std::size_t row) {
  return matrix_layer_row(b.cll_hash_bins, b, row);
}

inline RowMajorRow row_major_row(std::span<const uint16_t> codes, std::size_t n_features,
                                 std::size_t row) {
  return {codes.data() + row * n_features, n_features};
}

namespace walk_detail {

// The code of a split feature: one beyond the matrix is a fault, never a silent "missing".
template <class Reader>
inline uint32_t split_code(const Reader& code, uint64_t f) {
  const uint32_t c = code(f);
  if (c == kCodeOutside) throw_internal_fault("split feature beyond the code matrix");
  return c;
}

inline bool mask_has(const std::vector<uint64_t>& mask, uint32_t code) {
  const std::size_t word = code / 64;
  return word < mask.size() && ((mask[word] >> (code % 64)) & 1u) != 0;
}

// The bucket maps of a categorical pair as plain arrays.
struct PairMaps {
  const uint8_t* a = nullptr;
  std::size_t n_a = 0;
  const uint8_t* b = nullptr;
  std::size_t n_b = 0;
  uint8_t k = 0;
  uint64_t cell_mask = 0;
};

// 0 right, 1 left, 2 undecided.
inline uint8_t pair_cell_decision(uint32_t a, uint32_t b, const PairMaps& m) {
  if (a == kMissingBin || b == kMissingBin) return 2;
  if (a >= m.n_a || b >= m.n_b || m.k == 0) return 2;
  const uint32_t cell = static_cast<uint32_t>(m.k) * m.a[a] + m.b[b];
  if (cell >= 64) return 2;
  return static_cast<uint8_t>((m.cell_mask >> cell) & 1u);
}

inline uint8_t pair_cell_decision(uint32_t a, uint32_t b, const std::vector<uint8_t>& map_a,
                                  const std::vector<uint8_t>& map_b, uint8_t k,
                                  uint64_t cell_mask) {
  return pair_cell_decision(
      a, b, PairMaps{map_a.data(), map_a.size(), map_b.data(), map_b.size(), k, cell_mask});
}

template <class Reader>
inline bool oblique_goes_left(const DecisionTree& t, std::size_t n, const Reader& code) {
  const bool miss = t.missing_goes_left[n];
  if (2 * n + 1 >= t.oblique_features.size() || 2 * n + 1 >= t.oblique_weights.size()) return miss;
  const uint32_t f1 = t.oblique_features[2 * n];
  const uint32_t f2 = t.oblique_features[2 * n + 1];
  if (f1 == kNoFeature) return miss;
  const uint32_t c1 = split_code(code, f1);
  if (c1 == kMissingBin) return miss;
  double s = static_cast<double>(c1) * static_cast<double>(t.oblique_weights[2 * n]);
  if (f2 != kNoFeature) {
    const uint32_t c2 = split_code(code, f2);
    if (c2 == kMissingBin) return miss;
    s += static_cast<double>(c2) * static_cast<double>(t.oblique_weights[2 * n + 1]);
  }
  return s <= static_cast<double>(t.oblique_thresholds[n]);
}

}  // namespace walk_detail

// Categorical-pair decision of a node for the row the reader points at: 0 right, 1 left,
// 2 undecided (the caller applies the missing direction).
template <class Reader>
inline uint8_t cat_pair_decision(const DecisionTree& t, std::size_t n, const Reader& code) {
  const uint32_t a = walk_detail::split_code(code, t.split_features[n]);
  const uint32_t b = walk_detail::split_code(code, t.cat_pair_feat2[n]);
  return walk_detail::pair_cell_decision(a, b, t.cat_pair_bucket_map_a[n],
                                         t.cat_pair_bucket_map_b[n], t.cat_pair_k_buckets[n],
                                         t.cat_pair_cell_mask[n]);
}

// Whether the row goes to the left child of inner node n. Scalar-split nodes use the given
// scalar (the row's running score) and follow the missing direction when none is given, so a
// walk never reads a code for the scalar-split sentinel.
template <class Reader>
inline bool node_goes_left(const DecisionTree& t, std::size_t n, const Reader& code,
                           const double* scalar = nullptr) {
  const bool miss = t.missing_goes_left[n];
  const uint32_t f = t.split_features[n];
  if (f == kScalarSplitNode) {
    if (scalar == nullptr || !std::isfinite(*scalar)) return miss;
    return *scalar <= static_cast<double>(t.oblique_thresholds[n]);
  }
  if (t.is_oblique_split[n]) return walk_detail::oblique_goes_left(t, n, code);
  if (t.cat_pair_feat2[n] != kNoFeature) {
    const uint8_t d = cat_pair_decision(t, n, code);
    return d == 2 ? miss : d == 1;
  }
  const uint32_t c = walk_detail::split_code(code, f);
  if (c == kMissingBin) return miss;
  if (t.is_cat_split[n]) return walk_detail::mask_has(t.cat_left_masks[n], c);
  return c <= t.split_bins[n];
}

// The simple test: missing direction, categorical mask, numeric threshold. Only for trees
// without oblique, categorical-pair or scalar-split nodes.
template <class Reader>
inline bool node_goes_left_simple(const DecisionTree& t, std::size_t n, const Reader& code) {
  const uint32_t c = walk_detail::split_code(code, t.split_features[n]);
  if (c == kMissingBin) return t.missing_goes_left[n];
  if (t.is_cat_split[n]) return walk_detail::mask_has(t.cat_left_masks[n], c);
  return c <= t.split_bins[n];
}

template <class Reader>
inline std::size_t find_leaf(const DecisionTree& t, const Reader& code,
                             const double* scalar = nullptr) {
  std::size_t n = 0;
  while (t.split_features[n] != kLeafNode) {
    n = node_goes_left(t, n, code, scalar) ? t.left_children[n] : t.right_children[n];
  }
  return n;
}

template <class Reader>
inline std::size_t find_leaf_simple(const DecisionTree& t, const Reader& code) {
  std::size_t n = 0;
  while (t.split_features[n] != kLeafNode) {
    n = node_goes_left_simple(t, n, code) ? t.left_children[n] : t.right_children[n];
  }
  return n;
}

// Sum of a leaf's ramp, leaf-pair and quadratic terms, each regressor being a code taken as a
// number. A term whose feature is unset, beyond the matrix or missing adds nothing.
template <class Reader>
double leaf_extra_terms(const DecisionTree& t, std::size_t n, const Reader& code) {
  auto value = [&](uint64_t f, double& out) {
    if (f == kNoFeature) return false;
    const uint32_t c = code(f);
    if (c == kCodeOutside || c == kMissingBin) return false;
    out = static_cast<double>(c);
    return true;
  };
  double ramp = 0.0;
  const uint64_t k = t.ramp_k;
  if (!t.ramp_slopes.empty() && k > 0 && (n + 1) * k <= t.ramp_features.size() &&
      (n + 1) * k <= t.ramp_slopes.size()) {
    for (uint64_t s = 0; s < k; ++s) {
      double c = 0.0;
      if (value(t.ramp_features[n * k + s], c)) ramp += t.ramp_slopes[n * k + s] * c;
    }
  }
  double pair = 0.0;
  if (n < t.leaf_pair_slopes.size() && 2 * n + 1 < t.leaf_pair_features.size()) {
    double c1 = 0.0, c2 = 0.0;
    if (value(t.leaf_pair_features[2 * n], c1) && value(t.leaf_pair_features[2 * n + 1], c2)) {
      pair = t.leaf_pair_slopes[n] * c1 * c2;
    }
  }
  double quad = 0.0;
  const uint64_t q = t.quad_n_interactions;
  if (!t.quad_slopes.empty() && q > 0 && (n + 1) * q <= t.quad_slopes.size()) {
    for (uint64_t i = 0; i < q && i < t.quad_pairs.size(); ++i) {
      double c1 = 0.0, c2 = 0.0;
      if (value(t.quad_pairs[i].first, c1) && value(t.quad_pairs[i].second, c2)) {
        quad += t.quad_slopes[n * q + i] * c1 * c2;
      }
    }
  }
  return ramp + pair + quad;
}

// Index of a lookup table's cell for categorical cells from lookup-bin codes b1 (b2, b3 when
// the table has them), or the table length when no cell applies.
inline uint64_t categorical_lookup_index(const CatLookup& l, uint64_t b1, uint64_t b2,
                                         uint64_t b3) {
  const uint64_t m = l.bin_values.size() >= 2 ? l.bin_values.size() : 1;
  if (l.feature2 == kNoFeature) return b1;
  if (l.feature3 == kNoFeature) {
    return l.pair_stride != 0 ? b1 * l.pair_stride + b2 : (b1 * 257 + b2) % m;
  }
  if (l.pair_stride != 0 && l.triple_stride != 0) {
    return l.triple_stride * (b1 * l.pair_stride + b2) + b3;
  }
  return (b1 * 257 + b2 * 17 + b3) % m;
}

// Coarse cell of a numeric code: the 256-code range folded onto K cells.
inline uint64_t coarse_cell(uint64_t code, uint64_t k) { return std::min(k - 1, (code * k) >> 8); }

inline double lookup_cell_value(const CatLookup& l, uint64_t index) {
  return index < l.bin_values.size() ? l.bin_values[index] : l.default_value;
}

// A lookup leaf's value for a binned row: numeric tables read the main codes, categorical
// tables the lookup-bin codes.
template <class Reader, class LookupReader>
double lookup_value_binned(const CatLookup& l, const Reader& main, const LookupReader& lookup) {
  const double d = l.default_value;
  if (l.is_numeric) {
    const uint64_t k = l.n_coarse_bins;
    if (k == 0) return d;  // a table without cells (only a hand-edited file can hold one)
    const uint32_t c1 = main(l.feature);
    if (c1 == kCodeOutside || c1 == kMissingBin) return d;
    const uint64_t cell1 = coarse_cell(c1, k);
    if (l.feature2 == kNoFeature) return lookup_cell_value(l, cell1);
    const uint32_t c2 = main(l.feature2);
    if (c2 == kCodeOutside || c2 == kMissingBin) return d;
    const uint64_t stride = l.pair_stride != 0 ? l.pair_stride : k;
    return lookup_cell_value(l, coarse_cell(c2, k) + cell1 * stride);
  }
  auto cell_code = [&](uint32_t f, uint64_t& out) {
    const uint32_t c = lookup(f);
    if (c == kCodeOutside || c == kMissingBin) return false;
    out = c;
    return true;
  };
  uint64_t b1 = 0, b2 = 0, b3 = 0;
  if (!cell_code(l.feature, b1)) return d;
  if (l.feature2 != kNoFeature) {
    if (!cell_code(l.feature2, b2)) return d;
    if (l.feature3 != kNoFeature && !cell_code(l.feature3, b3)) return d;
  }
  return lookup_cell_value(l, categorical_lookup_index(l, b1, b2, b3));
}

// Output of leaf n for a binned row: its lookup table, or its value plus its leaf terms.
template <class Reader, class LookupReader>
inline double leaf_output_binned(const DecisionTree& t, std::size_t n, const Reader& main,
                                 const LookupReader& lookup) {
  if (const auto& l = t.cat_lookups[n]; l.has_value()) return lookup_value_binned(*l, main, lookup);
  return t.values[n] + leaf_extra_terms(t, n, main);
}

// ---- The named walks -------------------------------------------------------------------------

bool candidate_goes_left(const SplitCandidate& c, const BinnedData& binned, std::size_t row);

// A candidate's routing rule resolved once for many rows of the training matrix: its kind, its
// columns and its tables are looked up here instead of once a row, so that a pass over a node's
// rows is a tight loop. Every row goes where candidate_goes_left sends it. Oblique candidates,
// and candidates whose feature lies beyond the matrix, keep the general rule (which reports such
// a feature when a row is routed). The test borrows the candidate and the matrix.
struct CandidateTest {
  enum class Kind : uint8_t { kThreshold, kMask, kPair, kOblique, kGeneral };
  Kind kind = Kind::kGeneral;
  bool missing_left = true;
  const uint16_t* column = nullptr;   // the feature's codes (every kind but the general one)
  const uint16_t* column2 = nullptr;  // the second feature's codes of a pair or oblique test
  uint64_t threshold = 0;
  const SplitCandidate* candidate = nullptr;
  const BinnedData* data = nullptr;
};

CandidateTest candidate_test(const SplitCandidate& c, const BinnedData& binned);

namespace walk_detail {

// The rule of each kind as its own function object, so that a loop over rows can be compiled
// once per kind (route_with_test) instead of asking for the kind at every row. The rules hold
// plain copies of what they read: a loop that also stores bytes (flags) could otherwise alias
// the candidate's vectors and reload them after every row.
// A code goes left when it is at most the threshold and not the missing code, or when it is the
// missing code and missing values go left. The missing code is the largest of the sixteen bits,
// so one comparison decides: the codes are shifted by one where missing values go left (the
// missing code wrapping to 0, below every limit) and compared with the threshold, kept below the
// missing code, shifted alike. Arithmetic rather than a branch: the rows of a node go either way
// at random.
struct ThresholdRule {
  const uint16_t* column;
  uint32_t shift;  // 1 where missing values go left, else 0
  uint32_t limit;  // min(threshold, kMissingBin - 1) + shift

  ThresholdRule(const uint16_t* codes, uint64_t threshold, bool missing_left)
      : column(codes),
        shift(missing_left ? 1u : 0u),
        limit(static_cast<uint32_t>(std::min<uint64_t>(threshold, kMissingBin - 1)) + shift) {}

  bool operator()(std::size_t row) const {
    return static_cast<uint16_t>(column[row] + shift) <= limit;
  }
};

struct MaskRule {
  const uint16_t* column;
  const uint64_t* words;
  std::size_t n_words;
  bool missing_left;
  bool operator()(std::size_t row) const {
    const uint16_t v = column[row];
    const bool missing = v == kMissingBin;
    const std::size_t word = v / 64;
    const uint64_t bits = word < n_words ? words[word] : 0;
    return (missing & missing_left) | (!missing & (((bits >> (v % 64)) & 1u) != 0));
  }
};

struct PairRule {
  const uint16_t* column_a;
  const uint16_t* column_b;
  PairMaps maps;
  bool missing_left;
  bool operator()(std::size_t row) const {
    const uint8_t d = pair_cell_decision(column_a[row], column_b[row], maps);
    return (d == 1) | ((d == 2) & missing_left);
  }
};

// An oblique test on one or two features (column2 null for one), in the numbers of
// candidate_goes_left.
struct ObliqueRule {
  const uint16_t* column_a;
  const uint16_t* column_b;
  double w1;
  double w2;
  double threshold;
  bool missing_left;
  bool operator()(std::size_t row) const {
    const uint16_t c1 = column_a[row];
    if (c1 == kMissingBin) return missing_left;
    double s = static_cast<double>(c1) * w1;
    if (column_b != nullptr) {
      const uint16_t c2 = column_b[row];
      if (c2 == kMissingBin) return missing_left;
      s += static_cast<double>(c2) * w2;
    }
    return s <= threshold;
  }
};

struct GeneralRule {
  const SplitCandidate* c;
  const BinnedData* data;
  bool operator()(std::size_t row) const { return candidate_goes_left(*c, *data, row); }
};

}  // namespace walk_detail

// Calls f with the function object of the test's kind (row -> goes left) and returns its result.
template <class F>
decltype(auto) route_with_test(const CandidateTest& t, F&& f) {
  switch (t.kind) {
    case CandidateTest::Kind::kThreshold:
      return f(walk_detail::ThresholdRule{t.column, t.threshold, t.missing_left});
    case CandidateTest::Kind::kMask: {
      const std::vector<uint64_t>& mask = t.candidate->left_mask;
      return f(walk_detail::MaskRule{t.column, mask.data(), mask.size(), t.missing_left});
    }
    case CandidateTest::Kind::kPair: {
      const SplitCandidate& c = *t.candidate;
      const walk_detail::PairMaps maps{
          c.cat_pair_bucket_map_a.data(), c.cat_pair_bucket_map_a.size(),
          c.cat_pair_bucket_map_b.data(), c.cat_pair_bucket_map_b.size(),
          c.cat_pair_k_buckets,           c.cat_pair_cell_mask};
      return f(walk_detail::PairRule{t.column, t.column2, maps, t.missing_left});
    }
    case CandidateTest::Kind::kOblique: {
      const SplitCandidate& c = *t.candidate;
      return f(walk_detail::ObliqueRule{t.column, t.column2,
                                        static_cast<double>(c.oblique_weights[0]),
                                        static_cast<double>(c.oblique_weights[1]),
                                        static_cast<double>(c.oblique_threshold), t.missing_left});
    }
    case CandidateTest::Kind::kGeneral:
      break;
  }
  return f(walk_detail::GeneralRule{t.candidate, t.data});
}

inline std::size_t find_leaf_binned(const DecisionTree& t, const BinnedData& b, std::size_t row) {
  return find_leaf(t, training_row(b, row));
}

inline uint8_t cat_pair_goes_left_binned(const DecisionTree& t, std::size_t node,
                                         const BinnedData& b, std::size_t row) {
  return cat_pair_decision(t, node, training_row(b, row));
}

inline uint8_t cat_pair_goes_left_matrix(const DecisionTree& t, std::size_t node,
                                         std::span<const uint16_t> codes, std::size_t n_rows,
                                         std::size_t row) {
  return cat_pair_decision(t, node, feature_major_row(codes, n_rows, row));
}

inline double leaf_extra_terms_binned(const DecisionTree& t, std::size_t leaf,
                                      std::span<const uint16_t> codes, std::size_t n_rows,
                                      std::size_t row) {
  if (row >= n_rows) return 0.0;
  return leaf_extra_terms(t, leaf, feature_major_row(codes, n_rows, row));
}

inline double predict_row_binned(const DecisionTree& t, const BinnedData& b, std::size_t row) {
  const FeatureMajorRow main = training_row(b, row);
  return leaf_output_binned(t, find_leaf(t, main), main, lookup_layer_row(b, row));
}

// Full output for a row of another feature-major matrix; lookup tables read `lookup_codes`
// when given (non-empty), else the main codes.
inline double predict_row_binned_matrix(const DecisionTree& t, std::span<const uint16_t> codes,
                                        std::size_t n_rows, std::size_t row,
                                        std::span<const uint16_t> lookup_codes = {}) {
  const FeatureMajorRow main = feature_major_row(codes, n_rows, row);
  const FeatureMajorRow lookup =
      lookup_codes.empty() ? main : feature_major_row(lookup_codes, n_rows, row);
  return leaf_output_binned(t, find_leaf(t, main), main, lookup);
}

// As predict_row_binned_matrix, deciding scalar-split nodes with the row's scalar.
inline double predict_row_binned_matrix_ext(const DecisionTree& t, std::span<const uint16_t> codes,
                                            std::size_t n_rows, std::size_t row,
                                            std::span<const uint16_t> lookup_codes, double scalar) {
  const FeatureMajorRow main = feature_major_row(codes, n_rows, row);
  const FeatureMajorRow lookup =
      lookup_codes.empty() ? main : feature_major_row(lookup_codes, n_rows, row);
  return leaf_output_binned(t, find_leaf(t, main, &scalar), main, lookup);
}

inline double predict_row_binned_simple(const DecisionTree& t, std::span<const uint16_t> codes,
                                        std::size_t n_rows, std::size_t row) {
  return t.values[find_leaf_simple(t, feature_major_row(codes, n_rows, row))];
}

inline double predict_row_binned_simple_rowmajor(const DecisionTree& t,
                                                 std::span<const uint16_t> codes,
                                                 std::size_t n_features, std::size_t row) {
  return t.values[find_leaf_simple(t, row_major_row(codes, n_features, row))];
}

inline double predict_row_binned_rowmajor_terms(const DecisionTree& t,
                                                std::span<const uint16_t> codes,
                                                std::size_t n_features, std::size_t row) {
  const RowMajorRow r = row_major_row(codes, n_features, row);
  const std::size_t leaf = find_leaf_simple(t, r);
  return t.values[leaf] + leaf_extra_terms(t, leaf, r);
}

// Turns the numeric splits on feature f into scalar-split nodes that keep the raw threshold
// edges[bin] (as f32), so the split survives a re-binning of the column. True when any node
// changed.
bool convert_feature_splits_to_scalar(DecisionTree& t, uint32_t f, std::span<const double> edges);

// What a tree holds beyond plain numeric and categorical-mask splits, for choosing the
// cheapest walk that still gives its exact output.
struct TreeFeatures {
  bool oblique = false;
  bool cat_pair = false;
  bool scalar_split = false;
  bool lookup = false;
  bool cat_mask = false;
  bool leaf_terms = false;  // ramp, leaf-pair or quadratic slopes
  bool simple_walk() const { return !oblique && !cat_pair && !scalar_split && !lookup; }
};
TreeFeatures tree_features(const DecisionTree& t);

}  // namespace orvane
