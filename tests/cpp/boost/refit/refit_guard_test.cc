#include "boost/refit/refit_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/thread_pool.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

// The fraction the step control has to accept, found without any memo: the loss of every
// fraction summed afresh by refit_loss_sum.
double fraction_by_plain_sums(Task task, std::span<const double> y, std::span<const double> w,
                              const TreeRefit& r, RefitFractions fractions) {
  auto loss_at = [&](double a) {
    std::vector<double> m(y.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
      m[i] = r.without[i] + r.step * (r.old_out[i] + a * (r.new_out[i] - r.old_out[i]));
    }
    return refit_loss_sum(task, y, m, w);
  };
  auto accepted = [](double before, double after) {
    return after <= before || (!std::isfinite(before) && std::isfinite(after));
  };
  const double before = loss_at(0.0);
  if (accepted(before, loss_at(1.0))) return 1.0;
  if (fractions != RefitFractions::kHalving) return 0.0;
  double a = 1.0;
  for (int k = 0; k < kRefitBacktracks; ++k) {
    a *= 0.5;
    if (accepted(before, loss_at(a))) return a;
  }
  return 0.0;
}

// The fractions the step control tries, in its order: the old margins, the whole refit, halvings.
double fraction_tried(std::size_t k) {
  return k == 0 ? 0.0 : std::ldexp(1.0, 1 - static_cast<int>(k));
}

// Whether each loss sum the memo's last refit compared has the bits of refit_loss_sum at the
// same fraction's margins: a core taken from another row, fraction or evaluation is the same
// only when what it was computed from is.
::testing::AssertionResult sums_match_plain_sums(Task task, std::span<const double> y,
                                                 std::span<const double> w, const TreeRefit& r,
                                                 const RefitLossMemo& memo) {
  for (std::size_t k = 0; k < memo.steps.n_sums; ++k) {
    const double a = fraction_tried(k);
    std::vector<double> m(y.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
      m[i] = r.without[i] + r.step * (r.old_out[i] + a * (r.new_out[i] - r.old_out[i]));
    }
    const double plain = refit_loss_sum(task, y, m, w);
    if (!testing_util::same_bits(plain, memo.steps.sums[k])) {
      return ::testing::AssertionFailure()
             << "fraction " << a << ": memo sum " << memo.steps.sums[k] << ", plain sum " << plain;
    }
  }
  return ::testing::AssertionSuccess();
}

// How a refit moves the leaves of a tree: toward the labels, far past them, away from them, by
// rounding alone, by rounding in some leaves and far in the others, or to values the loss cannot
// sum.
enum class Move { kToward, kPast, kAway, kRounding, kRoundingSome, kNotANumber };

// Rows of a few kinds (rows of one kind share every input until a tree splits the kind by row),
// and trees over them refit one after another as the periodic refit does: each tree is taken out
// of the scores, refit, and put back with the fraction the step control accepted.
struct RefitRun {
  Task task;
  std::vector<double> y;
  std::vector<double> weights;
  std::vector<std::size_t> kind;
  std::vector<double> scores;
  std::mt19937_64 rng{7};
  double step = 0.3;

