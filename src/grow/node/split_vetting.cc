#include "grow/node/split_vetting.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>

#include "grow/node/node_steps.h"
#include "platform/numeric.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/kinds/node_search.h"
#include "split/scan/feature_scan.h"

namespace orvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

// x where mask has every bit set, +0.0 where it has none.
double keep_bits(double x, uint64_t mask) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & mask);
}

// Share-of-hessian balance of a split: 4 a b with a, b the two sides' shares (each clamped to
// [1e-9, 1]), clamped to [1e-4, 1]; 1 for an even split.
double split_balance(double left_hess, double right_hess, double hess_sum) {
  const double a = clamp_keep_nan(left_hess / hess_sum, 1e-9, 1.0);
  const double b = clamp_keep_nan(right_hess / hess_sum, 1e-9, 1.0);
  return clamp_keep_nan(4.0 * a * b, 1e-4, 1.0);
}

// Share of the root's hessian that reaches the node, in [1e-9, 1].
double hessian_share(double hess_sum, double root_hess_sum) {
  return clamp_keep_nan(hess_sum / floor_at(floor_at(root_hess_sum, hess_sum), 1e-12), 1e-9, 1.0);
}

bool is_numeric_kind(const SplitCandidate& c) {
  return !c.is_cat_pair && !c.is_oblique && !c.is_categorical;
}

double squared_shrunk(double g, double l1) {
  const double s = soft_threshold(g, l1);
  return s * s;
}

// H_L of the candidate: its own left hessian sum when the scan computed one, else summed over
// the node's rows.
double candidate_left_hess(const SplitVetInputs& in, const SplitCandidate& c) {
  if (std::isfinite(c.left_hess_sum)) return c.left_hess_sum;
  return left_hess_over_rows(c, *in.data, in.hess, in.rows);
}

double significance_factor_or_one(const SplitVetInputs& in, const SplitCandidate& c) {
  const SplitSideStats s = split_side_stats(in, c);
  const std::optional<double> f = gain_significance_factor(
      s.node, s.left, s.right, in.lambda, in.l1, in.min_child_weight, in.leaf_var_shrink);
  return f.value_or(1.0);
}

// hashed_null_gain from the sums of its two groupings' 32 buckets.
double null_gain_of_buckets(const SplitVetInputs& in, const double (&bucket_g)[2][32],
                            const double (&bucket_h)[2][32]) {
  const double G = in.grad_sum;
  const double H = in.hess_sum;
  const double m = in.min_child_weight;
  const double parent = squared_shrunk(G, in.l1) / (H + in.lambda);
  double best = 0.0;
  for (int k = 0; k < 2; ++k) {
    double gc = 0.0;
    double hc = 0.0;
    for (int j = 0; j <= 30; ++j) {
      gc += bucket_g[k][j];
      hc += bucket_h[k][j];
      if (!(hc >= m) || !(H - hc >= m)) continue;
      const double gain = 0.5 * (squared_shrunk(gc, in.l1) / (in.lambda + hc) +
                                 squared_shrunk(G - gc, in.l1) / (in.lambda + (H - hc)) - parent);
      if (std::isfinite(gain) && gain > best) best = gain;
    }
  }
  return best;
}

// Node rows from which vetting draws the permutation test's shuffle beside its other checks,
// and from which the shuffled pairs are filled on the pool (in chunks of as many rows): below,
// a pass over the rows costs less than handing it to another thread.
constexpr std::size_t kGateOverlapRows = 4096;
constexpr std::size_t kPairChunkRows = 8192;

// Node rows from which the permutation test's histograms are filled in as many passes as the
// pool has threads (see null_scan_groups).
constexpr std::size_t kGateSpreadRows = std::size_t{1} << 15;

// The seed of the permutation test's shuffle: the node's index and depth and the tree seed.
uint64_t permutation_seed(const SplitVetInputs& in) {
  return (in.node * 0x517CC1B727220A95ull) ^ (in.depth * 0x2545F4914F6CDD1Dull) ^ in.seed;
}

// Whether every row of the node lies below the gradients.
bool rows_within_gradients(const SplitVetInputs& in) {
  const std::size_t limit = std::min(in.grad.size(), in.hess.size());
  uint32_t largest = 0;
  for (const uint32_t r : in.rows) largest = std::max(largest, r);
  return in.rows.empty() || largest < limit;
}

// Node rows from which the words of the permutation test's shuffle are drawn on the pool before
// it runs, in chunks of as many words: the generator is counter-based, so any run of its stream
// can be drawn on any thread, and the shuffle's own serial walk then only turns the words into
// positions and moves them.
constexpr std::size_t kWordsAheadRows = std::size_t{1} << 15;
constexpr std::size_t kWordsChunk = 16384;

// The words the node's shuffle reads first, drawn on the pool into the scratch (left empty
// where the shuffle draws its own): as many as the node has rows, one a step but for the first
// steps, of which one draw serves several; a draw that needs a second word takes it from the
// generator past them.
void draw_words_ahead(const SplitVetInputs& in, VetScratch& scratch) {
  scratch.words.clear();
  if (in.rows.size() < kWordsAheadRows || current_thread_count() == 1) return;
  const Rng rng(permutation_seed(in));
  scratch.words.resize(in.rows.size());
  uint32_t* words = scratch.words.data();
  parallel_for_chunks(scratch.words.size(), kWordsChunk, [&](std::size_t begin, std::size_t end) {
    rng.words_ahead(begin, std::span<uint32_t>(words + begin, end - begin));
  });
}

// The node's row list shuffled by the generator of the node, into the scratch; false, and
// nothing drawn, when a row lies beyond the gradients (the permutation test reports it when it
// runs). It reads nothing the other checks decide, so it can be drawn while they run. The words
// drawn ahead (draw_words_ahead), if any, are its first; they serve this draw only, and are
// emptied whether or not it is made.
bool draw_shuffled_rows(const SplitVetInputs& in, VetScratch& scratch) {
  const bool within = rows_within_gradients(in);
  if (within) {
    scratch.shuffled.resize(in.rows.size());
    Rng rng(permutation_seed(in));
    rng.shuffle_into(in.rows, scratch.shuffled, scratch.words);
  }
  scratch.words.clear();
  return within;
}

// The node's rows with their gradients shuffled among them (the row list's shuffle drawn here
// unless `drawn`): the pairs a search gathers for its feature passes, the row at position i with
// the gradient of the row the shuffle put at i. A row beyond the gradients is a fault, the first
// such in list order.
void shuffled_pairs(const SplitVetInputs& in, VetScratch& scratch, bool drawn) {
  const std::span<const uint32_t> rows = in.rows;
  if (!drawn && !draw_shuffled_rows(in, scratch)) {
    const std::size_t limit = std::min(in.grad.size(), in.hess.size());
    for (const uint32_t r : rows) {
      if (r >= limit) throw_audit_row_fault(r);
    }
  }
  const uint32_t* shuffled = scratch.shuffled.data();
  std::vector<GradHess>& pairs = scratch.pairs;
  pairs.resize(rows.size());
  // Each pair is written on its own: the pool may fill them in any order.
  parallel_for_chunks(rows.size(), kPairChunkRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) pairs[i] = {in.grad[shuffled[i]], in.hess[rows[i]]};
  });
}

