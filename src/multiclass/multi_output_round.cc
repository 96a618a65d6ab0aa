#include "multiclass/multi_output_round.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "boost/leaves/tree_leaf_steps.h"
#include "boost/modes/ordered_boosting.h"
#include "boost/objectives/score_kernels.h"
#include "boost/sampling/feature_pressure.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "boost/sampling/tree_sampling.h"
#include "boost/schedules/round_plan.h"
#include "grow/leaves/cat_lookup_leaves.h"
#include "grow/leaves/leaf_refit.h"
#include "grow/node/node_steps.h"
#include "multiclass/class_draws.h"
#include "multiclass/multiclass_loop.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "tree/batch_predict.h"
#include "tree/compact_tree.h"

namespace orvane {
namespace {

// The row-sized buffers of a wave of class clones may take this many bytes beyond one set a
// thread.
constexpr std::size_t kCloneWaveBytes = std::size_t{64} << 20;

// The rows whose statistics estimate a job's leaves beyond its structure: an honest job's
// estimation rows, else its rows.
std::span<const uint32_t> estimate_rows(bool honest, const ClassTreeJob& job) {
  return honest ? std::span<const uint32_t>(job.estimation_rows)
                : std::span<const uint32_t>(job.rows);
}

// The clone's output of every training row into buffers.tree_rows: with a coupled solution a
// job row keeps (n - 1) / n of its leaf's output, n the leaf's coupled row count.
void clone_row_outputs(const BuiltClassJob& built, const DecisionTree& clone,
                       const BinnedData& binned, CloneMarginBuffers& buffers) {
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  const ClassTreeJob& job = *built.job;
  buffers.tree_rows.assign(n, 0.0);
  add_tree_predictions_cached(clone, binned, built.leaf_of_row, buffers.tree_rows, 1.0);
  double* out = buffers.tree_rows.data();
  if (built.coupled) {
    // A job row's own statistics are in its leaf's coupled step: it keeps (n - 1) / n of it.
    const std::vector<uint32_t>& counts = built.coupled->node_row_counts;
    buffers.in_rows.assign(n, 0);
    for (const uint32_t r : job.rows) buffers.in_rows[r] = 1;
    const uint8_t* in_rows = buffers.in_rows.data();
    const uint32_t* leaf_of = built.leaf_of_row.data();
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (in_rows[i] == 0) continue;
        const std::size_t leaf = leaf_of[i];
        const double count = leaf < counts.size() ? static_cast<double>(counts[leaf]) : 0.0;
        out[i] = count > 1.0 ? out[i] * (count - 1.0) / count : 0.0;
      }
    });
  }
}

// Whether the classes' clones of a round may be made side by side, before any is filed: every
// step of a coupled clone reads the round's shared state and writes only its own tree and its
// class's margin column. The leaf audit reads the trees filed so far and updates statistics
// every clone shares; adaptive leaf terms and lookup leaves are left to the one-by-one order as
// well.
bool clones_side_by_side(const ClassRoundOptions& o, std::span<const BuiltClassJob> built) {
  if (o.chain.leaf_eb.on || o.leaves.adaptive_leaf_experts || o.leaves.cat_lookup_smooth > 0.0) {
    return false;
  }
  for (const BuiltClassJob& b : built) {
    if (!b.coupled || b.joint_specs != nullptr || b.joint_tables != nullptr) return false;
  }
  return true;
}

