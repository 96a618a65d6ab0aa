/*
 * Checks the search for the best split of one feature by recomputing it with a slow, plainly
 * written reference and comparing the two. For a grid of settings, random columns are binned, a
 * node's rows are summed into per-bin gradients and hessians, and those sums go to the histogram
 * scan while the raw rows go to the rows scan. The reference scores candidates through one shared
 * gain function, then picks a winner separately for numeric and categorical features. The
 * remaining tests pin small cases worked by hand, the category orderings, the cut flags and the
 * faults on short buffers.
 */
#include "split/scan/feature_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/status.h"
#include "testing/split_test_util.h"

namespace orvane {
namespace {

using split_test::Column;
using split_test::make_binned;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- A brute-force reference, written from the rules as stated --------------------------------
//
// It enumerates every threshold with both missing sides, and every cut prefix of every category
// ordering, scores each one with the whole gain chain spelled out term by term, applies the
// neighbour smoothing as "each threshold's final gain depends on the next admitted threshold of
// its direction", and picks the first strict maximum in the order the comparisons happen.

struct Ref {
  // Holds what stays fixed while one feature is scored. The settings are a copy, so they must be
  // final before this is built; the data is only pointed to and must outlive it.
  SplitSettings s;
  const BinnedData* data;
  uint64_t feature;
  // Monotone sign: above zero the left weight may not exceed the right one, below zero the
  // reverse, and zero means no constraint.
  int8_t c;
};

double ref_s(double x, double l1) {
  if (l1 <= 0.0) return x;
  return x > l1 ? x - l1 : (x < -l1 ? x + l1 : 0.0);
}

// Deterministic noise in [-1, 1]. The products wrap modulo 2^64 on purpose, and the final bits are
// read as a signed integer and divided by 2^63. The same seed, feature and index give the same
// value, so the candidate numbering has to match the scan's exactly.
double ref_noise(uint64_t seed, uint64_t feature, uint64_t i) {
  uint64_t seed_f = seed * 0x9E3779B97F4A7C15ULL;
  seed_f += feature;
  seed_f *= 0x517CC1B727220A95ULL;
  uint64_t x = seed_f + i;
  x = x ^ (x >> 32);
  x = x * 0xBF58476D1CE4E5B9ULL;
  x = x ^ (x >> 32);
  return static_cast<double>(static_cast<int64_t>(x)) / 9223372036854775808.0;
}

// Hessian of the lighter child. A NaN side is ignored in favour of the other, and a negative or
// doubly NaN result becomes 0, so (NaN, 3) gives 3 and (-1, 3) gives 0.
double ref_hmin(double hl, double hr) {
  double m = std::isnan(hl) ? hr : (std::isnan(hr) ? hl : std::min(hl, hr));
  return std::isnan(m) || m < 0.0 ? 0.0 : m;
}

// A maximum that turns NaN into the floor. std::max would give a result that depends on the
// argument order when one of them is NaN.
double ref_max(double x, double floor) { return std::isnan(x) || x < floor ? floor : x; }

// Shrinks a gain by the lighter child's hessian and then takes off a curvature term. With gain 6,
// pen 1, hl = hr = 2, h = 4 and lambda 0, d is 0.5 * (0.5 + 0.5 - 0.25) = 0.375, and the result is
// 6 * 2 / 3 - 0.375 = 3.625. The result can be negative, which switches off the later steps that
// ask for a positive gain.
double ref_shrink(double gain, double pen, double gl, double hl, double gr, double hr, double h,
                  double lambda) {
  const double hmin = ref_hmin(hl, hr);
  const double d =
      ref_max(0.5 * (1.0 / ref_max(lambda + hl, 1e-12) + 1.0 / ref_max(lambda + hr, 1e-12) -
                     1.0 / ref_max(lambda + h, 1e-12)),
              0.0);
  return gain * hmin / ref_max(hmin + pen, 1e-12) - pen * d;
}

// The gain of one candidate, or NaN when it is not admitted or not finite.
double ref_gain(const Ref& r, bool categorical, double gl, double hl, double gr, double hr,
                double g, double h, double h_miss, uint64_t n_cand, uint64_t n_cut,
                uint64_t index) {
  const SplitSettings& s = r.s;
  const BinnedData& d = *r.data;
  const double lambda = s.lambda;
  // Written as a negated test so that a NaN hessian is rejected too; hl < min_child_weight would
  // let it through.
  if (!(hl >= s.min_child_weight && hr >= s.min_child_weight)) return kNaN;
  // Categories have no order, so the sign applies to numeric features only. The weights compared
  // here use the raw gradients, without the l1 threshold that the gain applies below.
  if (!categorical && r.c != 0) {
    const double wl = -gl / (lambda + hl);
    const double wr = -gr / (lambda + hr);
    if (r.c > 0 && !(wl <= wr)) return kNaN;
    if (r.c < 0 && !(wl >= wr)) return kNaN;
  }
  // The l1 threshold acts on the left, right and parent sums separately, so the thresholded
  // children need not add up to the thresholded parent.
  const double sl = ref_s(gl, s.l1), sr = ref_s(gr, s.l1), sp = ref_s(g, s.l1);
  double gain =
      0.5 * (sl * sl / (lambda + hl) + sr * sr / (lambda + hr) - sp * sp / (lambda + h)) - s.gamma;
  if (s.gain_penalty > 0.0) {
    gain = gain -
           0.5 * s.gain_penalty * (1.0 / (lambda + hl) + 1.0 / (lambda + hr) - 1.0 / (lambda + h));
  }
  const double nf = static_cast<double>(std::max<uint64_t>(d.n_features, 1));
  const double q = d.split_pessimism;
  // Only a finite, positive gain is shrunk. A gain at or below zero passes unchanged, because
  // multiplying a negative number by a factor below one would raise it.
  if (q > 0.0 && std::isfinite(gain) && gain > 0.0) {
    // The charge grows with the log of features times candidates, and the floor of 2 keeps it
    // above zero for a single feature with a single threshold.
    const double pen = q * std::log(ref_max(nf * static_cast<double>(n_cand), 2.0));
    gain = ref_shrink(gain, pen, gl, hl, gr, hr, h, lambda);
  }
  // A second shrink for categories, charged by the number of cut positions in the ordering at
  // hand. It works on the gain left by the first shrink, so the two cannot be swapped.
  if (categorical && d.cat_audit_strength > 0.0 && std::isfinite(gain) && gain > 0.0) {
    const double pen = d.cat_audit_strength * std::log(ref_max(static_cast<double>(n_cut), 2.0));
    gain = ref_shrink(gain, pen, gl, hl, gr, hr, h, lambda);
  }
  const double k = d.split_contrast_penalty;
  if (k > 0.0 && std::isfinite(gain) && gain > 0.0) {
    // Unlike the monotone check, the contrast uses the l1-thresholded gradients, so two children
    // that both fall inside the threshold have equal weights.
    const double wl = -ref_s(gl, s.l1) / (hl + lambda);
    const double wr = -ref_s(gr, s.l1) / (hr + lambda);
    const double diff = wl - wr;
    // Children that predict the same value, or a difference that is not finite, give a gain of 0
    // and not NaN. The candidate therefore stays admitted and can still win.
    if (!std::isfinite(diff) || std::fabs(diff) <= 1e-15) {
      gain = 0.0;
    } else {
      // Squared weight difference over the sum of the inverse regularised hessians, so the same
      // difference counts for more when both children are heavy.
      const double z2 = ref_max(
          diff * diff /
              ref_max(1.0 / ref_max(hr + lambda, 1e-12) + 1.0 / ref_max(hl + lambda, 1e-12), 1e-12),
          0.0);
      // The log is floored again, this time at 1. With two features, 23 thresholds and k = 0.05,
      // the gate is 0.05 * log(46), about 0.19; with one feature and one threshold it is k itself.
      const double t = k * ref_max(std::log(ref_max(nf * static_cast<double>(n_cand), 2.0)), 1.0);
      if (z2 <= t) {
        gain = 0.0;
      } else {
        // The factor rises from 0 at the gate towards 1, so z2 = 2t keeps half the gain and the
        // gain has no jump at the gate.
        gain = gain * std::clamp(1.0 - t / z2, 0.0, 1.0);
        // Features numbered from n_raw_features up pay an extra shrink. It sits inside the
        // contrast branch, so it has no effect when split_contrast_penalty is zero, which the
        // "virtual without contrast" case exercises.
        if (gain > 0.0 && d.n_features > d.n_raw_features && r.feature >= d.n_raw_features) {
          // The strength is at least a tenth of the contrast penalty, even with no pessimism set.
          // std::max is avoided for a NaN q, where that tenth is used alone.
          const double c2 = std::isnan(q) ? 0.1 * k : std::max(q, 0.1 * k);
          if (c2 > 0.0) {
            // The log is taken over unordered pairs of raw features: 5 give 20 / 2 = 10 and a log
            // of about 2.3. With one or two, the pair count is raised to 2 and the log to 1.
            const uint64_t m = std::max<uint64_t>(d.n_raw_features, 2);
            const uint64_t pairs = m * (m - 1);
            const double lv =
                std::max(std::log(static_cast<double>(std::max<uint64_t>(pairs / 2, 2))), 1.0);
            const double hmin = ref_hmin(hl, hr);
            gain = gain * hmin / ref_max(hmin + c2 * lv, 1e-12);
          }
        }
      }
    }
  }
  // Charged only when both missing and present rows carry hessian, and charged alike whichever
  // side the missing rows take. It comes after the gates, so a gain that they set to 0 can turn
  // negative here.
  if (h_miss > 1e-12 && ref_max(h - h_miss, 0.0) > 1e-12) {
    gain -= 0.5 * std::log(1.0 + ref_max(h, 0.0));
  }
  // Noise scales a positive gain and leaves the rest alone. A strength below 1 keeps the factor
  // above zero, so it can reorder candidates but cannot flip the sign.
  if (s.random_strength > 0.0 && gain > 0.0) {
    gain = gain * (1.0 + s.random_strength * ref_noise(s.seed, r.feature, index));
  }
  // Overflow and division by zero end up here as NaN, the one marker callers test to drop a
  // candidate.
  return std::isfinite(gain) ? gain : kNaN;
}

struct RefResult {
  // Staying at minus infinity means that no candidate was admitted. Any finite gain beats it, zero
  // and negative ones included.
  double gain = -kInf;
  uint64_t threshold = 0;
  bool missing_left = true;
  bool categorical = false;
  // Left-side categories as a bit set in 64-bit words; it stays empty for numeric splits.
  std::vector<uint64_t> mask;
  double gl = kNaN, hl = kNaN;
};

// Gathers the admitted candidates first, then smooths them per direction, then replays the
// comparisons in scan order. every_right is the one difference between the two scan forms: it
// scores the missing-right direction even when the node has no missing gradient or hessian.
RefResult ref_numeric(const Ref& r, const std::vector<double>& hg, const std::vector<double>& hh,
                      double gm, double hm, double g, double h, bool every_right) {
  const uint64_t nb = hg.size();
  struct Cand {
    uint64_t t;
    int dir;
    double gain, gl, hl;
  };
  std::vector<Cand> cands;
  double gs = 0.0, hs = 0.0;
  // The last bin is no threshold, since nothing but missing rows could lie to its right.
  for (uint64_t t = 0; t + 1 < nb; ++t) {
    gs += hg[t];
    hs += hh[t];
    // An empty bin repeats the partition of the threshold before it. Skipping it also keeps it out
    // of the smoothing chain, so neighbours are the nearest admitted thresholds and not adjacent
    // bin numbers.
    if (hh[t] == 0.0) continue;
    // The candidate count is nb - 1 even when empty bins are skipped, and the noise index is 2t
    // for missing left and 2t + 1 for missing right, so the two directions draw different noise.
    double x =
        ref_gain(r, false, gm + gs, hm + hs, g - gm - gs, h - hm - hs, g, h, hm, nb - 1, 0, 2 * t);
    if (!std::isnan(x)) cands.push_back({t, 0, x, gm + gs, hm + hs});
    if (every_right || gm != 0.0 || hm != 0.0) {
      x = ref_gain(r, false, gs, hs, g - gs, h - hs, g, h, hm, nb - 1, 0, 2 * t + 1);
      if (!std::isnan(x)) cands.push_back({t, 1, x, gs, hs});
    }
  }
  // Final gains and the moment each is compared: when the next candidate of its direction
  // arrives (left direction first at a threshold), or at the end (left chain first).
  struct Final {
    uint64_t when;
    int dir;
    double gain;
    const Cand* c;
  };
  std::vector<Final> finals;
  for (int dir : {0, 1}) {
    std::vector<const Cand*> chain;
    for (const Cand& c : cands) {
      if (c.dir == dir) chain.push_back(&c);
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
      double f = chain[i]->gain;
      // The largest value marks the end of a chain, so a chain's last candidate is compared after
      // those that had a successor.
      uint64_t when = ~0ULL;
      if (i + 1 < chain.size()) {
        const double y = chain[i + 1]->gain;
        // A positive gain keeps three quarters and gets the last quarter from the smaller of
        // itself and its successor. For 4 followed by 2 the result is 3.5; followed by 9 it stays
        // 4; followed by a gain at or below zero it is 3. The raw successor is used, not its
        // smoothed value.
        if (f > 0.0) f = y > 0.0 ? 0.75 * f + 0.25 * std::min(f, y) : 0.75 * f;
        when = chain[i + 1]->t;
      } else if (f > 0.0) {
        f = 0.92 * f;
      }
      finals.push_back({when, dir, f, chain[i]});
    }
  }
  // The order matters only for ties: the strict comparison below keeps the first of two equal
  // gains, so the reference has to visit them in the same order as the scan.
  std::stable_sort(finals.begin(), finals.end(), [](const Final& a, const Final& b) {
    return a.when != b.when ? a.when < b.when : a.dir < b.dir;
  });
  RefResult best;
  for (const Final& f : finals) {
    if (std::isfinite(f.gain) && f.gain > best.gain) {
      best.gain = f.gain;
      best.threshold = f.c->t;
      best.missing_left = f.c->dir == 0;
      best.gl = f.c->gl;
      best.hl = f.c->hl;
    }
  }
  return best;
}

// Builds the sort keys for the candidate orderings in a fixed sequence, which matters because ties
// in gain go to the earlier ordering. p is the node's mean gradient ratio without missing rows and
// s the smoothing weight.
std::vector<std::vector<CatBinStat>> ref_orderings(const std::vector<CatBinStat>& st, uint64_t cpb,
                                                   double p, double s) {
  const std::size_t n = st.size();
  std::vector<std::vector<CatBinStat>> out;
  auto add = [&](std::vector<double> keys) {
    std::vector<std::pair<double, CatBinStat>> kv;
    for (std::size_t i = 0; i < n; ++i) kv.push_back({keys[i], st[i]});
    // NaN keys compare as equal to one another and greater than numbers, which keeps this a valid
    // strict ordering. The stable sort leaves equal keys in bin order, as the input is in
    // ascending bin order.
    std::stable_sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) {
      if (std::isnan(a.first)) return false;
      return std::isnan(b.first) || a.first < b.first;
    });
    std::vector<CatBinStat> o;
    for (auto& e : kv) o.push_back(e.second);
    // An ordering is dropped if its bin sequence matches one already kept, not just the previous
    // one; scoring it again could only produce ties or different noise.
    for (auto& prev : out) {
      bool same = true;
      for (std::size_t i = 0; i < n; ++i) same = same && prev[i].bin == o[i].bin;
      if (same) return;
    }
    out.push_back(o);
  };
  std::vector<double> k(n);
  if (n <= 32) {
    for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<double>(st[i].bin);
    add(k);
  }
  // Mean pulled towards p as if s extra hessian sat there. With s = 0 it is the plain ratio of
  // gradient to hessian.
  for (std::size_t i = 0; i < n; ++i) k[i] = (st[i].grad_sum + s * p) / (st[i].hess_sum + s);
  add(k);
  // Estimates how much the category means really differ: their weighted spread around p, less what
  // noise alone would give. With ordinary positive hessians the noise term adds 1 per category, so
  // it comes to n divided by the total hessian.
  if (n >= 3) {
    double htot = 0.0, between = 0.0, noise = 0.0;
    for (auto& b : st) htot += b.hess_sum;
    const double ht = ref_max(htot, 1e-12);
    for (auto& b : st) {
      const double hp = ref_max(b.hess_sum, 1e-12);
      between += ref_max(b.hess_sum, 0.0) * std::pow(b.grad_sum / hp - p, 2.0);
      noise += ref_max(b.hess_sum, 0.0) / hp;
    }
    between /= ht;
    noise /= ht;
    const double t = ref_max(between - noise, 0.0);
    // With no spread beyond noise the keys would all collapse to p and the sort would just give
    // bin order back.
    if (std::isfinite(t) && t > 1e-12) {
      for (std::size_t i = 0; i < n; ++i) {
        const double hp = ref_max(st[i].hess_sum, 1e-12);
        // The share of its own deviation that a category keeps grows with its hessian: for hp = 4
        // and t = 0.5 it is 2 / 3, for hp = 40 it is 20 / 21.
        k[i] = p + (st[i].grad_sum / hp - p) * (hp * t / (hp * t + 1.0));
      }
      add(k);
    }
  }
  // The two extra orderings need a non-zero prototype count below the number of categories, and
  // more than 32 categories.
  if (cpb != 0 && n > std::max<uint64_t>(cpb, 32)) {
    for (std::size_t i = 0; i < n; ++i) k[i] = st[i].grad_sum / (st[i].hess_sum + 1e-12);
    add(k);
    for (std::size_t i = 0; i < n; ++i) {
      // Deviation from the expected gradient in units of its scale. The smoothing is raised to at
      // least 1 so that a tiny hessian cannot blow the key up.
      k[i] = (st[i].grad_sum - p * st[i].hess_sum) /
             std::sqrt(st[i].hess_sum + (std::isnan(s) ? 1.0 : std::max(s, 1.0)));
    }
    add(k);
  }
  return out;
}

