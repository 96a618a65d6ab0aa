#include "split/vector/multi_output_split.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/cpu_features.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"
#include "split/vector/leaf_vector.h"
#include "split/vector/multi_output_pair_split.h"
#include "split/vector/output_projection.h"

namespace orvane {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Wide nodes scan their features in parallel, one piece of consecutive features per thread;
// small nodes stay on one thread. A feature's work is its rows plus its threshold scan, which
// costs about as much as kScanRowsPerBin rows a bin, however few rows the node has.
constexpr std::size_t kParallelFeatures = 4;
constexpr std::size_t kParallelWork = 20000;
constexpr std::size_t kScanRowsPerBin = 4;

// The histogram slots of one scratch hold about this many bytes: a batch of features is filled
// in one pass over the gathered rows while its histograms stay in cache.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// Rows per block of a batch pass: the block's gathered values (about this many bytes) stay in
// cache while every feature of the batch adds them.
constexpr std::size_t kRowBlockBytes = std::size_t{1} << 15;
// A coupled batch of feature columns takes at most about this many bytes of slice sums and of
// codes.
constexpr std::size_t kSliceBatchBytes = std::size_t{4} << 20;
constexpr std::size_t kSliceCodeBytes = std::size_t{8} << 20;
// Coupled batches of at least this many rows x columns x record values are summed on the pool,
// in about this many slice tasks a thread.
constexpr std::size_t kParallelSliceValues = std::size_t{1} << 16;
constexpr std::size_t kSliceTasksPerThread = 2;
// Coupled batches whose columns x bins x k x k reach this scan their features on the pool, in
// about this many pieces a thread.
constexpr std::size_t kParallelScanWork = 8192;
constexpr std::size_t kScanPiecesPerThread = 2;
// How many rows ahead the histogram passes fetch a row's codes.
constexpr std::size_t kPrefetchRows = 16;
// How many rows ahead the coupled slice passes fetch a row's probabilities.
constexpr std::size_t kSlicePrefetchRows = 16;
// Positions per parallel task of the row gathering.
constexpr std::size_t kGatherGrain = 4096;

// The half-sample check needs this many node rows, and this many rows in each half.
constexpr std::size_t kHalfSampleNodeRows = 96;
constexpr std::size_t kHalfSampleHalfRows = 24;

// ln(max(max(n_features, 1) x count, 2)): the log of the number of tests a candidate competed
// with.
double log_candidates(uint64_t n_features, uint64_t count) {
  const double tests = static_cast<double>(std::max<uint64_t>(n_features, 1)) *
                       static_cast<double>(std::max<uint64_t>(count, 1));
  return std::log(floor_at(tests, 2.0));
}

double sum_of(std::span<const double> v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s;
}

// The running best of one feature.
struct FeatureBest {
  double gain = kNegInf;
  uint64_t threshold = 0;
  bool missing_left = true;
  bool categorical = false;
  std::vector<uint64_t> bins;  // categorical: bins[0..end] go left
  std::size_t end = 0;
};

// What every candidate of one feature shares.
struct FeatureScan {
  const MultiOutputNode& node;
  const MultiOutputSearch& s;
  const MultiOutputHistograms& filled;  // the feature's missing sums and coupled areas
  CandidateSides& sides;
  CoupledSides& coupled_sides;
  CategoryOrders& cats;
  const double* hist = nullptr;  // the feature's histogram slot (bin b at b * 2k)
  uint64_t feature = 0;
  bool coupled = false;
  double parent = 0.0;
  double missing = 0.0;  // the missing penalty
  FeatureBest best;
};

// What a kind of candidate adds to its gain: the pessimism and audit strengths, and whether it
// is a category cut (the audit shrink applies).
struct CandidateKind {
  double p_strength = 0.0;
  double q_strength = 0.0;
  bool categorical = false;
};

// The gain of a candidate of Newton score `score` whose sides' hessian sums are hl and hr,
// penalised and noised; kNegInf when a side is lighter than min_child_weight.
double finish_gain(FeatureScan& f, double score, const double* hl, const double* hr,
                   const CandidateKind& kind, uint64_t noise_index) {
  const MultiOutputSearch& s = f.s;
  const std::size_t k = f.node.k;
  const double lambda = s.lambda;
  double gain = 0.5 * (score - f.parent) - s.gamma;
  if (s.gain_penalty > 0.0) {
    double v = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      v += 1.0 / (hl[j] + lambda) + 1.0 / (hr[j] + lambda) - 1.0 / (f.node.h[j] + lambda);
    }
    gain -= 0.5 * s.gain_penalty * v;
  }
  const double hl_total = sum_of(std::span<const double>(hl, k));
  const double hr_total = sum_of(std::span<const double>(hr, k));
  if (f.node.binned->split_pessimism > 0.0 && std::isfinite(gain) && gain > 0.0) {
    const double parent_guarded = 1.0 / floor_at(hl_total + hr_total + lambda, 1e-12);
    gain = pessimism_shrink(gain, kind.p_strength, hl_total, hr_total, parent_guarded, lambda);
  }
  if (kind.categorical && f.node.binned->cat_audit_strength > 0.0 && std::isfinite(gain) &&
      gain > 0.0) {
    const double parent_guarded = 1.0 / floor_at(hl_total + hr_total + lambda, 1e-12);
    gain = pessimism_shrink(gain, kind.q_strength, hl_total, hr_total, parent_guarded, lambda);
  }
  gain -= f.missing;
  if (s.random_strength > 0.0 && gain > 0.0) {
    gain *= 1.0 + s.random_strength * split_noise(s.seed, f.feature, noise_index);
  }
  if (!(hl_total >= s.min_child_weight) || !(hr_total >= s.min_child_weight)) return kNegInf;
  return gain;
}

// The gain of the uncoupled sides in the scan's gl/hl/gr/hr.
double candidate_gain(FeatureScan& f, const CandidateKind& kind, uint64_t noise_index) {
  CandidateSides& sides = f.sides;
  const std::size_t k = f.node.k;
  const double lambda = f.s.lambda;
  double score = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    score += sides.gl[j] * sides.gl[j] / (sides.hl[j] + lambda) +
             sides.gr[j] * sides.gr[j] / (sides.hr[j] + lambda);
  }
  return finish_gain(f, score, sides.hl.data(), sides.hr.data(), kind, noise_index);
}

bool accepts(const FeatureScan& f, double gain) {
  return std::isfinite(gain) && strictly_better(gain, f.best.gain);
}

void set_numeric_best(FeatureScan& f, double gain, uint64_t threshold, bool missing_left) {
  f.best.gain = gain;
  f.best.threshold = threshold;
  f.best.missing_left = missing_left;
}

// The kinds of candidate both_directions scores: a cut of a category ordering (the audit shrink
// applies) or a numeric threshold.
constexpr bool kCategoryCut = true;
constexpr bool kThresholdCut = false;

// The gains of a left set whose sums are in the scan's run_* areas, with the missing rows on
// the left (noise index 2j) and on the right (2j + 1).
struct DirectionGains {
  double left = kNegInf;
  double right = kNegInf;
};
// The coupled gains of both missing directions: the sides of the missing-left candidate in the
// coupled sides' second set (gl2 ..), those of the missing-right one in the first (gl ..),
// their four scores solved together.
DirectionGains both_directions_coupled(FeatureScan& f, std::span<const double> node_s,
                                       std::span<const double> node_c, const CandidateKind& kind,
                                       uint64_t j) {
  const MultiOutputHistograms& filled = f.filled;
  CandidateSides& sides = f.sides;
  CoupledSides& cs = f.coupled_sides;
  const std::size_t k = f.node.k;
  const std::span<const double> g = f.node.g, h = f.node.h;
  for (std::size_t i = 0; i < k; ++i) {
    const double gn = g[i] - filled.miss_g[i], hn = h[i] - filled.miss_h[i];
    cs.gl2[i] = filled.miss_g[i] + sides.run_g[i];
    cs.hl2[i] = filled.miss_h[i] + sides.run_h[i];
    cs.gr2[i] = gn - sides.run_g[i];
    cs.hr2[i] = hn - sides.run_h[i];
    sides.gl[i] = sides.run_g[i];
    sides.hl[i] = sides.run_h[i];
    sides.gr[i] = gn - sides.run_g[i] + filled.miss_g[i];
    sides.hr[i] = hn - sides.run_h[i] + filled.miss_h[i];
    cs.pl2[i] = cs.run_p[i] + filled.miss_p[i];
    cs.pr2[i] = node_s[i] - cs.pl2[i];
    cs.pl[i] = cs.run_p[i];
    cs.pr[i] = node_s[i] - cs.pl[i];
  }
  // The solves read the diagonal and the lower triangle of each block only.
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t i = a * k; i <= a * k + a; ++i) {
      cs.cl2[i] = cs.run_c[i] + filled.miss_c[i];
      cs.cr2[i] = node_c[i] - cs.cl2[i];
      cs.cl[i] = cs.run_c[i];
      cs.cr[i] = node_c[i] - cs.cl[i];
    }
  }
  const CoupledSide lanes[kCoupledLanes] = {{cs.gl2.data(), cs.pl2.data(), cs.cl2.data()},
                                            {cs.gr2.data(), cs.pr2.data(), cs.cr2.data()},
                                            {sides.gl.data(), cs.pl.data(), cs.cl.data()},
                                            {sides.gr.data(), cs.pr.data(), cs.cr.data()}};
  double scores[kCoupledLanes];
  coupled_scores_side_by_side(lanes, k, f.s.lambda, cs.solve_lanes, scores);
  DirectionGains out;
  out.left = finish_gain(f, scores[0] + scores[1], cs.hl2.data(), cs.hr2.data(), kind, 2 * j);
  out.right =
      finish_gain(f, scores[2] + scores[3], sides.hl.data(), sides.hr.data(), kind, 2 * j + 1);
  return out;
}

