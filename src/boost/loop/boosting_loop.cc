#include "boost/loop/boosting_loop.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boost/leaves/expert_split.h"
#include "boost/leaves/leaf_experts.h"
#include "boost/leaves/leaf_postprocess.h"
#include "boost/leaves/tree_leaf_steps.h"
#include "boost/loop/boosting_state.h"
#include "boost/loop/early_stopping.h"
#include "boost/loop/grower_dispatch.h"
#include "boost/loop/model_settings.h"
#include "boost/loop/round_hooks.h"
#include "boost/modes/dart.h"
#include "boost/modes/gradient_shaping.h"
#include "boost/objectives/eval_loss.h"
#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "boost/rounds/parallel_round.h"
#include "boost/rounds/row_splits.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "features/vertical_prior.h"
#include "grow/grow_params.h"
#include "grow/leaf_shrinkage.h"
#include "platform/numeric.h"
#include "platform/parallel_fill.h"
#include "platform/stop_request.h"
#include "tree/batch_predict.h"
#include "tree/binned_walk.h"
#include "tree/leave_one_out.h"

namespace orvane {
namespace {

// Row indices are u32 throughout the loop and the growers.
constexpr uint64_t kMaxTrainingRows = 0xFFFFFFFFull;

// Rows of a sample drawn by sample_rows at this rate: truncate(rate x n), all n when it covers
// them (with or without bootstrap).
uint64_t sample_length(double rate, uint64_t n) {
  const uint64_t k = saturating_cast<uint64_t>(rate * static_cast<double>(n));
  return k >= n ? n : k;
}

// The facts of a matrix of n_features columns, `categorical(f)` telling each column's kind, and
// the split audit of its trees.
template <class IsCategorical>
LoopFacts facts_of_columns(const OrvaneModel& m, uint64_t n_rows, uint64_t n_features,
                           uint64_t n_rounds, bool has_eval, bool has_virtual_features,
                           IsCategorical categorical) {
  LoopFacts f;
  f.n_rows = n_rows;
  f.n_rounds = n_rounds;
  for (uint64_t j = 0; j < n_features; ++j) {
    if (categorical(j)) {
      f.any_categorical = true;
    } else {
      f.any_numeric = true;
    }
  }
  // Virtual features must stay the matrix's last columns (the model file relies on it), so a
  // matrix that has them gets no score column after them.
  f.self_score = !has_virtual_features && self_score_column_wanted(m, f.any_categorical);
  f.n_features = n_features + (f.self_score ? 1 : 0);
  if (f.self_score) f.any_numeric = true;
  f.has_eval = has_eval;
  f.base_trees_per_round =
      trees_per_round(trees_per_round_settings(m), static_cast<std::size_t>(f.n_features));
  f.sample_rows = sample_length(m.subsample_rate, f.n_rows);
  f.ordered_active = m.ordered_boost && m.subsample_rate < 1.0;
  f.mixed_round_kinds =
      m.hetero_trees && f.base_trees_per_round >= 3 && !(m.bagging_temperature > 0.0);
  return f;
}

// The policy whose trees the split audit of the facts is taken for.
std::string_view audit_policy(const OrvaneModel& m, const LoopFacts& f) {
  return f.mixed_round_kinds ? std::string_view("depthwise") : std::string_view(m.grow_policy);
}

// Everything the fit asks for must exist before the model is touched: the growers the fit's
// trees can need must be in the set.
Status check_training_settings(const OrvaneModel& m, const LoopFacts& facts,
                               const GrowerSet& growers) {
  return check_growers_for_fit(growers, m, facts);
}

// Starting margins of the evaluation rows (raw rows of w values) from the vertical prior.
void eval_scores_from_prior(const VerticalPrior& prior, std::span<const double> raw,
                            std::size_t n_eval, uint64_t w, std::vector<double>& out) {
  const std::size_t width = static_cast<std::size_t>(w);
  out.resize(n_eval);
  for (std::size_t j = 0; j < n_eval; ++j) {
    out[j] = vertical_prior_margin(prior, raw.subspan(j * width, width));
  }
}

void set_up_eval_scores(const OrvaneModel& m, const BoostingInputs& in, uint64_t w,
                        BoostingState& st) {
  const BinnedEvalSet* eval = in.eval;
  if (eval == nullptr) return;
  const std::size_t n_eval = eval->n_eval;
  if (!in.eval_init_scores.empty() && in.eval_init_scores.size() == n_eval) {
    st.eval_scores.assign(in.eval_init_scores.begin(), in.eval_init_scores.end());
  } else if (in.eval_init_scores.empty() && !m.vertical_prior.effects.empty() &&
             eval->eval_raw_rows.size() == saturating_mul(n_eval, w)) {
    eval_scores_from_prior(m.vertical_prior, eval->eval_raw_rows, n_eval, w, st.eval_scores);
  } else {
    st.eval_scores.assign(n_eval, m.base_score);
  }
}

void rebin_self_score_column(BinnedData& binned, BoostingState& st) {
  replace_numeric_column(binned, true, *st.self_score_column, st.train_scores, st.self_score_bins);
}

// Whether the next round's gradients can be computed during this tree's leave-one-out update,
// block of rows by block of rows right after their new scores (then still in cache), sparing
// that round a pass over every row. It can when the next round takes them straight from the
// training scores this update leaves, with today's objective settings: the row-wise logistic
// objective with no sample weights and no focus schedule, no leaf-correction passes (they move
// the scores after this update), this tree the round's only one, and another round to come. The
// steps between this update and the next round's gradients that change the scores or the
// settings (the binary schedules, DART, the periodic refit, ordered and fold-ordered scores) are
// excluded below; a step added at those hook points (the rest of the tree chain, the round's
// close, validation and end, the next round's schedules and gradient scores) must be added too.
bool next_gradients_in_update(const ObjectiveSettings& settings, const OrvaneModel& m,
                              const BoostingState& st, const BoostingInputs& in) {
  // The binary schedules change the objective between rounds; DART puts dropped trees back and
  // the periodic refit moves every tree after this update.
  const bool schedules =
      (st.saved_binary_focus_gamma > 0.0 && st.saved_binary_focus_end_frac > 0.0) ||
      (st.saved_rank_mix_alpha > 0.0 && st.saved_rank_mix_start_frac > 0.0);
  // Ordered and fold-ordered boosting take the gradients at scores of their own.
  return binary_gradients_by_rows(settings) && in.sample_weights.empty() &&
         m.leaf_correction == 0 && !schedules && !(m.dart_rate > 0.0) && m.refine_every == 0 &&
         !st.facts.ordered_active && st.fold_count == 0 && st.trees_this_round == 1 &&
         st.round + 1 < in.n_rounds;
}

// Every tree, one at a time, on its way into the ensemble: scalings and shrinkages of its
// outputs, the training-score update, the evaluation-score update and the bookkeeping.
// `rows` are the tree's sampled rows; `row_leaves` a row-to-leaf map from the grower, or empty.
Status apply_post_tree_chain(HookContext& ctx, DecisionTree tree, std::span<const uint32_t> rows,
                             const std::optional<std::vector<uint64_t>>& in_sample,
                             std::span<const uint32_t> row_leaves, bool parallel_path) {
  OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  const BinnedData& binned = ctx.binned;
  ctx.tree = &tree;
  ctx.tree_in_sample = in_sample ? &*in_sample : nullptr;

  // Averaging: the trees of a round share one step. Trees of a parallel round arrive scaled.
  st.tree_output_scale = 1.0;
  if (st.trees_this_round > 1) {
    const double average = 1.0 / static_cast<double>(st.trees_this_round);
    if (!parallel_path) scale_tree_outputs(tree, average);
    st.tree_output_scale = average;
  }
  const double decay = lr_decay_factor(m.lr_decay, st.round, st.facts.n_rounds);
  if (decay != 1.0) {
    scale_tree_outputs(tree, decay);
    st.tree_output_scale *= decay;
  }
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kChainStepScale, ctx));
  clamp_node_values(tree, effective_max_delta_step(m.task, m.max_delta_step));

