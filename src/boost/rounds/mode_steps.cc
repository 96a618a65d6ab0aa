#include "boost/rounds/mode_steps.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "boost/modes/dart.h"
#include "boost/modes/fold_ordered.h"
#include "boost/modes/gradient_shaping.h"
#include "boost/modes/ordered_boosting.h"
#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "boost/refit/refit_guard.h"
#include "boost/refit/row_groups.h"
#include "grow/leaves/leaf_refit.h"
#include "grow/leaves/leaf_shrinkage.h"
#include "platform/hash.h"
#include "platform/status.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "tree/batch_predict.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"

namespace orvane {
namespace {

// The growth vectors from the current grad and hess: focused copies in a structure mode, then
// the split criterion when `criterion` says the tree takes it. Returns whether the tree's leaves
// are to be refit on grad and hess.
bool fill_growth_vectors(const GradientShapingSettings& s, const FitPlan& fit,
                         std::span<const double> labels, const ShapingMemory& memory,
                         bool criterion, FitBuffers& buf) {
  buf.split_grad = buf.grad;
  buf.split_hess = buf.hess;
  const bool structure = residual_focus_structure_mode(s.focus_mode, s.focus.alpha, s.focus.task);
  const bool adam = s.adam_beta2 > 0.0;
  bool replaced = false;
  if (structure || adam) {
    buf.grow_grad.assign(buf.grad.begin(), buf.grad.end());
    buf.grow_hess.assign(buf.hess.begin(), buf.hess.end());
  }
  if (structure) {
    residual_focus_weights(s.focus, buf.grow_grad, buf.grow_hess);
    replaced = true;
  }
  if (adam) {
    // Rows weighted by the inverse of their own running gradient size: a Newton leaf on these
    // weights settles where the weighted gradients cancel, which for a logistic or Poisson loss
    // is not where the loss is least (the weights follow the labels). The structure takes them;
    // the leaves are refit on grad and hess.
    scale_by_adam_moments(buf.grow_grad, buf.grow_hess, memory.adam_v, memory.adam_scale,
                          s.adam_eps);
    replaced = true;
  }
  if (criterion) {
    const std::span<const double> source = structure || adam
                                               ? std::span<const double>(buf.grow_grad)
                                               : std::span<const double>(buf.grad);
    replaced = apply_split_criterion(fit.criterion, fit.task, labels, source, buf.grow_grad,
                                     buf.grow_hess) ||
               replaced;
  }
  if (replaced) {
    buf.split_grad = buf.grow_grad;
    buf.split_hess = buf.grow_hess;
  }
  return structure || criterion || adam;
}

// Takes from every row's gradient a share of the mean gradient of its leaf in each tree of the
// previous round; each tree sees the gradients as the one before left them.
void orthogonalise_gradients(std::span<const DecisionTree> trees, double ortho_alpha,
                             const BinnedData& binned, const ShapingMemory& memory,
                             std::span<double> grad) {
  const std::size_t n = grad.size();
  // A share above 1 would leave every earlier leaf's mean gradient pointing the other way, so
  // the next trees would climb the loss (a share of 2 reverses it whole and the margins grow
  // geometrically): the option keeps its value, but no more than the whole mean is taken.
  const double share = std::min(ortho_alpha, 1.0);
  const double a = share / static_cast<double>(memory.ortho_last - memory.ortho_first);
  std::vector<uint32_t> leaf(n);
  for (uint64_t t = memory.ortho_first; t < memory.ortho_last && t < trees.size(); ++t) {
    const DecisionTree& tree = trees[t];
    if (tree.n_nodes() < 2) continue;
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        leaf[i] = static_cast<uint32_t>(find_leaf_binned(tree, binned, i));
      }
    });
    // Sums in row order, so they do not depend on the pool.
    std::vector<double> mean(tree.n_nodes(), 0.0);
    std::vector<uint64_t> count(tree.n_nodes(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      mean[leaf[i]] += grad[i];
      count[leaf[i]] += 1;
    }
    for (std::size_t v = 0; v < mean.size(); ++v) {
      if (count[v] > 0) mean[v] /= static_cast<double>(count[v]);
    }
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) grad[i] -= a * mean[leaf[i]];
    });
  }
}

// The quickest walk to the rows' leaves that the tree and the matrix allow, as
// leaf_of_every_row chooses it: a tree of plain numeric thresholds walks many rows side by side
// (on the one-byte row-major codes when the matrix has them), any other tree one row at a time.
struct LeafWalk {
  std::optional<CompactTree> compact;
  std::optional<ByteWalkTree> bytes;
};

LeafWalk leaf_walk(const DecisionTree& tree, const BinnedData& binned) {
  LeafWalk w;
  w.compact = compact_numeric_tree(tree);
  if (w.compact && w.compact->n_split_features > binned.n_features) w.compact.reset();
  if (w.compact && has_row_major_bins8(binned)) w.bytes = byte_walk_tree(*w.compact);
  return w;
}

// The periodic refit's row vectors: each row's leaf in the tree being refit, and the tree's
// outputs before and after the refit.
struct RefitBuffers {
  std::vector<uint32_t> leaf_of;
  std::vector<double> output;
  std::vector<double> old_output;
  // The tree's output at each node, when no leaf's output depends on more than the leaf (empty
  // otherwise): a row then reads its leaf's output instead of forming it.
  std::vector<double> leaf_outputs;
  // The walk to the leaves of the tree being refit.
  LeafWalk walk;
  // The leaf sums' grouping of the rows, reused from tree to tree.
  LeafSumScratch sums;
  // The recorded leaves of the tree being refit, when its routing is the recorded one.
  const RefitLeafCache::Entry* recorded = nullptr;
  // Over rows grouped by equal codes (the periodic refit over groups), each group's leaf.
  std::vector<uint32_t> group_leaf;
};

