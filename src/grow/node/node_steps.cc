#include "grow/node/node_steps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/cpu_features.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvane {

double floor_min_child_weight(double min_child_weight) { return floor_at(min_child_weight, 1e-10); }

double node_leaf_value(double grad_sum, double hess_sum, uint64_t n_rows, double lambda,
                       double l1) {
  const double n = static_cast<double>(std::max<uint64_t>(n_rows, 1));
  return leaf_step(-soft_threshold(grad_sum, l1), hess_sum + lambda + lambda / std::sqrt(n));
}

double oblivious_leaf_value(double grad_sum, double hess_sum, uint64_t n_rows, double lambda,
                            double l1, double min_child_weight) {
  const double n = static_cast<double>(std::max<uint64_t>(n_rows, 1));
  const double ridge = lambda + lambda / std::sqrt(n);
  const double denominator = hess_sum + ridge;
  // A level's test splits every node, so a child may hold far less hessian than
  // min_child_weight, down to one saturated row of hessian 1e-16. Without a ridge the
  // denominator is that bare hessian sum and vanishes with it: the Newton step reached 1e16 and
  // sent every new row of the cell as far. Only there (no ridge, a node lighter than
  // min_child_weight) is the node estimated as if it held min_child_weight; with any ridge the
  // denominator stays away from 0 and the node keeps its Newton value, however light.
  if (!(ridge > 0.0) && denominator < min_child_weight) {
    return leaf_step(-soft_threshold(grad_sum, l1), min_child_weight);
  }
  return leaf_step(-soft_threshold(grad_sum, l1), denominator);
}

double write_node_statistics(TreeBuilder& builder, uint64_t node, double grad_sum, double hess_sum,
                             uint64_t n_rows, double lambda, double l1) {
  const double v = node_leaf_value(grad_sum, hess_sum, n_rows, lambda, l1);
  write_node_value(builder, node, v, hess_sum, n_rows);
  return v;
}

void write_node_value(TreeBuilder& builder, uint64_t node, double value, double hess_sum,
                      uint64_t n_rows) {
  ORVANE_CHECK(node < builder.values.size(), "node statistics for a node beyond the tree");
  const double v = value;
  builder.node_h_sum[node] = hess_sum;
  builder.node_count[node] =
      static_cast<uint32_t>(std::min<uint64_t>(n_rows, std::numeric_limits<uint32_t>::max()));
  builder.values[node] = v;
}

std::vector<uint64_t> allowed_features(const BinnedData& data, std::span<const uint8_t> mask) {
  ORVANE_CHECK(mask.size() >= data.n_features, "feature mask of " + std::to_string(mask.size()) +
                                                   " entries for " +
                                                   std::to_string(data.n_features) + " features");
  std::vector<uint64_t> out;
  out.reserve(static_cast<std::size_t>(data.n_features));
  for (uint64_t f = 0; f < data.n_features; ++f) {
    if (mask[f] != 0) out.push_back(f);
  }
  return out;
}

uint64_t feature_sample_size(double colsample, uint64_t n_allowed) {
  const uint64_t k = saturating_cast<uint64_t>(colsample * static_cast<double>(n_allowed));
  return std::max<uint64_t>(k, 1);
}

void sample_features(Rng& rng, std::span<const uint64_t> allowed, uint64_t k,
                     std::vector<uint64_t>& out) {
  out.assign(allowed.begin(), allowed.end());
  rng.shuffle(std::span<uint64_t>(out));
  if (k < out.size()) out.resize(static_cast<std::size_t>(k));
}

uint64_t node_sample_size(double colsample, uint64_t n_allowed) {
  return samples_features(colsample) ? feature_sample_size(colsample, n_allowed) : 0;
}

std::span<const uint64_t> node_feature_sample(std::span<const uint64_t> allowed,
                                              uint64_t sample_size, uint64_t seed, uint64_t node,
                                              uint64_t depth, std::vector<uint64_t>& out) {
  if (sample_size == 0) return allowed;
  Rng rng(node_sample_seed(seed, node, depth));
  sample_features(rng, allowed, sample_size, out);
  return out;
}

