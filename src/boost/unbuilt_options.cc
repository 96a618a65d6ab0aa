#include "boost/unbuilt_options.h"

#include <string>

#include "platform/numeric.h"

namespace orvane {
namespace {

bool multiclass(const OrvaneModel& m) { return m.task == "multiclass"; }
bool multi_output(const OrvaneModel& m) { return multiclass(m) && m.multi_output_tree; }

using Facts = const LoopFacts&;
using Model = const OrvaneModel&;

constexpr std::optional<HookPoint> kNoPoint;

constexpr UnbuiltOption kUnbuiltOptions[] = {
    // The multiclass loop's vector-leaf trees: the oblivious vector-leaf grower (asked for by
    // the policy, or by every third tree of a mixed round), the categorical-pair node search and
    // the joint class-lookup leaves of three classes or more.
    {"multi_output_tree", "multi_output_tree", kNoPoint,
     [](Model m, Facts) { return multi_output(m) && m.grow_policy == "oblivious"; }},
    {"multi_output_tree", "multi_output_tree", kNoPoint,
     [](Model m, Facts) { return multi_output(m) && m.hetero_trees && m.n_trees_per_round >= 3; }},
    {"multi_output_tree", "multi_output_tree", kNoPoint,
     [](Model m, Facts) { return multi_output(m) && m.jit_catpair_enabled; }},
    {"multi_output_tree", "multi_output_tree", kNoPoint,
     [](Model m, Facts f) {
       return multi_output(m) && m.adaptive_leaf_experts && m.cat_lookup_smooth > 0.0 &&
              f.n_classes >= 3;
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
