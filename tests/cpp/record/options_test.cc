/*
 * Checks how options are clamped and how the option table is ordered and printed. A helper puts
 * one value into a fresh default record, runs clamp_options and reads the result back, and three
 * case tables feed it, split by stored type into doubles, 64-bit integers and bytes. A coverage
 * test compares the names in those tables with the clamp rules in kOptionSpecs, so giving an
 * option a rule or taking it away means changing its rows as well. The last test pins the order of
 * the parameters and pieces of the signature text.
 */
#include "record/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <type_traits>

#include "record/model.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Stores `given` into the named option field of a default record, clamps, and returns the
// stored value. The field must have type T.
template <class T>
T stored_after_clamp(const std::string& option, T given) {
  OrvaneModel model;
  bool found = false;
  for_each_option_field(model, [&](const OptionSpec& spec, auto& field) {
    if (spec.name != option) return true;
    // The visitor is compiled for each option's field type, so the assignment sits behind a
    // compile-time check. If T is not the field's exact type, nothing is converted: found stays
    // false and the check after the walk reports it.
    if constexpr (std::is_same_v<std::remove_reference_t<decltype(field)>, T>) {
      field = given;
      found = true;
    }
    // Returning false ends the walk, since the named option has been reached whether or not its
    // type matched.
    return false;
  });
  // Without this check a misspelt name or a wrong T would go unnoticed and the helper would just
  // return zero. The failure is not fatal, so the rest of the table still runs.
  EXPECT_TRUE(found) << option << " is not an option of this type";
  clamp_options(model);
  T stored{};
  // A second walk is needed because clamp_options works on the whole record, after the value has
  // been stored.
  for_each_option_field(model, [&](const OptionSpec& spec, auto& field) {
    if (spec.name != option) return true;
    if constexpr (std::is_same_v<std::remove_reference_t<decltype(field)>, T>) stored = field;
    return false;
  });
  return stored;
}

void expect_same(double expected, double actual, const std::string& what) {
  // NaN never compares equal to itself, so an expected NaN needs its own branch; EXPECT_EQ would
  // fail even for the right result.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " gave " << actual;
  } else {
    EXPECT_EQ(expected, actual) << what;
  }
}

// One float option: a value below its range, one above, and NaN, with what each stores.
struct FloatRow {
  const char* option;
  // For soft_leaf_bandwidth the lower bound is negative: -3.0 is stored as -1.0, so zero is not a
  // floor shared by all options.
  double low_in, low_out;
  // Where an upper bound exists it may lie just under a round number: leaf_trim_pct turns 0.5 into
  // 0.49, and adam_beta2 turns 1.0 into 0.9999.
  double high_in, high_out;
  double nan_out;
};