  RefitRun(Task t, std::size_t n, std::size_t kinds, bool weighted, bool scores_by_kind,
           bool one_class)
      : task(t), y(n), kind(n), scores(n, 0.0) {
    std::uniform_int_distribution<std::size_t> pick(0, kinds - 1);
    std::poisson_distribution<int> counts(1.5);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      kind[i] = pick(rng);
      if (t == Task::kPoisson) {
        y[i] = counts(rng);
      } else if (t == Task::kRegression) {
        y[i] = normal(rng);
      } else {
        y[i] = one_class ? 0.0 : static_cast<double>(rng() % 2);
      }
      if (scores_by_kind) scores[i] = 0.01 * static_cast<double>(kind[i] % 17);
    }
    // Zero weights drop a row's term whatever its margin.
    if (weighted) {
      for (std::size_t i = 0; i < n; ++i) weights.push_back(static_cast<double>(i % 4) * 0.5);
    }
  }

  // Each row's leaf in tree t: by kind, or (a splitting tree) by kind and row, so that rows of
  // one kind part.
  std::size_t leaf_of(std::size_t t, std::size_t i, std::size_t leaves) const {
    const bool splits = t % 3 == 2;
    const std::size_t key = kind[i] * 31 + t * 7 + (splits ? i % 2 : 0);
    return key % leaves;
  }

  // One refit of tree t through `memo`; returns whether it matched the plain sums. With
  // `by_group` (the first row of each of the memo's exact groups), the memo is handed each
  // group's inputs, its first row's, instead of every row's.
  ::testing::AssertionResult refit(std::size_t t, Move move, RefitFractions fractions,
                                   RefitLossMemo& memo, std::span<const uint32_t> by_group = {}) {
    const std::size_t n = y.size();
    const std::size_t leaves = 2 + t % 5;
    std::uniform_real_distribution<double> value(-0.5, 0.5);
    std::vector<double> old_values(leaves), new_values(leaves);
    for (double& v : old_values) v = value(rng);
    for (std::size_t l = 0; l < leaves; ++l) {
      const double d = value(rng);
      switch (move) {
        case Move::kToward:
          new_values[l] = old_values[l] + 0.1 * d;
          break;
        case Move::kPast:
          new_values[l] = old_values[l] + 40.0 * d;
          break;
        case Move::kAway:
          new_values[l] = old_values[l] + 3.0 * d;
          break;
        case Move::kRounding:
          new_values[l] = old_values[l] * (1.0 + 4e-16 * d);
          break;
        case Move::kRoundingSome:
          new_values[l] = l % 2 == 0 ? old_values[l] * (1.0 + 4e-16 * d) : old_values[l] + 3.0 * d;
          break;
        case Move::kNotANumber:
          new_values[l] = l == 0 ? std::numeric_limits<double>::quiet_NaN() : old_values[l];
          break;
      }
    }
    std::vector<double> without(n), old_out(n), new_out(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t l = leaf_of(t, i, leaves);
      old_out[i] = old_values[l];
      new_out[i] = new_values[l];
      without[i] = scores[i] - step * old_out[i];
    }
    const TreeRefit r{without, old_out, new_out, step};
    const double expected = fraction_by_plain_sums(task, y, weights, r, fractions);
    std::vector<double> group_without, group_old, group_new;
    for (const uint32_t first : by_group) {
      group_without.push_back(without[first]);
      group_old.push_back(old_out[first]);
      group_new.push_back(new_out[first]);
    }
    const TreeRefit given =
        by_group.empty() ? r : TreeRefit{group_without, group_old, group_new, step, true};
    const double a = accepted_refit_fraction(task, y, weights, given, memo, fractions);
    ::testing::AssertionResult same_sums = sums_match_plain_sums(task, y, weights, r, memo);
    if (!same_sums) return same_sums << " (tree " << t << ")";
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t l = leaf_of(t, i, leaves);
      const double out = old_values[l] + a * (new_values[l] - old_values[l]);
      scores[i] = without[i] + step * out;
    }
    if (a == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "tree " << t << ": accepted " << a << ", expected " << expected;
  }

  // A refit that changes the output of row p alone (by `delta`, margins moving by step x delta)
  // on a tree whose outputs follow the rows' kinds: the loss decides by that row (and, paired,
  // its partner), whatever the other rows share.
  ::testing::AssertionResult refit_one_row(std::size_t p, double delta, RefitLossMemo& memo) {
    const std::size_t n = y.size();
    std::vector<double> without(n), old_out(n), new_out(n);
    for (std::size_t i = 0; i < n; ++i) {
      old_out[i] = 0.05 * static_cast<double>(kind[i] % 5);
      new_out[i] = i == p ? old_out[i] + delta : old_out[i];
      without[i] = scores[i] - step * old_out[i];
    }
    const TreeRefit r{without, old_out, new_out, step};
    const double expected = fraction_by_plain_sums(task, y, weights, r, RefitFractions::kHalving);
    const double a = accepted_refit_fraction(task, y, weights, r, memo, RefitFractions::kHalving);
    ::testing::AssertionResult same_sums = sums_match_plain_sums(task, y, weights, r, memo);
    if (!same_sums) return same_sums << " (row " << p << ")";
    for (std::size_t i = 0; i < n; ++i) {
      scores[i] = without[i] + step * (old_out[i] + a * (new_out[i] - old_out[i]));
    }
    if (a == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "row " << p << " moved by " << delta << ": accepted "
                                         << a << ", expected " << expected;
  }

  // Scores moved between refits (as other trees would move them): what the memo kept of these
  // rows no longer holds.
  void move_scores(std::size_t every, double by) {
    for (std::size_t i = 0; i < scores.size(); i += every) scores[i] += by;
  }
};

