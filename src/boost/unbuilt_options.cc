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
    // The fit driver: the derived inputs it prepares before the boosting loop.
    {"ordered_ctr", "ordered_ctr", kNoPoint, [](Model m, Facts) { return m.ordered_ctr; }},
    {"cat_fold_evidence", "cat_fold_evidence", kNoPoint,
     [](Model m, Facts) { return m.cat_fold_evidence; }},
    {"cfe_residual_rounds", "cfe_residual_rounds", kNoPoint,
     [](Model m, Facts) { return m.cfe_residual_rounds > 0; }},

    // The multiclass loop's vector-leaf trees.
    {"multi_output_tree", "multi_output_tree", kNoPoint,
     [](Model m, Facts) { return multiclass(m) && m.multi_output_tree; }},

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
