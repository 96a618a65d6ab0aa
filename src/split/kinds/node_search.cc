#include "split/kinds/node_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/cpu_features.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"
#include "tree/binned_walk.h"

namespace orvane {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

void check_row(uint32_t r, std::size_t n_grad, std::size_t n_hess, uint64_t n_rows) {
  if (r >= n_grad || r >= n_hess || r >= n_rows) {
    throw_internal_fault("split search: row " + std::to_string(r) +
                         " beyond the gradients or the binned matrix");
  }
}

// Rows ahead whose gradients and code the half-sample audit asks for.
constexpr std::size_t kAuditAheadRows = 16;

// Whether every row of the audit lies below its limit and the candidate's test reads its
// columns directly: the audit can then skip the check of every row.
bool audit_rows_checked(const AuditRows& audit, const CandidateTest& test) {
  if (test.kind == CandidateTest::Kind::kGeneral) return false;
  uint32_t largest = 0;
  for (const uint32_t r : audit.rows) largest = std::max(largest, r);
  return audit.rows.empty() || largest < audit.limit;
}

// audit_halves of rows all below the limit, in one pass that asks for the code of rows ahead
// (node rows below the root are scattered) and keeps its sums in registers, branch-free, as
// BranchFreeAuditSums does: each (gradient, hessian) pair of sums adds both values lane by lane,
// in list order. values(i, row) is the row's pair; ahead(row) asks for what it reads.
template <class GoesLeft, class Values, class Ahead>
std::optional<std::pair<double, double>> audit_in_registers(const AuditRows& audit,
                                                            uint64_t audit_seed,
                                                            const uint16_t* ahead_codes,
                                                            GoesLeft&& goes_left, Values&& values,
                                                            Ahead&& ahead) {
  using Pair = double __attribute__((vector_size(16)));
  const uint32_t* rows = audit.rows.data();
  const std::size_t n = audit.rows.size();
  if (n < kAuditRows) return std::nullopt;
  Pair half_a = {0.0, 0.0}, left_a = {0.0, 0.0}, left_b = {0.0, 0.0};
  std::size_t n_b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAuditAheadRows < n) {
      const uint32_t next = rows[i + kAuditAheadRows];
      ahead(next);
      if (ahead_codes != nullptr) __builtin_prefetch(ahead_codes + next);
    }
    const uint32_t r = rows[i];
    const uint64_t half = audit_half_of(r, audit_seed);
    const std::size_t left = goes_left(r) ? 1 : 0;
    const GradHess gh = values(i, r);
    const Pair v = {gh.grad, gh.hess};
    const AuditPairBits bits = reinterpret_cast<AuditPairBits>(v);
    const AuditKeep& keep = kAuditKeep[half | (left << 1)];
    half_a += reinterpret_cast<Pair>(bits & keep.half_a);
    left_a += reinterpret_cast<Pair>(bits & keep.left_a);
    left_b += reinterpret_cast<Pair>(bits & keep.left_b);
    n_b += half;
  }
  const double mcw = audit.mcw;
  if (n - n_b < 24 || n_b < 24) return std::nullopt;
  const double g_b = audit.grad_sum - half_a[0];
  const double h_b = audit.hess_sum - half_a[1];
  if (!(half_a[1] >= mcw) || !(h_b >= mcw)) return std::nullopt;
  const HeldOutSums a{half_a[0], half_a[1], left_a[0], left_a[1]};
  const HeldOutSums b{g_b, h_b, left_b[0], left_b[1]};
  const double g1 = held_out_gain_of_sums(a, b, audit.lambda, audit.l1, mcw);
  const double g2 = held_out_gain_of_sums(b, a, audit.lambda, audit.l1, mcw);
  if (!std::isfinite(g1) || !std::isfinite(g2)) return std::nullopt;
  return std::make_pair(g1, g2);
}

template <class GoesLeft, class Values>
std::optional<std::pair<double, double>> audit_in_registers(const AuditRows& audit,
                                                            uint64_t audit_seed,
                                                            const uint16_t* ahead_codes,
                                                            GoesLeft&& goes_left, Values&& values) {
  return audit_in_registers(audit, audit_seed, ahead_codes, goes_left, values, [](uint32_t) {});
}