// A memo kept over many refits gives every refit the fraction that plain loss sums give: for
// every loss, weighted or not, with rows that share all inputs, rows whose group parts later
// (the first evaluation groups rows by equal scores), refits accepted whole, halved, rejected,
// decided by rounding alone, or summing to no number.
TEST(RefitGuardTest, MemoAcceptsWhatPlainLossSumsAccept) {
  struct Case {
    std::string name;
    Task task;
    bool weighted, scores_by_kind, one_class;
  };
  const std::vector<Case> cases = {
      {"binary", Task::kBinary, false, true, false},
      {"binary equal start", Task::kBinary, false, false, false},
      {"binary weighted", Task::kBinary, true, true, false},
      {"poisson", Task::kPoisson, false, true, false},
      {"poisson weighted equal start", Task::kPoisson, true, false, false},
      {"rank pairs", Task::kRank, false, true, false},
      {"rank pairs weighted equal start", Task::kRank, true, false, false},
      {"rank one class", Task::kRank, false, true, true},
      {"regression", Task::kRegression, false, true, false},
      {"regression weighted", Task::kRegression, true, false, false},
  };
  const std::vector<Move> moves = {Move::kRounding,   Move::kRounding, Move::kAway, Move::kPast,
                                   Move::kToward,     Move::kRounding, Move::kAway, Move::kAway,
                                   Move::kNotANumber, Move::kRounding, Move::kPast, Move::kToward};
  for (const Case& c : cases) {
    // Above the row count at which the passes run on the pool, over several loss blocks.
    RefitRun run(c.task, 5000, 40, c.weighted, c.scores_by_kind, c.one_class);
    RefitLossMemo memo;
    for (std::size_t t = 0; t < 3 * moves.size(); ++t) {
      const RefitFractions fractions =
          t % 7 == 6 ? RefitFractions::kWholeOnly : RefitFractions::kHalving;
      EXPECT_TRUE(run.refit(t, moves[t % moves.size()], fractions, memo)) << c.name;
    }
  }
}

// Refits that move a single row, each accepted or rejected by that row's loss: the row is the
// first of its group, shares its group's inputs, or parts from them; between the refits some
// rows' scores move, so that their kept losses are stale.
TEST(RefitGuardTest, OneMovedRowDecidesTheRefit) {
  for (const Task task : {Task::kBinary, Task::kPoisson, Task::kRank}) {
    for (const bool equal_start : {false, true}) {
      RefitRun run(task, 5000, 40, false, !equal_start, false);
      RefitLossMemo memo;
      std::size_t step = 0;
      for (const std::size_t p : {0, 1, 2, 45, 1024, 3001, 4999}) {
        for (const double delta : {2.0, -2.0, 0.5, -0.5}) {
          EXPECT_TRUE(run.refit_one_row(p, delta, memo)) << static_cast<int>(task);
          run.move_scores(3 + step % 4, 0.25 * (step % 2 == 0 ? 1.0 : -1.0));
          ++step;
        }
      }
    }
  }
}

// Refits late in training, which move most margins by less than their rounding, so that a row's
// fractions share margins (and cores) with each other and with the kept evaluation: every loss
// sum the step control compares is the plain sum to the bit, on any number of threads.
TEST(RefitGuardTest, SumsOfRefitsThatMoveLittleAreThePlainSums) {
  const std::vector<Task> tasks = {Task::kBinary, Task::kPoisson, Task::kRank, Task::kRegression};
  const std::vector<Move> moves = {Move::kRounding, Move::kRoundingSome, Move::kRounding,
                                   Move::kRounding, Move::kAway,         Move::kRoundingSome};
  for (const Task task : tasks) {
    for (const bool weighted : {false, true}) {
      testing_util::for_each_thread_count([&] {
        RefitRun run(task, 5000, 300, weighted, true, false);
        // Margins from -12 to 12: the losses there move by more than their rounding when a
        // margin (or a pair's difference) moves by a unit in its last place.
        for (double& score : run.scores) score = 150.0 * score - 12.0;
        RefitLossMemo memo;
        for (std::size_t t = 0; t < 2 * moves.size(); ++t) {
          EXPECT_TRUE(run.refit(t, moves[t % moves.size()], RefitFractions::kHalving, memo))
              << static_cast<int>(task) << (weighted ? " weighted" : "");
        }
      });
    }
  }
}

