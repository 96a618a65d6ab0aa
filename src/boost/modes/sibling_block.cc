/*
 * Fits one multiplier per tree of a boosting round so that trees grown against the same starting
 * scores fit the labels jointly. apply_sibling_block_correction takes each tree's scaled output
 * per training row, builds the normal equations from them, solves these with a ridge and blends
 * each solution with 1. Up to that point nothing is written, so a refusal leaves trees and scores
 * as they were. After it the training scores, evaluation scores and out-of-bag terms are updated
 * while the trees still hold their old outputs, and the trees are scaled last.
 */
#include "boost/modes/sibling_block.h"

#include <algorithm>
#include <cmath>

#include "grow/leaves/leaf_shrinkage.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

// Rows per block of the sums and row loops; fixed, so the sums do not depend on the threads.
constexpr std::size_t kRowBlock = 8192;
constexpr double kTinyPivot = 1e-18;
constexpr double kLogitCap = 50.0;
constexpr double kUnchanged = 1e-4;

// The weight of a "binary" row's class: 1.0 unless both class weights are given and this one is
// a finite positive number.
double class_weight(std::span<const double> weights, double y) {
  if (weights.size() < 2) return 1.0;
  const double w = y > 0.5 ? weights[1] : weights[0];
  return std::isfinite(w) && w > 0.0 ? w : 1.0;
}

bool bit_set(const std::vector<uint64_t>& bits, std::size_t row) {
  const std::size_t word = row / 64;
  // A row past the end of the bitset reads as not set, so it counts as out of sample.
  return word < bits.size() && ((bits[word] >> (row % 64)) & 1u) != 0;
}

}  // namespace

std::optional<std::vector<double>> solve_by_elimination(std::vector<double> a,
                                                        std::vector<double> b, std::size_t k) {
  ORVANE_CHECK(a.size() == k * k && b.size() == k, "elimination: system of the wrong size");
  for (std::size_t col = 0; col < k; ++col) {
    std::size_t pivot = col;
    double best = std::abs(a[col * k + col]);
    // Starts at the diagonal itself, so a NaN there is caught too; otherwise every comparison with
    // a NaN best would be false and it would stay the pivot.
    for (std::size_t r = col; r < k; ++r) {
      const double v = std::abs(a[r * k + col]);
      if (std::isnan(v)) return std::nullopt;
      if (v > best) {
        best = v;
        pivot = r;
      }
    }
    if (!(best > kTinyPivot) || !std::isfinite(best)) return std::nullopt;
    if (pivot != col) {
      for (std::size_t c = 0; c < k; ++c) std::swap(a[pivot * k + c], a[col * k + c]);
      std::swap(b[pivot], b[col]);
    }
    for (std::size_t r = col + 1; r < k; ++r) {
      const double f = a[r * k + col] / a[col * k + col];
      if (f == 0.0) continue;
      for (std::size_t c = col; c < k; ++c) a[r * k + c] -= f * a[col * k + c];
      b[r] -= f * b[col];
    }
  }
  std::vector<double> x(k, 0.0);
  // Back substitution from the last unknown up; the test-then-decrement form keeps the unsigned
  // index from wrapping below zero. With a = [2 1; 1 3] and b = [3, 5], elimination leaves 2.5 x1
  // = 3.5, so x1 = 1.4 and x0 = (3 - 1.4) / 2 = 0.8.
  for (std::size_t i = k; i-- > 0;) {
    double s = b[i];
    for (std::size_t c = i + 1; c < k; ++c) s -= a[i * k + c] * x[c];
    x[i] = s / a[i * k + i];
    if (!std::isfinite(x[i])) return std::nullopt;
  }
  return x;
}

