#include "boost/refit/refit_guard.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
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
  // Whether term(c, m, i) is weight(i) (m - y) (m - y), whatever c.
  static constexpr bool kSquaredTerms = K == LossKind::kSquared;

  double weight(std::size_t i) const {
    return weights != nullptr ? cleaned_sample_weight(weights[i]) : 1.0;
  }
  double core(double m, double other, std::size_t i) const {
    if constexpr (K == LossKind::kLogistic || K == LossKind::kRankSingle) {
      return softplus(m);
    } else if constexpr (K == LossKind::kPoisson) {
      return std::exp(m);
    } else if constexpr (K == LossKind::kRankPaired) {
      return pair_core(m - other, i);
    } else {
      return 0.0;
    }
  }
  // The paired core reads the two margins only through their difference d = m - other.
  double pair_core(double d, std::size_t i) const {
    return positive_label(y[i]) ? softplus(-d) : softplus(d);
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
        return labelled_term(c, m, y[i], w);
      }
    }
  }
  // term(c, m, i) of a binary or Poisson row of label `label` and weight w (not 0).
  static double labelled_term(double c, double m, double label, double w) {
    return w * (c - label * m);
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

// At most this many fractions are evaluated in one pass over the rows: the old margins, the
// whole refit and every halving after it.
constexpr std::size_t kMaxFractionsAtOnce = kRefitBacktracks + 2;
static_assert(RefitStepRecord::kMaxFractions == kMaxFractionsAtOnce);

// The margins of a refit's fractions a: without + step (old_out + a (new_out - old_out)), from a
// row's inputs read once for all its fractions.
struct RefitMargins {
  const double* without = nullptr;
  const double* old_out = nullptr;
  const double* new_out = nullptr;
  double step = 0.0;
  // The inputs are held one a group of the memo's exact groups (see TreeRefit::by_group).
  bool by_group = false;

  RefitRowInputs inputs(std::size_t i) const { return {without[i], old_out[i], new_out[i]}; }
  double at(const RefitRowInputs& r, double a) const {
    return r.without + step * (r.old_out + a * (r.new_out - r.old_out));
  }
  double operator()(double a, std::size_t i) const { return at(inputs(i), a); }
  void prefetch(std::size_t i) const {
    __builtin_prefetch(without + i);
    __builtin_prefetch(old_out + i);
    __builtin_prefetch(new_out + i);
  }
};

// Whether the labels' row groups cover the n rows.
bool groups_cover(const LossLabels& labels, std::size_t n) {
  return labels.group_of.size() == n && !labels.group_firsts.empty();
}

// For a loss whose core reads the row's own margin alone: for each group g and try k < count,
// the margin(k, i) of the group's first row i and its core, at g count + k. A row whose margin
// has those bits has that core.
template <class Loss, class Margin>
std::vector<MarginCore> first_row_cores(const Loss& loss, std::span<const uint32_t> firsts,
                                        std::size_t count, Margin&& margin) {
  std::vector<MarginCore> out(firsts.size() * count);
  parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t i = firsts[g];
      for (std::size_t k = 0; k < count; ++k) {
        const double m = margin(k, i);
        out[g * count + k] = {m, loss.core(m, 0.0, i)};
      }
    }
  });
  return out;
}

// How many rows ahead a row pass fetches what it will read at random.
constexpr std::size_t kPrefetchRows = 12;

// Rows whose inputs match in every bit have the same margin at every fraction.
inline bool same_inputs(const RefitRowInputs& x, const RefitRowInputs& y) {
  return same_bits(x.without, y.without) && same_bits(x.old_out, y.old_out) &&
         same_bits(x.new_out, y.new_out);
}

// Points the memo at these rows, forgetting what it kept for others.
void prepare_memo(Task task, std::span<const double> y, std::span<const double> weights,
                  RefitLossMemo& memo) {
  const std::size_t n = y.size();
  if (memo.rows.task == task && memo.rows.labels == y.data() && memo.rows.n_rows == n &&
      memo.rows.weights == weights.data() && memo.rows.n_weights == weights.size()) {
    return;
  }
  memo.rows = {task,
               y.data(),
               n,
               weights.data(),
               weights.size(),
               task == Task::kRank ? rank_partner_rows(y) : std::vector<std::size_t>{}};
  memo.groups.group_of.clear();
  memo.groups.rows_apart.clear();
  memo.groups.group_firsts.clear();
  memo.exact.vouched = false;
  memo.exact.row_code.clear();
  memo.exact.code_group.clear();
  memo.exact.code_label.clear();
  memo.exact.code_rows.clear();
  memo.exact.group_codes.clear();
  memo.evaluations.kept = false;
  memo.steps.rejected_run = 0;
  // A loss that pairs rows sizes its entries as its evaluations need them.
  memo.evaluations.kept_entries.clear();
  memo.evaluations.next_entries.clear();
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

// The loss sums of the fractions from their blocks' partial sums, each added in block order as
// refit_loss_sum adds its blocks.
void combine_blocks(const std::vector<FractionSums>& partials, std::size_t count, double* sums) {
  for (std::size_t k = 0; k < count; ++k) {
    double total = 0.0;
    for (const FractionSums& p : partials) total = total + p[k];
    sums[k] = finite_or_infinite(total);
  }
}

// Which fractions a look their rows up in the kept evaluation: the old margins (fraction 0),
// and every fraction of a pass without them (the halvings after a rejected whole step, whose
// kept evaluation is the old margins). A pass with the old margins finds a smaller fraction's
// unmoved margin among the row's earlier fractions (see earlier_core) instead.
std::array<bool, kMaxFractionsAtOnce> kept_lookups(const RefitEvaluations& evaluations,
                                                   std::span<const double> a) {
  std::array<bool, kMaxFractionsAtOnce> use{};
  const bool without_old = a[0] != 0.0;
  for (std::size_t k = 0; k < a.size(); ++k)
    use[k] = evaluations.kept && (a[k] == 0.0 || without_old);
  return use;
}

// The entry of an earlier fraction of the same row whose margin (for a paired loss: margin
// difference) has the bits of x, among row[0, k), else nullptr. A refit late in training moves
// most margins by less than their rounding, so the fractions of a row mostly share one margin.
// The fractions run 0 (or the largest), 1, 1/2, 1/4, ...: each margin lies between the first
// fraction's and the one before it (rounding is monotone), so those two are the ones to ask.
inline const MarginCore* earlier_core(const MarginCore* row, std::size_t k, double x) {
  if (k > 0 && same_bits(row[k - 1].margin, x)) return row + (k - 1);
  if (k > 1 && same_bits(row[0].margin, x)) return row;
  return nullptr;
}

// Groups the n rows by their margins at the first fraction.
void group_rows(std::size_t n, double a, const RefitMargins& margins, RefitRowGroups& groups) {
  std::vector<double> m(n);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) m[i] = margins(a, i);
  });
  const std::vector<std::size_t> first_row = equal_margin_groups(m);
  groups.group_of.resize(n);
  groups.group_firsts.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (first_row[i] == i) {
      groups.group_of[i] = static_cast<uint32_t>(groups.group_firsts.size());
      groups.group_firsts.push_back(i);
    } else {
      groups.group_of[i] = groups.group_of[first_row[i]];
    }
  }
}

// Calls f with the fraction count as a constant: the counts accepted_refit_fraction evaluates,
// each row pass holding its sums in registers.
template <class F>
void with_fraction_count(std::size_t count, F&& f) {
  switch (count) {
    case 2:
      f(std::integral_constant<std::size_t, 2>{});
      break;
    case kRefitBacktracks:
      f(std::integral_constant<std::size_t, kRefitBacktracks>{});
      break;
    case kMaxFractionsAtOnce:
      f(std::integral_constant<std::size_t, kMaxFractionsAtOnce>{});
      break;
    default:
      ORVANE_CHECK(false, "refit step control: an unexpected number of fractions");
  }
}

// A group's core at fraction k and margin m: the kept one when the margins agree, else its own.
template <class Loss>
struct GroupedCores {
  const Loss& loss;
  const RefitEvaluations& evaluations;
  std::array<bool, kMaxFractionsAtOnce> use_kept{};

  double own(std::size_t k, std::size_t i, std::size_t g, double m) const {
    if (use_kept[k]) {
      const GroupedEvaluation& kept = evaluations.kept_groups;
      const MarginCore& old = kept.group_entries[g * kept.count + evaluations.kept_fraction];
      if (same_bits(m, old.margin)) return old.core;
    }
    return loss.core(m, 0.0, i);
  }
};

// The terms of the evaluation in progress for the codes of groups [begin, end) (a group and a
// label each, see ExactRefitCodes) from their groups' entries in `next`: what a row of the group
// and label adds (weight 1).
void exact_group_terms(const GroupedEvaluation& next, std::size_t begin, std::size_t end,
                       ExactRefitCodes& exact) {
  const std::size_t count = next.count;
  const MarginCore* entries = next.group_entries.data();
  double* terms = exact.terms.data();
  const uint32_t* code_group = exact.code_group.data();
  const uint8_t* code_label = exact.code_label.data();
  for (std::size_t c = exact.group_codes[begin]; c < exact.group_codes[end]; ++c) {
    const double label = code_label[c] != 0 ? 1.0 : 0.0;
    const MarginCore* group = entries + std::size_t{code_group[c]} * count;
    for (std::size_t k = 0; k < count; ++k) {
      terms[c * count + k] =
          RowLoss<LossKind::kLogistic>::labelled_term(group[k].core, group[k].margin, label, 1.0);
    }
  }
}