// What one feature's split on the shuffled gradients says: its gain is infinite, or it rejects.
struct NullVerdict {
  bool infinite = false;
  bool rejects = false;
};

// How many passes fill the permutation test's histograms from the row-major codes where the
// features would go to the pool: one pass reads a row's codes for every feature at once, so a
// share of several features a pass costs far less than a pass each; a node of the top of a tree,
// whose passes hold up the threads idle beside it, still takes as many passes as threads.
std::size_t null_scan_groups(const SplitVetInputs& in, bool parallel) {
  if (!parallel) return 1;
  const std::size_t threads = current_thread_count();
  const std::size_t n_feat = in.features.size();
  const std::size_t wanted = in.rows.size() >= kGateSpreadRows ? n_feat : (n_feat + 2) / 3;
  return std::max<std::size_t>(1, std::min(threads, wanted));
}

// The verdict of the permutation test from the features' scans on the shuffled gradients: none
// when a gain is infinite, else whether an audited gain rejects (audits as the per-feature
// judgement does them: on the pool where the features went there, else one after another until
// one rejects).
template <class Rejects>
bool null_scans_reject(const GatheredRows& permuted, const SplitSettings& settings,
                       std::vector<SplitCandidate>& scanned, bool parallel, Rejects&& rejects) {
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    if (scanned[i].gain == kInf) return false;
    if (rejects(scanned[i].gain)) open.push_back(i);
  }
  if (parallel && open.size() >= 2) {
    const std::vector<uint8_t> verdicts = parallel_map(open.size(), 1, [&](std::size_t k) {
      SplitCandidate& c = scanned[open[k]];
      audit_split_candidate(permuted, settings, c);
      return static_cast<uint8_t>(rejects(c.gain) ? 1 : 0);
    });
    return std::find(verdicts.begin(), verdicts.end(), uint8_t{1}) != verdicts.end();
  }
  for (const std::size_t i : open) {
    audit_split_candidate(permuted, settings, scanned[i]);
    if (rejects(scanned[i].gain)) return true;
  }
  return false;
}

// Permutation test: whether g0 falls below sigma times the null gain, the best gain the node's
// candidate features reach when the node's gradients are shuffled among its rows (each audited
// as the search audits it; 0 when the best is not finite and positive). Its stride covers the
// candidate features only.
//
// Only the verdict is needed, not the null gain: a feature rejects exactly when its audited gain
// g is positive with g0 < sigma g (sigma g rounds monotonically, so the best gain rejects when
// any does), and an audit only lowers a gain. So a feature whose gain before the audit does not
// reject is never audited (a real split's gain is usually far above them all), and once one
// rejects no other is. An infinite gain makes the null gain 0, which rejects nothing, so every
// feature is scanned. Features are scanned, and audited where needed, as the search scans them:
// on the pool from kSearchParallelFeatures features with kSearchParallelWork features x rows.
// `drawn`: the scratch holds the shuffled row list already.
//
// The test's steps before the verdict read nothing of the candidate: a grower may form them
// beside the node's split search (form_vet_ahead), `ahead` then holding what they formed.
SplitSettings permutation_settings(const SplitVetInputs& in) {
  SplitSettings settings;
  settings.lambda = in.lambda;
  settings.l1 = in.l1;
  settings.gamma = 0.0;
  settings.min_child_weight = in.min_child_weight;
  settings.random_strength = 0.0;
  settings.cat_smooth = 0.0;
  settings.gain_penalty = 0.0;
  settings.interval_splits = false;
  settings.seed = permutation_seed(in);
  return settings;
}

// The node's own rows and sums (a shuffle keeps the gradient sum) over the shuffled gradients.
GatheredRows permuted_rows(const SplitVetInputs& in, const VetScratch& scratch) {
  return {in.data, in.rows, scratch.pairs, in.grad_sum, in.hess_sum};
}

// Whether the test scans and audits its features on the pool.
bool permutation_parallel(const SplitVetInputs& in) {
  const std::size_t n_feat = in.features.size();
  return n_feat >= kSearchParallelFeatures &&
         saturating_mul(n_feat, in.rows.size()) >= kSearchParallelWork;
}

// Every candidate feature's scan on the shuffled gradients, from the row-major codes; false when
// the matrix has none for them.
bool row_major_null_scans(const SplitVetInputs& in, const VetScratch& scratch,
                          std::vector<SplitCandidate>& scanned) {
  scanned.assign(in.features.size(), SplitCandidate{});
  return scan_features_from_pairs_row_major(
      permuted_rows(in, scratch), in.features, permutation_settings(in),
      null_scan_groups(in, permutation_parallel(in)), scanned);
}

// The verdict from the row-major scans (audited where they would reject; the audits lower the
// scans' gains in place, so the scans serve one verdict).
bool null_scans_verdict(const SplitVetInputs& in, double g0, double sigma,
                        const VetScratch& scratch, std::vector<SplitCandidate>& scanned) {
  auto rejects = [&](double gain) { return gain > 0.0 && g0 < sigma * gain; };
  return null_scans_reject(permuted_rows(in, scratch), permutation_settings(in), scanned,
                           permutation_parallel(in), rejects);
}

// The verdict from the scans formed ahead, which it uses up.
bool take_verdict_ahead(const SplitVetInputs& in, double g0, double sigma,
                        const VetScratch& scratch, VetAhead& ahead) {
  ahead.scanned = false;
  return null_scans_verdict(in, g0, sigma, scratch, ahead.null_scans);
}

