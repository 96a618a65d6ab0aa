#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "boost/refit/refit_guard.h"
#include "platform/rng.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

// The step control as a refinement would write it one loss at a time: the loss at `before`,
// then at base + (a lr) u for a = alpha, alpha / 2, ... until one is not above it.
double step_by_step(Task task, const std::vector<double>& y, const LineStepTries& t) {
  const double before = refit_loss_sum(task, y, t.before);
  const int tries = t.alpha > 0.0 ? kRefitBacktracks : 0;
  double alpha = t.alpha;
  std::vector<double> at(y.size());
  for (int k = 0; k <= tries; ++k, alpha *= 0.5) {
    for (std::size_t i = 0; i < y.size(); ++i) at[i] = t.base[i] + (alpha * t.lr) * t.u[i];
    const double after = refit_loss_sum(task, y, at);
    if (after <= before || (!std::isfinite(before) && std::isfinite(after))) return alpha;
  }
  return -1.0;
}

std::vector<double> labels_of(Task task, bool both_classes, std::size_t n, Rng& rng) {
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = rng.next_f64();
    switch (task) {
      case Task::kBinary:
        y[i] = r < 0.4 ? 1.0 : 0.0;
        break;
      case Task::kPoisson:
        y[i] = std::floor(4.0 * r * r);
        break;
      case Task::kRank:
        y[i] = both_classes ? std::floor(3.0 * r) : 0.0;
        break;
      default:
        y[i] = 2.0 * r - 1.0 + std::sin(static_cast<double>(i));
        break;
    }
  }
  return y;
}

// How a tree's new outputs u relate to its old ones: each kind drives the search to another
// outcome (the whole step, a halving, nothing, a tie in every bit, losses that overflow).
enum class Direction { kOld, kScaledOld, kNoise, kZero, kHuge, kOldWithInfiniteBefore, kOvershoot };

struct Refinement {
  std::vector<double> old_out, u;
};

Refinement refinement_of(Direction kind, const std::vector<double>& y,
                         const std::vector<double>& scores, Rng& rng) {
  const std::size_t n = y.size();
  Refinement r{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const double old = 0.5 * (rng.next_f64() - 0.5) + 0.1 * (y[i] - scores[i]);
    r.old_out[i] = old;
    switch (kind) {
      case Direction::kOld:
      case Direction::kOldWithInfiniteBefore:
        r.u[i] = old;
        break;
      case Direction::kScaledOld:
        r.u[i] = old * (1.0 + 0x1p-40) + 0.3 * (y[i] - scores[i]);
        break;
      case Direction::kNoise:
        r.u[i] = 40.0 * (rng.next_f64() - 0.5);
        break;
      case Direction::kZero:
        r.u[i] = 0.0;
        break;
      case Direction::kHuge:
        r.u[i] = i % 97 == 5 ? 1e306 : old;
        break;
      case Direction::kOvershoot:
        // Towards the labels, so far that only a halving lowers the loss.
        r.u[i] = old + 400.0 * (y[i] - scores[i]);
        break;
    }
  }
  // A row whose old output is out of range makes the loss before infinite (or not a number).
  if (kind == Direction::kOldWithInfiniteBefore) r.old_out[n / 2] = 1e307;
  return r;
}

struct LossCase {
  std::string name;
  Task task;
  bool both_classes;
};

// Runs body(task, y, labels) for the two losses whose line steps settle tries from bounded sums
// (logistic and rank pairs), on n labels of both classes drawn from label_seed.
template <class Body>
void for_each_bounded_loss(std::size_t n, uint64_t label_seed, Body&& body) {
  const std::vector<LossCase> cases = {{"logistic", Task::kBinary, true},
                                       {"rank pairs", Task::kRank, true}};
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rng label_rng(label_seed);
    const std::vector<double> y = labels_of(c.task, c.both_classes, n, label_rng);
    body(c.task, y, loss_labels(c.task, y));
  }
}