// Fills rb.leaf_outputs with each leaf's output when the tree has no lookup table and no leaf
// terms, as leaf_output_binned forms it (the terms' sum of nothing included), else empties it.
void set_leaf_outputs(const DecisionTree& tree, const BinnedData& binned, RefitBuffers& rb) {
  rb.leaf_outputs.clear();
  const bool per_leaf =
      binned.n_rows > 0 && tree.ramp_slopes.empty() && tree.leaf_pair_slopes.empty() &&
      tree.quad_slopes.empty() &&
      std::none_of(tree.cat_lookups.begin(), tree.cat_lookups.end(),
                   [](const std::optional<CatLookup>& l) { return l.has_value(); });
  if (!per_leaf) return;
  // Without terms or tables no row's codes are read: row 0 stands for every row.
  const FeatureMajorRow row = training_row(binned, 0);
  const FeatureMajorRow lookup = lookup_layer_row(binned, 0);
  rb.leaf_outputs.resize(tree.n_nodes());
  for (std::size_t v = 0; v < tree.n_nodes(); ++v) {
    rb.leaf_outputs[v] = tree.is_leaf(v) ? leaf_output_binned(tree, v, row, lookup) : 0.0;
  }
}

// The tree's output at row i, whose leaf is `leaf`.
double output_at_leaf(const DecisionTree& tree, const BinnedData& binned, const RefitBuffers& rb,
                      std::size_t leaf, std::size_t i) {
  if (!rb.leaf_outputs.empty()) return rb.leaf_outputs[leaf];
  return leaf_output_binned(tree, leaf, training_row(binned, i), lookup_layer_row(binned, i));
}

// leaf[i] for rows [begin, end).
void find_leaves(const LeafWalk& w, const DecisionTree& tree, const BinnedData& binned,
                 std::size_t begin, std::size_t end, uint32_t* leaf) {
  auto keep = [leaf](std::size_t i, uint32_t l) { leaf[i] = l; };
  if (w.bytes) {
    byte_walk_find_leaves(*w.bytes, binned.row_major_bins8.data(),
                          static_cast<std::size_t>(binned.row_major_stride8), begin, end, keep);
  } else if (w.compact && has_row_major_bins(binned)) {
    compact_find_leaves_row_major(*w.compact, binned.row_major_bins.data(),
                                  static_cast<std::size_t>(binned.n_features), begin, end, keep);
  } else if (w.compact) {
    compact_find_leaves(*w.compact, binned.bin_indices.data(),
                        static_cast<std::size_t>(binned.n_rows), begin, end, keep);
  } else {
    for (std::size_t i = begin; i < end; ++i) {
      leaf[i] = static_cast<uint32_t>(find_leaf(tree, training_row(binned, i)));
    }
  }
}

// The recorded leaves of tree j when its routing is still the recorded one (null otherwise).
const RefitLeafCache::Entry* recorded_leaves(const RefitLeafCache& cache, std::size_t j,
                                             const LeafWalk& walk) {
  if (j >= cache.trees.size() || !walk.compact) return nullptr;
  const RefitLeafCache::Entry& e = cache.trees[j];
  const std::vector<CompactNode>& now = walk.compact->nodes;
  if (e.routing.empty() || e.depth != walk.compact->depth || e.routing.size() != now.size() ||
      std::memcmp(e.routing.data(), now.data(), now.size() * sizeof(CompactNode)) != 0) {
    return nullptr;
  }
  return &e;
}

// Records the rows' leaves (rb.leaf_of) of tree j, walked by `walk`, when the budget allows and
// every leaf index fits the narrow width.
void record_leaves(RefitLeafCache& cache, std::size_t j, const DecisionTree& tree,
                   const LeafWalk& walk, const RefitBuffers& rb) {
  if (!walk.compact) return;
  // Every leaf index is a node of the tree.
  const std::size_t n_nodes = std::max<std::size_t>(tree.n_nodes(), walk.compact->nodes.size());
  const std::size_t n = rb.leaf_of.size();
  const std::size_t width = n_nodes <= 256 ? 1 : n_nodes <= 65536 ? 2 : 0;
  if (width == 0 || cache.bytes + width * n > RefitLeafCache::kMaxBytes) return;
  if (cache.trees.size() <= j) cache.trees.resize(j + 1);
  RefitLeafCache::Entry& e = cache.trees[j];
  cache.bytes -= e.leaves8.size() + 2 * e.leaves16.size();
  e.routing = walk.compact->nodes;
  e.depth = walk.compact->depth;
  e.leaves8.clear();
  e.leaves16.clear();
  const uint32_t* leaf = rb.leaf_of.data();
  auto copy = [&](auto& to) {
    to.resize(n);
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        to[i] = static_cast<std::remove_reference_t<decltype(to[i])>>(leaf[i]);
      }
    });
  };
  if (width == 1) {
    copy(e.leaves8);
  } else {
    copy(e.leaves16);
  }
  cache.bytes += width * n;
}

// leaf[i] for rows [begin, end) from recorded leaves.
void recorded_leaves_of(const RefitLeafCache::Entry& e, std::size_t begin, std::size_t end,
                        uint32_t* leaf) {
  if (!e.leaves8.empty()) {
    for (std::size_t i = begin; i < end; ++i) leaf[i] = e.leaves8[i];
  } else {
    for (std::size_t i = begin; i < end; ++i) leaf[i] = e.leaves16[i];
  }
}

// Rows [begin, end): each row's leaf (recorded, or found by the walk) and the tree's output
// there, taken out of the scores.
void take_tree_out(const DecisionTree& tree, const BinnedData& binned, double step,
                   std::size_t begin, std::size_t end, std::span<double> scores, RefitBuffers& rb) {
  if (rb.recorded != nullptr) {
    recorded_leaves_of(*rb.recorded, begin, end, rb.leaf_of.data());
  } else {
    find_leaves(rb.walk, tree, binned, begin, end, rb.leaf_of.data());
  }
  for (std::size_t i = begin; i < end; ++i) {
    rb.old_output[i] = output_at_leaf(tree, binned, rb, rb.leaf_of[i], i);
  }
  subtract_scaled_scores(scores, rb.old_output, step, begin, end);
}

// The leaf of a group of rows that hold the same codes, whose first row is `first`: that row's
// recorded leaf, or its walk, which every row of the group would take.
uint32_t group_leaf_at(const DecisionTree& tree, const BinnedData& binned, RefitBuffers& rb,
                       std::size_t first) {
  if (rb.recorded != nullptr) {
    const RefitLeafCache::Entry& e = *rb.recorded;
    return e.leaves8.empty() ? e.leaves16[first] : e.leaves8[first];
  }
  find_leaves(rb.walk, tree, binned, first, first + 1, rb.leaf_of.data());
  return rb.leaf_of[first];
}

