#include "boost/end_passes/corrective_refit.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "boost/end_passes/own_label_share.h"
#include "platform/hash.h"
#include "platform/linear_solve.h"
#include "platform/numeric.h"
#include "tree/raw_walk.h"
#include "tree/soft_prediction.h"

namespace orvane {
namespace {

bool has_scalar_split(const DecisionTree& t) {
  return std::find(t.split_features.begin(), t.split_features.end(), kScalarSplitNode) !=
         t.split_features.end();
}

// The blocks of a refit: the first and one-past-last tree of each and every tree's block.
struct TreeBlocks {
  std::size_t count = 0;
  std::vector<uint64_t> starts;
  std::vector<uint64_t> ends;
  std::vector<std::size_t> block_of;
};

TreeBlocks tree_blocks(uint64_t n_trees, std::size_t b) {
  TreeBlocks blocks;
  blocks.count = b;
  blocks.starts = corrective_block_starts(n_trees, b);
  blocks.block_of.resize(n_trees);
  blocks.ends.resize(b);
  for (std::size_t k = 0; k < b; ++k) {
    blocks.ends[k] = std::min<uint64_t>(
        n_trees, std::max<uint64_t>((k + 1) * n_trees / b, blocks.starts[k] + 1));
    for (uint64_t t = blocks.starts[k]; t < blocks.ends[k]; ++t) blocks.block_of[t] = k;
  }
  return blocks;
}

// What the contributions of a set of rows read besides the rows themselves.
struct ContributionPlan {
  const ServedEnsemble& m;
  const BinnedData& binned;
  const TreeBlocks& blocks;
  const CorrectiveSettings& settings;
  std::vector<uint8_t> scalar;  // per tree: it holds a scalar-split node
  std::vector<double> scales;   // the soft walk's feature scales (empty: hard walks)
};

ContributionPlan contribution_plan(const ServedEnsemble& m, const BinnedData& binned,
                                   const TreeBlocks& blocks, const CorrectiveSettings& settings,
                                   std::size_t n_cols) {
  ContributionPlan plan{m, binned, blocks, settings, {}, {}};
  plan.scalar.resize(m.trees.size());
  for (std::size_t k = 0; k < m.trees.size(); ++k) plan.scalar[k] = has_scalar_split(m.trees[k]);
  if (settings.serving.soft_bandwidth > 0.0) {
    plan.scales = soft_feature_scales(binned.bin_edges, n_cols);
  }
  return plan;
}

// The categorical offsets "binary" prediction adds to a row after its trees.
double categorical_offset(std::span<const CtrMap> maps, std::span<const double> row) {
  double out = 0.0;
  for (std::size_t j = 0; j < maps.size() && j < row.size(); ++j) {
    const CtrMap& map = maps[j];
    if (map.empty() || !std::isfinite(row[j])) continue;
    const auto it = map.find(saturating_cast<int64_t>(row[j]));
    if (it != map.end()) out += it->second;
  }
  return out;
}

// A set of rows' block contributions as served, and for training rows (`with_honest`) their
// leave-one-out contributions too.
struct RowTables {
  BlockContributions served;
  BlockContributions honest;
};

BlockContributions empty_table(const CorrectiveRows& rows, std::size_t blocks) {
  const std::size_t n = static_cast<std::size_t>(rows.n_rows);
  BlockContributions t;
  t.n = n;
  t.blocks = blocks;
  t.p.assign(n * blocks, 0.0);
  t.base.resize(n);
  t.labels.assign(rows.y.begin(), rows.y.begin() + static_cast<std::ptrdiff_t>(n));
  t.residual.resize(n);
  return t;
}

// P, base and labels of a set of raw rows, as the model serves them: each row's start (its
// starting margin, else base_score) plus, for "binary", its categorical offsets; every tree's
// output as prediction walks it (softly at the model's bandwidth) times the learning rate. The
// running score of the trees' hard outputs decides scalar-split nodes, and is the margin a
// training row's gradient of each tree is taken at (`with_honest`). Tree weights are not read:
// the refit runs only without DART, where every tree weighs 1.
RowTables contributions(const ContributionPlan& plan, const CorrectiveRows& rows,
                        bool with_honest) {
  const ServedEnsemble& m = plan.m;
  const std::size_t n = static_cast<std::size_t>(rows.n_rows);
  const std::size_t n_cols = static_cast<std::size_t>(rows.n_cols);
  const std::size_t blocks = plan.blocks.count;
  const bool regression = plan.settings.task == Task::kRegression;
  const std::span<const CtrMap> maps =
      regression ? std::span<const CtrMap>() : plan.settings.serving.cat_offset_maps;
  const bool soft = !plan.scales.empty();
  RowTables t{empty_table(rows, blocks), {}};
  if (with_honest) t.honest = empty_table(rows, blocks);
  // An unseen category and an undecidable pair go where the row's codes go, as `predict` sends
  // them, so the blocks are refit on the margins the model serves.
  constexpr UndecidedRouting kAsServed = UndecidedRouting::kMissingDirection;
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const double> row = rows.x.subspan(i * n_cols, n_cols);
    const double start =
        rows.starting_margins.size() == n ? rows.starting_margins[i] : m.base_score;
    const double base = maps.empty() ? start : start + categorical_offset(maps, row);
    t.served.base[i] = base;
    t.served.residual[i] = t.served.labels[i] - base;
    double s = start;
    for (std::size_t k = 0; k < m.trees.size(); ++k) {
      const DecisionTree& tree = m.trees[k];
      const double hard = plan.scalar[k]
                              ? predict_row_raw_ext(tree, 0, plan.binned, row, s, kAsServed)
                              : predict_row_raw(tree, 0, plan.binned, row, kAsServed);
      const double out = soft && !plan.scalar[k]
                             ? predict_row_soft(tree, plan.binned, row, plan.scales,
                                                plan.settings.serving.soft_bandwidth)
                             : hard;
      const std::size_t b = plan.blocks.block_of[k];
      t.served.p[i * blocks + b] += out * m.learning_rate;
      if (with_honest) {
        const auto [g, h] = own_label_gradient(regression, s, t.served.labels[i]);
        const std::size_t leaf =
            leaf_of_row_raw(tree, plan.binned, row, plan.scalar[k] ? &s : nullptr);
        const double share = own_label_share(m, k, leaf, i, g, h, plan.settings.leaf_lambda);
        t.honest.p[i * blocks + b] += (out + share) * m.learning_rate;
      }
      s += hard * m.learning_rate;
    }
  }
  if (with_honest) {
    t.honest.base = t.served.base;
    t.honest.residual = t.served.residual;
  }
  return t;
}

double blended_margin(const BlockContributions& t, std::size_t i, std::span<const double> w) {
  double z = t.base[i];
  for (std::size_t b = 0; b < t.blocks; ++b) z += w[b] * t.p[i * t.blocks + b];
  return z;
}

double logloss_term(double z, double label) {
  z = std::clamp(z, -50.0, 50.0);
  return label > 0.5 ? std::log1p(std::exp(-z)) : std::log1p(std::exp(z));
}

std::vector<double> blended(std::span<const double> w, double blend) {
  std::vector<double> out(w.size());
  for (std::size_t b = 0; b < w.size(); ++b) {
    out[b] = 1.0 + blend * (std::clamp(w[b], -5.0, 5.0) - 1.0);
  }
  return out;
}

// The squared error of the training rows' residuals under multipliers w; none when not finite.
std::optional<double> training_squared_error(const BlockContributions& t,
                                             std::span<const double> w) {
  double sum = 0.0;
  for (std::size_t i = 0; i < t.n; ++i) {
    double r = t.residual[i];
    for (std::size_t k = 0; k < t.blocks; ++k) r -= w[k] * t.p[i * t.blocks + k];
    sum += r * r;
  }
  if (!std::isfinite(sum)) return std::nullopt;
  return sum;
}

}  // namespace

