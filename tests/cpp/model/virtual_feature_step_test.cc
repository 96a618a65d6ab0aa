/*
 * Checks the virtual-feature step of a fit end to end: synthetic rows go through fit_model, and
 * the tests read back the binned data, the categorical flags and the debug output it leaves.
 * make_rows and inputs_of build the inputs, ltso_model switches the step on, and fit_with_debug
 * runs the fit in a thread pool while capturing stderr. Registered columns are then recomputed by
 * a second route and compared code by code with what training stored. Other cases cover the
 * conditions under which nothing is registered, the acceptance caps, where the settings are read
 * from, and equal results across thread counts.
 */
#include "model/virtual_feature_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "features/ltso_registration.h"
#include "model/fit_driver.h"
#include "persist/json_writer.h"
#include "persist/model_records.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"
#include "tree/virtual_feature.h"
#include "tree/virtual_feature_codes.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kFeatures = 5;

// Rows of 5 features, the last one of 4 levels, and a label x0 / (|x1| + 1) plus noise.
struct Rows {
  // x is row-major, kFeatures values per row; y holds one label per row.
  std::vector<double> x, y;
  std::size_t n = 0;
};

// The same n and seed give the same rows, so tests use different seeds to keep training and
// evaluation rows apart.
Rows make_rows(std::size_t n, uint64_t seed) {
  Rows d;
  d.n = n;
  Rng rng(seed);
  for (std::size_t r = 0; r < n; ++r) {
    double row[kFeatures];
    for (double& v : row) v = rng.next_f64() * 4.0 - 2.0;
    // Shifts the draw from [-2, 2) to [0, 4) and floors it, leaving the levels 0, 1, 2 and 3; a
    // draw of -0.5 becomes 1.
    row[4] = std::floor(row[4] + 2.0);
    d.y.push_back(row[0] / (std::fabs(row[1]) + 1.0) + 0.2 * row[4] + 0.1 * rng.next_f64());
    // Rows 5, 34, 63 and so on lose column 2. The label does not use that column and is already
    // stored, so it stays finite.
    if (r % 29 == 5) row[2] = kNaN;
    d.x.insert(d.x.end(), row, row + kFeatures);
  }
  return d;
}

// A null eval leaves in.eval empty, which is how the tests ask for a fit without an evaluation
// set.
FitInputs inputs_of(const Rows& train, const Rows* eval, uint64_t rounds) {
  FitInputs in;
  in.x.assign(train.x.begin(), train.x.end());
  in.n_rows = train.n;
  in.n_features = kFeatures;
  in.y = train.y;
  in.n_rounds = rounds;
  if (eval != nullptr) {
    FitEvalSet& e = in.eval.emplace();
    e.eval_x.assign(eval->x.begin(), eval->x.end());
    e.eval_y = eval->y;
    e.n_eval = eval->n;
  }
  return in;
}

using testing_util::record_text;

OrvaneModel ltso_model(const char* task = "regression") {
  OrvaneModel m;
  m.jit_ltso_enabled = true;
  m.task = task;
  m.seed = 11;
  m.max_depth = 4;
  return m;
}

// Fits on `threads` threads with debug lines on and returns them.
std::string fit_with_debug(OrvaneModel& m, FitInputs& in, std::size_t threads = 2) {
  // Changes the caller's inputs, so debug stays on if they are used again. Other settings in
  // ltso_environment are kept, which lets tests set caps before the call.
  in.ltso_environment.debug = "1";
  auto pool = testing_util::make_pool(threads);
  testing::internal::CaptureStderr();
  const Status s = pool->install([&] { return fit_model(m, in); });
  const std::string err = testing::internal::GetCapturedStderr();
  // A non-fatal check, since ASSERT macros cannot be used in a function that returns a value;
  // after a failed fit the caller still goes on with its own checks.
  EXPECT_TRUE(s.is_ok()) << s.message();
  return err;
}