namespace {

// x^e by repeated squaring, the way an integer power is evaluated (not through exp and log).
double integer_power(double x, uint64_t e) {
  double r = 1.0;
  for (;;) {
    if (e & 1u) r *= x;
    e >>= 1;
    if (e == 0) break;
    x *= x;
  }
  return r;
}

}  // namespace

double thermal_random_strength(double thermal, uint64_t k, uint64_t depth, uint64_t n_rows,
                               double n_exp, double depth_gamma) {
  const double spread =
      std::sqrt(2.0 * std::log(64.0 * static_cast<double>(std::max<uint64_t>(k, 2))));
  return std::fmin(thermal * spread * integer_power(depth_gamma, depth) /
                       std::pow(static_cast<double>(n_rows), n_exp),
                   3.0);
}

bool leafwise_scans_rows(bool extra_trees, uint64_t n_rows, uint64_t stride, uint64_t n_allowed) {
  return extra_trees || n_rows < std::max<uint64_t>(saturating_mul(64, stride), 8192) ||
         n_allowed < 4;
}

uint64_t depthwise_node_capacity(uint64_t max_depth, uint64_t n_rows) {
  constexpr uint64_t kCap = 65536;
  // 2^(max_depth + 1) reaches the cap from max_depth 15 on; below that the shift is safe.
  const uint64_t full = max_depth >= 15 ? kCap : (uint64_t{1} << (max_depth + 1));
  const uint64_t by_rows = n_rows == 0 ? 1 : saturating_mul(n_rows, 2) - 1;
  return std::min({full, kCap, by_rows});
}

CandidateRouter make_router(const SplitCandidate& c, const BinnedData& data) {
  if (!c.is_oblique && !c.is_cat_pair && !c.is_categorical) {
    ORVANE_CHECK(c.feature < data.n_features, "split feature " + std::to_string(c.feature) +
                                                  " beyond the matrix's " +
                                                  std::to_string(data.n_features) + " features");
  }
  return CandidateRouter{candidate_test(c, data)};
}

namespace {

// Rows ahead whose codes a routing pass asks for.
constexpr std::size_t kDecideAhead = 16;

// The plain threshold rule (the walk's one comparison a row). Rows below the root are scattered:
// the codes of rows a little ahead are asked for so that their misses overlap. The rule is a
// local copy: a flag store could alias the candidate's fields, which would reload every one of
// them after each row.
template <bool kFlags>
std::size_t route_threshold_rows(const CandidateTest& t, const uint32_t* rows, std::size_t begin,
                                 std::size_t end, uint8_t* flags) {
  const walk_detail::ThresholdRule rule{t.column, t.threshold, t.missing_left};
  const uint64_t n_rows = t.data->n_rows;
  std::size_t k = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kDecideAhead < end) {
      const uint32_t ahead = rows[i + kDecideAhead];
      if (ahead < n_rows) __builtin_prefetch(rule.column + ahead);
    }
    const uint32_t left = rule(rows[i]) ? 1 : 0;
    if constexpr (kFlags) flags[i] = static_cast<uint8_t>(left);
    k += left;
  }
  return k;
}

// A pair rule's two codes of a row from their columns.
struct PairColumns {
  const uint16_t* a;
  const uint16_t* b;
  void prefetch(uint32_t row) const {
    __builtin_prefetch(a + row);
    __builtin_prefetch(b + row);
  }
  std::pair<uint16_t, uint16_t> operator()(uint32_t row) const { return {a[row], b[row]}; }
};

// ... or from the one-byte row-major copy, where a row's codes share one line (the copy exists
// only when every code fits a byte, so none is missing there).
struct PairBytes {
  const uint8_t* rows;
  std::size_t stride;
  std::size_t a;
  std::size_t b;
  void prefetch(uint32_t row) const { __builtin_prefetch(rows + row * stride); }
  std::pair<uint16_t, uint16_t> operator()(uint32_t row) const {
    const uint8_t* line = rows + row * stride;
    return {line[a], line[b]};
  }
};