// Flag i allows a cut between positions i and i + 1, so n categories have n - 1 flags. Long
// orderings keep the equal-mass cuts, both ends and the best few positions by two scores; short
// ones keep every boundary.
std::vector<uint8_t> ref_cuts(const std::vector<CatBinStat>& o, uint64_t cpb) {
  const std::size_t n = o.size();
  if (n <= 1) return {};
  // Number of equal-mass groups: at most 64 by default, and 1 is raised to 2 because one group
  // would have no boundary.
  const uint64_t d =
      cpb == 0 ? std::min<uint64_t>(n, 64) : (cpb == 1 ? 2 : std::min<uint64_t>(cpb, n));
  double e = 0.0;
  for (auto& b : o) e += b.hess_sum;
  std::vector<uint8_t> flags(n - 1, 1);
  // A NaN, infinite or vanishing total hessian makes the mass targets meaningless, so every
  // boundary is kept in that case as well.
  if (n <= 32 || cpb >= n || !std::isfinite(e) || e <= 1e-12) return flags;
  std::fill(flags.begin(), flags.end(), 0);
  uint64_t j = 1;
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    sum += o[i].hess_sum;
    // One heavy category can pass several targets at once; the loop consumes them all and sets a
    // single flag. With 40 unit hessians and d = 4 the targets 10, 20 and 30 are met at positions
    // 9, 19 and 29.
    while (j < d && sum >= e * static_cast<double>(j) / static_cast<double>(d)) {
      flags[i] = 1;
      ++j;
    }
  }
  flags[0] = flags[n - 2] = 1;
  // Sets the flags of the highest scores, the earlier position winning a tie. Positions already
  // flagged still use up the count, so fewer new cuts may result.
  auto top = [&](std::vector<std::pair<double, std::size_t>> sc, std::size_t count) {
    std::stable_sort(sc.begin(), sc.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < std::min(count, sc.size()); ++i) flags[sc[i].second] = 1;
  };
  std::vector<std::pair<double, std::size_t>> sc;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double a = o[i].hess_sum, b = o[i + 1].hess_sum;
    // Difference between neighbouring means, weighted by the root of ab / (a + b), so a jump
    // between two light categories ranks low.
    const double v = std::fabs(o[i + 1].grad_sum / (b + 1e-12) - o[i].grad_sum / (a + 1e-12)) *
                     std::sqrt(ref_max(a * b / (a + b + 1e-12), 0.0));
    if (std::isfinite(v)) sc.push_back({v, i});
  }
  // A third of the groups, held between 2 and 8: d = 4 gives 2 and d = 45 gives 8.
  top(sc, std::min<std::size_t>(std::min<std::size_t>(std::max<std::size_t>(d / 3, 2), n - 1), 8));
  sc.clear();
  double total = 0.0, gk = 0.0, hk = 0.0;
  for (auto& b : o) total += b.grad_sum;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    gk += o[i].grad_sum;
    hk += o[i].hess_sum;
    // A prefix or remainder without hessian has no usable mean, so it gets no score.
    if (hk > 1e-12 && e - hk > 1e-12) {
      // Plain split gain of the prefix against the rest, without lambda, l1 or missing rows; it
      // only ranks positions and the full gain is computed later.
      const double v = gk * gk / (hk + 1e-12) + (total - gk) * (total - gk) / (e - hk + 1e-12) -
                       total * total / (e + 1e-12);
      if (std::isfinite(v)) sc.push_back({v, i});
    }
  }
  top(sc, std::min<std::size_t>(std::min<std::size_t>(std::max<std::size_t>(d / 4, 2), n - 1), 6));
  return flags;
}