// Shrinks a positive gain toward what the candidate earns on held-out halves of the node:
// gain = min(gain, (1 - w) gain + w (g1 + g2)), w = min(1.6 q + 0.12, 0.32). A gain the halves
// support more than the scan did stays as it is. halves_of(seed) are the held-out gains of the
// node of `n_rows` rows.
template <class HalvesOf>
void audit_gain(const BinnedData& data, std::size_t n_rows, const SplitSettings& s,
                SplitCandidate& candidate, HalvesOf&& halves_of) {
  const double q = data.split_pessimism;
  if (!(q > 0.0) || n_rows < kAuditMinRows) return;
  if (!std::isfinite(candidate.gain) || !(candidate.gain > 0.0)) return;
  const uint64_t seed = s.seed ^ (candidate.feature * 0x9E3779B97F4A7C15ULL);
  const std::optional<std::pair<double, double>> halves = halves_of(seed);
  if (!halves) return;
  const double held = halves->first + halves->second;
  if (!std::isfinite(held)) return;
  const double w = std::min(1.6 * q + 0.12, 0.32);
  candidate.gain = std::min(candidate.gain, (1.0 - w) * candidate.gain + w * held);
}

void audit_candidate(const NodeRows& node, const SplitSettings& s, SplitCandidate& candidate) {
  audit_gain(*node.data, node.rows.size(), s, candidate, [&](uint64_t seed) {
    return audit_split_half_sample(node, s.lambda, s.l1, s.min_child_weight, candidate, seed);
  });
}

// Routes the rows with the candidate and sums the gradients and hessians of those going left.
std::pair<double, double> left_sums(const NodeRows& node, const SplitCandidate& candidate) {
  const BinnedData& data = *node.data;
  const std::span<const double> grad = node.grad;
  const std::span<const double> hess = node.hess;
  const std::span<const uint32_t> rows = node.rows;
  return route_with_test(candidate_test(candidate, data), [&](const auto goes_left) {
    double g = 0.0;
    double h = 0.0;
    for (uint32_t r : rows) {
      check_row(r, grad.size(), hess.size(), data.n_rows);
      if (goes_left(r)) {
        g += grad[r];
        h += hess[r];
      }
    }
    return std::pair<double, double>{g, h};
  });
}

// Whether the searches audit the candidates of the node.
bool audit_applies(const NodeRows& node) {
  return node.data->split_pessimism > 0.0 && node.rows.size() >= kAuditMinRows;
}

constexpr std::size_t kNoWinner = std::numeric_limits<std::size_t>::max();

// Whether candidate j of score s takes the place of the best so far, candidate `at` of score
// `best` (kNoWinner and minus infinity before any): a higher score, or the same score earlier
// in the list. Minus infinity never wins, NaN never compares.
bool outranks(double s, std::size_t j, double best, std::size_t at) {
  return s > best || (s == best && at != kNoWinner && j < at);
}

// The winner among candidates that are each audited before they compete: the first in list
// order of the highest audited scores above minus infinity (kNoWinner when none). upper[i] is
// candidate i's score before its audit, audit(i) audits it and returns the score after. An
// audit never raises a score, so a candidate whose score before it does not outrank the best
// audited one so far cannot win and is left unaudited. The winner is that of auditing them all,
// whatever the order of the audits: the largest of a total order.
//
// The candidate of the highest score is audited first (it is the likeliest winner); the others
// that could still outrank it are then audited together, on the pool when they are two or more
// and their passes over the node's `rows` rows pay for a parallel region (each audit writes its
// own candidate), else one after another, each time among those that could still win.
template <class Audit>
std::size_t best_after_audits(std::span<const double> upper, std::size_t rows, Audit&& audit) {
  std::vector<uint8_t> audited(upper.size(), 0);
  double best = kNegInf;
  std::size_t at = kNoWinner;
  auto take = [&](std::size_t i, double s) {
    if (outranks(s, i, best, at)) {
      best = s;
      at = i;
    }
  };
  for (bool first = true;; first = false) {
    std::size_t next = kNoWinner;
    std::size_t open = 0;
    for (std::size_t i = 0; i < upper.size(); ++i) {
      if (audited[i] != 0 || !outranks(upper[i], i, best, at)) continue;
      ++open;
      if (next == kNoWinner || upper[i] > upper[next]) next = i;
    }
    if (next == kNoWinner) return at;
    if (!first && open >= 2 && saturating_mul(open, rows) >= kSearchParallelWork) {
      std::vector<std::size_t> batch;
      for (std::size_t i = 0; i < upper.size(); ++i) {
        if (audited[i] == 0 && outranks(upper[i], i, best, at)) batch.push_back(i);
      }
      const std::vector<double> scores =
          parallel_map(batch.size(), 1, [&](std::size_t k) { return audit(batch[k]); });
      for (std::size_t k = 0; k < batch.size(); ++k) take(batch[k], scores[k]);
      return at;
    }
    audited[next] = 1;
    take(next, audit(next));
  }
}

