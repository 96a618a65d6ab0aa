#include "split/vector/class_level_split.h"

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/histogram/histogram.h"
#include "split/scan/gain.h"
#include "split/vector/leaf_vector.h"
#include "split/vector/multi_output_split.h"
#include "split/vector/output_projection.h"

namespace orvane {
namespace {

// Levels with many rows scan their features in parallel.
constexpr std::size_t kParallelFeatures = 4;
constexpr uint64_t kParallelWork = 100000;
// The histograms of a feature are built for a block of the level's nodes at a time, at most
// about this many values (8 MB): a deep level can hold as many non-empty nodes as rows, and one
// set of histograms over all of them could take gigabytes. Candidates add up their node gains
// block after block, so the gains are the same whatever the blocks.
constexpr uint64_t kBlockValues = uint64_t{1} << 20;
// How many rows ahead a histogram pass fetches a row's code.
constexpr std::size_t kPrefetchRows = 16;

// A level gain replaces the best only when finite and strictly greater: among equals the first
// met wins (thresholds ascending, missing left before right, features ascending).
bool accepts(double gain, double best) {
  return std::isfinite(gain) && strictly_better(gain, best);
}

// The strength of the shrink toward what a split earns on unseen rows: `strength` times the log
// of the number of tests a candidate competed with, max(n_features, 1) x max(count, 1).
double shrink_strength(double strength, uint64_t n_features, uint64_t count) {
  const double tests = static_cast<double>(std::max<uint64_t>(n_features, 1)) *
                       static_cast<double>(std::max<uint64_t>(count, 1));
  return strength * std::log(floor_at(tests, 2.0));
}

// The running left sums of one feature's candidates per node of a block and output (coupled:
// also the probability sums and their outer products), and the sides of the node being scored.
struct LevelScan {
  const ClassLevel& lv;
  const ClassLevelSettings& s;
  const ClassFeatureHistograms& h;
  std::size_t k = 0, n_nodes = 0;
  std::vector<double> cg, ch, cs, cc;
  std::vector<double> gl, hl, gr, hr, sl, cl, sr, cr, solve_m, solve_v;

  LevelScan(const ClassLevel& level, const ClassLevelSettings& settings,
            const ClassFeatureHistograms& hist)
      : lv(level), s(settings), h(hist) {
    k = static_cast<std::size_t>(level.k);
    n_nodes = hist.n_nodes;
    const std::size_t k2 = k * k;
    cg.assign(n_nodes * k, 0.0);
    ch.assign(n_nodes * k, 0.0);
    for (auto* v : {&gl, &hl, &gr, &hr}) v->assign(k, 0.0);
    if (s.coupled) {
      cs.assign(n_nodes * k, 0.0);
      cc.assign(n_nodes * k2, 0.0);
      for (auto* v : {&sl, &sr, &solve_v}) v->assign(k, 0.0);
      for (auto* v : {&cl, &cr, &solve_m}) v->assign(k2, 0.0);
    }
  }

  // Adds bin b of every node to the running sums.
  void add_bin(uint64_t b) {
    const std::size_t nb = static_cast<std::size_t>(h.n_bins), k2 = k * k;
    for (std::size_t i = 0; i < n_nodes; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        cg[i * k + j] += h.hg[(i * nb + b) * k + j];
        ch[i * k + j] += h.hh[(i * nb + b) * k + j];
      }
      if (!s.coupled) continue;
      const std::size_t at = i * nb + b;
      for (std::size_t j = 0; j < k; ++j) cs[i * k + j] += h.hs[at * k + j];
      for (std::size_t j = 0; j < k2; ++j) cc[i * k2 + j] += h.hc[at * k2 + j];
    }
  }

