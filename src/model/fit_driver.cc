#include "model/fit_driver.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boost/end_passes/corrective_refit.h"
#include "boost/end_passes/end_passes.h"
#include "boost/loop/boosting_loop.h"
#include "boost/loop/end_of_training.h"
#include "boost/refit/refit_guard.h"
#include "boost/sampling/row_sampling.h"
#include "model/derived_columns.h"
#include "model/encoding_steps.h"
#include "model/fold_evidence.h"
#include "model/interaction_pairs.h"
#include "model/ordered_ctr.h"
#include "model/predict.h"
#include "model/served_validation.h"
#include "model/virtual_feature_step.h"
#include "multiclass/class_labels.h"
#include "multiclass/multiclass_loop.h"
#include "multiclass/ordered_multi_output.h"
#include "platform/environment.h"
#include "platform/format.h"
#include "platform/numeric.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"
#include "record/fit_plan.h"
#include "record/trained_state.h"
#include "tree/bin_merge.h"
#include "tree/binned_data.h"
#include "tree/edge_binning.h"

namespace orvane {
namespace {

// Largest finite label as an unsigned integer (truncated, saturating, negatives 0); none when
// no label is finite.
std::optional<uint64_t> max_finite_label(std::span<const double> y) {
  std::optional<uint64_t> best;
  for (double v : y) {
    if (!std::isfinite(v)) continue;
    const uint64_t u = saturating_cast<uint64_t>(v);
    if (!best || u > *best) best = u;
  }
  return best;
}

// Supervised merge of the fine numeric bins back toward B bins, one feature per task.
void merge_bins_toward(BinnedData& binned, Task task, const std::vector<double>& y, uint64_t b) {
  const std::size_t n = binned.n_rows;
  // "multiclass": the centred one-hot class matrix; the single-output tasks: the centred labels.
  uint64_t k = 1;
  std::vector<double> target;
  if (task == Task::kMulticlass) {
    OneHotTarget one_hot = one_hot_merge_target(y);
    k = one_hot.k;
    target = std::move(one_hot.values);
  } else {
    double sum = 0.0;
    for (double v : y) sum += v;
    const double mean = sum / static_cast<double>(std::max<std::size_t>(n, 1));
    target.resize(n);
    for (std::size_t r = 0; r < n; ++r) target[r] = y[r] - mean;
  }
  double sq = 0.0;
  for (double t : target) sq += t * t;
  const double v = sq / static_cast<double>(n);
  auto merges = parallel_map(binned.n_features, 1, [&](std::size_t f) {
    return merge_bins_supervised(f, binned, b, {target, n, k, 1.0, v});
  });
  for (std::size_t f = 0; f < merges.size(); ++f) {
    if (merges[f]) apply_bin_merge(binned, f, *merges[f]);
  }
}

double mean_label(std::span<const double> y, const std::optional<std::vector<double>>& w,
                  std::size_t n_rows) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n_rows; ++i) sum += y[i];
  const double plain = sum / static_cast<double>(n_rows);
  if (!w) return plain;
  double wsum = 0.0, wy = 0.0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const double wi = std::isfinite((*w)[i]) ? std::max((*w)[i], 0.0) : 0.0;
    wsum += wi;
    wy += wi * y[i];
  }
  return wsum > 0 ? wy / wsum : plain;
}

void set_starting_score(OrvaneModel& m, Task task, std::span<const double> y,
                        const std::optional<std::vector<double>>& sample_weight) {
  const std::size_t n_rows = y.size();
  const double mean = mean_label(y, sample_weight, n_rows);
  if (task == Task::kRegression) {
    m.base_score = mean;
  } else if (task == Task::kPoisson) {
    m.base_score = std::log(floor_at(mean, 1e-6));
  } else if (task == Task::kBinary) {
    double p = mean;
    if (m.class_weights.size() >= 2) {
      auto usable = [](double w) { return std::isfinite(w) && w > 0 ? w : 1.0; };
      const double w0 = usable(m.class_weights[0]), w1 = usable(m.class_weights[1]);
      double n_pos = 0.0, n_neg = 0.0;
      for (std::size_t i = 0; i < n_rows; ++i) {
        double wi = 1.0;
        if (sample_weight) {
          const double raw = (*sample_weight)[i];
          wi = std::isfinite(raw) ? std::max(raw, 0.0) : 0.0;
        }
        (y[i] > 0.5 ? n_pos : n_neg) += wi;
      }
      if (w1 * n_pos + w0 * n_neg > 0) p = w1 * n_pos / (w1 * n_pos + w0 * n_neg);
    }
    p = clamp_keep_nan(p, 1e-6, 0.999999);
    m.base_score = std::log(p / (1.0 - p));
  } else if (task == Task::kMulticlass) {
    m.class_base_scores = class_base_scores(y, class_count(y));
    return;  // base_score stays as it is
  } else {
    return;  // "rank" and other words keep base_score and class_base_scores
  }
  m.class_base_scores.clear();
}

