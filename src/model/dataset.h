// The record behind an OrvaneDataset object: a training matrix binned once so that many model
// configurations can train on identical bins.
//
// A dataset never changes once built. fit_binned reads it under a shared borrow for the whole
// fit: it copies the training bins (the fit appends to them and the model keeps them) and reads
// the raw matrices, the labels and the evaluation part in place.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/scratch_buffer.h"
#include "platform/status.h"
#include "record/optional_box.h"

namespace orvane {

struct BinnedData;
// The evaluation rows prepared with the training edges.
struct BinnedEvalSet;

struct OrvaneDataset {
  uint64_t n_rows = 0;
  uint64_t n_features_raw = 0;
  // The binning options as given (fit_binned compares them with the model's).
  uint64_t num_bins = 256;
  uint64_t max_cat_bins = 0;
  // One flag per raw column: true = categorical.
  std::vector<bool> cat_features;
  // The raw training matrix, row-major (row r at r x n_features_raw), and one label per row.
  FillLaterVector<double> x;
  std::vector<double> y;
  // x binned with min(max(n_rows / 4, 32), num_bins) bins, lookup layer included, with the
  // dataset's split_pessimism; the other split-search settings are those of a new matrix.
  OptionalBox<BinnedData> bins;
  // Present when eval_x and eval_y were given: the rows binned with the training edges, their
  // lookup codes, labels and raw rows.
  OptionalBox<BinnedEvalSet> eval;
};

// Bins the training part of a dataset whose raw fields the caller has filled (n_rows,
// n_features_raw, num_bins, max_cat_bins, one cat_features flag per column, x and y); the
// bins keep split_pessimism as max(value, 0) (NaN gives 0). Binning runs on the current pool.
void bin_dataset_training_part(OrvaneDataset& dataset, double split_pessimism);

// Adds the evaluation part: eval_x (row-major, n_eval x the training width) binned with the
// training edges, its lookup codes, eval_y, and the raw rows themselves (moved in).
void bin_dataset_eval_part(OrvaneDataset& dataset, FillLaterVector<double>&& eval_x,
                           uint64_t n_eval, std::vector<double>&& eval_y);

}  // namespace orvane
