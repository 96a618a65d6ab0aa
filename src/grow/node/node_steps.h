// The node steps every grower shares, the vector-leaf growers included: the child-weight floor,
// the node value rule, the allowed-feature list, feature sampling (per level or per node), the
// level split as a candidate, the routing of rows by a split candidate and the child sums. The
// in-place row partition, built on that routing, has a file of its own (partition.h).
//
// They are small on purpose: the growers differ in the order in which they visit nodes, not in
// what they do at one node, and keeping these steps in one place keeps two trees grown by
// different growers on the same node bit-identical.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/rng.h"
#include "platform/scratch_buffer.h"
#include "split/scan/gain.h"  // soft_threshold
#include "tree/binned_data.h"
#include "tree/binned_walk.h"
#include "tree/decision_tree.h"

namespace orvane {

// Least hessian sum a child may have: min_child_weight, but never below 1e-10 (a NaN counts as
// 1e-10), so that a child without hessian mass can never be accepted.
double floor_min_child_weight(double min_child_weight);

// The value of a node with gradient sum G, hessian sum H and n rows:
// -S(G) / (H + lambda + lambda / sqrt(max(n, 1))). The extra lambda / sqrt(n) term shrinks small
// nodes harder than the plain Newton step would. A node without hessian and without ridge (no
// rows, lambda 0) has no Newton step and takes 0.
double node_leaf_value(double grad_sum, double hess_sum, uint64_t n_rows, double lambda, double l1);

// The same value for the oblivious grower, whose ridge is summed before the hessian is added:
// -S(G) / (H + (lambda + lambda / sqrt(max(n, 1)))); without a ridge (lambda <= 0), where the
// denominator is the bare hessian sum and vanishes with it, a denominator below
// min_child_weight is taken as min_child_weight (a level splits every node, so a child cannot
// be refused for holding next to no hessian).
double oblivious_leaf_value(double grad_sum, double hess_sum, uint64_t n_rows, double lambda,
                            double l1, double min_child_weight);

// Writes a node's hessian sum, row count (saturated to u32) and value into the builder and
// returns the value.
double write_node_statistics(TreeBuilder& builder, uint64_t node, double grad_sum, double hess_sum,
                             uint64_t n_rows, double lambda, double l1);

// Writes a node's given value, hessian sum and row count (saturated to u32) into the builder.
void write_node_value(TreeBuilder& builder, uint64_t node, double value, double hess_sum,
                      uint64_t n_rows);

// The features a tree may split on, ascending: every f < n_features with mask[f] != 0. The mask
// must cover every feature.
std::vector<uint64_t> allowed_features(const BinnedData& data, std::span<const uint8_t> mask);

// How many of `n_allowed` features a sample of fraction `colsample` keeps: max(1, floor(c * A)),
// the product truncated (NaN or negative gives 0, hence 1). Only meaningful for c < 1.
uint64_t feature_sample_size(double colsample, uint64_t n_allowed);

// Whether a colsample fraction asks for sampling at all (c < 1; NaN does not).
inline bool samples_features(double colsample) { return colsample < 1.0; }

// Generator keys of the two sampling schemes: one list per depth level from one generator
// (leaf-wise), or one list per node from a generator keyed by the node and its depth
// (depth-wise), so that a node's sample does not depend on the order nodes are visited.
inline uint64_t level_sample_seed(uint64_t seed) { return seed * 2654435761ull; }
inline uint64_t node_sample_seed(uint64_t seed, uint64_t node, uint64_t depth) {
  return node + seed * 2654435761ull + depth * 1000003ull;
}

// Draws one feature sample: a copy of the allowed list shuffled in full, cut to its first
// min(k, A) entries in shuffled order. `out` is overwritten (its buffer is reused).
void sample_features(Rng& rng, std::span<const uint64_t> allowed, uint64_t k,
                     std::vector<uint64_t>& out);

// The per-node sample size of the growers that sample by node: feature_sample_size when the
// fraction samples at all, else 0 (no sampling).
uint64_t node_sample_size(double colsample, uint64_t n_allowed);

// The candidate features of a node under per-node sampling: the allowed list itself when
// sample_size is 0, else a sample of that size drawn into `out` (its buffer reused) by a
// generator keyed by node_sample_seed(seed, node, depth).
std::span<const uint64_t> node_feature_sample(std::span<const uint64_t> allowed,
                                              uint64_t sample_size, uint64_t seed, uint64_t node,
                                              uint64_t depth, std::vector<uint64_t>& out);

// Random strength of a depth-wise node under the gain-noise schedule `thermal` (> 0):
// min(thermal sqrt(2 ln(64 max(k, 2))) depth_gamma^depth / n^n_exp, 3), the depth power taken
// by repeated multiplication and a NaN giving 3. Noise of the size of the best of k noisy gains
// on small nodes, fading as nodes grow, so that early large nodes are split by signal.
double thermal_random_strength(double thermal, uint64_t k, uint64_t depth, uint64_t n_rows,
                               double n_exp, double depth_gamma);

// Whether the leaf-wise grower searches nodes by scanning their rows instead of from node
// histograms: with randomized splits, with fewer than 4 allowed features, or for a tree of fewer
// rows than max(64 x stride, 8192), where building histograms costs more than it saves. (The
// depth-wise grower always builds histograms unless randomized splits are on.)
bool leafwise_scans_rows(bool extra_trees, uint64_t n_rows, uint64_t stride, uint64_t n_allowed);

// Which child a candidate sends a row of the training matrix to: its routing rule resolved once
// (candidate_test), the pass over many rows compiled for the rule's kind. The router borrows the
// candidate and the matrix.
struct CandidateRouter {
  CandidateTest test;