// Groups of rows that share every input of every refit, as the periodic refit gives them (rows
// of one kind and parity: every tree below sends them to one leaf): the memo's sums, added from
// each group's terms for the row's label, are the plain sums to the bit on any number of threads,
// whatever the refits do, whether the memo reads each row's inputs or is handed each group's,
// and whether the groups hold rows of both labels or of one; labels other than 0 and 1, or
// weights, leave the memo to itself.
TEST(RefitGuardTest, ExactGroupsGiveThePlainSums) {
  const std::vector<Move> moves = {Move::kRounding, Move::kAway,       Move::kRounding,
                                   Move::kPast,     Move::kToward,     Move::kRoundingSome,
                                   Move::kRounding, Move::kNotANumber, Move::kAway};
  struct Case {
    std::string name;
    bool equal_start, by_group, one_class;
  };
  const std::vector<Case> cases = {
      {"scores by kind", false, false, false},    {"equal start", true, false, false},
      {"by group", false, true, false},           {"by group, equal start", true, true, false},
      {"by group, one label", false, true, true}, {"one label", false, false, true},
  };
  for (const Case& c : cases) {
    testing_util::for_each_thread_count([&] {
      RefitRun run(Task::kBinary, 5000, 40, false, !c.equal_start, c.one_class);
      std::vector<uint32_t> group_of(run.y.size());
      std::vector<uint32_t> firsts;
      std::vector<int64_t> group_of_key(2 * 40, -1);
      for (std::size_t i = 0; i < run.y.size(); ++i) {
        const std::size_t key = 2 * run.kind[i] + i % 2;
        if (group_of_key[key] < 0) {
          group_of_key[key] = static_cast<int64_t>(firsts.size());
          firsts.push_back(static_cast<uint32_t>(i));
        }
        group_of[i] = static_cast<uint32_t>(group_of_key[key]);
      }
      RefitLossMemo memo;
      ASSERT_TRUE(set_exact_refit_groups(memo, run.y, {}, group_of, firsts));
      // A code for each group and label some row holds.
      EXPECT_EQ(memo.exact.code_group.size(), c.one_class ? firsts.size() : 2 * firsts.size());
      // Each row's code names its group and label, and each code counts its rows.
      std::vector<uint32_t> rows_of_code(memo.exact.code_group.size(), 0);
      for (std::size_t i = 0; i < run.y.size(); ++i) {
        const uint32_t code = memo.exact.row_code[i];
        ASSERT_LT(code, rows_of_code.size());
        EXPECT_EQ(memo.exact.code_group[code], group_of[i]);
        EXPECT_EQ(memo.exact.code_label[code], run.y[i] == 1.0 ? 1 : 0);
        ++rows_of_code[code];
      }
      EXPECT_EQ(memo.exact.code_rows, rows_of_code);
      // The codes of each group run from its first code to the next group's.
      ASSERT_EQ(memo.exact.group_codes.size(), firsts.size() + 1);
      EXPECT_EQ(memo.exact.group_codes.back(), memo.exact.code_group.size());
      for (std::size_t code = 0; code < memo.exact.code_group.size(); ++code) {
        const uint32_t g = memo.exact.code_group[code];
        EXPECT_LE(memo.exact.group_codes[g], code);
        EXPECT_LT(code, memo.exact.group_codes[g + 1]);
      }
      const std::span<const uint32_t> by_group =
          c.by_group ? std::span<const uint32_t>(firsts) : std::span<const uint32_t>();
      for (std::size_t t = 0; t < 2 * moves.size(); ++t) {
        const RefitFractions fractions =
            t % 7 == 6 ? RefitFractions::kWholeOnly : RefitFractions::kHalving;
        EXPECT_TRUE(run.refit(t, moves[t % moves.size()], fractions, memo, by_group)) << c.name;
        EXPECT_TRUE(memo.exact.vouched);
      }
      for (const std::size_t at : {std::size_t{17}, run.y.size() - 1}) {
        std::vector<double> soft = run.y;
        soft[at] = at == 17 ? 0.5 : 2.0;
        EXPECT_FALSE(set_exact_refit_groups(memo, soft, {}, group_of, firsts));
      }
      const std::vector<double> weights(run.y.size(), 1.0);
      EXPECT_FALSE(set_exact_refit_groups(memo, run.y, weights, group_of, firsts));
      EXPECT_FALSE(memo.exact.vouched);
      std::vector<uint32_t> beyond = group_of;
      beyond[9] = static_cast<uint32_t>(firsts.size());
      EXPECT_FALSE(set_exact_refit_groups(memo, run.y, {}, beyond, firsts));
      EXPECT_FALSE(memo.exact.vouched);
    });
  }
}

