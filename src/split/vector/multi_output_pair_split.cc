#include "split/vector/multi_output_pair_split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "split/histogram/histogram.h"
#include "split/scan/feature_scan.h"
#include "split/scan/gain.h"
#include "split/vector/leaf_vector.h"

namespace orvane {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr uint32_t kMissingCell = std::numeric_limits<uint32_t>::max();

// Pairs whose bin grids have at most this many cells are also searched over every subset of
// their occupied cells; a pair grid never has more than the 64 cells a cell mask can hold.
constexpr uint64_t kExactCells = 12;
constexpr uint64_t kMaxCells = 64;

// The `coupled` flag of a single feature's scoring: features on their own are always scored by
// the diagonal (per-output) gains.
constexpr bool kDiagonalScoring = false;

// Per-output sums of the rows of each cell (cell-major: k values per cell, k x k in coupled
// mode) and of the rows missing a code.
struct CellSums {
  std::vector<double> g, h, s, c;
  std::vector<double> miss_g, miss_h, miss_s, miss_c;
};

// Clears the sums of n_cells cells and adds every node row to its cell, or to the missing sums
// when cell_of gives kMissingCell.
template <class CellOf>
void accumulate_cells(const MultiOutputNode& node, bool coupled, std::size_t n_cells,
                      CellSums& sums, const CellOf& cell_of) {
  const std::size_t k = node.k, k2 = k * k, n = node.n_rows;
  sums.g.assign(n_cells * k, 0.0);
  sums.h.assign(n_cells * k, 0.0);
  sums.miss_g.assign(k, 0.0);
  sums.miss_h.assign(k, 0.0);
  if (coupled) {
    sums.s.assign(n_cells * k, 0.0);
    sums.c.assign(n_cells * k2, 0.0);
    sums.miss_s.assign(k, 0.0);
    sums.miss_c.assign(k2, 0.0);
  }
  for (const uint32_t r : node.rows) {
    const uint32_t cell = cell_of(r);
    double* g = cell == kMissingCell ? sums.miss_g.data() : sums.g.data() + cell * k;
    double* h = cell == kMissingCell ? sums.miss_h.data() : sums.h.data() + cell * k;
    for (std::size_t j = 0; j < k; ++j) {
      g[j] += node.grad[j * n + r];
      h[j] += node.hess[j * n + r];
    }
    if (coupled) {
      double* s = cell == kMissingCell ? sums.miss_s.data() : sums.s.data() + cell * k;
      double* c = cell == kMissingCell ? sums.miss_c.data() : sums.c.data() + cell * k2;
      const double* p = node.prob.data() + static_cast<std::size_t>(r) * k;
      for (std::size_t i = 0; i < k; ++i) {
        s[i] += p[i];
        for (std::size_t j = 0; j < k; ++j) c[i * k + j] += p[i] * p[j];
      }
    }
  }
}

double total_of(const double* v, std::size_t k) {
  double t = 0.0;
  for (std::size_t j = 0; j < k; ++j) t += v[j];
  return t;
}

// The prior of the smoothed means: the projected mean gradient of the rows with both codes.
double present_prior(const MultiOutputNode& node, const CellSums& sums,
                     std::span<const double> direction) {
  double g = 0.0, h = 0.0;
  for (std::size_t j = 0; j < node.k; ++j) {
    const double w = j < direction.size() ? direction[j] : 0.0;
    g += (node.g[j] - sums.miss_g[j]) * w;
    h += node.h[j] - sums.miss_h[j];
  }
  return h > 1e-10 ? g / h : 0.0;
}

// The occupied cells (positive hessian total) in ascending cell number.
void occupied_cells(const CellSums& sums, std::size_t k, std::size_t n_cells,
                    std::vector<uint64_t>& out) {
  out.clear();
  for (std::size_t c = 0; c < n_cells; ++c) {
    if (total_of(sums.h.data() + c * k, k) > 0.0) out.push_back(c);
  }
}

struct DirectionGains {
  double left = kNegInf;
  double right = kNegInf;
};

// Scores a left set, given by the sums of its bins or cells, with the missing rows on either
// side, by the penalised gain every phase of the search shares.
class PairScorer {
 public:
  PairScorer(const MultiOutputNode& node, const PairSearchNumbers& numbers, bool coupled,
             std::span<const double> node_s, std::span<const double> node_c)
      : node_(node), num_(numbers), k_(node.k), node_s_(node_s), node_c_(node_c) {
    for (auto* v : {&gl_, &hl_, &gr_, &hr_, &lg_, &lh_}) v->assign(k_, 0.0);
    if (coupled) {
      for (auto* v : {&sl_, &sr_, &ls_, &solve_v_}) v->assign(k_, 0.0);
      for (auto* v : {&cl_, &cr_, &lc_, &solve_m_}) v->assign(k_ * k_, 0.0);
    }
    for (std::size_t j = 0; j < k_; ++j) {
      diag_parent_ += node.g[j] * node.g[j] / (numbers.lambda + node.h[j]);
    }
    n_features_ = static_cast<double>(std::max<uint64_t>(node.binned->n_features, 1));
  }