// The first row of each group computes its margins and cores (or takes the kept ones) into the
// evaluation in progress; with `terms` (groups the caller vouched for, a binary loss without
// weights), the codes of each run of groups take their terms in the same task.
template <class Loss>
void fill_group_entries(const GroupedCores<Loss>& cores, RefitLossMemo& memo,
                        std::span<const double> a, const RefitMargins& margins,
                        bool terms = false) {
  const std::span<const std::size_t> firsts = memo.groups.group_firsts;
  GroupedEvaluation& next = memo.evaluations.next_groups;
  const std::size_t count = a.size();
  next.count = count;
  next.group_entries.resize(firsts.size() * count);
  MarginCore* entries = next.group_entries.data();
  if (terms) {
    ORVANE_CHECK(memo.exact.group_codes.size() == firsts.size() + 1,
                 "refit step control: the codes of every exact group");
    memo.exact.terms.resize(memo.exact.code_group.size() * count);
  }
  parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      // The first rows lie apart: the inputs of one a few groups ahead are fetched now.
      if (!margins.by_group && g + 8 < end) margins.prefetch(firsts[g + 8]);
      const std::size_t i = firsts[g];
      const RefitRowInputs in = margins.inputs(margins.by_group ? g : i);
      // No look at the row's earlier fractions: a group's margins move at most fractions, and
      // the unforeseeable skips cost more than the few cores they save.
      for (std::size_t k = 0; k < count; ++k) {
        const double m = margins.at(in, a[k]);
        entries[g * count + k] = {m, cores.own(k, i, g, m)};
      }
    }
    if (terms) exact_group_terms(next, begin, end, memo.exact);
  });
}

// The core of row i at fraction k and margin m when its margin is not its group's: an earlier
// fraction's of the same row with the same margin, else its own. Out of line: rows apart from
// their groups are few, and the row pass keeps its sums in registers without the call.
template <class Loss>
[[gnu::noinline]] double core_apart(const Loss& loss, const MarginCore* row, std::size_t k,
                                    std::size_t i, double m) {
  const MarginCore* earlier = earlier_core(row, k, m);
  return earlier != nullptr ? earlier->core : loss.core(m, 0.0, i);
}

// The row pass of grouped_loss_sums for C fractions: each row forms its margins from its own
// inputs and takes each core from its group's entry where the margin has the group's bits (the
// group's entries lie anywhere: those of a row a few ahead are fetched now). The terms are
// added in row order within each 1024-row block. Rows apart from their groups are counted.
template <std::size_t C, class Loss>
void grouped_row_sums(const Loss& loss, RefitLossMemo& memo, std::span<const double> a,
                      const RefitMargins& margins, double* sums) {
  const std::size_t n = memo.rows.n_rows;
  std::array<double, C> fa{};
  std::copy_n(a.begin(), C, fa.begin());
  const uint32_t* group_of = memo.groups.group_of.data();
  const MarginCore* entries = memo.evaluations.next_groups.group_entries.data();
  memo.groups.rows_apart.assign((n + kLossBlockRows - 1) / kLossBlockRows, 0);
  uint32_t* apart = memo.groups.rows_apart.data();
  const auto partials =
      parallel_chunk_partials(n, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
        std::array<double, C> s{};
        uint32_t n_apart = 0;
        for (std::size_t i = begin; i < end; ++i) {
          if (i + kPrefetchRows < end) {
            const MarginCore* ahead = entries + std::size_t{group_of[i + kPrefetchRows]} * C;
            __builtin_prefetch(ahead);
            if constexpr (C > 2) __builtin_prefetch(ahead + C - 1);
          }
          const MarginCore* group = entries + std::size_t{group_of[i]} * C;
          const RefitRowInputs in = margins.inputs(i);
          std::array<MarginCore, C> row;
          bool all_shared = true;
          for (std::size_t k = 0; k < C; ++k) {
            const double m = margins.at(in, fa[k]);
            double c = group[k].core;
            if (!same_bits(m, group[k].margin)) [[unlikely]] {
              c = core_apart(loss, row.data(), k, i, m);
              all_shared = false;
            }
            row[k] = {m, c};
            s[k] += loss.term(c, m, i);
          }
          n_apart += all_shared ? 0 : 1;
        }
        apart[begin / kLossBlockRows] = n_apart;
        FractionSums out{};
        std::copy(s.begin(), s.end(), out.begin());
        return out;
      });
  combine_blocks(partials, C, sums);
}

// Two fractions' sums side by side: each lane adds as its own sum would.
using TwoSums = double __attribute__((vector_size(16)));

// The 1024-row blocks [first, first + count) of exact_row_sums for two fractions, side by side:
// each block's sums are its own chain of additions in row order, and a chain waits on the one
// addition before it, so a pass over one block at a time waits on additions alone. The blocks'
// rows are taken in turn, one row of each, and the chains advance together.
template <std::size_t Blocks>
void exact_block_sums_by_two(const uint32_t* rows, const double* terms, std::size_t first,
                             FractionSums* partials) {
  std::array<TwoSums, Blocks> s{};
  std::array<const uint32_t*, Blocks> at{};
  for (std::size_t b = 0; b < Blocks; ++b) at[b] = rows + (first + b) * kLossBlockRows;
  for (std::size_t r = 0; r < kLossBlockRows; ++r) {
    for (std::size_t b = 0; b < Blocks; ++b) {
      if (r + kPrefetchRows < kLossBlockRows) {
        __builtin_prefetch(terms + 2 * std::size_t{at[b][r + kPrefetchRows]});
      }
      const double* t = terms + 2 * std::size_t{at[b][r]};
      s[b] += TwoSums{t[0], t[1]};
    }
  }
  for (std::size_t b = 0; b < Blocks; ++b) partials[first + b] = FractionSums{s[b][0], s[b][1]};
}

// The row pass of grouped_loss_sums for C fractions over groups the caller vouched for: each
// row adds its group's terms for its label, in row order within each 1024-row block. For two
// fractions, four whole blocks at a time advance side by side (see exact_block_sums_by_two).
template <std::size_t C>
void exact_row_sums(const ExactRefitCodes& exact, std::size_t n, double* sums) {
  ORVANE_CHECK(exact.terms.size() == exact.code_group.size() * C,
               "refit step control: the codes' terms of every fraction");
  const uint32_t* rows = exact.row_code.data();
  const double* terms = exact.terms.data();
  auto block_sums = [&](std::size_t begin, std::size_t end) {
    std::array<double, C> s{};
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kPrefetchRows < end) {
        const double* ahead = terms + std::size_t{rows[i + kPrefetchRows]} * C;
        __builtin_prefetch(ahead);
        if constexpr (C > 4) __builtin_prefetch(ahead + C - 1);
      }
      const double* t = terms + std::size_t{rows[i]} * C;
      for (std::size_t k = 0; k < C; ++k) s[k] += t[k];
    }
    FractionSums out{};
    std::copy(s.begin(), s.end(), out.begin());
    return out;
  };
  if constexpr (C == 2) {
    constexpr std::size_t kSideBySide = 4;
    const std::size_t n_blocks = (n + kLossBlockRows - 1) / kLossBlockRows;
    std::vector<FractionSums> partials(n_blocks);
    parallel_for_chunks(n_blocks, kSideBySide, [&](std::size_t begin, std::size_t end) {
      // Whole blocks go side by side; a last block of fewer rows goes alone.
      const std::size_t whole = std::min(end, n / kLossBlockRows);
      std::size_t b = begin;
      for (; b + kSideBySide <= whole; b += kSideBySide) {
        exact_block_sums_by_two<kSideBySide>(rows, terms, b, partials.data());
      }
      for (; b < end; ++b) {
        partials[b] = block_sums(b * kLossBlockRows, std::min(n, (b + 1) * kLossBlockRows));
      }
    });
    combine_blocks(partials, C, sums);
  } else {
    combine_blocks(parallel_chunk_partials(n, kLossBlockRows, block_sums), C, sums);
  }
}

// Whether so many rows left their groups in the last row pass that forming the groups anew
// costs less than computing those rows' cores every pass.
bool groups_worn(const RefitRowGroups& groups, std::size_t n_rows) {
  std::size_t apart = 0;
  for (uint32_t count : groups.rows_apart) apart += count;
  return apart > n_rows / 16;
}