// A pass that forms the margins itself and adds up each block's loss as it leaves it gives
// refit_loss_sum's bits, at any thread count: a row whose margin is its group's first row's
// takes the group's core, any other its own (rows moved apart from their groups, first rows
// whose pass margin is not the one the sum was told), and the
// blocks are added in order, the last one short. Losses whose term reads more than the row's own
// margin, or rows without groups, are left to refit_loss_sum.
TEST(RefitGuardTest, RowPassLossSumGivesTheLossSumOfItsMargins) {
  struct Case {
    const char* name;
    Task task;
    std::size_t n;
    bool one_class;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"binary, short last block", Task::kBinary, 20500, false, true},
      {"binary, one block", Task::kBinary, 700, false, true},
      {"poisson", Task::kPoisson, 3000, false, true},
      {"rank, one class", Task::kRank, 3000, true, true},
      {"rank, paired", Task::kRank, 3000, false, false},
      {"regression", Task::kRegression, 3000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(5);
    constexpr std::size_t kGroups = 37;
    std::vector<double> y(c.n), m(c.n);
    std::vector<uint32_t> group_of(c.n), firsts;
    std::vector<double> group_margin(kGroups);
    for (double& v : group_margin) v = static_cast<double>(rng() % 4000) / 1000.0 - 2.0;
    std::vector<int64_t> first_of(kGroups, -1);
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::size_t g = rng() % kGroups;
      if (first_of[g] < 0) {
        first_of[g] = static_cast<int64_t>(firsts.size());
        firsts.push_back(static_cast<uint32_t>(i));
      }
      group_of[i] = static_cast<uint32_t>(first_of[g]);
      m[i] = group_margin[g];
      if (rng() % 10 == 0) m[i] += 1e-3;  // apart from its group
      y[i] = c.one_class                ? 0.0
             : c.task == Task::kPoisson ? static_cast<double>(rng() % 4)
                                        : static_cast<double>(rng() % 2);
    }
    LossLabels labels = loss_labels(c.task, y);
    labels.group_of = group_of;
    labels.group_firsts = firsts;
    // The margins the pass is told for the first rows, one of them not the one it forms.
    std::vector<double> told(firsts.size());
    for (std::size_t g = 0; g < firsts.size(); ++g) told[g] = m[firsts[g]];
    told[3] += 0.5;
    const double want = refit_loss_sum(c.task, y, m);
    testing_util::for_each_thread_count([&] {
      RowPassLossSum sum(labels, told);
      ASSERT_EQ(sum.ready(), c.ready);
      if (!c.ready) return;
      parallel_for_chunks(
          c.n, RowPassLossSum::kRowPassLossBlock,
          [&](std::size_t begin, std::size_t end) { sum.add_rows(m.data(), begin, end); });
      EXPECT_TRUE(testing_util::same_bits(sum.total(), want)) << sum.total() << " vs " << want;
      EXPECT_TRUE(testing_util::same_bits(refit_loss_sum(labels, m), want));
    });
  }
  // Without groups, or with a margin for each group missing, the pass sums nothing itself.
  const std::vector<double> y(3000, 1.0);
  const LossLabels plain = loss_labels(Task::kBinary, y);
  EXPECT_FALSE(RowPassLossSum(plain, std::vector<double>(5, 0.0)).ready());
  LossLabels grouped = plain;
  const std::vector<uint32_t> group_of(3000, 0);
  const std::vector<uint32_t> firsts = {0};
  grouped.group_of = group_of;
  grouped.group_firsts = firsts;
  EXPECT_TRUE(RowPassLossSum(grouped, std::vector<double>(1, 0.0)).ready());
  EXPECT_FALSE(RowPassLossSum(grouped, std::vector<double>(2, 0.0)).ready());
}

