#include "split/kinds/cat_pair_split.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/cpu_features.h"
#include "platform/numeric.h"
#include "platform/scratch_buffer.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram.h"
#include "split/kinds/node_search.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"

namespace orvane {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The pair gain rules: soft-thresholded sums, the node's full parent term, then the pessimism
// shrink over t thresholds. Of the penalties it reads lambda, l1 and gamma.
struct PairGain : TreePenalties {
  double parent = 0.0;
  double parent_guarded = 0.0;
  double q = 0.0;
  uint64_t n_features = 0;

  double operator()(double gl, double hl, double gr, double hr, uint64_t t) const {
    const double sl = soft_threshold(gl, l1);
    const double sr = soft_threshold(gr, l1);
    double gain = 0.5 * (sl * sl / (lambda + hl) + sr * sr / (lambda + hr) - parent) - gamma;
    if (q > 0.0 && std::isfinite(gain) && gain > 0.0) {
      const double tests =
          static_cast<double>(std::max<uint64_t>(n_features, 1)) * static_cast<double>(t);
      gain = pessimism_shrink(gain, q * std::log(floor_at(tests, 2.0)), hl, hr, parent_guarded,
                              lambda);
    }
    return gain;
  }
};

// Indices of the records with positive hessian, ordered stably by smoothed ratio under the
// prior of the present rows.
std::vector<std::size_t> ratio_order(std::span<const CatBinStat> records, double prior,
                                     double smooth) {
  std::vector<double> keys(records.size());
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    keys[i] = (records[i].grad_sum + smooth * prior) / (records[i].hess_sum + smooth);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return nan_last_less(keys[a], keys[b]); });
  return order;
}

struct Marginal {
  uint64_t feature = 0;
  std::size_t column = 0;  // its codes among the gathered ones
  double score = kNegInf;
  uint64_t n_bins = 0;
  std::vector<CatBinStat> ordered;  // records with positive hessian, in ratio order
  std::vector<uint8_t> bucket_map;  // filled for the features that take part in pairs
};

// The node's rows as the pair search reads them, in list order: row i's gradient, hessian and
// code of every categorical feature searched. The passes that must add the rows in list order
// (the category sums, each pair's cells, the audit of each pair) stream through these instead of
// fetching each row's scattered values and codes again. A node that holds the rows 0 .. n - 1 in
// order (a root that takes every row) reads them where they are; any other node's are gathered
// once, on the pool, into the buffers below.
struct PairSearchRows {
  const double* grad = nullptr;
  const double* hess = nullptr;
  std::vector<const uint16_t*> codes;  // per searched feature
  std::size_t n = 0;
  FillLaterVector<double> grad_store;
  FillLaterVector<double> hess_store;
  std::vector<FillLaterVector<uint16_t>> code_store;
  std::size_t size() const { return n; }
};

// Node rows per task of the passes on the pool that only write each row's own entries (so the
// tasks' bounds never change a value).
constexpr std::size_t kRowChunk = 8192;
// Rows ahead whose gradient and hessian the gathering pass asks for.
constexpr std::size_t kGatherAhead = 16;

// Rows [begin, end) of the gather.
void gather_columns(const NodeRows& node, std::span<const uint64_t> features, std::size_t begin,
                    std::size_t end, PairSearchRows& out) {
  const uint32_t* rows = node.rows.data();
  const double* grad = node.grad.data();
  const double* hess = node.hess.data();
  double* to_grad = out.grad_store.data();
  double* to_hess = out.hess_store.data();
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kGatherAhead < end) {
      const uint32_t ahead = rows[i + kGatherAhead];
      __builtin_prefetch(grad + ahead);
      __builtin_prefetch(hess + ahead);
    }
    const uint32_t r = rows[i];
    to_grad[i] = grad[r];
    to_hess[i] = hess[r];
  }
  // Each feature's codes from its column, which stays in cache for the chunk's rows better
  // than the lines of the row-major copy that hold every feature's.
  for (std::size_t j = 0; j < features.size(); ++j) {
    const uint16_t* column = feature_codes(*node.data, features[j]).data();
    uint16_t* to = out.code_store[j].data();
    for (std::size_t i = begin; i < end; ++i) to[i] = column[rows[i]];
  }
}