// "{name} holds a non-finite value at row {}" for the first entry of `values` that is NaN or
// infinite (`per_row` entries make one row).
Status check_finite(std::string_view name, std::span<const double> values, std::size_t per_row) {
  const auto bad =
      std::find_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); });
  if (bad == values.end()) return Status::ok();
  const std::size_t index = static_cast<std::size_t>(bad - values.begin());
  return Status::value_error(format_message("{} holds a non-finite value at row {}", name,
                                            index / std::max<std::size_t>(per_row, 1)));
}

// Gradients, their sums per node and the label means add up label magnitudes; labels near the
// largest double overflow them to infinity and the trees to NaN. A margin of 4 covers a
// gradient made of a label and a score of the same size.
Status check_magnitudes(std::string_view name, std::span<const double> values) {
  double sum = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    sum += std::fabs(values[i]);
    if (!std::isfinite(4.0 * sum)) {
      return Status::value_error(format_message(
          "{} holds values too large to train on: their magnitudes add up past the largest "
          "float at row {}",
          name, i));
    }
  }
  return Status::ok();
}

// The values of a fit's arrays that no model can be trained on (see check_fit_values); the
// evaluation parts only with an evaluation set.
Status check_array_values(std::span<const double> y, std::size_t n_rows,
                          const std::optional<std::vector<double>>& init_score,
                          const std::optional<std::vector<double>>& sample_weight,
                          const std::span<const double>* eval_y, std::size_t n_eval,
                          const std::optional<std::vector<double>>& eval_init_score) {
  // An evaluation set without rows has no loss to report or to stop on.
  if (eval_y != nullptr && n_eval == 0) return Status::value_error("eval_x has no rows");
  ORVANE_RETURN_IF_ERROR(check_finite("y", y, 1));
  if (eval_y != nullptr) ORVANE_RETURN_IF_ERROR(check_finite("eval_y", *eval_y, 1));
  if (init_score) {
    ORVANE_RETURN_IF_ERROR(check_finite("init_score", *init_score,
                                        init_score->size() / std::max<std::size_t>(n_rows, 1)));
  }
  if (eval_init_score && eval_y != nullptr) {
    ORVANE_RETURN_IF_ERROR(
        check_finite("eval_init_score", *eval_init_score,
                     eval_init_score->size() / std::max<std::size_t>(n_eval, 1)));
  }
  if (sample_weight) ORVANE_RETURN_IF_ERROR(check_finite("sample_weight", *sample_weight, 1));
  ORVANE_RETURN_IF_ERROR(check_magnitudes("y", y));
  if (sample_weight) ORVANE_RETURN_IF_ERROR(check_magnitudes("sample_weight", *sample_weight));
  return Status::ok();
}

// "binary" trains on p - y with the label itself, so labels coded -1/+1 or 0/2 drive every
// margin to its limit; "poisson" has no likelihood for a negative count. Such labels are
// refused, naming the first, rather than trained into a model reported as sound. Soft labels
// inside [0, 1] stay welcome. "rank" reads a label only as relevant (above 0.5) or not, so any
// finite grade is welcome there. `task_word` is the task as the options spell it (the message
// names it).
Status check_label_domain(Task task, std::string_view task_word, std::string_view name,
                          std::span<const double> y) {
  const bool unit = task == Task::kBinary;
  if (!unit && task != Task::kPoisson) return Status::ok();
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (unit && !(y[i] >= 0.0 && y[i] <= 1.0)) {
      return Status::value_error(format_message(
          "{} holds {} at row {}: \"{}\" labels must lie in [0, 1]", name, y[i], i, task_word));
    }
    if (!unit && y[i] < 0.0) {
      return Status::value_error(format_message(
          "{} holds {} at row {}: \"poisson\" labels must not be negative", name, y[i], i));
    }
  }
  return Status::ok();
}

// Labels outside the task's domain (above); for "multiclass", labels that give more classes
// than a fit accepts, or an evaluation label beyond them, refused before anything is sized by
// the class count; so is a bucket count of the ordered vector-leaf rounds (a model file may
// hold any) that would size no or too many copies.
Status check_class_values(const OrvaneModel& m, std::span<const double> y,
                          const std::span<const double>* eval_y) {
  const Task task = task_of(m.task);
  ORVANE_RETURN_IF_ERROR(check_label_domain(task, m.task, "y", y));
  if (eval_y != nullptr) {
    ORVANE_RETURN_IF_ERROR(check_label_domain(task, m.task, "eval_y", *eval_y));
  }
  if (task != Task::kMulticlass) return Status::ok();
  ORVANE_RETURN_IF_ERROR(
      check_class_labels(y, eval_y != nullptr ? *eval_y : std::span<const double>()));
  if (ordered_multi_output_on(m, y.size())) return check_ordered_bucket_count(m.ordered_n_buckets);
  return Status::ok();
}