// Every class's clone of every job (class c, job j at c x jobs + j), each added to its class's
// margin column, a wave of classes at a time, side by side: a margin column takes only its
// class's clones, in the same order.
std::vector<DecisionTree> class_clones_to_margins(const ClassCloneContext& ctx,
                                                  const MultiOutputRoundInputs& in,
                                                  std::span<const BuiltClassJob> built,
                                                  MultiOutputRoundBuffers& buffers) {
  const std::size_t k = static_cast<std::size_t>(in.k);
  const std::size_t n = static_cast<std::size_t>(in.binned->n_rows);
  ORVANE_CHECK(in.margins.size() >= n * k, "clone margins beyond the matrix");
  std::vector<DecisionTree> clones(k * built.size());
  // A wave holds as many classes as the pool has threads, or more while their row-sized
  // buffers stay within kCloneWaveBytes: each pass over the margins, one a wave and job, strides
  // over every row's k margins, and with one thread a wave of one class would pass over them k
  // times. The wave's outputs of a job are added in one pass over the rows, so that no two
  // threads write the margins of one row at once.
  const std::size_t per_class = std::max<std::size_t>(n * (sizeof(double) + sizeof(uint8_t)), 1);
  const std::size_t wave =
      std::min(k, std::max(current_thread_count(), kCloneWaveBytes / per_class));
  if (buffers.wave_clones.size() < wave) buffers.wave_clones.resize(wave);
  std::vector<const double*> outputs(wave);
  const double step = in.options->learning_rate;
  double* margins = in.margins.data();
  for (std::size_t c0 = 0; c0 < k; c0 += wave) {
    const std::size_t classes = std::min(wave, k - c0);
    for (std::size_t j = 0; j < built.size(); ++j) {
      parallel_for(classes, 1, [&](std::size_t i) {
        const ClassGradients cls = class_gradients(buffers, c0 + i, n);
        DecisionTree& clone = clones[(c0 + i) * built.size() + j];
        clone = class_clone_of_job(ctx, built[j], cls);
        clone_row_outputs(built[j], clone, *in.binned, buffers.wave_clones[i]);
      });
      for (std::size_t i = 0; i < classes; ++i)
        outputs[i] = buffers.wave_clones[i].tree_rows.data();
      for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          for (std::size_t i = 0; i < classes; ++i) margins[r * k + c0 + i] += step * outputs[i][r];
        }
      });
    }
  }
  return clones;
}

// Files class c's clone of job b with the model: its evaluation margins, its in-sample rows and
// its weight.
void keep_class_clone(OrvaneModel& m, const MultiOutputRoundInputs& in, const BuiltClassJob& b,
                      uint64_t c, DecisionTree&& clone, MultiOutputRoundBuffers& buffers) {
  if (in.eval != nullptr) {
    add_tree_to_eval_column(*in.eval, in.k, clone, c, in.eval_margins, buffers.clones.tree_eval,
                            in.options->learning_rate);
  }
  if (in.options->keep_in_sample_masks && !b.job->in_sample_mask.empty()) {
    m.tree_in_sample.push_back(b.job->in_sample_mask);
  }
  m.dart_tree_weights.push_back(1.0);
  m.trees.push_back(std::move(clone));
}

// With no ridge a clone's refit divides each leaf's gradient sum by its class's bare hessian sum.
// The vector-leaf growers weigh a child by its hessian summed over the classes, and an oblivious
// level's test splits every node of the level, so a clone's leaf may hold far less of its own
// class's hessian than min_child_weight (rows the class already fits with confidence, beside a
// row or two it does not); that leaf's bare Newton step, taken round after round, ran the margins
// far past what the labels justify. Such a leaf is valued as if it held min_child_weight, as a
// per-class tree's leaf never holds less and the per-class oblivious grower values its light
// leaves; with any ridge the denominator stays away from 0 and the refit's value stands.
void value_light_leaves_at_min_weight(DecisionTree& clone, const ClassGradients& cls,
                                      std::span<const uint32_t> rows,
                                      std::span<const uint32_t> leaf_of, double lambda,
                                      double min_child_weight) {
  if (lambda > 0.0) return;
  const double floor = floor_min_child_weight(min_child_weight);
  const std::size_t n_nodes = clone.n_nodes();
  std::vector<double> hs(n_nodes, 0.0);
  for (const uint32_t r : rows) {
    const std::size_t leaf = leaf_of[r];
    ORVANE_CHECK(leaf < n_nodes, "light-leaf floor: a row outside the tree");
    hs[leaf] += cls.h[r];
  }
  for (std::size_t node = 0; node < n_nodes; ++node) {
    if (clone.is_leaf(node) && hs[node] > 0.0 && hs[node] < floor) {
      clone.values[node] *= hs[node] / floor;
    }
  }
}

}  // namespace

