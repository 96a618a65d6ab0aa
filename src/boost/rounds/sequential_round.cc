#include "boost/rounds/sequential_round.h"

#include <algorithm>
#include <string>
#include <utility>

#include "boost/leaves/leaf_experts.h"
#include "boost/leaves/tree_leaf_steps.h"
#include "boost/modes/ordered_boosting.h"
#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "boost/rounds/expert_split.h"
#include "boost/rounds/mode_steps.h"
#include "boost/rounds/row_splits.h"
#include "boost/rounds/tree_chain.h"
#include "boost/sampling/feature_pressure.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "boost/sampling/tree_sampling.h"
#include "boost/schedules/round_plan.h"
#include "grow/leaves/cat_lookup_leaves.h"
#include "grow/leaves/leaf_refit.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/stop_request.h"
#include "tree/row_gather.h"

namespace orvane {
namespace {

// Every feature's pressure at the round's current gradients and hessians.
std::vector<double> pressures_at_round_gradients(double split_pessimism, const BinnedData& binned,
                                                 const BoostingState& st) {
  const BinnedColumnsView view = binned_columns_view(binned);
  return feature_pressures(view.columns, st.buf.grad, st.buf.hess, split_pessimism,
                           st.round.lambda);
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
void choose_cyclic_features(const TreeFeatureSettings& s, const BinnedData& binned,
                            BoostingState& st, TreePlan& plan) {
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  std::vector<double> pressures;
  if (s.round.adaptive_cyclic_order) {
    pressures = pressures_at_round_gradients(s.split_pessimism, binned, st);
  }
  const std::optional<uint32_t> f = next_cyclic_feature(
      s.cyclic, st.cyclic.order, pressures, st.round.index, st.round.trees, plan.index, n_features);
  if (!f) {
    st.round.ended_early = true;
    return;
  }
  plan.mask = single_feature_mask(n_features, f);
  if (s.cyclic_partner_features) {
    const BinnedColumnsView view = binned_columns_view(binned);
    if (const std::optional<uint32_t> partner = cyclic_feature_pressure(
            s.partner, view.columns, *f, st.buf.grad, st.buf.hess, st.round.lambda)) {
      allow_named_feature(plan.mask, *partner, "cyclic partner");
      plan.forced_root = *f;
    }
  }
}

// A tree's sample when the round chose it: the gradient-based sample or its pre-drawn one.
void take_round_sample(const GossSettings& goss, Rng& rng, FitBuffers& buf, RoundState& round,
                       TreePlan& plan) {
  if (round.goss_on) {
    GossSettings s = goss;
    s.round = round.index;
    plan.sample_storage = goss_sample(s, rng, buf.grad, buf.hess, buf.goss_scratch);
  } else if (!round.samples.empty()) {
    ORVANE_CHECK(plan.index < round.samples.size(), "round sample: no sample for the tree");
    plan.sample_storage = std::move(round.samples[plan.index]);
  } else {
    return;
  }
  plan.sample = plan.sample_storage;
  plan.sample_set = true;
}

// The rows of one tree when no step has chosen them: the whole training set without a draw
// when the rate covers every row, else sample_rows.
void draw_tree_sample(const RowSamplingSettings& sampling, uint64_t n, Rng& rng,
                      std::span<const uint32_t> all_rows, TreePlan& plan) {
  if (!sampling.use_bootstrap && sample_length(sampling.subsample_rate, n) == n) {
    // sample_rows would return 0 .. n - 1 in order and draw nothing: reuse the loop's list.
    plan.sample = all_rows;
  } else {
    plan.sample_storage = sample_rows(sampling.subsample_rate, sampling.use_bootstrap, rng,
                                      static_cast<std::size_t>(n));
    plan.sample = plan.sample_storage;
  }
  plan.sample_set = true;
}

// A tree's settings and mask when the round chooses them: the main-effect tree, the cycled
// feature with its partner, the root anchor and the pressure-steered mask. Ends the round when a
// revisit finds too little pressure left.
void choose_tree_features(const BinnedData& binned, BoostingState& st, TreePlan& plan) {
  const TreeFeatureSettings& s = st.setup.steps.features;
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  const RoundState& round = st.round;
  if (plan.index == 0 && round.main_effect_leader) {
    plan.depth = std::max<uint64_t>(1, std::min(round.depth, s.main_effect_depth));
    plan.policy = GrowPolicy::kDepthwise;
    plan.extra_trees = false;
    plan.ordinary = false;
    plan.forced_root.reset();
    plan.mask = single_feature_mask(n_features, round.main_effect_leader);
    plan.mask_set = true;
    return;
  }
  if (n_features == 0) {
    // No feature to cycle, anchor or steer towards.
    if (s.round.cyclic_features || (round.ncl_active && s.adaptive_feature_mask)) {
      plan.mask.clear();
      plan.mask_set = true;
    }
    return;
  }
  if (s.round.cyclic_features) {
    choose_cyclic_features(s, binned, st, plan);
    plan.mask_set = !st.round.ended_early;
    return;
  }

  CyclicState& usage = st.cyclic;
  const bool anchored = !usage.anchor_counts.empty();
  const bool steered = !usage.mask_usage.empty();
  if (!anchored && !steered) return;  // the loop draws the column subsample
  const std::vector<double> pressures = pressures_at_round_gradients(s.split_pessimism, binned, st);
  std::optional<uint32_t> anchor;
  if (anchored) {
    anchor = pick_root_anchor(pressures, usage.anchor_counts, s.adaptive_root_anchor_penalty);
    plan.forced_root = anchor;
  }
  if (steered) {
    plan.mask = adaptive_feature_mask(pressures, usage.mask_usage, s.colsample_bytree,
                                      s.adaptive_feature_mask_penalty);
  } else {
    plan.mask = sample_features_for_tree(round.feature_sampling, st.rng, n_features, round.index,
                                         plan.index);
  }
  if (anchor) allow_named_feature(plan.mask, *anchor, "root anchor");
  plan.mask_set = true;
}

// An honest tree's build and estimation rows; with the refinement passes, the tree's sample
// joins `tree_in_sample`.
void split_honest_rows(const TreeRowSettings& s, uint64_t n_rows, Rng& rng, TreePlan& plan,
                       std::vector<std::vector<uint64_t>>& tree_in_sample) {
  if (!s.honest) return;
  if (honest_rows_from_fraction(s.honest_fraction, s.subsample_rate)) {
    RowSplit split = honest_fraction_split(plan.sample, s.honest_fraction, rng);
    plan.build_storage = std::move(split.build);
    plan.held_out_rows = std::move(split.held_out);
    plan.build_rows = plan.build_storage;
  } else {
    plan.build_rows = plan.sample;
    plan.held_out_rows = rows_outside_sample(plan.sample, n_rows);
    if (s.keep_in_sample) tree_in_sample.push_back(row_bitset(plan.sample, n_rows));
  }
  plan.honest_split = true;
}

// Bagging: random weights on the build rows' gradients and hessians, kept for the round's later
// trees.
void apply_tree_bagging(double temperature, Rng& rng, const TreePlan& plan, FitBuffers& buf) {
  if (!(temperature > 0.0)) return;
  apply_bagging_weights(temperature, rng, plan.build_rows, buf.grad, buf.hess);
}

// The sample, settings, features and row split of tree `index`; false when the round ended
// before it. An honest tree's sample joins `tree_in_sample` for the refinement passes.
bool plan_tree(const BoostingInputs& in, const BinnedData& binned, BoostingState& st,
               TreePlan& plan, std::vector<std::vector<uint64_t>>& tree_in_sample) {
  const TreeRowSettings& rows = st.setup.steps.rows;
  take_round_sample(st.setup.goss, st.rng, st.buf, st.round, plan);
  if (!plan.sample_set) {
    draw_tree_sample(st.setup.row_sampling, st.facts.n_rows, st.rng, st.buf.all_rows, plan);
  }

  plan.depth = st.round.depth;
  plan.lambda = st.round.lambda;
  plan.policy = st.plan.grow_policy;
  plan.extra_trees = rows.extra_trees;
  plan.ordinary = true;
  choose_tree_features(binned, st, plan);
  if (st.round.ended_early) return false;
  if (!plan.mask_set) {
    plan.mask = sample_features_for_tree(st.round.feature_sampling, st.rng,
                                         static_cast<std::size_t>(binned.n_features),
                                         st.round.index, plan.index);
    plan.mask_set = true;
  }

  const SplitAudit audit =
      split_audit_for_tree(rows.audit, binned, plan.sample.size(), plan.policy, plan.extra_trees);
  plan.audit_fraction = audit.fraction;
  plan.audit_mode = audit.mode;
  plan.build_rows = plan.sample;
  // The row split, first kind that applies: audited, then honest; bagging and the growth
  // vectors once the build rows are known; rows kept back for the leaf experts when no split
  // has divided the sample.
  audited_row_split(rows.honest, st.rng, plan);
  split_honest_rows(rows, st.facts.n_rows, st.rng, plan, tree_in_sample);
  apply_tree_bagging(rows.bagging_temperature, st.rng, plan, st.buf);
  set_tree_growth_vectors(st.setup.shaping, st.plan, in.labels, st.facts, st.shaping, st.buf, plan);
  // Bagging weights and a gradient-based sample would weigh the experts' calibration rows.
  const bool weighted_rows = rows.bagging_temperature > 0.0 || st.round.goss_on;
  apply_expert_split(st.setup.experts,
                     {st.plan.task, binned.is_categorical, st.round.index, weighted_rows}, plan);
  plan.grower_seed = st.rng.next_u64();
  return true;
}

// The grower settings of a planned tree of this kind.
GrowParams tree_grow_params(const HeldOutGrowerOptions& options, const TreePlan& plan,
                            GrowerKind kind, const GrowParams& grow_template, FitBuffers& buf) {
  GrowParams params =
      grown_tree_params(grow_template, options,
                        {plan.policy, plan.depth, plan.lambda, plan.extra_trees, kind,
                         plan.held_out_rows, plan.audit_mode, plan.honest_split});
  params.feature_mask = plan.mask;
  params.seed = plan.grower_seed;
  params.forced_root_feature = plan.forced_root;
  params.workspace = &buf.depthwise_workspace;
  // A tree grown on every row tells each row's leaf as its partition left it, which spares
  // the score update a walk of every row down the tree.
  buf.tree_row_leaves.clear();
  if (plan.build_rows.data() == buf.all_rows.data() &&
      plan.build_rows.size() == buf.all_rows.size() && plan.sample.data() == buf.all_rows.data()) {
    params.row_leaves = &buf.tree_row_leaves;
  }
  if (!plan.ordinary) {
    params.sparse_oblique_splits = false;
    params.jit_cat_pair.enabled = false;
  }
  return params;
}

// What a tree is grown on: the matrix, the growth vectors and the build rows, or for a
// gradient-based sample a copy of its rows in list order (row_gather.h), grown on as rows
// 0 .. m - 1. The sample lists its rows by score, all over the matrix, and its tree would read
// each row's codes and gradients, a cache miss each, at every node the row passes through; the
// copy takes those misses once. Every sum of the growth adds the same values in the same order
// either way, so the tree is the same. Only growth that reads nothing but the codes and the
// vectors of its rows takes the copy: no held-out or audit rows, random thresholds, lookup
// tables, oblique or interval splits or categorical pairs, and no row-to-leaf map or root
// taken ahead, which name rows of the matrix; and no split vetting or audits (split
// pessimism, the signal gate, the "adaptive" policy), whose hashed halves and groupings are
// keyed by the row numbers themselves.
struct GrowthInputs {
  const BinnedData* data;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const uint32_t> rows;
};

bool grown_on_listed_rows_only(GrowerKind kind, const GrowParams& p, const BinnedData& binned) {
  const bool keyed_by_row_numbers =
      binned.split_pessimism > 0.0 || binned.signal_gate > 0.0 || p.adaptive;
  return kind == GrowerKind::kDepthwise && !keyed_by_row_numbers && p.held_out_rows.empty() &&
         p.audit_rows.empty() && p.audit_mode == 0 && !p.extra_trees &&
         !(p.cat_lookup_smooth > 0.0) && !p.sparse_oblique_splits && !p.interval_splits &&
         !p.jit_cat_pair.enabled && p.row_leaves == nullptr && p.root_ahead == nullptr;
}

GrowthInputs growth_inputs(const BinnedData& binned, const RoundState& round, const TreePlan& plan,
                           GrowerKind kind, const GrowParams& params, FitBuffers& buf) {
  const GrowthInputs plain{&binned, buf.split_grad, buf.split_hess, plan.build_rows};
  const std::size_t m = plan.build_rows.size();
  SampleRowCopy& copy = buf.goss_rows;
  copy.clear();
  if (!round.goss_on || m > buf.all_rows.size() ||
      !grown_on_listed_rows_only(kind, params, binned) || !rows_can_be_gathered(binned)) {
    return plain;
  }
  gather_rows(binned, buf.split_grad, buf.split_hess, plan.build_rows, copy);
  // all_rows is 0 .. n_rows - 1: its first m entries list the copy's rows in order.
  return {&copy.data, copy.grad, copy.hess, std::span<const uint32_t>(buf.all_rows.data(), m)};
}

// The root taken ahead during the last tree's update: the round's first tree's, grown on the
// gradients that update computed.
RootAhead* root_ahead_of_tree(const BoostingState& st, const TreePlan& plan) {
  RootAhead* ahead = st.buf.root_ahead.get();
  const bool fresh = ahead != nullptr && ahead->complete && plan.index == 0 &&
                     st.round.gradients_ready_round == st.round.index;
  return fresh ? ahead : nullptr;
}

// An honest tree's leaves from its estimation rows: at gradients free of the bagging weights,
// the robust refit with the honest blend, then its lookup leaves.
void estimate_honest_leaves(const BoostingInputs& in, const BinnedData& binned, BoostingState& st,
                            const TreePlan& plan, DecisionTree& tree) {
  if (!plan.honest_split) return;
  // The estimate must not see the bagging weights the tree was grown with.
  if (st.setup.steps.rows.bagging_temperature > 0.0)
    gradients_at_train_scores(st.round.objective, in, st.buf);
  estimate_honest_tree_leaves(st.setup.leaves, tree, binned, st.buf.grad, st.buf.hess,
                              {{}, plan.held_out_rows, plan.lambda, st.plan.task, plan.policy});
}

// The leaves of a grown tree: Stein shrinkage, leaf refits, the honest estimate, lookup leaves,
// adaptive terms and experts.
void fit_tree_leaves(const BoostingInputs& in, const BinnedData& binned, BoostingState& st,
                     const TreePlan& plan, DecisionTree& tree) {
  const FitBuffers& buf = st.buf;
  // A sequential tree's Stein shrinkage reads the round's vectors, not the growth vectors.
  TreeLeafVectors vectors{buf.grad, buf.hess, buf.grad, buf.hess};
  // An audited tree's leaves are refit on its whole sample, held-out rows included.
  vectors.blended_refit = plan.refit_on_round_gradients || plan.audited_split;
  if (plan.audited_split) vectors.blended_refit_rows = plan.sample;
  // An honest tree's leaf terms are fitted on its estimation rows.
  const std::span<const uint32_t> estimation = st.setup.steps.rows.honest
                                                   ? std::span<const uint32_t>(plan.held_out_rows)
                                                   : std::span<const uint32_t>();
  const TreeLeafFit leaf_fit{plan.build_rows, estimation,
                             plan.lambda,     st.plan.task,
                             plan.policy,     st.setup.cat_tuple ? &*st.setup.cat_tuple : nullptr};
  fit_grown_tree_leaves(st.setup.leaves, tree, binned, vectors, leaf_fit);
  estimate_honest_leaves(in, binned, st, plan, tree);
  fit_tree_leaf_terms(st.setup.leaves, tree, binned, vectors, leaf_fit);
  // Experts come last: they judge the leaf values every other step has settled.
  if (plan.expert_split && !plan.calibration_rows.empty()) {
    fit_leaf_experts(st.setup.experts, tree, binned,
                     {st.plan.task, buf.grad, buf.hess, buf.train_scores, in.labels},
                     plan.build_rows, plan.calibration_rows);
  }
}

}  // namespace

void plan_round_trees(const BinnedData& binned, BoostingState& st) {
  const TreeFeatureSettings& s = st.setup.steps.features;
  const TreeRowSettings& rows = st.setup.steps.rows;
  RoundState& round = st.round;
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  const uint64_t t0 = round.trees;
  const BinnedColumnsView view = binned_columns_view(binned);

  if (t0 >= 2 && s.ncl_lambda > 0.0 && n_features >= 2) {
    const std::vector<double> p = feature_pressures(
        view.columns, st.buf.split_grad, st.buf.split_hess, s.split_pessimism, round.lambda);
    round.trees = ncl_trees_per_round(p, t0, s.ncl_lambda);
  }
  round.ncl_active = ncl_round(s.ncl_lambda, round.trees);
  const uint64_t trees = round.trees;

  const bool adaptive_cyclic =
      s.round.cyclic_features && s.round.adaptive_cyclic_order && n_features > 0;
  std::vector<double> round_pressures;
  if (adaptive_cyclic)
    round_pressures = pressures_at_round_gradients(s.split_pessimism, binned, st);
  round.cyclic_list = round_cyclic_list(s.round, round_pressures, round.ncl_active);
  std::optional<uint32_t> excluded;
  if (st.setup.self_score_column) excluded = static_cast<uint32_t>(*st.setup.self_score_column);
  MainEffectInputs leader_in;
  leader_in.columns = view.columns;
  leader_in.grad = st.buf.split_grad;
  leader_in.hess = st.buf.split_hess;
  leader_in.excluded = excluded;
  leader_in.gamma = st.setup.steps.penalties.gamma;
  leader_in.split_pessimism = s.split_pessimism;
  leader_in.lambda = round.lambda;
  round.main_effect_leader = main_effect_leader(s.round, round.index, leader_in);

  round.path = round_path(trees, rows.bagging_temperature, round.ncl_active);
  round.samples.clear();
  if (round.path == RoundPath::kSequentialPreDrawn) {
    round.samples = sample_rows_for_round(st.setup.row_sampling, st.rng,
                                          static_cast<std::size_t>(st.facts.n_rows), trees);
  }
  round.goss_on = goss_round(trees, st.setup.goss.top_rate, st.setup.goss.other_rate,
                             rows.bagging_temperature, rows.honest);

  // The usage state of a sequential round starts afresh every round.
  CyclicState& usage = st.cyclic;
  usage.order = CyclicRound{};
  usage.anchor_counts.clear();
  usage.mask_usage.clear();
  if (round.path == RoundPath::kParallel) return;
  if (adaptive_cyclic) usage.order = start_cyclic_round(s.cyclic, n_features, round_pressures);
  if (round.ncl_active && !s.round.cyclic_features) {
    if (s.adaptive_root_anchor) usage.anchor_counts.assign(n_features, 0);
    if (s.adaptive_feature_mask) usage.mask_usage.assign(n_features, 0);
  }
}

void settle_root_ahead(FitBuffers& buf) {
  if (buf.root_ahead != nullptr && buf.root_ahead->complete) {
    buf.root_ahead_refused = true;
    buf.root_ahead->complete = false;
  }
}

void grow_sequential_round(OrvaneModel& m, const BoostingInputs& in, BinnedData& binned,
                           BoostingState& st, const GrowerSet& growers,
                           const GrowParams& grow_template) {
  for (uint64_t i = 0; i < st.round.trees; ++i) {
    // n_trees_per_round may ask for very many trees a round.
    if (i > 0) stop_if_requested();
    // The round's first tree was re-binned for at the start of the round, on these same scores.
    if (i > 0 && st.setup.self_score_column) rebin_self_score_column(binned, st);

    TreePlan plan;
    plan.index = i;
    if (!plan_tree(in, binned, st, plan, m.tree_in_sample)) break;
    const GrowerKind kind =
        grower_kind(plan.policy, plan.audit_mode, plan.honest_split || plan.audited_split,
                    plan.extra_trees, !plan.held_out_rows.empty());
    GrowParams params =
        tree_grow_params(st.setup.steps.rows.held_out, plan, kind, grow_template, st.buf);
    params.root_ahead = root_ahead_of_tree(st, plan);
    ChainTree chained;
    const GrowthInputs growth = growth_inputs(binned, st.round, plan, kind, params, st.buf);
    select_grower(growers, kind)(chained.tree, *growth.data, growth.grad, growth.hess, growth.rows,
                                 params);
    settle_root_ahead(st.buf);
    fit_tree_leaves(in, binned, st, plan, chained.tree);
    chained.origin = TreeOrigin::kSequentialRound;
    chained.index_in_round = i;
    chained.rows = plan.sample;
    chained.in_sample = plan.in_sample ? &*plan.in_sample : nullptr;
    chained.row_leaves = st.buf.tree_row_leaves;
    apply_post_tree_chain(m, in, binned, st, std::move(chained));
    if (st.round.ended_early) break;
  }
}

void refresh_ncl_gradients(double ncl_lambda, const BoostingInputs& in, uint64_t index,
                           const RoundState& round, FitBuffers& buf) {
  if (!round.ncl_active || index + 1 >= round.trees) return;
  const double lambda = cap_at(floor_at(ncl_lambda, 0.0), 1.0);
  const std::size_t n = buf.grad.size();
  buf.ncl_grad.resize(n);
  buf.ncl_hess.resize(n);
  compute_gradients(round.objective, in.labels, buf.train_scores, buf.ncl_grad, buf.ncl_hess,
                    buf.gradient_scratch);
  apply_sample_weights(buf.ncl_grad, buf.ncl_hess, in.sample_weights);
  for (std::size_t r = 0; r < n; ++r) {
    buf.grad[r] = (1.0 - lambda) * buf.grad[r] + lambda * buf.ncl_grad[r];
    buf.hess[r] = (1.0 - lambda) * buf.hess[r] + lambda * buf.ncl_hess[r];
  }
}

}  // namespace orvane
