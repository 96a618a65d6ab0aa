// Consistency of a model record whose fields came from outside (a model file).
//
// The reader of the model file checks JSON kinds and value ranges only; the fields still have
// to agree with one another before any walker, prediction or inspection may use them.
// validate_model_record checks every relation whose failure could make later code read or write
// outside an array, loop without end, recurse without bound or allocate without bound. A model
// that passes guarantees:
//
// Trees (every tree, orphan nodes included):
// - at least one node; every per-node list of ORVANE_TREE_FIELDS (decision_tree.h) holds its
//   number of entries per node: oblique_features and oblique_weights two, the others one;
// - every leaf-term list is empty or holds its number of entries per node: ramp_slopes and
//   ramp_features ramp_k; leaf_pair_slopes one; leaf_pair_features two; quad_slopes
//   quad_n_interactions;
// - each inner node's children lie after it and before the node count, differ from each other,
//   and no node is the child of two inner nodes: every walk from the root ends at a leaf after at
//   most kMaxTreeDepth steps and visits each node at most once;
// - with a training matrix, every feature a tree names (inner-node split features other than
//   the scalar-split marker, oblique, categorical-pair, leaf-term and lookup-table features) is
//   4294967295 where a field allows "none", or below the matrix's n_features.
//
// Training matrix (`binned`), when present:
// - n_rows below 2^32; bin_indices holds n_features x n_rows codes; bin_edges, is_categorical,
//   feature_has_missing and feature_non_missing_count one entry per feature; every numeric
//   feature at most 65535 edges, every categorical one at most 65534 levels, all ascending;
// - every code is 65535 (missing) or below the feature's bin count (its edge count, at least 1,
//   for a numeric feature; its level count + 1 for a categorical one);
// - non_missing_offsets: n_features + 1 non-decreasing offsets from 0 to the common length of
//   non_missing_row_indices and non_missing_bin_values; rows below n_rows, codes as above;
// - lookup layer: cll_is_categorical and cll_n_bins at most one entry per feature, cll_hash_bins
//   a whole number of columns (at most n_features) of n_rows codes, each code 65535 or below the
//   feature's cll_n_bins (or 0 when that count is 0);
// - n_raw_features <= n_features; either no virtual feature (virtual_first_id the largest u64)
//   and n_raw_features == n_features, or virtual_first_id == n_raw_features and
//   n_raw_features + len(virtual_defs) == n_features; every column a definition reads lies
//   below n_raw_features.
//
// Model state:
// - n_features at most the matrix's n_features (at most 2^24 without a matrix);
// - n_classes at most max(trees, class_base_scores entries, 2);
// - with a matrix, the column indices of the interaction pairs lie below n_raw_features; the
//   derived columns of the interaction and encoding tables number at most n_raw_features, and
//   the column indices of the ordered CTR features, pairs and triples and of the fold-evidence
//   tuples lie below the raw width left beside them;
// - cfe_prior holds at least cfe_n_out values, every cfe_tables entry at least cfe_n_out sums
//   and every cfe_resid_tables entry at least one.
//
// It also refuses what the fit and the setters never leave and what would keep a loaded model
// from predicting rows of its trained width:
// - dart_tree_weights empty or one weight per tree; more weights than trees only where early
//   stopping may have cut the trees (early_stopping_rounds > 0 without keep_all_trees), as files
//   written before the weights were cut with the trees hold;
// - learning_rate, base_score, multiclass_tree_lr_scale, every class_base_scores entry and every
//   cat_offset_maps value finite;
// - trees only with a training matrix (`binned`), which is what marks a model trained;
// - every leaf's value, leaf-term slopes and lookup-table cells and default finite, and the
//   largest start plus every tree's largest leaf output times its weight and step within the
//   largest double, so that no weight makes predictions infinite;
// - one table per key wherever a key list is not empty: numeric and categorical interaction
//   edges per pair, ordered CTR maps per feature, pair and triple, cfe_tables (and a non-empty
//   cfe_resid_tables) per cfe_tuples entry, so that the derived columns counted from the tables
//   are the matrix's;
// - with self_score_splits, no scalar-split node unless the settings give the matrix its
//   self-score column (an option edited to rule the column out would count it as an input).
//
// Not checked, because no code relies on them for memory safety: the other option values (they
// keep whatever the file holds), tree_in_sample, split_bins against the edge count, the order of
// virtual-feature levels.
#pragma once

#include <cstdint>

#include "platform/status.h"
#include "record/model.h"

namespace orvane {

// Deeper trees are refused: some walkers recurse once per level.
inline constexpr uint64_t kMaxTreeDepth = 10000;

// Without a training matrix, n_features only sizes per-feature result lists.
inline constexpr uint64_t kMaxUntrainedFeatures = uint64_t{1} << 24;

// ok, or a RuntimeError whose message names the offending field (for example
// "trees[2].left_children has 3 entries, expected 5 (one per node)").
Status validate_model_record(const OrvaneModel& model);

}  // namespace orvane