std::optional<uint32_t> multi_output_leader(const ClassRoundOptions& o, const BinnedData& binned,
                                            std::span<const double> grad,
                                            std::span<const double> hess, uint64_t k,
                                            uint64_t round) {
  if (!main_effect_round(binned.n_features, o.main_effect_interval, round)) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  const BinnedColumnsView view = binned_columns_view(binned);
  std::vector<std::pair<uint32_t, double>> scores(n_features);
  // A feature's sum runs over the classes in order on one thread.
  parallel_for(n_features, 1, [&](std::size_t f) {
    double score = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
      score += feature_pressure_score(view.columns, f, grad.subspan(c * n, n),
                                      hess.subspan(c * n, n), o.split_pessimism, o.lambda);
    }
    scores[f] = {static_cast<uint32_t>(f), score};
  });
  const std::optional<uint32_t> leader =
      pick_leading_features(scores, std::nullopt, o.jobs.penalties.gamma);
  if (leader && *leader >= binned.n_features) return std::nullopt;
  return leader;
}

bool class_jobs_in_parallel(const ClassRoundOptions& o, uint64_t trees, uint64_t n_rounds) {
  return trees >= 2 && n_rounds == 1 && o.prob_avg && !(o.ncl_lambda > 0.0);
}

std::vector<DecisionTree> build_class_trees(const ClassRoundOptions& o,
                                            std::span<const ClassTreeJob> jobs,
                                            const ClassRoundInputs& round, JobOrder order) {
  std::vector<DecisionTree> trees(jobs.size());
  // The pool's threads see the stop request only as handed to them.
  const std::atomic<bool>* stop = current_stop_request();
  const ClassTreeOptions tree_options = class_tree_options(o);
  auto build = [&](std::size_t j) {
    stop_if_requested(stop);
    trees[j] = build_class_tree(tree_options, jobs[j], round);
  };
  if (order == JobOrder::kSideBySide) {
    parallel_for(jobs.size(), 1, build);
  } else {
    for (std::size_t j = 0; j < jobs.size(); ++j) build(j);
  }
  return trees;
}

CoupledLeafSolution solve_job_coupled_leaves(const ClassRoundOptions& o, const BinnedData& binned,
                                             std::span<const double> labels,
                                             std::span<const double> probs, uint64_t k,
                                             const BuiltClassJob& built) {
  CoupledLeafSettings settings;
  TreePenalties& penalties = settings;
  penalties = o.jobs.penalties;
  settings.class_weights = o.gradients.class_weights;
  settings.label_smooth = o.gradients.label_smooth;
  settings.newton_decrement_cap = o.newton_decrement_cap;
  return solve_coupled_leaves(settings, built.tree, binned, labels, probs,
                              estimate_rows(o.honest, *built.job), k);
}

