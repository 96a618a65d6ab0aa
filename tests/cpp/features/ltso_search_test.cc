/*
 * Exercises the feature search from its parts up to whole runs. The parts are the reading of
 * switches, the numeric preselection, the null threshold, the shuffle, the honest checks and the
 * debug lines. Most whole runs go through captured, which turns debugging on and returns what
 * ltso_search wrote to stderr, so a test can hold the printed counts against the accepted
 * features. Runs are either honest, with separate evaluation rows, or train-only, which a switch
 * has to allow. Exact comparisons between runs need the search to be deterministic, also across
 * thread counts.
 */
#include "features/ltso_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "features/ltso_stats.h"
#include "platform/rng.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Text = std::optional<std::string>;

TEST(LtsoSwitchesTest, EachVariableByItsGrammar) {
  // Defaults first.
  const LtsoSwitches d = ltso_switches(LtsoEnvironment{});
  EXPECT_FALSE(d.allow_no_eval);
  EXPECT_FALSE(d.debug);
  EXPECT_FALSE(d.walsh_only);
  EXPECT_TRUE(d.walsh_enabled);
  EXPECT_EQ(32u, d.pair_beam);
  EXPECT_EQ(16u, d.triple_beam);
  EXPECT_EQ(2.5, d.null_multiplier);
  EXPECT_EQ(1u, d.walsh_max_accept);

  struct Flag {
    Text value;
    bool walsh_only;  // the on/off rule
    bool exactly_one;
  };
  // Two grammars read the same text. Under the on/off rule 0, false and off mean off in any letter
  // case, while no, an empty text and a 0 behind a space all mean on. The stricter switches turn
  // on for the exact text 1 but not for true or 01.
  const Flag flags[] = {
      {"0", false, false},   {"false", false, false}, {"FALSE", false, false},
      {"Off", false, false}, {"oFf", false, false},   {"no", true, false},
      {"", true, false},     {" 0", true, false},     {"1", true, true},
      {"true", true, false}, {"01", true, false},     {"offf", true, false},
  };
  for (const Flag& f : flags) {
    LtsoEnvironment env;
    env.walsh_only = f.value;
    env.walsh = f.value;
    env.allow_no_eval = f.value;
    env.debug = f.value;
    const LtsoSwitches s = ltso_switches(env);
    EXPECT_EQ(f.walsh_only, s.walsh_only) << *f.value;
    // The same rule serves a switch that is off by default and one that is on by default, so the
    // parsed text decides both.
    EXPECT_EQ(f.walsh_only, s.walsh_enabled) << *f.value;
    EXPECT_EQ(f.exactly_one, s.allow_no_eval) << *f.value;
    EXPECT_EQ(f.exactly_one, s.debug) << *f.value;
  }

  struct Count {
    Text value;
    std::size_t pair_beam, triple_beam, walsh_max_accept;
  };
  // Text that is not digits with an optional plus sign leaves the defaults in place, and so does a
  // number too large to hold. A parsed 0 is kept for the triple beam but comes out as 1 for the
  // pair beam and the Walsh cap.
  const Count counts[] = {
      {"0", 1, 0, 1},    {"+8", 8, 8, 8}, {"-8", 32, 16, 1}, {" 8", 32, 16, 1},
      {"8x", 32, 16, 1}, {"", 32, 16, 1}, {"+", 32, 16, 1},  {"99999999999999999999", 32, 16, 1},
      {"007", 7, 7, 7},
  };
  for (const Count& c : counts) {
    LtsoEnvironment env;
    env.walsh_pair_beam = env.walsh_triple_beam = env.walsh_max_accept = c.value;
    const LtsoSwitches s = ltso_switches(env);
    EXPECT_EQ(c.pair_beam, s.pair_beam) << *c.value;
    EXPECT_EQ(c.triple_beam, s.triple_beam) << *c.value;
    EXPECT_EQ(c.walsh_max_accept, s.walsh_max_accept) << *c.value;
  }

  struct Mult {
    Text value;
    double want;
  };
  // Parsed values below 1 are raised to 1, and NaN ends there too, while unreadable text gives the
  // default 2.5. 1e999 overflows to infinity and is kept. A leading space makes 3 unreadable, but
  // 3. and .5e1 are valid numbers.
  const Mult mults[] = {{"0.5", 1.0}, {"abc", 2.5},  {"3", 3.0},         {"+4.5e0", 4.5},
                        {"NaN", 1.0}, {"-inf", 1.0}, {"Infinity", kInf}, {"1e999", kInf},
                        {" 3", 2.5},  {"3.", 3.0},   {".5e1", 5.0}};
  for (const Mult& m : mults) {
    LtsoEnvironment env;
    env.walsh_null_mult = m.value;
    EXPECT_EQ(m.want, ltso_switches(env).null_multiplier) << *m.value;
  }
}