// refit_loss_sum at the margins of each fraction a[k], into the memo's evaluation in progress,
// for a loss whose core depends on the row's margin alone.
template <class Loss>
void grouped_loss_sums(const Loss& loss, RefitLossMemo& memo, std::span<const double> a,
                       const RefitMargins& margins, double* sums) {
  if constexpr (std::is_same_v<Loss, RowLoss<LossKind::kLogistic>>) {
    if (memo.exact.vouched && loss.weights == nullptr) {
      const GroupedCores<Loss> cores{loss, memo.evaluations, kept_lookups(memo.evaluations, a)};
      fill_group_entries(cores, memo, a, margins, true);
      with_fraction_count(a.size(), [&](auto count) {
        exact_row_sums<decltype(count)::value>(memo.exact, memo.rows.n_rows, sums);
      });
      return;
    }
  }
  if (memo.groups.group_of.size() != memo.rows.n_rows ||
      groups_worn(memo.groups, memo.rows.n_rows)) {
    // The kept entries belong to the old groups.
    group_rows(memo.rows.n_rows, a[0], margins, memo.groups);
    memo.evaluations.kept = false;
    memo.groups.rows_apart.clear();
  }
  const GroupedCores<Loss> cores{loss, memo.evaluations, kept_lookups(memo.evaluations, a)};
  fill_group_entries(cores, memo, a, margins);
  with_fraction_count(a.size(), [&](auto count) {
    grouped_row_sums<decltype(count)::value>(loss, memo, a, margins, sums);
  });
}

// The row pass for C fractions of a loss whose core also reads the partner's margin: each row
// forms its own and its partner's margins, and takes its core from an earlier fraction of the
// row or from the kept evaluation when the margins' difference (all the core reads of them) is
// the same there. Its entries, the difference and the core, go to the evaluation in progress.
template <std::size_t C, class Loss>
void paired_row_sums(const Loss& loss, RefitLossMemo& memo, std::span<const double> a,
                     const RefitMargins& margins, double* sums) {
  const std::size_t n = memo.rows.n_rows;
  memo.evaluations.next_stride = C;
  if (memo.evaluations.next_entries.size() < n * C) memo.evaluations.next_entries.resize(n * C);
  std::array<double, C> fa{};
  std::copy_n(a.begin(), C, fa.begin());
  const std::array<bool, kMaxFractionsAtOnce> use_kept = kept_lookups(memo.evaluations, a);
  const std::size_t* partner = memo.rows.partner.data();
  // No kept evaluation before the first: then no fraction looks one up.
  // The kept fraction's entries, one per row in row order.
  const MarginCore* kept = memo.evaluations.kept ? memo.evaluations.kept_entries.data() +
                                                       memo.evaluations.kept_fraction * n
                                                 : nullptr;
  MarginCore* next = memo.evaluations.next_entries.data();
  const auto partials =
      parallel_chunk_partials(n, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          // The partners lie anywhere: what a row a few ahead reads of its partner is fetched
          // now, so that the pass does not wait on memory a row at a time.
          if (i + kPrefetchRows < end) margins.prefetch(partner[i + kPrefetchRows]);
          const RefitRowInputs in = margins.inputs(i);
          const RefitRowInputs other_in = margins.inputs(partner[i]);
          const MarginCore* kept_here = kept != nullptr ? kept + i : nullptr;
          std::array<MarginCore, C> row;
          for (std::size_t k = 0; k < C; ++k) {
            const double d = margins.at(in, fa[k]) - margins.at(other_in, fa[k]);
            const MarginCore* earlier = earlier_core(row.data(), k, d);
            double c = 0.0;
            if (earlier != nullptr) {
              c = earlier->core;
            } else if (use_kept[k] && same_bits(d, kept_here->margin)) {
              c = kept_here->core;
            } else {
              c = loss.pair_core(d, i);
            }
            row[k] = {d, c};
            next[k * n + i] = row[k];
          }
        }
        // The block's terms in row order, in a loop that calls nothing, so that the sums stay in
        // registers (a pair's term reads its core alone).
        static_assert(Loss::kPaired);
        std::array<double, C> s{};
        for (std::size_t i = begin; i < end; ++i) {
          for (std::size_t k = 0; k < C; ++k) s[k] += loss.term(next[k * n + i].core, 0.0, i);
        }
        FractionSums out{};
        std::copy(s.begin(), s.end(), out.begin());
        return out;
      });
  combine_blocks(partials, C, sums);
}

// Two fractions' values side by side: each lane takes the very operations a scalar would, so the
// lanes hold the scalar results to the bit, two to an instruction.
using TwoFractions = double __attribute__((vector_size(16)));

// The same for a loss without a core (squared error): nothing is worth keeping, and every
// margin is read once where it is computed. The fractions go two to a vector (C is even), each
// lane's margin and term formed as RefitMargins::at and RowLoss::term form them, and every sum
// stays in a register.
template <std::size_t C, class Loss>
void direct_loss_sums(const Loss& loss, std::size_t n_rows, std::span<const double> a,
                      const RefitMargins& margins, double* sums) {
  static_assert(C % 2 == 0 && Loss::kSquaredTerms);
  constexpr std::size_t kPairs = C / 2;
  std::array<TwoFractions, kPairs> fa{};
  for (std::size_t j = 0; j < kPairs; ++j) fa[j] = TwoFractions{a[2 * j], a[2 * j + 1]};
  const double step = margins.step;
  const auto partials =
      parallel_chunk_partials(n_rows, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
        std::array<TwoFractions, kPairs> s{};
        for (std::size_t i = begin; i < end; ++i) {
          const RefitRowInputs in = margins.inputs(i);
          const double change = in.new_out - in.old_out;
          const double y = loss.y[i];
          const double w = loss.weight(i);
          for (std::size_t j = 0; j < kPairs; ++j) {
            const TwoFractions m = in.without + step * (in.old_out + fa[j] * change);
            const TwoFractions d = m - y;
            s[j] += w * d * d;
          }
        }
        FractionSums out{};
        for (std::size_t j = 0; j < kPairs; ++j) {
          out[2 * j] = s[j][0];
          out[2 * j + 1] = s[j][1];
        }
        return out;
      });
  combine_blocks(partials, C, sums);
}

// The loss rows of what the memo serves, with its weights.
LossRows memo_loss_rows(const RefitLossRows& rows, std::span<const double> weights) {
  return {rows.task, {rows.labels, rows.n_rows}, weights, rows.partner};
}

// refit_loss_sum at the margins of every fraction a[k] (at most kMaxFractionsAtOnce) into
// sums[k], the evaluation in progress in the memo.
void memo_loss_sums(RefitLossMemo& memo, std::span<const double> weights, std::span<const double> a,
                    const RefitMargins& margins, double* sums) {
  visit_row_loss(memo_loss_rows(memo.rows, weights), [&](const auto& loss) {
    using Loss = std::decay_t<decltype(loss)>;
    if constexpr (Loss::kOwnMargin) {
      grouped_loss_sums(loss, memo, a, margins, sums);
    } else if constexpr (Loss::kPaired) {
      with_fraction_count(a.size(), [&](auto count) {
        paired_row_sums<decltype(count)::value>(loss, memo, a, margins, sums);
      });
    } else {
      with_fraction_count(a.size(), [&](auto count) {
        direct_loss_sums<decltype(count)::value>(loss, memo.rows.n_rows, a, margins, sums);
      });
    }
    return 0.0;
  });
}

// Fraction k of the evaluation in progress becomes the kept one (squared error keeps none).
void keep_evaluation(const RefitLossRows& rows, std::span<const double> weights, std::size_t k,
                     RefitEvaluations& evaluations) {
  visit_row_loss(memo_loss_rows(rows, weights), [&](const auto& loss) {
    using Loss = std::decay_t<decltype(loss)>;
    if constexpr (Loss::kOwnMargin) {
      std::swap(evaluations.kept_groups, evaluations.next_groups);
      evaluations.kept_fraction = k;
    } else if constexpr (Loss::kPaired) {
      std::swap(evaluations.kept_entries, evaluations.next_entries);
      evaluations.kept_stride = evaluations.next_stride;
      evaluations.kept_fraction = k;
    } else {
      return 0.0;
    }
    evaluations.kept = true;
    return 0.0;
  });
}

}  // namespace

LossLabels loss_labels(Task task, std::span<const double> y) {
  LossLabels labels;
  labels.task = task;
  labels.y = y;
  if (task == Task::kRank) labels.partner = rank_partner_rows(y);
  return labels;
}

double refit_loss_sum(Task task, std::span<const double> y, std::span<const double> s,
                      std::span<const double> weights) {
  return refit_loss_sum(loss_labels(task, y), s, weights);
}

namespace {

// The terms of rows [begin, end) at margins m added in row order from 0, each row's core taken
// from its group's first row (margin and core at group[g]) where its margin has those bits.
template <class Loss>
double grouped_row_term(const Loss& loss, const MarginCore* group, const uint32_t* group_of,
                        const double* m, std::size_t i) {
  const MarginCore& e = group[group_of[i]];
  const double c = same_bits(m[i], e.margin) ? e.core : loss.core(m[i], 0.0, i);
  return loss.term(c, m[i], i);
}

template <class Loss>
double grouped_block_terms(const Loss& loss, const MarginCore* group, const uint32_t* group_of,
                           const double* m, std::size_t begin, std::size_t end) {
  double sum = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kPrefetchRows < end) __builtin_prefetch(&group[group_of[i + kPrefetchRows]]);
    sum += grouped_row_term(loss, group, group_of, m, i);
  }
  return sum;
}

