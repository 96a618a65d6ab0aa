/*
 * Adds leaves to the stored trees of a finished softmax fit, then refines them jointly. Each split
 * pass builds its own margins and visits the trees in storage order: a tree's output leaves its
 * class column, gradients are taken at what the other trees give, and the tree returns, split or
 * as it was. Later trees in the pass therefore fit margins that already hold the earlier trees'
 * new leaves. The trees are edited through the ensemble's pointer, so every refinement starts from
 * the leaves just split.
 */
#include "multiclass/multiclass_end_passes.h"

#include <algorithm>
#include <vector>

#include "boost/end_passes/end_passes.h"
#include "boost/objectives/score_kernels.h"
#include "grow/leaves/leaf_splits.h"
#include "multiclass/class_labels.h"
#include "multiclass/class_leaf_guard.h"
#include "multiclass/class_tree_chain.h"
#include "multiclass/multiclass_loop.h"
#include "multiclass/multiclass_refinement.h"
#include "platform/stop_request.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

// One extra-leaf-split pass over every stored tree.
void split_leaves_pass(const MulticlassRefineSettings& s, const ClassEnsemble& e,
                       const BinnedData& binned, std::span<const uint32_t> classes,
                       std::span<const double> start) {
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  const uint64_t k = e.k;
  const std::size_t width = static_cast<std::size_t>(k);
  const uint64_t tpc = e.trees_per_class;
  const double step = e.step;
  std::vector<DecisionTree>& trees = *e.trees;
  std::vector<double> margins = start.size() == n * width
                                    ? std::vector<double>(start.begin(), start.end())
                                    : base_score_rows(e.base_scores, n, k);
  // Adds factor x tree t's output of every row to its class's column.
  auto add_tree = [&](std::size_t t, double factor) {
    const DecisionTree& tree = trees[t];
    if (tree.n_nodes() == 0) return;
    // Trees are stored in runs of tpc per class, the classes cycling every k runs: with tpc = 2
    // and k = 3, tree 5 gives 5 / 2 = 2, class 2, and tree 7 gives 3 % 3 = 0, class 0 of the next
    // round.
    double* column = margins.data() + (t / tpc) % k;
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        column[i * width] += factor * predict_row_binned(tree, binned, i);
      }
    });
  };
  for (std::size_t t = 0; t < trees.size(); ++t) add_tree(t, step);

  std::vector<double> probs(n * width), g(n), h(n), old_out(n), origin;
  std::vector<std::size_t> leaf(n);
  std::vector<uint32_t> new_leaf(n);
  std::vector<std::vector<uint32_t>> lists;
  const double cap = s.step_cap;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    DecisionTree& tree = trees[t];
    if (tree.n_nodes() == 0) continue;
    stop_if_requested();
    const std::size_t c = (t / tpc) % k;
    // Unscaled outputs from before the split; the guard needs them after the tree has changed.
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) old_out[i] = predict_row_binned(tree, binned, i);
    });
    add_tree(t, -step);
    // All K columns are needed: taking a tree out of one column shifts every class's probability
    // in the row.
    softmax_in_row_blocks(margins, probs, n, width, 1.0);
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double p = probs[i * width + c];
        g[i] = p - (classes[i] == c ? 1.0 : 0.0);
        // The floor keeps the hessian positive when p reaches 0 or 1. At p = 0.9 in a row of this
        // class, g is -0.1 and h is 0.09.
        h[i] = std::max(p * (1.0 - p), 1e-16);
      }
    });
    leaf_index_rows(trees, t, binned, leaf);
    rows_by_leaf(leaf, tree.n_nodes(), lists);
    const std::size_t old_nodes = tree.n_nodes();
    // The split edits the tree in place, so this copy supplies the parents' old leaf values and
    // the tree to restore.
    DecisionTree before = clone_decision_tree(tree);
    if (split_leaves_further(tree, binned, g, h, lists, s.penalties) > 0) {
      // A new leaf takes its Newton step as its value (within the trees' step bound), so the
      // tree moves its rows' margins by the learning rate's share of the step, as the
      // single-output passes do; it starts from the value of the leaf it was split from. The
      // split is kept only when the training loss of the class, the other trees held fixed,
      // does not rise.
      const std::size_t nodes = tree.n_nodes();
      origin.assign(tree.values.begin(), tree.values.end());
      for (std::size_t u = 0; u < old_nodes; ++u) {
        if (tree.is_leaf(u)) continue;
        for (const std::size_t child :
             {std::size_t{tree.left_children[u]}, std::size_t{tree.right_children[u]}}) {
          // Only children appended by this split pass here; older nodes keep origin equal to their
          // present value.
          if (child < old_nodes || child >= nodes) continue;
          origin[child] = before.values[u];
          tree.values[child] = std::clamp(tree.values[child], -cap, cap);
        }
      }
      // The rows are routed again because the indices in leaf name nodes of the tree before its
      // split.
      for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          new_leaf[i] = static_cast<uint32_t>(find_leaf_binned(tree, binned, i));
        }
      });
      const std::vector<double> slopes = tree.ramp_slopes;  // unchanged by the split
      const GuardedLoss loss =
          guard_class_tree_leaves(tree, binned, origin, slopes, old_out, new_leaf,
                                  ClassColumnView{probs, classes, width, c, step});
      // Written as a negation so that a NaN loss also restores the old tree.
      if (!(loss.after <= loss.before)) tree = std::move(before);
    }
    // Uses the same step as the removal, so a tree that was not split leaves the margins unchanged
    // up to rounding.
    add_tree(t, step);
  }
}

}  // namespace

void run_multiclass_end_passes(OrvaneModel& model, const BinnedData& binned,
                               std::span<const double> labels, std::span<const double> start) {
  const uint64_t n = binned.n_rows;
  const MulticlassRefineSettings settings = multiclass_refine_settings(model);
  const ClassEnsemble ensemble = class_ensemble(model);
  if (model.n_leaf_splits > 0 && n > 0) {
    const std::vector<uint32_t> classes = class_indices(labels);
    for (uint64_t pass = 0; pass < model.n_leaf_splits; ++pass) {
      stop_if_requested();
      // Margins are rebuilt inside each pass, since the refinement below changes leaf values that
      // earlier margins would not reflect.
      split_leaves_pass(settings, ensemble, binned, classes, start);
      refine_class_ensemble(settings, ensemble, binned, labels, n, 1,
                            {SiblingCollapse::kOff, start});
    }
    for (DecisionTree& tree : model.trees) pad_leaf_terms_to_nodes(tree);
  }
  if (model.n_refine > 0 && n > 0) {
    refine_class_ensemble(settings, ensemble, binned, labels, n, model.n_refine,
                          {SiblingCollapse::kAfterPasses, start});
  }
}

}  // namespace orvane
