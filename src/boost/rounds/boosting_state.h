// The working state of one train_boosting_rounds call, and the per-tree plan of a round.
//
// Everything here lives for one call. The vectors that scale with the row count are allocated
// once at set-up and reused by every round; a round only writes into them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "boost/end_passes/end_pass_settings.h"
#include "boost/leaves/leaf_audit.h"
#include "boost/leaves/leaf_experts.h"
#include "boost/leaves/tree_leaf_steps.h"
#include "boost/modes/dart.h"
#include "boost/modes/gradient_shaping.h"
#include "boost/modes/ordered_boosting.h"
#include "boost/objectives/eval_loss.h"
#include "boost/objectives/objectives.h"
#include "boost/refit/row_groups.h"
#include "boost/rounds/round_step_settings.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "boost/sampling/tree_sampling.h"
#include "boost/schedules/round_plan.h"
#include "boost/schedules/round_schedules.h"
#include "boost/validation/early_stopping.h"
#include "grow/growers/depthwise_grower.h"
#include "platform/numeric.h"
#include "platform/rng.h"
#include "platform/scratch_buffer.h"
#include "record/fit_plan.h"
#include "split/histogram/root_ahead.h"
#include "split/kinds/cat_lookup_search.h"
#include "tree/compact_tree.h"
#include "tree/leave_one_out.h"
#include "tree/row_gather.h"