  // The gain of the block's node i (level node `node`) for the sides in gl, hl, gr, hr (sl, cl,
  // sr, cr when coupled). The node takes part only when its left side weighs at least
  // min_child_weight and its right side is not lighter (a NaN left weight fails, a NaN right
  // weight passes). Category orderings also pay the audit shrink.
  double node_gain(std::size_t node, double pessimism, bool categorical, double audit) {
    const double lambda = s.lambda;
    const double* node_h = lv.node_h.data() + node * k;
    double hl_total = 0.0, hr_total = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      hl_total += hl[j];
      hr_total += hr[j];
    }
    if (!(hl_total >= s.min_child_weight) || hr_total < s.min_child_weight) return 0.0;
    double score = 0.0;
    if (s.coupled) {
      score = cholesky_solve(gl, sl, cl, lambda, solve_m, solve_v) +
              cholesky_solve(gr, sr, cr, lambda, solve_m, solve_v);
    } else {
      for (std::size_t j = 0; j < k; ++j) {
        score += gl[j] * gl[j] / (hl[j] + lambda) + gr[j] * gr[j] / (hr[j] + lambda);
      }
    }
    double gain = 0.5 * (score - lv.parent[node]) - s.gamma;
    if (s.gain_penalty > 0.0) {
      double v = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        v += 1.0 / (hl[j] + lambda) + 1.0 / (lambda + node_h[j] - hl[j]) -
             1.0 / (lambda + node_h[j]);
      }
      gain -= 0.5 * s.gain_penalty * v;
    }
    const BinnedData& d = *lv.binned;
    const double parent_guarded = 1.0 / floor_at(lambda + hl_total + hr_total, 1e-12);
    if (d.split_pessimism > 0.0 && std::isfinite(gain) && gain > 0.0) {
      gain = pessimism_shrink(gain, pessimism, hl_total, hr_total, parent_guarded, lambda);
    }
    if (categorical && d.cat_audit_strength > 0.0 && std::isfinite(gain) && gain > 0.0) {
      gain = pessimism_shrink(gain, audit, hl_total, hr_total, parent_guarded, lambda);
    }
    return gain;
  }

  // Adds the node gains of the block, in node order, to the level gain of the candidate whose
  // left side the running sums hold, with the missing rows left or right.
  double add_node_gains(double total, bool missing_left, double pessimism, bool categorical,
                        double audit) {
    const std::size_t k2 = k * k;
    for (std::size_t i = 0; i < n_nodes; ++i) {
      const std::size_t node = h.first_node + i;
      const std::size_t at = i * k, node_at = node * k;
      for (std::size_t j = 0; j < k; ++j) {
        const double mg = h.mg[at + j], mh = h.mh[at + j];
        const double gn = lv.node_g[node_at + j] - mg;
        if (missing_left) {
          gl[j] = mg + cg[at + j];
          hl[j] = mh + ch[at + j];
          gr[j] = gn - cg[at + j];
        } else {
          gl[j] = cg[at + j];
          hl[j] = ch[at + j];
          gr[j] = mg + (gn - cg[at + j]);
        }
        hr[j] = lv.node_h[node_at + j] - hl[j];
      }
      if (s.coupled) {
        for (std::size_t j = 0; j < k; ++j) {
          sl[j] = missing_left ? h.ms[at + j] + cs[at + j] : cs[at + j];
          sr[j] = lv.node_s[node_at + j] - sl[j];
        }
        for (std::size_t j = 0; j < k2; ++j) {
          cl[j] = missing_left ? h.mc[i * k2 + j] + cc[i * k2 + j] : cc[i * k2 + j];
          cr[j] = lv.node_c[node * k2 + j] - cl[j];
        }
      }
      total += node_gain(node, pessimism, categorical, audit);
    }
    return total;
  }
};

