#include "boost/unbuilt_options.h"

#include <string>

#include "platform/numeric.h"

namespace orvane {
namespace {

bool multiclass(const OrvaneModel& m) { return m.task == "multiclass"; }

using Facts = const LoopFacts&;
using Model = const OrvaneModel&;

constexpr std::optional<HookPoint> kNoPoint;

constexpr UnbuiltOption kUnbuiltOptions[] = {
    // The multiclass loop's steps that are not built: its other tree paths, the row splits,
    // leaf refits and shrinkages of its per-class trees, and its passes after the rounds.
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
