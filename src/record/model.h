// The OrvaneModel record: the one value behind every model object.
//
// It holds the 147 keyword options, 46 fixed internal settings that have no keyword (only a
// model file can change them) and 37 fields of trained state: 230 fields, declared in the order
// in which the model file stores them. ORVANE_MODEL_FIELDS is that list; the record's members
// are generated from it, the option fields taking their type and initial value from the option
// table (options.h), so a default-constructed record is exactly what the constructor builds
// from no arguments. for_each_model_field walks the same list for code that needs every field
// in order (the model file).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "features/encoding_tables.h"
#include "features/vertical_prior.h"
#include "record/optional_box.h"
#include "record/options.h"
#include "tree/decision_tree.h"

namespace orvane {

// The training binned matrix; its definition lives in the tree layer.
struct BinnedData;

// Field types with commas in them, named so the field list stays a plain macro argument list.
using F64List = std::vector<double>;
using F64ListList = std::vector<std::vector<double>>;
using U64List = std::vector<uint64_t>;
using U64ListList = std::vector<std::vector<uint64_t>>;
using FeaturePairList = std::vector<std::array<uint64_t, 2>>;
using FeatureTripleList = std::vector<std::array<uint64_t, 3>>;
using CtrMapList = std::vector<CtrMap>;
using CfeTableList = std::vector<CfeTable>;
using TreeList = std::vector<DecisionTree>;
using BinnedSlot = OptionalBox<BinnedData>;

// OPTION(name): an option; type and initial value from the option table.
// FIXED(name, type, value): an internal setting the constructor always stores as value.
// STATE(name, type, value): trained state, value after construction.
// clang-format off
#define ORVANE_MODEL_FIELDS(OPTION, FIXED, STATE) \
  OPTION(max_depth) \
  OPTION(learning_rate) \
  OPTION(subsample_rate) \
  OPTION(base_score) \
  STATE(class_base_scores, F64List, {}) \
  OPTION(vertical_init) \
  OPTION(vertical_init_cycles) \
  STATE(vertical_prior, VerticalPrior, {}) \
  OPTION(lambda_reg) \
  OPTION(gamma) \
  OPTION(min_child_weight) \
  OPTION(colsample_bytree) \
  OPTION(task) \
  OPTION(num_bins) \
  OPTION(seed) \
  OPTION(grow_policy) \
  OPTION(max_leaves) \
  OPTION(n_refine) \
  OPTION(n_leaf_splits) \
  OPTION(refine_every) \
  OPTION(early_stopping_rounds) \
  OPTION(eval_metric) \
  OPTION(verbose) \
  OPTION(l1_reg) \
  OPTION(refine_alpha) \
  OPTION(honest) \
  OPTION(honest_fraction) \
  OPTION(honest_arbitration) \
  OPTION(feature_gain_prior) \
  OPTION(thermal) \
  OPTION(thermal_n_exp) \
  OPTION(thermal_depth_gamma) \
  OPTION(stein_leaves) \
  OPTION(stein_levels) \
  FIXED(split_audit_fraction, double, 0.0) \
  OPTION(colsample_bylevel) \
  FIXED(lr_decay, double, 1.0) \
  OPTION(n_trees_per_round) \
  OPTION(cat_features) \
  OPTION(grad_clip) \
  OPTION(random_strength) \
  OPTION(bagging_temperature) \
  OPTION(huber_delta) \
  OPTION(cat_smooth) \
  OPTION(cat_lookup_smooth) \
  OPTION(monotone_constraints) \
  OPTION(max_cat_bins) \
  FIXED(ramp, bool, false) \
  FIXED(ramp_lambda, double, 10.0) \
  FIXED(ramp_k, uint64_t, 1) \
  OPTION(leaf_linear) \
  OPTION(leaf_quadratic) \
  OPTION(leaf_correction) \
  OPTION(grad_momentum) \
  OPTION(gain_penalty) \
  OPTION(split_pessimism) \
  FIXED(cat_prototype_bins, uint64_t, 0) \
  OPTION(cat_audit_strength) \
  OPTION(split_contrast_penalty) \
  OPTION(signal_gate) \
  OPTION(supervised_bins) \
  OPTION(fold_ordered) \
  OPTION(cat_fold_evidence) \
  FIXED(cfe_folds, uint64_t, 5) \
  OPTION(cfe_max_pairs) \
  OPTION(cfe_max_triples) \
  OPTION(cfe_max_quads) \
  FIXED(cfe_dual_prior, bool, false) \
  OPTION(cfe_smooth) \
  FIXED(cfe_counter, bool, false) \
  FIXED(cfe_aggmax, bool, true) \
  OPTION(cfe_demote_raw) \
  OPTION(cfe_demote_min_card) \
  STATE(cfe_tuples, U64ListList, {}) \
  STATE(cfe_tables, CfeTableList, {}) \
  STATE(cfe_prior, F64List, {}) \
  FIXED(cfe_residual_rounds, uint64_t, 0) \
  STATE(cfe_resid_tables, CfeTableList, {}) \
  STATE(cfe_resid_prior, double, 0.0) \
  STATE(cfe_n_out, uint64_t, 0) \
  OPTION(self_score_splits) \
  OPTION(hetero_trees) \
  OPTION(dart_rate) \
  OPTION(max_delta_step) \
  OPTION(main_effect_interval) \
  OPTION(main_effect_depth) \
  OPTION(cyclic_features) \
  OPTION(cyclic_max_features_per_round) \
  OPTION(auto_interactions) \
  OPTION(auto_cat_interactions) \
  OPTION(max_interaction_features) \
  OPTION(lambda_schedule) \
  OPTION(use_bootstrap) \
  OPTION(extra_trees) \
  OPTION(label_smooth) \
  OPTION(multi_output_tree) \
  OPTION(multiclass_pair_sequence) \
  FIXED(prob_avg, bool, false) \
  FIXED(honest_tau, double, 0.0) \
  OPTION(complement_debias_mode) \
  OPTION(phase_schedule) \
  OPTION(ncl_lambda) \
  OPTION(adaptive_cyclic_order) \
  OPTION(cyclic_partner_features) \
  OPTION(cyclic_partner_min_pressure_ratio) \
  OPTION(cyclic_partner_bins) \
  OPTION(cyclic_feature_reuse) \
  OPTION(cyclic_revisit_trees) \
  FIXED(cyclic_revisit_min_pressure_ratio, double, 0.0) \
  FIXED(adaptive_feature_mask, bool, false) \
  FIXED(adaptive_feature_mask_penalty, double, 0.5) \
  OPTION(adaptive_root_anchor) \
  FIXED(adaptive_root_anchor_penalty, double, 0.5) \
  OPTION(sparse_oblique_splits) \
  OPTION(interval_splits) \
  FIXED(sibling_block_correction, double, 0.0) \
  OPTION(adam_beta2) \
  OPTION(adam_eps) \
  OPTION(ortho_alpha) \
  OPTION(split_criterion) \
  OPTION(rank_mix_alpha) \
  OPTION(rank_mix_start_frac) \
  OPTION(rank_pair_temperature) \
  OPTION(binary_focus_gamma) \
  OPTION(binary_focus_end_frac) \
  OPTION(residual_focus_alpha) \
  OPTION(residual_focus_max_scale) \
  OPTION(residual_focus_mode) \
  OPTION(residual_focus_hessian_mode) \
  OPTION(residual_focus_redescend_tau) \
  OPTION(feature_view_groups) \
  OPTION(leaf_trim_pct) \
  OPTION(leaf_median) \
  OPTION(leaf_median_blend) \
  OPTION(leaf_mad_clip) \
  OPTION(leaf_adaptive_blend_kappa) \
  OPTION(ordered_boost) \
  FIXED(ordered_n_buckets, uint64_t, 4) \
  OPTION(goss_top_rate) \
  OPTION(goss_other_rate) \
  FIXED(goss_mode, std::string, "newton") \
  FIXED(goss_anneal, double, 0.0) \
  OPTION(keep_all_trees) \
  OPTION(corrective_block_refit) \
  OPTION(corrective_blocks) \
  OPTION(corrective_lambda) \
  OPTION(corrective_blend) \
  FIXED(corrective_min_trees, uint64_t, 16) \
  OPTION(corrective_audit_fraction) \
  FIXED(corrective_min_rel_improve, double, 0.0) \
  OPTION(leaf_eb) \
  OPTION(leaf_eb_min_trees) \
  OPTION(leaf_eb_scale) \
  OPTION(leaf_sibling_smooth) \
  OPTION(hierarchical_shrinkage) \
  OPTION(multiclass_coupled_leaves) \
  FIXED(multiclass_joint_cll, bool, false) \
  OPTION(class_weights) \
  OPTION(adaptive_leaf_experts) \
  OPTION(adaptive_cat_lookup_smooth) \
  OPTION(cat_offset_smooth) \
  OPTION(cat_offset_passes) \
  STATE(cat_offset_maps, CtrMapList, {}) \
  FIXED(ordered_ctr, bool, false) \
  FIXED(ordered_ctr_top_features, uint64_t, 16) \
  FIXED(ordered_ctr_smooth, double, 30.0) \
  FIXED(ordered_ctr_permutations, uint64_t, 1) \
  FIXED(ordered_ctr_min_count, uint64_t, 2) \
  STATE(ordered_ctr_features, U64List, {}) \
  STATE(ordered_ctr_prior, double, 0.0) \
  STATE(ordered_ctr_priors, F64List, {}) \
  STATE(ordered_ctr_maps, CtrMapList, {}) \
  STATE(ordered_ctr_count_maps, CtrMapList, {}) \
  STATE(ordered_ctr_pair_features, FeaturePairList, {}) \
  STATE(ordered_ctr_pair_maps, CtrMapList, {}) \
  STATE(ordered_ctr_pair_count_maps, CtrMapList, {}) \
  STATE(ordered_ctr_triple_features, FeatureTripleList, {}) \
  STATE(ordered_ctr_triple_maps, CtrMapList, {}) \
  STATE(ordered_ctr_triple_count_maps, CtrMapList, {}) \
  FIXED(cat_tuple_lookups, bool, false) \
  FIXED(cat_tuple_max_order, uint64_t, 3) \
  FIXED(cat_tuple_top_features, uint64_t, 5) \
  FIXED(cat_tuple_hash_bins, uint64_t, 128) \
  FIXED(cat_tuple_min_leaf, uint64_t, 64) \
  FIXED(cat_tuple_gain_margin, double, 0.05) \
  OPTION(expert_leaf_admission) \
  FIXED(expert_max_terms, uint64_t, 2) \
  OPTION(expert_min_leaf) \
  FIXED(expert_min_cal, uint64_t, 12) \
  FIXED(expert_ridge_lambda, double, 25.0) \
  FIXED(expert_alpha_max, double, 1.0) \
  FIXED(expert_param_penalty, double, 0.0001) \
  FIXED(expert_se_multiplier, double, 0.5) \
  FIXED(expert_epsilon, double, 0.00001) \
  FIXED(expert_shadow_trials, uint64_t, 0) \
  FIXED(antithetic_subtrees, bool, false) \
  OPTION(newton_decrement_cap) \
  OPTION(lookahead_alpha) \
  OPTION(sign_confidence_gamma) \
  OPTION(soft_predict_bandwidth) \
  OPTION(soft_leaf_bandwidth) \
  OPTION(soft_leaf_passes) \
  OPTION(leaf_var_shrink) \
  OPTION(jensen_train_temp) \
  FIXED(diversity_penalty, double, 0.0) \
  FIXED(diversity_decay, double, 0.9) \
  STATE(feature_usage_ema, F64List, {}) \
  OPTION(jit_catpair_enabled) \
  OPTION(jit_catpair_top_k) \
  OPTION(jit_catpair_k_buckets) \
  OPTION(jit_catpair_min_node_rows) \
  OPTION(jit_catpair_max_node_depth) \
  OPTION(jit_catpair_gain_margin) \
  OPTION(jit_ltso_enabled) \
  STATE(val_losses, F64List, {}) \
  STATE(best_round, uint64_t, 0) \
  STATE(trees, TreeList, {}) \
  STATE(dart_tree_weights, F64List, {}) \
  STATE(binned, BinnedSlot, {}) \
  STATE(n_features, uint64_t, 0) \
  STATE(n_classes, uint64_t, 0) \
  STATE(multiclass_trees_per_class, uint64_t, 1) \
  STATE(multiclass_tree_lr_scale, double, 1.0) \
  STATE(tree_in_sample, U64ListList, {}) \
  STATE(numeric_interaction_pairs, FeaturePairList, {}) \
  STATE(numeric_interaction_edges, F64ListList, {}) \
  STATE(categorical_interaction_pairs, FeaturePairList, {}) \
  STATE(categorical_interaction_edges, F64ListList, {}) \
  STATE(sumdiff_pairs, FeaturePairList, {}) \
  STATE(sumdiff_edges, F64ListList, {})

// clang-format on

struct OrvaneModel {
#define ORVANE_RECORD_OPTION(name) \
  OptionTraits<Option::name>::Type name = OptionTraits<Option::name>::initial_value();
#define ORVANE_RECORD_VALUE(name, type, value) type name = value;
  ORVANE_MODEL_FIELDS(ORVANE_RECORD_OPTION, ORVANE_RECORD_VALUE, ORVANE_RECORD_VALUE)
#undef ORVANE_RECORD_OPTION
#undef ORVANE_RECORD_VALUE
};

enum class FieldOrigin : uint8_t { kOption, kFixed, kState };

// Calls f(name, origin, field) for every field of the record in declaration order. Model is
// OrvaneModel or const OrvaneModel.
template <class Model, class F>
void for_each_model_field(Model& model, F&& f) {
#define ORVANE_VISIT_OPTION(name) f(#name, FieldOrigin::kOption, model.name);
#define ORVANE_VISIT_FIXED(name, type, value) f(#name, FieldOrigin::kFixed, model.name);
#define ORVANE_VISIT_STATE(name, type, value) f(#name, FieldOrigin::kState, model.name);
  ORVANE_MODEL_FIELDS(ORVANE_VISIT_OPTION, ORVANE_VISIT_FIXED, ORVANE_VISIT_STATE)
#undef ORVANE_VISIT_OPTION
#undef ORVANE_VISIT_FIXED
#undef ORVANE_VISIT_STATE
}

// Calls f(spec, field) for every option field in parameter order and stops at the first call
// that returns false; returns whether every call returned true.
template <class Model, class F>
bool for_each_option_field(Model& model, F&& f) {
#define ORVANE_VISIT_OPTION(name, kind, initial, text, clamp) \
  if (!f(kOptionSpecs[option_index(Option::name)], model.name)) return false;
  ORVANE_OPTION_TABLE(ORVANE_VISIT_OPTION)
#undef ORVANE_VISIT_OPTION
  return true;
}

// Brings every numeric option into its range by the table's clamps.
void clamp_options(OrvaneModel& model);

// Whether the model has been trained: fitting stores its binned training matrix.
inline bool is_trained(const OrvaneModel& model) { return model.binned.has_value(); }

// Whether raw column f is flagged categorical in `cat_features` (columns beyond the flags are
// numeric).
inline bool flagged_categorical(const std::vector<bool>& cat_features, uint64_t f) {
  return f < cat_features.size() && cat_features[f];
}

}  // namespace orvane
