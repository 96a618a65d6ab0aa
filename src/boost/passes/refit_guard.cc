#include "boost/passes/refit_guard.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "boost/objectives/objectives.h"
#include "boost/objectives/score_kernels.h"
#include "platform/thread_pool.h"

namespace orvane {
namespace {

constexpr std::size_t kLossBlockRows = 1024;

// ln(1 + e^z) without overflow.
inline double softplus(double z) { return std::max(z, 0.0) + std::log1p(std::exp(-std::fabs(z))); }

inline bool positive_label(double y) { return y > 0.5; }

// Sums term(i) over [0, n) in fixed blocks, block sums in block order.
template <class Term>
double block_sum(std::size_t n, Term&& term) {
  auto range = [&](std::size_t begin, std::size_t end) {
    double s = 0.0;
    for (std::size_t i = begin; i < end; ++i) s += term(i);
    return s;
  };
  return parallel_reduce(n, kLossBlockRows, 0.0, range, std::plus<>());
}

}  // namespace

double refit_loss_sum(Task task, std::span<const double> y, std::span<const double> s,
                      std::span<const double> weights) {
  const std::size_t n = y.size();
  const bool weighted = !weights.empty();
  auto wt = [&](std::size_t i) { return weighted ? cleaned_sample_weight(weights[i]) : 1.0; };
  double total = 0.0;
  if (task == Task::kBinary) {
    total = block_sum(n, [&](std::size_t i) {
      const double w = wt(i);
      return w == 0.0 ? 0.0 : w * (softplus(s[i]) - y[i] * s[i]);
    });
  } else if (task == Task::kPoisson) {
    total = block_sum(n, [&](std::size_t i) {
      const double w = wt(i);
      return w == 0.0 ? 0.0 : w * (std::exp(s[i]) - y[i] * s[i]);
    });
  } else if (task == Task::kRank) {
    std::vector<double> pos, neg;
    for (std::size_t i = 0; i < n; ++i) (positive_label(y[i]) ? pos : neg).push_back(s[i]);
    if (pos.empty() || neg.empty()) {
      total = block_sum(n, [&](std::size_t i) {
        const double w = wt(i);
        const double b = positive_label(y[i]) ? 1.0 : 0.0;
        return w == 0.0 ? 0.0 : w * (softplus(s[i]) - b * s[i]);
      });
    } else {
      // The partner of row i is entry (i x stride mod len) of the other class's list, as the
      // gradients pair the rows.
      total = block_sum(n, [&](std::size_t i) {
        const double w = wt(i);
        if (w == 0.0) return 0.0;
        const uint64_t counter = static_cast<uint64_t>(i) * kRankPartnerStride;
        if (positive_label(y[i])) return w * softplus(-(s[i] - neg[counter % neg.size()]));
        return w * softplus(s[i] - pos[counter % pos.size()]);
      });
    }
  } else {
    total = block_sum(n, [&](std::size_t i) {
      const double d = s[i] - y[i];
      return wt(i) * d * d;
    });
  }
  return std::isnan(total) ? __builtin_inf() : total;
}

double accepted_refit_fraction(Task task, std::span<const double> y,
                               std::span<const double> weights, const TreeRefit& refit,
                               std::vector<double>& work, RefitFractions fractions) {
  const std::size_t n = y.size();
  const std::span<const double> without = refit.without;
  const std::span<const double> old_out = refit.old_out;
  const std::span<const double> new_out = refit.new_out;
  const double step = refit.step;
  work.resize(n);
  auto loss_at = [&](double a) {
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        work[i] = without[i] + step * (old_out[i] + a * (new_out[i] - old_out[i]));
      }
    });
    return refit_loss_sum(task, y, std::span<const double>(work.data(), n), weights);
  };
  const double before = loss_at(0.0);
  double a = 1.0;
  const int tries = fractions == RefitFractions::kHalving ? kRefitBacktracks : 0;
  for (int k = 0; k <= tries; ++k, a *= 0.5) {
    const double after = loss_at(a);
    if (after <= before || (!std::isfinite(before) && std::isfinite(after))) return a;
  }
  return 0.0;
}

namespace {

bool same_layout(const std::optional<CatLookup>& x, const std::optional<CatLookup>& y) {
  if (x.has_value() != y.has_value()) return false;
  if (!x) return true;
  return x->feature == y->feature && x->feature2 == y->feature2 && x->feature3 == y->feature3 &&
         x->bin_values.size() == y->bin_values.size() && x->is_numeric == y->is_numeric &&
         x->n_coarse_bins == y->n_coarse_bins && x->pair_stride == y->pair_stride &&
         x->triple_stride == y->triple_stride;
}

void blend(std::vector<double>& now, const std::vector<double>& before, double a) {
  for (std::size_t i = 0; i < now.size(); ++i) now[i] = before[i] + a * (now[i] - before[i]);
}

}  // namespace

bool tree_outputs_blendable(const DecisionTree& tree, const DecisionTree& before) {
  if (tree.n_nodes() != before.n_nodes() || tree.split_features != before.split_features ||
      tree.left_children != before.left_children || tree.right_children != before.right_children ||
      tree.ramp_k != before.ramp_k || tree.ramp_features != before.ramp_features ||
      tree.leaf_pair_features != before.leaf_pair_features ||
      tree.quad_n_interactions != before.quad_n_interactions ||
      tree.quad_pairs != before.quad_pairs || tree.values.size() != before.values.size() ||
      tree.ramp_slopes.size() != before.ramp_slopes.size() ||
      tree.leaf_pair_slopes.size() != before.leaf_pair_slopes.size() ||
      tree.quad_slopes.size() != before.quad_slopes.size() ||
      tree.cat_lookups.size() != before.cat_lookups.size()) {
    return false;
  }
  for (std::size_t i = 0; i < tree.cat_lookups.size(); ++i) {
    if (!same_layout(tree.cat_lookups[i], before.cat_lookups[i])) return false;
  }
  return true;
}

RefitFractions refit_fractions(const DecisionTree& tree, const DecisionTree& before) {
  return tree_outputs_blendable(tree, before) ? RefitFractions::kHalving
                                              : RefitFractions::kWholeOnly;
}

bool blend_tree_outputs(DecisionTree& tree, const DecisionTree& before, double a) {
  if (a == 0.0) {
    tree = before;
    return true;
  }
  if (a == 1.0) return true;
  if (!tree_outputs_blendable(tree, before)) return false;
  blend(tree.values, before.values, a);
  blend(tree.ramp_slopes, before.ramp_slopes, a);
  blend(tree.leaf_pair_slopes, before.leaf_pair_slopes, a);
  blend(tree.quad_slopes, before.quad_slopes, a);
  for (std::size_t i = 0; i < tree.cat_lookups.size(); ++i) {
    if (!tree.cat_lookups[i]) continue;
    const CatLookup& old = *before.cat_lookups[i];
    CatLookup& now = *tree.cat_lookups[i];
    blend(now.bin_values, old.bin_values, a);
    now.default_value = old.default_value + a * (now.default_value - old.default_value);
  }
  return true;
}

}  // namespace orvane
