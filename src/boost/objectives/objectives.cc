#include "boost/objectives/objectives.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "record/model.h"

namespace orvane {
namespace {

constexpr double kHessianFloor = 1e-16;
// The "rank" row helpers of the header floor their hessians at the same value.
static_assert(kHessianFloor == 1e-16);
// Rows per block of the logistic kernel: their exponentials are taken first, in a loop of
// nothing else, and the rest of each row's arithmetic then runs on pairs of rows at once.
constexpr std::size_t kExpBlockRows = 256;
// Above this many (positive, negative) pairs the rank mix switches from exact pair sums to a
// 256-bin score histogram: the exact form costs one exp per pair.
constexpr uint64_t kMaxExactPairs = 2000000;
constexpr int kPairBins = 256;
constexpr std::size_t kHuberSampleRows = 16384;
// How many rows ahead the "rank" kernel prefetches its partners' scores.
constexpr std::size_t kRankPrefetchRows = 16;

inline bool is_positive(double label) { return label > 0.5; }  // NaN counts as negative

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Pair probability: the lower clamp keeps exp finite, the upper one short-cuts to 1. A NaN
// stays NaN.
inline double pair_probability(double x) {
  if (x < -50.0) x = -50.0;
  if (x > 50.0) return 1.0;
  return 1.0 / (1.0 + std::exp(-x));
}

inline double focal_weight(bool positive, double p, double w1, double w0, double gamma) {
  double w = positive ? w1 : w0;
  if (gamma > 0.0) {
    const double q = positive ? 1.0 - p : p;
    w *= std::pow(2.0 * clamp_keep_nan(q, 0.0, 1.0), gamma);
  }
  return w;
}

// The weight of p (1 - p) in a focal row's hessian: the larger of (1 + gamma) w and the class
// weight. The focal weight w falls with the row's own margin, so (p - y) w is the slope of a loss
// whose curvature is (1 + gamma) w p (1 - p), not w p (1 - p): taken alone, w p (1 - p) made
// every Newton step (1 + gamma) times too long. And on the rows the weight shrinks (those the
// fit already gets right, nearly all rows of the common class where the other is rare) even
// that curvature is near zero: the hessians of a node then fall below min_child_weight, every
// tree is one leaf, and its step, the few hard rows' gradient over almost no curvature, carries
// every margin far past where the gradients turn (and back further, round after round). Those
// rows keep the plain logistic curvature of their class: their gradients stay focal, and the
// steps only get shorter where the weight would have made them long.
inline double focal_curvature_weight(double w, double class_weight, double gamma) {
  return std::max((1.0 + gamma) * w, class_weight);
}

// Runs body(begin, end) over the rows: 1024-row blocks on the pool from 4096 rows on, one
// inline range below that. The kernels make every row independent of the others, so both
// give the same vectors.
template <class Body>
void for_row_blocks(std::size_t n, Body&& body) {
  if (n >= kGradientParallelRows) {
    parallel_for_chunks(n, kGradientBlockRows, body);
  } else {
    body(std::size_t{0}, n);
  }
}

struct ClassWeights {
  double w0 = 1.0;
  double w1 = 1.0;
};

ClassWeights binary_class_weights(std::span<const double> class_weights) {
  ClassWeights w;
  if (class_weights.size() >= 2) {
    auto usable = [](double v) { return std::isfinite(v) && v > 0.0 ? v : 1.0; };
    w.w0 = usable(class_weights[0]);
    w.w1 = usable(class_weights[1]);
  }
  return w;
}

// Median of a non-empty list, reordering it: the middle element, or the mean of the two middle
// elements for an even count. Selection gives the same values a full sort would.
double median_in_place(std::vector<double>& v) {
  const std::size_t m = v.size();
  const std::size_t mid = m / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  const double upper = v[mid];
  if (m % 2 == 1) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + mid);
  return (lower + upper) * 0.5;
}

// Rows [begin, end) of the Poisson gradients: each row's alone, so blocks on the pool give the
// same vectors as one pass.
void gradient_kernel_poisson(std::span<const double> y, std::span<const double> s,
                             std::span<double> g, std::span<double> h, std::size_t begin,
                             std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    const double mu = cap_at(std::exp(s[i]), 1e15);
    g[i] = mu - y[i];
    h[i] = floor_at(mu, kHessianFloor);
  }
}

