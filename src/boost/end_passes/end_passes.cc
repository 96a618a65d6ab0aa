#include "boost/end_passes/end_passes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>

#include "boost/end_passes/ensemble_refinement.h"
#include "boost/end_passes/leaf_slope_sums.h"
#include "boost/objectives/objectives.h"
#include "boost/refit/refit_guard.h"
#include "boost/refit/row_groups.h"
#include "boost/validation/early_stopping.h"
#include "grow/leaves/leaf_splits.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"
#include "tree/soft_prediction.h"

namespace orvane {
namespace {

inline constexpr std::size_t kLeafSplitChunkRows = 1024;

inline bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// The most leaves (trees x row groups) the leaf-split pass keeps of the rows' groups.
inline constexpr std::size_t kMaxGroupLeaves = std::size_t{1} << 25;

// body(begin, end) over n rows: in chunks of `chunk` rows on the pool from
// kLeafSplitParallelRows rows, else in one call.
template <class Body>
void for_leaf_split_chunks(std::size_t n, std::size_t chunk, Body&& body) {
  if (n >= kLeafSplitParallelRows) {
    parallel_for_chunks(n, chunk, body);
  } else if (n > 0) {
    body(std::size_t{0}, n);
  }
}

template <class Body>
void for_leaf_split_rows(std::size_t n, Body&& body) {
  for_leaf_split_chunks(n, kLeafSplitChunkRows, body);
}

// for_leaf_split_rows in runs of whole blocks that a RowPassLossSum adds up side by side.
template <class Body>
void for_loss_sum_rows(std::size_t n, Body&& body) {
  for_leaf_split_chunks(n, RowPassLossSum::kRowPassLossBlock * RowPassLossSum::kSideBySide, body);
}

// The blocks for_leaf_split_rows cuts n rows into, and the block a body call starts.
std::size_t leaf_split_blocks(std::size_t n) {
  return n >= kLeafSplitParallelRows ? (n - 1) / kLeafSplitChunkRows + 1 : 1;
}
std::size_t leaf_split_block_of(std::size_t n, std::size_t begin) {
  return n >= kLeafSplitParallelRows ? begin / kLeafSplitChunkRows : 0;
}

}  // namespace

void rows_by_leaf(std::span<const std::size_t> leaf, std::size_t n_nodes,
                  std::vector<std::vector<uint32_t>>& lists) {
  std::vector<std::size_t> counts(n_nodes, 0);
  for (const std::size_t l : leaf) ++counts[l];
  lists.resize(n_nodes);
  for (std::size_t k = 0; k < n_nodes; ++k) {
    lists[k].clear();
    lists[k].reserve(counts[k]);
  }
  for (std::size_t i = 0; i < leaf.size(); ++i) lists[leaf[i]].push_back(static_cast<uint32_t>(i));
}

namespace {

// Whether a tree's rows are routed by the plain test of each node (find_leaf_simple) and its
// outputs are its leaves' values: no oblique, categorical-pair or scalar-split node, no lookup
// table and no leaf terms. Its output at leaf n is then values[n] + 0.0, the value plus its
// empty terms' sum, as leaf_output_binned forms it.
bool plain_tree(const DecisionTree& tree) {
  const TreeFeatures f = tree_features(tree);
  return f.simple_walk() && !f.leaf_terms;
}

// Whether any leaf of the tree holds a lookup table (whose outputs the recorded ones leave out).
bool has_lookup_leaf(const DecisionTree& tree) {
  return std::any_of(tree.cat_lookups.begin(), tree.cat_lookups.end(),
                     [](const auto& lookup) { return lookup.has_value(); });
}

// Each tree's compact copy (compact_numeric_tree), where it has one whose split features the
// matrix holds: its rows then find their leaves in lockstep, without a branch per node, the
// leaves the node by node walk finds. None for the others.
std::vector<std::optional<CompactTree>> compact_trees(std::span<const DecisionTree> trees,
                                                      const BinnedData& binned) {
  std::vector<std::optional<CompactTree>> out;
  out.reserve(trees.size());
  for (const DecisionTree& tree : trees) {
    std::optional<CompactTree> c;
    if (tree.n_nodes() > 0) c = compact_numeric_tree(tree);
    if (c && c->n_split_features > binned.n_features) c.reset();
    out.push_back(std::move(c));
  }
  return out;
}

// The leaves of rows [first, last) in a tree with a compact copy, each handed with its row to
// leaf_fn(row, leaf) in row order.
template <class LeafFn>
void compact_leaves(const CompactTree& c, const BinnedData& binned, std::size_t first,
                    std::size_t last, LeafFn&& leaf_fn) {
  compact_find_leaves(c, binned.bin_indices.data(), static_cast<std::size_t>(binned.n_rows), first,
                      last, std::forward<LeafFn>(leaf_fn));
}

}  // namespace

namespace {

// ensemble_sum_rows, writing each row's leaf of tree t to leaves[t] where that is not null.
void ensemble_sums_keeping_leaves(const ServedEnsemble& ensemble, std::span<const double> start,
                                  const BinnedData& binned, std::span<double> out,
                                  std::span<uint16_t* const> leaves) {
  const double c = ensemble.step();
  const bool given = start.size() == out.size();
  const std::span<const DecisionTree> trees = ensemble.trees;
  const std::span<const double> weights = ensemble.weights;
  std::vector<uint8_t> plain(trees.size());
  for (std::size_t t = 0; t < trees.size(); ++t) plain[t] = plain_tree(trees[t]) ? 1 : 0;
  const std::vector<std::optional<CompactTree>> compact = compact_trees(trees, binned);
  // Tree by tree over a block of rows: the tree stays in cache and each column is read in row
  // order, while every row still adds its trees' outputs in tree order from 0.0.
  for_leaf_split_rows(out.size(), [&](std::size_t begin, std::size_t end) {
    double s[kLeafSplitChunkRows];
    for (std::size_t first = begin; first < end; first += kLeafSplitChunkRows) {
      const std::size_t last = std::min(end, first + kLeafSplitChunkRows);
      std::fill(s, s + (last - first), 0.0);
      for (std::size_t t = 0; t < trees.size(); ++t) {
        const DecisionTree& tree = trees[t];
        const double weight = tree_weight(weights, t);
        uint16_t* const write = t < leaves.size() ? leaves[t] : nullptr;
        if (compact[t]) {
          const bool plain_t = plain[t] != 0;
          compact_leaves(*compact[t], binned, first, last, [&](std::size_t r, uint32_t leaf) {
            if (write != nullptr) write[r] = static_cast<uint16_t>(leaf);
            s[r - first] +=
                weight * (plain_t ? tree.values[leaf] + 0.0
                                  : leaf_output_binned(tree, leaf, training_row(binned, r),
                                                       lookup_layer_row(binned, r)));
          });
          continue;
        }
        if (plain[t] != 0) {
          for (std::size_t r = first; r < last; ++r) {
            const std::size_t leaf = find_leaf_simple(tree, training_row(binned, r));
            if (write != nullptr) write[r] = static_cast<uint16_t>(leaf);
            s[r - first] += weight * (tree.values[leaf] + 0.0);
          }
          continue;
        }
        for (std::size_t r = first; r < last; ++r) {
          const FeatureMajorRow main = training_row(binned, r);
          const std::size_t leaf = find_leaf(tree, main);
          if (write != nullptr) write[r] = static_cast<uint16_t>(leaf);
          s[r - first] +=
              weight * leaf_output_binned(tree, leaf, main, lookup_layer_row(binned, r));
        }
      }
      for (std::size_t r = first; r < last; ++r) {
        out[r] = (given ? start[r] : ensemble.base_score) + c * s[r - first];
      }
    }
  });
}

}  // namespace

void ensemble_sum_rows(const ServedEnsemble& ensemble, std::span<const double> start,
                       const BinnedData& binned, std::span<double> out) {
  ensemble_sums_keeping_leaves(ensemble, start, binned, out, {});
}

void leaf_index_and_value_rows(std::span<const DecisionTree> trees, std::size_t t,
                               const BinnedData& binned, std::span<std::size_t> leaf,
                               std::span<double> value) {
  const DecisionTree& tree = trees[t];
  for_leaf_split_rows(leaf.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      leaf[r] = find_leaf_binned(tree, binned, r);
      value[r] = tree.values[leaf[r]];
    }
  });
}

