// One vector-leaf tree of a multiclass round as the loop describes it before growth, and the
// step that grows it. The jobs of a round share the round's gradients, hessians and
// probabilities (read only) and each writes only its own tree, so they can be built side by
// side.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "grow/vector_leaf_grower.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

struct ClassTreeJob {
  std::vector<uint32_t> rows;             // the rows sampled for the tree
  std::vector<uint8_t> feature_mask;      // one entry per feature, 1 = the tree may split on it
  std::vector<uint32_t> structure_rows;   // the rows an honest tree is grown on
  std::vector<uint32_t> estimation_rows;  // rows an honest tree's leaves are estimated on
  std::vector<uint64_t> in_sample_mask;   // bit r = row r sampled; only for some honest trees
  uint64_t tree_seed = 0;
  uint64_t depth_limit = 0;
  double lambda = 1.0;  // the tree's L2 leaf penalty
  bool oblivious = false;
  bool random_splits = false;
  bool adaptive = false;  // the "adaptive" complexity penalty (depth-wise trees only)
};

// What every job of a round reads: the training matrix, K, the gradients and hessians of all K
// outputs (output k of row r at k x n_rows + r) and the round's probabilities (row-major).
struct ClassRoundInputs {
  const BinnedData* binned = nullptr;
  uint64_t k = 1;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const double> prob;
};

// The grower settings of a job: its own depth, penalty, seed and flags, and the node-search
// options of the model. The searches couple outputs with multiclass_coupled_leaves on unless
// prob_avg is.
ClassTreeSettings class_tree_settings(const OrvaneModel& model, const ClassTreeJob& job);

// Grows the job's tree on its rows (the structure rows of an honest fit). The estimation rows
// and the in-sample mask are not read here: the loop uses them once the tree is built.
DecisionTree build_class_tree(const OrvaneModel& model, const ClassTreeJob& job,
                              const ClassRoundInputs& round);

}  // namespace orvane