TEST(VirtualFeatureStepTest, RegistersAcceptedFeaturesForTrainingAndEvaluationRows) {
  const Rows train = make_rows(1500, 1), eval = make_rows(500, 2);
  OrvaneModel m = ltso_model();
  FitInputs in = inputs_of(train, &eval, 20);
  const std::string err = fit_with_debug(m, in);
  const BinnedData& b = m.binned.value();
  const std::size_t k = b.virtual_defs.size();
  // Fatal, because with no registered column the comparison loop below would pass without checking
  // anything.
  ASSERT_GE(k, 1u);
  EXPECT_LE(k, 3u);
  EXPECT_EQ(kFeatures, b.virtual_first_id);
  EXPECT_EQ(kFeatures + k, b.n_features);
  EXPECT_EQ(kFeatures, b.n_raw_features);
  EXPECT_EQ(b.n_features, m.n_features);
  // The model started with an empty list; registration fills it with one false per column, raw and
  // virtual alike.
  EXPECT_EQ(std::vector<bool>(kFeatures + k, false), m.cat_features);
  EXPECT_NE(std::string::npos, err.find("[LTSO] registered " + std::to_string(k) +
                                        " virtual features (raw 5 -> "
                                        "n_features " +
                                        std::to_string(kFeatures + k) + ")\n"));
  // Every registered column holds at most 31 edges, and training rows are binned exactly as
  // evaluation rows with the same values: a missing input is a missing value in both.
  BinnedData probe;
  // The probe carries just the edges, the definitions and the first id, so the codes it yields
  // cannot come from the stored training codes.
  probe.bin_edges = b.bin_edges;
  probe.virtual_defs = b.virtual_defs;
  probe.virtual_first_id = b.virtual_first_id;
  std::vector<uint16_t> codes;
  bin_virtual_features_rows(probe, codes, nullptr, train.x, train.n, kFeatures);
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t f = kFeatures + j;
    EXPECT_LE(b.bin_edges[f].size(), 31u);
    // Both arrays are column-major, but codes starts at the first virtual column and bin_indices
    // at the first raw one: for j = 1 and 1500 rows, codes from 1500 are compared with bin_indices
    // from 9000.
    EXPECT_TRUE(std::equal(codes.begin() + j * train.n, codes.begin() + (j + 1) * train.n,
                           b.bin_indices.begin() + f * train.n))
        << j << " " << virtual_feature_op_name(b.virtual_defs[j]);
  }
}

TEST(VirtualFeatureStepTest, WithoutAnEvaluationSetAHoldoutJudgesAndAllRowsAreRegistered) {
  const Rows train = make_rows(1000, 3);
  OrvaneModel m = ltso_model();
  FitInputs in = inputs_of(train, nullptr, 10);
  fit_with_debug(m, in);
  const BinnedData& b = m.binned.value();
  ASSERT_GE(b.virtual_defs.size(), 1u);
  // Columns recomputed over all rows from the definitions: the codes are exactly those of
  // the definition's column evaluation over every training row.
  const auto columns = columns_from_rows(kFeatures, train.x, train.n).value();
  for (std::size_t j = 0; j < b.virtual_defs.size(); ++j) {
    const std::vector<double> column = eval_virtual_feature_columns(b.virtual_defs[j], columns);
    // A single column of zeros serves as a base to append to. The virtual feature becomes column 1
    // there, hence bin_edges[1] and codes starting at train.n below.
    BinnedData expected =
        build_binned_data(std::vector<double>(train.n, 0.0), train.n, 1, 32, {}, 0);
    append_virtual_feature(expected, column, b.virtual_defs[j]);
    const std::size_t f = kFeatures + j;
    EXPECT_EQ(expected.bin_edges[1], b.bin_edges[f]) << j;
    EXPECT_TRUE(std::equal(expected.bin_indices.begin() + train.n, expected.bin_indices.end(),
                           b.bin_indices.begin() + f * train.n))
        << j;
  }
}

TEST(VirtualFeatureStepTest, OtherTasksAndSmallDataRegisterNothing) {
  const Rows train = make_rows(600, 4);
  Rows counts = train;
  // Makes the labels non-negative whole numbers, valid both as Poisson counts and as class
  // indices.
  for (double& y : counts.y) y = std::floor(std::fabs(y) * 3.0);
  for (const char* task : {"poisson", "multiclass"}) {
    OrvaneModel m = ltso_model(task);
    FitInputs in = inputs_of(counts, nullptr, 3);
    // Permits a search without an evaluation set, so that the task alone must account for nothing
    // being registered.
    in.ltso_environment.allow_no_eval = "1";
    // Debug lines are on, so empty output shows that the step reported nothing at all.
    EXPECT_EQ("", fit_with_debug(m, in)) << task;
    EXPECT_TRUE(m.binned->virtual_defs.empty()) << task;
    EXPECT_EQ(kNoVirtualFeature, m.binned->virtual_first_id) << task;
  }
  // 150 rows without an evaluation set: no holdout, and without permission no search.
  Rows small = make_rows(150, 5);
  OrvaneModel m = ltso_model();
  FitInputs in = inputs_of(small, nullptr, 3);
  EXPECT_EQ("", fit_with_debug(m, in));
  EXPECT_TRUE(m.binned->virtual_defs.empty());
  // With nothing registered the list stays empty instead of being filled with false.
  EXPECT_TRUE(m.cat_features.empty());
}

