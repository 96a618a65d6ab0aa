// The training loss that every pass refitting leaves of a finished tree is held to: a pass may
// only keep a change that does not raise it. The refits take Newton steps from margins that can
// lie far from the optimum (a Poisson leaf whose rows carry a small predicted mean and a few
// large counts, a tree whose own output is taken out of margins that already fit), and a full
// step from there can overshoot; the passes back such a step off until the loss does not rise.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "record/fit_plan.h"
#include "tree/decision_tree.h"

namespace orvane {

// Sum over the rows of one task's training loss at margins s, times the cleaned sample weight
// when weights are given:
//   "binary": ln(1 + e^s) - y s;  "poisson": e^s - y s;
//   "rank": the pair loss of the gradients' pairs: ln(1 + e^-(s - s_partner)) for a positive row
//           (label > 0.5), ln(1 + e^(s - s_partner)) for any other (the logistic loss of the
//           binary labels when only one class is present);
//   any other task: (s - y)^2.
// Rows are summed in 1024-row blocks and the block sums in block order, so the sum never depends
// on the thread count. A sum that is not a number counts as +infinity.
double refit_loss_sum(Task task, std::span<const double> y, std::span<const double> s,
                      std::span<const double> weights = {});

// The labels of refit_loss_sum with, for "rank" with both classes present, the row each row is
// paired with: the pairing depends on the labels alone, and the passes after training sum the
// loss of the same labels many times, so they pair the rows once.
struct LossLabels {
  Task task = Task::kRegression;
  std::span<const double> y;
  std::vector<std::size_t> partner;
  // Optional groups of rows whose margins mostly agree in every bit (each row's group, and each
  // group's first row; see RowGroups): a loss whose logarithm or exponential reads the row's own
  // margin finds it once per group, and a row whose margin has its group's first row's bits
  // takes that value, the one its own computation gives. Any grouping gives the same sums.
  std::span<const uint32_t> group_of;
  std::span<const uint32_t> group_firsts;
};

LossLabels loss_labels(Task task, std::span<const double> y);

// refit_loss_sum(labels.task, labels.y, s, weights), with the pairing formed beforehand.
double refit_loss_sum(const LossLabels& labels, std::span<const double> s,
                      std::span<const double> weights = {});

// A refit that replaces a tree's outputs old_out by new_out (both per row, unscaled) in margins
// that hold `without` (the margins with the tree taken out) plus step x the tree's output.
struct TreeRefit {
  std::span<const double> without;
  std::span<const double> old_out;
  std::span<const double> new_out;
  double step = 0.0;
  // Whether the three hold one value per group of the memo's exact groups (see
  // set_exact_refit_groups), in group order, instead of one per row: every row of a group has
  // its group's inputs in every bit, so a caller that keeps them by group need not spread them
  // over the rows. Only for a memo with exact groups.
  bool by_group = false;
};

// The fractions of a refit the step control may try: 1, 1/2, ..., 1/64, or only the whole refit
// (a refit that no blend of the two trees can form).
enum class RefitFractions : uint8_t { kHalving, kWholeOnly };

// A margin (or for a paired loss the difference of a row's and its partner's margins) with the
// logarithm or exponential of refit_loss_sum's term there (the part of the term that costs).
struct MarginCore {
  double margin = 0.0;
  double core = 0.0;
};

// What a row's margins in a refit are formed from: the margins without the tree and its two
// outputs.
struct RefitRowInputs {
  double without = 0.0;
  double old_out = 0.0;
  double new_out = 0.0;
};

// An evaluation of `count` fractions of a loss whose core reads the row's own margin alone:
// entry [g count + k] holds the margin and core of fraction k at group g's first row. Keeping
// an evaluation then writes nothing a row: the two swap.
struct GroupedEvaluation {
  std::size_t count = 0;
  std::vector<MarginCore> group_entries;
};

// What a RefitLossMemo serves; another task, labels or weights (by address and length) start it
// anew.
struct RefitLossRows {
  Task task = Task::kRegression;
  const double* labels = nullptr;
  std::size_t n_rows = 0;
  const double* weights = nullptr;
  std::size_t n_weights = 0;
  // "rank" with both classes present: the row each row is paired with.
  std::vector<std::size_t> partner;
};

// The memo's groups of rows whose margins were equal when they were formed.
struct RefitRowGroups {
  // Each row's group, and the first row of each group in row order (empty until the first
  // evaluation, and again when many rows have left their groups: the next evaluation forms them
  // anew).
  std::vector<uint32_t> group_of;
  std::vector<std::size_t> group_firsts;
  // Per 1024-row block of the last grouped row pass: how many of its rows' margins differed
  // from their group's (each computed its own cores).
  std::vector<uint32_t> rows_apart;
};

// Groups the caller vouched for (see set_exact_refit_groups): every row's inputs are then its
// group's first row's in every bit, and a row's term at a fraction is its group's term for the
// row's label. Each pair of a group and a label that some row holds is a code, numbered in the
// order of the groups, label 0 before 1: row_code[i] is row i's code, code_group and code_label
// each code's group and label, code_rows its number of rows, and terms[c C + k] the term of
// fraction k of the evaluation in progress at code c's group's margin and label.
struct ExactRefitCodes {
  bool vouched = false;
  std::vector<uint32_t> row_code;
  std::vector<uint32_t> code_group;
  std::vector<uint8_t> code_label;
  std::vector<uint32_t> code_rows;
  std::vector<double> terms;
  // The codes of group g are group_codes[g] .. group_codes[g + 1] - 1 (codes are numbered in
  // the order of the groups): the pass that forms a run of groups' entries forms their codes'
  // terms with them.
  std::vector<uint32_t> group_codes;
};

// The memo's evaluations: the kept one (valid when `kept`), fraction `kept_fraction` of
// kept_groups for a grouped loss, else of kept_entries, and the one in progress.
struct RefitEvaluations {
  bool kept = false;
  std::size_t kept_fraction = 0;
  GroupedEvaluation kept_groups;
  GroupedEvaluation next_groups;
  // A loss whose core also reads the partner's margin: an evaluation of `stride` fractions holds
  // the core of fraction k of row i at [k n_rows + i], in `margin` the difference of the row's
  // and its partner's margins that the core reads (each fraction's rows in a run of their own,
  // so that the next evaluation reads the kept fraction's in one stream). Keeping one swaps the
  // two.
  std::size_t kept_stride = 1;
  std::vector<MarginCore> kept_entries;
  std::size_t next_stride = 1;
  std::vector<MarginCore> next_entries;
};

// What the memo keeps of the refits it served.
struct RefitStepRecord {
  // How many refits in a row, up to the last one on the memo, had their whole step rejected.
  // From two on, the next one sums its smaller fractions in the same pass as the whole one, as
  // where nearly every refit needs them. A single rejection says little: on rows of few
  // distinct margins most are a rounding of one refit among refits accepted whole, and summing
  // six more fractions of every group for the refit after it costs more than the extra pass the
  // few runs of rejections take.
  uint32_t rejected_run = 0;
  // The loss sums the last refit compared, in the order of its fractions (the old margins, the
  // whole refit, then each halving), the first n_sums of them summed: what a test holds against
  // sums formed afresh.
  static constexpr std::size_t kMaxFractions = 8;
  std::array<double, kMaxFractions> sums{};
  std::size_t n_sums = 0;
};

// What the step control keeps between the loss sums of refits on one task, labels and weights:
// a group per set of rows whose margins were equal when the groups were formed (rows no tree
// tells apart), and the margins of the last evaluation it kept, with each group's logarithm or
// exponential there (the part of refit_loss_sum's term that costs). An evaluation forms each
// group's margins from its first row and their cores once (taking a core from the kept
// evaluation where the group's margin is the same there in every bit); a row then takes its
// group's core wherever its own margin has the bits of the group's, else (a rank pair, or a row
// apart from its group) one of an earlier fraction of the same row with the same margin, or
// computes it: each value is the one the row's own computation would give. A refit the loss
// rejects tries seven fractions, and late in training most refits are rejected by rounding alone
// (they move few margins at all), so the loss sums dominate the refit unless they are shared.
struct RefitLossMemo {
  RefitLossRows rows;
  RefitRowGroups groups;
  ExactRefitCodes exact;
  RefitEvaluations evaluations;
  RefitStepRecord steps;
};

// refit_loss_sum(labels, m) for a pass over the rows that forms the margins m itself, so that
// the loss is summed as the pass leaves each block of rows, not in a pass of its own that reads
// them all again. The row groups' logarithms or exponentials are found first at the groups'
// first rows' margins (which the caller forms before its pass, as its pass will form them);
// then each block of rows adds its terms as refit_loss_sum's block does, and total() adds the
// blocks in order. Only for a loss whose term reads the row's own margin, without weights, with
// groups that cover the rows: otherwise ready() is false and the caller sums with refit_loss_sum.
class RowPassLossSum {
 public:
  RowPassLossSum(const LossLabels& labels, std::span<const double> first_margins);
  bool ready() const { return ready_; }
  // Adds rows [begin, end) at margins m (m[i] for row i); begin is where a block of rows starts
  // (a multiple of kRowPassLossBlock), and each block is added by one call. Calls for different
  // blocks may run side by side.
  void add_rows(const double* m, std::size_t begin, std::size_t end);
  // refit_loss_sum's value once every row was added.
  double total() const;