SiblingSystem sibling_normal_equations(Task task, std::span<const double> labels,
                                       std::span<const double> class_weights,
                                       std::span<const double> start_scores,
                                       std::span<const std::vector<double>> outputs) {
  const std::size_t k = outputs.size();
  const std::size_t n = labels.size();
  ORVANE_CHECK(start_scores.size() >= n, "sibling correction: a starting score per row needed");
  for (const std::vector<double>& o : outputs) {
    ORVANE_CHECK(o.size() >= n, "sibling correction: an output per row needed");
  }
  const bool binary = task == Task::kBinary;
  // Per block: b's k sums, then the k (k + 1) / 2 sums of the upper triangle of a.
  const std::size_t width = k + k * (k + 1) / 2;
  const std::vector<std::vector<double>> partials =
      parallel_chunk_partials(n, kRowBlock, [&](std::size_t begin, std::size_t end) {
        std::vector<double> sums(width, 0.0);
        for (std::size_t i = begin; i < end; ++i) {
          // For regression r is the plain residual with unit curvature, and the class weights play
          // no part; binary replaces both below.
          double r = labels[i] - start_scores[i];
          double h = 1.0;
          if (binary) {
            // The lower cap keeps exp(-z) finite for very negative scores. At either extreme p (1
            // - p) can round to zero, so the curvature is floored before the class weight
            // multiplies it.
            const double z = std::max(start_scores[i], -kLogitCap);
            const double p = z > kLogitCap ? 1.0 : 1.0 / (1.0 + std::exp(-z));
            const double c = class_weight(class_weights, labels[i]);
            h = c * std::max(p * (1.0 - p), 1e-16);
            r = c * (labels[i] - p);
          }
          // Triangle entries follow the k entries of b, row by row. For k = 3, slots 3 to 8 hold
          // (0,0), (0,1), (0,2), (1,1), (1,2), (2,2); the unpacking loop after the sums must walk
          // them in the same order.
          std::size_t at = k;
          for (std::size_t j = 0; j < k; ++j) {
            const double oj = outputs[j][i];
            sums[j] += r * oj;
            for (std::size_t l = j; l < k; ++l) sums[at++] += h * oj * outputs[l][i];
          }
        }
        return sums;
      });
  std::vector<double> total(width, 0.0);
  for (const std::vector<double>& part : partials) {
    for (std::size_t s = 0; s < width; ++s) total[s] += part[s];
  }
  // Sums become means, so the absolute thresholds and the ridge do not grow with the row count.
  // With no rows the divisor 1 avoids 0 / 0 and leaves a zero system, which solve_sibling_system
  // rejects.
  const double count = n < 2 ? 1.0 : static_cast<double>(n);
  SiblingSystem sys;
  sys.b.resize(k);
  sys.a.assign(k * k, 0.0);
  std::size_t at = k;
  for (std::size_t j = 0; j < k; ++j) {
    sys.b[j] = total[j] / count;
    for (std::size_t l = j; l < k; ++l) {
      sys.a[j * k + l] = total[at++] / count;
      sys.a[l * k + j] = sys.a[j * k + l];
    }
  }
  return sys;
}

std::optional<std::vector<double>> solve_sibling_system(SiblingSystem sys) {
  const std::size_t k = sys.b.size();
  if (k == 0) return std::nullopt;
  double trace = 0.0;
  for (std::size_t j = 0; j < k; ++j) trace += sys.a[j * k + j];
  const double tau = trace / static_cast<double>(k);
  if (!(tau > kTinyPivot) || !std::isfinite(tau)) return std::nullopt;
  const double ridge = 0.15 * tau + 1e-12;
  for (std::size_t j = 0; j < k; ++j) {
    sys.a[j * k + j] += ridge;
    // Adding the same amount to b as to the diagonal makes 1, not 0, the resting point. For a
    // single tree with a = 2 and b = 1, the ridge is about 0.3 and the coefficient is 1.3 / 2.3,
    // about 0.57 instead of 0.5.
    sys.b[j] += ridge;
  }
  return solve_by_elimination(std::move(sys.a), std::move(sys.b), k);
}

// A NaN alpha counts as 0 and so yields 1, the unchanged tree. With alpha 0.5, c = 3 is first cut
// to 2.5 and gives 1.75, while c = -1 is raised to 0 and gives 0.5.
double blend_sibling_coefficient(double c, double alpha) {
  const double a = std::clamp(std::isnan(alpha) ? 0.0 : alpha, 0.0, 1.0);
  return 1.0 + a * (std::min(std::max(c, 0.0), 2.5) - 1.0);
}

