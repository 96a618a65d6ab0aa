// The record behind an OrvaneDataset object: a training matrix binned once so that many model
// configurations can train on identical bins.
//
// The fields are the ones the binding layer and fit_binned's checks read. Building a dataset
// (binning the training and evaluation matrices, keeping copies of x and y) is not available
// yet: the constructor checks its arguments and then says so, and so no dataset ever holds bins.
#pragma once

#include <cstdint>
#include <vector>

#include "record/optional_box.h"

namespace orvane {

struct BinnedData;
// The evaluation rows prepared with the training edges; defined with the fit driver.
struct BinnedEvalSet;

struct OrvaneDataset {
  uint64_t n_rows = 0;
  uint64_t n_features_raw = 0;
  // The binning options as given (fit_binned compares them with the model's).
  uint64_t num_bins = 256;
  uint64_t max_cat_bins = 0;
  // One flag per raw column: true = categorical.
  std::vector<bool> cat_features;
  OptionalBox<BinnedData> bins;
  OptionalBox<BinnedEvalSet> eval;
};

}  // namespace orvane
