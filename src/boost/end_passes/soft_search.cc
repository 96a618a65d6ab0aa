#include "boost/end_passes/soft_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "boost/refit/refit_guard.h"
#include "boost/validation/early_stopping.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "tree/soft_prediction.h"

namespace orvane {
namespace {

std::span<const double> raw_row(const RawTrainingRows& rows, std::size_t i) {
  if (rows.w == 0 || (i + 1) * rows.w > rows.raw_x.size()) return {};
  return rows.raw_x.subspan(i * rows.w, rows.w);
}

std::vector<std::vector<double>> backup_values(std::span<const DecisionTree> trees) {
  std::vector<std::vector<double>> out;
  out.reserve(trees.size());
  for (const DecisionTree& t : trees) out.push_back(t.values);
  return out;
}

void restore_values(std::span<DecisionTree> trees, const std::vector<std::vector<double>>& backup) {
  for (std::size_t t = 0; t < trees.size(); ++t) trees[t].values = backup[t];
}

// Rows a pool chunk of the soft fit takes.
constexpr std::size_t kSoftBlockRows = 1024;

// The soft routes of a block of kSoftBlockRows rows through one tree, in row order. Most rows
// reach a single leaf with the whole weight 1.0: their code is that leaf. Any other row's code is
// kManyStops | its number of stops, and its stops follow the earlier such rows' in `more`.
struct RouteBlock {
  std::vector<uint32_t> codes;
  std::vector<SoftRouteStep> more;
};
constexpr uint32_t kManyStops = 0x80000000u;

// The soft routes of one tree for every training row, block by block (the blocks fill in
// parallel and are read back in row order). A refit changes only leaf values, never where a row
// goes, so one walk of the tree serves every output the refit of the tree needs.
using TreeRoutes = std::vector<RouteBlock>;

// Bytes of routes a soft fit keeps from the walk that forms the first margins, so that the refit
// of a tree need not walk the rows again; trees beyond it are walked again. A tree's routes take
// about 4 bytes a row, plus 16 a stop for the few rows that split.
constexpr std::size_t kKeptRouteBytes = std::size_t{256} << 20;

// What every soft walk of a fit reads: the binned matrix, the training rows, the feature scales
// and the bandwidth.
struct SoftWalk {
  const BinnedData& binned;
  const RawTrainingRows& rows;
  std::span<const double> s;
  double h = 0.0;
};

// A refit tree whose outputs are still to go back into the margins (f[i] += u c[i]): the pass
// over the rows that takes the next tree out does it on its way, one pass instead of two.
struct PendingPut {
  const DecisionTree* tree = nullptr;  // none pending
  const TreeRoutes* routes = nullptr;
  double u = 0.0;
  const std::vector<double>* known = nullptr;  // the outputs, or none: summed over the routes
};

// Buffers of the soft fit, reused from tree to tree.
struct SoftFitWork {
  PendingPut pending;
  ObjectiveSettings objective;
  const TreePenalties* penalties = nullptr;
  TreeRoutes routes;             // of a tree whose routes were not kept
  std::vector<TreeRoutes> kept;  // per tree; empty where not kept
  std::vector<double> g, hess, gs, hs, ws, old_c, new_c, with_tree;
  // The losses of the margins each tree's step control accepted, for the next tree's.
  RefitLossMemo loss_memo;
};

// Leaves whose node_h_sum and node_count a soft fit set (and did not take back), per tree.
using SetLeaves = std::vector<std::vector<uint8_t>>;

// Walks rows [begin, end) through the tree into `block` (cleared first), calling
// out(i, route of row i) for each row as it goes. `stops` is scratch.
template <class Out>
void walk_block(const DecisionTree& tree, const SoftWalk& walk, std::size_t begin, std::size_t end,
                RouteBlock& block, std::vector<SoftRouteStep>& stops, Out&& out) {
  // The block's lists grow in local vectors: the vectors' own fields of neighbouring blocks share
  // cache lines, and every thread growing them in place would stall the others.
  std::vector<uint32_t> codes = std::move(block.codes);
  std::vector<SoftRouteStep> more = std::move(block.more);
  codes.clear();
  more.clear();
  for (std::size_t i = begin; i < end; ++i) {
    stops.clear();
    append_soft_route(tree, walk.binned, raw_row(walk.rows, i), walk.s, walk.h, stops);
    if (stops.size() == 1 && !stops[0].inner && stops[0].weight == 1.0 &&
        stops[0].node < kManyStops) {
      codes.push_back(stops[0].node);
    } else {
      codes.push_back(kManyStops | static_cast<uint32_t>(stops.size()));
      more.insert(more.end(), stops.begin(), stops.end());
    }
    out(i, std::span<const SoftRouteStep>(stops));
  }
  block.codes = std::move(codes);
  block.more = std::move(more);
}

// Calls body(i, route of row i) for the rows of a block that starts at row `begin`, in order.
template <class Body>
void for_block_rows(const RouteBlock& block, std::size_t begin, Body&& body) {
  std::size_t at = 0;
  for (std::size_t r = 0; r < block.codes.size(); ++r) {
    const uint32_t code = block.codes[r];
    if (code & kManyStops) {
      const std::size_t count = code & ~kManyStops;
      body(begin + r, std::span<const SoftRouteStep>(block.more.data() + at, count));
      at += count;
    } else {
      const SoftRouteStep one{code, false, 1.0};
      body(begin + r, std::span<const SoftRouteStep>(&one, 1));
    }
  }
}

// Calls body(i, route of row i) for every row, on the pool, block by block.
template <class Body>
void for_routed_rows(const TreeRoutes& routes, std::size_t n, Body&& body) {
  parallel_for_chunks(n, kSoftBlockRows, [&](std::size_t begin, std::size_t) {
    for_block_rows(routes[begin / kSoftBlockRows], begin, body);
  });
}

// Puts the pending tree's outputs back into the margins of rows [begin, end). Runs before the
// block's next routes are written, so the pending tree's routes and outputs are still there.
void put_block_back(const PendingPut& put, const SoftWalk& walk, std::size_t begin, std::size_t end,
                    std::span<double> f) {
  if (put.tree == nullptr) return;
  if (put.known != nullptr) {
    for (std::size_t i = begin; i < end; ++i) f[i] += put.u * (*put.known)[i];
    return;
  }
  for_block_rows((*put.routes)[begin / kSoftBlockRows], begin,
                 [&](std::size_t i, std::span<const SoftRouteStep> route) {
                   f[i] += put.u * soft_output_of_route(*put.tree, walk.binned,
                                                        raw_row(walk.rows, i), route);
                 });
}

// Puts the pending tree (if any) back into the margins.
void put_pending_back(const SoftWalk& walk, std::span<double> f, SoftFitWork& w) {
  if (w.pending.tree == nullptr) return;
  parallel_for_chunks(f.size(), kSoftBlockRows, [&](std::size_t begin, std::size_t end) {
    put_block_back(w.pending, walk, begin, end, f);
  });
  w.pending = {};
}

// Puts the pending tree back and takes tree t out of the margins: old_c[i] = its soft output,
// f[i] -= u old_c[i]; walks the rows through it first (into w.routes) unless its routes were
// kept. Returns the routes.
const TreeRoutes& take_tree_out(const DecisionTree& tree, std::size_t t, const SoftWalk& walk,
                                double u, std::span<double> f, SoftFitWork& w) {
  const std::size_t n = f.size();
  w.old_c.resize(n);
  auto take_out = [&](std::size_t i, std::span<const SoftRouteStep> route) {
    w.old_c[i] = soft_output_of_route(tree, walk.binned, raw_row(walk.rows, i), route);
    f[i] -= u * w.old_c[i];
  };
  const bool kept = t < w.kept.size() && !w.kept[t].empty();
  if (!kept) w.routes.resize((n + kSoftBlockRows - 1) / kSoftBlockRows);
  parallel_for_chunks(n, kSoftBlockRows, [&](std::size_t begin, std::size_t end) {
    put_block_back(w.pending, walk, begin, end, f);
    const std::size_t k = begin / kSoftBlockRows;
    if (kept) {
      for_block_rows(w.kept[t][k], begin, take_out);
    } else {
      std::vector<SoftRouteStep> stops;
      walk_block(tree, walk, begin, end, w.routes[k], stops, take_out);
    }
  });
  w.pending = {};
  return kept ? w.kept[t] : w.routes;
}

// The soft sums of gradient, hessian and routing weight of every leaf, row after row in row order
// (rows without raw values add nothing).
void sum_soft_leaves(const TreeRoutes& routes, const RawTrainingRows& rows, SoftFitWork& w) {
  for (std::size_t k = 0; k < routes.size(); ++k) {
    for_block_rows(routes[k], k * kSoftBlockRows,
                   [&](std::size_t i, std::span<const SoftRouteStep> route) {
                     if (raw_row(rows, i).empty()) return;
                     const double gi = w.g[i], hi = w.hess[i];
                     for (const SoftRouteStep& step : route) {
                       if (step.inner) continue;
                       w.gs[step.node] += step.weight * gi;
                       w.hs[step.node] += step.weight * hi;
                       w.ws[step.node] += step.weight;
                     }
                   });
  }
}

// Moves every leaf with positive soft hessian by the Newton step of its soft sums (see
// apply_soft_prediction), taken at the margins with the tree in, and marks it in `set`.
void set_soft_leaf_values(const TreePenalties& penalties, DecisionTree& tree, const SoftFitWork& w,
                          std::vector<uint8_t>& set) {
  const std::size_t nodes = tree.n_nodes();
  const double l1 = penalties.l1;
  for (std::size_t leaf = 0; leaf < nodes; ++leaf) {
    if (!tree.is_leaf(leaf) || !(w.hs[leaf] > 0.0)) continue;
    const double weight = std::max(w.ws[leaf], 1e-9);
    double gt = w.gs[leaf];
    if (l1 > 0.0) gt = gt < -l1 ? gt + l1 : gt > l1 ? gt - l1 : 0.0;
    // The tree enters the margins times its step u, so a value moved by the Newton step moves
    // the margins by u times it: the learning rate's share, as a round's tree takes it. Each
    // leaf set to its whole Newton move (the step divided by u) fitted the training rows' noise
    // under soft routing; a value set to the step from the margins without the tree would
    // shrink the tree to about u times what it did.
    tree.values[leaf] += -gt / (w.hs[leaf] + penalties.lambda * std::max(10.0 / weight, 1.0));
    tree.node_h_sum[leaf] = w.hs[leaf];
    tree.node_count[leaf] = weight >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(weight);
    set[leaf] = 1;
  }
}

// Margins of the soft ensemble: f[i] = the row's start plus u_t x tree t's soft output, trees in
// order. The routes of the first trees (as many as kKeptRouteBytes allows) go into w.kept.
std::vector<double> soft_margins(const ServedEnsemble& ensemble, const SoftWalk& walk,
                                 SoftFitWork& w) {
  const RawTrainingRows& rows = walk.rows;
  const std::size_t n = rows.labels.size();
  std::vector<double> f(n, ensemble.base_score);
  if (rows.init_scores.size() == n) f.assign(rows.init_scores.begin(), rows.init_scores.end());
  const std::size_t n_trees = ensemble.trees.size();
  std::vector<double> steps(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    steps[t] = weighted_tree_step(ensemble.weights, ensemble.learning_rate, t);
  }
  const std::size_t n_kept = std::min(n_trees, kKeptRouteBytes / std::max<std::size_t>(8 * n, 1));
  const std::size_t blocks = (n + kSoftBlockRows - 1) / kSoftBlockRows;
  w.kept.assign(n_kept, TreeRoutes(blocks));
  // A block's rows go through one tree after the other (each row still adds the trees in order),
  // so that a tree's arrays stay in cache over the block.
  parallel_for_chunks(n, kSoftBlockRows, [&](std::size_t begin, std::size_t end) {
    std::vector<SoftRouteStep> stops;
    for (std::size_t t = 0; t < n_trees; ++t) {
      const DecisionTree& tree = ensemble.trees[t];
      if (t < n_kept) {
        walk_block(tree, walk, begin, end, w.kept[t][begin / kSoftBlockRows], stops,
                   [&](std::size_t i, std::span<const SoftRouteStep> route) {
                     f[i] += steps[t] *
                             soft_output_of_route(tree, walk.binned, raw_row(rows, i), route);
                   });
        continue;
      }
      for (std::size_t i = begin; i < end; ++i) {
        f[i] += steps[t] * predict_row_soft(tree, walk.binned, raw_row(rows, i), walk.s, walk.h);
      }
    }
  });
  return f;
}

// Refits tree t (see apply_soft_prediction) in margins f that hold it (once the pending tree is
// back), leaving its new outputs pending in w.
void soft_refit_tree(const ServedEnsemble& ensemble, std::size_t t, const SoftWalk& walk,
                     std::vector<double>& f, SoftFitWork& w, std::vector<uint8_t>& set) {
  const BinnedData& binned = walk.binned;
  const RawTrainingRows& rows = walk.rows;
  const std::size_t n = f.size();
  const Task task = w.objective.task;
  DecisionTree& tree = ensemble.trees[t];
  const double u = weighted_tree_step(ensemble.weights, ensemble.learning_rate, t);
  const TreeRoutes& routes = take_tree_out(tree, t, walk, u, f, w);
  // The gradients at the margins with the tree in: its leaves step from where they are.
  w.with_tree.resize(n);
  parallel_for_chunks(n, kSoftBlockRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) w.with_tree[i] = f[i] + u * w.old_c[i];
  });
  compute_gradients(w.objective, rows.labels, w.with_tree, w.g, w.hess);
  if (!rows.sample_weights.empty()) apply_sample_weights(w.g, w.hess, rows.sample_weights);
  const DecisionTree before = tree;
  std::vector<uint8_t> now(tree.n_nodes(), 0);
  if (walk.h > 0.0) {
    const std::size_t nodes = tree.n_nodes();
    w.gs.assign(nodes, 0.0);
    w.hs.assign(nodes, 0.0);
    w.ws.assign(nodes, 0.0);
    sum_soft_leaves(routes, rows, w);
    set_soft_leaf_values(*w.penalties, tree, w, now);
  }
  // The new values are a Newton step, which can overshoot; the soft outputs are linear in the
  // values, so the step is halved back toward the old values until the training loss does not
  // rise.
  w.new_c.resize(n);
  for_routed_rows(routes, n, [&](std::size_t i, std::span<const SoftRouteStep> route) {
    w.new_c[i] = soft_output_of_route(tree, binned, raw_row(rows, i), route);
  });
  const double a = accepted_refit_fraction(task, rows.labels, rows.sample_weights,
                                           {f, w.old_c, w.new_c, u}, w.loss_memo);
  if (a < 1.0) blend_tree_outputs(tree, before, a);
  // Taking the tree back to before drops what this refit set.
  if (a != 0.0) {
    for (std::size_t leaf = 0; leaf < now.size(); ++leaf) set[leaf] |= now[leaf];
  }
  // Unblended, the tree's outputs are new_c already; put back (a = 0), they are old_c, summed
  // from the same values over the same routes.
  const std::vector<double>* known = a == 1.0 ? &w.new_c : a == 0.0 ? &w.old_c : nullptr;
  w.pending = {&tree, &routes, u, known};
}

