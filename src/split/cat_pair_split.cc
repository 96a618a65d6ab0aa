#include "split/cat_pair_split.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "split/feature_scan.h"
#include "split/gain.h"
#include "split/histogram.h"
#include "split/node_search.h"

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
  double score = kNegInf;
  uint64_t n_bins = 0;
  std::vector<CatBinStat> ordered;  // records with positive hessian, in ratio order
  std::vector<uint8_t> bucket_map;  // filled for the features that take part in pairs
};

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

// One feature's pass of category_sums: its codes' sums from the first entry `stats` on, and the
// sums of its missing rows.
void feature_category_sums(const NodeRows& node, const uint16_t* codes, uint64_t n_bins,
                           CatBinStat* stats, double& missing_grad, double& missing_hess) {
  const uint32_t* rows = node.rows.data();
  const double* grad = node.grad.data();
  const double* hess = node.hess.data();
  const std::size_t n = node.rows.size();
  double gm = 0.0;
  double hm = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t r = rows[i];
    const uint16_t c = codes[r];
    const double g = grad[r];
    const double h = hess[r];
    if (c == kMissingBin) {
      gm += g;
      hm += h;
      continue;
    }
    ORVANE_CHECK(c < n_bins, "categorical pair: code beyond the feature's bins");
    stats[c].grad_sum += g;
    stats[c].hess_sum += h;
  }
  missing_grad = gm;
  missing_hess = hm;
}

