#include "tree/bin_merge.h"

#include <cmath>
#include <limits>
#include <string>

#include "platform/numeric.h"
#include "platform/status.h"

namespace orvane {
namespace {

constexpr uint64_t kMinFineEdges = 8;
constexpr uint64_t kMaxWork = 80000000;
// Group scores are tabulated up front (each is reused by every group count) while the table
// stays this small; above it they are recomputed where needed, with the same arithmetic.
constexpr std::size_t kMaxScoreTable = std::size_t{1} << 20;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Per-bin row counts and target sums as prefix sums over the bins.
struct BinPrefix {
  std::size_t n_targets = 0;
  std::vector<double> rows;  // N(j), j = 0 .. F'
  std::vector<double> sums;  // P(j), (F' + 1) x n_targets
};

BinPrefix prefix_sums(const uint16_t* codes, std::size_t n_rows, std::size_t n_fine,
                      std::size_t n_targets, const double* targets) {
  std::vector<uint64_t> counts(n_fine, 0);
  std::vector<double> bin_sums(n_fine * n_targets, 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const uint16_t c = codes[r];
    if (c == kMissingBin || c >= n_fine) continue;
    ++counts[c];
    double* s = bin_sums.data() + c * n_targets;
    const double* t = targets + r * n_targets;
    for (std::size_t k = 0; k < n_targets; ++k) s[k] += t[k];
  }
  BinPrefix p;
  p.n_targets = n_targets;
  p.rows.assign(n_fine + 1, 0.0);
  p.sums.assign((n_fine + 1) * n_targets, 0.0);
  uint64_t running = 0;
  for (std::size_t j = 1; j <= n_fine; ++j) {
    running += counts[j - 1];
    p.rows[j] = static_cast<double>(running);
    for (std::size_t k = 0; k < n_targets; ++k) {
      p.sums[j * n_targets + k] =
          p.sums[(j - 1) * n_targets + k] + bin_sums[(j - 1) * n_targets + k];
    }
  }
  return p;
}

// Score of the group of fine bins i .. j-1: (|D|^2 - c2 m) / (m + c1), evaluated as
// |D|^2 / (m + c1) - (m c2) / (m + c1).
double group_score(const BinPrefix& p, std::size_t i, std::size_t j, double c1, double c2) {
  const double m = p.rows[j] - p.rows[i];
  const double* pj = p.sums.data() + j * p.n_targets;
  const double* pi = p.sums.data() + i * p.n_targets;
  double norm2 = 0.0;
  for (std::size_t k = 0; k < p.n_targets; ++k) {
    const double d = pj[k] - pi[k];
    norm2 += d * d;
  }
  const double denom = m + c1;
  return norm2 / denom - (m * c2) / denom;
}

}  // namespace

std::optional<BinMerge> merge_bins_supervised(uint64_t f, const BinnedData& binned, uint64_t B,
                                              const MergeTargets& merge_targets) {
  const std::span<const double> targets = merge_targets.values;
  const uint64_t n_rows = merge_targets.n_rows, n_targets = merge_targets.n_targets;
  const double c1 = merge_targets.c1, c2 = merge_targets.c2;
  ORVANE_CHECK(f < binned.n_features && f < binned.bin_edges.size(),
               "supervised merge of feature " + std::to_string(f) + " of " +
                   std::to_string(binned.n_features));
  if (is_categorical(binned, f)) return std::nullopt;
  const std::vector<double>& fine_edges = binned.bin_edges[f];
  const uint64_t n_fine = fine_edges.size();
  if (n_fine < kMinFineEdges || B >= n_fine) return std::nullopt;
  if (saturating_mul(saturating_mul(n_fine, n_fine), B) > kMaxWork) return std::nullopt;

  ORVANE_CHECK(n_rows <= binned.n_rows && binned.bin_indices.size() >= (f + 1) * binned.n_rows &&
                   targets.size() >= saturating_mul(n_rows, n_targets),
               "supervised merge: rows, codes or targets out of range");
  const std::size_t fine = static_cast<std::size_t>(n_fine);
  const std::size_t groups = static_cast<std::size_t>(B);
  const BinPrefix prefix =
      prefix_sums(binned.bin_indices.data() + f * binned.n_rows, static_cast<std::size_t>(n_rows),
                  fine, static_cast<std::size_t>(n_targets), targets.data());

  // score_table[j * stride + i] = score(i, j) for i < j, laid out so that the inner loop over
  // i reads contiguously.
  const std::size_t stride = fine + 1;
  std::vector<double> score_table;
  if (stride * stride <= kMaxScoreTable) {
    score_table.assign(stride * stride, 0.0);
    for (std::size_t j = 1; j <= fine; ++j) {
      for (std::size_t i = 0; i < j; ++i)
        score_table[j * stride + i] = group_score(prefix, i, j, c1, c2);
    }
  }
  auto score = [&](std::size_t i, std::size_t j) {
    return score_table.empty() ? group_score(prefix, i, j, c1, c2) : score_table[j * stride + i];
  };

  // best_g(j): the best total score of j fine bins split into g groups; from(g, j): the start
  // of the last group. The earliest start wins ties, and so does the smallest group count.
  std::vector<double> prev(stride, kNegInf);
  std::vector<double> cur(stride, kNegInf);
  prev[0] = 0.0;
  std::vector<uint32_t> from((groups + 1) * stride, 0);
  std::size_t best_groups = 0;
  double best_total = kNegInf;
  for (std::size_t g = 1; g <= groups; ++g) {
    cur[0] = kNegInf;
    for (std::size_t j = 1; j <= fine; ++j) {
      double best = kNegInf;
      uint32_t arg = 0;
      for (std::size_t i = 0; i < j; ++i) {
        if (!std::isfinite(prev[i])) continue;
        const double candidate = prev[i] + score(i, j);
        if (candidate > best) {
          best = candidate;
          arg = static_cast<uint32_t>(i);
        }
      }
      cur[j] = best;
      from[g * stride + j] = arg;
    }
    if (std::isfinite(cur[fine]) && (best_groups == 0 || cur[fine] > best_total)) {
      best_groups = g;
      best_total = cur[fine];
    }
    std::swap(prev, cur);
  }
  if (best_groups == 0) return std::nullopt;

  // Group ends, walked back from the last fine bin.
  std::vector<std::size_t> ends;
  std::size_t end = fine;
  for (std::size_t g = best_groups; g >= 1 && end > 0; --g) {
    ends.push_back(end);
    end = from[g * stride + end];
  }
  BinMerge merge;
  merge.code_map.assign(fine, 0);
  std::size_t begin = 0;
  for (std::size_t k = ends.size(); k-- > 0;) {
    const std::size_t group = ends.size() - 1 - k;
    merge.edges.push_back(fine_edges[ends[k] - 1]);
    for (std::size_t c = begin; c < ends[k]; ++c) merge.code_map[c] = static_cast<uint16_t>(group);
    begin = ends[k];
  }
  return merge;
}

void apply_bin_merge(BinnedData& binned, uint64_t f, const BinMerge& merge) {
  ORVANE_CHECK(f < binned.n_features && f < binned.bin_edges.size() &&
                   binned.bin_indices.size() >= (f + 1) * binned.n_rows,
               "bin merge applied to feature " + std::to_string(f) + " of " +
                   std::to_string(binned.n_features));
  const std::vector<uint16_t>& map = merge.code_map;
  auto remap = [&](uint16_t& code) {
    if (code != kMissingBin && code < map.size()) code = map[code];
  };
  uint16_t* codes = binned.bin_indices.data() + f * binned.n_rows;
  for (std::size_t r = 0; r < binned.n_rows; ++r) remap(codes[r]);
  const std::vector<uint64_t>& offsets = binned.non_missing_offsets;
  if (f + 1 < offsets.size()) {
    ORVANE_CHECK(
        offsets[f] <= offsets[f + 1] && offsets[f + 1] <= binned.non_missing_bin_values.size(),
        "bin merge: sparse index range out of bounds");
    for (uint64_t i = offsets[f]; i < offsets[f + 1]; ++i) remap(binned.non_missing_bin_values[i]);
  }
  binned.bin_edges[f] = merge.edges;
}

}  // namespace orvane
