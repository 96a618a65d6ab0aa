/*
 * Adjusts a new tree in place by two independent routes. Shrinkage folds the ensemble trees not
 * yet counted into the caller's running sums, turns their spread into a factor and scales the
 * tree's outputs. The table audit scores the evaluation rows with and without the lookup tables
 * and clears them all together when the gain is too small.
 */
#include "boost/leaves/leaf_audit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "boost/objectives/eval_loss.h"
#include "grow/leaves/leaf_shrinkage.h"
#include "tree/batch_predict.h"

namespace orvane {

LeafEbSettings leaf_eb_settings(const OrvaneModel& m) {
  return LeafEbSettings{m.leaf_eb, m.leaf_eb_min_trees, m.leaf_eb_scale};
}

double shrink_tree_by_leaf_eb(const LeafEbSettings& settings, std::span<const DecisionTree> trees,
                              DecisionTree& tree, LeafEbStats& stats) {
  if (!settings.on || trees.size() < settings.min_trees) return 1.0;
  // Sums from a longer ensemble cannot be undone tree by tree, so counting restarts at the first
  // tree.
  if (stats.trees > trees.size()) stats.reset();
  for (; stats.trees < trees.size(); ++stats.trees) {
    for (double v : trees[stats.trees].values) {
      if (!std::isfinite(v)) continue;
      ++stats.count;
      stats.sum += v;
      stats.sum_sq += v * v;
    }
  }
  double f = 1.0;
  if (stats.count >= 4 && !trees.empty()) {
    const double n = static_cast<double>(stats.count);
    const double mean = stats.sum / n;
    const double var = std::max(stats.sum_sq / n - mean * mean, 0.0);
    const double v = var * settings.scale;
    // A variance of 0.5 with scale 2 gives v = 1 and halves the tree.
    f = v < 1e-12 ? 0.1 : v / (v + 1.0);
  }
  if (std::fabs(f - 1.0) < 1e-9) return 1.0;
  scale_tree_outputs(tree, f);
  return f;
}

bool cat_lookups_pay(double with, double without, double before, uint64_t cells) {
  const double t = static_cast<double>(cells);
  // With before = 0.5 and 100 cells the margin is about 0.0000616; the capped logarithm at most
  // doubles the relative part.
  const double margin =
      std::max(std::fabs(before), 1e-6) * 1e-4 * (1.0 + std::min(std::log(1.0 + t), 20.0) / 20.0) +
      1e-7;
  return std::isfinite(with) && with + margin < without;
}

void audit_tree_cat_lookups(const TreeLeafSettings& leaves, const EvalLossSettings& loss,
                            DecisionTree& tree, const BinnedEvalSet* eval,
                            std::span<const double> eval_scores, double step) {
  if (!leaves.adaptive_leaf_experts || !(leaves.cat_lookup_smooth > 0.0) ||
      tree.cat_lookups.empty()) {
    return;
  }
  uint64_t cells = 0;
  for (const auto& l : tree.cat_lookups) cells += l.has_value() ? l->bin_values.size() : 0;
  if (cells == 0 || eval == nullptr) return;
  const std::size_t n = eval->n_eval;
  if (n < 1 || n > eval_scores.size() || eval->eval_labels.size() < n) return;
  auto loss_of = [&](const DecisionTree& t) {
    // Each variant starts from its own copy, so the caller's margins stay without this tree.
    std::vector<double> scores(eval_scores.begin(), eval_scores.begin() + n);
    add_tree_predictions_matrix(t, eval->eval_bins, n, scores, eval->eval_lookup_bins, step);
    return eval_loss(loss, eval->eval_labels, scores, n);
  };
  const double with = loss_of(tree);
  DecisionTree bare = tree;
  for (auto& l : bare.cat_lookups) l.reset();
  const double without = loss_of(bare);
  // A non-finite baseline cannot judge the tables, so they stay; a non-finite loss with them
  // removes them.
  if (!std::isfinite(without)) return;
  const double before = eval_loss(loss, eval->eval_labels, eval_scores, n);
  if (cat_lookups_pay(with, without, before, cells)) return;
  for (auto& l : tree.cat_lookups) l.reset();
}

}  // namespace orvane
