#include "boost/modes/shaping_steps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "boost/loop/model_settings.h"
#include "boost/modes/dart.h"
#include "boost/modes/fold_ordered.h"
#include "boost/modes/gradient_shaping.h"
#include "boost/modes/ordered_boosting.h"
#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "boost/passes/refit_guard.h"
#include "boost/rounds/round_schedules.h"
#include "grow/leaf_refit.h"
#include "grow/leaf_shrinkage.h"
#include "platform/status.h"
#include "platform/stop_request.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

ResidualFocusSettings residual_focus_settings(const OrvaneModel& m) {
  return ResidualFocusSettings{task_of(m.task), m.residual_focus_alpha, m.residual_focus_max_scale,
                               m.residual_focus_redescend_tau,
                               focus_hessian_of(m.residual_focus_hessian_mode)};
}

// The growth vectors from the current grad and hess: focused copies in a structure mode, then
// the split criterion. Returns whether the tree's leaves are to be refit on grad and hess.
bool fill_growth_vectors(HookContext& ctx, bool tree_is_depthwise) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  st.split_grad = st.grad;
  st.split_hess = st.hess;
  const bool structure = residual_focus_structure_mode(focus_mode_of(m.residual_focus_mode),
                                                       m.residual_focus_alpha, task_of(m.task));
  const bool criterion = split_criterion_on(make_fit_plan(m)) && tree_is_depthwise;
  const bool adam = m.adam_beta2 > 0.0;
  bool replaced = false;
  if (structure || adam) {
    st.grow_grad.assign(st.grad.begin(), st.grad.end());
    st.grow_hess.assign(st.hess.begin(), st.hess.end());
  }
  if (structure) {
    residual_focus_weights(residual_focus_settings(m), st.grow_grad, st.grow_hess);
    replaced = true;
  }
  if (adam) {
    // Rows weighted by the inverse of their own running gradient size: a Newton leaf on these
    // weights settles where the weighted gradients cancel, which for a logistic or Poisson loss
    // is not where the loss is least (the weights follow the labels). The structure takes them;
    // the leaves are refit on grad and hess.
    scale_by_adam_moments(st.grow_grad, st.grow_hess, st.adam_v, st.adam_scale, m.adam_eps);
    replaced = true;
  }
  if (criterion) {
    const std::span<const double> source = structure || adam ? std::span<const double>(st.grow_grad)
                                                             : std::span<const double>(st.grad);
    replaced = apply_split_criterion(split_criterion_of(m.split_criterion), task_of(m.task),
                                     ctx.inputs.labels, source, st.grow_grad, st.grow_hess) ||
               replaced;
  }
  if (replaced) {
    st.split_grad = st.grow_grad;
    st.split_hess = st.grow_hess;
  }
  return structure || criterion || adam;
}

// Takes from every row's gradient a share of the mean gradient of its leaf in each tree of the
// previous round; each tree sees the gradients as the one before left them.
void orthogonalise_gradients(HookContext& ctx) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  const std::size_t n = st.grad.size();
  // A share above 1 would leave every earlier leaf's mean gradient pointing the other way, so
  // the next trees would climb the loss (a share of 2 reverses it whole and the margins grow
  // geometrically): the option keeps its value, but no more than the whole mean is taken.
  const double share = std::min(m.ortho_alpha, 1.0);
  const double a = share / static_cast<double>(st.ortho_last - st.ortho_first);
  std::vector<uint32_t> leaf(n);
  for (uint64_t t = st.ortho_first; t < st.ortho_last && t < m.trees.size(); ++t) {
    const DecisionTree& tree = m.trees[t];
    if (tree.n_nodes() < 2) continue;
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        leaf[i] = static_cast<uint32_t>(find_leaf_binned(tree, ctx.binned, i));
      }
    });
    // Sums in row order, so they do not depend on the pool.
    std::vector<double> mean(tree.n_nodes(), 0.0);
    std::vector<uint64_t> count(tree.n_nodes(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      mean[leaf[i]] += st.grad[i];
      count[leaf[i]] += 1;
    }
    for (std::size_t v = 0; v < mean.size(); ++v) {
      if (count[v] > 0) mean[v] /= static_cast<double>(count[v]);
    }
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) st.grad[i] -= a * mean[leaf[i]];
    });
  }
}

}  // namespace

