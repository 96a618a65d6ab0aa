#include "boost/modes/fold_ordered.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "boost/objectives/score_kernels.h"
#include "platform/numeric.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "tree/binned_walk.h"

namespace orvane {

uint64_t fold_ordered_count(uint64_t fold_ordered, bool multiclass, bool ordered_active,
                            double ncl_lambda, double dart_rate, uint64_t n_rows) {
  if (fold_ordered < 2 || multiclass || ordered_active || ncl_lambda > 0.0 || dart_rate > 0.0 ||
      n_rows < saturating_mul(4, fold_ordered)) {
    return 0;
  }
  return std::max<uint64_t>(2, std::min(n_rows / 2, fold_ordered));
}

std::vector<uint8_t> assign_folds(uint64_t n_rows, uint64_t k, uint64_t key) {
  ORVANE_CHECK(k >= 1 && k <= 256, "fold ids are bytes: at most 256 folds");
  std::vector<uint32_t> order(static_cast<std::size_t>(n_rows));
  std::iota(order.begin(), order.end(), 0u);
  Rng rng(key);
  rng.shuffle(std::span<uint32_t>(order));
  std::vector<uint8_t> folds(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) folds[order[i]] = static_cast<uint8_t>(i % k);
  return folds;
}

namespace {

// The out-of-fold update on any layout: `fold_at(i)` and `train_at(i)` address row i's fold
// score and training score.
// `gain` is what a step moves the margins by per unit of its size.
template <class FoldAt, class TrainAt>
void update_out_of_fold(const FoldTreeUpdate& u, double gain, FoldAt fold_at, TrainAt train_at) {
  const DecisionTree& tree = u.tree;
  const std::span<const double> g = u.g;
  const std::span<const double> h = u.h;
  const std::span<const uint8_t> folds = u.folds;
  const std::span<const uint32_t> leaf_cache = u.leaf_cache;
  const uint64_t k = u.k;
  const double lambda = u.lambda;
  const double lr = u.lr;
  const std::size_t n = folds.size();
  const std::size_t n_nodes = tree.n_nodes();
  if (n_nodes == 0) return;
  const bool cached = leaf_cache.size() == n;
  std::vector<uint32_t> leaf(n);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      uint32_t l = cached ? leaf_cache[i] : 4294967295u;
      if (l == 4294967295u) l = static_cast<uint32_t>(find_leaf_binned(tree, u.binned, i));
      leaf[i] = l;
    }
  });
  // Sums in row order, so they do not depend on the pool.
  std::vector<double> gs(n_nodes, 0.0), hs(n_nodes, 0.0), gf(n_nodes * k, 0.0),
      hf(n_nodes * k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t l = leaf[i];
    ORVANE_CHECK(l < n_nodes && folds[i] < k, "fold-ordered update: leaf or fold out of range");
    gs[l] += g[i];
    hs[l] += h[i];
    gf[l * k + folds[i]] += g[i];
    hf[l * k + folds[i]] += h[i];
  }
  // Left alone, the out-of-fold steps feed on themselves: a row's step moves it toward the other
  // folds' residuals in its leaf, so where the folds of a leaf disagree each tree pushes them
  // further apart, by up to lr times their disagreement (a regression fit's training error grew
  // to 1e9 within 200 rounds). Dividing the gap between a row's fold score and its training
  // score by 1 + lr after every tree cancels that growth; what a fold's rows taught the model
  // is still kept out of their scores for as long as the boosting itself takes to relearn it.
  // The step may be negative (a tree taken from a class's margins): the gap shrinks by its size.
  // A class column's steps can move the softmax margins by up to twice their size (`gain`).
  // The out-of-fold value is the one the row's leaf would have served, so it takes the tree's
  // scaling and clamp: a Poisson leaf's Newton value, sum(y - mu) / sum(mu), is unbounded where
  // the other folds' rows of the leaf have small means, and the tree's own values are clamped
  // (at 0.7 by default). Unclamped, the fold scores ran far above the training scores, the
  // gradients taken at them pushed the served model the other way each round, and its training
  // deviance grew 40-fold over 300 rounds.
  // An out-of-fold leaf lighter than min_child_weight is one the tree would not have grown: on a
  // tiny binary class whose other-fold rows are all confidently fitted, H_out falls to 1e-8 and
  // its Newton value, unclamped for "binary", sent the margins to 1e15 within 300 rounds.
  const double min_hessian = u.min_hessian;
  const double scale = u.output_scale;
  const double cap = u.value_cap;
  const double size = std::fabs(lr);
  const double keep = size > 0.0 ? 1.0 / (1.0 + gain * size) : 1.0;
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t l = leaf[i];
      const std::size_t f = folds[i];
      const double g_out = gs[l] - gf[l * k + f];
      const double h_out = hs[l] - hf[l * k + f];
      double& fold_score = fold_at(i);
      const double train = train_at(i);
      double score = fold_score;
      if (h_out > 1e-10 && !(h_out < min_hessian) && lambda + h_out > 1e-10) {
        double value = -(g_out / (lambda + h_out));
        if (scale != 1.0) value *= scale;
        if (cap > 0.0) value = clamp_keep_nan(value, -cap, cap);
        score += lr * value;
      }
      fold_score = train + keep * (score - train);
    }
  });
}

}  // namespace

void update_fold_ordered_scores(const FoldTreeUpdate& update, std::span<const double> train_scores,
                                std::span<double> fold_scores) {
  const std::span<const uint8_t> folds = update.folds;
  const std::size_t n = folds.size();
  ORVANE_CHECK(update.g.size() >= n && update.h.size() >= n && train_scores.size() >= n &&
                   fold_scores.size() >= n * update.k,
               "fold-ordered update: vectors shorter than the rows");
  double* fold = fold_scores.data();
  const double* train = train_scores.data();
  update_out_of_fold(
      update, 1.0, [&](std::size_t i) -> double& { return fold[folds[i] * n + i]; },
      [&](std::size_t i) { return train[i]; });
}

void update_fold_ordered_column(const FoldTreeUpdate& update, ScoreColumn train, ScoreColumn fold) {
  const std::size_t n = update.folds.size();
  ORVANE_CHECK(
      update.g.size() >= n && update.h.size() >= n && train.n_rows >= n && fold.n_rows >= n,
      "fold-ordered update: vectors shorter than the rows");
  update_out_of_fold(
      update, kMulticlassStepGain,
      [&](std::size_t i) -> double& { return fold.data[i * fold.stride]; },
      [&](std::size_t i) { return train.data[i * train.stride]; });
}

}  // namespace orvane