// What every row's pair sums are divided by: the larger class's row count, the same for both
// classes. Each pair adds as much to its positive row's gradient as it takes from its negative
// row's, so with one divisor the pair gradients sum to zero and the term only ranks. Dividing
// each row's sum by the other class's count instead (a mean over its own pairs) weighs the two
// ends of a pair unequally wherever the classes differ in size: with rare positives every
// negative row's mean is as large as a positive row's, the term pushes all margins down round
// after round, and its pull outgrows the logistic term's. The larger count keeps every row's
// term a mean or less (at most tau, as a logistic gradient is at most 1), and for classes of
// equal size it is the mean over the row's pairs.
double pair_divisor(double n_pos, double n_neg) { return std::max(n_pos, n_neg); }

// Logistic loss mixed with a pairwise ranking term between every positive and every negative
// row. a_g and a_h receive the pair gradient and hessian of each row.
void exact_pair_terms(std::span<const double> s, const std::vector<std::size_t>& pos,
                      const std::vector<std::size_t>& neg, double tau, std::vector<double>& a_g,
                      std::vector<double>& a_h) {
  const double per = pair_divisor(static_cast<double>(pos.size()), static_cast<double>(neg.size()));
  const double tau2 = tau * tau;
  for (std::size_t i : pos) {
    double grad = 0.0;
    double hess = 0.0;
    const double si = s[i];
    for (std::size_t j : neg) {
      const double p = pair_probability(tau * (si - s[j]));
      const double e = floor_at(p * (1.0 - p), kHessianFloor);
      a_g[j] += 1.0 - p;
      a_h[j] += e;
      grad += p - 1.0;
      hess += e;
    }
    a_g[i] = tau * grad / per;
    a_h[i] = floor_at(tau2 * hess / per, kHessianFloor);
  }
  for (std::size_t j : neg) {
    a_g[j] = tau * a_g[j] / per;
    a_h[j] = floor_at(tau2 * a_h[j] / per, kHessianFloor);
  }
}

// The pair terms approximated on a shared 256-bin grid of the scores: rows of one class in one
// bin share their pair gradient and hessian.
struct PairHistogram {
  double lo = -1.0;
  double hi = 1.0;
  double scale = 1.0;
  std::array<double, kPairBins> pos_g{}, pos_h{}, neg_g{}, neg_h{};

  // Non-finite scores share the middle bin; the others are rounded (halves away from zero)
  // onto the grid after clamping to the range.
  int bin(double x) const {
    if (!std::isfinite(x)) return 128;
    const double clamped = x < lo ? lo : (x > hi ? hi : x);
    const double r = std::round(scale * (clamped - lo));
    if (!(r > 0.0)) return 0;  // also a NaN from a degenerate range
    if (r > 255.0) return 255;
    return static_cast<int>(r);
  }
};

