// One vector-leaf tree of a multiclass round as the loop describes it before growth, and the
// step that grows it. The jobs of a round share the round's gradients, hessians and
// probabilities (read only) and each writes only its own tree, so they can be built side by
// side.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "grow/growers/vector_leaf_grower.h"
#include "record/fit_plan.h"
#include "record/model.h"
#include "split/kinds/cat_pair_split.h"
#include "split/scan/tree_penalties.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// What every job's growth reads of the fit's options (see class_tree_options).
struct ClassTreeOptions {
  JitCatPairConfig jit;  // the node searches' categorical pairs
  double colsample_bylevel = 1.0;
  bool honest = false;   // a job grows on its structure rows
  bool coupled = false;  // the searches score coupled vector leaves
};

// The kind of one job's tree and the penalties it is held to. Vector-leaf trees take no L1 term
// and no leaf variance shrinkage: those two stay 0.
struct ClassJobShape : TreePenalties {
  uint64_t depth_limit = 0;
  bool oblivious = false;
  bool random_splits = false;
  bool adaptive = false;  // the "adaptive" complexity penalty (depth-wise trees only)
};

struct ClassTreeJob : ClassJobShape {
  std::vector<uint32_t> rows;             // the rows sampled for the tree
  std::vector<uint8_t> feature_mask;      // one entry per feature, 1 = the tree may split on it
  std::vector<uint32_t> structure_rows;   // the rows an honest tree is grown on
  std::vector<uint32_t> estimation_rows;  // rows an honest tree's leaves are estimated on
  std::vector<uint64_t> in_sample_mask;   // bit r = row r sampled; only for some honest trees
  uint64_t tree_seed = 0;
};

// The model's penalties as the vector-leaf trees, their coupled solve and their joint lookups
// take them: lambda_reg, gamma, min_child_weight, gain_penalty, cat_smooth and random_strength;
// no L1 term and no leaf variance shrinkage.
TreePenalties multiclass_tree_penalties(const OrvaneModel& m);

// What the shapes of a fit's jobs read of its options, filled once at the fit's start.
struct ClassJobOptions {
  TreePenalties penalties;  // the model's lambda, gamma, min_child_weight and gain terms
  GrowPolicy policy = GrowPolicy::kDepthwise;
  uint64_t max_depth = 0;
  uint64_t main_effect_depth = 0;
  bool hetero_trees = false;
  bool random_splits = false;  // extra_trees with prob_avg
};
ClassJobOptions class_job_options(const OrvaneModel& m, GrowPolicy policy);

// The shape of job j of a round of `trees` jobs: the main-effect job, the rows of the
// hetero_trees mix (with at least three jobs) and the default. The mix scales lambda only.
ClassJobShape class_job_shape(const ClassJobOptions& o, uint64_t j, uint64_t trees,
                              bool main_effect);

// What every job of a round reads: the training matrix, K, the gradients and hessians of all K
// outputs (output k of row r at k x n_rows + r) and the round's probabilities (row-major).
struct ClassRoundInputs {
  const BinnedData* binned = nullptr;
  uint64_t k = 1;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const double> prob;
};

// The grower settings of a job: its own depth, penalties, seed and flags, and the fit's
// node-search options. The searches couple outputs with multiclass_coupled_leaves on unless
// prob_avg is.
ClassTreeSettings class_tree_settings(const ClassTreeOptions& o, const ClassTreeJob& job);

// Grows the job's tree on its rows (the structure rows of an honest fit). The estimation rows
// and the in-sample mask are not read here: the loop uses them once the tree is built.
DecisionTree build_class_tree(const ClassTreeOptions& o, const ClassTreeJob& job,
                              const ClassRoundInputs& round);

}  // namespace orvane