// Whether the node's list is 0, 1, ..., n - 1: its rows' values and codes are then the first n
// entries of the gradients and columns. Most lists that are not tell at their first entries.
bool lists_first_rows(std::span<const uint32_t> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] != i) return false;
  }
  return true;
}

// Whether every gathered code of rows [begin, end) of a feature of n_bins bins is one of its
// bins or the missing code.
bool codes_within(const uint16_t* codes, std::size_t begin, std::size_t end, uint64_t n_bins) {
  // Counted rather than tested row by row, so that the loop runs on vectors.
  const uint32_t bins = static_cast<uint32_t>(std::min<uint64_t>(n_bins, kMissingBin));
  uint32_t beyond = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const uint32_t c = codes[i];
    beyond += static_cast<uint32_t>(c >= bins) & static_cast<uint32_t>(c != kMissingBin);
  }
  return beyond == 0;
}

// Every row of the node with its codes of `features` (of n_bins bins each). A row beyond the
// data or the gradients is reported before any of its values is read, a code beyond its
// feature's bins before any pass uses it: every later pass may take a present code as an index.
PairSearchRows gather_pair_rows(const NodeRows& node, std::span<const uint64_t> features,
                                std::span<const uint64_t> n_bins) {
  const BinnedData& data = *node.data;
  const std::size_t n = node.rows.size();
  for (const uint64_t f : features) (void)feature_codes(data, f);  // checks f has its column
  const std::size_t limit = std::min<std::size_t>(
      {static_cast<std::size_t>(data.n_rows), node.grad.size(), node.hess.size()});
  PairSearchRows out;
  out.n = n;
  out.codes.resize(features.size());
  if (n <= limit && lists_first_rows(node.rows)) {
    out.grad = node.grad.data();
    out.hess = node.hess.data();
    for (std::size_t j = 0; j < features.size(); ++j) {
      out.codes[j] = feature_codes(data, features[j]).data();
    }
    parallel_for_chunks(n, kRowChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = 0; j < features.size(); ++j) {
        ORVANE_CHECK(codes_within(out.codes[j], begin, end, n_bins[j]),
                     "categorical pair: code beyond the feature's bins");
      }
    });
    return out;
  }
  out.grad_store.resize(n);
  out.hess_store.resize(n);
  out.code_store.resize(features.size());
  for (std::size_t j = 0; j < features.size(); ++j) {
    out.code_store[j].resize(n);
    out.codes[j] = out.code_store[j].data();
  }
  out.grad = out.grad_store.data();
  out.hess = out.hess_store.data();
  parallel_for_chunks(n, kRowChunk, [&](std::size_t begin, std::size_t end) {
    uint32_t largest = 0;
    for (std::size_t i = begin; i < end; ++i) largest = std::max(largest, node.rows[i]);
    ORVANE_CHECK(largest < limit, "categorical pair: row beyond the data");
    gather_columns(node, features, begin, end, out);
    for (std::size_t j = 0; j < features.size(); ++j) {
      ORVANE_CHECK(codes_within(out.codes[j], begin, end, n_bins[j]),
                   "categorical pair: code beyond the feature's bins");
    }
  });
  return out;
}

// Row i's (gradient, hessian) as one pair of lanes.
#if defined(__SSE2__)
[[gnu::always_inline]] inline __m128d row_pair(const PairSearchRows& rows, std::size_t i) {
  return _mm_loadh_pd(_mm_load_sd(rows.grad + i), rows.hess + i);
}
#endif

// to[0] += row i's gradient and to[1] += its hessian, as one pair of lanes where the processor
// has them: each lane's addition is the scalar one, so every sum gets the bits of its scalar
// chain.
[[gnu::always_inline]] inline void add_row(double* to, const PairSearchRows& rows, std::size_t i) {
#if defined(__SSE2__)
  _mm_storeu_pd(to, _mm_add_pd(_mm_loadu_pd(to), row_pair(rows, i)));
#else
  to[0] += rows.grad[i];
  to[1] += rows.hess[i];
#endif
}

