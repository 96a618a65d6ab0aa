#include "boost/sampling/tree_sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/numeric.h"
#include "platform/parallel_fill.h"
#include "platform/status.h"
#include "platform/thread_pool.h"

namespace orvane {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Rows per chunk of the parallel passes of the score order.
constexpr std::size_t kOrderChunkRows = 16384;
constexpr std::size_t kRadixBuckets = 256;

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

// A key whose ascending order is the order of score_before: the higher score first, NaN after
// every number; scores that compare equal (+0 and -0 among them) get equal keys.
uint64_t score_order_key(double s) {
  if (std::isnan(s)) return ~uint64_t{0};
  if (s == 0.0) s = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(s);
  // Ascending by value: negative numbers reversed below the positive ones. Only a NaN bit
  // pattern would map to all ones.
  const uint64_t ascending = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
  return ~ascending;
}

using KeyedRow = GossScratch::KeyedRow;

// One pass of a least-significant-digit radix sort on the byte at `shift`: entry i of the input
// (read by get(i)) goes to the place put(pos, entry) that the byte and the entries before it
// give. Chunks count their bytes and then scatter in parallel, each from its own offsets, so the
// pass is stable whichever thread runs which chunk.
template <class Get, class Put>
void radix_pass(std::size_t n, int shift, std::vector<std::size_t>& offsets, const Get& get,
                const Put& put) {
  const std::size_t n_chunks = (n + kOrderChunkRows - 1) / kOrderChunkRows;
  offsets.assign(n_chunks * kRadixBuckets, 0);
  parallel_for(n_chunks, 1, [&](std::size_t c) {
    std::size_t* count = offsets.data() + c * kRadixBuckets;
    const std::size_t end = std::min(n, (c + 1) * kOrderChunkRows);
    for (std::size_t i = c * kOrderChunkRows; i < end; ++i) ++count[(get(i).key >> shift) & 0xFF];
  });
  std::size_t at = 0;
  for (std::size_t b = 0; b < kRadixBuckets; ++b) {
    for (std::size_t c = 0; c < n_chunks; ++c) {
      const std::size_t k = offsets[c * kRadixBuckets + b];
      offsets[c * kRadixBuckets + b] = at;
      at += k;
    }
  }
  parallel_for(n_chunks, 1, [&](std::size_t c) {
    std::size_t* next = offsets.data() + c * kRadixBuckets;
    const std::size_t end = std::min(n, (c + 1) * kOrderChunkRows);
    for (std::size_t i = c * kOrderChunkRows; i < end; ++i) {
      const KeyedRow e = get(i);
      put(next[(e.key >> shift) & 0xFF]++, e);
    }
  });
}

// Rows 0 .. n - 1 in score order (score_before), equal scores by row, into scratch.order: the
// order a stable sort of the rows by score gives. A radix sort of the score keys, which is
// stable, over the bytes in which some key differs (the others leave the order as it is).
void order_rows_by_score(GossScratch& scratch, std::size_t n, uint64_t differ) {
  const uint64_t* keys = scratch.keys.data();
  uint32_t* order = scratch.order.reserve(n);
  std::vector<int> shifts;
  for (int shift = 0; shift < 64; shift += 8) {
    if (((differ >> shift) & 0xFF) != 0) shifts.push_back(shift);
  }
  if (shifts.empty()) {
    parallel_iota(std::span<uint32_t>(order, n));
    return;
  }
  KeyedRow* from = scratch.keyed.reserve(n);
  KeyedRow* to = scratch.sorted.reserve(n);
  std::vector<std::size_t> offsets;
  for (std::size_t p = 0; p < shifts.size(); ++p) {
    const bool first = p == 0;
    const bool last = p + 1 == shifts.size();
    const auto get = [&](std::size_t i) {
      return first ? KeyedRow{keys[i], static_cast<uint32_t>(i)} : from[i];
    };
    if (last) {
      radix_pass(n, shifts[p], offsets, get,
                 [&](std::size_t at, KeyedRow e) { order[at] = e.row; });
    } else {
      radix_pass(n, shifts[p], offsets, get, [&](std::size_t at, KeyedRow e) { to[at] = e; });
      std::swap(from, to);
    }
  }
}

// Each row's score key into scratch.keys; the bits in which some key differs from row 0's.
uint64_t score_keys(const GossSettings& s, GossScratch& scratch, std::span<const double> grad,
                    std::span<const double> hess, std::size_t n) {
  const double lambda = floor_at(s.lambda_reg, 1e-6);
  uint64_t* keys = scratch.keys.reserve(n);
  if (n == 0) return 0;
  const uint64_t first = score_order_key(goss_score(s.score, grad[0], hess[0], lambda));
  return parallel_reduce(
      n, kOrderChunkRows, uint64_t{0},
      [&](std::size_t begin, std::size_t end) {
        uint64_t differ = 0;
        for (std::size_t j = begin; j < end; ++j) {
          keys[j] = score_order_key(goss_score(s.score, grad[j], hess[j], lambda));
          differ |= keys[j] ^ first;
        }
        return differ;
      },
      [](uint64_t a, uint64_t b) { return a | b; });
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
  const uint64_t differ = score_keys(s, scratch, grad, hess, n);

  double a = s.top_rate;
  if (s.n_rounds != 1 && s.anneal > 0.0) {
    a = s.top_rate +
        s.anneal * (1.0 - static_cast<double>(s.round) / static_cast<double>(s.n_rounds - 1));
  }
  a = cap_at(floor_at(a, 0.01), 0.99);
  double b = s.other_rate;
  if (b < 0.0) b = 0.0;
  if (b > 0.99) b = 0.99;

  order_rows_by_score(scratch, n, differ);
  const std::span<uint32_t> order(scratch.order.data(), n);
  const uint64_t n_top =
      std::max<uint64_t>(1, saturating_cast<uint64_t>(std::floor(a * static_cast<double>(n))));
  const std::size_t top = static_cast<std::size_t>(std::min<uint64_t>(n_top, n));
  const uint64_t n_other = saturating_cast<uint64_t>(std::floor(b * static_cast<double>(n)));
  std::vector<uint32_t> sample;
  sample.reserve(top + static_cast<std::size_t>(std::min<uint64_t>(n - top, n_other)));
  sample.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top));

  if (n_other > 0 && n_top < n) {
    const std::span<uint32_t> rest = order.subspan(top);
    const std::size_t r = rest.size();
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(r, n_other));
    for (std::size_t j = 0; j < take; ++j) {
      const std::size_t k = static_cast<std::size_t>(rng.uniform_range(j, r));
      std::swap(rest[j], rest[k]);
    }
    const double w = b > 0.0 ? (1.0 - a) / b : 1.0;
    for (std::size_t j = 0; j < take; ++j) {
      const uint32_t row = rest[j];
      sample.push_back(row);
      if (w > 0.0 && w != 1.0) {
        grad[row] *= w;
        hess[row] *= w;
      }
    }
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

}  // namespace orvane