  const double weight = dart_new_tree_weight(st.dropped_trees, st.dropped_weight);
  const double step = weight * m.learning_rate;
  st.tree_step = step;  // the lookup audit weighs the tree at its step
  if (m.hierarchical_shrinkage > 0.0 && tree.n_nodes() > 0) {
    apply_hierarchical_shrinkage(tree, 0, tree.values[0], m.hierarchical_shrinkage);
  }
  if (st.count_shrink_prior > 0.0) shrink_leaves_by_count(tree, st.count_shrink_prior);
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kChainLeafEb, ctx));
  smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
  scale_leaves_by_sign_confidence(SignConfidenceSettings{m.task, m.sign_confidence_gamma}, tree,
                                  st.grad, static_cast<std::size_t>(st.facts.n_rows),
                                  [&](std::size_t r) { return find_leaf_binned(tree, binned, r); });
  // The cap measures steps against the configured penalty, not the round's scheduled one.
  cap_leaf_steps(tree, m.lambda_reg, m.newton_decrement_cap);
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kChainLookupAudit, ctx));

  // Training scores. Binary trees score their own sampled rows leave-one-out, so that a row's
  // margin never contains its own gradient.
  if (st.plain_score_update) {
    if (!row_leaves.empty()) {
      add_tree_predictions_cached(tree, binned, row_leaves, st.train_scores, step);
    } else {
      add_tree_predictions_binned(tree, binned, st.train_scores, step);
    }
  } else {
    // A row's scores and gradients are its own: computing the next gradients of a block once its
    // scores are final reads nothing another block writes.
    const ObjectiveSettings settings = objective_settings(m);
    RowsScored next_gradients;
    if (next_gradients_in_update(settings, m, st, ctx.inputs)) {
      next_gradients = [&](std::size_t begin, std::size_t end) {
        binary_gradient_rows(settings, ctx.inputs.labels, st.train_scores, st.grad, st.hess, begin,
                             end);
      };
    }
    // The leaf-correction passes take out exactly what this update adds, so it is kept.
    std::span<double> target = st.train_scores;
    if (m.leaf_correction > 0) {
      st.tree_first_update.assign(st.train_scores.size(), 0.0);
      target = st.tree_first_update;
    }
    // The re-estimated values come from the gradients the whole round shares: they take the
    // tree's scalings, or T trees of a round would each add a full step to their own rows; and
    // the step clamp the tree's values got after those scalings, or the training scores would
    // run ahead of the model.
    const double clamp = effective_max_delta_step(m.task, m.max_delta_step);
    const double value_cap =
        clamp > 0.0 && st.tree_output_scale > 0.0 ? clamp / st.tree_output_scale : 0.0;
    leave_one_out_column_outputs(tree, binned, ScoreColumn{target.data(), target.size(), 1},
                                 {st.grad, st.hess, step, st.tree_output_scale, st.lambda_eff,
                                  st.count_shrink_prior, value_cap, rows, row_leaves},
                                 st.loo_scratch, next_gradients);
    if (next_gradients) st.gradients_ready_round = st.round + 1;
    if (m.leaf_correction > 0) add_scaled_scores(st.train_scores, st.tree_first_update, 1.0);
  }
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kChainScoreExtras, ctx));

  // The self-score column is re-binned every round, so splits on it keep their raw threshold.
  bool converted = false;
  if (st.self_score_column) {
    const uint64_t col = *st.self_score_column;
    converted = convert_feature_splits_to_scalar(tree, static_cast<uint32_t>(col),
                                                 checked_at(binned.bin_edges, col));
  }
  if (const BinnedEvalSet* eval = ctx.inputs.eval; eval != nullptr && eval->n_eval > 0) {
    if (converted) {
      add_tree_predictions_matrix_ext(tree, eval->eval_bins, eval->n_eval, st.eval_scores,
                                      eval->eval_lookup_bins, step);
    } else {
      add_tree_predictions_matrix(tree, eval->eval_bins, eval->n_eval, st.eval_scores,
                                  eval->eval_lookup_bins, step);
    }
  }
  if (parallel_path && m.n_refine > 0 && in_sample) m.tree_in_sample.push_back(*in_sample);
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kChainBookkeeping, ctx));
  m.dart_tree_weights.push_back(weight);
  m.trees.push_back(std::move(tree));
  ctx.tree = nullptr;
  ctx.tree_in_sample = nullptr;
  return Status::ok();
}