  double diagonal_parent() const { return diag_parent_; }

  // The running left set: cleared, then grown cell by cell.
  void clear_left(bool coupled) {
    std::fill(lg_.begin(), lg_.end(), 0.0);
    std::fill(lh_.begin(), lh_.end(), 0.0);
    if (coupled) {
      std::fill(ls_.begin(), ls_.end(), 0.0);
      std::fill(lc_.begin(), lc_.end(), 0.0);
    }
  }
  void add_left(const CellSums& sums, std::size_t cell, bool coupled) {
    const std::size_t k2 = k_ * k_;
    for (std::size_t j = 0; j < k_; ++j) {
      lg_[j] += sums.g[cell * k_ + j];
      lh_[j] += sums.h[cell * k_ + j];
    }
    if (coupled) {
      for (std::size_t j = 0; j < k_; ++j) ls_[j] += sums.s[cell * k_ + j];
      for (std::size_t j = 0; j < k2; ++j) lc_[j] += sums.c[cell * k2 + j];
    }
  }

  // Both missing directions of the running left set against `parent`, among `tests` candidate
  // splits; coupled scoring when `coupled`.
  DirectionGains both(const CellSums& sums, double parent, uint64_t tests, bool coupled) {
    const std::size_t k2 = k_ * k_;
    DirectionGains out;
    for (std::size_t j = 0; j < k_; ++j) {
      gl_[j] = sums.miss_g[j] + lg_[j];
      hl_[j] = sums.miss_h[j] + lh_[j];
      gr_[j] = node_.g[j] - sums.miss_g[j] - lg_[j];
      hr_[j] = node_.h[j] - sums.miss_h[j] - lh_[j];
    }
    if (coupled) {
      for (std::size_t j = 0; j < k_; ++j) {
        sl_[j] = ls_[j] + sums.miss_s[j];
        sr_[j] = node_s_[j] - sl_[j];
      }
      for (std::size_t j = 0; j < k2; ++j) {
        cl_[j] = lc_[j] + sums.miss_c[j];
        cr_[j] = node_c_[j] - cl_[j];
      }
    }
    out.left = gain(parent, tests, coupled);
    for (std::size_t j = 0; j < k_; ++j) {
      gl_[j] = lg_[j];
      hl_[j] = lh_[j];
      gr_[j] = node_.g[j] - lg_[j];
      hr_[j] = node_.h[j] - lh_[j];
    }
    if (coupled) {
      for (std::size_t j = 0; j < k_; ++j) {
        sl_[j] = ls_[j];
        sr_[j] = node_s_[j] - sl_[j];
      }
      for (std::size_t j = 0; j < k2; ++j) {
        cl_[j] = lc_[j];
        cr_[j] = node_c_[j] - cl_[j];
      }
    }
    out.right = gain(parent, tests, coupled);
    return out;
  }