std::vector<uint64_t> corrective_block_starts(uint64_t n_trees, uint64_t blocks) {
  const uint64_t b_count = std::max<uint64_t>(blocks, 1);
  std::vector<uint64_t> starts(b_count);
  for (uint64_t b = 0; b < b_count; ++b) starts[b] = b * n_trees / b_count;
  return starts;
}

uint64_t corrective_audit_folds(double fraction) {
  const double k = std::round(1.0 / fraction);
  return static_cast<uint64_t>(std::clamp(k, 2.0, 10.0));
}

std::optional<std::vector<double>> fit_block_weights_ridge(double corrective_lambda,
                                                           const BlockContributions& t,
                                                           const RowSelection& rows) {
  const std::size_t b = t.blocks;
  std::vector<double> a(b * b, 0.0), v(b, 0.0);
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.n; ++i) {
    if (!rows.selects(i)) continue;
    if (!std::isfinite(t.residual[i])) return std::nullopt;
    const double* p = &t.p[i * b];
    for (std::size_t j = 0; j < b; ++j) {
      if (!std::isfinite(p[j])) return std::nullopt;
    }
    for (std::size_t j = 0; j < b; ++j) {
      for (std::size_t c = 0; c <= j; ++c) a[j * b + c] += p[j] * p[c];
      v[j] += t.residual[i] * p[j];
    }
    ++count;
  }
  if (count <= b) return std::nullopt;
  for (std::size_t j = 0; j < b; ++j) {
    for (std::size_t c = 0; c < j; ++c) a[c * b + j] = a[j * b + c];
  }
  double trace = 0.0;
  for (std::size_t j = 0; j < b; ++j) trace += a[j * b + j];
  const double m = trace / static_cast<double>(b);
  if (!std::isfinite(m) || !(m > 1e-18)) return std::nullopt;
  // The ridge pulls the multipliers toward 1, the ensemble as trained, as the logistic fit's
  // does: pulled toward 0 it shrank every block and raised the training error it was to lower.
  const double ridge = m * corrective_lambda;
  for (std::size_t j = 0; j < b; ++j) {
    a[j * b + j] += m * 1e-12 + ridge;
    v[j] += ridge;
  }
  std::vector<double> w = solve_linear_system_or_zero(b, a, v);
  if (w.size() != b) return std::nullopt;
  for (const double x : w) {
    if (!std::isfinite(x)) return std::nullopt;
  }
  return w;
}