// grouped_block_terms of the Blocks whole blocks from row `first` on, side by side: each
// block's sum is its own chain of additions in row order, and one row of each block in turn lets
// the chains advance together instead of waiting on one block's additions alone.
template <std::size_t Blocks, class Loss>
void grouped_blocks_side_by_side(const Loss& loss, const MarginCore* group,
                                 const uint32_t* group_of, const double* m, std::size_t first,
                                 double* partials) {
  std::array<double, Blocks> sum{};
  for (std::size_t r = 0; r < kLossBlockRows; ++r) {
    for (std::size_t b = 0; b < Blocks; ++b) {
      const std::size_t i = first + b * kLossBlockRows + r;
      if (r + kPrefetchRows < kLossBlockRows)
        __builtin_prefetch(&group[group_of[i + kPrefetchRows]]);
      sum[b] += grouped_row_term(loss, group, group_of, m, i);
    }
  }
  std::copy(sum.begin(), sum.end(), partials);
}

}  // namespace

RowPassLossSum::RowPassLossSum(const LossLabels& labels, std::span<const double> first_margins)
    : labels_(&labels) {
  static_assert(kRowPassLossBlock == kLossBlockRows);
  const std::size_t n = labels.y.size();
  if (!groups_cover(labels, n) || first_margins.size() != labels.group_firsts.size()) return;
  const LossRows rows{labels.task, labels.y, {}, labels.partner};
  visit_row_loss(rows, [&](const auto& loss) {
    using Loss = std::decay_t<decltype(loss)>;
    if constexpr (Loss::kOwnMargin) {
      const std::span<const uint32_t> firsts = labels.group_firsts;
      groups_.resize(firsts.size());
      parallel_for_chunks(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
          groups_[g] = {first_margins[g], loss.core(first_margins[g], 0.0, firsts[g])};
        }
      });
      ready_ = true;
    }
    return 0.0;
  });
  partials_.assign(n == 0 ? 0 : (n - 1) / kLossBlockRows + 1, 0.0);
}

void RowPassLossSum::add_rows(const double* m, std::size_t begin, std::size_t end) {
  ORVANE_CHECK(ready_ && begin % kLossBlockRows == 0 && end <= labels_->y.size(),
               "row-pass loss sum: rows not at the start of a block");
  const LossRows rows{labels_->task, labels_->y, {}, labels_->partner};
  visit_row_loss(rows, [&](const auto& loss) {
    using Loss = std::decay_t<decltype(loss)>;
    if constexpr (Loss::kOwnMargin) {
      const uint32_t* const group_of = labels_->group_of.data();
      std::size_t first = begin;
      for (; first + kSideBySide * kLossBlockRows <= end; first += kSideBySide * kLossBlockRows) {
        grouped_blocks_side_by_side<kSideBySide>(loss, groups_.data(), group_of, m, first,
                                                 partials_.data() + first / kLossBlockRows);
      }
      for (; first < end; first += kLossBlockRows) {
        const std::size_t last = std::min(end, first + kLossBlockRows);
        partials_[first / kLossBlockRows] =
            grouped_block_terms(loss, groups_.data(), group_of, m, first, last);
      }
    }
    return 0.0;
  });
}

double RowPassLossSum::total() const {
  // Folded in block order from 0, as block_sum's reduction folds its blocks.
  double total = 0.0;
  for (const double p : partials_) total = total + p;
  return finite_or_infinite(total);
}

double refit_loss_sum(const LossLabels& labels, std::span<const double> s,
                      std::span<const double> weights) {
  const std::size_t n = labels.y.size();
  const LossRows rows{labels.task, labels.y, weights, labels.partner};
  const double* m = s.data();
  const std::size_t* other = labels.partner.data();
  const double total = visit_row_loss(rows, [&](const auto& loss) {
    using Loss = std::decay_t<decltype(loss)>;
    if constexpr (Loss::kOwnMargin) {
      if (groups_cover(labels, n)) {
        const std::vector<MarginCore> group = first_row_cores(
            loss, labels.group_firsts, 1, [&](std::size_t, std::size_t i) { return m[i]; });
        const uint32_t* group_of = labels.group_of.data();
        return block_sum(n, [&](std::size_t begin, std::size_t end) {
          return grouped_block_terms(loss, group.data(), group_of, m, begin, end);
        });
      }
    }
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

bool set_exact_refit_groups(RefitLossMemo& memo, std::span<const double> y,
                            std::span<const double> weights, std::span<const uint32_t> group_of,
                            std::span<const uint32_t> group_firsts) {
  const std::size_t n = y.size();
  prepare_memo(Task::kBinary, y, weights, memo);
  memo.exact.vouched = false;
  if (!weights.empty() || group_of.size() != n || group_firsts.empty()) return false;
  const std::size_t n_groups = group_firsts.size();
  // Each pair of a group and a label that a row holds is marked, on the pool (a mark is the same
  // whichever row sets it); a label other than 0 and 1 or a group beyond the firsts stops it.
  std::vector<uint8_t> held(2 * n_groups, 0);
  std::vector<uint8_t> apart((n + kScoreBlockRows - 1) / kScoreBlockRows, 0);
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if ((y[i] != 0.0 && y[i] != 1.0) || group_of[i] >= n_groups) {
        apart[begin / kScoreBlockRows] = 1;
        return;
      }
      std::atomic_ref<uint8_t>(held[2 * std::size_t{group_of[i]} + (y[i] == 1.0)])
          .store(1, std::memory_order_relaxed);
    }
  });
  if (std::find(apart.begin(), apart.end(), 1) != apart.end()) return false;
  memo.groups.group_of.assign(group_of.begin(), group_of.end());
  memo.groups.group_firsts.assign(group_firsts.begin(), group_firsts.end());
  // The codes, numbered in the order of the pairs.
  std::vector<uint32_t> code_of(2 * n_groups, 0);
  memo.exact.code_group.clear();
  memo.exact.code_label.clear();
  memo.exact.group_codes.assign(n_groups + 1, 0);
  for (std::size_t pair = 0; pair < code_of.size(); ++pair) {
    if (pair % 2 == 0) {
      memo.exact.group_codes[pair / 2] = static_cast<uint32_t>(memo.exact.code_group.size());
    }
    if (held[pair] == 0) continue;
    code_of[pair] = static_cast<uint32_t>(memo.exact.code_group.size());
    memo.exact.code_group.push_back(static_cast<uint32_t>(pair / 2));
    memo.exact.code_label.push_back(static_cast<uint8_t>(pair % 2));
  }
  memo.exact.group_codes[n_groups] = static_cast<uint32_t>(memo.exact.code_group.size());
  memo.exact.row_code.resize(n);
  memo.exact.code_rows.assign(memo.exact.code_group.size(), 0);
  // The rows' codes and the codes' row counts on the pool: a count is the same whatever the
  // order of its increments.
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t code = code_of[2 * std::size_t{group_of[i]} + (y[i] == 1.0)];
      memo.exact.row_code[i] = code;
      std::atomic_ref<uint32_t>(memo.exact.code_rows[code]).fetch_add(1, std::memory_order_relaxed);
    }
  });
  memo.evaluations.kept = false;
  memo.exact.vouched = true;
  return true;
}