bool permutation_rejects(const SplitVetInputs& in, double g0, double sigma, VetScratch& scratch,
                         bool drawn, VetAhead* ahead) {
  if (ahead != nullptr && ahead->fault) std::rethrow_exception(ahead->fault);
  if (ahead != nullptr && ahead->rejects.has_value()) return *ahead->rejects;
  if (ahead != nullptr && ahead->scanned) return take_verdict_ahead(in, g0, sigma, scratch, *ahead);
  // Pairs formed ahead without scans: the matrix has no row-major codes for the features.
  if (ahead == nullptr || !ahead->paired) {
    shuffled_pairs(in, scratch, drawn);
    std::vector<SplitCandidate> scanned;
    if (row_major_null_scans(in, scratch, scanned)) {
      return null_scans_verdict(in, g0, sigma, scratch, scanned);
    }
  }
  // Feature by feature, each scan on its own buffers.
  const BinnedData& data = *in.data;
  uint64_t stride = 1;
  for (const uint64_t f : in.features) {
    const uint64_t edges = f < data.bin_edges.size() ? data.bin_edges[f].size() : 0;
    const bool categorical = is_categorical(data, f);
    stride = std::max(stride, categorical ? edges + 1 : edges);
  }
  const SplitSettings settings = permutation_settings(in);
  const GatheredRows permuted = permuted_rows(in, scratch);
  auto rejects = [&](double gain) { return gain > 0.0 && g0 < sigma * gain; };
  auto judge = [&](uint64_t f, std::span<double> sg, std::span<double> sh, bool audit) {
    SplitCandidate c =
        scan_feature_from_pairs(permuted, f, sg, sh, settings, monotone_sign(settings, f));
    NullVerdict v;
    v.infinite = c.gain == kInf;
    if (!audit || !rejects(c.gain)) return v;
    audit_split_candidate(permuted, settings, c);
    v.rejects = rejects(c.gain);
    return v;
  };
  const std::size_t n_feat = in.features.size();
  const bool parallel = permutation_parallel(in);
  const std::size_t len = static_cast<std::size_t>(stride);
  std::vector<NullVerdict> verdicts;
  if (parallel) {
    const std::unique_ptr<double[]> buffers(new double[2 * n_feat * len]);
    verdicts = parallel_map(n_feat, 1, [&](std::size_t i) {
      double* own = buffers.get() + 2 * i * len;
      return judge(in.features[i], {own, len}, {own + len, len}, true);
    });
  } else {
    scratch.scan_grad.resize(len);
    scratch.scan_hess.resize(len);
    bool rejected = false;
    for (const uint64_t f : in.features) {
      verdicts.push_back(judge(f, scratch.scan_grad, scratch.scan_hess, !rejected));
      rejected = rejected || verdicts.back().rejects;
    }
  }
  bool rejected = false;
  for (const NullVerdict& v : verdicts) {
    if (v.infinite) return false;
    rejected = rejected || v.rejects;
  }
  return rejected;
}

// Whether the signal gate below tests a split of own gain g0 whose other checks leave a
// positive result.
bool gate_may_test(const SplitVetInputs& in, double g0) {
  return in.rows.size() >= 16 && in.data->signal_gate > 0.0 && finite_positive(g0) &&
         !in.features.empty();
}

// The last step of both modes: a split whose own gain does not beat `signal_gate` times the gain
// of the same search on permuted gradients is rejected. It only ever rejects. `drawn`: the
// scratch holds the shuffled row list already; `ahead`: what the node's vetting formed before
// its split was chosen (or null).
double signal_gate(const SplitVetInputs& in, double g0, double result, VetScratch& scratch,
                   bool drawn, VetAhead* ahead) {
  if (!(result > 0.0) || !gate_may_test(in, g0)) return result;
  if (permutation_rejects(in, g0, in.data->signal_gate, scratch, drawn, ahead)) return -kInf;
  return result;
}

// The gate's verdict on a split of own gain g0 from the scans formed ahead, formed beside the
// checks (which decide whether it is read), with the fault it raised.
void verdict_ahead(const SplitVetInputs& in, double g0, VetScratch& scratch, VetAhead& ahead) {
  if (!ahead.scanned || ahead.fault) return;
  try {
    ahead.rejects = take_verdict_ahead(in, g0, in.data->signal_gate, scratch, ahead);
  } catch (...) {
    ahead.fault = std::current_exception();
  }
}

// What a mode's checks before the signal gate leave: the gain, and whether the gate follows.
struct BeforeGate {
  double gain = 0.0;
  bool gated = false;
};

// A mode's checks (`checks` returns BeforeGate), then the gate where they ask for it. In a large
// node whose split the gate may test, the shuffle is drawn beside the checks (its words on the
// pool first, from kWordsAheadRows rows): it reads nothing they decide, and is the longest
// serial step of the gate. Where it was drawn ahead, the gate's verdict is formed beside them.
template <class Checks>
double checks_then_gate(const SplitVetInputs& in, double g0, VetScratch& scratch, VetAhead* ahead,
                        Checks&& checks) {
  BeforeGate before;
  bool drawn = ahead != nullptr && ahead->drawn;
  if (in.rows.size() >= kGateOverlapRows && gate_may_test(in, g0)) {
    if (drawn) {
      parallel_join([&] { before = checks(); }, [&] { verdict_ahead(in, g0, scratch, *ahead); });
    } else {
      draw_words_ahead(in, scratch);
      parallel_join([&] { before = checks(); }, [&] { drawn = draw_shuffled_rows(in, scratch); });
    }
  } else {
    before = checks();
  }
  if (!before.gated) return before.gain;
  return signal_gate(in, g0, before.gain, scratch, drawn, ahead);
}

// The consistency check's pass over the node's rows.
ConsistencyHalves consistency_halves(const SplitVetInputs& in, const SplitCandidate& c) {
  const uint64_t h0 =
      (in.depth * 0x94D049BB133111EBull) ^ in.seed ^ (in.node * 0xD2B74407B1CE6E93ull);
  ConsistencyHalves halves;
  // Every row adds its values to the sums of its half and side and +0.0 to the others, which
  // leaves them as they are (a sum that starts at +0.0 never becomes -0.0, the one value adding
  // +0.0 would change): the sums stay in registers and no branch depends on the row's half or
  // side, which are random. Each sum still adds its rows in row order.
  const CandidateRouter router = make_router(c, *in.data);
  route_with_test(router.test, [&](const auto goes_left) {
    ConsistencyHalf h[2];
    uint64_t count_1 = 0;
    for (const uint32_t row : in.rows) {
      const uint64_t t = static_cast<uint64_t>(row) * 0xD6E8FD9D50D51735ull + h0;
      const uint64_t one = (t ^ (t >> 32)) & 1u;
      const uint64_t in_1 = uint64_t{0} - one;
      const uint64_t left = uint64_t{0} - static_cast<uint64_t>(goes_left(row) ? 1 : 0);
      const double gr = in.grad[row];
      const double hr = in.hess[row];
      h[0].grad += keep_bits(gr, ~in_1);
      h[0].hess += keep_bits(hr, ~in_1);
      h[1].grad += keep_bits(gr, in_1);
      h[1].hess += keep_bits(hr, in_1);
      h[0].left_grad += keep_bits(gr, left & ~in_1);
      h[0].left_hess += keep_bits(hr, left & ~in_1);
      h[1].left_grad += keep_bits(gr, left & in_1);
      h[1].left_hess += keep_bits(hr, left & in_1);
      count_1 += one;
    }
    h[0].count = in.rows.size() - count_1;
    h[1].count = count_1;
    halves.half[0] = h[0];
    halves.half[1] = h[1];
  });
  return halves;
}

// Whether the consistency check reads its halves for a split of gain g.
bool consistency_applies(const SplitVetInputs& in, double g, ConsistencyCheck check) {
  return g > 0.0 && check == ConsistencyCheck::kApply && in.rows.size() >= 64 &&
         in.data->split_pessimism > 0.0;
}