// The tree's outputs at the rows' leaves: a refit changes leaf values only, so every row keeps
// its leaf.
void outputs_at_leaves(const DecisionTree& tree, const BinnedData& binned, RefitBuffers& rb) {
  set_leaf_outputs(tree, binned, rb);
  for_score_blocks(rb.output.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      rb.output[i] = output_at_leaf(tree, binned, rb, rb.leaf_of[i], i);
    }
  });
}

// Whether a row's gradient depends on its own score alone (compute_gradients' kernels for
// "binary" without the pairwise mix, for "poisson" and for regression with a fixed Huber
// threshold or none), so that a block of rows can take its gradients as soon as its scores are
// set.
bool gradients_by_rows(const ObjectiveSettings& objective) {
  if (objective.task == Task::kBinary) return binary_gradients_by_rows(objective);
  if (objective.task == Task::kPoisson) return true;
  return objective.task == Task::kRegression && !(objective.huber_delta < 0.0);
}

// gradients_at_train_scores for rows [begin, end) when gradients_by_rows holds: the same kernels
// compute_gradients runs on those rows, then the sample weights.
// Gradients of rows [begin, end) at the training scores; for "binary", rows that share their
// group's score in `groups` (see LogisticRows) take its exponential.
void gradient_rows(const ObjectiveSettings& objective, const BoostingInputs& in, FitBuffers& buf,
                   std::size_t begin, std::size_t end, const LogisticRows& groups = {}) {
  const std::span<const double> s = buf.train_scores;
  if (objective.task == Task::kBinary) {
    const LogisticRows rows{s, in.labels, groups.group_of, groups.groups};
    binary_gradient_rows(objective, rows, buf.grad, buf.hess, begin, end);
  } else if (objective.task == Task::kPoisson) {
    poisson_gradient_rows(in.labels, s, buf.grad, buf.hess, begin, end);
  } else if (objective.huber_delta > 0.0) {
    gradient_kernel_huber(s, in.labels, objective.huber_delta, buf.grad, buf.hess, begin, end);
  } else {
    gradient_kernel_squared(s, in.labels, buf.grad, buf.hess, begin, end);
  }
  if (in.sample_weights.empty()) return;
  for (std::size_t i = begin; i < end; ++i) {
    const double w = cleaned_sample_weight(in.sample_weights[i]);
    buf.grad[i] = buf.grad[i] * w;
    buf.hess[i] = buf.hess[i] * w;
  }
}

// gradient_rows over every row, with exp(-s) at each group's first row's score (of the memo's
// groups) taken once for the rows of the group that share it.
void grouped_gradient_rows(const ObjectiveSettings& objective, const BoostingInputs& in,
                           const RefitLossMemo& memo, FitBuffers& buf,
                           std::vector<NegExpOfScore>& group_exps) {
  const std::span<const double> s = buf.train_scores;
  const std::span<const std::size_t> firsts = memo.groups.group_firsts;
  group_exps.resize(firsts.size());
  parallel_for_chunks(firsts.size(), 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const double score = s[firsts[g]];
      group_exps[g] = {score, std::exp(-score)};
    }
  });
  const LogisticRows groups{{}, {}, memo.groups.group_of.data(), group_exps.data()};
  for_score_blocks(s.size(), [&](std::size_t begin, std::size_t end) {
    gradient_rows(objective, in, buf, begin, end, groups);
  });
}

// Each row's hash of its training score's bits and its codes: the one-byte row-major codes
// when `bytes`, else its group of equal codes.
std::vector<uint64_t> code_and_score_hashes(const BinnedData& binned, const RowGroups& codes,
                                            bool bytes, std::span<const double> s) {
  const std::size_t n = s.size();
  const uint8_t* rows8 = bytes ? binned.row_major_bins8.data() : nullptr;
  const std::size_t stride = static_cast<std::size_t>(binned.row_major_stride8);
  const std::size_t width = static_cast<std::size_t>(binned.n_features);
  std::vector<uint64_t> hash(n);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      uint64_t h = mix(std::bit_cast<uint64_t>(s[i]));
      if (bytes) {
        for (std::size_t f = 0; f < width; f += 8) {
          uint64_t word = 0;
          std::memcpy(&word, rows8 + i * stride + f, std::min<std::size_t>(8, width - f));
          h = mix(h ^ word);
        }
      } else {
        h = mix(h ^ codes.group_of[i]);
      }
      hash[i] = h;
    }
  });
  return hash;
}

// The rows that hold the same codes (in every column of the matrix and of its lookup layer, as
// group_equal_rows compares them) and the same training score in every bit: every tree gives
// them the same leaf and output, so every refit of a periodic pass forms the same margins for
// them, and they keep sharing their scores. None when there are more than
// n_rows / kMinRowsPerGroup groups (or rows that differ share a hash).
RowGroups rows_of_equal_codes_and_scores(const BinnedData& binned, std::span<const double> s) {
  const std::size_t n = s.size();
  if (binned.n_rows != n || n < 2 * kMinRowsPerGroup || n > UINT32_MAX) return RowGroups{};
  // The one-byte row-major codes hold every column of the matrix; the lookup layer holds codes
  // of its own only for the columns it counts levels of (the others' are zeros).
  const bool layer_of_zeros =
      std::all_of(binned.cll_n_bins.begin(), binned.cll_n_bins.end(),
                  [](uint64_t levels) { return levels == 0; }) &&
      std::all_of(binned.cll_is_categorical.begin(), binned.cll_is_categorical.end(),
                  [](uint8_t flag) { return flag == 0; });
  const bool bytes = has_row_major_bins8(binned) && layer_of_zeros;
  RowGroups codes;
  if (!bytes) {
    codes = group_equal_rows(binned);
    if (!codes.active()) return RowGroups{};
  }
  const uint8_t* rows8 = bytes ? binned.row_major_bins8.data() : nullptr;
  const std::size_t stride = static_cast<std::size_t>(binned.row_major_stride8);
  const std::size_t width = static_cast<std::size_t>(binned.n_features);
  const std::vector<uint64_t> hash = code_and_score_hashes(binned, codes, bytes, s);
  // Rows are numbered by their hashes alone, then every row is held against its group's first
  // row on the pool; a hash shared by rows that differ leaves the rows ungrouped.
  RowGroups out = number_rows_by_hash(hash, n / kMinRowsPerGroup);
  if (!out.active()) return out;
  const bool all_same = rows_match_their_firsts(out, [&](std::size_t a, std::size_t b) {
    if (std::bit_cast<uint64_t>(s[a]) != std::bit_cast<uint64_t>(s[b])) return false;
    if (bytes) return std::memcmp(rows8 + a * stride, rows8 + b * stride, width) == 0;
    return codes.group_of[a] == codes.group_of[b];
  });
  return all_same ? out : RowGroups{};
}

