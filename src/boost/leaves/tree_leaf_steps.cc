#include "boost/leaves/tree_leaf_steps.h"

#include <cstddef>

#include "boost/leaves/leaf_postprocess.h"
#include "boost/objectives/score_kernels.h"
#include "boost/refit/refit_guard.h"
#include "boost/settings/model_settings.h"
#include "grow/leaves/cat_lookup_leaves.h"
#include "grow/leaves/leaf_refit.h"
#include "grow/leaves/stein_shrinkage.h"
#include "platform/status.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "tree/batch_predict.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"

namespace orvane {

TreeLeafSettings tree_leaf_settings(const OrvaneModel& m) {
  TreeLeafSettings s;
  s.penalties = tree_penalties(m);
  s.stein_leaves = m.stein_leaves;
  s.stein_levels = m.stein_levels;
  s.honest = m.honest;
  s.robust = robust_leaf_settings(m, 0.0);
  s.honest_robust = robust_leaf_settings(m, m.honest_tau);
  s.adaptive_leaf_experts = m.adaptive_leaf_experts;
  s.cat_lookup_smooth = m.cat_lookup_smooth;
  s.adaptive_cat_lookup_smooth = m.adaptive_cat_lookup_smooth;
  // The terms obey the step cap the task puts on a leaf's value: a ramp adds its slope on rows
  // far from the leaf's mean, so an unbounded one could move those rows by any amount.
  s.term_cap = effective_max_delta_step(task_of(m.task), m.max_delta_step);
  s.leaf_correction = m.leaf_correction;
  return s;
}

AdaptiveLeafSettings adaptive_leaf_settings(const TreeLeafSettings& leaves, double lambda,
                                            const CatTupleConfig* cat_tuple) {
  AdaptiveLeafSettings s;
  TreePenalties& penalties = s;
  penalties = leaves.penalties;
  s.lambda = lambda;
  s.cat_lookup_smooth = leaves.cat_lookup_smooth;
  s.adaptive_cat_lookup_smooth = leaves.adaptive_cat_lookup_smooth;
  s.tuple = cat_tuple;
  s.term_cap = leaves.term_cap;
  return s;
}

std::optional<CatTupleConfig> cat_tuple_config(const OrvaneModel& m, const BinnedData& binned) {
  if (!m.cat_tuple_lookups || !(m.cat_lookup_smooth > 0.0) ||
      task_of(m.task) == Task::kRegression) {
    return std::nullopt;
  }
  uint64_t eligible = 0;
  for (uint64_t f = 0; f < binned.n_features; ++f) {
    if (f < binned.cll_is_categorical.size() && binned.cll_is_categorical[f] != 0 &&
        f < binned.cll_n_bins.size() && binned.cll_n_bins[f] > 1) {
      ++eligible;
    }
  }
  if (eligible < 2) return std::nullopt;
  CatTupleConfig c;
  c.max_order = m.cat_tuple_max_order;
  c.top_features = m.cat_tuple_top_features;
  c.hash_bins = m.cat_tuple_hash_bins;
  c.min_leaf = m.cat_tuple_min_leaf;
  c.gain_margin = m.cat_tuple_gain_margin;
  c.enabled = true;
  return c;
}

void fit_grown_tree_leaves(const TreeLeafSettings& s, DecisionTree& tree, const BinnedData& binned,
                           const TreeLeafVectors& v, const TreeLeafFit& fit) {
  if (s.stein_leaves && !s.honest) {
    stein_shrink_leaves(tree, binned, {v.stein_grad, v.stein_hess, fit.build_rows},
                        {.lambda = fit.lambda,
                         .classification = fit.task != Task::kRegression,
                         .levels = s.stein_levels});
  }
  if (v.blended_refit) {
    const std::span<const uint32_t> rows =
        v.blended_refit_rows.empty() ? fit.build_rows : v.blended_refit_rows;
    refit_leaves_blended(tree, binned, {v.grad, v.hess, rows}, fit.lambda, 0.0, s.penalties.l1);
  }
}

void estimate_honest_tree_leaves(const TreeLeafSettings& s, DecisionTree& tree,
                                 const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, const TreeLeafFit& fit) {
  refit_leaves_robust(tree, binned, {grad, hess, fit.estimation_rows}, fit.lambda, s.honest_robust);
  if (s.cat_lookup_smooth > 0.0 && !s.adaptive_leaf_experts &&
      fit.policy != GrowPolicy::kOblivious) {
    refit_cat_lookup_leaves(tree, binned, {grad, hess, fit.estimation_rows}, fit.lambda,
                            s.cat_lookup_smooth, s.penalties.min_child_weight);
  }
}

void fit_tree_leaf_terms(const TreeLeafSettings& s, DecisionTree& tree, const BinnedData& binned,
                         const TreeLeafVectors& v, const TreeLeafFit& fit) {
  if (!s.honest && robust_leaf_options_set(s.robust)) {
    refit_leaves_robust(tree, binned, {v.grad, v.hess, fit.build_rows}, fit.lambda, s.robust);
  }
  fit_tree_leaf_extras(s, tree, binned, v.grad, v.hess, fit);
}

void fit_tree_leaf_extras(const TreeLeafSettings& s, DecisionTree& tree, const BinnedData& binned,
                          std::span<const double> grad, std::span<const double> hess,
                          const TreeLeafFit& fit) {
  if (s.adaptive_leaf_experts) {
    const std::span<const uint32_t> rows =
        fit.estimation_rows.empty() ? fit.build_rows : fit.estimation_rows;
    fit_adaptive_leaf_terms(tree, binned, grad, hess, rows,
                            adaptive_leaf_settings(s, fit.lambda, fit.cat_tuple));
  } else if (s.cat_lookup_smooth > 0.0 && fit.policy == GrowPolicy::kOblivious) {
    fit_cat_lookup_leaves(tree, binned, {grad, hess, fit.build_rows}, fit.lambda, s.penalties.gamma,
                          s.penalties.min_child_weight, s.cat_lookup_smooth);
  }
}

void run_leaf_correction_passes(const TreeLeafSettings& s, DecisionTree& tree,
                                const BinnedData& binned, const LeafCorrectionInputs& in,
                                std::span<double> train_scores, GradientScratch& scratch) {
  if (s.leaf_correction == 0) return;
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  ORVANE_CHECK(train_scores.size() >= n && in.labels.size() == n && in.all_rows.size() == n,
               "leaf correction needs a score and a label per training row");
  ORVANE_CHECK(in.first_update.empty() || in.first_update.size() == n,
               "leaf correction: the first update holds one value per row");
  // The passes change leaf values only, so every row keeps its leaf: find each once.
  const std::vector<uint32_t> leaf_of = leaf_of_every_row(tree, binned);
  const ObjectiveSettings& settings = in.objective;
  std::vector<double> g(n, 0.0), h(n, 0.0);
  // What each pass starts from, and the margins with the tree taken out.
  std::vector<double> scores_before(n), without(n), old_out(n), new_out(n);
  // Each pass starts from the margins the one before kept: their losses are kept with them.
  RefitLossMemo memo;
  const std::span<double> scores = train_scores.first(n);
  for (uint64_t pass = 0; pass < s.leaf_correction; ++pass) {
    stop_if_requested();
    std::copy(scores.begin(), scores.end(), scores_before.begin());
    const DecisionTree before = tree;
    compute_gradients(settings, in.labels, scores, g, h, scratch);
    apply_sample_weights(g, h, in.sample_weights);
    if (pass == 0 && !in.first_update.empty()) {
      subtract_scaled_scores(scores, in.first_update, 1.0);
    } else {
      add_tree_predictions_cached(tree, binned, leaf_of, scores, -in.step);
    }
    std::copy(scores.begin(), scores.end(), without.begin());
    // The gradients were taken with the tree still in the margins, so the Newton value of a
    // leaf is the step that is left to take from there: it corrects the leaf's value. Replacing
    // the value by it would drop what the tree already does (about (1 - step) of it for
    // squared error). Leaves the refit does not reach keep their value.
    for (std::size_t node = 0; node < tree.n_nodes(); ++node) {
      if (tree.is_leaf(node)) tree.values[node] = 0.0;
    }
    refit_leaves_blended(tree, binned, {g, h, in.all_rows}, in.lambda, 0.0, s.penalties.l1,
                         leaf_of);
    for (std::size_t node = 0; node < tree.n_nodes(); ++node) {
      if (tree.is_leaf(node)) tree.values[node] += before.values[node];
    }
    if (s.adaptive_leaf_experts && s.cat_lookup_smooth > 0.0) {
      fit_adaptive_leaf_terms(tree, binned, g, h, in.all_rows,
                              adaptive_leaf_settings(s, in.lambda, in.cat_tuple));
    }
    if (s.penalties.leaf_var_shrink > 0.0) {
      leaf_residual_stats(tree, binned, in.round_grad, in.all_rows, s.penalties.leaf_var_shrink,
                          leaf_of);
    }
    add_tree_predictions_cached(tree, binned, leaf_of, scores, in.step);
    // The refit is a Newton step from the margins that still hold the tree; it can overshoot
    // (or undo most of the tree), so it is kept only where it does not raise the training loss
    // of the tree's outputs as prediction forms them: halved toward the old leaves, else
    // dropped together with the passes after it.
    std::fill(old_out.begin(), old_out.end(), 0.0);
    std::fill(new_out.begin(), new_out.end(), 0.0);
    add_tree_predictions_cached(before, binned, leaf_of, old_out, 1.0);
    add_tree_predictions_cached(tree, binned, leaf_of, new_out, 1.0);
    const double kept = accepted_refit_fraction(in.objective.task, in.labels, in.sample_weights,
                                                {without, old_out, new_out, in.step}, memo,
                                                refit_fractions(tree, before));
    if (kept == 1.0) continue;
    if (kept > 0.0) {
      blend_tree_outputs(tree, before, kept);
      std::copy(without.begin(), without.end(), scores.begin());
      add_tree_predictions_cached(tree, binned, leaf_of, scores, in.step);
      continue;
    }
    tree = before;
    std::copy(scores_before.begin(), scores_before.end(), scores.begin());
    break;  // the next pass would start from the same margins and make the same refit
  }
}

}  // namespace orvane
