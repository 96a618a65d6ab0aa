#include "boost/modes/ordered_boosting.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "boost/objectives/score_kernels.h"
#include "platform/status.h"
#include "tree/binned_walk.h"

namespace orvane {

std::vector<uint64_t> row_bitset(std::span<const uint32_t> rows, uint64_t n_rows) {
  std::vector<uint64_t> bits(static_cast<std::size_t>((n_rows + 63) / 64), 0);
  for (uint32_t r : rows) {
    ORVANE_CHECK(r < n_rows, "row bitset: row beyond the rows");
    bits[r / 64] |= uint64_t{1} << (r % 64);
  }
  return bits;
}

std::optional<double> out_of_bag_gap_factor(std::span<const uint64_t> in_sample, std::size_t n) {
  ORVANE_CHECK(in_sample.size() * 64 >= n, "out-of-bag gap: one bit per row");
  uint64_t in = 0;
  for (std::size_t w = 0; w < (n + 63) / 64; ++w) in += std::popcount(in_sample[w]);
  in = std::min<uint64_t>(in, n);
  if (in >= n) return std::nullopt;
  const double out_share = static_cast<double>(n - in) / static_cast<double>(n);
  return 1.0 / out_share - 1.0;
}

void add_out_of_bag_outputs(const DecisionTree& tree, const BinnedData& binned, double step,
                            std::span<const uint64_t> in_sample, OutOfBagSums& oob) {
  const std::size_t n = oob.count.size();
  ORVANE_CHECK(in_sample.size() * 64 >= n && oob.sum.size() == n && oob.sum_sq.size() == n,
               "out-of-bag sums: one entry per row");
  if (oob.gap.size() != n) oob.gap.assign(n, 0.0);
  // A row out of the sample stands for the 1 / p trees' worth of outputs it would have had
  // out of every sample; the output of a tree that saw the row is taken out of its estimate.
  // Over every tree, unfaded, this is the extrapolation base + (N / n) S less the training
  // score, whose error, set by which of the early large trees left the row out, never shrinks:
  // gradients taken there drove the training scores away as the rounds went on. The older
  // trees fade, so the gap stays within the reach of the recent trees' outputs and shrinks as
  // they do.
  const std::optional<double> factor = out_of_bag_gap_factor(in_sample, n);
  const double stand_for = factor.value_or(0.0);
  const bool gap_moves = factor.has_value();
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double o = step * predict_row_binned(tree, binned, i);
      if ((in_sample[i / 64] >> (i % 64)) & 1u) {
        if (gap_moves) oob.gap[i] = kOutOfBagGapKeep * oob.gap[i] - o;
        continue;
      }
      oob.gap[i] = kOutOfBagGapKeep * oob.gap[i] + stand_for * o;
      oob.sum[i] += o;
      oob.sum_sq[i] += o * o;
      oob.count[i] += 1;
    }
  });
}

void ordered_scores(const OutOfBagSums& oob, std::span<const double> train_scores, uint64_t n_trees,
                    uint64_t r, uint64_t n_rounds, std::span<double> out) {
  const std::size_t n = oob.count.size();
  ORVANE_CHECK(train_scores.size() >= n && out.size() >= n && oob.gap.size() == n,
               "ordered scores: one per row");
  const double big_n = static_cast<double>(n_trees);
  // The scale the stability term measures a row's out-of-bag spread against: the size of the
  // typical extrapolated move N S / n. It is a move, so no starting margin enters it. Taking
  // base_score off it made the weights depend on the labels' mean (a regression fit on y + c
  // weighted its rows otherwise than one on y) and, with an initial score, on a base_score the
  // fit never starts from.
  std::vector<double> spread;
  for (std::size_t i = 0; i < n; ++i) {
    if (oob.count[i] > 1) {
      spread.push_back(std::fabs(big_n * oob.sum[i] / static_cast<double>(oob.count[i])));
    }
  }
  double tau = 0.25;
  if (!spread.empty()) {
    // NaN sorts last, so the selection is well defined.
    auto less = [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
    const auto mid = spread.begin() + static_cast<std::ptrdiff_t>(spread.size() / 2);
    std::nth_element(spread.begin(), mid, spread.end(), less);
    const double m = std::isnan(*mid) ? 1e-6 : std::max(*mid, 1e-6);
    tau = (0.5 * m) * (0.5 * m);
  }
  const double c =
      std::cos(std::numbers::pi * static_cast<double>(r) / static_cast<double>(n_rounds));
  const double w0 = (1.0 - c) / 2.0;
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double s = train_scores[i];
      if (oob.count[i] == 0) {
        out[i] = s;
        continue;
      }
      const double cnt = static_cast<double>(oob.count[i]);
      const double alpha = 1.0 / (1.0 + std::exp(-0.5 * (cnt - 3.0)));
      const double mean = oob.sum[i] / cnt;
      const double var = std::max(oob.sum_sq[i] / cnt - mean * mean, 0.0);
      const double beta = 1.0 / (1.0 + var / tau);
      const double w = w0 * alpha * beta;
      out[i] = s + w * oob.gap[i];
    }
  });
}

void update_step_scale(const OutOfBagSums& oob, std::span<const double> labels, Task task,
                       double base_score, std::span<const double> starts, uint64_t n_trees,
                       StepScaleState& s) {
  const std::size_t n = oob.count.size();
  ORVANE_CHECK(labels.size() >= n, "step scale: one label per row");
  ORVANE_CHECK(starts.empty() || starts.size() == n, "step scale: one start per row");
  const bool logistic = task == Task::kBinary || task == Task::kRank;
  const double big_n = static_cast<double>(n_trees);
  double total = 0.0;
  uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (oob.count[i] < 2) continue;
    const double start = starts.empty() ? base_score : starts[i];
    const double p = start + (big_n / static_cast<double>(oob.count[i])) * oob.sum[i];
    const double y = labels[i];
    if (logistic) {
      const double q = std::clamp(1.0 / (1.0 + std::exp(-p)), 1e-15, 0.999999999999999);
      total += -(y * std::log(q) + (1.0 - y) * std::log(1.0 - q));
    } else {
      total += (p - y) * (p - y);
    }
    ++m;
  }
  if (m < 20) return;
  const double loss = total / static_cast<double>(m);
  if (loss < 0.999 * s.best_loss) {
    s.best_loss = loss;
    s.rounds_since_best = 0;
    return;
  }
  s.rounds_since_best += 1;
  if (s.rounds_since_best >= 3 && s.step_scale > 0.25) {
    s.rounds_since_best = 0;
    s.step_scale = std::max(0.7 * s.step_scale, 0.25);
  }
}

}  // namespace orvane