// Builds the feature's histograms of the level's nodes [first, first + count), node by node,
// rows in order, from the level rows' gradients and hessians gathered position by position
// (`gh`, 2k values a position).
void accumulate(const ClassLevel& lv, const ClassLevelSettings& s, std::span<const double> gh,
                std::span<const double> prob, std::size_t first, std::size_t count,
                ClassFeatureHistograms& h) {
  const std::size_t k = static_cast<std::size_t>(lv.k), k2 = k * k;
  const std::size_t nb = static_cast<std::size_t>(h.n_bins);
  h.first_node = first;
  h.n_nodes = count;
  h.hg.assign(count * k * nb, 0.0);
  h.hh.assign(count * k * nb, 0.0);
  h.mg.assign(count * k, 0.0);
  h.mh.assign(count * k, 0.0);
  if (s.coupled) {
    h.hs.assign(count * nb * k, 0.0);
    h.hc.assign(count * nb * k2, 0.0);
    h.ms.assign(count * k, 0.0);
    h.mc.assign(count * k2, 0.0);
  }
  const std::span<const uint16_t> codes = feature_codes(*lv.binned, h.feature);
  for (std::size_t i = 0; i < count; ++i) {
    const ClassLevelRange range = lv.ranges[first + i];
    for (std::size_t pos = range.start; pos < range.end; ++pos) {
      // The rows are scattered over the column: fetch ahead the code a later row reads.
      if (pos + kPrefetchRows < range.end) __builtin_prefetch(&codes[lv.rows[pos + kPrefetchRows]]);
      const uint32_t r = lv.rows[pos];
      const uint16_t b = codes[r];
      const bool missing = b == kMissingBin;
      ORVANE_CHECK(missing || b < nb, "level split: bin code beyond the feature's bins");
      double* __restrict g_out = missing ? &h.mg[i * k] : &h.hg[(i * nb + b) * k];
      double* __restrict h_out = missing ? &h.mh[i * k] : &h.hh[(i * nb + b) * k];
      const double* __restrict src = gh.data() + pos * 2 * k;
      for (std::size_t j = 0; j < k; ++j) g_out[j] += src[j];
      for (std::size_t j = 0; j < k; ++j) h_out[j] += src[k + j];
      if (!s.coupled) continue;
      const double* p = prob.data() + static_cast<std::size_t>(r) * k;
      double* s_out = missing ? &h.ms[i * k] : &h.hs[(i * nb + b) * k];
      double* c_out = missing ? &h.mc[i * k2] : &h.hc[(i * nb + b) * k2];
      for (std::size_t j = 0; j < k; ++j) {
        s_out[j] += p[j];
        for (std::size_t m = 0; m < k; ++m) c_out[j * k + m] += p[j] * p[m];
      }
    }
  }
}

// The level's nodes in blocks whose histograms stay within kBlockValues.
struct NodeBlocks {
  std::size_t n_nodes = 0, per_block = 1;
  std::size_t count() const { return (n_nodes + per_block - 1) / per_block; }
  std::size_t first(std::size_t b) const { return b * per_block; }
  std::size_t size(std::size_t b) const { return std::min(per_block, n_nodes - b * per_block); }
};

NodeBlocks node_blocks(const ClassLevel& lv, const ClassLevelSettings& s, uint64_t n_bins) {
  const uint64_t per_node = saturating_mul(n_bins, (s.coupled ? 3 + lv.k : 2) * lv.k);
  NodeBlocks out;
  out.n_nodes = lv.ranges.size();
  out.per_block = static_cast<std::size_t>(std::max<uint64_t>(kBlockValues / per_node, 1));
  return out;
}

// The one threshold a numeric feature offers with random splits, fixed by the tree seed, the
// feature and the level (so the level's null test sees the same one).
uint64_t random_threshold(uint64_t seed, uint64_t feature, uint64_t level, uint64_t n_bins) {
  const uint64_t h =
      ((seed * 0x517CC1B727220A95ULL + feature + level) * 0x9E3779B97F4A7C15ULL) >> 33;
  return h % (n_bins - 1);
}

// Candidate c of a prefix scan: c / 2 the last bin (or ordering position) on the left, c % 2
// the missing rows right. `totals` holds their level gains; the prefixes before `first_scored`
// only add their bins.
void add_prefix_gains(LevelScan& scan, std::span<const uint64_t> bins, std::size_t first_scored,
                      double pessimism, bool categorical, double audit,
                      std::vector<double>& totals) {
  for (std::size_t j = 0; j < bins.size(); ++j) {
    scan.add_bin(bins[j]);
    if (j < first_scored) continue;
    totals[2 * j] = scan.add_node_gains(totals[2 * j], true, pessimism, categorical, audit);
    totals[2 * j + 1] =
        scan.add_node_gains(totals[2 * j + 1], false, pessimism, categorical, audit);
  }
}