void gradients_at_train_scores(HookContext& ctx) {
  BoostingState& st = ctx.state;
  compute_gradients(objective_settings(ctx.model), ctx.inputs.labels, st.train_scores, st.grad,
                    st.hess, st.gradient_scratch);
  apply_sample_weights(st.grad, st.hess, ctx.inputs.sample_weights);
}

void set_up_shaping(HookContext& ctx) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  const std::size_t n = static_cast<std::size_t>(st.facts.n_rows);
  if (!m.phase_schedule.empty())
    st.phase_list = parse_name_value_list(m.phase_schedule, m.max_depth);
  if (m.grad_momentum > 0.0) {
    st.prev_grad.assign(n, 0.0);
    st.prev_hess.assign(n, 0.0);
  }
  if (m.adam_beta2 > 0.0) st.adam_v.assign(n, 0.0);
  if (st.facts.ordered_active) {
    st.oob.sum.assign(n, 0.0);
    st.oob.sum_sq.assign(n, 0.0);
    st.oob.count.assign(n, 0);
    st.ordered_scores.assign(n, m.base_score);
  }
  st.fold_count =
      fold_ordered_count(m.fold_ordered, m.task == "multiclass", st.facts.ordered_active,
                         m.ncl_lambda, m.dart_rate, st.facts.n_rows);
  if (st.fold_count > 0) {
    // Its own stream, so that the main generator's draws stay as they are.
    st.fold_of_row = assign_folds(st.facts.n_rows, st.fold_count, m.seed + 77178);
    st.fold_scores.resize(n * st.fold_count);
    for (uint64_t f = 0; f < st.fold_count; ++f) {
      std::copy(st.train_scores.begin(), st.train_scores.end(),
                st.fold_scores.begin() + static_cast<std::ptrdiff_t>(f * n));
    }
    st.fold_gradient_scores.resize(n);
  }
}

void set_gradient_scores(HookContext& ctx) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  if (st.facts.ordered_active && m.trees.size() >= 2) {
    ordered_scores(st.oob, st.train_scores, m.base_score, m.trees.size(), st.round,
                   st.facts.n_rounds, st.ordered_scores);
    st.gradient_scores = st.ordered_scores;
  } else if (st.fold_count > 0) {
    const std::size_t n = st.fold_of_row.size();
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        st.fold_gradient_scores[i] = st.fold_scores[st.fold_of_row[i] * n + i];
      }
    });
    st.gradient_scores = st.fold_gradient_scores;
  }
}

void apply_round_schedules(HookContext& ctx) {
  OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  const uint64_t r = st.round;
  const uint64_t n_rounds = st.facts.n_rounds;
  const BinarySchedule b =
      binary_schedule(m.task, st.saved_rank_mix_alpha, st.saved_rank_mix_start_frac,
                      st.saved_binary_focus_gamma, st.saved_binary_focus_end_frac, r, n_rounds);
  m.rank_mix_alpha = b.rank_mix_alpha;
  m.binary_focus_gamma = b.binary_focus_gamma;
  st.round_depth = phase_round_depth(st.phase_list, r, n_rounds, m.max_depth);
  st.lambda_eff = scheduled_lambda(m.lambda_reg, m.lambda_schedule, r, n_rounds);
}

void shape_round_gradients(HookContext& ctx) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  if (m.grad_momentum > 0.0) {
    apply_gradient_momentum(st.grad, st.hess, st.prev_grad, st.prev_hess, m.grad_momentum,
                            st.round);
  }
  // The Adam moments follow the gradients here; the scaling itself reweights rows by their own
  // gradient history, so it shapes only the vectors the trees are grown on (see
  // fill_growth_vectors) and the leaves keep Newton steps of the loss.
  if (m.adam_beta2 > 0.0) {
    st.adam_scale = update_adam_moments(st.grad, st.adam_v, m.adam_beta2, m.adam_eps);
  }
  if (m.ortho_alpha > 0.0 && st.round > 0 && st.ortho_last > st.ortho_first) {
    orthogonalise_gradients(ctx);
  }
  clip_gradients(st.grad, m.grad_clip);
}

