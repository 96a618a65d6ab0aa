/*
 * Checks how text schedules and fractions of the fit turn into settings for a single round. A
 * schedule string is first parsed into phases, and those phases then give each round its depth;
 * the penalty and the binary objective's weights are computed directly from the round index and
 * the round count. Malformed input and switched-off options are covered as well as the ordinary
 * cases, since they must yield defaults rather than errors.
 */
#include "boost/schedules/round_schedules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace orvane {
namespace {

struct ParseCase {
  const char* schedule;
  std::vector<PhaseEntry> entries;
};

// Parses with 6 as the depth that "full" stands for, so expected entries spell it as 6.
void expect_entries(const ParseCase& c) {
  SCOPED_TRACE(std::string("schedule \"") + c.schedule + "\"");
  const std::vector<PhaseEntry> got = parse_name_value_list(c.schedule, 6);
  // Stops this helper on a size mismatch, before the loop could index past the shorter list.
  ASSERT_EQ(got.size(), c.entries.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN never equals itself, so it needs its own check.
    if (std::isnan(c.entries[i].fraction)) {
      EXPECT_TRUE(std::isnan(got[i].fraction));
    } else {
      EXPECT_EQ(got[i].fraction, c.entries[i].fraction);
    }
    EXPECT_EQ(got[i].depth, c.entries[i].depth);
  }
}

TEST(RoundSchedulesTest, PiecesParseInTheirOwnOrder) {
  const double inf = INFINITY;
  // A bad piece is dropped alone and its neighbours survive: "0.5:3,,0.6:x,0.7" keeps just the
  // first. Fractions outside 0 to 1 are still accepted here.
  const ParseCase cases[] = {
      {"0.3:2, 0.7:full", {{0.3, 2}, {0.7, 6}}},
      {"", {}},
      // A blank before the colon leaves the fraction unparsable; one after it is trimmed.
      {"0.5 :3", {}},
      {"0.5: 3", {{0.5, 3}}},
      {" 0.5:3 ", {{0.5, 3}}},
      // Negative depths and three parts are skipped; the order is kept, nothing sorted.
      {"0.5:-1", {}},
      {"0.5:3:4", {}},
      {"0.9:2, 0.5:8", {{0.9, 2}, {0.5, 8}}},
      {"0.5:3,,0.6:x,0.7", {{0.5, 3}}},
      // The fraction: sign, digits with one point, exponent; inf, infinity and nan.
      {"+.5:1,-1.:2,1e-1:3,2E+1:4,5:5", {{0.5, 1}, {-1.0, 2}, {0.1, 3}, {20.0, 4}, {5.0, 5}}},
      {"INF:1,-Infinity:2,nAn:3", {{inf, 1}, {-inf, 2}, {NAN, 3}}},
      {".:1,1.2.3:1,0x1p-1:1,1e:1,1e+:1,e5:1,++1:1,nan(1):1,infin:1,1_0:1", {}},
      // The depth: "full" exactly, or an optional "+" and digits fitting in 64 bits.
      {"0.5:+7,0.6:Full,0.7:18446744073709551615,0.8:18446744073709551616,0.9:3.0",
       {{0.5, 7}, {0.7, 18446744073709551615ull}}},
      {"0.5:+,0.6: +4 ,0.7:0x3,0.8:+-3", {{0.6, 4}}},
  };
  for (const ParseCase& c : cases) expect_entries(c);
}

TEST(RoundSchedulesTest, EachRoundTakesTheFirstPhaseThatCoversIt) {
  struct Case {
    const char* schedule;
    std::vector<uint64_t> depths;  // rounds 0 .. 9 with max_depth 6
  };
  // A phase's end is exclusive: of 10 rounds, 0.3 covers rounds 0 to 2 and round 3 moves on.
  // Rounds past the last phase get max_depth. In "0.9:2, 0.5:8" the second phase is never reached,
  // because the first already covers all its rounds.
  const Case cases[] = {
      {"0.3:2, 0.7:full", {2, 2, 2, 6, 6, 6, 6, 6, 6, 6}},
      {"0.3:2, 0.7:4", {2, 2, 2, 4, 4, 4, 4, 6, 6, 6}},
      {"0.9:2, 0.5:8", {2, 2, 2, 2, 2, 2, 2, 2, 2, 6}},
      {"0.5 :3", {6, 6, 6, 6, 6, 6, 6, 6, 6, 6}},
      {"", {6, 6, 6, 6, 6, 6, 6, 6, 6, 6}},
  };
  for (const Case& c : cases) {
    const std::vector<PhaseEntry> phases = parse_name_value_list(c.schedule, 6);
    for (uint64_t r = 0; r < 10; ++r) {
      EXPECT_EQ(phase_round_depth(phases, r, 10, 6), c.depths[r]) << c.schedule << " round " << r;
    }
  }
}

TEST(RoundSchedulesTest, TheL2PenaltyRisesLinearlyOverTheRounds) {
  for (uint64_t r = 0; r < 11; ++r) {
    // The factor is 1 + r / 10 for 11 rounds, so the last round reaches 2 * (1 + 1) = 4. The
    // comparison allows for rounding, as 0.1 * r and r / 10 can differ in the last bit.
    EXPECT_DOUBLE_EQ(scheduled_lambda(2.0, 1.0, r, 11), 2.0 * (1.0 + 0.1 * static_cast<double>(r)));
  }
  EXPECT_EQ(scheduled_lambda(2.0, 1.0, 10, 11), 4.0);
  // With a single round, rounds - 1 is zero; the base penalty comes back instead of 0 / 0.
  EXPECT_EQ(scheduled_lambda(2.0, 1.0, 0, 1), 2.0);
  EXPECT_EQ(scheduled_lambda(2.0, 0.0, 5, 11), 2.0);
  EXPECT_EQ(scheduled_lambda(2.0, NAN, 5, 11), 2.0);
}

// The start fraction holds alpha at 0 until its round, and the end fraction sets gamma to 0 from
// its round on: with 10 rounds, 0.5 switches at round 5 and 0.3 at round 3. An end fraction of 0
// means no end, or gamma would be off from the start.
TEST(RoundSchedulesTest, BinarySchedulesSwitchAtTheirFractions) {
  struct Case {
    const char* name;
    const char* task;
    double start_frac;
    double end_frac;
    std::vector<double> alphas;  // rounds 0 .. 9, configured alpha 0.3
    std::vector<double> gammas;  // configured gamma 2
  };
  const std::vector<double> a_all(10, 0.3);
  const std::vector<double> g_all(10, 2.0);
  const Case cases[] = {
      {"rank mix from half way",
       "binary",
       0.5,
       0.0,
       {0, 0, 0, 0, 0, 0.3, 0.3, 0.3, 0.3, 0.3},
       g_all},
      {"focal weight until 0.3", "binary", 0.0, 0.3, a_all, {2, 2, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"end fraction 0 never switches off", "binary", 0.0, 0.0, a_all, g_all},
      {"other tasks keep both", "regression", 0.5, 0.3, a_all, g_all},
  };
  for (const Case& c : cases) {
    for (uint64_t r = 0; r < 10; ++r) {
      const RoundObjective s =
          binary_schedule(task_of(c.task), 0.3, c.start_frac, 2.0, c.end_frac, r, 10);
      // Exact comparison works because a value is either passed through unchanged or replaced by
      // 0.
      EXPECT_EQ(s.rank_mix_alpha, c.alphas[r]) << c.name << " round " << r;
      EXPECT_EQ(s.binary_focus_gamma, c.gammas[r]) << c.name << " round " << r;
    }
  }
}

}  // namespace
}  // namespace orvane