DirectionGains both_directions(FeatureScan& f, std::span<const double> node_s,
                               std::span<const double> node_c, double p_strength, double q_strength,
                               bool categorical, uint64_t j) {
  const CandidateKind kind{p_strength, q_strength, categorical};
  if (f.coupled) return both_directions_coupled(f, node_s, node_c, kind, j);
  const MultiOutputHistograms& filled = f.filled;
  CandidateSides& sides = f.sides;
  const std::size_t k = f.node.k;
  const std::span<const double> g = f.node.g, h = f.node.h;
  DirectionGains out;
  for (std::size_t i = 0; i < k; ++i) {
    const double gn = g[i] - filled.miss_g[i], hn = h[i] - filled.miss_h[i];
    sides.gl[i] = filled.miss_g[i] + sides.run_g[i];
    sides.hl[i] = filled.miss_h[i] + sides.run_h[i];
    sides.gr[i] = gn - sides.run_g[i];
    sides.hr[i] = hn - sides.run_h[i];
  }
  out.left = candidate_gain(f, kind, 2 * j);
  for (std::size_t i = 0; i < k; ++i) {
    const double gn = g[i] - filled.miss_g[i], hn = h[i] - filled.miss_h[i];
    sides.gl[i] = sides.run_g[i];
    sides.hl[i] = sides.run_h[i];
    sides.gr[i] = gn - sides.run_g[i] + filled.miss_g[i];
    sides.hr[i] = hn - sides.run_h[i] + filled.miss_h[i];
  }
  out.right = candidate_gain(f, kind, 2 * j + 1);
  return out;
}

// Clears the left-set sums.
void clear_running(FeatureScan& f) {
  CandidateSides& sides = f.sides;
  CoupledSides& cs = f.coupled_sides;
  const std::size_t k = f.node.k;
  std::fill_n(sides.run_g.begin(), k, 0.0);
  std::fill_n(sides.run_h.begin(), k, 0.0);
  if (f.coupled) {
    std::fill_n(cs.run_p.begin(), k, 0.0);
    std::fill_n(cs.run_c.begin(), k * k, 0.0);
  }
}

// Adds bin b of the feature's histogram to the left-set sums.
void add_bin(FeatureScan& f, uint64_t b) {
  const MultiOutputHistograms& filled = f.filled;
  CandidateSides& sides = f.sides;
  CoupledSides& cs = f.coupled_sides;
  const std::size_t k = f.node.k, k2 = k * k;
  const double* bin = f.hist + b * 2 * k;
  for (std::size_t j = 0; j < k; ++j) {
    sides.run_g[j] += bin[j];
    sides.run_h[j] += bin[k + j];
  }
  if (f.coupled) {
    // The lower triangle and the diagonal: all that the solves read.
    for (std::size_t i = 0; i < k; ++i) cs.run_p[i] += filled.bin_p[b * k + i];
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t i = a * k; i <= a * k + a; ++i) cs.run_c[i] += filled.bin_c[b * k2 + i];
    }
  }
}

// Whether every sum of bin b is zero.
bool bin_is_empty(const FeatureScan& f, uint64_t b) {
  const MultiOutputHistograms& filled = f.filled;
  const std::size_t k = f.node.k;
  const auto all_zero = [](const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (v[i] != 0.0) return false;
    }
    return true;
  };
  return all_zero(f.hist + b * 2 * k, 2 * k) &&
         (!f.coupled || (all_zero(filled.bin_p.data() + b * k, k) &&
                         all_zero(filled.bin_c.data() + b * k * k, k * k)));
}

// Positions [begin, end) of the node's row list.
struct PositionRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One feature's filled histogram slot (bin b at b * 2k), scored coupled or not.
struct FilledSlot {
  uint64_t feature = 0;
  uint64_t n_bins = 0;
  bool coupled = false;
  const double* hist = nullptr;
};

// Adds the statistics of the node rows at positions [begin, end) to one feature's histogram
// slot and missing sums, from the gathered rows `gh`; `test_missing` false is the loop for
// features without missing codes. Every bin receives its rows in position order, whatever the
// blocking, so the sums do not depend on how the passes are cut.
template <bool kTestMissing, bool kCoupled>
void accumulate(const MultiOutputNode& node, std::span<const uint16_t> codes, const double* gh,
                PositionRange range, double* hist, double* miss, MultiOutputHistograms& filled) {
  const std::size_t begin = range.begin, end = range.end;
  const std::size_t k = node.k, k2 = 2 * k;
  const uint32_t* rows = node.rows.data();
  const uint16_t* code = codes.data();
  for (std::size_t i = begin; i < end; ++i) {
    // The rows are scattered over the columns: fetch ahead what a later row reads.
    if (i + kPrefetchRows < end) {
      __builtin_prefetch(code + rows[i + kPrefetchRows]);
      if constexpr (kCoupled) {
        __builtin_prefetch(node.prob.data() +
                           static_cast<std::size_t>(rows[i + kPrefetchRows]) * k);
      }
    }
    const uint32_t r = rows[i];
    const uint16_t b = code[r];
    const double* __restrict src = gh + i * k2;
    if (kTestMissing && b == kMissingBin) {
      double* __restrict to = miss;
      for (std::size_t t = 0; t < k2; ++t) to[t] += src[t];
      if constexpr (kCoupled) {
        const double* p = node.prob.data() + static_cast<std::size_t>(r) * k;
        for (std::size_t i = 0; i < k; ++i) {
          filled.miss_p[i] += p[i];
          for (std::size_t j = i; j < k; ++j) filled.miss_c[i * k + j] += p[i] * p[j];
        }
      }
      continue;
    }
    double* __restrict dst = hist + static_cast<std::size_t>(b) * k2;
    for (std::size_t t = 0; t < k2; ++t) dst[t] += src[t];
    if constexpr (kCoupled) {
      const double* p = node.prob.data() + static_cast<std::size_t>(r) * k;
      double* bp = filled.bin_p.data() + static_cast<std::size_t>(b) * k;
      double* bc = filled.bin_c.data() + static_cast<std::size_t>(b) * k * k;
      for (std::size_t i = 0; i < k; ++i) {
        bp[i] += p[i];
        for (std::size_t j = i; j < k; ++j) bc[i * k + j] += p[i] * p[j];
      }
    }
  }
}

// Copies the upper triangle of each k x k block to its lower triangle. The passes above add
// p_i * p_j to the upper entries only: the product is the same number either way round, so
// entry (j, i) would have summed exactly what (i, j) did.
void mirror_upper(double* blocks, std::size_t count, std::size_t k) {
  for (std::size_t b = 0; b < count; ++b) {
    double* c = blocks + b * k * k;
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = i + 1; j < k; ++j) c[j * k + i] = c[i * k + j];
    }
  }
}

// Whether the scratch and the node's sums can carry coupled scoring of a feature of n_bins bins.
bool coupled_areas_fit(const MultiOutputScratch& w, std::size_t k, uint64_t n_bins,
                       std::span<const double> node_s, std::span<const double> node_c) {
  const uint64_t k2 = saturating_mul(k, k);
  return node_s.size() >= k && node_c.size() >= k2 &&
         w.histograms.bin_p.size() >= saturating_mul(n_bins, k) &&
         w.histograms.bin_c.size() >= saturating_mul(n_bins, k2) &&
         w.histograms.miss_p.size() >= k && w.histograms.miss_c.size() >= k2 &&
         w.coupled_sides.pl.size() >= k && w.coupled_sides.cl.size() >= k2;
}

// The threshold scan of a numeric feature (bins 0..t go left), both missing directions per
// threshold.
void scan_numeric(FeatureScan& f, uint64_t n_bins, std::span<const double> node_s,
                  std::span<const double> node_c) {
  const double p_strength =
      f.node.binned->split_pessimism * log_candidates(f.node.binned->n_features, n_bins - 1);
  // A bin whose sums are all zero (one without rows) leaves the left set as it was, so its
  // threshold repeats the previous one's candidates, which cannot be strictly better than the
  // best so far; only the split noise, drawn per threshold, could tell them apart.
  const bool skip_empty = !(f.s.random_strength > 0.0);
  clear_running(f);
  for (uint64_t t = 0; t + 1 < n_bins; ++t) {
    if (skip_empty && t > 0 && bin_is_empty(f, t)) continue;
    add_bin(f, t);
    const DirectionGains d = both_directions(f, node_s, node_c, p_strength, 0.0, kThresholdCut, t);
    if (accepts(f, d.left)) set_numeric_best(f, d.left, t, true);
    if (accepts(f, d.right)) set_numeric_best(f, d.right, t, false);
  }
}