 private:
  // The penalised gain of the sides in gl_/hl_/gr_/hr_ (sl_/cl_/sr_/cr_ when coupled); minus
  // infinity when a side is lighter than min_child_weight.
  double gain(double parent, uint64_t tests, bool coupled) {
    const double lambda = num_.lambda;
    const double hl_total = total_of(hl_.data(), k_);
    const double hr_total = total_of(hr_.data(), k_);
    if (hl_total < num_.min_child_weight || hr_total < num_.min_child_weight) return kNegInf;
    double score = 0.0;
    if (coupled) {
      score = cholesky_solve(gl_, sl_, cl_, lambda, solve_m_, solve_v_) +
              cholesky_solve(gr_, sr_, cr_, lambda, solve_m_, solve_v_);
    } else {
      for (std::size_t j = 0; j < k_; ++j) {
        score += gl_[j] * gl_[j] / (lambda + hl_[j]) + gr_[j] * gr_[j] / (lambda + hr_[j]);
      }
    }
    double gain = (score - parent) * 0.5 - num_.gamma;
    if (num_.gain_penalty > 0.0) {
      double v = 0.0;
      for (std::size_t j = 0; j < k_; ++j) {
        v += 1.0 / (lambda + hl_[j]) + 1.0 / (lambda + hr_[j]) - 1.0 / (lambda + node_.h[j]);
      }
      gain -= 0.5 * num_.gain_penalty * v;
    }
    const double t = static_cast<double>(tests);
    const double pessimism = node_.binned->split_pessimism;
    const double audit = node_.binned->cat_audit_strength;
    const double parent_guarded = 1.0 / floor_at(lambda + hl_total + hr_total, 1e-12);
    if (pessimism > 0.0 && std::isfinite(gain) && gain > 0.0) {
      const double p1 = pessimism * std::log(floor_at(n_features_ * t, 2.0));
      gain = pessimism_shrink(gain, p1, hl_total, hr_total, parent_guarded, lambda);
    }
    if (audit > 0.0 && std::isfinite(gain) && gain > 0.0) {
      const double p2 = audit * std::log(floor_at(t, 2.0));
      gain = pessimism_shrink(gain, p2, hl_total, hr_total, parent_guarded, lambda);
    }
    return gain;
  }

  const MultiOutputNode& node_;
  const PairSearchNumbers& num_;
  std::size_t k_;
  std::span<const double> node_s_, node_c_;
  double diag_parent_ = 0.0;
  double n_features_ = 1.0;
  std::vector<double> gl_, hl_, gr_, hr_, sl_, cl_, sr_, cr_;
  std::vector<double> lg_, lh_, ls_, lc_;  // the running left set
  std::vector<double> solve_m_, solve_v_;
};

// The best of a run of candidates: a strictly greater finite gain replaces it.
struct RunBest {
  double gain = kNegInf;
  uint64_t at = 0;
  bool missing_left = true;

  void offer(const DirectionGains& d, uint64_t position) {
    if (std::isfinite(d.left) && strictly_better(d.left, gain)) {
      gain = d.left;
      at = position;
      missing_left = true;
    }
    if (std::isfinite(d.right) && strictly_better(d.right, gain)) {
      gain = d.right;
      at = position;
      missing_left = false;
    }
  }
};

// One node's pair search: the node, its scorer and cell sums, and what every phase reads.
struct PairSearch {
  const MultiOutputNode& node;
  PairScorer& scorer;
  CellSums& sums;
  std::span<const double> direction;
  double smoothing = 0.0;
  bool coupled = false;  // the pairs are scored coupled
  double parent = 0.0;   // the parent score of the pairs
  double tau = 0.0;      // a pair must beat this gain
};

// The best cut of the cells along their smoothed-mean order (which `cells` is sorted into):
// every prefix goes left in turn, scored with both missing directions against `parent`.
RunBest best_cut_in_mean_order(const PairSearch& ps, std::vector<uint64_t>& cells, double parent,
                               bool coupled) {
  const MultiOutputNode& node = ps.node;
  const CellSums& sums = ps.sums;
  PairScorer& scorer = ps.scorer;
  const std::span<const double> w = ps.direction;
  const SmoothedMeanContext context{node.k, sums.g,       sums.h,
                                    w,      ps.smoothing, present_prior(node, sums, w)};
  std::stable_sort(cells.begin(), cells.end(), [&](uint64_t a, uint64_t b) {
    return cmp_categories_by_smoothed_mean(context, a, b);
  });
  const uint64_t tests = cells.size() - 1;
  RunBest best;
  scorer.clear_left(coupled);
  for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
    scorer.add_left(sums, cells[i], coupled);
    best.offer(scorer.both(sums, parent, tests, coupled), i);
  }
  return best;
}

