// The keyword options of OrvaneModel: the one table that everything about them is derived from.
//
// ORVANE_OPTION_TABLE lists the 147 options in parameter order (the order of the class's text
// signature and of positional use). Each row gives the option's name, its kind (how a Python
// value is converted and which C++ type the record holds), its value when not given, the text
// that the text signature shows for that default, and the clamp that brings a given value into
// range. From it come the record's option fields and their initial values (model.h), the
// constructor's parameter list and binder, the class docstring, and the clamping.
//
// Options are never rejected for their value: numbers are clamped silently, strings and lists
// are stored as given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

enum class OptionKind : uint8_t {
  kF64,       // float
  kU64,       // unsigned 64-bit integer
  kU8,        // unsigned 8-bit integer
  kBool,      // True, False or a NumPy boolean
  kStr,       // str, stored as UTF-8
  kListF64,   // sequence of floats
  kListBool,  // sequence of booleans
  kListI8,    // sequence of signed 8-bit integers
  kListU32,   // sequence of unsigned 32-bit integers
  kSeed,      // unsigned 64-bit integer or None; None is stored as 0
};

template <OptionKind K>
struct OptionKindType;
template <>
struct OptionKindType<OptionKind::kF64> {
  using Type = double;
};
template <>
struct OptionKindType<OptionKind::kU64> {
  using Type = uint64_t;
};
template <>
struct OptionKindType<OptionKind::kU8> {
  using Type = uint8_t;
};
template <>
struct OptionKindType<OptionKind::kBool> {
  using Type = bool;
};
template <>
struct OptionKindType<OptionKind::kStr> {
  using Type = std::string;
};
template <>
struct OptionKindType<OptionKind::kListF64> {
  using Type = std::vector<double>;
};
template <>
struct OptionKindType<OptionKind::kListBool> {
  using Type = std::vector<bool>;
};
template <>
struct OptionKindType<OptionKind::kListI8> {
  using Type = std::vector<int8_t>;
};
template <>
struct OptionKindType<OptionKind::kListU32> {
  using Type = std::vector<uint32_t>;
};
template <>
struct OptionKindType<OptionKind::kSeed> {
  using Type = uint64_t;
};

// How a given value is brought into range. Integer rules compare exactly; the bounds of the
// integer options are small enough to be held exactly as doubles.
enum class ClampRule : uint8_t {
  kKeep,          // stored unchanged
  kAtLeast,       // max(value, lo); a float NaN becomes lo
  kAtMost,        // min(value, hi)
  kBetween,       // lo below lo, hi above hi; a float NaN stays NaN
  kBoundedScale,  // min(max(value, lo), hi): a NaN becomes lo
  kFoldCount,     // a fold count: 1 becomes 2 (one fold cannot hold anything out), then at most hi
};

struct OptionClamp {
  ClampRule rule = ClampRule::kKeep;
  double lo = 0.0;
  double hi = 0.0;
};

namespace clamps {
constexpr OptionClamp keep() { return {}; }
constexpr OptionClamp at_least(double lo) { return {ClampRule::kAtLeast, lo, 0.0}; }
constexpr OptionClamp at_most(double hi) { return {ClampRule::kAtMost, 0.0, hi}; }
constexpr OptionClamp between(double lo, double hi) { return {ClampRule::kBetween, lo, hi}; }
constexpr OptionClamp bounded_scale(double lo, double hi) {
  return {ClampRule::kBoundedScale, lo, hi};
}
constexpr OptionClamp fold_count(double hi) { return {ClampRule::kFoldCount, 2.0, hi}; }
}  // namespace clamps

