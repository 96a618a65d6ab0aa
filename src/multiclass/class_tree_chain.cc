/*
 * Turns the freshly grown values of one multiclass tree into those to be stored, editing the tree
 * in place. The settings are derived from the model ahead of time, while each call brings its own
 * round and pointers in the chain struct. Each step works on the values the previous one left, so
 * their order affects the result.
 */
#include "multiclass/class_tree_chain.h"

#include "boost/leaves/leaf_postprocess.h"
#include "multiclass/class_tree_job.h"
#include "platform/status.h"
#include "tree/binned_walk.h"

namespace orvane {

ClassChainSettings class_chain_settings(const OrvaneModel& m) {
  ClassChainSettings s;
  s.lr_decay =
      LrDecaySettings{m.lr_decay, multiclass_step_cap(m.max_delta_step), m.hierarchical_shrinkage};
  s.leaf_eb = leaf_eb_settings(m);
  s.leaf_sibling_smooth = m.leaf_sibling_smooth;
  s.sign = SignConfidenceSettings{task_of(m.task), m.sign_confidence_gamma};
  // This is the model's own lambda: a tree of the hetero_trees mix that grew with it doubled or
  // halved is still capped with the unscaled value.
  s.lambda = multiclass_tree_penalties(m).lambda;
  s.newton_decrement_cap = m.newton_decrement_cap;
  return s;
}

void post_process_class_tree(const ClassChainSettings& s, const BinnedData& binned,
                             DecisionTree& tree, std::span<const double> g, std::size_t n_rows,
                             const ClassTreeChain& chain, std::span<const uint32_t> leaf_of_row) {
  apply_lr_decay_to_tree(s.lr_decay, tree, chain.round, chain.n_rounds, chain.trees,
                         chain.tree_factor, chain.count_prior);
  if (chain.unstepped != nullptr) chain.unstepped->assign(tree.values.begin(), tree.values.end());
  if (s.leaf_eb.on) {
    // Both pointers are dereferenced just below; with leaf_eb off they may stay null.
    ORVANE_CHECK(chain.leaf_eb != nullptr && chain.stored != nullptr,
                 "class tree chain without its leaf statistics");
    shrink_tree_by_leaf_eb(s.leaf_eb, *chain.stored, tree, *chain.leaf_eb);
  }
  smooth_sibling_leaves(tree, s.leaf_sibling_smooth);
  if (leaf_of_row.size() == n_rows) {
    scale_leaves_by_sign_confidence(s.sign, tree, g, n_rows,
                                    [&](std::size_t r) { return std::size_t{leaf_of_row[r]}; });
  } else {
    scale_leaves_by_sign_confidence(
        s.sign, tree, g, n_rows, [&](std::size_t r) { return find_leaf_binned(tree, binned, r); });
  }
  cap_leaf_steps(tree, s.lambda, s.newton_decrement_cap);
  // The comparison is exact, so one value moved by its last bit keeps the whole copy.
  if (chain.unstepped != nullptr && *chain.unstepped == tree.values) chain.unstepped->clear();
}

}  // namespace orvane