// A run of refinements of one tree after another, as a refinement pass makes them: each tree's
// margins before are the margins the last one accepted, with the tree taken out and put back
// (mostly the same bits, not always). Every answer must be the step-by-step one, on any thread
// count, including alphas of 0 and below, ties, and losses that overflow.
TEST(AcceptedLineStepTest, AnswersAsTheStepByStepSearchAcrossAPass) {
  const std::vector<LossCase> cases = {
      {"squared error", Task::kRegression, true}, {"logistic", Task::kBinary, true},
      {"poisson", Task::kPoisson, true},          {"rank pairs", Task::kRank, true},
      {"rank, one class", Task::kRank, false},
  };
  const std::vector<Direction> kinds = {Direction::kOld,
                                        Direction::kScaledOld,
                                        Direction::kNoise,
                                        Direction::kZero,
                                        Direction::kHuge,
                                        Direction::kOvershoot,
                                        Direction::kOldWithInfiniteBefore};
  const std::vector<double> alphas = {1.0, 2.0, 0.0, 0.37, -0.5, 1.6, 0x1p-1070, 0.8};
  const double lr = 0.1;
  // 5000 rows: whole loss blocks and a partial one, and blocks on several threads.
  const std::size_t n = 5000;
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<int> outcomes;
    Rng label_rng(17);
    const std::vector<double> y = labels_of(c.task, c.both_classes, n, label_rng);
    const LossLabels labels = loss_labels(c.task, y);
    const std::vector<double> got = testing_util::expect_same_on_thread_counts([&] {
      Rng rng(5);
      std::vector<double> scores(n), base(n), before(n), answers;
      // The calls of a pass keep a history, which chooses only how each call sums.
      LineStepHistory history;
      for (std::size_t i = 0; i < n; ++i) scores[i] = 0.3 * std::sin(0.01 * static_cast<double>(i));
      for (std::size_t t = 0; t < 3 * kinds.size() * alphas.size() / 2; ++t) {
        const Direction kind = kinds[t % kinds.size()];
        const Refinement r = refinement_of(kind, y, scores, rng);
        for (std::size_t i = 0; i < n; ++i) {
          base[i] = scores[i] - lr * r.old_out[i];
          before[i] = base[i] + lr * r.old_out[i];
        }
        const LineStepTries tries{before, base, r.u, alphas[t % alphas.size()], lr};
        const double step = accepted_line_step(labels, {}, tries, history);
        EXPECT_TRUE(testing_util::same_bits(step, step_by_step(c.task, y, tries)))
            << "tree " << t << " step " << step;
        answers.push_back(step);
        outcomes.insert(step < 0.0 ? -1 : step == tries.alpha ? 0 : 1);
        // The scores the pass goes on with; rows that overflowed start over.
        for (std::size_t i = 0; i < n; ++i) {
          scores[i] = step < 0.0 ? base[i] + lr * r.old_out[i] : base[i] + (step * lr) * r.u[i];
          if (!std::isfinite(scores[i]) || std::fabs(scores[i]) > 50.0) scores[i] = 0.0;
        }
      }
      return answers;
    });
    EXPECT_FALSE(got.empty());
    // The run reached the whole step, a halving and no step at all.
    EXPECT_EQ(outcomes, (std::set<int>{-1, 0, 1}));
  }
}

// The logistic and rank pair losses settle most tries from sums that are only known to within
// a bound, and sum exactly the tries that bound leaves open. Tries whose loss lies on either
// side of the loss before, from far away down to a few units in the last place, must each get
// the step-by-step answer, on any thread count.
TEST(AcceptedLineStepTest, AnswersAsTheStepByStepSearchNearAndFarFromTheLossBefore) {
  const double lr = 0.1;
  const std::size_t n = 5000;
  for_each_bounded_loss(
      n, 23, [&](Task task, const std::vector<double>& y, const LossLabels& labels) {
        std::set<int> outcomes;
        const std::vector<double> got = testing_util::expect_same_on_thread_counts([&] {
          Rng rng(31);
          std::vector<double> base(n), before(n), old_out(n), noise(n), u(n), answers;
          LineStepHistory history;
          for (std::size_t i = 0; i < n; ++i) {
            base[i] = 2.0 * (rng.next_f64() - 0.5);
            // Old outputs towards the labels: taking the tree out raises the loss.
            old_out[i] = (y[i] > 0.5 ? 0.5 : -0.5) + (rng.next_f64() - 0.5);
            before[i] = base[i] + lr * old_out[i];
          }
          // u = +-old_out + scale x noise: the tries' losses move away from the loss before as the
          // scale grows, by amounts from rounding to whole units, up or down with the noise drawn;
          // against the old outputs no try keeps the loss. From the margins without the tree, a u
          // towards the labels under much noise is kept only at some halving.
          struct Variant {
            double alpha;
            double sign;
            bool from_base;
          };
          const std::vector<Variant> variants = {{1.0, 1.0, false},
                                                 {2.0, 1.0, false},
                                                 {0.75, 1.0, false},
                                                 {1.0, -1.0, false},
                                                 {2.0, 1.0, true}};
          for (int e = -60; e <= 0; ++e) {
            for (const Variant& v : variants) {
              for (std::size_t i = 0; i < n; ++i) noise[i] = rng.next_f64() - 0.5;
              const double scale = std::ldexp(1.0, e / 2) * (e % 2 == 0 ? 1.0 : 1.5);
              for (std::size_t i = 0; i < n; ++i) {
                u[i] = v.from_base ? (y[i] > 0.5 ? 0.5 : -0.5) + (6.0 + 8.0 * scale) * noise[i]
                                   : v.sign * old_out[i] + scale * noise[i];
              }
              const LineStepTries tries{v.from_base ? base : before, base, u, v.alpha, lr};
              const double step = accepted_line_step(labels, {}, tries, history);
              EXPECT_TRUE(testing_util::same_bits(step, step_by_step(task, y, tries)))
                  << "scale " << scale << " alpha " << v.alpha << " step " << step;
              answers.push_back(step);
              outcomes.insert(step < 0.0 ? -1 : step == tries.alpha ? 0 : 1);
            }
          }
          return answers;
        });
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(outcomes, (std::set<int>{-1, 0, 1}));
      });
}