PairHistogram histogram_pair_terms(std::span<const double> y, std::span<const double> s,
                                   double n_pos, double n_neg, double tau) {
  const std::size_t n = y.size();
  // Score range from the finite scores, trimmed to eight standard deviations around the mean.
  std::size_t count = 0;
  double lo_seen = std::numeric_limits<double>::infinity();
  double hi_seen = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  double sum_sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = s[i];
    if (!std::isfinite(x)) continue;
    ++count;
    lo_seen = std::min(lo_seen, x);
    hi_seen = std::max(hi_seen, x);
    sum += x;
    sum_sq += x * x;
  }
  PairHistogram t;
  double mean = 0.0;
  if (count == 0) {
    t.lo = -1.0;
    t.hi = 1.0;
  } else {
    const double c = static_cast<double>(count);
    mean = sum / c;
    const double var = std::max(sum_sq / c - mean * mean, 0.0);
    const double sd = std::sqrt(var);
    t.lo = lo_seen;
    t.hi = hi_seen;
    if (std::isfinite(sd) && sd > 1e-12) {
      t.lo = std::max(lo_seen, mean - 8.0 * sd);
      t.hi = std::min(hi_seen, mean + 8.0 * sd);
    }
  }
  if (!std::isfinite(t.lo) || !std::isfinite(t.hi) || t.hi <= t.lo + 1e-12) {
    t.lo = mean - 1.0;
    t.hi = mean + 1.0;
  }
  t.scale = 255.0 / std::max(t.hi - t.lo, 1e-12);
  const double width = 1.0 / t.scale;

  std::array<double, kPairBins> count_pos{}, count_neg{};
  for (std::size_t i = 0; i < n; ++i) {
    const int b = t.bin(s[i]);
    if (is_positive(y[i])) {
      count_pos[b] += 1.0;
    } else {
      count_neg[b] += 1.0;
    }
  }
  const double tau2 = tau * tau;
  const double per = pair_divisor(n_pos, n_neg);
  for (int k = 0; k < kPairBins; ++k) {
    const double centre_k = t.lo + width * k;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (int l = 0; l < kPairBins; ++l) {
      if (count_neg[l] <= 0.0 && count_pos[l] <= 0.0) continue;
      const double p = pair_probability(tau * (centre_k - (t.lo + width * l)));
      const double e = floor_at(p * (1.0 - p), kHessianFloor);
      if (count_neg[l] > 0.0) {
        s1 += p * count_neg[l];
        s2 += e * count_neg[l];
      }
      if (count_pos[l] > 0.0) {
        s3 += p * count_pos[l];
        s4 += e * count_pos[l];
      }
    }
    // n_neg / per is exactly 1 where the negatives are the larger class.
    t.pos_g[k] = tau * (s1 / per - n_neg / per);
    t.pos_h[k] = floor_at(tau2 * s2 / per, kHessianFloor);
    t.neg_g[k] = tau * s3 / per;
    t.neg_h[k] = floor_at(tau2 * s4 / per, kHessianFloor);
  }
  return t;
}

// Splits the rows into the positive and the negative class, in row order.
void split_by_class(std::span<const double> y, GradientScratch& scratch) {
  scratch.positives.clear();
  scratch.negatives.clear();
  for (std::size_t i = 0; i < y.size(); ++i) {
    (is_positive(y[i]) ? scratch.positives : scratch.negatives).push_back(i);
  }
}

void binary_gradients(const ObjectiveSettings& settings, std::span<const double> y,
                      std::span<const double> s, std::span<double> g, std::span<double> h,
                      GradientScratch& scratch) {
  const std::size_t n = y.size();
  const ClassWeights cw = binary_class_weights(settings.class_weights);
  const double gamma = settings.binary_focus_gamma;
  const double alpha = settings.rank_mix_alpha;

  if (binary_gradients_by_rows(settings)) {
    for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
      gradient_kernel_logistic(s, y, {cw.w1, cw.w0, gamma}, g, h, begin, end);
    });
    return;
  }

  if (n == 0) return;
  split_by_class(y, scratch);
  const std::vector<std::size_t>& pos = scratch.positives;
  const std::vector<std::size_t>& neg = scratch.negatives;
  if (pos.empty() || neg.empty()) {
    gradient_kernel_logistic(s, y, {cw.w1, cw.w0, gamma}, g, h, 0, n);
    return;
  }
  const double tau = 1.0 / floor_at(settings.rank_pair_temperature, 0.05);
  const double n_pos = static_cast<double>(pos.size());
  const double n_neg = static_cast<double>(neg.size());

  auto combine = [&](std::size_t i, double a_g, double a_h) {
    const bool positive = is_positive(y[i]);
    const double p = pair_probability(s[i]);
    const double w = focal_weight(positive, p, cw.w1, cw.w0, gamma);
    g[i] = w * ((1.0 - alpha) * (p - y[i]) + alpha * a_g);
    const double logistic_h = floor_at(p * (1.0 - p), kHessianFloor);
    if (!(gamma > 0.0)) {
      h[i] = w * floor_at((1.0 - alpha) * logistic_h + alpha * a_h, kHessianFloor);
      return;
    }
    // The logistic part's curvature under a focal weight, as in the row-wise kernel.
    const double wh = focal_curvature_weight(w, positive ? cw.w1 : cw.w0, gamma);
    h[i] = floor_at((1.0 - alpha) * logistic_h * wh + alpha * a_h * w, kHessianFloor * w);
  };

  if (saturating_mul(pos.size(), neg.size()) <= kMaxExactPairs) {
    std::vector<double>& a_g = scratch.pair_g;
    std::vector<double>& a_h = scratch.pair_h;
    a_g.assign(n, 0.0);
    a_h.assign(n, 0.0);
    exact_pair_terms(s, pos, neg, tau, a_g, a_h);
    for (std::size_t i = 0; i < n; ++i) combine(i, a_g[i], a_h[i]);
  } else {
    const PairHistogram t = histogram_pair_terms(y, s, n_pos, n_neg, tau);
    for (std::size_t i = 0; i < n; ++i) {
      const int b = t.bin(s[i]);
      if (is_positive(y[i])) {
        combine(i, t.pos_g[b], t.pos_h[b]);
      } else {
        combine(i, t.neg_g[b], t.neg_h[b]);
      }
    }
  }
}

