#include "multiclass/multiclass_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "boost/leaves/leaf_audit.h"
#include "boost/leaves/leaf_postprocess.h"
#include "boost/leaves/tree_leaf_steps.h"
#include "boost/loop/boosting_loop.h"
#include "boost/modes/fold_ordered.h"
#include "boost/modes/ordered_boosting.h"
#include "boost/objectives/score_kernels.h"
#include "boost/rounds/boosting_state.h"
#include "boost/sampling/feature_pressure.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "boost/sampling/tree_sampling.h"
#include "boost/schedules/round_plan.h"
#include "boost/settings/model_settings.h"
#include "boost/validation/early_stopping.h"
#include "boost/validation/pass_checkpoint.h"
#include "grow/growers/depthwise_grower.h"
#include "grow/leaves/leaf_refit.h"
#include "grow/leaves/leaf_shrinkage.h"
#include "grow/leaves/stein_shrinkage.h"
#include "multiclass/class_draws.h"
#include "multiclass/class_labels.h"
#include "multiclass/class_leaf_guard.h"
#include "multiclass/class_round_options.h"
#include "multiclass/class_tree_chain.h"
#include "multiclass/multi_output_round.h"
#include "multiclass/multiclass_end_passes.h"
#include "multiclass/multiclass_refinement.h"
#include "multiclass/ordered_multi_output.h"
#include "multiclass/softmax.h"
#include "platform/format.h"
#include "platform/numeric.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "record/fit_plan.h"
#include "split/histogram/histogram.h"
#include "tree/batch_predict.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"
#include "tree/leave_one_out.h"

namespace orvane {
namespace {

// Row indices are u32 throughout the loop and the growers.
constexpr uint64_t kMaxTrainingRows = 0xFFFFFFFFull;

// The tree list is reserved for the rounds ahead only up to this many trees: the reservation
// saves copies of the list, and a huge n_rounds must not turn into a huge allocation up front.
constexpr uint64_t kMaxReservedTrees = 65536;

// One tree of a class as drawn before growth: its feature mask, its rows and its grower seed.
struct TreeDraw {
  FeatureMask mask;
  bool main_effect = false;  // grown on the round's leader alone
  bool honest = false;
  // An honest tree's grow rows and estimation rows (without honest the sample is grown on).
  std::vector<uint32_t> grow_rows;
  std::vector<uint32_t> estimation_rows;
  uint64_t seed = 0;
};

// The random draws of one class (or of the pair) in a round, in the order they are made: its
// samples, then per tree its feature mask, its honest row split and its grower seed.
struct ClassDraws {
  std::vector<std::vector<uint32_t>> samples;
  std::vector<TreeDraw> trees;