void leaf_index_rows(std::span<const DecisionTree> trees, std::size_t t, const BinnedData& binned,
                     std::span<std::size_t> leaf) {
  const DecisionTree& tree = trees[t];
  for_leaf_split_rows(leaf.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) leaf[r] = find_leaf_binned(tree, binned, r);
  });
}

std::vector<std::pair<std::size_t, double>> collect_leaf_indices(
    std::span<const DecisionTree> trees, std::size_t t, const BinnedData& binned) {
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  std::vector<std::size_t> leaf(n);
  std::vector<double> value(n);
  leaf_index_and_value_rows(trees, t, binned, leaf, value);
  std::vector<std::pair<std::size_t, double>> out(n);
  for (std::size_t r = 0; r < n; ++r) out[r] = {leaf[r], value[r]};
  return out;
}

double collapse_threshold(double gamma, double split_pessimism) {
  const double g = std::isnan(gamma) ? 0.0 : std::max(gamma, 0.0);
  const double sum = g + 0.75 + 4.0 * split_pessimism;
  return std::isnan(sum) ? 4.0 : std::min(sum, 4.0);
}

namespace {

// Rows a pass forms the ramp outputs of at once, from leaves it keeps on the stack.
inline constexpr std::size_t kRampPartRows = 256;

// Entries (2 bytes each) of the row-major copy of the numeric codes that RampRows may make, as
// many as the refinement's own copy.
inline constexpr std::size_t kMostRampCodes = 250000000;

// The numeric features' codes row by row (row i, numeric feature j at i k + j), from which a tree
// whose only leaf terms are ramp terms over those features, in that order in every node, has its
// outputs formed a part of the rows at once (dense_ramp_outputs): as prediction forms them, its
// terms one chain of additions in slot order. Empty when the model fits no linear leaf terms.
struct RampRows {
  std::vector<uint32_t> numeric;
  std::vector<uint16_t> dense;

  void build(const BinnedData& b) {
    for (uint64_t f = 0; f < b.n_features; ++f) {
      if (!is_categorical(b, f)) numeric.push_back(static_cast<uint32_t>(f));
    }
    const std::size_t n = static_cast<std::size_t>(b.n_rows);
    const std::size_t k = numeric.size();
    // Beyond the refinement's own limit on its copy the outputs are walked column by column.
    if (k == 0 || n * k > kMostRampCodes) return;
    dense.resize(n * k);
    for_leaf_split_rows(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = 0; j < k; ++j) {
        const uint16_t* column = b.bin_indices.data() + static_cast<std::size_t>(numeric[j]) * n;
        for (std::size_t i = begin; i < end; ++i) dense[i * k + j] = column[i];
      }
    });
  }

  // Whether the tree's outputs at every leaf are its value and ramp terms over the numeric
  // features in order: no lookup table, no leaf-pair or quadratic term.
  bool reads(const DecisionTree& t) const {
    const std::size_t k = numeric.size();
    const std::size_t slots = k * t.n_nodes();
    if (dense.empty() || k == 0 || t.ramp_k != k || t.ramp_features.size() != slots ||
        t.ramp_slopes.size() != slots || !t.leaf_pair_slopes.empty() ||
        !(t.quad_slopes.empty() || t.quad_n_interactions == 0)) {
      return false;
    }
    for (std::size_t i = 0; i < slots; ++i) {
      if (t.ramp_features[i] != numeric[i % k]) return false;
    }
    return std::none_of(t.cat_lookups.begin(), t.cat_lookups.end(),
                        [](const auto& lookup) { return lookup.has_value(); });
  }

  DenseRampOutputs of(const DecisionTree& t) const {
    return {t.values.data(), t.ramp_slopes.data(), dense.data(), numeric.size(), kMissingBin};
  }
};

}  // namespace