// Where every margin before lies where ln(1 + e^-|m|) is known best and every try's where it is
// known worst (half-way between nodes of a table of it), a sum of such values drifts from the
// exact one by about the same amount in every row. The labels are swept so that the exact loss
// at the whole step crosses the loss before in steps much finer than that drift: each answer
// must still be the step-by-step one.
TEST(AcceptedLineStepTest, AnswersAsTheStepByStepSearchWhereApproximateSumsDrift) {
  const std::size_t n = 5000;
  const double lr = 0.5;
  for (const double h : {1.0 / 256.0, 1.0 / 64.0, 1.0 / 1024.0}) {
    SCOPED_TRACE(h);
    const std::vector<double> before(n, 0.0), base(n, 0.0), u(n, h);
    // At y = q0 the loss at the whole step (margins h / 2) is the loss before (margins 0).
    const double q0 = (std::log1p(std::exp(-h / 2.0)) + h / 2.0 - std::log(2.0)) / (h / 2.0);
    const double dq = 1e-4 / (static_cast<double>(n) * h / 2.0);
    std::set<int> outcomes;
    for (int t = -60; t <= 60; ++t) {
      const std::vector<double> y(n, q0 + t * dq);
      const LineStepTries tries{before, base, u, 1.0, lr};
      // Each call on its own, so that none sums exactly only because the last one did.
      const double step = accepted_line_step(loss_labels(Task::kBinary, y), {}, tries);
      EXPECT_TRUE(testing_util::same_bits(step, step_by_step(Task::kBinary, y, tries)))
          << "label " << y[0] << " step " << step;
      outcomes.insert(step < 0.0 ? -1 : step == tries.alpha ? 0 : 1);
    }
    EXPECT_TRUE(outcomes.count(0) == 1 && outcomes.size() > 1);
  }
}