Status check_option_values(const OrvaneModel& m) {
  if (!std::isfinite(m.learning_rate)) {
    return Status::value_error(
        format_message("learning_rate must be a finite number to train, not {}", m.learning_rate));
  }
  // The fit sets base_score from the labels for some tasks only; "multiclass" and "rank" keep
  // the given one, which every row without an initial score starts from, and a model file
  // cannot hold a non-finite one: refused for every task, so that a fit that succeeds saves.
  if (!std::isfinite(m.base_score)) {
    return Status::value_error(
        format_message("base_score must be a finite number to train, not {}", m.base_score));
  }
  if (std::isnan(m.lambda_reg)) {
    return Status::value_error("lambda_reg must be a number to train, not NaN");
  }
  // A NaN split cost makes every gain NaN, and no NaN gain wins: the fit would end with one-leaf
  // trees and report success.
  if (std::isnan(m.gamma)) {
    return Status::value_error("gamma must be a number to train, not NaN");
  }
  if (std::isnan(m.subsample_rate)) {
    return Status::value_error("subsample_rate must be a number to train, not NaN");
  }
  // A round keeps a tree, a row sample and a seed for every tree it grows: a count whose
  // bookkeeping alone is beyond the machine's memory can never train, and is refused before
  // anything is sized by it.
  const uint64_t per_tree = sizeof(DecisionTree) + sizeof(std::vector<uint32_t>) + sizeof(uint64_t);
  const uint64_t memory = physical_memory_bytes();
  if (memory != 0 && m.n_trees_per_round > memory / per_tree) {
    return Status::memory_error(format_message(
        "n_trees_per_round ({}) asks for more trees a round than this machine's memory can hold",
        m.n_trees_per_round));
  }
  return Status::ok();
}

}  // namespace

Status check_fit_values(const OrvaneModel& m, const FitInputs& in) {
  const std::span<const double> eval_y =
      in.eval ? std::span<const double>(in.eval->eval_y) : std::span<const double>();
  ORVANE_RETURN_IF_ERROR(check_array_values(in.y, in.n_rows, in.init_score, in.sample_weight,
                                            in.eval ? &eval_y : nullptr,
                                            in.eval ? in.eval->n_eval : 0, in.eval_init_score));
  ORVANE_RETURN_IF_ERROR(check_class_values(m, in.y, in.eval ? &eval_y : nullptr));
  return check_option_values(m);
}

Status check_fit_binned_values(const OrvaneModel& m, const FitBinnedInputs& in) {
  const OrvaneDataset& d = *in.dataset;
  const std::span<const double> eval_y =
      d.eval ? std::span<const double>(d.eval->eval_labels) : std::span<const double>();
  ORVANE_RETURN_IF_ERROR(check_array_values(d.y, d.n_rows, in.init_score, in.sample_weight,
                                            d.eval ? &eval_y : nullptr, d.eval ? d.eval->n_eval : 0,
                                            std::nullopt));
  ORVANE_RETURN_IF_ERROR(check_class_values(m, d.y, d.eval ? &eval_y : nullptr));
  return check_option_values(m);
}

Status check_training_rows(uint64_t n_rows) {
  if (n_rows == 0) return Status::value_error("x has no rows");
  if (n_rows >= 0xFFFFFFFFull) {
    return Status::value_error("x has too many rows (at most 4294967294)");
  }
  return Status::ok();
}

uint64_t effective_bin_count(uint64_t num_bins, uint64_t n_rows) {
  return std::min<uint64_t>(num_bins, std::max<uint64_t>(n_rows / 4, 32));
}

std::size_t fit_thread_count(std::size_t cpus, uint64_t n_rows, uint64_t n_features,
                             uint64_t n_rounds, uint64_t trees_per_round, uint64_t classes) {
  const uint64_t rounds = saturating_mul(std::max<uint64_t>(n_rounds, 1), trees_per_round);
  const uint64_t work =
      saturating_mul(saturating_mul(n_rows, n_features), saturating_mul(rounds, classes));
  const uint64_t threads = work / 400000;
  return static_cast<std::size_t>(std::clamp<uint64_t>(threads, 1, std::max<std::size_t>(cpus, 1)));
}

std::size_t fit_pool_threads(const OrvaneModel& m, std::span<const double> y, uint64_t n_rows,
                             uint64_t n_features, uint64_t n_rounds, std::size_t cpus) {
  uint64_t classes = 1;
  if (task_of(m.task) == Task::kMulticlass) {
    const std::optional<uint64_t> top = max_finite_label(y);
    classes = top ? saturating_add(*top, 1) : 1;
  }
  const uint64_t tpr = trees_per_round(trees_per_round_settings(m), n_features);
  return fit_thread_count(cpus, n_rows, n_features, n_rounds, tpr, classes);
}