// A categorical left set: `bins[0..end]` go left.
void set_categorical_best(FeatureScan& f, double gain, bool missing_left,
                          std::span<const uint64_t> bins, std::size_t end) {
  f.best.gain = gain;
  f.best.threshold = 0;
  f.best.missing_left = missing_left;
  f.best.categorical = true;
  f.best.bins.assign(bins.begin(), bins.end());
  f.best.end = end;
}

void offer_categorical(FeatureScan& f, const DirectionGains& d, std::span<const uint64_t> bins,
                       std::size_t end) {
  if (accepts(f, d.left)) set_categorical_best(f, d.left, true, bins, end);
  if (accepts(f, d.right)) set_categorical_best(f, d.right, false, bins, end);
}

// Prefixes of one ordering of the listed categories, cut only where equal_hessian_cut_flags
// allows (every position of a short ordering).
void scan_feature_multi_output_coarse(FeatureScan& f, std::span<const uint64_t> order,
                                      std::span<const double> node_s,
                                      std::span<const double> node_c) {
  const std::size_t n = order.size();
  if (n <= 1) return;
  CategoryOrders& cats = f.cats;
  const std::size_t k = f.node.k;
  const BinnedData& d = *f.node.binned;
  cats.cat_records.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* bin = f.hist + order[i] * 2 * k;
    double h = 0.0;
    for (std::size_t j = 0; j < k; ++j) h += bin[k + j];
    cats.cat_records[i] = {order[i], h * cats.cat_scores[order[i]], h};
  }
  const std::vector<uint8_t> flags =
      equal_hessian_cut_flags(cats.cat_records, d.cat_prototype_bins);
  uint64_t n_cuts = 0;
  for (const uint8_t c : flags) n_cuts += c != 0 ? 1 : 0;
  const double p_strength = d.split_pessimism * log_candidates(d.n_features, n_cuts);
  const double q_strength =
      d.cat_audit_strength * std::log(floor_at(static_cast<double>(n_cuts), 2.0));
  clear_running(f);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    add_bin(f, order[i]);
    if (i >= flags.size() || flags[i] == 0) continue;
    offer_categorical(
        f, both_directions(f, node_s, node_c, p_strength, q_strength, kCategoryCut, i), order, i);
  }
}

// The categorical candidates of a feature: every partition of at most 8 listed categories, then
// prefixes of the bin order (at most 32 categories), of the smoothed projected mean order and,
// with more than two outputs, of the order along each projection direction.
void scan_categorical(FeatureScan& f, uint64_t n_bins, std::span<const double> u,
                      std::span<const double> node_s, std::span<const double> node_c) {
  const MultiOutputHistograms& filled = f.filled;
  CandidateSides& sides = f.sides;
  CategoryOrders& cats = f.cats;
  const MultiOutputNode& node = f.node;
  const BinnedData& d = *node.binned;
  const std::size_t k = node.k;
  const double lambda = f.s.lambda, smooth = f.s.cat_smooth;
  std::vector<uint64_t>& list = cats.cat_list;
  list.clear();
  for (uint64_t b = 0; b < n_bins; ++b) {
    const double* bin = f.hist + b * 2 * k;
    double h = 0.0;
    for (std::size_t j = 0; j < k; ++j) h += bin[k + j];
    if (h > 0.0) list.push_back(b);
  }
  const std::size_t n_c = list.size();
  if (n_c < 2) return;
  // Category values: the per-output Newton step of each category, shrunk toward the node's
  // non-missing step; scores: the projected mean gradient smoothed toward the node's.
  double h_present = 0.0, g_projected = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    h_present += node.h[j] - filled.miss_h[j];
    g_projected += (node.g[j] - filled.miss_g[j]) * u[j];
  }
  const double prior = h_present > 1e-10 ? g_projected / h_present : 0.0;
  // gl holds the node step while the values are built (no candidate is scored meanwhile).
  for (std::size_t j = 0; j < k; ++j) {
    sides.gl[j] =
        -(node.g[j] - filled.miss_g[j]) / floor_at(node.h[j] - filled.miss_h[j] + lambda, 1e-12);
  }
  cats.cat_values.resize(static_cast<std::size_t>(n_bins) * k);
  cats.cat_scores.resize(static_cast<std::size_t>(n_bins));
  for (const uint64_t c : list) {
    const double* bin = f.hist + c * 2 * k;
    double gu = 0.0, h = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double gc = bin[j], hc = bin[k + j];
      cats.cat_values[c * k + j] = -(gc + smooth * sides.gl[j]) / ((smooth + hc) + 1e-12);
      gu += gc * u[j];
      h += hc;
    }
    cats.cat_scores[c] = (gu + smooth * prior) / (h + smooth);
  }

  // Every partition; the last listed category always goes right.
  if (n_c <= 8) {
    const uint64_t m_count = (uint64_t{1} << (n_c - 1)) - 1;
    const double p_strength = d.split_pessimism * log_candidates(d.n_features, m_count);
    const double q_strength =
        d.cat_audit_strength * std::log(floor_at(static_cast<double>(m_count), 2.0));
    std::vector<uint64_t>& left = cats.cat_order;
    for (uint64_t mask = 1; mask <= m_count; ++mask) {
      clear_running(f);
      left.clear();
      for (std::size_t i = 0; i < n_c; ++i) {
        if ((mask >> i) & 1) {
          add_bin(f, list[i]);
          left.push_back(list[i]);
        }
      }
      offer_categorical(
          f, both_directions(f, node_s, node_c, p_strength, q_strength, kCategoryCut, mask), left,
          left.size() - 1);
    }
  }
  std::vector<uint64_t>& order = cats.cat_order;
  if (n_c <= 32) scan_feature_multi_output_coarse(f, list, node_s, node_c);
  order.assign(list.begin(), list.end());
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return nan_last_less(cats.cat_scores[a], cats.cat_scores[b]);
  });
  scan_feature_multi_output_coarse(f, order, node_s, node_c);
  if (k <= 2) return;
  cats.cat_proj.resize(static_cast<std::size_t>(n_bins));
  for (const std::vector<double>& dir : multi_output_projection(u.first(k), node.g.first(k))) {
    const std::size_t n = std::min(dir.size(), k);
    for (const uint64_t c : list) {
      double p = 0.0;
      for (std::size_t j = 0; j < n; ++j) p += cats.cat_values[c * k + j] * dir[j];
      cats.cat_proj[c] = p;
    }
    order.assign(list.begin(), list.end());
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
      return cmp_rows_by_projection(cats.cat_proj[a], cats.cat_proj[b], cats.cat_scores[a],
                                    cats.cat_scores[b]);
    });
    scan_feature_multi_output_coarse(f, order, node_s, node_c);
  }
}

// Keeps the incumbent unless the challenger's gain is strictly greater.
void keep_better(SplitCandidate& best, SplitCandidate&& challenger) {
  if (strictly_better(challenger.gain, best.gain)) best = std::move(challenger);
}

double* slot_hist(MultiOutputHistograms& h, std::size_t slot) {
  return h.hist.data() + slot * h.stride * 2 * h.k;
}

double* slot_missing(MultiOutputHistograms& h, std::size_t slot) {
  return h.slot_miss.data() + slot * 2 * h.k;
}

// Clears the first n_bins bins of a histogram slot and its missing sums.
void clear_slot(MultiOutputHistograms& h, std::size_t slot, uint64_t n_bins) {
  const std::size_t k2 = 2 * h.k;
  std::fill_n(slot_hist(h, slot), static_cast<std::size_t>(n_bins) * k2, 0.0);
  std::fill_n(slot_missing(h, slot), k2, 0.0);
}

// Copies a slot's missing sums to miss_g / miss_h, where the scans read them.
void load_slot_missing(MultiOutputHistograms& h, std::size_t slot) {
  const std::size_t k = h.k;
  const double* m = slot_missing(h, slot);
  std::copy_n(m, k, h.miss_g.begin());
  std::copy_n(m + k, k, h.miss_h.begin());
}

// Adds the node rows at positions [begin, end) of one feature to a histogram slot.
template <bool kCoupled>
void accumulate_feature(const MultiOutputNode& node, uint64_t feature, const double* gh,
                        PositionRange range, std::size_t slot, MultiOutputHistograms& filled) {
  const BinnedData& d = *node.binned;
  const std::span<const uint16_t> codes = feature_codes(d, feature);
  const bool test_missing =
      d.feature_has_missing.size() <= feature || d.feature_has_missing[feature] != 0;
  double* hist = slot_hist(filled, slot);
  double* miss = slot_missing(filled, slot);
  if (test_missing) {
    accumulate<true, kCoupled>(node, codes, gh, range, hist, miss, filled);
  } else {
    accumulate<false, kCoupled>(node, codes, gh, range, hist, miss, filled);
  }
}

// Fills slot 0 with one feature's histogram (and the coupled areas when `coupled`).
void fill_one(const MultiOutputNode& node, uint64_t feature, uint64_t n_bins, bool coupled,
              const double* gh, MultiOutputHistograms& filled) {
  const std::size_t k = node.k;
  clear_slot(filled, 0, n_bins);
  if (coupled) {
    std::fill_n(filled.bin_p.begin(), n_bins * k, 0.0);
    std::fill_n(filled.bin_c.begin(), n_bins * k * k, 0.0);
    std::fill_n(filled.miss_p.begin(), k, 0.0);
    std::fill_n(filled.miss_c.begin(), k * k, 0.0);
    accumulate_feature<true>(node, feature, gh, {0, node.rows.size()}, 0, filled);
    mirror_upper(filled.bin_c.data(), n_bins, k);
    mirror_upper(filled.miss_c.data(), 1, k);
  } else {
    accumulate_feature<false>(node, feature, gh, {0, node.rows.size()}, 0, filled);
  }
  load_slot_missing(filled, 0);
}

