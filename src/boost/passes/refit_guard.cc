#include "boost/passes/refit_guard.h"

#include <algorithm>
#include <bit>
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

inline bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// The rows a loss is summed over, and for "rank" with both classes present the row each row is
// paired with (as the gradients pair them), else no partners.
struct LossRows {
  Task task = Task::kRegression;
  std::span<const double> y;
  std::span<const double> weights;
  std::span<const std::size_t> partner;
};

// The partner of row i is entry (i x stride mod len) of the other class's rows in row order.
std::vector<std::size_t> rank_partner_rows(std::span<const double> y) {
  const std::size_t n = y.size();
  std::vector<std::size_t> pos, neg;
  for (std::size_t i = 0; i < n; ++i) (positive_label(y[i]) ? pos : neg).push_back(i);
  if (pos.empty() || neg.empty()) return {};
  std::vector<std::size_t> partner(n);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const uint64_t counter = static_cast<uint64_t>(i) * kRankPartnerStride;
      partner[i] = positive_label(y[i]) ? neg[counter % neg.size()] : pos[counter % pos.size()];
    }
  });
  return partner;
}

// Calls visit(term) with the task's per-row loss term(s, i) at margins s, the sample weight
// applied; every sum of the losses goes through it, so a term computed once equals a term
// computed again.
template <class Visit>
double visit_loss_term(const LossRows& r, Visit&& visit) {
  const std::span<const double> y = r.y;
  const std::span<const double> weights = r.weights;
  const bool weighted = !weights.empty();
  auto wt = [=](std::size_t i) { return weighted ? cleaned_sample_weight(weights[i]) : 1.0; };
  if (r.task == Task::kBinary) {
    return visit([=](const double* s, std::size_t i) {
      const double w = wt(i);
      return w == 0.0 ? 0.0 : w * (softplus(s[i]) - y[i] * s[i]);
    });
  }
  if (r.task == Task::kPoisson) {
    return visit([=](const double* s, std::size_t i) {
      const double w = wt(i);
      return w == 0.0 ? 0.0 : w * (std::exp(s[i]) - y[i] * s[i]);
    });
  }
  if (r.task == Task::kRank && r.partner.empty()) {
    return visit([=](const double* s, std::size_t i) {
      const double w = wt(i);
      const double b = positive_label(y[i]) ? 1.0 : 0.0;
      return w == 0.0 ? 0.0 : w * (softplus(s[i]) - b * s[i]);
    });
  }
  if (r.task == Task::kRank) {
    const std::span<const std::size_t> partner = r.partner;
    return visit([=](const double* s, std::size_t i) {
      const double w = wt(i);
      if (w == 0.0) return 0.0;
      const double other = s[partner[i]];
      if (positive_label(y[i])) return w * softplus(-(s[i] - other));
      return w * softplus(s[i] - other);
    });
  }
  return visit([=](const double* s, std::size_t i) {
    const double d = s[i] - y[i];
    return wt(i) * d * d;
  });
}

// Sums range(begin, end) over [0, n) in fixed blocks, block sums in block order.
template <class Range>
double block_sum(std::size_t n, Range&& range) {
  return parallel_reduce(n, kLossBlockRows, 0.0, range, std::plus<>());
}

double finite_or_infinite(double total) { return std::isnan(total) ? __builtin_inf() : total; }

// Points the memo at these rows, forgetting what it kept for others.
void prepare_memo(Task task, std::span<const double> y, std::span<const double> weights,
                  RefitLossMemo& memo) {
  const std::size_t n = y.size();
  if (memo.task == task && memo.labels == y.data() && memo.n_rows == n &&
      memo.weights == weights.data() && memo.n_weights == weights.size() &&
      memo.margins.size() == n) {
    return;
  }
  memo.task = task;
  memo.labels = y.data();
  memo.n_rows = n;
  memo.weights = weights.data();
  memo.n_weights = weights.size();
  memo.partner = task == Task::kRank ? rank_partner_rows(y) : std::vector<std::size_t>{};
  memo.kept = false;
  for (auto* v : {&memo.margins, &memo.terms, &memo.next_margins, &memo.next_terms}) v->resize(n);
}