  static constexpr std::size_t kRowPassLossBlock = 1024;
  // A call given this many whole blocks adds them up side by side, the faster way: a pass that
  // hands over runs of kSideBySide blocks lets it.
  static constexpr std::size_t kSideBySide = 4;

 private:
  const LossLabels* labels_ = nullptr;
  bool ready_ = false;
  // Per row group, its first row's margin and core; per block, its sum.
  std::vector<MarginCore> groups_;
  std::vector<double> partials_;
};

// The step control of a refit: the largest a of the fractions for which the loss at
// without + step (old_out + a (new_out - old_out)) is not above the loss at
// without + step old_out, or 0 when none is. `memo` keeps the losses of the accepted margins (or
// of the old ones when none is accepted) for the caller's next refit on the same rows.
double accepted_refit_fraction(Task task, std::span<const double> y,
                               std::span<const double> weights, const TreeRefit& refit,
                               RefitLossMemo& memo,
                               RefitFractions fractions = RefitFractions::kHalving);

// Gives the memo, for the binary loss of labels y (each 0 or 1) without weights, groups of rows
// that the caller knows to share every input of every refit to come in every bit (rows that no
// tree tells apart and that start from the same margins): then no row's margin is formed at
// all, each row adds its group's term. Returns false, leaving the memo to group the rows itself,
// when there are weights, a label is neither 0 nor 1 or the groups do not cover the rows.
bool set_exact_refit_groups(RefitLossMemo& memo, std::span<const double> y,
                            std::span<const double> weights, std::span<const uint32_t> group_of,
                            std::span<const uint32_t> group_firsts);

// The fractions a refit of `before` into `tree` may try: halving only when every blend of the two
// can be formed.
RefitFractions refit_fractions(const DecisionTree& tree, const DecisionTree& before);

// Moves every output parameter of `tree` (leaf values, ramp, leaf-pair and quadratic slopes,
// lookup-table values) to before + a (tree - before), so that each row's output becomes
// old + a (new - old); a = 0 puts `before` back as it was. Returns false, changing nothing, when
// a is not 0 and the two trees differ in anything but those parameters (then no blend is linear).
bool blend_tree_outputs(DecisionTree& tree, const DecisionTree& before, double a);

// Whether blend_tree_outputs can form every blend of the two trees.
bool tree_outputs_blendable(const DecisionTree& tree, const DecisionTree& before);

// The rule every step control keeps a change by: its training loss `after` is not above the loss
// `before` it, or it is finite where that one is not.
inline bool loss_not_raised(double before, double after) {
  return after <= before || (!std::isfinite(before) && std::isfinite(after));
}

// How the loss at some margins compares with a loss before them, as far as sums from a table of
// the logistic loss tell (the sums accepted_line_step settles most of its tries by): surely not
// above it, surely above it, or open (only the exact sums can tell).
enum class LossOrder : uint8_t { kNotRaised, kRaised, kOpen };

// The order of refit_loss_sum(labels, after) against `limit`, or, when limit is NaN, against
// refit_loss_sum(labels, before) (for `before` of the same rows): kNotRaised only when
// loss_not_raised(limit or loss before, loss after) holds of the exact sums, kRaised only when
// it does not. Open for any loss but the unweighted logistic loss ("binary"), for a limit that is
// not finite and for margins that are not finite. One pass over the rows on the pool, with no
// logarithm: a caller sums exactly only what it leaves open.
LossOrder bounded_loss_order(const LossLabels& labels, std::span<const double> after, double limit,
                             std::span<const double> before = {});

// Number of halvings the step control tries before it keeps the old tree.
inline constexpr int kRefitBacktracks = 6;

// Tree t's weight in the served margins: its entry of the tree weights, 1 beyond the list.
inline double tree_weight(std::span<const double> tree_weights, std::size_t t) {
  return t < tree_weights.size() ? tree_weights[t] : 1.0;
}

// What the margins of the passes after training add of tree t's output: its tree weight (1 for
// a tree beyond the weights) x the learning rate.
inline double weighted_tree_step(std::span<const double> tree_weights, double learning_rate,
                                 std::size_t t) {
  return t < tree_weights.size() ? tree_weights[t] * learning_rate : learning_rate;
}

// The margins the step control of a refinement compares: `before` (the refined tree's old
// outputs in place), and base + (a_k lr) u for a_0 = alpha and a_k = a_(k-1) / 2 after it.
// With `row_group`, before, base and u hold one entry per row group, and row i's are those of
// group row_group[i]: a caller whose grouped rows hold their group's margins in every bit keeps
// them once a group.
struct LineStepTries {
  std::span<const double> before;
  std::span<const double> base;
  std::span<const double> u;
  double alpha = 0.0;
  double lr = 0.0;
  std::span<const uint32_t> row_group = {};

