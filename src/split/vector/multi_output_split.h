// Split search of vector-leaf nodes: one split for all K outputs of a node, scored by the sum of
// the per-output Newton gains or, with coupled leaves and three or more classes, by the coupled
// Newton scores of the two sides (leaf_vector.h). Numeric features are scanned threshold by
// threshold, each with the missing rows on the left and on the right.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "split/kinds/cat_pair_split.h"
#include "split/scan/feature_scan.h"
#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// A node as the search reads it. Gradients and hessians are output-major (k * n_rows + row);
// probabilities row-major (row * k + class), read only when coupling applies. g and h are the
// node's per-output sums.
struct MultiOutputNode {
  const BinnedData* binned = nullptr;
  std::span<const double> grad, hess, prob;
  uint64_t k = 0;
  uint64_t n_rows = 0;
  std::span<const uint32_t> rows;
  std::span<const double> g, h;
  // Optional: the rows' gradients and hessians already gathered in row order, 2k values a row
  // as gather_multi_output_rows lays them out; the search then reads them instead of gathering.
  std::span<const double> gathered;
};

// The tree's settings of the search, and the node's seed (tree seed + depth) and depth. Of the
// penalties it reads lambda, gamma, min_child_weight (the grower's floored value),
// random_strength, cat_smooth and gain_penalty.
struct MultiOutputSearch : TreePenalties {
  bool coupled_leaves = false;  // multiclass_coupled_leaves and not prob_avg
  JitCatPairConfig jit;
  uint64_t seed = 0;
  uint64_t depth = 0;
};

// The fill's output: the histograms of up to `slots` features at once, stride x 2k values a
// slot (bin b's k gradient sums, then its k hessian sums, at b * 2k), each slot's missing-row
// sums (2k) in slot_miss; slot 0 is the histogram the scans read after
// fill_multi_output_histogram. Then the missing sums and the coupled areas of the feature being
// scanned, and the features whose histograms fill the slots.
struct MultiOutputHistograms {
  uint64_t k = 0;
  uint64_t stride = 0;
  uint64_t slots = 1;
  std::vector<double> hist, slot_miss;
  std::vector<double> miss_g, miss_h;  // k
  std::vector<double> bin_p, bin_c;    // stride x k, stride x k x k (coupled)
  std::vector<double> miss_p, miss_c;  // k, k x k (coupled)
  std::vector<uint64_t> batch;
};

// The coupled fill of a node. A row's record holds its k gradients, k hessians and k
// probabilities and its k (k + 1) / 2 products p_i p_j (j >= i); the records are summed in
// slices of a few consecutive values, one task adding one slice of every node row to the bins
// of a group of features. rows_p holds the node rows' probabilities in position order;
// slice_codes the node rows' codes of a batch of features, position by position; slice_areas
// the slices' bin sums (see the search for the layout), zero between searches (each value is
// cleared as it is read); slice_record one record put back together for the scans. node_s and
// node_c are the node's probability sums, solve_m and solve_v the work of its parent score.
struct CoupledSlices {
  std::vector<double> rows_p;
  std::vector<uint16_t> slice_codes;
  std::vector<double> slice_areas, slice_record;
  std::vector<double> node_s, node_c;
  std::vector<double> solve_m, solve_v;
};

// A candidate's sides and the running prefix sums of its left set (k each).
struct CandidateSides {
  std::vector<double> gl, hl, gr, hr, run_g, run_h;
};

// The coupled candidates' probability sides and running sums (k and k x k), the sides of the
// missing-left direction (CandidateSides and the first set here hold the missing-right one),
// and the factors and vectors of four solves side by side.
struct CoupledSides {
  std::vector<double> pl, cl, pr, cr, run_p, run_c;
  std::vector<double> gl2, hl2, gr2, hr2, pl2, cl2, pr2, cr2, solve_lanes;
};