// Per-category sums of the categorical features over the node's rows, each feature's sums adding
// its rows in row order.
struct CategorySums {
  std::vector<CatBinStat> stats;   // n_bins entries per feature, feature after feature
  std::vector<std::size_t> first;  // each feature's first entry
  std::vector<double> missing_grad;
  std::vector<double> missing_hess;
};

// Node rows from which the features' sums are taken on the pool, a feature a task: below this a
// feature's pass costs less than a parallel region.
constexpr std::size_t kParallelSumRows = 16384;

// One feature's pass of category_sums over its gathered codes (each a bin or the missing code):
// sums[2 c] and sums[2 c + 1] take the rows of code c, those at 2 n_bins the missing rows.
void feature_category_sums(const PairSearchRows& rows, const uint16_t* codes, uint64_t n_bins,
                           double* sums) {
  const std::size_t n = rows.size();
  const std::size_t missing = static_cast<std::size_t>(n_bins);
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t c = codes[i];
    const std::size_t slot = c == kMissingBin ? missing : c;
    add_row(sums + 2 * slot, rows, i);
  }
}

CategorySums category_sums(const PairSearchRows& rows, std::span<const uint64_t> n_bins) {
  const std::size_t n_features = n_bins.size();
  CategorySums out;
  out.first.resize(n_features + 1, 0);
  for (std::size_t j = 0; j < n_features; ++j) {
    out.first[j + 1] = out.first[j] + static_cast<std::size_t>(n_bins[j]);
  }
  out.stats.resize(out.first[n_features]);
  out.missing_grad.assign(n_features, 0.0);
  out.missing_hess.assign(n_features, 0.0);
  auto pass = [&](std::size_t j) {
    const std::size_t nb = static_cast<std::size_t>(n_bins[j]);
    std::vector<double> sums(2 * (nb + 1), 0.0);
    feature_category_sums(rows, rows.codes[j], nb, sums.data());
    CatBinStat* stats = out.stats.data() + out.first[j];
    for (std::size_t c = 0; c < nb; ++c) {
      stats[c].grad_sum = sums[2 * c];
      stats[c].hess_sum = sums[2 * c + 1];
    }
    out.missing_grad[j] = sums[2 * nb];
    out.missing_hess[j] = sums[2 * nb + 1];
  };
  if (rows.size() >= kParallelSumRows && n_features >= 2) {
    parallel_for(n_features, 1, pass);
  } else {
    for (std::size_t j = 0; j < n_features; ++j) pass(j);
  }
  return out;
}

// The marginal score of one categorical feature of nb >= 2 bins from its per-category sums:
// the best prefix of its categories in ratio order, on its own. None when fewer than two
// categories are occupied or no prefix is admitted.
std::optional<Marginal> marginal_of(const NodeRows& node, uint64_t f, uint64_t nb,
                                    std::span<const CatBinStat> stats, double gm, double hm,
                                    const PairGain& score) {
  std::vector<CatBinStat> records;
  for (uint64_t c = 0; c < nb; ++c) {
    if (stats[c].hess_sum > 0.0) records.push_back({c, stats[c].grad_sum, stats[c].hess_sum});
  }
  if (records.size() < 2) return std::nullopt;
  const double gp = node.grad_sum - gm;
  const double hp = node.hess_sum - hm;
  const double prior = hp > 1e-10 ? gp / hp : 0.0;
  const std::vector<std::size_t> order = ratio_order(records, prior, score.cat_smooth);
  Marginal mg;
  mg.feature = f;
  mg.n_bins = nb;
  for (const std::size_t i : order) mg.ordered.push_back(records[i]);
  const uint64_t m = mg.ordered.size();
  const double mcw = score.min_child_weight;
  double gl = 0.0;
  double hl = 0.0;
  for (uint64_t i = 0; i + 1 < m; ++i) {
    gl += mg.ordered[i].grad_sum;
    hl += mg.ordered[i].hess_sum;
    const double gr = gp - gl;
    const double hr = hp - hl;
    if (!(hl >= mcw) || !(hr >= mcw)) continue;
    const double gain = score(gl, hl, gr, hr, m - 1);
    if (std::isfinite(gain) && strictly_better(gain, mg.score)) mg.score = gain;
  }
  if (mg.score == kNegInf) return std::nullopt;
  return mg;
}

