#include "model/served_validation.h"

#include <cmath>
#include <optional>
#include <vector>

#include "boost/loop/end_of_training.h"
#include "boost/objectives/eval_loss.h"
#include "boost/validation/early_stopping.h"
#include "model/predict.h"
#include "multiclass/class_labels.h"
#include "multiclass/multiclass_loop.h"
#include "platform/numeric.h"

namespace orvane {
namespace {

// The evaluation loss of the model as `predict` serves the evaluation rows, measured as the
// rounds measure theirs; none when the rows or their initial scores do not fit.
std::optional<double> served_eval_loss(const OrvaneModel& m, const BinnedEvalSet& eval,
                                       std::span<const double> eval_init_scores,
                                       uint64_t raw_width) {
  const std::size_t n = eval.n_eval;
  const Task task = task_of(m.task);
  const std::size_t k =
      task == Task::kMulticlass ? static_cast<std::size_t>(std::max<uint64_t>(m.n_classes, 1)) : 1;
  if (n == 0 || eval.eval_labels.size() < n ||
      eval.eval_raw_rows.size() != saturating_mul(n, raw_width)) {
    return std::nullopt;
  }
  std::optional<std::vector<double>> init;
  if (!eval_init_scores.empty()) {
    if (eval_init_scores.size() != n * k) return std::nullopt;
    init.emplace(eval_init_scores.begin(), eval_init_scores.end());
  }
  Result<std::vector<double>> served =
      predict_margins(m, eval.eval_raw_rows, n, static_cast<std::size_t>(raw_width), init);
  if (!served) return std::nullopt;
  std::vector<double>& margins = served.value();
  if (task == Task::kMulticlass) {
    const std::vector<uint32_t> classes =
        class_indices(std::span<const double>(eval.eval_labels).first(n));
    return multiclass_log_loss(classes, margins, n, k);
  }
  // "poisson" serves the exp of the margin, which the loss reads.
  if (task == Task::kPoisson) {
    for (double& v : margins) v = std::log(v);
  }
  return eval_loss(eval_loss_settings(m), eval.eval_labels, margins, n);
}

// Whether loss a is worse than b: higher, or NaN where b is not.
bool worse(double a, double b) { return a > b || (std::isnan(a) && !std::isnan(b)); }

}  // namespace

bool passes_rework_served_model(const OrvaneModel& m, Task task) {
  if (m.n_refine > 0 || m.n_leaf_splits > 0) return true;
  if (task == Task::kMulticlass) return false;
  return training_reads_raw_rows(m) || m.corrective_block_refit;
}

void settle_served_validation(OrvaneModel& m, const BinnedEvalSet& eval,
                              std::span<const double> eval_init_scores, uint64_t raw_width,
                              PassCheckpoint& before) {
  if (!before.taken || m.val_losses.empty()) return;
  const std::optional<double> reworked = served_eval_loss(m, eval, eval_init_scores, raw_width);
  if (!reworked) return;
  swap_pass_checkpoint(m, before);
  const std::optional<double> as_rounds_left =
      served_eval_loss(m, eval, eval_init_scores, raw_width);
  double served = *reworked;
  if (as_rounds_left && worse(*reworked, *as_rounds_left)) {
    served = *as_rounds_left;  // the passes made it worse: the model stays as the rounds left it
  } else {
    swap_pass_checkpoint(m, before);
  }
  // A NaN loss (labels the loss cannot read) leaves the entry as the rounds recorded it: the
  // fields a fit writes hold no NaN of its making.
  if (std::isnan(served)) return;
  const bool truncated = truncates_to_best(m, true);
  m.val_losses[served_round_entry(m.val_losses, truncated)] = served;
}

}  // namespace orvane