  std::size_t rows() const { return row_group.empty() ? before.size() : row_group.size(); }
  // Where row i's entries lie in before, base and u.
  std::size_t entry(std::size_t i) const { return row_group.empty() ? i : row_group[i]; }
};

// The first a_k, of alpha and its kRefitBacktracks halvings when alpha > 0 (else alpha alone),
// whose loss at base + (a_k lr) u is not above the loss at `before` (or is finite where that
// one is not), each loss refit_loss_sum(labels, margins, weights); -1 when none is. The losses
// before and at alpha take one pass over the rows, the halvings together one more.
double accepted_line_step(const LossLabels& labels, std::span<const double> weights,
                          const LineStepTries& tries);

// A row group's margins before, base and u: the key under which the grouped loss sums find the
// group's terms once, at its first row.
struct GroupMarginKey {
  double before = 0.0;
  double base = 0.0;
  double u = 0.0;
};

// What the line steps of one run of refinements on the same labels keep of the last call, to
// choose how the next one sums its losses (never what it answers): whether its first try was
// within rounding of the loss before, and whether it was rejected; and when it kept no try and
// summed its loss before exactly, each row's key there (its margin, or for the rank pairs the
// difference of the pair's margins) with the logarithm or exponential of the loss it gave.
// The next call's margins before are mostly those in every bit (its tree taken out and put
// back), and a row whose key is the kept one in every bit takes the kept value, the value its
// own computation would give.
struct LineStepHistory {
  bool first_open = false;
  bool first_rejected = false;
  bool before_kept = false;
  bool before_written = false;
  std::vector<double> before_keys;
  std::vector<double> before_cores;
  // For the run's labels and row groups: each group's rows of label 0 and of label 1.
  std::vector<uint32_t> group_label_rows;
  // Work areas of the grouped sums, kept so that the run's calls allocate them once: each
  // group's key, and each group's rows of label 0 and of label 1 that share its terms.
  std::vector<GroupMarginKey> group_keys;
  std::vector<uint32_t> shared_label_rows;
};

// accepted_line_step for one of a run of calls.
double accepted_line_step(const LossLabels& labels, std::span<const double> weights,
                          const LineStepTries& tries, LineStepHistory& history);

}  // namespace orvane
