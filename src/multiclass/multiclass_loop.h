// The boosting loop of the "multiclass" task: softmax boosting over K classes with per-class
// trees (or, on the pair-sequence path, one tree a round stored once for every class). Every
// tree is an ordinary single-output tree serving one class; a round stores its trees class by
// class, so tree t serves class (t / trees per class) mod K.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "boost/rounds/grower_dispatch.h"
#include "boost/settings/eval_set.h"
#include "platform/status.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/leave_one_out.h"

namespace orvane {

struct PassCheckpoint;

struct MulticlassInputs {
  BinnedData* binned = nullptr;    // the training matrix (its row-major copy is built)
  std::span<const double> labels;  // one per training row; class = the truncated label
  // Starting margins, row-major n_rows x K. Given with another length, the rows start at zero;
  // absent, at the model's class_base_scores when it holds K of them, else at zero.
  std::optional<std::span<const double>> init_scores;
  const BinnedEvalSet* eval = nullptr;  // absent: no validation
  // Starting margins of the evaluation rows, n_eval x K, by the same rules.
  std::optional<std::span<const double>> eval_init_scores;
  uint64_t n_rounds = 0;
  // Set by another thread to end the training at the next round boundary, or between two
  // passes or trees of a long loop within or after the rounds (the loop then returns an
  // interrupted status and the model holds a partial ensemble).
  const std::atomic<bool>* stop_requested = nullptr;
  bool sparse_blocks = false;  // handed to every grower
  // Where the model as the rounds left it (truncated to its best round) is kept before the
  // passes after the rounds rework it; absent: not kept.
  PassCheckpoint* before_passes = nullptr;
  // The fold-ordered debug switch as the environment gave it: the variable is set (any value:
  // the per-round lines), and its value when it is valid UTF-8 (the set-up line).
  bool fob_debug_present = false;
  std::optional<std::string> fob_debug_text;
};

// Trains the per-class ensemble into `model`: n_classes, the trees and their weights,
// multiclass_trees_per_class and multiclass_tree_lr_scale, the validation history and
// best_round (and, for honest trees with n_refine, tree_in_sample), then cuts the trees after
// the best round unless keep_all_trees and runs the passes after the rounds (keeping the model
// as the rounds left it in inputs.before_passes when given, as the single-output loop does). It
// fails before touching anything with a ValueError for labels that give more than kMaxClasses
// classes or an evaluation label of K or more; with an interrupted status when a stop was
// requested.
Status train_multiclass(OrvaneModel& model, const MulticlassInputs& inputs);

// The same with the given growers.
Status train_multiclass_with(OrvaneModel& model, const MulticlassInputs& inputs,
                             const GrowerSet& growers);

// The options of the softmax gradient rule.
struct SoftmaxGradientSettings {
  double label_smooth = 0.0;              // > 0: targets (1 - s) [y = k] + s / K
  std::span<const double> class_weights;  // used only with exactly K entries
  uint64_t n_classes = 1;
};

// The round's softmax of the training rows: each row's class and its probabilities (row-major,
// K a row).
struct SoftmaxRows {
  std::span<const uint32_t> classes;
  std::span<const double> probs;
};

// Class k's gradient and hessian columns over the training rows.
struct ClassGradientColumns {
  uint64_t k = 0;
  std::span<double> g;
  std::span<double> h;
};

// Class k's gradients and hessians of rows [begin, end) from the round's softmax:
// g = w (p - t), h = max(w p (1 - p), 1e-16), a NaN product giving 1e-16; w the row's class
// weight (1 without K weights), t its smoothed target.
void softmax_class_gradients(const SoftmaxGradientSettings& settings, const SoftmaxRows& rows,
                             const ClassGradientColumns& out, std::size_t begin, std::size_t end);

// The probability of a class whose softmax probability is p once its margin moves by `shift`
// and the other margins stay: p e^shift / (1 - p + p e^shift). A shift that is not finite
// leaves p as it is.
double shifted_class_probability(double p, double shift);

// The negative-correlation refresh of class k's gradients of rows [begin, end): fresh gradients
// g', h' by the softmax rule at the round's probabilities, class k's probability first moved by
// shift[i] when `shift` is not empty, then g = (1 - lambda) g + lambda g' and
// h = (1 - lambda) h + lambda h', lambda in [0, 1].
void blend_in_fresh_class_gradients(const SoftmaxGradientSettings& settings,
                                    const SoftmaxRows& rows, std::span<const double> shift,
                                    double lambda, const ClassGradientColumns& out,
                                    std::size_t begin, std::size_t end);

// The mean multiclass log-loss of n rows from their row-major margins (K a row): a row's loss is
// ln(sum_k exp(m_k - mx)) - (m_y - mx), mx the row's largest margin (NaN margins skipped),
// summed in row order. NaN (0 / 0) without rows. Every class must be below K.
double multiclass_log_loss(std::span<const uint32_t> classes, std::span<const double> margins,
                           std::size_t n, uint64_t n_classes);

// Adds factor x out[i] to row i of a margin column (out holds at least its rows), in score
// blocks: each row is its own, so the thread count never shows.
void add_outputs_to_column(const ScoreColumn& column, std::span<const double> out, double factor);

// The row-wise softmax of n rows of K margins at the given temperature (1: the plain form), in
// row blocks on the pool: a row's probabilities are its own, so the thread count never shows.
void softmax_in_row_blocks(std::span<const double> margins, std::span<double> probs, std::size_t n,
                           std::size_t k, double temperature);

// "[{}]\tvalid-logloss={:.6}\tbest={:.6}\tbest_trees={}\n", rounds counted from 1.
std::string multiclass_progress_line(uint64_t round_number, double loss, double best_loss,
                                     uint64_t best_trees);

}  // namespace orvane
