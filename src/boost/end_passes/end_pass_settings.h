// What the passes after the last round read of the options, read once at the fit's set-up: the
// passes themselves take this record and the served ensemble, never the model. The record
// points into the model (the objective's class weights): it must not outlive it.
#pragma once

#include <cstdint>
#include <vector>

#include "boost/objectives/eval_loss.h"
#include "boost/objectives/objectives.h"
#include "record/fit_plan.h"
#include "record/model.h"
#include "split/scan/tree_penalties.h"

namespace orvane {

// The leaf terms a refinement fits beside the leaf values.
struct LeafTermSettings {
  bool leaf_linear = false;
  bool ramp = false;
  uint64_t ramp_k = 0;
  // leaf_quadratic with leaf_linear.
  bool quadratic = false;
  // The fit chose automatic interaction pairs (auto_interactions with pairs found): on a matrix
  // of 5000 rows or more they take the quadratic terms' place.
  bool interaction_pairs = false;
};

// The soft-prediction bandwidth search.
struct SoftSearchSettings {
  // soft_leaf_bandwidth: > 0 tried alone, < 0 asks for the search over a few bandwidths, 0 off.
  double bandwidth = 0.0;
  uint64_t passes = 0;  // soft_leaf_passes
};

// The categorical offset maps of "binary" models.
struct CatOffsetSettings {
  double smooth = 0.0;         // cat_offset_smooth
  uint64_t passes = 0;         // cat_offset_passes
  std::vector<bool> features;  // cat_features: the raw columns flagged categorical
};

struct EndPassSettings {
  // The task and the evaluation metric (which sets the margin the linear leaf terms must beat).
  FitPlan plan;
  ObjectiveSettings objective;
  EvalLossSettings eval_loss;
  TreePenalties penalties;
  double ramp_lambda = 0.0;      // the ridge of the leaf terms' slopes
  double split_pessimism = 0.0;  // raises the collapse threshold
  uint64_t n_leaf_splits = 0;
  uint64_t n_refine = 0;
  uint64_t seed = 0;
  LeafTermSettings leaf_terms;
  SoftSearchSettings soft;
  CatOffsetSettings cat_offsets;

  Task task() const { return plan.task; }
};

EndPassSettings end_pass_settings(const OrvaneModel& m);

}  // namespace orvane