std::optional<std::vector<double>> fit_block_weights_logistic(double corrective_lambda,
                                                              const BlockContributions& t,
                                                              const RowSelection& rows) {
  const std::size_t b = t.blocks;
  std::vector<double> w(b, 1.0);
  // The ridge is measured against the loss's own curvature at the ensemble as trained (w = 1):
  // the mean diagonal of the Newton matrix, a sum over the rows as the regression fit's is. A
  // mean over the rows instead made it about 1/n of the curvature, so that it held nothing,
  // and the multipliers swung to the clamps and fit the training rows' noise.
  double q = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.n; ++i) {
    if (!rows.selects(i)) continue;
    const double z = std::max(blended_margin(t, i, w), -50.0);
    const double p1 = z > 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-z));
    const double hh = std::max(p1 * (1.0 - p1), 1e-8);
    for (std::size_t j = 0; j < b; ++j) {
      const double p = t.p[i * b + j];
      if (!std::isfinite(p)) return std::nullopt;
      q += hh * p * p;
    }
    ++count;
  }
  if (count <= b) return std::nullopt;
  const double m = q / static_cast<double>(b);
  if (!std::isfinite(m) || !(m > 1e-18)) return std::nullopt;
  const double ridge = corrective_lambda * std::max(m, 1e-12);
  std::vector<double> g(b), h(b * b);
  for (int it = 0; it < 12; ++it) {
    std::fill(g.begin(), g.end(), 0.0);
    std::fill(h.begin(), h.end(), 0.0);
    for (std::size_t i = 0; i < t.n; ++i) {
      if (!rows.selects(i)) continue;
      const double z = std::max(blended_margin(t, i, w), -50.0);
      const double p = z > 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-z));
      const double r = p - t.labels[i];
      const double hh = std::max(p * (1.0 - p), 1e-8);
      const double* pi = &t.p[i * b];
      for (std::size_t a = 0; a < b; ++a) {
        g[a] -= r * pi[a];
        for (std::size_t c = 0; c <= a; ++c) h[a * b + c] += hh * pi[a] * pi[c];
      }
    }
    for (std::size_t a = 0; a < b; ++a) {
      g[a] -= ridge * (w[a] - 1.0);
      h[a * b + a] += ridge;
      for (std::size_t c = 0; c < a; ++c) h[c * b + a] = h[a * b + c];
    }
    const std::vector<double> delta = solve_linear_system_or_zero(b, h, g);
    if (delta.size() != b) return std::nullopt;
    double largest = 0.0;
    for (std::size_t a = 0; a < b; ++a) {
      if (!std::isfinite(delta[a])) return std::nullopt;
      const double step = std::clamp(delta[a], -1.0, 1.0);
      w[a] = std::clamp(w[a] + step, -5.0, 5.0);
      largest = std::max(largest, std::abs(step));
    }
    if (largest < 1e-5) break;
  }
  return w;
}