// The pair's k x k cells over the node's rows: each cell's sums (gradient at 2 c, hessian at
// 2 c + 1), then those of the rows missing either code (at 2 k k), every sum adding its rows
// in list order.
struct PairCells {
  double sums[130] = {};
};

// The two features of a pair: their gathered codes and bucket maps (an entry per bin).
struct PairCodes {
  const uint16_t* a = nullptr;
  const uint16_t* b = nullptr;
  const uint8_t* bucket_a = nullptr;
  const uint8_t* bucket_b = nullptr;
  uint64_t k = 0;
};

// The bit of a row's entry in `cell_halves` that holds its audit half; the bits below hold its
// cell (k k for a row missing either code).
constexpr uint8_t kHalfBit = 0x80;

// Each row's cell and audit half (the hash of its row number), worked out on the pool (each
// row's own entry), so that the passes that must add the rows in list order only look them up.
// A present code is one of its feature's bins (the gather checked them), so it has its bucket.
// Returns the count of rows in half b (a count, the same whatever the tasks' order).
std::size_t cell_halves(std::span<const uint32_t> row_numbers, const PairCodes& p,
                        uint64_t audit_seed, FillLaterVector<uint8_t>& out) {
  out.resize(row_numbers.size());
  uint8_t* const cells = out.data();
  std::atomic<std::size_t> in_b{0};
  parallel_for_chunks(row_numbers.size(), kRowChunk, [&](std::size_t begin, std::size_t end) {
    // Locals: the entries are bytes, whose stores may alias anything, and would otherwise make
    // every row read the pair's pointers again.
    const uint32_t* numbers = row_numbers.data();
    const uint16_t* codes_a = p.a;
    const uint16_t* codes_b = p.b;
    const uint8_t* bucket_a = p.bucket_a;
    const uint8_t* bucket_b = p.bucket_b;
    const uint64_t k = p.k;
    const uint64_t seed = audit_seed;
    uint8_t* to = cells;
    const std::size_t count =
        mark_audit_halves(numbers + begin, end - begin, seed, kHalfBit, to + begin);
    for (std::size_t i = begin; i < end; ++i) {
      const uint16_t a = codes_a[i];
      const uint16_t b = codes_b[i];
      uint64_t cell = k * k;
      if (a != kMissingBin && b != kMissingBin) cell = bucket_a[a] * k + bucket_b[b];
      to[i] = static_cast<uint8_t>(to[i] | cell);
    }
    in_b.fetch_add(count, std::memory_order_relaxed);
  });
  return in_b.load(std::memory_order_relaxed);
}

// One pass over the rows in list order for the cells' sums.
void fill_pair_cells(const PairSearchRows& rows, const uint8_t* cell_half, PairCells& out) {
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    add_row(out.sums + 2 * (cell_half[i] & ~kHalfBit), rows, i);
  }
}

