/*
 * Checks the tests a model passes before it is used: being trained, being saveable, the expected
 * length of initial scores, and whether cached bins fit its options. The checks report through a
 * returned status whose full message is compared, so a change of wording fails here. Each case
 * starts from a default model and sets only the fields that matter to it.
 */
#include "model/entry_checks.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(EntryChecksTest, UntrainedModelsAreRefused) {
  OrvaneModel model;
  EXPECT_EQ(ErrorKind::kRuntime, require_trained(model).kind());
  EXPECT_EQ("Model not trained yet. Call fit() first.", require_trained(model).message());
  // Trees alone (as a model file could hold them) do not make a model trained.
  model.trees.resize(2);
  EXPECT_EQ(ErrorKind::kRuntime, require_saveable(model).kind());
  EXPECT_EQ("Model not trained yet. Call fit() before save_model().",
            require_saveable(model).message());
}

TEST(EntryChecksTest, PredictionInitScoreLength) {
  OrvaneModel model;
  EXPECT_EQ(5u, prediction_init_score_length(model, 5));
  model.task = "multiclass";
  EXPECT_EQ(5u, prediction_init_score_length(model, 5));  // n_classes 0 counts as 1
  model.n_classes = 3;
  // One score per row and class: 5 * 3 = 15.
  EXPECT_EQ(15u, prediction_init_score_length(model, 5));
  model.n_classes = UINT64_MAX;
  // The product with 2 rows would wrap around to UINT64_MAX - 1, so the length stays at the
  // maximum instead.
  EXPECT_EQ(UINT64_MAX, prediction_init_score_length(model, 2));
  model.task = "Multiclass";  // compared exactly
  EXPECT_EQ(2u, prediction_init_score_length(model, 2));

  EXPECT_TRUE(check_prediction_init_score_length("predict", 15, 15).is_ok());
  EXPECT_EQ("predict: init_score length (10) must equal expected length (15)",
            check_prediction_init_score_length("predict", 10, 15).message());
}

TEST(EntryChecksTest, FitBinnedRefusesDerivedColumnsAndMismatchedBinning) {
  struct Switch {
    // A pointer to the member lets one loop turn on each switch in a new model, which shows that
    // every switch is refused on its own.
    bool OrvaneModel::*field;
  };
  for (Switch s :
       {Switch{&OrvaneModel::auto_interactions}, Switch{&OrvaneModel::auto_cat_interactions},
        Switch{&OrvaneModel::ordered_ctr}, Switch{&OrvaneModel::jit_ltso_enabled}}) {
    OrvaneModel model;
    EXPECT_TRUE(check_fit_binned_options(model).is_ok());
    model.*s.field = true;
    EXPECT_EQ(
        "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, "
        "ordered_ctr, or jit_ltso_enabled are active; use normal fit() for those configs",
        check_fit_binned_options(model).message());
  }

  OrvaneModel model;
  OrvaneDataset dataset;
  dataset.cat_features = {false, true};
  EXPECT_TRUE(check_fit_binned_dataset(model, dataset).is_ok());  // empty flags accept any
  model.num_bins = 64;
  EXPECT_EQ("model num_bins (64) must match OrvaneDataset num_bins (256)",
            check_fit_binned_dataset(model, dataset).message());
  // Each setting is put back before the next one is spoiled, because the status carries one
  // message and an earlier mismatch could hide the one under test.
  model.num_bins = 256;
  model.max_cat_bins = 9;
  EXPECT_EQ("model max_cat_bins (9) must match OrvaneDataset max_cat_bins (0)",
            check_fit_binned_dataset(model, dataset).message());
  model.max_cat_bins = 0;
  // A list that is too short, one of equal length with a different flag, and one that is longer
  // but begins with the right flags.
  for (const std::vector<bool>& flags : {std::vector<bool>{false}, std::vector<bool>{true, true},
                                         std::vector<bool>{false, true, false}}) {
    model.cat_features = flags;
    EXPECT_EQ("model cat_features must match OrvaneDataset cat_features",
              check_fit_binned_dataset(model, dataset).message());
  }
  model.cat_features = {false, true};
  EXPECT_TRUE(check_fit_binned_dataset(model, dataset).is_ok());
}

}  // namespace
}  // namespace orvane