// What the periodic refit of a binary fit over groups the memo was given (see
// set_exact_refit_groups) keeps from tree to tree: each code's (a group and a label) score and
// label, each group's exponential, the codes' gradients and hessians, and the values the leaf
// sums read.
struct GroupGradients {
  std::vector<double> scores;
  std::vector<double> labels;
  std::vector<NegExpOfScore> exps;
  std::vector<double> grad;
  std::vector<double> hess;
  std::vector<double> values;
};

// gg's vectors sized for the exact codes and n_groups groups.
void size_group_gradients(const ExactRefitCodes& exact, std::size_t n_groups, GroupGradients& gg) {
  ORVANE_CHECK(exact.group_codes.size() == n_groups + 1,
               "periodic refit: the codes of every exact group");
  const std::size_t n_codes = exact.code_group.size();
  gg.scores.resize(n_codes);
  gg.labels.resize(n_codes);
  gg.exps.resize(n_groups);
  gg.grad.resize(n_codes);
  gg.hess.resize(n_codes);
  gg.values.resize(2 * n_codes);
}

// For every code c of groups [begin, end) of the exact rows (a group's codes follow one
// another), the gradient and hessian binary_gradient_rows gives a row of its group (whose score
// is the group's, group_scores[g], in every bit) and label: gg.values[2 c] the gradient times
// `unit` (the product the leaf sums take of a row), gg.values[2 c + 1] the hessian. Each group's
// exponential is taken once, for all its codes.
void exact_group_gradients(const ObjectiveSettings& objective, const ExactRefitCodes& exact,
                           std::span<const double> group_scores, double unit, std::size_t begin,
                           std::size_t end, GroupGradients& gg) {
  for (std::size_t g = begin; g < end; ++g) {
    gg.exps[g] = {group_scores[g], std::exp(-group_scores[g])};
  }
  const uint32_t* code_group = exact.code_group.data();
  const std::size_t first_code = exact.group_codes[begin];
  const std::size_t end_code = exact.group_codes[end];
  for (std::size_t c = first_code; c < end_code; ++c) {
    gg.scores[c] = group_scores[code_group[c]];
    gg.labels[c] = exact.code_label[c] != 0 ? 1.0 : 0.0;
  }
  const LogisticRows rows{gg.scores, gg.labels, code_group, gg.exps.data()};
  binary_gradient_rows(objective, rows, gg.grad, gg.hess, first_code, end_code);
  for (std::size_t c = first_code; c < end_code; ++c) {
    gg.values[2 * c] = gg.grad[c] * unit;
    gg.values[2 * c + 1] = gg.hess[c];
  }
}

// Gives the step control of a binary fit without weights the rows of equal codes and scores
// (see rows_of_equal_codes_and_scores), when there are few enough groups.
void give_memo_equal_rows(const BinnedData& binned, const BoostingInputs& in,
                          const BoostingState& st, std::span<const double> scores,
                          RefitLossMemo& memo) {
  if (st.round.objective.task != Task::kBinary || st.plan.task != Task::kBinary ||
      !in.sample_weights.empty()) {
    return;
  }
  const RowGroups groups = rows_of_equal_codes_and_scores(binned, scores);
  if (!groups.active()) return;
  set_exact_refit_groups(memo, in.labels.first(scores.size()), in.sample_weights, groups.group_of,
                         groups.firsts);
}

// The evaluation scores follow a refit tree of step `step`: its outputs before the refit go out
// and its new ones come in, so that the next round's validation loss is that of the model served
// (the ensemble with its refit leaves), as the training scores are.
void move_eval_scores(const BinnedEvalSet* eval, const DecisionTree& before,
                      const DecisionTree& after, double step, std::span<double> eval_scores) {
  if (eval == nullptr || eval->n_eval == 0) return;
  add_tree_predictions_matrix(before, eval->eval_bins, eval->n_eval, eval_scores,
                              eval->eval_lookup_bins, -step);
  add_tree_predictions_matrix(after, eval->eval_bins, eval->n_eval, eval_scores,
                              eval->eval_lookup_bins, step);
}

// What the periodic refit multiplies each row's gradient of tree j by in the leaf sums: the
// share of its step the tree took when it joined (1 when none was recorded). A leaf's value
// becomes its Newton step of the margins (without the tree) times that share, so the tree, which
// enters the margins times its step, moves them by the same share of the move as it did when it
// joined (the step's, and of a round of T trees 1/T of it). The whole move (the Newton step
// divided by the step) refits every tree to the residual of all the others: after a few
// periodic passes the ensemble is a full fit of every leaf of every tree to the training rows,
// far closer than the rounds' shrinkage lets it, and the held-out loss rises above the constant
// model's on noisy labels.
double periodic_refit_unit(const BoostingState& st, std::size_t j) {
  const double share = j < st.joining_shares.size() ? st.joining_shares[j] : 1.0;
  return std::isfinite(share) && share > 0.0 ? share : 1.0;
}