// X(name, kind, initial value, default text, clamp)
// clang-format off
#define ORVANE_OPTION_TABLE(X) \
  X(learning_rate, kF64, 0.3, "0.3", keep()) \
  X(max_depth, kU64, 6, "6", keep()) \
  X(subsample_rate, kF64, 1.0, "1.0", keep()) \
  X(base_score, kF64, 0.0, "0.0", keep()) \
  X(vertical_init, kBool, false, "False", keep()) \
  X(vertical_init_cycles, kU64, 2, "2", at_least(1)) \
  X(lambda_reg, kF64, 1.0, "1.0", keep()) \
  X(gamma, kF64, 0.0, "0.0", keep()) \
  X(min_child_weight, kF64, 1.0, "1.0", keep()) \
  X(colsample_bytree, kF64, 1.0, "1.0", keep()) \
  X(task, kStr, "regression", "...", keep()) \
  X(num_bins, kU64, 256, "256", keep()) \
  X(seed, kSeed, 0, "None", keep()) \
  X(grow_policy, kStr, "depthwise", "...", keep()) \
  X(max_leaves, kU64, 0, "0", keep()) \
  X(n_refine, kU64, 0, "0", keep()) \
  X(n_leaf_splits, kU64, 0, "0", keep()) \
  X(refine_every, kU64, 0, "0", keep()) \
  X(early_stopping_rounds, kU64, 0, "0", keep()) \
  X(eval_metric, kStr, "auto", "...", keep()) \
  X(verbose, kU64, 0, "0", keep()) \
  X(l1_reg, kF64, 0.0, "0.0", keep()) \
  X(refine_alpha, kF64, 1.0, "1.0", keep()) \
  X(honest, kBool, false, "False", keep()) \
  X(honest_fraction, kF64, 0.5, "0.5", keep()) \
  X(honest_arbitration, kBool, false, "False", keep()) \
  X(feature_gain_prior, kListF64, {}, "...", keep()) \
  X(thermal, kF64, 0.0, "0.0", at_least(0)) \
  X(stein_leaves, kBool, false, "False", keep()) \
  X(stein_levels, kBool, false, "False", keep()) \
  X(thermal_n_exp, kF64, 0.5, "0.5", keep()) \
  X(thermal_depth_gamma, kF64, 1.0, "1.0", keep()) \
  X(colsample_bylevel, kF64, 1.0, "1.0", keep()) \
  X(n_trees_per_round, kU64, 1, "1", at_least(1)) \
  X(cat_features, kListBool, {}, "...", keep()) \
  X(grad_clip, kF64, 0.0, "0.0", keep()) \
  X(random_strength, kF64, 0.0, "0.0", keep()) \
  X(bagging_temperature, kF64, 0.0, "0.0", keep()) \
  X(huber_delta, kF64, 0.0, "0.0", keep()) \
  X(cat_smooth, kF64, 0.0, "0.0", keep()) \
  X(cat_lookup_smooth, kF64, 0.0, "0.0", keep()) \
  X(monotone_constraints, kListI8, {}, "...", keep()) \
  X(max_cat_bins, kU64, 0, "0", keep()) \
  X(leaf_linear, kBool, false, "False", keep()) \
  X(leaf_quadratic, kBool, false, "False", keep()) \
  X(leaf_correction, kU64, 0, "0", keep()) \
  X(grad_momentum, kF64, 0.0, "0.0", between(0, 0.99)) \
  X(gain_penalty, kF64, 0.0, "0.0", at_least(0)) \
  X(split_pessimism, kF64, 0.0, "0.0", at_least(0)) \
  X(cat_audit_strength, kF64, 0.0, "0.0", at_least(0)) \
  X(split_contrast_penalty, kF64, 0.0, "0.0", at_least(0)) \
  X(signal_gate, kF64, 0.0, "0.0", at_least(0)) \
  X(supervised_bins, kBool, false, "False", keep()) \
  X(fold_ordered, kU64, 0, "0", fold_count(16)) \
  X(cat_fold_evidence, kBool, false, "False", keep()) \
  X(cfe_max_pairs, kU64, 12, "12", at_most(64)) \
  X(cfe_max_triples, kU64, 8, "8", at_most(64)) \
  X(cfe_max_quads, kU64, 6, "6", at_most(64)) \
  X(cfe_smooth, kF64, 20.0, "20.0", at_least(1e-6)) \
  X(cfe_demote_raw, kBool, true, "True", keep()) \
  X(cfe_demote_min_card, kU64, 64, "64", at_least(2)) \
  X(self_score_splits, kBool, false, "False", keep()) \
  X(hetero_trees, kBool, false, "False", keep()) \
  X(dart_rate, kF64, 0.0, "0.0", between(0, 0.9)) \
  X(max_delta_step, kF64, 0.0, "0.0", at_least(0)) \
  X(main_effect_interval, kU64, 0, "0", keep()) \
  X(main_effect_depth, kU64, 1, "1", between(1, 4)) \
  X(cyclic_features, kBool, false, "False", keep()) \
  X(cyclic_max_features_per_round, kU64, 0, "0", keep()) \
  X(auto_interactions, kBool, false, "False", keep()) \
  X(auto_cat_interactions, kBool, false, "False", keep()) \
  X(max_interaction_features, kU64, 20, "20", keep()) \
  X(lambda_schedule, kF64, 0.0, "0.0", at_least(0)) \
  X(use_bootstrap, kBool, false, "False", keep()) \
  X(extra_trees, kBool, false, "False", keep()) \
  X(label_smooth, kF64, 0.0, "0.0", between(0, 0.5)) \
  X(multi_output_tree, kBool, false, "False", keep()) \
  X(multiclass_pair_sequence, kBool, false, "False", keep()) \
  X(complement_debias_mode, kU8, 0, "0", at_most(3)) \
  X(phase_schedule, kStr, "", "...", keep()) \
  X(ncl_lambda, kF64, 0.0, "0.0", at_least(0)) \
  X(adaptive_cyclic_order, kBool, false, "False", keep()) \
  X(cyclic_partner_features, kBool, false, "False", keep()) \
  X(cyclic_partner_min_pressure_ratio, kF64, 0.0, "0.0", between(0, 10)) \
  X(cyclic_partner_bins, kU64, 8, "8", between(2, 32)) \
  X(cyclic_feature_reuse, kBool, false, "False", keep()) \
  X(cyclic_revisit_trees, kU64, 0, "0", keep()) \
  X(adaptive_root_anchor, kBool, false, "False", keep()) \
  X(sparse_oblique_splits, kBool, false, "False", keep()) \
  X(interval_splits, kBool, false, "False", keep()) \
  X(adam_beta2, kF64, 0.0, "0.0", between(0, 0.9999)) \
  X(adam_eps, kF64, 1e-8, "1e-8", at_least(1e-12)) \
  X(ortho_alpha, kF64, 0.0, "0.0", between(0, 2)) \
  X(split_criterion, kStr, "newton", "...", keep()) \
  X(rank_mix_alpha, kF64, 0.0, "0.0", between(0, 1)) \
  X(rank_mix_start_frac, kF64, 0.0, "0.0", between(0, 1)) \
  X(rank_pair_temperature, kF64, 1.0, "1.0", between(0.05, 20)) \
  X(binary_focus_gamma, kF64, 0.0, "0.0", between(0, 4)) \
  X(binary_focus_end_frac, kF64, 0.0, "0.0", between(0, 1)) \
  X(residual_focus_alpha, kF64, 0.0, "0.0", between(0, 4)) \
  X(residual_focus_max_scale, kF64, 2.0, "2.0", bounded_scale(1, 8)) \
  X(residual_focus_mode, kStr, "full", "...", keep()) \
  X(residual_focus_hessian_mode, kStr, "equal", "...", keep()) \
  X(residual_focus_redescend_tau, kF64, 0.0, "0.0", at_least(0)) \
  X(feature_view_groups, kListU32, {}, "...", keep()) \
  X(leaf_trim_pct, kF64, 0.0, "0.0", between(0, 0.49)) \
  X(leaf_median, kBool, false, "False", keep()) \
  X(leaf_median_blend, kF64, 0.0, "0.0", between(0, 1)) \
  X(leaf_mad_clip, kF64, 0.0, "0.0", at_least(0)) \
  X(leaf_adaptive_blend_kappa, kF64, 0.0, "0.0", at_least(0)) \
  X(ordered_boost, kBool, false, "False", keep()) \
  X(goss_top_rate, kF64, 0.0, "0.0", between(0, 0.99)) \
  X(goss_other_rate, kF64, 0.0, "0.0", between(0, 0.99)) \
  X(keep_all_trees, kBool, false, "False", keep()) \
  X(corrective_block_refit, kBool, false, "False", keep()) \
  X(corrective_blocks, kU64, 16, "16", between(1, 256)) \
  X(corrective_lambda, kF64, 1.0, "1.0", at_least(0)) \
  X(corrective_blend, kF64, 1.0, "1.0", between(0, 1)) \
  X(corrective_audit_fraction, kF64, 0.0, "0.0", between(0, 0.5)) \
  X(leaf_eb, kBool, false, "False", keep()) \
  X(leaf_eb_min_trees, kU64, 10, "10", at_least(5)) \
  X(leaf_eb_scale, kF64, 1.0, "1.0", at_least(0)) \
  X(leaf_sibling_smooth, kF64, 0.0, "0.0", between(0, 0.5)) \
  X(hierarchical_shrinkage, kF64, 0.0, "0.0", at_least(0)) \
  X(multiclass_coupled_leaves, kBool, false, "False", keep()) \
  X(class_weights, kListF64, {}, "...", keep()) \
  X(adaptive_leaf_experts, kBool, false, "False", keep()) \
  X(adaptive_cat_lookup_smooth, kBool, false, "False", keep()) \
  X(cat_offset_smooth, kF64, 0.0, "0.0", at_least(0)) \
  X(cat_offset_passes, kU64, 0, "0", at_most(4)) \
  X(expert_leaf_admission, kBool, false, "False", keep()) \
  X(expert_min_leaf, kU64, 64, "64", keep()) \
  X(newton_decrement_cap, kF64, 0.0, "0.0", at_least(0)) \
  X(lookahead_alpha, kF64, 0.0, "0.0", between(0, 2)) \
  X(sign_confidence_gamma, kF64, 0.0, "0.0", between(0, 5)) \
  X(soft_predict_bandwidth, kF64, 0.0, "0.0", between(0, 5)) \
  X(soft_leaf_bandwidth, kF64, 0.0, "0.0", between(-1, 5)) \
  X(soft_leaf_passes, kU64, 1, "1", at_most(6)) \
  X(leaf_var_shrink, kF64, 0.0, "0.0", between(0, 5)) \
  X(jensen_train_temp, kF64, 1.0, "1.0", between(0.5, 5)) \
  X(jit_catpair_enabled, kBool, false, "False", keep()) \
  X(jit_catpair_top_k, kU64, 4, "4", at_least(2)) \
  X(jit_catpair_k_buckets, kU8, 8, "8", between(2, 8)) \
  X(jit_catpair_min_node_rows, kU64, 512, "512", at_least(16)) \
  X(jit_catpair_max_node_depth, kU64, 2, "2", keep()) \
  X(jit_catpair_gain_margin, kF64, 1.05, "1.05", at_least(1)) \
  X(jit_ltso_enabled, kBool, false, "False", keep())