// The rows of one tree when no step has chosen them: the whole training set without a draw
// when the rate covers every row, else sample_rows.
void draw_tree_sample(const OrvaneModel& m, BoostingState& st, TreePlan& plan) {
  const uint64_t n = st.facts.n_rows;
  if (!m.use_bootstrap && sample_length(m.subsample_rate, n) == n) {
    // sample_rows would return 0 .. n - 1 in order and draw nothing: reuse the loop's list.
    plan.sample = st.all_rows;
  } else {
    plan.sample_storage =
        sample_rows(m.subsample_rate, m.use_bootstrap, st.rng, static_cast<std::size_t>(n));
    plan.sample = plan.sample_storage;
  }
  plan.sample_set = true;
}

// The trees of a sequential round: each is sampled, grown, refit and sent through the chain
// before the next one is sampled.
Status grow_sequential_round(HookContext& ctx, const GrowerSet& growers,
                             const GrowParams& grow_template) {
  OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  BinnedData& binned = ctx.binned;
  const uint64_t n_features = binned.n_features;
  for (uint64_t i = 0; i < st.trees_this_round; ++i) {
    // n_trees_per_round may ask for very many trees a round.
    if (i > 0) stop_if_requested();
    // The round's first tree was re-binned for at the start of the round, on these same scores.
    if (i > 0 && st.self_score_column) rebin_self_score_column(binned, st);

    TreePlan plan;
    plan.index = i;
    ctx.tree_plan = &plan;
    ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kTreeSample, ctx));
    if (!plan.sample_set) draw_tree_sample(m, st, plan);

    plan.depth = st.round_depth;
    plan.lambda = st.lambda_eff;
    plan.policy = m.grow_policy;
    plan.extra_trees = m.extra_trees;
    plan.ordinary = true;
    ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kTreeFeatures, ctx));
    if (st.round_ended_early) break;
    if (!plan.mask_set) {
      plan.mask = sample_features_for_tree(feature_sampling_settings(m), st.rng,
                                           static_cast<std::size_t>(n_features), st.round, i);
      plan.mask_set = true;
    }

    const SplitAudit audit =
        split_audit_for_tree(m, binned, plan.sample.size(), plan.policy, plan.extra_trees);
    plan.audit_fraction = audit.fraction;
    plan.audit_mode = audit.mode;
    plan.build_rows = plan.sample;
    // The row split, first kind that applies (only the audited one so far).
    audited_row_split(m, st.rng, plan);
    ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kTreeRowSplit, ctx));
    // Rows kept back for the leaf experts, when no split above has divided the sample.
    apply_expert_split(m, binned.is_categorical, st.round, st.trees_this_round, plan);

    plan.grower_seed = st.rng.next_u64();
    const GrowerKind kind =
        grower_kind(plan.policy, plan.audit_mode, plan.honest_split || plan.audited_split,
                    plan.extra_trees, !plan.held_out_rows.empty());
    const GrowerFn grower = select_grower(growers, kind);

    GrowParams params = grow_template;
    params.lambda = plan.lambda;
    params.max_depth = plan.depth;
    params.feature_mask = plan.mask;
    params.seed = plan.grower_seed;
    params.extra_trees = plan.extra_trees;
    params.adaptive = plan.policy == "adaptive";
    params.balanced_priority = plan.policy == "trunk1_balanced";
    // Adaptive leaf experts fit their own leaf terms; the leaf-wise and audited growers then make
    // no lookup leaves of their own.
    if ((kind == GrowerKind::kLeafwise || kind == GrowerKind::kDepthwiseAudited) &&
        m.adaptive_leaf_experts) {
      params.cat_lookup_smooth = 0.0;
    }
    if (kind == GrowerKind::kDepthwiseAudited) {
      params.audit_rows = plan.held_out_rows;
      params.audit_mode = plan.audit_mode;
    }
    params.forced_root_feature = plan.forced_root;
    params.workspace = &st.depthwise_workspace;
    // A tree grown on every row tells each row's leaf as its partition left it, which spares
    // the score update a walk of every row down the tree.
    st.tree_row_leaves.clear();
    if (plan.build_rows.data() == st.all_rows.data() &&
        plan.build_rows.size() == st.all_rows.size() && plan.sample.data() == st.all_rows.data()) {
      params.row_leaves = &st.tree_row_leaves;
    }
    if (!plan.ordinary) {
      params.sparse_oblique_splits = false;
      params.jit_cat_pair.enabled = false;
    }
    if (m.honest && m.honest_arbitration && plan.honest_split && !plan.held_out_rows.empty()) {
      params.held_out_rows = plan.held_out_rows;
    }
    DecisionTree tree;
    grower(tree, binned, st.split_grad, st.split_hess, plan.build_rows, params);

    ctx.tree = &tree;
    ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kLeafRefits, ctx));
    ctx.tree = nullptr;
    ORVANE_RETURN_IF_ERROR(apply_post_tree_chain(ctx, std::move(tree), plan.sample, plan.in_sample,
                                                 st.tree_row_leaves, false));
    ctx.tree_plan = nullptr;
    if (st.round_ended_early) break;
  }
  ctx.tree_plan = nullptr;
  return Status::ok();
}