// hashed_split_consistency_gain from the halves' sums, when the check applies.
double consistency_gain_of(const SplitVetInputs& in, const ConsistencyHalves& halves, double g) {
  const double P = in.data->split_pessimism;
  const double m = in.min_child_weight;
  double delta[2];
  for (int i = 0; i < 2; ++i) {
    const ConsistencyHalf& half = halves.half[i];
    const double right_hess = half.hess - half.left_hess;
    if (half.count < 16 || !(half.left_hess >= m) || !(right_hess >= m)) return g;
    const double wl = -soft_threshold(half.left_grad, in.l1) / (in.lambda + half.left_hess);
    const double wr = -soft_threshold(half.grad - half.left_grad, in.l1) / (in.lambda + right_hess);
    if (!std::isfinite(wl) || !std::isfinite(wr)) return g;
    delta[i] = wl - wr;
  }
  if (!std::isfinite(delta[0]) || !std::isfinite(delta[1])) return g;
  const double a0 = std::fabs(delta[0]);
  const double a1 = std::fabs(delta[1]);
  double agreement = 0.0;
  if (a0 > 1e-15 && a1 > 1e-15 && ((delta[0] > 0.0) == (delta[1] > 0.0))) {
    agreement = std::min(a0, a1) / std::max(a0, a1);
  }
  return g * (1.0 - std::fmin(2.0 * P + 0.2, 0.45) * (1.0 - agreement));
}

// The stability check's pass over the node's rows (of 48 rows or more). Every sum still adds its
// rows in row order, as a pass over the half's own list would.
StabilityPass stability_pass(const SplitVetInputs& in, const SplitCandidate& c) {
  const uint64_t h =
      (in.node * 0xBF58476D1CE4E5B9ull) ^ in.seed ^ (in.depth * 0x9E3779B97F4A7C15ull);
  const BinnedData& data = *in.data;
  const std::span<const double> grad = in.grad;
  const std::span<const double> hess = in.hess;
  const CandidateRouter router = make_router(c, data);
  return route_with_test(router.test, [&](const auto goes_left) {
    StabilityPass s;
    for (const uint32_t row : in.rows) {
      ORVANE_CHECK(row < grad.size() && row < hess.size() && row < data.n_rows,
                   "split vetting: row beyond the gradients or the matrix");
      const unsigned half =
          static_cast<unsigned>((static_cast<uint64_t>(row) * 0xD6E8FD9D50D51735ull + h) >> 63);
      const unsigned side = 2 * half + (goes_left(row) ? 1u : 0u);
      const double g = grad[row];
      const double w = hess[row];
      s.half_grad[half] += g;
      s.half_hess[half] += w;
      s.side_grad[side] += g;
      s.side_hess[side] += w;
      ++s.count[half];
    }
    return s;
  });
}

// The relaxed checks' sums formed in one pass over the node's rows: the hashed null gain's
// buckets (kNull) and the consistency halves' and stability halves' sums (kChecks). Each row's
// gradient, hessian and side are read once instead of once a pass. Every sum is the same chain
// of additions in row order as in its own pass: a (gradient, hessian) pair of sums adds both
// values lane by lane, and a sum that takes a row only on its half or side adds +0.0 for the
// other rows, which leaves it as it is (it starts at +0.0 and never becomes -0.0). The caller
// has checked every row against the gradients and the matrix, so no pass's fault can arise.
struct RelaxedSums {
  double null_gain = 0.0;
  ConsistencyHalves halves;
  StabilityPass stability;
};

// Rows ahead of the current one whose gradients and code the fused pass asks for.
constexpr std::size_t kFusedAheadRows = 16;

// By a row's consistency half (bit 0: half 1), side (bit 1: left) and stability half (bit 2:
// half a), the masks that keep its (gradient, hessian) pair for each sum of the two checks
// (+0.0 for the sums that do not take the row).
using PairBits = int64_t __attribute__((vector_size(16)));
struct ChecksKeep {
  PairBits cons_half[2], cons_left[2], stab_b, stab_left_b, stab_left_a;
};
constexpr ChecksKeep checks_keep(unsigned index) {
  const int64_t one = (index & 1u) != 0 ? -1 : 0;
  const int64_t left = (index & 2u) != 0 ? -1 : 0;
  const int64_t a = (index & 4u) != 0 ? -1 : 0;
  ChecksKeep k{};
  k.cons_half[0] = PairBits{~one, ~one};
  k.cons_half[1] = PairBits{one, one};
  k.cons_left[0] = PairBits{left & ~one, left & ~one};
  k.cons_left[1] = PairBits{left & one, left & one};
  k.stab_b = PairBits{~a, ~a};
  k.stab_left_b = PairBits{left & ~a, left & ~a};
  k.stab_left_a = PairBits{left & a, left & a};
  return k;
}
alignas(64) constexpr ChecksKeep kChecksKeep[8] = {checks_keep(0), checks_keep(1), checks_keep(2),
                                                   checks_keep(3), checks_keep(4), checks_keep(5),
                                                   checks_keep(6), checks_keep(7)};

