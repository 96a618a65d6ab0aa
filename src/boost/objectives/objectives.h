// Training objectives: per-row gradients and hessians of the loss with respect to the raw score.
//
// The boosting loop calls compute_gradients once per round (and again wherever it changes the
// scores); everything the growers and leaf solvers do afterwards is driven by the two vectors it
// writes. The routine is a pure function of its settings, the labels and the scores.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/numeric.h"
#include "record/fit_plan.h"

namespace orvane {

struct OrvaneModel;

// The objective's settings a round may change: the binary schedules switch the focal weight and
// the pairwise rank mix on or off between rounds (see round_schedules.h).
struct RoundObjective {
  // Binary: focal exponent, applied when > 0.
  double binary_focus_gamma = 0.0;
  // Binary: weight of the pairwise ranking term mixed into the logistic loss, used when > 0.
  double rank_mix_alpha = 0.0;
};

// The model options the objectives read, with the round's part: the loop fills the rest from the
// model once per fit. The views must outlive the call only.
struct ObjectiveSettings : RoundObjective {
  // kRegression, kBinary, kPoisson or kRank; any other task gets the squared-error fallback.
  Task task = Task::kRegression;
  // Regression: > 0 Huber threshold; < 0 threshold from the residuals' median absolute
  // deviation, recomputed at every call; 0 or NaN plain squared error.
  double huber_delta = 0.0;
  // Binary: entries 0 and 1 weight the negative and positive rows when at least two are given.
  std::span<const double> class_weights;
  // Temperature of the pairwise term, floored at 0.05.
  double rank_pair_temperature = 1.0;
};

// Rows per block of the parallel kernels, and the row count from which they go to the pool.
inline constexpr std::size_t kGradientBlockRows = 1024;
inline constexpr std::size_t kGradientParallelRows = 4096;

// Writes g[i] and h[i] for every row i < n, n = y.size(). The scores s and the outputs g and h
// must hold at least n values; a shorter one is a caller fault (InternalFault). Applies no
// sample weights and reports nothing: non-finite inputs give non-finite outputs except where a
// floor or cap replaces them.
void compute_gradients(const ObjectiveSettings& settings, std::span<const double> y,
                       std::span<const double> s, std::span<double> g, std::span<double> h);

// The chance-gain scale of the binary focal weight at scores s: sum of w^2 v over the sum of the
// focal hessians, v = p (1 - p) the rows' plain curvature and w their class-and-focal weight,
// relative to the same ratio without the focal weight (1 without class weights). A split that only
// fits noise gains Var(G) / H on average, and under the focal weight Var(G) is the sum of w^2 v
// while H keeps at least the plain curvature: the chance gain, and every gain with it, shrinks by
// this factor (1/(1 + gamma) already at p = 0.5, far more once the start is confident). The
// missing-value penalty, a price for the free direction of the missing rows set in the plain loss's
// units, takes the same factor. Sample weights do not enter: it is the objective's own scale. 1
// for any other task, gamma <= 0, and wherever the ratio is not in (0, 1).
double focal_chance_gain_scale(const ObjectiveSettings& settings, std::span<const double> y,
                               std::span<const double> s);

// Working lists of the pairwise objectives ("rank", and "binary" with the rank mix): the rows of
// each class and the per-row pair terms. A caller that computes gradients every round keeps one
// and passes it to every call, so the row-sized lists are allocated once.
struct GradientScratch {
  std::vector<std::size_t> positives;
  std::vector<std::size_t> negatives;
  std::vector<double> pair_g;
  std::vector<double> pair_h;
  // "rank": each row's partner row (none when the labels hold one class), formed for the rows'
  // classes kept beside it (1 relevant, 0 not). The pairing depends on the classes alone, and a
  // fit passes the same labels every round: a call whose rows have these classes reuses it.
  std::vector<uint8_t> paired_classes;
  std::vector<std::size_t> partners;
  bool paired = false;
};

// The same, with the caller's working lists.
void compute_gradients(const ObjectiveSettings& settings, std::span<const double> y,
                       std::span<const double> s, std::span<double> g, std::span<double> h,
                       GradientScratch& scratch);

// Whether compute_gradients takes each row's gradient from that row alone for these settings
// ("binary" without the pairwise rank mix), so that rows may be done in any blocks.
bool binary_gradients_by_rows(const ObjectiveSettings& settings);

// compute_gradients for rows [begin, end) only, when binary_gradients_by_rows holds: the same
// values the whole call writes for those rows.
void binary_gradient_rows(const ObjectiveSettings& settings, std::span<const double> y,
                          std::span<const double> s, std::span<double> g, std::span<double> h,
                          std::size_t begin, std::size_t end);

// Whether compute_gradients takes each "regression" row's gradient from that row alone for
// these settings: squared error, or a Huber threshold of its own (not one drawn from every
// row's residual), so that rows may be done in any blocks.
bool regression_gradients_by_rows(const ObjectiveSettings& settings);

// compute_gradients for rows [begin, end) only, when regression_gradients_by_rows holds: the
// same values the whole call writes for those rows.
void regression_gradient_rows(const ObjectiveSettings& settings, std::span<const double> y,
                              std::span<const double> s, std::span<double> g, std::span<double> h,
                              std::size_t begin, std::size_t end);

// exp(-s) at a score s that many rows share: rows no tree tells apart have the same score in
// every bit, and then the same exponential.
struct NegExpOfScore {
  double score = 0.0;
  double neg_exp = 0.0;  // exp(-score)
};

// The scores and labels of binary_gradient_rows with, optionally, a group per row (group_of[i])
// and each group's NegExpOfScore: a row whose score has the bits of its group's takes the
// group's exponential, any other computes its own. Each row's gradient is the one its own
// computation gives.
struct LogisticRows {
  std::span<const double> s;
  std::span<const double> y;
  const uint32_t* group_of = nullptr;
  const NegExpOfScore* groups = nullptr;
};

// binary_gradient_rows over LogisticRows: the same values for every row.
void binary_gradient_rows(const ObjectiveSettings& settings, const LogisticRows& rows,
                          std::span<double> g, std::span<double> h, std::size_t begin,
                          std::size_t end);

// compute_gradients for rows [begin, end) of "poisson" only: the same values the whole call
// writes for those rows (a row's gradient reads its own score alone).
void poisson_gradient_rows(std::span<const double> y, std::span<const double> s,
                           std::span<double> g, std::span<double> h, std::size_t begin,
                           std::size_t end);

// The per-block bodies of compute_gradients, over rows [begin, end). Each row's output depends
// on that row's inputs alone, so any block schedule gives the same vectors. The spans must cover
// the range (unchecked: the callers check once per call).
//
// Logistic: p = sigmoid(s); a positive row (y > 0.5) is weighted w1 with wrong-class
// probability q = 1 - p, any other row w0 with q = p; gamma > 0 multiplies the weight by
// (2 clamp(q, 0, 1))^gamma; g = (p - y) w, h = max(p (1 - p), 1e-16) w.
struct LogisticWeights {
  double w1 = 1.0;  // positive rows
  double w0 = 1.0;  // other rows
  double gamma = 0.0;
};
void gradient_kernel_logistic(std::span<const double> s, std::span<const double> y,
                              LogisticWeights weights, std::span<double> g, std::span<double> h,
                              std::size_t begin, std::size_t end);
// Huber with threshold delta > 0: r = s - y; |r| <= delta gives g = r, h = 1; otherwise
// g = delta sign(r) (NaN for a NaN r) and h = delta / |r|.
void gradient_kernel_huber(std::span<const double> s, std::span<const double> y, double delta,
                           std::span<double> g, std::span<double> h, std::size_t begin,
                           std::size_t end);
// Squared error: g = s - y, h = 1.
void gradient_kernel_squared(std::span<const double> s, std::span<const double> y,
                             std::span<double> g, std::span<double> h, std::size_t begin,
                             std::size_t end);

// The partner counter of "rank": row i's counter is i x 2654435761 (wrapping at 2^64) and its
// partner is the entry (counter mod len) of the opposite class's list. The cursor steps from one
// row to the next without a division: the position grows by the step mod len, and by
// -(2^64 mod len) when the counter wraps.
inline constexpr uint64_t kRankPartnerStride = 2654435761ULL;

struct RankPartnerCursor {
  uint64_t len = 1;
  uint64_t step = 0;  // kRankPartnerStride mod len
  uint64_t wrap = 0;  // 2^64 mod len
  uint64_t counter = 0;
  uint64_t pos = 0;  // counter mod len
};

// The cursor at `row` for a list of len >= 1 entries.
inline RankPartnerCursor rank_partner_cursor(uint64_t row, uint64_t len) {
  RankPartnerCursor c;
  c.len = len;
  c.step = kRankPartnerStride % len;
  c.wrap = (UINT64_MAX % len + 1) % len;
  c.counter = row * kRankPartnerStride;
  c.pos = c.counter % len;
  return c;
}

// Moves the cursor to the next row.
inline void advance(RankPartnerCursor& c) {
  c.counter += kRankPartnerStride;
  // Written so that no sum exceeds len, whatever its size.
  c.pos = c.pos >= c.len - c.step ? c.pos - (c.len - c.step) : c.pos + c.step;
  if (c.counter < kRankPartnerStride) {
    c.pos = c.pos >= c.wrap ? c.pos - c.wrap : c.pos + (c.len - c.wrap);
  }
}

// One row's "rank" gradient and hessian before the shift is taken out (remove_rank_shift), for
// a row of score s whose partner's score is s_partner: p = 1 / (1 + e^-(s - s_partner)),
// g = p - 1 for a positive row and p for any other, h = max(p (1 - p), 1e-16). A pass that moves
// the scores and sums the gradients at once (a line search along a tree's outputs) forms them row
// by row from the moved scores, without writing the scores or the gradients of every row first.
struct RowGradient {
  double g = 0.0;
  double h = 0.0;
};

inline RowGradient rank_pair_gradient(bool positive, double s, double s_partner) {
  const double p = 1.0 / (1.0 + std::exp(-(s - s_partner)));
  return {positive ? p - 1.0 : p, floor_at(p * (1.0 - p), 1e-16)};
}

// The same when the labels hold one class only (no partners): the logistic loss of the label,
// p = 1 / (1 + e^-s), g = p - y, h = max(p (1 - p), 1e-16).
inline RowGradient rank_single_class_gradient(double y, double s) {
  const double p = 1.0 / (1.0 + std::exp(-s));
  return {p - y, floor_at(p * (1.0 - p), 1e-16)};
}

// Each row's partner row of "rank": a row of the other class (relevant: label > 0.5), walked with
// a multiplicative stride over that class's rows in row order, so that partners spread over them
// without any generator draw. Empty when the labels hold one class. The pairing depends on the
// labels alone; the gradients and the end passes' losses pair rows by it alike.
std::vector<std::size_t> rank_partner_rows(std::span<const double> y);

// compute_gradients of "rank" for rows [begin, end), each row with its partner row partner[i]
// (the row whose score its pair reads: the pairing that compute_gradients forms from the labels
// alone), or all rows without partners when `partner` is empty (one class).
// Each row's values are the whole call's before its shift is taken out (remove_rank_shift over
// all rows, with partners, completes them); the spans must cover the rows read (unchecked).
void rank_gradient_rows(std::span<const double> y, std::span<const double> s,
                        std::span<const std::size_t> partner, std::span<double> g,
                        std::span<double> h, std::size_t begin, std::size_t end);

// The last step of the two-class "rank" gradients over all rows: g -= h G / H, with G and H
// the sums of g and h in row order over the rows where both are finite (nothing changes where
// G / H is not finite or H is not positive). The loss is the same for margins all moved by one
// amount, and the shift is what the one-partner gradients would otherwise move them by.
void remove_rank_shift(std::span<double> g, std::span<const double> h);

// The automatic Huber threshold from the residuals s - y of at most 16,384 evenly strided rows:
// 1.345 x 1.4826 x their median absolute deviation, or 0 (squared error) when fewer than four
// finite residuals are sampled or the deviation vanishes.
double auto_huber_delta(std::span<const double> y, std::span<const double> s);

// Read from the model's options (the record may point into the model: it must outlive it).
// The records point into the model (strings, lists): the model must outlive them.
ObjectiveSettings objective_settings(const OrvaneModel& m);

}  // namespace orvane