// Values of a coupled record for k outputs: the k gradients, k hessians and k probabilities,
// then the k (k + 1) / 2 products p_i p_j (j >= i) row by row of the upper triangle.
std::size_t coupled_record_width(std::size_t k) { return 3 * k + k * (k + 1) / 2; }

// The coupled records are summed in slices of kSliceWidth consecutive values: one task adds one
// slice of every node row, in position order, to the bins of a group of features. Each bin
// value is so summed over the rows in position order by one task, however the work is cut into
// tasks, as a pass per feature would sum it; and no task recomputes a product that another
// task adds, as a cut by features would. The last slice is padded; its padding is never read.
constexpr std::size_t kSliceWidth = 8;

// Slices summed together by one task: two keep a row's adds to a bin apart while their areas
// still fit the first-level cache. A bin's values of the two slices of a pair lie side by
// side, kPairWidth values, so that a row's adds to it touch neighbouring lines.
constexpr std::size_t kSlicesPerTask = 2;
constexpr std::size_t kPairWidth = kSlicesPerTask * kSliceWidth;

// One slice as one vector: its adds are those of the values one by one, lane by lane.
typedef double SliceValues __attribute__((vector_size(kSliceWidth * sizeof(double)), may_alias));

std::size_t slice_count(std::size_t k) {
  return (coupled_record_width(k) + kSliceWidth - 1) / kSliceWidth;
}

// Pairs of slices, the last one perhaps half used.
std::size_t slice_pair_count(std::size_t k) {
  return (slice_count(k) + kSlicesPerTask - 1) / kSlicesPerTask;
}

// Where one value of a record comes from: the row's gathered gradients and hessians, its
// probabilities, or the product of two of them (a, c with c >= a).
enum class ValueKind : uint8_t { kGathered, kProbability, kProduct, kPadding };
struct ValueSource {
  ValueKind kind = ValueKind::kPadding;
  uint32_t a = 0, c = 0;
};

ValueSource value_source(std::size_t k, std::size_t v) {
  if (v < 2 * k) return {ValueKind::kGathered, static_cast<uint32_t>(v), 0};
  if (v < 3 * k) return {ValueKind::kProbability, static_cast<uint32_t>(v - 2 * k), 0};
  std::size_t t = v - 3 * k;
  for (std::size_t a = 0; a < k; ++a) {
    if (t < k - a)
      return {ValueKind::kProduct, static_cast<uint32_t>(a), static_cast<uint32_t>(a + t)};
    t -= k - a;
  }
  return {};
}

// One batch of feature columns in the slice areas. Column 0 of the node's first batch is the
// node itself, every row in its bin 0: its sums are the node's sums over its rows in position
// order. Value q of slice s = 2 x pair + j (j = 0, 1) of column f, bin b is at
// ((pair x n_cols + f) x bins + b) x kPairWidth + j x kSliceWidth + q; bin bins - 1 holds the
// missing rows. codes holds the rows' bins, n_cols a row, the missing code already turned into
// bins - 1.
struct SliceBatch {
  std::span<const uint64_t> features;  // the columns after the node's
  bool with_node = false;
  std::size_t n_cols = 0, bins = 0, n_slices = 0;
  uint16_t* codes = nullptr;
  double* areas = nullptr;
};

// What every slice task of a batch reads: the node rows' gathered values (2k a row) and
// probabilities (k a row) in position order, and the batch's codes.
struct SliceRows {
  const double* gh = nullptr;
  const double* prob = nullptr;
  std::size_t k = 0, n = 0;
  const uint16_t* codes = nullptr;
  std::size_t n_cols = 0, bins = 0;
  bool with_node = false;  // column 0 is the node's
};

// The first value of slice s of column `col`, bin `bin`.
double* slice_values(const SliceBatch& b, std::size_t s, std::size_t col, std::size_t bin) {
  return b.areas + ((s / kSlicesPerTask * b.n_cols + col) * b.bins + bin) * kPairWidth +
         s % kSlicesPerTask * kSliceWidth;
}

// Adds every node row's slice `src` to its bin of each column [col_begin, col_end), the slice's
// value of the column's bin b at area + (column x bins + b) x kPairWidth. A row's slice values
// are computed once for all columns; each product is the number the record of the row would
// hold (pa x pc).
__attribute__((target_clones("avx2", "default"))) void add_slice_rows_plain(
    const SliceRows& in, const ValueSource (&src)[kSliceWidth], std::size_t col_begin,
    std::size_t col_end, double* area) {
  const std::size_t k = in.k, k2 = 2 * k, m = col_end - col_begin, bins = in.bins;
  const std::size_t n_cols = in.n_cols;
  for (std::size_t i = 0; i < in.n; ++i) {
    const double* g = in.gh + i * k2;
    const double* p = in.prob + i * k;
    // Without branches: each lane picks its value out of what every kind would give. The
    // vector is built in registers; lanes stored one by one and read back as one vector would
    // wait on every store.
    const auto value = [&](std::size_t q) {
      const ValueSource s = src[q];
      const double x = (s.kind == ValueKind::kGathered ? g : p)[s.a];
      const double product = x * p[s.c];
      const double chosen = s.kind == ValueKind::kProduct ? product : x;
      return s.kind == ValueKind::kPadding ? 0.0 : chosen;
    };
    static_assert(kSliceWidth == 8, "one initialiser a lane");
    const SliceValues add = {value(0), value(1), value(2), value(3),
                             value(4), value(5), value(6), value(7)};
    const uint16_t* code = in.codes + i * n_cols + col_begin;
    for (std::size_t f = 0; f < m; ++f) {
      *reinterpret_cast<SliceValues*>(area + (f * bins + code[f]) * kPairWidth) += add;
    }
  }
}

// The largest k whose probabilities two vector registers hold: the lanes of a slice are then
// picked out of them by permutes instead of one by one.
constexpr std::size_t kPermuteOutputs = 2 * kSliceWidth;

// How one slice's lanes are formed from a row held in registers: lane q takes the row's
// gathered value at `first_gathered` + q when bit q of `gathered` is set, else probability a[q],
// times probability c[q] when bit q of `product` is set; lanes outside `valid` are padding (0).
struct SlicePlan {
  uint8_t gathered = 0, product = 0, valid = 0;
  std::size_t first_gathered = 0;
  alignas(64) int64_t a[kSliceWidth] = {}, c[kSliceWidth] = {};
};

SlicePlan slice_plan(const ValueSource (&src)[kSliceWidth], std::size_t first_value) {
  SlicePlan plan;
  plan.first_gathered = first_value;
  for (std::size_t q = 0; q < kSliceWidth; ++q) {
    const uint8_t bit = static_cast<uint8_t>(1u << q);
    if (src[q].kind == ValueKind::kPadding) continue;
    plan.valid |= bit;
    if (src[q].kind == ValueKind::kGathered) plan.gathered |= bit;
    if (src[q].kind == ValueKind::kProduct) plan.product |= bit;
    if (src[q].kind != ValueKind::kGathered) plan.a[q] = src[q].a;
    if (src[q].kind == ValueKind::kProduct) plan.c[q] = src[q].c;
  }
  return plan;
}