// The table's order of two losses is the exact sums' order whenever it gives one: margins moved
// by steps from far apart to a rounding apart, against a known limit and against the loss of
// other margins. Steps that move the loss by whole units are settled without the exact sums.
TEST(RefitGuardTest, BoundedLossOrderIsTheExactOrder) {
  const std::size_t n = 20500;
  std::mt19937_64 rng(11);
  std::vector<double> y(n), before(n), direction(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = static_cast<double>(rng() % 2);
    before[i] = static_cast<double>(rng() % 6000) / 1000.0 - 3.0;
    // A direction that mostly lowers the loss: towards the label, with noise.
    direction[i] = (y[i] > 0.5 ? 1.0 : -1.0) + static_cast<double>(rng() % 2000) / 1000.0 - 1.0;
  }
  const LossLabels labels = loss_labels(Task::kBinary, y);
  const double loss_before = refit_loss_sum(labels, before);
  std::size_t settled = 0;
  for (const double step : {-2.0, -0.3, -1e-3, -1e-9, 0.0, 1e-9, 1e-3, 0.3, 2.0, 40.0}) {
    SCOPED_TRACE(step);
    std::vector<double> after(n);
    for (std::size_t i = 0; i < n; ++i) after[i] = before[i] + step * direction[i];
    const double loss_after = refit_loss_sum(labels, after);
    const bool not_raised = loss_not_raised(loss_before, loss_after);
    testing_util::for_each_thread_count([&] {
      for (const LossOrder order : {bounded_loss_order(labels, after, loss_before),
                                    bounded_loss_order(labels, after, std::nan(""), before)}) {
        if (order == LossOrder::kOpen) continue;
        EXPECT_EQ(order == LossOrder::kNotRaised, not_raised);
      }
    });
    if (std::fabs(loss_after - loss_before) > 1.0) {
      EXPECT_NE(bounded_loss_order(labels, after, loss_before), LossOrder::kOpen);
      EXPECT_NE(bounded_loss_order(labels, after, std::nan(""), before), LossOrder::kOpen);
      ++settled;
    }
  }
  EXPECT_GE(settled, 4u);
  // Losses the table does not bound, and margins or limits that are not finite, stay open.
  std::vector<double> bad = before;
  bad[7] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(bounded_loss_order(labels, bad, loss_before), LossOrder::kOpen);
  bad[7] = std::nan("");
  EXPECT_EQ(bounded_loss_order(labels, bad, std::nan(""), before), LossOrder::kOpen);
  EXPECT_EQ(bounded_loss_order(labels, before, std::numeric_limits<double>::infinity()),
            LossOrder::kOpen);
  EXPECT_EQ(bounded_loss_order(labels, before, std::nan("")), LossOrder::kOpen);  // no `before`
  const LossLabels squared = loss_labels(Task::kRegression, y);
  EXPECT_EQ(bounded_loss_order(squared, before, 1e9), LossOrder::kOpen);
  const LossLabels poisson = loss_labels(Task::kPoisson, y);
  EXPECT_EQ(bounded_loss_order(poisson, before, 1e9), LossOrder::kOpen);
}

// Inputs handed by group to a memo without exact groups (or of another number of groups) stop
// the step control rather than be read as rows.
TEST(RefitGuardTest, InputsByGroupNeedTheMemosExactGroups) {
  RefitRun run(Task::kBinary, 3000, 20, false, true, false);
  const std::vector<double> group_values(20, 0.1);
  const TreeRefit by_group{group_values, group_values, group_values, 0.3, true};
  RefitLossMemo memo;
  EXPECT_THROW(accepted_refit_fraction(Task::kBinary, run.y, {}, by_group, memo), InternalFault);
  std::vector<uint32_t> group_of(run.y.size());
  std::vector<uint32_t> firsts;
  for (std::size_t i = 0; i < run.y.size(); ++i) {
    group_of[i] = static_cast<uint32_t>(i % 25);
    if (i < 25) firsts.push_back(static_cast<uint32_t>(i));
  }
  ASSERT_TRUE(set_exact_refit_groups(memo, run.y, {}, group_of, firsts));
  EXPECT_THROW(accepted_refit_fraction(Task::kBinary, run.y, {}, by_group, memo), InternalFault);
}

// A memo moved to other labels or weights forgets what it kept for the first ones.
TEST(RefitGuardTest, MemoStartsAnewForOtherRows) {
  RefitRun first(Task::kBinary, 4500, 30, false, true, false);
  RefitRun second(Task::kBinary, 4500, 12, true, false, false);
  RefitRun third(Task::kPoisson, 4500, 12, false, true, false);
  RefitLossMemo memo;
  for (std::size_t t = 0; t < 8; ++t) {
    const Move move = t % 2 == 0 ? Move::kRounding : Move::kAway;
    EXPECT_TRUE(first.refit(t, move, RefitFractions::kHalving, memo));
    EXPECT_TRUE(second.refit(t, move, RefitFractions::kHalving, memo));
    EXPECT_TRUE(third.refit(t, move, RefitFractions::kHalving, memo));
  }
}

}  // namespace
}  // namespace orvane
