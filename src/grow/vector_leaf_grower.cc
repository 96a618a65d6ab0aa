/*
 * Grows one tree whose splits are chosen on the gradients of k outputs together. Each task on a
 * stack owns a half-open range of `order`; an accepted split partitions that range in place, so
 * the children own adjacent parts of it. A node is first written as a finished leaf and becomes a
 * split only after the gain, the optional permutation test, the partition and the optional
 * adaptive penalty have all let it through. Gradient and hessian sums pass from parent to child,
 * the left side summed from its rows and the right side found by subtraction.
 */
#include "grow/vector_leaf_grower.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/numeric.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "split/histogram.h"
#include "split/multi_output_split.h"
#include "split/random_multi_output_split.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

// Marks a node without a split in split_features, so it can't be a real feature index.
constexpr uint32_t kLeafFeature = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxCapacity = 65536;
constexpr std::size_t kNullTestRows = 16;

// The rows order[start, end) of one node, with the node's index in the builder. Ranges of
// different pending tasks never overlap.
struct ClassNodeTask {
  std::size_t start = 0, end = 0;
  uint64_t depth = 0;
  uint64_t node = 0;
};

// The complexity a split must pay under the "adaptive" penalty: more for deep, small and
// lightly weighted nodes, for richer split kinds and for unbalanced splits.
double adaptive_threshold(const SplitCandidate& c, std::size_t n, double h_total, double h_root,
                          uint64_t depth, uint64_t max_depth, std::size_t n_features, double h_left,
                          double h_right) {
  double pen = 0.0;
  if (n >= 3 && std::isfinite(h_total) && h_total > 0.0) {
    // The node's share of the root hessian, at most 1 because h_total is itself in the maximum. A
    // node holding 25 of 100 has ratio 0.25, and dividing by its root doubles the penalty.
    const double ratio = std::clamp(h_total / std::max({h_root, h_total, 1e-12}), 1e-9, 1.0);
    // The deepest level that may still split has depth + 1 == max_depth, so d is 1 there and the
    // depth term reaches 2.5.
    const double d = std::min(static_cast<double>(depth + 1) / static_cast<double>(max_depth), 1.0);
    const double l = std::log(std::max(static_cast<double>(n_features), 2.0));
    const double base = c.is_cat_pair      ? 0.044
                        : c.is_oblique     ? 0.036
                        : c.is_categorical ? 0.027
                                           : 0.02;
    pen = (1.5 * d * d + 1.0) * (0.5 * std::log(std::max(static_cast<double>(n), 2.0)) + 0.35 * l) *
          base / std::sqrt(ratio);
  }
  // Stays infinite when a side has no positive hessian, so any positive penalty then refuses the
  // split.
  double factor = std::numeric_limits<double>::infinity();
  if (h_right > 0.0 && h_total > 0.0 && h_left > 0.0) {
    const double a = std::clamp(h_left / h_total, 1e-9, 1.0);
    const double b = std::clamp(h_right / h_total, 1e-9, 1.0);
    // An even split gives x = 1 and factor 1. A 10/90 split gives x = 0.36 and factor 1 + 0.25 *
    // (1 / 0.6 - 1), about 1.17. The floor of 1e-4 caps the factor at 25.75.
    const double x = std::clamp(4.0 * a * b, 1e-4, 1.0);
    factor = 1.0 + 0.25 * (1.0 / std::sqrt(x) - 1.0);
  }
  return pen * factor;
}

}  // namespace

// Draws a node's features without replacement by shuffling a copy of the allowed list and cutting
// it short. The seed depends on node, depth and tree seed alone, so the draw doesn't change with
// the order in which nodes are visited. A sample size at or above the list's length keeps every
// feature, though in shuffled order.
std::vector<uint64_t> class_node_features(std::span<const uint64_t> allowed, uint64_t sample_size,
                                          uint64_t node, uint64_t seed, uint64_t depth) {
  std::vector<uint64_t> out(allowed.begin(), allowed.end());
  if (sample_size == 0) return out;  // sampling off
  Rng rng(node + seed * 0x9E3779B1ULL + depth * 1000003ULL);
  rng.shuffle(std::span<uint64_t>(out));
  if (sample_size < out.size()) out.resize(static_cast<std::size_t>(sample_size));
  return out;
}

