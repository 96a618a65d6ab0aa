#include "boost/passes/refit_guard.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <type_traits>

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

enum class LossKind : uint8_t { kLogistic, kPoisson, kRankSingle, kRankPaired, kSquared };

// One task's loss of row i at margin m, split in two: core(m, other, i), the logarithm or
// exponential (a function of the row's margin alone, but for paired "rank" also of its partner's
// margin `other`), and term(c, m, i), the weighted loss from the core c. term(core(m, other, i),
// m, i) is the row's term of refit_loss_sum, whichever way c was found.
template <LossKind K>
struct RowLoss {
  const double* y = nullptr;
  const double* weights = nullptr;  // none: every weight 1

  // Whether the core depends on the row's own margin only.
  static constexpr bool kOwnMargin = K != LossKind::kRankPaired && K != LossKind::kSquared;
  static constexpr bool kPaired = K == LossKind::kRankPaired;

  double weight(std::size_t i) const {
    return weights != nullptr ? cleaned_sample_weight(weights[i]) : 1.0;
  }
  double core(double m, double other, std::size_t i) const {
    if constexpr (K == LossKind::kLogistic || K == LossKind::kRankSingle) {
      return softplus(m);
    } else if constexpr (K == LossKind::kPoisson) {
      return std::exp(m);
    } else if constexpr (K == LossKind::kRankPaired) {
      return positive_label(y[i]) ? softplus(-(m - other)) : softplus(m - other);
    } else {
      return 0.0;
    }
  }
  double term(double c, double m, std::size_t i) const {
    if constexpr (K == LossKind::kSquared) {
      const double d = m - y[i];
      return weight(i) * d * d;
    } else {
      const double w = weight(i);
      if (w == 0.0) return 0.0;
      if constexpr (K == LossKind::kRankSingle) {
        const double b = positive_label(y[i]) ? 1.0 : 0.0;
        return w * (c - b * m);
      } else if constexpr (K == LossKind::kRankPaired) {
        return w * c;
      } else {
        return w * (c - y[i] * m);
      }
    }
  }
};

// Calls visit(loss) with the RowLoss of the rows' task.
template <class Visit>
double visit_row_loss(const LossRows& r, Visit&& visit) {
  const double* y = r.y.data();
  const double* w = r.weights.empty() ? nullptr : r.weights.data();
  switch (r.task) {
    case Task::kBinary:
      return visit(RowLoss<LossKind::kLogistic>{y, w});
    case Task::kPoisson:
      return visit(RowLoss<LossKind::kPoisson>{y, w});
    case Task::kRank:
      if (r.partner.empty()) return visit(RowLoss<LossKind::kRankSingle>{y, w});
      return visit(RowLoss<LossKind::kRankPaired>{y, w});
    default:
      return visit(RowLoss<LossKind::kSquared>{y, w});
  }
}

// Sums range(begin, end) over [0, n) in fixed blocks, block sums in block order.
template <class Range>
double block_sum(std::size_t n, Range&& range) {
  return parallel_reduce(n, kLossBlockRows, 0.0, range, std::plus<>());
}

double finite_or_infinite(double total) { return std::isnan(total) ? __builtin_inf() : total; }

// At most this many fractions are evaluated in one pass over the rows: all those after the
// whole refit, which a refit the loss rejects tries one after another.
constexpr std::size_t kMaxFractionsAtOnce = kRefitBacktracks;

// Points the memo at these rows, forgetting what it kept for others.
void prepare_memo(Task task, std::span<const double> y, std::span<const double> weights,
                  RefitLossMemo& memo) {
  const std::size_t n = y.size();
  if (memo.task == task && memo.labels == y.data() && memo.n_rows == n &&
      memo.weights == weights.data() && memo.n_weights == weights.size() &&
      memo.next_entries.size() == n * kMaxFractionsAtOnce) {
    return;
  }
  memo.task = task;
  memo.labels = y.data();
  memo.n_rows = n;
  memo.weights = weights.data();
  memo.n_weights = weights.size();
  memo.partner = task == Task::kRank ? rank_partner_rows(y) : std::vector<std::size_t>{};
  memo.group_of.clear();
  memo.group_firsts.clear();
  memo.kept = false;
  memo.kept_entries.resize(n);
  memo.next_entries.resize(n * kMaxFractionsAtOnce);
}