// A categorical feature's best single cut along its smoothed-mean order: the gain and the
// order itself, which its bucket map is cut from.
struct FeatureRecord {
  uint64_t feature = 0;
  uint64_t n_bins = 0;
  double gain = kNegInf;
  std::vector<CatBinStat> ordered;  // the non-empty bins in key order
  std::vector<uint8_t> bucket_map;  // filled for the features that take part in pairs
};

// Phase 1 for one feature: the bins present in the node get consecutive slots in ascending bin
// order, so the sums take the node's rows rather than the feature's bin count.
bool score_feature(const PairSearch& ps, uint64_t feature, std::vector<uint32_t>& slot_of,
                   std::vector<uint64_t>& slot_bin, FeatureRecord& out) {
  const MultiOutputNode& node = ps.node;
  CellSums& sums = ps.sums;
  const BinnedData& d = *node.binned;
  const uint64_t n_bins = feature_bin_count(d, feature);
  if (n_bins <= 1) return false;
  const std::span<const uint16_t> codes = feature_codes(d, feature);
  slot_of.assign(static_cast<std::size_t>(n_bins), kMissingCell);
  for (const uint32_t r : node.rows) {
    const uint16_t b = codes[r];
    if (b == kMissingBin) continue;
    ORVANE_CHECK(b < n_bins, "categorical pair: code beyond the feature's bins");
    slot_of[b] = 0;
  }
  slot_bin.clear();
  for (uint64_t b = 0; b < n_bins; ++b) {
    if (slot_of[b] == kMissingCell) continue;
    slot_of[b] = static_cast<uint32_t>(slot_bin.size());
    slot_bin.push_back(b);
  }
  accumulate_cells(node, kDiagonalScoring, slot_bin.size(), sums, [&](uint32_t r) {
    const uint16_t b = codes[r];
    return b == kMissingBin ? kMissingCell : slot_of[b];
  });
  const std::size_t k = node.k;
  std::vector<uint64_t> order;
  occupied_cells(sums, k, slot_bin.size(), order);
  if (order.size() < 2) return false;
  const RunBest best =
      best_cut_in_mean_order(ps, order, ps.scorer.diagonal_parent(), kDiagonalScoring);
  if (!std::isfinite(best.gain)) return false;
  out.feature = feature;
  out.n_bins = n_bins;
  out.gain = best.gain;
  out.ordered.clear();
  for (const uint64_t slot : order) {
    out.ordered.push_back({slot_bin[slot], 0.0, total_of(sums.h.data() + slot * k, k)});
  }
  return true;
}

SplitCandidate pair_candidate(const RunBest& best, uint64_t fa, uint64_t fb,
                              std::vector<uint8_t> map_a, std::vector<uint8_t> map_b,
                              uint64_t k_buckets, uint64_t cell_mask) {
  SplitCandidate c;
  c.gain = best.gain;
  c.feature = fa;
  c.is_cat_pair = true;
  c.cat_pair_feature2 = static_cast<uint32_t>(fb);
  c.cat_pair_bucket_map_a = std::move(map_a);
  c.cat_pair_bucket_map_b = std::move(map_b);
  c.cat_pair_k_buckets = static_cast<uint8_t>(k_buckets);
  c.cat_pair_cell_mask = cell_mask;
  c.missing_goes_left = best.missing_left;
  return c;
}