// The regularization shrinks with the row count: with lambda 1, a node of 4 rows adds 1 + 1/2 to
// its hessian, a node of 100 rows 1 + 1/10. An n of 0 is treated as 1, which avoids a division by
// zero.
double class_node_value(double g0, double h0, std::size_t n, double lambda) {
  return leaf_step(-g0, h0 + lambda + lambda / std::sqrt(std::max(static_cast<double>(n), 1.0)));
}

void check_class_tree_inputs(const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess, uint64_t k,
                             std::span<const uint32_t> rows,
                             std::span<const uint8_t> feature_mask) {
  const uint64_t n_rows = binned.n_rows;
  ORVANE_CHECK(k >= 1, "vector-leaf tree without outputs");
  // The saturating product keeps a huge n_rows * k from wrapping to a small number that short
  // arrays would satisfy.
  ORVANE_CHECK(grad.size() >= saturating_mul(n_rows, k) && hess.size() >= saturating_mul(n_rows, k),
               "vector-leaf tree with short gradient arrays");
  ORVANE_CHECK(feature_mask.size() >= binned.n_features,
               "vector-leaf tree with a short feature mask");
  // Checked one by one because the grower uses these values directly as indices into the gradient
  // columns.
  for (const uint32_t r : rows) ORVANE_CHECK(r < n_rows, "vector-leaf tree row beyond the data");
}

