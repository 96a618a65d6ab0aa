// The parallel path of a boosting round: every tree of the round grown at once, each as one task
// of the fit's pool with a generator of its own, so that the trees do not depend on the thread
// count or on the order in which the tasks run. The caller draws the samples and the seeds, and
// afterwards sends the returned trees through the post-tree chain in tree order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/leaves/tree_leaf_steps.h"
#include "boost/rounds/grower_dispatch.h"
#include "boost/rounds/round_step_settings.h"
#include "boost/sampling/feature_sampling.h"
#include "grow/growers/depthwise_grower.h"
#include "grow/node/grow_params.h"
#include "record/fit_plan.h"
#include "split/kinds/cat_lookup_search.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/leave_one_out.h"

namespace orvane {

// One tree of a parallel round, ready for the post-tree chain.
struct RoundTree {
  // Grown, leaf steps done, and already multiplied by the round's tree scale.
  DecisionTree tree;
  // The honest estimation rows when the honest split made some, else the rows it was grown on.
  std::vector<uint32_t> rows;
  // The tree's rows as a bitset (bit r = training row r), when its task built one.
  std::optional<std::vector<uint64_t>> in_sample;
  // Every training row's leaf (4294967295 for rows not grown on) from a leaf-wise tree; empty
  // for the other growers.
  FillLaterVector<uint32_t> row_leaves;
  // Its leave-one-out leaf sums over `rows` on the round's gradients, when the inputs asked for
  // them and row_leaves gives every row's leaf.
  std::optional<LeaveOneOutSums> loo_sums;
};

// What the caller hands grow_round_trees besides the model, the matrix and the growers. Every
// span must outlive the call.
struct RoundTreeInputs {
  // Tree i's generator seed, one per tree.
  std::span<const uint64_t> seeds;
  // Row samples, one per tree (the round's sample_rows_for_round).
  std::span<const std::vector<uint32_t>> row_samples;
  // The leader of a main-effect round: tree 0 then grows depth-wise on it alone.
  std::optional<uint32_t> main_effect_leader;
  // With cyclic_features: the round's cycled features in order; trees beyond the list cycle
  // through (round x T + i) mod n_features.
  std::span<const uint32_t> cyclic_list;
  uint64_t round = 0;
  // The fit's task and grow policy (the trees of a round of mixed kinds take their own).
  Task task = Task::kRegression;
  GrowPolicy policy = GrowPolicy::kDepthwise;
  uint64_t round_depth = 0;
  double lambda_eff = 0.0;
  // The vectors the trees are grown on, and the round's gradients the leaf refits read.
  std::span<const double> split_grad;
  std::span<const double> split_hess;
  std::span<const double> grad;
  std::span<const double> hess;
  // The growth vectors were replaced by a split criterion, or reweighted by the residual
  // focus or the Adam moments: every tree's leaves are refit on grad and hess.
  bool refit_for_criterion = false;
  bool refit_for_focus = false;
  const CatTupleConfig* cat_tuple = nullptr;
  // The fit's leaf-step options (set-up's record; never null when a round grows trees).
  const TreeLeafSettings* leaves = nullptr;
  // The fit's round-step options (set-up's record; never null when a round grows trees), and
  // the round's column sample with the usage record it started with.
  const RoundStepSettings* steps = nullptr;
  FeatureSamplingSettings feature_sampling;
  // The chain scores the trees leave-one-out: each task takes its tree's leaf sums.
  bool leave_one_out_sums = false;
  // 1 / T: every output of every tree is multiplied by it.
  double tree_scale = 1.0;
};

// The settings one tree of the round takes before growth.
struct RoundTreeSettings {
  GrowPolicy policy = GrowPolicy::kDepthwise;
  uint64_t depth = 0;
  double lambda = 0.0;
  bool extra_trees = false;
  // Tree 0 of a main-effect round: depth-wise on the leader alone.
  bool main_effect = false;
};

// Tree i's settings in a round of `n_trees` trees: the main-effect tree; with hetero_trees and
// at least 3 trees the kinds turn by i mod 3 (depth-wise as asked; oblivious at depth
// max(d - 1, 2) with lambda doubled; extra-randomized depth-wise one level deeper with lambda
// halved); otherwise the fit's policy, depth d and lambda.
RoundTreeSettings round_tree_settings(const RoundStepSettings& s, GrowPolicy fit_policy, uint64_t i,
                                      uint64_t n_trees, uint64_t round_depth, double lambda_eff,
                                      bool main_effect_round);

// Grows the round's trees (one per seed) and returns them in tree order. `grow_template` holds
// the settings every tree shares (depthwise_grow_params); `workspaces` keeps the depth-wise
// buffers of each tree slot between rounds (a slot beyond it allocates afresh). The growers
// and leaf steps may open nested parallel work on the same pool.
std::vector<RoundTree> grow_round_trees(const BinnedData& binned, const RoundTreeInputs& in,
                                        const GrowerSet& growers, const GrowParams& grow_template,
                                        std::span<DepthwiseWorkspace> workspaces = {});

}  // namespace orvane