double accepted_refit_fraction(Task task, std::span<const double> y,
                               std::span<const double> weights, const TreeRefit& refit,
                               RefitLossMemo& memo, RefitFractions fractions) {
  prepare_memo(task, y, weights, memo);
  ORVANE_CHECK(!refit.by_group || (memo.exact.vouched && weights.empty() &&
                                   refit.without.size() == memo.groups.group_firsts.size() &&
                                   refit.old_out.size() == memo.groups.group_firsts.size() &&
                                   refit.new_out.size() == memo.groups.group_firsts.size()),
               "refit step control: inputs by group without exact groups of that many");
  const RefitMargins margins{refit.without.data(), refit.old_out.data(), refit.new_out.data(),
                             refit.step, refit.by_group};
  // The old margins, the whole refit, then the halvings: a[0] = 0, a[1] = 1, a[k + 1] = a[k] / 2.
  std::array<double, kMaxFractionsAtOnce> a{};
  a[1] = 1.0;
  for (std::size_t k = 2; k < a.size(); ++k) a[k] = a[k - 1] * 0.5;
  std::array<double, kMaxFractionsAtOnce>& sums = memo.steps.sums;
  const bool halving = fractions == RefitFractions::kHalving;
  // The largest accepted fraction after the old margins, or 0 when none is.
  auto largest_accepted = [&](std::size_t from, std::size_t to) -> std::size_t {
    for (std::size_t k = from; k < to; ++k) {
      if (loss_not_raised(sums[0], sums[k])) return k;
    }
    return 0;
  };
  if (halving && memo.steps.rejected_run >= 2) {
    // All fractions in one pass: the halvings cost little more than a pass of their own.
    memo_loss_sums(memo, weights, a, margins, sums.data());
    memo.steps.n_sums = a.size();
    const std::size_t k = largest_accepted(1, a.size());
    keep_evaluation(memo.rows, weights, k, memo.evaluations);
    memo.steps.rejected_run = k != 1 ? memo.steps.rejected_run + 1 : 0;
    return a[k];
  }
  // The old margins and the whole refit first; the smaller fractions, each needed only when the
  // larger ones were rejected, all in one more pass.
  const std::span<const double> first = std::span<const double>(a).first(2);
  memo_loss_sums(memo, weights, first, margins, sums.data());
  memo.steps.n_sums = first.size();
  if (loss_not_raised(sums[0], sums[1])) {
    memo.steps.rejected_run = 0;
    keep_evaluation(memo.rows, weights, 1, memo.evaluations);
    return 1.0;
  }
  ++memo.steps.rejected_run;
  keep_evaluation(memo.rows, weights, 0, memo.evaluations);
  if (!halving) return 0.0;
  const std::span<const double> rest = std::span<const double>(a).subspan(2);
  memo_loss_sums(memo, weights, rest, margins, sums.data() + 2);
  memo.steps.n_sums = a.size();
  const std::size_t k = largest_accepted(2, a.size());
  if (k != 0) keep_evaluation(memo.rows, weights, k - 2, memo.evaluations);
  return a[k];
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

// The losses at the tries after the first.
using TrySums = std::array<double, kRefitBacktracks>;

// The step search over the sums an evaluation gives: first() the losses before and at try 0,
// rest() those at the tries after it, all in one pass. The tries after the first are needed only
// when it is rejected.
template <class Evaluation>
double search_line_step_from(const LineStepPlan& plan, Evaluation& eval,
                             const std::array<double, 2>& first) {
  const double loss_before = first[0];
  if (loss_not_raised(loss_before, first[1])) return plan.alphas[0];
  if (plan.n_tries == 1) return -1.0;
  const TrySums rest = eval.rest();
  for (std::size_t k = 0; k < rest.size(); ++k) {
    if (loss_not_raised(loss_before, rest[k])) return plan.alphas[k + 1];
  }
  return -1.0;
}

template <class Evaluation>
double search_line_step(const LineStepPlan& plan, Evaluation& eval) {
  return search_line_step_from(plan, eval, eval.first());
}

// The margins a line step's passes read, margin(k, i) for slot k of a pass and row i: first()
// the margins before (k = 0) and at the first try (k = 1), rest() those at the tries after it,
// all() the margins before and then every try.
struct TryMargins {
  const double* before;
  const double* base;
  const double* u;
  const double* steps;
  // Each row's group when the margins are kept per group (LineStepTries::row_group), else null.
  const uint32_t* group;

  TryMargins(const LineStepPlan& plan, const LineStepTries& tries)
      : before(tries.before.data()),
        base(tries.base.data()),
        u(tries.u.data()),
        steps(plan.steps.data()),
        group(tries.row_group.empty() ? nullptr : tries.row_group.data()) {}
  // Where row i's entries lie (see LineStepTries::entry).
  static std::size_t entry(const uint32_t* group, std::size_t i) {
    return group != nullptr ? group[i] : i;
  }
  auto first() const {
    return [b = before, base = base, u = u, step = steps[0], group = group](std::size_t k,
                                                                            std::size_t i) {
      const std::size_t j = entry(group, i);
      return k == 0 ? b[j] : base[j] + step * u[j];
    };
  }
  auto rest() const {
    return [base = base, u = u, steps = steps + 1, group = group](std::size_t k, std::size_t i) {
      const std::size_t j = entry(group, i);
      return base[j] + steps[k] * u[j];
    };
  }
  auto all() const {
    return [b = before, base = base, u = u, steps = steps, group = group](std::size_t k,
                                                                          std::size_t i) {
      const std::size_t j = entry(group, i);
      return k == 0 ? b[j] : base[j] + steps[k - 1] * u[j];
    };
  }
};

// The loss sums of a line step's tries, each pass adding its tries' terms row by row as it forms
// their margins (a partner's margin formed as its own row forms it). No memo across the tries
// beyond a row's last core: a refinement's tree moves nearly every margin, the squared error has
// nothing to keep, an exponential costs less than finding it. With a history, the cores at the
// margins before, which mostly repeat the last call's in every bit, are kept for the next call.
template <class Loss>
struct LineEvaluation {
  const Loss& loss;
  const LineStepPlan& plan;
  const LineStepTries& tries;
  const std::size_t* partner;  // for the rank pairs
  // With a history: the cores of the loss before are kept there for the next call (see
  // LineStepHistory), and taken from there where a row's key is the kept one.
  LineStepHistory* history = nullptr;
  // The labels' row groups (see LossLabels), when they cover the rows.
  std::span<const uint32_t> group_of;
  std::span<const uint32_t> group_firsts;

  // refit_loss_sum at margin(k, i) for each k < Count: 1024-row blocks summed in block order.
  // kBeforeFirst: margin(0, i) are the margins before.
  template <std::size_t Count, bool kBeforeFirst = false, class Margin>
  std::array<double, Count> sums(Margin&& margin) const {
    const std::size_t n = tries.rows();
    // Each group's first row's margins and cores, which the group's rows mostly share.
    std::vector<MarginCore> group;
    const uint32_t* groups = nullptr;
    if constexpr (Loss::kOwnMargin) {
      if (group_of.size() == n && !group_firsts.empty()) {
        group = first_row_cores(loss, group_firsts, Count, margin);
        groups = group_of.data();
      }
    }
    // Margins kept once a group of these very groups: every row's margins and cores are its
    // group's, found above, and the history's cores are not needed.
    if (groups != nullptr && tries.row_group.data() == group_of.data()) {
      if (kBeforeFirst && history != nullptr) history->before_written = false;
      const auto partials =
          parallel_chunk_partials(n, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
            std::array<double, Count> s{};
            for (std::size_t i = begin; i < end; ++i) {
              const MarginCore* const shared = &group[groups[i] * Count];
              for (std::size_t k = 0; k < Count; ++k) {
                s[k] += loss.term(shared[k].core, shared[k].margin, i);
              }
            }
            return s;
          });
      return block_totals<Count>(partials);
    }
    double* keys = nullptr;
    double* cores = nullptr;
    bool kept = false;
    if (kBeforeFirst && history != nullptr) {
      if (history->before_keys.size() != n) {
        history->before_keys.assign(n, 0.0);
        history->before_cores.assign(n, 0.0);
        history->before_kept = false;
      }
      keys = history->before_keys.data();
      cores = history->before_cores.data();
      kept = history->before_kept;
      history->before_written = true;
    }
    const auto partials =
        parallel_chunk_partials(n, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
          std::array<double, Count> s{};
          for (std::size_t i = begin; i < end; ++i) {
            if (groups != nullptr && i + kPrefetchRows < end) {
              // The group's Count entries, which may span several cache lines.
              const char* const ahead =
                  reinterpret_cast<const char*>(&group[groups[i + kPrefetchRows] * Count]);
              for (std::size_t at = 0; at < Count * sizeof(MarginCore); at += 64) {
                __builtin_prefetch(ahead + at);
              }
              __builtin_prefetch(ahead + Count * sizeof(MarginCore) - 1);
            }
            // The key of the row's last core (all the core reads of the margins: the row's
            // margin, or the pair's difference) and that core: tries a rounding apart often
            // give a pair the same difference in every bit, and then the same core.
            double last_key = 0.0;
            double last_core = 0.0;
            bool has_last = false;
            for (std::size_t k = 0; k < Count; ++k) {
              const double m = margin(k, i);
              const double other = Loss::kPaired ? margin(k, partner[i]) : 0.0;
              const double key = Loss::kPaired ? m - other : m;
              double c = 0.0;
              const MarginCore* shared =
                  groups != nullptr ? &group[groups[i] * Count + k] : nullptr;
              if (shared != nullptr && same_bits(key, shared->margin)) {
                c = shared->core;
              } else if (has_last && same_bits(key, last_key)) {
                c = last_core;
              } else if (k == 0 && keys != nullptr && kept && same_bits(key, keys[i])) {
                c = cores[i];
              } else {
                c = loss.core(m, other, i);
              }
              if (k == 0 && keys != nullptr) {
                keys[i] = key;
                cores[i] = c;
              }
              last_key = key;
              last_core = c;
              has_last = true;
              s[k] += loss.term(c, m, i);
            }
          }
          return s;
        });
    return block_totals<Count>(partials);
  }
  // Each try's blocks added in block order.
  template <std::size_t Count, class Partials>
  static std::array<double, Count> block_totals(const Partials& partials) {
    std::array<double, Count> out{};
    for (std::size_t k = 0; k < Count; ++k) {
      double total = 0.0;
      for (const auto& p : partials) total = total + p[k];
      out[k] = finite_or_infinite(total);
    }
    return out;
  }
  std::array<double, 2> first() const { return sums<2, true>(TryMargins(plan, tries).first()); }
  TrySums rest() const { return sums<kRefitBacktracks>(TryMargins(plan, tries).rest()); }
  // first() and rest() in one pass: the loss before, then every try.
  std::array<double, kRefitBacktracks + 2> all() const {
    return sums<kRefitBacktracks + 2, true>(TryMargins(plan, tries).all());
  }
};