void drop_dart_trees(HookContext& ctx) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  st.dropped_list.clear();
  if (!(m.dart_rate > 0.0)) return;
  ORVANE_CHECK(st.dart_cache.size() == m.trees.size(), "DART: one cached output per tree");
  st.dropped_list = draw_dropped_trees(st.rng, m.trees.size(), m.dart_rate);
  if (st.dropped_list.empty()) return;
  double weight_sum = 0.0;
  for (uint64_t j : st.dropped_list) {
    const double w = dart_weight(m.dart_tree_weights, j);
    weight_sum += w;
    subtract_cached_output(st.train_scores, m.trees[j], st.dart_cache[j], m.learning_rate * w);
  }
  st.dropped_trees = st.dropped_list.size();
  st.dropped_weight = weight_sum;
  // Only the objective and the sample weights: the round's shaping is not repeated.
  gradients_at_train_scores(ctx);
}

void set_round_growth_vectors(HookContext& ctx) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  if (!residual_focus_structure_mode(focus_mode_of(m.residual_focus_mode), m.residual_focus_alpha,
                                     task_of(m.task))) {
    residual_focus_weights(residual_focus_settings(m), st.grad, st.hess);
  }
  (void)fill_growth_vectors(ctx, true);
}

void set_tree_growth_vectors(HookContext& ctx) {
  ORVANE_CHECK(ctx.tree_plan != nullptr, "tree growth vectors without a tree");
  TreePlan& plan = *ctx.tree_plan;
  if (ctx.state.facts.ordered_active)
    plan.in_sample = row_bitset(plan.sample, ctx.state.facts.n_rows);
  plan.refit_on_round_gradients = fill_growth_vectors(ctx, plan.policy == "depthwise");
}

void scale_by_step_scale(HookContext& ctx) {
  BoostingState& st = ctx.state;
  ORVANE_CHECK(ctx.tree != nullptr, "step scale without a tree");
  if (st.step_scale_active && st.step_rule.step_scale < 1.0) {
    scale_tree_outputs(*ctx.tree, st.step_rule.step_scale);
    st.tree_output_scale *= st.step_rule.step_scale;
  }
}

void update_fold_scores(HookContext& ctx) {
  BoostingState& st = ctx.state;
  if (st.fold_count == 0) return;
  ORVANE_CHECK(ctx.tree != nullptr, "fold scores without a tree");
  update_fold_ordered_scores({*ctx.tree, ctx.binned, st.grad, st.hess, st.fold_of_row,
                              st.fold_count, st.lambda_eff, st.tree_step, st.tree_row_leaves},
                             st.train_scores, st.fold_scores);
}

void record_tree_outputs(HookContext& ctx) {
  BoostingState& st = ctx.state;
  ORVANE_CHECK(ctx.tree != nullptr, "tree records without a tree");
  if (ctx.model.dart_rate > 0.0) st.dart_cache.push_back(dart_cache_entry(*ctx.tree, ctx.binned));
  if (st.facts.ordered_active && ctx.tree_in_sample != nullptr) {
    add_out_of_bag_outputs(*ctx.tree, ctx.binned, st.tree_step, *ctx.tree_in_sample, st.oob);
  }
}

void apply_step_scale_rule(HookContext& ctx) {
  BoostingState& st = ctx.state;
  if (!st.step_scale_active || ctx.model.trees.size() < 5) return;
  update_step_scale(st.oob, ctx.inputs.labels, task_of(ctx.model.task), ctx.model.base_score,
                    ctx.model.trees.size(), st.step_rule);
}