namespace {

// The training loss a pass holds the change of one tree to, with the row buffer of the check
// (one value per training row).
struct TreeChangeCheck {
  LossLabels labels;
  double step = 0.0;  // what the margins add of the checked tree's output
  std::span<double> work;
  // The codes the trees' ramp outputs are formed from (empty without linear leaf terms).
  const RampRows* ramp = nullptr;
};

// Forms the margins c.work[i] = margin(i) with `tree` in place of `before`, and whether the
// training loss there ends no higher than `limit` (when limit is NaN: than the loss at f), in
// which case the caller takes c.work as its margins; otherwise puts `before` back into the tree.
// With row groups, the loss at c.work is summed in the pass that forms it (see RowPassLossSum), the
// first rows' margins formed beforehand.
template <class Margin>
bool keep_margins_if_no_rise(const TreeChangeCheck& c, std::span<double> f, DecisionTree& tree,
                             DecisionTree& before, double limit, Margin&& margin) {
  std::vector<double> first_margins;
  const std::span<const uint32_t> firsts = c.labels.group_firsts;
  if (c.labels.group_of.size() == f.size()) {
    first_margins.resize(firsts.size());
    parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t g = begin; g < end; ++g) first_margins[g] = margin(firsts[g]);
    });
  }
  RowPassLossSum loss_at_work(c.labels, first_margins);
  for_loss_sum_rows(f.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) c.work[i] = margin(i);
    if (loss_at_work.ready()) loss_at_work.add_rows(c.work.data(), begin, end);
  });
  // Rows summed one by one are first compared from the table sums, and summed exactly only when
  // those leave the order open.
  const LossOrder order =
      loss_at_work.ready() ? LossOrder::kOpen : bounded_loss_order(c.labels, c.work, limit, f);
  bool kept = order == LossOrder::kNotRaised;
  if (order == LossOrder::kOpen) {
    const double loss_before = std::isnan(limit) ? refit_loss_sum(c.labels, f) : limit;
    const double loss_after =
        loss_at_work.ready() ? loss_at_work.total() : refit_loss_sum(c.labels, c.work);
    kept = loss_after <= loss_before || (!std::isfinite(loss_before) && std::isfinite(loss_after));
  }
  if (kept) return true;  // the caller takes c.work as its margins
  tree = std::move(before);
  return false;
}

// Whether the change of `tree` from `before` keeps the training loss no higher than `limit` (when
// limit is NaN: than the loss at f), the margins with it then in c.work; otherwise puts `before`
// back into the tree.
bool keep_if_no_rise(const TreeChangeCheck& c, const BinnedData& binned, std::span<double> f,
                     DecisionTree& tree, DecisionTree& before, double limit = std::nan("")) {
  // One pass over the rows forms both outputs and the moved margins.
  return keep_margins_if_no_rise(c, f, tree, before, limit, [&](std::size_t i) {
    const double old_out = predict_row_binned(before, binned, i);
    const double new_out = predict_row_binned(tree, binned, i);
    return f[i] + c.step * (new_out - old_out);
  });
}

// Whether leaf n gives every row a finite output: no lookup table, and its value plus the
// largest its terms can add at any 16-bit code stays finite. Such a leaf's output x has
// x - x == +0.0 on every row.
bool leaf_output_surely_finite(const DecisionTree& t, std::size_t n) {
  return !t.cat_lookups[n].has_value() && largest_node_output(t, n) < 1e300;  // false for NaN
}

// to[node], for every node of `before`: the leaf of `tree` (before with some splits turned into
// leaves) that a row reaching the node in `before` ends in, the highest node of its path that
// `tree` holds as a leaf.
void collapsed_leaf_of_nodes(const DecisionTree& before, const DecisionTree& tree,
                             std::vector<std::size_t>& to) {
  const std::size_t nodes = before.n_nodes();
  to.assign(nodes, 0);
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, SIZE_MAX}};
  while (!stack.empty()) {
    const auto [node, above] = stack.back();
    stack.pop_back();
    const std::size_t top = above != SIZE_MAX ? above : tree.is_leaf(node) ? node : SIZE_MAX;
    to[node] = top;
    if (before.is_leaf(node)) continue;
    for (const std::size_t child : {before.left_children[node], before.right_children[node]}) {
      if (child < nodes) stack.emplace_back(child, top);
    }
  }
}

// keep_if_no_rise for a collapse of `before` into `tree`, from each row's leaf in `before`: a
// row whose leaf the collapse left in place has the same output in both trees, whose difference
// is +0.0 when the output is finite, so only the rows under a collapsed node are read again.
bool keep_collapse_if_no_rise(const TreeChangeCheck& c, const BinnedData& binned,
                              std::span<double> f, DecisionTree& tree, DecisionTree& before,
                              std::span<const uint16_t> leaves, double limit) {
  std::vector<std::size_t> to;
  collapsed_leaf_of_nodes(before, tree, to);
  std::vector<uint8_t> unmoved(to.size(), 0);
  for (std::size_t node = 0; node < to.size(); ++node) {
    unmoved[node] = to[node] == node && leaf_output_surely_finite(before, node) ? 1 : 0;
  }
  if (c.ramp != nullptr && c.ramp->reads(before) && c.ramp->reads(tree)) {
    const RampRows& ramp = *c.ramp;
    // The moved rows' changes of output first, a part of the rows at once; each margin is then
    // formed from its change as below.
    std::vector<double> change(f.size());
    for_leaf_split_rows(f.size(), [&](std::size_t begin, std::size_t end) {
      uint32_t rows[kRampPartRows], old_leaf[kRampPartRows], new_leaf[kRampPartRows];
      double old_out[kRampPartRows], new_out[kRampPartRows];
      for (std::size_t first = begin; first < end; first += kRampPartRows) {
        std::size_t count = 0;
        for (std::size_t i = first; i < std::min(end, first + kRampPartRows); ++i) {
          if (unmoved[leaves[i]] != 0) continue;
          rows[count] = static_cast<uint32_t>(i);
          old_leaf[count] = leaves[i];
          new_leaf[count++] = static_cast<uint32_t>(to[leaves[i]]);
        }
        dense_ramp_outputs_of_rows(ramp.of(before), rows, old_leaf, count, old_out);
        dense_ramp_outputs_of_rows(ramp.of(tree), rows, new_leaf, count, new_out);
        for (std::size_t j = 0; j < count; ++j) change[rows[j]] = new_out[j] - old_out[j];
      }
    });
    return keep_margins_if_no_rise(c, f, tree, before, limit, [&](std::size_t i) {
      if (unmoved[leaves[i]] != 0) return f[i] + c.step * 0.0;
      return f[i] + c.step * change[i];
    });
  }
  return keep_margins_if_no_rise(c, f, tree, before, limit, [&](std::size_t i) {
    const std::size_t leaf = leaves[i];
    if (unmoved[leaf] != 0) return f[i] + c.step * 0.0;
    const FeatureMajorRow main = training_row(binned, i);
    const FeatureMajorRow lookup = lookup_layer_row(binned, i);
    const double old_out = leaf_output_binned(before, leaf, main, lookup);
    const double new_out = leaf_output_binned(tree, to[leaf], main, lookup);
    return f[i] + c.step * (new_out - old_out);
  });
}

}  // namespace

