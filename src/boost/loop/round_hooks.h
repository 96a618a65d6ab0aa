// The places in the boosting loop where the steps of the optional modes belong.
//
// The loop calls run_hook at each such place, in the order the steps of a round run; each point
// lists in its comment below the steps it holds, and run_hook runs those the fit's options ask
// for.
//
// The loop computes the next round's gradients during a binary tree's leave-one-out update
// while no step between that update and the next round's gradients can change the scores or the
// objective settings (next_gradients_in_update in boosting_loop.cc): a step built at one of
// those points must be added to that test.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/loop/boosting_loop.h"
#include "boost/loop/boosting_state.h"
#include "platform/status.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

enum class HookPoint : uint8_t {
  kSetUp,             // momentum and Adam memories, ordered and fold-ordered state, phase list
                      // (built)
  kRoundSchedules,    // binary schedules, the round's depth and L2 penalty (built)
  kGradientScores,    // the scores the gradients are taken at (ordered or fold scores) (built)
  kGradientShaping,   // momentum, Adam scaling, orthogonalisation, clipping (built)
  kDartDrop,          // DART: dropping trees and recomputing the gradients (built)
  kGrowthVectors,     // residual focus and split criterion: the vectors trees are grown on
                      // (built)
  kRoundPlan,         // trees of the round: negative correlation, cyclic order, main effects,
                      // the path, pre-drawn samples, the sibling block's starting scores (built)
  kParallelRound,     // several trees grown at once (built: the path itself runs apart)
  kTreeSample,        // GOSS and pre-drawn samples (built)
  kTreeFeatures,      // cyclic, anchored and adaptive masks; main-effect tree settings (built)
  kTreeRowSplit,      // honest and expert row splits; bagging; per-tree vectors
                      // (built: honest splits, bagging, the sample's bitset and the vectors;
                      // the audited row split runs in the loop just before this point, the
                      // expert split just after it, once the other splits are known)
  kLeafRefits,        // Stein shrinkage, leaf refits, lookup leaves, adaptive terms, experts
                      // (built)
  kChainStepScale,    // the ordered-boosting step scale of a new tree (built)
  kChainLeafEb,       // empirical-Bayes shrinkage of a new tree
  kChainLookupAudit,  // the audit of a new tree's lookup leaves
  kChainScoreExtras,  // fold-ordered score update, leaf-correction passes (built)
  kChainBookkeeping,  // DART output cache, NCL refresh, out-of-bag sums, block records
                      // (built: the DART cache, the NCL refresh, the out-of-bag sums and the
                      // block records)
  kRoundClose,        // DART renormalisation, sibling block correction (built)
  kAfterValidation,   // the ordered-boosting step-scale rule, periodic refit (built)
  kRoundEnd,          // the orthogonalisation window of the next round (built)
  kEndOfTraining,     // extra leaf splits, refinement, leaf-linear check, soft bandwidth,
                      // categorical offsets
};

// What a point may read and change.
struct HookContext {
  OrvaneModel& model;
  const BoostingInputs& inputs;
  BinnedData& binned;
  BoostingState& state;
  TreePlan* tree_plan = nullptr;  // the tree being prepared (tree points only)
  DecisionTree* tree = nullptr;   // the tree in the chain (chain points only)
  // The sampled rows of the tree in the chain as a bitset, when it has one (chain points only).
  const std::vector<uint64_t>* tree_in_sample = nullptr;
};

// Runs the steps of one point.
Status run_hook(HookPoint point, HookContext& ctx);

// Whether the end-of-training soft-prediction bandwidth search runs: a bandwidth is given (a
// negative one asks for the search) for "regression" or "binary".
bool soft_bandwidth_search_on(const OrvaneModel& model);

// Whether the end-of-training categorical offset maps are fitted: "binary" with a positive
// smoothing, at least one pass and a categorical feature flag.
bool categorical_offsets_on(const OrvaneModel& model);

}  // namespace orvane