DecisionTree class_clone_of_job(const ClassCloneContext& ctx, const BuiltClassJob& built,
                                const ClassGradients& cls) {
  ORVANE_CHECK(ctx.binned != nullptr && ctx.options != nullptr, "class clone without its inputs");
  const BinnedData& binned = *ctx.binned;
  const ClassRoundOptions& o = *ctx.options;
  const ClassLeafSettings& leaves = o.leaves;
  const TreePenalties& penalties = o.jobs.penalties;
  const std::span<const double> g = cls.g;
  const std::span<const double> h = cls.h;
  const ClassTreeJob& job = *built.job;
  const double lambda = job.lambda;
  const std::span<const uint32_t> leaf_of = built.leaf_of_row;
  DecisionTree clone = clone_decision_tree(built.tree);

  // Leaf values on class c's gradients.
  if (o.honest) {
    refit_leaves_robust(clone, binned, {g, h, job.estimation_rows}, lambda, leaves.honest_robust,
                        leaf_of);
    if (leaves.cat_lookup_smooth > 0.0 && !leaves.adaptive_leaf_experts) {
      refit_cat_lookup_leaves(clone, binned, {g, h, job.estimation_rows}, lambda,
                              leaves.cat_lookup_smooth, penalties.min_child_weight);
    }
  } else if (robust_leaf_options_set(leaves.robust)) {
    refit_leaves_robust(clone, binned, {g, h, job.rows}, lambda, leaves.robust, leaf_of);
  } else {
    refit_leaves_blended(clone, binned, {g, h, job.rows}, lambda, 0.0, 0.0, leaf_of);
    value_light_leaves_at_min_weight(clone, cls, job.rows, leaf_of, lambda,
                                     penalties.min_child_weight);
  }

  // The coupled steps replace the estimate wherever the solve's rows reached the node.
  if (built.coupled) {
    const CoupledLeafSolution& s = *built.coupled;
    const std::size_t width = static_cast<std::size_t>(ctx.k);
    const std::size_t nodes = std::min(clone.values.size(), s.node_row_counts.size());
    ORVANE_CHECK(s.node_values.size() >= nodes * width, "coupled solution shorter than its counts");
    for (std::size_t u = 0; u < nodes; ++u) {
      if (s.node_row_counts[u] != 0) clone.values[u] = s.node_values[u * width + cls.c];
    }
  }

  // Leaf extras.
  if (leaves.adaptive_leaf_experts) {
    AdaptiveLeafSettings settings = leaves.adaptive;
    settings.lambda = lambda;
    settings.tuple = ctx.cat_tuple;
    // Joint layouts: every class's clone searches the layouts chosen on all classes together.
    std::vector<std::optional<CatLookupShape>> shapes;
    if (built.joint_specs != nullptr) {
      shapes = joint_lookup_shapes(*built.joint_specs);
      settings.shapes = shapes;
      settings.adaptive_cat_lookup_smooth = false;
      settings.tuple = nullptr;
    }
    fit_adaptive_leaf_terms(clone, binned, g, h, estimate_rows(o.honest, job), settings);
    if (built.joint_tables != nullptr) {
      install_joint_lookup_tables(clone, (*built.joint_tables)[cls.c]);
    }
  } else if (leaves.cat_lookup_smooth > 0.0) {
    const std::span<const uint32_t> rows = o.honest ? std::span<const uint32_t>(job.structure_rows)
                                                    : std::span<const uint32_t>(job.rows);
    fit_cat_lookup_leaves(clone, binned, {g, h, rows}, lambda, penalties.gamma,
                          penalties.min_child_weight, leaves.cat_lookup_smooth);
  }

  post_process_class_tree(o.chain, binned, clone, g, static_cast<std::size_t>(binned.n_rows),
                          ctx.chain, leaf_of);
  return clone;
}

void add_clone_to_margins(const ClassCloneContext& ctx, const BuiltClassJob& built,
                          const DecisionTree& clone, const ClassGradients& cls,
                          std::span<double> margins, CloneMarginBuffers& buffers) {
  ORVANE_CHECK(ctx.binned != nullptr && ctx.options != nullptr,
               "clone margins without their inputs");
  const BinnedData& binned = *ctx.binned;
  const ClassRoundOptions& o = *ctx.options;
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  const std::size_t width = static_cast<std::size_t>(ctx.k);
  ORVANE_CHECK(margins.size() >= n * width && cls.c < ctx.k, "clone margins beyond the matrix");
  const ClassTreeJob& job = *built.job;
  const ScoreColumn column{margins.data() + cls.c, n, width};
  if (!built.coupled && !o.honest) {
    LeaveOneOutInputs loo{cls.g,
                          cls.h,
                          o.tree_step,
                          ctx.chain.tree_factor,
                          o.lambda,
                          ctx.chain.count_prior,
                          o.step_cap,
                          job.rows,
                          built.leaf_of_row};
    if (ctx.chain.unstepped != nullptr) loo.unstepped_values = *ctx.chain.unstepped;
    if (ctx.loo_gap.size() >= n * width) {
      loo.gap = ScoreColumn{ctx.loo_gap.data() + cls.c, n, width};
      loo.gap_bound = kLeaveOneOutGapBound;
    }
    leave_one_out_column_outputs(clone, binned, column, loo, buffers.loo);
    return;
  }
  clone_row_outputs(built, clone, binned, buffers);
  add_outputs_to_column(column, buffers.tree_rows, o.learning_rate);
}