void collapse_splits_within_loss(const ServedEnsemble& ensemble, const EndPassSettings& settings,
                                 const BinnedData& binned, std::span<const double> labels,
                                 double limit, const CollapseRun& run) {
  const std::span<const double> sums = run.sums;
  const RefineLeafCache* const known = run.known;
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  const double lambda =
      std::isnan(settings.penalties.lambda) ? 1e-12 : std::max(settings.penalties.lambda, 1e-12);
  const double threshold = collapse_threshold(settings.penalties.gamma, settings.split_pessimism);
  const double step = ensemble.step();
  std::vector<double> f(n), work(n);
  TreeChangeCheck check{loss_labels(settings.task(), labels.first(n)), step, work};
  RampRows ramp;
  if (settings.leaf_terms.leaf_linear) ramp.build(binned);
  check.ramp = &ramp;
  if (known != nullptr && known->groups.group_of.size() == n) {
    check.labels.group_of = known->groups.group_of;
    check.labels.group_firsts = known->groups.firsts;
  }
  if (sums.size() == n) {
    std::copy(sums.begin(), sums.end(), f.begin());
  } else {
    ensemble_sum_rows(ensemble, run.start, binned, f);
  }
  for (std::size_t t = 0; t < ensemble.trees.size(); ++t) {
    DecisionTree& tree = ensemble.trees[t];
    if (tree.n_nodes() == 0) continue;
    check.step = step * tree_weight(ensemble.weights, t);
    stop_if_requested();
    DecisionTree before = tree;
    sibling_split_is_insignificant(tree, 0, lambda, threshold);
    if (tree.split_features == before.split_features) continue;  // nothing collapsed
    const bool kept =
        known != nullptr && t < known->leaves.size() && known->leaves[t].size() == n
            ? keep_collapse_if_no_rise(check, binned, f, tree, before, known->leaves[t], limit)
            : keep_if_no_rise(check, binned, f, tree, before, limit);
    if (kept) {
      f.swap(work);
      check.work = work;
    }
  }
}

namespace {

// A row's leaf in a tree before its leaves were split, its leaf in the grown tree, and the
// change of its output from one to the other.
struct GrownRow {
  std::size_t leaf = 0;
  std::size_t grown = 0;
  double change = 0.0;
  double out = 0.0;  // the row's output in the grown tree

  struct Trees {
    const DecisionTree& before;
    const DecisionTree& tree;
    const BinnedData& binned;
    // Both trees plain (see plain_tree): a leaf's output is its value plus 0.0 and a split
    // leaf sends the row by its plain test.
    bool plain = false;
  };
  // Row i keeps its leaf in `before`: its output and the grown tree's are both read there. The
  // split changed only leaves, so a row's leaf in the grown tree is its old leaf or, when that
  // leaf was split, the child the leaf's test sends it to; an old leaf left as it was gives the
  // row the same output in both trees.
  // `known_old`, when not null, holds the row's output in `before` at its leaf.
  static GrownRow of(const Trees& t, std::size_t leaf, std::size_t i,
                     const double* known_old = nullptr) {
    const FeatureMajorRow main = training_row(t.binned, i);
    if (t.plain) {
      const double old_out = t.before.values[leaf] + 0.0;
      if (t.tree.is_leaf(leaf)) return {leaf, leaf, old_out - old_out, old_out};
      const std::size_t grown = node_goes_left_simple(t.tree, leaf, main)
                                    ? t.tree.left_children[leaf]
                                    : t.tree.right_children[leaf];
      const double new_out = t.tree.values[grown] + 0.0;
      return {leaf, grown, new_out - old_out, new_out};
    }
    const FeatureMajorRow lookup = lookup_layer_row(t.binned, i);
    const double old_out =
        known_old != nullptr ? *known_old : leaf_output_binned(t.before, leaf, main, lookup);
    double new_out = old_out;
    std::size_t grown = leaf;
    if (!t.tree.is_leaf(leaf)) {
      grown = node_goes_left(t.tree, leaf, main) ? t.tree.left_children[leaf]
                                                 : t.tree.right_children[leaf];
      new_out = leaf_output_binned(t.tree, grown, main, lookup);
    }
    return {leaf, grown, new_out - old_out, new_out};
  }
};

// The binary gradients and hessians at a margin `key` for the labels 0 and 1.
struct LabelGradients {
  double key = 0.0;
  std::array<double, 2> g{}, h{};
};

// The working rows of the leaf-split passes, one value per training row each.
struct LeafSplitRows {
  // The margins without the labels ("regression" residuals) or the ensemble's margins, with
  // the current tree taken out while it is split.
  std::vector<double> f;
  std::vector<double> g, h;
  std::vector<double> v;  // the current tree's leaf value
  // The margins as prediction forms them (leaf terms included), which the loss check reads,
  // and the margins with a split tree in place of the current one.
  std::vector<double> margins, work;
  // Each row's leaf in the current tree, and in the split tree (node numbers fit 32 bits).
  std::vector<uint32_t> leaf, new_leaf;
  std::vector<std::vector<uint32_t>> lists;
  // Per block of rows (leaf_split_blocks), the rows of each leaf of the current tree in it,
  // then where the block's rows of each leaf start in the leaf's list.
  BlockLeafCounts block_counts;
  // Per leaf of the current tree, its rows, then the rows placed so far.
  std::vector<std::size_t> list_sizes;
  GradientScratch scratch;
  // The training labels of the loss check, paired once for every pass.
  LossLabels loss;
  // Every tree's leaves, shared with the refinements; kept while `cacheable`.
  RefineLeafCache known;
  bool cacheable = false;
  // Per row group (known.groups), at its first row: the GrownRow of the tree being split, the
  // margin and binary gradients (see grouped_binary_gradients), and every tree's leaf (tree t's
  // at t x groups + g) with the sum of the trees' outputs (see grouped_ensemble_sums).
  std::vector<GrownRow> group_rows;
  std::vector<double> group_margins;
  std::vector<LabelGradients> group_gradients;
  std::vector<uint16_t> group_leaves;
  std::vector<double> group_sums;
  // With linear leaf terms: the codes the trees' ramp outputs are formed from.
  RampRows ramp;
  // The split tree's outputs, recorded for known.outputs when it is kept.
  std::vector<double> new_out;
};

// One leaf-split pass over the trees, tree by tree.
struct LeafSplitPass {
  // Whether the rows' groups cover the n training rows.
  bool groups_cover(std::size_t n) const {
    return w.known.groups.group_of.size() == n && !w.known.groups.firsts.empty();
  }

  const ServedEnsemble& ensemble;
  const EndPassSettings& settings;
  const BinnedData& binned;
  std::span<const double> labels;  // one per training row
  bool residual_mode;
  // Each training row's served start; empty: base_score.
  std::span<const double> start;
  LeafSplitRows& w;
  const ObjectiveSettings& objective = settings.objective;
  double step = ensemble.step();
  // The loss is a fixed function of the margins: once formed it holds until a kept split moves
  // them, and the loss of the kept margins is the one its check formed. NaN: not formed (yet,
  // or since a split the table sums kept).
  double margins_loss = std::nan("");

