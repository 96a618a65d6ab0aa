// The places in the boosting loop where steps of modes not built yet belong.
//
// The loop calls run_hook at each such place, in the order the steps of a round run. Each point
// lists the options that switch its steps on: while they are all at their defaults the point
// does nothing at all; when one is on it answers not_available naming that option, never a
// stand-in for the real step. check_later_options runs over the same list before training
// starts, so a fit that asks for a missing step fails before it changes the model or grows a
// tree. The issue that builds a step replaces its point's body below and removes its options
// from the list.
//
// The loop computes the next round's gradients during a binary tree's leave-one-out update
// while no step between that update and the next round's gradients can change the scores or the
// objective settings (next_gradients_in_update in boosting_loop.cc): a step built at one of
// those points must be added to that test.
#pragma once

#include <cstdint>
#include <span>

#include "boost/boosting_loop.h"
#include "boost/boosting_state.h"
#include "record/model.h"
#include "platform/status.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

enum class HookPoint : uint8_t {
  kSetUp,             // momentum and Adam memories, ordered and fold-ordered state, phase list
  kRoundSchedules,    // binary schedules, the round's depth and L2 penalty
  kGradientScores,    // the scores the gradients are taken at (ordered or fold scores)
  kGradientShaping,   // momentum, Adam scaling, orthogonalisation, clipping
  kDartDrop,          // DART: dropping trees and recomputing the gradients
  kGrowthVectors,     // residual focus and split criterion: the vectors trees are grown on
  kRoundPlan,         // trees of the round: negative correlation, cyclic order, main effects
  kParallelRound,     // several trees grown at once
  kTreeSample,        // GOSS and pre-drawn samples
  kTreeFeatures,      // cyclic, anchored and adaptive masks; main-effect tree settings
  kTreeRowSplit,      // honest, audited and expert row splits; bagging; per-tree vectors
  kLeafRefits,        // Stein shrinkage, leaf refits, lookup leaves, adaptive terms, experts
  kChainStepScale,    // the ordered-boosting step scale of a new tree
  kChainLeafEb,       // empirical-Bayes shrinkage of a new tree
  kChainLookupAudit,  // the audit of a new tree's lookup leaves
  kChainScoreExtras,  // fold-ordered score update, leaf-correction passes
  kChainBookkeeping,  // DART output cache, NCL refresh, out-of-bag sums, block records
  kRoundClose,        // DART renormalisation, sibling block correction
  kAfterValidation,   // the ordered-boosting step-scale rule, periodic refit
  kRoundEnd,          // the orthogonalisation window of the next round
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
};

// Runs the steps of one point.
Status run_hook(HookPoint point, HookContext& ctx);

// not_available for the first option, over every point, that would switch on a step that is
// not built; ok when the fit needs none.
Status check_later_options(const OrvaneModel& model, const LoopFacts& facts);

// The same for one point.
Status check_later_options(HookPoint point, const OrvaneModel& model, const LoopFacts& facts);

}  // namespace orvane