// add_slice_rows_plain for kSet consecutive slices at once, each row's slice formed by two
// permutes of its probabilities, one multiply and one masked load of its gathered values: the
// same numbers (pa x pc, the values themselves, 0 for padding), found without a load or a select
// a lane. The slices' adds to a bin are independent, so a row's adds to a bin seldom wait on
// the previous row's add to it; one code fetch serves them all. The node column (every row in
// its bin 0) sums in registers: the same adds in the same order, without a store a row.
// `area` is the pair's first column's.
template <bool kHigh, std::size_t kSet>
__attribute__((target("avx512f"))) void add_slice_rows_avx512(const SliceRows& in,
                                                              const SlicePlan* plans,
                                                              std::size_t col_begin,
                                                              std::size_t col_end, double* area) {
  // Everything the loop reads stays in locals: the area stores may alias any memory, and
  // fields read through `in` would be fetched again after every store.
  const std::size_t k = in.k, k2 = 2 * k, bins = in.bins, n_cols = in.n_cols, n = in.n;
  const double* const prob = in.prob;
  const uint16_t* const codes = in.codes + col_begin;
  const bool node_column = col_begin == 0 && in.with_node;
  const std::size_t f0 = node_column ? 1 : 0, m = col_end - col_begin;
  const __mmask8 low = static_cast<__mmask8>(k >= 8 ? 0xFF : (1u << k) - 1);
  const __mmask8 high = static_cast<__mmask8>(kHigh ? (1u << (k - 8)) - 1 : 0);
  __m512i ia[kSet], ic[kSet];
  __mmask8 gathered[kSet], product[kSet], valid[kSet];
  const double* gh[kSet];
  __m512d node_sum[kSet];
  for (std::size_t j = 0; j < kSet; ++j) {
    ia[j] = _mm512_load_si512(plans[j].a);
    ic[j] = _mm512_load_si512(plans[j].c);
    gathered[j] = plans[j].gathered;
    product[j] = plans[j].product;
    valid[j] = plans[j].valid;
    gh[j] = gathered[j] != 0 ? in.gh + plans[j].first_gathered : nullptr;
    node_sum[j] = _mm512_setzero_pd();
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double* p = prob + i * k;
    if (i + kSlicePrefetchRows < n) {
      // A row's probabilities may straddle two cache lines.
      _mm_prefetch(reinterpret_cast<const char*>(p + kSlicePrefetchRows * k), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(p + kSlicePrefetchRows * k + k - 1), _MM_HINT_T0);
    }
    const __m512d p0 = _mm512_maskz_loadu_pd(low, p);
    const __m512d p1 = kHigh ? _mm512_maskz_loadu_pd(high, p + 8) : _mm512_setzero_pd();
    __m512d add[kSet];
    for (std::size_t j = 0; j < kSet; ++j) {
      const __m512d x = _mm512_permutex2var_pd(p0, ia[j], p1);
      const __m512d y = _mm512_permutex2var_pd(p0, ic[j], p1);
      add[j] = _mm512_mask_mul_pd(x, product[j], x, y);
      if (gh[j] != nullptr) add[j] = _mm512_mask_loadu_pd(add[j], gathered[j], gh[j] + i * k2);
      add[j] = _mm512_maskz_mov_pd(valid[j], add[j]);
      if (node_column) node_sum[j] = _mm512_add_pd(node_sum[j], add[j]);
    }
    const uint16_t* code = codes + i * n_cols;
    for (std::size_t f = f0; f < m; ++f) {
      double* at = area + (f * bins + code[f]) * kPairWidth;
      for (std::size_t j = 0; j < kSet; ++j) {
        double* to = at + j * kSliceWidth;
        _mm512_store_pd(to, _mm512_add_pd(_mm512_load_pd(to), add[j]));
      }
    }
  }
  if (node_column) {
    for (std::size_t j = 0; j < kSet; ++j) _mm512_store_pd(area + j * kSliceWidth, node_sum[j]);
  }
}

// Fills the areas of slices [s_begin, s_end), a pair or its first slice, for columns
// [col_begin, col_end); `area` is the pair's first column's. The areas are zero before: every
// value a fill adds is cleared again when it is read (take_slice_record), so that the fills
// need not clear every bin of every column first, where a small node leaves most bins of a wide
// column empty.
void add_slice_rows(const SliceRows& in, std::size_t s_begin, std::size_t s_end,
                    std::size_t col_begin, std::size_t col_end, double* area) {
  const bool avx512 = cpu_features().avx512f;
  const std::size_t k = in.k, set = s_end - s_begin;
  ValueSource src[kSlicesPerTask][kSliceWidth];
  for (std::size_t j = 0; j < set; ++j) {
    for (std::size_t q = 0; q < kSliceWidth; ++q) {
      src[j][q] = value_source(k, (s_begin + j) * kSliceWidth + q);
    }
  }
  if (!avx512 || k > kPermuteOutputs) {
    for (std::size_t j = 0; j < set; ++j) {
      add_slice_rows_plain(in, src[j], col_begin, col_end, area + j * kSliceWidth);
    }
    return;
  }
  SlicePlan plans[kSlicesPerTask];
  for (std::size_t j = 0; j < set; ++j) plans[j] = slice_plan(src[j], (s_begin + j) * kSliceWidth);
  static_assert(kSlicesPerTask == 2, "one instance a set size");
  if (k > kSliceWidth) {
    if (set == 2) {
      add_slice_rows_avx512<true, 2>(in, plans, col_begin, col_end, area);
    } else {
      add_slice_rows_avx512<true, 1>(in, plans, col_begin, col_end, area);
    }
  } else if (set == 2) {
    add_slice_rows_avx512<false, 2>(in, plans, col_begin, col_end, area);
  } else {
    add_slice_rows_avx512<false, 1>(in, plans, col_begin, col_end, area);
  }
}

// The codes of the batch's feature columns for the node rows at positions [begin, end), from
// the row-major codes (row r's at r x row_stride): one fetch of a row's codes serves every
// column. Two-byte codes carry the missing code; one-byte codes exist only when no code is
// missing.
template <class Code>
void gather_row_major_codes(const MultiOutputNode& node, const SliceBatch& b, const Code* codes,
                            std::size_t row_stride, PositionRange range) {
  const uint32_t* rows = node.rows.data();
  const uint16_t missing = static_cast<uint16_t>(b.bins - 1);
  const std::size_t first = b.with_node ? 1 : 0, m = b.features.size();
  const uint64_t* features = b.features.data();
  for (std::size_t i = range.begin; i < range.end; ++i) {
    if (i + kPrefetchRows < range.end) {
      __builtin_prefetch(codes + static_cast<std::size_t>(rows[i + kPrefetchRows]) * row_stride);
    }
    const Code* row = codes + static_cast<std::size_t>(rows[i]) * row_stride;
    uint16_t* out = b.codes + i * b.n_cols + first;
    for (std::size_t f = 0; f < m; ++f) {
      const uint16_t c = row[features[f]];
      out[f] = sizeof(Code) > 1 && c == kMissingBin ? missing : c;
    }
  }
}

// The codes of the batch's columns for the node rows at positions [begin, end).
void gather_slice_codes(const MultiOutputNode& node, const SliceBatch& b, PositionRange range) {
  const BinnedData& d = *node.binned;
  if (b.with_node) {
    for (std::size_t i = range.begin; i < range.end; ++i) b.codes[i * b.n_cols] = 0;
  }
  if (has_row_major_bins8(d)) {
    gather_row_major_codes(node, b, d.row_major_bins8.data(),
                           static_cast<std::size_t>(d.row_major_stride8), range);
    return;
  }
  if (has_row_major_bins(d)) {
    gather_row_major_codes(node, b, d.row_major_bins.data(), static_cast<std::size_t>(d.n_features),
                           range);
    return;
  }
  const uint32_t* rows = node.rows.data();
  const uint16_t missing = static_cast<uint16_t>(b.bins - 1);
  std::size_t col = b.with_node ? 1 : 0;
  for (const uint64_t f : b.features) {
    const uint16_t* code = feature_codes(d, f).data();
    for (std::size_t i = range.begin; i < range.end; ++i) {
      const uint16_t c = code[rows[i]];
      b.codes[i * b.n_cols + col] = c == kMissingBin ? missing : c;
    }
    ++col;
  }
}

// Reads the record of column `col`, bin `bin` out of the slices into `rec` and clears the
// bin's values for the next fill.
void take_slice_record(const SliceBatch& b, std::size_t col, std::size_t bin, std::size_t width,
                       double* rec) {
  for (std::size_t s = 0, v = 0; s < b.n_slices; ++s) {
    double* from = slice_values(b, s, col, bin);
    for (std::size_t q = 0; q < kSliceWidth && v < width; ++q, ++v) rec[v] = from[q];
    std::fill_n(from, kSliceWidth, 0.0);
  }
}

// Spreads one record over the scan's areas: the gradient and hessian sums (2k), the
// probability sums (k) and the full k x k product block, each product in both triangles.
void unpack_coupled_record(const double* rec, std::size_t k, double* gh, double* p, double* c) {
  for (std::size_t t = 0; t < 2 * k; ++t) gh[t] = rec[t];
  for (std::size_t t = 0; t < k; ++t) p[t] = rec[2 * k + t];
  const double* tri = rec + 3 * k;
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t b = a; b < k; ++b) {
      c[a * k + b] = *tri;
      c[b * k + a] = *tri;
      ++tri;
    }
  }
}

// Moves column `col` of a batch to where the scans read a feature: histogram slot 0, the
// coupled bin areas and the missing sums.
void unpack_slice_column(const SliceBatch& b, std::size_t col, uint64_t n_bins,
                         std::vector<double>& record, MultiOutputHistograms& filled) {
  const std::size_t k = filled.k, width = coupled_record_width(k);
  record.resize(width);
  double* rec = record.data();
  double* hist = slot_hist(filled, 0);
  for (std::size_t bin = 0; bin < n_bins; ++bin) {
    take_slice_record(b, col, bin, width, rec);
    unpack_coupled_record(rec, k, hist + bin * 2 * k, filled.bin_p.data() + bin * k,
                          filled.bin_c.data() + bin * k * k);
  }
  take_slice_record(b, col, b.bins - 1, width, rec);
  unpack_coupled_record(rec, k, slot_missing(filled, 0), filled.miss_p.data(),
                        filled.miss_c.data());
  load_slot_missing(filled, 0);
}