// Scans each feature from the node's gathered rows and hands take(i, candidate) the split of
// features[i], in list order. The scratch buffers serve the sequential path; features go to
// the pool from kSearchParallelFeatures features when features x rows reaches
// kSearchParallelWork, each task with buffers of its own.
template <class Take>
void scan_each_feature(const GatheredRows& gathered, const SplitSettings& settings,
                       std::span<const uint64_t> features, std::span<double> scratch_grad,
                       std::span<double> scratch_hess, Take&& take) {
  auto scan = [&](uint64_t f, std::span<double> sg, std::span<double> sh) {
    return scan_feature_from_pairs(gathered, f, sg, sh, settings, monotone_sign(settings, f));
  };
  const std::size_t n_feat = features.size();
  if (n_feat >= kSearchParallelFeatures &&
      saturating_mul(n_feat, gathered.rows.size()) >= kSearchParallelWork) {
    // One block of scan buffers for all features, each task its own pair (every scan clears
    // the bins it uses): small nodes search this way too, where a pair of fresh vectors per
    // feature would cost as much as the scan.
    const std::size_t len = std::min(scratch_grad.size(), scratch_hess.size());
    const std::unique_ptr<double[]> buffers(new double[2 * n_feat * len]);
    std::vector<SplitCandidate> found = parallel_map(n_feat, 1, [&](std::size_t i) {
      double* own = buffers.get() + 2 * i * len;
      return scan(features[i], {own, len}, {own + len, len});
    });
    for (std::size_t i = 0; i < n_feat; ++i) take(i, std::move(found[i]));
    return;
  }
  for (std::size_t i = 0; i < n_feat; ++i) take(i, scan(features[i], scratch_grad, scratch_hess));
}
}  // namespace

std::vector<SplitCandidate> scan_features_from_rows(const NodeRows& node,
                                                    const SplitSettings& settings,
                                                    std::span<const uint64_t> features,
                                                    std::span<double> scratch_grad,
                                                    std::span<double> scratch_hess) {
  if (features.empty()) return {};
  // Every feature pass reads the node's gradients in row order: gather them once (the gather
  // checks the rows against the gradients, each pass against the codes).
  std::vector<GradHess> pairs;
  gather_grad_hess(node.grad, node.hess, node.rows, pairs);
  const GatheredRows gathered{node.data, node.rows, pairs, node.grad_sum, node.hess_sum};
  return scan_features_from_pairs(gathered, settings, features, scratch_grad, scratch_hess);
}

std::vector<SplitCandidate> scan_features_from_pairs(const GatheredRows& gathered,
                                                     const SplitSettings& settings,
                                                     std::span<const uint64_t> features,
                                                     std::span<double> scratch_grad,
                                                     std::span<double> scratch_hess) {
  std::vector<SplitCandidate> found;
  found.reserve(features.size());
  scan_each_feature(gathered, settings, features, scratch_grad, scratch_hess,
                    [&](std::size_t, SplitCandidate&& c) { found.push_back(std::move(c)); });
  return found;
}

void audit_split_candidate(const NodeRows& node, const SplitSettings& settings,
                           SplitCandidate& candidate) {
  audit_candidate(node, settings, candidate);
}