// The trees of a parallel round: the round's samples and one seed per tree from the main
// generator, every tree grown at once (with the round plan's cyclic order and main-effect
// leader), then the chain over them in tree order.
Status grow_parallel_round(HookContext& ctx, const GrowerSet& growers,
                           const GrowParams& grow_template) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  const uint64_t n_trees = st.trees_this_round;
  const RowSamplingSettings row_settings{m.subsample_rate, m.use_bootstrap, m.antithetic_subtrees};
  const std::vector<std::vector<uint32_t>> samples = sample_rows_for_round(
      row_settings, st.rng, static_cast<std::size_t>(st.facts.n_rows), n_trees);
  std::vector<uint64_t> seeds(static_cast<std::size_t>(n_trees));
  for (uint64_t& seed : seeds) seed = st.rng.next_u64();

  RoundTreeInputs in;
  in.seeds = seeds;
  in.row_samples = samples;
  in.main_effect_leader = st.main_effect_leader;
  in.cyclic_list = st.cyclic_list;
  in.round = st.round;
  in.round_depth = st.round_depth;
  in.lambda_eff = st.lambda_eff;
  in.split_grad = st.split_grad;
  in.split_hess = st.split_hess;
  in.grad = st.grad;
  in.hess = st.hess;
  in.refit_for_criterion = split_criterion_on(m.split_criterion, m.grow_policy);
  in.refit_for_focus =
      residual_focus_structure_mode(m.residual_focus_mode, m.residual_focus_alpha, m.task) ||
      m.adam_beta2 > 0.0;
  in.cat_tuple = st.cat_tuple ? &*st.cat_tuple : nullptr;
  in.tree_scale = 1.0 / static_cast<double>(n_trees);
  // Buffers are kept for the first few tree slots only, so that a round of many trees does not
  // hold a row-sized set per tree between rounds; the other slots allocate afresh.
  constexpr uint64_t kKeptWorkspaces = 8;
  const uint64_t kept = std::min(n_trees, kKeptWorkspaces);
  if (st.round_workspaces.size() < kept) st.round_workspaces.resize(kept);
  std::vector<RoundTree> trees =
      grow_round_trees(m, ctx.binned, in, growers, grow_template, st.round_workspaces);
  for (RoundTree& t : trees) {
    ORVANE_RETURN_IF_ERROR(
        apply_post_tree_chain(ctx, std::move(t.tree), t.rows, t.in_sample, t.row_leaves, true));
  }
  return Status::ok();
}