void scan_numeric(const ClassLevel& lv, const ClassLevelSettings& s, std::span<const double> gh,
                  std::span<const double> prob, ClassFeatureHistograms& h, ClassLevelSplit& best) {
  const double pessimism =
      shrink_strength(lv.binned->split_pessimism, lv.binned->n_features, h.n_bins - 1);
  // The bins added before each scored threshold: every bin up to the one random threshold, or
  // every threshold in turn.
  const uint64_t last =
      s.random_splits ? random_threshold(s.seed, h.feature, s.level, h.n_bins) : h.n_bins - 2;
  std::vector<uint64_t> bins(static_cast<std::size_t>(last + 1));
  for (uint64_t b = 0; b <= last; ++b) bins[b] = b;
  const std::size_t first = s.random_splits ? bins.size() - 1 : 0;
  std::vector<double> totals(2 * bins.size(), 0.0);
  const NodeBlocks blocks = node_blocks(lv, s, h.n_bins);
  for (std::size_t b = 0; b < blocks.count(); ++b) {
    accumulate(lv, s, gh, prob, blocks.first(b), blocks.size(b), h);
    LevelScan scan(lv, s, h);
    add_prefix_gains(scan, bins, first, pessimism, false, 0.0, totals);
  }
  for (std::size_t c = 2 * first; c < totals.size(); ++c) {
    if (!accepts(totals[c], best.gain)) continue;
    best.gain = totals[c];
    best.threshold_bin = c / 2;
    best.missing_goes_left = c % 2 == 0;
    best.is_categorical = false;
  }
}

// P and Q of the prefix cuts of an ordering of n_c categories.
struct OrderingShrinks {
  double pessimism = 0.0, audit = 0.0;
};
OrderingShrinks ordering_shrinks(const BinnedData& d, std::size_t n_c) {
  return {shrink_strength(d.split_pessimism, d.n_features, n_c - 1),
          d.cat_audit_strength * std::log(floor_at(static_cast<double>(n_c - 1), 2.0))};
}

// Adds the node gains of the histograms' block to the level gains of every prefix cut of the
// ordering (all but its last category).
void add_ordering_gains(std::span<const uint64_t> ordering, const ClassFeatureHistograms& hist,
                        const ClassLevel& level, const ClassLevelSettings& settings,
                        std::vector<double>& totals) {
  const OrderingShrinks q = ordering_shrinks(*level.binned, ordering.size());
  LevelScan scan(level, settings, hist);
  add_prefix_gains(scan, ordering.first(ordering.size() - 1), 0, q.pessimism, true, q.audit,
                   totals);
}

// Offers the prefix cuts of the ordering, left then right missing direction, to the best.
void offer_ordering(std::span<const uint64_t> ordering, std::span<const double> totals,
                    ClassLevelSplit& best) {
  for (std::size_t c = 0; c < totals.size(); ++c) {
    if (!accepts(totals[c], best.gain)) continue;
    const std::size_t j = c / 2;
    best.gain = totals[c];
    best.threshold_bin = 0;
    best.missing_goes_left = c % 2 == 0;
    best.is_categorical = true;
    uint64_t largest = 0;
    for (std::size_t i = 0; i <= j; ++i) largest = std::max(largest, ordering[i]);
    best.left_mask.assign(static_cast<std::size_t>(largest / 64 + 1), 0);
    for (std::size_t i = 0; i <= j; ++i) {
      best.left_mask[ordering[i] / 64] |= uint64_t{1} << (ordering[i] % 64);
    }
  }
}