// Scores every allowed prefix of every ordering with the missing rows on either side, and keeps
// the first strict maximum. Unlike numeric thresholds, these gains are not smoothed with their
// neighbours.
RefResult ref_categorical(const Ref& r, const std::vector<double>& hg,
                          const std::vector<double>& hh, double gm, double hm, double g, double h) {
  std::vector<CatBinStat> st;
  for (uint64_t b = 0; b < hg.size(); ++b) {
    if (hh[b] > 0.0) st.push_back({b, hg[b], hh[b]});
  }
  RefResult best;
  if (st.size() < 2) return best;
  // The mean over the rows that are not missing, falling back to 0 when they hold almost no
  // hessian.
  const double p = h - hm > 1e-10 ? (g - gm) / (h - hm) : 0.0;
  for (const auto& o : ref_orderings(st, r.data->cat_prototype_bins, p, r.s.cat_smooth)) {
    const auto flags = ref_cuts(o, r.data->cat_prototype_bins);
    uint64_t n_cut = 0;
    for (auto f : flags) n_cut += f;
    const uint64_t cnt = std::max<uint64_t>(n_cut, 1);
    double gs = 0.0, hs = 0.0;
    for (std::size_t j = 0; j + 1 < o.size(); ++j) {
      gs += o[j].grad_sum;
      hs += o[j].hess_sum;
      if (!flags[j]) continue;
      // Both sides are scored even with no missing rows. The partitions are then equal and only
      // the noise index, 2j + dir, tells them apart; j is the position in the ordering, not a bin
      // number.
      const double sides[2][4] = {{gm + gs, hm + hs, g - gm - gs, h - hm - hs},
                                  {gs, hs, g - gs, h - hs}};
      for (int dir = 0; dir < 2; ++dir) {
        const double x = ref_gain(r, true, sides[dir][0], sides[dir][1], sides[dir][2],
                                  sides[dir][3], g, h, hm, cnt, n_cut, 2 * j + dir);
        if (!std::isnan(x) && x > best.gain) {
          best.gain = x;
          best.missing_left = dir == 0;
          best.categorical = true;
          best.gl = sides[dir][0];
          best.hl = sides[dir][1];
          // The mask is rebuilt from the whole prefix and is only as long as its highest bin
          // needs. Bin 70, for example, sets bit 6 of word 1. The length counts, as the masks are
          // later compared as vectors.
          best.mask.clear();
          for (std::size_t i = 0; i <= j; ++i) {
            if (best.mask.size() <= o[i].bin / 64) best.mask.resize(o[i].bin / 64 + 1, 0);
            best.mask[o[i].bin / 64] |= uint64_t{1} << (o[i].bin % 64);
          }
        }
      }
    }
  }
  return best;
}