TEST(VirtualFeatureStepTest, CategoricalDataUsesTheMixedCapAndLevelStatistics) {
  const Rows train = make_rows(1500, 6), eval = make_rows(500, 7);
  OrvaneModel m = ltso_model();
  m.cat_features = {false, false, false, false, true};
  m.cat_lookup_smooth = 2.0;
  FitInputs in = inputs_of(train, &eval, 20);
  in.ltso_environment.mixed_max_accept = "+2";
  // A numeric cap of 0 would accept nothing, so finding one or two features shows that the mixed
  // cap was the one applied.
  in.ltso_environment.numeric_max_accept = "0";
  fit_with_debug(m, in);
  const BinnedData& b = m.binned.value();
  EXPECT_GE(b.virtual_defs.size(), 1u);
  EXPECT_LE(b.virtual_defs.size(), 2u);
  // Fatal, because the lines below index cat_features up to b.n_features.
  ASSERT_EQ(b.n_features, m.cat_features.size());
  EXPECT_TRUE(m.cat_features[4]);
  for (std::size_t f = kFeatures; f < b.n_features; ++f) EXPECT_FALSE(m.cat_features[f]);
  // The lookup layer's lists run over every column.
  EXPECT_EQ(b.n_features, b.cll_is_categorical.size());
  EXPECT_EQ(b.n_features * b.n_rows, b.cll_hash_bins.size());
}

// The fit works from the environment its caller read before it started (while the
// interpreter lock was held): the process environment at training time plays no part.
TEST(VirtualFeatureStepTest, TheFitReadsTheEnvironmentHandedToIt) {
  const Rows train = make_rows(1500, 10), eval = make_rows(500, 11);
  // The process says 0 and the inputs say +1: exactly one registered feature can only come from
  // the inputs.
  ASSERT_EQ(0, setenv("ORVANE_LTSO_NUMERIC_MAX_ACCEPT", "0", 1));
  OrvaneModel m = ltso_model();
  FitInputs in = inputs_of(train, &eval, 5);
  in.ltso_environment.numeric_max_accept = "+1";
  const std::string err = fit_with_debug(m, in);
  // Cleared before the checks so that the setting does not reach later tests in this process.
  unsetenv("ORVANE_LTSO_NUMERIC_MAX_ACCEPT");
  EXPECT_EQ(1u, m.binned->virtual_defs.size());
  EXPECT_NE(std::string::npos, err.find("[LTSO] registered 1 virtual features"));
  // Read from the process environment, the variables come out as set there.
  ASSERT_EQ(0, setenv("ORVANE_LTSO_WALSH_PAIR_BEAM", "+8", 1));
  // The text is kept as written, plus sign included; an unset variable reads as an empty optional,
  // not as an empty string.
  EXPECT_EQ(std::optional<std::string>("+8"), read_ltso_environment().walsh_pair_beam);
  unsetenv("ORVANE_LTSO_WALSH_PAIR_BEAM");
  EXPECT_FALSE(read_ltso_environment().walsh_pair_beam.has_value());
}

TEST(VirtualFeatureStepTest, OneTwoAndEightThreadsTrainTheSameModel) {
  const Rows train = make_rows(3000, 8), eval = make_rows(600, 9);
  // Covers both ways of judging candidates: a given evaluation set and a holdout taken from the
  // training rows.
  for (bool with_eval : {true, false}) {
    SCOPED_TRACE(with_eval);
    testing_util::expect_same_on_thread_counts([&](std::size_t threads) {
      OrvaneModel m = ltso_model();
      m.subsample_rate = 0.8;
      FitInputs in = inputs_of(train, with_eval ? &eval : nullptr, 15);
      fit_with_debug(m, in, threads);
      // Without a registered feature, equal models would say nothing about whether the step itself
      // depends on the thread count.
      EXPECT_FALSE(m.binned->virtual_defs.empty());
      return record_text(m);
    });
  }
}

}  // namespace
}  // namespace orvane