template <bool kNull, bool kChecks>
void fused_relaxed_pass(const SplitVetInputs& in, const SplitCandidate& c, RelaxedSums& out) {
  using Pair = double __attribute__((vector_size(16)));
  const uint64_t n = in.rows.size();
  const uint64_t s0 = (in.depth * 0x9FB21C651E98DF25ull) ^ (n * 0xBF58476D1CE4E5B9ull) ^
                      (in.node * 0xA24BAED4963EE407ull) ^ in.seed;
  const uint64_t seeds[2] = {s0, s0 ^ uint64_t{0x9E3779B97F4A7C15}};
  const uint64_t h_cons =
      (in.depth * 0x94D049BB133111EBull) ^ in.seed ^ (in.node * 0xD2B74407B1CE6E93ull);
  const uint64_t h_stab =
      (in.node * 0xBF58476D1CE4E5B9ull) ^ in.seed ^ (in.depth * 0x9E3779B97F4A7C15ull);
  const double* grad = in.grad.data();
  const double* hess = in.hess.data();
  const uint32_t* rows = in.rows.data();
  const CandidateRouter router = make_router(c, *in.data);
  const uint16_t* ahead_codes = router.test.column;
  alignas(16) Pair buckets[2][32] = {};
  route_with_test(router.test, [&](const auto goes_left) {
    Pair cons_half[2] = {}, cons_left[2] = {};
    Pair stab_b = {}, stab_left_b = {}, stab_left_a = {};
    uint64_t cons_1 = 0, stab_a = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kFusedAheadRows < n) {
        const uint32_t next = rows[i + kFusedAheadRows];
        __builtin_prefetch(grad + next);
        __builtin_prefetch(hess + next);
        if (ahead_codes != nullptr) __builtin_prefetch(ahead_codes + next);
      }
      const uint32_t row = rows[i];
      const Pair v = {grad[row], hess[row]};
      if constexpr (kNull) {
        for (int k = 0; k < 2; ++k) {
          uint64_t h = (static_cast<uint64_t>(row) * 0xD6E8FD9D50D51735ull) ^ seeds[k];
          h ^= h >> 33;
          h *= 0xFF51AFD7ED558CCDull;
          buckets[k][(h ^ (h >> 33)) % 32] += v;
        }
      }
      if constexpr (kChecks) {
        const PairBits bits = reinterpret_cast<PairBits>(v);
        const std::size_t left = goes_left(row) ? 1 : 0;
        const uint64_t t = static_cast<uint64_t>(row) * 0xD6E8FD9D50D51735ull + h_cons;
        const uint64_t one = (t ^ (t >> 32)) & 1u;
        const uint64_t a = (static_cast<uint64_t>(row) * 0xD6E8FD9D50D51735ull + h_stab) >> 63;
        const ChecksKeep& keep = kChecksKeep[one | (left << 1) | (a << 2)];
        cons_half[0] += reinterpret_cast<Pair>(bits & keep.cons_half[0]);
        cons_half[1] += reinterpret_cast<Pair>(bits & keep.cons_half[1]);
        cons_left[0] += reinterpret_cast<Pair>(bits & keep.cons_left[0]);
        cons_left[1] += reinterpret_cast<Pair>(bits & keep.cons_left[1]);
        cons_1 += one;
        stab_b += reinterpret_cast<Pair>(bits & keep.stab_b);
        stab_left_b += reinterpret_cast<Pair>(bits & keep.stab_left_b);
        stab_left_a += reinterpret_cast<Pair>(bits & keep.stab_left_a);
        stab_a += a;
      }
    }
    if constexpr (kChecks) {
      for (int k = 0; k < 2; ++k) {
        ConsistencyHalf& half = out.halves.half[k];
        half.grad = cons_half[k][0];
        half.hess = cons_half[k][1];
        half.left_grad = cons_left[k][0];
        half.left_hess = cons_left[k][1];
      }
      out.halves.half[0].count = n - cons_1;
      out.halves.half[1].count = cons_1;
      StabilityPass& s = out.stability;
      s.half_grad[0] = stab_b[0];
      s.half_hess[0] = stab_b[1];
      s.side_grad[1] = stab_left_b[0];
      s.side_hess[1] = stab_left_b[1];
      s.side_grad[3] = stab_left_a[0];
      s.side_hess[3] = stab_left_a[1];
      s.count[0] = n - stab_a;
      s.count[1] = stab_a;
    }
  });
  if constexpr (kNull) {
    double bucket_g[2][32];
    double bucket_h[2][32];
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < 32; ++j) {
        bucket_g[k][j] = buckets[k][j][0];
        bucket_h[k][j] = buckets[k][j][1];
      }
    }
    out.null_gain = null_gain_of_buckets(in, bucket_g, bucket_h);
  }
}

// half_sample_stability_gain from the pass's sums.
std::pair<bool, double> stability_gain_of(const SplitVetInputs& in, const StabilityPass& p) {
  if (p.count[1] < 16 || p.count[0] < 16) return {false, 0.0};
  const double grad_b = p.half_grad[0];
  const double hess_b = p.half_hess[0];
  const double hess_a = in.hess_sum - hess_b;
  const double m = in.min_child_weight;
  if (!(hess_b >= m) || !(hess_a >= m)) return {false, 0.0};
  const double grad_a = in.grad_sum - grad_b;
  const HeldOutSums half_a{grad_a, hess_a, p.side_grad[3], p.side_hess[3]};
  const HeldOutSums half_b{grad_b, hess_b, p.side_grad[1], p.side_hess[1]};
  const double g1 = held_out_gain_of_sums(half_a, half_b, in.lambda, in.l1, m);
  const double g2 = held_out_gain_of_sums(half_b, half_a, in.lambda, in.l1, m);
  return {std::isfinite(g1) && std::isfinite(g2), g1 + g2};
}

BeforeGate strict_checks(const SplitVetInputs& in, const SplitCandidate& c, double g0,
                         const SplitShape& shape, VetScratch& scratch) {
  const double left_hess = shape.left_hess, right_hess = shape.right_hess;
  const double m = in.min_child_weight;
  const uint64_t n = in.rows.size();
  const double H = in.hess_sum;
  if (!std::isfinite(left_hess) || !std::isfinite(right_hess)) return {-kInf, false};
  if (left_hess < m || right_hess < m) return {-kInf, false};

  const double pen = split_complexity_penalty(shape, c, in.prior_strength);
  double g = g0 - pen;
  if (in.leaf_var_shrink > 0.0 && g > 0.0) {
    double factor = 1.0;
    if (n >= 8 && g0 > 0.0) factor = significance_factor_or_one(in, c);
    g = g * factor;
  }
  if (g <= 0.0) return {g, false};

  const bool imbalanced = !(H > 0.0) || split_balance(left_hess, right_hess, H) < 0.25;
  double r = 0.0;
  bool half_step = false;
  if (in.depth <= 1 && is_numeric_kind(c)) {
    r = hashed_split_consistency_gain(
        in, c, g, imbalanced ? ConsistencyCheck::kApply : ConsistencyCheck::kSkip);
    half_step = r > 0.0 && n >= 48 && imbalanced;
  } else {
    r = hashed_split_consistency_gain(in, c, g, ConsistencyCheck::kApply);
    half_step = r > 0.0 && n >= 48;
  }
  double result = r;
  if (half_step) {
    const auto [ok, h] = half_sample_stability_gain(in, c, scratch);
    if (ok) {
      const double w = split_kind_prior(shape, c);
      result = std::fmin(r, (h - pen) * w + r * (1.0 - w));
    }
  }
  return {result, true};
}

// Node rows from which the relaxed checks' three passes over the rows run side by side on a
// pool of several threads, next to the permutation test's shuffle, before the checks read them:
// each pass is a chain of additions in row order that no thread can share, and such nodes (at the
// top of a tree) come one or two at a time, so the passes one after another would hold the other
// threads idle. A pass the checks then do not read was formed for nothing, which costs less.
constexpr std::size_t kChecksAheadRows = std::size_t{1} << 15;

template <class T>
const T& pass_ahead(const T& value, const std::exception_ptr& fault) {
  if (fault) std::rethrow_exception(fault);
  return value;
}

// Whether the fused pass may form the relaxed checks' sums: every row lies below the gradients
// and the matrix, and the candidate's test reads its columns directly, so that none of the
// separate passes would have raised a fault.
bool fused_pass_safe(const SplitVetInputs& in, const SplitCandidate& c) {
  if (is_numeric_kind(c) && c.feature >= in.data->n_features) return false;
  if (candidate_test(c, *in.data).kind == CandidateTest::Kind::kGeneral) return false;
  const std::size_t limit =
      std::min({in.grad.size(), in.hess.size(), static_cast<std::size_t>(in.data->n_rows)});
  uint32_t largest = 0;
  for (const uint32_t r : in.rows) largest = std::max(largest, r);
  return in.rows.empty() || largest < limit;
}

