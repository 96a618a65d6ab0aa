/*
 * Stores what a tree gives each training row and applies it to a score vector with a factor.
 * dart_cache_entry picks one of three storage forms from the tree's features and size, and
 * update_cached_output finds the filled one and reads it back. Entries holding leaf indices look
 * up the tree's current leaf values at each update, whereas entries holding outputs keep the
 * values from when they were built, so a tree with lookups or leaf terms must not change after its
 * entry is made.
 */
#include "boost/modes/dart.h"

#include "boost/objectives/score_kernels.h"
#include "platform/status.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

// The leaf's output when it has no lookup table and no leaf terms: the walk adds the terms'
// sum, +0.0, to the value, and so does this (it turns a -0.0 value into +0.0 as the walk does).
inline double leaf_output(const DecisionTree& t, uint32_t leaf) { return t.values[leaf] + 0.0; }

template <class Index, class Update>
void update_by_leaves(std::span<double> s, const DecisionTree& tree,
                      const std::vector<Index>& leaves, Update update) {
  // The cache may be longer than the scores, in which case only its first rows are used; a shorter
  // one would be read past its end.
  ORVANE_CHECK(leaves.size() >= s.size(), "DART cache shorter than the scores");
  for_score_blocks(s.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) s[i] = update(s[i], leaf_output(tree, leaves[i]));
  });
}

template <class Index>
void fill_leaves(const DecisionTree& tree, const BinnedData& binned, std::vector<Index>& leaves) {
  leaves.resize(static_cast<std::size_t>(binned.n_rows));
  for_score_blocks(leaves.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // The cast is lossless only if every node index fits Index, which dart_cache_entry ensures
      // by its node count test.
      leaves[i] = static_cast<Index>(find_leaf_binned(tree, binned, i));
    }
  });
}

template <class Update>
void update_cached_output(std::span<double> s, const DecisionTree& tree, const DartCacheEntry& e,
                          Update update) {
  // An entry for no rows has three empty lists, so empty scores must leave before the lists are
  // inspected. With rows to update, an entry that was never filled reaches the last branch and
  // fails its size check.
  if (s.empty()) return;
  if (!e.short_leaves.empty()) {
    update_by_leaves(s, tree, e.short_leaves, update);
  } else if (!e.leaves.empty()) {
    update_by_leaves(s, tree, e.leaves, update);
  } else {
    ORVANE_CHECK(e.outputs.size() >= s.size(), "DART cache shorter than the scores");
    for_score_blocks(s.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) s[i] = update(s[i], e.outputs[i]);
    });
  }
}

}  // namespace

DartCacheEntry dart_cache_entry(const DecisionTree& tree, const BinnedData& binned) {
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  const TreeFeatures f = tree_features(tree);
  DartCacheEntry e;
  // Lookup tables and leaf terms can give two rows of one leaf different outputs, so a leaf index
  // would not be enough to recover them.
  if (!f.lookup && !f.leaf_terms) {
    // A tree of 65536 nodes has indices 0 to 65535, and the last is the largest a uint16_t holds.
    if (tree.n_nodes() <= 65536) {
      fill_leaves(tree, binned, e.short_leaves);
    } else {
      fill_leaves(tree, binned, e.leaves);
    }
  } else {
    e.outputs.resize(n);
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) e.outputs[i] = predict_row_binned(tree, binned, i);
    });
  }
  return e;
}

void add_cached_output(std::span<double> s, const DecisionTree& tree, const DartCacheEntry& e,
                       double c) {
  // For example, a score of 2.0 with c = 0.5 and an output of 0.4 becomes 2.2.
  update_cached_output(s, tree, e, [c](double score, double o) { return score + c * o; });
}

void subtract_cached_output(std::span<double> s, const DecisionTree& tree, const DartCacheEntry& e,
                            double c) {
  // Adding the same output back later may differ from the old score in the last bits, because each
  // update rounds.
  update_cached_output(s, tree, e, [c](double score, double o) { return score - c * o; });
}

std::vector<uint64_t> draw_dropped_trees(Rng& rng, uint64_t n_trees, double rate) {
  std::vector<uint64_t> dropped;
  for (uint64_t j = 0; j < n_trees; ++j) {
    // A number is drawn for every tree, dropped or not, so the generator advances by n_trees draws
    // whatever the rate. Draws of 0.05, 0.40 and 0.08 at rate 0.1 drop trees 0 and 2.
    if (rng.next_f64() < rate) dropped.push_back(j);
  }
  return dropped;
}

}  // namespace orvane