std::optional<double> blended_logloss(const BlockContributions& t, const RowSelection& rows,
                                      std::span<const double> w) {
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.n; ++i) {
    if (!rows.selects(i)) continue;
    sum += logloss_term(blended_margin(t, i, w), t.labels[i]);
    ++count;
  }
  if (count == 0 || !std::isfinite(sum)) return std::nullopt;
  return sum;
}

std::optional<double> blended_squared_error(const BlockContributions& t,
                                            std::span<const double> w) {
  double sum = 0.0;
  for (std::size_t i = 0; i < t.n; ++i) {
    double r = t.labels[i] - t.base[i];
    for (std::size_t b = 0; b < t.blocks; ++b) r -= w[b] * t.p[i * t.blocks + b];
    sum += r * r;
  }
  if (!std::isfinite(sum)) return std::nullopt;
  return sum;
}

namespace {

// The block multipliers of the selected training rows, by the task's fit.
std::optional<std::vector<double>> fit_block_weights(bool regression, double corrective_lambda,
                                                     const BlockContributions& train,
                                                     const RowSelection& rows) {
  return regression ? fit_block_weights_ridge(corrective_lambda, train, rows)
                    : fit_block_weights_logistic(corrective_lambda, train, rows);
}

// The hashed-fold audit: each fold's rows are scored with the multipliers fitted on the other
// folds, against the ensemble as trained. False when the multipliers fail it (or cannot be
// formed); true when they pass or the folds are too small for an audit.
bool passes_fold_audit(const CorrectiveSettings& m, const BlockContributions& train,
                       bool regression) {
  const uint64_t n_rows = train.n;
  const std::size_t b = train.blocks;
  const uint64_t k_folds = corrective_audit_folds(std::clamp(m.audit_fraction, 0.0, 0.5));
  const uint64_t c = regression ? 0xC0B10C0A7E575EEDull : 0xB10CC0A7E57B1A5Eull;
  std::vector<uint64_t> buckets(n_rows);
  std::vector<uint64_t> sizes(k_folds, 0);
  for (uint64_t i = 0; i < n_rows; ++i) {
    buckets[i] = mix((m.seed ^ c) + 0x9E3779B97F4A7C15ull + i) % k_folds;
    ++sizes[buckets[i]];
  }
  const uint64_t largest = *std::max_element(sizes.begin(), sizes.end());
  const bool run_audit = *std::min_element(sizes.begin(), sizes.end()) >= 24 &&
                         n_rows - largest >= std::max<uint64_t>(b + 2, 32);
  if (!run_audit) return true;
  double l0 = 0.0, l1 = 0.0;
  const std::vector<double> ones(b, 1.0);
  for (uint64_t j = 0; j < k_folds; ++j) {
    const RowSelection fit_rows{&buckets, j, true};
    const RowSelection held_rows{&buckets, j, false};
    const auto w = fit_block_weights(regression, m.lambda, train, fit_rows);
    if (!w) return false;
    const std::vector<double> wb = blended(*w, m.blend);
    if (regression) {
      for (uint64_t i = 0; i < n_rows; ++i) {
        if (!held_rows.selects(i)) continue;
        double r0 = train.residual[i], r1 = train.residual[i];
        if (!std::isfinite(r0)) return false;
        for (std::size_t k = 0; k < b; ++k) {
          const double p = train.p[i * b + k];
          if (!std::isfinite(p)) return false;
          r0 -= p;
          r1 -= wb[k] * p;
        }
        l0 += r0 * r0;
        l1 += r1 * r1;
      }
    } else {
      const auto a0 = blended_logloss(train, held_rows, ones);
      const auto a1 = blended_logloss(train, held_rows, wb);
      if (!a0 || !a1) return false;
      l0 += *a0;
      l1 += *a1;
    }
  }
  if (!std::isfinite(l0) || !std::isfinite(l1) || !(l0 > 1e-24)) return false;
  const double n = static_cast<double>(n_rows);
  const double bb = static_cast<double>(b);
  return regression ? l1 <= l0 * (1.0 - m.min_rel_improve) &&
                          n * std::log(std::max(l1 / l0, 1e-30)) + bb * std::log(n) <= 0.0
                    : l1 + 0.5 * bb * std::log(std::max(n, 2.0)) <= l0 * (1.0 - m.min_rel_improve);
}

// The clamp and the blend may leave the fit's optimum: the multipliers must not raise the
// training loss of the ensemble as it stands.
bool keeps_training_loss(const BlockContributions& train, bool regression,
                         std::span<const double> wb) {
  const RowSelection all;
  const std::vector<double> ones(train.blocks, 1.0);
  const auto l0 =
      regression ? training_squared_error(train, ones) : blended_logloss(train, all, ones);
  const auto l1 = regression ? training_squared_error(train, wb) : blended_logloss(train, all, wb);
  return l0 && l1 && *l1 <= *l0;
}

// Whether the multipliers improve the evaluation rows' loss by the relative margin and the
// penalty of their count.
bool improves_held_rows(const BlockContributions& held, bool regression, std::span<const double> wb,
                        double min_rel_improve) {
  const double ne = static_cast<double>(std::max<std::size_t>(held.n, 2));
  const double bb = static_cast<double>(held.blocks);
  const std::vector<double> ones(held.blocks, 1.0);
  if (regression) {
    const auto l0 = blended_squared_error(held, ones);
    const auto l1 = blended_squared_error(held, wb);
    if (!l0 || !l1) return false;
    return *l1 <= *l0 * (1.0 - min_rel_improve) &&
           ne * std::log(std::max(*l1 / std::max(*l0, 1e-30), 1e-30)) + bb * std::log(ne) <= 0.0;
  }
  RowSelection every;
  const auto l0 = held.n == 0 ? std::optional<double>(0.0) : blended_logloss(held, every, ones);
  const auto l1 = held.n == 0 ? std::optional<double>(0.0) : blended_logloss(held, every, wb);
  if (!l0 || !l1) return false;
  return *l1 + 0.5 * bb * std::log(ne) <= *l0 * (1.0 - min_rel_improve);
}

}  // namespace

