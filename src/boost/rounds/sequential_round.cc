#include "boost/rounds/sequential_round.h"

#include <algorithm>
#include <string>
#include <utility>

#include "boost/leaves/tree_leaf_steps.h"
#include "boost/loop/model_settings.h"
#include "boost/modes/ordered_boosting.h"
#include "boost/modes/shaping_steps.h"
#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "boost/rounds/round_plan.h"
#include "boost/sampling/feature_pressure.h"
#include "boost/sampling/row_sampling.h"
#include "boost/sampling/tree_sampling.h"
#include "grow/cat_lookup_leaves.h"
#include "grow/leaf_refit.h"
#include "platform/numeric.h"
#include "platform/status.h"

namespace orvane {
namespace {

RoundFeatureSettings round_feature_settings(const OrvaneModel& m) {
  return RoundFeatureSettings{m.cyclic_features, m.adaptive_cyclic_order, m.main_effect_interval};
}

CyclicSettings cyclic_settings(const OrvaneModel& m) {
  return CyclicSettings{m.adaptive_cyclic_order, m.cyclic_feature_reuse,
                        m.cyclic_revisit_min_pressure_ratio};
}

// Every feature's pressure at the round's current gradients and hessians.
std::vector<double> pressures_at_round_gradients(const HookContext& ctx) {
  const BinnedColumnsView view = binned_columns_view(ctx.binned);
  return feature_pressures(view.columns, ctx.state.grad, ctx.state.hess, ctx.model.split_pessimism,
                           ctx.state.lambda_eff);
}

// A feature mask that allows one feature (none when it is not below n).
FeatureMask single_feature_mask(std::size_t n, std::optional<uint32_t> feature) {
  FeatureMask mask(n, 0);
  if (feature && *feature < n) mask[*feature] = 1;
  return mask;
}

// Allows a feature a step named beyond the features of the mask: an internal fault.
void allow_named_feature(FeatureMask& mask, uint32_t feature, const char* who) {
  ORVANE_CHECK(feature < mask.size(), std::string(who) + ": a feature beyond the mask");
  mask[feature] = 1;
}

// The cycled feature of the tree, with its partner: ends the round when there is none.
void choose_cyclic_features(HookContext& ctx, TreePlan& plan, std::size_t n_features) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  std::vector<double> pressures;
  if (m.adaptive_cyclic_order) pressures = pressures_at_round_gradients(ctx);
  const std::optional<uint32_t> f =
      next_cyclic_feature(cyclic_settings(m), st.cyclic, pressures, st.round, st.trees_this_round,
                          plan.index, n_features);
  if (!f) {
    st.round_ended_early = true;
    return;
  }
  plan.mask = single_feature_mask(n_features, f);
  if (m.cyclic_partner_features) {
    const BinnedColumnsView view = binned_columns_view(ctx.binned);
    const CyclicPartnerSettings partner_settings{
        m.split_pessimism, m.cyclic_partner_min_pressure_ratio, m.cyclic_partner_bins};
    if (const std::optional<uint32_t> partner = cyclic_feature_pressure(
            partner_settings, view.columns, *f, st.grad, st.hess, st.lambda_eff)) {
      allow_named_feature(plan.mask, *partner, "cyclic partner");
      plan.forced_root = *f;
    }
  }
}

}  // namespace

