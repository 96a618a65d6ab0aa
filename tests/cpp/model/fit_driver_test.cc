/*
 * Trains small models from raw rows and from binned datasets and checks what is left on the model
 * afterwards. Synthetic rows from make_data go either through inputs_of into fit_model or through
 * dataset_of and binned_inputs_of into fit_binned_model, and both ways must give the same record.
 * Models are compared by their record text, which also covers failed fits: these must leave an
 * untrained model with its options unchanged. The thread count and the checks on input values are
 * tested apart from training.
 */
#include "model/fit_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "boost/loop/boosting_loop.h"
#include "boost/rounds/grower_dispatch.h"
#include "boost/validation/early_stopping.h"
#include "model/dataset.h"
#include "persist/json_writer.h"
#include "persist/model_records.h"
#include "platform/rng.h"
#include "platform/thread_pool.h"
#include "record/trained_state.h"
#include "testing/test_kit.h"
#include "tree/binned_data.h"
#include "tree/edge_binning.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows of 4 features with a few missing values and a regression label.
struct RawData {
  // x is stored row by row, so feature c of row r is at r * kFeatures + c.
  std::vector<double> x, y;
  std::size_t n_rows = 0;
  static constexpr std::size_t kFeatures = 4;
};

RawData make_data(std::size_t n_rows, uint64_t seed) {
  RawData d;
  d.n_rows = n_rows;
  Rng rng(seed);
  for (std::size_t r = 0; r < n_rows; ++r) {
    double row[RawData::kFeatures];
    for (double& v : row) v = rng.next_f64() * 4.0 - 2.0;
    // The label is computed before a value is replaced by NaN below, so y stays finite in every
    // row.
    d.y.push_back(1.5 * row[0] - row[1] * row[2] + rng.next_f64() - 0.5);
    // Rows 3, 20, 37 and so on lose feature 1, which gives the binning and the trees missing
    // values to handle.
    if (r % 17 == 3) row[1] = kNaN;
    d.x.insert(d.x.end(), row, row + RawData::kFeatures);
  }
  return d;
}

// Copies the data, so a test may spoil the returned inputs and still use the same rows for another
// fit. Without eval the evaluation set stays absent.
FitInputs inputs_of(const RawData& train, uint64_t n_rounds, const RawData* eval = nullptr) {
  FitInputs in;
  in.x.assign(train.x.begin(), train.x.end());
  in.n_rows = train.n_rows;
  in.n_features = RawData::kFeatures;
  in.y = train.y;
  in.n_rounds = n_rounds;
  if (eval != nullptr) {
    FitEvalSet& e = in.eval.emplace();
    e.eval_x.assign(eval->x.begin(), eval->x.end());
    e.eval_y = eval->y;
    e.n_eval = eval->n_rows;
  }
  return in;
}

// Every field of the record as the model file would write it (untrained models included).
using testing_util::record_text;

TEST(FitPoolTest, ThreadsFollowTheWork) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::size_t cpus;
    uint64_t n_rows, n_features, n_rounds, trees_per_round, classes;
    std::size_t threads;
  };
  // The expected counts follow from one thread per 400,000 units of work, rounded down and kept
  // between 1 and the processor count: 1,000,000 units give 2.5, so 2 threads, and 3,000,000 units
  // give 7.5, so 7.
  const Case cases[] = {
      {16, 1000, 10, 100, 1, 1, 2},          // work 1,000,000
      {16, 1000, 10, 0, 1, 1, 1},            // no rounds counts as one: work 10,000
      {8, 1000, 10, 39, 1, 1, 1},            // work 390,000 is below one thread's share
      {8, 1000, 10, 320, 1, 1, 8},           // work 3,200,000 uses every processor
      {8, 1000, 10, 100, 1, 3, 7},           // classes multiply the work
      {8, kMax, kMax, kMax, kMax, kMax, 8},  // every product saturates
      {0, 1000, 10, 100000, 1, 1, 1},        // an unknown processor count counts as one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        fit_thread_count(c.cpus, c.n_rows, c.n_features, c.n_rounds, c.trees_per_round, c.classes),
        c.threads)
        << c.n_rows << " x " << c.n_features << " x " << c.n_rounds;
  }
}