DecisionTree grow_class_tree_depthwise(const BinnedData& binned, std::span<const double> grad,
                                       std::span<const double> hess, std::span<const double> prob,
                                       uint64_t k, std::span<const uint32_t> rows,
                                       std::span<const uint8_t> feature_mask,
                                       const ClassTreeSettings& settings) {
  const uint64_t n_rows = binned.n_rows;
  check_class_tree_inputs(binned, grad, hess, k, rows, feature_mask);
  const std::size_t kk = static_cast<std::size_t>(k);
  const double lambda = settings.lambda;
  // Depth 5 gives 2^6 = 64 slots, enough for the 63 nodes of a full tree. The modulus keeps the
  // shift below the width of the type. This is a starting size, not a limit on nodes: node_g and
  // node_h are resized below when an index passes it.
  const uint64_t capacity =
      std::min<uint64_t>(uint64_t{1} << ((settings.max_depth + 1) % 64), kMaxCapacity);
  TreeBuilder builder = tree_builder_with_capacity(capacity);
  push_leaf_node(builder);
  std::vector<uint32_t> order(rows.begin(), rows.end());
  std::vector<ClassNodeTask> stack;
  stack.reserve(static_cast<std::size_t>(capacity));
  std::vector<double> node_g(static_cast<std::size_t>(capacity) * kk, 0.0);
  std::vector<double> node_h(static_cast<std::size_t>(capacity) * kk, 0.0);
  // With the floor, a node whose hessian sum is zero isn't searched even when the option is 0.
  const double mcw = floor_at(settings.min_child_weight, 1e-10);

  std::vector<uint64_t> allowed;
  for (uint64_t f = 0; f < binned.n_features; ++f) {
    if (feature_mask[f] != 0) allowed.push_back(f);
  }
  // Zero means no sampling. Otherwise the share is rounded down but kept at 1 or more: 0.5 of 7
  // allowed features gives 3, and 0.1 of them gives 1.
  uint64_t sample_size = 0;
  if (settings.colsample_bylevel < 1.0) {
    const double want =
        std::floor(settings.colsample_bylevel * static_cast<double>(allowed.size()));
    sample_size = std::max<uint64_t>(1, saturating_cast<uint64_t>(want));
  }
  // The widest feature's bin count, so that scratch space of one stride fits each feature.
  uint64_t stride = 1;
  for (uint64_t f = 0; f < binned.n_features; ++f) {
    stride = std::max(stride, feature_bin_count(binned, f));
  }

  MultiOutputSearch search;
  search.lambda = lambda;
  search.gamma = settings.gamma;
  search.min_child_weight = mcw;
  search.random_strength = settings.random_strength;
  search.cat_smooth = settings.cat_smooth;
  search.gain_penalty = settings.gain_penalty;
  search.coupled_leaves = settings.coupled_leaves;
  search.jit = settings.jit;
  MultiOutputNode node{&binned, grad, hess, prob, k, n_rows, {}, {}, {}, {}};
  // The coupled areas (B x K x K) only when the tree's searches can couple.
  MultiOutputScratch scratch = make_multi_output_scratch(
      k, stride, multi_output_coupling_applies(node, search), allowed.size());
  // The permutation null test's gradients and probabilities: copied once per tree, permuted
  // within a node's rows for one search and restored after it.
  std::vector<double> null_grad, null_prob;

  // Gradients are stored by output, row r of output j at j * n_rows + r, whereas `prob` is stored
  // by row, at r * kk + j. Mixing the two layouts up would still read within bounds for many
  // inputs.
  for (std::size_t j = 0; j < kk; ++j) {
    for (const uint32_t r : order) {
      node_g[j] += grad[j * n_rows + r];
      node_h[j] += hess[j * n_rows + r];
    }
  }
  double h_root = 0.0;
  for (std::size_t j = 0; j < kk; ++j) h_root += node_h[j];
  // The rows' gradients and hessians in the order of `order` (2k values a row), gathered once
  // and moved along with the rows at every partition, so that each node's search reads its rows
  // contiguously instead of gathering them from the output columns again.
  std::vector<double> ordered_gh;
  // The rows must be set first, since the gathering reads them from `node`.
  node.rows = order;
  gather_multi_output_rows(node, ordered_gh);
  const std::size_t kk2 = 2 * kk;
  stack.push_back({0, order.size(), 0, 0});

  while (!stack.empty()) {
    const ClassNodeTask task = stack.back();
    stack.pop_back();
    const std::size_t n = task.end - task.start;
    const std::size_t at = static_cast<std::size_t>(task.node) * kk;
    double h_total = 0.0;
    for (std::size_t j = 0; j < kk; ++j) h_total += node_h[at + j];
    builder.node_h_sum[task.node] = h_total;
    builder.node_count[task.node] = static_cast<uint32_t>(n);
    // Taken from the sums of output 0 alone; the other outputs influence the tree through the
    // choice of splits.
    const double value = class_node_value(node_g[at], node_h[at], n, lambda);
    builder.values[task.node] = value;
    builder.split_features[task.node] = kLeafFeature;
    // Each `continue` from here on leaves the node as the leaf just written.
    if (!(task.depth < settings.max_depth) || n < 2 || h_total < mcw) continue;

    const std::vector<uint64_t> features =
        class_node_features(allowed, sample_size, task.node, settings.seed, task.depth);
    const std::span<uint32_t> node_rows(order.data() + task.start, n);
    // Copies, not views into node_g and node_h: those vectors may be reallocated when the children
    // are stored, and the parent's sums are still needed then.
    const std::vector<double> g_node(node_g.begin() + at, node_g.begin() + at + kk);
    const std::vector<double> h_node(node_h.begin() + at, node_h.begin() + at + kk);
    node.rows = node_rows;
    node.g = g_node;
    node.h = h_node;
    node.gathered = std::span<const double>(ordered_gh.data() + task.start * kk2, n * kk2);
    // Set again for each task because the null test below points both at its permuted copies.
    node.grad = grad;
    node.prob = prob;
    search.seed = settings.seed + task.depth;
    search.depth = task.depth;
    // Randomized trees draw their cuts unless the outputs are coupled; the null test belongs to
    // the full search only.
    const bool randomized = settings.random_splits && !settings.coupled_leaves;
    SplitCandidate best =
        randomized ? find_random_multi_output_split(node, features, search,
                                                    task.depth + settings.seed + task.node, scratch)
                   : find_best_multi_output_split(node, features, search, scratch);
    if (!std::isfinite(best.gain) || !(best.gain > 0.0)) continue;

    // Compares the split with the best one found after shuffling gradients among the node's rows,
    // which breaks their link to the features. With a gate of 1.5 and a null gain of 4, the real
    // gain must be at least 6. A null gain that is negative or not finite counts as 0 and refuses
    // nothing.
    if (!randomized && binned.signal_gate > 0.0 && n >= kNullTestRows) {
      const uint64_t mixed = ((task.node * 0x517CC1B727220A95ULL) ^ settings.seed) ^
                             (task.depth * 0x2545F4914F6CDD1DULL);
      Rng rng(mixed);
      std::vector<uint32_t> perm(node_rows.begin(), node_rows.end());
      rng.shuffle(std::span<uint32_t>(perm));
      if (null_grad.empty()) null_grad.assign(grad.begin(), grad.end());
      if (!prob.empty() && null_prob.empty()) null_prob.assign(prob.begin(), prob.end());
      // Row i takes the gradients and the probabilities of the same row perm[i], so the two stay
      // matched. Shuffling within the node leaves its gradient sums unchanged, which is why node.g
      // needs no update.
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < kk; ++j) {
          null_grad[j * n_rows + node_rows[i]] = grad[j * n_rows + perm[i]];
        }
        if (!prob.empty()) {
          std::copy_n(prob.begin() + perm[i] * kk, kk, null_prob.begin() + node_rows[i] * kk);
        }
      }
      MultiOutputSearch null_search = search;
      null_search.gamma = 0.0;
      null_search.random_strength = 0.0;
      null_search.seed = mixed;
      node.grad = null_grad;
      // The gathered values hold the unpermuted gradients, so they are dropped to make the search
      // read null_grad.
      node.gathered = {};
      if (!prob.empty()) node.prob = null_prob;
      const double null_gain =
          find_best_multi_output_split(node, features, null_search, scratch).gain;
      for (const uint32_t r : node_rows) {
        for (std::size_t j = 0; j < kk; ++j) null_grad[j * n_rows + r] = grad[j * n_rows + r];
        if (!prob.empty()) std::copy_n(prob.begin() + r * kk, kk, null_prob.begin() + r * kk);
      }
      const double g_null = std::isfinite(null_gain) ? std::max(null_gain, 0.0) : 0.0;
      if (binned.signal_gate * g_null > best.gain) continue;
    }

    // The gathered rows follow their rows through the partition. Left rows keep their order,
    // so the left sums below add the same values in the same order as over the columns.
    std::size_t b = task.start;
    // Everything in [task.start, b) goes left. Each left row found later is swapped with the first
    // right row, so right rows may change order. `order` and `ordered_gh` must be swapped together
    // or a row would carry another row's gradients.
    for (std::size_t i = task.start; i < task.end; ++i) {
      if (!candidate_goes_left(best, binned, order[i])) continue;
      if (b != i) {
        std::swap(order[b], order[i]);
        std::swap_ranges(ordered_gh.begin() + b * kk2, ordered_gh.begin() + (b + 1) * kk2,
                         ordered_gh.begin() + i * kk2);
      }
      ++b;
    }
    // With all rows on one side there is nothing to split, and a child without rows must not be
    // created.
    if (b == task.start || b == task.end) continue;

    // Borrowed from the scratch space that the searches also receive, so the sums must be copied
    // into node_g and node_h before the next search runs.
    std::vector<double>& gl = scratch.gl;
    std::vector<double>& hl = scratch.hl;
    std::fill_n(gl.begin(), kk, 0.0);
    std::fill_n(hl.begin(), kk, 0.0);
    for (std::size_t i = task.start; i < b; ++i) {
      const double* row = ordered_gh.data() + i * kk2;
      for (std::size_t j = 0; j < kk; ++j) {
        gl[j] += row[j];
        hl[j] += row[kk + j];
      }
    }
    double hl_total = 0.0, hr_total = 0.0;
    for (std::size_t j = 0; j < kk; ++j) {
      hl_total += hl[j];
      hr_total += h_node[j] - hl[j];
    }
    // Tested only now because it needs the hessian of each side. A refused split leaves its range
    // reordered, but no later task covers those rows.
    if (settings.adaptive &&
        best.gain <= adaptive_threshold(best, n, h_total, h_root, task.depth, settings.max_depth,
                                        features.size(), hl_total, hr_total)) {
      continue;
    }
    const auto [left, right] =
        set_node_split_from_candidate(builder, task.node, std::move(best), value);
    // Sized by the right child alone, which relies on `right` being the larger of the two indices.
    const std::size_t need = static_cast<std::size_t>(right + 1) * kk;
    if (node_g.size() < need) {
      node_g.resize(need, 0.0);
      node_h.resize(need, 0.0);
    }
    for (std::size_t j = 0; j < kk; ++j) {
      node_g[left * kk + j] = gl[j];
      node_h[left * kk + j] = hl[j];
      node_g[right * kk + j] = g_node[j] - gl[j];
      node_h[right * kk + j] = h_node[j] - hl[j];
    }
    // The right child is pushed first, so the left subtree is finished before the right one
    // starts.
    stack.push_back({b, task.end, task.depth + 1, right});
    stack.push_back({task.start, b, task.depth + 1, left});
  }
  return finish_tree(builder);
}

}  // namespace orvane
