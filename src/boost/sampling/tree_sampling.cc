#include "boost/sampling/tree_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "boost/sampling/score_order.h"
#include "platform/cpu_features.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "record/model.h"

namespace orvane {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Rows per chunk of the parallel pass that keys the rows by score.
constexpr std::size_t kKeyChunkRows = 16384;

// Weight of a revisit per earlier visit of the feature, and the extra discount of the feature
// cycled last, so that a revisit prefers another strong feature over repeating itself.
constexpr double kRevisitUsageWeight = 0.65;
constexpr double kLastCycledDiscount = 1.35;

double goss_score(GossScore score, double g, double h, double lambda) {
  return score == GossScore::kClassic ? std::fabs(g) : g * g / (h + lambda);
}

// Higher score first, NaN after every number: a strict weak order.
bool score_before(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
  return a > b;
}

// Rows [begin, end) keyed by score into keys, one at a time; returns their range.
KeyRange key_rows_one_by_one(GossScore score, double lambda, const double* grad, const double* hess,
                             uint64_t* keys, std::size_t begin, std::size_t end) {
  KeyRange range;
  for (std::size_t j = begin; j < end; ++j) {
    const uint64_t key = descending_score_key(goss_score(score, grad[j], hess[j], lambda));
    keys[j] = key;
    range.low = std::min(range.low, key);
    range.high = std::max(range.high, key);
  }
  return range;
}

#if defined(__x86_64__)
// The same four rows at a time with AVX2: the score by the same operations (a product, a sum and
// a quotient, none fused; or the magnitude), and the key by descending_score_key's steps on the
// score's bits: NaN to all ones, -0 to +0, a negative score's bits inverted, the sign bit set on
// the others, then all bits inverted. The range compares the keys with their sign bits flipped,
// so that the signed comparison orders them as unsigned.
__attribute__((target("avx2"))) KeyRange key_rows_by_four(GossScore score, double lambda,
                                                          const double* grad, const double* hess,
                                                          uint64_t* keys, std::size_t begin,
                                                          std::size_t end) {
  const bool classic = score == GossScore::kClassic;
  const __m256d lam = _mm256_set1_pd(lambda);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d zero = _mm256_setzero_pd();
  const __m256i top = _mm256_set1_epi64x(static_cast<long long>(uint64_t{1} << 63));
  const __m256i ones = _mm256_set1_epi64x(-1);
  __m256i low = _mm256_set1_epi64x(INT64_MAX);   // flipped: the largest key
  __m256i high = _mm256_set1_epi64x(INT64_MIN);  // flipped: the smallest key
  std::size_t j = begin;
  for (; j + 4 <= end; j += 4) {
    const __m256d g = _mm256_loadu_pd(grad + j);
    __m256d s =
        classic ? _mm256_andnot_pd(sign, g)
                : _mm256_div_pd(_mm256_mul_pd(g, g), _mm256_add_pd(_mm256_loadu_pd(hess + j), lam));
    s = _mm256_andnot_pd(_mm256_cmp_pd(s, zero, _CMP_EQ_OQ), s);
    const __m256i bits = _mm256_castpd_si256(s);
    const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), bits);
    const __m256i ascending = _mm256_xor_si256(bits, _mm256_or_si256(negative, top));
    const __m256i key = _mm256_or_si256(_mm256_xor_si256(ascending, ones),
                                        _mm256_castpd_si256(_mm256_cmp_pd(s, s, _CMP_UNORD_Q)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + j), key);
    const __m256i flipped = _mm256_xor_si256(key, top);
    low = _mm256_blendv_epi8(low, flipped, _mm256_cmpgt_epi64(low, flipped));
    high = _mm256_blendv_epi8(high, flipped, _mm256_cmpgt_epi64(flipped, high));
  }
  alignas(32) uint64_t lows[4];
  alignas(32) uint64_t highs[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lows), _mm256_xor_si256(low, top));
  _mm256_store_si256(reinterpret_cast<__m256i*>(highs), _mm256_xor_si256(high, top));
  // The compiler leaves the wide registers' upper halves in use across the call to a plain
  // function of this file and on to the return; code run after it with those halves in use
  // (the C library's exp and log, for one) pays a switch of register state on every call.
  _mm256_zeroupper();
  KeyRange range = key_rows_one_by_one(score, lambda, grad, hess, keys, j, end);
  for (int k = 0; k < 4 && j > begin; ++k) range = widen_range(range, KeyRange{lows[k], highs[k]});
  return range;
}
#endif