// The categorical-pair rule (walk_detail::PairRule, pair_cell_decision in its numbers) with
// its maps and mask in locals: the rule object is too large to stay in registers, and each flag
// store would make every row read its fields again.
template <bool kFlags, class Codes>
std::size_t route_pair_rows(const CandidateTest& t, const Codes& codes, const uint32_t* rows,
                            std::size_t begin, std::size_t end, uint8_t* flags) {
  const SplitCandidate& c = *t.candidate;
  const uint64_t n_rows = t.data->n_rows;
  const uint8_t* map_a = c.cat_pair_bucket_map_a.data();
  const uint8_t* map_b = c.cat_pair_bucket_map_b.data();
  const std::size_t n_a = c.cat_pair_bucket_map_a.size();
  const std::size_t n_b = c.cat_pair_bucket_map_b.size();
  const uint32_t k = c.cat_pair_k_buckets;
  const uint64_t mask = c.cat_pair_cell_mask;
  const uint32_t missing_left = t.missing_left ? 1 : 0;
  std::size_t count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kDecideAhead < end) {
      const uint32_t ahead = rows[i + kDecideAhead];
      if (ahead < n_rows) codes.prefetch(ahead);
    }
    const auto [a, b] = codes(rows[i]);
    uint32_t left = missing_left;
    // Rows missing a code, codes beyond the maps, a rule without buckets and cells beyond the
    // mask's 64 follow the missing side.
    if (a != kMissingBin && b != kMissingBin && a < n_a && b < n_b && k != 0) {
      const uint32_t cell = k * map_a[a] + map_b[b];
      if (cell < 64) left = static_cast<uint32_t>((mask >> cell) & 1u);
    }
    if constexpr (kFlags) flags[i] = static_cast<uint8_t>(left);
    count += left;
  }
  return count;
}

// A pair rule whose buckets all lie below k (at most 8) and whose first feature has at most 256
// codes, as the pair search makes them: each of its cells lies below k k <= 64, so the first
// code's row of the cell mask (k bits) is looked up once per code, and a row's side is that
// row's bit at the second code's bucket. Codes missing or beyond a map follow the missing side.
struct PairRows {
  uint8_t of_a[256] = {};  // the mask's k bits of the row of code a's bucket
  std::size_t n_a = 0;
  std::size_t n_b = 0;
  const uint8_t* map_b = nullptr;
};

// Whether the rule's maps and k let route_pair_rows_by_row take it (PairRows), and that row
// table when they do.
bool pair_rows_of(const SplitCandidate& c, PairRows& out) {
  const uint32_t k = c.cat_pair_k_buckets;
  const std::vector<uint8_t>& map_a = c.cat_pair_bucket_map_a;
  const std::vector<uint8_t>& map_b = c.cat_pair_bucket_map_b;
  if (k == 0 || k > 8 || map_a.size() > 256 || map_b.empty()) return false;
  for (const uint8_t v : map_a) {
    if (v >= k) return false;
  }
  for (const uint8_t v : map_b) {
    if (v >= k) return false;
  }
  const uint64_t row_bits = (uint64_t{1} << k) - 1;
  for (std::size_t a = 0; a < map_a.size(); ++a) {
    out.of_a[a] = static_cast<uint8_t>((c.cat_pair_cell_mask >> (k * map_a[a])) & row_bits);
  }
  out.n_a = map_a.size();
  out.n_b = map_b.size();
  out.map_b = map_b.data();
  return true;
}

// route_pair_rows through the row table: the same sides, without the cell's arithmetic and its
// checks at every row.
template <bool kFlags, class Codes>
std::size_t route_pair_rows_by_row(const CandidateTest& t, const PairRows& table,
                                   const Codes& codes, const uint32_t* rows, std::size_t begin,
                                   std::size_t end, uint8_t* flags) {
  const uint64_t n_rows = t.data->n_rows;
  const uint8_t* of_a = table.of_a;
  const uint8_t* map_b = table.map_b;
  const uint32_t n_a = static_cast<uint32_t>(table.n_a);
  const uint32_t n_b = static_cast<uint32_t>(table.n_b);
  const uint32_t missing_left = t.missing_left ? 1 : 0;
  std::size_t count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kDecideAhead < end) {
      const uint32_t ahead = rows[i + kDecideAhead];
      if (ahead < n_rows) codes.prefetch(ahead);
    }
    const auto [a, b] = codes(rows[i]);
    // The missing code lies beyond every map of at most 256 codes.
    const bool present = a < n_a && b < n_b;
    const uint32_t bits = of_a[present ? a : 0];
    const uint32_t bucket = map_b[present ? b : 0];
    const uint32_t left = present ? (bits >> bucket) & 1u : missing_left;
    if constexpr (kFlags) flags[i] = static_cast<uint8_t>(left);
    count += left;
  }
  return count;
}