void scan_categorical(const ClassLevel& lv, const ClassLevelSettings& s, std::span<const double> gh,
                      std::span<const double> prob, ClassFeatureHistograms& h,
                      ClassLevelSplit& best) {
  const std::size_t k = static_cast<std::size_t>(lv.k), nb = static_cast<std::size_t>(h.n_bins);
  const double lambda = s.lambda;
  // Level-wide sums, node after node: each bin's hessian total, each category's per-output
  // sums and the missing rows' sums.
  std::vector<double> bin_h(nb, 0.0), gc(nb * k, 0.0), hc(nb * k, 0.0), mg(k, 0.0), mh(k, 0.0);
  const NodeBlocks blocks = node_blocks(lv, s, h.n_bins);
  for (std::size_t blk = 0; blk < blocks.count(); ++blk) {
    accumulate(lv, s, gh, prob, blocks.first(blk), blocks.size(blk), h);
    for (std::size_t i = 0; i < h.n_nodes; ++i) {
      for (std::size_t b = 0; b < nb; ++b) {
        for (std::size_t j = 0; j < k; ++j) {
          bin_h[b] += h.hh[(i * nb + b) * k + j];
          gc[b * k + j] += h.hg[(i * nb + b) * k + j];
          hc[b * k + j] += h.hh[(i * nb + b) * k + j];
        }
      }
      for (std::size_t j = 0; j < k; ++j) {
        mg[j] += h.mg[i * k + j];
        mh[j] += h.mh[i * k + j];
      }
    }
  }
  std::vector<uint64_t> list;
  for (std::size_t b = 0; b < nb; ++b) {
    if (bin_h[b] > 0.0) list.push_back(b);
  }
  if (list.size() < 2) return;
  // The level's non-missing sums give the prior the category keys shrink toward and the step
  // the category values shrink toward, lambda acting as the smoothing strength.
  std::vector<double> g_present(k), h_present(k);
  for (std::size_t j = 0; j < k; ++j) {
    g_present[j] = lv.g_lev[j] - mg[j];
    h_present[j] = lv.h_lev[j] - mh[j];
  }
  double d = 0.0, g_projected = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    d += h_present[j];
    g_projected += g_present[j] * lv.u_lev[j];
  }
  const double prior = d > 1e-10 ? g_projected / d : 0.0;
  std::vector<double> w0(k), values(nb * k, 0.0), keys(nb, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    w0[j] = -g_present[j] / floor_at(h_present[j] + lambda, 1e-12);
  }
  for (const uint64_t c : list) {
    double gu = 0.0, hs = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      values[c * k + j] = -(gc[c * k + j] + lambda * w0[j]) / (hc[c * k + j] + lambda + 1e-12);
      gu += gc[c * k + j] * lv.u_lev[j];
      hs += hc[c * k + j];
    }
    keys[c] = (gu + prior * lambda) / (hs + lambda);
  }

  // The orderings: bin order (at most 32 categories), key order and, from three outputs on,
  // the order along each projection direction.
  std::vector<std::vector<uint64_t>> orderings;
  if (list.size() <= 32) orderings.push_back(list);
  orderings.push_back(list);
  std::stable_sort(orderings.back().begin(), orderings.back().end(),
                   [&](uint64_t a, uint64_t b) { return nan_last_less(keys[a], keys[b]); });
  if (k >= 3) {
    std::vector<double> proj(nb, 0.0);
    for (const std::vector<double>& dir : multi_output_projection(lv.u_lev.first(k), lv.g_lev)) {
      const std::size_t n = std::min(dir.size(), k);
      for (const uint64_t c : list) {
        double p = 0.0;
        for (std::size_t j = 0; j < n; ++j) p += values[c * k + j] * dir[j];
        proj[c] = p;
      }
      orderings.push_back(list);
      std::stable_sort(orderings.back().begin(), orderings.back().end(),
                       [&](uint64_t a, uint64_t b) {
                         return cmp_rows_by_projection(proj[a], proj[b], keys[a], keys[b]);
                       });
    }
  }
  std::vector<std::vector<double>> totals(orderings.size(),
                                          std::vector<double>(2 * (list.size() - 1), 0.0));
  for (std::size_t blk = 0; blk < blocks.count(); ++blk) {
    // A level of one block keeps the histograms of the first pass.
    if (blocks.count() > 1) accumulate(lv, s, gh, prob, blocks.first(blk), blocks.size(blk), h);
    for (std::size_t o = 0; o < orderings.size(); ++o) {
      add_ordering_gains(orderings[o], h, lv, s, totals[o]);
    }
  }
  for (std::size_t o = 0; o < orderings.size(); ++o) offer_ordering(orderings[o], totals[o], best);
}