void plan_round_trees(HookContext& ctx) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  const std::size_t n_features = static_cast<std::size_t>(ctx.binned.n_features);
  const uint64_t t0 = st.trees_this_round;
  const BinnedColumnsView view = binned_columns_view(ctx.binned);

  if (t0 >= 2 && m.ncl_lambda > 0.0 && n_features >= 2) {
    const std::vector<double> p = feature_pressures(view.columns, st.split_grad, st.split_hess,
                                                    m.split_pessimism, st.lambda_eff);
    st.trees_this_round = ncl_trees_per_round(p, t0, m.ncl_lambda);
  }
  st.ncl_active = ncl_round(m.ncl_lambda, st.trees_this_round);
  const uint64_t trees = st.trees_this_round;

  const RoundFeatureSettings features = round_feature_settings(m);
  const bool adaptive_cyclic = m.cyclic_features && m.adaptive_cyclic_order && n_features > 0;
  std::vector<double> round_pressures;
  if (adaptive_cyclic) round_pressures = pressures_at_round_gradients(ctx);
  st.cyclic_list = round_cyclic_list(features, round_pressures, st.ncl_active);
  std::optional<uint32_t> excluded;
  if (st.self_score_column) excluded = static_cast<uint32_t>(*st.self_score_column);
  st.main_effect_leader =
      main_effect_leader(features, st.round, view.columns, st.split_grad, st.split_hess, excluded,
                         m.gamma, m.split_pessimism, st.lambda_eff);

  st.round_path = round_path(trees, m.bagging_temperature, st.ncl_active);
  st.round_samples.clear();
  if (st.round_path == RoundPath::kSequentialPreDrawn) {
    const RowSamplingSettings sampling{m.subsample_rate, m.use_bootstrap, m.antithetic_subtrees};
    st.round_samples =
        sample_rows_for_round(sampling, st.rng, static_cast<std::size_t>(st.facts.n_rows), trees);
  }
  st.goss_on =
      goss_round(trees, m.goss_top_rate, m.goss_other_rate, m.bagging_temperature, m.honest);

  // The usage state of a sequential round starts afresh every round.
  st.cyclic = CyclicRound{};
  st.anchor_counts.clear();
  st.mask_usage.clear();
  if (st.round_path == RoundPath::kParallel) return;
  if (adaptive_cyclic)
    st.cyclic = start_cyclic_round(cyclic_settings(m), n_features, round_pressures);
  if (st.ncl_active && !m.cyclic_features) {
    if (m.adaptive_root_anchor) st.anchor_counts.assign(n_features, 0);
    if (m.adaptive_feature_mask) st.mask_usage.assign(n_features, 0);
  }
}

void take_round_sample(HookContext& ctx) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  ORVANE_CHECK(ctx.tree_plan != nullptr, "round sample without a tree");
  TreePlan& plan = *ctx.tree_plan;
  if (st.goss_on) {
    GossSettings s;
    s.top_rate = m.goss_top_rate;
    s.other_rate = m.goss_other_rate;
    s.anneal = m.goss_anneal;
    s.lambda_reg = m.lambda_reg;
    s.score = goss_score_of(m.goss_mode);
    s.round = st.round;
    s.n_rounds = st.facts.n_rounds;
    plan.sample_storage = goss_sample(s, st.rng, st.grad, st.hess);
  } else if (!st.round_samples.empty()) {
    ORVANE_CHECK(plan.index < st.round_samples.size(), "round sample: no sample for the tree");
    plan.sample_storage = std::move(st.round_samples[plan.index]);
  } else {
    return;
  }
  plan.sample = plan.sample_storage;
  plan.sample_set = true;
}

void choose_tree_features(HookContext& ctx) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  ORVANE_CHECK(ctx.tree_plan != nullptr, "tree features without a tree");
  TreePlan& plan = *ctx.tree_plan;
  const std::size_t n_features = static_cast<std::size_t>(ctx.binned.n_features);

  if (plan.index == 0 && st.main_effect_leader) {
    plan.depth = std::max<uint64_t>(1, std::min(st.round_depth, m.main_effect_depth));
    plan.policy = "depthwise";
    plan.extra_trees = false;
    plan.ordinary = false;
    plan.forced_root.reset();
    plan.mask = single_feature_mask(n_features, st.main_effect_leader);
    plan.mask_set = true;
    return;
  }
  if (n_features == 0) {
    // No feature to cycle, anchor or steer towards.
    if (m.cyclic_features || (st.ncl_active && m.adaptive_feature_mask)) {
      plan.mask.clear();
      plan.mask_set = true;
    }
    return;
  }
  if (m.cyclic_features) {
    choose_cyclic_features(ctx, plan, n_features);
    plan.mask_set = !st.round_ended_early;
    return;
  }

  const bool anchored = !st.anchor_counts.empty();
  const bool steered = !st.mask_usage.empty();
  if (!anchored && !steered) return;  // the loop draws the column subsample
  const std::vector<double> pressures = pressures_at_round_gradients(ctx);
  std::optional<uint32_t> anchor;
  if (anchored) {
    anchor = pick_root_anchor(pressures, st.anchor_counts, m.adaptive_root_anchor_penalty);
    plan.forced_root = anchor;
  }
  if (steered) {
    plan.mask = adaptive_feature_mask(pressures, st.mask_usage, m.colsample_bytree,
                                      m.adaptive_feature_mask_penalty);
  } else {
    plan.mask = sample_features_for_tree(feature_sampling_settings(m), st.rng, n_features, st.round,
                                         plan.index);
  }
  if (anchor) allow_named_feature(plan.mask, *anchor, "root anchor");
  plan.mask_set = true;
}

