#include "boost/round_hooks.h"

#include <string_view>

#include "platform/numeric.h"

namespace orvane {
namespace {

bool regression_or_binary(const OrvaneModel& m) {
  return m.task == "regression" || m.task == "binary";
}

// Leaf experts take part (their row split, their fit and, for "binary", the score path they
// need): admission on, a task they serve, none of the leaf options they conflict with, one tree
// per round and a numeric feature to fit on.
bool leaf_experts_take_part(const OrvaneModel& m, const LoopFacts& f) {
  return m.expert_leaf_admission && regression_or_binary(m) && !m.prob_avg && !m.honest &&
         !m.leaf_linear && !m.leaf_quadratic && !m.ramp && m.leaf_correction == 0 &&
         !(m.cat_lookup_smooth > 0.0) && m.n_trees_per_round == 1 && f.any_numeric;
}

bool fold_ordered_active(const OrvaneModel& m, const LoopFacts& f) {
  return m.fold_ordered >= 2 && !f.ordered_active && !(m.ncl_lambda > 0.0) &&
         !(m.dart_rate > 0.0) && f.n_rows >= saturating_mul(4, m.fold_ordered);
}

bool fixed_split_audit(const OrvaneModel& m) {
  return m.split_audit_fraction > 0.0 && m.complement_debias_mode != 0;
}

// The rows of a tree are split for an audit (and the audited grower then grows it).
bool audited_split(const OrvaneModel& m, const LoopFacts& f) {
  return f.audit_fraction > 0.0 && !m.honest && f.audit_mode != 0 && m.grow_policy == "depthwise" &&
         !m.extra_trees && f.sample_rows >= 32;
}

bool any_cat_feature_flag(const OrvaneModel& m) {
  for (bool flag : m.cat_features) {
    if (flag) return true;
  }
  return false;
}

// The end-of-training steps that read the raw training rows: the soft-prediction bandwidth
// search and, for "binary", the categorical offset maps.
bool soft_bandwidth_search_on(const OrvaneModel& m) {
  return (m.soft_leaf_bandwidth < 0.0 || m.soft_leaf_bandwidth > 0.0) && regression_or_binary(m);
}

bool categorical_offsets_on(const OrvaneModel& m) {
  return m.task == "binary" && m.cat_offset_smooth > 0.0 && m.cat_offset_passes > 0 &&
         any_cat_feature_flag(m);
}

struct LaterOption {
  HookPoint point;
  std::string_view name;
  bool (*on)(const OrvaneModel&, const LoopFacts&);
};

// In round order; the first entry that is on names the missing step.
constexpr LaterOption kLaterOptions[] = {
    {HookPoint::kRoundSchedules, "rank_mix_start_frac",
     [](const OrvaneModel& m, const LoopFacts&) {
       return m.task == "binary" && m.rank_mix_alpha > 0.0 && m.rank_mix_start_frac > 0.0;
     }},
    {HookPoint::kRoundSchedules, "binary_focus_end_frac",
     [](const OrvaneModel& m, const LoopFacts&) {
       return m.task == "binary" && m.binary_focus_gamma > 0.0 && m.binary_focus_end_frac > 0.0;
     }},
    {HookPoint::kRoundSchedules, "phase_schedule",
     [](const OrvaneModel& m, const LoopFacts&) { return !m.phase_schedule.empty(); }},
    {HookPoint::kRoundSchedules, "lambda_schedule",
     [](const OrvaneModel& m, const LoopFacts& f) {
       return m.lambda_schedule > 0.0 && f.n_rounds != 1;
     }},
    {HookPoint::kGradientScores, "ordered_boost",
     [](const OrvaneModel&, const LoopFacts& f) { return f.ordered_active; }},
    {HookPoint::kGradientScores, "fold_ordered", fold_ordered_active},
    {HookPoint::kGradientShaping, "grad_momentum",
     [](const OrvaneModel& m, const LoopFacts&) { return m.grad_momentum > 0.0; }},
    {HookPoint::kGradientShaping, "adam_beta2",
     [](const OrvaneModel& m, const LoopFacts&) { return m.adam_beta2 > 0.0; }},
    {HookPoint::kGradientShaping, "ortho_alpha",
     [](const OrvaneModel& m, const LoopFacts&) { return m.ortho_alpha > 0.0; }},
    {HookPoint::kGradientShaping, "grad_clip",
     [](const OrvaneModel& m, const LoopFacts&) { return m.grad_clip > 0.0; }},
    {HookPoint::kDartDrop, "dart_rate",
     [](const OrvaneModel& m, const LoopFacts&) { return m.dart_rate > 0.0; }},
    {HookPoint::kGrowthVectors, "residual_focus_alpha",
     [](const OrvaneModel& m, const LoopFacts&) {
       return m.residual_focus_alpha > 0.0 && regression_or_binary(m);
     }},
    {HookPoint::kGrowthVectors, "split_criterion",
     [](const OrvaneModel& m, const LoopFacts&) {
       return m.split_criterion != "newton" && m.grow_policy == "depthwise";
     }},
    {HookPoint::kRoundPlan, "cyclic_features",
     [](const OrvaneModel& m, const LoopFacts&) { return m.cyclic_features; }},
    {HookPoint::kRoundPlan, "ncl_lambda",
     [](const OrvaneModel& m, const LoopFacts& f) {
       return m.ncl_lambda > 0.0 && f.base_trees_per_round >= 2 && f.n_features >= 2;
     }},
    {HookPoint::kRoundPlan, "main_effect_interval",
     [](const OrvaneModel& m, const LoopFacts& f) {
       return m.main_effect_interval > 0 && !m.cyclic_features && f.n_features > 0 &&
              f.n_rounds >= m.main_effect_interval;
     }},
    {HookPoint::kParallelRound, "n_trees_per_round",
     [](const OrvaneModel&, const LoopFacts& f) { return f.base_trees_per_round > 1; }},
    {HookPoint::kTreeSample, "goss_top_rate",
     [](const OrvaneModel& m, const LoopFacts& f) {
       return f.base_trees_per_round <= 1 && m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 &&
              !(m.bagging_temperature > 0.0) && !m.honest;
     }},
    {HookPoint::kTreeRowSplit, "honest",
     [](const OrvaneModel& m, const LoopFacts&) { return m.honest; }},
    {HookPoint::kTreeRowSplit, "expert_leaf_admission", leaf_experts_take_part},
    {HookPoint::kTreeRowSplit, "split_audit_fraction",
     [](const OrvaneModel& m, const LoopFacts& f) {
       return fixed_split_audit(m) && audited_split(m, f);
     }},
    {HookPoint::kTreeRowSplit,
     "the audited depth-wise grower (chosen automatically for many categorical levels)",
     [](const OrvaneModel& m, const LoopFacts& f) {
       return !fixed_split_audit(m) && audited_split(m, f);
     }},
    {HookPoint::kTreeRowSplit, "bagging_temperature",
     [](const OrvaneModel& m, const LoopFacts&) { return m.bagging_temperature > 0.0; }},
    {HookPoint::kLeafRefits, "stein_leaves",
     [](const OrvaneModel& m, const LoopFacts&) { return m.stein_leaves && !m.honest; }},
    {HookPoint::kLeafRefits, "leaf_trim_pct",
     [](const OrvaneModel& m, const LoopFacts&) { return m.leaf_trim_pct > 0.0; }},
    {HookPoint::kLeafRefits, "leaf_median",
     [](const OrvaneModel& m, const LoopFacts&) { return m.leaf_median; }},
    {HookPoint::kLeafRefits, "leaf_median_blend",
     [](const OrvaneModel& m, const LoopFacts&) { return m.leaf_median_blend > 0.0; }},
    {HookPoint::kLeafRefits, "leaf_mad_clip",
     [](const OrvaneModel& m, const LoopFacts&) { return m.leaf_mad_clip > 0.0; }},
    {HookPoint::kLeafRefits, "leaf_adaptive_blend_kappa",
     [](const OrvaneModel& m, const LoopFacts&) { return !(m.leaf_adaptive_blend_kappa == 0.0); }},
    {HookPoint::kLeafRefits, "adaptive_leaf_experts",
     [](const OrvaneModel& m, const LoopFacts&) { return m.adaptive_leaf_experts; }},
    {HookPoint::kChainLeafEb, "leaf_eb",
     [](const OrvaneModel& m, const LoopFacts& f) {
       return m.leaf_eb && f.n_rounds > m.leaf_eb_min_trees;
     }},
    {HookPoint::kChainScoreExtras, "leaf_correction",
     [](const OrvaneModel& m, const LoopFacts&) { return m.leaf_correction > 0; }},
    {HookPoint::kRoundClose, "sibling_block_correction",
     [](const OrvaneModel& m, const LoopFacts& f) {
       return m.sibling_block_correction > 0.0 && !(m.dart_rate > 0.0) &&
              f.base_trees_per_round > 1 &&
              (m.task == "binary" || (m.task == "regression" && !(m.huber_delta > 0.0)));
     }},
    {HookPoint::kAfterValidation, "refine_every",
     [](const OrvaneModel& m, const LoopFacts& f) {
       return m.refine_every > 0 && f.n_rounds >= m.refine_every;
     }},
    {HookPoint::kEndOfTraining, "n_leaf_splits",
     [](const OrvaneModel& m, const LoopFacts&) { return m.n_leaf_splits > 0; }},
    {HookPoint::kEndOfTraining, "n_refine",
     [](const OrvaneModel& m, const LoopFacts&) { return m.n_refine > 0; }},
    {HookPoint::kEndOfTraining, "soft_leaf_bandwidth",
     [](const OrvaneModel& m, const LoopFacts&) { return soft_bandwidth_search_on(m); }},
    {HookPoint::kEndOfTraining, "cat_offset_smooth",
     [](const OrvaneModel& m, const LoopFacts&) { return categorical_offsets_on(m); }},
};

}  // namespace

bool training_reads_raw_rows(const OrvaneModel& model) {
  return soft_bandwidth_search_on(model) || categorical_offsets_on(model);
}

Status check_later_options(HookPoint point, const OrvaneModel& model, const LoopFacts& facts) {
  for (const LaterOption& option : kLaterOptions) {
    if (option.point == point && option.on(model, facts)) {
      return Status::not_available(std::string(option.name));
    }
  }
  return Status::ok();
}

Status check_later_options(const OrvaneModel& model, const LoopFacts& facts) {
  for (const LaterOption& option : kLaterOptions) {
    if (option.on(model, facts)) return Status::not_available(std::string(option.name));
  }
  return Status::ok();
}

Status run_hook(HookPoint point, HookContext& ctx) {
  // No point has a step of its own yet: each one only guards against being asked for one.
  return check_later_options(point, ctx.model, ctx.state.facts);
}

}  // namespace orvane