// Whether rows [0, n) of y have the classes in cp (1 relevant, 0 not), checked every round.
// Every row is read, without an early exit, so that the loop runs in vectors: the compiler turns
// the double comparisons into byte flags in vectors with AVX2 only, so there is a clone for it.
__attribute__((target_clones("avx2", "default"))) bool rows_have_classes(const double* yp,
                                                                         const uint8_t* cp,
                                                                         std::size_t n) {
  uint8_t differ = 0;
  for (std::size_t i = 0; i < n; ++i)
    differ |= static_cast<uint8_t>((is_positive(yp[i]) ? 1 : 0) ^ cp[i]);
  return differ == 0;
}

bool same_classes(std::span<const double> y, const std::vector<uint8_t>& classes) {
  return classes.size() == y.size() && rows_have_classes(y.data(), classes.data(), y.size());
}

}  // namespace

std::vector<std::size_t> rank_partner_rows(std::span<const double> y) {
  const std::size_t n = y.size();
  std::vector<std::size_t> pos, neg;
  for (std::size_t i = 0; i < n; ++i) (is_positive(y[i]) ? pos : neg).push_back(i);
  if (pos.empty() || neg.empty()) return {};
  std::vector<std::size_t> partner(n);
  std::size_t* out = partner.data();
  for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
    RankPartnerCursor to_neg = rank_partner_cursor(begin, neg.size());
    RankPartnerCursor to_pos = rank_partner_cursor(begin, pos.size());
    for (std::size_t i = begin; i < end; ++i) {
      out[i] = is_positive(y[i]) ? neg[to_neg.pos] : pos[to_pos.pos];
      advance(to_neg);
      advance(to_pos);
    }
  });
  return partner;
}

namespace {

// Each row's partner row in scratch.partners, formed anew only when the rows' classes differ
// from those it was formed for (the scores do not enter). Returns the partners, empty for one
// class.
std::span<const std::size_t> rank_partners(std::span<const double> y, GradientScratch& scratch) {
  if (scratch.paired && same_classes(y, scratch.paired_classes)) return scratch.partners;
  scratch.paired_classes.resize(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) scratch.paired_classes[i] = is_positive(y[i]) ? 1 : 0;
  scratch.partners = rank_partner_rows(y);
  scratch.paired = true;
  return scratch.partners;
}

// Pairwise logistic loss against one partner of the opposite class per row. The partner walks
// the opposite class's rows with a Knuth multiplicative stride, so partners spread over them
// without any generator draw. Rows are independent of each other, so blocks of rows give the
// same vectors as one pass. The pairing is kept in the scratch across calls: each round then
// reads every row's partner score where it lies, with no class lists or cursors to rebuild.
void rank_gradients(std::span<const double> y, std::span<const double> s, std::span<double> g,
                    std::span<double> h, GradientScratch& scratch) {
  const std::size_t n = y.size();
  const std::span<const std::size_t> partner = rank_partners(y, scratch);
  for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
    rank_gradient_rows(y, s, partner, g, h, begin, end);
  });
  if (!partner.empty()) remove_rank_shift(g.first(n), h.first(n));
}

}  // namespace

