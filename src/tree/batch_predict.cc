#include "tree/batch_predict.h"

#include <algorithm>
#include <optional>

#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"
#include "tree/prediction_engine.h"

namespace orvane {
namespace {

constexpr std::size_t kParallelFrom = 4096;
constexpr std::size_t kMinChunk = 1024;
constexpr std::size_t kCachedParallelFrom = 8192;
constexpr std::size_t kCachedMinChunk = 2048;

// Runs row_fn(begin, end) over [0, n): serially below the threshold, else in chunks.
template <class RowFn>
void for_row_chunks(std::size_t n, std::size_t parallel_from, std::size_t min_chunk,
                    RowFn&& row_fn) {
  const std::size_t chunk = batch_chunk_rows(n, parallel_from, min_chunk);
  if (chunk == 0) {
    row_fn(std::size_t{0}, n);
  } else {
    parallel_for_chunks(n, chunk, row_fn);
  }
}

bool has_lookup(const DecisionTree& t) {
  for (const auto& l : t.cat_lookups) {
    if (l.has_value()) return true;
  }
  return false;
}

// preds[i] += factor * output(i, leaf) for every row i of the training matrix, leaf being the
// row's leaf by the compact lockstep walk, on the one-byte row-major codes when the matrix has
// them.
template <class Output>
void add_outputs_by_compact_walk(const CompactTree& compact, const BinnedData& b,
                                 std::span<double> preds, double factor, Output&& output) {
  const std::size_t n = preds.size();
  auto add = [&](std::size_t i, uint32_t leaf) { preds[i] = preds[i] + output(i, leaf) * factor; };
  if (has_row_major_bins8(b)) {
    // The one-byte row-major codes: all of a row's codes share one cache line.
    const ByteWalkTree walk = byte_walk_tree(compact);
    const std::size_t stride8 = static_cast<std::size_t>(b.row_major_stride8);
    for_row_chunks(n, kParallelFrom, kMinChunk, [&](std::size_t begin, std::size_t end) {
      byte_walk_find_leaves(walk, b.row_major_bins8.data(), stride8, begin, end, add);
    });
    return;
  }
  for_row_chunks(n, kParallelFrom, kMinChunk, [&](std::size_t begin, std::size_t end) {
    compact_find_leaves(compact, b.bin_indices.data(), b.n_rows, begin, end, add);
  });
}

// How scalar-split nodes decide: they follow their missing direction, or they decide on the
// row's score as it stands before the tree's update.
enum class ScalarSplits : uint8_t { kFollowMissing, kOnScores };

// preds[i] += factor * output of row i of a feature-major code matrix, bit for bit the full
// walk's output (predict_row_binned_matrix, or its _ext form when scalar-split nodes decide on
// preds[i] before its update), by the prediction engine's cheapest walk that gives it: the
// compact lockstep walk for trees of plain numeric splits.
void add_tree_predictions_on_codes(const DecisionTree& t, std::span<const uint16_t> codes,
                                   std::size_t n_rows, std::span<double> preds,
                                   std::span<const uint16_t> lookup_codes, double factor,
                                   ScalarSplits scalar_splits) {
  const std::size_t n = preds.size();
  ORVANE_CHECK(n <= n_rows, "more scores than rows");
  if (n == 0) return;
  EnsembleSpec spec;
  spec.trees = std::span<const DecisionTree>(&t, 1);
  spec.factors = std::span<const double>(&factor, 1);
  spec.scalar_splits = scalar_splits == ScalarSplits::kOnScores;
  spec.full_walk_outputs = true;
  PredictionRows rows;
  rows.n_rows = n_rows;
  rows.n_cols = codes.size() / n_rows;
  rows.codes = codes;
  rows.lookup_codes = lookup_codes;
  const PredictionPlan plan = plan_predictions(spec, RowSource::kFeatureMajorCodes, rows.n_cols);
  for_row_chunks(n, kParallelFrom, kMinChunk, [&](std::size_t begin, std::size_t end) {
    add_block_outputs(plan, rows, begin, end, preds.data() + begin);
  });
}

}  // namespace

std::size_t batch_chunk_rows(std::size_t n, std::size_t parallel_from, std::size_t min_chunk) {
  if (n < parallel_from) return 0;
  return std::max(n / current_thread_count(), min_chunk);
}

void add_tree_predictions_binned(const DecisionTree& t, const BinnedData& b,
                                 std::span<double> preds, double factor) {
  const std::size_t n = preds.size();
  ORVANE_CHECK(n <= b.n_rows, "more scores than rows");
  if (!has_lookup(t)) {
    const std::optional<CompactTree> compact = compact_numeric_tree(t);
    const bool walk_compact = compact && compact->n_split_features <= b.n_features;
    if (t.ramp_slopes.empty()) {
      // Leaf-pair and quadratic terms only come together with ramp terms, so the leaf value is
      // the whole output here.
      auto value = [&](std::size_t, uint32_t leaf) { return t.values[leaf]; };
      if (walk_compact) {
        add_outputs_by_compact_walk(*compact, b, preds, factor, value);
        return;
      }
      for_row_chunks(n, kParallelFrom, kMinChunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          preds[i] = preds[i] + t.values[find_leaf(t, training_row(b, i))] * factor;
        }
      });
      return;
    }
    if (walk_compact) {
      // Leaf terms: the same walk to the leaf, then the leaf's terms on the row's codes.
      add_outputs_by_compact_walk(*compact, b, preds, factor, [&](std::size_t i, uint32_t leaf) {
        return t.values[leaf] + leaf_extra_terms(t, leaf, training_row(b, i));
      });
      return;
    }
  }
  for_row_chunks(n, kParallelFrom, kMinChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      preds[i] = preds[i] + predict_row_binned(t, b, i) * factor;
    }
  });
}