// The soft training loss (refit_loss_sum) of the trees before and after a soft fit.
struct SoftFitLoss {
  double before = 0.0;
  double after = 0.0;
};

// apply_soft_prediction, also noting in `set` (one flag a node, per tree) the leaves whose
// node_h_sum and node_count the fit set.
SoftFitLoss soft_fit(const ServedEnsemble& ensemble, const EndPassSettings& settings,
                     const SoftWalk& walk, SetLeaves& set) {
  const RawTrainingRows& rows = walk.rows;
  const std::size_t n_trees = ensemble.trees.size();
  set.assign(n_trees, {});
  for (std::size_t t = 0; t < n_trees; ++t) set[t].assign(ensemble.trees[t].n_nodes(), 0);
  SoftFitWork work;
  std::vector<double> f = soft_margins(ensemble, walk, work);
  const Task task = settings.task();
  const double before = refit_loss_sum(task, rows.labels, f, rows.sample_weights);
  work.objective = settings.objective;
  work.penalties = &settings.penalties;
  work.g.resize(f.size());
  work.hess.resize(f.size());
  const uint64_t passes = std::max<uint64_t>(settings.soft.passes, 1);
  for (uint64_t pass = 0; pass < passes; ++pass) {
    for (std::size_t t = 0; t < n_trees; ++t) {
      stop_if_requested();
      soft_refit_tree(ensemble, t, walk, f, work, set[t]);
    }
  }
  put_pending_back(walk, f, work);
  return {before, refit_loss_sum(task, rows.labels, f, rows.sample_weights)};
}

