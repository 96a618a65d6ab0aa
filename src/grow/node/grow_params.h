// What a grower receives for one tree besides the data, gradients, hessians and rows.
//
// The growers share most settings; each grower reads the fields it knows and ignores the rest.
// A plain record with named fields instead of thirty positional arguments: callers fill what
// they set and leave the documented defaults for the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/scratch_buffer.h"
#include "split/kinds/cat_pair_split.h"  // JitCatPairConfig
#include "split/scan/split_settings.h"
#include "split/scan/tree_penalties.h"

namespace orvane {

class DepthwiseWorkspace;
struct RootAhead;

// The penalties (the base) hold lambda, l1, gamma, min_child_weight (floored at 1e-10 by the
// growers), gain_penalty, cat_smooth, random_strength and leaf_var_shrink.
struct GrowParams : TreePenalties {
  double colsample_bylevel = 1.0;
  double cat_lookup_smooth = 0.0;  // > 0 enables lookup-table leaves
  uint64_t max_depth = 6;          // a node at depth d may split only when d < max_depth
  uint64_t leaf_budget = 64;       // leaf-wise grower: most leaves
  // One entry per feature, 1 = the tree may split on it.
  std::span<const uint8_t> feature_mask;
  uint64_t seed = 0;
  std::span<const int8_t> monotone_constraints;
  bool extra_trees = false;
  double lookahead_alpha = 0.0;  // depth-wise: weight of the lookahead score; 0 = off
  bool leaf_extras = false;      // the tree will get leaf extras (lookahead scoring only)
  bool sparse_oblique_splits = false;
  bool interval_splits = false;
  std::optional<uint64_t> forced_root_feature;  // depth-wise only
  bool adaptive = false;           // grow_policy "adaptive": strict vetting, gain prior tables
  bool balanced_priority = false;  // leaf-wise: grow_policy "trunk1_balanced"
  JitCatPairConfig jit_cat_pair;
  // Depth-wise: rows that arbitrate every split; empty = off.
  std::span<const uint32_t> held_out_rows;
  // Audited depth-wise: the held-out rows every candidate split is re-scored on, and how the
  // node-row and audit gains combine (1 geometric mean, 2 minimum, 3 mean, any other non-zero
  // value the node-row gain alone). No audit rows or mode 0: the plain depth-wise tree.
  std::span<const uint32_t> audit_rows;
  uint8_t audit_mode = 0;
  // Depth-wise: per-feature gain prior for the histogram search; empty = none.
  std::span<const double> feature_gain_prior;
  // Depth-wise and leaf-wise: buffers kept from the caller's previous tree; null = allocate afresh.
  DepthwiseWorkspace* workspace = nullptr;
  // Depth-wise and leaf-wise: when set, the grower writes the leaf (node index) of every listed
  // row here, n_rows entries, 4294967295 for rows not listed, as its partition left them, so
  // that the caller need not walk the rows down the tree; the depth-wise grower clears the list
  // when it cannot.
  FillLaterVector<uint32_t>* row_leaves = nullptr;
  double thermal = 0.0;  // gain-noise schedule; 0 = off
  double thermal_n_exp = 0.5;
  double thermal_depth_gamma = 1.0;
  // The sparse-blocks switch for the histogram builds (build_node_histograms): as the fit
  // driver read it from the environment, once per process.
  bool sparse_blocks = false;
  // Depth-wise: a root taken ahead (split/histogram/root_ahead.h), used up by the tree, which takes
  // its histogram and totals when they are exactly its root's; null = none.
  RootAhead* root_ahead = nullptr;
};

// The settings of one split search of a node under these params: min_child_weight as the grower
// floored it, and the search's own random strength and seed. Interval splits are off; a search
// that looks for them sets interval_splits.
SplitSettings node_split_settings(const GrowParams& params, double min_child_weight,
                                  double random_strength, uint64_t seed);

}  // namespace orvane