// A line step that sums its loss before exactly and keeps no try leaves each row's logarithm
// there for the next call. The next call's rows whose margins moved must not take it: a run of
// a tie (summed exactly), a call that keeps nothing, and a tie whose margins before moved a lot
// in some rows must each answer as the step-by-step search.
TEST(AcceptedLineStepTest, KeptLossesBeforeServeOnlyRowsWhoseMarginsStayed) {
  const double lr = 0.1;
  const std::size_t n = 5000;
  for_each_bounded_loss(
      n, 41, [&](Task task, const std::vector<double>& y, const LossLabels& labels) {
        testing_util::expect_same_on_thread_counts([&] {
          LineStepHistory history;
          std::vector<double> margins(n), towards(n), away(n), answers;
          for (std::size_t i = 0; i < n; ++i) {
            const double sign = y[i] > 0.5 ? 1.0 : -1.0;
            margins[i] = 0.5 * std::sin(static_cast<double>(i));
            towards[i] = 0.5 * sign;  // the old outputs: taking them out raises the loss
            away[i] = -3.0 * sign;
          }
          for (int round = 0; round < 3; ++round) {
            // Every seventh row's margins move far against its label in the last round.
            std::vector<double> base(n), before(n);
            for (std::size_t i = 0; i < n; ++i) {
              const double moved =
                  round == 2 && i % 7 == 0 ? -4.0 * (y[i] > 0.5 ? 1.0 : -1.0) : 0.0;
              base[i] = margins[i] + moved;
              before[i] = base[i] + lr * towards[i];
            }
            // A tie in every bit (the whole step is the old outputs), then nothing kept, then a
            // tie.
            const std::vector<double>& u = round == 1 ? away : towards;
            const LineStepTries tries{before, base, u, 1.0, lr};
            const double step = accepted_line_step(labels, {}, tries, history);
            EXPECT_TRUE(testing_util::same_bits(step, step_by_step(task, y, tries)))
                << "round " << round << " step " << step;
            answers.push_back(step);
          }
          EXPECT_EQ(answers, (std::vector<double>{1.0, -1.0, 1.0}));
          return answers;
        });
      });
}

// The exact sums take a row's logarithm from its last try when all it reads is the same in
// every bit: for a rank pair that is the difference of the two margins, not the row's own
// margin. Positive rows that do not move while their partners do (u = 0 on them) must still be
// summed at each try's pair difference; weights of 1 keep every sum exact.
TEST(AcceptedLineStepTest, ExactSumsFollowThePartnersOfRowsThatStay) {
  const std::size_t n = 5000;
  const double lr = 0.1;
  Rng rng(53);
  const std::vector<double> y = labels_of(Task::kRank, true, n, rng);
  const LossLabels labels = loss_labels(Task::kRank, y);
  const std::vector<double> ones(n, 1.0);
  std::vector<double> base(n), u(n);
  for (std::size_t i = 0; i < n; ++i) base[i] = rng.next_f64() - 0.5;
  std::set<int> outcomes;
  for (int e = -12; e <= 4; ++e) {
    for (const double shift : {0.8, 0.5, 0.3}) {
      const double scale = std::ldexp(1.0, e);
      const double alpha = 2.0;
      for (std::size_t i = 0; i < n; ++i) {
        // Negative rows down (a better ranking), up, or either way under noise; positive rows
        // stay.
        u[i] = y[i] > 0.5 ? 0.0 : scale * (rng.next_f64() - shift);
      }
      const LineStepTries tries{base, base, u, alpha, lr};
      const double step = accepted_line_step(labels, ones, tries);
      EXPECT_TRUE(testing_util::same_bits(step, step_by_step(Task::kRank, y, tries)))
          << "scale " << scale << " alpha " << alpha << " step " << step;
      outcomes.insert(step < 0.0 ? -1 : step == alpha ? 0 : 1);
    }
  }
  EXPECT_EQ(outcomes, (std::set<int>{-1, 0, 1}));
}

// Calls one after another on other tasks, labels and weights each answer for their own rows, a
// weighted loss summed with its weights.
TEST(AcceptedLineStepTest, EachCallAnswersForItsOwnTaskLabelsAndWeights) {
  const std::size_t n = 3000;
  Rng rng(9);
  const std::vector<double> y1 = labels_of(Task::kBinary, true, n, rng);
  const std::vector<double> y2 = labels_of(Task::kBinary, true, n, rng);
  std::vector<double> w(n), scores(n), u(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 0.5 + rng.next_f64();
    scores[i] = rng.next_f64() - 0.5;
    u[i] = rng.next_f64() - 0.5;
  }
  struct Call {
    std::string name;
    Task task;
    const std::vector<double>* y;
    bool weighted;
  };
  const std::vector<Call> calls = {
      {"binary", Task::kBinary, &y1, false},   {"other labels", Task::kBinary, &y2, false},
      {"poisson", Task::kPoisson, &y2, false}, {"weighted", Task::kPoisson, &y2, true},
      {"rank", Task::kRank, &y2, true},        {"binary again", Task::kBinary, &y1, false},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    // A step that u makes and one of no tries at all.
    for (const double alpha : {1.0, -1.0}) {
      const std::vector<double>& y = *call.y;
      const std::span<const double> weights =
          call.weighted ? std::span<const double>(w) : std::span<const double>();
      const LineStepTries tries{scores, scores, u, alpha, 0.5};
      const double step = accepted_line_step(loss_labels(call.task, y), weights, tries);
      const double before = refit_loss_sum(call.task, y, scores, weights);
      double expected = -1.0;
      double a = alpha;
      for (int k = 0; k <= (alpha > 0.0 ? kRefitBacktracks : 0); ++k, a *= 0.5) {
        std::vector<double> at(n);
        for (std::size_t i = 0; i < n; ++i) at[i] = scores[i] + (a * 0.5) * u[i];
        if (refit_loss_sum(call.task, y, at, weights) <= before) {
          expected = a;
          break;
        }
      }
      EXPECT_TRUE(testing_util::same_bits(step, expected)) << step << " vs " << expected;
    }
  }
}