// The best pair split of features a and b (their bucket maps filled) over the k x k cells in
// ratio order, with the missing rows left or right, before the audit; gain minus infinity when
// no cut is admitted. cell_half holds each row's cell (cell_halves).
SplitCandidate pair_candidate(const NodeRows& node, const PairSearchRows& rows,
                              const uint8_t* cell_half, const PairGain& score, const Marginal& ma,
                              const Marginal& mb, uint64_t k) {
  const std::vector<uint8_t>& map_a = ma.bucket_map;
  const std::vector<uint8_t>& map_b = mb.bucket_map;
  const double mcw = score.min_child_weight;
  PairCells pc;
  fill_pair_cells(rows, cell_half, pc);
  const double gm = pc.sums[2 * k * k];
  const double hm = pc.sums[2 * k * k + 1];
  const double gp = node.grad_sum - gm;
  const double hp = node.hess_sum - hm;
  const double prior = hp > 1e-10 ? gp / hp : 0.0;
  SplitCandidate c;
  std::vector<CatBinStat> cells;
  for (uint64_t cell = 0; cell < k * k; ++cell) {
    const double h = pc.sums[2 * cell + 1];
    if (h > 0.0) cells.push_back({cell, pc.sums[2 * cell], h});
  }
  if (cells.size() < 2) return c;
  const std::vector<std::size_t> order = ratio_order(cells, prior, score.cat_smooth);
  const uint64_t t = cells.size() - 1;
  std::size_t pair_len = 0;
  double gl = 0.0;
  double hl = 0.0;
  for (std::size_t p = 0; p + 1 < cells.size(); ++p) {
    gl += cells[order[p]].grad_sum;
    hl += cells[order[p]].hess_sum;
    const double gr = gp - gl;
    const double hr = hp - hl;
    for (const bool missing_left : {true, false}) {
      const double h_l = missing_left ? hl + hm : hl;
      const double h_r = missing_left ? hr : hr + hm;
      if (!(h_l >= mcw && h_r >= mcw)) continue;
      const double gain =
          missing_left ? score(gl + gm, h_l, gr, h_r, t) : score(gl, h_l, gr + gm, h_r, t);
      if (std::isfinite(gain) && strictly_better(gain, c.gain)) {
        c.gain = gain;
        pair_len = p + 1;
        c.missing_goes_left = missing_left;
      }
    }
  }
  if (c.gain == kNegInf) return c;
  c.feature = ma.feature;
  c.is_cat_pair = true;
  c.cat_pair_feature2 = static_cast<uint32_t>(mb.feature);
  c.cat_pair_bucket_map_a = map_a;
  c.cat_pair_bucket_map_b = map_b;
  for (std::size_t p = 0; p < pair_len; ++p) {
    c.cat_pair_cell_mask |= uint64_t{1} << cells[order[p]].bin;
  }
  c.cat_pair_k_buckets = static_cast<uint8_t>(k);
  return c;
}

// What one pass over a pair split's sides gives: the sums of audit_half_sample_with, and the
// sums of the rows that go left, in list order: those of the left child, which child_sums would
// otherwise take from the left rows after the partition (it keeps them in list order).
struct PairSides {
  BranchFreeAuditSums audit;
  double left_grad = 0.0;
  double left_hess = 0.0;
};

// The class of each entry of cell_halves (2 x the audit half, plus 1 when the cell goes left)
// under a pair's cell mask and missing side.
std::array<uint8_t, 256> side_classes(uint64_t k, uint64_t cell_mask, bool missing_left) {
  std::array<uint8_t, 256> classes{};
  for (unsigned e = 0; e < 256; ++e) {
    const unsigned cell = e & ~unsigned{kHalfBit};
    const bool half_b = (e & kHalfBit) != 0;
    const bool left = cell == k * k ? missing_left : cell < 64 && ((cell_mask >> cell) & 1u) != 0;
    classes[e] = static_cast<uint8_t>((half_b ? 2 : 0) + (left ? 1 : 0));
  }
  return classes;
}

// The lanes each class of row adds its gradient and hessian to, in the order half a, half a's
// left rows, half b's left rows, all left rows (the others take +0.0, which leaves a sum that
// starts at +0.0 as it is: such a sum never becomes -0.0).
struct alignas(16) SideMasks {
  uint64_t lanes[4][4][2];
  constexpr SideMasks() : lanes() {
    for (int c = 0; c < 4; ++c) {
      const bool in_b = c >= 2;
      const bool left = (c & 1) != 0;
      const bool take[4] = {!in_b, left && !in_b, left && in_b, left};
      for (int s = 0; s < 4; ++s) {
        lanes[c][s][0] = lanes[c][s][1] = take[s] ? ~uint64_t{0} : 0;
      }
    }
  }
};
constexpr SideMasks kSideMasks;