std::size_t fit_pool_threads(const OrvaneModel& m, const FitInputs& in, std::size_t cpus) {
  return fit_pool_threads(m, in.y, in.n_rows, in.n_features, in.n_rounds, cpus);
}

uint64_t trained_raw_width(const OrvaneModel& m) {
  const BinnedData& b = m.binned.value();
  // The self-score column holds the training scores: a row to predict does not carry it, its
  // splits deciding on the running margin instead.
  const uint64_t self_score = self_score_column_in_use(m, b) ? 1 : 0;
  return b.n_raw_features - m.numeric_interaction_pairs.size() -
         m.categorical_interaction_pairs.size() - ordered_ctr_column_count(m) -
         fold_evidence_column_count(m) - self_score;
}

Status check_prediction_width(std::string_view method, const OrvaneModel& m, uint64_t n_cols) {
  const uint64_t width = trained_raw_width(m);
  if (n_cols == width) return Status::ok();
  return Status::value_error(format_message("{}: x has {} columns but the model was trained on {}",
                                            method, n_cols, width));
}

BinnedEvalSet bin_eval_set(const OrvaneModel& m, const BinnedData& binned, uint64_t n_features,
                           FitEvalSet&& raw) {
  BinnedEvalSet e;
  e.n_eval = raw.n_eval;
  // The rows get the fit's derived columns and are binned as prediction bins them, so that the
  // validation losses measure what predict will compute.
  std::optional<DerivedMatrix> derived;
  if (has_derived_columns(m)) {
    derived = build_prediction_features(m, raw.eval_x, raw.n_eval, n_features);
  }
  const std::span<const double> rows =
      derived ? std::span<const double>(derived->values) : std::span<const double>(raw.eval_x);
  const uint64_t width = derived ? derived->n_cols : n_features;
  // Categories that the training binning pooled in a top-K table's other bin go there too.
  const std::vector<uint8_t> code_flags = stored_code_flags(binned);
  e.eval_bins = apply_bin_edges(rows, raw.n_eval, width, binned.bin_edges, code_flags);
  if (m.cat_lookup_smooth > 0) {
    // Codes for every column (0 for those outside the lookup layer), so that each column has
    // its block as in eval_bins.
    const std::vector<uint8_t> cat_flags(m.cat_features.begin(), m.cat_features.end());
    e.eval_lookup_bins =
        compute_cll_bins(rows, raw.n_eval, width, cat_flags, code_flags, binned.bin_edges);
  }
  e.eval_labels = std::move(raw.eval_y);
  e.eval_raw_rows = std::move(raw.eval_x);
  return e;
}