template <bool kFlags>
std::size_t route_pair_rows(const CandidateTest& t, const uint32_t* rows, std::size_t begin,
                            std::size_t end, uint8_t* flags) {
  const BinnedData& d = *t.data;
  PairRows table;
  const bool by_row = pair_rows_of(*t.candidate, table);
  if (has_row_major_bins8(d)) {
    const PairBytes bytes{d.row_major_bins8.data(), static_cast<std::size_t>(d.row_major_stride8),
                          static_cast<std::size_t>(t.candidate->feature),
                          static_cast<std::size_t>(t.candidate->cat_pair_feature2)};
    if (by_row) return route_pair_rows_by_row<kFlags>(t, table, bytes, rows, begin, end, flags);
    return route_pair_rows<kFlags>(t, bytes, rows, begin, end, flags);
  }
  const PairColumns columns{t.column, t.column2};
  if (by_row) return route_pair_rows_by_row<kFlags>(t, table, columns, rows, begin, end, flags);
  return route_pair_rows<kFlags>(t, columns, rows, begin, end, flags);
}

// Every other kind, through its own rule (a copy, for the same reason), with the codes of the
// rows ahead asked for in the columns the rule reads.
template <bool kFlags>
std::size_t route_rows(const CandidateTest& t, const uint32_t* rows, std::size_t begin,
                       std::size_t end, uint8_t* flags) {
  if (t.kind == CandidateTest::Kind::kThreshold) {
    return route_threshold_rows<kFlags>(t, rows, begin, end, flags);
  }
  if (t.kind == CandidateTest::Kind::kPair)
    return route_pair_rows<kFlags>(t, rows, begin, end, flags);
  const uint16_t* column = t.column;
  const uint16_t* column2 = t.column2;
  const uint64_t n_rows = t.data->n_rows;
  return route_with_test(t, [&](const auto rule) {
    std::size_t k = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kDecideAhead < end) {
        const uint32_t ahead = rows[i + kDecideAhead];
        if (ahead < n_rows && column != nullptr) __builtin_prefetch(column + ahead);
        if (ahead < n_rows && column2 != nullptr) __builtin_prefetch(column2 + ahead);
      }
      const uint32_t left = rule(rows[i]) ? 1u : 0u;
      if constexpr (kFlags) flags[i] = static_cast<uint8_t>(left);
      k += left;
    }
    return k;
  });
}

#if defined(__x86_64__)
// 8 decision bits to 8 flag bytes of 0 or 1.
struct FlagBytes {
  uint64_t of[256];
  constexpr FlagBytes() : of() {
    for (int m = 0; m < 256; ++m) {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b) v |= static_cast<uint64_t>((m >> b) & 1) << (8 * b);
      of[m] = v;
    }
  }
};
constexpr FlagBytes kFlagBytes;

// Whether rows [begin, end) are consecutive row numbers (the root's rows, in order).
bool consecutive_rows(const uint32_t* rows, std::size_t begin, std::size_t end) {
  if (rows[end - 1] - rows[begin] != end - 1 - begin) return false;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (rows[i] != rows[i - 1] + 1) return false;
  }
  return true;
}