// refit_loss_sum at the margins margin(i), into the memo's evaluation in progress; a row's loss
// is taken from the kept evaluation where its margins are the kept ones.
template <class Margin>
double memo_loss_sum(RefitLossMemo& memo, std::span<const double> weights, Margin&& margin) {
  const std::size_t n = memo.n_rows;
  const LossRows rows{memo.task, {memo.labels, n}, weights, memo.partner};
  const bool kept = memo.kept;
  const double* old_m = memo.margins.data();
  const double* old_t = memo.terms.data();
  double* m = memo.next_margins.data();
  double* t = memo.next_terms.data();
  const std::size_t* partner = memo.partner.data();
  const bool paired = !memo.partner.empty();
  // A paired row reads its partner's margin, which another block may write: those margins are
  // all written before any loss is taken.
  if (paired) {
    for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) m[i] = margin(i);
    });
  }
  const double total = visit_loss_term(rows, [&](auto term) {
    return block_sum(n, [&](std::size_t begin, std::size_t end) {
      double s = 0.0;
      for (std::size_t i = begin; i < end; ++i) {
        if (!paired) m[i] = margin(i);
        const bool same = kept && same_bits(m[i], old_m[i]) &&
                          (!paired || same_bits(m[partner[i]], old_m[partner[i]]));
        t[i] = same ? old_t[i] : term(m, i);
        s += t[i];
      }
      return s;
    });
  });
  return finite_or_infinite(total);
}

// The evaluation in progress becomes the kept one.
void keep_evaluation(RefitLossMemo& memo) {
  memo.margins.swap(memo.next_margins);
  memo.terms.swap(memo.next_terms);
  memo.kept = true;
}

}  // namespace

double refit_loss_sum(Task task, std::span<const double> y, std::span<const double> s,
                      std::span<const double> weights) {
  const std::size_t n = y.size();
  std::vector<std::size_t> partner;
  if (task == Task::kRank) partner = rank_partner_rows(y);
  const LossRows rows{task, y, weights, partner};
  const double* margins = s.data();
  const double total = visit_loss_term(rows, [&](auto term) {
    return block_sum(n, [&](std::size_t begin, std::size_t end) {
      double sum = 0.0;
      for (std::size_t i = begin; i < end; ++i) sum += term(margins, i);
      return sum;
    });
  });
  return finite_or_infinite(total);
}

double accepted_refit_fraction(Task task, std::span<const double> y,
                               std::span<const double> weights, const TreeRefit& refit,
                               RefitLossMemo& memo, RefitFractions fractions) {
  const std::span<const double> without = refit.without;
  const std::span<const double> old_out = refit.old_out;
  const std::span<const double> new_out = refit.new_out;
  const double step = refit.step;
  prepare_memo(task, y, weights, memo);
  auto loss_at = [&](double a) {
    return memo_loss_sum(memo, weights, [&](std::size_t i) {
      return without[i] + step * (old_out[i] + a * (new_out[i] - old_out[i]));
    });
  };
  const double before = loss_at(0.0);
  keep_evaluation(memo);
  double a = 1.0;
  const int tries = fractions == RefitFractions::kHalving ? kRefitBacktracks : 0;
  for (int k = 0; k <= tries; ++k, a *= 0.5) {
    const double after = loss_at(a);
    if (after <= before || (!std::isfinite(before) && std::isfinite(after))) {
      keep_evaluation(memo);
      return a;
    }
  }
  return 0.0;
}

double accepted_refit_fraction(Task task, std::span<const double> y,
                               std::span<const double> weights, const TreeRefit& refit,
                               std::vector<double>& work, RefitFractions fractions) {
  // The caller's scratch holds the memo's margins: one refit allocates one row vector less.
  RefitLossMemo memo;
  memo.margins.swap(work);
  const double a = accepted_refit_fraction(task, y, weights, refit, memo, fractions);
  memo.margins.swap(work);
  return a;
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
