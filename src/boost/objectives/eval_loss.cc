#include "boost/objectives/eval_loss.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/status.h"
#include "platform/thread_pool.h"
#include "record/model.h"

namespace orvane {
namespace {

struct ScoredLabel {
  double score;
  bool positive;
};

// Ascending scores with NaN after everything else, so the order is a strict weak order.
bool score_less(const ScoredLabel& a, const ScoredLabel& b) {
  if (std::isnan(b.score)) return !std::isnan(a.score);
  return a.score < b.score;
}

// From this many rows the per-row terms of a loss (an exponential and logarithms each) are
// computed on the pool, a window of kLossWindowRows rows at a time in blocks of kLossBlockRows
// rows, into the caller's stack (the loss is taken every round, which allocates nothing); each
// window's terms are then added in row order on one thread, exactly the additions of a single
// pass.
constexpr std::size_t kLossParallelRows = 4096;
constexpr std::size_t kLossBlockRows = 1024;
constexpr std::size_t kLossWindowRows = 8 * kLossBlockRows;

// The sum of term(0), term(1), ..., term(n - 1), added in that order (directly on one thread).
template <class Term>
double sum_row_terms(std::size_t n, Term&& term) {
  double sum = 0.0;
  if (n < kLossParallelRows || current_thread_count() == 1) {
    for (std::size_t i = 0; i < n; ++i) sum += term(i);
    return sum;
  }
  double terms[kLossWindowRows];
  for (std::size_t first = 0; first < n; first += kLossWindowRows) {
    const std::size_t count = std::min(kLossWindowRows, n - first);
    parallel_for_chunks(count, kLossBlockRows, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) terms[k] = term(first + k);
    });
    for (std::size_t k = 0; k < count; ++k) sum += terms[k];
  }
  return sum;
}

}  // namespace

double mean_squared_error(std::span<const double> y, std::span<const double> s) {
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double d = s[i] - y[i];
    sum += d * d;
  }
  return sum / static_cast<double>(y.size());
}

double mean_poisson_deviance(std::span<const double> y, std::span<const double> s) {
  const double sum = sum_row_terms(y.size(), [&](std::size_t i) {
    const double mu = std::fmax(std::exp(s[i]), 1e-15);
    const double yi = y[i];
    return yi > 0.0 ? yi * std::log(yi / mu) - (yi - mu) : mu;
  });
  return 2.0 * sum / static_cast<double>(y.size());
}

double mean_log_loss(std::span<const double> y, std::span<const double> s) {
  const double sum = sum_row_terms(y.size(), [&](std::size_t i) {
    double p = 1.0 / (1.0 + std::exp(-s[i]));
    // Bounds every row's term, also for infinite scores.
    if (p < 1e-15) p = 1e-15;
    if (p > 0.999999999999999) p = 0.999999999999999;
    return y[i] * std::log(p) + (1.0 - y[i]) * std::log(1.0 - p);
  });
  return -sum / static_cast<double>(y.size());
}

namespace {

// "rank" reads a label only as relevant (above 0.5) or not, so a graded label counts as 1 or 0.
double mean_relevance_log_loss(std::span<const double> y, std::span<const double> s) {
  const double sum = sum_row_terms(y.size(), [&](std::size_t i) {
    double p = 1.0 / (1.0 + std::exp(-s[i]));
    if (p < 1e-15) p = 1e-15;
    if (p > 0.999999999999999) p = 0.999999999999999;
    return y[i] > 0.5 ? std::log(p) : std::log(1.0 - p);
  });
  return -sum / static_cast<double>(y.size());
}

}  // namespace

double one_minus_auc(std::span<const double> y, std::span<const double> s) {
  const std::size_t n = y.size();
  std::vector<ScoredLabel> pairs(n);
  std::size_t n_pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    pairs[i] = {s[i], y[i] > 0.5};
    n_pos += pairs[i].positive ? 1 : 0;
  }
  const std::size_t n_neg = n - n_pos;
  if (n_pos == 0 || n_neg == 0) return mean_log_loss(y, s);
  std::stable_sort(pairs.begin(), pairs.end(), score_less);

  // Tie groups are anchored at their first score, so a slowly drifting run of scores does not
  // chain into one group.
  double rank_sum = 0.0;
  std::size_t a = 0;
  while (a < n) {
    const double first = pairs[a].score;
    std::size_t b = a + 1;
    std::size_t group_pos = pairs[a].positive ? 1 : 0;
    while (b < n && (pairs[b].score == first || pairs[b].score - first <= 1e-12)) {
      group_pos += pairs[b].positive ? 1 : 0;
      ++b;
    }
    const double average_rank = static_cast<double>(a + 1 + b) / 2.0;
    rank_sum += average_rank * static_cast<double>(group_pos);
    a = b;
  }
  const double np = static_cast<double>(n_pos);
  const double nn = static_cast<double>(n_neg);
  double auc = (rank_sum - np * (np + 1.0) / 2.0) / (np * nn);
  auc = std::clamp(auc, 0.0, 1.0);
  return 1.0 - auc;
}

double eval_loss(const EvalLossSettings& settings, std::span<const double> y,
                 std::span<const double> s, std::size_t n) {
  ORVANE_CHECK(y.size() >= n && s.size() >= n, "eval_loss: labels or scores shorter than n");
  y = y.first(n);
  s = s.first(n);
  const Task task = settings.task;
  if (task == Task::kPoisson) return mean_poisson_deviance(y, s);
  if (task == Task::kRank && settings.metric != EvalMetric::kAuc) {
    return mean_relevance_log_loss(y, s);
  }
  if (task == Task::kBinary || task == Task::kRank) {
    return settings.metric == EvalMetric::kAuc ? one_minus_auc(y, s) : mean_log_loss(y, s);
  }
  return mean_squared_error(y, s);
}

EvalLossSettings eval_loss_settings(const OrvaneModel& m) {
  EvalLossSettings s;
  s.task = task_of(m.task);
  s.metric = eval_metric_of(m.eval_metric);
  return s;
}

}  // namespace orvane