// ---- The comparison ---------------------------------------------------------------------------

struct ScanCase {
  const char* name;
  uint64_t n_bins;
  bool categorical;
  uint64_t skip;  // leave empty bins
  // Changes settings, data and monotone sign in place. A plain function pointer is enough because
  // the lambdas capture nothing.
  void (*tweak)(SplitSettings&, BinnedData&, int8_t&);
  // Passes 1 as make_binned's second argument, meant to put the tested feature, number 1, beyond
  // the raw ones.
  bool virtual_feature = false;
};

// Compares a scan result with the reference. Gains and sums get a tolerance, because the two sides
// may add the same numbers in different orders, while the choices made must match exactly.
void expect_matches(const SplitCandidate& got, const RefResult& want, const std::string& what) {
  // With no split expected only the gain is checked, since the other fields carry no choice.
  if (want.gain == -kInf) {
    EXPECT_EQ(got.gain, -kInf) << what;
    return;
  }
  ASSERT_TRUE(std::isfinite(got.gain)) << what;
  EXPECT_NEAR(got.gain, want.gain, 1e-10 * (1.0 + std::fabs(want.gain))) << what;
  EXPECT_EQ(got.is_categorical, want.categorical) << what;
  EXPECT_EQ(got.missing_goes_left, want.missing_left) << what;
  EXPECT_EQ(got.left_mask, want.mask) << what;
  // A categorical split is described by its mask, so its threshold is not compared.
  if (!want.categorical) {
    EXPECT_EQ(got.threshold_bin, want.threshold) << what;
  }
  EXPECT_NEAR(got.left_grad_sum, want.gl, 1e-9) << what;
  EXPECT_NEAR(got.left_hess_sum, want.hl, 1e-9) << what;
}

