#include "boost/rounds/tree_chain.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "boost/leaves/leaf_audit.h"
#include "boost/leaves/leaf_postprocess.h"
#include "boost/leaves/tree_leaf_steps.h"
#include "boost/modes/dart.h"
#include "boost/modes/ordered_boosting.h"
#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "boost/rounds/mode_steps.h"
#include "boost/rounds/sequential_round.h"
#include "boost/rounds/sibling_round.h"
#include "grow/leaves/leaf_shrinkage.h"
#include "platform/numeric.h"
#include "platform/thread_pool.h"
#include "split/histogram/root_ahead.h"
#include "tree/batch_predict.h"
#include "tree/binned_walk.h"
#include "tree/leave_one_out.h"

namespace orvane {
namespace {

// Averaging, learning-rate decay and the step scale of the tree's outputs, then the step clamp.
// Trees of a parallel round arrive with the round's averaging applied.
void scale_new_tree(const BoostingState& st, TreeOrigin origin, DecisionTree& tree,
                    double& output_scale) {
  const TreeChainSettings& s = st.setup.steps.chain;
  const RoundState& round = st.round;
  output_scale = 1.0;
  if (round.trees > 1) {
    const double average = 1.0 / static_cast<double>(round.trees);
    if (origin == TreeOrigin::kSequentialRound) scale_tree_outputs(tree, average);
    output_scale = average;
  }
  const double decay = lr_decay_factor(s.lr_decay, round.index, st.facts.n_rounds);
  if (decay != 1.0) {
    scale_tree_outputs(tree, decay);
    output_scale *= decay;
  }
  scale_by_step_scale(st.ordered, tree, output_scale);
  clamp_node_values(tree, effective_max_delta_step(st.plan.task, s.max_delta_step));
}

// The shrinkages and audits of the tree's values, at the score step it enters with; `trees` the
// ensemble it joins. Returns the factor the empirical-Bayes shrinkage scaled the tree by.
double shrink_new_tree(std::span<const DecisionTree> trees, const BoostingInputs& in,
                       const BinnedData& binned, BoostingState& st, DecisionTree& tree) {
  const TreeChainSettings& s = st.setup.steps.chain;
  if (s.hierarchical_shrinkage > 0.0 && tree.n_nodes() > 0) {
    apply_hierarchical_shrinkage(tree, 0, tree.values[0], s.hierarchical_shrinkage);
  }
  if (st.setup.count_shrink_prior > 0.0) shrink_leaves_by_count(tree, st.setup.count_shrink_prior);
  // The leave-one-out update re-estimates the values as they stand here; it follows the steps
  // below through what they did to each leaf.
  std::vector<double>& unstepped = st.buf.loo_unstepped;
  if (!st.setup.plain_score_update) unstepped.assign(tree.values.begin(), tree.values.end());
  const double leaf_eb_factor = shrink_tree_by_leaf_eb(st.setup.leaf_eb, trees, tree, st.leaf_eb);
  smooth_sibling_leaves(tree, s.leaf_sibling_smooth);
  scale_leaves_by_sign_confidence(SignConfidenceSettings{st.plan.task, s.sign_confidence_gamma},
                                  tree, st.buf.grad, static_cast<std::size_t>(st.facts.n_rows),
                                  [&](std::size_t r) { return find_leaf_binned(tree, binned, r); });
  // The cap measures steps against the configured penalty, not the round's scheduled one.
  cap_leaf_steps(tree, st.setup.steps.penalties.lambda, s.newton_decrement_cap);
  if (unstepped == tree.values) unstepped.clear();
  audit_tree_cat_lookups(st.setup.leaves, st.setup.eval_loss, tree, in.eval, st.buf.eval_scores,
                         st.round.tree_step);
  return leaf_eb_factor;
}

// Whether the next round's gradients can be computed during this tree's score update, block of
// rows by block of rows right after their new scores (then still in cache), sparing that round a
// pass over every row, given that the round's objective takes each row's gradient from that
// row alone. It can when the next round takes them straight from the training scores this update
// leaves, with this round's objective: no sample weights and no binary schedule, no
// leaf-correction passes (they move the scores after this update), this tree the round's only
// one, and another round to come. The steps between this update and the next round's gradients
// that change the scores or the objective (the binary schedules, DART, the periodic refit,
// ordered and fold-ordered scores) are excluded below; a step added there must be added too.
bool next_gradients_follow_update(const BoostingState& st, const BoostingInputs& in) {
  const TreeChainSettings& s = st.setup.steps.chain;
  // The binary schedules change the objective between rounds; DART puts dropped trees back and
  // the periodic refit moves every tree after this update.
  const bool schedules = binary_schedules_set(st.setup.schedules);
  // Ordered and fold-ordered boosting take the gradients at scores of their own.
  return in.sample_weights.empty() && s.leaf_correction == 0 && !schedules &&
         !(s.dart_rate > 0.0) && s.refine_every == 0 && !st.facts.ordered_active &&
         st.folds.count == 0 && st.round.trees == 1 && st.round.index + 1 < in.n_rounds;
}

// Whether the pass that takes the root ahead, one chunk of rows a task, finishes its histogram
// no later than the chunked build would on its own, which splits each chunk's slots into groups
// when the chunks are too few for the threads (see build_row_major_in_chunks): with 10 chunks
// on 8 threads the pass takes two chunks' time where the build takes one and a half. The binary
// and the regression updates take the root ahead only then.
bool root_ahead_keeps_pace(std::size_t n_rows, std::size_t n_slots) {
  const std::size_t threads = current_thread_count();
  const std::size_t chunks = (n_rows - 1) / kRootAheadBlockRows + 1;
  const std::size_t groups =
      threads > 1 && chunks < 2 * threads ? std::min(n_slots, (2 * threads - 1) / chunks + 1) : 1;
  const std::size_t pass_steps = (chunks - 1) / threads + 1;
  const std::size_t build_group_steps = (chunks * groups - 1) / threads + 1;
  return pass_steps * groups <= build_group_steps;
}

// The leave-one-out update of the row-wise logistic objective (see next_gradients_follow_update).
bool next_gradients_in_update(const BoostingState& st, const BoostingInputs& in) {
  return binary_gradients_by_rows(st.round.objective) && next_gradients_follow_update(st, in);
}

// The next tree's root taken during this update (see split/histogram/root_ahead.h), when the update
// computes the next round's gradients (next_gradients_in_update) and no step changes them before
// that round's first tree: no gradient shaping, bagging weights or gradient-based sample, no
// self-score column re-binned at the round's start. Whether that tree is grown on every row,
// with every feature, is its grower's to check; once a tree has turned a root down (another
// grower, a sample of the rows or features) the fit takes no more. Null when none is taken.
RootAhead* root_ahead_for_next_tree(const BinnedData& binned, BoostingState& st) {
  const GradientShapingSettings& s = st.setup.shaping;
  const bool shaped = s.grad_momentum > 0.0 || s.adam_beta2 > 0.0 || s.ortho_alpha > 0.0 ||
                      s.grad_clip > 0.0 || s.focus.alpha > 0.0;
  const bool goss = st.setup.goss.top_rate > 0.0 && st.setup.goss.other_rate > 0.0;
  FitBuffers& buf = st.buf;
  if (buf.root_ahead_refused || shaped || goss || st.setup.steps.chain.bagging_temperature > 0.0 ||
      st.setup.self_score_column.has_value() || buf.all_rows.size() != buf.grad.size()) {
    return nullptr;
  }
  // The matrix stays as it is for the whole fit (no self-score column): one look decides.
  if (!root_ahead_fits(binned, buf.grad.size())) {
    buf.root_ahead_refused = true;
    return nullptr;
  }
  if (!buf.root_ahead) buf.root_ahead = std::make_unique<RootAhead>();
  start_root_ahead(*buf.root_ahead, binned, buf.grad, buf.hess, buf.all_rows);
  return buf.root_ahead.get();
}

// The training rows grouped by equal codes, for an update that walks every row down the tree
// (a tree whose grower did not tell every row's leaf): formed at the first such update, when the
// matrix stays as it is for the whole fit (no self-score column re-binned every round).
const RowGroups& walk_groups(const BinnedData& binned, BoostingState& st) {
  FitBuffers& buf = st.buf;
  if (!buf.loo_groups_formed) {
    if (!st.setup.self_score_column) buf.loo_groups = group_equal_rows(binned);
    buf.loo_groups_formed = true;
  }
  return buf.loo_groups;
}

// The leaf sums of a tree grown on a copy of its sample's rows in list order (a gradient-based
// sample's, see sequential_round.cc), taken from that copy, whose rows lie in order, when it holds
// this tree's rows and the gradients this update reads; null otherwise.
const LeaveOneOutSums* sums_from_row_copy(const ChainTree& t, FitBuffers& buf) {
  const SampleRowCopy& copy = buf.goss_rows;
  const bool fits = t.origin == TreeOrigin::kSequentialRound && !t.rows.empty() &&
                    copy.rows.data() == t.rows.data() && copy.rows.size() == t.rows.size() &&
                    copy.grad_from == buf.grad.data() && copy.hess_from == buf.hess.data();
  if (!fits) return nullptr;
  sum_copied_rows(t.tree, copy.data, copy.grad, copy.hess, buf.loo_scratch, buf.goss_rows_sums);
  return &buf.goss_rows_sums;
}

// The training scores of a binary tree scored leave-one-out on its sampled rows, so that a row's
// margin never contains its own gradient.
void add_leave_one_out_scores(const BoostingInputs& in, const BinnedData& binned, BoostingState& st,
                              const ChainTree& t) {
  const TreeChainSettings& s = st.setup.steps.chain;
  FitBuffers& buf = st.buf;
  RoundState& round = st.round;
  // A row's scores and gradients are its own: computing the next gradients of a block once its
  // scores are final reads nothing another block writes.
  RowsScored next_gradients;
  RootAhead* ahead = nullptr;
  if (next_gradients_in_update(st, in)) {
    if (root_ahead_keeps_pace(buf.train_scores.size(),
                              static_cast<std::size_t>(binned.n_features))) {
      ahead = root_ahead_for_next_tree(binned, st);
    }
    next_gradients = [&](std::size_t begin, std::size_t end) {
      binary_gradient_rows(round.objective, in.labels, buf.train_scores, buf.grad, buf.hess, begin,
                           end);
      if (ahead != nullptr) root_ahead_rows_final(*ahead, begin, end);
    };
  }
  if (buf.loo_gap.size() != buf.train_scores.size()) {
    buf.loo_gap.assign(buf.train_scores.size(), 0.0);
  }
  // The leaf-correction passes take out exactly what this update adds, so it is kept.
  std::span<double> target = buf.train_scores;
  if (s.leaf_correction > 0) {
    buf.tree_first_update.assign(buf.train_scores.size(), 0.0);
    target = buf.tree_first_update;
  }
  // The re-estimated values come from the gradients the whole round shares: they take the
  // tree's scalings, or T trees of a round would each add a full step to their own rows; and
  // the step clamp the tree's values got after those scalings, or the training scores would
  // run ahead of the model.
  const double clamp = effective_max_delta_step(st.plan.task, s.max_delta_step);
  const double value_cap =
      clamp > 0.0 && round.tree_output_scale > 0.0 ? clamp / round.tree_output_scale : 0.0;
  LeaveOneOutInputs loo{buf.grad,
                        buf.hess,
                        round.tree_step,
                        round.tree_output_scale,
                        round.lambda,
                        st.setup.count_shrink_prior,
                        value_cap,
                        t.rows,
                        t.row_leaves,
                        t.loo_sums,
                        ahead != nullptr ? kRootAheadBlockRows : 0,
                        buf.loo_unstepped,
                        ScoreColumn{buf.loo_gap.data(), buf.loo_gap.size(), 1},
                        kLeaveOneOutGapBound};
  if (t.row_leaves.empty()) {
    const RowGroups& groups = walk_groups(binned, st);
    loo.row_group_of = groups.group_of;
    loo.group_firsts = groups.firsts;
  }
  loo.listed_sums = sums_from_row_copy(t, buf);
  leave_one_out_column_outputs(t.tree, binned, ScoreColumn{target.data(), target.size(), 1}, loo,
                               buf.loo_scratch, next_gradients);
  if (next_gradients) round.gradients_ready_round = round.index + 1;
  if (ahead != nullptr) finish_root_ahead(*ahead);
  if (s.leaf_correction > 0) add_scaled_scores(buf.train_scores, buf.tree_first_update, 1.0);
}

// The training scores of a tree that told every row's leaf, plainly stepped. Where the next
// round's gradients read each row's own new score (a "regression" objective that
// regression_gradients_by_rows admits, with next_gradients_follow_update), they are computed in
// the same pass, block by block, and the next tree's root is taken there too when it can be.
void add_cached_scores(const BoostingInputs& in, const BinnedData& binned, BoostingState& st,
                       const ChainTree& t) {
  FitBuffers& buf = st.buf;
  RoundState& round = st.round;
  const bool gradients = regression_gradients_by_rows(round.objective) &&
                         next_gradients_follow_update(st, in) &&
                         tree_predictions_from_cache(t.tree, t.row_leaves, buf.train_scores.size());
  if (!gradients) {
    add_tree_predictions_cached(t.tree, binned, t.row_leaves, buf.train_scores, round.tree_step);
    return;
  }
  RootAhead* ahead = nullptr;
  if (!buf.train_scores.empty() &&
      root_ahead_keeps_pace(buf.train_scores.size(), static_cast<std::size_t>(binned.n_features))) {
    ahead = root_ahead_for_next_tree(binned, st);
  }
  const RowsAdded next_gradients = [&](std::size_t begin, std::size_t end) {
    regression_gradient_rows(round.objective, in.labels, buf.train_scores, buf.grad, buf.hess,
                             begin, end);
    if (ahead != nullptr) root_ahead_rows_final(*ahead, begin, end);
  };
  add_tree_predictions_cached_in_blocks(t.tree, binned, t.row_leaves, buf.train_scores,
                                        round.tree_step, ahead != nullptr ? kRootAheadBlockRows : 0,
                                        next_gradients);
  round.gradients_ready_round = round.index + 1;
  if (ahead != nullptr) finish_root_ahead(*ahead);
}

// The training scores with the tree added, then the updates that follow it (fold-ordered
// scores, leaf-correction passes; the passes come after every other score update of the tree).
void update_training_scores(const BoostingInputs& in, const BinnedData& binned, BoostingState& st,
                            ChainTree& t) {
  FitBuffers& buf = st.buf;
  if (!st.setup.plain_score_update) {
    add_leave_one_out_scores(in, binned, st, t);
  } else if (!t.row_leaves.empty()) {
    add_cached_scores(in, binned, st, t);
  } else {
    add_tree_predictions_binned(t.tree, binned, buf.train_scores, st.round.tree_step);
  }
  const FoldLeafBounds fold_bounds{
      effective_max_delta_step(st.plan.task, st.setup.steps.chain.max_delta_step),
      st.setup.steps.penalties.min_child_weight};
  update_fold_scores(t.tree, binned, st.round, fold_bounds, buf, st.folds);
  // A binary tree scored leave-one-out added its update apart (the plain update adds exactly
  // step x the tree's output).
  LeafCorrectionInputs passes;
  passes.labels = in.labels;
  passes.sample_weights = in.sample_weights;
  passes.round_grad = buf.grad;
  passes.all_rows = buf.all_rows;
  passes.step = st.round.tree_step;
  passes.lambda = st.round.lambda;
  passes.objective = st.round.objective;
  if (!st.setup.plain_score_update) passes.first_update = buf.tree_first_update;
  if (st.setup.cat_tuple) passes.cat_tuple = &*st.setup.cat_tuple;
  run_leaf_correction_passes(st.setup.leaves, t.tree, binned, passes, buf.train_scores,
                             buf.gradient_scratch);
}

// The evaluation scores with the tree added. The self-score column is re-binned every round, so
// splits on it are turned into splits on the raw score first.
void update_eval_scores(const BoostingInputs& in, const BinnedData& binned, BoostingState& st,
                        DecisionTree& tree) {
  bool converted = false;
  if (st.setup.self_score_column) {
    const uint64_t col = *st.setup.self_score_column;
    converted = convert_feature_splits_to_scalar(tree, static_cast<uint32_t>(col),
                                                 checked_at(binned.bin_edges, col));
  }
  const BinnedEvalSet* eval = in.eval;
  if (eval == nullptr || eval->n_eval == 0) return;
  if (converted) {
    add_tree_predictions_matrix_ext(tree, eval->eval_bins, eval->n_eval, st.buf.eval_scores,
                                    eval->eval_lookup_bins, st.round.tree_step);
  } else {
    add_tree_predictions_matrix(tree, eval->eval_bins, eval->n_eval, st.buf.eval_scores,
                                eval->eval_lookup_bins, st.round.tree_step);
  }
}

// What the modes keep of the tree: its in-sample bitset for the refinement (in
// `tree_in_sample`), its DART outputs, its out-of-bag sums, its sibling-block sample; and the NCL
// refresh before the round's next tree.
void record_new_tree(const BoostingInputs& in, const BinnedData& binned, BoostingState& st,
                     const ChainTree& t, std::vector<std::vector<uint64_t>>& tree_in_sample) {
  const TreeChainSettings& s = st.setup.steps.chain;
  if (t.origin == TreeOrigin::kParallelRound && s.keep_in_sample && t.in_sample != nullptr) {
    tree_in_sample.push_back(*t.in_sample);
  }
  if (s.dart_rate > 0.0) st.dart.cache.push_back(dart_cache_entry(t.tree, binned));
  if (st.facts.ordered_active && t.in_sample != nullptr) {
    add_out_of_bag_outputs(t.tree, binned, st.round.tree_step, *t.in_sample, st.ordered.oob);
  }
  record_sibling_block_sample(st.facts, t.in_sample, st.sibling);
  if (t.origin == TreeOrigin::kSequentialRound) {
    refresh_ncl_gradients(s.ncl_lambda, in, t.index_in_round, st.round, st.buf);
  }
}

}  // namespace

void apply_post_tree_chain(OrvaneModel& m, const BoostingInputs& in, const BinnedData& binned,
                           BoostingState& st, ChainTree t) {
  scale_new_tree(st, t.origin, t.tree, st.round.tree_output_scale);
  const double weight = dart_new_tree_weight(st.dart.dropped_trees, st.dart.dropped_weight);
  // The lookup audit weighs the tree at its step.
  st.round.tree_step = weight * st.setup.steps.chain.learning_rate;
  const double leaf_eb_factor = shrink_new_tree(m.trees, in, binned, st, t.tree);
  update_training_scores(in, binned, st, t);
  update_eval_scores(in, binned, st, t.tree);
  record_new_tree(in, binned, st, t, m.tree_in_sample);
  m.dart_tree_weights.push_back(weight);
  // The periodic refit keeps the tree's leaf rule: its leaves stay the Newton step times the
  // share the tree joined with, the empirical-Bayes shrinkage included.
  if (st.setup.steps.modes.refine_every != 0) {
    st.joining_shares.push_back(st.round.tree_output_scale * leaf_eb_factor);
  }
  m.trees.push_back(std::move(t.tree));
}

void rebin_self_score_column(BinnedData& binned, BoostingState& st) {
  constexpr bool kReplaceColumn = true;
  replace_score_column(binned, kReplaceColumn, *st.setup.self_score_column, st.buf.train_scores,
                       st.setup.self_score_bins);
}

}  // namespace orvane