// group_row[i]: the first row whose margin has the bits of row i's.
std::vector<std::size_t> equal_margin_groups(std::span<const double> m) {
  const std::size_t n = m.size();
  std::size_t size = 16;
  while (size < 2 * n) size *= 2;
  const int shift = 64 - std::countr_zero(size);
  constexpr std::size_t kEmpty = SIZE_MAX;
  std::vector<std::size_t> slot(size, kEmpty), group_row(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t bits = std::bit_cast<uint64_t>(m[i]);
    std::size_t k = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> shift);
    while (slot[k] != kEmpty && !same_bits(m[slot[k]], m[i])) k = (k + 1) & (size - 1);
    if (slot[k] == kEmpty) slot[k] = i;
    group_row[i] = slot[k];
  }
  return group_row;
}

using FractionSums = std::array<double, kMaxFractionsAtOnce>;
using MarginCore = RefitLossMemo::MarginCore;

// The loss sums of the fractions from their blocks' partial sums, each added in block order as
// refit_loss_sum adds its blocks.
void combine_blocks(const std::vector<FractionSums>& partials, std::size_t count, double* sums) {
  for (std::size_t k = 0; k < count; ++k) {
    double total = 0.0;
    for (const FractionSums& p : partials) total = total + p[k];
    sums[k] = finite_or_infinite(total);
  }
}

// The memo's evaluation in progress of the fractions a, and the kept one. Only the old margins
// (fraction 0) are looked up in the kept evaluation: a fraction that changes the tree moves
// nearly every margin, and a lookup that cannot hit only costs a pass over memory.
struct Evaluations {
  std::size_t count = 0;
  MarginCore* next = nullptr;
  const MarginCore* kept_entries = nullptr;
  std::array<bool, kMaxFractionsAtOnce> use_kept{};

  MarginCore& at(std::size_t i, std::size_t k) const { return next[i * count + k]; }
  const MarginCore& kept_at(std::size_t i) const { return kept_entries[i]; }
};

Evaluations start_evaluations(RefitLossMemo& memo, std::span<const double> a) {
  memo.next_stride = a.size();
  Evaluations e{a.size(), memo.next_entries.data(), memo.kept_entries.data(), {}};
  for (std::size_t k = 0; k < a.size(); ++k) e.use_kept[k] = memo.kept && a[k] == 0.0;
  return e;
}

// Groups the rows by their margins at the first fraction.
template <class Margin>
void group_rows(RefitLossMemo& memo, double a, Margin&& margin) {
  const std::size_t n = memo.n_rows;
  std::vector<double> m(n);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) m[i] = margin(a, i);
  });
  const std::vector<std::size_t> first_row = equal_margin_groups(m);
  memo.group_of.resize(n);
  memo.group_firsts.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (first_row[i] == i) {
      memo.group_of[i] = memo.group_firsts.size();
      memo.group_firsts.push_back(i);
    } else {
      memo.group_of[i] = memo.group_of[first_row[i]];
    }
  }
}

// A grouped row's core at fraction k and margin m: its group's when the margins are equal, else
// the kept one or its own.
template <class Loss>
struct GroupedCores {
  const Loss& loss;
  const Evaluations& e;

  double own(std::size_t k, std::size_t i, double m) const {
    if (e.use_kept[k]) {
      const MarginCore& old = e.kept_at(i);
      if (same_bits(m, old.margin)) return old.core;
    }
    return loss.core(m, 0.0, i);
  }
  double of_row(std::size_t k, std::size_t i, double m, const MarginCore& group) const {
    return same_bits(m, group.margin) ? group.core : own(k, i, m);
  }
};