bool tree_predictions_from_cache(const DecisionTree& t, std::span<const uint32_t> leaf_cache,
                                 std::size_t n_rows) {
  return t.ramp_slopes.empty() && !has_lookup(t) && leaf_cache.size() == n_rows;
}

void add_tree_predictions_cached(const DecisionTree& t, const BinnedData& b,
                                 std::span<const uint32_t> leaf_cache, std::span<double> preds,
                                 double factor) {
  if (!tree_predictions_from_cache(t, leaf_cache, preds.size())) {
    add_tree_predictions_binned(t, b, preds, factor);
    return;
  }
  add_tree_predictions_cached_in_blocks(t, b, leaf_cache, preds, factor, 0, {});
}

void add_tree_predictions_cached_in_blocks(const DecisionTree& t, const BinnedData& b,
                                           std::span<const uint32_t> leaf_cache,
                                           std::span<double> preds, double factor,
                                           std::size_t block_rows, const RowsAdded& rows_added) {
  const std::size_t n = preds.size();
  ORVANE_CHECK(tree_predictions_from_cache(t, leaf_cache, n),
               "cached scores of a tree that needs its walk");
  ORVANE_CHECK(n <= b.n_rows, "more scores than rows");
  const std::size_t n_nodes = t.n_nodes();
  auto add = [&](std::size_t begin, std::size_t end) {
    // Locals: reached through the captures, every pointer is loaded again after each score's
    // store, which might have changed it.
    const uint32_t* const cache = leaf_cache.data();
    const double* const values = t.values.data();
    double* const scores = preds.data();
    const double step = factor;
    for (std::size_t i = begin; i < end; ++i) {
      std::size_t leaf = cache[i];
      if (leaf == 4294967295u) leaf = find_leaf(t, training_row(b, i));
      ORVANE_CHECK(leaf < n_nodes, "cached leaf beyond the tree");
      scores[i] = scores[i] + values[leaf] * step;
    }
    if (rows_added) rows_added(begin, end);
  };
  if (block_rows > 0) {
    parallel_for_chunks(n, block_rows, add);
  } else {
    for_row_chunks(n, kCachedParallelFrom, kCachedMinChunk, add);
  }
}

void add_tree_predictions_matrix(const DecisionTree& t, std::span<const uint16_t> codes,
                                 std::size_t n_rows, std::span<double> preds,
                                 std::span<const uint16_t> lookup_codes, double factor) {
  add_tree_predictions_on_codes(t, codes, n_rows, preds, lookup_codes, factor,
                                ScalarSplits::kFollowMissing);
}

void add_tree_predictions_matrix_ext(const DecisionTree& t, std::span<const uint16_t> codes,
                                     std::size_t n_rows, std::span<double> preds,
                                     std::span<const uint16_t> lookup_codes, double factor) {
  add_tree_predictions_on_codes(t, codes, n_rows, preds, lookup_codes, factor,
                                ScalarSplits::kOnScores);
}

}  // namespace orvane
