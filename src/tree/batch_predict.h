// Adding one tree's outputs to a whole vector of scores.
//
// Small inputs run in one serial loop; large ones split the rows into chunks on the current
// pool. Each chunk updates only its own rows, and a row's update is the same arithmetic either
// way, so the result does not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// preds[i] += factor * output of training row i.
void add_tree_predictions_binned(const DecisionTree& t, const BinnedData& binned,
                                 std::span<double> preds, double factor);

// As add_tree_predictions_binned with each row's leaf taken from `leaf_cache` (4294967295 =
// not cached, found by walking). Falls back to the plain form for trees with ramp terms or
// lookup tables, or when the cache does not have one entry per row.
void add_tree_predictions_cached(const DecisionTree& t, const BinnedData& binned,
                                 std::span<const uint32_t> leaf_cache, std::span<double> preds,
                                 double factor);

// Called with each block [begin, end) of rows once their scores are final.
using RowsAdded = std::function<void(std::size_t, std::size_t)>;

// Whether add_tree_predictions_cached reads every row's leaf from the cache (no fallback, no
// walk) for this tree and cache: the form add_tree_predictions_cached_in_blocks takes.
bool tree_predictions_from_cache(const DecisionTree& t, std::span<const uint32_t> leaf_cache,
                                 std::size_t n_rows);

// add_tree_predictions_cached, where tree_predictions_from_cache holds, in blocks of block_rows
// rows ([k * block_rows, (k + 1) * block_rows), 0: the plain call's own chunks), each block
// followed by rows_added(begin, end) on the thread that added it, so that a pass reading the new
// scores finds the block in that thread's cache. The same arithmetic row by row.
void add_tree_predictions_cached_in_blocks(const DecisionTree& t, const BinnedData& binned,
                                           std::span<const uint32_t> leaf_cache,
                                           std::span<double> preds, double factor,
                                           std::size_t block_rows, const RowsAdded& rows_added);

// preds[i] += factor * output of row i of a feature-major code matrix of n_rows rows; lookup
// tables read `lookup_codes` when given.
void add_tree_predictions_matrix(const DecisionTree& t, std::span<const uint16_t> codes,
                                 std::size_t n_rows, std::span<double> preds,
                                 std::span<const uint16_t> lookup_codes, double factor);

// As add_tree_predictions_matrix, scalar-split nodes deciding on preds[i] before its update.
void add_tree_predictions_matrix_ext(const DecisionTree& t, std::span<const uint16_t> codes,
                                     std::size_t n_rows, std::span<double> preds,
                                     std::span<const uint16_t> lookup_codes, double factor);

// The rows of each chunk of a batch kernel: max(n / threads, min_chunk); 0 means serial (n is
// below the kernel's parallel threshold).
std::size_t batch_chunk_rows(std::size_t n, std::size_t parallel_from, std::size_t min_chunk);

}  // namespace orvane