  // What the margins add of tree t's output: its tree weight x the step.
  double tree_step(std::size_t t) const { return step * tree_weight(ensemble.weights, t); }

  // The known leaves of tree t, or nothing.
  const uint16_t* known_leaves(std::size_t t) const {
    const std::vector<uint16_t>& list = w.known.leaves[t];
    return list.size() == labels.size() ? list.data() : nullptr;
  }

  // Where tree t's leaves are to be kept, or nothing when they cannot be (the list is dropped).
  uint16_t* leaf_slot(std::size_t t) {
    std::vector<uint16_t>& list = w.known.leaves[t];
    if (!w.cacheable || ensemble.trees[t].n_nodes() > kRefineCachedNodes) {
      std::vector<uint16_t>().swap(list);
      return nullptr;
    }
    list.resize(labels.size());
    return list.data();
  }

  // w.f = the ensemble sums as ensemble_sum_rows forms them, with every tree's leaves kept.
  void ensemble_sums_and_leaves() {
    const std::size_t n_trees = ensemble.trees.size();
    std::vector<const uint16_t*> read(n_trees, nullptr);
    std::vector<uint16_t*> write(n_trees, nullptr);
    for (std::size_t t = 0; t < n_trees; ++t) {
      read[t] = known_leaves(t);
      if (read[t] == nullptr) write[t] = leaf_slot(t);
    }
    if (groups_cover(labels.size()) && n_trees * w.known.groups.firsts.size() <= kMaxGroupLeaves) {
      grouped_ensemble_sums(read, write);
      return;
    }
    std::vector<uint8_t> plain(n_trees);
    for (std::size_t t = 0; t < n_trees; ++t) plain[t] = plain_tree(ensemble.trees[t]) ? 1 : 0;
    const std::vector<std::optional<CompactTree>> compact = compact_trees(ensemble.trees, binned);
    for_leaf_split_rows(labels.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) w.f[i] = 0.0;
      for (std::size_t t = 0; t < n_trees; ++t) {
        const DecisionTree& tree = ensemble.trees[t];
        const double weight = tree_weight(ensemble.weights, t);
        if (read[t] == nullptr && compact[t]) {
          const bool plain_t = plain[t] != 0;
          compact_leaves(*compact[t], binned, begin, end, [&](std::size_t i, uint32_t leaf) {
            if (write[t] != nullptr) write[t][i] = static_cast<uint16_t>(leaf);
            w.f[i] += weight * (plain_t ? tree.values[leaf] + 0.0
                                        : leaf_output_binned(tree, leaf, training_row(binned, i),
                                                             lookup_layer_row(binned, i)));
          });
          continue;
        }
        if (plain[t] != 0) {
          for (std::size_t i = begin; i < end; ++i) {
            const std::size_t leaf =
                read[t] != nullptr ? read[t][i] : find_leaf_simple(tree, training_row(binned, i));
            if (write[t] != nullptr) write[t][i] = static_cast<uint16_t>(leaf);
            w.f[i] += weight * (tree.values[leaf] + 0.0);
          }
          continue;
        }
        for (std::size_t i = begin; i < end; ++i) {
          const FeatureMajorRow main = training_row(binned, i);
          const std::size_t leaf = read[t] != nullptr ? read[t][i] : find_leaf(tree, main);
          if (write[t] != nullptr) write[t][i] = static_cast<uint16_t>(leaf);
          w.f[i] += weight * leaf_output_binned(tree, leaf, main, lookup_layer_row(binned, i));
        }
      }
      for (std::size_t i = begin; i < end; ++i) {
        w.f[i] = (start.empty() ? ensemble.base_score : start[i]) + step * w.f[i];
      }
    });
  }

  // ensemble_sums_and_leaves on grouped rows: every tree's leaf and the sum of the trees'
  // outputs are found at each group's first row, tree by tree in tree order from 0.0 as a row's
  // own sum adds them, and a row whose known leaves are that row's in every tree takes them.
  void grouped_ensemble_sums(std::span<const uint16_t* const> read,
                             std::span<uint16_t* const> write) {
    const std::size_t n_trees = ensemble.trees.size();
    const std::vector<uint32_t>& firsts = w.known.groups.firsts;
    const uint32_t* const group_of = w.known.groups.group_of.data();
    const std::size_t groups = firsts.size();
    w.group_leaves.resize(n_trees * groups);
    w.group_sums.assign(groups, 0.0);
    parallel_for_chunks(groups, 1024, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = 0; t < n_trees; ++t) {
        const DecisionTree& tree = ensemble.trees[t];
        const double weight = tree_weight(ensemble.weights, t);
        for (std::size_t g = begin; g < end; ++g) {
          const std::size_t i = firsts[g];
          const FeatureMajorRow main = training_row(binned, i);
          const std::size_t leaf = read[t] != nullptr ? read[t][i] : find_leaf(tree, main);
          w.group_leaves[t * groups + g] = static_cast<uint16_t>(leaf);
          w.group_sums[g] +=
              weight * leaf_output_binned(tree, leaf, main, lookup_layer_row(binned, i));
        }
      }
    });
    for_leaf_split_rows(labels.size(), [&](std::size_t begin, std::size_t end) {
      constexpr std::size_t kPart = 256;
      uint8_t same[kPart];
      for (std::size_t first = begin; first < end; first += kPart) {
        const std::size_t last = std::min(end, first + kPart);
        std::fill(same, same + (last - first), uint8_t{1});
        for (std::size_t t = 0; t < n_trees; ++t) {
          const uint16_t* const leaves = w.group_leaves.data() + t * groups;
          for (std::size_t i = first; i < last; ++i) {
            const uint16_t leaf = leaves[group_of[i]];
            if (read[t] != nullptr && read[t][i] != leaf) same[i - first] = 0;
            if (write[t] != nullptr) write[t][i] = leaf;
          }
        }
        for (std::size_t i = first; i < last; ++i) {
          const double base = start.empty() ? ensemble.base_score : start[i];
          if (same[i - first] != 0) {
            w.f[i] = base + step * w.group_sums[group_of[i]];
            continue;
          }
          double sum = 0.0;
          for (std::size_t t = 0; t < n_trees; ++t) {
            const FeatureMajorRow main = training_row(binned, i);
            const std::size_t leaf =
                read[t] != nullptr ? read[t][i] : find_leaf(ensemble.trees[t], main);
            sum += tree_weight(ensemble.weights, t) *
                   leaf_output_binned(ensemble.trees[t], leaf, main, lookup_layer_row(binned, i));
          }
          w.f[i] = base + step * sum;
        }
      }
    });
  }

  // One pass over the rows for the step from one tree to the next: tree `back` (split or not,
  // `changed`) goes back into f, a split tree's leaves replacing its kept ones; then tree `out`
  // is taken out of f: every row's leaf in it and that leaf's value, and the gradients the
  // tree's leaves are split on (the residuals without the tree, or the objective's at the
  // margins without it). Either is skipped at kNoTree. Each row's steps are those of two
  // passes of their own, in the same order.
  static constexpr std::size_t kNoTree = SIZE_MAX;
  void put_back_and_take_out(std::size_t back, bool changed, std::size_t out) {
    const bool putting = back != kNoTree && (changed || !residual_mode);
    const bool taking = out != kNoTree;
    if (!putting && !taking) return;
    const DecisionTree* const back_tree = putting ? &ensemble.trees[back] : nullptr;
    uint16_t* const back_write = putting && changed ? leaf_slot(back) : nullptr;
    const DecisionTree* const out_tree = taking ? &ensemble.trees[out] : nullptr;
    const double back_step = putting ? tree_step(back) : 0.0;
    const double out_step = taking ? tree_step(out) : 0.0;
    const bool binary_by_rows = binary_gradients_by_rows(objective);
    // "poisson" takes each row's gradient from that row alone, so a block's gradients are those
    // of the block's rows as a call over all rows gives them.
    const bool by_rows =
        taking && !residual_mode && (binary_by_rows || objective.task == Task::kPoisson);
    const bool grouped_gradients = by_rows && binary_by_rows && groups_cover(labels.size());
    const uint16_t* const read = taking ? known_leaves(out) : nullptr;
    uint16_t* const write = taking && read == nullptr ? leaf_slot(out) : nullptr;
    const std::size_t n_nodes = taking ? out_tree->n_nodes() : 0;
    if (taking) w.block_counts.start(leaf_split_blocks(labels.size()), n_nodes);
    if (grouped_gradients) {
      group_gradients_after_step(putting ? back_tree : nullptr, back_step, *out_tree, out_step,
                                 read);
    }
    for_leaf_split_rows(labels.size(), [&](std::size_t begin, std::size_t end) {
      if (putting) {
        const double* values = back_tree->values.data();
        for (std::size_t i = begin; i < end; ++i) {
          if (back_write != nullptr) back_write[i] = static_cast<uint16_t>(w.leaf[i]);
          if (residual_mode) {
            w.f[i] += back_step * (values[w.leaf[i]] - w.v[i]);
          } else {
            w.f[i] += back_step * values[w.leaf[i]];
          }
        }
      }
      if (!taking) return;
      uint32_t* const counts =
          w.block_counts.counting_block(leaf_split_block_of(labels.size(), begin));
      for (std::size_t i = begin; i < end; ++i) {
        // The leaf in a local: read back from w.leaf, it would wait on the count's store.
        const uint32_t leaf = read != nullptr
                                  ? read[i]
                                  : static_cast<uint32_t>(find_leaf_binned(*out_tree, binned, i));
        w.leaf[i] = leaf;
        ++counts[leaf];
        if (write != nullptr) write[i] = static_cast<uint16_t>(leaf);
        const double value = out_tree->values[leaf];
        if (residual_mode) {
          w.v[i] = value;  // which the put-back of this tree reads
          w.g[i] = w.f[i] - out_step * value;
          w.h[i] = 1.0;
        } else {
          w.f[i] -= out_step * value;
        }
      }
      if (grouped_gradients) {
        grouped_binary_gradients(begin, end);
      } else if (by_rows && binary_by_rows) {
        binary_gradient_rows(objective, labels, w.f, w.g, w.h, begin, end);
      } else if (by_rows) {
        const std::size_t len = end - begin;
        compute_gradients(objective, labels.subspan(begin, len),
                          std::span<const double>(w.f).subspan(begin, len),
                          std::span(w.g).subspan(begin, len), std::span(w.h).subspan(begin, len));
      }
    });
    if (taking && !residual_mode && !by_rows) {
      compute_gradients(objective, labels, w.f, w.g, w.h, w.scratch);
    }
  }

  // Each row group's margin after the step (tree `back`, when not null, put back into the
  // margins without it, then tree `out` taken out) at its first row, formed as the row pass
  // forms it there, with the binary gradients at that margin for the labels 0 and 1.
  void group_gradients_after_step(const DecisionTree* back, double back_step,
                                  const DecisionTree& out, double out_step, const uint16_t* read) {
    const std::vector<uint32_t>& firsts = w.known.groups.firsts;
    w.group_gradients.resize(firsts.size());
    LabelGradients* const entries = w.group_gradients.data();
    static constexpr std::array<double, 2> kLabels{0.0, 1.0};
    parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const std::size_t i = firsts[k];
        double f = w.f[i];
        if (back != nullptr) f += back_step * back->values[w.leaf[i]];
        const std::size_t leaf = read != nullptr ? read[i] : find_leaf_binned(out, binned, i);
        f -= out_step * out.values[leaf];
        LabelGradients& e = entries[k];
        e.key = f;
        const std::array<double, 2> margins{f, f};
        binary_gradient_rows(objective, kLabels, margins, e.g, e.h, 0, 2);
      }
    });
  }

  // binary_gradient_rows of rows [begin, end), each row group's found once at its first row's
  // margin for the labels 0 and 1 (group_gradients_after_step): the gradient of a row is a
  // function of its margin and label, so a row with that margin and one of those labels in every
  // bit takes it; any other its own.
  void grouped_binary_gradients(std::size_t begin, std::size_t end) {
    const uint32_t* const group_of = w.known.groups.group_of.data();
    const LabelGradients* const entries = w.group_gradients.data();
    // The arrays in locals: the compiler would otherwise read their places again after each
    // store to another.
    const double* const f = w.f.data();
    const double* const y = labels.data();
    double* const g = w.g.data();
    double* const h = w.h.data();
    for (std::size_t i = begin; i < end; ++i) {
      prefetch_group_entry(entries, group_of, i, end);
      const LabelGradients& e = entries[group_of[i]];
      const int at = same_bits(y[i], 0.0) ? 0 : same_bits(y[i], 1.0) ? 1 : -1;
      if (at >= 0 && same_bits(f[i], e.key)) {
        g[i] = e.g[at];
        h[i] = e.h[at];
      } else {
        binary_gradient_rows(objective, labels, w.f, w.g, w.h, i, i + 1);
      }
    }
  }

  // w.lists = the rows of each of the tree's n_nodes nodes in ascending order (rows_by_leaf of
  // w.leaf), from the blocks' counts of the take-out: each block writes its rows of every leaf
  // into its own part of the leaf's list, side by side with the other blocks.
  void group_rows_by_leaf(std::size_t n_nodes) {
    const std::size_t n = labels.size();
    const std::size_t blocks = leaf_split_blocks(n);
    // The leaves' totals, then each count becomes its block's first place in the leaf's list;
    // the blocks then place their rows in runs (kPlaceRunBlocks).
    w.list_sizes.assign(n_nodes, 0);
    w.block_counts.add_totals(w.list_sizes);
    w.lists.resize(n_nodes);
    for (std::size_t k = 0; k < n_nodes; ++k) {
      w.lists[k].resize(w.list_sizes[k]);
      w.list_sizes[k] = 0;
    }
    w.block_counts.to_places(w.list_sizes);
    const std::size_t run = blocks > 1 ? kLeafSplitChunkRows * kPlaceRunBlocks : n;
    parallel_for_chunks(n, run, [&](std::size_t begin, std::size_t end) {
      uint32_t* const at = w.block_counts.of_block(leaf_split_block_of(n, begin));
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t leaf = w.leaf[i];
        w.lists[leaf][at[leaf]++] = static_cast<uint32_t>(i);
      }
    });
  }

  // Splits the leaves of tree t once more and keeps the splits when the training loss does not
  // rise: the new leaves take Newton values of the ensemble without this tree, and from margins
  // far from the optimum such a step can overshoot. Whether the tree changed.
  bool split_tree(std::size_t t) {
    DecisionTree& tree = ensemble.trees[t];
    group_rows_by_leaf(tree.n_nodes());
    DecisionTree before = tree;
    // The extra splits read lambda, min_child_weight and cat_smooth of the penalties.
    if (split_leaves_further(tree, binned, w.g, w.h, w.lists, settings.penalties) == 0) {
      return false;
    }
    const double t_step = tree_step(t);
    const GrownRow::Trees trees{before, tree, binned, plain_tree(before) && plain_tree(tree)};
    // A row of a group at the leaf of the group's first row holds that row's codes, so its
    // grown leaf and change of output are that row's (see RowGroups). The first rows' margins
    // after the split are formed first, as the row pass forms them, and the pass then adds up
    // each block's loss as it leaves the block's margins (see RowPassLossSum).
    const bool grouped = groups_cover(labels.size());
    if (grouped) {
      const std::vector<uint32_t>& firsts = w.known.groups.firsts;
      w.group_rows.resize(firsts.size());
      w.group_margins.resize(firsts.size());
      parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
          w.group_rows[g] = GrownRow::of(trees, w.leaf[firsts[g]], firsts[g]);
          w.group_margins[g] = w.margins[firsts[g]] + t_step * w.group_rows[g].change;
        }
      });
    }
    RowPassLossSum loss_after(
        w.loss, grouped ? std::span<const double>(w.group_margins) : std::span<const double>());
    // Ungrouped rows of a tree with ramp terms alone have their old outputs formed a part of the
    // rows at once, or read where the last pass that changed the tree recorded them; the grown
    // tree's outputs are recorded in turn.
    const double* const known_out = grouped ? nullptr : w.known.outputs_of(t);
    const bool ramp = !grouped && known_out == nullptr && w.ramp.reads(before);
    double* const record = !grouped && !w.known.outputs.empty() && !has_lookup_leaf(before)
                               ? w.new_out.data()
                               : nullptr;
    for_loss_sum_rows(labels.size(), [&](std::size_t begin, std::size_t end) {
      double old_out[kRampPartRows];
      for (std::size_t first = begin; first < end; first += kRampPartRows) {
        const std::size_t last = std::min(end, first + kRampPartRows);
        if (ramp)
          dense_ramp_outputs(w.ramp.of(before), w.leaf.data() + first, first, last, old_out);
        for (std::size_t i = first; i < last; ++i) {
          if (grouped)
            prefetch_group_entry(w.group_rows.data(), w.known.groups.group_of.data(), i, end);
          const GrownRow* shared = grouped ? &w.group_rows[w.known.groups.group_of[i]] : nullptr;
          const double* const old = known_out != nullptr ? known_out + i
                                    : ramp               ? &old_out[i - first]
                                                         : nullptr;
          const GrownRow row = shared != nullptr && shared->leaf == w.leaf[i]
                                   ? *shared
                                   : GrownRow::of(trees, w.leaf[i], i, old);
          if (record != nullptr) record[i] = row.out;
          w.new_leaf[i] = static_cast<uint32_t>(row.grown);
          w.work[i] = w.margins[i] + t_step * row.change;
        }
      }
      if (loss_after.ready()) loss_after.add_rows(w.work.data(), begin, end);
    });
    // Rows summed one by one are first compared from the table sums (against the loss of the
    // margins when it is known), and summed exactly only when those leave the order open. A
    // split kept on the table's word leaves the loss of the new margins unknown.
    const LossOrder order = loss_after.ready()
                                ? LossOrder::kOpen
                                : bounded_loss_order(w.loss, w.work, margins_loss, w.margins);
    double after = std::nan("");
    bool keep = order == LossOrder::kNotRaised;
    if (order == LossOrder::kOpen) {
      if (std::isnan(margins_loss)) margins_loss = refit_loss_sum(w.loss, w.margins);
      after = loss_after.ready() ? loss_after.total() : refit_loss_sum(w.loss, w.work);
      keep = loss_not_raised(margins_loss, after);
    }
    if (keep) {
      w.margins.swap(w.work);
      w.leaf.swap(w.new_leaf);
      margins_loss = after;
      if (record != nullptr) {
        w.known.outputs[t].swap(w.new_out);
        w.known.outputs_known[t] = 1;
        w.new_out.resize(labels.size());
      } else {
        w.known.forget_outputs(t);
      }
      return true;
    }
    tree = std::move(before);
    return false;
  }

  // `sums_ready`: w.f already holds the ensemble sums of the trees.
  void run(bool sums_ready) {
    const std::size_t n = labels.size();
    if (!sums_ready) ensemble_sums_and_leaves();
    std::copy(w.f.begin(), w.f.end(), w.margins.begin());
    if (residual_mode) {
      for_leaf_split_rows(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) w.f[i] -= labels[i];  // f now holds r
      });
    }
    const std::size_t n_trees = ensemble.trees.size();
    if (n_trees == 0) return;
    stop_if_requested();
    put_back_and_take_out(kNoTree, false, 0);
    for (std::size_t t = 0; t < n_trees; ++t) {
      const bool changed = split_tree(t);
      if (t + 1 < n_trees) stop_if_requested();
      put_back_and_take_out(t, changed, t + 1 < n_trees ? t + 1 : kNoTree);
    }
  }
};

}  // namespace

