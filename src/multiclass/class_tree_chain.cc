#include "multiclass/class_tree_chain.h"

#include "boost/leaves/leaf_postprocess.h"
#include "platform/status.h"
#include "tree/binned_walk.h"

namespace orvane {

void post_process_class_tree(const OrvaneModel& m, const BinnedData& binned, DecisionTree& tree,
                             std::span<const double> g, std::size_t n_rows,
                             const ClassTreeChain& chain, std::span<const uint32_t> leaf_of_row) {
  apply_lr_decay_to_tree(
      LrDecaySettings{m.lr_decay, multiclass_step_cap(m.max_delta_step), m.hierarchical_shrinkage},
      tree, chain.round, chain.n_rounds, chain.trees, chain.tree_factor, chain.count_prior);
  if (chain.unstepped != nullptr) chain.unstepped->assign(tree.values.begin(), tree.values.end());
  if (m.leaf_eb) {
    ORVANE_CHECK(chain.leaf_eb != nullptr, "class tree chain without its leaf statistics");
    shrink_tree_by_leaf_eb(m, tree, *chain.leaf_eb);
  }
  smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
  const SignConfidenceSettings sign{task_of(m.task), m.sign_confidence_gamma};
  if (leaf_of_row.size() == n_rows) {
    scale_leaves_by_sign_confidence(sign, tree, g, n_rows,
                                    [&](std::size_t r) { return std::size_t{leaf_of_row[r]}; });
  } else {
    scale_leaves_by_sign_confidence(
        sign, tree, g, n_rows, [&](std::size_t r) { return find_leaf_binned(tree, binned, r); });
  }
  cap_leaf_steps(tree, m.lambda_reg, m.newton_decrement_cap);
  if (chain.unstepped != nullptr && *chain.unstepped == tree.values) chain.unstepped->clear();
}

}  // namespace orvane