// search_line_step over the losses of all tries from one pass.
double search_all_tries(const LineStepPlan& plan,
                        const std::array<double, kRefitBacktracks + 2>& sums) {
  for (int k = 0; k < plan.n_tries; ++k) {
    if (loss_not_raised(sums[0], sums[k + 1])) return plan.alphas[k];
  }
  return -1.0;
}

// ln(1 + e^-y) at y = j / kTailSteps for j = 0 .. kTailEntries - 1 (y up to 40), for the
// bounded sums below: between two entries the straight line between them is within
// h^2 / 8 x max (ln(1 + e^-y))'' = h^2 / 32 of it (h = 1 / kTailSteps), and beyond the last one
// the function is below e^-40.
constexpr double kTailSteps = 256.0;
constexpr std::size_t kTailEntries = 40 * 256 + 1;

const double* softplus_tail_table() {
  static const std::vector<double> table = [] {
    std::vector<double> t(kTailEntries);
    for (std::size_t j = 0; j < kTailEntries; ++j) {
      t[j] = std::log1p(std::exp(-static_cast<double>(j) / kTailSteps));
    }
    return t;
  }();
  return table.data();
}

// softplus(x) from the table, for a finite x: max(x, 0) plus the line between the entries
// around |x| (x kTailSteps is exact, a power of two, and so is its fraction part).
inline double table_softplus(const double* tail, double x) {
  const double t = std::fabs(x) * kTailSteps;
  double f = 0.0;
  if (t < static_cast<double>(kTailEntries - 1)) {
    const auto j = static_cast<std::size_t>(t);
    const double frac = t - static_cast<double>(j);
    f = tail[j] + frac * (tail[j + 1] - tail[j]);
  }
  return std::max(x, 0.0) + f;
}

// A loss sum found from the table, and what bounds its distance to refit_loss_sum's sum of the
// same margins: `magnitude` sums |term|, `spread` the sizes the rounding of each exact logistic
// term scales with beyond its own size (|m| and |y m|: softplus(m) - y m may cancel). A rank
// pair's term is its softplus alone, never below 0: its magnitude is its value, its spread 0.
struct BoundedSum {
  double value = 0.0;
  double magnitude = 0.0;
  double spread = 0.0;
};

// The blocks' sums of each of Count margins, folded in block order.
template <std::size_t Count>
std::array<BoundedSum, Count> fold_bounded_sums(
    const std::vector<std::array<BoundedSum, Count>>& partials) {
  std::array<BoundedSum, Count> out{};
  for (const auto& p : partials) {
    for (std::size_t k = 0; k < Count; ++k) {
      out[k].value += p[k].value;
      out[k].magnitude += p[k].magnitude;
      out[k].spread += p[k].spread;
    }
  }
  return out;
}

// How far refit_loss_sum's sum of the same n terms can lie from s.value, or +infinity when a
// term was not finite or the sums are too large to bound. Each exact softplus is within
// 2e-15 + u |softplus| of its real value (its exp and log1p each within 1e-15 of theirs, some
// ulps), and a logistic term's y m and difference add u (|y m| + |term|), all within
// 2e-15 (1 + spread) + u |term| as the softplus is below |m| + 1; the table's term is within
// h^2 / 32 + 5e-15 + u |term|; both sums, in blocks of kLossBlockRows rows, add at most
// gamma(kLossBlockRows + blocks) x the sum of |term|s (taken as magnitude + n, the terms of
// the two within 1 of each other). The bound is doubled for good measure.
double bounded_sum_reach(const BoundedSum& s, std::size_t rows) {
  const double n = static_cast<double>(rows);
  const double total = s.value + s.magnitude + s.spread;
  if (!std::isfinite(total) || !(total < 1e200)) return __builtin_inf();
  constexpr double kUnit = 0x1p-53;
  const double depth = static_cast<double>(kLossBlockRows) + n / kLossBlockRows + 4.0;
  const double gamma = depth * kUnit / (1.0 - depth * kUnit);
  const double per_row = 1.0 / (kTailSteps * kTailSteps * 32.0) + 2e-14;
  return 2.0 * (n * per_row + 2e-15 * s.spread + (2.0 * gamma + kUnit) * (s.magnitude + 2.0 * n));
}

// The logistic loss's term of a row of label y at margin m from the table, adding to the sum's
// magnitude and spread (see BoundedSum).
inline void add_table_term(const double* tail, double m, double y, BoundedSum& s) {
  const double ym = y * m;
  s.spread += std::fabs(m) + std::fabs(ym);
  const double t = table_softplus(tail, m) - ym;
  s.value += t;
  s.magnitude += std::fabs(t);
}

// One try of table_logistic_sums: its margin of row i is direct[i], or base[i] + step u[i] when
// direct is null (as TryMargins forms it).
struct TableTry {
  const double* direct = nullptr;
  const double* base = nullptr;
  const double* u = nullptr;
  double step = 0.0;
};

using TableQuad = double __attribute__((vector_size(32)));
using TableBits = int64_t __attribute__((vector_size(32)));
using TableInts = int32_t __attribute__((vector_size(16)));

// add_table_term of rows [begin, end) at each try's margins into out[k] (count tries): four rows
// side by side, each lane a sum of its own, the lanes and the rows after the last four then
// added up in order. The sums only bound the exact ones (bounded_sum_reach allows any order of
// blocks of at most kLossBlockRows terms), so their own order is free, and fixed.
__attribute__((target_clones("avx2", "default"))) void table_logistic_sums(
    const double* tail, const double* y, const TableTry* tries, std::size_t count,
    std::size_t begin, std::size_t end, BoundedSum* out) {
  const TableBits abs_bits = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  const double last = static_cast<double>(kTailEntries - 1);
  const std::size_t whole = begin + (end - begin) / 4 * 4;
  for (std::size_t k = 0; k < count; ++k) {
    const TableTry t = tries[k];
    TableQuad value = {0.0, 0.0, 0.0, 0.0};
    TableQuad magnitude = value;
    TableQuad spread = value;
    for (std::size_t i = begin; i < whole; i += 4) {
      TableQuad m;
      if (t.direct != nullptr) {
        std::memcpy(&m, t.direct + i, sizeof m);
      } else {
        TableQuad base;
        TableQuad u;
        std::memcpy(&base, t.base + i, sizeof base);
        std::memcpy(&u, t.u + i, sizeof u);
        m = base + t.step * u;
      }
      TableQuad yv;
      std::memcpy(&yv, y + i, sizeof yv);
      const TableQuad a =
          reinterpret_cast<TableQuad>(reinterpret_cast<TableBits>(m) & abs_bits) * kTailSteps;
      const TableBits inside = a < last;
      const TableQuad at = reinterpret_cast<TableQuad>(reinterpret_cast<TableBits>(a) & inside);
      const TableInts j = __builtin_convertvector(at, TableInts);
      const TableQuad frac = at - __builtin_convertvector(j, TableQuad);
      const TableQuad t0 = {tail[j[0]], tail[j[1]], tail[j[2]], tail[j[3]]};
      const TableQuad t1 = {tail[j[0] + 1], tail[j[1] + 1], tail[j[2] + 1], tail[j[3] + 1]};
      const TableQuad line = t0 + frac * (t1 - t0);
      const TableQuad f = reinterpret_cast<TableQuad>(reinterpret_cast<TableBits>(line) & inside);
      // max(m, 0.0) as std::max forms it: m unless m < 0 (a NaN stays).
      const TableQuad top =
          reinterpret_cast<TableQuad>(reinterpret_cast<TableBits>(m) & ~(m < 0.0));
      const TableQuad ym = yv * m;
      const TableQuad term = (top + f) - ym;
      spread += reinterpret_cast<TableQuad>(reinterpret_cast<TableBits>(m) & abs_bits) +
                reinterpret_cast<TableQuad>(reinterpret_cast<TableBits>(ym) & abs_bits);
      value += term;
      magnitude += reinterpret_cast<TableQuad>(reinterpret_cast<TableBits>(term) & abs_bits);
    }
    BoundedSum s;
    s.value = ((value[0] + value[1]) + value[2]) + value[3];
    s.magnitude = ((magnitude[0] + magnitude[1]) + magnitude[2]) + magnitude[3];
    s.spread = ((spread[0] + spread[1]) + spread[2]) + spread[3];
    for (std::size_t i = whole; i < end; ++i) {
      const double m = t.direct != nullptr ? t.direct[i] : t.base[i] + t.step * t.u[i];
      add_table_term(tail, m, y[i], s);
    }
    out[k] = s;
  }
}

// Most of a refinement's line steps are settled far from the loss before: the tries of a tree
// whose refit does not fit raise the loss by whole units, and a step that fits lowers it as
// much. Such a comparison needs no logarithm: the sums from the table are within a known
// distance of the exact ones, and when they lie further apart than that the exact sums are
// ordered as they are. Only the comparisons the table leaves open are summed exactly. Serves
// the unweighted logistic loss and the paired rank loss, whose softplus terms it bounds.
template <class Loss>
struct BoundedLineEvaluation {
  const LineStepPlan& plan;
  const LineStepTries& tries;
  const std::size_t* partner;
  const double* y;
  const double* tail = softplus_tail_table();
  // The labels' row groups (see LossLabels) and each group's rows of label 0 and of label 1 (at
  // 2 g and 2 g + 1), when they cover the rows and the loss is not paired: see grouped_sums.
  std::span<const uint32_t> group_of;
  std::span<const uint32_t> group_firsts;
  std::span<const uint32_t> label_rows;
  // Where grouped_sums keeps its work areas (set whenever label_rows is).
  LineStepHistory* work = nullptr;