// Each row keyed by its score (descending_score_key, which orders as score_before does) into
// scratch.order.keys, in parallel; returns the keys' range.
KeyRange key_rows_by_score(const GossSettings& s, GossScratch& scratch,
                           std::span<const double> grad, std::span<const double> hess,
                           std::size_t n) {
  const double lambda = floor_at(s.lambda_reg, 1e-6);
  uint64_t* keys = scratch.order.keys.reserve(n);
#if defined(__x86_64__)
  const bool avx2 = cpu_features().avx2;
  const auto key_rows = avx2 ? key_rows_by_four : key_rows_one_by_one;
#else
  const auto key_rows = key_rows_one_by_one;
#endif
  return parallel_reduce(
      n, kKeyChunkRows, KeyRange{},
      [&](std::size_t begin, std::size_t end) {
        return key_rows(s.score, lambda, grad.data(), hess.data(), keys, begin, end);
      },
      widen_range);
}

// The partial shuffle of the rows left after the top (or of their positions): step j swaps
// rest[j] with rest[k], k drawn uniformly from [j, rest.size()), for j < take. The draws depend
// on j and the size only, so they are taken first, in step order, and each step's swap partner
// is then fetched into cache a few steps ahead: the swaps land all over a list of most of the
// rows.
void shuffle_first_rows(Rng& rng, std::span<uint32_t> rest, std::size_t take,
                        ScratchBuffer<uint32_t>& picks) {
  constexpr std::size_t kPrefetchSteps = 16;
  const std::size_t r = rest.size();
  uint32_t* k = picks.reserve(take);
  if (r <= 0xFFFFFFFFu) {
    // uniform_range's own rule for a range below 2^32, with the generator's inline draw: the
    // same words and results, without a call a draw. The draws go to a local run first: a
    // store to the picks could be a store to the generator's buffer or position as far as the
    // compiler knows, and would make every draw reload them.
    constexpr std::size_t kRun = 256;
    const uint32_t r32 = static_cast<uint32_t>(r);
    for (std::size_t first = 0; first < take; first += kRun) {
      uint32_t run[kRun];
      const std::size_t steps = std::min(kRun, take - first);
      for (std::size_t s = 0; s < steps; ++s) {
        const uint32_t j = static_cast<uint32_t>(first + s);
        run[s] = j + rng.uniform_below(r32 - j);
      }
      std::copy(run, run + steps, k + first);
    }
  } else {
    for (std::size_t j = 0; j < take; ++j) k[j] = static_cast<uint32_t>(rng.uniform_range(j, r));
  }
  for (std::size_t j = 0; j < take; ++j) {
    if (j + kPrefetchSteps < take) __builtin_prefetch(&rest[k[j + kPrefetchSteps]], 1);
    std::swap(rest[j], rest[k[j]]);
  }
}

// Where the partial shuffle of a rest of r rows takes its first `take` rows from: the shuffle's
// swaps applied to the positions 0 .. r - 1 instead of the rows. They depend on the draws alone,
// so they are found while the rows are still being ordered, in a list of this thread's own;
// the drawn rows are then rest[positions[j]], exactly the rows the swaps would have brought to
// the front of the rest.
std::span<const uint32_t> shuffled_positions(Rng& rng, std::size_t r, std::size_t take,
                                             GossScratch& scratch) {
  uint32_t* positions = scratch.positions.reserve(r);
  std::iota(positions, positions + r, uint32_t{0});
  shuffle_first_rows(rng, std::span<uint32_t>(positions, r), take, scratch.picks);
  return {positions, take};
}