// Lane pairs [first, last) of kSideMasks summed over the rows in list order into sums, each
// row's class (2 x its audit half, plus 1 when it goes left) looked up from its entry of
// cell_half by `classes`.
template <int kFirst, int kLast>
void add_sides(const PairSearchRows& rows, const uint8_t* cell_half, const uint8_t* classes,
               double (&sums)[4][2]) {
  const std::size_t n = rows.size();
#if defined(__SSE2__)
  __m128d s[kLast - kFirst];
  for (int k = 0; k < kLast - kFirst; ++k) s[k] = _mm_setzero_pd();
  for (std::size_t i = 0; i < n; ++i) {
    const __m128d v = row_pair(rows, i);
    const auto* m = reinterpret_cast<const __m128d*>(kSideMasks.lanes[classes[cell_half[i]]]);
    for (int k = 0; k < kLast - kFirst; ++k) s[k] = _mm_add_pd(s[k], _mm_and_pd(v, m[kFirst + k]));
  }
  for (int k = 0; k < kLast - kFirst; ++k) _mm_storeu_pd(sums[kFirst + k], s[k]);
#else
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned c = classes[cell_half[i]];
    const double v[2] = {rows.grad[i], rows.hess[i]};
    for (int k = kFirst; k < kLast; ++k) {
      for (int lane = 0; lane < 2; ++lane) {
        sums[k][lane] += keep_bits(v[lane], kSideMasks.lanes[c][k][lane]);
      }
    }
  }
#endif
}

#if defined(__x86_64__)
// kSideMasks with two lane pairs to a 256-bit vector: pairs 0 and 1 in wide[c][0], 2 and 3 in
// wide[c][1].
struct alignas(32) WideSideMasks {
  uint64_t wide[4][2][4];
  constexpr WideSideMasks() : wide() {
    for (int c = 0; c < 4; ++c) {
      for (int w = 0; w < 2; ++w) {
        for (int lane = 0; lane < 4; ++lane)
          wide[c][w][lane] = kSideMasks.lanes[c][2 * w + lane / 2][lane % 2];
      }
    }
  }
};
constexpr WideSideMasks kWideSideMasks;

// add_sides over 256-bit vectors, two lane pairs to a vector (kFirst and kLast even): each lane's
// addition is still the scalar one, in the same order.
template <int kFirst, int kLast>
__attribute__((target("avx2"))) void add_sides_avx2(const PairSearchRows& rows,
                                                    const uint8_t* cell_half,
                                                    const uint8_t* classes, double (&sums)[4][2]) {
  constexpr int kWide = (kLast - kFirst) / 2;
  const std::size_t n = rows.size();
  __m256d s[kWide];
  for (int k = 0; k < kWide; ++k) s[k] = _mm256_setzero_pd();
  for (std::size_t i = 0; i < n; ++i) {
    const __m128d pair = row_pair(rows, i);
    const __m256d v = _mm256_set_m128d(pair, pair);
    const auto* m = reinterpret_cast<const __m256d*>(kWideSideMasks.wide[classes[cell_half[i]]]);
    for (int k = 0; k < kWide; ++k) s[k] = _mm256_add_pd(s[k], _mm256_and_pd(v, m[kFirst / 2 + k]));
  }
  for (int k = 0; k < kWide; ++k) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, s[k]);
    sums[kFirst + 2 * k][0] = lanes[0];
    sums[kFirst + 2 * k][1] = lanes[1];
    sums[kFirst + 2 * k + 1][0] = lanes[2];
    sums[kFirst + 2 * k + 1][1] = lanes[3];
  }
}
#endif

// Lane pairs [kFirst, kLast) of the sides, over 256-bit vectors where the processor has them.
template <int kFirst, int kLast>
void add_sides_widest(const PairSearchRows& rows, const uint8_t* cell_half, const uint8_t* classes,
                      double (&sums)[4][2]) {
#if defined(__x86_64__)
  if (cpu_features().avx2) {
    add_sides_avx2<kFirst, kLast>(rows, cell_half, classes, sums);
    return;
  }
#endif
  add_sides<kFirst, kLast>(rows, cell_half, classes, sums);
}