  bool operator()(uint32_t row) const {
    if (test.kind == CandidateTest::Kind::kThreshold) {
      const uint16_t code = test.column[row];
      return code == kMissingBin ? test.missing_left : code <= test.threshold;
    }
    return route_with_test(test, [row](const auto& goes_left) { return goes_left(row); });
  }

  // Routes rows[begin, end): returns how many go left and, given flags, sets flags[i] to 1 for
  // a row that goes left and to 0 for one that goes right.
  std::size_t route(const uint32_t* rows, std::size_t begin, std::size_t end,
                    uint8_t* flags = nullptr) const;
};

// Checks that a plain threshold candidate's feature lies within the matrix (for the direct
// column read).
CandidateRouter make_router(const SplitCandidate& candidate, const BinnedData& data);

// The split every node of an oblivious level takes (the level split record of either oblivious
// grower), as the candidate of each node's test: gain, feature, threshold, missing side, kind and
// categorical mask (moved from a record handed over as an rvalue).
template <class LevelSplitRecord>
SplitCandidate level_split_candidate(LevelSplitRecord&& split) {
  SplitCandidate c;
  c.gain = split.gain;
  c.feature = split.feature;
  c.threshold_bin = split.threshold_bin;
  c.missing_goes_left = split.missing_goes_left;
  c.is_categorical = split.is_categorical;
  c.left_mask = std::forward<LevelSplitRecord>(split).left_mask;
  return c;
}

// Nodes the depth-wise grower reserves room for: a full tree of max_depth levels, at most
// 65536, and never more than a tree over n_rows rows can have (every leaf holds a row, so at
// most 2 n - 1 nodes). Only a reservation; computed without shifting by max_depth, which the
// options do not bound.
uint64_t depthwise_node_capacity(uint64_t max_depth, uint64_t n_rows);

// Gradient and hessian sums of two children.
struct ChildSums {
  double left_grad = 0.0;
  double left_hess = 0.0;
  double right_grad = 0.0;
  double right_hess = 0.0;
};

// The children's sums after a split: the candidate's left sums when both are finite, else
// summed over the left rows in order; the right side is the node's sums minus the left.
ChildSums child_sums(const SplitCandidate& candidate, double grad_sum, double hess_sum,
                     std::span<const double> grad, std::span<const double> hess,
                     std::span<const uint32_t> left_rows);

// Sum of the hessians of the rows the candidate sends left, in row order.
double left_hess_over_rows(const SplitCandidate& candidate, const BinnedData& data,
                           std::span<const double> hess, std::span<const uint32_t> rows);

// Throws InternalFault unless every row is below the matrix's row count and the lengths of the
// gradient and hessian vectors: the growers index all three with these rows unchecked. With
// copy_to (room for every row), the rows are copied there in the same parallel pass. Returns
// whether the rows are 0, 1, ..., rows.size() - 1, found in the same pass.
bool check_row_indices(const BinnedData& data, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> rows,
                       uint32_t* copy_to = nullptr);

// The row-to-leaf map's entry of a row that no leaf holds.
inline constexpr uint32_t kNoRowLeaf = 4294967295u;

// The row-to-leaf map of a grown tree: n_rows entries, 4294967295 for rows not listed, else the
// leaf (node index) whose range of the grower's partitioned `rows` holds the row. `leaves` lists
// the leaves; ranges[node] is a leaf's range of rows. Every listed row lies in exactly one leaf's
// range; a row listed twice (a bootstrap sample) sits in one leaf each time, which is the same
// leaf, as the partition routes it alike. Large maps are written on the pool.
void write_row_leaf_map(std::span<const uint32_t> rows, std::span<const uint64_t> leaves,
                        std::span<const std::pair<uint64_t, uint64_t>> ranges, uint64_t n_rows,
                        FillLaterVector<uint32_t>& out);

}  // namespace orvane