TEST(LtsoSearchTest, NumericSelectionKeepsTheSixteenOfLargestVariance) {
  // 21 features; feature f has variance growing with (f * 8) mod 21, all distinct.
  std::vector<std::vector<double>> columns(21);
  std::vector<std::size_t> numeric;
  for (std::size_t f = 0; f < 21; ++f) {
    // 8 and 21 share no factor, so (f * 8) % 21 takes each value from 0 to 20 once. The finite
    // values have mean 0, so the variance is the scale squared: feature 1 gets scale 9 and
    // variance 81, and feature 13 has the largest scale, 21.
    const double scale = 1.0 + static_cast<double>((f * 8) % 21);
    columns[f] = {-scale, scale, kNaN, -scale, scale};
    numeric.push_back(f);
  }
  const std::vector<std::size_t> selected = select_numeric_features(columns, numeric, 16);
  ASSERT_EQ(16u, selected.size());
  for (std::size_t k = 0; k + 1 < selected.size(); ++k) {
    // Strictly falling values show that the result is ordered by variance and not by feature
    // number.
    EXPECT_GT((selected[k] * 8) % 21, (selected[k + 1] * 8) % 21);
  }
  EXPECT_EQ(5u, (selected.back() * 8) % 21);  // the five smallest are left out

  // Equal variances keep the given order; a single finite value counts as variance 0.
  const std::vector<std::vector<double>> ties = {{1.0, kNaN}, {0.0, 2.0}, {5.0, 7.0}, {3.0, 3.0}};
  const std::vector<std::size_t> all = {0, 1, 2, 3};
  // The variances are 0, 1, 1 and 0, so features 1 and 2 come first and 0 and 3 follow. Asking for
  // 16 of four features returns all four.
  EXPECT_EQ((std::vector<std::size_t>{1, 2, 0, 3}), select_numeric_features(ties, all, 16));
}

TEST(LtsoSearchTest, NullThresholdIsTheSecondLargestScore) {
  // The results fit position floor((1 - a) * (n - 1)) of the ascending scores, with a as the
  // second argument: four scores at 0.05 give floor(2.85) = 2, the value 0.4, and two scores give
  // position 0, the value 0.2.
  EXPECT_EQ(0.4, ltso_null_threshold({0.1, 0.5, 0.3, 0.4}, 0.05));
  EXPECT_EQ(0.2, ltso_null_threshold({0.7, 0.2}, 0.05));
  EXPECT_EQ(0.3, ltso_null_threshold({0.3}, 0.05));
  EXPECT_EQ(0.5, ltso_null_threshold({0.1, 0.5, 0.3, 0.4}, 0.0));  // q = 1: the largest
  EXPECT_EQ(0.0, ltso_null_threshold({}, 0.05));
}

TEST(LtsoSearchTest, ShuffleRunsFromTheBackWithTheXorshiftState) {
  std::vector<double> v = {0.0, 1.0, 2.0, 3.0, 4.0};
  uint64_t state = kLtsoShuffleSeed;
  ltso_shuffle(v, state);
  EXPECT_EQ((std::vector<double>{1.0, 3.0, 0.0, 2.0, 4.0}), v);
  // The state is passed by reference and advanced, so a later shuffle with the same variable
  // continues the sequence instead of repeating it.
  EXPECT_EQ(0x305f050c368dcc74ull, state);
  // Fewer than two values leave nothing to swap, and no number is drawn, so the state stays at the
  // seed.
  for (std::size_t n : {0u, 1u}) {
    std::vector<double> small(n, 7.0);
    uint64_t s = kLtsoShuffleSeed;
    ltso_shuffle(small, s);
    EXPECT_EQ(kLtsoShuffleSeed, s) << n;
    EXPECT_EQ(std::vector<double>(n, 7.0), small);
  }
}