// The leaf fields of every tree a soft fit ended with.
struct SoftFitResult {
  std::vector<std::vector<double>> values, h_sums;
  std::vector<std::vector<uint32_t>> counts;
  SetLeaves set;
};

SoftFitResult keep_soft_fit(std::span<const DecisionTree> trees, SetLeaves&& set) {
  SoftFitResult out;
  for (const DecisionTree& t : trees) {
    out.values.push_back(t.values);
    out.h_sums.push_back(t.node_h_sum);
    out.counts.push_back(t.node_count);
  }
  out.set = std::move(set);
  return out;
}

// Puts the trees where a soft fit of the kept result's bandwidth, started from the trees'
// original values, would leave them: that fit's values, and its node_h_sum and node_count on the
// leaves it set (every other leaf keeps what it has).
void install_soft_fit(std::span<DecisionTree> trees, const SoftFitResult& kept) {
  for (std::size_t t = 0; t < trees.size(); ++t) {
    DecisionTree& tree = trees[t];
    tree.values = kept.values[t];
    for (std::size_t leaf = 0; leaf < kept.set[t].size(); ++leaf) {
      if (!kept.set[t][leaf]) continue;
      tree.node_h_sum[leaf] = kept.h_sums[t][leaf];
      tree.node_count[leaf] = kept.counts[t][leaf];
    }
  }
}

}  // namespace

