// The body of one fit: from copied raw arrays to a trained model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "platform/scratch_buffer.h"
#include "platform/status.h"

namespace orvane {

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
};

// The first option of the model whose machinery a fit would need but that is not built yet,
// as a "not available" status; ok when the fit can run as asked.
Status check_fit_options(const OrvaneModel& model);

// Threads of the dedicated pool of one fit: clamp(work / 400000, 1, cpus), work = (n_rows x
// n_features) x ((max(n_rounds, 1) x trees per round) x classes), every product saturating.
std::size_t fit_thread_count(std::size_t cpus, uint64_t n_rows, uint64_t n_features,
                             uint64_t n_rounds, uint64_t trees_per_round, uint64_t classes);

// The pool size of a fit of this model on these inputs with `cpus` processors.
std::size_t fit_pool_threads(const OrvaneModel& model, const FitInputs& inputs, std::size_t cpus);

// Runs the whole fit on the current pool. The caller has checked the inputs and the options.
// The raw matrix inputs.x is released once it is binned.
// The model counts as untrained from the moment its old state is dropped until the new state
// is complete, so a fit that ends in a fault never leaves a half-trained model behind.
Status fit_in_pool(OrvaneModel& model, FitInputs& inputs);

// Raw columns a row must have to be predicted by this trained model.
uint64_t trained_raw_width(const OrvaneModel& model);

// "{method}: x has {} columns but the model was trained on {}" unless the width matches: rows
// of another width would be read out of step with the stored edges.
Status check_prediction_width(std::string_view method, const OrvaneModel& model,
                              uint64_t n_cols);

}  // namespace orvane