TEST(LtsoSearchTest, HonestChecks) {
  const LtsoConfig config;
  struct Case {
    double c_t, c_e;
    std::optional<double> gain;
    bool rejected;
  };
  // A candidate needs equal signs, an evaluation correlation of at least 0.15 times the training
  // one and not below 0.01, and enough gain. For c_t = 0.5 the bound is 0.075; for c_t = 0.02 the
  // ratio alone would ask for 0.003, so the floor decides and 0.009 fails.
  const Case cases[] = {
      {0.5, -0.5, 0.9, true},    // opposite signs, however high the gain
      {0.5, 0.0, 0.9, true},     // a zero correlation shares no sign
      {0.5, 0.075, 0.9, false},  // |c_e| = 0.15 |c_t|
      {0.5, 0.07, 0.9, true},    // below it
      {0.02, 0.009, 0.9, true},  // below the 0.01 floor
      {0.5, 0.4, 0.0005, true},  // gain below min_eval_gain
      {0.5, 0.4, 0.002, false},  // above it
      {0.5, 0.4, std::nullopt, true}, {kNaN, 0.4, 0.002, false},  // NaN rejects nothing
      {0.5, 0.4, kNaN, false},
  };
  for (const Case& c : cases) {
    // An absent gain rejects while a NaN gain does not, so the two cannot stand in for each other.
    // The -1 only labels a failure message.
    EXPECT_EQ(c.rejected, ltso_honest_rejects(c.c_t, c.c_e, c.gain, config))
        << c.c_t << " " << c.c_e << " " << c.gain.value_or(-1.0);
  }
}

TEST(LtsoSearchTest, DebugLines) {
  const VirtualFeatureDef hinge{VirtualFeatureDef::HingePos{1, 2.0}};
  EXPECT_EQ("[LTSO:accept] op=hinge_pos score=0.500000 train_gain=0.250000 eval_gain=0.125000\n",
            ltso_accept_line(hinge, 0.5, 0.25, 0.125));
  EXPECT_EQ(
      "[LTSO:summary] candidates=12 accepted=1 honest_eval=true honest_rejected=3 "
      "threshold=0.010000\n",
      ltso_summary_line(12, 1, true, 3, 0.01));
  // Numbers are rounded to six decimals, here from 0.1234567, so lines can agree although the
  // values differ slightly.
  EXPECT_EQ(
      "[LTSO:summary] candidates=5 accepted=0 honest_eval=false honest_rejected=0 "
      "threshold=0.123457\n",
      ltso_summary_line(5, 0, false, 0, 0.1234567));
}

// Rows of 4 numeric features with a target x0 / (|x1| + 1) and noise, split into a training
// and an evaluation part.
struct SearchData {
  std::vector<std::vector<double>> columns, eval_columns;
  std::vector<double> target, eval_target;
};

SearchData search_data(std::size_t n, std::size_t n_eval, uint64_t seed) {
  SearchData d;
  Rng rng(seed);
  // Both parts draw from one generator in turn, so the evaluation rows are new rows and not a
  // repeat of the training rows. The order of the two calls below is therefore part of the data.
  auto fill = [&](std::size_t rows, std::vector<std::vector<double>>& cols,
                  std::vector<double>& y) {
    cols.assign(4, std::vector<double>(rows));
    y.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      for (auto& c : cols) c[r] = rng.next_f64() * 4.0 - 2.0;
      // Only columns 0 and 1 carry signal: 1 and -1 give 1 / 2 = 0.5, plus noise within 0.05.
      // Columns 2 and 3 have no influence on the target.
      y[r] = cols[0][r] / (std::fabs(cols[1][r]) + 1.0) + 0.1 * (rng.next_f64() - 0.5);
    }
    // The missing value goes into a column the target does not use, so the search meets a NaN
    // while each target stays finite.
    if (rows > 5) cols[2][5] = kNaN;
  };
  fill(n, d.columns, d.target);
  fill(n_eval, d.eval_columns, d.eval_target);
  return d;
}

const std::vector<std::size_t> kNumeric = {0, 1, 2, 3};

