/*
 * Pins the layout and the starting values of OrvaneModel. The tests walk the record with
 * for_each_model_field, which hands a visitor the name, origin and value of a field, and compare
 * what they collect with literal counts, positions and values. Options are also checked against
 * kOptionSpecs and clamp_options, so the record, the option table and the clamp rules have to
 * agree. Adding, moving or retyping a field therefore means updating the expectations here too.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <type_traits>

#include "record/model.h"

namespace orvane {
namespace {

TEST(ModelRecordTest, HoldsTheOptionsFixedSettingsAndStateInFileOrder) {
  OrvaneModel model;
  std::vector<std::string> names;
  std::map<FieldOrigin, int> counts;
  for_each_model_field(model, [&](const char* name, FieldOrigin origin, auto&) {
    names.emplace_back(name);
    ++counts[origin];
  });
  // The three origins add up to the total, 147 + 46 + 37 = 230, so a field that changes origin
  // fails here even when the total stays the same. The assertion is fatal because the fixed
  // indexes below, up to 229, would otherwise read past the end of the vector.
  ASSERT_EQ(230u, names.size());
  EXPECT_EQ(147, counts[FieldOrigin::kOption]);
  EXPECT_EQ(46, counts[FieldOrigin::kFixed]);
  EXPECT_EQ(37, counts[FieldOrigin::kState]);
  EXPECT_EQ("max_depth", names[0]);
  EXPECT_EQ("learning_rate", names[1]);
  EXPECT_EQ("class_base_scores", names[4]);
  EXPECT_EQ("vertical_prior", names[7]);
  EXPECT_EQ("thermal_n_exp", names[30]);  // the file order is not the parameter order
  EXPECT_EQ("goss_mode", names[140]);
  EXPECT_EQ("binned", names[218]);
  EXPECT_EQ("sumdiff_edges", names[229]);
  // A set drops duplicates, so a size of 230 proves that no two fields share a name.
  EXPECT_EQ(230u, std::set<std::string>(names.begin(), names.end()).size());

  // Every option is a record field under its own name.
  std::set<std::string> option_fields;
  for_each_model_field(model, [&](const char* name, FieldOrigin origin, auto&) {
    if (origin == FieldOrigin::kOption) option_fields.insert(name);
  });
  // With 147 option fields and 147 table entries, finding each table name among the fields means
  // that the two sets of names are equal.
  for (const OptionSpec& spec : kOptionSpecs) {
    EXPECT_EQ(1u, option_fields.count(std::string(spec.name))) << spec.name;
  }
}

// Values are gathered by origin and not looked up by name, so a fixed setting that is added to the
// record without an entry in the table also fails the test.
TEST(ModelRecordTest, FixedSettingsHoldTheirConstructorValues) {
  // Numeric and boolean settings as doubles.
  const std::map<std::string, double> expected = {
      {"split_audit_fraction", 0.0},
      {"lr_decay", 1.0},
      {"ramp", 0},
      {"ramp_lambda", 10.0},
      {"ramp_k", 1},
      {"cat_prototype_bins", 0},
      {"cfe_folds", 5},
      {"cfe_dual_prior", 0},
      {"cfe_counter", 0},
      {"cfe_aggmax", 1},
      {"cfe_residual_rounds", 0},
      {"prob_avg", 0},
      {"honest_tau", 0.0},
      {"cyclic_revisit_min_pressure_ratio", 0.0},
      {"adaptive_feature_mask", 0},
      {"adaptive_feature_mask_penalty", 0.5},
      {"adaptive_root_anchor_penalty", 0.5},
      {"sibling_block_correction", 0.0},
      {"ordered_n_buckets", 4},
      {"goss_anneal", 0.0},
      {"corrective_min_trees", 16},
      {"corrective_min_rel_improve", 0.0},
      {"multiclass_joint_cll", 0},
      {"ordered_ctr", 0},
      {"ordered_ctr_top_features", 16},
      {"ordered_ctr_smooth", 30.0},
      {"ordered_ctr_permutations", 1},
      {"ordered_ctr_min_count", 2},
      {"cat_tuple_lookups", 0},
      {"cat_tuple_max_order", 3},
      {"cat_tuple_top_features", 5},
      {"cat_tuple_hash_bins", 128},
      {"cat_tuple_min_leaf", 64},
      {"cat_tuple_gain_margin", 0.05},
      {"expert_max_terms", 2},
      {"expert_min_cal", 12},
      {"expert_ridge_lambda", 25.0},
      {"expert_alpha_max", 1.0},
      {"expert_param_penalty", 0.0001},
      {"expert_se_multiplier", 0.5},
      {"expert_epsilon", 0.00001},
      {"expert_shadow_trials", 0},
      {"antithetic_subtrees", 0},
      {"diversity_penalty", 0.0},
      {"diversity_decay", 0.9},
  };
  OrvaneModel model;
  std::map<std::string, double> actual;
  for_each_model_field(model, [&](const char* name, FieldOrigin origin, auto& field) {
    using Field = std::remove_cvref_t<decltype(field)>;
    // The generic visitor is compiled for each field type, and the cast to double would not
    // compile for strings or vectors. The test therefore has to be if constexpr; an ordinary if
    // would still compile the cast.
    if constexpr (std::is_arithmetic_v<Field>) {
      if (origin == FieldOrigin::kFixed) actual[name] = static_cast<double>(field);
    }
  });
  // Comparing whole maps catches a missing name, an extra name and a changed value at once. The
  // values are compared exactly, which works because both sides convert the same literals to
  // double.
  EXPECT_EQ(expected, actual);
  EXPECT_EQ("newton", model.goss_mode);  // the 46th, the only string
}

// State fields start empty or at zero, apart from the two multiclass settings below, which start
// at 1.
TEST(ModelRecordTest, NewModelIsUntrainedWithEmptyState) {
  const OrvaneModel model;
  EXPECT_FALSE(is_trained(model));
  EXPECT_TRUE(model.trees.empty());
  EXPECT_EQ(0u, model.n_classes);
  EXPECT_EQ(0u, model.best_round);
  EXPECT_EQ(0u, model.n_features);
  EXPECT_EQ(1u, model.multiclass_trees_per_class);
  EXPECT_EQ(1.0, model.multiclass_tree_lr_scale);
  EXPECT_EQ(0.0, model.vertical_prior.mean);
  EXPECT_TRUE(model.vertical_prior.edges.empty());
  EXPECT_TRUE(model.vertical_prior.effects.empty());
  EXPECT_TRUE(model.sumdiff_pairs.empty());
  EXPECT_TRUE(model.cat_offset_maps.empty());
}

// These are the values stored in the record, which can differ from the text of the signature: the
// seed is 0 here, while the signature shows None.
TEST(ModelRecordTest, OptionsStartAtTheirKeywordDefaults) {
  const OrvaneModel model;
  EXPECT_EQ(0.3, model.learning_rate);
  EXPECT_EQ(6u, model.max_depth);
  EXPECT_EQ("regression", model.task);
  EXPECT_EQ("depthwise", model.grow_policy);
  EXPECT_EQ("auto", model.eval_metric);
  EXPECT_EQ("newton", model.split_criterion);
  EXPECT_EQ("full", model.residual_focus_mode);
  EXPECT_EQ("equal", model.residual_focus_hessian_mode);
  EXPECT_EQ("", model.phase_schedule);
  EXPECT_EQ(0u, model.seed);
  EXPECT_EQ(1e-8, model.adam_eps);
  EXPECT_EQ(20.0, model.cfe_smooth);
  EXPECT_TRUE(model.cfe_demote_raw);
  EXPECT_EQ(8, model.jit_catpair_k_buckets);
  EXPECT_EQ(1.05, model.jit_catpair_gain_margin);
  EXPECT_TRUE(model.cat_features.empty());
  EXPECT_TRUE(model.monotone_constraints.empty());
  EXPECT_TRUE(model.feature_view_groups.empty());
  // The field types are part of the contract, and a change of width or sign stops the build here
  // before any test runs.
  static_assert(std::is_same_v<decltype(OrvaneModel::complement_debias_mode), uint8_t>);
  static_assert(std::is_same_v<decltype(OrvaneModel::monotone_constraints), std::vector<int8_t>>);
  static_assert(std::is_same_v<decltype(OrvaneModel::seed), uint64_t>);

  // The defaults are already in range: clamping a default record changes nothing.
  OrvaneModel clamped;
  // Only this copy is clamped; model keeps the untouched defaults to compare with.
  clamp_options(clamped);
  for_each_option_field(clamped, [&](const OptionSpec& spec, auto& field) {
    using Field = std::remove_cvref_t<decltype(field)>;
    // Strings and vectors are left out of the comparison, so it covers numeric and boolean options
    // only.
    if constexpr (std::is_arithmetic_v<Field>) {
      // Starts as false, so an option that the inner walk does not find counts as a failure and
      // not as a match.
      bool same = false;
      for_each_option_field(model, [&](const OptionSpec& other, const auto& original) {
        // The visitor returns true to go on to the next option and false once the wanted one has
        // been handled.
        if (other.name != spec.name) return true;
        // Fields with the same name have the same type at run time, but the compiler instantiates
        // the inner visitor for each pairing of field types. Without this check it would have to
        // compile comparisons such as a string with a double.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(original)>, Field>) {
          // Exact equality also means that a default of NaN would fail, since NaN differs from
          // itself.
          same = original == field;
        }
        return false;
      });
      EXPECT_TRUE(same) << spec.name;
    }
    return true;
  });
}

}  // namespace
}  // namespace orvane