std::vector<uint8_t> identity_map(uint64_t n) {
  std::vector<uint8_t> m(static_cast<std::size_t>(n));
  for (uint64_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

// Whether a run's best replaces the search's best pair.
bool takes(const PairSearch& ps, const RunBest& run, const SplitCandidate& best) {
  return std::isfinite(run.gain) && run.gain > ps.tau && strictly_better(run.gain, best.gain);
}

// Phase 1: each categorical feature on its own, cut along its smoothed-mean order.
std::vector<FeatureRecord> feature_records(const PairSearch& ps,
                                           std::span<const uint64_t> features) {
  std::vector<uint32_t> slot_of;
  std::vector<uint64_t> slot_bin;
  std::vector<FeatureRecord> records;
  FeatureRecord record;
  for (const uint64_t f : features) {
    if (!is_categorical(*ps.node.binned, f)) continue;
    if (score_feature(ps, f, slot_of, slot_bin, record)) {
      records.push_back(std::move(record));
      record = FeatureRecord{};
    }
  }
  return records;
}

// Phase 3a: small grids, every subset of the occupied cells (the last one always right).
void exact_pairs(const PairSearch& ps, std::span<const FeatureRecord> top,
                 std::vector<uint64_t>& cells, SplitCandidate& best) {
  const MultiOutputNode& node = ps.node;
  const BinnedData& d = *node.binned;
  for (std::size_t a = 0; a < top.size(); ++a) {
    const uint64_t n_a = top[a].n_bins;
    if (n_a < 2 || n_a > kExactCells) continue;
    const std::span<const uint16_t> codes_a = feature_codes(d, top[a].feature);
    for (std::size_t b = a + 1; b < top.size(); ++b) {
      const uint64_t n_b = top[b].n_bins;
      if (n_a * n_b > kExactCells) continue;
      const std::span<const uint16_t> codes_b = feature_codes(d, top[b].feature);
      accumulate_cells(node, ps.coupled, n_a * n_b, ps.sums, [&](uint32_t r) {
        const uint16_t ca = codes_a[r], cb = codes_b[r];
        if (ca == kMissingBin || cb == kMissingBin) return kMissingCell;
        ORVANE_CHECK(ca < n_a && cb < n_b, "categorical pair: code beyond the feature's bins");
        return static_cast<uint32_t>(ca * n_b + cb);
      });
      occupied_cells(ps.sums, node.k, n_a * n_b, cells);
      if (cells.size() < 2) continue;
      const uint64_t masks = (uint64_t{1} << (cells.size() - 1)) - 1;
      RunBest run;
      for (uint64_t mask = 1; mask <= masks; ++mask) {
        ps.scorer.clear_left(ps.coupled);
        for (std::size_t i = 0; i < cells.size(); ++i) {
          if ((mask >> i) & 1) ps.scorer.add_left(ps.sums, cells[i], ps.coupled);
        }
        run.offer(ps.scorer.both(ps.sums, ps.parent, masks, ps.coupled), mask);
      }
      if (!takes(ps, run, best)) continue;
      uint64_t cell_mask = 0;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if ((run.at >> i) & 1) cell_mask |= uint64_t{1} << cells[i];
      }
      best = pair_candidate(run, top[a].feature, top[b].feature, identity_map(n_a),
                            identity_map(n_b), n_b, cell_mask);
    }
  }
}

// Phase 3b: every kept pair on the grid of buckets, the occupied cells cut in key order.
void bucket_pairs(const PairSearch& ps, std::span<const FeatureRecord> top, uint64_t n_buckets,
                  std::vector<uint64_t>& cells, SplitCandidate& best) {
  const MultiOutputNode& node = ps.node;
  const BinnedData& d = *node.binned;
  for (std::size_t a = 0; a < top.size(); ++a) {
    const std::span<const uint16_t> codes_a = feature_codes(d, top[a].feature);
    const std::vector<uint8_t>& map_a = top[a].bucket_map;
    for (std::size_t b = a + 1; b < top.size(); ++b) {
      const std::span<const uint16_t> codes_b = feature_codes(d, top[b].feature);
      const std::vector<uint8_t>& map_b = top[b].bucket_map;
      accumulate_cells(node, ps.coupled, n_buckets * n_buckets, ps.sums, [&](uint32_t r) {
        const uint16_t ca = codes_a[r], cb = codes_b[r];
        if (ca == kMissingBin || cb == kMissingBin) return kMissingCell;
        ORVANE_CHECK(ca < map_a.size() && cb < map_b.size(),
                     "categorical pair: code beyond the bucket map");
        return static_cast<uint32_t>(map_a[ca] * n_buckets + map_b[cb]);
      });
      occupied_cells(ps.sums, node.k, n_buckets * n_buckets, cells);
      if (cells.size() < 2) continue;
      const RunBest run = best_cut_in_mean_order(ps, cells, ps.parent, ps.coupled);
      if (!takes(ps, run, best)) continue;
      uint64_t cell_mask = 0;
      for (std::size_t i = 0; i <= run.at; ++i) cell_mask |= uint64_t{1} << cells[i];
      best =
          pair_candidate(run, top[a].feature, top[b].feature, map_a, map_b, n_buckets, cell_mask);
    }
  }
}

}  // namespace