// Runs the search with debug lines and returns them.
std::string captured(const SearchData& d, const LtsoConfig& config, LtsoSwitches switches,
                     bool honest, std::vector<AcceptedVirtualFeature>* out = nullptr) {
  // switches is a copy, so the caller's own settings keep their debug value.
  switches.debug = true;
  testing::internal::CaptureStderr();
  // The two evaluation pointers are set or null together, which is what separates an honest run
  // from a train-only one.
  auto accepted = ltso_search({d.columns,
                               kNumeric,
                               {},
                               d.target,
                               honest ? &d.eval_columns : nullptr,
                               honest ? &d.eval_target : nullptr},
                              config, switches);
  // Ends the capture begun above; the two calls have to stay paired around the search.
  const std::string err = testing::internal::GetCapturedStderr();
  if (out != nullptr) *out = std::move(accepted);
  return err;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LtsoSearchTest, HonestSearchAcceptsDistinctFeaturesAndReportsThem) {
  const SearchData d = search_data(1200, 400, 1);
  std::vector<AcceptedVirtualFeature> accepted;
  const std::string err = captured(d, LtsoConfig{}, LtsoSwitches{}, true, &accepted);
  ASSERT_FALSE(accepted.empty());
  EXPECT_LE(accepted.size(), 3u);
  EXPECT_EQ(accepted.size(), count_of(err, "[LTSO:accept] op="));
  EXPECT_EQ(1u, count_of(err, "[LTSO:summary] candidates="));
  EXPECT_NE(std::string::npos,
            err.find("accepted=" + std::to_string(accepted.size()) + " honest_eval=true "));
  for (std::size_t a = 0; a < accepted.size(); ++a) {
    EXPECT_EQ(d.columns[0].size(), accepted[a].column.size());
    EXPECT_GT(accepted[a].score, 0.001);
    for (std::size_t b = 0; b < a; ++b) {
      // Near copies are kept out: no two accepted columns may correlate by more than 0.985 in
      // either direction.
      EXPECT_LE(std::fabs(finite_pair_correlation(accepted[a].column, accepted[b].column)), 0.985);
    }
  }
  // The same inputs give the same result.
  std::vector<AcceptedVirtualFeature> again;
  // Equal text covers the order of the accepts and the printed gains and threshold; the exact
  // scores are compared below because six decimals can hide a difference.
  EXPECT_EQ(err, captured(d, LtsoConfig{}, LtsoSwitches{}, true, &again));
  ASSERT_EQ(accepted.size(), again.size());
  for (std::size_t a = 0; a < accepted.size(); ++a) {
    EXPECT_TRUE(accepted[a].def == again[a].def);
    EXPECT_EQ(accepted[a].score, again[a].score);
  }
}

TEST(LtsoSearchTest, AFlippedEvaluationTargetRejectsEveryCandidate) {
  SearchData d = search_data(1200, 400, 2);
  // Negating the target turns the sign of the evaluation correlations against the training ones,
  // so the sign check rejects whatever looked good in training.
  for (double& y : d.eval_target) y = -y;
  std::vector<AcceptedVirtualFeature> accepted;
  const std::string err = captured(d, LtsoConfig{}, LtsoSwitches{}, true, &accepted);
  EXPECT_TRUE(accepted.empty());
  const auto at = err.find("candidates=");
  ASSERT_NE(std::string::npos, at);
  // The label is 11 characters long, so n is the text from there to the next space: 12 for a line
  // with candidates=12. Reading the count from the output avoids fixing the number of candidates
  // here.
  const std::string n = err.substr(at + 11, err.find(' ', at) - at - 11);
  EXPECT_NE(std::string::npos,
            err.find("accepted=0 honest_eval=true honest_rejected=" + n + " threshold="));
}

