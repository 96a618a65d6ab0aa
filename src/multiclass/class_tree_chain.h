// The post-processing every tree of a multiclass round goes through before it is stored, on the
// per-class and pair paths and for each class clone of a vector-leaf tree: the learning-rate
// decay, the step clamp, the 1/T scale, count and hierarchical shrinkage, the empirical-Bayes
// shrinkage against the trees stored so far, sibling smoothing, the sign confidence and the
// Newton cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "boost/leaves/leaf_audit.h"
#include "boost/leaves/leaf_postprocess.h"
#include "multiclass/class_leaf_guard.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// What the chain reads of the fit's options, filled once at the fit's start.
struct ClassChainSettings {
  LrDecaySettings lr_decay;  // its step clamp is the multiclass step cap
  LeafEbSettings leaf_eb;
  double leaf_sibling_smooth = 0.0;
  SignConfidenceSettings sign;
  double lambda = 1.0;  // the Newton cap's L2 penalty
  double newton_decrement_cap = 0.0;
};
ClassChainSettings class_chain_settings(const OrvaneModel& m);

struct ClassTreeChain {
  uint64_t round = 0;
  uint64_t n_rounds = 0;
  uint64_t trees = 1;              // T, the trees a class (or the pair) gets in a round
  double tree_factor = 1.0;        // f = 1 / T when T >= 2
  double count_prior = 0.0;        // c
  LeafEbStats* leaf_eb = nullptr;  // needed with leaf_eb on
  // The ensemble's trees stored so far, which the empirical-Bayes shrinkage measures (needed
  // with leaf_eb on).
  const std::vector<DecisionTree>* stored = nullptr;
  // When given: the values before the leaf steps that follow the scalings and shrinkages (for a
  // leave-one-out margin update to follow them), left empty when those steps changed none.
  std::vector<double>* unstepped = nullptr;
};

// Runs the chain on `tree` whose class gradients over the n_rows training rows are `g`.
// `leaf_of_row`, when it holds one entry per training row, is every row's leaf in the tree (the
// rows are walked otherwise).
void post_process_class_tree(const ClassChainSettings& s, const BinnedData& binned,
                             DecisionTree& tree, std::span<const double> g, std::size_t n_rows,
                             const ClassTreeChain& chain,
                             std::span<const uint32_t> leaf_of_row = {});

}  // namespace orvane