// The threshold route eight rows at a time, the decisions taken as vectors: about a tenth of
// the instructions of the row-by-row loop, whose loads are the same. The codes of consecutive
// rows are one stretch of the column, read in one load; others are read one by one. (A gather
// would read them in one instruction, but it waits on every read in turn, and on processors
// whose gathers are slowed to close a side channel it costs more than the eight loads.)
// The codes of rows rows[i..i + 8) of a column as 32-bit lanes: with consecutive rows one load
// of the column's stretch (row rows[i] at stretch[i]), else eight plain loads.
template <bool kConsecutive>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i eight_codes(
    const uint16_t* column, const uint16_t* stretch, const uint32_t* rows, std::size_t i) {
  if constexpr (kConsecutive) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stretch + i)));
  } else {
    const uint32_t* r = rows + i;
    return _mm256_setr_epi32(column[r[0]], column[r[1]], column[r[2]], column[r[3]], column[r[4]],
                             column[r[5]], column[r[6]], column[r[7]]);
  }
}

template <bool kFlags, bool kConsecutive>
__attribute__((target("avx2,popcnt"))) std::size_t route_by_eight(const CandidateTest& t,
                                                                  const uint32_t* rows,
                                                                  std::size_t begin,
                                                                  std::size_t end, uint8_t* flags) {
  const __m256i missing_code = _mm256_set1_epi32(kMissingBin);
  const __m256i limit =
      _mm256_set1_epi32(static_cast<int>(std::min<uint64_t>(t.threshold, 65535) + 1));
  const __m256i missing_left = _mm256_set1_epi32(t.missing_left ? -1 : 0);
  const uint16_t* column = t.column;
  // With consecutive rows, row rows[i] sits at stretch[i].
  const uint16_t* stretch = kConsecutive ? column + rows[begin] - begin : nullptr;
  std::size_t k = 0;
  std::size_t i = begin;
  for (; i + 8 <= end; i += 8) {
    const __m256i code = eight_codes<kConsecutive>(column, stretch, rows, i);
    const __m256i missing = _mm256_cmpeq_epi32(code, missing_code);
    const __m256i below = _mm256_cmpgt_epi32(limit, code);
    const __m256i left = _mm256_or_si256(_mm256_andnot_si256(missing, below),
                                         _mm256_and_si256(missing, missing_left));
    const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(left)));
    if constexpr (kFlags) std::memcpy(flags + i, &kFlagBytes.of[bits], 8);
    k += static_cast<std::size_t>(__builtin_popcount(bits));
  }
  // The compiler leaves the wide registers' upper halves in use across the call to a plain
  // function of this file and on to the return. Every partition runs this, so every thread of
  // a fit would go on with them in use, and any code compiled without the wide encodings that
  // runs after it (the C library's exp and log, for one) would pay a switch of register state
  // on every call: a softmax pass of exps ran about twenty times slower.
  _mm256_zeroupper();
  return k + route_threshold_rows<kFlags>(t, rows, i, end, flags);
}

// The categorical-mask route eight rows at a time, for masks of at most 256 codes: the mask's
// eight 32-bit words sit in one vector, and each code picks its word by its top bits and its bit
// by the low five (the rule of MaskRule: a present code beyond the mask goes right, the missing
// code follows the missing side).
template <bool kFlags, bool kConsecutive>
__attribute__((target("avx2,popcnt"))) std::size_t route_mask_by_eight(const CandidateTest& t,
                                                                       const uint32_t* rows,
                                                                       std::size_t begin,
                                                                       std::size_t end,
                                                                       uint8_t* flags) {
  const std::vector<uint64_t>& mask = t.candidate->left_mask;
  uint32_t halves[8] = {};
  for (std::size_t w = 0; w < mask.size() && w < 4; ++w) {
    halves[2 * w] = static_cast<uint32_t>(mask[w]);
    halves[2 * w + 1] = static_cast<uint32_t>(mask[w] >> 32);
  }
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(halves));
  const __m256i missing_code = _mm256_set1_epi32(kMissingBin);
  const __m256i codes_in_mask = _mm256_set1_epi32(256);
  const __m256i low_five = _mm256_set1_epi32(31);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i missing_left = _mm256_set1_epi32(t.missing_left ? -1 : 0);
  const uint16_t* column = t.column;
  const uint16_t* stretch = kConsecutive ? column + rows[begin] - begin : nullptr;
  std::size_t k = 0;
  std::size_t i = begin;
  for (; i + 8 <= end; i += 8) {
    const __m256i code = eight_codes<kConsecutive>(column, stretch, rows, i);
    const __m256i missing = _mm256_cmpeq_epi32(code, missing_code);
    const __m256i word = _mm256_permutevar8x32_epi32(words, _mm256_srli_epi32(code, 5));
    const __m256i bit =
        _mm256_and_si256(_mm256_srlv_epi32(word, _mm256_and_si256(code, low_five)), one);
    const __m256i in_mask = _mm256_cmpgt_epi32(codes_in_mask, code);
    const __m256i set = _mm256_and_si256(_mm256_cmpeq_epi32(bit, one), in_mask);
    const __m256i left = _mm256_or_si256(set, _mm256_and_si256(missing, missing_left));
    const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(left)));
    if constexpr (kFlags) std::memcpy(flags + i, &kFlagBytes.of[bits], 8);
    k += static_cast<std::size_t>(__builtin_popcount(bits));
  }
  _mm256_zeroupper();  // for the plain tail and what runs after it, as in route_by_eight
  return k + route_rows<kFlags>(t, rows, i, end, flags);
}