  std::span<const uint32_t> sample(std::size_t j) const {
    return samples[std::min<std::size_t>(j, samples.size() - 1)];
  }
  std::span<const uint32_t> grow_rows(std::size_t j) const {
    return trees[j].honest ? std::span<const uint32_t>(trees[j].grow_rows) : sample(j);
  }
};

// What one class of a round needs while its trees grow: its gradients, the buffers of its
// trees' updates and the grower's reusable buffers. The classes of a round grow side by side,
// one slot each.
struct ClassSlot {
  std::vector<double> grad;  // the class's gradients and hessians over the training rows
  std::vector<double> hess;
  std::vector<double> tree_rows;  // one tree's outputs over the training rows
  std::vector<double> tree_eval;  // one tree's outputs over the evaluation rows
  // The class's margin steps of the round so far, for the negative-correlation refresh.
  std::vector<double> ncl_shift;
  // The leaf of every training row as the grower's partition left it, when the tree was grown
  // on every row (else empty): the margin update then walks no row down the tree.
  FillLaterVector<uint32_t> row_leaves;
  LeaveOneOutScratch loo_scratch;
  std::vector<double> unstepped;  // the tree's values before its leaf steps (leave-one-out)
  DepthwiseWorkspace depthwise_workspace;
  std::vector<DecisionTree> trees;  // the class's trees of the round, in tree order
  ClassDraws draws;
};

// Fold-ordered boosting: each row's class gradients are taken at margins to which every tree
// added the leaf values the row would have got without the rows of its own fold. Only a row's
// own fold copy is ever read, so one margin row per training row holds them all.
struct FoldOrderedClassMargins {
  uint64_t folds = 0;  // 0: off
  std::vector<uint8_t> fold_of_row;
  std::vector<double> margins;  // n_rows x K, row i's margins in fold fold_of_row[i]
};

// The working state of one train_multiclass call. The row-sized vectors are allocated once at
// set-up (the class slots when first used); the rounds only write into them.
struct MulticlassState {
  uint64_t k = 1;                // classes
  uint64_t trees_per_class = 1;  // T: trees of one class in a round
  std::size_t n_rows = 0;
  std::size_t n_eval = 0;
  uint64_t n_rounds = 0;
  BinnedData* binned = nullptr;        // the training matrix
  std::vector<uint32_t> classes;       // each training row's class
  std::vector<uint32_t> eval_classes;  // each evaluation row's class
  std::vector<double> margins;         // n_rows x K, row-major
  std::vector<double> eval_margins;    // n_eval x K, row-major; empty without evaluation rows
  std::vector<double> probs;           // n_rows x K, the round's softmax
  // n_rows x K, row-major: each margin's leave-one-out gap (see LeaveOneOutInputs::gap); empty
  // when no tree is scored leave-one-out.
  std::vector<double> loo_gap;
  std::vector<ClassSlot> slots;  // one per class growing at the same time
  Rng rng{0};
  ValidationTracker validation;
  double tree_factor = 1.0;  // f = 1 / T when T >= 2
  double count_prior = 0.0;  // c
  std::vector<int8_t> monotone;
  std::optional<CatTupleConfig> cat_tuple;
  LeafEbStats leaf_eb;
  const std::vector<DecisionTree>* stored_trees = nullptr;  // the model's, as they grow
  FoldOrderedClassMargins fob;
  OrderedMultiOutputState ordered;  // the ordered multi-output buckets (buckets 0: off)
  bool fob_debug = false;           // the per-round debug lines
  // Set while the trees of a class are stored as soon as they are finished (the classes then
  // grow one after the other): a step reads the trees stored before it in the same round.
  OrvaneModel* store_now = nullptr;
  MultiOutputRoundBuffers multi_output;  // the vector-leaf rounds' buffers
  // Filled once at the fit's start from the options.
  ClassRoundOptions options;
  const GrowerSet* growers = nullptr;
  GrowParams grow_template;  // the per-class and pair trees' grower settings
  bool pair_path = false;    // one pair tree a round (stored for every class)
};

// Starting margins of `n` rows: the given ones when they hold n x K values, zero when given with
// another length, else the class base scores when there are K of them, else zero.
std::vector<double> starting_margins(std::optional<std::span<const double>> given,
                                     std::span<const double> base, std::size_t n, uint64_t k) {
  if (!given) return base_score_rows(base, n, k);
  const std::size_t size = static_cast<std::size_t>(saturating_mul(n, k));
  std::vector<double> out(size, 0.0);
  if (given->size() == size) std::copy(given->begin(), given->end(), out.begin());
  return out;
}

// The policies whose growers take the L1 penalty; the depth-wise trees of a multiclass fit do
// not.
bool policy_takes_l1(GrowPolicy policy) {
  return best_first(policy) || policy == GrowPolicy::kOblivious;
}

GrowParams class_tree_params(const OrvaneModel& m, GrowPolicy policy,
                             std::span<const int8_t> monotone, bool sparse_blocks) {
  GrowParams p = depthwise_grow_params(m, monotone, leaf_budget(m.max_leaves, m.max_depth));
  // What the per-class trees get differently from the single-output trees: no L1 penalty on
  // depth-wise trees, no leaf variance shrinkage, no feature gain prior and no thermal gain
  // noise.
  if (!policy_takes_l1(policy)) p.l1 = 0.0;
  p.leaf_var_shrink = 0.0;
  if (m.adaptive_leaf_experts) p.cat_lookup_smooth = 0.0;
  p.feature_gain_prior = {};
  p.thermal = 0.0;
  p.thermal_n_exp = 0.5;
  p.thermal_depth_gamma = 1.0;
  p.sparse_blocks = sparse_blocks;
  return p;
}

// The main-effect tree of a round: depth-wise on the leader alone, no randomized, oblique or
// just-in-time categorical-pair splits.
GrowParams main_effect_params(const ClassJobOptions& o, GrowParams p) {
  p.max_depth = std::max<uint64_t>(1, std::min(o.max_depth, o.main_effect_depth));
  p.l1 = 0.0;
  p.extra_trees = false;
  p.sparse_oblique_splits = false;
  p.jit_cat_pair.enabled = false;
  p.adaptive = false;
  p.balanced_priority = false;
  return p;
}

// The round's main-effect leader: in rounds r with r + 1 a multiple of main_effect_interval,
// the clearly leading feature by pressure at the gradients; none otherwise.
std::optional<uint32_t> class_leader(const ClassRoundOptions& o, const BinnedData& binned,
                                     std::span<const double> g, std::span<const double> h,
                                     uint64_t round) {
  if (!main_effect_round(binned.n_features, o.main_effect_interval, round)) return std::nullopt;
  const std::optional<uint32_t> leader =
      rank_features_by_pressure(binned_columns_view(binned).columns, g, h, std::nullopt,
                                o.jobs.penalties.gamma, o.split_pessimism, o.lambda);
  if (leader && *leader >= binned.n_features) return std::nullopt;
  return leader;
}

// Whether the trees of a class split their samples into grow and estimation rows.
enum class HonestSplit : uint8_t { kOff, kOn };

// The draws of the class whose gradients are in the slot: the samples of its `trees` trees,
// then per tree the feature mask (the leader's alone for the main-effect tree), the honest row
// split and the seed, all from the main generator in this order.
void draw_class_trees(OrvaneModel& m, MulticlassState& st, ClassSlot& slot, uint64_t trees,
                      HonestSplit honest, uint64_t round) {
  const std::size_t n = st.n_rows;
  const BinnedData& binned = *st.binned;
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  const RowSamplingSettings& row_settings = st.options.row_sampling;
  const FeatureSamplingSettings feature_settings =
      round_feature_sampling(st.options, m.feature_usage_ema);
  ClassDraws& d = slot.draws;
  d.samples = sample_rows_for_round(row_settings, st.rng, n, trees);
  const std::optional<uint32_t> leader =
      class_leader(st.options, binned, slot.grad, slot.hess, round);
  d.trees.resize(static_cast<std::size_t>(trees));
  for (uint64_t j = 0; j < trees; ++j) {
    TreeDraw& t = d.trees[j];
    t.main_effect = j == 0 && leader.has_value();
    t.mask = tree_feature_mask(feature_settings, st.rng, n_features, round, j,
                               t.main_effect ? leader : std::nullopt);
    t.honest = honest == HonestSplit::kOn;
    t.grow_rows.clear();
    t.estimation_rows.clear();
    if (t.honest) {
      const std::span<const uint32_t> sample = d.sample(j);
      HonestRows rows = honest_rows_of(sample, n, st.options.honest_fraction,
                                       row_settings.subsample_rate, st.rng);
      t.grow_rows = std::move(rows.grow);
      t.estimation_rows = std::move(rows.estimation);
      if (rows.whole_sample && st.options.keep_in_sample_masks) {
        m.tree_in_sample.push_back(row_bitset(sample, n));
      }
    }
    t.seed = st.rng.next_u64();
  }
}

// Grows tree j of the slot's draws on the slot's gradients and fits its leaves: Stein shrinkage
// (without honest), the honest estimate, then the adaptive leaf terms or an oblivious tree's
// lookup leaves, all with the settings the loop read once at its start.
DecisionTree grow_and_fit_tree(const MulticlassState& st, ClassSlot& slot, std::size_t j) {
  const BinnedData& binned = *st.binned;
  const ClassDraws& d = slot.draws;
  const TreeDraw& draw = d.trees[j];
  const std::span<const uint32_t> rows = d.grow_rows(j);
  const GrowPolicy policy = draw.main_effect ? GrowPolicy::kDepthwise : st.options.jobs.policy;
  GrowParams params =
      draw.main_effect ? main_effect_params(st.options.jobs, st.grow_template) : st.grow_template;
  params.feature_mask = draw.mask;
  params.seed = draw.seed;
  params.workspace = &slot.depthwise_workspace;
  slot.row_leaves.clear();
  if (rows.size() == st.n_rows) params.row_leaves = &slot.row_leaves;
  const GrowerFn grower =
      select_grower(*st.growers, grower_kind(policy, /*audit_mode=*/0, /*rows_held_out=*/false,
                                             params.extra_trees, /*held_out_not_empty=*/false));
  DecisionTree tree;
  grower(tree, binned, slot.grad, slot.hess, rows, params);

  const ClassLeafSettings& leaves = st.options.leaves;
  const double lambda = st.options.lambda;
  if (leaves.stein) {
    stein_shrink_leaves(tree, binned, {slot.grad, slot.hess, rows},
                        {.lambda = lambda, .classification = true, .levels = leaves.stein_levels});
  }
  if (draw.honest) {
    estimate_honest_tree_leaves(leaves.tree, tree, binned, slot.grad, slot.hess,
                                {rows, draw.estimation_rows, lambda, Task::kMulticlass, policy});
  }
  const CatTupleConfig* tuple = st.cat_tuple ? &*st.cat_tuple : nullptr;
  fit_tree_leaf_extras(
      leaves.tree, tree, binned, slot.grad, slot.hess,
      {rows,
       draw.honest ? std::span<const uint32_t>(draw.estimation_rows) : std::span<const uint32_t>(),
       lambda, Task::kMulticlass, policy, tuple});
  return tree;
}

// The chain settings of a tree of round `round` whose class (or pair) gets `trees` trees.
ClassTreeChain class_tree_chain(MulticlassState& st, uint64_t trees, uint64_t round) {
  return ClassTreeChain{round,          st.n_rounds, trees,          st.tree_factor,
                        st.count_prior, &st.leaf_eb, st.stored_trees};
}

// The post-processing of a tree of `trees` trees a class (or of the pair tree, trees = 1):
// learning-rate decay, the step clamp, the 1/T scale, count and hierarchical shrinkage, the
// empirical-Bayes shrinkage against the stored trees, sibling smoothing, the sign confidence
// and the Newton cap.
void post_process_tree(MulticlassState& st, DecisionTree& tree, ClassSlot& slot, uint64_t trees,
                       uint64_t round) {
  ClassTreeChain chain = class_tree_chain(st, trees, round);
  chain.unstepped = &slot.unstepped;
  post_process_class_tree(st.options.chain, *st.binned, tree, slot.grad, st.n_rows, chain);
}

// Adds factor x the tree's output of every evaluation row to column k of the eval margins.
void add_to_eval_column(const MulticlassInputs& in, MulticlassState& st, ClassSlot& slot,
                        const DecisionTree& tree, uint64_t k, double factor) {
  if (in.eval == nullptr) return;
  add_tree_to_eval_column(*in.eval, st.k, tree, k, st.eval_margins, slot.tree_eval, factor);
}

// The tree's output of every training row into `out`.
void tree_outputs_into(const DecisionTree& tree, const BinnedData& binned,
                       std::vector<double>& out) {
  out.assign(static_cast<std::size_t>(binned.n_rows), 0.0);
  add_tree_predictions_binned(tree, binned, out, 1.0);
}

// Column k of the training margins.
ScoreColumn margin_column(MulticlassState& st, uint64_t k) {
  return ScoreColumn{st.margins.data() + k, st.n_rows, static_cast<std::size_t>(st.k)};
}

// Column k of the leave-one-out gaps (none when they are not kept).
ScoreColumn gap_column(MulticlassState& st, uint64_t k) {
  if (st.loo_gap.size() != st.margins.size()) return ScoreColumn{};
  return ScoreColumn{st.loo_gap.data() + k, st.n_rows, static_cast<std::size_t>(st.k)};
}

// Fold-ordered boosting: the fold copies of class k take the slot's tree's out-of-fold step
// (signed: -1 for the negated class of a pair tree); the debug line follows class 0's trees of
// the first three rounds.
void advance_fold_copies(MulticlassState& st, const ClassSlot& slot, const DecisionTree& tree,
                         uint64_t k, double sign, uint64_t round) {
  if (st.fob.folds == 0) return;
  const std::size_t n = st.n_rows;
  const std::size_t width = static_cast<std::size_t>(st.k);
  const double step = st.options.tree_step * st.tree_factor;
  FoldTreeUpdate update{
      tree,         *st.binned,        slot.grad,   slot.hess,      st.fob.fold_of_row,
      st.fob.folds, st.options.lambda, sign * step, slot.row_leaves};
  update.min_hessian = st.options.jobs.penalties.min_child_weight;
  update_fold_ordered_column(update, margin_column(st, k),
                             ScoreColumn{st.fob.margins.data() + k, n, width});
  if (k == 0 && round < 3 && st.fob_debug) {
    double divergence = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      divergence += std::fabs(st.fob.margins[i * width] - st.margins[i * width]);
    }
    write_progress(
        format_message("[fob-debug] round={} k=0 track-divergence={:.6}\n", round, divergence));
  }
}

// Where a tree of the per-class path stands: its class, its round and its index j among the
// class's trees of the round.
struct ClassTreePlace {
  uint64_t k = 0;
  uint64_t round = 0;
  uint64_t j = 0;
};

// The negative-correlation refresh after tree j of class k: the class's next tree fits what
// this one left. Its gradients and hessians are blended with fresh ones at the round's margins
// moved by the class's trees so far, at their training step. (Adding the outputs to the
// gradients themselves, as margins on probabilities, flipped and grew the gradients of rows
// with small hessians tree by tree; margins reached 1e9.) The other classes' margins stay those
// of the round's start, as for every gradient of the round.
void refresh_class_gradients(MulticlassState& st, ClassSlot& slot, const DecisionTree& tree,
                             const ClassTreePlace& at) {
  const std::size_t n = st.n_rows;
  const double step = st.options.tree_step;
  tree_outputs_into(tree, *st.binned, slot.tree_rows);
  if (at.j == 0) slot.ncl_shift.assign(n, 0.0);
  double* shift = slot.ncl_shift.data();
  const double* out = slot.tree_rows.data();
  const double lambda = std::min(st.options.ncl_lambda, 1.0);
  const SoftmaxGradientSettings& settings = st.options.gradients;
  const SoftmaxRows rows{st.classes, st.probs};
  const ClassGradientColumns columns{at.k, slot.grad, slot.hess};
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) shift[i] += step * out[i];
    blend_in_fresh_class_gradients(settings, rows, slot.ncl_shift, lambda, columns, begin, end);
  });
}