void run_leaf_split_and_refinement_passes(const ServedEnsemble& ensemble,
                                          const EndPassSettings& settings, const BinnedData& binned,
                                          std::span<const double> labels,
                                          std::span<const double> start) {
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  if (start.size() != n) start = {};
  // The ensemble sums of the current trees, when a refinement formed them (sums_ready).
  std::vector<double> sums;
  bool sums_ready = false;
  // The trees' leaves, as the passes hand them on.
  RefineLeafCache known;
  if ((settings.n_leaf_splits > 0 || settings.n_refine > 0) && n > 0) {
    known.groups = group_equal_rows(binned);
    // With linear leaf terms the passes record the trees' outputs for one another (see
    // RefineLeafCache::outputs).
    const uint64_t entries = static_cast<uint64_t>(n) * ensemble.trees.size();
    if (settings.leaf_terms.leaf_linear && entries <= kRefineCachedOutputs) {
      known.outputs.resize(ensemble.trees.size());
      known.outputs_known.assign(ensemble.trees.size(), 0);
    }
  }
  if (settings.n_leaf_splits > 0 && n > 0) {
    const Task task = settings.task();
    const bool residual_mode = task == Task::kRegression && !(settings.objective.huber_delta > 0.0);
    LeafSplitRows w;
    for (std::vector<double>* r : {&w.f, &w.g, &w.h, &w.v, &w.margins, &w.work}) r->resize(n);
    w.leaf.resize(n);
    w.new_leaf.resize(n);
    w.loss = loss_labels(task, labels.first(n));
    w.known.groups = std::move(known.groups);
    if (w.known.groups.active()) {
      w.loss.group_of = w.known.groups.group_of;
      w.loss.group_firsts = w.known.groups.firsts;
    }
    w.known.leaves.resize(ensemble.trees.size());
    w.known.outputs = std::move(known.outputs);
    w.known.outputs_known = std::move(known.outputs_known);
    if (!w.known.outputs.empty()) w.new_out.resize(n);
    if (settings.leaf_terms.leaf_linear) w.ramp.build(binned);
    w.cacheable = static_cast<uint64_t>(n) * ensemble.trees.size() <= kRefineCachedEntries;
    // Each refinement leaves the ensemble sums of its trees in w.f for the next pass.
    for (uint64_t pass = 0; pass < settings.n_leaf_splits; ++pass) {
      stop_if_requested();
      LeafSplitPass{ensemble, settings, binned, labels.first(n), residual_mode, start, w}.run(
          sums_ready);
      sums_ready = refine_trees(ensemble, settings, binned, labels, n, 1, {w.f, &w.known, start});
    }
    // The padding adds terms of slope 0 to leaves without terms: no output changes.
    for (DecisionTree& tree : ensemble.trees) pad_leaf_terms_to_nodes(tree);
    if (sums_ready) sums = std::move(w.f);
    known = std::move(w.known);
  }
  if (settings.n_refine > 0 && n > 0) {
    if (!sums_ready) {
      sums.resize(n);
      // The refinement reads the trees' leaves from the walk that forms the sums.
      std::vector<uint16_t*> write(ensemble.trees.size(), nullptr);
      if (static_cast<uint64_t>(n) * ensemble.trees.size() <= kRefineCachedEntries) {
        known.leaves.resize(ensemble.trees.size());
        for (std::size_t t = 0; t < ensemble.trees.size(); ++t) {
          if (ensemble.trees[t].n_nodes() > kRefineCachedNodes || known.leaves[t].size() == n)
            continue;
          known.leaves[t].resize(n);
          write[t] = known.leaves[t].data();
        }
      }
      ensemble_sums_keeping_leaves(ensemble, start, binned, sums, write);
    }
    const double limit = refit_loss_sum(settings.task(), labels.first(n), sums);
    sums_ready = refine_trees(ensemble, settings, binned, labels, n, settings.n_refine,
                              {sums, &known, start});
    collapse_splits_within_loss(
        ensemble, settings, binned, labels, limit,
        {sums_ready ? std::span<const double>(sums) : std::span<const double>(), start, &known});
  }
}