// refit_loss_sum at the margins margin(a[k], i) of each fraction a[k], into the memo's
// evaluation in progress, for a loss whose core depends on the row's margin alone: the first
// row of each group computes its cores (or takes the kept one), the other rows take their
// group's where their margins are equal.
template <class Loss, class Margin>
void grouped_loss_sums(const Loss& loss, RefitLossMemo& memo, std::span<const double> a,
                       Margin&& margin, double* sums) {
  const std::size_t n = memo.n_rows;
  if (memo.group_of.size() != n) group_rows(memo, a[0], margin);
  const Evaluations e = start_evaluations(memo, a);
  const GroupedCores<Loss> cores{loss, e};
  const std::span<const std::size_t> firsts = memo.group_firsts;
  parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t i = firsts[g];
      for (std::size_t k = 0; k < e.count; ++k) {
        const double m = margin(a[k], i);
        e.at(g, k) = {m, cores.own(k, i, m)};
      }
    }
  });
  // Every group has its cores now; the rows only read them.
  const std::size_t* group_of = memo.group_of.data();
  const auto partials =
      parallel_chunk_partials(n, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
        FractionSums s{};
        for (std::size_t i = begin; i < end; ++i) {
          const std::size_t g = group_of[i];
          const bool first = firsts[g] == i;
          for (std::size_t k = 0; k < e.count; ++k) {
            const MarginCore& group = e.at(g, k);
            const double m = first ? group.margin : margin(a[k], i);
            const double c = first ? group.core : cores.of_row(k, i, m, group);
            s[k] += loss.term(c, m, i);
          }
        }
        return s;
      });
  combine_blocks(partials, e.count, sums);
}

// Fraction k of a grouped evaluation becomes the kept one: every row's margin and core found
// again as the evaluation found them.
template <class Loss, class Margin>
void keep_grouped(const Loss& loss, RefitLossMemo& memo, std::span<const double> a, std::size_t k,
                  Margin&& margin) {
  const Evaluations e = start_evaluations(memo, a);
  const GroupedCores<Loss> cores{loss, e};
  const std::size_t* group_of = memo.group_of.data();
  const std::size_t* firsts = memo.group_firsts.data();
  MarginCore* kept = memo.kept_entries.data();
  // Row i reads and writes only its own kept entry.
  for_score_blocks(memo.n_rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t g = group_of[i];
      const MarginCore& group = e.at(g, k);
      if (firsts[g] == i) {
        kept[i] = group;
      } else {
        const double m = margin(a[k], i);
        kept[i] = {m, cores.of_row(k, i, m, group)};
      }
    }
  });
}

// The same for a loss whose core also reads the partner's margin (or has none): all margins
// first, then each row's core from the kept evaluation when every margin it reads is kept.
template <class Loss, class Margin>
void paired_loss_sums(const Loss& loss, RefitLossMemo& memo, std::span<const double> a,
                      Margin&& margin, double* sums) {
  const std::size_t n = memo.n_rows;
  const Evaluations e = start_evaluations(memo, a);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t k = 0; k < e.count; ++k) e.at(i, k).margin = margin(a[k], i);
    }
  });
  const std::size_t* partner = memo.partner.data();
  const auto partials =
      parallel_chunk_partials(n, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
        FractionSums s{};
        for (std::size_t i = begin; i < end; ++i) {
          for (std::size_t k = 0; k < e.count; ++k) {
            MarginCore& here = e.at(i, k);
            if constexpr (Loss::kPaired) {
              const std::size_t p = partner[i];
              const double other = e.at(p, k).margin;
              const bool same = e.use_kept[k] && same_bits(here.margin, e.kept_at(i).margin) &&
                                same_bits(other, e.kept_at(p).margin);
              here.core = same ? e.kept_at(i).core : loss.core(here.margin, other, i);
            }
            s[k] += loss.term(here.core, here.margin, i);
          }
        }
        return s;
      });
  combine_blocks(partials, e.count, sums);
}