  // The term of row i at margin m (and partner margin `other`) from the table, adding the
  // row's spread.
  double term(double m, double other, std::size_t i, double& spread) const {
    if constexpr (Loss::kPaired) {
      const double d = m - other;
      return table_softplus(tail, y[i] > 0.5 ? -d : d);
    } else {
      const double ym = y[i] * m;
      spread += std::fabs(m) + std::fabs(ym);
      return table_softplus(tail, m) - ym;
    }
  }

  template <std::size_t Count, class Margin>
  std::array<BoundedSum, Count> sums(Margin&& margin) const {
    if constexpr (!Loss::kPaired) {
      if (!label_rows.empty()) return grouped_sums<Count>(margin);
    }
    const std::size_t n = tries.rows();
    const auto partials =
        parallel_chunk_partials(n, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
          std::array<BoundedSum, Count> s{};
          for (std::size_t i = begin; i < end; ++i) {
            if constexpr (Loss::kPaired) {
              // The partners lie anywhere: a row a few ahead has its partner's values fetched.
              if (i + kPrefetchRows < end) prefetch_row(partner[i + kPrefetchRows]);
            }
            for (std::size_t k = 0; k < Count; ++k) {
              const double m = margin(k, i);
              const double other = Loss::kPaired ? margin(k, partner[i]) : 0.0;
              const double t = term(m, other, i, s[k].spread);
              s[k].value += t;
              if constexpr (!Loss::kPaired) s[k].magnitude += std::fabs(t);
            }
          }
          return s;
        });
    std::array<BoundedSum, Count> out = fold_bounded_sums(partials);
    if constexpr (Loss::kPaired) {
      for (BoundedSum& sum : out) sum.magnitude = sum.value;
    }
    return out;
  }
  // sums() with each row group's terms found once, at its first row, for the group's rows whose
  // margins before, base and u have that row's bits and whose label is 0 or 1: each such row's
  // term is the first row's term at its label, and the group adds each label's term times its
  // count of such rows. Every other row adds its own terms. Only the rounding of the sums moves:
  // a group's products are rounded once and added within blocks of kLossBlockRows / 2 groups,
  // two a group, the rows' and the groups' block sums added up apart and then together, so no
  // term passes through more roundings than bound() allows for (at most n / 2 groups).
  template <std::size_t Count, class Margin>
  std::array<BoundedSum, Count> grouped_sums(Margin&& margin) const {
    const std::size_t n = tries.rows();
    const std::size_t n_groups = group_firsts.size();
    const double* const before = tries.before.data();
    const double* const base = tries.base.data();
    const double* const u = tries.u.data();
    // Margins kept per group of these very groups: every row holds its group's in every bit.
    const bool kept_by_group = tries.row_group.data() == group_of.data();
    using Key = GroupMarginKey;
    work->group_keys.resize(n_groups);
    Key* const keys = work->group_keys.data();
    parallel_for_chunks(n_groups, 4096, [&](std::size_t begin, std::size_t end) {
      for (std::size_t g = begin; g < end; ++g) {
        const std::size_t f = kept_by_group ? g : group_firsts[g];
        keys[g] = {before[f], base[f], u[f]};
      }
    });
    struct RowPart {
      std::array<BoundedSum, Count> s{};
      std::vector<uint32_t> own;  // rows of label 0 or 1 that add their own terms
    };
    // With margins kept once a group and every label 0 or 1, no row adds terms of its own.
    std::size_t labelled = 0;
    if (kept_by_group) {
      for (const uint32_t c : label_rows) labelled += c;
    }
    std::vector<RowPart> rows;
    if (labelled != n) {
      rows = parallel_chunk_partials(n, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
        RowPart part;
        for (std::size_t i = begin; i < end; ++i) {
          if (i + kPrefetchRows < end) {
            const char* const ahead =
                reinterpret_cast<const char*>(keys + group_of[i + kPrefetchRows]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + sizeof(Key) - 1);
          }
          const int label = label_class(y[i]);
          if (label >= 0 && kept_by_group) continue;
          const Key& key = keys[group_of[i]];
          if (label >= 0 && same_bits(before[i], key.before) && same_bits(base[i], key.base) &&
              same_bits(u[i], key.u)) {
            continue;
          }
          if (label >= 0) part.own.push_back(static_cast<uint32_t>(i));
          for (std::size_t k = 0; k < Count; ++k) {
            const double t = term(margin(k, i), 0.0, i, part.s[k].spread);
            part.s[k].value += t;
            part.s[k].magnitude += std::fabs(t);
          }
        }
        return part;
      });
    }
    work->shared_label_rows.assign(label_rows.begin(), label_rows.end());
    uint32_t* const counts = work->shared_label_rows.data();
    for (const RowPart& part : rows) {
      for (const uint32_t i : part.own) --counts[2 * group_of[i] + label_class(y[i])];
    }
    const auto groups = label_group_sums<Count>(margin, counts);
    std::array<BoundedSum, Count> own{}, shared{}, out{};
    auto add = [](std::array<BoundedSum, Count>& to, const std::array<BoundedSum, Count>& p) {
      for (std::size_t k = 0; k < Count; ++k) {
        to[k].value += p[k].value;
        to[k].magnitude += p[k].magnitude;
        to[k].spread += p[k].spread;
      }
    };
    for (const RowPart& part : rows) add(own, part.s);
    for (const auto& p : groups) add(shared, p);
    add(out, own);
    add(out, shared);
    return out;
  }
  // The groups' part of grouped_sums: per block of kLossBlockRows / 2 groups, each group's terms
  // at its first row's margins for the labels 0 and 1, times its counts of rows of each label.
  template <std::size_t Count, class Margin>
  std::vector<std::array<BoundedSum, Count>> label_group_sums(Margin&& margin,
                                                              const uint32_t* counts) const {
    static constexpr std::array<double, 2> kLabels{0.0, 1.0};
    return parallel_chunk_partials(
        group_firsts.size(), kLossBlockRows / 2, [&](std::size_t begin, std::size_t end) {
          std::array<BoundedSum, Count> s{};
          for (std::size_t g = begin; g < end; ++g) {
            if (counts[2 * g] == 0 && counts[2 * g + 1] == 0) continue;
            // The group's margins and their softplus, which both labels' terms read.
            const std::size_t f = group_firsts[g];
            std::array<double, Count> margins{}, softplus{};
            for (std::size_t k = 0; k < Count; ++k) {
              margins[k] = margin(k, f);
              softplus[k] = table_softplus(tail, margins[k]);
            }
            for (std::size_t c = 0; c < 2; ++c) {
              if (counts[2 * g + c] == 0) continue;
              const double count = static_cast<double>(counts[2 * g + c]);
              for (std::size_t k = 0; k < Count; ++k) {
                const double m = margins[k];
                const double ym = kLabels[c] * m;
                const double t = softplus[k] - ym;
                s[k].value += count * t;
                s[k].magnitude += count * std::fabs(t);
                s[k].spread += count * (std::fabs(m) + std::fabs(ym));
              }
            }
          }
          return s;
        });
  }
  // 0 or 1 for a label of those bits, else -1.
  static int label_class(double y) { return same_bits(y, 0.0) ? 0 : same_bits(y, 1.0) ? 1 : -1; }
  // Whether sums() reads every row's own margins, unpaired and without groups: then the wide
  // table_logistic_sums forms them, try by try over each block (see flat_sums).
  bool flat() const {
    if constexpr (Loss::kPaired) {
      return false;
    } else {
      return label_rows.empty() && tries.row_group.empty();
    }
  }
  // sums() of Count tries, the first the margins before when before_first, the others at
  // plan.steps from step_at on (the margins TryMargins forms), by table_logistic_sums.
  template <std::size_t Count>
  std::array<BoundedSum, Count> flat_sums(bool before_first, std::size_t step_at) const {
    std::array<TableTry, Count> list{};
    for (std::size_t k = 0; k < Count; ++k) {
      if (before_first && k == 0) {
        list[k].direct = tries.before.data();
      } else {
        list[k] = {nullptr, tries.base.data(), tries.u.data(),
                   plan.steps[step_at + k - (before_first ? 1 : 0)]};
      }
    }
    const auto partials =
        parallel_chunk_partials(tries.rows(), kLossBlockRows, [&](std::size_t b, std::size_t e) {
          std::array<BoundedSum, Count> s{};
          table_logistic_sums(tail, y, list.data(), Count, b, e, s.data());
          return s;
        });
    std::array<BoundedSum, Count> out = fold_bounded_sums(partials);
    return out;
  }
  std::array<BoundedSum, 2> first() const {
    if (flat()) return flat_sums<2>(true, 0);
    return sums<2>(TryMargins(plan, tries).first());
  }
  std::array<BoundedSum, kRefitBacktracks> rest() const {
    if (flat()) return flat_sums<kRefitBacktracks>(false, 1);
    return sums<kRefitBacktracks>(TryMargins(plan, tries).rest());
  }
  // first() and rest() in one pass: the loss before, then every try.
  std::array<BoundedSum, kRefitBacktracks + 2> all() const {
    if (flat()) return flat_sums<kRefitBacktracks + 2>(true, 0);
    return sums<kRefitBacktracks + 2>(TryMargins(plan, tries).all());
  }
  void prefetch_row(std::size_t p) const {
    const std::size_t at = tries.entry(p);
    __builtin_prefetch(tries.before.data() + at);
    __builtin_prefetch(tries.base.data() + at);
    __builtin_prefetch(tries.u.data() + at);
  }
  // Below about this distance between the loss at a try and the loss before, the bounded sums
  // cannot tell them apart (the table's share of bound(), which the rest hardly adds to).
  double blind_distance() const {
    return 4.0 * static_cast<double>(tries.rows()) / (kTailSteps * kTailSteps * 32.0);
  }

  // bounded_sum_reach of the tries' rows.
  double bound(const BoundedSum& s) const { return bounded_sum_reach(s, tries.rows()); }
};

