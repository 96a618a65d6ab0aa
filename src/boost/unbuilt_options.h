// The one table of the options whose machinery this build does not have yet.
//
// A fit that asks for a step, a grower or a split kind that is missing is refused with "{what}
// is not available yet" (NotImplementedError) instead of being trained with a stand-in. Every
// such refusal of a fit's settings is a row of this table: the option, the condition under which
// the fit would need the missing machinery, and the words the refusal names. The code that
// runs once the table has been consulted (the loop's hook points, the grower dispatch, the
// growers and the split search) does not refuse on its own: reaching a missing step there is an
// internal fault. Building a step means writing it and deleting its rows here.
//
// Two consultations, one table:
// - The fit driver consults it before it touches the model, with facts taken from the options
//   and the shape of the raw inputs (loop_facts_before_binning), so that a refused fit leaves
//   the previous model exactly as it was.
// - The boosting loop consults it again, before its set-up, with the facts of the binned matrix
//   it trains on. One row needs such a fact: the automatic split audit, which the categorical
//   level counts of the matrix choose. For a fit through the driver it is the only row that can
//   still refuse there (after the driver has dropped the old state, so the model is left
//   untrained); a caller that hands the loop a matrix of its own gets every answer there.
//
// Two loops: the rows at a loop point belong to the single-output loop, and a "multiclass" fit,
// which runs the multiclass loop instead, is not asked them; the multiclass loop's own missing
// steps are rows without a point whose condition starts with the task being "multiclass". The
// driver's steps, the growers and the split kinds concern both.
//
// Order: the first row a fit asks for is the one named. The rows follow the fit's own order:
// the fit driver's steps (the derived inputs and the prior it prepares before the boosting
// loop, the refit after it), then the multiclass loop's steps, then the single-output loop's
// points in the order a round runs them, then the grower of the trees and its split search. Rows
// that read facts of the binned matrix come last, so that both consultations name the same row
// whatever else is on.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "boost/boosting_state.h"
#include "boost/round_hooks.h"
#include "platform/status.h"
#include "record/model.h"

namespace orvane {

struct UnbuiltOption {
  // The setting of the model that asks for the machinery: a keyword option, or a fixed setting
  // that only a model file can change; empty when the data choose it.
  std::string_view option;
  // What the refusal names: "{what} is not available yet".
  std::string_view what;
  // The loop point where the step would run; none for the driver's steps, the growers and the
  // split search.
  std::optional<HookPoint> point;
  // Whether a fit with these options and facts would need the machinery.
  bool (*asked)(const OrvaneModel& model, const LoopFacts& facts);
};

// Every row, in the order above.
std::span<const UnbuiltOption> unbuilt_options();

// not_available naming the first row this fit asks for; ok when it needs nothing missing.
// Facts taken before binning (levels_known false) leave the rows that read the matrix's level
// counts unasked.
Status check_unbuilt_options(const OrvaneModel& model, const LoopFacts& facts);

// The first row of this point of the single-output loop that is asked for (the point would have to
// run a step that is missing), or null.
const UnbuiltOption* unbuilt_step_asked(HookPoint point, const OrvaneModel& model,
                                        const LoopFacts& facts);

}  // namespace orvane