void split_honest_rows(HookContext& ctx) {
  OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  ORVANE_CHECK(ctx.tree_plan != nullptr, "row split without a tree");
  TreePlan& plan = *ctx.tree_plan;
  if (!m.honest) return;
  if (honest_rows_from_fraction(m.honest_fraction, m.subsample_rate)) {
    RowSplit split = honest_fraction_split(plan.sample, m.honest_fraction, st.rng);
    plan.build_storage = std::move(split.build);
    plan.held_out_rows = std::move(split.held_out);
    plan.build_rows = plan.build_storage;
  } else {
    plan.build_rows = plan.sample;
    plan.held_out_rows = rows_outside_sample(plan.sample, st.facts.n_rows);
    if (m.n_refine > 0) m.tree_in_sample.push_back(row_bitset(plan.sample, st.facts.n_rows));
  }
  plan.honest_split = true;
}

void apply_tree_bagging(HookContext& ctx) {
  BoostingState& st = ctx.state;
  ORVANE_CHECK(ctx.tree_plan != nullptr, "bagging without a tree");
  const double temperature = ctx.model.bagging_temperature;
  if (!(temperature > 0.0)) return;
  apply_bagging_weights(temperature, st.rng, ctx.tree_plan->build_rows, st.grad, st.hess);
}

void estimate_honest_leaves(HookContext& ctx) {
  const OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  ORVANE_CHECK(ctx.tree != nullptr && ctx.tree_plan != nullptr, "honest leaves without a tree");
  const TreePlan& plan = *ctx.tree_plan;
  if (!plan.honest_split) return;
  // The estimate must not see the bagging weights the tree was grown with.
  if (m.bagging_temperature > 0.0) gradients_at_train_scores(ctx);
  estimate_honest_tree_leaves(
      m, *ctx.tree, ctx.binned, st.grad, st.hess,
      {{}, plan.held_out_rows, plan.lambda, task_of(m.task), grow_policy_of(plan.policy)});
}

void refresh_ncl_gradients(HookContext& ctx) {
  BoostingState& st = ctx.state;
  if (!st.ncl_active || ctx.tree_plan == nullptr ||
      ctx.tree_plan->index + 1 >= st.trees_this_round) {
    return;
  }
  const double lambda = cap_at(floor_at(ctx.model.ncl_lambda, 0.0), 1.0);
  const std::size_t n = st.grad.size();
  st.ncl_grad.resize(n);
  st.ncl_hess.resize(n);
  compute_gradients(objective_settings(ctx.model), ctx.inputs.labels, st.train_scores, st.ncl_grad,
                    st.ncl_hess, st.gradient_scratch);
  apply_sample_weights(st.ncl_grad, st.ncl_hess, ctx.inputs.sample_weights);
  for (std::size_t r = 0; r < n; ++r) {
    st.grad[r] = (1.0 - lambda) * st.grad[r] + lambda * st.ncl_grad[r];
    st.hess[r] = (1.0 - lambda) * st.hess[r] + lambda * st.ncl_hess[r];
  }
}

}  // namespace orvane
