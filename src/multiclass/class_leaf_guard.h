// The bound on the leaf steps of multiclass trees, and the safeguard of the passes that refit or
// split the leaves of a stored multiclass tree with every other tree held fixed: each changed
// leaf moves from where it was toward its new values only as far as the training log-loss of
// its rows does not rise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace orvane {

// The bound on a multiclass tree's leaf steps when max_delta_step is 0. A class that starts at a
// tiny share (its log prior) has rows of tiny hessians, so a leaf must hold many rows of other
// classes to reach min_child_weight; its Newton step is then huge (tens to hundreds), makes
// those other rows confidently wrong, their hessians vanish in turn, and the next trees' steps
// grow to thousands. A bound of 4 still lets a separable class reach a confident margin within
// a few rounds, and leaves ordinary leaves, whose steps are a few units, alone.
inline constexpr double kMulticlassStepCap = 4.0;

// The bound on a multiclass tree's leaf steps before the learning rate: max_delta_step when set,
// else kMulticlassStepCap. It clamps the stored values and the in-sample leave-one-out values
// the training margins take alike.
double multiclass_step_cap(double max_delta_step);

// The change in a row's log-loss when its class-c margin moves by delta, the other margins
// fixed, with p its probability of class c before the move: log(1 - p + p e^delta), less delta
// when c is the row's class.
double class_shift_loss(double p, bool own_class, double delta);

// What the guard reads about the class column of the tree.
struct ClassColumnView {
  std::span<const double> probs;      // n_rows x K, row-major, at the margins without the tree
  std::span<const uint32_t> classes;  // each row's class
  std::size_t n_classes = 1;          // K
  std::size_t column = 0;             // the tree's class c
  double step = 1.0;                  // the factor of the tree's output in the margins
};

// The training log-loss change of the tree's rows, summed in leaf order, before and after.
struct GuardedLoss {
  double before = 0.0;
  double after = 0.0;
};

// `tree` holds the new leaf values (and ramp slopes); origin_values (one per node) and
// origin_slopes (one per ramp slot, or empty) where each leaf moves from; old_outputs the tree's
// output of every row before the change and leaf_of every row's leaf in `tree`. Each leaf takes
// the largest of the moves 1, 1/2, ..., 1/256 of the way from its origin to its new values whose
// loss over its rows is at most the loss at the old outputs, else its origin. The leaves are
// independent (their rows are disjoint) and each sums its rows in row order, so the result
// does not depend on the thread count.
GuardedLoss guard_class_tree_leaves(DecisionTree& tree, const BinnedData& binned,
                                    std::span<const double> origin_values,
                                    std::span<const double> origin_slopes,
                                    std::span<const double> old_outputs,
                                    std::span<const uint32_t> leaf_of, const ClassColumnView& col);

}  // namespace orvane