// One tree of class k on its way into the ensemble: the post-processing, the training margins
// of class k (in-sample rows leave-one-out; every row at the tree's output when honest), the
// fold copies, the evaluation margins, the negative-correlation refresh of the class's gradients
// when another tree of the class follows, and the class's list of the round. It reads the state
// and writes only the slot and column k of the margins (and the model's tree list when the
// classes store their trees at once).
void finish_class_tree(const MulticlassInputs& in, MulticlassState& st, ClassSlot& slot,
                       DecisionTree tree, const ClassTreePlace& at) {
  const BinnedData& binned = *st.binned;
  post_process_tree(st, tree, slot, st.trees_per_class, at.round);

  const double step = st.options.tree_step;
  const ScoreColumn column = margin_column(st, at.k);
  if (slot.draws.trees[at.j].honest) {
    tree_outputs_into(tree, binned, slot.tree_rows);
    add_outputs_to_column(column, slot.tree_rows, step);
  } else {
    leave_one_out_column_outputs(
        tree, binned, column,
        {slot.grad, slot.hess, step, st.tree_factor, st.options.lambda, st.count_prior,
         st.options.step_cap, slot.draws.sample(at.j), slot.row_leaves, nullptr, 0, slot.unstepped,
         gap_column(st, at.k), kLeaveOneOutGapBound},
        slot.loo_scratch);
  }
  advance_fold_copies(st, slot, tree, at.k, 1.0, at.round);
  add_to_eval_column(in, st, slot, tree, at.k, st.options.learning_rate);

  if (at.j + 1 < st.trees_per_class && st.options.ncl_lambda > 0.0) {
    refresh_class_gradients(st, slot, tree, at);
  }
  if (st.store_now != nullptr) {
    st.store_now->dart_tree_weights.push_back(1.0);
    st.store_now->trees.push_back(std::move(tree));
  } else {
    slot.trees.push_back(std::move(tree));
  }
}