CategorySums category_sums(const NodeRows& node, std::span<const uint64_t> features,
                           std::span<const uint64_t> n_bins) {
  const BinnedData& data = *node.data;
  const std::size_t n_features = features.size();
  CategorySums out;
  out.first.resize(n_features + 1, 0);
  for (std::size_t j = 0; j < n_features; ++j) {
    out.first[j + 1] = out.first[j] + static_cast<std::size_t>(n_bins[j]);
  }
  out.stats.resize(out.first[n_features]);
  out.missing_grad.assign(n_features, 0.0);
  out.missing_hess.assign(n_features, 0.0);
  std::vector<const uint16_t*> columns(n_features);
  std::size_t shortest = std::numeric_limits<std::size_t>::max();
  for (std::size_t j = 0; j < n_features; ++j) {
    const std::span<const uint16_t> codes = feature_codes(data, features[j]);
    columns[j] = codes.data();
    shortest = std::min(shortest, codes.size());
  }
  // Every row is checked before any feature's pass reads it (the largest row decides).
  uint32_t largest = 0;
  for (const uint32_t r : node.rows) largest = std::max(largest, r);
  ORVANE_CHECK(node.rows.empty() ||
                   (largest < shortest && largest < node.grad.size() && largest < node.hess.size()),
               "categorical pair: row beyond the data");
  auto pass = [&](std::size_t j) {
    feature_category_sums(node, columns[j], n_bins[j], out.stats.data() + out.first[j],
                          out.missing_grad[j], out.missing_hess[j]);
  };
  if (node.rows.size() >= kParallelSumRows && n_features >= 2) {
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

// The cell of a row missing either code.
constexpr uint8_t kMissingCell = 255;

// The best pair split of features a and b (their bucket maps filled) over the k x k cells in
// ratio order, with the missing rows left or right, before the audit; gain minus infinity when
// no cut is admitted. cells[i] is set to the cell of the node's i-th row (kMissingCell when
// either code is missing), from which the audit reads each row's side.
SplitCandidate pair_candidate(const NodeRows& node, const PairGain& score, const Marginal& ma,
                              const Marginal& mb, uint64_t k, std::vector<uint8_t>& row_cells) {
  const std::span<const uint16_t> ca = feature_codes(*node.data, ma.feature);
  const std::span<const uint16_t> cb = feature_codes(*node.data, mb.feature);
  const std::vector<uint8_t>& map_a = ma.bucket_map;
  const std::vector<uint8_t>& map_b = mb.bucket_map;
  const double mcw = score.min_child_weight;
  double cg[64] = {};
  double ch[64] = {};
  double gm = 0.0;
  double hm = 0.0;
  // Plain pointers for the pass: the cells it writes are bytes, which may alias anything, and
  // would otherwise make every row read the spans' pointers again.
  const std::size_t n = node.rows.size();
  row_cells.resize(n);
  uint8_t* row_cell = row_cells.data();
  const uint32_t* rows = node.rows.data();
  const double* grad = node.grad.data();
  const double* hess = node.hess.data();
  const uint16_t* codes_a = ca.data();
  const uint16_t* codes_b = cb.data();
  const uint8_t* bucket_a = map_a.data();
  const uint8_t* bucket_b = map_b.data();
  const std::size_t n_a = map_a.size();
  const std::size_t n_b = map_b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t r = rows[i];
    const uint16_t a = codes_a[r];
    const uint16_t b = codes_b[r];
    const double g = grad[r];
    const double h = hess[r];
    if (a == kMissingBin || b == kMissingBin) {
      row_cell[i] = kMissingCell;
      gm += g;
      hm += h;
      continue;
    }
    ORVANE_CHECK(a < n_a && b < n_b, "categorical pair: code beyond the bucket map");
    const std::size_t cell = bucket_a[a] * k + bucket_b[b];
    row_cell[i] = static_cast<uint8_t>(cell);
    cg[cell] += g;
    ch[cell] += h;
  }
  const double gp = node.grad_sum - gm;
  const double hp = node.hess_sum - hm;
  const double prior = hp > 1e-10 ? gp / hp : 0.0;
  SplitCandidate c;
  std::vector<CatBinStat> cells;
  for (uint64_t cell = 0; cell < k * k; ++cell) {
    if (ch[cell] > 0.0) cells.push_back({cell, cg[cell], ch[cell]});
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

// audit_half_sample_with of a pair split whose rows' cells are `row_cells` (kMissingCell for a
// row missing either code), in the numbers of that audit: each row's half (the same hash of its
// row number) and side decide which sums take it, and every sum adds its rows in list order.
std::optional<std::pair<double, double>> pair_audit(const NodeRows& node, const TreePenalties& s,
                                                    uint64_t audit_seed,
                                                    std::span<const uint8_t> row_cells,
                                                    uint64_t cell_mask, bool missing_left) {
  const std::span<const uint32_t> rows = node.rows;
  const std::size_t n = rows.size();
  if (n < kAuditRows) return std::nullopt;
  const std::size_t limit = std::min<std::size_t>(
      {node.grad.size(), node.hess.size(), static_cast<std::size_t>(node.data->n_rows)});
  const double* grad = node.grad.data();
  const double* hess = node.hess.data();
  BranchFreeAuditSums sums;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t r = rows[i];
    if (r >= limit) throw_audit_row_fault(r);
    const uint8_t cell = row_cells[i];
    const bool left = cell == kMissingCell ? missing_left : ((cell_mask >> cell) & 1u) != 0;
    sums.add(grad[r], hess[r], audit_half_of(r, audit_seed), left);
  }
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
  const CategorySums sums = category_sums(node, binned, n_bins);
  std::vector<Marginal> kept;
  for (std::size_t j = 0; j < binned.size(); ++j) {
    const std::span<const CatBinStat> stats(sums.stats.data() + sums.first[j],
                                            static_cast<std::size_t>(n_bins[j]));
    std::optional<Marginal> mg = marginal_of(node, binned[j], n_bins[j], stats,
                                             sums.missing_grad[j], sums.missing_hess[j], score);
    if (mg.has_value()) kept.push_back(std::move(*mg));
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
  std::vector<uint8_t> cells;
  for (std::size_t i = 0; i < top; ++i) {
    for (std::size_t j = i + 1; j < top; ++j) {
      SplitCandidate c = pair_candidate(node, score, kept[i], kept[j], k, cells);
      if (c.gain == kNegInf) continue;
      const uint64_t fa = kept[i].feature;
      const uint64_t fb = kept[j].feature;
      const uint64_t audit_seed = (fa * 0x9E3779B97F4A7C15ULL) ^ (depth * 0x94D049BB133111EBULL) ^
                                  (fb * 0xBF58476D1CE4E5B9ULL);
      // The audit routes each row by the cell found above: the same side the pair's own test
      // gives it, without reading the two code columns again.
      c.gain = audited_pair_gain(c.gain, pair_audit(node, settings, audit_seed, cells,
                                                    c.cat_pair_cell_mask, c.missing_goes_left));
      if (c.gain > threshold && strictly_better(c.gain, best.gain)) best = std::move(c);
    }
  }
  return best;
}

}  // namespace orvane
