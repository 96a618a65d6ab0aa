// The trained ensemble as the passes after the last round read and rework it: they refit its
// trees' leaves, cut or add splits and weigh candidates by the margins the model serves, but
// never add or drop a tree, move the start score or read an option. A view into the model: it
// stays valid while the model's trees and tree weights are not resized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "record/model.h"
#include "tree/decision_tree.h"

namespace orvane {

struct ServedEnsemble {
  std::span<DecisionTree> trees;
  // The weight tree t's output is multiplied by (DART, the corrective block refit); a tree
  // beyond the list weighs 1.
  std::span<const double> weights;
  // Per tree, the bit set of the training rows it was grown on (empty: not kept).
  std::span<const std::vector<uint64_t>> in_sample;
  // The margin of a training row that has no start of its own.
  double base_score = 0.0;
  double learning_rate = 0.0;
  // The share of learning_rate a per-class ensemble of the multiclass loop adds its trees with
  // (1 elsewhere).
  double class_scale = 1.0;

  // The step every tree's output is added with before its weight: learning_rate x class_scale.
  double step() const { return learning_rate * class_scale; }
};

// The view of the model's trained ensemble.
ServedEnsemble served_ensemble(OrvaneModel& m);

}  // namespace orvane
