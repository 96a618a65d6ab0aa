// The level split of an oblivious vector-leaf tree: one (feature, threshold or category set,
// missing direction) for every node of a level, scored by the sum over the level's nodes of each
// node's K-output Newton gain. Numeric features try their thresholds (or one hashed threshold
// with random splits); categorical features try the prefixes of a few category orderings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"

namespace orvane {

// A node's rows: positions [start, end) of the grower's row copy.
struct ClassLevelRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

// One level as the search reads it. Nodes are in level order; a level may leave out nodes
// without rows (they add nothing to any candidate's gain). Per-node sums are node-major: g and h
// at i * K + k, s at i * K + k and c at i * K * K + j * K + k (coupled only), parent[i] the
// node's parent score. The level totals g_lev, h_lev and the direction u_lev hold K values
// each. The hessians are output-major (k * n_rows + row).
struct ClassLevel {
  const BinnedData* binned = nullptr;
  uint64_t k = 0;
  std::span<const double> hess;
  std::span<const uint32_t> rows;
  std::span<const ClassLevelRange> ranges;
  std::span<const double> node_g, node_h, node_s, node_c, parent;
  std::span<const double> g_lev, h_lev, u_lev;
  std::span<const uint64_t> features;  // ascending
};

// The settings of one search. Of the penalties it reads lambda, gamma, gain_penalty and
// min_child_weight (the grower's floored value); `level` is the level index, which with `seed`
// picks the random threshold.
struct ClassLevelSettings : TreePenalties {
  bool random_splits = false;
  bool coupled = false;
  uint64_t seed = 0;
  uint64_t level = 0;
};

// The split every node of the level takes. Gain minus infinity: no feature offered a candidate;
// not above 0: no split helps. left_mask (categorical) holds bit b mod 64 of word b / 64 for
// each bin b that goes left.
struct ClassLevelSplit {
  double gain = -__builtin_inf();
  uint64_t feature = 0;
  uint64_t threshold_bin = 0;
  bool missing_goes_left = true;
  bool is_categorical = false;
  std::vector<uint64_t> left_mask;
};

// The per-node, per-output statistics of one feature over the rows of the level's nodes
// [first_node, first_node + n_nodes), node i of them at: hg/hh at (i * n_bins + b) * K + k, the
// missing rows' mg/mh at i * K + k; coupled only, the probability sums hs at
// (i * n_bins + b) * K + k and their outer products hc at (i * n_bins + b) * K * K + j * K + k,
// with ms and mc for the missing rows.
struct ClassFeatureHistograms {
  uint64_t feature = 0;
  uint64_t n_bins = 0;
  std::size_t first_node = 0;
  std::size_t n_nodes = 0;
  std::vector<double> hg, hh, mg, mh;
  std::vector<double> hs, hc, ms, mc;
};

// The best level split over the level's features (ties: the smaller feature), from the given
// gradients (output-major) and probability block (row-major, read only when coupled). Levels
// with many rows scan their features in parallel on the current pool; the result does not
// depend on the thread count.
ClassLevelSplit find_class_level_split(const ClassLevel& level, const ClassLevelSettings& settings,
                                       std::span<const double> grad, std::span<const double> prob);

// Scores every prefix cut of one ordering of a categorical feature's categories over all nodes of
// the level (the histograms must cover them all), each with the missing rows left and right, and
// keeps a strictly better candidate in `best`.
void build_class_node_histograms(std::span<const uint64_t> ordering,
                                 const ClassFeatureHistograms& hist, const ClassLevel& level,
                                 const ClassLevelSettings& settings, ClassLevelSplit& best);

}  // namespace orvane