void add_tree_to_eval_column(const BinnedEvalSet& eval, uint64_t k, const DecisionTree& tree,
                             uint64_t c, std::span<double> eval_margins,
                             std::vector<double>& buffer, double step) {
  const std::size_t n_eval = eval.n_eval;
  if (n_eval == 0) return;
  const std::size_t width = static_cast<std::size_t>(k);
  ORVANE_CHECK(eval_margins.size() >= n_eval * width && c < k,
               "evaluation margins beyond the matrix");
  buffer.assign(n_eval, 0.0);
  add_tree_predictions_matrix(tree, eval.eval_bins, n_eval, buffer, eval.eval_lookup_bins, 1.0);
  add_outputs_to_column(ScoreColumn{eval_margins.data() + c, n_eval, width}, buffer, step);
}

std::vector<ClassTreeJob> draw_class_jobs(const FeatureSamplingSettings& features,
                                          const MultiOutputRoundInputs& in,
                                          std::span<const double> grad,
                                          std::span<const double> hess) {
  ORVANE_CHECK(in.binned != nullptr && in.rng != nullptr && in.options != nullptr,
               "class jobs drawn without their inputs");
  const ClassRoundOptions& o = *in.options;
  const BinnedData& binned = *in.binned;
  Rng& rng = *in.rng;
  const uint64_t trees = in.chain.trees;
  const uint64_t round = in.chain.round;
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  const std::vector<std::vector<uint32_t>> samples =
      sample_rows_for_round(o.row_sampling, rng, n, trees);
  ORVANE_CHECK(!samples.empty(), "a round without row samples");
  const std::optional<uint32_t> leader = multi_output_leader(o, binned, grad, hess, in.k, round);
  std::vector<ClassTreeJob> jobs(static_cast<std::size_t>(trees));
  for (uint64_t j = 0; j < trees; ++j) {
    stop_if_requested();  // n_trees_per_round may ask for very many
    ClassTreeJob& job = jobs[j];
    job.rows = samples[std::min<std::size_t>(j, samples.size() - 1)];
    const bool main_effect = j == 0 && leader.has_value();
    job.feature_mask =
        tree_feature_mask(features, rng, n_features, round, j, main_effect ? leader : std::nullopt);
    if (o.honest) {
      HonestRows honest =
          honest_rows_of(job.rows, n, o.honest_fraction, o.row_sampling.subsample_rate, rng);
      job.structure_rows = std::move(honest.grow);
      job.estimation_rows = std::move(honest.estimation);
      if (honest.whole_sample) job.in_sample_mask = row_bitset(job.rows, n);
    } else {
      job.structure_rows = job.rows;
    }
    job.tree_seed = rng.next_u64();
    ClassJobShape& shape = job;
    shape = class_job_shape(o.jobs, j, trees, main_effect);
  }
  return jobs;
}

ClassGradients class_gradients(const MultiOutputRoundBuffers& buffers, uint64_t c, std::size_t n) {
  return ClassGradients{c, std::span<const double>(buffers.grad).subspan(c * n, n),
                        std::span<const double>(buffers.hess).subspan(c * n, n)};
}

std::vector<BuiltClassJob> built_class_jobs(const MultiOutputRoundInputs& in,
                                            std::span<const ClassTreeJob> jobs,
                                            std::vector<DecisionTree> trees) {
  const BinnedData& binned = *in.binned;
  std::vector<BuiltClassJob> built(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    BuiltClassJob& b = built[j];
    b.job = &jobs[j];
    b.tree = std::move(trees[j]);
    b.leaf_of_row = leaf_of_every_row(b.tree, binned);
  }
  if (in.options->coupled) {
    for (BuiltClassJob& b : built) {
      b.coupled = solve_job_coupled_leaves(*in.options, binned, in.labels, in.probs, in.k, b);
    }
  }
  return built;
}