namespace {

// gradient_kernel_logistic with exp(-s) of row i from neg_exp(i).
template <class NegExp>
void logistic_rows(const LogisticRows& rows, LogisticWeights weights, std::span<double> g,
                   std::span<double> h, std::size_t begin, std::size_t end, NegExp&& neg_exp) {
  const double w1 = weights.w1;
  const double w0 = weights.w0;
  const double gamma = weights.gamma;
  const double* sp = rows.s.data();
  const double* yp = rows.y.data();
  double* gp = g.data();
  double* hp = h.data();
  if (!(gamma > 0.0)) {
    // The weight is the class's alone: sigmoid(s) = 1 / (1 + exp(-s)) and the rest of the
    // row's formula as below, with max(x, floor) as floor_at takes it for a floor that is no
    // NaN (a NaN x gives the floor).
    double e[kExpBlockRows];
    for (std::size_t b = begin; b < end; b += kExpBlockRows) {
      const std::size_t n = std::min(end - b, kExpBlockRows);
      for (std::size_t k = 0; k < n; ++k) e[k] = neg_exp(b + k);
      for (std::size_t k = 0; k < n; ++k) {
        const double p = 1.0 / (1.0 + e[k]);
        const double label = yp[b + k];
        const double w = is_positive(label) ? w1 : w0;
        const double q = p * (1.0 - p);
        gp[b + k] = (p - label) * w;
        hp[b + k] = (q >= kHessianFloor ? q : kHessianFloor) * w;
      }
    }
    return;
  }
  for (std::size_t j = begin; j < end; ++j) {
    const double p = sigmoid(sp[j]);
    const bool positive = is_positive(yp[j]);
    const double w = focal_weight(positive, p, w1, w0, gamma);
    gp[j] = (p - yp[j]) * w;
    hp[j] = floor_at(p * (1.0 - p), kHessianFloor) *
            focal_curvature_weight(w, positive ? w1 : w0, gamma);
  }
}

// How many rows ahead the shared exponentials are fetched: a row's group lies anywhere.
constexpr std::size_t kGroupPrefetchRows = 16;

}  // namespace

void gradient_kernel_logistic(std::span<const double> s, std::span<const double> y,
                              LogisticWeights weights, std::span<double> g, std::span<double> h,
                              std::size_t begin, std::size_t end) {
  const double* sp = s.data();
  logistic_rows({s, y}, weights, g, h, begin, end,
                [sp](std::size_t i) { return std::exp(-sp[i]); });
}

void binary_gradient_rows(const ObjectiveSettings& settings, const LogisticRows& rows,
                          std::span<double> g, std::span<double> h, std::size_t begin,
                          std::size_t end) {
  if (rows.group_of == nullptr) {
    binary_gradient_rows(settings, rows.y, rows.s, g, h, begin, end);
    return;
  }
  ORVANE_CHECK(binary_gradients_by_rows(settings), "row-wise gradients of a pairwise objective");
  ORVANE_CHECK(end <= rows.y.size() && end <= rows.s.size() && end <= g.size() && end <= h.size(),
               "gradient rows beyond the labels, scores or outputs");
  const ClassWeights cw = binary_class_weights(settings.class_weights);
  const double* sp = rows.s.data();
  const uint32_t* group_of = rows.group_of;
  const NegExpOfScore* groups = rows.groups;
  auto neg_exp = [&](std::size_t i) {
    if (i + kGroupPrefetchRows < end) __builtin_prefetch(groups + group_of[i + kGroupPrefetchRows]);
    const NegExpOfScore& shared = groups[group_of[i]];
    if (std::bit_cast<uint64_t>(sp[i]) == std::bit_cast<uint64_t>(shared.score)) {
      return shared.neg_exp;
    }
    return std::exp(-sp[i]);
  };
  logistic_rows(rows, {cw.w1, cw.w0, settings.binary_focus_gamma}, g, h, begin, end, neg_exp);
}

// The pairwise loss compares rows of opposite classes only: it does not change when every margin
// moves by the same amount. Each row's one-partner gradient holds only its own half of its pair,
// so the gradients do not sum to zero: where one class is rare, the many rows of the other all
// push the margins one way, every tree spends its step on that shift, and lambda_reg, which
// charges each extra leaf for the shift it repeats, outweighs every split that would rank the
// rows (the trees stop at one leaf). The shift is taken out, g - h G / H with G and H the sums
// in row order: the Newton step of a single leaf is then 0, and a split's gain at lambda_reg 0
// is what it was. Rows whose values are not finite (a NaN score, and the rows it partners) are
// left out of the sums, so they do not undo the others' correction; their own values stay NaN.
void remove_rank_shift(std::span<double> g, std::span<const double> h) {
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (!std::isfinite(g[i]) || !std::isfinite(h[i])) continue;
    grad_sum += g[i];
    hess_sum += h[i];
  }
  if (!(hess_sum > 0.0) || !std::isfinite(grad_sum / hess_sum)) return;
  const double shift = grad_sum / hess_sum;
  for_row_blocks(g.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) g[i] -= h[i] * shift;
  });
}