// Class k's gradients and hessians into the slot, from the round's probabilities.
void class_gradients_into(const MulticlassState& st, ClassSlot& slot, uint64_t k) {
  const std::size_t n = st.n_rows;
  slot.grad.resize(n);
  slot.hess.resize(n);
  const SoftmaxRows rows{st.classes, st.probs};
  const ClassGradientColumns out{k, slot.grad, slot.hess};
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    softmax_class_gradients(st.options.gradients, rows, out, begin, end);
  });
}

// Class k's T trees of the round from its drawn samples, each grown and finished before the
// next.
void grow_class_trees(const MulticlassInputs& in, MulticlassState& st, ClassSlot& slot, uint64_t k,
                      uint64_t round) {
  slot.trees.clear();
  for (uint64_t j = 0; j < st.trees_per_class; ++j) {
    // n_trees_per_round may ask for very many; this runs on the pool's threads, which see the
    // request only as handed to them.
    stop_if_requested(in.stop_requested);
    DecisionTree tree = grow_and_fit_tree(st, slot, j);
    finish_class_tree(in, st, slot, std::move(tree), ClassTreePlace{k, round, j});
  }
}

// Classes that grow side by side: enough to keep the pool busy while each class's own loops
// are short, bounded so that their row-sized buffers stay within about 1 GiB. The count only
// decides what runs at the same time, never a result.
std::size_t classes_at_once(uint64_t k, std::size_t n_rows) {
  const std::size_t per_class = 48 * n_rows + 1;  // gradients, update buffers, leaf lists
  const std::size_t by_memory = std::max<std::size_t>((std::size_t{1} << 30) / per_class, 1);
  const std::size_t by_threads = 2 * std::max<std::size_t>(current_thread_count(), 1);
  return static_cast<std::size_t>(std::min<uint64_t>(k, std::min(by_memory, by_threads)));
}

// The per-class path of round r: for every class, its gradients from the round's
// probabilities, its samples and its T trees. The classes of a round are independent (each
// reads the round's probabilities and writes its own margin column), so they grow side by
// side; the random draws are made first, in class order as one class after the other would
// make them, and the trees are stored in class order. The outcome is that of growing the
// classes one after the other, for any thread count. The empirical-Bayes shrinkage reads the
// trees stored earlier in the same round: with it the classes run one after the other, each
// tree stored as soon as it is finished.
void grow_per_class_round(OrvaneModel& m, const MulticlassInputs& in, MulticlassState& st,
                          uint64_t round) {
  const bool leaf_eb = st.options.chain.leaf_eb.on;
  const std::size_t group = leaf_eb ? 1 : classes_at_once(st.k, st.n_rows);
  st.store_now = leaf_eb ? &m : nullptr;
  if (st.slots.size() < group) st.slots.resize(group);
  const HonestSplit honest = st.options.honest ? HonestSplit::kOn : HonestSplit::kOff;
  for (uint64_t first = 0; first < st.k; first += group) {
    const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(group, st.k - first));
    for (std::size_t c = 0; c < count; ++c) {
      ClassSlot& slot = st.slots[c];
      class_gradients_into(st, slot, first + c);
      draw_class_trees(m, st, slot, st.trees_per_class, honest, round);
    }
    // The classes only read the model; its tree list grows after the group (or, with leaf_eb,
    // through store_now, one class at a time).
    parallel_for(count, 1,
                 [&](std::size_t c) { grow_class_trees(in, st, st.slots[c], first + c, round); });
    for (std::size_t c = 0; c < count; ++c) {
      for (DecisionTree& tree : st.slots[c].trees) {
        m.dart_tree_weights.push_back(1.0);
        m.trees.push_back(std::move(tree));
      }
      st.slots[c].trees.clear();
    }
  }
  st.store_now = nullptr;
}

// The pair of classes the round's probabilities confuse most: (a, b), a < b, maximising
// C[a][b] / max(n_a, 1) + C[b][a] / max(n_b, 1), with C[a][b] the sum of p_b over the rows of
// class a and n_a = 1e-12 + the rows of class a; the first best pair in (a, b) order wins.
std::pair<uint64_t, uint64_t> most_confused_pair(std::span<const uint32_t> classes,
                                                 std::span<const double> probs, uint64_t k) {
  const std::size_t width = static_cast<std::size_t>(k);
  std::vector<double> count(width, 1e-12);
  std::vector<double> confusion(width * width, 0.0);
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const uint32_t a = classes[i];
    if (a >= k) continue;
    count[a] += 1.0;
    for (std::size_t b = 0; b < width; ++b) {
      if (b != a) confusion[a * width + b] += probs[i * width + b];
    }
  }
  std::pair<uint64_t, uint64_t> best{0, 1};
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t a = 0; a < width; ++a) {
    for (std::size_t b = a + 1; b < width; ++b) {
      const double score = confusion[a * width + b] / std::max(count[a], 1.0) +
                           confusion[b * width + a] / std::max(count[b], 1.0);
      if (score > best_score) {
        best_score = score;
        best = {a, b};
      }
    }
  }
  return best;
}