// Runs each case with and without missing rows over four seeds, and checks the histogram form, the
// rows form and the many-features form on the same node.
TEST(FeatureScan, BothFormsAgreeWithTheBruteForceReference) {
  const ScanCase cases[] = {
      {"numeric", 32, false, 0, [](SplitSettings&, BinnedData&, int8_t&) {}},
      {"numeric empty bins", 40, false, 3, [](SplitSettings&, BinnedData&, int8_t&) {}},
      {"l1", 24, false, 0, [](SplitSettings& s, BinnedData&, int8_t&) { s.l1 = 2.0; }},
      {"gamma", 24, false, 0, [](SplitSettings& s, BinnedData&, int8_t&) { s.gamma = 0.4; }},
      {"lambda", 24, false, 0, [](SplitSettings& s, BinnedData&, int8_t&) { s.lambda = 20.0; }},
      {"gain penalty", 24, false, 0,
       [](SplitSettings& s, BinnedData&, int8_t&) { s.gain_penalty = 3.0; }},
      {"pessimism", 24, false, 0,
       [](SplitSettings&, BinnedData& d, int8_t&) { d.split_pessimism = 0.3; }},
      {"contrast", 24, false, 0,
       [](SplitSettings&, BinnedData& d, int8_t&) { d.split_contrast_penalty = 0.05; }},
      {"contrast virtual", 24, false, 0,
       [](SplitSettings&, BinnedData& d, int8_t&) { d.split_contrast_penalty = 0.05; }, true},
      {"virtual without contrast", 24, false, 0,
       [](SplitSettings&, BinnedData& d, int8_t&) { d.split_pessimism = 0.1; }, true},
      {"noise", 24, false, 0,
       [](SplitSettings& s, BinnedData&, int8_t&) {
         // The tweak runs after the loop has set s.seed, so 99 replaces it and the four rounds
         // differ only in their data.
         s.random_strength = 0.8;
         s.seed = 99;
       }},
      {"monotone up", 24, false, 0, [](SplitSettings&, BinnedData&, int8_t& c) { c = 1; }},
      {"monotone down", 24, false, 0, [](SplitSettings&, BinnedData&, int8_t& c) { c = -1; }},
      {"min child weight", 24, false, 0,
       [](SplitSettings& s, BinnedData&, int8_t&) { s.min_child_weight = 60.0; }},
      {"categorical", 7, true, 0, [](SplitSettings&, BinnedData&, int8_t&) {}},
      {"categorical smooth", 12, true, 0,
       [](SplitSettings& s, BinnedData&, int8_t&) { s.cat_smooth = 5.0; }},
      {"categorical ignores monotone", 12, true, 0,
       [](SplitSettings&, BinnedData&, int8_t& c) { c = 1; }},
      {"categorical 45 levels", 46, true, 0, [](SplitSettings&, BinnedData&, int8_t&) {}},
      {"categorical 45 levels empty bins", 46, true, 4,
       [](SplitSettings&, BinnedData&, int8_t&) {}},
      {"categorical prototypes", 46, true, 0,
       [](SplitSettings&, BinnedData& d, int8_t&) { d.cat_prototype_bins = 8; }},
      {"categorical prototypes 1", 46, true, 0,
       [](SplitSettings&, BinnedData& d, int8_t&) { d.cat_prototype_bins = 1; }},
      {"categorical audit", 46, true, 0,
       [](SplitSettings&, BinnedData& d, int8_t&) { d.cat_audit_strength = 0.5; }},
      {"categorical noise", 46, true, 0,
       [](SplitSettings& s, BinnedData&, int8_t&) { s.random_strength = 0.5; }},
      {"categorical pessimism", 46, true, 0,
       [](SplitSettings&, BinnedData& d, int8_t&) { d.split_pessimism = 0.2; }},
      {"categorical contrast", 46, true, 0,
       [](SplitSettings&, BinnedData& d, int8_t&) { d.split_contrast_penalty = 0.05; }},
      {"categorical l1 gamma penalty", 12, true, 0,
       [](SplitSettings& s, BinnedData&, int8_t&) {
         s.l1 = 1.0;
         s.gamma = 0.2;
         s.gain_penalty = 1.0;
       }},
  };
  const std::size_t n = 700;
  for (const ScanCase& sc : cases) {
    for (double missing : {0.0, 0.15}) {
      for (uint64_t seed = 1; seed <= 4; ++seed) {
        Rng rng(seed * 1000 + static_cast<uint64_t>(missing * 100));
        std::vector<Column> cols = {
            split_test::random_column(rng, n, 5, false, 0.0),
            split_test::random_column(rng, n, sc.n_bins, sc.categorical, missing, sc.skip)};
        BinnedData data = make_binned(cols, sc.virtual_feature ? 1 : ~0ULL);
        const auto gh = split_test::random_gradients(rng, n, &cols[1]);
        SplitSettings s;
        s.seed = seed;
        int8_t c = 0;
        // Has to come before the reference is built, which copies both the settings and the sign.
        sc.tweak(s, data, c);
        const uint64_t f = 1;
        // A node of most rows, in a shuffled order.
        const auto rows = split_test::some_rows(rng, n, 0.9);
        std::vector<double> hg(sc.n_bins, 0.0), hh(sc.n_bins, 0.0);
        double gm = 0.0, hm = 0.0, g = 0.0, h = 0.0;
        for (uint32_t r : rows) {
          // Codes are stored feature by feature, so row r of feature f is at f * n + r.
          const uint16_t code = data.bin_indices[f * n + r];
          g += gh.grad[r];
          h += gh.hess[r];
          // Missing rows count in the node totals but in no bin, which is why the reference
          // derives the right side by subtracting from g and h.
          if (code == kMissingBin) {
            gm += gh.grad[r];
            hm += gh.hess[r];
          } else {
            hg[code] += gh.grad[r];
            hh[code] += gh.hess[r];
          }
        }
        const Ref ref{s, &data, f, c};
        const std::string what = std::string(sc.name) + " missing " + std::to_string(missing) +
                                 " seed " + std::to_string(seed);
        const SplitCandidate from_hist =
            scan_feature_histogram(data, f, {hg, hh, gm, hm, g, h}, s, c);
        // The scratch is longer than needed and filled with junk, so a scan that trusted its old
        // contents or used the surplus entries would give a wrong result.
        std::vector<double> sg(sc.n_bins + 3, 123.0), sh(sc.n_bins + 3, 456.0);
        const SplitCandidate from_rows =
            scan_feature_from_rows({&data, gh.grad, gh.hess, rows, g, h}, f, sg, sh, s, c);
        if (sc.categorical) {
          const RefResult want = ref_categorical(ref, hg, hh, gm, hm, g, h);
          expect_matches(from_hist, want, what + " histogram");
          expect_matches(from_rows, want, what + " rows");
        } else {
          // The forms differ here: the histogram form skips the missing-right direction when
          // nothing is missing, the rows form does not. Under noise that can change the winner, so
          // each gets its own reference.
          expect_matches(from_hist, ref_numeric(ref, hg, hh, gm, hm, g, h, false),
                         what + " histogram");
          expect_matches(from_rows, ref_numeric(ref, hg, hh, gm, hm, g, h, true), what + " rows");
        }
        EXPECT_EQ(from_hist.feature, f);
        EXPECT_EQ(from_rows.feature, f);
        // Both features at once, from one pass over the rows where they have no missing codes:
        // each the candidate of its own scan (with the settings' monotone signs).
        const NodeRows node{&data, gh.grad, gh.hess, rows, g, h};
        const std::size_t len = sc.n_bins + 3;
        // Four runs of len give two buffers for each of the two features, again filled with junk.
        std::vector<double> scratch(4 * len, 789.0);
        std::vector<SplitCandidate> both(2);
        const std::vector<uint64_t> features = {0, 1};
        scan_features_from_rows(node, features, scratch, len, s, both);
        for (const uint64_t e : features) {
          // The joint scan takes no sign argument, so the single scan is given the sign from the
          // settings and not c, which the monotone cases changed only locally.
          const SplitCandidate alone =
              scan_feature_from_rows(node, e, sg, sh, s, monotone_sign(s, e));
          const SplitCandidate& got = both[e];
          // Exact agreement is wanted here, not a tolerance. A bit comparison also copes with the
          // NaN left sum of a no-split record, which never equals itself.
          EXPECT_TRUE(split_test::same_bits(std::vector<double>{got.gain, got.left_grad_sum},
                                            std::vector<double>{alone.gain, alone.left_grad_sum}))
              << what << " feature " << e;
          EXPECT_EQ(got.feature, alone.feature) << what;
          EXPECT_EQ(got.threshold_bin, alone.threshold_bin) << what;
          EXPECT_EQ(got.missing_goes_left, alone.missing_goes_left) << what;
          EXPECT_EQ(got.is_categorical, alone.is_categorical) << what;
          EXPECT_EQ(got.left_mask, alone.left_mask) << what;
        }
      }
    }
  }
}

