#include "multiclass/multiclass_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "boost/boosting_loop.h"
#include "boost/boosting_state.h"
#include "boost/early_stopping.h"
#include "boost/feature_sampling.h"
#include "boost/leaf_postprocess.h"
#include "boost/model_settings.h"
#include "boost/row_sampling.h"
#include "boost/score_kernels.h"
#include "boost/softmax.h"
#include "boost/unbuilt_options.h"
#include "grow/depthwise_grower.h"
#include "multiclass/class_labels.h"
#include "platform/format.h"
#include "platform/numeric.h"
#include "platform/thread_pool.h"
#include "tree/batch_predict.h"
#include "tree/binned_walk.h"
#include "tree/leave_one_out.h"

namespace orvane {
namespace {

// Row indices are u32 throughout the loop and the growers.
constexpr uint64_t kMaxTrainingRows = 0xFFFFFFFFull;

// The tree list is reserved for the rounds ahead only up to this many trees: the reservation
// saves copies of the list, and a huge n_rounds must not turn into a huge allocation up front.
constexpr uint64_t kMaxReservedTrees = 65536;

// What one class of a round needs while its trees grow: its gradients, the buffers of its
// trees' updates and the grower's reusable buffers. The classes of a round grow side by side,
// one slot each.
struct ClassSlot {
  std::vector<double> grad;  // the class's gradients and hessians over the training rows
  std::vector<double> hess;
  std::vector<double> tree_rows;  // one tree's outputs over the training rows (NCL refresh)
  std::vector<double> tree_eval;  // one tree's outputs over the evaluation rows
  // The leaf of every training row as the grower's partition left it, when the tree was grown
  // on every row (else empty): the margin update then walks no row down the tree.
  std::vector<uint32_t> row_leaves;
  LeaveOneOutScratch loo_scratch;
  DepthwiseWorkspace depthwise_workspace;
  std::vector<DecisionTree> trees;  // the class's trees of the round, in tree order
};

// The random draws of one class in a round, in the order they are made: its samples, then per
// tree its feature mask and its grower seed.
struct ClassDraws {
  std::vector<std::vector<uint32_t>> samples;
  std::vector<FeatureMask> masks;
  std::vector<uint64_t> seeds;
};

// The working state of one train_multiclass call. The row-sized vectors are allocated once at
// set-up (the class slots when first used); the rounds only write into them.
struct MulticlassState {
  uint64_t k = 1;                // classes
  uint64_t trees_per_class = 1;  // T: trees of one class in a round
  std::size_t n_rows = 0;
  std::size_t n_eval = 0;
  std::vector<uint32_t> classes;       // each training row's class
  std::vector<uint32_t> eval_classes;  // each evaluation row's class
  std::vector<double> margins;         // n_rows x K, row-major
  std::vector<double> eval_margins;    // n_eval x K, row-major; empty without evaluation rows
  std::vector<double> probs;           // n_rows x K, the round's softmax
  std::vector<ClassSlot> slots;        // one per class growing at the same time
  Rng rng{0};
  ValidationTracker validation;
  double tree_factor = 1.0;  // f = 1 / T when T >= 2
  double count_prior = 0.0;  // c
  std::vector<int8_t> monotone;
};

// Starting margins of `n` rows: the given ones when they hold n x K values, zero when given with
// another length, else the class base scores when there are K of them, else zero.
std::vector<double> starting_margins(std::optional<std::span<const double>> given,
                                     std::span<const double> base, std::size_t n, uint64_t k) {
  const std::size_t width = static_cast<std::size_t>(k);
  const std::size_t size = static_cast<std::size_t>(saturating_mul(n, k));
  std::vector<double> out(size, 0.0);
  if (given) {
    if (given->size() == size) std::copy(given->begin(), given->end(), out.begin());
  } else if (base.size() == width) {
    for (std::size_t r = 0; r < n; ++r)
      std::copy(base.begin(), base.end(), out.begin() + r * width);
  }
  return out;
}

// The row-wise softmax of the margins at the given temperature, in row blocks on the pool (a
// row's probabilities are its own, so the thread count does not matter).
void softmax_in_blocks(std::span<const double> margins, std::span<double> probs, std::size_t n,
                       std::size_t k, double temperature) {
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    softmax_rows(margins.subspan(begin * k, (end - begin) * k),
                 probs.subspan(begin * k, (end - begin) * k), end - begin, k, temperature);
  });
}