// The drawn rows rest[positions[j]] (with no positions: rest[j], the rest shuffled in place)
// into `listed`, their gradients and hessians weighed by w (unless w is 0 or 1), in parallel:
// the drawn rows are distinct, so each weighs its own entries.
void list_and_weigh_rows(std::span<const uint32_t> rest, std::span<const uint32_t> positions,
                         double w, std::span<uint32_t> listed, std::span<double> grad,
                         std::span<double> hess) {
  const bool weigh = w > 0.0 && w != 1.0;
  const bool placed = !positions.empty();
  const auto at = [&](std::size_t j) { return placed ? positions[j] : j; };
  // The drawn rows lie all over the order, and their entries all over the gradients: each
  // row's place in the order is fetched two steps ahead of its gradients.
  constexpr std::size_t kFetchAhead = 16;
  // A tenth of the rows is drawn: chunks of the keying's size would leave most of the pool
  // idle, and each row here waits on two cache misses.
  constexpr std::size_t kWeighChunkRows = 2048;
  parallel_for_chunks(listed.size(), kWeighChunkRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      if (placed && j + 2 * kFetchAhead < end) {
        __builtin_prefetch(rest.data() + positions[j + 2 * kFetchAhead]);
      }
      if (weigh && j + kFetchAhead < end) {
        const uint32_t ahead = rest[at(j + kFetchAhead)];
        __builtin_prefetch(grad.data() + ahead, 1);
        __builtin_prefetch(hess.data() + ahead, 1);
      }
      const uint32_t row = rest[at(j)];
      listed[j] = row;
      if (weigh) {
        grad[row] *= w;
        hess[row] *= w;
      }
    }
  });
}

// The first feature with the largest score (scores above minus infinity only); `fallback`
// when none is.
template <class Score>
uint32_t first_best(std::size_t n, uint32_t fallback, Score score) {
  double best = kNegInf;
  std::optional<uint32_t> pick;
  for (std::size_t f = 0; f < n; ++f) {
    const double s = score(f);
    if (s > best) {
      best = s;
      pick = static_cast<uint32_t>(f);
    }
  }
  return pick.value_or(fallback);
}

}  // namespace

bool goss_round(uint64_t trees, double top_rate, double other_rate, double bagging_temperature,
                bool honest) {
  return trees <= 1 && top_rate > 0.0 && other_rate > 0.0 && !(bagging_temperature > 0.0) &&
         !honest;
}

std::vector<uint32_t> goss_sample(const GossSettings& s, Rng& rng, std::span<double> grad,
                                  std::span<double> hess, GossScratch& scratch) {
  const std::size_t n = std::min(grad.size(), hess.size());
  double a = s.top_rate;
  if (s.n_rounds != 1 && s.anneal > 0.0) {
    a = s.top_rate +
        s.anneal * (1.0 - static_cast<double>(s.round) / static_cast<double>(s.n_rounds - 1));
  }
  a = cap_at(floor_at(a, 0.01), 0.99);
  double b = s.other_rate;
  if (b < 0.0) b = 0.0;
  if (b > 0.99) b = 0.99;
  const uint64_t n_top =
      std::max<uint64_t>(1, saturating_cast<uint64_t>(std::floor(a * static_cast<double>(n))));
  const std::size_t top = static_cast<std::size_t>(std::min<uint64_t>(n_top, n));
  const uint64_t n_other = saturating_cast<uint64_t>(std::floor(b * static_cast<double>(n)));
  const bool draws = n_other > 0 && n_top < n;
  const std::size_t take =
      draws ? static_cast<std::size_t>(std::min<uint64_t>(n - top, n_other)) : 0;

  // Rows by score, highest first, NaN last, equal scores by row: as a stable sort puts them.
  // The shuffle's positions depend only on the sizes and the draws: on a pool, one thread finds
  // them while the others order the rows. On one thread that would only add work: the rest is
  // shuffled in place after the order, by the same draws.
  std::span<uint32_t> order;
  auto order_rows = [&] {
    const KeyRange range = key_rows_by_score(s, scratch, grad, hess, n);
    order = order_rows_by_key(scratch.order, n, range);
  };
  std::span<const uint32_t> positions;
  if (draws && current_thread_count() > 1) {
    parallel_join([&] { positions = shuffled_positions(rng, n - top, take, scratch); }, order_rows);
  } else {
    order_rows();
    if (draws) shuffle_first_rows(rng, order.subspan(top), take, scratch.picks);
  }
  // Room for the drawn rows from the start: no second allocation and copy of the top.
  std::vector<uint32_t> sample;
  sample.reserve(top + take);
  sample.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top));
  if (draws) {
    sample.resize(top + take);
    const double w = b > 0.0 ? (1.0 - a) / b : 1.0;
    list_and_weigh_rows(order.subspan(top), positions, w, std::span<uint32_t>(sample).subspan(top),
                        grad, hess);
  }
  return sample;
}

