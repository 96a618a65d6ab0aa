// The body of one fit: from copied raw arrays to a trained model.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "boost/settings/eval_set.h"
#include "features/ltso_search.h"
#include "model/dataset.h"
#include "platform/scratch_buffer.h"
#include "platform/status.h"
#include "record/model.h"

namespace orvane {

struct BinnedData;

struct FitEvalSet {
  FillLaterVector<double> eval_x;  // row-major, n_eval x n_features
  std::vector<double> eval_y;
  std::size_t n_eval = 0;
};

// Everything a fit needs, copied out of the Python arguments so the training can run without
// the interpreter lock.
struct FitInputs {
  FillLaterVector<double> x;  // row-major, n_rows x n_features
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::vector<double> y;
  uint64_t n_rounds = 0;
  std::optional<std::vector<double>> init_score;
  std::optional<std::vector<double>> sample_weight;
  std::optional<FitEvalSet> eval;
  std::optional<std::vector<double>> eval_init_score;
  // The environment variables of the virtual-feature search, read by the caller before the
  // fit starts (see LtsoEnvironment); only a fit with jit_ltso_enabled reads them.
  LtsoEnvironment ltso_environment;
  // Set by another thread to end the fit at the next round boundary or between two passes,
  // trees or permutations of the other long loops (see platform/stop_request.h); the fit then
  // fails with an interrupted status and leaves the model untrained.
  const std::atomic<bool>* stop_requested = nullptr;
};

// Everything fit_binned needs: the dataset, read in place for the whole fit (the caller holds
// a shared borrow of it throughout), and the call's own arrays, checked and copied.
struct FitBinnedInputs {
  const OrvaneDataset* dataset = nullptr;
  uint64_t n_rounds = 0;
  std::optional<std::vector<double>> init_score;
  std::optional<std::vector<double>> sample_weight;
  // As FitInputs::stop_requested.
  const std::atomic<bool>* stop_requested = nullptr;
};

// Values a fit cannot train on, found before anything is touched: a non-finite value in y,
// eval_y, sample_weight, init_score or eval_init_score ("y holds a non-finite value at row 17"),
// labels whose magnitudes overflow the sums of training, and option values that would turn
// every tree into NaN (learning_rate not finite, lambda_reg or subsample_rate NaN). The caller
// has checked the lengths.
Status check_fit_values(const OrvaneModel& model, const FitInputs& inputs);

// check_fit_values for a fit on a dataset: its labels and evaluation labels, the call's
// init_score and sample_weight, and the model's options.
Status check_fit_binned_values(const OrvaneModel& model, const FitBinnedInputs& inputs);

// A fit needs at least one row, and row indices that fit in 32 bits with one value to spare:
// "x has no rows", "x has too many rows (at most 4294967294)".
Status check_training_rows(uint64_t n_rows);

// The bin count of a fit's numeric features: min(num_bins, max(n_rows / 4, 32)).
uint64_t effective_bin_count(uint64_t num_bins, uint64_t n_rows);

// Threads of the dedicated pool of one fit: clamp(work / 400000, 1, cpus), work = (n_rows x
// n_features) x ((max(n_rounds, 1) x trees per round) x classes), every product saturating.
std::size_t fit_thread_count(std::size_t cpus, uint64_t n_rows, uint64_t n_features,
                             uint64_t n_rounds, uint64_t trees_per_round, uint64_t classes);

// The pool size of a fit of this model on these inputs with `cpus` processors: y gives the
// class count of "multiclass".
std::size_t fit_pool_threads(const OrvaneModel& model, std::span<const double> y, uint64_t n_rows,
                             uint64_t n_features, uint64_t n_rounds, std::size_t cpus);
std::size_t fit_pool_threads(const OrvaneModel& model, const FitInputs& inputs, std::size_t cpus);

// The evaluation rows binned with the training edges of the first n_features (raw) columns,
// their lookup codes when the fit's lookup leaves need them, the labels, and the raw rows
// themselves (moved in, not copied).
BinnedEvalSet bin_eval_set(const OrvaneModel& model, const BinnedData& binned, uint64_t n_features,
                           FitEvalSet&& raw);

// Runs the whole fit on the current pool. The caller has checked the inputs and the options.
// The raw rows of x stay alive for the whole training when a step of it reads them and are
// freed once binned otherwise; inputs.eval is moved into the training's evaluation set, raw
// rows included.
// The model counts as untrained from the moment its old state is dropped until the new state
// is complete; fit_model below also empties what a failure leaves behind.
Status fit_in_pool(OrvaneModel& model, FitInputs& inputs);

// A fit as the caller sees it: the option check (which changes nothing: a fit refused there
// leaves the model exactly as it was, trained or not), then fit_in_pool. Whatever ends the fit
// later (an error status, among them the one refusal that needs the binned matrix, an
// interrupt, an exception thrown through it) leaves the model untrained: its options and fixed
// settings as they were before the fit and every trained field at its initial value. A fit whose
// trained model holds a NaN (labels or weights far too large, an option that feeds NaN into the
// trees) is such a failure too: it fails with ValueError naming the field and the likely causes
// rather than report a model whose predictions are NaN as trained.
Status fit_model(OrvaneModel& model, FitInputs& inputs);

// fit_in_pool for a dataset: the trained state of a previous fit is reset (derived-column
// tables included: none are built from cached bins), a copy of the dataset's bins is trained
// on with the model's split-search settings, and the model keeps it. The model's cat_features
// must already be the dataset's.
Status fit_binned_in_pool(OrvaneModel& model, FitBinnedInputs& inputs);

// fit_model for a dataset: the option check (with the facts of the dataset's bins, so that no
// refusal comes later), then the dataset's categorical flags become the model's cat_features
// and fit_binned_in_pool runs. Whatever ends it other than success leaves the model untrained
// as fit_model does, cat_features as they were before the call.
Status fit_binned_model(OrvaneModel& model, FitBinnedInputs& inputs);

// Raw columns a row must have to be predicted by this trained model.
uint64_t trained_raw_width(const OrvaneModel& model);

// "{method}: x has {} columns but the model was trained on {}" unless the width matches: rows
// of another width would be read out of step with the stored edges.
Status check_prediction_width(std::string_view method, const OrvaneModel& model, uint64_t n_cols);

}  // namespace orvane