GrowParams class_tree_params(const OrvaneModel& m, std::span<const int8_t> monotone,
                             bool sparse_blocks) {
  GrowParams p = depthwise_grow_params(m, monotone, leaf_budget(m.max_leaves, m.max_depth));
  // What the per-class trees get differently from the single-output trees: no L1 penalty, no
  // leaf variance shrinkage, no feature gain prior and no thermal gain noise.
  p.l1_reg = 0.0;
  p.leaf_var_shrink = 0.0;
  p.cat_lookup_smooth = m.adaptive_leaf_experts ? 0.0 : m.cat_lookup_smooth;
  p.feature_gain_prior = {};
  p.thermal = 0.0;
  p.thermal_n_exp = 0.5;
  p.thermal_depth_gamma = 1.0;
  p.sparse_blocks = sparse_blocks;
  return p;
}

// One tree of class k on its way into the ensemble: output rewrites, the training margins of
// class k (in-sample rows leave-one-out), the evaluation margins, the negative-correlation
// refresh of the class's gradients when another tree of the class follows, and the class's
// list of the round. It reads the state and writes only the slot and column k of the margins.
void finish_class_tree(const OrvaneModel& m, const MulticlassInputs& in, const BinnedData& binned,
                       MulticlassState& st, ClassSlot& slot, DecisionTree tree,
                       std::span<const uint32_t> sample, uint64_t k, uint64_t round, uint64_t j) {
  const std::size_t n = st.n_rows;
  const std::size_t width = static_cast<std::size_t>(st.k);
  apply_lr_decay_to_tree(LrDecaySettings{m.lr_decay, m.max_delta_step, m.hierarchical_shrinkage},
                         tree, round, in.n_rounds, st.trees_per_class, st.tree_factor,
                         st.count_prior);
  smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
  scale_leaves_by_sign_confidence(SignConfidenceSettings{m.task, m.sign_confidence_gamma}, tree,
                                  slot.grad, n,
                                  [&](std::size_t r) { return find_leaf_binned(tree, binned, r); });
  cap_leaf_steps(tree, m.lambda_reg, m.newton_decrement_cap);

  const double step = m.learning_rate * m.multiclass_tree_lr_scale;
  leave_one_out_column_outputs(tree, binned, ScoreColumn{st.margins.data() + k, n, width},
                               slot.grad, slot.hess, step, st.tree_factor, m.lambda_reg,
                               st.count_prior, sample, slot.loo_scratch, {}, slot.row_leaves);

  if (st.n_eval > 0) {
    const BinnedEvalSet& eval = *in.eval;
    slot.tree_eval.assign(st.n_eval, 0.0);
    add_tree_predictions_matrix(tree, eval.eval_bins, st.n_eval, slot.tree_eval,
                                eval.eval_lookup_bins, 1.0);
    const double lr = m.learning_rate;
    double* column = st.eval_margins.data() + k;
    const double* out = slot.tree_eval.data();
    for_score_blocks(st.n_eval, [&](std::size_t begin, std::size_t end) {
      for (std::size_t e = begin; e < end; ++e) column[e * width] += lr * out[e];
    });
  }

  if (j + 1 < st.trees_per_class && m.ncl_lambda > 0.0) {
    // The class's next tree fits what this one left: its gradients move by the new outputs.
    slot.tree_rows.assign(n, 0.0);
    add_tree_predictions_binned(tree, binned, slot.tree_rows, 1.0);
    const double c = m.ncl_lambda * st.tree_factor;
    double* g = slot.grad.data();
    const double* out = slot.tree_rows.data();
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) g[i] += c * out[i];
    });
  }
  slot.trees.push_back(std::move(tree));
}

