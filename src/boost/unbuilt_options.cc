#include "boost/unbuilt_options.h"

#include <string>

#include "boost/fold_ordered.h"
#include "platform/numeric.h"

namespace orvane {
namespace {

bool multiclass(const OrvaneModel& m) { return m.task == "multiclass"; }

bool fixed_split_audit(const OrvaneModel& m) {
  return m.split_audit_fraction > 0.0 && m.complement_debias_mode != 0;
}

// The rows of a tree are split for an audit (and the audited grower then grows it).
bool audited_split(const OrvaneModel& m, const LoopFacts& f) {
  return f.audit_fraction > 0.0 && !m.honest && f.audit_mode != 0 && m.grow_policy == "depthwise" &&
         !m.extra_trees && f.sample_rows >= 32;
}

using Facts = const LoopFacts&;
using Model = const OrvaneModel&;

constexpr std::optional<HookPoint> kNoPoint;

constexpr UnbuiltOption kUnbuiltOptions[] = {
    // The fit driver: another task's loop, the derived inputs and the prior it prepares before
    // the boosting loop, and the refit after it.
    {"auto_interactions", "auto_interactions", kNoPoint,
     [](Model m, Facts) { return m.auto_interactions; }},
    {"auto_cat_interactions", "auto_cat_interactions", kNoPoint,
     [](Model m, Facts) { return m.auto_cat_interactions; }},
    {"ordered_ctr", "ordered_ctr", kNoPoint, [](Model m, Facts) { return m.ordered_ctr; }},
    {"cat_fold_evidence", "cat_fold_evidence", kNoPoint,
     [](Model m, Facts) { return m.cat_fold_evidence; }},
    {"cfe_residual_rounds", "cfe_residual_rounds", kNoPoint,
     [](Model m, Facts) { return m.cfe_residual_rounds > 0; }},
    {"jit_ltso_enabled", "jit_ltso_enabled", kNoPoint,
     [](Model m, Facts) { return m.jit_ltso_enabled; }},
    // (A multiclass fit fits no prior and runs no refit: the options leave it as it is.)
    {"vertical_init", "vertical_init", kNoPoint,
     [](Model m, Facts) { return m.vertical_init && !multiclass(m); }},

    // The multiclass loop's steps that are not built: its other tree paths, the row splits,
    // leaf refits and shrinkages of its per-class trees, and its passes after the rounds. (The
    // rows at the single-output loop's points below do not concern it.)
    {"multi_output_tree", "multi_output_tree", kNoPoint,
     [](Model m, Facts) { return multiclass(m) && m.multi_output_tree; }},
    {"multiclass_pair_sequence", "multiclass_pair_sequence", kNoPoint,
     [](Model m, Facts) {
       return multiclass(m) && m.multiclass_pair_sequence && m.n_trees_per_round == 1 &&
              !m.honest && !m.multi_output_tree;
     }},
    {"fold_ordered", "fold_ordered", kNoPoint,
     [](Model m, Facts f) {
       return multiclass(m) && m.fold_ordered >= 2 && !m.multi_output_tree &&
              f.n_rows >= saturating_mul(4, m.fold_ordered);
     }},
    {"main_effect_interval", "main_effect_interval", kNoPoint,
     [](Model m, Facts f) {
       return multiclass(m) && m.main_effect_interval > 0 && f.n_features > 0 &&
              f.n_rounds >= m.main_effect_interval;
     }},
    {"honest", "honest", kNoPoint, [](Model m, Facts) { return multiclass(m) && m.honest; }},
    {"stein_leaves", "stein_leaves", kNoPoint,
     [](Model m, Facts) { return multiclass(m) && m.stein_leaves && !m.honest; }},
    {"adaptive_leaf_experts", "adaptive_leaf_experts", kNoPoint,
     [](Model m, Facts) { return multiclass(m) && m.adaptive_leaf_experts; }},
    {"leaf_eb", "leaf_eb", kNoPoint,
     [](Model m, Facts f) { return multiclass(m) && m.leaf_eb && f.n_rounds > 0; }},
    {"refine_every", "refine_every", kNoPoint,
     [](Model m, Facts f) {
       return multiclass(m) && m.refine_every > 0 && f.n_rounds >= m.refine_every;
     }},
    {"n_leaf_splits", "n_leaf_splits", kNoPoint,
     [](Model m, Facts) { return multiclass(m) && m.n_leaf_splits > 0; }},
    {"n_refine", "n_refine", kNoPoint,
     [](Model m, Facts) { return multiclass(m) && m.n_refine > 0; }},

    // The single-output loop's points, in round order.
    // Fold-ordered boosting is built, but as defined its out-of-fold steps feed on themselves:
    // on 2,000 rows of a smooth regression target the training error grows from 0.64 after 50
    // rounds to about 3e9 after 200, and a "binary" fit's scores never move from the start. It
    // stays refused until it is mended.
    {"fold_ordered", "fold_ordered", HookPoint::kGradientScores,
     [](Model m, Facts f) {
       return fold_ordered_count(m.fold_ordered, multiclass(m), f.ordered_active, m.ncl_lambda,
                                 m.dart_rate, f.n_rows) > 0;
     }},
    {"cyclic_features", "cyclic_features", HookPoint::kRoundPlan,
     [](Model m, Facts) { return m.cyclic_features; }},
    {"ncl_lambda", "ncl_lambda", HookPoint::kRoundPlan,
     [](Model m, Facts f) {
       return m.ncl_lambda > 0.0 && f.base_trees_per_round >= 2 && f.n_features >= 2;
     }},
    {"main_effect_interval", "main_effect_interval", HookPoint::kRoundPlan,
     [](Model m, Facts f) {
       return m.main_effect_interval > 0 && !m.cyclic_features && f.n_features > 0 &&
              f.n_rounds >= m.main_effect_interval;
     }},
    {"n_trees_per_round", "n_trees_per_round", HookPoint::kParallelRound,
     [](Model, Facts f) { return f.base_trees_per_round > 1; }},
    {"goss_top_rate", "goss_top_rate", HookPoint::kTreeSample,
     [](Model m, Facts f) {
       return f.base_trees_per_round <= 1 && m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 &&
              !(m.bagging_temperature > 0.0) && !m.honest;
     }},
    {"honest", "honest", HookPoint::kTreeRowSplit, [](Model m, Facts) { return m.honest; }},
    {"split_audit_fraction", "split_audit_fraction", HookPoint::kTreeRowSplit,
     [](Model m, Facts f) { return fixed_split_audit(m) && audited_split(m, f); }},
    {"bagging_temperature", "bagging_temperature", HookPoint::kTreeRowSplit,
     [](Model m, Facts) { return m.bagging_temperature > 0.0; }},
    {"sibling_block_correction", "sibling_block_correction", HookPoint::kRoundClose,
     [](Model m, Facts f) {
       return m.sibling_block_correction > 0.0 && !(m.dart_rate > 0.0) &&
              f.base_trees_per_round > 1 &&
              (m.task == "binary" || (m.task == "regression" && !(m.huber_delta > 0.0)));
     }},

    // The split kinds and leaf tables of the split search, and the lookahead's use of them.

    // Rows that read the binned matrix's facts: only the loop's consultation can decide them.
    // A depth-wise tree on data with many categorical levels gets an automatic split audit,
    // which the audited grower serves.
    {"", "the audited depth-wise grower (chosen automatically for many categorical levels)",
     HookPoint::kTreeRowSplit,
     [](Model m, Facts f) {
       return f.levels_known && !fixed_split_audit(m) && audited_split(m, f);
     }},
};

// A row at a point of the single-output loop does not concern a multiclass fit, which never
// runs that loop.
bool row_concerns(const UnbuiltOption& row, const OrvaneModel& model) {
  return !row.point || !multiclass(model);
}

}  // namespace

std::span<const UnbuiltOption> unbuilt_options() { return kUnbuiltOptions; }

Status check_unbuilt_options(const OrvaneModel& model, const LoopFacts& facts) {
  for (const UnbuiltOption& row : kUnbuiltOptions) {
    if (row_concerns(row, model) && row.asked(model, facts)) {
      return Status::not_available(std::string(row.what));
    }
  }
  return Status::ok();
}

const UnbuiltOption* unbuilt_step_asked(HookPoint point, const OrvaneModel& model,
                                        const LoopFacts& facts) {
  for (const UnbuiltOption& row : kUnbuiltOptions) {
    if (row.point == point && row.asked(model, facts)) return &row;
  }
  return nullptr;
}

}  // namespace orvane
