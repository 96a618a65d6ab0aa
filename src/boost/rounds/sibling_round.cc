#include "boost/rounds/sibling_round.h"

#include <algorithm>
#include <span>

#include "boost/modes/sibling_block.h"

namespace orvane {

bool sibling_block_active(const OrvaneModel& m, const LoopFacts& f) {
  return m.sibling_block_correction > 0.0 && !(m.dart_rate > 0.0) && f.base_trees_per_round > 1 &&
         (m.task == "binary" || (m.task == "regression" && !(m.huber_delta > 0.0)));
}

void set_up_sibling_block(HookContext& ctx) {
  BoostingState& st = ctx.state;
  st.sibling_active = sibling_block_active(ctx.model, st.facts);
  st.block_in_sample.clear();
  if (!st.sibling_active) return;
  st.sibling_start_scores.assign(st.train_scores.begin(), st.train_scores.end());
  st.sibling_start_eval_scores.assign(st.eval_scores.begin(), st.eval_scores.end());
}

void record_sibling_block_sample(HookContext& ctx) {
  BoostingState& st = ctx.state;
  if (!st.sibling_active || !st.facts.ordered_active) return;
  st.block_in_sample.push_back(ctx.tree_in_sample != nullptr ? *ctx.tree_in_sample
                                                             : std::vector<uint64_t>{});
}

void correct_sibling_block(HookContext& ctx) {
  OrvaneModel& m = ctx.model;
  BoostingState& st = ctx.state;
  if (!st.sibling_active) return;
  const std::size_t first = std::min<std::size_t>(st.round_start_trees, m.trees.size());
  SiblingBlockInputs in;
  in.task = task_of(m.task);
  in.labels = ctx.inputs.labels;
  in.class_weights = m.class_weights;
  in.strength = m.sibling_block_correction;
  in.learning_rate = m.learning_rate;
  in.tree_weights = std::span<const double>(m.dart_tree_weights)
                        .subspan(std::min<std::size_t>(first, m.dart_tree_weights.size()));
  in.start_scores = st.sibling_start_scores;
  if (const BinnedEvalSet* eval = ctx.inputs.eval; eval != nullptr) {
    in.start_eval_scores = st.sibling_start_eval_scores;
    in.eval_bins = eval->eval_bins;
    in.eval_lookup_bins = eval->eval_lookup_bins;
    in.n_eval = eval->n_eval;
  }
  in.ordered = st.facts.ordered_active;
  in.in_sample = st.block_in_sample;
  apply_sibling_block_correction(std::span<DecisionTree>(m.trees).subspan(first), ctx.binned, in,
                                 st.train_scores, st.eval_scores, st.oob.sum, st.oob.sum_sq);
  st.block_in_sample.clear();
}

}  // namespace orvane