// The Newton refit of the tree's leaves from the rows' gradients, the count shrinkage, and the
// blend toward the old values by refine_alpha.
void refit_tree_leaves(const TreeModeSettings& s, const TreePenalties& penalties,
                       double count_shrink_prior, const AllRowGradients& rows, DecisionTree& tree) {
  const std::vector<double> old_values = tree.values;
  refit_leaves_of_all_rows(tree, rows, penalties.lambda, 0.0, penalties.l1);
  if (count_shrink_prior > 0.0) shrink_leaves_by_count(tree, count_shrink_prior);
  if (s.refine_alpha < 1.0) {
    for (std::size_t v = 0; v < tree.values.size() && v < old_values.size(); ++v) {
      tree.values[v] = old_values[v] + s.refine_alpha * (tree.values[v] - old_values[v]);
    }
  }
}

// A tree's step (the learning rate times its DART weight) and the units of its refit
// (periodic_refit_unit).
struct TreeStep {
  double step;
  double unit;
};

// What the periodic refit over the memo's exact groups keeps a group (see refit_over_groups):
// its training score, and the outputs of the tree being refit before and after its refit.
struct GroupRefit {
  std::span<const std::size_t> firsts;
  std::span<const uint32_t> group_of;
  std::vector<double> score;
  std::vector<double> old_out;
  std::vector<double> out;
  // Each code of the memo's exact rows (a group and a label)'s leaf in the tree being refit (empty
  // for a tree of more than 256 nodes, whose rows' leaves go to rb.leaf_of).
  std::vector<uint8_t> code_leaf;
  GroupGradients gradients;
  RefitBuffers rb;
  // The step of the last refit tree's output, not yet in the groups' scores.
  std::optional<double> pending;
};

// Every group's output of the tree (set_leaf_outputs taken for it) into `out`.
void group_outputs(const DecisionTree& tree, const BinnedData& binned, GroupRefit& gr,
                   std::vector<double>& out) {
  const RefitBuffers& rb = gr.rb;
  parallel_for_chunks(gr.firsts.size(), 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      out[g] = output_at_leaf(tree, binned, rb, rb.group_leaf[g], gr.firsts[g]);
    }
  });
}

// The start of a tree's refit over the memo's exact groups, in one pass over chunks of groups:
// each group's leaf (rb.group_leaf) and, for a tree of at most 256 nodes, each of its codes'
// (gr.code_leaf; else each row's, rb.leaf_of); what take_tree_out does to each row, done to the
// group (the pending output of the tree before goes into its score, and the tree's own output,
// into old_out, out of it); then the gradients of its codes at that score. Every row would have
// found the same leaf, output and gradient from its group's inputs.
void take_tree_out_of_groups(const DecisionTree& tree, const BinnedData& binned,
                             const ObjectiveSettings& objective, const ExactRefitCodes& exact,
                             TreeStep step, GroupRefit& gr) {
  RefitBuffers& rb = gr.rb;
  const std::size_t n_groups = gr.firsts.size();
  rb.group_leaf.resize(n_groups);
  const bool code_leaves = tree.n_nodes() <= 256;
  const uint32_t* code_group = exact.code_group.data();
  if (code_leaves) {
    gr.code_leaf.resize(exact.code_group.size());
  } else {
    gr.code_leaf.clear();
  }
  size_group_gradients(exact, n_groups, gr.gradients);
  const std::optional<double> pending = gr.pending;
  parallel_for_chunks(n_groups, 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t first = gr.firsts[g];
      const uint32_t leaf = group_leaf_at(tree, binned, rb, first);
      rb.group_leaf[g] = leaf;
      double score = gr.score[g];
      if (pending) score = score + *pending * gr.out[g];
      const double old = output_at_leaf(tree, binned, rb, leaf, first);
      gr.old_out[g] = old;
      gr.score[g] = score - step.step * old;
    }
    if (code_leaves) {
      for (std::size_t c = exact.group_codes[begin]; c < exact.group_codes[end]; ++c) {
        gr.code_leaf[c] = static_cast<uint8_t>(rb.group_leaf[code_group[c]]);
      }
    }
    exact_group_gradients(objective, exact, gr.score, step.unit, begin, end, gr.gradients);
  });
  if (!code_leaves) {
    for_score_blocks(rb.leaf_of.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) rb.leaf_of[i] = rb.group_leaf[gr.group_of[i]];
    });
  }
}

// The pending output into the groups' scores, then every row's score from its group's.
void put_group_scores_back(GroupRefit& gr, std::span<double> scores) {
  if (gr.pending) {
    for (std::size_t g = 0; g < gr.score.size(); ++g) {
      gr.score[g] = gr.score[g] + *gr.pending * gr.out[g];
    }
    gr.pending.reset();
  }
  for_score_blocks(scores.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) scores[i] = gr.score[gr.group_of[i]];
  });
}

// The rows' leaves of the tree (the group's leaf of each row) recorded for the next periodic
// passes, when the tree's walk can record them.
void record_group_leaves(RefitLeafCache& cache, std::size_t j, const DecisionTree& tree,
                         GroupRefit& gr) {
  RefitBuffers& rb = gr.rb;
  if (rb.recorded != nullptr || !rb.walk.compact) return;
  for_score_blocks(rb.leaf_of.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) rb.leaf_of[i] = rb.group_leaf[gr.group_of[i]];
  });
  record_leaves(cache, j, tree, rb.walk, rb);
}