// The pair gradients into the slot: the softmax gradients of class a less those of class b,
// hessian p_a + p_b - (p_a - p_b)^2 (its floor 1e-16), each row at its class weight.
void pair_gradients_into(const MulticlassState& st, ClassSlot& slot, uint64_t a, uint64_t b) {
  const std::size_t n = st.n_rows;
  const std::size_t width = static_cast<std::size_t>(st.k);
  slot.grad.resize(n);
  slot.hess.resize(n);
  const double label_smooth = st.options.gradients.label_smooth;
  const std::span<const double> class_weights = st.options.gradients.class_weights;
  const bool smooth = label_smooth > 0.0;
  const double keep = 1.0 - label_smooth;
  const double spread = label_smooth / static_cast<double>(st.k);
  const bool weighted = class_weights.size() == st.k;
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t y = st.classes[i];
      const double pa = st.probs[i * width + a];
      const double pb = st.probs[i * width + b];
      const double ia = y == a ? 1.0 : 0.0;
      const double ib = y == b ? 1.0 : 0.0;
      const double ta = smooth ? keep * ia + spread : ia;
      const double tb = smooth ? keep * ib + spread : ib;
      const double w = weighted && y < st.k ? class_weights[y] : 1.0;
      slot.grad[i] = w * ((pa - ta) - (pb - tb));
      slot.hess[i] = floor_at(w * ((pa + pb) - (pa - pb) * (pa - pb)), 1e-16);
    }
  });
}

// The pair-sequence path of round r: one tree fitted to the difference of the most confused
// pair (a, b), added to class a's margins and taken from class b's, stored as K trees: the tree
// for a, its negation for b and a zero tree for every other class.
void grow_pair_round(OrvaneModel& m, const MulticlassInputs& in, MulticlassState& st,
                     uint64_t round) {
  const BinnedData& binned = *st.binned;
  if (st.slots.empty()) st.slots.resize(1);
  ClassSlot& slot = st.slots[0];
  const auto [a, b] = most_confused_pair(st.classes, st.probs, st.k);
  pair_gradients_into(st, slot, a, b);
  draw_class_trees(m, st, slot, 1, HonestSplit::kOff, round);
  DecisionTree tree = grow_and_fit_tree(st, slot, 0);
  post_process_tree(st, tree, slot, 1, round);

  // The in-sample leave-one-out outputs onto both columns: + for class a, - for class b, each
  // within its own gaps.
  const double step = st.options.tree_step;
  const uint64_t classes[2] = {a, b};
  const double signs[2] = {1.0, -1.0};
  for (int side = 0; side < 2; ++side) {
    leave_one_out_column_outputs(
        tree, binned, margin_column(st, classes[side]),
        {slot.grad, slot.hess, signs[side] * step, 1.0, st.options.lambda, st.count_prior,
         st.options.step_cap, slot.draws.sample(0), slot.row_leaves, nullptr, 0, slot.unstepped,
         gap_column(st, classes[side]), kLeaveOneOutGapBound},
        slot.loo_scratch);
  }
  // The fold copies move too, by the pair gradients: + for class a, - for class b.
  advance_fold_copies(st, slot, tree, a, 1.0, round);
  advance_fold_copies(st, slot, tree, b, -1.0, round);
  add_to_eval_column(in, st, slot, tree, a, st.options.learning_rate);
  add_to_eval_column(in, st, slot, tree, b, -st.options.learning_rate);

  for (uint64_t c = 0; c < st.k; ++c) {
    DecisionTree stored = clone_decision_tree(tree);
    if (c == b) {
      scale_tree_outputs(stored, -1.0);
    } else if (c != a) {
      scale_tree_outputs(stored, 0.0);
    }
    m.dart_tree_weights.push_back(1.0);
    m.trees.push_back(std::move(stored));
  }
}

// A refitted tree's leaves reached by some training row (their index in leaf_of) take their
// refitted value times `share` (the 1/T each of a class's T trees of a round joined with),
// within the trees' step bound: the value is the Newton move of the rows' margins, which the
// tree adds times its step, so the tree moves them by the step's share of the move, as the
// refinement after the rounds does and as each tree did when it joined. The whole move (the
// value divided by the step) refit every tree to the residual of the others and fitted the
// training rows far closer than the rounds do, losing the held-out ones. Leaves no row reaches
// keep theirs.
void bound_refitted_values(DecisionTree& tree, std::span<const uint32_t> leaf_of, double share,
                           double cap, std::vector<uint8_t>& reached) {
  reached.assign(tree.n_nodes(), 0);
  for (const uint32_t leaf : leaf_of) reached[leaf] = 1;
  for (std::size_t v = 0; v < tree.values.size(); ++v) {
    if (reached[v] != 0) tree.values[v] = std::clamp(tree.values[v] * share, -cap, cap);
  }
}