// Adds every node row to the batch's slots from the row-major codes (row r's codes at
// r * row_stride): one fetch of a row's codes serves the whole batch, where the columns would
// cost one scattered fetch per feature. Two-byte codes carry the missing code; one-byte codes
// exist only when no code is missing.
template <class Code>
__attribute__((target_clones("avx2", "default"))) void fill_batch_row_major(
    const MultiOutputNode& node, std::span<const uint64_t> batch, const Code* codes,
    std::size_t row_stride, const double* gh, MultiOutputHistograms& filled) {
  const std::size_t k2 = 2 * node.k, n = node.rows.size(), m = batch.size();
  const std::size_t slot_size = static_cast<std::size_t>(filled.stride) * k2;
  const uint32_t* rows = node.rows.data();
  const uint64_t* features = batch.data();
  double* hist = filled.hist.data();
  double* miss = filled.slot_miss.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchRows < n) {
      __builtin_prefetch(codes + static_cast<std::size_t>(rows[i + kPrefetchRows]) * row_stride);
    }
    const Code* row = codes + static_cast<std::size_t>(rows[i]) * row_stride;
    const double* __restrict src = gh + i * k2;
    for (std::size_t s = 0; s < m; ++s) {
      const std::size_t b = row[features[s]];
      double* __restrict dst =
          sizeof(Code) > 1 && b == kMissingBin ? miss + s * k2 : hist + s * slot_size + b * k2;
      for (std::size_t t = 0; t < k2; ++t) dst[t] += src[t];
    }
  }
}

// Fills the histograms of a batch of at most `slots` features (slot i for batch[i]) in one
// pass over the gathered rows: row by row from the row-major codes when the data has them,
// else block by block from the columns, so that a block is read from memory once for the
// whole batch.
void fill_batch(const MultiOutputNode& node, std::span<const uint64_t> batch, const double* gh,
                MultiOutputHistograms& filled) {
  const BinnedData& d = *node.binned;
  const std::size_t n = node.rows.size();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    clear_slot(filled, i, feature_bin_count(d, batch[i]));
  }
  if (has_row_major_bins8(d)) {
    fill_batch_row_major(node, batch, d.row_major_bins8.data(),
                         static_cast<std::size_t>(d.row_major_stride8), gh, filled);
    return;
  }
  if (has_row_major_bins(d)) {
    fill_batch_row_major(node, batch, d.row_major_bins.data(),
                         static_cast<std::size_t>(d.n_features), gh, filled);
    return;
  }
  const std::size_t block =
      std::max<std::size_t>(kRowBlockBytes / (2 * node.k * sizeof(double)), 16);
  for (std::size_t begin = 0; begin < n; begin += block) {
    const std::size_t end = std::min(n, begin + block);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      accumulate_feature<false>(node, batch[i], gh, {begin, end}, i, filled);
    }
  }
}

// The best split of one feature whose histogram is in `hist` and whose missing sums are in the
// filled histograms' miss_g / miss_h (and, when `coupled`, the coupled areas).
SplitCandidate scan_filled_feature(const FilledSlot& slot, const MultiOutputNode& node,
                                   const MultiOutputSearch& s, const MultiOutputParent& parent,
                                   MultiOutputScratch& w) {
  const BinnedData& d = *node.binned;
  const std::size_t k = node.k;
  const uint64_t feature = slot.feature;
  const uint64_t n_bins = slot.n_bins;
  const std::span<const double> u = parent.u;
  const std::span<const double> node_s = parent.node_s;
  const std::span<const double> node_c = parent.node_c;
  FeatureScan f{
      node,         s,   w.histograms, w.sides,      w.coupled_sides, w.cats, slot.hist, feature,
      slot.coupled, 0.0, 0.0,          FeatureBest{}};
  if (f.coupled) {
    f.parent = parent.parent_score;
  } else {
    for (std::size_t j = 0; j < k; ++j) f.parent += node.g[j] * node.g[j] / (s.lambda + node.h[j]);
  }
  f.missing = missing_penalty(sum_of(node.h.first(k)),
                              sum_of(std::span<const double>(w.histograms.miss_h.data(), k)));
  const bool categorical = d.is_categorical[feature] != 0;
  if (categorical) {
    scan_categorical(f, n_bins, u, node_s, node_c);
  } else {
    scan_numeric(f, n_bins, node_s, node_c);
  }
  SplitCandidate out = no_split_candidate(feature);
  if (f.best.gain == kNegInf) return out;
  out.gain = f.best.gain;
  out.threshold_bin = f.best.threshold;
  out.missing_goes_left = f.best.missing_left;
  if (f.best.categorical) {
    out.is_categorical = true;
    uint64_t largest = 0;
    for (std::size_t i = 0; i <= f.best.end; ++i) largest = std::max(largest, f.best.bins[i]);
    out.left_mask.assign(static_cast<std::size_t>(largest / 64 + 1), 0);
    for (std::size_t i = 0; i <= f.best.end; ++i) {
      out.left_mask[f.best.bins[i] / 64] |= uint64_t{1} << (f.best.bins[i] % 64);
    }
  }
  return out;
}

void check_scratch_fits(const MultiOutputHistograms& filled, const MultiOutputNode& node,
                        uint64_t n_bins) {
  ORVANE_CHECK(n_bins <= filled.stride && filled.k == node.k,
               "vector-leaf split scratch narrower than the feature's bins");
}

// The best uncoupled split over the features (ties: the first in list order) from the gathered
// rows `gh`, the histograms filled a batch of features at a time.
SplitCandidate scan_features(std::span<const uint64_t> features, const MultiOutputNode& node,
                             const MultiOutputSearch& s, const MultiOutputParent& parent,
                             const double* gh, MultiOutputScratch& w) {
  const BinnedData& d = *node.binned;
  MultiOutputHistograms& filled = w.histograms;
  SplitCandidate best;
  std::vector<uint64_t>& batch = filled.batch;
  for (std::size_t at = 0; at < features.size();) {
    // Features with fewer than two bins offer no candidate and take no slot.
    batch.clear();
    for (; at < features.size() && batch.size() < filled.slots; ++at) {
      const uint64_t n_bins = feature_bin_count(d, features[at]);
      if (n_bins < 2) continue;
      check_scratch_fits(filled, node, n_bins);
      batch.push_back(features[at]);
    }
    fill_batch(node, batch, gh, filled);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const uint64_t f = batch[i];
      load_slot_missing(filled, i);
      const MultiOutputParent uncoupled{parent.u, parent.parent_score, {}, {}};
      keep_better(
          best, scan_filled_feature({f, feature_bin_count(d, f), false, slot_hist(filled, i)}, node,
                                    s, uncoupled, w));
    }
  }
  return best;
}

// Splits the node's rows into two halves by a hash of (node seed, depth, row).
void hash_halves(const MultiOutputNode& node, const MultiOutputSearch& s, std::vector<uint32_t>& a,
                 std::vector<uint32_t>& b) {
  a.clear();
  b.clear();
  const uint64_t base = s.seed ^ (s.depth * 0xBF58476D1CE4E5B9ULL);
  for (const uint32_t r : node.rows) {
    uint64_t h = base ^ (static_cast<uint64_t>(r) * 0xD6E8FD9D50D51735ULL);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    ((h ^ (h >> 33)) & 1 ? b : a).push_back(r);
  }
}

void sum_rows(const MultiOutputNode& node, std::span<const uint32_t> rows, std::span<double> g,
              std::span<double> h) {
  const std::size_t k = node.k, n = node.n_rows;
  std::fill_n(g.begin(), k, 0.0);
  std::fill_n(h.begin(), k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    for (const uint32_t r : rows) {
      g[j] += node.grad[j * n + r];
      h[j] += node.hess[j * n + r];
    }
  }
}

// The winner's gain shrunk toward what the split earns on rows it was not fitted on: each half
// of the node fits the split's leaves, the other half measures them. Never raises the gain.
void half_sample_check(const MultiOutputNode& node, const MultiOutputSearch& s,
                       HalfSampleRows& halves, CandidateSides& sides, SplitCandidate& best) {
  const double pessimism = node.binned->split_pessimism;
  if (!std::isfinite(best.gain) || !(best.gain > 0.0) || node.rows.size() < kHalfSampleNodeRows ||
      !(pessimism > 0.0)) {
    return;
  }
  std::vector<uint32_t>& a = halves.a;
  std::vector<uint32_t>& b = halves.b;
  hash_halves(node, s, a, b);
  if (a.size() < kHalfSampleHalfRows || b.size() < kHalfSampleHalfRows) return;
  const std::size_t k = node.k;
  const std::span<double> ga(sides.gl.data(), k), ha(sides.hl.data(), k);
  const std::span<double> gb(sides.gr.data(), k), hb(sides.hr.data(), k);
  sum_rows(node, a, ga, ha);
  sum_rows(node, b, gb, hb);
  if (sum_of(ha) < s.min_child_weight || sum_of(hb) < s.min_child_weight) return;
  const OutputGradients outputs{node.binned, node.grad, node.hess, k, node.n_rows};
  const OutputRowSet set_a{a, ga, ha}, set_b{b, gb, hb};
  const double g1 =
      multi_output_split_gain(outputs, best, set_a, set_b, s.lambda, s.min_child_weight);
  const double g2 =
      multi_output_split_gain(outputs, best, set_b, set_a, s.lambda, s.min_child_weight);
  if (!std::isfinite(g1) || !std::isfinite(g2) || !std::isfinite(g1 + g2)) return;
  const double weight = std::min(1.4 * pessimism + 0.1, 0.28);
  best.gain = std::min(best.gain, best.gain * (1.0 - weight) + weight * (g1 + g2));
}