// Refits tree j over the groups: takes it out of the groups' scores (with the pending output of
// the tree before), refits its leaves on the groups' gradients read by every row's code, and lets
// the step control judge the refit on the groups' margins. Every row would have formed the same
// values from its group's inputs; the leaf and loss sums still add one term a row in row order.
void refit_tree_over_groups(const TrainedTrees& ensemble, const BinnedData& binned,
                            const BoostingInputs& in, BoostingState& st, std::size_t j,
                            RefitLossMemo& memo, GroupRefit& gr) {
  const TreeModeSettings& s = st.setup.steps.modes;
  DecisionTree& tree = ensemble.trees[j];
  RefitBuffers& rb = gr.rb;
  // As in the pass over rows: the tree's step with its DART weight, and the refit's units.
  const double step = s.learning_rate * dart_weight(ensemble.weights, j);
  const double unit = periodic_refit_unit(st, j);
  set_leaf_outputs(tree, binned, rb);
  rb.walk = leaf_walk(tree, binned);
  rb.recorded = recorded_leaves(st.refit_leaves, j, rb.walk);
  take_tree_out_of_groups(tree, binned, st.round.objective, memo.exact, {step, unit}, gr);
  record_group_leaves(st.refit_leaves, j, tree, gr);
  const DecisionTree before = tree;
  AllRowGradients row_gradients{{}, {}, unit, {}, &rb.sums};
  row_gradients.row_code = memo.exact.row_code;
  row_gradients.code_values = gr.gradients.values;
  if (!gr.code_leaf.empty()) {
    row_gradients.code_leaf = gr.code_leaf;
    row_gradients.code_rows = memo.exact.code_rows;
  } else {
    row_gradients.leaf_of = rb.leaf_of;
  }
  refit_tree_leaves(s, st.setup.steps.penalties, st.setup.count_shrink_prior, row_gradients, tree);
  set_leaf_outputs(tree, binned, rb);
  group_outputs(tree, binned, gr, gr.out);
  const std::size_t n = gr.group_of.size();
  const double a = accepted_refit_fraction(st.plan.task, in.labels.first(n), in.sample_weights,
                                           {gr.score, gr.old_out, gr.out, step, true}, memo,
                                           refit_fractions(tree, before));
  if (a == 0.0) {
    tree = before;
    std::swap(gr.out, gr.old_out);
  } else {
    if (a < 1.0) {
      blend_tree_outputs(tree, before, a);
      set_leaf_outputs(tree, binned, rb);
      group_outputs(tree, binned, gr, gr.out);
    }
    move_eval_scores(in.eval, before, tree, step, st.buf.eval_scores);
  }
  gr.pending = step;
  if (j < st.dart.cache.size() && !st.dart.cache[j].outputs.empty()) {
    std::vector<double>& outputs = st.dart.cache[j].outputs;
    outputs.resize(n);
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) outputs[i] = gr.out[gr.group_of[i]];
    });
  }
}

// The periodic refit of every tree over the memo's exact groups (rows of equal codes and scores,
// see give_memo_equal_rows): each group keeps its score through the pass, and the rows take
// theirs at its end, the bits their own pass would have given them.
void refit_over_groups(const TrainedTrees& ensemble, const BinnedData& binned,
                       const BoostingInputs& in, BoostingState& st, RefitLossMemo& memo) {
  const std::span<double> scores = st.buf.train_scores;
  GroupRefit gr;
  // The rows' leaves: the walk's scratch, and the leaves a tree records.
  gr.rb.leaf_of.resize(scores.size());
  gr.firsts = memo.groups.group_firsts;
  gr.group_of = memo.groups.group_of;
  const std::size_t n_groups = gr.firsts.size();
  gr.score.resize(n_groups);
  gr.old_out.resize(n_groups);
  gr.out.resize(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) gr.score[g] = scores[gr.firsts[g]];
  for (std::size_t j = 0; j < ensemble.trees.size(); ++j) {
    if (stop_requested()) {
      put_group_scores_back(gr, scores);
      stop_if_requested();
    }
    refit_tree_over_groups(ensemble, binned, in, st, j, memo, gr);
  }
  put_group_scores_back(gr, scores);
}

// The periodic refit of every tree, each row forming its own margins and gradients (for
// "binary", rows of a group the memo formed take its exponentials).
void refit_over_rows(const TrainedTrees& ensemble, const BinnedData& binned,
                     const BoostingInputs& in, BoostingState& st, bool by_rows,
                     RefitLossMemo& memo) {
  const TreeModeSettings& s = st.setup.steps.modes;
  FitBuffers& buf = st.buf;
  const std::span<double> scores = buf.train_scores;
  const std::size_t n = scores.size();
  RefitBuffers rb;
  rb.leaf_of.resize(n);
  rb.output.resize(n);
  rb.old_output.resize(n);
  const ObjectiveSettings& objective = st.round.objective;
  std::vector<NegExpOfScore> group_exps;
  const std::span<const double> labels = in.labels.first(n);
  // A refit tree's output goes into the scores in the same pass over the rows that takes the
  // next tree out; `pending` is the step of an output not yet added.
  std::optional<double> pending;
  for (std::size_t j = 0; j < ensemble.trees.size(); ++j) {
    if (pending && stop_requested()) {
      add_scaled_scores(scores, rb.output, *pending);
      pending.reset();
    }
    stop_if_requested();
    DecisionTree& tree = ensemble.trees[j];
    // A tree stands in the training scores with its DART weight, so it leaves and comes back
    // with it.
    const double step = s.learning_rate * dart_weight(ensemble.weights, j);
    const double unit = periodic_refit_unit(st, j);
    set_leaf_outputs(tree, binned, rb);
    rb.walk = leaf_walk(tree, binned);
    rb.recorded = recorded_leaves(st.refit_leaves, j, rb.walk);
    // Once the step control has grouped the rows (rows no tree tells apart share their scores
    // in every bit), a binary fit's exponentials are taken once a group, after the pass that
    // takes the tree out.
    const bool grouped =
        by_rows && objective.task == Task::kBinary && memo.groups.group_of.size() == n;
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      if (pending) add_scaled_scores(scores, rb.output, *pending, begin, end);
      take_tree_out(tree, binned, step, begin, end, scores, rb);
      if (by_rows && !grouped) gradient_rows(objective, in, buf, begin, end);
    });
    if (grouped) grouped_gradient_rows(objective, in, memo, buf, group_exps);
    if (rb.recorded == nullptr) record_leaves(st.refit_leaves, j, tree, rb.walk, rb);
    pending.reset();
    if (!by_rows) gradients_at_train_scores(objective, in, buf);
    const DecisionTree before = tree;
    // The refit sums the gradients in the tree's units, each row's scaled as it is added.
    const AllRowGradients row_gradients{rb.leaf_of, buf.grad, unit, buf.hess, &rb.sums};
    refit_tree_leaves(s, st.setup.steps.penalties, st.setup.count_shrink_prior, row_gradients,
                      tree);
    outputs_at_leaves(tree, binned, rb);
    // The refit is a Newton step from the margins without the tree; where they lie far from the
    // optimum (a Poisson leaf with a small mean and a few large counts) the full step overshoots,
    // so the change is halved until the training loss does not rise, else dropped.
    const double a = accepted_refit_fraction(st.plan.task, labels, in.sample_weights,
                                             {scores, rb.old_output, rb.output, step}, memo,
                                             refit_fractions(tree, before));
    if (a == 0.0) {
      // The tree is `before` again, whose outputs take_tree_out formed the same way.
      tree = before;
      std::swap(rb.output, rb.old_output);
    } else {
      if (a < 1.0) {
        blend_tree_outputs(tree, before, a);
        outputs_at_leaves(tree, binned, rb);
      }
      move_eval_scores(in.eval, before, tree, step, buf.eval_scores);
    }
    pending = step;
    // A cache of outputs holds the old leaves; one of leaf indices reads the new values.
    if (j < st.dart.cache.size() && !st.dart.cache[j].outputs.empty()) {
      st.dart.cache[j].outputs = rb.output;
    }
  }
  if (pending) add_scaled_scores(scores, rb.output, *pending);
}

}  // namespace