// "at least a" options keep large values, and NaN becomes a; "[a, b]" options keep NaN.
const FloatRow kFloatRows[] = {
    {"thermal", -1.0, 0.0, 3.5, 3.5, 0.0},
    {"gain_penalty", -0.5, 0.0, 2.0, 2.0, 0.0},
    {"split_pessimism", -1.0, 0.0, 1.5, 1.5, 0.0},
    {"cat_audit_strength", -kInf, 0.0, 9.0, 9.0, 0.0},
    {"split_contrast_penalty", -2.0, 0.0, kInf, kInf, 0.0},
    {"signal_gate", -0.1, 0.0, 0.3, 0.3, 0.0},
    {"cfe_smooth", 0.0, 1e-6, 50.0, 50.0, 1e-6},
    {"max_delta_step", -3.0, 0.0, 0.7, 0.7, 0.0},
    {"lambda_schedule", -1.0, 0.0, 4.0, 4.0, 0.0},
    {"ncl_lambda", -1.0, 0.0, 0.2, 0.2, 0.0},
    {"adam_eps", 0.0, 1e-12, 1e-3, 1e-3, 1e-12},
    {"residual_focus_redescend_tau", -1.0, 0.0, 2.5, 2.5, 0.0},
    {"leaf_mad_clip", -1.0, 0.0, 3.0, 3.0, 0.0},
    {"leaf_adaptive_blend_kappa", -1.0, 0.0, 3.0, 3.0, 0.0},
    {"corrective_lambda", -1.0, 0.0, 10.0, 10.0, 0.0},
    {"leaf_eb_scale", -1.0, 0.0, 2.0, 2.0, 0.0},
    {"hierarchical_shrinkage", -1.0, 0.0, 7.0, 7.0, 0.0},
    {"cat_offset_smooth", -1.0, 0.0, 7.0, 7.0, 0.0},
    {"newton_decrement_cap", -1.0, 0.0, 7.0, 7.0, 0.0},
    {"jit_catpair_gain_margin", 0.5, 1.0, 1.3, 1.3, 1.0},
    {"grad_momentum", -0.5, 0.0, 1.5, 0.99, kNaN},
    {"dart_rate", -1.0, 0.0, 2.0, 0.9, kNaN},
    {"label_smooth", -0.1, 0.0, 0.7, 0.5, kNaN},
    {"cyclic_partner_min_pressure_ratio", -1.0, 0.0, 11.0, 10.0, kNaN},
    {"adam_beta2", -1.0, 0.0, 1.0, 0.9999, kNaN},
    {"ortho_alpha", -1.0, 0.0, 3.0, 2.0, kNaN},
    {"rank_mix_alpha", -1.0, 0.0, 1.5, 1.0, kNaN},
    {"rank_mix_start_frac", -1.0, 0.0, 1.5, 1.0, kNaN},
    {"rank_pair_temperature", 0.0, 0.05, 25.0, 20.0, kNaN},
    {"binary_focus_gamma", -1.0, 0.0, 4.5, 4.0, kNaN},
    {"binary_focus_end_frac", -1.0, 0.0, 1.5, 1.0, kNaN},
    {"residual_focus_alpha", -1.0, 0.0, 4.5, 4.0, kNaN},
    {"leaf_trim_pct", -1.0, 0.0, 0.5, 0.49, kNaN},
    {"leaf_median_blend", -1.0, 0.0, 1.5, 1.0, kNaN},
    {"goss_top_rate", -1.0, 0.0, 1.0, 0.99, kNaN},
    {"goss_other_rate", -1.0, 0.0, 1.0, 0.99, kNaN},
    {"corrective_blend", -1.0, 0.0, 1.5, 1.0, kNaN},
    {"corrective_audit_fraction", -1.0, 0.0, 0.6, 0.5, kNaN},
    {"leaf_sibling_smooth", -1.0, 0.0, 0.6, 0.5, kNaN},
    {"lookahead_alpha", -1.0, 0.0, 2.5, 2.0, kNaN},
    {"sign_confidence_gamma", -1.0, 0.0, 5.5, 5.0, kNaN},
    {"soft_predict_bandwidth", -1.0, 0.0, 7.0, 5.0, kNaN},
    {"soft_leaf_bandwidth", -3.0, -1.0, 7.0, 5.0, kNaN},
    {"leaf_var_shrink", -1.0, 0.0, 6.0, 5.0, kNaN},
    {"jensen_train_temp", 0.1, 0.5, 6.0, 5.0, kNaN},
    // Both bounds, and NaN gives the lower one.
    {"residual_focus_max_scale", 0.5, 1.0, 9.0, 8.0, 1.0},
};

// One 64-bit option with the value given and the value expected back. An option may have several
// rows, one for each side of its range and one inside it.
struct IntegerCase {
  const char* option;
  uint64_t given;
  uint64_t stored;
};

// fold_ordered is the special case: 0 stays 0, but 1 is raised to 2, 5 is kept and 40 drops to 16.
// The UINT64_MAX rows show that the upper bound holds for the full unsigned range; a detour
// through a signed type would turn that value into -1 and miss the bound.
const IntegerCase kIntegerCases[] = {
    {"vertical_init_cycles", 0, 1},
    {"vertical_init_cycles", 5, 5},
    {"n_trees_per_round", 0, 1},
    {"n_trees_per_round", 3, 3},
    {"fold_ordered", 0, 0},
    {"fold_ordered", 1, 2},
    {"fold_ordered", 5, 5},
    {"fold_ordered", 40, 16},
    {"fold_ordered", UINT64_MAX, 16},
    {"cfe_max_pairs", 65, 64},
    {"cfe_max_pairs", 0, 0},
    {"cfe_max_triples", 100, 64},
    {"cfe_max_quads", UINT64_MAX, 64},
    {"cfe_demote_min_card", 0, 2},
    {"cfe_demote_min_card", 1, 2},
    {"main_effect_depth", 0, 1},
    {"main_effect_depth", 9, 4},
    {"cyclic_partner_bins", 1, 2},
    {"cyclic_partner_bins", 100, 32},
    {"corrective_blocks", 0, 1},
    {"corrective_blocks", 1000, 256},
    {"leaf_eb_min_trees", 4, 5},
    {"leaf_eb_min_trees", 50, 50},
    {"cat_offset_passes", 5, 4},
    {"soft_leaf_passes", 7, 6},
    {"soft_leaf_passes", 0, 0},
    {"jit_catpair_top_k", 0, 2},
    {"jit_catpair_min_node_rows", 15, 16},
    {"jit_catpair_min_node_rows", 4096, 4096},
};

// Byte options need a table of their own because the helper only accepts the field's exact type.
struct ByteCase {
  const char* option;
  uint8_t given;
  uint8_t stored;
};