void audit_split_candidate(const GatheredRows& node, const SplitSettings& s,
                           SplitCandidate& candidate) {
  const BinnedData& data = *node.data;
  audit_gain(data, node.rows.size(), s, candidate, [&](uint64_t seed) {
    const AuditRows audit{node.rows,         static_cast<std::size_t>(data.n_rows),
                          node.grad_sum,     node.hess_sum,
                          s.lambda,          s.l1,
                          s.min_child_weight};
    const CandidateTest test = candidate_test(candidate, data);
    if (audit_rows_checked(audit, test)) {
      return route_with_test(test, [&](const auto goes_left) {
        return audit_in_registers(audit, seed, test.column, goes_left,
                                  [&](std::size_t i, uint32_t) { return node.pairs[i]; });
      });
    }
    return route_with_test(test, [&](const auto goes_left) {
      return audit_halves(
          audit, seed, [&](std::size_t, uint32_t row) { return goes_left(row); },
          [&](std::size_t i, uint32_t) { return node.pairs[i]; });
    });
  });
}

SplitCandidate find_best_split_from_rows(const NodeRows& node, const SplitSettings& settings,
                                         std::span<const uint64_t> features,
                                         std::span<double> scratch_grad,
                                         std::span<double> scratch_hess) {
  if (!audit_applies(node)) {
    SplitCandidate best = no_split_candidate(0);
    if (features.empty()) return best;
    std::vector<GradHess> pairs;
    gather_grad_hess(node.grad, node.hess, node.rows, pairs);
    const GatheredRows gathered{node.data, node.rows, pairs, node.grad_sum, node.hess_sum};
    scan_each_feature(gathered, settings, features, scratch_grad, scratch_hess,
                      [&](std::size_t, SplitCandidate&& c) {
                        if (strictly_better(c.gain, best.gain)) best = std::move(c);
                      });
    return best;
  }
  std::vector<SplitCandidate> found =
      scan_features_from_rows(node, settings, features, scratch_grad, scratch_hess);
  std::vector<double> upper(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) upper[i] = found[i].gain;
  const std::size_t at = best_after_audits(upper, node.rows.size(), [&](std::size_t i) {
    audit_candidate(node, settings, found[i]);
    return found[i].gain;
  });
  return at == kNoWinner ? no_split_candidate(0) : std::move(found[at]);
}

namespace {

// One node of a histogram search, checked and ready to scan its features.
struct HistogramScan {
  const NodeHistogram* histogram = nullptr;
  const BinnedData* data = nullptr;
  std::span<const uint64_t> features;
  const SplitSettings* settings = nullptr;
  std::span<const double> feature_prior;
  double g = 0.0;
  double h = 0.0;
  bool audited = false;
  NodeRows audit_node;        // the node as the audit reads it: the audit rows with the node totals
  std::size_t node_rows = 0;  // the node's rows when the caller gave them, else 0