void fill_class_major_gradients(const MultiOutputRoundInputs& in,
                                MultiOutputRoundBuffers& buffers) {
  const ClassRoundOptions& o = *in.options;
  const std::size_t n = static_cast<std::size_t>(in.binned->n_rows);
  const uint64_t k = in.k;
  const std::size_t size = static_cast<std::size_t>(saturating_mul(n, k));
  buffers.grad.resize(size);
  buffers.hess.resize(size);
  const SoftmaxGradientSettings gradient_settings{o.gradients.label_smooth,
                                                  o.gradients.class_weights, k};
  const SoftmaxRows rows{in.classes, in.probs};
  // A row's gradients are its own: one pass of row blocks fills every class.
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (uint64_t c = 0; c < k; ++c) {
      const ClassGradientColumns out{c, std::span<double>(buffers.grad).subspan(c * n, n),
                                     std::span<double>(buffers.hess).subspan(c * n, n)};
      softmax_class_gradients(gradient_settings, rows, out, begin, end);
    }
  });
  if (in.chain.n_rounds == 1 && o.prob_avg)
    std::fill(buffers.hess.begin(), buffers.hess.end(), 1.0);
}

void refresh_gradients_after_job(const MultiOutputRoundInputs& in, const BuiltClassJob& built,
                                 MultiOutputRoundBuffers& buffers, bool first) {
  const ClassRoundOptions& o = *in.options;
  // The tree's own node values are the Newton steps of class 0 alone; each class gets its own
  // step here. (Adding those values, margins, to every class's gradients, probabilities, grew
  // the gradients of rows with small hessians tree by tree; margins reached 1e8.) Fresh
  // gradients at moved probabilities stay within the softmax's range whatever the steps.
  const std::size_t n = static_cast<std::size_t>(in.binned->n_rows);
  const uint64_t k = in.k;
  const std::size_t width = static_cast<std::size_t>(k);
  const DecisionTree& tree = built.tree;
  const std::size_t n_nodes = tree.n_nodes();
  ORVANE_CHECK(built.leaf_of_row.size() == n && buffers.grad.size() == n * width &&
                   in.probs.size() == n * width,
               "negative-correlation refresh: buffers do not match the rows");
  if (first) buffers.ncl_shift.assign(n * width, 0.0);
  buffers.ncl_probs.resize(n * width);

  std::vector<double> gs(n_nodes * width, 0.0), hs(n_nodes * width, 0.0);
  for (const uint32_t r : estimate_rows(o.honest, *built.job)) {
    const std::size_t leaf = built.leaf_of_row[r];
    ORVANE_CHECK(leaf < n_nodes, "negative-correlation refresh: a row outside the tree");
    for (std::size_t c = 0; c < width; ++c) {
      gs[leaf * width + c] += buffers.grad[c * n + r];
      hs[leaf * width + c] += buffers.hess[c * n + r];
    }
  }
  const double lambda = built.job->lambda;
  std::vector<double> steps(n_nodes * width, 0.0);
  const double step = o.tree_step * in.chain.tree_factor;
  for (std::size_t v = 0; v < steps.size(); ++v) {
    const double d = hs[v] + lambda;
    const double value = d > 0.0 ? -gs[v] / d : 0.0;
    steps[v] = std::isfinite(value) ? step * value : 0.0;
  }

  const double blend = std::min(o.ncl_lambda, 1.0);
  const SoftmaxGradientSettings settings{o.gradients.label_smooth, o.gradients.class_weights, k};
  const SoftmaxRows moved_rows{in.classes, buffers.ncl_probs};
  const uint32_t* leaf_of = built.leaf_of_row.data();
  double* shift = buffers.ncl_shift.data();
  double* moved = buffers.ncl_probs.data();
  const double* probs = in.probs.data();
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double* row_steps = steps.data() + leaf_of[i] * width;
      double top = -std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < width; ++c) {
        shift[c * n + i] += row_steps[c];
        if (probs[i * width + c] > 0.0) top = std::max(top, shift[c * n + i]);
      }
      // p'_c = p_c e^(s_c) / sum_j p_j e^(s_j), with the largest step taken out of every power.
      double sum = 0.0;
      for (std::size_t c = 0; c < width; ++c) {
        const double p = probs[i * width + c];
        const double w = p > 0.0 ? p * std::exp(shift[c * n + i] - top) : 0.0;
        moved[i * width + c] = w;
        sum += w;
      }
      for (std::size_t c = 0; c < width; ++c) {
        moved[i * width + c] = sum > 0.0 ? moved[i * width + c] / sum : probs[i * width + c];
      }
    }
    for (uint64_t c = 0; c < k; ++c) {
      const ClassGradientColumns out{c, std::span<double>(buffers.grad).subspan(c * n, n),
                                     std::span<double>(buffers.hess).subspan(c * n, n)};
      blend_in_fresh_class_gradients(settings, moved_rows, {}, blend, out, begin, end);
    }
  });
  if (in.chain.n_rounds == 1 && o.prob_avg) {
    std::fill(buffers.hess.begin(), buffers.hess.end(), 1.0);
  }
}