// One round; `stop` is set when early stopping ends the loop.
Status run_round(HookContext& ctx, const GrowerSet& growers, const GrowParams& grow_template,
                 bool& stop) {
  OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  BinnedData& binned = ctx.binned;
  const BoostingInputs& in = ctx.inputs;
  const uint64_t r = st.round;

  if (st.self_score_column) rebin_self_score_column(binned, st);
  st.round_depth = m.max_depth;
  st.lambda_eff = m.lambda_reg;
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kRoundSchedules, ctx));
  st.round_start_trees = m.trees.size();
  refresh_feature_usage(m, static_cast<std::size_t>(st.input_features));

  // Gradients and hessians of the round, then the row weights.
  st.gradient_scores = st.train_scores;
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kGradientScores, ctx));
  if (st.gradients_ready_round != r) {  // else the last tree's update computed them
    compute_gradients(objective_settings(m), in.labels, st.gradient_scores, st.grad, st.hess,
                      st.gradient_scratch);
  }
  apply_sample_weights(st.grad, st.hess, in.sample_weights);
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kGradientShaping, ctx));
  st.dropped_trees = 0;
  st.dropped_weight = 0.0;
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kDartDrop, ctx));
  st.split_grad = st.grad;
  st.split_hess = st.hess;
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kGrowthVectors, ctx));

  // The trees of the round.
  st.trees_this_round = st.facts.base_trees_per_round;
  st.ncl_active = false;
  st.round_ended_early = false;
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kRoundPlan, ctx));
  if (st.round_path == RoundPath::kParallel) {
    ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kParallelRound, ctx));
    ORVANE_RETURN_IF_ERROR(grow_parallel_round(ctx, growers, grow_template));
  } else {
    ORVANE_RETURN_IF_ERROR(grow_sequential_round(ctx, growers, grow_template));
  }
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kRoundClose, ctx));

  // Validation and early stopping.
  if (const BinnedEvalSet* eval = in.eval; eval != nullptr) {
    const double loss =
        eval_loss(eval_loss_settings(m), eval->eval_labels, st.eval_scores, eval->n_eval);
    m.val_losses.push_back(loss);
    stop = record_validation_round(st.validation, loss, m.trees.size(), m.early_stopping_rounds);
    if (progress_line_due(m.verbose, r, stop)) {
      write_progress(progress_line(r + 1, loss, st.validation.best_loss, st.validation.best_trees));
    }
    if (stop) {
      if (m.verbose > 0) write_progress(early_stopping_line(r + 1, st.validation.best_trees));
      return Status::ok();
    }
  }
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kAfterValidation, ctx));
  return run_hook(HookPoint::kRoundEnd, ctx);
}

}  // namespace

