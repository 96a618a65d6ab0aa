#include "boost/loop/boosting_loop.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boost/end_passes/end_pass_settings.h"
#include "boost/leaves/leaf_experts.h"
#include "boost/leaves/tree_leaf_steps.h"
#include "boost/loop/end_of_training.h"
#include "boost/modes/gradient_shaping.h"
#include "boost/objectives/eval_loss.h"
#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "boost/rounds/boosting_state.h"
#include "boost/rounds/grower_dispatch.h"
#include "boost/rounds/mode_steps.h"
#include "boost/rounds/parallel_round.h"
#include "boost/rounds/sequential_round.h"
#include "boost/rounds/sibling_round.h"
#include "boost/rounds/tree_chain.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "boost/sampling/tree_sampling.h"
#include "boost/schedules/round_schedules.h"
#include "boost/settings/model_settings.h"
#include "boost/validation/early_stopping.h"
#include "boost/validation/pass_checkpoint.h"
#include "features/vertical_prior.h"
#include "grow/leaves/leaf_refit.h"
#include "grow/node/grow_params.h"
#include "platform/numeric.h"
#include "platform/parallel_fill.h"
#include "platform/stop_request.h"
#include "record/fit_plan.h"
#include "split/histogram/histogram.h"
#include "split/kinds/cat_lookup_search.h"