  uint32_t slot_of(uint64_t f) const {
    const HistogramLayout& layout = *histogram->layout;
    if (f >= data->n_features || f >= layout.slot_of_feature.size()) return kNoSlot;
    return layout.slot_of_feature[f];
  }
};

// A feature's best candidate and its prior-weighted score, which ranks it among the features.
struct ScoredCandidate {
  SplitCandidate candidate;
  double score = kNegInf;
};

HistogramScan prepare_histogram_scan(const HistogramSearchNode& node, const BinnedData& data) {
  ORVANE_CHECK(node.histogram != nullptr && node.settings != nullptr,
               "split search: node without a histogram or settings");
  ORVANE_CHECK(node.histogram->layout != nullptr, "split search: histogram without a layout");
  const NodeHistogram& histogram = *node.histogram;
  const HistogramLayout& layout = *histogram.layout;
  ORVANE_CHECK(histogram.missing_grad.size() >= layout.n_slots() &&
                   histogram.missing_hess.size() >= layout.n_slots(),
               "split search: histogram missing sums shorter than its slots");
  HistogramScan scan;
  scan.histogram = &histogram;
  scan.data = &data;
  scan.features = node.features;
  scan.settings = node.settings;
  scan.feature_prior = node.feature_prior;
  scan.g = node.g;
  scan.h = node.h;
  // The audit reads the node's rows only when pessimism is on and the node is large enough.
  const RowGradients* audit = node.audit;
  if (audit != nullptr) scan.node_rows = audit->rows.size();
  if (audit != nullptr && !(data.split_pessimism > 0.0 && audit->rows.size() >= kAuditMinRows)) {
    audit = nullptr;
  }
  if (audit != nullptr) {
    // The largest row decides whether any row is out of range; only then is the list walked
    // again to report the first offending row.
    uint32_t largest = 0;
    for (uint32_t r : audit->rows) largest = std::max(largest, r);
    const uint64_t limit =
        std::min<uint64_t>({audit->grad.size(), audit->hess.size(), data.n_rows});
    if (!audit->rows.empty() && largest >= limit) {
      for (uint32_t r : audit->rows)
        check_row(r, audit->grad.size(), audit->hess.size(), data.n_rows);
    }
    scan.audited = true;
    scan.audit_node = {&data, audit->grad, audit->hess, audit->rows, node.g, node.h};
  }
  return scan;
}

ScoredCandidate scan_histogram_feature(const HistogramScan& s, uint64_t f) {
  ScoredCandidate out;
  const uint32_t slot = s.slot_of(f);
  if (slot == kNoSlot) return out;
  const NodeHistogram& histogram = *s.histogram;
  out.candidate = scan_feature_histogram(*s.data, f, feature_slot(histogram, slot, s.g, s.h),
                                         *s.settings, monotone_sign(*s.settings, f));
  out.score = prior_weighted_score(out.candidate.gain, s.feature_prior, f);
  return out;
}

// Whether a node's scans pay for a parallel region: their bins (the audits, which walk the
// rows, come after the scans).
bool heavy_histogram_scan(const HistogramScan& s) {
  const HistogramLayout& layout = *s.histogram->layout;
  uint64_t work = 0;
  for (uint64_t f : s.features) {
    const uint32_t slot = s.slot_of(f);
    if (slot != kNoSlot) work = saturating_add(work, layout.slot_width(slot));
  }
  // A large node's search holds up everything below it, while the small nodes of a tree are
  // searched beside each other: a large node splits a few hundred bins among the threads.
  return work >= kSearchParallelBins ||
         (s.node_rows >= kSearchBusyNodeRows && work >= kSearchBusyNodeBins);
}

// Keeps the first of the best scores, in list order; with the audit, of the audited scores.
SplitCandidate best_of(const HistogramScan& scan, std::span<ScoredCandidate> found) {
  std::size_t at = kNoWinner;
  if (scan.audited) {
    std::vector<double> upper(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) upper[i] = found[i].score;
    at = best_after_audits(upper, scan.audit_node.rows.size(), [&](std::size_t i) {
      SplitCandidate& c = found[i].candidate;
      audit_candidate(scan.audit_node, *scan.settings, c);
      return prior_weighted_score(c.gain, scan.feature_prior, scan.features[i]);
    });
  } else {
    double best_score = kNegInf;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (strictly_better(found[i].score, best_score)) {
        best_score = found[i].score;
        at = i;
      }
    }
  }
  return at == kNoWinner ? no_split_candidate(0) : std::move(found[at].candidate);
}

}  // namespace

void find_best_splits_from_histograms(std::span<const HistogramSearchNode> nodes,
                                      const BinnedData& data, std::span<SplitCandidate> out) {
  ORVANE_CHECK(out.size() >= nodes.size(), "split search: fewer results than nodes");
  constexpr std::size_t kMostNodes = 2;
  ORVANE_CHECK(nodes.size() <= kMostNodes, "split search: too many nodes at once");
  HistogramScan scans[kMostNodes];
  std::size_t first_task[kMostNodes + 1] = {0};
  bool parallel = false;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    scans[k] = prepare_histogram_scan(nodes[k], data);
    first_task[k + 1] = first_task[k] + scans[k].features.size();
    parallel = parallel || (scans[k].features.size() >= kSearchParallelFeatures &&
                            heavy_histogram_scan(scans[k]));
  }
  // Every feature of every node is one task; each node's scores are then compared in its own
  // list order, so the split found does not depend on which nodes were searched together.
  const std::size_t n_tasks = first_task[nodes.size()];
  if (nodes.size() > 1 && !parallel) {
    uint64_t bins = 0;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const HistogramLayout& layout = *scans[k].histogram->layout;
      for (uint64_t f : scans[k].features) {
        const uint32_t slot = scans[k].slot_of(f);
        if (slot != kNoSlot) bins = saturating_add(bins, layout.slot_width(slot));
      }
    }
    parallel = n_tasks >= kSearchParallelFeatures && bins >= kSearchParallelBins;
  }
  auto task = [&](std::size_t i) {
    std::size_t k = 0;
    while (i >= first_task[k + 1]) ++k;
    return scan_histogram_feature(scans[k], scans[k].features[i - first_task[k]]);
  };
  std::vector<ScoredCandidate> found;
  if (parallel) {
    found = parallel_map(n_tasks, 1, task);
  } else {
    found.reserve(n_tasks);
    for (std::size_t i = 0; i < n_tasks; ++i) found.push_back(task(i));
  }
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    out[k] = best_of(scans[k], std::span<ScoredCandidate>(found.data() + first_task[k],
                                                          scans[k].features.size()));
  }
}

