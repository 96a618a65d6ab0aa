// The penalties every node and leaf of a tree is held to, in one record: the settings of the
// growers, the split searches and the leaf solvers each embed it (as their base), so the fit fills
// it once from the options and hands it down whole instead of field by field.
#pragma once

namespace orvane {

struct TreePenalties {
  double lambda = 1.0;            // L2 term of every leaf value and gain
  double l1 = 0.0;                // L1 term: soft threshold of every gradient sum when > 0
  double gamma = 0.0;             // cost subtracted from every gain
  double min_child_weight = 1.0;  // least hessian sum of a child
  double gain_penalty = 0.0;      // variance penalty of the gain, used when > 0
  double cat_smooth = 0.0;        // smoothing strength of the categorical orderings
  double random_strength = 0.0;   // strength of the seeded gain noise, used when > 0
  double leaf_var_shrink = 0.0;   // shrink of a leaf value by its variance, used when > 0
  // Factor of the missing-value penalty: the round's chance-gain scale where the objective
  // shrinks the gradients against the curvature (the binary focal weight), else exactly 1.
  double missing_scale = 1.0;
};

}  // namespace orvane