// The same for a loss without a core (squared error): nothing is worth keeping, and every
// margin is read once where it is computed.
template <class Loss, class Margin>
void direct_loss_sums(const Loss& loss, const RefitLossMemo& memo, std::span<const double> a,
                      Margin&& margin, double* sums) {
  const std::size_t count = a.size();
  const auto partials =
      parallel_chunk_partials(memo.n_rows, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
        FractionSums s{};
        for (std::size_t i = begin; i < end; ++i) {
          for (std::size_t k = 0; k < count; ++k) s[k] += loss.term(0.0, margin(a[k], i), i);
        }
        return s;
      });
  combine_blocks(partials, count, sums);
}

// refit_loss_sum at the margins margin(a[k], i) for every fraction a[k] (at most
// kMaxFractionsAtOnce) into sums[k], the evaluation in progress in the memo.
template <class Margin>
void memo_loss_sums(RefitLossMemo& memo, std::span<const double> weights, std::span<const double> a,
                    Margin&& margin, double* sums) {
  const LossRows rows{memo.task, {memo.labels, memo.n_rows}, weights, memo.partner};
  visit_row_loss(rows, [&](const auto& loss) {
    using Loss = std::decay_t<decltype(loss)>;
    if constexpr (Loss::kOwnMargin) {
      grouped_loss_sums(loss, memo, a, margin, sums);
    } else if constexpr (Loss::kPaired) {
      paired_loss_sums(loss, memo, a, margin, sums);
    } else {
      direct_loss_sums(loss, memo, a, margin, sums);
    }
    return 0.0;
  });
}

// Fraction k of the evaluation in progress becomes the kept one (squared error keeps none).
template <class Margin>
void keep_evaluation(RefitLossMemo& memo, std::span<const double> weights,
                     std::span<const double> a, std::size_t k, Margin&& margin) {
  const LossRows rows{memo.task, {memo.labels, memo.n_rows}, weights, memo.partner};
  visit_row_loss(rows, [&](const auto& loss) {
    using Loss = std::decay_t<decltype(loss)>;
    if constexpr (Loss::kOwnMargin) {
      keep_grouped(loss, memo, a, k, margin);
    } else if constexpr (Loss::kPaired) {
      const std::size_t stride = memo.next_stride;
      const MarginCore* next = memo.next_entries.data();
      MarginCore* kept = memo.kept_entries.data();
      for_score_blocks(memo.n_rows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) kept[i] = next[i * stride + k];
      });
    } else {
      return 0.0;
    }
    memo.kept = true;
    return 0.0;
  });
}

}  // namespace

LossLabels loss_labels(Task task, std::span<const double> y) {
  LossLabels labels{task, y, {}};
  if (task == Task::kRank) labels.partner = rank_partner_rows(y);
  return labels;
}

double refit_loss_sum(Task task, std::span<const double> y, std::span<const double> s,
                      std::span<const double> weights) {
  return refit_loss_sum(loss_labels(task, y), s, weights);
}