namespace {

// What the training steps that fit and fit_binned share read besides the training matrix.
struct TrainingRun {
  FitPlan plan;  // the option words of the fit, read once
  std::span<const double> labels;
  // The raw training rows (row-major, raw_width a row); may be empty when no step reads them.
  std::span<const double> raw_x;
  uint64_t raw_width = 0;
  const std::optional<std::vector<double>>* init_score = nullptr;
  const std::optional<std::vector<double>>* sample_weight = nullptr;
  const BinnedEvalSet* eval = nullptr;
  std::span<const double> eval_init_score;
  uint64_t n_rounds = 0;
  const std::atomic<bool>* stop_requested = nullptr;
};

// The tables of the derived columns a fit may append to the matrix, and the feature usage
// that the rounds fill: emptied before a fit builds anything.
void clear_interaction_tables(OrvaneModel& m) {
  m.numeric_interaction_pairs.clear();
  m.numeric_interaction_edges.clear();
  m.categorical_interaction_pairs.clear();
  m.categorical_interaction_edges.clear();
  m.sumdiff_pairs.clear();
  m.sumdiff_edges.clear();
  m.feature_usage_ema.clear();
}

// The end of a successful fit: the matrix moves into the model, which becomes trained.
void keep_trained_matrix(OrvaneModel& m, BinnedData&& binned);

// The model's split-search settings, which every tree grown on the matrix reads.
void copy_split_settings(const OrvaneModel& m, BinnedData& binned) {
  binned.split_pessimism = m.split_pessimism;
  binned.cat_prototype_bins = m.cat_prototype_bins;
  binned.cat_audit_strength = m.cat_audit_strength;
  binned.split_contrast_penalty = m.split_contrast_penalty;
  binned.signal_gate = m.signal_gate;
}

// The corrective block refit walks the model's input rows: with derived columns it gets the
// training and evaluation rows with theirs appended, as prediction builds them.
void refit_blocks_on_input_rows(OrvaneModel& m, const BinnedData& binned, const TrainingRun& run,
                                std::span<const double> starting_margins) {
  const std::size_t n_rows = static_cast<std::size_t>(binned.n_rows);
  const std::size_t w = static_cast<std::size_t>(run.raw_width);
  std::optional<DerivedMatrix> train, eval;
  const bool derived = has_derived_columns(m) && run.raw_x.size() == n_rows * w;
  if (derived) train = build_prediction_features(m, run.raw_x, n_rows, w);
  CorrectiveEvalRows eval_rows;
  // The evaluation rows start where the model serves them: their initial scores, else the
  // vertical prior's margins (base_score for neither).
  const std::vector<double> eval_starts =
      served_eval_starts(m, run.eval, run.eval_init_score, run.raw_width);
  if (run.eval != nullptr) {
    eval_rows = {run.eval->eval_raw_rows, run.eval->eval_labels, run.eval->n_eval, eval_starts};
    if (derived && run.eval->eval_raw_rows.size() == run.eval->n_eval * w) {
      eval = build_prediction_features(m, run.eval->eval_raw_rows, run.eval->n_eval, w);
      eval_rows.x = eval->values;
    }
  }
  std::optional<std::vector<double>> weights = refit_corrective_blocks(
      corrective_settings(m), served_ensemble(m), binned,
      {train ? std::span<const double>(train->values) : run.raw_x, binned.n_rows,
       train ? train->n_cols : run.raw_width, run.labels, starting_margins},
      run.eval != nullptr ? &eval_rows : nullptr);
  if (weights) m.dart_tree_weights = std::move(*weights);
}

// From a complete training matrix on: its split-search settings from the model, the reset of
// the previous trees and prior, the starting score and the vertical prior, the boosting rounds
// (the multiclass loop for "multiclass"), and the matrix into the model.
// The names of the fit's inputs that hold a NaN, an infinity or an extreme magnitude.
std::vector<std::string_view> extreme_input_names(
    std::span<const double> y, const std::optional<std::vector<double>>& init_score,
    const std::optional<std::vector<double>>& sample_weight) {
  std::vector<std::string_view> out;
  if (holds_extreme_value(y)) out.emplace_back("y");
  if (init_score && holds_extreme_value(*init_score)) out.emplace_back("init_score");
  if (sample_weight && holds_extreme_value(*sample_weight)) out.emplace_back("sample_weight");
  return out;
}

// The likely causes of a trained model that cannot predict: the options given as NaN, the
// options and inputs holding non-finite or extreme values, and, when none does, the usual ones.
std::string likely_causes(const OrvaneModel& m, std::span<const std::string_view> nan_options,
                          std::span<const std::string_view> extreme_inputs) {
  const auto listed = [](std::string_view what, std::span<const std::string_view> names) {
    std::string out;
    for (const std::string_view name : names) out += format_message("`{}` ", name);
    if (out.empty()) return out;
    return format_message("{} ({}), ", what, out.substr(0, out.size() - 1));
  };
  std::vector<std::string_view> extreme_options;
  for (const std::string_view name : extreme_option_names(m)) {
    if (std::find(nan_options.begin(), nan_options.end(), name) == nan_options.end()) {
      extreme_options.push_back(name);
    }
  }
  std::string causes = listed("the options given as NaN", nan_options) +
                       listed("the options holding infinite or extreme values", extreme_options) +
                       listed("the inputs holding extreme values", extreme_inputs);
  if (!causes.empty()) return causes.substr(0, causes.size() - 2);
  return "labels or sample weights that are far too large, or a learning_rate or lambda_reg that "
         "turns the trees' outputs into NaN";
}

// Whether no training margin can overflow, from the trees alone: no tree has lookup tables and
// the largest start plus every tree's largest output (its value and leaf terms, see
// largest_node_output) at its weighted step stays well inside the range ("poisson": inside what
// exp takes). It spares the fit a walk of every row through every tree; a NaN bound walks them.
bool margins_surely_finite(const OrvaneModel& m, std::span<const double> start, bool poisson) {
  double bound = std::fabs(m.base_score);
  for (const double v : start) {
    if (!(std::fabs(v) <= bound)) bound = std::fabs(v);
  }
  const double step = m.learning_rate * m.multiclass_tree_lr_scale;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const DecisionTree& tree = m.trees[t];
    const bool lookups = std::any_of(tree.cat_lookups.begin(), tree.cat_lookups.end(),
                                     [](const auto& l) { return l.has_value(); });
    if (lookups) return false;
    double largest = 0.0;
    for (std::size_t n = 0; n < tree.n_nodes(); ++n) {
      const double out = largest_node_output(tree, n);
      if (!(out <= largest)) largest = out;  // a NaN stays
    }
    bound += std::fabs(step * tree_weight(m.dart_tree_weights, t)) * largest;
  }
  return bound < (poisson ? 700.0 : 1e300);
}

