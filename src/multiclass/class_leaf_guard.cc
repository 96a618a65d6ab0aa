#include "multiclass/class_leaf_guard.h"

#include <cmath>

#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"
#include "tree/leaf_rows.h"

namespace orvane {
namespace {

// Backtracking halvings a leaf tries before it stays at its origin.
constexpr int kGuardHalvings = 8;

double row_output(const DecisionTree& t, const BinnedData& b, std::size_t leaf, std::size_t row) {
  return leaf_output_binned(t, leaf, training_row(b, row), lookup_layer_row(b, row));
}

}  // namespace

double multiclass_step_cap(double max_delta_step) {
  return max_delta_step > 0.0 ? max_delta_step : kMulticlassStepCap;
}

double class_shift_loss(double p, bool own_class, double delta) {
  // log(1 - p + p e^d) without overflow for large d and without cancellation for small ones.
  const double v = delta <= 0.0 ? std::log1p(p * std::expm1(delta))
                                : delta + std::log1p((1.0 - p) * std::expm1(-delta));
  return own_class ? v - delta : v;
}

GuardedLoss guard_class_tree_leaves(DecisionTree& tree, const BinnedData& binned,
                                    std::span<const double> origin_values,
                                    std::span<const double> origin_slopes,
                                    std::span<const double> old_outputs,
                                    std::span<const uint32_t> leaf_of, const ClassColumnView& col) {
  const std::size_t n = leaf_of.size();
  const std::size_t nodes = tree.n_nodes();
  const std::size_t width = col.n_classes;
  ORVANE_CHECK(old_outputs.size() == n && col.classes.size() >= n &&
                   col.probs.size() / std::max<std::size_t>(width, 1) >= n && col.column < width &&
                   origin_values.size() == nodes && n <= binned.n_rows,
               "leaf guard: inputs of different lengths");
  const RowsByNode by_leaf = group_rows_by_leaf(nodes, leaf_of);
  const std::size_t k = tree.ramp_k;
  const bool slopes = !origin_slopes.empty() && origin_slopes.size() == tree.ramp_slopes.size();
  std::vector<double> before(nodes, 0.0), after(nodes, 0.0);
  parallel_for(nodes, 1, [&](std::size_t leaf) {
    const std::span<const uint32_t> rows = by_leaf.of(leaf);
    if (!tree.is_leaf(leaf) || rows.empty()) return;
    auto loss_at = [&](auto&& output) {
      double sum = 0.0;
      for (const uint32_t i : rows) {
        const double p = col.probs[i * width + col.column];
        sum += class_shift_loss(p, col.classes[i] == col.column, col.step * output(i));
      }
      return sum;
    };
    const double old_loss = loss_at([&](uint32_t i) { return old_outputs[i]; });
    const double target = tree.values[leaf];
    std::vector<double> target_slopes;
    if (slopes && k > 0 && (leaf + 1) * k <= tree.ramp_slopes.size()) {
      target_slopes.assign(tree.ramp_slopes.begin() + leaf * k,
                           tree.ramp_slopes.begin() + (leaf + 1) * k);
    }
    auto move = [&](double s) {
      tree.values[leaf] = origin_values[leaf] + s * (target - origin_values[leaf]);
      for (std::size_t j = 0; j < target_slopes.size(); ++j) {
        const double o = origin_slopes[leaf * k + j];
        tree.ramp_slopes[leaf * k + j] = o + s * (target_slopes[j] - o);
      }
    };
    double s = 1.0;
    double loss = 0.0;
    bool accepted = false;
    for (int halving = 0; halving <= kGuardHalvings; ++halving, s *= 0.5) {
      move(s);
      loss = loss_at([&](uint32_t i) { return row_output(tree, binned, leaf, i); });
      if (loss <= old_loss) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      move(0.0);
      loss = loss_at([&](uint32_t i) { return row_output(tree, binned, leaf, i); });
    }
    before[leaf] = old_loss;
    after[leaf] = loss;
  });
  GuardedLoss out;
  for (std::size_t u = 0; u < nodes; ++u) {
    out.before += before[u];
    out.after += after[u];
  }
  return out;
}

}  // namespace orvane