SplitCandidate find_best_split_from_histograms(const NodeHistogram& histogram,
                                               std::span<const uint64_t> features,
                                               const BinnedData& data, const RowGradients* audit,
                                               NodeTotals totals, const SplitSettings& settings,
                                               std::span<const double> feature_prior) {
  const HistogramSearchNode node{&histogram,  features,  audit,        totals.grad,
                                 totals.hess, &settings, feature_prior};
  SplitCandidate best;
  find_best_splits_from_histograms({&node, 1}, data, {&best, 1});
  return best;
}

SplitCandidate find_best_split_with_cat_pair(const NodeRows& node, const SplitSettings& settings,
                                             std::span<const uint64_t> features,
                                             std::span<double> scratch_grad,
                                             std::span<double> scratch_hess,
                                             const JitCatPairConfig& config, uint64_t depth) {
  SplitCandidate base =
      find_best_split_from_rows(node, settings, features, scratch_grad, scratch_hess);
  if (!config.enabled) return base;
  SplitCandidate pair = find_cat_pair_split(node, settings, base.gain, features, depth, config);
  return strictly_better(pair.gain, base.gain) ? pair : base;
}

std::optional<std::pair<double, double>> audit_split_half_sample(const NodeRows& node,
                                                                 double lambda, double l1,
                                                                 double mcw,
                                                                 const SplitCandidate& candidate,
                                                                 uint64_t audit_seed) {
  if (node.rows.size() < kAuditRows) return std::nullopt;
  const CandidateTest test = candidate_test(candidate, *node.data);
  const std::size_t limit = std::min<std::size_t>(
      {node.grad.size(), node.hess.size(), static_cast<std::size_t>(node.data->n_rows)});
  const AuditRows audit{node.rows, limit, node.grad_sum, node.hess_sum, lambda, l1, mcw};
  if (audit_rows_checked(audit, test)) {
    const double* grad = node.grad.data();
    const double* hess = node.hess.data();
    return route_with_test(test, [&](const auto goes_left) {
      return audit_in_registers(
          audit, audit_seed, test.column, goes_left,
          [&](std::size_t, uint32_t r) {
            return GradHess{grad[r], hess[r]};
          },
          [&](uint32_t r) {
            __builtin_prefetch(grad + r);
            __builtin_prefetch(hess + r);
          });
    });
  }
  // A row beyond the gradients or the matrix is reported, the first in list order, by the pass
  // that checks row by row.
  return route_with_test(test, [&](const auto goes_left) {
    return audit_half_sample_with(node, lambda, l1, mcw, audit_seed,
                                  [&](std::size_t, uint32_t row) { return goes_left(row); });
  });
}

void throw_audit_row_fault(uint32_t row) {
  throw_internal_fault("split search: row " + std::to_string(row) +
                       " beyond the gradients or the binned matrix");
}