// Covers a one-bin numeric feature, a one-bin categorical one, and a categorical one with six bins
// of which a single one is filled.
TEST(FeatureScan, FeaturesThatCannotSplitGiveTheNoSplitRecordWithTheirIndex) {
  Rng rng(7);
  std::vector<Column> cols = {split_test::random_column(rng, 50, 1, false, 0.0),
                              split_test::random_column(rng, 50, 1, true, 0.0),
                              split_test::random_column(rng, 50, 6, true, 0.0)};
  // Every row of the third column in one category: one non-empty bin.
  std::fill(cols[2].codes.begin(), cols[2].codes.end(), 2);
  const BinnedData d = make_binned(cols);
  const std::vector<double> g(50, 0.3), h(50, 1.0);
  const auto rows = split_test::all_rows(50);
  std::vector<double> sg(8), sh(8);
  SplitSettings s;
  for (uint64_t f : {0u, 1u, 2u}) {
    // The totals match the constant inputs: 50 rows of gradient 0.3 and hessian 1 give 15 and 50.
    const SplitCandidate c = scan_feature_from_rows({&d, g, h, rows, 15.0, 50.0}, f, sg, sh, s, 0);
    EXPECT_EQ(c.gain, -kInf) << f;
    EXPECT_EQ(c.feature, f);
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_TRUE(std::isnan(c.left_grad_sum));
  }
}