void grow_multi_output_round(OrvaneModel& m, const MultiOutputRoundInputs& in,
                             MultiOutputRoundBuffers& buffers) {
  ORVANE_CHECK(in.binned != nullptr && in.rng != nullptr && in.options != nullptr,
               "multi-output round without its inputs");
  const ClassRoundOptions& o = *in.options;
  const BinnedData& binned = *in.binned;
  const uint64_t k = in.k;

  // All K gradient columns at once, class-major.
  fill_class_major_gradients(in, buffers);

  const std::vector<ClassTreeJob> jobs = draw_class_jobs(
      round_feature_sampling(o, m.feature_usage_ema), in, buffers.grad, buffers.hess);
  const ClassRoundInputs round{&binned, k, buffers.grad, buffers.hess, in.probs};
  const JobOrder order = class_jobs_in_parallel(o, in.chain.trees, in.chain.n_rounds)
                             ? JobOrder::kSideBySide
                             : JobOrder::kOneAfterAnother;
  std::vector<BuiltClassJob> built =
      built_class_jobs(in, jobs, build_class_trees(o, jobs, round, order));
  if (o.ncl_lambda > 0.0) {
    // The later jobs' clones fit what each tree left.
    for (std::size_t j = 0; j + 1 < built.size(); ++j) {
      refresh_gradients_after_job(in, built[j], buffers, j == 0);
    }
  }

  // Joint class lookups (when their options ask for them), chosen once per tree on all K
  // gradient columns.
  std::vector<JointLookupJob> lookup_jobs(built.size());
  for (std::size_t j = 0; j < built.size(); ++j) {
    const BuiltClassJob& b = built[j];
    lookup_jobs[j] = {&b.tree, estimate_rows(o.honest, *b.job), b.coupled ? &*b.coupled : nullptr};
  }
  const JointLookupResult joint = fit_joint_class_lookups(
      o.joint_lookups, lookup_jobs, binned, buffers.grad, buffers.hess, in.labels, in.probs);
  for (std::size_t j = 0; j < built.size(); ++j) {
    if (joint.has_specs()) built[j].joint_specs = &joint.specs[j];
    if (joint.has_tables()) built[j].joint_tables = &joint.tables[j];
  }

  ClassCloneContext ctx{&binned, k, in.chain, in.cat_tuple, in.options, in.loo_gap};
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  if (!clones_side_by_side(o, built)) {
    // One by one: a clone may read the trees filed before it. Each clone's values before its
    // leaf steps are kept for its leave-one-out update to take those steps too.
    ctx.chain.unstepped = &buffers.clones.unstepped;
    for (uint64_t c = 0; c < k; ++c) {
      const ClassGradients cls = class_gradients(buffers, c, n);
      for (const BuiltClassJob& b : built) {
        DecisionTree clone = class_clone_of_job(ctx, b, cls);
        add_clone_to_margins(ctx, b, clone, cls, in.margins, buffers.clones);
        keep_class_clone(m, in, b, c, std::move(clone), buffers);
      }
    }
    return;
  }
  std::vector<DecisionTree> clones = class_clones_to_margins(ctx, in, built, buffers);
  for (uint64_t c = 0; c < k; ++c) {
    for (std::size_t j = 0; j < built.size(); ++j) {
      keep_class_clone(m, in, built[j], c, std::move(clones[c * built.size() + j]), buffers);
    }
  }
}

}  // namespace orvane