double held_out_gain_of_sums(const HeldOutSums& fit, const HeldOutSums& eval, double lambda,
                             double l1, double mcw) {
  const double g_fit = fit.grad;
  const double h_fit = fit.hess;
  const double g_fl = fit.left_grad;
  const double h_fl = fit.left_hess;
  if (!(h_fit >= mcw)) return kNegInf;
  const double h_fr = h_fit - h_fl;
  const double g_fr = g_fit - g_fl;
  if (!(h_fl >= mcw) || !(h_fr >= mcw)) return kNegInf;
  const double wp = -soft_threshold(g_fit, l1) / (h_fit + lambda);
  const double wl = -soft_threshold(g_fl, l1) / (h_fl + lambda);
  const double wr = -soft_threshold(g_fr, l1) / (h_fr + lambda);
  if (!std::isfinite(wp) || !std::isfinite(wl) || !std::isfinite(wr)) return kNegInf;
  const double g_eval = eval.grad;
  const double h_eval = eval.hess;
  const double g_el = eval.left_grad;
  const double h_el = eval.left_hess;
  const double g_er = g_eval - g_el;
  const double h_er = h_eval - h_el;
  return (g_eval * wp + 0.5 * h_eval * (wp * wp)) - (g_el * wl + 0.5 * h_el * (wl * wl)) -
         (g_er * wr + 0.5 * h_er * (wr * wr));
}

double held_out_split_gain(const NodeRows& fit, const NodeRows& eval, double lambda, double l1,
                           double mcw, const SplitCandidate& candidate) {
  if (eval.rows.empty() || !(fit.hess_sum >= mcw)) return kNegInf;
  const auto [g_fl, h_fl] = left_sums(fit, candidate);
  // The evaluation rows are routed only for a fit whose both sides are heavy enough.
  const double h_fr = fit.hess_sum - h_fl;
  if (!(h_fl >= mcw) || !(h_fr >= mcw)) return kNegInf;
  const auto [g_el, h_el] = left_sums(eval, candidate);
  return held_out_gain_of_sums({fit.grad_sum, fit.hess_sum, g_fl, h_fl},
                               {eval.grad_sum, eval.hess_sum, g_el, h_el}, lambda, l1, mcw);
}

namespace {

[[noreturn]] __attribute__((noinline, cold)) void throw_row_beyond_gradients(uint32_t r) {
  throw_internal_fault("row " + std::to_string(r) + " beyond the gradients");
}

// The two sums of sum_grad_hess_over_rows, stored through `out` rather than returned as a pair:
// the compiler keeps a pair it returns in memory through the whole loop, which puts a store
// and a reload into every addition of the chain and makes it three times slower. kFetch: each
// listed row's entries are asked for kFetchAhead rows ahead (for lists out of row order).
constexpr std::size_t kFetchAhead = 32;
template <bool kFetch>
__attribute__((noinline)) void add_up_grad_hess(const double* grad, const double* hess,
                                                std::size_t limit, std::span<const uint32_t> rows,
                                                double* out) {
  const uint32_t* list = rows.data();
  const std::size_t n = rows.size();
  double g = 0.0;
  double h = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    if (kFetch && k + kFetchAhead < n && list[k + kFetchAhead] < limit) {
      __builtin_prefetch(grad + list[k + kFetchAhead]);
      __builtin_prefetch(hess + list[k + kFetchAhead]);
    }
    const uint32_t r = list[k];
    if (r >= limit) throw_row_beyond_gradients(r);
    g += grad[r];
    h += hess[r];
  }
  out[0] = g;
  out[1] = h;
}

// One of those sums alone: v[r] over the rows in list order, each listed row's entry asked for
// a few rows ahead.
__attribute__((noinline)) double add_up_listed(const double* v, std::size_t limit,
                                               std::span<const uint32_t> rows) {
  const uint32_t* list = rows.data();
  const std::size_t n = rows.size();
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kFetchAhead < n && list[k + kFetchAhead] < limit) {
      __builtin_prefetch(v + list[k + kFetchAhead]);
    }
    const uint32_t r = list[k];
    if (r >= limit) throw_row_beyond_gradients(r);
    sum += v[r];
  }
  return sum;
}

// Lists from this many rows, out of row order, have their two sums run as two tasks.
constexpr std::size_t kTwoChainRows = 16384;