TEST(FeatureScan, NeighbourSmoothingOfALoneAndOfAPairOfThresholds) {
  // Two bins: one threshold, so its gain is the lone one scaled by 0.92.
  const BinnedData d2 = make_binned({Column{{0, 1}, 2, false}});
  SplitSettings s;
  s.lambda = 1.0;
  s.min_child_weight = 0.0;
  const std::vector<double> hg = {-4.0, 4.0}, hh = {2.0, 2.0};
  const SplitCandidate lone = scan_feature_histogram(d2, 0, {hg, hh, 0.0, 0.0, 0.0, 4.0}, s, 0);
  // Each child has gradient 4 in size and hessian 2, so with lambda 1 it adds 16 / 3; the parent's
  // gradient is zero. The base is about 5.33 and the reported gain about 4.91.
  const double base = 0.5 * (16.0 / 3.0 + 16.0 / 3.0 - 0.0);
  EXPECT_EQ(lone.gain, 0.92 * base);
  EXPECT_EQ(lone.threshold_bin, 0u);
  EXPECT_TRUE(lone.missing_goes_left);  // no missing rows: the right direction is not scored
  EXPECT_EQ(lone.left_grad_sum, -4.0);
  EXPECT_EQ(lone.left_hess_sum, 2.0);

  // Three bins: threshold 0 is smoothed with threshold 1, which is lone at the end.
  const BinnedData d3 = make_binned({Column{{0, 1, 2}, 3, false}});
  const std::vector<double> g3 = {-4.0, 1.0, 3.0}, h3 = {2.0, 1.0, 1.0};
  const SplitCandidate two = scan_feature_histogram(d3, 0, {g3, h3, 0.0, 0.0, 0.0, 4.0}, s, 0);
  // Threshold 0 scores about 5.33 and threshold 1, with sums -3 and 3 over hessians 3 and 1,
  // scores 3.375. Smoothing gives 4 + 0.84375 = 4.84375 for the first, against 0.92 * 3.375 =
  // 3.105 for the second.
  const double t0 = 0.5 * (16.0 / 3.0 + 16.0 / 3.0);
  const double t1 = 0.5 * (9.0 / 4.0 + 9.0 / 2.0);
  EXPECT_EQ(two.gain, 0.75 * t0 + 0.25 * std::min(t0, t1));
  EXPECT_EQ(two.threshold_bin, 0u);
}

TEST(FeatureScan, MissingRowsLetTheRightDirectionWinOnlyWhenBetter) {
  // Missing rows that look like the high bins go right.
  const BinnedData d = make_binned({Column{{0, 1, kMissingBin}, 2, false}});
  SplitSettings s;
  s.min_child_weight = 0.0;
  const std::vector<double> hg = {-4.0, 4.0}, hh = {2.0, 2.0};
  // The missing rows bring gradient 3 and hessian 2, so the totals are 3 and 6. Sent right they
  // make that child 7 over 4; sent left they would cancel most of the left child's -4.
  const SplitCandidate c = scan_feature_histogram(d, 0, {hg, hh, 3.0, 2.0, 3.0, 6.0}, s, 0);
  EXPECT_FALSE(c.missing_goes_left);
  EXPECT_EQ(c.left_grad_sum, -4.0);
  // The charge for having missing rows, about 0.97. It is taken off before the lone-threshold
  // factor of 0.92, as the last line shows.
  const double m = 0.5 * std::log(1.0 + 6.0);
  // Lambda is left at its default, and the denominators 3, 5 and 7 are the hessians 2, 4 and 6
  // plus 1.
  const double base = 0.5 * (16.0 / 3.0 + 49.0 / 5.0 - 9.0 / 7.0);
  EXPECT_DOUBLE_EQ(c.gain, 0.92 * (base - m));
}

TEST(FeatureScan, ContrastGateCanLeaveAZeroGainThatStillWins) {
  // A contrast too weak for the gate: the gain becomes 0, and with nothing better the zero-gain
  // threshold is still the feature's split.
  BinnedData d = make_binned({Column{{0, 1}, 2, false}});
  // The weights are 4/3 and -4/3, so z2 is (64 / 9) / (2 / 3), about 10.7. One feature with one
  // threshold puts the gate at 100 * 1, far above it.
  d.split_contrast_penalty = 100.0;
  SplitSettings s;
  s.min_child_weight = 0.0;
  const std::vector<double> hg = {-4.0, 4.0}, hh = {2.0, 2.0};
  const SplitCandidate c = scan_feature_histogram(d, 0, {hg, hh, 0.0, 0.0, 0.0, 4.0}, s, 0);
  EXPECT_EQ(c.gain, 0.0);
  EXPECT_EQ(c.threshold_bin, 0u);
  EXPECT_EQ(c.left_grad_sum, -4.0);
}

// With no missing rows both directions describe the same partition, so only the noise can make the
// right one win, and only where that direction is scored at all.
TEST(FeatureScan, OnlyTheRowsFormAndCategoriesSendMissingRowsRightWithoutAnyMissingRows) {
  int rows_form_right = 0, categorical_right = 0;
  for (uint64_t seed = 0; seed < 40; ++seed) {
    Rng rng(seed);
    const std::vector<Column> cols = {split_test::random_column(rng, 300, 16, false, 0.0),
                                      split_test::random_column(rng, 300, 6, true, 0.0)};
    const BinnedData d = make_binned(cols);
    const auto gh = split_test::random_gradients(rng, 300, &cols[0]);
    const auto rows = split_test::all_rows(300);
    double g = 0.0, h = 0.0;
    for (uint32_t r : rows) {
      g += gh.grad[r];
      h += gh.hess[r];
    }
    SplitSettings s;
    // Strong noise makes it very likely that some of the 40 seeds favour the right direction.
    s.random_strength = 0.9;
    s.seed = seed;
    std::vector<double> sg(16), sh(16);
    for (uint64_t f : {0u, 1u}) {
      std::vector<double> hg(16, 0.0), hh(16, 0.0);
      for (uint32_t r : rows) {
        // Direct indexing works because the columns have no missing codes; a missing code would
        // fall outside these 16 bins.
        hg[d.bin_indices[f * 300 + r]] += gh.grad[r];
        hh[d.bin_indices[f * 300 + r]] += gh.hess[r];
      }
      const SplitCandidate from_hist = scan_feature_histogram(d, f, {hg, hh, 0.0, 0.0, g, h}, s, 0);
      const SplitCandidate from_rows =
          scan_feature_from_rows({&d, gh.grad, gh.hess, rows, g, h}, f, sg, sh, s, 0);
      if (f == 0) {
        EXPECT_TRUE(from_hist.missing_goes_left);
        rows_form_right += from_rows.missing_goes_left ? 0 : 1;
      } else {
        categorical_right += from_hist.missing_goes_left ? 0 : 1;
      }
    }
  }
  // The counts depend on the random streams, so the test asks only that each case happens at least
  // once.
  EXPECT_GT(rows_form_right, 0);
  EXPECT_GT(categorical_right, 0);
}