// The periodic refit: every stored tree in turn is taken out of the training margins, its leaves
// re-estimated on every row at the softmax gradients of its class without it (count shrinkage
// and the refine_alpha blend after), and put back. The evaluation margins (with `eval`) follow
// every refit tree, so the next round's validation loss is the served model's.
void refit_stored_trees(const ClassEnsemble& ensemble, const BinnedEvalSet* eval,
                        MulticlassState& st) {
  const BinnedData& binned = *st.binned;
  const std::size_t n = st.n_rows;
  std::vector<DecisionTree>& trees = *ensemble.trees;
  const uint64_t tpc = ensemble.trees_per_class;
  const double step = st.options.tree_step;
  std::vector<uint32_t> all_rows(n);
  std::iota(all_rows.begin(), all_rows.end(), 0u);
  if (st.slots.empty()) st.slots.resize(1);
  ClassSlot& slot = st.slots[0];
  const double cap = st.options.step_cap;
  std::vector<double> old_values;
  std::vector<uint32_t> leaf_of;
  std::vector<uint8_t> reached;
  // Between two trees only two columns of the margins move, so most rows keep most of their
  // exponentials (each reused only where its inputs come back with the same bits). A tree's
  // gradients and guard read only its class's probabilities; the last tree's pass writes every
  // class, so the probabilities are left as a full pass leaves them.
  SoftmaxReuse reuse;
  const std::size_t width = static_cast<std::size_t>(st.k);
  softmax_reuse_size(reuse, n, width);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    stop_if_requested();
    DecisionTree& tree = trees[t];
    const uint64_t c = (t / tpc) % st.k;
    tree_outputs_into(tree, binned, slot.tree_rows);
    add_outputs_to_column(margin_column(st, c), slot.tree_rows, -step);
    const std::size_t wanted = t + 1 < trees.size() ? static_cast<std::size_t>(c) : width;
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      softmax_rows_reusing(st.margins, st.probs, begin, end - begin, width, wanted, reuse);
    });
    reuse.filled = true;
    class_gradients_into(st, slot, c);
    old_values = tree.values;
    if (eval != nullptr) {
      add_tree_to_eval_column(*eval, st.k, tree, c, st.eval_margins, slot.tree_eval, -step);
    }
    // A refit changes leaf values only: the rows' leaves, found once by the quickest walk, serve
    // the refit's sums (in the same row order as routing each row there) and the guard.
    leaf_of = leaf_of_every_row(tree, binned);
    refit_leaves_blended(tree, binned, {slot.grad, slot.hess, all_rows}, st.options.lambda, 0.0,
                         0.0, leaf_of);
    bound_refitted_values(tree, leaf_of, st.tree_factor, cap, reached);
    if (st.count_prior > 0.0) shrink_leaves_by_count(tree, st.count_prior);
    if (const double alpha = st.options.refine_alpha; alpha < 1.0) {
      for (std::size_t v = 0; v < tree.values.size() && v < old_values.size(); ++v) {
        tree.values[v] = old_values[v] + alpha * (tree.values[v] - old_values[v]);
      }
    }
    // Each leaf moves from its old value only as far as the training loss does not rise.
    // The guard moves a leaf's slopes from a copy of them (the refit leaves them as they are).
    const std::vector<double> slopes = tree.ramp_slopes;
    guard_class_tree_leaves(
        tree, binned, old_values, slopes, slot.tree_rows, leaf_of,
        ClassColumnView{st.probs, st.classes, static_cast<std::size_t>(st.k), c, step});
    tree_outputs_into(tree, binned, slot.tree_rows);
    add_outputs_to_column(margin_column(st, c), slot.tree_rows, step);
    if (eval != nullptr) {
      add_tree_to_eval_column(*eval, st.k, tree, c, st.eval_margins, slot.tree_eval, step);
    }
  }
  st.leaf_eb.reset();
}

// Fold-ordered boosting's set-up: on with fold_ordered >= 2 and at least 4 x fold_ordered rows,
// with max(2, min(n / 2, fold_ordered)) folds, at most 16 (fold ids are bytes and a model file
// may hold any count); the folds from a shuffle keyed with seed + 77177, every fold copy
// starting at the training margins.
void set_up_fold_ordered(const OrvaneModel& m, MulticlassState& st,
                         const std::optional<std::string>& debug) {
  const uint64_t n = st.n_rows;
  const bool on =
      m.fold_ordered >= 2 && !m.multi_output_tree && n >= saturating_mul(4, m.fold_ordered);
  st.fob.folds =
      on ? std::min<uint64_t>(std::max<uint64_t>(2, std::min(n / 2, m.fold_ordered)), 16) : 0;
  if (debug) {
    write_progress(format_message(
        "[fob-debug] fold_ordered={} multi_output={} ordered_multi={} n_rows={} -> use_fob={} "
        "fob_f={}\n",
        m.fold_ordered, m.multi_output_tree ? "true" : "false",
        st.ordered.buckets > 0 ? "true" : "false", n, on ? "true" : "false", st.fob.folds));
  }
  if (!on) return;
  st.fob.fold_of_row = assign_folds(n, st.fob.folds, m.seed + 77177);
  st.fob.margins = st.margins;
}

void check_inputs(const MulticlassInputs& in) {
  ORVANE_CHECK(in.binned != nullptr, "train_multiclass: no training matrix");
  const BinnedData& binned = *in.binned;
  const uint64_t n_rows = binned.n_rows;
  ORVANE_CHECK(n_rows <= kMaxTrainingRows, "train_multiclass: 2^32 or more training rows");
  ORVANE_CHECK(binned.bin_indices.size() == saturating_mul(n_rows, binned.n_features),
               "train_multiclass: bin matrix does not hold rows x features codes");
  ORVANE_CHECK(in.labels.size() == n_rows, "train_multiclass: one label per row needed");
  if (const BinnedEvalSet* eval = in.eval; eval != nullptr) {
    ORVANE_CHECK(eval->eval_labels.size() == eval->n_eval,
                 "train_multiclass: one evaluation label per row needed");
    ORVANE_CHECK(eval->eval_bins.size() == saturating_mul(eval->n_eval, binned.n_features),
                 "train_multiclass: evaluation bins do not match the training columns");
    ORVANE_CHECK(
        eval->eval_lookup_bins.empty() || eval->eval_lookup_bins.size() == eval->eval_bins.size(),
        "train_multiclass: evaluation lookup bins do not match the rows");
  }
}

}  // namespace

namespace {

// The softmax gradient rule of one class: its target and weight per row.
struct ClassGradientRule {
  ClassGradientRule(const SoftmaxGradientSettings& s, uint64_t k)
      : k(k),
        n_classes(s.n_classes),
        smooth(s.label_smooth > 0.0),
        keep(1.0 - s.label_smooth),
        spread(s.label_smooth / static_cast<double>(s.n_classes)),
        weighted(s.class_weights.size() == s.n_classes),
        w_of(s.class_weights.data()) {}

  // g = w (p - t), h = max(w p (1 - p), 1e-16) of a row of class y.
  void operator()(uint32_t y, double p, double& g, double& h) const {
    const double ind = y == k ? 1.0 : 0.0;
    const double t = smooth ? keep * ind + spread : ind;
    const double w = weighted && y < n_classes ? w_of[y] : 1.0;
    g = w * (p - t);
    h = floor_at(w * p * (1.0 - p), 1e-16);
  }

  uint64_t k;
  uint64_t n_classes;
  bool smooth;
  double keep;
  double spread;
  bool weighted;
  const double* w_of;
};

}  // namespace

void softmax_class_gradients(const SoftmaxGradientSettings& s, const SoftmaxRows& rows,
                             const ClassGradientColumns& out, std::size_t begin, std::size_t end) {
  const uint64_t n_classes = s.n_classes;
  const uint64_t k = out.k;
  ORVANE_CHECK(end <= rows.classes.size() && end <= out.g.size() && end <= out.h.size() &&
                   rows.probs.size() / std::max<uint64_t>(n_classes, 1) >= end && k < n_classes,
               "softmax_class_gradients: rows or class beyond the inputs");
  const ClassGradientRule rule(s, k);
  const std::size_t width = static_cast<std::size_t>(n_classes);
  const double* p_of = rows.probs.data() + k;
  for (std::size_t i = begin; i < end; ++i) {
    rule(rows.classes[i], p_of[i * width], out.g[i], out.h[i]);
  }
}