namespace orvane {
namespace {

// Row indices are u32 throughout the loop and the growers.
constexpr uint64_t kMaxTrainingRows = 0xFFFFFFFFull;

// The model's trees and tree weights as they stand, for a step that reworks them in place.
TrainedTrees trained_trees(OrvaneModel& m) { return {m.trees, m.dart_tree_weights}; }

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
GrowPolicy audit_policy(GrowPolicy fit_policy, const LoopFacts& f) {
  return f.mixed_round_kinds ? GrowPolicy::kDepthwise : fit_policy;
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

// The evaluation rows' starting scores: the caller's, else the vertical prior's margins (when
// the rows came raw), else base_score.
void set_up_eval_scores(const VerticalPrior& prior, double base_score, const BoostingInputs& in,
                        uint64_t w, FitBuffers& buf) {
  const BinnedEvalSet* eval = in.eval;
  if (eval == nullptr) return;
  const std::size_t n_eval = eval->n_eval;
  if (!in.eval_init_scores.empty() && in.eval_init_scores.size() == n_eval) {
    buf.eval_scores.assign(in.eval_init_scores.begin(), in.eval_init_scores.end());
  } else if (in.eval_init_scores.empty() && !prior.effects.empty() &&
             eval->eval_raw_rows.size() == saturating_mul(n_eval, w)) {
    eval_scores_from_prior(prior, eval->eval_raw_rows, n_eval, w, buf.eval_scores);
  } else {
    buf.eval_scores.assign(n_eval, base_score);
  }
}

// The trees of a parallel round: the round's samples and one seed per tree from the main
// generator, every tree grown at once (with the round plan's cyclic order and main-effect
// leader), then the chain over them in tree order.
void grow_parallel_round(OrvaneModel& m, const BoostingInputs& inputs, const BinnedData& binned,
                         BoostingState& st, const GrowerSet& growers,
                         const GrowParams& grow_template) {
  const RoundState& round = st.round;
  const FitBuffers& buf = st.buf;
  const uint64_t n_trees = round.trees;
  const std::vector<std::vector<uint32_t>> samples = sample_rows_for_round(
      st.setup.row_sampling, st.rng, static_cast<std::size_t>(st.facts.n_rows), n_trees);
  std::vector<uint64_t> seeds(static_cast<std::size_t>(n_trees));
  for (uint64_t& seed : seeds) seed = st.rng.next_u64();

  RoundTreeInputs in;
  in.seeds = seeds;
  in.row_samples = samples;
  in.main_effect_leader = round.main_effect_leader;
  in.cyclic_list = round.cyclic_list;
  in.round = round.index;
  in.task = st.plan.task;
  in.policy = st.plan.grow_policy;
  in.round_depth = round.depth;
  in.lambda_eff = round.lambda;
  in.split_grad = buf.split_grad;
  in.split_hess = buf.split_hess;
  in.grad = buf.grad;
  in.hess = buf.hess;
  in.refit_for_criterion = split_criterion_on(st.plan);
  in.refit_for_focus = growth_vectors_reweighted(st.setup.shaping);
  in.cat_tuple = st.setup.cat_tuple ? &*st.setup.cat_tuple : nullptr;
  in.leaves = &st.setup.leaves;
  in.steps = &st.setup.steps;
  in.feature_sampling = round.feature_sampling;
  in.leave_one_out_sums = !st.setup.plain_score_update;
  in.tree_scale = 1.0 / static_cast<double>(n_trees);
  // Buffers are kept for the first few tree slots only, so that a round of many trees does not
  // hold a row-sized set per tree between rounds; the other slots allocate afresh.
  constexpr uint64_t kKeptWorkspaces = 8;
  const uint64_t kept = std::min(n_trees, kKeptWorkspaces);
  if (st.buf.round_workspaces.size() < kept) st.buf.round_workspaces.resize(kept);
  std::vector<RoundTree> trees =
      grow_round_trees(binned, in, growers, grow_template, st.buf.round_workspaces);
  settle_root_ahead(st.buf);
  for (RoundTree& t : trees) {
    ChainTree chained;
    chained.tree = std::move(t.tree);
    chained.origin = TreeOrigin::kParallelRound;
    chained.rows = t.rows;
    chained.in_sample = t.in_sample ? &*t.in_sample : nullptr;
    chained.row_leaves = t.row_leaves;
    chained.loo_sums = t.loo_sums ? &*t.loo_sums : nullptr;
    apply_post_tree_chain(m, inputs, binned, st, std::move(chained));
  }
}

// The start of round r: its schedules, then its gradients and hessians (at the scores a mode
// chooses), shaped, after DART's drop, and the vectors its trees are grown on.
void start_round(OrvaneModel& m, const BoostingInputs& in, BinnedData& binned, BoostingState& st) {
  RoundState& round = st.round;
  FitBuffers& buf = st.buf;
  const uint64_t r = round.index;
  if (st.setup.self_score_column) rebin_self_score_column(binned, st);
  const RoundSettings schedule = round_settings(st.setup.schedules, r);
  round.depth = schedule.depth;
  round.lambda = schedule.lambda;
  round.objective = st.setup.objective;
  static_cast<RoundObjective&>(round.objective) = schedule.objective;
  round.start_trees = m.trees.size();
  refresh_feature_usage(m, static_cast<std::size_t>(st.setup.input_features));
  round.feature_sampling = st.setup.steps.features.sampling;
  round.feature_sampling.feature_usage_ema = m.feature_usage_ema;

  round.gradient_scores =
      round_gradient_scores(m.trees.size(), st.facts, r, buf.train_scores, st.ordered, st.folds);
  if (round.gradients_ready_round != r) {  // else the last tree's update computed them
    compute_gradients(round.objective, in.labels, round.gradient_scores, buf.grad, buf.hess,
                      buf.gradient_scratch);
  }
  round.missing_scale = focal_chance_gain_scale(round.objective, in.labels, round.gradient_scores);
  apply_sample_weights(buf.grad, buf.hess, in.sample_weights);
  shape_round_gradients(st.setup.shaping, m.trees, binned, r, buf, st.shaping);
  st.dart.dropped_trees = 0;
  st.dart.dropped_weight = 0.0;
  drop_dart_trees(st.setup.steps.modes, trained_trees(m), round.objective, in, st.rng, buf,
                  st.dart);
  set_round_growth_vectors(st.setup.shaping, st.plan, in.labels, st.shaping, buf);
}

// Validation of the round; whether early stopping ends the loop.
bool validate_round(OrvaneModel& m, const BoostingInputs& in, BoostingState& st) {
  const BinnedEvalSet* eval = in.eval;
  if (eval == nullptr) return false;
  const uint64_t r = st.round.index;
  const EvalLossSettings loss_settings{st.plan.task, st.plan.metric};
  const double loss = eval_loss(loss_settings, eval->eval_labels, st.buf.eval_scores, eval->n_eval);
  m.val_losses.push_back(loss);
  const bool stop =
      record_validation_round(st.validation, loss, m.trees.size(), m.early_stopping_rounds);
  // DART rescales earlier trees in later rounds: the truncation puts the best round's weights
  // back.
  if (st.validation.rounds_since_best == 0 && st.setup.steps.modes.dart_rate > 0.0 &&
      truncates_to_best(m, true)) {
    st.validation.best.weights = m.dart_tree_weights;
  }
  if (progress_line_due(m.verbose, r, stop)) {
    write_progress(progress_line(r + 1, loss, st.validation.best_loss, st.validation.best_trees));
  }
  if (stop && m.verbose > 0) write_progress(early_stopping_line(r + 1, st.validation.best_trees));
  return stop;
}

// One round; whether early stopping ends the loop.
bool run_round(OrvaneModel& m, const BoostingInputs& in, BinnedData& binned, BoostingState& st,
               const GrowerSet& growers, const GrowParams& grow_template) {
  start_round(m, in, binned, st);

  // The trees of the round.
  RoundState& round = st.round;
  round.trees = st.facts.base_trees_per_round;
  round.ncl_active = false;
  round.ended_early = false;
  plan_round_trees(binned, st);
  // The focal weight's scale of the missing penalty reaches the searches in the round's
  // template; every other round grows from the fit's template as it is.
  GrowParams scaled_template;
  const bool scaled = round.missing_scale != 1.0;
  if (scaled) {
    scaled_template = grow_template;
    scaled_template.missing_scale = round.missing_scale;
  }
  const GrowParams& round_template = scaled ? scaled_template : grow_template;
  const bool sibling_active =
      sibling_block_active(st.setup.steps.modes.sibling_block_correction,
                           st.setup.steps.modes.dart_rate, st.setup.objective, st.facts);
  set_up_sibling_block(sibling_active, st.buf, st.sibling);
  if (round.path == RoundPath::kParallel) {
    grow_parallel_round(m, in, binned, st, growers, round_template);
  } else {
    grow_sequential_round(m, in, binned, st, growers, round_template);
  }
  renormalise_dart_trees(st.setup.steps.modes, trained_trees(m), st.buf.train_scores, in.eval,
                         st.buf.eval_scores, st.dart);
  correct_sibling_block(trained_trees(m), in, binned, st);

  // The periodic refit comes before the validation: the round's validation loss is then that of
  // the model a fit of this many rounds serves, refit leaves included. The refit rewrites the
  // leaves of the trees an earlier best round served: they are kept first.
  if (periodic_refit_due(st) && truncates_to_best(m, in.eval != nullptr)) {
    keep_best_trees(st.validation, m.trees);
  }
  refit_trees_periodically(trained_trees(m), binned, in, st);
  if (validate_round(m, in, st)) return true;
  apply_step_scale_rule(m.trees.size(), m.base_score, st.plan.task, in.labels, st.ordered);
  close_ortho_window(st.setup.shaping.ortho_alpha, round.start_trees, m.trees.size(), st.shaping);
  return false;
}

}  // namespace

LoopFacts loop_facts(const OrvaneModel& m, const BinnedData& b, uint64_t n_rounds, bool has_eval) {
  LoopFacts f =
      facts_of_columns(m, b.n_rows, b.n_features, n_rounds, has_eval, !b.virtual_defs.empty(),
                       [&](uint64_t j) { return is_categorical(b, j); });
  const SplitAudit audit =
      split_audit_for_tree(split_audit_options(m), b, f.sample_rows,
                           audit_policy(grow_policy_of(m.grow_policy), f), m.extra_trees);
  f.audit_fraction = audit.fraction;
  f.audit_mode = audit.mode;
  return f;
}

// The training scores get a column of their own only where the trees that split on it can be
// turned into scalar splits and nothing re-walks the trees on binned rows later.
std::string_view self_score_column_blocker(const OrvaneModel& m, bool any_categorical) {
  if (!m.self_score_splits) return "self_score_splits";
  // The multiclass loop has scores per class and gives none of them a column.
  const Task task = task_of(m.task);
  if (task == Task::kPoisson || task == Task::kMulticlass) return "task";
  if (grow_policy_of(m.grow_policy) != GrowPolicy::kDepthwise) return "grow_policy";
  // The orthogonalisation routes rows down earlier trees by their codes, which cannot decide a
  // split on the scores as they were when the tree was grown.
  if (m.ortho_alpha > 0.0) return "ortho_alpha";
  if (any_categorical) return "binned.is_categorical";
  // The modes below grow, refit or walk trees apart from the round's scores.
  const std::pair<bool, std::string_view> rules[] = {
      {m.dart_rate > 0.0, "dart_rate"},
      {m.sibling_block_correction > 0.0, "sibling_block_correction"},
      {m.refine_every != 0, "refine_every"},
      {m.n_refine != 0, "n_refine"},
      {m.n_leaf_splits != 0, "n_leaf_splits"},
      {m.sign_confidence_gamma > 0.0, "sign_confidence_gamma"},
      {m.ramp, "ramp"},
      {m.leaf_linear, "leaf_linear"},
      {m.adaptive_leaf_experts, "adaptive_leaf_experts"},
      {m.expert_leaf_admission, "expert_leaf_admission"},
      {m.sparse_oblique_splits, "sparse_oblique_splits"},
      {m.interval_splits, "interval_splits"},
      {m.cat_lookup_smooth > 0.0, "cat_lookup_smooth"},
      {m.ordered_boost && m.subsample_rate < 1.0, "ordered_boost"},
  };
  for (const auto& [rules_out, name] : rules) {
    if (rules_out) return name;
  }
  return {};
}

bool self_score_column_wanted(const OrvaneModel& m, bool any_categorical) {
  return self_score_column_blocker(m, any_categorical).empty();
}

std::string_view self_score_column_blocker(const OrvaneModel& m, const BinnedData& b) {
  if (!b.virtual_defs.empty()) return "binned.virtual_defs";
  bool any_categorical = false;
  for (uint64_t f = 0; f < b.n_features; ++f) {
    any_categorical = any_categorical || is_categorical(b, f);
  }
  return self_score_column_blocker(m, any_categorical);
}

bool self_score_column_in_use(const OrvaneModel& m, const BinnedData& b) {
  return self_score_column_blocker(m, b).empty();
}

namespace {

// The inputs must agree with the matrix: a mismatch is the caller's fault.
void check_boosting_inputs(const BoostingInputs& in) {
  ORVANE_CHECK(in.binned != nullptr, "train_boosting_rounds: no training matrix");
  const BinnedData& binned = *in.binned;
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
}

// The row-sized buffers of the fit, the training scores from the initial scores or base_score,
// and the self-score column appended to the matrix when the fit has one.
void set_up_buffers(const OrvaneModel& model, const BoostingInputs& in, BinnedData& binned,
                    BoostingState& st) {
  FitBuffers& buf = st.buf;
  // The per-row buffers are fresh: they are written on the pool.
  const auto n = static_cast<std::size_t>(binned.n_rows);
  buf.train_scores.resize(n);
  if (!in.init_scores.empty()) {
    parallel_copy(in.init_scores, buf.train_scores.data());
  } else {
    parallel_fill(std::span<double>(buf.train_scores), model.base_score);
  }
  buf.grad.resize(n);
  buf.hess.resize(n);
  parallel_fill(std::span<double>(buf.grad), 0.0);
  parallel_fill(std::span<double>(buf.hess), 0.0);
  buf.split_grad = buf.grad;
  buf.split_hess = buf.hess;
  buf.all_rows.resize(n);
  parallel_iota(std::span<uint32_t>(buf.all_rows));
  if (st.facts.self_score) {
    constexpr bool kAppendColumn = false;
    st.setup.self_score_column =
        replace_score_column(binned, kAppendColumn, 0, buf.train_scores, st.setup.self_score_bins);
  }
  set_up_eval_scores(model.vertical_prior, model.base_score, in, in.raw_width, buf);
}

// What set-up decides once from the options and the matrix (the self-score column included).
void set_up_fit(const OrvaneModel& model, const BinnedData& binned, BoostingState& st) {
  FitSetup& setup = st.setup;
  setup.leaf_budget = leaf_budget(model.max_leaves, model.max_depth);
  setup.leaves = tree_leaf_settings(model);
  setup.eval_loss = eval_loss_settings(model);
  setup.leaf_eb = leaf_eb_settings(model);
  setup.experts = expert_settings(model);
  setup.monotone.assign(model.monotone_constraints.begin(), model.monotone_constraints.end());
  setup.monotone.resize(static_cast<std::size_t>(binned.n_features), 0);
  // Binary trees score their own rows leave-one-out unless honest estimation already keeps a
  // row's margin free of its gradient, or leaf experts may replace leaf constants by terms the
  // leave-one-out outputs do not know, or the training scores are a column to split on: its
  // splits test a row's plain margin when the model predicts, so the column must hold that. A
  // robust leaf refit stores values other than the leave-one-out Newton steps recompute: the
  // scores would follow steps the model does not hold, and stop where those vanish.
  setup.plain_score_update =
      st.plan.task != Task::kBinary || model.honest || setup.self_score_column ||
      robust_leaf_options_set(setup.leaves.robust) ||
      leaf_experts_eligible(setup.experts, st.plan.task, binned.is_categorical);
  if (model.ordered_boost && !model.prob_avg) {
    const Task task = st.plan.task;
    setup.count_shrink_prior = task == Task::kRegression || task == Task::kPoisson ? 2.0
                               : task == Task::kMulticlass                         ? 4.0
                                                                                   : 3.0;
  }
  setup.objective = objective_settings(model);
  setup.schedules = round_schedules(model, st.plan.task, st.facts.n_rounds);
  setup.shaping = gradient_shaping_settings(model, st.plan);
  setup.row_sampling = row_sampling_settings(model);
  setup.goss = goss_settings(model, st.facts.n_rounds);
  setup.steps = round_step_settings(model);
  setup.end_passes = end_pass_settings(model);
}

// The fit's state before its first round. Nothing before it changes the model or the matrix.
void set_up_state(OrvaneModel& model, const BoostingInputs& in, BinnedData& binned,
                  BoostingState& st) {
  st.setup.input_features = binned.n_features;
  st.setup.self_score_bins =
      std::min<uint64_t>(std::max<uint64_t>(binned.n_rows / 4, 32), model.num_bins);
  set_up_buffers(model, in, binned, st);
  model.dart_tree_weights.clear();
  st.rng = Rng(model.seed);
  st.validation = ValidationTracker{};
  st.ordered.step_rule = StepScaleState{};
  st.ordered.step_scale_active = st.facts.ordered_active && binned.n_rows > 99;
  set_up_fit(model, binned, st);
  ensure_row_major_bins(binned);
  ensure_row_major_entries(binned);
  st.setup.cat_tuple = cat_tuple_config(model, binned);
  set_up_shaping_memory(st.setup.shaping, st.facts.n_rows, st.shaping);
  set_up_ordered_modes(model, st.facts, st.buf.train_scores, st.ordered, st.folds);
}

Status boosting_rounds_and_end_passes(OrvaneModel& model, const BoostingInputs& in,
                                      const GrowerSet& growers) {
  check_boosting_inputs(in);
  BinnedData& binned = *in.binned;
  BoostingState st;
  st.plan = make_fit_plan(model);
  st.facts = loop_facts(model, binned, in.n_rounds, in.eval != nullptr);

  set_up_state(model, in, binned, st);
  GrowParams grow_template = depthwise_grow_params(model, st.setup.monotone, st.setup.leaf_budget);
  grow_template.sparse_blocks = in.sparse_blocks;

  for (uint64_t r = 0; r < in.n_rounds; ++r) {
    if (in.stop_requested != nullptr && in.stop_requested->load(std::memory_order_relaxed)) {
      return Status::interrupted("training stopped at round " + std::to_string(r));
    }
    st.round.index = r;
    if (run_round(model, in, binned, st, growers, grow_template)) break;
  }

  // After the rounds.
  model.best_round = st.validation.best_trees;
  truncate_to_best_trees(model, st.validation, in.eval != nullptr);
  // Offset maps of an earlier fit never outlive this one, whatever the end passes fit.
  model.cat_offset_maps.clear();
  if (in.before_passes != nullptr) take_pass_checkpoint(model, *in.before_passes);
  run_end_of_training_passes(model, in, binned, st.setup.end_passes);
  return Status::ok();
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
