/*
 * Decides which child a training row goes to under a split candidate, and inspects or rewrites the
 * nodes of a built tree. candidate_goes_left is the reference rule, worked out afresh for each
 * row. candidate_test looks up the columns once for a pass over many rows, and its general kind
 * leads route_with_test back to candidate_goes_left. The two tree functions scan the node arrays
 * without walking any row.
 */
#include "tree/binned_walk.h"

#include <cmath>

#include "platform/numeric.h"

namespace orvane {

bool candidate_goes_left(const SplitCandidate& c, const BinnedData& binned, std::size_t row) {
  const FeatureMajorRow code = training_row(binned, row);
  const bool miss = c.missing_goes_left;
  if (c.is_oblique) {
    if (c.oblique_features[0] == kNoFeature) return miss;
    const uint32_t c1 = walk_detail::split_code(code, c.oblique_features[0]);
    if (c1 == kMissingBin) return miss;
    double s = static_cast<double>(c1) * static_cast<double>(c.oblique_weights[0]);
    if (c.oblique_features[1] != kNoFeature) {
      const uint32_t c2 = walk_detail::split_code(code, c.oblique_features[1]);
      if (c2 == kMissingBin) return miss;
      s += static_cast<double>(c2) * static_cast<double>(c.oblique_weights[1]);
    }
    // Codes 3 and 5 with weights 1 and -0.5 give s = 0.5, which goes left at a threshold of 0.5
    // because equality counts as left.
    return s <= static_cast<double>(c.oblique_threshold);
  }
  if (c.is_cat_pair) {
    const uint8_t d = walk_detail::pair_cell_decision(
        walk_detail::split_code(code, c.feature),
        walk_detail::split_code(code, c.cat_pair_feature2), c.cat_pair_bucket_map_a,
        c.cat_pair_bucket_map_b, c.cat_pair_k_buckets, c.cat_pair_cell_mask);
    // 2 covers more than a missing code: a code past its bucket map, zero buckets or a cell number
    // of 64 and up also follow the missing direction.
    return d == 2 ? miss : d == 1;
  }
  const uint32_t v = walk_detail::split_code(code, c.feature);
  if (v == kMissingBin) return miss;
  // A level past the end of the mask goes right, not in the missing direction.
  if (c.is_categorical) return walk_detail::mask_has(c.left_mask, v);
  return v <= c.threshold_bin;
}

CandidateTest candidate_test(const SplitCandidate& c, const BinnedData& binned) {
  CandidateTest t;
  t.candidate = &c;
  t.data = &binned;
  t.missing_left = c.missing_goes_left;
  t.threshold = c.threshold_bin;
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  // The columns candidate_goes_left reads (training_row): a feature at or beyond them is a fault
  // it reports, so such a candidate keeps that rule.
  const std::size_t columns = n_rows == 0 ? 0 : binned.bin_indices.size() / n_rows;
  auto column_of = [&](uint64_t f) -> const uint16_t* {
    return f < columns ? binned.bin_indices.data() + f * n_rows : nullptr;
  };
  if (c.is_oblique) {
    // A test whose features all lie in the matrix reads their columns directly; one without a
    // feature, or with one beyond the matrix, keeps the general rule.
    const uint32_t f1 = c.oblique_features[0];
    const uint32_t f2 = c.oblique_features[1];
    if (f1 == kNoFeature) return t;
    t.column = column_of(f1);
    t.column2 = f2 == kNoFeature ? nullptr : column_of(f2);
    // ObliqueRule takes a null column2 as a one-feature test, so a second feature outside the
    // matrix must not get this kind: its term would be dropped without a fault.
    if (t.column != nullptr && (f2 == kNoFeature || t.column2 != nullptr)) {
      t.kind = CandidateTest::Kind::kOblique;
    }
    return t;
  }
  if (c.is_cat_pair) {
    t.column = column_of(c.feature);
    t.column2 = column_of(c.cat_pair_feature2);
    if (t.column != nullptr && t.column2 != nullptr) t.kind = CandidateTest::Kind::kPair;
    return t;
  }
  t.column = column_of(c.feature);
  if (t.column == nullptr) return t;
  t.kind = c.is_categorical ? CandidateTest::Kind::kMask : CandidateTest::Kind::kThreshold;
  return t;
}

bool convert_feature_splits_to_scalar(DecisionTree& t, uint32_t f, std::span<const double> edges) {
  bool changed = false;
  for (std::size_t n = 0; n < t.n_nodes(); ++n) {
    if (t.split_features[n] != f || t.is_oblique_split[n] || t.is_cat_split[n]) continue;
    if (n < t.cat_pair_feat2.size() && t.cat_pair_feat2[n] != kNoFeature) continue;
    const uint16_t b = t.split_bins[n];
    // A bin with no edge has no raw threshold to keep, so the node goes on testing codes.
    if (b >= edges.size()) continue;
    // `edges` must be those the split bins refer to: with edges {0.5, 1, 4}, bin 1 takes its
    // threshold from 1. From here on the node needs the row's score; a walk given none follows the
    // missing direction.
    t.split_features[n] = kScalarSplitNode;
    t.oblique_thresholds[n] = f32_at_or_above(edges[b]);
    changed = true;
  }
  return changed;
}

TreeFeatures tree_features(const DecisionTree& t) {
  TreeFeatures out;
  for (std::size_t n = 0; n < t.n_nodes(); ++n) {
    out.oblique = out.oblique || t.is_oblique_split[n];
    out.cat_pair = out.cat_pair || t.cat_pair_feat2[n] != kNoFeature;
    out.scalar_split = out.scalar_split || t.split_features[n] == kScalarSplitNode;
    out.lookup = out.lookup || t.cat_lookups[n].has_value();
    out.cat_mask = out.cat_mask || t.is_cat_split[n];
  }
  // One set entry is enough to rule out the simple walk, even if no node is flagged oblique.
  for (uint32_t f : t.oblique_features) out.oblique = out.oblique || f != kNoFeature;
  out.leaf_terms = !t.ramp_slopes.empty() || !t.leaf_pair_slopes.empty() || !t.quad_slopes.empty();
  return out;
}

}  // namespace orvane