double smoothed_mean_key(const SmoothedMeanContext& context, uint64_t cell) {
  const std::size_t k = context.k;
  const double* g = context.cell_g.data() + cell * k;
  const double* h = context.cell_h.data() + cell * k;
  double projected = 0.0, hessian = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    projected += g[j] * (j < context.direction.size() ? context.direction[j] : 0.0);
    hessian += h[j];
  }
  return (projected + context.smoothing * context.prior) / (hessian + context.smoothing);
}

bool cmp_categories_by_smoothed_mean(const SmoothedMeanContext& context, uint64_t a, uint64_t b) {
  return nan_last_less(smoothed_mean_key(context, a), smoothed_mean_key(context, b));
}

SplitCandidate find_best_multi_output_split_node(const MultiOutputNode& node,
                                                 std::span<const uint64_t> features,
                                                 const PairSearchNode& pair_node,
                                                 const JitCatPairConfig& config,
                                                 const PairSearchNumbers& numbers) {
  const std::size_t k = node.k;
  if (k < 2 || !config.enabled || pair_node.depth > config.max_node_depth ||
      node.rows.size() < config.min_node_rows) {
    return SplitCandidate{};
  }
  const BinnedData& d = *node.binned;
  std::size_t n_categorical = 0;
  for (const uint64_t f : features) n_categorical += is_categorical(d, f) ? 1 : 0;
  if (n_categorical < 2) return SplitCandidate{};
  ORVANE_CHECK(node.g.size() >= k && node.h.size() >= k,
               "categorical pair search without the node's output sums");
  ORVANE_CHECK(node.grad.size() >= saturating_mul(node.n_rows, k) &&
                   node.hess.size() >= saturating_mul(node.n_rows, k),
               "categorical pair search with short gradient arrays");
  const std::span<const double> node_s = pair_node.node_s;
  const std::span<const double> node_c = pair_node.node_c;
  const uint64_t k2 = saturating_mul(k, k);
  const bool pair_coupled = pair_node.coupled && k > 2 && node_s.size() >= k &&
                            node.prob.size() >= saturating_mul(node.n_rows, k) &&
                            node_c.size() >= k2;
  PairScorer scorer(node, numbers, pair_coupled, node_s, node_c);
  CellSums sums;
  const PairSearch ps{
      .node = node,
      .scorer = scorer,
      .sums = sums,
      .direction = pair_node.direction,
      .smoothing = numbers.cat_smooth,
      .coupled = pair_coupled,
      .parent = pair_coupled ? numbers.coupled_parent_score : scorer.diagonal_parent(),
      .tau = std::isfinite(numbers.best_gain) && numbers.best_gain > 0.0
                 ? config.gain_margin * numbers.best_gain
                 : 0.0};
  std::vector<FeatureRecord> records = feature_records(ps, features);

  // Phase 2: the best features, each with its bucket map.
  if (records.size() < 2) return SplitCandidate{};
  std::stable_sort(records.begin(), records.end(),
                   [](const FeatureRecord& a, const FeatureRecord& b) { return a.gain > b.gain; });
  const std::size_t top =
      static_cast<std::size_t>(std::min<uint64_t>(config.top_k, records.size()));
  const uint64_t n_buckets = config.k_buckets;
  if (n_buckets == 0 || n_buckets * n_buckets > kMaxCells) return SplitCandidate{};
  for (std::size_t i = 0; i < top; ++i) {
    records[i].bucket_map =
        cat_pair_bucket_map(records[i].ordered, records[i].n_bins, config.k_buckets);
  }
  SplitCandidate best;
  std::vector<uint64_t> cells;
  const std::span<const FeatureRecord> kept(records.data(), top);
  exact_pairs(ps, kept, cells, best);
  bucket_pairs(ps, kept, n_buckets, cells, best);
  return best;
}

}  // namespace orvane