// Rows in groups (as equal rows are grouped) whose margins before, base and new outputs mostly
// agree within a group in every bit: the logistic loss's bounded sums take such a group's terms
// once a label. Rows whose margins left their group's, and labels neither 0 nor 1, must still be
// summed as their own; every answer must be the step-by-step one, from far away down to a
// rounding apart, and the same with the groups as without them, on any thread count.
TEST(AcceptedLineStepTest, GroupedRowsAnswerAsUngroupedRows) {
  const double lr = 0.1;
  const std::size_t n = 6000;
  const std::size_t n_groups = 700;
  Rng rng(61);
  std::vector<double> y(n), group_base(n_groups), group_old(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) {
    group_base[g] = 2.0 * (rng.next_f64() - 0.5);
    group_old[g] = rng.next_f64() - 0.5;
  }
  std::vector<uint32_t> group_of(n), firsts(n_groups);
  for (std::size_t i = 0; i < n; ++i) {
    group_of[i] = static_cast<uint32_t>(i % n_groups);
    const double r = rng.next_f64();
    y[i] = i % 37 == 5 ? 0.25 : r < 0.4 ? 1.0 : 0.0;
  }
  for (std::size_t g = 0; g < n_groups; ++g) firsts[g] = static_cast<uint32_t>(g);
  const LossLabels plain = loss_labels(Task::kBinary, y);
  LossLabels grouped = plain;
  grouped.group_of = group_of;
  grouped.group_firsts = firsts;
  std::set<int> outcomes;
  testing_util::expect_same_on_thread_counts([&] {
    Rng draw(67);
    std::vector<double> base(n), before(n), old_out(n), noise(n), u(n), answers;
    LineStepHistory history;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t g = group_of[i];
      // Every eleventh row's margins are not its group's.
      const double off = i % 11 == 3 ? 0.125 : 0.0;
      base[i] = group_base[g] + off;
      old_out[i] = group_old[g] + (y[i] > 0.5 ? 0.5 : -0.5);
      before[i] = base[i] + lr * old_out[i];
    }
    for (int e = -60; e <= 0; e += 3) {
      // Near the old outputs (a tie up to the noise), against them, and from the margins
      // without the tree towards the labels under much noise (kept at some halving).
      for (const int variant : {0, 1, 2}) {
        const double scale = std::ldexp(1.0, e / 2);
        for (std::size_t g = 0; g < n_groups; ++g) noise[g] = draw.next_f64() - 0.5;
        // u agrees within a group but for every thirteenth row.
        for (std::size_t i = 0; i < n; ++i) {
          const double z = noise[group_of[i]] + (i % 13 == 6 ? 0.5 : 0.0);
          u[i] = variant == 2   ? (y[i] > 0.5 ? 0.5 : -0.5) + (6.0 + 8.0 * scale) * z
                 : variant == 0 ? old_out[i] + scale * z
                                : -old_out[i] + scale * z;
        }
        const LineStepTries tries{variant == 2 ? base : before, base, u, 1.0, lr};
        const double step = accepted_line_step(grouped, {}, tries, history);
        EXPECT_TRUE(testing_util::same_bits(step, step_by_step(Task::kBinary, y, tries)))
            << "scale " << scale << " variant " << variant << " step " << step;
        EXPECT_TRUE(testing_util::same_bits(step, accepted_line_step(plain, {}, tries)));
        answers.push_back(step);
        outcomes.insert(step < 0.0 ? -1 : step == tries.alpha ? 0 : 1);
      }
    }
    return answers;
  });
  EXPECT_EQ(outcomes, (std::set<int>{-1, 0, 1}));
}

}  // namespace
}  // namespace orvane