CyclicRound start_cyclic_round(const CyclicSettings& settings, std::size_t n_features,
                               std::span<const double> pressures) {
  CyclicRound state;
  if (!settings.adaptive_order) return state;
  state.remaining.resize(n_features);
  std::iota(state.remaining.begin(), state.remaining.end(), 0u);
  if (settings.reuse) {
    state.usage.assign(n_features, 0);
    if (settings.revisit_min_pressure_ratio > 0.0) {
      double p_max = kNegInf;
      for (double p : pressures) p_max = std::fmax(p_max, p);
      state.p_max = p_max;
    }
  }
  return state;
}

std::optional<uint32_t> next_cyclic_feature(const CyclicSettings& settings, CyclicRound& state,
                                            std::span<const double> pressures, uint64_t round,
                                            uint64_t trees, uint64_t tree, std::size_t n_features) {
  ORVANE_CHECK(n_features > 0, "cyclic features without features");
  const auto rotation = [&] {
    return static_cast<uint32_t>((round * trees + tree) % static_cast<uint64_t>(n_features));
  };
  if (!settings.adaptive_order) return rotation();
  ORVANE_CHECK(pressures.size() >= n_features, "cyclic order: one pressure per feature needed");
  const auto visit = [&](uint32_t f) {
    if (settings.reuse) {
      ORVANE_CHECK(f < state.usage.size(), "cyclic order: usage counts shorter than the features");
      ++state.usage[f];
      state.last = f;
    }
    return f;
  };
  if (!state.remaining.empty()) {
    const std::size_t pos = first_best(state.remaining.size(), 0, [&](std::size_t j) {
      ORVANE_CHECK(state.remaining[j] < n_features, "cyclic order: listed feature out of range");
      return pressures[state.remaining[j]];
    });
    const uint32_t f = state.remaining[pos];
    state.remaining.erase(state.remaining.begin() + static_cast<std::ptrdiff_t>(pos));
    return visit(f);
  }
  if (!settings.reuse) return rotation();
  if (state.p_max > 0.0 && settings.revisit_min_pressure_ratio > 0.0) {
    double current = kNegInf;
    for (std::size_t f = 0; f < n_features; ++f) current = std::fmax(current, pressures[f]);
    if (current < state.p_max * settings.revisit_min_pressure_ratio) return std::nullopt;
  }
  const uint32_t f = first_best(n_features, 0, [&](std::size_t g) {
    const double q = state.last && *state.last == g ? kLastCycledDiscount : 1.0;
    return pressures[g] / ((1.0 + kRevisitUsageWeight * static_cast<double>(state.usage[g])) * q);
  });
  return visit(f);
}