// How a try's loss compares with the loss before, as far as the bounded sums tell.
enum class Settled : uint8_t { kNotRaised, kRaised, kOpen };

template <class Loss>
Settled settle(const BoundedLineEvaluation<Loss>& eval, const BoundedSum& before,
               const BoundedSum& after) {
  const double reach = eval.bound(before) + eval.bound(after);
  if (!std::isfinite(reach)) return Settled::kOpen;
  if (after.value + reach < before.value) return Settled::kNotRaised;
  if (after.value - reach > before.value) return Settled::kRaised;
  return Settled::kOpen;
}

// search_line_step with every comparison the bounded sums settle taken from them, the first one
// they leave open and all after it from the exact sums. The exact search rejects each try
// before it as the bounded sums did, so both return the same step. The history only chooses
// which sums are formed: after a call whose first try the bounded sums left open (losses a
// rounding apart, as when the refits no longer change the trees), the next one sums exactly at
// once until a call's exact losses lie apart again; after a call that rejected its first try,
// the bounded sums of all tries take one pass.
template <class Loss>
double search_line_step_bounded(const LineStepPlan& plan, LineEvaluation<Loss>& exact,
                                const BoundedLineEvaluation<Loss>& bounded,
                                LineStepHistory& history) {
  if (history.first_open) {
    std::array<double, 2> first{};
    double step = 0.0;
    if (history.first_rejected && plan.n_tries > 1) {
      const std::array<double, kRefitBacktracks + 2> sums = exact.all();
      first = {sums[0], sums[1]};
      step = search_all_tries(plan, sums);
    } else {
      first = exact.first();
      step = search_line_step_from(plan, exact, first);
    }
    history.first_open = !(std::fabs(first[1] - first[0]) > bounded.blind_distance());
    history.first_rejected = !loss_not_raised(first[0], first[1]);
    return step;
  }
  const bool at_once = history.first_rejected && plan.n_tries > 1;
  std::array<BoundedSum, kRefitBacktracks + 2> sums{};
  if (at_once) {
    sums = bounded.all();
  } else {
    const std::array<BoundedSum, 2> first = bounded.first();
    std::copy(first.begin(), first.end(), sums.begin());
  }
  const Settled at_first = settle(bounded, sums[0], sums[1]);
  history.first_open = at_first == Settled::kOpen;
  history.first_rejected = at_first != Settled::kNotRaised;
  if (at_first == Settled::kOpen) return search_line_step(plan, exact);
  if (at_first == Settled::kNotRaised) return plan.alphas[0];
  if (plan.n_tries == 1) return -1.0;
  if (!at_once) {
    const std::array<BoundedSum, kRefitBacktracks> rest = bounded.rest();
    std::copy(rest.begin(), rest.end(), sums.begin() + 2);
  }
  for (std::size_t k = 0; k < kRefitBacktracks; ++k) {
    const Settled at = settle(bounded, sums[0], sums[k + 2]);
    if (at == Settled::kNotRaised) return plan.alphas[k + 1];
    if (at == Settled::kRaised) continue;
    // Open from try k + 1 on: the exact losses of the tries from there.
    const double loss_before = exact.first()[0];
    const TrySums rest = exact.rest();
    for (std::size_t j = k; j < rest.size(); ++j) {
      if (loss_not_raised(loss_before, rest[j])) return plan.alphas[j + 1];
    }
    return -1.0;
  }
  return -1.0;
}

// history.group_label_rows: each row group's rows of label 0 and of label 1 (at 2 g and
// 2 g + 1), once for a run's labels and groups; none when the labels are not grouped or hold
// more than half as many groups as rows.
void group_label_rows(const LossLabels& labels, std::size_t n, LineStepHistory& history) {
  const std::size_t n_groups = labels.group_firsts.size();
  if (!groups_cover(labels, n) || 2 * n_groups > n || n > UINT32_MAX) {
    history.group_label_rows.clear();
    return;
  }
  if (history.group_label_rows.size() == 2 * n_groups) return;
  history.group_label_rows.assign(2 * n_groups, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const double y = labels.y[i];
    const int label = same_bits(y, 0.0) ? 0 : same_bits(y, 1.0) ? 1 : -1;
    if (label >= 0) ++history.group_label_rows[2 * labels.group_of[i] + label];
  }
}

}  // namespace

LossOrder bounded_loss_order(const LossLabels& labels, std::span<const double> after, double limit,
                             std::span<const double> before) {
  const std::size_t n = labels.y.size();
  const bool against_before = std::isnan(limit);
  if (labels.task != Task::kBinary || after.size() != n || (against_before && before.size() != n) ||
      (!against_before && !std::isfinite(limit))) {
    return LossOrder::kOpen;
  }
  const double* const tail = softplus_tail_table();
  const double* const y = labels.y.data();
  const std::array<TableTry, 2> list{TableTry{after.data()}, TableTry{before.data()}};
  const auto partials =
      parallel_chunk_partials(n, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
        std::array<BoundedSum, 2> s{};
        table_logistic_sums(tail, y, list.data(), against_before ? 2 : 1, begin, end, s.data());
        return s;
      });
  std::array<BoundedSum, 2> sums{};
  for (const auto& p : partials) {
    for (std::size_t k = 0; k < 2; ++k) {
      sums[k].value += p[k].value;
      sums[k].magnitude += p[k].magnitude;
      sums[k].spread += p[k].spread;
    }
  }
  // A known limit is exact: only the sums at `after` stand apart from theirs.
  const double reach =
      bounded_sum_reach(sums[0], n) + (against_before ? bounded_sum_reach(sums[1], n) : 0.0);
  const double loss_before = against_before ? sums[1].value : limit;
  if (!std::isfinite(reach)) return LossOrder::kOpen;
  if (sums[0].value + reach < loss_before) return LossOrder::kNotRaised;
  if (sums[0].value - reach > loss_before) return LossOrder::kRaised;
  return LossOrder::kOpen;
}

double accepted_line_step(const LossLabels& labels, std::span<const double> weights,
                          const LineStepTries& tries) {
  LineStepHistory history;
  return accepted_line_step(labels, weights, tries, history);
}

double accepted_line_step(const LossLabels& labels, std::span<const double> weights,
                          const LineStepTries& tries, LineStepHistory& history) {
  const LineStepPlan plan = line_step_plan(tries.alpha, tries.lr);
  const LossRows rows{labels.task, labels.y, weights, labels.partner};
  return visit_row_loss(rows, [&](const auto& loss) {
    using Loss = std::decay_t<decltype(loss)>;
    LineEvaluation<Loss> eval{loss, plan, tries, labels.partner.data(), nullptr, {}, {}};
    if (groups_cover(labels, tries.rows())) {
      eval.group_of = labels.group_of;
      eval.group_firsts = labels.group_firsts;
    }
    constexpr bool kBounded = std::is_same_v<Loss, RowLoss<LossKind::kLogistic>> || Loss::kPaired;
    if constexpr (kBounded) {
      if (weights.empty()) {
        BoundedLineEvaluation<Loss> bounded{
            plan, tries,  labels.partner.data(), labels.y.data(), softplus_tail_table(), {}, {},
            {},   nullptr};
        if constexpr (!Loss::kPaired) {
          group_label_rows(labels, tries.rows(), history);
          if (!history.group_label_rows.empty()) {
            bounded.group_of = labels.group_of;
            bounded.group_firsts = labels.group_firsts;
            bounded.label_rows = history.group_label_rows;
            bounded.work = &history;
          }
        }
        eval.history = &history;
        history.before_written = false;
        const double step = search_line_step_bounded(plan, eval, bounded, history);
        // The next call's margins before are this call's again (the tree taken out and put
        // back, mostly the same bits) only when no try was kept.
        history.before_kept = history.before_written && step < 0.0;
        return step;
      }
    }
    return search_line_step(plan, eval);
  });
}

}  // namespace orvane