void gradients_at_train_scores(const ObjectiveSettings& objective, const BoostingInputs& in,
                               FitBuffers& buf) {
  compute_gradients(objective, in.labels, buf.train_scores, buf.grad, buf.hess,
                    buf.gradient_scratch);
  apply_sample_weights(buf.grad, buf.hess, in.sample_weights);
}

void set_up_shaping_memory(const GradientShapingSettings& s, uint64_t n_rows,
                           ShapingMemory& memory) {
  const std::size_t n = static_cast<std::size_t>(n_rows);
  if (s.grad_momentum > 0.0) {
    memory.prev_grad.assign(n, 0.0);
    memory.prev_hess.assign(n, 0.0);
  }
  if (s.adam_beta2 > 0.0) memory.adam_v.assign(n, 0.0);
}

void set_up_ordered_modes(const OrvaneModel& m, const LoopFacts& facts,
                          std::span<const double> train_scores, OrderedState& ordered,
                          FoldOrderedState& folds) {
  const std::size_t n = static_cast<std::size_t>(facts.n_rows);
  if (facts.ordered_active) {
    ordered.oob.sum.assign(n, 0.0);
    ordered.oob.sum_sq.assign(n, 0.0);
    ordered.oob.count.assign(n, 0);
    ordered.oob.gap.assign(n, 0.0);
    ordered.scores.assign(n, m.base_score);
    ordered.starts.assign(train_scores.begin(), train_scores.end());
  }
  const bool multiclass = task_of(m.task) == Task::kMulticlass;
  folds.count = fold_ordered_count(m.fold_ordered, multiclass, facts.ordered_active, m.ncl_lambda,
                                   m.dart_rate, facts.n_rows);
  if (folds.count > 0) {
    // Its own stream, so that the main generator's draws stay as they are.
    folds.fold_of_row = assign_folds(facts.n_rows, folds.count, m.seed + 77178);
    folds.fold_scores.resize(n * folds.count);
    for (uint64_t f = 0; f < folds.count; ++f) {
      std::copy(train_scores.begin(), train_scores.end(),
                folds.fold_scores.begin() + static_cast<std::ptrdiff_t>(f * n));
    }
    folds.gradient_scores.resize(n);
  }
}

std::span<const double> round_gradient_scores(uint64_t n_trees, const LoopFacts& facts, uint64_t r,
                                              std::span<const double> train_scores,
                                              OrderedState& ordered, FoldOrderedState& folds) {
  if (facts.ordered_active && n_trees >= 2) {
    ordered_scores(ordered.oob, train_scores, n_trees, r, facts.n_rounds, ordered.scores);
    return ordered.scores;
  }
  if (folds.count > 0) {
    const std::size_t n = folds.fold_of_row.size();
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        folds.gradient_scores[i] = folds.fold_scores[folds.fold_of_row[i] * n + i];
      }
    });
    return folds.gradient_scores;
  }
  return train_scores;
}

void shape_round_gradients(const GradientShapingSettings& s, std::span<const DecisionTree> trees,
                           const BinnedData& binned, uint64_t r, FitBuffers& buf,
                           ShapingMemory& memory) {
  if (s.grad_momentum > 0.0) {
    apply_gradient_momentum(buf.grad, buf.hess, memory.prev_grad, memory.prev_hess, s.grad_momentum,
                            r);
  }
  // The Adam moments follow the gradients here; the scaling itself reweights rows by their own
  // gradient history, so it shapes only the vectors the trees are grown on (see
  // fill_growth_vectors) and the leaves keep Newton steps of the loss. A squared-error row's
  // gradient is its residual, which a good fit shrinks; a binary, rank or Poisson row's
  // gradient keeps the size its label gives it (p or 1 - p), so a moment of it weights each row
  // by the inverse of that size: the growth vectors become the labels' signs, whose sums in a
  // leaf vanish only where its classes balance, not where the loss's do. The trees kept cutting
  // the same class boundaries while the refit leaves, at the loss's optimum on them, no longer
  // moved, and the fit stalled. For those losses the moment takes the squared gradient the row's
  // margin expects, its hessian, so both vectors vanish together.
  if (s.adam_beta2 > 0.0) {
    memory.adam_scale =
        s.focus.task == Task::kRegression
            ? update_adam_moments(buf.grad, memory.adam_v, s.adam_beta2, s.adam_eps)
            : update_adam_moments_by_hessian(buf.hess, memory.adam_v, s.adam_beta2, s.adam_eps);
  }
  if (s.ortho_alpha > 0.0 && r > 0 && memory.ortho_last > memory.ortho_first) {
    orthogonalise_gradients(trees, s.ortho_alpha, binned, memory, buf.grad);
  }
  clip_gradients(buf.grad, s.grad_clip);
}

