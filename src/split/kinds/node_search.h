// The split of one tree node: every candidate feature is scanned (gain.h, feature_scan.h), each
// feature's best split may be audited on two hashed halves of the node's rows, and the best
// feature wins.
//
// Ties: a feature replaces the best only with a strictly greater gain (or score), so among
// equal gains the feature listed first wins, in the parallel searches too: each feature is
// scanned on its own and the results are compared in list order. The result does not depend on
// the number of threads.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "split/histogram/histogram.h"
#include "split/histogram/node_rows.h"
#include "split/kinds/cat_pair_split.h"
#include "split/scan/feature_scan.h"
#include "split/scan/split_settings.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// Parallel-work thresholds of the node searches.
inline constexpr std::size_t kSearchParallelFeatures = 4;  // least candidate features
// Features x rows from which a search by rows (and an audited one) scans its features on the
// pool: each feature's pass costs about a nanosecond a row plus its bins, a region a few
// microseconds.
inline constexpr std::size_t kSearchParallelWork = 10000;
inline constexpr std::size_t kAuditMinRows = 96;  // least node rows for the audit
// Histogram bins of all candidate features below which a histogram search runs on the calling
// thread: a scan costs a few nanoseconds a bin, a parallel region several microseconds.
inline constexpr std::size_t kSearchParallelBins = 8192;
// The same for a node of at least kSearchBusyNodeRows rows, whose children wait for it.
inline constexpr std::size_t kSearchBusyNodeRows = 8192;
inline constexpr std::size_t kSearchBusyNodeBins = 512;

// Scans each candidate feature from the node's rows. The scratch buffers (at least
// histogram_stride(data) long) are used by the sequential path, parallel tasks own theirs.
// Features go to the pool from kSearchParallelFeatures features when features x rows reaches
// kSearchParallelWork. Of the audited candidates only those that could still win are audited
// (an audit only ever lowers a gain); the winner is that of auditing every one.
SplitCandidate find_best_split_from_rows(const NodeRows& node, const SplitSettings& settings,
                                         std::span<const uint64_t> features,
                                         std::span<double> scratch_grad,
                                         std::span<double> scratch_hess);

// Scans each candidate feature from its slot of a built histogram; candidates without a slot,
// or beyond the data's features, are skipped. With `audit` (normally the node's own rows) the
// splits are audited on those rows, after the scans and only those that could still win, as in
// find_best_split_from_rows; `totals` are the node's (G, H). With a non-empty `feature_prior`
// features compete by prior_weighted_score (gain.h); the result keeps its own gain.
// Features go to the pool from kSearchParallelFeatures candidates with, together,
// kSearchParallelBins bins (or kSearchBusyNodeBins when the given `audit` rows reach
// kSearchBusyNodeRows); the scans are independent, so either way gives the same split.
SplitCandidate find_best_split_from_histograms(const NodeHistogram& histogram,
                                               std::span<const uint64_t> features,
                                               const BinnedData& data, const RowGradients* audit,
                                               NodeTotals totals, const SplitSettings& settings,
                                               std::span<const double> feature_prior);

// The scans of find_best_split_from_rows: each candidate feature's split, in list order, before
// any audit.
std::vector<SplitCandidate> scan_features_from_rows(const NodeRows& node,
                                                    const SplitSettings& settings,
                                                    std::span<const uint64_t> features,
                                                    std::span<double> scratch_grad,
                                                    std::span<double> scratch_hess);

// The same over the node's gathered rows (the gradients and hessians of the rows in list
// order, checked against the rows by the gather).
std::vector<SplitCandidate> scan_features_from_pairs(const GatheredRows& node,
                                                     const SplitSettings& settings,
                                                     std::span<const uint64_t> features,
                                                     std::span<double> scratch_grad,
                                                     std::span<double> scratch_hess);

// The audit the searches give a candidate of the node when split_pessimism is on and the node
// has kAuditMinRows rows or more: a positive finite gain moves toward what the split earns on
// held-out halves of the rows, never upward. Other candidates are left as they are.
void audit_split_candidate(const NodeRows& node, const SplitSettings& settings,
                           SplitCandidate& candidate);
// The same over the node's gathered rows: the bits of the audit of a node whose gradients and
// hessians at the listed rows are the gathered pairs.
void audit_split_candidate(const GatheredRows& node, const SplitSettings& settings,
                           SplitCandidate& candidate);

// One node of a joint histogram search: the arguments of find_best_split_from_histograms.
struct HistogramSearchNode {
  const NodeHistogram* histogram = nullptr;
  std::span<const uint64_t> features;
  const RowGradients* audit = nullptr;
  double g = 0.0;
  double h = 0.0;
  const SplitSettings* settings = nullptr;
  std::span<const double> feature_prior;
};