// The NaN net checks the trained fields; a finite but huge step (or start) leaves every field
// finite and still sums the trees into margins that overflow, so the margins of the training
// rows, as the trees give them, are checked too ("poisson" serves exp of them). Not for
// "multiclass", whose softmax serves any finite margin.
Status check_training_margins(OrvaneModel& m, const BinnedData& binned, const TrainingRun& run,
                              std::span<const double> start) {
  if (run.plan.task == Task::kMulticlass || m.trees.empty()) return Status::ok();
  // A NaN in a trained field is the net's to report, naming the field.
  const std::vector<std::string_view> nan_options = nan_option_names(m);
  if (!first_trained_nan_field(m, nan_options).empty()) return Status::ok();
  const bool poisson = run.plan.task == Task::kPoisson;
  if (margins_surely_finite(m, start, poisson)) return Status::ok();
  std::vector<double> margins(binned.n_rows);
  ensemble_sum_rows(served_ensemble(m), start, binned, margins);
  for (std::size_t i = 0; i < margins.size(); ++i) {
    const bool finite = std::isfinite(margins[i]);
    if (finite && !(poisson && !std::isfinite(std::exp(margins[i])))) continue;
    const std::string causes = likely_causes(
        m, nan_options, extreme_input_names(run.labels, *run.init_score, *run.sample_weight));
    if (finite) {
      return Status::value_error(format_message(
          "the trained model predicts infinity for training row {} (the exp of its margin) and "
          "is left untrained; likely causes: {}",
          i, causes));
    }
    return Status::value_error(format_message(
        "the trained model gives training row {} the margin {} and is left untrained; likely "
        "causes: {}",
        i, margins[i], causes));
  }
  return Status::ok();
}

// "rank" reads a label only as relevant (above 0.5) or not. The steps that read the labels
// themselves (the step scale of ordered boosting, the categorical encodings' target sums) read
// them once cut to 1 or 0 here, so graded labels train the model their cut trains.
void cut_rank_labels(std::span<double> y) {
  for (double& v : y) v = v > 0.5 ? 1.0 : 0.0;
}

// With an evaluation set, the passes after the rounds are judged on it and the served model's
// loss recorded (settle_served_validation): the validation history then ends, at the round the
// fit serves, with the loss of the model it serves, and early stopping keeps the best recorded.
void settle_passes_on_eval_rows(OrvaneModel& m, const TrainingRun& run, PassCheckpoint& before) {
  if (run.eval == nullptr || !before.taken) return;
  settle_served_validation(m, *run.eval, run.eval_init_score, run.raw_width, before);
}

Status train_on_matrix(OrvaneModel& m, BinnedData&& binned, const TrainingRun& run) {
  copy_split_settings(m, binned);

  m.n_features = binned.n_features;
  m.trees.clear();
  m.tree_in_sample.clear();
  m.val_losses.clear();
  m.vertical_prior = VerticalPrior{};
  set_starting_score(m, run.plan.task, run.labels, *run.sample_weight);
  // Without given initial scores the rows start from the prior's margins when a prior is
  // fitted; with them the prior stays empty.
  std::optional<std::vector<double>> prior_margins;
  if (!*run.init_score) {
    prior_margins = fit_vertical_prior(m, run.plan.task, run.raw_x, run.labels, binned.n_rows,
                                       run.raw_width, *run.sample_weight);
  }

  if (run.plan.task == Task::kMulticlass) {
    // The multiclass loop takes the initial scores as given and no sample weights.
    MulticlassInputs loop;
    loop.binned = &binned;
    loop.labels = run.labels;
    if (*run.init_score) loop.init_scores = std::span<const double>(**run.init_score);
    loop.eval = run.eval;
    if (!run.eval_init_score.empty()) loop.eval_init_scores = run.eval_init_score;
    loop.n_rounds = run.n_rounds;
    loop.stop_requested = run.stop_requested;
    loop.sparse_blocks = init_sparse_blocks_flag();
    loop.fob_debug_present = environment_present("ORV_DEBUG_FOB");
    loop.fob_debug_text = environment_text("ORV_DEBUG_FOB");
    PassCheckpoint before_passes;
    if (run.eval != nullptr && passes_rework_served_model(m, run.plan.task)) {
      loop.before_passes = &before_passes;
    }
    ORVANE_RETURN_IF_ERROR(train_multiclass(m, loop));
    keep_trained_matrix(m, std::move(binned));
    settle_passes_on_eval_rows(m, run, before_passes);
    return Status::ok();
  }

  BoostingInputs loop;
  loop.binned = &binned;
  loop.labels = run.labels;
  loop.raw_x = run.raw_x;
  loop.raw_width = run.raw_width;
  loop.stop_requested = run.stop_requested;
  loop.sparse_blocks = init_sparse_blocks_flag();
  if (*run.init_score) loop.init_scores = **run.init_score;
  if (prior_margins) loop.init_scores = *prior_margins;
  if (*run.sample_weight) loop.sample_weights = **run.sample_weight;
  loop.eval = run.eval;
  loop.eval_init_scores = run.eval_init_score;
  loop.n_rounds = run.n_rounds;
  PassCheckpoint before_passes;
  if (run.eval != nullptr && passes_rework_served_model(m, run.plan.task)) {
    loop.before_passes = &before_passes;
  }
  ORVANE_RETURN_IF_ERROR(train_boosting_rounds(m, loop));
  if (m.corrective_block_refit) refit_blocks_on_input_rows(m, binned, run, loop.init_scores);
  ORVANE_RETURN_IF_ERROR(check_training_margins(m, binned, run, loop.init_scores));
  keep_trained_matrix(m, std::move(binned));
  settle_passes_on_eval_rows(m, run, before_passes);
  return Status::ok();
}