double apply_soft_prediction(const ServedEnsemble& ensemble, const EndPassSettings& settings,
                             const BinnedData& binned, const RawTrainingRows& rows,
                             std::span<const double> s, double h) {
  SetLeaves set;
  return soft_fit(ensemble, settings, {binned, rows, s, h}, set).after;
}

std::optional<double> search_soft_bandwidth(const ServedEnsemble& ensemble,
                                            const EndPassSettings& settings,
                                            const BinnedData& binned, const RawTrainingRows& rows,
                                            const BinnedEvalSet* eval,
                                            std::span<const double> eval_init_scores) {
  const double option = settings.soft.bandwidth;
  const Task task = settings.task();
  if (!(option < 0.0 || option > 0.0) || rows.w == 0 || rows.labels.empty() ||
      ensemble.trees.empty() || rows.w != binned.n_features ||
      (task != Task::kRegression && task != Task::kBinary)) {
    return std::nullopt;
  }
  const bool usable =
      eval != nullptr && eval->n_eval > 0 && eval->eval_raw_rows.size() == eval->n_eval * rows.w;
  // Without rows the trees were not fitted on, nothing can tell a refit that fits the signal
  // the soft walk blurs from one that fits the training rows' noise again: the trees fit their
  // training rows already, and every step on those rows' gradients fits more of it (a refit
  // of 100 trees of a 14,000-row regression, kept on its training loss, ended 3 % (steps of
  // the learning rate's share) to 9 % (whole Newton moves) above the same trees walked softly,
  // held out; rows of the training set left out of the refit's sums judged it no better, as
  // the trees fit them too). A single bandwidth is then taken with the trees as they are; a
  // search has nothing to choose by.
  if (!usable) {
    if (option < 0.0) return std::nullopt;
    return option;
  }
  const std::vector<double> s = soft_feature_scales(binned.bin_edges, rows.w);
  const std::vector<std::vector<double>> backup = backup_values(ensemble.trees);
  const ServedEvalRows eval_rows{eval, eval_init_scores, rows.w};
  double best = validation_loss_of_model(ensemble, settings.eval_loss, binned, eval_rows, s, 0.0);
  const std::vector<double> candidates =
      option < 0.0 ? std::vector<double>{0.3, 0.5, 0.8, 1.2} : std::vector<double>{option};
  double chosen = 0.0;
  // The fit of the chosen bandwidth is kept rather than run again at the end: from the same
  // values it gives the same values, and it sets the same leaves' node_h_sum and node_count.
  SoftFitResult kept;
  SetLeaves set;
  for (const double h : candidates) {
    restore_values(ensemble.trees, backup);
    // The refit is judged against soft routing of the same trees as they were, not against the
    // hard ensemble, whose training loss a soft model's usually exceeds (softening smooths what
    // the hard splits fit): it must raise neither their soft training loss nor their loss on
    // the evaluation rows. A refit that does is dropped and the bandwidth judged on the trees
    // as they were.
    const double walked =
        validation_loss_of_model(ensemble, settings.eval_loss, binned, eval_rows, s, h);
    const SoftFitLoss loss_of_fit = soft_fit(ensemble, settings, {binned, rows, s, h}, set);
    double loss = validation_loss_of_model(ensemble, settings.eval_loss, binned, eval_rows, s, h);
    if (!loss_not_raised(loss_of_fit.before, loss_of_fit.after) || !loss_not_raised(walked, loss)) {
      restore_values(ensemble.trees, backup);
      for (std::vector<uint8_t>& leaves : set) std::fill(leaves.begin(), leaves.end(), 0);
      loss = walked;
    }
    if (loss < best) {
      best = loss;
      chosen = h;
      kept = keep_soft_fit(ensemble.trees, std::move(set));
    }
  }
  restore_values(ensemble.trees, backup);
  if (chosen > 0.0) install_soft_fit(ensemble.trees, kept);
  return chosen;
}

}  // namespace orvane