// find_best_split_from_histograms for one or two nodes at once, out[k] the split of nodes[k]:
// the scans of all nodes go to the pool as one task list when any node would send its own, or
// when the nodes together reach 4 features and kSearchParallelBins bins. Two small
// siblings so fill the pool together where each alone would run on one thread.
void find_best_splits_from_histograms(std::span<const HistogramSearchNode> nodes,
                                      const BinnedData& data, std::span<SplitCandidate> out);

// The row search, then, when the pair search is enabled, the best categorical-pair split,
// which replaces the base split only with a strictly greater gain.
SplitCandidate find_best_split_with_cat_pair(const NodeRows& node, const SplitSettings& settings,
                                             std::span<const uint64_t> features,
                                             std::span<double> scratch_grad,
                                             std::span<double> scratch_hess,
                                             const JitCatPairConfig& config, uint64_t depth);

// Gains of the candidate fitted on one hashed half of the rows and measured on the other, both
// ways: nothing with fewer than 64 rows (kAuditRows), a half below 24 rows or below mcw of
// hessian, or a gain that cannot be formed.
inline constexpr std::size_t kAuditRows = 64;
std::optional<std::pair<double, double>> audit_split_half_sample(const NodeRows& node,
                                                                 double lambda, double l1,
                                                                 double mcw,
                                                                 const SplitCandidate& candidate,
                                                                 uint64_t audit_seed);

// The second-order loss of the unsplit node minus that of its two children on the evaluation
// rows, with every leaf value learned on the fit rows; minus infinity when it cannot be formed
// (no evaluation rows, a fit side below mcw, a leaf value that is not finite). No gamma, no
// penalty. Each view's rows are routed over its own matrix and gradients (normally the same).
double held_out_split_gain(const NodeRows& fit, const NodeRows& eval, double lambda, double l1,
                           double mcw, const SplitCandidate& candidate);

// What a held-out gain reads of one side (the fit or the evaluation rows): the sums over its
// rows and over those the candidate sends left, each in row order.
struct HeldOutSums {
  double grad = 0.0;
  double hess = 0.0;
  double left_grad = 0.0;
  double left_hess = 0.0;
};

// held_out_split_gain from the sums of the two sides (the evaluation side holding rows).
double held_out_gain_of_sums(const HeldOutSums& fit, const HeldOutSums& eval, double lambda,
                             double l1, double mcw);

// Throws InternalFault for a listed row beyond the gradients or the matrix.
[[noreturn]] void throw_audit_row_fault(uint32_t row);

// What audit_halves reads of a node: its rows (each below `limit`, else a fault), its totals
// and the settings of the held-out gains.
struct AuditRows {
  std::span<const uint32_t> rows;
  std::size_t limit = 0;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  double lambda = 0.0;
  double l1 = 0.0;
  double mcw = 0.0;
};

// The half (0 or 1) of an audit that a row falls in: a hash of its row number and the seed.
inline uint64_t audit_half_of(uint32_t row, uint64_t audit_seed) {
  uint64_t x = static_cast<uint64_t>(row) * 0xD6E8FD9D50D51735ULL;
  x ^= audit_seed;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  return ((x >> 33) ^ x) & 1u;
}

// out[i] = `bit` for the rows[i] of half 1 (audit_half_of), 0 for the others, i < n; returns the
// count of half-1 rows. Four rows at a time where the processor has 256-bit integer vectors.
std::size_t mark_audit_halves(const uint32_t* rows, std::size_t n, uint64_t audit_seed, uint8_t bit,
                              uint8_t* out);

// x where mask has every bit set, +0.0 where it has none.
inline double keep_bits(double x, uint64_t mask) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & mask);
}

// By a row's half (bit 0: b) and side (bit 1: left), the masks that keep its (gradient, hessian)
// pair for half a's sum, half a's left sum and half b's left sum (+0.0 for the others): the
// vector form of BranchFreeAuditSums' row, one lookup instead of three masks made per row.
using AuditPairBits = int64_t __attribute__((vector_size(16)));
struct AuditKeep {
  AuditPairBits half_a, left_a, left_b;
};
alignas(64) inline constexpr AuditKeep kAuditKeep[4] = {
    {{-1, -1}, {0, 0}, {0, 0}},    // half a, right
    {{0, 0}, {0, 0}, {0, 0}},      // half b, right
    {{-1, -1}, {-1, -1}, {0, 0}},  // half a, left
    {{0, 0}, {0, 0}, {-1, -1}},    // half b, left
};

