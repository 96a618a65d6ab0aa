// The best extra term of one leaf: a lookup table (single categorical feature, a given layout,
// quick or configured categorical pairs and triples, a coarse numeric table), one or two ramps
// in numeric bin positions, or two ramps with their product. The leaf-term pass of a grown tree
// and the depth-wise lookahead's outlook of a child call it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/numeric.h"
#include "split/kinds/cat_lookup.h"
#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// A table layout to fill instead of searching categorical tables. A triple (feature3 set, which
// needs feature2) uses the direct cell (b1 x stride + b2) x triple_stride + b3 when both strides
// are set and the hashed cell (257 b1 + 17 b2 + b3) mod cells otherwise; a direct triple cell
// beyond the table leaves its row out, as the table's evaluation gives such a row the default.
struct CatLookupShape {
  uint64_t n_cells = 0;  // 0 is taken as 1
  uint64_t stride = 0;   // pair stride; 0: hashed pair index
  uint32_t feature = 0;
  uint32_t feature2 = kNoFeature;  // kNoFeature: a single-feature table
  uint32_t feature3 = kNoFeature;  // kNoFeature: no third feature
  uint64_t triple_stride = 0;      // 0: hashed triple index
};

// The cell of a row under `shape` from its lookup codes (none of them missing; b2 and b3 are
// read only when the shape has those features), `cells` being the table length (at least 1).
// Hashed cells are always below `cells`; a direct cell may reach or pass it (saturating), and
// the caller decides what such a row means.
inline uint64_t lookup_shape_cell(const CatLookupShape& shape, uint64_t cells, uint64_t b1,
                                  uint64_t b2, uint64_t b3) {
  if (shape.feature2 == kNoFeature) return b1;
  if (shape.feature3 == kNoFeature) {
    if (shape.stride == 0) return (257 * b1 + b2) % cells;
    return saturating_add(saturating_mul(b1, shape.stride), b2);
  }
  if (shape.stride == 0 || shape.triple_stride == 0) return (257 * b1 + 17 * b2 + b3) % cells;
  const uint64_t pair = saturating_add(saturating_mul(b1, shape.stride), b2);
  return saturating_add(saturating_mul(pair, shape.triple_stride), b3);
}

// Settings of the configured categorical pairs and triples.
struct CatTupleConfig {
  uint64_t max_order = 2;     // 2: pairs only; larger also triples; below 2 none
  uint64_t top_features = 2;  // best single features taking part (2 .. 12)
  uint64_t hash_bins = 128;   // hashed cell count and largest direct one (8 .. 512)
  uint64_t min_leaf = 0;      // rows a leaf needs for tuples
  double gain_margin = 0.0;   // a tuple must beat the current score by 1 + max(margin, 0)
  bool enabled = true;
};

// The result of the search. kLookup uses `lookup`; the ramps use the other fields (feature_b is
// kNoFeature64 and slope_b 0 for a single ramp; pair_slope only for kRampPair).
struct AdaptiveLeafTerm {
  enum class Kind { kLookup, kRamp, kRampPair };
  Kind kind = Kind::kLookup;
  double score = 0.0;  // > 0
  CatLookup lookup;
  uint64_t feature_a = kNoFeature64;
  uint64_t feature_b = kNoFeature64;
  double slope_a = 0.0;  // per bin code
  double slope_b = 0.0;
  uint64_t n_terms = 0;
  double pair_slope = 0.0;  // per product of the two bin codes
  double leaf_value = 0.0;
};

// The arguments of one search. Everything is borrowed for the call. Of the penalties it reads
// lambda, gamma and min_child_weight.
struct CatLookupSearch : TreePenalties {
  const BinnedData* binned = nullptr;
  std::span<const double> grad;  // one per training row
  std::span<const double> hess;
  std::span<const uint32_t> rows;  // the leaf's rows
  double grad_sum = 0.0;           // G over rows
  double hess_sum = 0.0;           // H over rows
  double default_value = 0.0;      // the leaf's value: every table's fallback, every ramp's base
  double cat_lookup_smooth = 0.0;  // <= 0 or NaN: no lookup table is considered
  bool adaptive = false;           // data-driven table strength
  const CatLookupShape* shape = nullptr;
  const CatTupleConfig* tuple = nullptr;
};

// The best-scoring term with a score above 0, or none. A shape whose direct pair index reaches
// its cell count, and rows or features beyond the matrix, are programming faults.
std::optional<AdaptiveLeafTerm> find_cat_lookup(const CatLookupSearch& search);

// Whether a tuple table of this score replaces the leaf's current best: it must beat the
// current score by the margin (a negative margin counts as none), strictly.
bool tuple_beats_current(double tuple_score, double current_score, double gain_margin);

}  // namespace orvane