void close_ortho_window(HookContext& ctx) {
  BoostingState& st = ctx.state;
  if (!(ctx.model.ortho_alpha > 0.0)) return;
  st.ortho_first = st.round_start_trees;
  st.ortho_last = ctx.model.trees.size();
}

void renormalise_dart_trees(HookContext& ctx) {
  OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  const std::size_t k = st.dropped_list.size();
  if (k == 0) return;
  const double f = static_cast<double>(k) / static_cast<double>(k + 1);
  for (uint64_t j : st.dropped_list) {
    ORVANE_CHECK(j < m.dart_tree_weights.size(), "DART: a dropped tree without a weight");
    m.dart_tree_weights[j] *= f;
    add_cached_output(st.train_scores, m.trees[j], st.dart_cache[j],
                      m.learning_rate * m.dart_tree_weights[j]);
  }
  st.dropped_list.clear();
}

void refit_trees_periodically(HookContext& ctx) {
  OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  if (m.refine_every == 0 || (st.round + 1) % m.refine_every != 0) return;
  const BinnedData& binned = ctx.binned;
  const std::size_t n = static_cast<std::size_t>(st.facts.n_rows);
  std::vector<uint32_t> leaf_of(n);
  std::vector<double> output(n), old_output(n), scaled_grad(n), work;
  const std::span<const double> labels = ctx.inputs.labels.first(n);
  auto tree_outputs = [&](const DecisionTree& tree) {
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) output[i] = predict_row_binned(tree, binned, i);
    });
  };
  for (std::size_t j = 0; j < m.trees.size(); ++j) {
    stop_if_requested();
    DecisionTree& tree = m.trees[j];
    // A tree stands in the training scores with its DART weight, so it leaves and comes back
    // with it.
    const double step = m.learning_rate * dart_weight(m.dart_tree_weights, j);
    tree_outputs(tree);
    old_output = output;
    subtract_scaled_scores(st.train_scores, output, step);
    gradients_at_train_scores(ctx);
    const std::vector<double> old_values = tree.values;
    const DecisionTree before = tree;
    // The refit changes leaf values only: every row keeps its leaf.
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        leaf_of[i] = static_cast<uint32_t>(find_leaf_binned(tree, binned, i));
      }
    });
    // The leaf's Newton step is a change of the rows' margins, and the tree enters them times
    // its step: in the tree's own units the value is that change divided by the step, else
    // every refit tree would shrink to about step x what it did.
    const double unit = step != 0.0 && std::isfinite(step) ? 1.0 / step : 1.0;
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) scaled_grad[i] = st.grad[i] * unit;
    });
    refit_leaves_blended(tree, binned, {scaled_grad, st.hess, st.all_rows}, m.lambda_reg, 0.0,
                         m.l1_reg, leaf_of);
    if (st.count_shrink_prior > 0.0) shrink_leaves_by_count(tree, st.count_shrink_prior);
    if (m.refine_alpha < 1.0) {
      for (std::size_t v = 0; v < tree.values.size() && v < old_values.size(); ++v) {
        tree.values[v] = old_values[v] + m.refine_alpha * (tree.values[v] - old_values[v]);
      }
    }
    tree_outputs(tree);
    // The refit is a Newton step from the margins without the tree; where they lie far from the
    // optimum (a Poisson leaf with a small mean and a few large counts) the full step overshoots,
    // so the change is halved until the training loss does not rise, else dropped.
    const double a = accepted_refit_fraction(task_of(m.task), labels, ctx.inputs.sample_weights,
                                             {st.train_scores, old_output, output, step}, work,
                                             refit_fractions(tree, before));
    if (a < 1.0) {
      blend_tree_outputs(tree, before, a);
      tree_outputs(tree);
    }
    add_scaled_scores(st.train_scores, output, step);
    // A cache of outputs holds the old leaves; one of leaf indices reads the new values.
    if (j < st.dart_cache.size() && !st.dart_cache[j].outputs.empty()) {
      st.dart_cache[j].outputs = output;
    }
  }
  // The empirical-Bayes statistics are taken over the trees as they are now.
  st.leaf_eb.reset();
}

}  // namespace orvane