// Both ends are covered: jit_catpair_k_buckets raises 0 and 1 to 2, lowers 200 to 8 and keeps 5.
const ByteCase kByteCases[] = {
    {"complement_debias_mode", 9, 3},  {"complement_debias_mode", 2, 2},
    {"jit_catpair_k_buckets", 0, 2},   {"jit_catpair_k_buckets", 1, 2},
    {"jit_catpair_k_buckets", 200, 8}, {"jit_catpair_k_buckets", 5, 5},
};

TEST(OptionClampTest, FloatOptionsClampBelowAboveAndOnNan) {
  for (const FloatRow& row : kFloatRows) {
    const std::string name = row.option;
    // Each call starts from a new default record, so the three inputs of a row cannot affect one
    // another.
    expect_same(row.low_out, stored_after_clamp<double>(name, row.low_in), name + " low");
    expect_same(row.high_out, stored_after_clamp<double>(name, row.high_in), name + " high");
    expect_same(row.nan_out, stored_after_clamp<double>(name, kNaN), name + " NaN");
  }
}

TEST(OptionClampTest, IntegerOptionsClampExactly) {
  for (const IntegerCase& c : kIntegerCases) {
    EXPECT_EQ(c.stored, stored_after_clamp<uint64_t>(c.option, c.given))
        << c.option << " given " << c.given;
  }
  for (const ByteCase& c : kByteCases) {
    // The cast to int matters only for the message, as a uint8_t would be streamed as a character.
    EXPECT_EQ(c.stored, stored_after_clamp<uint8_t>(c.option, c.given))
        << c.option << " given " << int(c.given);
  }
}

// The sets are compared in both directions: a clamped option without a row fails, and so does a
// row for an option whose rule is kKeep. Repeated rows collapse in the set, so fold_ordered counts
// once.
TEST(OptionClampTest, TheCaseTablesCoverEveryClampedOption) {
  std::set<std::string> tested;
  for (const FloatRow& row : kFloatRows) tested.insert(row.option);
  for (const IntegerCase& c : kIntegerCases) tested.insert(c.option);
  for (const ByteCase& c : kByteCases) tested.insert(c.option);
  std::set<std::string> clamped;
  for (const OptionSpec& spec : kOptionSpecs) {
    if (spec.clamp.rule != ClampRule::kKeep) clamped.insert(std::string(spec.name));
  }
  // The tables name 46 double, 15 integer and 2 byte options, which makes 63. The literal also
  // catches a rule and its rows being removed together, which the comparison of the sets would not
  // notice.
  EXPECT_EQ(63u, clamped.size());
  EXPECT_EQ(clamped, tested);
}

// Options with the kKeep rule store even odd input as given: a negative rate, NaN and the largest
// integer all come back unchanged, so clamping is no general check of option values.
TEST(OptionClampTest, UnclampedOptionsAreStoredUnchanged) {
  EXPECT_EQ(-5.0, stored_after_clamp<double>("learning_rate", -5.0));
  EXPECT_TRUE(std::isnan(stored_after_clamp<double>("huber_delta", kNaN)));
  EXPECT_EQ(UINT64_MAX, stored_after_clamp<uint64_t>("max_depth", UINT64_MAX));
  EXPECT_EQ(0u, stored_after_clamp<uint64_t>("max_leaves", 0));
}

TEST(OptionTableTest, ParameterOrderAndSignatureText) {
  // Fatal, because the fixed indexes below reach up to 146.
  ASSERT_EQ(147u, kOptionSpecs.size());
  // The table starts with learning_rate and then max_depth, while the record's fields start the
  // other way round, so an index into one must not be used for the other.
  EXPECT_EQ("learning_rate", kOptionSpecs[0].name);
  EXPECT_EQ("max_depth", kOptionSpecs[1].name);
  EXPECT_EQ("seed", kOptionSpecs[12].name);
  EXPECT_EQ("jit_ltso_enabled", kOptionSpecs[146].name);
  std::set<std::string_view> names;
  for (const OptionSpec& spec : kOptionSpecs) names.insert(spec.name);
  EXPECT_EQ(147u, names.size()) << "option names must be unique";

  // The text uses Python spellings such as True, False and None. Some defaults are not the stored
  // value: task is printed as an ellipsis although the record holds "regression".
  const std::string& text = model_text_signature();
  EXPECT_TRUE(text.starts_with("OrvaneModel(learning_rate=0.3, max_depth=6, subsample_rate=1.0, "));
  EXPECT_NE(std::string::npos, text.find(", task=..., num_bins=256, seed=None, "));
  // The default has to keep this short spelling, which differs from the 1e-08 that Python's own
  // repr would give.
  EXPECT_NE(std::string::npos, text.find(", adam_eps=1e-8, "));
  EXPECT_NE(std::string::npos, text.find(", cfe_demote_raw=True, "));
  EXPECT_TRUE(text.ends_with(", jit_ltso_enabled=False)"));
}

}  // namespace
}  // namespace orvane