// Where the relaxed checks take the sums of their passes over the rows: formed ahead, or formed
// where first read. Where the checks will likely read all three (any node but a balanced numeric
// split at depth 0 or 1, whose consistency and stability checks run only when the null gain
// calls the node noisy), the first read forms all three in one pass; the consistency and
// stability sums, read together, are formed together.
class RelaxedPasses {
 public:
  RelaxedPasses(const SplitVetInputs& in, const SplitCandidate& c, const SplitShape& shape,
                const RelaxedAhead* ahead)
      : in_(in), c_(c), ahead_(ahead) {
    if (ahead != nullptr) return;
    const double H = in.hess_sum;
    const bool balanced = H > 0.0 && split_balance(shape.left_hess, shape.right_hess, H) >= 0.3;
    all_likely_ = !(balanced && in.depth <= 1 && is_numeric_kind(c));
  }

  double null_gain() {
    if (ahead_ != nullptr) return pass_ahead(ahead_->null_gain, ahead_->faults[0]);
    if (!fused()) return hashed_null_gain(in_);
    if (all_likely_) {
      fused_relaxed_pass<true, true>(in_, c_, sums_);
      checks_formed_ = true;
    } else {
      fused_relaxed_pass<true, false>(in_, c_, sums_);
    }
    return sums_.null_gain;
  }

  double consistency_gain(double g, ConsistencyCheck check) {
    if (ahead_ == nullptr && !fused()) return hashed_split_consistency_gain(in_, c_, g, check);
    if (!consistency_applies(in_, g, check)) return g;
    if (ahead_ != nullptr) {
      return consistency_gain_of(in_, pass_ahead(ahead_->halves, ahead_->faults[1]), g);
    }
    return consistency_gain_of(in_, checks().halves, g);
  }

  std::pair<bool, double> stability_gain(VetScratch& scratch) {
    if (ahead_ == nullptr && !fused()) return half_sample_stability_gain(in_, c_, scratch);
    if (in_.rows.size() < 48) return {false, 0.0};
    if (ahead_ != nullptr) {
      return stability_gain_of(in_, pass_ahead(ahead_->stability, ahead_->faults[2]));
    }
    return stability_gain_of(in_, checks().stability);
  }

 private:
  // Whether one pass may form the sums: looked at on the first read only, since a fit without
  // split pessimism reads none of them and the look walks the node's rows.
  bool fused() {
    if (!fused_) fused_ = in_.rows.size() >= 64 && fused_pass_safe(in_, c_);
    return *fused_;
  }

  const RelaxedSums& checks() {
    if (!checks_formed_) {
      fused_relaxed_pass<false, true>(in_, c_, sums_);
      checks_formed_ = true;
    }
    return sums_;
  }

  const SplitVetInputs& in_;
  const SplitCandidate& c_;
  const RelaxedAhead* ahead_;
  std::optional<bool> fused_;
  bool all_likely_ = false;
  bool checks_formed_ = false;
  RelaxedSums sums_;
};

// `ahead`: the passes over the rows formed beforehand (null: each formed where it is read).
BeforeGate relaxed_checks(const SplitVetInputs& in, const SplitCandidate& c, double g0,
                          const SplitShape& shape, VetScratch& scratch,
                          const RelaxedAhead* ahead = nullptr) {
  const double left_hess = shape.left_hess, right_hess = shape.right_hess;
  const double m = in.min_child_weight;
  const uint64_t n = in.rows.size();
  const double H = in.hess_sum;
  const double P = in.data->split_pessimism;

  double g = g0;
  if (in.leaf_var_shrink > 0.0 && g0 > 0.0) {
    g = g0 * (n >= 8 ? significance_factor_or_one(in, c) : 1.0);
  }
  const bool sides_usable = std::isfinite(left_hess) && std::isfinite(right_hess);
  RelaxedPasses passes(in, c, shape, ahead);

  double null_gain = 0.0;
  if (g > 0.0 && P > 0.0 && n >= 64 && H >= 2.0 * m) {
    null_gain = passes.null_gain();
    if (finite_positive(null_gain)) g = g - std::min(std::fmin(5.0 * P, 0.6) * null_gain, 0.8 * g);
  }
  if (g <= 0.0) return {g, false};
  if (!(P > 0.0) || !sides_usable || left_hess < m || right_hess < m) {
    return {g, true};
  }

  const bool imbalanced = !(H > 0.0) || split_balance(left_hess, right_hess, H) < 0.3;
  double r = 0.0;
  bool half_step = false;
  if (!imbalanced && in.depth <= 1 && is_numeric_kind(c)) {
    const bool noisy = null_gain / std::fmax(g0, 1e-12) > 0.25;
    r = passes.consistency_gain(g, noisy ? ConsistencyCheck::kApply : ConsistencyCheck::kSkip);
    half_step = n >= 64 && noisy;
  } else {
    r = passes.consistency_gain(g, ConsistencyCheck::kApply);
    half_step = n >= 64;
  }
  double result = r;
  if (half_step) {
    const auto [ok, h] = passes.stability_gain(scratch);
    if (ok) {
      const double kappa = split_kind_prior(shape, c);
      const double w = clamp_keep_nan(0.45 * kappa + 1.5 * P, 0.0, 0.35);
      result = std::fmin(r, h * w + r * (1.0 - w));
    }
  }
  return {result, true};
}

// The relaxed checks of a node of kChecksAheadRows rows or more under split_pessimism, their
// passes over the rows (and the permutation test's shuffle, where the gate may test, after its
// words) formed side by side first; then the gate. The same gain as checks_then_gate with the
// relaxed checks.
// Forms one of the relaxed checks' passes into `ahead`, with the fault it raised: 0 the null
// gain's, 1 the consistency check's, 2 the stability check's (the last two route the rows by
// *c).
void form_relaxed_pass(const SplitVetInputs& in, const SplitCandidate* c, std::size_t pass,
                       RelaxedAhead& ahead) {
  try {
    if (pass == 0) {
      ahead.null_gain = hashed_null_gain(in);
    } else if (pass == 1) {
      ahead.halves = consistency_halves(in, *c);
    } else {
      ahead.stability = stability_pass(in, *c);
    }
  } catch (...) {
    ahead.faults[pass] = std::current_exception();
  }
}