// Categorical candidates: the listed bins, an ordering, the records of its cut flags and the
// per-bin value vectors (bin x k), scores and projections.
struct CategoryOrders {
  std::vector<uint64_t> cat_list, cat_order;
  std::vector<CatBinStat> cat_records;
  std::vector<double> cat_values, cat_scores, cat_proj;
};

// The two halves of the node's rows of the half-sample check.
struct HalfSampleRows {
  std::vector<uint32_t> a, b;
};

// The work areas of the search, allocated once per tree and reused for every node and feature,
// one record a phase: the histograms the fills leave (and the scans read), the coupled fill's
// slices, the candidates' side sums, the categorical orders and the half-sample check's rows.
// The histograms' `stride` is the largest bin count of any feature. The coupled areas (per-bin
// probability and outer-product sums, B x K x K values) exist only when `coupled` is set: a tree
// that never couples must not pay for them.
struct MultiOutputScratch {
  bool coupled = false;
  // The node rows' gradients and hessians gathered position by position (2k values a row: the
  // k gradients, then the k hessians), so that every feature's histogram pass reads one
  // contiguous run a row instead of 2k scattered output columns.
  std::vector<double> rows_gh;
  MultiOutputHistograms histograms;
  CoupledSlices slices;
  CandidateSides sides;
  CoupledSides coupled_sides;
  CategoryOrders cats;
  HalfSampleRows halves;
  // The work areas of the parallel feature scans, one per piece, kept for the tree's later
  // nodes.
  std::vector<MultiOutputScratch> pieces;
};

// The projection ordering of categories: by projection, then (equal projections) by score. A NaN
// key sorts after every number, so the order stays strict and weak.
bool cmp_rows_by_projection(double proj_a, double proj_b, double score_a, double score_b);
// `max_features` caps the histogram slots at the number of features a search will fill at once.
MultiOutputScratch make_multi_output_scratch(uint64_t k, uint64_t stride, bool coupled,
                                             uint64_t max_features = 64);

// Whether the node's search couples the outputs: three or more of them, the switch set, and a
// full probability block.
bool multi_output_coupling_applies(const MultiOutputNode& node, const MultiOutputSearch& s);

// Copies the node rows' gradients and hessians into `out` (grown to fit, never shrunk), row by
// row: the k gradients, then the k hessians. The form the histogram passes read.
void gather_multi_output_rows(const MultiOutputNode& node, std::vector<double>& out);

// Clears the first n_bins bins of histogram slot 0, the missing sums and, when `coupled`, the
// used part of the coupled areas, then adds the node rows of the feature, read from the rows
// gathered into the scratch's rows_gh by gather_multi_output_rows (and, coupled, from the node's
// probabilities).
void fill_multi_output_histogram(const MultiOutputNode& node, uint64_t feature, uint64_t n_bins,
                                 bool coupled, MultiOutputScratch& scratch);

// What every feature scan of a node shares: the node's direction u, its coupled parent score
// (ignored with diagonal scoring) and its coupled sums node_s and node_c (empty without
// coupling).
struct MultiOutputParent {
  std::span<const double> u;
  double parent_score = 0.0;
  std::span<const double> node_s, node_c;
  // Optional: the node rows' probabilities in position order (k a row), read by the coupled
  // fills instead of the probabilities by row.
  const double* node_prob = nullptr;
};

// The best split of one feature: gain minus infinity with the feature when none qualifies.
SplitCandidate scan_feature_multi_output(uint64_t feature, const MultiOutputNode& node,
                                         const MultiOutputSearch& s,
                                         const MultiOutputParent& parent,
                                         MultiOutputScratch& scratch);

// The best split of the node over the candidate features (ties: the first in list order), then
// shrunk by a half-sample check when `split_pessimism` asks for it. Scans in parallel on the
// current pool for wide uncoupled nodes; the result does not depend on the thread count.
SplitCandidate find_best_multi_output_split(const MultiOutputNode& node,
                                            std::span<const uint64_t> features,
                                            const MultiOutputSearch& s,
                                            MultiOutputScratch& scratch);

}  // namespace orvane