LoopFacts loop_facts(const OrvaneModel& m, const BinnedData& b, uint64_t n_rounds, bool has_eval) {
  LoopFacts f =
      facts_of_columns(m, b.n_rows, b.n_features, n_rounds, has_eval, !b.virtual_defs.empty(),
                       [&](uint64_t j) { return is_categorical(b, j); });
  const SplitAudit audit =
      split_audit_for_tree(m, b, f.sample_rows, audit_policy(m, f), m.extra_trees);
  f.audit_fraction = audit.fraction;
  f.audit_mode = audit.mode;
  return f;
}

// The training scores get a column of their own only where the trees that split on it can be
// turned into scalar splits and nothing re-walks the trees on binned rows later.
bool self_score_column_wanted(const OrvaneModel& m, bool any_categorical) {
  // The multiclass loop has scores per class and gives none of them a column.
  if (!m.self_score_splits || m.task == "poisson" || m.task == "multiclass" ||
      m.grow_policy != "depthwise") {
    return false;
  }
  // The orthogonalisation routes rows down earlier trees by their codes, which cannot decide a
  // split on the scores as they were when the tree was grown.
  if (m.ortho_alpha > 0.0) return false;
  if (any_categorical) return false;
  return !(m.dart_rate > 0.0) && !(m.sibling_block_correction > 0.0) && m.refine_every == 0 &&
         m.n_refine == 0 && m.n_leaf_splits == 0 && !(m.sign_confidence_gamma > 0.0) && !m.ramp &&
         !m.leaf_linear && !m.adaptive_leaf_experts && !m.expert_leaf_admission &&
         !m.sparse_oblique_splits && !m.interval_splits && !(m.cat_lookup_smooth > 0.0) &&
         !(m.ordered_boost && m.subsample_rate < 1.0);
}