double relaxed_checks_ahead_then_gate(const SplitVetInputs& in, const SplitCandidate& c, double g0,
                                      const SplitShape& shape, VetScratch& scratch,
                                      VetAhead* formed) {
  RelaxedAhead own;
  RelaxedAhead& ahead = formed != nullptr ? formed->passes : own;
  const bool null_formed = formed != nullptr && formed->null_gain_formed;
  const bool candidate_formed = formed != nullptr && formed->candidate_passes_formed;
  const bool gate = gate_may_test(in, g0);
  bool drawn = formed != nullptr && formed->drawn;
  const bool draw = gate && !drawn;
  if (draw) draw_words_ahead(in, scratch);
  parallel_for(4, 1, [&](std::size_t task) {
    if (task == 3) {
      if (draw) drawn = draw_shuffled_rows(in, scratch);
      if (gate && !draw) verdict_ahead(in, g0, scratch, *formed);
      return;
    }
    if (!(task == 0 ? null_formed : candidate_formed)) form_relaxed_pass(in, &c, task, ahead);
  });
  const BeforeGate before = relaxed_checks(in, c, g0, shape, scratch, &ahead);
  if (!before.gated) return before.gain;
  return signal_gate(in, g0, before.gain, scratch, drawn, formed);
}

}  // namespace

double gain_prior_strength(const GainPriorTable& table, uint64_t feature) {
  for (const GainPriorEntry& e : table.entries) {
    if (e.feature == feature) return e.strength;
  }
  return 0.0;
}

GainPriorTable update_gain_prior_table(const GainPriorTable& table, uint64_t feature, double gain,
                                       double penalty) {
  GainPriorTable out = table;
  double d = 0.0;
  if (gain > 0.0 && penalty > 0.0) {
    d = clamp_keep_nan(std::log1p(std::fmax(gain / (penalty + 1e-12), 0.0)), 0.0, 4.0);
  }
  for (GainPriorEntry& e : out.entries) {
    if (e.feature == feature) {
      e.strength = clamp_keep_nan(0.35 * d + 0.65 * e.strength, 0.0, 4.0);
      return out;
    }
  }
  if (d > 0.0) out.entries.push_back({feature, d});
  return out;
}

double split_complexity_penalty(const SplitShape& shape, const SplitCandidate& c,
                                double prior_strength) {
  const uint64_t depth = shape.depth, max_depth = shape.max_depth;
  const uint64_t n = shape.n_rows, k = shape.n_features;
  const double H = shape.hess_sum, root_hess_sum = shape.root_hess_sum;
  const double left_hess = shape.left_hess, right_hess = shape.right_hess;
  double base = 0.0;
  if (max_depth != 0 && n >= 3 && finite_positive(H)) {
    const double r = hessian_share(H, root_hess_sum);
    const double d =
        std::fmin(1.0, static_cast<double>(depth + 1) / static_cast<double>(max_depth));
    double kind = 0.02;
    if (c.is_cat_pair) {
      kind = 0.02 * 2.2;
    } else if (c.is_oblique) {
      kind = 0.02 * 1.8;
    } else if (c.is_categorical) {
      kind = 0.02 * 1.35;
    }
    const double spread = 0.5 * std::log(static_cast<double>(std::max<uint64_t>(n, 2))) +
                          0.35 * std::log(static_cast<double>(std::max<uint64_t>(k, 2)));
    base = (1.0 + 1.5 * d * d) * (spread * kind) / std::sqrt(r);
  }
  double f = kInf;
  if (right_hess > 0.0 && H > 0.0 && left_hess > 0.0) {
    const double q = split_balance(left_hess, right_hess, H);
    f = 1.0 + 0.25 * (1.0 / std::sqrt(q) - 1.0);
  }
  double pen = base * f;
  if (finite_positive(pen)) {
    const double s = clamp_keep_nan(prior_strength, 0.0, 4.0);
    double t = 1.0;
    if (depth >= 2 && s < 0.15) {
      const double above = static_cast<double>(depth - 1);
      t = 1.0 + 0.08 * (above * above);
    }
    pen = (1.0 / (1.0 + 0.22 * s)) * pen * t;
  }
  return pen;
}

double split_kind_prior(const SplitShape& shape, const SplitCandidate& c) {
  const uint64_t depth = shape.depth, max_depth = shape.max_depth;
  const double H = shape.hess_sum, root_hess_sum = shape.root_hess_sum;
  const double left_hess = shape.left_hess, right_hess = shape.right_hess;
  const double bal = split_balance(left_hess, right_hess, H);
  const double sb = H > 0.0 ? std::sqrt(bal) : 0.01;
  double base = 0.0225;
  if (c.is_cat_pair) {
    base = 0.0225 * 5.0;
  } else if (c.is_oblique) {
    base = 0.0825;
  } else if (c.is_categorical) {
    base = 0.0525;
  }
  const double r = hessian_share(H, root_hess_sum);
  const double d = std::fmin(
      1.0, static_cast<double>(depth + 1) / static_cast<double>(std::max<uint64_t>(max_depth, 1)));
  return clamp_keep_nan(0.25 * d + 0.25 * (1.0 - std::sqrt(r)) + 0.2 * (1.0 - sb) + base, 0.0, 0.6);
}

std::optional<double> gain_significance_factor(const SideStats& node, const SideStats& left,
                                               const SideStats& right, double lambda, double l1,
                                               double m, double power) {
  if (node.count < 8.0 || power <= 0.0 || right.count < 1.0 || left.count < 1.0 || left.hess < m ||
      right.hess < m) {
    return std::nullopt;
  }
  const double a_left = squared_shrunk(left.grad, l1) / (left.hess + lambda);
  const double a_right = squared_shrunk(right.grad, l1) / (right.hess + lambda);
  const double a_node = squared_shrunk(node.grad, l1) / (node.hess + lambda);
  const double e = 0.5 * (a_left + a_right - a_node);
  if (!(e > 1e-12) || !std::isfinite(e)) return std::nullopt;

  // Weight of one side: 1 - (1 - rho)^2 with rho = (mu^2 / (mu^2 + se^2))^power, the share of
  // the side's squared mean gradient that is not standard error.
  auto weight = [power](const SideStats& s) {
    double rho = 1.0;
    if (s.count >= 2.0) {
      const double mu = s.grad / s.count;
      const double se2 = std::fmax(s.grad_sq / s.count - mu * mu, 0.0) / s.count;
      const double t = mu * mu + se2;
      if (t > 1e-30 && std::isfinite(t)) rho = std::pow(std::fmin(mu * mu / t, 1.0), power);
    }
    rho = clamp_keep_nan(rho, 0.0, 1.0);
    return clamp_keep_nan(2.0 * rho - rho * rho, 0.0, 1.0);
  };
  const double e_weighted =
      0.5 * (a_left * weight(left) + a_right * weight(right) - a_node * weight(node));
  if (!std::isfinite(e_weighted)) return std::nullopt;
  return clamp_keep_nan(e_weighted / e, 0.0, 1.0);
}