// The best split of one feature (gain minus infinity when it offers none), its histograms built
// in `hist` from the gathered rows `gh`.
ClassLevelSplit scan_feature(const ClassLevel& level, const ClassLevelSettings& settings,
                             std::span<const double> gh, std::span<const double> prob, uint64_t f,
                             ClassFeatureHistograms& hist) {
  ClassLevelSplit best;
  best.feature = f;
  const BinnedData& d = *level.binned;
  const uint64_t n_bins = feature_bin_count(d, f);
  if (n_bins < 2) return best;
  hist.feature = f;
  hist.n_bins = n_bins;
  if (is_categorical(d, f)) {
    scan_categorical(level, settings, gh, prob, hist, best);
  } else {
    scan_numeric(level, settings, gh, prob, hist, best);
  }
  return best;
}

}  // namespace

void build_class_node_histograms(std::span<const uint64_t> ordering,
                                 const ClassFeatureHistograms& hist, const ClassLevel& level,
                                 const ClassLevelSettings& settings, ClassLevelSplit& best) {
  if (ordering.size() < 2) return;
  ORVANE_CHECK(hist.first_node == 0 && hist.n_nodes == level.ranges.size(),
               "category ordering scored on part of the level");
  std::vector<double> totals(2 * (ordering.size() - 1), 0.0);
  add_ordering_gains(ordering, hist, level, settings, totals);
  offer_ordering(ordering, totals, best);
}

ClassLevelSplit find_class_level_split(const ClassLevel& level, const ClassLevelSettings& settings,
                                       std::span<const double> grad, std::span<const double> prob) {
  const BinnedData& d = *level.binned;
  const uint64_t k = level.k;
  const std::size_t kk = static_cast<std::size_t>(k), n_nodes = level.ranges.size();
  ORVANE_CHECK(k >= 1, "level split without outputs");
  ORVANE_CHECK(grad.size() >= saturating_mul(d.n_rows, k) &&
                   level.hess.size() >= saturating_mul(d.n_rows, k),
               "level split with short gradient arrays");
  ORVANE_CHECK(level.node_g.size() >= n_nodes * kk && level.node_h.size() >= n_nodes * kk &&
                   level.parent.size() >= n_nodes && level.g_lev.size() >= kk &&
                   level.h_lev.size() >= kk && level.u_lev.size() >= kk,
               "level split without the level's sums");
  if (settings.coupled) {
    ORVANE_CHECK(prob.size() >= saturating_mul(d.n_rows, k) &&
                     level.node_s.size() >= n_nodes * kk &&
                     level.node_c.size() >= n_nodes * kk * kk,
                 "coupled level split without probability sums");
  }
  std::size_t level_rows = 0;
  for (const ClassLevelRange& r : level.ranges) {
    ORVANE_CHECK(r.start <= r.end && r.end <= level.rows.size(),
                 "level split node beyond the row copy");
    for (std::size_t pos = r.start; pos < r.end; ++pos) {
      ORVANE_CHECK(level.rows[pos] < d.n_rows, "level split row beyond the data");
    }
    level_rows += r.end - r.start;
  }
  const std::span<const uint64_t> features = level.features;
  // Every feature's pass reads the level rows' gradients and hessians from one contiguous
  // block instead of 2k scattered columns.
  std::vector<double> gh;
  const MultiOutputNode rows{&d, grad, level.hess, {}, k, d.n_rows, level.rows, {}, {}, {}};
  gather_multi_output_rows(rows, gh);
  ClassLevelSplit overall;
  // Each feature's best depends on that feature alone, and the bests are compared in feature
  // order, so scanning features side by side gives the same split for any thread count.
  if (features.size() >= kParallelFeatures &&
      saturating_mul(features.size(), level_rows) >= kParallelWork && current_thread_count() > 1) {
    std::vector<ClassLevelSplit> bests = parallel_map(features.size(), 1, [&](std::size_t i) {
      ClassFeatureHistograms hist;
      return scan_feature(level, settings, gh, prob, features[i], hist);
    });
    for (ClassLevelSplit& b : bests) {
      if (accepts(b.gain, overall.gain)) overall = std::move(b);
    }
    return overall;
  }
  ClassFeatureHistograms hist;
  for (const uint64_t f : features) {
    ClassLevelSplit b = scan_feature(level, settings, gh, prob, f, hist);
    if (accepts(b.gain, overall.gain)) overall = std::move(b);
  }
  return overall;
}

}  // namespace orvane