// The sums of the sides. With several threads a large node's four lane pairs are summed by two
// tasks, two pairs each: every sum is still one task's chain over the rows in list order.
PairSides sum_sides(const PairSearchRows& rows, const uint8_t* cell_half, const uint8_t* classes,
                    std::size_t n_b) {
  double sums[4][2] = {};
  if (rows.size() >= kParallelSumRows && current_thread_count() > 1) {
    parallel_for(2, 1, [&](std::size_t task) {
      if (task == 0) {
        add_sides_widest<0, 2>(rows, cell_half, classes, sums);
      } else {
        add_sides_widest<2, 4>(rows, cell_half, classes, sums);
      }
    });
  } else {
    add_sides_widest<0, 4>(rows, cell_half, classes, sums);
  }
  PairSides out;
  out.audit.g_a = sums[0][0];
  out.audit.h_a = sums[0][1];
  out.audit.g_left_a = sums[1][0];
  out.audit.h_left_a = sums[1][1];
  out.audit.g_left_b = sums[2][0];
  out.audit.h_left_b = sums[2][1];
  out.audit.n_b = n_b;
  out.left_grad = sums[3][0];
  out.left_hess = sums[3][1];
  return out;
}

// audit_half_sample_with of a pair split from the sums of its sides, in the numbers of that
// audit: each row's half (the same hash of its row number) and side decide which sums take it,
// and every sum adds its rows in list order. The rows were checked by the gather.
std::optional<std::pair<double, double>> pair_audit(const NodeRows& node, const TreePenalties& s,
                                                    const BranchFreeAuditSums& sums) {
  const std::size_t n = node.rows.size();
  if (n < kAuditRows) return std::nullopt;
  const double mcw = s.min_child_weight;
  if (n - sums.n_b < 24 || sums.n_b < 24) return std::nullopt;
  const double g_b = node.grad_sum - sums.g_a;
  const double h_b = node.hess_sum - sums.h_a;
  if (!(sums.h_a >= mcw) || !(h_b >= mcw)) return std::nullopt;
  const HeldOutSums a{sums.g_a, sums.h_a, sums.g_left_a, sums.h_left_a};
  const HeldOutSums bs{g_b, h_b, sums.g_left_b, sums.h_left_b};
  const double g1 = held_out_gain_of_sums(a, bs, s.lambda, s.l1, mcw);
  const double g2 = held_out_gain_of_sums(bs, a, s.lambda, s.l1, mcw);
  if (!std::isfinite(g1) || !std::isfinite(g2)) return std::nullopt;
  return std::make_pair(g1, g2);
}

}  // namespace

std::vector<uint8_t> cat_pair_bucket_map(std::span<const CatBinStat> ordered, uint64_t n_bins,
                                         uint8_t k) {
  std::vector<uint8_t> map(static_cast<std::size_t>(n_bins), 0);
  const uint64_t m = ordered.size();
  for (uint64_t i = 0; i < m; ++i) {
    const uint64_t code = ordered[i].bin;
    ORVANE_CHECK(code < n_bins, "categorical pair: code beyond the bucket map");
    map[code] = static_cast<uint8_t>(std::min<uint64_t>(i * k / m, uint64_t{k} - 1));
  }
  return map;
}

double audited_pair_gain(double gain, const std::optional<std::pair<double, double>>& audit) {
  if (!audit.has_value()) return gain;
  const double held = audit->first + audit->second;
  if (held > 0.0 && held < std::numeric_limits<double>::infinity()) {
    return 0.45 * gain + 0.55 * held;
  }
  return gain;
}