// The work areas of the parallel feature scans, n_chunks pieces of `grain` features, made anew
// only when their shape does not fit.
void ensure_pieces(MultiOutputScratch& scratch, std::size_t n_chunks, std::size_t grain,
                   bool coupled) {
  if (scratch.pieces.size() < n_chunks) scratch.pieces.resize(n_chunks);
  for (std::size_t p = 0; p < n_chunks; ++p) {
    MultiOutputScratch& piece = scratch.pieces[p];
    if (piece.histograms.k != scratch.histograms.k ||
        piece.histograms.stride != scratch.histograms.stride || (coupled && !piece.coupled)) {
      piece = make_multi_output_scratch(scratch.histograms.k, scratch.histograms.stride, coupled,
                                        grain);
    }
  }
}

// The node's sums over its rows in position order, from the node column of the first batch.
void node_sums_of_slices(const SliceBatch& b, std::size_t k, CoupledSlices& slices) {
  const std::size_t width = coupled_record_width(k);
  slices.slice_record.resize(width);
  const double* rec = slices.slice_record.data();
  take_slice_record(b, 0, 0, width, slices.slice_record.data());
  for (std::size_t t = 0; t < k; ++t) slices.node_s[t] = rec[2 * k + t];
  const double* tri = rec + 3 * k;
  for (std::size_t a = 0; a < k; ++a) {
    for (std::size_t c = a; c < k; ++c) {
      slices.node_c[a * k + c] = *tri;
      slices.node_c[c * k + a] = *tri;
      ++tri;
    }
  }
}

// The node rows' probabilities in position order into rows_p (with the first batch) and the
// batch's codes, on the pool for wide nodes: every position is written on its own.
void gather_slice_rows(const MultiOutputNode& node, const SliceBatch& b, bool parallel,
                       CoupledSlices& slices) {
  const std::size_t k = node.k, n = node.rows.size();
  double* to = slices.rows_p.data();
  const double* prob = node.prob.data();
  const uint32_t* rows = node.rows.data();
  const auto gather = [&](std::size_t begin, std::size_t end) {
    if (b.with_node) {
      for (std::size_t i = begin; i < end; ++i) {
        if (i + kPrefetchRows < end) {
          // A row's probabilities may straddle two cache lines.
          const double* ahead = prob + static_cast<std::size_t>(rows[i + kPrefetchRows]) * k;
          __builtin_prefetch(ahead);
          __builtin_prefetch(ahead + k - 1);
        }
        const double* __restrict from = prob + static_cast<std::size_t>(rows[i]) * k;
        double* __restrict into = to + i * k;
        for (std::size_t t = 0; t < k; ++t) into[t] = from[t];
      }
    }
    gather_slice_codes(node, b, {begin, end});
  };
  if (parallel) {
    parallel_for_chunks(n, kGatherGrain, gather);
  } else {
    gather(0, n);
  }
}

// Adds the node rows to every slice of every column of the batch: sets of kSlicesPerTask
// slices x column groups tasks, on the pool when `parallel`. Wide batches cut the columns into
// groups as well, so that the tasks outnumber the threads enough to even out their loads.
void fill_slice_batch(const SliceRows& in, const SliceBatch& b, bool parallel) {
  const std::size_t threads = parallel ? current_thread_count() : 1;
  const std::size_t n_sets = (b.n_slices + kSlicesPerTask - 1) / kSlicesPerTask;
  const std::size_t wanted =
      std::min(b.n_cols, (kSliceTasksPerThread * threads + n_sets - 1) / n_sets);
  const std::size_t per_group =
      (b.n_cols + std::max<std::size_t>(wanted, 1) - 1) / std::max<std::size_t>(wanted, 1);
  const std::size_t groups = (b.n_cols + per_group - 1) / per_group;
  const auto task = [&](std::size_t t) {
    const std::size_t set = t / groups, g = t % groups;
    const std::size_t s0 = set * kSlicesPerTask, s1 = std::min(b.n_slices, s0 + kSlicesPerTask);
    const std::size_t c0 = g * per_group, c1 = std::min(b.n_cols, c0 + per_group);
    add_slice_rows(in, s0, s1, c0, c1, slice_values(b, s0, c0, 0));
  };
  if (parallel) {
    parallel_for(n_sets * groups, 1, task);
  } else {
    for (std::size_t t = 0; t < n_sets * groups; ++t) task(t);
  }
}

// The best split over the batch's feature columns (ties: the first in list order), their scans
// cut into pieces of consecutive features on the pool when the batch is wide.
SplitCandidate scan_slice_batch(const MultiOutputNode& node, const SliceBatch& b,
                                const MultiOutputSearch& s, const MultiOutputParent& parent,
                                MultiOutputScratch& w) {
  const BinnedData& d = *node.binned;
  const std::size_t m = b.features.size(), first = b.with_node ? 1 : 0;
  const auto scan_columns = [&](std::size_t begin, std::size_t end, MultiOutputScratch& piece) {
    SplitCandidate best;
    for (std::size_t i = begin; i < end; ++i) {
      const uint64_t f = b.features[i], n_bins = feature_bin_count(d, f);
      unpack_slice_column(b, first + i, n_bins, piece.slices.slice_record, piece.histograms);
      keep_better(best, scan_filled_feature({f, n_bins, true, slot_hist(piece.histograms, 0)}, node,
                                            s, parent, piece));
    }
    return best;
  };
  const std::size_t k = node.k;
  const bool parallel =
      m >= 2 && current_thread_count() > 1 &&
      saturating_mul(m, saturating_mul(w.histograms.stride, k * k)) >= kParallelScanWork;
  if (!parallel) return scan_columns(0, m, w);
  // Features differ much in their bins, and so in their scans: a few pieces a thread even out.
  const std::size_t pieces = std::min(kScanPiecesPerThread * current_thread_count(), m);
  const std::size_t grain = (m + pieces - 1) / pieces;
  const std::size_t n_chunks = (m + grain - 1) / grain;
  ensure_pieces(w, n_chunks, grain, true);
  std::vector<SplitCandidate> partials =
      parallel_chunk_partials(m, grain, [&](std::size_t begin, std::size_t end) {
        return scan_columns(begin, end, w.pieces[begin / grain]);
      });
  SplitCandidate best;
  for (SplitCandidate& c : partials) keep_better(best, std::move(c));
  return best;
}

// What the coupled search leaves for the later checks: the node's direction and parent score
// (its sums stay in the scratch's node_s and node_c).
struct CoupledNode {
  std::vector<double> u;
  double parent = 0.0;
};

// The best coupled split over the features (ties: the first in list order). The features'
// records are summed in batches of columns; the first batch carries the node's own column,
// whose sums give the node's direction and parent score before any feature is scanned.
SplitCandidate find_best_coupled_split(const MultiOutputNode& node,
                                       std::span<const uint64_t> features,
                                       const MultiOutputSearch& s, const double* gh,
                                       MultiOutputScratch& w, CoupledNode& out) {
  const BinnedData& d = *node.binned;
  CoupledSlices& slices = w.slices;
  const std::size_t k = node.k, n = node.rows.size();
  std::vector<uint64_t>& cols = w.histograms.batch;
  cols.clear();
  for (const uint64_t f : features) {
    const uint64_t n_bins = feature_bin_count(d, f);
    if (n_bins < 2) continue;  // offers no candidate
    check_scratch_fits(w.histograms, node, n_bins);
    cols.push_back(f);
  }
  const std::size_t bins = static_cast<std::size_t>(w.histograms.stride) + 1,
                    n_slices = slice_count(k);
  const std::size_t col_values = slice_pair_count(k) * bins * kPairWidth;
  const std::size_t batch_cols = std::clamp<std::size_t>(
      std::min(kSliceBatchBytes / (col_values * sizeof(double)),
               kSliceCodeBytes / (std::max<std::size_t>(n, 1) * sizeof(uint16_t))),
      1, cols.size() + 1);
  if (slices.slice_areas.size() < batch_cols * col_values + kSliceWidth) {
    slices.slice_areas.resize(batch_cols * col_values + kSliceWidth);
  }
  if (slices.slice_codes.size() < n * batch_cols) slices.slice_codes.resize(n * batch_cols);
  if (slices.rows_p.size() < n * k) slices.rows_p.resize(n * k);
  // Each slice task's areas start on a cache line of their own.
  double* areas = slices.slice_areas.data();
  while (reinterpret_cast<uintptr_t>(areas) % 64 != 0) ++areas;
  SplitCandidate best;
  for (std::size_t at = 0, batch = 0; batch == 0 || at < cols.size(); ++batch) {
    SliceBatch b;
    b.with_node = batch == 0;
    const std::size_t m = std::min(batch_cols - (b.with_node ? 1 : 0), cols.size() - at);
    b.features = std::span<const uint64_t>(cols).subspan(at, m);
    b.n_cols = m + (b.with_node ? 1 : 0);
    b.bins = bins;
    b.n_slices = n_slices;
    b.codes = slices.slice_codes.data();
    b.areas = areas;
    const bool parallel =
        current_thread_count() > 1 &&
        saturating_mul(n, b.n_cols * coupled_record_width(k)) >= kParallelSliceValues;
    gather_slice_rows(node, b, parallel, slices);
    fill_slice_batch({gh, slices.rows_p.data(), k, n, b.codes, b.n_cols, bins, b.with_node}, b,
                     parallel);
    if (b.with_node) {
      node_sums_of_slices(b, k, slices);
      out.parent = cholesky_solve(node.g.first(k), slices.node_s, slices.node_c, s.lambda,
                                  slices.solve_m, slices.solve_v);
      out.u = coupled_leaf_vector(node.g.first(k), slices.node_s, slices.node_c, s.lambda);
    }
    const MultiOutputParent parent{out.u, out.parent, slices.node_s, slices.node_c,
                                   slices.rows_p.data()};
    keep_better(best, scan_slice_batch(node, b, s, parent, w));
    at += m;
  }
  return best;
}

