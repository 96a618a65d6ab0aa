/*
 * Refits the leaf values of a trained ensemble for soft routing, where a row reaches several
 * leaves with fractional shares, and picks the bandwidth to predict with. The search scores
 * bandwidth 0 on the validation rows, when it has them, then refits from the same saved values for
 * each candidate. A candidate must not raise the training loss and must beat the best validation
 * loss so far. The trees are changed in place, so they are restored before each fit and once more
 * before the chosen one is applied.
 */
#include "boost/passes/soft_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "boost/loop/early_stopping.h"
#include "boost/loop/model_settings.h"
#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "boost/passes/refit_guard.h"
#include "platform/stop_request.h"
#include "tree/batch_predict.h"
#include "tree/soft_prediction.h"

namespace orvane {
namespace {

// Empty when there are no raw columns or the matrix ends before row i.
std::span<const double> raw_row(const SoftFitRows& rows, std::size_t i) {
  if (rows.w == 0 || (i + 1) * rows.w > rows.raw_x.size()) return {};
  return rows.raw_x.subspan(i * rows.w, rows.w);
}

std::vector<std::vector<double>> backup_values(std::span<const DecisionTree> trees) {
  std::vector<std::vector<double>> out;
  out.reserve(trees.size());
  for (const DecisionTree& t : trees) out.push_back(t.values);
  return out;
}

void restore_values(std::span<DecisionTree> trees, const std::vector<std::vector<double>>& backup) {
  for (std::size_t t = 0; t < trees.size(); ++t) trees[t].values = backup[t];
}

}  // namespace

// Refits one tree at a time against the others. Throughout, c[t] holds tree t's unscaled soft
// outputs and f the margins, the starting score plus u * c[t] over the trees. Returns the training
// loss of the refitted ensemble.
double apply_soft_prediction(OrvaneModel& model, const BinnedData& binned, const SoftFitRows& rows,
                             std::span<const double> s, double h) {
  const std::size_t n = rows.labels.size();
  const Task task = task_of(model.task);
  std::vector<double> f(n, model.base_score);
  if (rows.init_scores.size() == n) f.assign(rows.init_scores.begin(), rows.init_scores.end());
  const std::size_t n_trees = model.trees.size();
  std::vector<std::vector<double>> c(n_trees, std::vector<double>(n));
  // Adds to f without removing anything, so the tree's former share must be out of f before the
  // call.
  auto soft_outputs = [&](std::size_t t) {
    const double u = weighted_tree_step(model.dart_tree_weights, model.learning_rate, t);
    for (std::size_t i = 0; i < n; ++i) {
      c[t][i] = predict_row_soft(model.trees[t], binned, raw_row(rows, i), s, h);
      f[i] += u * c[t][i];
    }
  };
  for (std::size_t t = 0; t < n_trees; ++t) soft_outputs(t);

  const ObjectiveSettings objective = objective_settings(model);
  std::vector<double> g(n), hess(n);
  std::vector<double> gs, hs, ws;
  std::vector<double> old_c, work;
  const uint64_t passes = std::max<uint64_t>(model.soft_leaf_passes, 1);
  for (uint64_t pass = 0; pass < passes; ++pass) {
    for (std::size_t t = 0; t < n_trees; ++t) {
      stop_if_requested();
      DecisionTree& tree = model.trees[t];
      const double u = weighted_tree_step(model.dart_tree_weights, model.learning_rate, t);
      // From here until soft_outputs(t), f is the ensemble without this tree, so the gradients
      // measure what the other trees leave over.
      for (std::size_t i = 0; i < n; ++i) f[i] -= u * c[t][i];
      compute_gradients(objective, rows.labels, f, g, hess);
      if (!rows.sample_weights.empty()) apply_sample_weights(g, hess, rows.sample_weights);
      const DecisionTree before = tree;
      old_c = c[t];
      // A zero or non-finite step would make the leaf values infinite or NaN, so they then stay
      // unscaled.
      const double unit = u != 0.0 && std::isfinite(u) ? 1.0 / u : 1.0;
      if (h > 0.0) {
        const std::size_t nodes = tree.n_nodes();
        gs.assign(nodes, 0.0);
        hs.assign(nodes, 0.0);
        ws.assign(nodes, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
          const std::span<const double> row = raw_row(rows, i);
          if (row.empty()) continue;
          // A row adds its gradient and hessian to a leaf in proportion to its share a of that
          // leaf.
          route_row_soft(
              tree, binned, row, s, h,
              [&](std::size_t leaf, double a) {
                gs[leaf] += a * g[i];
                hs[leaf] += a * hess[i];
                ws[leaf] += a;
              },
              [](std::size_t, double) {});
        }
        const double l1 = model.l1_reg;
        for (std::size_t leaf = 0; leaf < nodes; ++leaf) {
          // Leaves without positive hessian, NaN included, keep their old value.
          if (!tree.is_leaf(leaf) || !(hs[leaf] > 0.0)) continue;
          // The floor avoids a division by zero below. Leaves with weight under 10 get a stronger
          // lambda: weight 2.5 multiplies it by 4.
          const double weight = std::max(ws[leaf], 1e-9);
          double gt = gs[leaf];
          // Soft threshold: with l1 = 2, a sum of -5 becomes -3 and a sum of 1 becomes 0. With
          // hessian 2, lambda 1, weight 20 and u = 0.1, -3 gives 3 / 3 * 10 = 10, which moves the
          // margins by 1.
          if (l1 > 0.0) gt = gt < -l1 ? gt + l1 : gt > l1 ? gt - l1 : 0.0;
          // -G / H is the change of the rows' margins; the tree enters them times its step u, so
          // its value is that change divided by u (stored as the change itself, every refit tree
          // would shrink to about u x what it did).
          tree.values[leaf] =
              -gt / (hs[leaf] + model.lambda_reg * std::max(10.0 / weight, 1.0)) * unit;
          tree.node_h_sum[leaf] = hs[leaf];
          // Clamped first, since converting a double beyond the uint32_t range is undefined;
          // fractions are cut, so 2.7 counts as 2.
          tree.node_count[leaf] =
              weight >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(weight);
        }
      }
      // The new values are a Newton step from the soft ensemble without the tree, which can
      // overshoot; the soft outputs are linear in the values, so the step is halved back toward
      // the old values until the training loss does not rise.
      for (std::size_t i = 0; i < n; ++i) {
        c[t][i] = predict_row_soft(tree, binned, raw_row(rows, i), s, h);
      }
      const double a = accepted_refit_fraction(task, rows.labels, rows.sample_weights,
                                               {f, old_c, c[t], u}, work);
      // Blending changes the leaf values, so c[t] is computed again below before it enters f.
      if (a < 1.0) blend_tree_outputs(tree, before, a);
      soft_outputs(t);
    }
  }
  return refit_loss_sum(task, rows.labels, f, rows.sample_weights);
}

// A negative option tries a fixed list of bandwidths and a positive one tries only itself. Zero
// and NaN fail both comparisons and return with the model untouched.
void search_soft_bandwidth(OrvaneModel& model, const BinnedData& binned, const SoftFitRows& rows,
                           const BinnedEvalSet* eval, std::span<const double> eval_init_scores) {
  const double option = model.soft_leaf_bandwidth;
  const Task task = task_of(model.task);
  if (!(option < 0.0 || option > 0.0) || rows.w == 0 || rows.labels.empty() ||
      model.trees.empty() || rows.w != binned.n_features ||
      (task != Task::kRegression && task != Task::kBinary)) {
    return;
  }
  const std::vector<double> s = soft_feature_scales(binned.bin_edges, rows.w);
  const std::vector<std::vector<double>> backup = backup_values(model.trees);
  const bool usable =
      eval != nullptr && eval->n_eval > 0 && eval->eval_raw_rows.size() == eval->n_eval * rows.w;
  double best = std::numeric_limits<double>::infinity();
  if (usable) {
    best = validation_loss_of_model(model, binned, eval, eval_init_scores, rows.w, s, 0.0);
  } else if (option < 0.0) {
    // Without validation rows there is nothing to choose between the candidates by; a given
    // bandwidth goes on, with `best` at infinity.
    return;
  }
  const std::vector<double> candidates =
      option < 0.0 ? std::vector<double>{0.3, 0.5, 0.8, 1.2} : std::vector<double>{option};
  // The training loss of the hard ensemble as it stands, which a soft fit must not exceed.
  const std::size_t n = rows.labels.size();
  std::vector<double> hard(n, model.base_score);
  if (rows.init_scores.size() == n) hard.assign(rows.init_scores.begin(), rows.init_scores.end());
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    add_tree_predictions_binned(
        model.trees[t], binned, hard,
        weighted_tree_step(model.dart_tree_weights, model.learning_rate, t));
  }
  const double hard_loss = refit_loss_sum(task, rows.labels, hard, rows.sample_weights);
  double chosen = 0.0;
  for (const double h : candidates) {
    // The previous candidate's fit overwrote the values, and each must start from the same ones.
    restore_values(model.trees, backup);
    const double soft_loss = apply_soft_prediction(model, binned, rows, s, h);
    // Written negated so that a NaN loss is rejected too.
    if (!(soft_loss <= hard_loss)) continue;
    // Minus infinity lets a given bandwidth win on the training check alone.
    const double loss =
        usable ? validation_loss_of_model(model, binned, eval, eval_init_scores, rows.w, s, h)
               : -std::numeric_limits<double>::infinity();
    // Strict, so a tie keeps the earlier candidate, or bandwidth 0.
    if (loss < best) {
      best = loss;
      chosen = h;
    }
  }
  // The trees hold the last candidate's values here, which need not be the chosen one's, so the
  // chosen fit is run again from the backup.
  restore_values(model.trees, backup);
  if (chosen > 0.0) apply_soft_prediction(model, binned, rows, s, chosen);
  model.soft_predict_bandwidth = chosen;
}

}  // namespace orvane
