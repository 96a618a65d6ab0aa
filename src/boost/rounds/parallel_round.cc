#include "boost/rounds/parallel_round.h"

#include <cmath>
#include <cstddef>

#include "boost/leaves/tree_leaf_steps.h"
#include "boost/modes/ordered_boosting.h"
#include "boost/rounds/row_splits.h"
#include "boost/sampling/feature_pressure.h"
#include "boost/sampling/feature_sampling.h"
#include "grow/leaves/leaf_shrinkage.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "tree/leave_one_out.h"

namespace orvane {
namespace {

// x clamped to [low, high]; a NaN fraction counts as the low end.
double clamp_fraction(double x, double low, double high) {
  if (!(x > low)) return low;
  return x < high ? x : high;
}

// round(fraction x n), halves away from zero, for a fraction in [0, 1].
std::size_t rounded_share(double fraction, std::size_t n) {
  return static_cast<std::size_t>(std::round(fraction * static_cast<double>(n)));
}

// The columns the partner search reads, viewed once per round.
struct PartnerColumns {
  std::vector<uint64_t> edge_counts;
  BinnedColumns view;
};

PartnerColumns partner_columns(const BinnedData& binned) {
  PartnerColumns c;
  c.edge_counts.reserve(binned.bin_edges.size());
  for (const auto& edges : binned.bin_edges) c.edge_counts.push_back(edges.size());
  c.view = BinnedColumns{binned.bin_indices, static_cast<std::size_t>(binned.n_rows),
                         static_cast<std::size_t>(binned.n_features), binned.is_categorical,
                         c.edge_counts};
  return c;
}

// Tree i's feature mask, its draws (if any) the first of the tree generator.
FeatureMask round_tree_mask(const RoundTreeInputs& in, const RoundTreeSettings& settings,
                            const PartnerColumns* partners, std::size_t n_features, uint64_t i,
                            Rng& rng) {
  const TreeFeatureSettings& s = in.steps->features;
  const uint64_t n_trees = in.seeds.size();
  if (settings.main_effect) {
    FeatureMask mask(n_features, 0);
    if (*in.main_effect_leader < n_features) mask[*in.main_effect_leader] = 1;
    return mask;
  }
  if (!s.round.cyclic_features) {
    return sample_features_for_tree(in.feature_sampling, rng, n_features, in.round, i);
  }
  FeatureMask mask(n_features, 0);
  // With no features there is nothing to cycle through.
  if (n_features == 0) return mask;
  uint64_t f = 0;
  if (i < in.cyclic_list.size()) {
    f = in.cyclic_list[i];
  } else {
    // Exact for any round number: the product is taken in 128 bits.
    const unsigned __int128 position =
        static_cast<unsigned __int128>(in.round) * n_trees + static_cast<unsigned __int128>(i);
    f = static_cast<uint64_t>(position % n_features);
  }
  ORVANE_CHECK(f < n_features, "grow_round_trees: a cycled feature beyond the matrix");
  mask[f] = 1;
  // The partner search reads the round's depth before a mixed kind changes it.
  if (s.cyclic_partner_features && in.round_depth >= 2 && partners != nullptr) {
    if (const std::optional<uint32_t> p = cyclic_feature_pressure(
            s.partner, partners->view, f, in.split_grad, in.split_hess, in.lambda_eff)) {
      ORVANE_CHECK(*p < n_features, "grow_round_trees: a partner feature beyond the matrix");
      mask[*p] = 1;
    }
  }
  return mask;
}

// The rows of one tree: the rows it is grown on and the rows held out of growth (honest
// estimation rows or audit rows), as the honest, audited or plain split leaves them.
struct TreeRows {
  std::vector<uint32_t> build;
  std::vector<uint32_t> held_out;
  std::optional<std::vector<uint64_t>> in_sample;
  bool honest_split = false;
  bool audited_split = false;
};

TreeRows split_tree_rows(const TreeRowSettings& s, std::span<const uint32_t> sample,
                         uint64_t n_rows, const RoundTreeSettings& settings,
                         const SplitAudit& audit, Rng& rng) {
  TreeRows t;
  t.build.assign(sample.begin(), sample.end());
  const std::size_t n = t.build.size();
  const bool ordered = s.ordered_boost && s.subsample_rate < 1.0;
  // The last k rows of the shuffled sample are held out.
  auto hold_out_last = [&](std::size_t k) {
    t.held_out.assign(t.build.end() - static_cast<std::ptrdiff_t>(k), t.build.end());
    t.build.resize(n - k);
  };
  if (s.honest && (s.honest_fraction > 0.0 || s.subsample_rate >= 1.0)) {
    if (n >= 2) rng.shuffle(std::span<uint32_t>(t.build));
    hold_out_last(rounded_share(clamp_fraction(s.honest_fraction, 0.1, 0.9), n));
    t.honest_split = true;
  } else if (s.honest) {
    // Out of bag: the rows the sample missed, ascending.
    t.in_sample = row_bitset(t.build, n_rows);
    const std::vector<uint64_t>& bits = *t.in_sample;
    for (uint64_t r = 0; r < n_rows; ++r) {
      if (((bits[r >> 6] >> (r & 63)) & 1) == 0) t.held_out.push_back(static_cast<uint32_t>(r));
    }
    t.honest_split = true;
  } else if (audit.fraction > 0.0 && audit.mode != 0 && settings.policy == GrowPolicy::kDepthwise &&
             !settings.extra_trees && n >= kMinAuditedSample) {
    if (ordered) t.in_sample = row_bitset(t.build, n_rows);
    rng.shuffle(std::span<uint32_t>(t.build));
    hold_out_last(static_cast<std::size_t>(audit_holdout_count(audit.fraction, n)));
    t.audited_split = true;
  } else if (ordered) {
    t.in_sample = row_bitset(t.build, n_rows);
  }
  return t;
}

// What every task of the round shares besides the round's inputs.
struct RoundGrowth {
  const GrowerSet* growers = nullptr;
  const GrowParams* grow_template = nullptr;
  const PartnerColumns* partners = nullptr;  // none unless the partner search runs
  // Each task walks every row down its grown tree (see walk_rows_in_tasks).
  bool walk_rows = false;
};

// Whether each task walks every training row down its own tree once the tree is grown and takes
// its leave-one-out leaf sums, so that the chain's update of each tree is a single pass that
// scores the rows, instead of a check of the rows, a walk and a sum, each a parallel region of
// its own, tree after tree: worth it once the round has enough trees to keep the pool busy with
// one walk per tree. A row's leaf and a leaf's sums do not depend on who takes them. The plain
// score update walks and adds in one parallel pass, which a walk ahead would not shorten.
bool walk_rows_in_tasks(const RoundTreeInputs& in, std::size_t n_trees) {
  constexpr std::size_t kWalkedTrees = 4;
  return in.leave_one_out_sums && n_trees >= kWalkedTrees;
}

// The leaves of a grown round tree, then the round's tree scale.
void fit_round_tree_leaves(const BinnedData& binned, const RoundTreeInputs& in,
                           const RoundTreeSettings& settings, const TreeRows& rows,
                           DecisionTree& tree) {
  // Stein shrinkage reads the vectors the tree was grown on; the refits read the round's.
  TreeLeafVectors vectors{in.split_grad, in.split_hess, in.grad, in.hess};
  vectors.blended_refit = rows.audited_split || in.refit_for_criterion || in.refit_for_focus;
  // An audited tree's leaves are refit on its whole shuffled sample: the build rows, then the
  // audit rows (the refit sums in row order, so the order fixes the bits).
  std::vector<uint32_t> refit_rows;
  if (rows.audited_split) {
    refit_rows.reserve(rows.build.size() + rows.held_out.size());
    refit_rows.assign(rows.build.begin(), rows.build.end());
    refit_rows.insert(refit_rows.end(), rows.held_out.begin(), rows.held_out.end());
    vectors.blended_refit_rows = refit_rows;
  }
  const std::span<const uint32_t> estimation =
      rows.honest_split ? std::span<const uint32_t>(rows.held_out) : std::span<const uint32_t>();
  const TreeLeafFit leaf_fit{rows.build, estimation,      settings.lambda,
                             in.task,    settings.policy, in.cat_tuple};
  fit_grown_tree_leaves(*in.leaves, tree, binned, vectors, leaf_fit);
  if (rows.honest_split) {
    estimate_honest_tree_leaves(*in.leaves, tree, binned, in.grad, in.hess, leaf_fit);
  }
  fit_tree_leaf_terms(*in.leaves, tree, binned, vectors, leaf_fit);
  if (in.tree_scale != 1.0) scale_tree_outputs(tree, in.tree_scale);
}

// The chain's score updates read the leaves of the tree's structure, which nothing after growth
// changes: every row's leaf (a leaf-wise tree brought them already), then, for a leave-one-out
// update, the leaf sums over the tree's rows on the round's gradients, which the chain leaves
// as they are until every tree of the round is in.
void walk_round_tree_rows(const BinnedData& binned, const RoundTreeInputs& in, RoundTree& out) {
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  if (out.row_leaves.empty()) {
    out.row_leaves.resize(n_rows);
    find_row_leaves(out.tree, binned, out.row_leaves);
  }
  if (out.row_leaves.size() != n_rows) return;
  const std::size_t n_nodes = out.tree.n_nodes();
  for (uint32_t leaf : out.row_leaves) {
    if (leaf >= n_nodes) return;  // a row the leaf-wise grower did not place
  }
  LeaveOneOutInputs loo;
  loo.grad = in.grad;
  loo.hess = in.hess;
  loo.rows = out.rows;
  loo.known_leaves = out.row_leaves;
  sum_leave_one_out_leaves(out.tree, n_rows, loo, out.loo_sums.emplace());
}

// One task: tree i of the round, from its seed to its scaled leaves.
RoundTree grow_one_round_tree(const BinnedData& binned, const RoundTreeInputs& in,
                              const RoundGrowth& growth, DepthwiseWorkspace* workspace,
                              uint64_t i) {
  const TreeRowSettings& row_settings = in.steps->rows;
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  Rng rng(in.seeds[i]);
  const RoundTreeSettings settings =
      round_tree_settings(*in.steps, in.policy, i, in.seeds.size(), in.round_depth, in.lambda_eff,
                          in.main_effect_leader.has_value());
  const FeatureMask mask = round_tree_mask(in, settings, growth.partners, n_features, i, rng);

  const std::span<const uint32_t> sample = in.row_samples[i];
  const SplitAudit audit = split_audit_for_tree(row_settings.audit, binned, sample.size(),
                                                settings.policy, settings.extra_trees);
  TreeRows rows = split_tree_rows(row_settings, sample, binned.n_rows, settings, audit, rng);
  const uint64_t grower_seed = rng.next_u64();

  const GrowerKind kind =
      grower_kind(settings.policy, audit.mode, rows.honest_split || rows.audited_split,
                  settings.extra_trees, !rows.held_out.empty());
  RoundTree out;
  GrowParams params =
      grown_tree_params(*growth.grow_template, row_settings.held_out,
                        {settings.policy, settings.depth, settings.lambda, settings.extra_trees,
                         kind, rows.held_out, audit.mode, rows.honest_split});
  params.feature_mask = mask;
  params.seed = grower_seed;
  if (kind == GrowerKind::kLeafwise) params.row_leaves = &out.row_leaves;
  if (kind == GrowerKind::kDepthwise) params.workspace = workspace;
  select_grower(*growth.growers, kind)(out.tree, binned, in.split_grad, in.split_hess, rows.build,
                                       params);
  fit_round_tree_leaves(binned, in, settings, rows, out.tree);

  out.rows = rows.honest_split && !rows.held_out.empty() ? std::move(rows.held_out)
                                                         : std::move(rows.build);
  out.in_sample = std::move(rows.in_sample);
  if (growth.walk_rows) walk_round_tree_rows(binned, in, out);
  return out;
}

}  // namespace

RoundTreeSettings round_tree_settings(const RoundStepSettings& steps, GrowPolicy fit_policy,
                                      uint64_t i, uint64_t n_trees, uint64_t round_depth,
                                      double lambda_eff, bool main_effect_round) {
  const bool extra_trees = steps.rows.extra_trees;
  RoundTreeSettings s;
  if (i == 0 && main_effect_round) {
    s.policy = GrowPolicy::kDepthwise;
    s.depth = std::max<uint64_t>(std::min(round_depth, steps.features.main_effect_depth), 1);
    s.lambda = lambda_eff;
    s.extra_trees = false;
    s.main_effect = true;
    return s;
  }
  if (steps.rows.hetero_trees && n_trees >= 3) {
    switch (i % 3) {
      case 0:
        s.policy = GrowPolicy::kDepthwise;
        s.depth = round_depth;
        s.lambda = lambda_eff;
        s.extra_trees = extra_trees;
        break;
      case 1:
        s.policy = GrowPolicy::kOblivious;
        s.depth = round_depth > 3 ? round_depth - 1 : 2;
        s.lambda = 2.0 * lambda_eff;
        s.extra_trees = false;
        break;
      default:
        s.policy = GrowPolicy::kDepthwise;
        // One level deeper, kept at the largest depth rather than wrapping to 0.
        s.depth = round_depth == UINT64_MAX ? round_depth : round_depth + 1;
        s.lambda = 0.5 * lambda_eff;
        s.extra_trees = true;
        break;
    }
    return s;
  }
  s.policy = fit_policy;
  s.depth = round_depth;
  s.lambda = lambda_eff;
  s.extra_trees = extra_trees;
  return s;
}

std::vector<RoundTree> grow_round_trees(const BinnedData& binned, const RoundTreeInputs& in,
                                        const GrowerSet& growers, const GrowParams& grow_template,
                                        std::span<DepthwiseWorkspace> workspaces) {
  const std::size_t n_trees = in.seeds.size();
  ORVANE_CHECK(in.row_samples.size() == n_trees, "grow_round_trees: one row sample per tree");
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  ORVANE_CHECK(in.split_grad.size() >= n_rows && in.split_hess.size() >= n_rows &&
                   in.grad.size() >= n_rows && in.hess.size() >= n_rows,
               "grow_round_trees: a gradient and a hessian per training row");
  std::optional<PartnerColumns> partners;
  const TreeFeatureSettings& features = in.steps->features;
  if (features.round.cyclic_features && features.cyclic_partner_features && in.round_depth >= 2) {
    partners = partner_columns(binned);
  }
  RoundGrowth growth;
  growth.growers = &growers;
  growth.grow_template = &grow_template;
  growth.partners = partners ? &*partners : nullptr;
  growth.walk_rows = walk_rows_in_tasks(in, n_trees);
  std::vector<RoundTree> trees(n_trees);
  // n_trees_per_round may ask for very many trees a round.
  const std::atomic<bool>* stop = current_stop_request();
  parallel_for(n_trees, 1, [&](std::size_t i) {
    stop_if_requested(stop);
    DepthwiseWorkspace* workspace = i < workspaces.size() ? &workspaces[i] : nullptr;
    trees[i] = grow_one_round_tree(binned, in, growth, workspace, i);
  });
  return trees;
}

}  // namespace orvane