namespace orvane {

// Facts about a fit that decide which steps can act; derived before anything changes.
struct LoopFacts {
  uint64_t n_rows = 0;
  uint64_t n_rounds = 0;
  // Feature count of the training matrix as the rounds see it (the self-score column included).
  uint64_t n_features = 0;
  bool any_categorical = false;
  bool any_numeric = false;
  bool has_eval = false;
  // Trees per round before any reduction.
  uint64_t base_trees_per_round = 1;
  // Rows of a tree's sample (sample_rows draws this many, or all rows).
  uint64_t sample_rows = 0;
  // The training scores get their own column (self-score splits).
  bool self_score = false;
  // Ordered boosting: ordered_boost on with a row subsample below 1.
  bool ordered_active = false;
  // Parallel rounds grow trees of mixed kinds (hetero_trees with at least 3 trees per round):
  // every third tree is depth-wise whatever grow_policy says.
  bool mixed_round_kinds = false;
  // The split audit a tree of the sample gets: held-out fraction and audit mode (for the
  // depth-wise trees of a round of mixed kinds).
  double audit_fraction = 0.0;
  uint8_t audit_mode = 0;
};

// Rows of a sample drawn by sample_rows at this rate: truncate(rate x n), all n when it covers
// them (with or without bootstrap).
inline uint64_t sample_length(double rate, uint64_t n) {
  const uint64_t k = saturating_cast<uint64_t>(rate * static_cast<double>(n));
  return k >= n ? n : k;
}

// The buffers of a fit: the vectors that scale with the row count, allocated once at set-up (or
// at their first use) and reused by every round; a round only writes into them.
struct FitBuffers {
  FillLaterVector<double> train_scores;
  std::vector<double> eval_scores;  // empty without an evaluation set
  FillLaterVector<double> grad;
  FillLaterVector<double> hess;
  // The vectors trees are grown on: grad and hess themselves unless a step replaces them by
  // grow_grad and grow_hess (residual focus structure modes, Adam, split criterion).
  std::span<double> split_grad;
  std::span<double> split_hess;
  std::vector<double> grow_grad;
  std::vector<double> grow_hess;
  FillLaterVector<uint32_t> all_rows;  // 0 .. n_rows - 1
  // Working buffers of the gradient and leave-one-out kernels.
  GradientScratch gradient_scratch;
  LeaveOneOutScratch loo_scratch;
  // The leave-one-out updates of a binary fit: the tree's values before its leaf steps, and
  // each row's gap between its training margin and the margin the model serves it.
  std::vector<double> loo_unstepped;
  std::vector<double> loo_gap;
  // The training rows grouped by equal codes for the leave-one-out updates that walk every row
  // (formed at the first such update; none when the matrix changes during the fit).
  RowGroups loo_groups;
  bool loo_groups_formed = false;
  // With leaf-correction passes, what a binary tree's leave-one-out update added to each row.
  std::vector<double> tree_first_update;
  // Every row's leaf in the tree just grown, when the grower could tell (see GrowParams).
  FillLaterVector<uint32_t> tree_row_leaves;
  DepthwiseWorkspace depthwise_workspace;  // the buffers of the last tree grown depth-wise
  // The depth-wise buffers of each tree slot of a parallel round, kept between rounds.
  std::vector<DepthwiseWorkspace> round_workspaces;
  // NCL: the fresh gradients between the trees of a round.
  std::vector<double> ncl_grad;
  std::vector<double> ncl_hess;
  // The next round's first root, taken during the last tree's score update when it computed
  // that round's gradients (see root_ahead_for_next_tree); refused once a tree turned one down
  // or the matrix cannot give one, after which the fit takes none.
  std::unique_ptr<RootAhead> root_ahead;
  bool root_ahead_refused = false;  // The gradient-based sample's buffers.
  GossScratch goss_scratch;
  // A gradient-based sample's rows, codes and growth vectors copied in list order for its tree.
  SampleRowCopy goss_rows;
  // The leaf sums of the tree grown on that copy, taken from it for the tree's score update.
  LeaveOneOutSums goss_rows_sums;
};

// What set-up decides once for the whole fit.
struct FitSetup {
  // Feature count as the caller's matrix had it before the loop added columns.
  uint64_t input_features = 0;
  uint64_t self_score_bins = 0;
  std::optional<uint64_t> self_score_column;
  uint64_t leaf_budget = 0;
  std::vector<int8_t> monotone;
  double count_shrink_prior = 0.0;
  // Binary trees score their own sampled rows leave-one-out unless this is set.
  bool plain_score_update = true;
  // Categorical-tuple settings of the adaptive leaf terms; none when tuples are off.
  std::optional<CatTupleConfig> cat_tuple;
  // The options of every leaf step of a new tree.
  TreeLeafSettings leaves;
  // The loss the audits of a new tree judge the evaluation rows by.
  EvalLossSettings eval_loss;
  LeafEbSettings leaf_eb;  // the empirical-Bayes shrinkage of every new tree
  ExpertSettings experts;  // the leaf experts of a tree whose rows were split for them
  // The objective as the fit was given it; every round takes its own objective from it.
  ObjectiveSettings objective;
  RoundSchedules schedules;
  GradientShapingSettings shaping;
  RowSamplingSettings row_sampling;
  // The gradient-based sample options; a round sets its own index.
  GossSettings goss;
  // How every round chooses its trees' features and rows, and what the chain does to them.
  RoundStepSettings steps;
  // What the passes after the last round read.
  EndPassSettings end_passes;
};

// The values of one round, recomputed every round.
struct RoundState {
  uint64_t index = 0;
  // The round whose gradients the last leave-one-out update already computed (see
  // next_gradients_in_update), or none.
  uint64_t gradients_ready_round = UINT64_MAX;
  uint64_t start_trees = 0;  // ensemble size when the round started
  uint64_t depth = 0;
  double lambda = 0.0;
  // The round's objective: the fit's, with the binary schedules of the round.
  ObjectiveSettings objective;
  // The scores this round's gradients are taken at (the training scores unless a step says
  // otherwise).
  std::span<const double> gradient_scores;
  uint64_t trees = 1;
  // Negative-correlation learning shapes this round's trees (it keeps the round sequential).
  bool ncl_active = false;
  // A step of the sequential path ended the round before all its trees were grown.
  bool ended_early = false;
  RoundPath path = RoundPath::kSequential;
  // The round's cyclic order (read by the parallel path) and the leader of a main-effect round.
  std::vector<uint32_t> cyclic_list;
  std::optional<uint32_t> main_effect_leader;
  // Samples drawn for every tree before the first one is grown (one per tree, or none).
  std::vector<std::vector<uint32_t>> samples;
  // The round's single tree is sampled by gradient.
  bool goss_on = false;
  // The column sample of the round's trees, with the usage record the round started with.
  FeatureSamplingSettings feature_sampling;
  // The score step of the tree in the chain, and what the chain has multiplied that tree by so
  // far (the round's averaging, the learning-rate decay, the step scale): the leave-one-out
  // values, re-estimated from the gradients, take the same factor.
  double tree_step = 0.0;
  double tree_output_scale = 1.0;
};

// DART: every tree's output on the training rows, and this round's dropped trees with the sum of
// their weights.
struct DartState {
  std::vector<DartCacheEntry> cache;
  std::vector<uint64_t> dropped_list;
  uint64_t dropped_trees = 0;
  double dropped_weight = 0.0;
};

// Ordered boosting: the step scale (1 while ordered boosting is off) and its rule's state, the
// out-of-bag sums and the scores the gradients are taken at.
struct OrderedState {
  bool step_scale_active = false;
  StepScaleState step_rule;
  OutOfBagSums oob;
  std::vector<double> scores;
  // Every row's training score at the start of the fit (its initial score or vertical prior
  // margin, else base_score), from which the out-of-bag extrapolations start.
  std::vector<double> starts;
};

// Fold-ordered boosting: fold count (0 = off), each row's fold and the K x n fold scores, fold
// by fold; the scores the round's gradients are taken at.
struct FoldOrderedState {
  uint64_t count = 0;
  std::vector<uint8_t> fold_of_row;
  std::vector<double> fold_scores;
  std::vector<double> gradient_scores;
};

// The memory of the gradient shaping: last round's shaped gradients (momentum) and the running
// second moment (Adam), allocated only when their option is on; the round's Adam scale s (sqrt of
// the mean moment); and the trees [ortho_first, ortho_last) of the previous round that the
// orthogonalisation takes leaf means from.
struct ShapingMemory {
  std::vector<double> prev_grad;
  std::vector<double> prev_hess;
  std::vector<double> adam_v;
  double adam_scale = 0.0;
  uint64_t ortho_first = 0;
  uint64_t ortho_last = 0;
};

// Sibling block correction of the round: whether it runs, the training and evaluation scores
// the round started from, the leave-one-out gaps they held (empty: none yet, all 0), and with
// ordered boosting each tree's sample bitset.
struct SiblingState {
  bool active = false;
  std::vector<double> start_scores;
  std::vector<double> start_eval_scores;
  std::vector<double> start_loo_gap;
  std::vector<std::vector<uint64_t>> block_in_sample;
};

// Sequential rounds: the adaptive cyclic order's state, the root-anchor counts and the usage
// counts of the pressure-steered masks (empty when not used).
struct CyclicState {
  CyclicRound order;
  std::vector<uint64_t> anchor_counts;
  std::vector<uint64_t> mask_usage;
};

// The periodic refit's leaf of every training row in the trees it walked, kept for its next
// refit: a refit changes leaf values only, so a tree whose routing is still the one recorded
// sends every row to the same leaf again. One-byte leaves for trees of up to 256 nodes, two-byte
// ones for trees of up to 65,536; at most kMaxBytes in all (later trees are walked each time).
struct RefitLeafCache {
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;
  struct Entry {
    std::vector<CompactNode> routing;  // the tree's routing when its leaves were recorded
    uint32_t depth = 0;
    std::vector<uint8_t> leaves8;
    std::vector<uint16_t> leaves16;
  };
  std::vector<Entry> trees;  // by tree index
  std::size_t bytes = 0;
};

// The trees of the ensemble in training and their tree weights (one per tree with DART, else
// possibly none), as the round steps that rework trees already in it see them: they change trees
// and weights in place, never how many there are.
struct TrainedTrees {
  std::span<DecisionTree> trees;
  std::span<double> weights;
};

// The working state of one train_boosting_rounds call.
struct BoostingState {
  FitPlan plan;
  LoopFacts facts;
  FitSetup setup;
  FitBuffers buf;
  Rng rng{0};
  ValidationTracker validation;
  // The ensemble's node-value statistics of the leaf empirical Bayes.
  LeafEbStats leaf_eb;
  RoundState round;
  DartState dart;
  OrderedState ordered;
  FoldOrderedState folds;
  ShapingMemory shaping;
  SiblingState sibling;
  CyclicState cyclic;
  RefitLeafCache refit_leaves;
  // With the periodic refit, each tree's share of its step when it joined, one per tree: the
  // factor the post-tree chain scaled it by (the averaging over the round's trees, the
  // learning-rate decay, the ordered step scale, the empirical-Bayes shrinkage).
  std::vector<double> joining_shares;
};

// One tree of a sequential round: its rows, features and settings, as the steps before growth
// leave them.
struct TreePlan {
  uint64_t index = 0;  // within the round
  // The sample: a view of `all_rows`, of `sample_storage`, or of a list a step keeps.
  std::span<const uint32_t> sample;
  std::vector<uint32_t> sample_storage;
  bool sample_set = false;
  // The rows the grower sees, and rows held back for estimation, audits or calibration.
  std::span<const uint32_t> build_rows;
  std::vector<uint32_t> build_storage;  // the build rows when a row split chose them
  std::vector<uint32_t> held_out_rows;
  std::vector<uint32_t> calibration_rows;
  // The sample as a bitset (bit r = training row r), when a step needs it.
  std::optional<std::vector<uint64_t>> in_sample;
  uint64_t depth = 0;
  double lambda = 0.0;
  GrowPolicy policy = GrowPolicy::kDepthwise;
  bool extra_trees = false;
  // False only for a main-effect tree: the growers then get no alternative split kinds.
  bool ordinary = true;
  FeatureMask mask;
  bool mask_set = false;
  std::optional<uint64_t> forced_root;
  double audit_fraction = 0.0;
  uint8_t audit_mode = 0;
  bool honest_split = false;
  bool audited_split = false;
  bool expert_split = false;
  uint64_t grower_seed = 0;
  // The leaves are refit on the round's gradients after growth (the tree was grown on vectors a
  // split criterion or the residual focus replaced).
  bool refit_on_round_gradients = false;
};

}  // namespace orvane