// Whether the rows climb by one from the first (sampled in order at a 4,096-row stride: the
// test only picks the plan, never a sum).
bool looks_in_order(std::span<const uint32_t> rows) {
  constexpr std::size_t kStride = 4096;
  const uint32_t first = rows[0];
  for (std::size_t k = kStride; k < rows.size(); k += kStride) {
    if (rows[k] != first + k) return false;
  }
  return true;
}

}  // namespace

std::pair<double, double> sum_grad_hess_over_rows(std::span<const double> grad,
                                                  std::span<const double> hess,
                                                  std::span<const uint32_t> rows) {
  const std::size_t limit = std::min(grad.size(), hess.size());
  // A long list out of row order (a gradient-based sample lists its rows by score) reads the
  // vectors all over, and one thread waits on the misses of both chains: apart, each chain's
  // thread asks for its own entries ahead, so that the misses overlap. Each sum is the same
  // chain of additions in list order either way. (A grower's root sums run on one thread beside
  // its histogram on the others, and set the pace of the root on many threads.)
  const bool scattered = rows.size() >= kTwoChainRows && !looks_in_order(rows);
  if (scattered && current_thread_count() > 1) {
    double g = 0.0;
    double h = 0.0;
    parallel_join([&] { g = add_up_listed(grad.data(), limit, rows); },
                  [&] { h = add_up_listed(hess.data(), limit, rows); });
    return {g, h};
  }
  double sums[2];
  if (scattered) {
    add_up_grad_hess<true>(grad.data(), hess.data(), limit, rows, sums);
  } else {
    add_up_grad_hess<false>(grad.data(), hess.data(), limit, rows, sums);
  }
  return {sums[0], sums[1]};
}

namespace {

#if defined(__x86_64__)
// audit_half_of on four rows a lane each: the 64-bit products from 32-bit halves (the low 64
// bits of each, as the scalar multiplications keep them).
__attribute__((target("avx2"))) std::size_t mark_audit_halves_avx2(const uint32_t* rows,
                                                                   std::size_t n,
                                                                   uint64_t audit_seed, uint8_t bit,
                                                                   uint8_t* out) {
  const __m256i c1_lo = _mm256_set1_epi64x(0x50D51735LL);
  const __m256i c1_hi = _mm256_set1_epi64x(0xD6E8FD9DLL);
  const __m256i c2_lo = _mm256_set1_epi64x(0xED558CCDLL);
  const __m256i c2_hi = _mm256_set1_epi64x(0xFF51AFD7LL);
  const __m256i seed = _mm256_set1_epi64x(static_cast<long long>(audit_seed));
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i r =
        _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + i)));
    __m256i x = _mm256_add_epi64(_mm256_mul_epu32(r, c1_lo),
                                 _mm256_slli_epi64(_mm256_mul_epu32(r, c1_hi), 32));
    x = _mm256_xor_si256(x, seed);
    x = _mm256_xor_si256(x, _mm256_srli_epi64(x, 33));
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(x, c2_hi),
                                           _mm256_mul_epu32(_mm256_srli_epi64(x, 32), c2_lo));
    x = _mm256_add_epi64(_mm256_mul_epu32(x, c2_lo), _mm256_slli_epi64(cross, 32));
    const __m256i half = _mm256_slli_epi64(_mm256_xor_si256(_mm256_srli_epi64(x, 33), x), 63);
    const unsigned bits = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(half)));
    for (unsigned j = 0; j < 4; ++j) out[i + j] = ((bits >> j) & 1u) != 0 ? bit : 0;
    count += static_cast<std::size_t>(__builtin_popcount(bits));
  }
  for (; i < n; ++i) {
    const uint64_t h = audit_half_of(rows[i], audit_seed);
    out[i] = h != 0 ? bit : 0;
    count += h;
  }
  return count;
}
#endif

}  // namespace

std::size_t mark_audit_halves(const uint32_t* rows, std::size_t n, uint64_t audit_seed, uint8_t bit,
                              uint8_t* out) {
#if defined(__x86_64__)
  if (cpu_features().avx2) return mark_audit_halves_avx2(rows, n, audit_seed, bit, out);
#endif
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t h = audit_half_of(rows[i], audit_seed);
    out[i] = h != 0 ? bit : 0;
    count += h;
  }
  return count;
}

}  // namespace orvane