void rank_gradient_rows(std::span<const double> y, std::span<const double> s,
                        std::span<const std::size_t> partner, std::span<double> g,
                        std::span<double> h, std::size_t begin, std::size_t end) {
  const double* sp = s.data();
  const double* yp = y.data();
  double* gp = g.data();
  double* hp = h.data();
  if (partner.empty()) {
    for (std::size_t i = begin; i < end; ++i) {
      const RowGradient r = rank_single_class_gradient(yp[i], sp[i]);
      gp[i] = r.g;
      hp[i] = r.h;
    }
    return;
  }
  const std::size_t* pp = partner.data();
  for (std::size_t i = begin; i < end; ++i) {
    // The partners lie anywhere: their scores are asked for a few rows ahead.
    if (i + kRankPrefetchRows < end) __builtin_prefetch(sp + pp[i + kRankPrefetchRows]);
    const RowGradient r = rank_pair_gradient(is_positive(yp[i]), sp[i], sp[pp[i]]);
    gp[i] = r.g;
    hp[i] = r.h;
  }
}

void gradient_kernel_huber(std::span<const double> s, std::span<const double> y, double delta,
                           std::span<double> g, std::span<double> h, std::size_t begin,
                           std::size_t end) {
  const double* sp = s.data();
  const double* yp = y.data();
  double* gp = g.data();
  double* hp = h.data();
  for (std::size_t j = begin; j < end; ++j) {
    const double r = sp[j] - yp[j];
    const double a = std::fabs(r);
    if (a <= delta) {
      gp[j] = r;
      hp[j] = 1.0;
    } else {
      gp[j] = delta * (std::isnan(r) ? r : std::copysign(1.0, r));
      hp[j] = delta / a;
    }
  }
}

void gradient_kernel_squared(std::span<const double> s, std::span<const double> y,
                             std::span<double> g, std::span<double> h, std::size_t begin,
                             std::size_t end) {
  const double* sp = s.data();
  const double* yp = y.data();
  double* gp = g.data();
  double* hp = h.data();
  for (std::size_t j = begin; j < end; ++j) {
    gp[j] = sp[j] - yp[j];
    hp[j] = 1.0;
  }
}

double auto_huber_delta(std::span<const double> y, std::span<const double> s) {
  const std::size_t m = std::min(s.size(), y.size());
  if (m == 0) return 0.0;
  const std::size_t stride = (m + kHuberSampleRows - 1) / kHuberSampleRows;
  std::vector<double> r;
  r.reserve((m + stride - 1) / stride);
  for (std::size_t i = 0; i < m; i += stride) {
    const double v = s[i] - y[i];
    if (std::isfinite(v)) r.push_back(v);
  }
  if (r.size() < 4) return 0.0;
  const double median = median_in_place(r);
  for (double& v : r) v = std::fabs(v - median);
  const double sigma = median_in_place(r) * 1.4826;
  if (std::isfinite(sigma) && sigma > 1e-12) return sigma * 1.345;
  return 0.0;
}

bool binary_gradients_by_rows(const ObjectiveSettings& settings) {
  return settings.task == Task::kBinary && !(settings.rank_mix_alpha > 0.0);
}

void binary_gradient_rows(const ObjectiveSettings& settings, std::span<const double> y,
                          std::span<const double> s, std::span<double> g, std::span<double> h,
                          std::size_t begin, std::size_t end) {
  ORVANE_CHECK(binary_gradients_by_rows(settings), "row-wise gradients of a pairwise objective");
  ORVANE_CHECK(end <= y.size() && end <= s.size() && end <= g.size() && end <= h.size(),
               "gradient rows beyond the labels, scores or outputs");
  const ClassWeights cw = binary_class_weights(settings.class_weights);
  gradient_kernel_logistic(s, y, {cw.w1, cw.w0, settings.binary_focus_gamma}, g, h, begin, end);
}

bool regression_gradients_by_rows(const ObjectiveSettings& settings) {
  return settings.task == Task::kRegression && !(settings.huber_delta < 0.0);
}

