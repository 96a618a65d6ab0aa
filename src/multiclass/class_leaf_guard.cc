#include "multiclass/class_leaf_guard.h"

#include <bit>
#include <cmath>
#include <cstring>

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

bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// class_shift_loss with its expm1 taken from `e`, which holds the last delta's: the rows of a leaf
// without ramps all share one delta per fraction, so the expm1 is taken once per distinct delta
// (the same bits in give the same bits out).
struct ShiftLossMemo {
  bool has = false;
  double delta = 0.0;
  double e = 0.0;

  double loss(double p, bool own_class, double d) {
    if (!has || !same_bits(d, delta)) {
      e = d <= 0.0 ? std::expm1(d) : std::expm1(-d);
      delta = d;
      has = true;
    }
    const double v = d <= 0.0 ? std::log1p(p * e) : d + std::log1p((1.0 - p) * e);
    return own_class ? v - d : v;
  }
};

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
  std::vector<double> old_term(n), extra(n);
  parallel_for(nodes, 1, [&](std::size_t leaf) {
    const std::span<const uint32_t> rows = by_leaf.of(leaf);
    if (!tree.is_leaf(leaf) || rows.empty()) return;
    // Each row's term at the old outputs is kept: a fraction that gives a row exactly its old
    // output (the origin itself, or a move lost to rounding) reuses it.
    ShiftLossMemo memo;
    double old_loss = 0.0;
    for (const uint32_t i : rows) {
      const double p = col.probs[i * width + col.column];
      old_term[i] = memo.loss(p, col.classes[i] == col.column, col.step * old_outputs[i]);
      old_loss += old_term[i];
    }
    const double target = tree.values[leaf];
    std::vector<double> target_slopes;
    if (slopes && k > 0 && (leaf + 1) * k <= tree.ramp_slopes.size()) {
      target_slopes.assign(tree.ramp_slopes.begin() + leaf * k,
                           tree.ramp_slopes.begin() + (leaf + 1) * k);
    }
    // The guard moves only the value and the ramp slopes: with the slopes staying, a row's other
    // terms are the same at every fraction and are taken once (added to the value as before).
    const bool fixed_terms = target_slopes.empty() && leaf < tree.cat_lookups.size() &&
                             !tree.cat_lookups[leaf].has_value();
    if (fixed_terms) {
      for (const uint32_t i : rows)
        extra[i] = leaf_extra_terms(tree, leaf, training_row(binned, i));
    }
    auto output_at = [&](uint32_t i) {
      return fixed_terms ? tree.values[leaf] + extra[i] : row_output(tree, binned, leaf, i);
    };
    auto loss_at = [&](auto&& output) {
      double sum = 0.0;
      for (const uint32_t i : rows) {
        const double out = output(i);
        if (same_bits(out, old_outputs[i])) {
          sum += old_term[i];
          continue;
        }
        const double p = col.probs[i * width + col.column];
        sum += memo.loss(p, col.classes[i] == col.column, col.step * out);
      }
      return sum;
    };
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
      loss = loss_at(output_at);
      if (loss <= old_loss) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      move(0.0);
      loss = loss_at(output_at);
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