SplitCandidate find_cat_pair_split(const NodeRows& node, const SplitSettings& settings,
                                   double gain_to_beat, std::span<const uint64_t> features,
                                   uint64_t depth, const JitCatPairConfig& config) {
  SplitCandidate none;
  const std::size_t n = node.rows.size();
  if (!config.enabled || depth > config.max_node_depth || n < config.min_node_rows) return none;
  const BinnedData& data = *node.data;
  std::vector<uint64_t> categorical;
  for (const uint64_t f : features) {
    if (is_categorical(data, f)) categorical.push_back(f);
  }
  if (categorical.size() < 2) return none;

  const double h = node.hess_sum;
  const double lambda = settings.lambda;
  PairGain score;
  TreePenalties& penalties = score;
  penalties = settings;
  const double sg = soft_threshold(node.grad_sum, settings.l1);
  score.parent = sg * sg / (h + lambda);
  score.parent_guarded = 1.0 / floor_at(h + lambda, 1e-12);
  score.q = data.split_pessimism;
  score.n_features = data.n_features;

  // Marginal scores: the best category prefix of each feature of two bins or more on its own.
  std::vector<uint64_t> binned;
  std::vector<uint64_t> n_bins;
  for (const uint64_t f : categorical) {
    const uint64_t nb = feature_bin_count(data, f);
    if (nb < 2) continue;
    binned.push_back(f);
    n_bins.push_back(nb);
  }
  const PairSearchRows rows = gather_pair_rows(node, binned, n_bins);
  const CategorySums sums = category_sums(rows, n_bins);
  std::vector<Marginal> kept;
  for (std::size_t j = 0; j < binned.size(); ++j) {
    const std::span<const CatBinStat> stats(sums.stats.data() + sums.first[j],
                                            static_cast<std::size_t>(n_bins[j]));
    std::optional<Marginal> mg = marginal_of(node, binned[j], n_bins[j], stats,
                                             sums.missing_grad[j], sums.missing_hess[j], score);
    if (mg.has_value()) {
      mg->column = j;
      kept.push_back(std::move(*mg));
    }
  }
  if (kept.size() < 2) return none;
  std::stable_sort(kept.begin(), kept.end(), [](const Marginal& a, const Marginal& b) {
    return nan_last_less(-a.score, -b.score);
  });
  const std::size_t top = static_cast<std::size_t>(std::min<uint64_t>(config.top_k, kept.size()));
  const uint64_t k = config.k_buckets;
  if (k * k > 64 || k == 0) return none;
  for (std::size_t i = 0; i < top; ++i) {
    kept[i].bucket_map =
        cat_pair_bucket_map(kept[i].ordered, kept[i].n_bins, static_cast<uint8_t>(k));
  }

  const double threshold =
      std::isfinite(gain_to_beat) && gain_to_beat > 0.0 ? config.gain_margin * gain_to_beat : 0.0;
  SplitCandidate best;
  FillLaterVector<uint8_t> cells;
  for (std::size_t i = 0; i < top; ++i) {
    for (std::size_t j = i + 1; j < top; ++j) {
      const uint64_t fa = kept[i].feature;
      const uint64_t fb = kept[j].feature;
      const uint64_t audit_seed = (fa * 0x9E3779B97F4A7C15ULL) ^ (depth * 0x94D049BB133111EBULL) ^
                                  (fb * 0xBF58476D1CE4E5B9ULL);
      const PairCodes codes{rows.codes[kept[i].column], rows.codes[kept[j].column],
                            kept[i].bucket_map.data(), kept[j].bucket_map.data(), k};
      const std::size_t n_b = cell_halves(node.rows, codes, audit_seed, cells);
      SplitCandidate c = pair_candidate(node, rows, cells.data(), score, kept[i], kept[j], k);
      if (c.gain == kNegInf) continue;
      // Each row's side is that of its cell: the side the pair's own test gives it.
      const PairSides sides =
          sum_sides(rows, cells.data(),
                    side_classes(k, c.cat_pair_cell_mask, c.missing_goes_left).data(), n_b);
      c.gain = audited_pair_gain(c.gain, pair_audit(node, settings, sides.audit));
      c.left_grad_sum = sides.left_grad;
      c.left_hess_sum = sides.left_hess;
      if (c.gain > threshold && strictly_better(c.gain, best.gain)) best = std::move(c);
    }
  }
  return best;
}

}  // namespace orvane