TEST(CategoryOrderings, OrdersAndDropsDuplicates) {
  // Bins in natural order that are also in mean order: the smoothed-mean ordering repeats the
  // natural one and is left out.
  std::vector<CatBinStat> st = {{0, -3.0, 1.0}, {2, -1.0, 1.0}, {5, 2.0, 1.0}};
  auto o = category_orderings(st, 0, 0.0, 0.0);
  ASSERT_GE(o.size(), 1u);
  // Later orderings are compared with the first only; that is enough to show that the natural
  // order is not repeated.
  for (std::size_t i = 1; i < o.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < 3; ++j) same = same && o[i][j].bin == o[0][j].bin;
    EXPECT_FALSE(same);
  }
  // Reversed means: natural, then by mean.
  st = {{0, 3.0, 1.0}, {2, 1.0, 1.0}, {5, -2.0, 1.0}};
  // With zero smoothing the keys are the means 3, 1 and -2, so the second ordering is bins 5, 2,
  // 0.
  o = category_orderings(st, 0, 0.0, 0.0);
  ASSERT_GE(o.size(), 2u);
  EXPECT_EQ(o[0][0].bin, 0u);
  EXPECT_EQ(o[1][0].bin, 5u);
  EXPECT_EQ(o[1][2].bin, 0u);
  // A NaN key sorts last; equal keys keep bin order.
  st = {{1, kNaN, 1.0}, {3, 1.0, 1.0}, {4, 1.0, 1.0}};
  o = category_orderings(st, 0, 0.0, 0.0);
  ASSERT_GE(o.size(), 1u);
  // The natural order 1, 3, 4 comes first and the order by mean is 3, 4, 1. The fallback covers a
  // result with a single ordering.
  const auto& by_mean = o.size() > 1 ? o[1] : o[0];
  EXPECT_EQ(by_mean[2].bin, 1u);
  // More than 32 categories: no natural ordering; prototype bins add the ratio and z-score.
  std::vector<CatBinStat> many;
  // Sine values scatter the means so that they do not follow the bin numbers, and the hessians
  // cycle through 1, 2 and 3.
  for (uint64_t b = 0; b < 40; ++b) many.push_back({b, std::sin(b * 1.7) * 3.0, 1.0 + b % 3});
  const auto plain = category_orderings(many, 0, 0.5, 2.0);
  ASSERT_GE(plain.size(), 1u);
  // One ordering by smoothed mean, plus the shrunken one if the spread exceeds the noise and it
  // sorts differently.
  EXPECT_LE(plain.size(), 2u);
  bool natural = true;
  for (uint64_t b = 0; b < 40; ++b) natural = natural && plain[0][b].bin == b;
  EXPECT_FALSE(natural);
  EXPECT_GT(category_orderings(many, 8, 0.5, 2.0).size(), plain.size());
  // A prototype count equal to the number of categories adds nothing: the extra orderings need
  // strictly more categories than that.
  EXPECT_EQ(category_orderings(many, 40, 0.5, 2.0).size(), plain.size());
}

TEST(EqualHessianCutFlags, ShortOrderingsCutEverywhereLongOnesSelectively) {
  EXPECT_TRUE(equal_hessian_cut_flags({}, 0).empty());
  const std::vector<CatBinStat> one = {{0, 1.0, 1.0}};
  EXPECT_TRUE(equal_hessian_cut_flags(one, 0).empty());
  std::vector<CatBinStat> o;
  // 32 is the largest size that still keeps every boundary without looking at the masses.
  for (uint64_t b = 0; b < 32; ++b) o.push_back({b, b % 2 ? 1.0 : -1.0, 1.0});
  EXPECT_EQ(equal_hessian_cut_flags(o, 0), std::vector<uint8_t>(31, 1));
  for (uint64_t b = 32; b < 40; ++b) o.push_back({b, b % 2 ? 1.0 : -1.0, 1.0});
  // 40 categories, d = 40: equal masses already cut every boundary.
  EXPECT_EQ(equal_hessian_cut_flags(o, 0), std::vector<uint8_t>(39, 1));
  // Prototype bins at or above the count: every boundary.
  EXPECT_EQ(equal_hessian_cut_flags(o, 40), std::vector<uint8_t>(39, 1));
  // Four groups: equal-mass cuts at 10, 20, 30 plus both ends, up to 2 contrast and 2 gain cuts.
  const auto flags = equal_hessian_cut_flags(o, 4);
  int set = 0;
  for (uint8_t f : flags) set += f;
  // A cut after 10 categories is flag 9, and flag 38 is the last of the 39 boundaries.
  EXPECT_TRUE(flags[0] && flags[38] && flags[9] && flags[19] && flags[29]);
  // Three mass cuts and two ends give the lower bound of 5. The four scored cuts may land on flags
  // already set, so 9 is only an upper bound.
  EXPECT_LE(set, 9);
  EXPECT_GE(set, 5);
  // A total hessian that is not usable: every boundary.
  o[3].hess_sum = kNaN;
  // One NaN hessian makes the whole total NaN, so the selective path is not taken even with 4
  // groups requested.
  EXPECT_EQ(equal_hessian_cut_flags(o, 4), std::vector<uint8_t>(39, 1));
}

TEST(FeatureScan, ShortScratchOrHistogramIsAFault) {
  Rng rng(10);
  const BinnedData d = make_binned({split_test::random_column(rng, 100, 10, false, 0.0)});
  const auto gh = split_test::random_gradients(rng, 100, nullptr);
  // Only the gradient buffer is short, by one entry for the 10 bins, so the check must look at it
  // and not just at the hessian buffer.
  std::vector<double> sg(9), sh(10);
  SplitSettings s;
  EXPECT_THROW(scan_feature_from_rows({&d, gh.grad, gh.hess, split_test::all_rows(100), 0.0, 100.0},
                                      0, sg, sh, s, 0),
               InternalFault);
  // The same pair now serves as the histogram, which must cover the feature's bins as well.
  EXPECT_THROW(scan_feature_histogram(d, 0, {sg, sh, 0.0, 0.0, 0.0, 100.0}, s, 0), InternalFault);
}

}  // namespace
}  // namespace orvane