std::optional<uint32_t> pick_root_anchor(std::span<const double> pressures,
                                         std::vector<uint64_t>& counts, double penalty) {
  const std::size_t n = std::min(pressures.size(), counts.size());
  double best = kNegInf;
  std::optional<uint32_t> pick;
  for (std::size_t f = 0; f < n; ++f) {
    const double p = pressures[f];
    if (!std::isfinite(p) || !(p > 0.0)) continue;
    const double s = p / (1.0 + penalty * static_cast<double>(counts[f]));
    if (!pick || s > best) {
      best = s;
      pick = static_cast<uint32_t>(f);
    }
  }
  if (pick) ++counts[*pick];
  return pick;
}

FeatureMask adaptive_feature_mask(std::span<const double> pressures, std::vector<uint64_t>& usage,
                                  double colsample_bytree, double penalty) {
  const std::size_t n = pressures.size();
  ORVANE_CHECK(usage.size() >= n, "adaptive mask: usage counts shorter than the features");
  FeatureMask mask(n, 0);
  if (n == 0) return mask;
  const double c = cap_at(floor_at(colsample_bytree, 0.0), 1.0);
  const uint64_t want =
      std::max<uint64_t>(1, saturating_cast<uint64_t>(std::ceil(c * static_cast<double>(n))));
  const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, want));
  std::vector<double> score(n);
  for (std::size_t f = 0; f < n; ++f) {
    score[f] = pressures[f] / (1.0 + penalty * static_cast<double>(usage[f]));
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return score_before(score[a], score[b]); });
  for (std::size_t j = 0; j < k; ++j) {
    mask[order[j]] = 1;
    ++usage[order[j]];
  }
  return mask;
}

bool honest_rows_from_fraction(double honest_fraction, double subsample_rate) {
  return honest_fraction > 0.0 || subsample_rate >= 1.0;
}

RowSplit honest_fraction_split(std::span<const uint32_t> sample, double fraction, Rng& rng) {
  std::vector<uint32_t> rows(sample.begin(), sample.end());
  const std::size_t n = rows.size();
  if (n >= 2) rng.shuffle(std::span<uint32_t>(rows));
  const double share = cap_at(floor_at(fraction, 0.1), 0.9);
  const std::size_t k = static_cast<std::size_t>(
      std::min<uint64_t>(saturating_cast<uint64_t>(std::round(share * static_cast<double>(n))), n));
  RowSplit split;
  split.build.assign(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(k));
  split.held_out.assign(rows.end() - static_cast<std::ptrdiff_t>(k), rows.end());
  return split;
}

std::vector<uint32_t> rows_outside_sample(std::span<const uint32_t> sample, uint64_t n_rows) {
  std::vector<uint8_t> in(static_cast<std::size_t>(n_rows), 0);
  for (uint32_t r : sample) {
    ORVANE_CHECK(r < n_rows, "honest rows: a sampled row beyond the training rows");
    in[r] = 1;
  }
  std::vector<uint32_t> out;
  for (std::size_t r = 0; r < in.size(); ++r) {
    if (in[r] == 0) out.push_back(static_cast<uint32_t>(r));
  }
  return out;
}

void apply_bagging_weights(double temperature, Rng& rng, std::span<const uint32_t> rows,
                           std::span<double> grad, std::span<double> hess) {
  for (uint32_t x : rows) {
    ORVANE_CHECK(x < grad.size() && x < hess.size(), "bagging: a row beyond the gradients");
    const double u = rng.next_f64();
    const double w = std::max(-temperature * std::log(std::max(u, 1e-300)), 0.001);
    grad[x] *= w;
    hess[x] *= w;
  }
}

GossSettings goss_settings(const OrvaneModel& m, uint64_t n_rounds) {
  GossSettings s;
  s.top_rate = m.goss_top_rate;
  s.other_rate = m.goss_other_rate;
  s.anneal = m.goss_anneal;
  s.lambda_reg = m.lambda_reg;
  s.score = goss_score_of(m.goss_mode);
  s.n_rounds = n_rounds;
  return s;
}

}  // namespace orvane