template <bool kFlags>
std::size_t route_mask_by_eight(const CandidateTest& t, const uint32_t* rows, std::size_t begin,
                                std::size_t end, uint8_t* flags) {
  return consecutive_rows(rows, begin, end)
             ? route_mask_by_eight<kFlags, true>(t, rows, begin, end, flags)
             : route_mask_by_eight<kFlags, false>(t, rows, begin, end, flags);
}

template <bool kFlags>
std::size_t route_threshold_by_eight(const CandidateTest& t, const uint32_t* rows,
                                     std::size_t begin, std::size_t end, uint8_t* flags) {
  return consecutive_rows(rows, begin, end)
             ? route_by_eight<kFlags, true>(t, rows, begin, end, flags)
             : route_by_eight<kFlags, false>(t, rows, begin, end, flags);
}
#endif

}  // namespace

std::size_t CandidateRouter::route(const uint32_t* rows, std::size_t begin, std::size_t end,
                                   uint8_t* flags) const {
#if defined(__x86_64__)
  const bool avx2 = cpu_features().avx2;
  if (avx2 && end - begin >= 64 && test.kind == CandidateTest::Kind::kThreshold &&
      test.column != nullptr) {
    return flags != nullptr ? route_threshold_by_eight<true>(test, rows, begin, end, flags)
                            : route_threshold_by_eight<false>(test, rows, begin, end, flags);
  }
  if (avx2 && end - begin >= 64 && test.kind == CandidateTest::Kind::kMask &&
      test.column != nullptr && test.candidate->left_mask.size() <= 4) {
    return flags != nullptr ? route_mask_by_eight<true>(test, rows, begin, end, flags)
                            : route_mask_by_eight<false>(test, rows, begin, end, flags);
  }
#endif
  return flags != nullptr ? route_rows<true>(test, rows, begin, end, flags)
                          : route_rows<false>(test, rows, begin, end, flags);
}

ChildSums child_sums(const SplitCandidate& c, double grad_sum, double hess_sum,
                     std::span<const double> grad, std::span<const double> hess,
                     std::span<const uint32_t> left_rows) {
  ChildSums s;
  if (std::isfinite(c.left_grad_sum) && std::isfinite(c.left_hess_sum)) {
    s.left_grad = c.left_grad_sum;
    s.left_hess = c.left_hess_sum;
  } else {
    double g = 0.0;
    double h = 0.0;
    for (const uint32_t row : left_rows) {
      g += grad[row];
      h += hess[row];
    }
    s.left_grad = g;
    s.left_hess = h;
  }
  s.right_grad = grad_sum - s.left_grad;
  s.right_hess = hess_sum - s.left_hess;
  return s;
}

double left_hess_over_rows(const SplitCandidate& c, const BinnedData& data,
                           std::span<const double> hess, std::span<const uint32_t> rows) {
  const CandidateRouter router = make_router(c, data);
  return route_with_test(router.test, [&](const auto goes_left) {
    double h = 0.0;
    for (const uint32_t row : rows) {
      if (goes_left(row)) h += hess[row];
    }
    return h;
  });
}