double shifted_class_probability(double p, double shift) {
  if (!std::isfinite(shift) || shift == 0.0) return p;
  if (!(p > 0.0)) return p;  // 0 (or NaN) stays
  if (!(p < 1.0)) return p;
  // Written so that neither exponential can overflow: e <= 1.
  if (shift > 0.0) {
    const double e = std::exp(-shift);
    return p / (p + (1.0 - p) * e);
  }
  const double e = std::exp(shift);
  return p * e / (p * e + (1.0 - p));
}

void blend_in_fresh_class_gradients(const SoftmaxGradientSettings& s, const SoftmaxRows& rows,
                                    std::span<const double> shift, double lambda,
                                    const ClassGradientColumns& out, std::size_t begin,
                                    std::size_t end) {
  const uint64_t n_classes = s.n_classes;
  const uint64_t k = out.k;
  ORVANE_CHECK(end <= rows.classes.size() && end <= out.g.size() && end <= out.h.size() &&
                   rows.probs.size() / std::max<uint64_t>(n_classes, 1) >= end && k < n_classes &&
                   (shift.empty() || end <= shift.size()),
               "blend_in_fresh_class_gradients: rows or class beyond the inputs");
  const ClassGradientRule rule(s, k);
  const std::size_t width = static_cast<std::size_t>(n_classes);
  const double* p_of = rows.probs.data() + k;
  const double stay = 1.0 - lambda;
  for (std::size_t i = begin; i < end; ++i) {
    const double p =
        shift.empty() ? p_of[i * width] : shifted_class_probability(p_of[i * width], shift[i]);
    double fresh_g = 0.0, fresh_h = 0.0;
    rule(rows.classes[i], p, fresh_g, fresh_h);
    out.g[i] = stay * out.g[i] + lambda * fresh_g;
    out.h[i] = stay * out.h[i] + lambda * fresh_h;
  }
}

double multiclass_log_loss(std::span<const uint32_t> classes, std::span<const double> margins,
                           std::size_t n, uint64_t n_classes) {
  const std::size_t k = static_cast<std::size_t>(n_classes);
  ORVANE_CHECK(classes.size() >= n && margins.size() / std::max<std::size_t>(k, 1) >= n,
               "multiclass_log_loss: fewer classes or margins than rows");
  std::vector<double> losses(n);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t e = begin; e < end; ++e) {
      const double* row = margins.data() + e * k;
      const uint32_t y = classes[e];
      ORVANE_CHECK(y < k, "multiclass_log_loss: a row's class is not below K");
      double mx = -std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < k; ++c) mx = floor_at(row[c], mx);
      double sum = 0.0;
      for (std::size_t c = 0; c < k; ++c) sum += std::exp(row[c] - mx);
      losses[e] = std::log(sum) - (row[y] - mx);
    }
  });
  double total = 0.0;
  for (double v : losses) total += v;
  return total / static_cast<double>(n);
}

void add_outputs_to_column(const ScoreColumn& column, std::span<const double> out, double factor) {
  ORVANE_CHECK(out.size() >= column.n_rows, "margin column update: fewer outputs than rows");
  double* data = column.data;
  const std::size_t stride = column.stride;
  const double* o = out.data();
  for_score_blocks(column.n_rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) data[i * stride] += factor * o[i];
  });
}

void softmax_in_row_blocks(std::span<const double> margins, std::span<double> probs, std::size_t n,
                           std::size_t k, double temperature) {
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    softmax_rows(margins.subspan(begin * k, (end - begin) * k),
                 probs.subspan(begin * k, (end - begin) * k), end - begin, k, temperature);
  });
}

std::string multiclass_progress_line(uint64_t round_number, double loss, double best_loss,
                                     uint64_t best_trees) {
  return format_message("[{}]\tvalid-logloss={:.6}\tbest={:.6}\tbest_trees={}\n", round_number,
                        loss, best_loss, best_trees);
}