// The sums of an audit of two halves (a and b), taken without a branch on a row's half or side,
// which are random: every row adds its values to the sums of its half and side and +0.0 to the
// others, which leaves them as they are (a sum that starts at +0.0 never becomes -0.0, the one
// value adding +0.0 would change), so each sum adds its rows in list order and stays in a
// register. Half b's totals are the node's less half a's.
struct BranchFreeAuditSums {
  double g_a = 0.0;
  double h_a = 0.0;
  double g_left_a = 0.0;
  double h_left_a = 0.0;
  double g_left_b = 0.0;
  double h_left_b = 0.0;
  std::size_t n_b = 0;

  void add(double g, double h, uint64_t half, bool left) {
    const uint64_t in_b = uint64_t{0} - half;
    const uint64_t to_left = uint64_t{0} - static_cast<uint64_t>(left ? 1 : 0);
    g_a += keep_bits(g, ~in_b);
    h_a += keep_bits(h, ~in_b);
    g_left_a += keep_bits(g, to_left & ~in_b);
    h_left_a += keep_bits(h, to_left & ~in_b);
    g_left_b += keep_bits(g, to_left & in_b);
    h_left_b += keep_bits(h, to_left & in_b);
    n_b += half;
  }
};

// audit_half_sample_with of a node whose row at position i has the gradient and hessian
// values(i, row).
template <class GoesLeft, class Values>
std::optional<std::pair<double, double>> audit_halves(const AuditRows& node, uint64_t audit_seed,
                                                      GoesLeft&& goes_left, Values&& values) {
  const std::span<const uint32_t> rows = node.rows;
  if (rows.size() < kAuditRows) return std::nullopt;
  // half_*[k] take the rows of half k (half 0 is a); side_*[2 k + 1] those of half k that go
  // left (side_*[2 k] those that go right, unused).
  double half_grad[2] = {0.0, 0.0};
  double half_hess[2] = {0.0, 0.0};
  double side_grad[4] = {0.0, 0.0, 0.0, 0.0};
  double side_hess[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t count[2] = {0, 0};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const uint32_t r = rows[i];
    if (r >= node.limit) throw_audit_row_fault(r);
    const unsigned half = static_cast<unsigned>(audit_half_of(r, audit_seed));
    const unsigned side = 2 * half + (goes_left(i, r) ? 1u : 0u);
    const GradHess v = values(i, r);
    half_grad[half] += v.grad;
    half_hess[half] += v.hess;
    side_grad[side] += v.grad;
    side_hess[side] += v.hess;
    ++count[half];
  }
  const double mcw = node.mcw;
  if (count[0] < 24 || count[1] < 24) return std::nullopt;
  const double g_a = half_grad[0];
  const double h_a = half_hess[0];
  const double g_b = node.grad_sum - g_a;
  const double h_b = node.hess_sum - h_a;
  if (!(h_a >= mcw) || !(h_b >= mcw)) return std::nullopt;
  const HeldOutSums a{g_a, h_a, side_grad[1], side_hess[1]};
  const HeldOutSums b{g_b, h_b, side_grad[3], side_hess[3]};
  const double g1 = held_out_gain_of_sums(a, b, node.lambda, node.l1, mcw);
  const double g2 = held_out_gain_of_sums(b, a, node.lambda, node.l1, mcw);
  if (!std::isfinite(g1) || !std::isfinite(g2)) return std::nullopt;
  return std::make_pair(g1, g2);
}

// audit_split_half_sample of a candidate whose side of each row is given by goes_left(i, row),
// for the row at position i of the node's list (a caller that has already decided the rows
// hands over its decisions). One pass over the rows finds each row's half and side; every sum
// still adds its rows in row order, as a pass over each half's own list would.
template <class GoesLeft>
std::optional<std::pair<double, double>> audit_half_sample_with(const NodeRows& node, double lambda,
                                                                double l1, double mcw,
                                                                uint64_t audit_seed,
                                                                GoesLeft&& goes_left) {
  const std::span<const double> grad = node.grad;
  const std::span<const double> hess = node.hess;
  const std::size_t limit = std::min<std::size_t>(
      {grad.size(), hess.size(), static_cast<std::size_t>(node.data->n_rows)});
  const AuditRows audit{node.rows, limit, node.grad_sum, node.hess_sum, lambda, l1, mcw};
  return audit_halves(audit, audit_seed, goes_left, [&](std::size_t, uint32_t r) {
    return GradHess{grad[r], hess[r]};
  });
}

// (sum of grad[r], sum of hess[r]) over the rows in list order.
std::pair<double, double> sum_grad_hess_over_rows(std::span<const double> grad,
                                                  std::span<const double> hess,
                                                  std::span<const uint32_t> rows);

}  // namespace orvane