double leaf_linear_margin(const FitPlan& plan, std::span<const double> eval_labels,
                          double loss_without) {
  if (plan.task == Task::kBinary && plan.metric == EvalMetric::kAuc) {
    double positives = 0.0;
    for (const double y : eval_labels) positives += y > 0.5 ? 1.0 : 0.0;
    const double negatives = std::max(static_cast<double>(eval_labels.size()) - positives, 0.0);
    return 1.0 / std::max(positives * negatives, 1.0);
  }
  return 0.0005 * std::max(std::abs(loss_without), 1e-12);
}

void check_leaf_linear_terms(const ServedEnsemble& ensemble, const EndPassSettings& settings,
                             const BinnedData& binned, const ServedEvalRows& rows) {
  const BinnedEvalSet* const eval = rows.eval;
  const uint64_t w = rows.w;
  if (!settings.leaf_terms.leaf_linear || w == 0 || w != binned.n_features ||
      ensemble.trees.empty()) {
    return;
  }
  bool any_ramp = false;
  for (const DecisionTree& t : ensemble.trees) any_ramp = any_ramp || !t.ramp_slopes.empty();
  if (!any_ramp || eval == nullptr || eval->n_eval == 0 ||
      eval->eval_raw_rows.size() != eval->n_eval * w) {
    return;
  }
  const std::vector<double> s = soft_feature_scales(binned.bin_edges, w);
  const double with_terms =
      validation_loss_of_model(ensemble, settings.eval_loss, binned, rows, s, 0.0);
  if (!std::isfinite(with_terms)) return;
  std::vector<std::vector<double>> ramps;
  ramps.reserve(ensemble.trees.size());
  for (DecisionTree& t : ensemble.trees) {
    ramps.push_back(t.ramp_slopes);
    // A multiplication, not a store: a slope that is not finite stays visible as NaN.
    for (double& v : t.ramp_slopes) v *= 0.0;
    for (double& v : t.leaf_pair_slopes) v *= 0.0;
    for (double& v : t.quad_slopes) v *= 0.0;
  }
  const double without =
      validation_loss_of_model(ensemble, settings.eval_loss, binned, rows, s, 0.0);
  const double margin = leaf_linear_margin(settings.plan, eval->eval_labels, without);
  if (leaf_linear_terms_help(with_terms, without, margin)) {
    for (std::size_t t = 0; t < ensemble.trees.size(); ++t) {
      ensemble.trees[t].ramp_slopes = std::move(ramps[t]);
    }
  }
}

}  // namespace orvane