double refit_loss_sum(const LossLabels& labels, std::span<const double> s,
                      std::span<const double> weights) {
  const std::size_t n = labels.y.size();
  const LossRows rows{labels.task, labels.y, weights, labels.partner};
  const double* m = s.data();
  const std::size_t* other = labels.partner.data();
  const double total = visit_row_loss(rows, [&](const auto& loss) {
    return block_sum(n, [&](std::size_t begin, std::size_t end) {
      double sum = 0.0;
      for (std::size_t i = begin; i < end; ++i) {
        double c = 0.0;
        if constexpr (std::decay_t<decltype(loss)>::kPaired) {
          c = loss.core(m[i], m[other[i]], i);
        } else {
          c = loss.core(m[i], 0.0, i);
        }
        sum += loss.term(c, m[i], i);
      }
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
  auto margin = [&](double a, std::size_t i) {
    return without[i] + step * (old_out[i] + a * (new_out[i] - old_out[i]));
  };
  auto accepted = [](double before, double after) {
    return after <= before || (!std::isfinite(before) && std::isfinite(after));
  };
  // The old margins and the whole refit first; the smaller fractions, each needed only when the
  // larger ones were rejected, all in one more pass.
  const std::array<double, 2> first = {0.0, 1.0};
  std::array<double, 2> first_sums{};
  memo_loss_sums(memo, weights, first, margin, first_sums.data());
  const double before = first_sums[0];
  if (accepted(before, first_sums[1])) {
    keep_evaluation(memo, weights, first, 1, margin);
    return 1.0;
  }
  keep_evaluation(memo, weights, first, 0, margin);
  if (fractions != RefitFractions::kHalving) return 0.0;
  std::array<double, kMaxFractionsAtOnce> rest{}, rest_sums{};
  double a = 1.0;
  for (std::size_t k = 0; k < rest.size(); ++k) rest[k] = a *= 0.5;
  memo_loss_sums(memo, weights, rest, margin, rest_sums.data());
  for (std::size_t k = 0; k < rest.size(); ++k) {
    if (accepted(before, rest_sums[k])) {
      keep_evaluation(memo, weights, rest, k, margin);
      return rest[k];
    }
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

namespace {

// The tries of a line step: a_k = alpha / 2^k, halved one step after another (alpha alone when it
// is not above 0), and each a_k lr, formed before it multiplies u.
struct LineStepPlan {
  int n_tries = 1;
  std::array<double, kRefitBacktracks + 1> alphas{};
  std::array<double, kRefitBacktracks + 1> steps{};
};

LineStepPlan line_step_plan(double alpha, double lr) {
  LineStepPlan plan;
  plan.n_tries = alpha > 0.0 ? kRefitBacktracks + 1 : 1;
  for (int k = 0; k < plan.n_tries; ++k, alpha *= 0.5) {
    plan.alphas[k] = alpha;
    plan.steps[k] = alpha * lr;
  }
  return plan;
}

inline bool line_step_accepted(double loss_before, double after) {
  return after <= loss_before || (!std::isfinite(loss_before) && std::isfinite(after));
}

// The step search over the sums an evaluation gives: first() the losses before and at try 0,
// rest() those at the tries after it, all in one pass; keep(rest, k) hears which margins were
// accepted (of first() or rest()). The tries after the first are needed only when it is rejected.
template <class Evaluation>
double search_line_step(const LineStepPlan& plan, Evaluation& eval) {
  const std::array<double, 2> first = eval.first();
  const double loss_before = first[0];
  if (line_step_accepted(loss_before, first[1])) {
    eval.keep(false, 1);
    return plan.alphas[0];
  }
  eval.keep(false, 0);
  if (plan.n_tries == 1) return -1.0;
  const FractionSums rest = eval.rest();
  static_assert(kMaxFractionsAtOnce == kRefitBacktracks);
  for (std::size_t k = 0; k < rest.size(); ++k) {
    if (line_step_accepted(loss_before, rest[k])) {
      eval.keep(true, k);
      return plan.alphas[k + 1];
    }
  }
  return -1.0;
}

// The margins of a line step as the memo's evaluations name them: 0 the margins before (the only
// ones the kept evaluation can serve), k + 1 try k.
struct NamedLineMargins {
  const double* before;
  const double* base;
  const double* u;
  const double* steps;

  double operator()(double a, std::size_t i) const {
    return a == 0.0 ? before[i] : base[i] + steps[static_cast<std::size_t>(a) - 1] * u[i];
  }
};

// The evaluation through the memo.
struct MemoLineEvaluation {
  NamedLineMargins margin;
  std::span<const double> weights;
  RefitLossMemo& memo;
  std::array<double, 2> first_names = {0.0, 1.0};
  FractionSums rest_names{};

  std::array<double, 2> first() {
    std::array<double, 2> sums{};
    memo_loss_sums(memo, weights, first_names, margin, sums.data());
    return sums;
  }
  FractionSums rest() {
    for (std::size_t k = 0; k < rest_names.size(); ++k) rest_names[k] = static_cast<double>(k + 2);
    FractionSums sums{};
    memo_loss_sums(memo, weights, rest_names, margin, sums.data());
    return sums;
  }
  void keep(bool of_rest, std::size_t k) {
    if (of_rest) {
      keep_evaluation(memo, weights, rest_names, k, margin);
    } else {
      keep_evaluation(memo, weights, first_names, k, margin);
    }
  }
};

// The evaluation without the memo, for a loss without a core (squared error: the memo has
// nothing to keep, the sums themselves are the work), for "poisson" (an exponential costs less
// than finding it in the memo) and for the rank pairs (each core reads the partner's margin,
// which a try moves too: the memo could serve only the margins before, and finding its entries
// costs more than the logarithms it saves). Each pass adds its tries' terms row by row as it
// forms them, a partner's margin formed as its own row forms it.
template <class Loss>
struct DirectLineEvaluation {
  const Loss& loss;
  const LineStepPlan& plan;
  const LineStepTries& tries;
  const std::size_t* partner;  // for the rank pairs

  // refit_loss_sum at margin(k, i) for each k < Count: 1024-row blocks summed in block order.
  template <std::size_t Count, class Margin>
  std::array<double, Count> sums(Margin&& margin) const {
    const std::size_t n = tries.before.size();
    const auto partials =
        parallel_chunk_partials(n, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
          std::array<double, Count> s{};
          for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t k = 0; k < Count; ++k) {
              const double m = margin(k, i);
              double c = 0.0;
              if constexpr (Loss::kPaired) {
                c = loss.core(m, margin(k, partner[i]), i);
              } else {
                c = loss.core(m, 0.0, i);
              }
              s[k] += loss.term(c, m, i);
            }
          }
          return s;
        });
    std::array<double, Count> out{};
    for (std::size_t k = 0; k < Count; ++k) {
      double total = 0.0;
      for (const auto& p : partials) total = total + p[k];
      out[k] = finite_or_infinite(total);
    }
    return out;
  }
  std::array<double, 2> first() const {
    const double* before = tries.before.data();
    const double* base = tries.base.data();
    const double* u = tries.u.data();
    const double step = plan.steps[0];
    return sums<2>(
        [&](std::size_t k, std::size_t i) { return k == 0 ? before[i] : base[i] + step * u[i]; });
  }
  FractionSums rest() const {
    const double* base = tries.base.data();
    const double* u = tries.u.data();
    const double* steps = plan.steps.data() + 1;
    return sums<kMaxFractionsAtOnce>(
        [&](std::size_t k, std::size_t i) { return base[i] + steps[k] * u[i]; });
  }
  void keep(bool, std::size_t) const {}
};

}  // namespace

double accepted_line_step(const LossLabels& labels, std::span<const double> weights,
                          const LineStepTries& tries, RefitLossMemo& memo) {
  const LineStepPlan plan = line_step_plan(tries.alpha, tries.lr);
  const LossRows rows{labels.task, labels.y, weights, labels.partner};
  return visit_row_loss(rows, [&](const auto& loss) {
    using Loss = std::decay_t<decltype(loss)>;
    // The memo serves the losses whose cost is a logarithm of the row's own margin.
    if constexpr (!Loss::kOwnMargin || std::is_same_v<Loss, RowLoss<LossKind::kPoisson>>) {
      DirectLineEvaluation<Loss> eval{loss, plan, tries, labels.partner.data()};
      return search_line_step(plan, eval);
    } else {
      prepare_memo(labels.task, labels.y, weights, memo);
      const NamedLineMargins margin{tries.before.data(), tries.base.data(), tries.u.data(),
                                    plan.steps.data()};
      MemoLineEvaluation eval{margin, weights, memo};
      return search_line_step(plan, eval);
    }
  });
}

}  // namespace orvane