namespace {

// The refusal of training and evaluation labels that cannot be trained on.
Status check_trainable_labels(const MulticlassInputs& in) {
  const BinnedEvalSet* eval = in.eval;
  return check_class_labels(in.labels, eval != nullptr ? std::span<const double>(eval->eval_labels)
                                                       : std::span<const double>());
}

// The classes, the trees a class gets a round and the model's record of them, the starting
// margins, and the tree list reserved for the rounds ahead.
void set_up_classes_and_margins(OrvaneModel& model, const MulticlassInputs& in, MulticlassState& st,
                                bool ordered_multi) {
  st.n_rows = static_cast<std::size_t>(st.binned->n_rows);
  st.n_rounds = in.n_rounds;
  st.k = class_count(in.labels);
  model.n_classes = st.k;
  st.classes = class_indices(in.labels);
  st.margins = starting_margins(in.init_scores, model.class_base_scores, st.n_rows, st.k);
  st.probs.assign(st.margins.size(), 0.0);
  // Trees that are not honest score their sampled rows leave-one-out (per-class, pair and
  // vector-leaf trees alike), each row's margin kept within its gap of the served one.
  if (!model.honest) st.loo_gap.assign(st.margins.size(), 0.0);

  st.trees_per_class = std::max<uint64_t>(model.n_trees_per_round, 1);
  model.multiclass_trees_per_class = st.trees_per_class;
  model.multiclass_tree_lr_scale = 1.0;
  if (ordered_multi) {
    // Every bucket grows T trees a class a round; the model averages the buckets.
    st.ordered = set_up_ordered_multi_output(model, st.n_rows, st.k, st.margins);
    model.multiclass_trees_per_class = saturating_mul(st.ordered.buckets, st.trees_per_class);
    model.multiclass_tree_lr_scale = 1.0 / static_cast<double>(st.ordered.buckets);
  }
  const uint64_t per_round = saturating_mul(st.k, model.multiclass_trees_per_class);
  model.trees.reserve(model.trees.size() +
                      static_cast<std::size_t>(
                          std::min(saturating_mul(per_round, in.n_rounds), kMaxReservedTrees)));
  model.dart_tree_weights.clear();
  st.rng = Rng(model.seed);

  if (const BinnedEvalSet* eval = in.eval; eval != nullptr) {
    st.n_eval = eval->n_eval;
    st.eval_classes = class_indices(eval->eval_labels);
    st.eval_margins =
        starting_margins(in.eval_init_scores, model.class_base_scores, st.n_eval, st.k);
  }
}

// The working state of a fit: the classes and margins, then what the rounds read of the
// options, filled once.
void set_up_state(OrvaneModel& model, const MulticlassInputs& in, const GrowerSet& growers,
                  bool ordered_multi, MulticlassState& st) {
  st.binned = in.binned;
  st.stored_trees = &model.trees;
  set_up_classes_and_margins(model, in, st, ordered_multi);
  const BinnedData& binned = *st.binned;
  st.validation = ValidationTracker{};
  st.monotone.assign(model.monotone_constraints.begin(), model.monotone_constraints.end());
  st.monotone.resize(static_cast<std::size_t>(binned.n_features), 0);
  st.tree_factor =
      model.n_trees_per_round >= 2 ? 1.0 / static_cast<double>(model.n_trees_per_round) : 1.0;
  st.count_prior = model.ordered_boost && !model.prob_avg ? 4.0 : 0.0;
  st.cat_tuple = cat_tuple_config(model, binned);
  set_up_fold_ordered(model, st, in.fob_debug_text);
  st.fob_debug = in.fob_debug_present;

  const FitPlan plan = make_fit_plan(model);
  st.options = class_round_options(model, plan.grow_policy, st.k);
  st.growers = &growers;
  st.grow_template = class_tree_params(model, plan.grow_policy, st.monotone, in.sparse_blocks);
  st.pair_path =
      model.n_trees_per_round == 1 && st.k >= 2 && model.multiclass_pair_sequence && !model.honest;
}

// Round r's trees: the softmax of the margins the gradients are taken at, then the vector-leaf
// round (ordered or not), the pair round or the per-class round.
void grow_round(OrvaneModel& model, const MulticlassInputs& in, MulticlassState& st, uint64_t r) {
  const std::vector<double>& gradient_margins = st.ordered.buckets > 0 ? st.ordered.margins
                                                : st.fob.folds > 0     ? st.fob.margins
                                                                       : st.margins;
  softmax_in_row_blocks(gradient_margins, st.probs, st.n_rows, static_cast<std::size_t>(st.k),
                        model.jensen_train_temp);
  if (model.multi_output_tree) {
    const MultiOutputRoundInputs round{st.binned,
                                       in.labels,
                                       st.classes,
                                       st.probs,
                                       st.margins,
                                       in.eval,
                                       st.eval_margins,
                                       st.k,
                                       class_tree_chain(st, st.trees_per_class, r),
                                       st.cat_tuple ? &*st.cat_tuple : nullptr,
                                       &st.rng,
                                       &st.options,
                                       st.loo_gap};
    if (st.ordered.buckets > 0) {
      grow_ordered_multi_output_round(model, round, st.multi_output, st.ordered);
    } else {
      grow_multi_output_round(model, round, st.multi_output);
    }
  } else if (st.pair_path) {
    grow_pair_round(model, in, st, r);
  } else {
    grow_per_class_round(model, in, st, r);
  }
}

// Round r's validation loss, its history and progress lines; whether early stopping ends the
// rounds here.
bool validation_stops(OrvaneModel& model, MulticlassState& st, uint64_t r) {
  const double loss = multiclass_log_loss(st.eval_classes, st.eval_margins, st.n_eval, st.k);
  model.val_losses.push_back(loss);
  const uint64_t per_round = saturating_mul(st.k, model.multiclass_trees_per_class);
  const bool stop = record_validation_round(st.validation, loss, saturating_mul(per_round, r + 1),
                                            model.early_stopping_rounds);
  if (progress_line_due(model.verbose, r, stop)) {
    write_progress(
        multiclass_progress_line(r + 1, loss, st.validation.best_loss, st.validation.best_trees));
  }
  if (stop && model.verbose > 0) {
    write_progress(early_stopping_line(r + 1, st.validation.best_trees));
  }
  return stop;
}

Status multiclass_rounds_and_end_passes(OrvaneModel& model, const MulticlassInputs& in,
                                        const GrowerSet& growers) {
  check_inputs(in);
  const bool ordered_multi = ordered_multi_output_on(model, in.binned->n_rows);
  // The refusals, before anything else runs: labels, then options, that cannot be trained on.
  ORVANE_RETURN_IF_ERROR(check_trainable_labels(in));
  if (ordered_multi) ORVANE_RETURN_IF_ERROR(check_ordered_bucket_count(model.ordered_n_buckets));

  MulticlassState st;
  set_up_state(model, in, growers, ordered_multi, st);
  BinnedData& binned = *in.binned;
  ensure_row_major_bins(binned);
  ensure_row_major_entries(binned);

  for (uint64_t r = 0; r < in.n_rounds; ++r) {
    if (in.stop_requested != nullptr && in.stop_requested->load(std::memory_order_relaxed)) {
      return Status::interrupted("training stopped at round " + std::to_string(r));
    }
    refresh_feature_usage(model, static_cast<std::size_t>(binned.n_features));
    grow_round(model, in, st, r);
    // The periodic refit comes before the validation, so the round's validation loss is that of
    // the model a fit of this many rounds serves. It rewrites the leaves of the trees an earlier
    // best round served: they are kept first.
    if (model.refine_every != 0 && (r + 1) % model.refine_every == 0) {
      if (truncates_to_best(model, in.eval != nullptr)) keep_best_trees(st.validation, model.trees);
      refit_stored_trees(class_ensemble(model), in.eval, st);
    }
    if (in.eval != nullptr && validation_stops(model, st, r)) break;
  }

  model.best_round = st.validation.best_trees;
  truncate_to_best_trees(model, st.validation, in.eval != nullptr);
  if (in.before_passes != nullptr) take_pass_checkpoint(model, *in.before_passes);
  // The passes refit on the margins the model serves, from the given initial scores.
  const std::vector<double> start =
      in.init_scores ? starting_margins(in.init_scores, model.class_base_scores, st.n_rows, st.k)
                     : std::vector<double>();
  run_multiclass_end_passes(model, binned, in.labels, start);
  return Status::ok();
}

}  // namespace

Status train_multiclass_with(OrvaneModel& model, const MulticlassInputs& in,
                             const GrowerSet& growers) {
  // As train_boosting_rounds_with.
  return run_stoppable(in.stop_requested,
                       [&] { return multiclass_rounds_and_end_passes(model, in, growers); });
}

Status train_multiclass(OrvaneModel& model, const MulticlassInputs& inputs) {
  return train_multiclass_with(model, inputs, built_growers());
}

}  // namespace orvane