void keep_trained_matrix(OrvaneModel& m, BinnedData&& binned) {
  // The row-major copy only speeds up training; the model keeps the matrix without it, and the
  // training's working memory (that copy, and per row some tens of gradients, scores and row
  // lists) goes back to the system rather than stay with the process.
  constexpr uint64_t kWorkingBytesPerRow = 128;
  const uint64_t working_bytes =
      saturating_add(saturating_mul(binned.n_rows, kWorkingBytesPerRow),
                     std::max<uint64_t>(binned.row_major_bins8.size(),
                                        saturating_mul(binned.row_major_bins.size(), 2)));
  release_row_major_bins(binned);
  m.binned.emplace(std::move(binned));
  // The lists the rounds appended to grew by doubling; the model keeps them at their length
  // (the trees move, their node lists are not copied).
  m.trees.shrink_to_fit();
  m.tree_in_sample.shrink_to_fit();
  m.dart_tree_weights.shrink_to_fit();
  m.val_losses.shrink_to_fit();
  return_freed_memory(static_cast<std::size_t>(working_bytes));
}

// Runs a fit's body: whatever ends it other than success (an error status, an interrupt, an
// exception thrown through it, a trained model holding NaN) leaves the model untrained, with
// its options and fixed settings as they were before the body.
template <class Body>
Status train_or_leave_untrained(OrvaneModel& m, std::span<const std::string_view> extreme_inputs,
                                Body&& body) {
  OrvaneModel untrained = untrained_copy(m);
  // An option given as NaN has a meaning of its own and stays NaN in the record; only what the
  // fit wrote is checked. Those options are still named among the causes of a NaN that it wrote.
  const std::vector<std::string_view> nan_options = nan_option_names(m);
  Status s;
  try {
    s = body();
    if (s) {
      if (const std::string_view field = first_trained_nan_field(m, nan_options); !field.empty()) {
        s = Status::value_error(
            format_message("the trained model holds NaN in `{}` and is left untrained; likely "
                           "causes: {}",
                           field, likely_causes(m, nan_options, extreme_inputs)));
      }
    }
  } catch (...) {
    m = std::move(untrained);
    throw;
  }
  if (!s) m = std::move(untrained);
  return s;
}

}  // namespace