TEST(FitPoolTest, ModelSettingsEnterTheWork) {
  OrvaneModel m;
  FitInputs in;
  in.n_rows = 1000;
  in.n_features = 10;
  in.n_rounds = 40;
  EXPECT_EQ(fit_pool_threads(m, in, 8), 1u);  // 400,000 / 400,000
  m.n_trees_per_round = 3;
  // Three trees per round triple the work to 1,200,000, which is enough for 3 threads.
  EXPECT_EQ(fit_pool_threads(m, in, 8), 3u);
  // Set back to 1 so that only the classes multiply the work in the next check.
  m.n_trees_per_round = 1;
  m.task = "multiclass";
  // The largest label, 4, makes the classes 0 to 4; 2.7 and NaN add none. The work is then 5 *
  // 400,000, enough for 5 threads.
  in.y = {0, 4, 2.7, std::numeric_limits<double>::quiet_NaN()};  // five classes
  EXPECT_EQ(fit_pool_threads(m, in, 8), 5u);
}

TEST(FitModelTest, ValidationLossOfTheWholeModelFromRawRowsEqualsTheRecordedOne) {
  const RawData train = make_data(300, 1), valid = make_data(120, 2);
  OrvaneModel m;
  m.max_depth = 4;
  FitInputs in = inputs_of(train, 12, &valid);
  ASSERT_TRUE(fit_model(m, in).is_ok());
  // One loss per round: all 12 rounds were run, so the last loss belongs to the whole model
  // compared below.
  ASSERT_EQ(m.val_losses.size(), 12u);
  // The training's evaluation set carries the raw rows, not a copy of something else.
  FitEvalSet raw;
  raw.eval_x.assign(valid.x.begin(), valid.x.end());
  raw.eval_y = valid.y;
  raw.n_eval = valid.n_rows;
  // The rows are binned with the edges stored in the trained model, the same ones the training
  // used for its evaluation set.
  const BinnedEvalSet eval = bin_eval_set(m, *m.binned, RawData::kFeatures, std::move(raw));
  ASSERT_EQ(eval.eval_raw_rows.size(), valid.x.size());
  // Compared as bytes because the rows contain NaN, which would make an element-wise comparison of
  // equal vectors fail.
  EXPECT_EQ(std::memcmp(eval.eval_raw_rows.data(), valid.x.data(), valid.x.size() * sizeof(double)),
            0);
  // Walked on raw values, the whole model scores the rows exactly as the loop did on codes.
  EXPECT_EQ(validation_loss_of_model(served_ensemble(m), eval_loss_settings(m), *m.binned,
                                     {&eval, {}, RawData::kFeatures}, {}, 0.0),
            m.val_losses.back());
}

