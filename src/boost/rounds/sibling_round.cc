#include "boost/rounds/sibling_round.h"

#include <algorithm>
#include <span>

#include "boost/modes/sibling_block.h"

namespace orvane {

bool sibling_block_active(double strength, double dart_rate, const ObjectiveSettings& objective,
                          const LoopFacts& f) {
  const Task task = objective.task;
  return strength > 0.0 && !(dart_rate > 0.0) && f.base_trees_per_round > 1 &&
         (task == Task::kBinary || (task == Task::kRegression && !(objective.huber_delta > 0.0)));
}

void set_up_sibling_block(bool active, const FitBuffers& buf, SiblingState& sibling) {
  sibling.active = active;
  sibling.block_in_sample.clear();
  if (!sibling.active) return;
  sibling.start_scores.assign(buf.train_scores.begin(), buf.train_scores.end());
  sibling.start_eval_scores.assign(buf.eval_scores.begin(), buf.eval_scores.end());
  sibling.start_loo_gap.assign(buf.loo_gap.begin(), buf.loo_gap.end());
}

void record_sibling_block_sample(const LoopFacts& facts, const std::vector<uint64_t>* in_sample,
                                 SiblingState& sibling) {
  if (!sibling.active || !facts.ordered_active) return;
  sibling.block_in_sample.push_back(in_sample != nullptr ? *in_sample : std::vector<uint64_t>{});
}

void correct_sibling_block(const TrainedTrees& ensemble, const BoostingInputs& inputs,
                           const BinnedData& binned, BoostingState& st) {
  SiblingState& sibling = st.sibling;
  if (!sibling.active) return;
  const TreeModeSettings& s = st.setup.steps.modes;
  const std::size_t first = std::min<std::size_t>(st.round.start_trees, ensemble.trees.size());
  SiblingBlockInputs in;
  in.task = st.plan.task;
  in.labels = inputs.labels;
  in.class_weights = s.class_weights;
  in.strength = s.sibling_block_correction;
  in.learning_rate = s.learning_rate;
  in.tree_weights = std::span<const double>(ensemble.weights)
                        .subspan(std::min<std::size_t>(first, ensemble.weights.size()));
  in.start_scores = sibling.start_scores;
  if (const BinnedEvalSet* eval = inputs.eval; eval != nullptr) {
    in.start_eval_scores = sibling.start_eval_scores;
    in.eval_bins = eval->eval_bins;
    in.eval_lookup_bins = eval->eval_lookup_bins;
    in.n_eval = eval->n_eval;
  }
  in.ordered = st.facts.ordered_active;
  in.in_sample = sibling.block_in_sample;
  const bool rescaled = apply_sibling_block_correction(
      ensemble.trees.subspan(first), binned, in, st.buf.train_scores, st.buf.eval_scores,
      st.facts.ordered_active ? &st.ordered.oob : nullptr);
  sibling.block_in_sample.clear();
  // The rewritten training scores are the round's starting scores plus the served steps of its
  // rescaled trees: the leave-one-out differences the round's updates added are gone from them,
  // so each row's gap is again what it was when the round started. (Kept as the updates left
  // it, the gap would count differences no score holds, and cut later updates for them.)
  if (rescaled && !st.buf.loo_gap.empty()) {
    if (sibling.start_loo_gap.size() == st.buf.loo_gap.size()) {
      std::copy(sibling.start_loo_gap.begin(), sibling.start_loo_gap.end(), st.buf.loo_gap.begin());
    } else {
      std::fill(st.buf.loo_gap.begin(), st.buf.loo_gap.end(), 0.0);
    }
  }
  // The empirical-Bayes shrinkage takes its spread from the node values of the trees as they
  // are stored; the running sums hold the round's trees as the chain left them, so they are
  // taken again from the rescaled trees.
  if (rescaled) st.leaf_eb.reset();
}

}  // namespace orvane