bool check_row_indices(const BinnedData& data, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> rows,
                       uint32_t* copy_to) {
  ORVANE_CHECK(data.bin_indices.size() >= saturating_mul(data.n_features, data.n_rows),
               "bin matrix smaller than its feature and row counts");
  const uint64_t limit = std::min<uint64_t>({data.n_rows, grad.size(), hess.size()});
  // The largest row, and whether every row of the chunk is its own position.
  struct Seen {
    uint32_t largest = 0;
    bool in_order = true;
  };
  const Seen seen = parallel_reduce(
      rows.size(), std::size_t{1} << 14, Seen{},
      [&](std::size_t begin, std::size_t end) {
        uint32_t top = 0;
        uint32_t differ = 0;
        for (std::size_t i = begin; i < end; ++i) {
          top = std::max(top, rows[i]);
          differ |= rows[i] ^ static_cast<uint32_t>(i);
        }
        if (copy_to != nullptr)
          std::copy(rows.begin() + begin, rows.begin() + end, copy_to + begin);
        return Seen{top, differ == 0 && end - 1 <= UINT32_MAX};
      },
      [](Seen a, Seen b) {
        return Seen{std::max(a.largest, b.largest), a.in_order && b.in_order};
      });
  ORVANE_CHECK(rows.empty() || seen.largest < limit,
               "row " + std::to_string(seen.largest) + " beyond the " + std::to_string(limit) +
                   " rows of the matrix, gradients and hessians");
  return seen.in_order;
}

void write_row_leaf_map(std::span<const uint32_t> rows, std::span<const uint64_t> leaves,
                        std::span<const std::pair<uint64_t, uint64_t>> ranges, uint64_t n_rows,
                        FillLaterVector<uint32_t>& out) {
  // Rows from which the map is cleared and written on the pool (a leaf per task); below, a
  // parallel region costs more than the pass.
  constexpr std::size_t kParallelRows = 65536;
  const std::size_t n = static_cast<std::size_t>(n_rows);
  const bool parallel = rows.size() >= kParallelRows || n >= kParallelRows;
  out.resize(n);
  uint32_t* leaf_of = out.data();
  if (parallel) {
    parallel_for_chunks(n, kParallelRows, [&](std::size_t begin, std::size_t end) {
      std::fill(leaf_of + begin, leaf_of + end, kNoRowLeaf);
    });
  } else {
    std::fill(out.begin(), out.end(), kNoRowLeaf);
  }
  const uint32_t* r = rows.data();
  if (!parallel) {
    for (const uint64_t node : leaves) {
      const auto [start, end] = ranges[node];
      for (uint64_t i = start; i < end; ++i) leaf_of[r[i]] = static_cast<uint32_t>(node);
    }
    return;
  }
  // The leaves' ranges are disjoint: in order of their starts they are walked in equal spans of
  // list positions, so that one large leaf does not leave every other thread waiting. Each
  // position is still written by its one leaf.
  struct Span {
    uint64_t start, end, node;
  };
  std::vector<Span> spans;
  spans.reserve(leaves.size());
  for (const uint64_t node : leaves) {
    const auto [start, end] = ranges[node];
    if (start < end) spans.push_back({start, end, node});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  parallel_for_chunks(rows.size(), kParallelRows / 4, [&](std::size_t begin, std::size_t end) {
    // The first span that ends past `begin`.
    std::size_t k = static_cast<std::size_t>(
        std::upper_bound(spans.begin(), spans.end(), uint64_t{begin},
                         [](uint64_t pos, const Span& s) { return pos < s.end; }) -
        spans.begin());
    for (; k < spans.size() && spans[k].start < end; ++k) {
      const uint32_t node = static_cast<uint32_t>(spans[k].node);
      const uint64_t from = std::max<uint64_t>(spans[k].start, begin);
      const uint64_t to = std::min<uint64_t>(spans[k].end, end);
      for (uint64_t i = from; i < to; ++i) leaf_of[r[i]] = node;
    }
  });
}

}  // namespace orvane