Status fit_in_pool(OrvaneModel& m, FitInputs& in) {
  // From here on the model is untrained until the new state is complete.
  m.binned.reset();
  const FitPlan plan = make_fit_plan(m);

  if (plan.task == Task::kRank) cut_rank_labels(in.y);
  const uint64_t n_rows = in.n_rows;
  const uint64_t b = effective_bin_count(m.num_bins, n_rows);
  uint64_t fine = b;
  if (m.supervised_bins) {
    fine = std::max(b, std::min({4 * b, std::max<uint64_t>(n_rows / 2, 32), uint64_t{512}}));
  }
  std::vector<uint8_t> cat_flags(m.cat_features.begin(), m.cat_features.end());
  BinnedData binned =
      build_binned_codes(in.x, n_rows, in.n_features, fine, cat_flags, m.max_cat_bins);
  // The raw rows stay for the steps that read them; otherwise returning them before the lookup
  // layer and the training's own buffers are allocated keeps them out of the fit's peak memory.
  // (The vertical prior and the corrective block refit of the driver read them too; the
  // multiclass loop reads none of them.)
  const bool keep_raw_rows =
      plan.task != Task::kMulticlass &&
      (training_reads_raw_rows(m) || m.vertical_init || m.corrective_block_refit);
  // The interaction pairs read them while the columns are chosen, the virtual-feature search
  // once the evaluation set is binned.
  // So do the categorical encodings, right after them.
  const bool pairs_read_rows =
      m.auto_interactions || m.auto_cat_interactions || encoding_steps_read_rows(m);
  if (!keep_raw_rows && !pairs_read_rows && !m.jit_ltso_enabled) {
    FillLaterVector<double>().swap(in.x);
  }
  if (fine > b && m.num_bins >= 4 && n_rows > 0) {
    add_lookup_layer(binned);
    merge_bins_toward(binned, plan.task, in.y, b);
  } else {
    // The codes are final: the row-major copy the training builds first is made while one
    // thread fills the lookup layer (each writes its own lists and only reads the codes).
    parallel_join([&] { add_lookup_layer(binned); }, [&] { ensure_row_major_bins(binned); });
  }

  clear_interaction_tables(m);
  copy_split_settings(m, binned);
  add_interaction_columns(m, binned,
                          {in.x, in.y, plan.task, in.n_rounds, b, init_sparse_blocks_flag()});
  add_encoding_columns(m, plan.task, binned, {in.x, in.y, n_rows, in.n_features}, b);
  if (!keep_raw_rows && pairs_read_rows && !m.jit_ltso_enabled)
    FillLaterVector<double>().swap(in.x);

  std::optional<BinnedEvalSet> eval;
  if (in.eval) eval = bin_eval_set(m, binned, in.n_features, std::move(*in.eval));
  add_ltso_virtual_features(m, binned, {in.x, in.y, n_rows, in.n_features}, eval ? &*eval : nullptr,
                            in.ltso_environment);
  if (!keep_raw_rows) FillLaterVector<double>().swap(in.x);

  TrainingRun run;
  run.plan = plan;
  run.labels = in.y;
  if (keep_raw_rows) run.raw_x = in.x;
  run.raw_width = in.n_features;
  run.init_score = &in.init_score;
  run.sample_weight = &in.sample_weight;
  run.eval = eval ? &*eval : nullptr;
  if (in.eval_init_score) run.eval_init_score = *in.eval_init_score;
  run.n_rounds = in.n_rounds;
  run.stop_requested = in.stop_requested;
  return train_on_matrix(m, std::move(binned), run);
}

Status fit_binned_in_pool(OrvaneModel& m, FitBinnedInputs& in) {
  const OrvaneDataset& d = *in.dataset;
  // From here on the model is untrained until the new state is complete.
  m.binned.reset();
  // No derived columns are built from cached bins: every table of a previous fit's encodings
  // goes, and with it what its training wrote.
  m.dart_tree_weights.clear();
  m.val_losses.clear();
  m.cat_offset_maps.clear();
  clear_interaction_tables(m);
  reset_ordered_ctr(m);
  reset_fold_evidence(m);
  m.cfe_resid_tables.clear();
  m.cfe_resid_prior = 0.0;
  m.best_round = 0;
  m.n_classes = 0;
  m.multiclass_trees_per_class = 1;
  m.multiclass_tree_lr_scale = 1.0;
  // The bins are copied, since the training may append a column and the model keeps them; the
  // raw matrices, labels and evaluation rows are read in place.
  TrainingRun run;
  run.plan = make_fit_plan(m);
  run.labels = d.y;
  std::vector<double> cut_labels;
  if (run.plan.task == Task::kRank) {
    cut_labels.assign(d.y.begin(), d.y.end());
    cut_rank_labels(cut_labels);
    run.labels = cut_labels;
  }
  run.raw_x = d.x;
  run.raw_width = d.n_features_raw;
  run.init_score = &in.init_score;
  run.sample_weight = &in.sample_weight;
  run.eval = d.eval ? &d.eval.value() : nullptr;
  run.n_rounds = in.n_rounds;
  run.stop_requested = in.stop_requested;
  return train_on_matrix(m, clone_binned_data(d.bins.value()), run);
}

Status fit_model(OrvaneModel& m, FitInputs& in) {
  const std::vector<std::string_view> extreme_inputs =
      extreme_input_names(in.y, in.init_score, in.sample_weight);
  return train_or_leave_untrained(m, extreme_inputs, [&] {
    return run_stoppable(in.stop_requested, [&] { return fit_in_pool(m, in); });
  });
}

Status fit_binned_model(OrvaneModel& m, FitBinnedInputs& in) {
  const OrvaneDataset& d = *in.dataset;
  const std::vector<std::string_view> extreme_inputs =
      extreme_input_names(d.y, in.init_score, in.sample_weight);
  return train_or_leave_untrained(m, extreme_inputs, [&] {
    // The dataset's flags describe the bins the model keeps: adopted inside the call, so a
    // failure from here on restores the flags with the rest.
    m.cat_features = d.cat_features;
    return run_stoppable(in.stop_requested, [&] { return fit_binned_in_pool(m, in); });
  });
}

}  // namespace orvane