// clang-format on

enum class Option : uint16_t {
#define ORVANE_OPTION_ENUM(name, kind, initial, text, clamp) name,
  ORVANE_OPTION_TABLE(ORVANE_OPTION_ENUM)
#undef ORVANE_OPTION_ENUM
};

#define ORVANE_OPTION_COUNT(name, kind, initial, text, clamp) +1
inline constexpr std::size_t kOptionCount = 0 ORVANE_OPTION_TABLE(ORVANE_OPTION_COUNT);
#undef ORVANE_OPTION_COUNT
static_assert(kOptionCount == 147);

struct OptionSpec {
  std::string_view name;
  OptionKind kind;
  // The default as the text signature shows it ("..." for a value it does not spell out).
  std::string_view default_text;
  OptionClamp clamp;
};

// The table as data, indexed by parameter position.
inline constexpr std::array<OptionSpec, kOptionCount> kOptionSpecs = {{
#define ORVANE_OPTION_SPEC(name, kind, initial, text, clamp) \
  {#name, OptionKind::kind, text, clamps::clamp},
    ORVANE_OPTION_TABLE(ORVANE_OPTION_SPEC)
#undef ORVANE_OPTION_SPEC
}};

constexpr std::size_t option_index(Option option) { return static_cast<std::size_t>(option); }

// The record type and initial value of one option.
template <Option O>
struct OptionTraits;
#define ORVANE_OPTION_TRAITS(name, kind, initial, text, clamp)    \
  template <>                                                     \
  struct OptionTraits<Option::name> {                             \
    using Type = typename OptionKindType<OptionKind::kind>::Type; \
    static Type initial_value() { return initial; }               \
  };
ORVANE_OPTION_TABLE(ORVANE_OPTION_TRAITS)
#undef ORVANE_OPTION_TRAITS

// Clamps one value by its option's rule (kinds other than numbers have no clamp).
void apply_clamp(const OptionClamp& clamp, double& value);
void apply_clamp(const OptionClamp& clamp, uint64_t& value);
void apply_clamp(const OptionClamp& clamp, uint8_t& value);

// The constructor's text signature: "OrvaneModel(learning_rate=0.3, max_depth=6, ...)".
const std::string& model_text_signature();

}  // namespace orvane