void regression_gradient_rows(const ObjectiveSettings& settings, std::span<const double> y,
                              std::span<const double> s, std::span<double> g, std::span<double> h,
                              std::size_t begin, std::size_t end) {
  ORVANE_CHECK(regression_gradients_by_rows(settings),
               "row-wise gradients of a threshold drawn from every residual");
  ORVANE_CHECK(end <= y.size() && end <= s.size() && end <= g.size() && end <= h.size(),
               "gradient rows beyond the labels, scores or outputs");
  // compute_gradients' choice of kernel: a threshold above zero is Huber's, zero or NaN plain
  // squared error.
  const double delta = settings.huber_delta;
  if (delta > 0.0) {
    gradient_kernel_huber(s, y, delta, g, h, begin, end);
  } else {
    gradient_kernel_squared(s, y, g, h, begin, end);
  }
}

void poisson_gradient_rows(std::span<const double> y, std::span<const double> s,
                           std::span<double> g, std::span<double> h, std::size_t begin,
                           std::size_t end) {
  ORVANE_CHECK(end <= y.size() && end <= s.size() && end <= g.size() && end <= h.size(),
               "gradient rows beyond the labels, scores or outputs");
  gradient_kernel_poisson(y, s, g, h, begin, end);
}

void compute_gradients(const ObjectiveSettings& settings, std::span<const double> y,
                       std::span<const double> s, std::span<double> g, std::span<double> h) {
  GradientScratch scratch;
  compute_gradients(settings, y, s, g, h, scratch);
}

void compute_gradients(const ObjectiveSettings& settings, std::span<const double> y,
                       std::span<const double> s, std::span<double> g, std::span<double> h,
                       GradientScratch& scratch) {
  const std::size_t n = y.size();
  ORVANE_CHECK(s.size() >= n && g.size() >= n && h.size() >= n,
               "compute_gradients: scores or outputs shorter than the labels");
  const Task task = settings.task;
  if (task == Task::kRegression) {
    double delta = settings.huber_delta;
    if (delta < 0.0) delta = auto_huber_delta(y, s);
    if (delta > 0.0) {
      for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
        gradient_kernel_huber(s, y, delta, g, h, begin, end);
      });
    } else {
      for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
        gradient_kernel_squared(s, y, g, h, begin, end);
      });
    }
  } else if (task == Task::kPoisson) {
    for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
      gradient_kernel_poisson(y, s, g, h, begin, end);
    });
  } else if (task == Task::kBinary) {
    binary_gradients(settings, y, s, g, h, scratch);
  } else if (task == Task::kRank) {
    rank_gradients(y, s, g, h, scratch);
  } else {
    gradient_kernel_squared(s, y, g, h, 0, n);
  }
}

double focal_chance_gain_scale(const ObjectiveSettings& settings, std::span<const double> y,
                               std::span<const double> s) {
  const double gamma = settings.binary_focus_gamma;
  if (settings.task != Task::kBinary || !(gamma > 0.0)) return 1.0;
  const ClassWeights cw = binary_class_weights(settings.class_weights);
  // Chance gains, focal and plain: the sums of w^2 v and of the hessians.
  double focal_chance = 0.0;
  double focal_curvature = 0.0;
  double plain_chance = 0.0;
  double plain_curvature = 0.0;
  const std::size_t n = std::min(y.size(), s.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double p = sigmoid(s[i]);
    const bool positive = is_positive(y[i]);
    const double class_weight = positive ? cw.w1 : cw.w0;
    const double w = focal_weight(positive, p, cw.w1, cw.w0, gamma);
    const double v = floor_at(p * (1.0 - p), kHessianFloor);
    focal_chance += w * w * v;
    focal_curvature += focal_curvature_weight(w, class_weight, gamma) * v;
    plain_chance += class_weight * class_weight * v;
    plain_curvature += class_weight * v;
  }
  const double scale = (focal_chance / focal_curvature) / (plain_chance / plain_curvature);
  return std::isfinite(scale) && scale > 0.0 && scale < 1.0 ? scale : 1.0;
}

ObjectiveSettings objective_settings(const OrvaneModel& m) {
  ObjectiveSettings s;
  s.task = task_of(m.task);
  s.huber_delta = m.huber_delta;
  s.class_weights = m.class_weights;
  s.binary_focus_gamma = m.binary_focus_gamma;
  s.rank_mix_alpha = m.rank_mix_alpha;
  s.rank_pair_temperature = m.rank_pair_temperature;
  return s;
}

}  // namespace orvane