TEST(LtsoSearchTest, GatesCapsAndTrainOnlyMode) {
  // captured turns debugging on, so an empty result below means that not even the summary line was
  // printed.
  const SearchData d = search_data(600, 200, 3);
  // No evaluation data and no permission: nothing, and nothing printed.
  EXPECT_EQ("", captured(d, LtsoConfig{}, LtsoSwitches{}, false));
  LtsoConfig off;
  off.enabled = false;
  EXPECT_EQ("", captured(d, off, LtsoSwitches{}, true));

  // A cap of 0: no round, the summary still comes.
  LtsoConfig none;
  none.max_accept = 0;
  const std::string zero = captured(d, none, LtsoSwitches{}, true);
  EXPECT_EQ(0u, count_of(zero, "[LTSO:accept]"));
  EXPECT_NE(std::string::npos, zero.find("accepted=0 honest_eval=true"));

  // Train-only mode: judged on the training rows against the residual.
  LtsoSwitches allowed;
  allowed.allow_no_eval = true;
  std::vector<AcceptedVirtualFeature> accepted;
  const std::string train_only = captured(d, LtsoConfig{}, allowed, false, &accepted);
  ASSERT_FALSE(accepted.empty());
  EXPECT_NE(std::string::npos, train_only.find(" honest_eval=false honest_rejected=0 threshold="));
  // Without evaluation rows there is no gain to measure on them, and the line prints zero.
  EXPECT_NE(std::string::npos, train_only.find(" eval_gain=0.000000\n"));

  // Walsh only: Walsh products and at most the Walsh cap.
  LtsoSwitches walsh;
  walsh.walsh_only = true;
  // This cap is tighter than the max_accept of 5 below, so it is the one that limits the result.
  walsh.walsh_max_accept = 2;
  LtsoConfig many;
  many.max_accept = 5;
  captured(d, many, walsh, true, &accepted);
  EXPECT_LE(accepted.size(), 2u);
  // Tags from 14 upward are taken as the Walsh products.
  for (const auto& a : accepted) EXPECT_GE(a.def.tag(), 14u);
}

TEST(LtsoSearchTest, OneTwoAndEightThreadsGiveTheSameFeatures) {
  const SearchData d = search_data(3000, 800, 4);
  for (bool honest : {true, false}) {
    LtsoSwitches switches;
    // The pass with honest = false needs this; otherwise its search returns nothing and the last
    // assertion fails.
    switches.allow_no_eval = true;
    // The debug lines and the accepted features of a search.
    struct Run {
      std::string lines;
      std::vector<AcceptedVirtualFeature> accepted;
    };
    const Run first = testing_util::expect_same_on_thread_counts(
        [&] {
          Run run;
          run.lines = captured(d, LtsoConfig{}, switches, honest, &run.accepted);
          return run;
        },
        [](const Run& first, const Run& run) {
          EXPECT_EQ(first.lines, run.lines);
          ASSERT_EQ(first.accepted.size(), run.accepted.size());
          for (std::size_t a = 0; a < first.accepted.size(); ++a) {
            EXPECT_TRUE(first.accepted[a].def == run.accepted[a].def);
            EXPECT_EQ(first.accepted[a].score, run.accepted[a].score);
            // Column 2 holds a NaN that can reach a derived column, and == would report it as
            // different from itself.
            EXPECT_TRUE(testing_util::same_bits(first.accepted[a].column, run.accepted[a].column));
          }
        });
    // Empty results would agree on every thread count and prove nothing.
    ASSERT_FALSE(first.accepted.empty());
  }
}

TEST(LtsoSearchTest, AStopRequestEndsTheSearchAndAnUnsetOneChangesNothing) {
  const SearchData d = search_data(1200, 400, 1);
  std::vector<AcceptedVirtualFeature> plain;
  const std::string plain_lines = captured(d, LtsoConfig{}, LtsoSwitches{}, true, &plain);
  ASSERT_FALSE(plain.empty());
  // Declared outside the block because the scope object is given its address, so the flag has to
  // outlive it.
  std::atomic<bool> flag{false};
  {
    StopRequestScope scope(&flag);
    std::vector<AcceptedVirtualFeature> watched;
    // A registered flag that is still false must leave both the lines and the features as they
    // were.
    EXPECT_EQ(plain_lines, captured(d, LtsoConfig{}, LtsoSwitches{}, true, &watched));
    ASSERT_EQ(plain.size(), watched.size());
    for (std::size_t a = 0; a < plain.size(); ++a) EXPECT_TRUE(plain[a].def == watched[a].def);
    flag.store(true);
    // The search is called directly here: an exception passing through captured would skip the
    // call that ends the stderr capture.
    EXPECT_THROW(ltso_search({d.columns, kNumeric, {}, d.target, &d.eval_columns, &d.eval_target},
                             LtsoConfig{}, LtsoSwitches{}),
                 StopRequested);
  }
}

}  // namespace
}  // namespace orvane
