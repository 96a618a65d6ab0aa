/*
 * Maps each point of the boosting loop to the calls that belong there, and decides from the
 * options whether two of the end-of-training steps apply. The loop passes one HookContext through
 * run_hook, and the steps work together through it: they read the options from the model and keep
 * the round's gradients, scores and samples in the shared BoostingState. A tree passes through the
 * leaf point and the chain points, which need the context's tree pointer set. Within a point the
 * calls run in the written order, and later calls get what earlier ones left.
 */
#include "boost/loop/round_hooks.h"

#include "boost/leaves/leaf_audit.h"
#include "boost/leaves/leaf_experts.h"
#include "boost/leaves/tree_leaf_steps.h"
#include "boost/modes/shaping_steps.h"
#include "boost/passes/cat_offsets.h"
#include "boost/passes/end_passes.h"
#include "boost/passes/soft_search.h"
#include "boost/rounds/sequential_round.h"
#include "boost/rounds/sibling_round.h"

namespace orvane {

// A bandwidth of 0 turns the search off, while -1 and 0.1 both turn it on. Testing the two sides
// apart also makes NaN answer no, since both comparisons are then false; a test for "not equal to
// 0" would let NaN through.
bool soft_bandwidth_search_on(const OrvaneModel& m) {
  return (m.soft_leaf_bandwidth < 0.0 || m.soft_leaf_bandwidth > 0.0) &&
         (m.task == "regression" || m.task == "binary");
}

// The categorical flags are folded with "or", so one flagged feature is enough and an empty list
// gives no. The positive-smoothing test is likewise false for NaN.
bool categorical_offsets_on(const OrvaneModel& m) {
  bool any_cat_feature_flag = false;
  for (bool flag : m.cat_features) any_cat_feature_flag = any_cat_feature_flag || flag;
  return m.task == "binary" && m.cat_offset_smooth > 0.0 && m.cat_offset_passes > 0 &&
         any_cat_feature_flag;
}

// The end-of-training steps that read the raw training rows: the soft-prediction bandwidth
// search and, for "binary", the categorical offset maps.
bool training_reads_raw_rows(const OrvaneModel& model) {
  // At kEndOfTraining, raw_x goes to the bandwidth search and the offset fit, and each has its
  // test here. With bandwidth 0 and no categorical flag the answer is no. The answer must stay yes
  // wherever either step would read the rows, or a caller that frees them early leaves that step
  // without its input.
  return soft_bandwidth_search_on(model) || categorical_offsets_on(model);
}

// A point without a case of its own, such as kParallelRound, falls to the default and does
// nothing. Every branch ends in the same ok status, so broken preconditions show up through
// ORVANE_CHECK and not through the returned value.
Status run_hook(HookPoint point, HookContext& ctx) {
  BoostingState& st = ctx.state;
  switch (point) {
    case HookPoint::kSetUp:
      set_up_shaping(ctx);
      break;
    case HookPoint::kRoundSchedules:
      apply_round_schedules(ctx);
      break;
    case HookPoint::kGradientShaping:
      shape_round_gradients(ctx);
      break;
    case HookPoint::kDartDrop:
      drop_dart_trees(ctx);
      break;
    case HookPoint::kGrowthVectors:
      set_round_growth_vectors(ctx);
      break;
    case HookPoint::kRoundPlan:
      plan_round_trees(ctx);
      set_up_sibling_block(ctx);
      break;
    case HookPoint::kTreeSample:
      take_round_sample(ctx);
      break;
    case HookPoint::kTreeFeatures:
      choose_tree_features(ctx);
      break;
    case HookPoint::kTreeRowSplit:
      split_honest_rows(ctx);
      apply_tree_bagging(ctx);
      set_tree_growth_vectors(ctx);
      break;
    case HookPoint::kGradientScores:
      set_gradient_scores(ctx);
      break;
    case HookPoint::kChainStepScale:
      scale_by_step_scale(ctx);
      break;
    case HookPoint::kChainBookkeeping:
      record_tree_outputs(ctx);
      record_sibling_block_sample(ctx);
      refresh_ncl_gradients(ctx);
      break;
    case HookPoint::kRoundEnd:
      close_ortho_window(ctx);
      break;
    case HookPoint::kRoundClose:
      renormalise_dart_trees(ctx);
      correct_sibling_block(ctx);
      break;
    case HookPoint::kAfterValidation:
      apply_step_scale_rule(ctx);
      refit_trees_periodically(ctx);
      break;
    case HookPoint::kLeafRefits: {
      // This point reads the plan as well as the tree, so both pointers must be set; the chain
      // points below check the tree alone.
      ORVANE_CHECK(ctx.tree != nullptr && ctx.tree_plan != nullptr, "leaf fit without a tree");
      // A sequential tree's Stein shrinkage reads the round's vectors, not the growth vectors.
      TreeLeafVectors vectors{st.grad, st.hess, st.grad, st.hess};
      // An audited tree's leaves are refit on its whole sample, held-out rows included.
      vectors.blended_refit =
          ctx.tree_plan->refit_on_round_gradients || ctx.tree_plan->audited_split;
      // A plan that only asks for a refit on the round's gradients turns the blended refit on but
      // leaves its row list at the default. The audited split alone names its rows here.
      if (ctx.tree_plan->audited_split) vectors.blended_refit_rows = ctx.tree_plan->sample;
      const TreePlan& plan = *ctx.tree_plan;
      // An honest tree's leaf terms are fitted on its estimation rows.
      const std::span<const uint32_t> estimation =
          ctx.model.honest ? std::span<const uint32_t>(plan.held_out_rows)
                           : std::span<const uint32_t>();
      // The record is shared by the leaf fit, the leaf terms and the experts' task, so they agree
      // on rows, penalty and policy. It holds a pointer into the state's cat_tuple, or null
      // without one, so that value must stay in place until the last of these calls returns.
      const TreeLeafFit leaf_fit{plan.build_rows,
                                 estimation,
                                 plan.lambda,
                                 task_of(ctx.model.task),
                                 grow_policy_of(plan.policy),
                                 st.cat_tuple ? &*st.cat_tuple : nullptr};
      // These three calls depend on their order: the grown tree's leaves are fitted first, the
      // honest estimate then works on that tree, and the leaf terms are fitted once both have run.
      fit_grown_tree_leaves(ctx.model, *ctx.tree, ctx.binned, vectors, leaf_fit);
      estimate_honest_leaves(ctx);
      fit_tree_leaf_terms(ctx.model, *ctx.tree, ctx.binned, vectors, leaf_fit);
      // Experts come last: they judge the leaf values every other step has settled.
      if (plan.expert_split && !plan.calibration_rows.empty()) {
        // The experts need both the plan's expert split and at least one calibration row. Build
        // rows and calibration rows are handed over as separate lists.
        fit_leaf_experts(ctx.model, *ctx.tree, ctx.binned,
                         {leaf_fit.task, st.grad, st.hess, st.train_scores, ctx.inputs.labels},
                         plan.build_rows, plan.calibration_rows);
      }
      break;
    }
    case HookPoint::kChainLeafEb:
      ORVANE_CHECK(ctx.tree != nullptr, "leaf empirical Bayes without a tree");
      shrink_tree_by_leaf_eb(ctx.model, *ctx.tree, st.leaf_eb);
      break;
    case HookPoint::kChainLookupAudit:
      ORVANE_CHECK(ctx.tree != nullptr, "lookup audit without a tree");
      // The audit gets the evaluation scores together with the step of this tree, not the training
      // scores.
      audit_tree_cat_lookups(ctx.model, *ctx.tree, ctx.inputs.eval, st.eval_scores, st.tree_step);
      break;
    case HookPoint::kChainScoreExtras: {
      // The passes come after every other score update of the tree.
      ORVANE_CHECK(ctx.tree != nullptr, "leaf correction without a tree");
      update_fold_scores(ctx);
      // A binary tree scored leave-one-out added its update apart (the plain update adds
      // exactly step x the tree's output).
      LeafCorrectionInputs in;
      // The correction passes get the round's gradients and the step and penalty in force for this
      // tree, taken from the state rather than from the model's options.
      in.labels = ctx.inputs.labels;
      in.sample_weights = ctx.inputs.sample_weights;
      in.round_grad = st.grad;
      in.all_rows = st.all_rows;
      in.step = st.tree_step;
      in.lambda = st.lambda_eff;
      in.task = task_of(ctx.model.task);
      // With a plain score update this field keeps its default, which tells the two cases apart.
      if (!st.plain_score_update) in.first_update = st.tree_first_update;
      if (st.cat_tuple) in.cat_tuple = &*st.cat_tuple;
      run_leaf_correction_passes(ctx.model, *ctx.tree, ctx.binned, in, st.train_scores,
                                 st.gradient_scratch);
      break;
    }
    case HookPoint::kEndOfTraining:
      // The passes that rework leaves run before the linear check, the bandwidth search and the
      // offset fit, so these three get the model with its leaves already split and refined. Moving
      // one of them earlier would fit it to trees that still change.
      run_leaf_split_and_refinement_passes(ctx.model, ctx.binned, ctx.inputs.labels);
      check_leaf_linear_terms(ctx.model, ctx.binned, ctx.inputs.eval, ctx.inputs.eval_init_scores,
                              ctx.inputs.raw_width);
      search_soft_bandwidth(ctx.model, ctx.binned,
                            {ctx.inputs.labels, ctx.inputs.raw_x, ctx.inputs.raw_width,
                             ctx.inputs.sample_weights, ctx.inputs.init_scores},
                            ctx.inputs.eval, ctx.inputs.eval_init_scores);
      fit_categorical_offsets(ctx.model, ctx.binned, ctx.inputs.labels, ctx.inputs.raw_x,
                              ctx.inputs.raw_width, ctx.inputs.sample_weights);
      break;
    default:
      break;
  }
  return Status::ok();
}

}  // namespace orvane
