/*
 * Points spans at the model's own trees, weights and bitsets, so edits reach it, and copies the
 * scalars.
 */
#include "boost/settings/served_ensemble.h"

namespace orvane {

ServedEnsemble served_ensemble(OrvaneModel& m) {
  ServedEnsemble e;
  e.trees = m.trees;
  e.weights = m.dart_tree_weights;
  e.in_sample = m.tree_in_sample;
  e.base_score = m.base_score;
  e.learning_rate = m.learning_rate;
  e.class_scale = m.multiclass_tree_lr_scale;
  return e;
}

}  // namespace orvane