bool self_score_column_in_use(const OrvaneModel& m, const BinnedData& b) {
  if (!b.virtual_defs.empty()) return false;
  bool any_categorical = false;
  for (uint64_t f = 0; f < b.n_features; ++f) {
    any_categorical = any_categorical || is_categorical(b, f);
  }
  return self_score_column_wanted(m, any_categorical);
}

namespace {

Status boosting_rounds_and_end_passes(OrvaneModel& model, const BoostingInputs& in,
                                      const GrowerSet& growers) {
  ORVANE_CHECK(in.binned != nullptr, "train_boosting_rounds: no training matrix");
  BinnedData& binned = *in.binned;
  const uint64_t n_rows = binned.n_rows;
  ORVANE_CHECK(n_rows <= kMaxTrainingRows, "train_boosting_rounds: 2^32 or more training rows");
  ORVANE_CHECK(binned.bin_indices.size() == saturating_mul(n_rows, binned.n_features),
               "train_boosting_rounds: bin matrix does not hold rows x features codes");
  ORVANE_CHECK(in.labels.size() == n_rows, "train_boosting_rounds: one label per row needed");
  ORVANE_CHECK(in.raw_x.empty() || in.raw_x.size() == saturating_mul(n_rows, in.raw_width),
               "train_boosting_rounds: raw training rows do not hold rows x width values");
  ORVANE_CHECK(in.init_scores.empty() || in.init_scores.size() == n_rows,
               "train_boosting_rounds: one initial score per row needed");
  ORVANE_CHECK(in.sample_weights.empty() || in.sample_weights.size() == n_rows,
               "train_boosting_rounds: one sample weight per row needed");
  if (const BinnedEvalSet* eval = in.eval; eval != nullptr) {
    ORVANE_CHECK(eval->eval_labels.size() >= eval->n_eval,
                 "train_boosting_rounds: fewer evaluation labels than rows");
    ORVANE_CHECK(eval->eval_bins.size() == saturating_mul(eval->n_eval, binned.n_features),
                 "train_boosting_rounds: evaluation bins do not match the training columns");
    ORVANE_CHECK(
        eval->eval_lookup_bins.empty() || eval->eval_lookup_bins.size() == eval->eval_bins.size(),
        "train_boosting_rounds: evaluation lookup bins do not match the rows");
  }

  BoostingState st;
  st.facts = loop_facts(model, binned, in.n_rounds, in.eval != nullptr);
  ORVANE_RETURN_IF_ERROR(check_training_settings(model, st.facts, growers));

  // Set-up. Nothing above has changed the model or the matrix.
  st.input_features = binned.n_features;
  st.self_score_bins = std::min<uint64_t>(std::max<uint64_t>(n_rows / 4, 32), model.num_bins);
  // The per-row buffers are fresh: they are written on the pool.
  const auto n = static_cast<std::size_t>(n_rows);
  st.train_scores.resize(n);
  if (!in.init_scores.empty()) {
    parallel_copy(in.init_scores, st.train_scores.data());
  } else {
    parallel_fill(std::span<double>(st.train_scores), model.base_score);
  }
  st.grad.resize(n);
  st.hess.resize(n);
  parallel_fill(std::span<double>(st.grad), 0.0);
  parallel_fill(std::span<double>(st.hess), 0.0);
  st.split_grad = st.grad;
  st.split_hess = st.hess;
  model.dart_tree_weights.clear();
  st.rng = Rng(model.seed);
  st.all_rows.resize(n);
  parallel_iota(std::span<uint32_t>(st.all_rows));
  st.leaf_budget = leaf_budget(model.max_leaves, model.max_depth);
  if (st.facts.self_score) {
    st.self_score_column =
        replace_numeric_column(binned, false, 0, st.train_scores, st.self_score_bins);
  }
  set_up_eval_scores(model, in, in.raw_width, st);
  st.validation = ValidationTracker{};
  st.monotone.assign(model.monotone_constraints.begin(), model.monotone_constraints.end());
  st.monotone.resize(static_cast<std::size_t>(binned.n_features), 0);
  st.step_rule = StepScaleState{};
  st.step_scale_active = st.facts.ordered_active && n_rows > 99;
  // Binary trees score their own rows leave-one-out unless honest estimation already keeps a
  // row's margin free of its gradient, or leaf experts may replace leaf constants by terms the
  // leave-one-out outputs do not know, or the training scores are a column to split on: its
  // splits test a row's plain margin when the model predicts, so the column must hold that. A
  // robust leaf refit stores values other than the leave-one-out Newton steps recompute: the
  // scores would follow steps the model does not hold, and stop where those vanish.
  st.plain_score_update = model.task != "binary" || model.honest || st.self_score_column ||
                          robust_leaf_options_set(robust_leaf_settings(model, 0.0)) ||
                          leaf_experts_eligible(model, binned.is_categorical);
  if (model.ordered_boost && !model.prob_avg) {
    st.count_shrink_prior = model.task == "regression" || model.task == "poisson" ? 2.0
                            : model.task == "multiclass"                          ? 4.0
                                                                                  : 3.0;
  }
  st.saved_rank_mix_alpha = model.rank_mix_alpha;
  st.saved_rank_mix_start_frac = model.rank_mix_start_frac;
  st.saved_binary_focus_gamma = model.binary_focus_gamma;
  st.saved_binary_focus_end_frac = model.binary_focus_end_frac;
  ensure_row_major_bins(binned);
  st.cat_tuple = cat_tuple_config(model, binned);

  HookContext ctx{model, in, binned, st};
  ORVANE_RETURN_IF_ERROR(run_hook(HookPoint::kSetUp, ctx));
  GrowParams grow_template = depthwise_grow_params(model, st.monotone, st.leaf_budget);
  grow_template.sparse_blocks = in.sparse_blocks;

  for (uint64_t r = 0; r < in.n_rounds; ++r) {
    if (in.stop_requested != nullptr && in.stop_requested->load(std::memory_order_relaxed)) {
      return Status::interrupted("training stopped at round " + std::to_string(r));
    }
    st.round = r;
    bool stop = false;
    ORVANE_RETURN_IF_ERROR(run_round(ctx, growers, grow_template, stop));
    if (stop) break;
  }

  // After the rounds.
  model.rank_mix_alpha = st.saved_rank_mix_alpha;
  model.binary_focus_gamma = st.saved_binary_focus_gamma;
  model.best_round = st.validation.best_trees;
  truncate_to_best_trees(model, st.validation.best_trees, in.eval != nullptr);
  // Offset maps of an earlier fit never outlive this one, whatever the end passes fit.
  model.cat_offset_maps.clear();
  return run_hook(HookPoint::kEndOfTraining, ctx);
}

}  // namespace

Status train_boosting_rounds_with(OrvaneModel& model, const BoostingInputs& in,
                                  const GrowerSet& growers) {
  // The loops after the rounds (and inside them, other than the round loop's own) see the stop
  // request through the calling thread; see platform/stop_request.h.
  return run_stoppable(in.stop_requested,
                       [&] { return boosting_rounds_and_end_passes(model, in, growers); });
}

}  // namespace orvane