SplitSideStats split_side_stats(const SplitVetInputs& in, const SplitCandidate& c) {
  const CandidateRouter router = make_router(c, *in.data);
  SplitSideStats s = route_with_test(router.test, [&](const auto goes_left) {
    SplitSideStats t;
    for (const uint32_t row : in.rows) {
      const double g = in.grad[row];
      t.node.grad_sq += g * g;
      t.node.count += 1.0;
      if (goes_left(row)) {
        t.left.grad += g;
        t.left.hess += in.hess[row];
        t.left.grad_sq += g * g;
        t.left.count += 1.0;
      }
    }
    return t;
  });
  s.node.grad = in.grad_sum;
  s.node.hess = in.hess_sum;
  s.right.grad = s.node.grad - s.left.grad;
  s.right.hess = s.node.hess - s.left.hess;
  s.right.grad_sq = s.node.grad_sq - s.left.grad_sq;
  s.right.count = s.node.count - s.left.count;
  return s;
}

double hashed_null_gain(const SplitVetInputs& in) {
  const uint64_t n = in.rows.size();
  const uint64_t s0 = (in.depth * 0x9FB21C651E98DF25ull) ^ (n * 0xBF58476D1CE4E5B9ull) ^
                      (in.node * 0xA24BAED4963EE407ull) ^ in.seed;
  // Both groupings are summed in one pass over the rows (each bucket still adds its rows in row
  // order); their prefixes are then scanned one grouping after the other.
  const uint64_t seeds[2] = {s0, s0 ^ uint64_t{0x9E3779B97F4A7C15}};
  double bucket_g[2][32] = {};
  double bucket_h[2][32] = {};
  for (const uint32_t row : in.rows) {
    const double g = in.grad[row];
    const double w = in.hess[row];
    for (int k = 0; k < 2; ++k) {
      uint64_t h = (static_cast<uint64_t>(row) * 0xD6E8FD9D50D51735ull) ^ seeds[k];
      h ^= h >> 33;
      h *= 0xFF51AFD7ED558CCDull;
      const unsigned bucket = static_cast<unsigned>((h ^ (h >> 33)) % 32);
      bucket_g[k][bucket] += g;
      bucket_h[k][bucket] += w;
    }
  }
  return null_gain_of_buckets(in, bucket_g, bucket_h);
}

double hashed_split_consistency_gain(const SplitVetInputs& in, const SplitCandidate& c, double g,
                                     ConsistencyCheck check) {
  if (!consistency_applies(in, g, check)) return g;
  return consistency_gain_of(in, consistency_halves(in, c), g);
}

std::pair<bool, double> half_sample_stability_gain(const SplitVetInputs& in,
                                                   const SplitCandidate& c, VetScratch&) {
  if (in.rows.size() < 48) return {false, 0.0};
  return stability_gain_of(in, stability_pass(in, c));
}

SplitShape split_shape(const SplitVetInputs& in, double left_hess, double right_hess) {
  SplitShape shape;
  shape.depth = in.depth;
  shape.max_depth = in.max_depth;
  shape.n_rows = in.rows.size();
  shape.n_features = in.features.size();
  shape.hess_sum = in.hess_sum;
  shape.root_hess_sum = in.root_hess_sum;
  shape.left_hess = left_hess;
  shape.right_hess = right_hess;
  return shape;
}

SplitVetInputs node_vet_inputs(const NodeRows& node, const GrowParams& params,
                               double min_child_weight) {
  SplitVetInputs in;
  static_cast<NodeRows&>(in) = node;
  static_cast<TreePenalties&>(in) = params;
  in.min_child_weight = min_child_weight;
  in.max_depth = params.max_depth;
  in.seed = params.seed;
  return in;
}

bool vet_ahead_pays(const SplitVetInputs& in) {
  return in.rows.size() >= kGateOverlapRows && in.data->signal_gate > 0.0 && !in.features.empty() &&
         current_thread_count() > 1;
}

// Whether vetting the node forms the relaxed checks' passes side by side
// (relaxed_checks_ahead_then_gate), and so may take them formed ahead.
bool relaxed_passes_side_by_side(const SplitVetInputs& in) {
  return !in.strict && in.rows.size() >= kChecksAheadRows && in.data->split_pessimism > 0.0 &&
         current_thread_count() > 1;
}

void form_vet_ahead(const SplitVetInputs& in, VetScratch& scratch, VetAhead& ahead) {
  parallel_join(
      [&] {
        if (!relaxed_passes_side_by_side(in)) return;
        form_relaxed_pass(in, nullptr, 0, ahead.passes);
        ahead.null_gain_formed = true;
      },
      [&] {
        try {
          draw_words_ahead(in, scratch);
          if (!draw_shuffled_rows(in, scratch)) return;
          ahead.drawn = true;
          shuffled_pairs(in, scratch, true);
          ahead.paired = true;
          ahead.scanned = row_major_null_scans(in, scratch, ahead.null_scans);
        } catch (...) {
          ahead.fault = std::current_exception();
        }
      });
}

void form_vet_candidate_ahead(const SplitVetInputs& in, const SplitCandidate& c, VetAhead& ahead) {
  if (!relaxed_passes_side_by_side(in)) return;
  if (fused_pass_safe(in, c)) {
    // One branch-free pass forms both checks' sums (each the same chain of additions as in its
    // own pass) with less work than the two passes side by side, whose stability pass adds its
    // sums through memory indexed by each row's random half and side.
    RelaxedSums sums;
    fused_relaxed_pass<false, true>(in, c, sums);
    ahead.passes.halves = sums.halves;
    ahead.passes.stability = sums.stability;
  } else {
    parallel_join([&] { form_relaxed_pass(in, &c, 1, ahead.passes); },
                  [&] { form_relaxed_pass(in, &c, 2, ahead.passes); });
  }
  ahead.candidate_passes_formed = true;
}

double vet_split_candidate(const SplitVetInputs& in, const SplitCandidate& c, VetScratch* scratch,
                           VetAhead* ahead) {
  ORVANE_CHECK(in.data != nullptr, "split vetting without a matrix");
  const double g0 = c.gain;
  if (!std::isfinite(g0)) return -kInf;
  VetScratch local;
  VetScratch& buffers = scratch != nullptr ? *scratch : local;
  // The left hessian costs a pass over the rows when the scan did not report it; the steps that
  // read it run only in strict mode and under split_pessimism, so it is formed only there.
  const bool needs_sides = in.strict || in.data->split_pessimism > 0.0;
  const double left_hess = needs_sides ? candidate_left_hess(in, c) : 0.0;
  const SplitShape shape = split_shape(in, left_hess, in.hess_sum - left_hess);
  if (relaxed_passes_side_by_side(in)) {
    return relaxed_checks_ahead_then_gate(in, c, g0, shape, buffers, ahead);
  }
  return checks_then_gate(in, g0, buffers, ahead, [&] {
    return in.strict ? strict_checks(in, c, g0, shape, buffers)
                     : relaxed_checks(in, c, g0, shape, buffers);
  });
}

}  // namespace orvane