void drop_dart_trees(const TreeModeSettings& s, const TrainedTrees& ensemble,
                     const ObjectiveSettings& objective, const BoostingInputs& in, Rng& rng,
                     FitBuffers& buf, DartState& dart) {
  dart.dropped_list.clear();
  if (!(s.dart_rate > 0.0)) return;
  const std::span<const DecisionTree> trees = ensemble.trees;
  ORVANE_CHECK(dart.cache.size() == trees.size(), "DART: one cached output per tree");
  dart.dropped_list = draw_dropped_trees(rng, trees.size(), s.dart_rate);
  if (dart.dropped_list.empty()) return;
  double weight_sum = 0.0;
  for (uint64_t j : dart.dropped_list) {
    const double w = dart_weight(ensemble.weights, j);
    weight_sum += w;
    subtract_cached_output(buf.train_scores, trees[j], dart.cache[j], s.learning_rate * w);
  }
  dart.dropped_trees = dart.dropped_list.size();
  dart.dropped_weight = weight_sum;
  // Only the objective and the sample weights: the round's shaping is not repeated.
  gradients_at_train_scores(objective, in, buf);
}

void set_round_growth_vectors(const GradientShapingSettings& s, const FitPlan& fit,
                              std::span<const double> labels, const ShapingMemory& memory,
                              FitBuffers& buf) {
  if (!residual_focus_structure_mode(s.focus_mode, s.focus.alpha, s.focus.task)) {
    residual_focus_weights(s.focus, buf.grad, buf.hess);
  }
  (void)fill_growth_vectors(s, fit, labels, memory, split_criterion_on(fit), buf);
}

void set_tree_growth_vectors(const GradientShapingSettings& s, const FitPlan& fit,
                             std::span<const double> labels, const LoopFacts& facts,
                             const ShapingMemory& memory, FitBuffers& buf, TreePlan& plan) {
  if (facts.ordered_active) plan.in_sample = row_bitset(plan.sample, facts.n_rows);
  const bool criterion = split_criterion_on(fit) && plan.policy == GrowPolicy::kDepthwise;
  plan.refit_on_round_gradients = fill_growth_vectors(s, fit, labels, memory, criterion, buf);
}

void scale_by_step_scale(const OrderedState& ordered, DecisionTree& tree,
                         double& tree_output_scale) {
  if (ordered.step_scale_active && ordered.step_rule.step_scale < 1.0) {
    scale_tree_outputs(tree, ordered.step_rule.step_scale);
    tree_output_scale *= ordered.step_rule.step_scale;
  }
}

void update_fold_scores(const DecisionTree& tree, const BinnedData& binned, const RoundState& round,
                        FoldLeafBounds bounds, FitBuffers& buf, FoldOrderedState& folds) {
  if (folds.count == 0) return;
  update_fold_ordered_scores({tree, binned, buf.grad, buf.hess, folds.fold_of_row, folds.count,
                              round.lambda, round.tree_step, buf.tree_row_leaves,
                              round.tree_output_scale, bounds.value_cap, bounds.min_hessian},
                             buf.train_scores, folds.fold_scores);
}

void apply_step_scale_rule(uint64_t n_trees, double base_score, Task task,
                           std::span<const double> labels, OrderedState& ordered) {
  if (!ordered.step_scale_active || n_trees < 5) return;
  update_step_scale(ordered.oob, labels, task, base_score, ordered.starts, n_trees,
                    ordered.step_rule);
}

void close_ortho_window(double ortho_alpha, uint64_t round_start_trees, uint64_t n_trees,
                        ShapingMemory& memory) {
  if (!(ortho_alpha > 0.0)) return;
  memory.ortho_first = round_start_trees;
  memory.ortho_last = n_trees;
}

void renormalise_dart_trees(const TreeModeSettings& s, const TrainedTrees& ensemble,
                            std::span<double> train_scores, const BinnedEvalSet* eval,
                            std::span<double> eval_scores, DartState& dart) {
  const std::size_t k = dart.dropped_list.size();
  if (k == 0) return;
  const double f = static_cast<double>(k) / static_cast<double>(k + 1);
  const bool evaluated = eval != nullptr && eval->n_eval > 0;
  for (uint64_t j : dart.dropped_list) {
    ORVANE_CHECK(j < ensemble.weights.size(), "DART: a dropped tree without a weight");
    const double old_weight = ensemble.weights[j];
    ensemble.weights[j] *= f;
    add_cached_output(train_scores, ensemble.trees[j], dart.cache[j],
                      s.learning_rate * ensemble.weights[j]);
    // The evaluation rows are scored by the model served after the round, in which the tree
    // weighs its new weight: the validation loss is that model's, and early stopping keeps it.
    if (evaluated) {
      add_tree_predictions_matrix(ensemble.trees[j], eval->eval_bins, eval->n_eval, eval_scores,
                                  eval->eval_lookup_bins,
                                  s.learning_rate * (ensemble.weights[j] - old_weight));
    }
  }
  dart.dropped_list.clear();
}

bool periodic_refit_due(const BoostingState& st) {
  const uint64_t every = st.setup.steps.modes.refine_every;
  return every != 0 && (st.round.index + 1) % every == 0;
}

void refit_trees_periodically(const TrainedTrees& ensemble, const BinnedData& binned,
                              const BoostingInputs& in, BoostingState& st) {
  if (!periodic_refit_due(st)) return;
  FitBuffers& buf = st.buf;
  const std::size_t n = static_cast<std::size_t>(st.facts.n_rows);
  const std::span<double> scores = buf.train_scores;
  ORVANE_CHECK(scores.size() == n && in.labels.size() == n,
               "periodic refit: one training score and label per row needed");
  const ObjectiveSettings& objective = st.round.objective;
  const bool by_rows = gradients_by_rows(objective) && buf.grad.size() == n &&
                       buf.hess.size() == n &&
                       (in.sample_weights.empty() || in.sample_weights.size() >= n);
  // The margins each refit leaves are those the next one starts from, but for the rounding of
  // taking a tree out and putting it back: the step control keeps their losses.
  RefitLossMemo memo;
  if (by_rows) give_memo_equal_rows(binned, in, st, scores, memo);
  if (by_rows && objective.task == Task::kBinary && memo.exact.vouched &&
      memo.groups.group_of.size() == n && memo.exact.row_code.size() == n) {
    // Over groups the memo was given, no row's margin or gradient is formed.
    refit_over_groups(ensemble, binned, in, st, memo);
  } else {
    refit_over_rows(ensemble, binned, in, st, by_rows, memo);
  }
  // The empirical-Bayes statistics are taken over the trees as they are now.
  st.leaf_eb.reset();
}

}  // namespace orvane