TEST(FitModelTest, FailuresLeaveTheModelUntrainedWithItsOptions) {
  const RawData train = make_data(300, 3);
  struct Case {
    const char* name;
    std::function<void(OrvaneModel&, FitInputs&)> spoil;
    ErrorKind kind;  // kOk: the failure is an exception thrown through the fit
  };
  // Already true when the fit starts, so the fit is interrupted at its first look at the flag.
  // Being static, it can be used in the lambda without a capture.
  static std::atomic<bool> stop{true};
  const Case cases[] = {
      {"stop requested", [](OrvaneModel&, FitInputs& in) { in.stop_requested = &stop; },
       ErrorKind::kInterrupted},
      // Three initial scores for 300 rows: the loop's own check throws.
      {"internal fault", [](OrvaneModel&, FitInputs& in) { in.init_score.emplace(3, 0.0); },
       ErrorKind::kOk},
      // "rank" keeps the given starting score, so every score and tree of the fit is NaN.
      {"NaN in the trained model",
       [](OrvaneModel& m, FitInputs&) {
         m.task = "rank";
         m.base_score = kNaN;
       },
       ErrorKind::kValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvaneModel m;
    m.base_score = 0.25;
    m.max_depth = 3;
    FitInputs first = inputs_of(train, 5);
    // A successful fit comes first so that the failing one has trees and losses to clear; on a
    // model that was never trained the checks below would prove little.
    ASSERT_TRUE(fit_model(m, first).is_ok());
    ASSERT_TRUE(is_trained(m));
    FitInputs again = inputs_of(train, 5);
    // The spoiling comes before the expected copy is taken because it may change options, such as
    // task and base_score, and those must survive the failed fit as well.
    c.spoil(m, again);
    // The options as they were before this fit (base_score holds the first fit's start).
    const OrvaneModel expected = untrained_copy(m);
    if (c.kind == ErrorKind::kOk) {
      // The fault must reach the caller as an exception, and the model must be cleared on this way
      // out too.
      EXPECT_THROW((void)fit_model(m, again), InternalFault);
    } else {
      const Status s = fit_model(m, again);
      EXPECT_EQ(s.kind(), c.kind) << s.message();
    }
    EXPECT_FALSE(is_trained(m));
    EXPECT_TRUE(m.trees.empty());
    EXPECT_TRUE(m.dart_tree_weights.empty());
    // The text covers every field of the record and compares NaN options as written, where a
    // numeric comparison would find NaN unequal to itself.
    EXPECT_EQ(record_text(m), record_text(expected));
  }
}

TEST(FitModelTest, TheNaNCheckNamesTheFieldAndTheLikelyCauses) {
  const RawData train = make_data(200, 4);
  OrvaneModel m;
  m.task = "rank";
  m.base_score = kNaN;  // kept as the starting score of every row
  FitInputs in = inputs_of(train, 3);
  // check_fit_values would refuse this base_score, but it is called separately. Run directly, the
  // fit trains on NaN scores and only the check of the finished model finds them.
  const Status s = fit_model(m, in);
  EXPECT_EQ(s.kind(), ErrorKind::kValue);
  EXPECT_NE(s.message().find("holds NaN in `trees`"), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("the options given as NaN (`base_score`)"), std::string::npos)
      << s.message();
  // The option named is the cause; the usual suspects are not blamed beside it.
  EXPECT_EQ(s.message().find("learning_rate"), std::string::npos) << s.message();
}

TEST(FitModelTest, OptionsGivenAsNaNAreNotTrainedState) {
  // Each of these options means something defined when NaN; the fit trains and keeps them.
  const RawData train = make_data(200, 4);
  OrvaneModel m;
  m.max_delta_step = kNaN;
  m.huber_delta = kNaN;
  m.gamma = kNaN;
  FitInputs in = inputs_of(train, 3);
  const Status s = fit_model(m, in);
  ASSERT_TRUE(s.is_ok()) << s.message();
  EXPECT_TRUE(std::isnan(m.max_delta_step) && std::isnan(m.huber_delta) && std::isnan(m.gamma));
  // With the NaN options listed as exceptions no trained field holds NaN, while the plain search
  // still reports an option. It returns one name only, "gamma", although three options are NaN.
  EXPECT_EQ(first_trained_nan_field(m, nan_option_names(m)), "");
  EXPECT_EQ(first_nan_field(m), "gamma");
}

TEST(FitValuesTest, NonFiniteAndOverflowingInputsAreNamedWithTheirRow) {
  const RawData train = make_data(30, 5), valid = make_data(10, 6);
  struct Case {
    std::function<void(OrvaneModel&, FitInputs&)> spoil;
    std::string message;
  };
  // Two of the labels below are 1.7e308: each is finite, but together they make 3.4e308, past the
  // largest double of about 1.8e308. The message names row 5, the first of the two.
  const Case cases[] = {
      {[](OrvaneModel&, FitInputs& in) { in.y[17] = kNaN; },
       "y holds a non-finite value at row 17"},
      {[](OrvaneModel&, FitInputs& in) { in.y[0] = -kInf; }, "y holds a non-finite value at row 0"},
      {[](OrvaneModel&, FitInputs& in) { in.eval->eval_y[4] = kInf; },
       "eval_y holds a non-finite value at row 4"},
      {[](OrvaneModel&, FitInputs& in) {
         // The optional is filled with one score per row before one is spoiled, so the value is
         // wrong and not the length.
         in.init_score.emplace(30, 0.0);
         (*in.init_score)[29] = kNaN;
       },
       "init_score holds a non-finite value at row 29"},
      {[](OrvaneModel&, FitInputs& in) {
         in.eval_init_score.emplace(10, 0.0);
         (*in.eval_init_score)[2] = kInf;
       },
       "eval_init_score holds a non-finite value at row 2"},
      {[](OrvaneModel&, FitInputs& in) {
         in.sample_weight.emplace(30, 1.0);
         (*in.sample_weight)[3] = kNaN;
       },
       "sample_weight holds a non-finite value at row 3"},
      {[](OrvaneModel&, FitInputs& in) { in.y[5] = in.y[6] = 1.7e308; },
       "y holds values too large to train on: their magnitudes add up past the largest float at "
       "row 5"},
      {[](OrvaneModel& m, FitInputs&) { m.learning_rate = kNaN; },
       "learning_rate must be a finite number to train, not NaN"},
      {[](OrvaneModel& m, FitInputs&) { m.learning_rate = kInf; },
       "learning_rate must be a finite number to train, not inf"},
      {[](OrvaneModel& m, FitInputs&) { m.lambda_reg = kNaN; },
       "lambda_reg must be a number to train, not NaN"},
      {[](OrvaneModel& m, FitInputs&) { m.gamma = kNaN; },
       "gamma must be a number to train, not NaN"},
      {[](OrvaneModel& m, FitInputs&) { m.subsample_rate = kNaN; },
       "subsample_rate must be a number to train, not NaN"},
      // "multiclass" and "rank" keep it as every row's start; no model file can hold it.
      {[](OrvaneModel& m, FitInputs&) { m.base_score = kNaN; },
       "base_score must be a finite number to train, not NaN"},
      {[](OrvaneModel& m, FitInputs&) {
         m.task = "rank";
         m.base_score = -kInf;
       },
       "base_score must be a finite number to train, not -inf"},
  };
  for (const Case& c : cases) {
    OrvaneModel m;
    // The evaluation set is attached in every case because some of the cases write into in.eval.
    FitInputs in = inputs_of(train, 1, &valid);
    // The inputs pass before they are spoiled, so the refusal that follows comes from that one
    // change.
    EXPECT_TRUE(check_fit_values(m, in).is_ok());
    c.spoil(m, in);
    const Status s = check_fit_values(m, in);
    EXPECT_EQ(s.kind(), ErrorKind::kValue);
    EXPECT_EQ(s.message(), c.message);
  }
  // Large labels whose sums stay finite, an infinite L2 penalty and missing values in x train.
  OrvaneModel m;
  // An infinite penalty is accepted although NaN is refused, whereas learning_rate above has to be
  // finite.
  m.lambda_reg = kInf;
  FitInputs in = inputs_of(train, 1);
  // Thirty labels of this size would still sum to only 3e301, so a single large one stays far from
  // overflow.
  in.y[3] = 1e300;
  in.x[0] = kNaN;
  EXPECT_TRUE(check_fit_values(m, in).is_ok());
}

// Builds a dataset in the order the binning needs: sizes, flags and raw rows first, then the
// training bins, then the evaluation rows, which are coded with the training edges. An empty
// cat_features means that all features are numeric.
OrvaneDataset dataset_of(const RawData& train, const RawData* eval = nullptr,
                         std::vector<bool> cat_features = {}, uint64_t num_bins = 256,
                         double split_pessimism = 0.0) {
  OrvaneDataset d;
  if (cat_features.empty()) cat_features.assign(RawData::kFeatures, false);
  d.n_rows = train.n_rows;
  d.n_features_raw = RawData::kFeatures;
  d.num_bins = num_bins;
  d.cat_features = std::move(cat_features);
  d.x = FillLaterVector<double>(train.x.begin(), train.x.end());
  d.y = train.y;
  bin_dataset_training_part(d, split_pessimism);
  if (eval != nullptr) {
    bin_dataset_eval_part(d, FillLaterVector<double>(eval->x.begin(), eval->x.end()), eval->n_rows,
                          std::vector<double>(eval->y));
  }
  return d;
}

TEST(DatasetTest, BinsAsAFitDoesAndStoresPessimismAtLeastZero) {
  const RawData train = make_data(1000, 2);
  const RawData eval = make_data(300, 9);
  struct Case {
    uint64_t num_bins;
    double pessimism;
    std::size_t most_edges;  // min(max(1000 / 4, 32), num_bins)
    double stored;
  };
  // With 1000 rows the limit is max(250, 32) = 250 edges, so 256 bins are cut to 250 while 16 and
  // 64 hold as given. A pessimism of -1 and one of NaN are both stored as 0.
  const Case cases[] = {{256, -1.0, 250, 0.0}, {16, kNaN, 16, 0.0}, {64, 0.5, 64, 0.5}};
  for (const Case& c : cases) {
    const OrvaneDataset d = dataset_of(train, &eval, {}, c.num_bins, c.pessimism);
    const BinnedData& b = d.bins.value();
    EXPECT_EQ(b.split_pessimism, c.stored);
    EXPECT_EQ(d.num_bins, c.num_bins);
    std::size_t most = 0;
    // The largest count over the features is compared, since the limit is an upper bound and a
    // feature may have fewer edges.
    for (const auto& e : b.bin_edges) most = std::max(most, e.size());
    EXPECT_EQ(most, c.most_edges);
    EXPECT_EQ(b.cll_hash_bins.size(), b.bin_indices.size());  // the lookup layer is built
    // The evaluation rows are binned with the training edges and keep their raw values.
    const BinnedEvalSet& e = d.eval.value();
    EXPECT_EQ(e.eval_bins, apply_bin_edges(eval.x, eval.n_rows, 4, b.bin_edges, b.is_categorical));
    EXPECT_EQ(e.eval_lookup_bins.size(), e.eval_bins.size());
    ASSERT_EQ(e.eval_raw_rows.size(), eval.x.size());
    // Compared as bytes, as feature 1 is NaN in some of these rows.
    EXPECT_EQ(std::memcmp(e.eval_raw_rows.data(), eval.x.data(), eval.x.size() * sizeof(double)),
              0);
  }
}

FitBinnedInputs binned_inputs_of(const OrvaneDataset& d, uint64_t n_rounds) {
  FitBinnedInputs in;
  // Only the address is stored, so the dataset must outlive the inputs returned here.
  in.dataset = &d;
  in.n_rounds = n_rounds;
  return in;
}

TEST(FitBinnedTest, TrainsWhatFitTrainsOnEveryThreadCount) {
  const RawData train = make_data(5000, 4);
  const RawData eval = make_data(800, 5);
  const OrvaneDataset d = dataset_of(train, &eval);
  // One function sets both models, so the two ways of training cannot drift apart in their
  // options. Row and column sampling are on, which means the records match only if both ways draw
  // the same samples at every thread count.
  auto configure = [](OrvaneModel& m) {
    m.max_depth = 5;
    m.subsample_rate = 0.8;
    m.colsample_bytree = 0.75;
    m.seed = 9;
  };
  OrvaneModel by_fit;
  configure(by_fit);
  FitInputs in = inputs_of(train, 12, &eval);
  auto pool = testing_util::make_pool(4);
  ASSERT_TRUE(pool->install([&] { return fit_model(by_fit, in); }).is_ok());
  by_fit.cat_features.assign(4, false);  // what fit_binned adopts from the dataset
  // Makes sure the evaluation set was used, so that the validation losses are part of the
  // comparison.
  ASSERT_FALSE(by_fit.val_losses.empty());
  testing_util::for_each_thread_count([&](ThreadPool& p) {
    OrvaneModel m;
    configure(m);
    FitBinnedInputs bin = binned_inputs_of(d, 12);
    // The dataset is shared by all runs and reached through a pointer to const, while the model is
    // new for each thread count.
    ASSERT_TRUE(p.install([&] { return fit_binned_model(m, bin); }).is_ok());
    EXPECT_EQ(record_text(m), record_text(by_fit));
  });
}

TEST(FitBinnedTest, FailuresLeaveTheModelUntrainedWithItsOwnFlags) {
  RawData train = make_data(300, 3);
  // Column 0 of a few levels, a categorical column for the second dataset.
  for (std::size_t r = 0; r < train.n_rows; ++r) {
    double& v = train.x[r * RawData::kFeatures];
    v = std::floor(v);
  }
  const OrvaneDataset numeric = dataset_of(train);
  const OrvaneDataset categorical = dataset_of(train, nullptr, {true, false, false, false});
  static std::atomic<bool> stop{true};
  OrvaneModel m;
  m.max_depth = 3;
  FitBinnedInputs first = binned_inputs_of(numeric, 4);
  // This fit gives the model a trained state and the flags of the numeric dataset, both of which
  // the stopped fit has to deal with.
  ASSERT_TRUE(fit_binned_model(m, first).is_ok());
  ASSERT_EQ(m.cat_features, std::vector<bool>(4, false));

  // Stopped during training: untrained, its options (cat_features included) as before.
  m.cat_features.clear();
  // Taken after the flags are cleared, so flags of the categorical dataset left behind by the
  // stopped fit would show up as a difference in the text.
  const std::string untrained = record_text(untrained_copy(m));
  FitBinnedInputs stopped = binned_inputs_of(categorical, 4);
  stopped.stop_requested = &stop;
  EXPECT_EQ(fit_binned_model(m, stopped).kind(), ErrorKind::kInterrupted);
  EXPECT_FALSE(is_trained(m));
  EXPECT_EQ(record_text(m), untrained);

  // A successful fit takes the dataset's flags.
  FitBinnedInputs again = binned_inputs_of(categorical, 4);
  // The same model is used again after the interruption, so a stopped fit must leave nothing
  // behind that blocks a later one.
  ASSERT_TRUE(fit_binned_model(m, again).is_ok());
  EXPECT_EQ(m.cat_features, (std::vector<bool>{true, false, false, false}));
  // The bins kept by the model must agree with the adopted flags, since they decide how column 0
  // is read.
  EXPECT_TRUE(m.binned.value().is_categorical[0]);
}

}  // namespace
}  // namespace orvane