// Class k's trees of the round: its gradients from the round's probabilities, then its T trees,
// each grown and finished before the next.
void grow_class_trees(const OrvaneModel& m, const MulticlassInputs& in, const BinnedData& binned,
                      MulticlassState& st, ClassSlot& slot, const ClassDraws& draws,
                      GrowerFn grower, const GrowParams& grow_template, uint64_t k,
                      uint64_t round) {
  const std::size_t n = st.n_rows;
  slot.grad.resize(n);
  slot.hess.resize(n);
  slot.trees.clear();
  const SoftmaxGradientSettings gradient_settings{m.label_smooth, m.class_weights, st.k};
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    softmax_class_gradients(gradient_settings, st.classes, st.probs, k, slot.grad, slot.hess, begin,
                            end);
  });
  for (uint64_t j = 0; j < st.trees_per_class; ++j) {
    const std::vector<uint32_t>& sample =
        draws.samples[std::min<std::size_t>(j, draws.samples.size() - 1)];
    GrowParams params = grow_template;
    params.feature_mask = draws.masks[j];
    params.seed = draws.seeds[j];
    params.workspace = &slot.depthwise_workspace;
    slot.row_leaves.clear();
    if (sample.size() == n) params.row_leaves = &slot.row_leaves;
    DecisionTree tree;
    grower(tree, binned, slot.grad, slot.hess, sample, params);
    finish_class_tree(m, in, binned, st, slot, std::move(tree), sample, k, round, j);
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
// classes one after the other, for any thread count. (A step that reads the trees stored
// earlier in the same round would have to run the classes in order.)
void grow_per_class_round(OrvaneModel& m, const MulticlassInputs& in, BinnedData& binned,
                          MulticlassState& st, GrowerFn grower, const GrowParams& grow_template,
                          uint64_t round) {
  const std::size_t n = st.n_rows;
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  const RowSamplingSettings row_settings{m.subsample_rate, m.use_bootstrap, m.antithetic_subtrees};
  const FeatureSamplingSettings feature_settings = feature_sampling_settings(m);
  const std::size_t group = classes_at_once(st.k, n);
  if (st.slots.size() < group) st.slots.resize(group);
  std::vector<ClassDraws> draws(group);
  for (uint64_t first = 0; first < st.k; first += group) {
    const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(group, st.k - first));
    for (std::size_t c = 0; c < count; ++c) {
      ClassDraws& d = draws[c];
      d.samples = sample_rows_for_round(row_settings, st.rng, n, st.trees_per_class);
      d.masks.clear();
      d.seeds.clear();
      for (uint64_t j = 0; j < st.trees_per_class; ++j) {
        // The feature views of a multiclass tree turn with the round alone.
        d.masks.push_back(sample_features_for_tree(feature_settings, st.rng, n_features, round, 0));
        d.seeds.push_back(st.rng.next_u64());
      }
    }
    const OrvaneModel& model = m;
    parallel_for(count, 1, [&](std::size_t c) {
      grow_class_trees(model, in, binned, st, st.slots[c], draws[c], grower, grow_template,
                       first + c, round);
    });
    for (std::size_t c = 0; c < count; ++c) {
      for (DecisionTree& tree : st.slots[c].trees) {
        m.dart_tree_weights.push_back(1.0);
        m.trees.push_back(std::move(tree));
      }
      st.slots[c].trees.clear();
    }
  }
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

void softmax_class_gradients(const SoftmaxGradientSettings& s, std::span<const uint32_t> classes,
                             std::span<const double> probs, uint64_t k, std::span<double> g,
                             std::span<double> h, std::size_t begin, std::size_t end) {
  const uint64_t n_classes = s.n_classes;
  ORVANE_CHECK(end <= classes.size() && end <= g.size() && end <= h.size() &&
                   probs.size() / std::max<uint64_t>(n_classes, 1) >= end && k < n_classes,
               "softmax_class_gradients: rows or class beyond the inputs");
  const bool smooth = s.label_smooth > 0.0;
  const double keep = 1.0 - s.label_smooth;
  const double spread = s.label_smooth / static_cast<double>(n_classes);
  const bool weighted = s.class_weights.size() == n_classes;
  const double* w_of = s.class_weights.data();
  const std::size_t width = static_cast<std::size_t>(n_classes);
  const double* p_of = probs.data() + k;
  for (std::size_t i = begin; i < end; ++i) {
    const uint32_t y = classes[i];
    const double p = p_of[i * width];
    const double ind = y == k ? 1.0 : 0.0;
    const double t = smooth ? keep * ind + spread : ind;
    const double w = weighted && y < n_classes ? w_of[y] : 1.0;
    g[i] = w * (p - t);
    h[i] = floor_at(w * p * (1.0 - p), 1e-16);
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

std::string multiclass_progress_line(uint64_t round_number, double loss, double best_loss,
                                     uint64_t best_trees) {
  return format_message("[{}]\tvalid-logloss={:.6}\tbest={:.6}\tbest_trees={}\n", round_number,
                        loss, best_loss, best_trees);
}

Status train_multiclass_with(OrvaneModel& model, const MulticlassInputs& in,
                             const GrowerSet& growers) {
  check_inputs(in);
  BinnedData& binned = *in.binned;
  const BinnedEvalSet* eval = in.eval;
  // Refusals first: nothing below runs before the labels and the options are known to be
  // trainable.
  ORVANE_RETURN_IF_ERROR(
      check_class_labels(in.labels, eval != nullptr ? std::span<const double>(eval->eval_labels)
                                                    : std::span<const double>()));
  const LoopFacts facts = loop_facts(model, binned, in.n_rounds, eval != nullptr);
  ORVANE_RETURN_IF_ERROR(check_unbuilt_options(model, facts));

  MulticlassState st;
  st.n_rows = static_cast<std::size_t>(binned.n_rows);
  st.k = class_count(in.labels);
  const std::size_t width = static_cast<std::size_t>(st.k);
  model.n_classes = st.k;
  st.classes = class_indices(in.labels);
  st.margins = starting_margins(in.init_scores, model.class_base_scores, st.n_rows, st.k);
  st.probs.assign(st.margins.size(), 0.0);

  st.trees_per_class = std::max<uint64_t>(model.n_trees_per_round, 1);
  model.multiclass_trees_per_class = st.trees_per_class;
  model.multiclass_tree_lr_scale = 1.0;
  const uint64_t per_round = saturating_mul(st.k, st.trees_per_class);
  model.trees.reserve(model.trees.size() +
                      static_cast<std::size_t>(
                          std::min(saturating_mul(per_round, in.n_rounds), kMaxReservedTrees)));
  model.dart_tree_weights.clear();
  st.rng = Rng(model.seed);

  if (eval != nullptr) {
    st.n_eval = eval->n_eval;
    st.eval_classes = class_indices(eval->eval_labels);
    st.eval_margins =
        starting_margins(in.eval_init_scores, model.class_base_scores, st.n_eval, st.k);
  }
  st.validation = ValidationTracker{};
  st.monotone.assign(model.monotone_constraints.begin(), model.monotone_constraints.end());
  st.monotone.resize(static_cast<std::size_t>(binned.n_features), 0);
  st.tree_factor =
      model.n_trees_per_round >= 2 ? 1.0 / static_cast<double>(model.n_trees_per_round) : 1.0;
  st.count_prior = model.ordered_boost && !model.prob_avg ? 4.0 : 0.0;
  ensure_row_major_bins(binned);

  const GrowParams grow_template = class_tree_params(model, st.monotone, in.sparse_blocks);
  const GrowerFn grower =
      select_grower(growers, grower_kind(model.grow_policy, 0, false, model.extra_trees, false));

  for (uint64_t r = 0; r < in.n_rounds; ++r) {
    if (in.stop_requested != nullptr && in.stop_requested->load(std::memory_order_relaxed)) {
      return Status::interrupted("training stopped at round " + std::to_string(r));
    }
    refresh_feature_usage(model, static_cast<std::size_t>(binned.n_features));
    softmax_in_blocks(st.margins, st.probs, st.n_rows, width, model.jensen_train_temp);
    grow_per_class_round(model, in, binned, st, grower, grow_template, r);

    if (eval == nullptr) continue;
    const double loss = multiclass_log_loss(st.eval_classes, st.eval_margins, st.n_eval, st.k);
    model.val_losses.push_back(loss);
    const bool stop = record_validation_round(st.validation, loss, saturating_mul(per_round, r + 1),
                                              model.early_stopping_rounds);
    if (progress_line_due(model.verbose, r, stop)) {
      write_progress(
          multiclass_progress_line(r + 1, loss, st.validation.best_loss, st.validation.best_trees));
    }
    if (stop) {
      if (model.verbose > 0) write_progress(early_stopping_line(r + 1, st.validation.best_trees));
      break;
    }
  }

  model.best_round = st.validation.best_trees;
  truncate_to_best_trees(model, model.best_round, eval != nullptr);
  return Status::ok();
}

Status train_multiclass(OrvaneModel& model, const MulticlassInputs& inputs) {
  return train_multiclass_with(model, inputs, built_growers());
}

}  // namespace orvane