namespace {

// The out-of-bag sums and gaps as if the round's trees had joined at their coefficients c:
// tree j's output o_j moved the sums of its out-of-sample rows and every row's gap, the gap
// term since faded once by each later tree of the round that moved the gaps.
void rescale_out_of_bag_terms(std::span<const std::vector<uint64_t>> in_sample,
                              std::span<const std::vector<double>> o, std::span<const double> c,
                              OutOfBagSums& oob) {
  const std::size_t k = o.size();
  const std::size_t n = oob.gap.size();
  std::vector<std::optional<double>> factor(k);
  std::vector<double> faded(k, 1.0);
  double fade = 1.0;
  // Walks backwards so that each tree gets the product of the fades of the trees after it, not its
  // own. If three trees all move the gaps, the first carries two fades, the second one and the
  // last none.
  for (std::size_t j = k; j-- > 0;) {
    faded[j] = fade;
    if (in_sample[j].empty()) continue;
    factor[j] = out_of_bag_gap_factor(in_sample[j], n);
    if (factor[j]) fade *= kOutOfBagGapKeep;
  }
  for (std::size_t j = 0; j < k; ++j) {
    const std::vector<uint64_t>& bits = in_sample[j];
    if (bits.empty()) continue;
    // The sums already hold o and o squared, so only the differences to c o and its square are
    // added. With c = 1.5 and o = 2, the sum gains 1 (2 to 3) and the sum of squares gains 5 (4 to
    // 9).
    const double d1 = c[j] - 1.0;
    const double d2 = c[j] * c[j] - 1.0;
    const std::optional<double> stand_for = factor[j];
    const double gap_scale = faded[j] * d1;
    parallel_for(n, kRowBlock, [&](std::size_t i) {
      const bool in = bit_set(bits, i);
      if (stand_for) oob.gap[i] += gap_scale * (in ? -o[j][i] : *stand_for * o[j][i]);
      // In-sample rows stop here: their gap has moved, but they never entered the out-of-bag sums.
      if (in) return;
      oob.sum[i] += d1 * o[j][i];
      oob.sum_sq[i] += d2 * o[j][i] * o[j][i];
    });
  }
}

}  // namespace

bool apply_sibling_block_correction(std::span<DecisionTree> trees, const BinnedData& binned,
                                    const SiblingBlockInputs& in, std::span<double> train_scores,
                                    std::span<double> eval_scores, OutOfBagSums* oob) {
  const std::size_t k = trees.size();
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  if (k < 2 || in.start_scores.size() != n) return false;
  if (in.ordered && (oob == nullptr || oob->sum.size() != n || oob->sum_sq.size() != n ||
                     oob->gap.size() != n || in.in_sample.size() != k)) {
    return false;
  }
  ORVANE_CHECK(in.labels.size() == n && train_scores.size() >= n,
               "sibling correction: a label and a score per training row needed");
  auto weight = [&](std::size_t j) {
    return j < in.tree_weights.size() ? in.tree_weights[j] : 1.0;
  };
  std::vector<std::vector<double>> o(k, std::vector<double>(n));
  for (std::size_t j = 0; j < k; ++j) {
    // Outputs are taken in score units, learning rate and tree weight included, so a coefficient
    // of 1 means the tree's contribution exactly as it stands.
    const double scale = in.learning_rate * weight(j);
    parallel_for(n, kRowBlock,
                 [&](std::size_t i) { o[j][i] = scale * predict_row_binned(trees[j], binned, i); });
  }
  const std::optional<std::vector<double>> solved = solve_sibling_system(
      sibling_normal_equations(in.task, in.labels, in.class_weights, in.start_scores, o));
  if (!solved) return false;
  std::vector<double> c(k);
  bool moves = false;
  for (std::size_t j = 0; j < k; ++j) {
    c[j] = blend_sibling_coefficient((*solved)[j], in.strength);
    moves = moves || std::abs(c[j] - 1.0) > kUnchanged;
  }
  // One coefficient beyond the tolerance is enough to go on, and then all of them are applied,
  // including those close to 1.
  if (!moves) return false;

  parallel_for(n, kRowBlock, [&](std::size_t i) {
    // Rebuilt from the round's starting scores rather than adjusted, so whatever the first n
    // training scores held before is overwritten.
    double s = in.start_scores[i];
    for (std::size_t j = 0; j < k; ++j) s += c[j] * o[j][i];
    train_scores[i] = s;
  });
  const std::size_t n_eval = in.n_eval;
  if (n_eval > 0 && in.start_eval_scores.size() >= n_eval && eval_scores.size() >= n_eval) {
    parallel_for(n_eval, kRowBlock, [&](std::size_t i) {
      double s = in.start_eval_scores[i];
      for (std::size_t j = 0; j < k; ++j) {
        // The tree is evaluated afresh here and multiplied by c, so this must run before the trees
        // are scaled; afterwards c would count twice.
        s += c[j] * in.learning_rate * weight(j) *
             predict_row_binned_matrix(trees[j], in.eval_bins, n_eval, i, in.eval_lookup_bins);
      }
      eval_scores[i] = s;
    });
  }
  if (in.ordered) rescale_out_of_bag_terms(in.in_sample, o, c, *oob);
  for (std::size_t j = 0; j < k; ++j) scale_tree_outputs(trees[j], c[j]);
  return true;
}

}  // namespace orvane