// The best uncoupled split over the features (ties: the first in list order), scanned in
// pieces of consecutive features on the pool for wide nodes. Each piece scans whole features
// in its own work areas, so every histogram is summed in row order by one thread, and the
// pieces' bests are folded in feature order.
SplitCandidate find_best_uncoupled_split(const MultiOutputNode& node,
                                         std::span<const uint64_t> features,
                                         const MultiOutputSearch& s,
                                         const MultiOutputParent& parent, const double* gh,
                                         MultiOutputScratch& scratch) {
  const bool parallel =
      features.size() >= kParallelFeatures &&
      saturating_mul(features.size(),
                     node.rows.size() + kScanRowsPerBin * scratch.histograms.stride) >=
          kParallelWork &&
      current_thread_count() > 1;
  if (!parallel) return scan_features(features, node, s, parent, gh, scratch);
  const std::size_t pieces = std::min(current_thread_count(), features.size());
  const std::size_t grain = (features.size() + pieces - 1) / pieces;
  const std::size_t n_chunks = (features.size() + grain - 1) / grain;
  ensure_pieces(scratch, n_chunks, grain, false);
  std::vector<SplitCandidate> partials =
      parallel_chunk_partials(features.size(), grain, [&](std::size_t begin, std::size_t end) {
        return scan_features(features.subspan(begin, end - begin), node, s, parent, gh,
                             scratch.pieces[begin / grain]);
      });
  SplitCandidate best;
  for (SplitCandidate& c : partials) keep_better(best, std::move(c));
  return best;
}

}  // namespace

bool cmp_rows_by_projection(double proj_a, double proj_b, double score_a, double score_b) {
  if (nan_last_less(proj_a, proj_b)) return true;
  if (nan_last_less(proj_b, proj_a)) return false;
  return nan_last_less(score_a, score_b);
}

MultiOutputScratch make_multi_output_scratch(uint64_t k, uint64_t stride, bool coupled,
                                             uint64_t max_features) {
  MultiOutputScratch w;
  w.coupled = coupled;
  MultiOutputHistograms& h = w.histograms;
  CandidateSides& sides = w.sides;
  h.k = k;
  h.stride = stride;
  const std::size_t kk = static_cast<std::size_t>(k);
  const uint64_t slot_bytes = saturating_mul(saturating_mul(2 * k, stride), sizeof(double));
  h.slots = std::clamp<uint64_t>(kBatchBytes / std::max<uint64_t>(slot_bytes, 1), 1,
                                 std::clamp<uint64_t>(max_features, 1, 64));
  h.hist.assign(static_cast<std::size_t>(saturating_mul(h.slots, saturating_mul(2 * k, stride))),
                0.0);
  h.slot_miss.assign(static_cast<std::size_t>(h.slots * 2 * k), 0.0);
  for (auto* v : {&h.miss_g, &h.miss_h, &sides.gl, &sides.hl, &sides.gr, &sides.hr, &sides.run_g,
                  &sides.run_h}) {
    v->assign(kk, 0.0);
  }
  if (coupled) {
    CoupledSides& cs = w.coupled_sides;
    CoupledSlices& slices = w.slices;
    const std::size_t k2 = static_cast<std::size_t>(saturating_mul(k, k));
    h.bin_p.assign(static_cast<std::size_t>(saturating_mul(stride, k)), 0.0);
    h.bin_c.assign(static_cast<std::size_t>(saturating_mul(stride, k2)), 0.0);
    for (auto* v : {&h.miss_p, &cs.pl, &cs.pr, &cs.run_p, &slices.node_s, &slices.solve_v, &cs.gl2,
                    &cs.hl2, &cs.gr2, &cs.hr2, &cs.pl2, &cs.pr2}) {
      v->assign(kk, 0.0);
    }
    for (auto* v : {&cs.cl2, &cs.cr2}) v->assign(k2, 0.0);
    cs.solve_lanes.assign(
        static_cast<std::size_t>(saturating_mul(saturating_mul(k, k) + 2 * k, kCoupledLanes)), 0.0);
    for (auto* v : {&h.miss_c, &cs.cl, &cs.cr, &cs.run_c, &slices.node_c, &slices.solve_m}) {
      v->assign(k2, 0.0);
    }
  }
  return w;
}

bool multi_output_coupling_applies(const MultiOutputNode& node, const MultiOutputSearch& s) {
  return node.k >= 3 && s.coupled_leaves && node.prob.size() >= saturating_mul(node.n_rows, node.k);
}

void gather_multi_output_rows(const MultiOutputNode& node, std::vector<double>& into) {
  const std::size_t k = node.k, k2 = 2 * k, n = node.rows.size(), n_rows = node.n_rows;
  // Grows to the root's rows once per tree; later nodes reuse it.
  if (into.size() < n * k2) into.resize(n * k2);
  double* out = into.data();
  const uint32_t* rows = node.rows.data();
  const double* grad = node.grad.data();
  const double* hess = node.hess.data();
  parallel_for_chunks(n, kGatherGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = 0; j < k; ++j) {
      const double* g = grad + j * n_rows;
      const double* h = hess + j * n_rows;
      for (std::size_t i = begin; i < end; ++i) {
        out[i * k2 + j] = g[rows[i]];
        out[i * k2 + k + j] = h[rows[i]];
      }
    }
  });
}

void fill_multi_output_histogram(const MultiOutputNode& node, uint64_t feature, uint64_t n_bins,
                                 bool coupled, MultiOutputScratch& w) {
  ORVANE_CHECK(w.rows_gh.size() >= saturating_mul(node.rows.size(), 2 * node.k),
               "vector-leaf histogram without the node's gathered rows");
  fill_one(node, feature, n_bins, coupled, w.rows_gh.data(), w.histograms);
}

SplitCandidate scan_feature_multi_output(uint64_t feature, const MultiOutputNode& node,
                                         const MultiOutputSearch& s,
                                         const MultiOutputParent& parent,
                                         MultiOutputScratch& scratch) {
  const std::span<const double> node_s = parent.node_s;
  const std::span<const double> node_c = parent.node_c;
  const BinnedData& d = *node.binned;
  const uint64_t n_bins = feature_bin_count(d, feature);
  if (n_bins < 2) return no_split_candidate(feature);
  check_scratch_fits(scratch.histograms, node, n_bins);
  const bool coupled = multi_output_coupling_applies(node, s) &&
                       coupled_areas_fit(scratch, node.k, n_bins, node_s, node_c);
  gather_multi_output_rows(node, scratch.rows_gh);
  fill_multi_output_histogram(node, feature, n_bins, coupled, scratch);
  return scan_filled_feature({feature, n_bins, coupled, slot_hist(scratch.histograms, 0)}, node, s,
                             parent, scratch);
}

SplitCandidate find_best_multi_output_split(const MultiOutputNode& node,
                                            std::span<const uint64_t> features,
                                            const MultiOutputSearch& s,
                                            MultiOutputScratch& scratch) {
  const std::size_t k = node.k;
  ORVANE_CHECK(k >= 1 && node.g.size() >= k && node.h.size() >= k,
               "vector-leaf split search without the node's output sums");
  ORVANE_CHECK(node.grad.size() >= saturating_mul(node.n_rows, k) &&
                   node.hess.size() >= saturating_mul(node.n_rows, k),
               "vector-leaf split search with short gradient arrays");
  const bool coupled = multi_output_coupling_applies(node, s);
  // A scratch made anew for coupling starts empty: it comes before the rows are gathered into it.
  if (coupled && !scratch.coupled)
    scratch = make_multi_output_scratch(k, scratch.histograms.stride, true);
  const double* gh = nullptr;
  if (node.gathered.size() >= saturating_mul(node.rows.size(), 2 * k)) {
    gh = node.gathered.data();
  } else {
    gather_multi_output_rows(node, scratch.rows_gh);
    gh = scratch.rows_gh.data();
  }
  SplitCandidate best;
  std::vector<double> u;
  double parent = 0.0;
  std::span<const double> node_s, node_c;
  if (coupled) {
    CoupledNode sums;
    best = find_best_coupled_split(node, features, s, gh, scratch, sums);
    u = std::move(sums.u);
    parent = sums.parent;
    node_s = scratch.slices.node_s;
    node_c = scratch.slices.node_c;
  } else {
    u = diagonal_leaf_vector(node.g.first(k), node.h, s.lambda);
    best = find_best_uncoupled_split(node, features, s, {u, 0.0, {}, {}}, gh, scratch);
  }
  half_sample_check(node, s, scratch.halves, scratch.sides, best);
  if (s.jit.enabled) {
    PairSearchNumbers numbers;
    TreePenalties& penalties = numbers;
    penalties = s;
    numbers.coupled_parent_score = parent;
    numbers.best_gain = best.gain;
    keep_better(best, find_best_multi_output_split_node(
                          node, features, {u, coupled, node_s, node_c, s.depth}, s.jit, numbers));
  }
  return best;
}

}  // namespace orvane