CorrectiveSettings corrective_settings(const OrvaneModel& m) {
  CorrectiveSettings s;
  s.enabled = m.corrective_block_refit;
  s.task = task_of(m.task);
  s.blocks = m.corrective_blocks;
  s.min_trees = m.corrective_min_trees;
  s.dart_rate = m.dart_rate;
  s.lambda = m.corrective_lambda;
  s.blend = m.corrective_blend;
  s.min_rel_improve = m.corrective_min_rel_improve;
  s.audit_fraction = m.corrective_audit_fraction;
  s.seed = m.seed;
  s.leaf_lambda = m.lambda_reg;
  s.serving.soft_bandwidth = m.soft_predict_bandwidth;
  s.serving.cat_offset_maps = m.cat_offset_maps;
  return s;
}

std::optional<std::vector<double>> refit_corrective_blocks(const CorrectiveSettings& settings,
                                                           const ServedEnsemble& trained,
                                                           const BinnedData& binned,
                                                           const CorrectiveRows& train_rows,
                                                           const CorrectiveEvalRows* eval) {
  const uint64_t n_rows = train_rows.n_rows;
  const uint64_t n_cols = train_rows.n_cols;
  const Task task = settings.task;
  const bool regression = task == Task::kRegression;
  const uint64_t n_trees = trained.trees.size();
  const uint64_t blocks_asked = std::min<uint64_t>(n_trees, settings.blocks);
  if (!settings.enabled || (!regression && task != Task::kBinary) ||
      train_rows.y.size() != n_rows || n_rows == 0 || !(std::abs(trained.learning_rate) > 1e-15) ||
      n_trees < settings.min_trees || settings.dart_rate > 0.0 ||
      blocks_asked > std::max<uint64_t>(n_rows - 1, 1)) {
    return std::nullopt;
  }
  // The working matrix is the raw one while the fit has no derived columns.
  if (n_cols != binned.n_features || train_rows.x.size() != n_rows * n_cols) return std::nullopt;

  const std::size_t b = static_cast<std::size_t>(std::max<uint64_t>(blocks_asked, 1));
  const TreeBlocks blocks = tree_blocks(n_trees, b);
  const ContributionPlan plan = contribution_plan(trained, binned, blocks, settings, n_cols);
  const RowTables train = contributions(plan, train_rows, true);
  std::optional<BlockContributions> held;
  if (eval != nullptr && eval->n_eval > 0 && eval->labels.size() == eval->n_eval &&
      eval->x.size() == eval->n_eval * n_cols) {
    const CorrectiveRows eval_rows{eval->x, eval->n_eval, n_cols, eval->labels,
                                   eval->starting_margins};
    held = std::move(contributions(plan, eval_rows, false).served);
  }

  // The audit and the fit read the honest contributions (see the header).
  const double af = std::clamp(settings.audit_fraction, 0.0, 0.5);
  if (af > 0.0 && n_rows >= 80 && b + 2 < n_rows &&
      !passes_fold_audit(settings, train.honest, regression)) {
    return std::nullopt;
  }

  const auto w = fit_block_weights(regression, settings.lambda, train.honest, RowSelection{});
  if (!w) return std::nullopt;
  const std::vector<double> wb = blended(*w, settings.blend);
  if (!keeps_training_loss(train.honest, regression, wb) ||
      !keeps_training_loss(train.served, regression, wb)) {
    return std::nullopt;
  }
  if (held && !improves_held_rows(*held, regression, wb, settings.min_rel_improve)) {
    return std::nullopt;
  }
  std::vector<double> weights(n_trees, 1.0);
  for (std::size_t k = 0; k < b; ++k) {
    for (uint64_t t = blocks.starts[k]; t < blocks.ends[k]; ++t) weights[t] = wb[k];
  }
  return weights;
}

}  // namespace orvane
