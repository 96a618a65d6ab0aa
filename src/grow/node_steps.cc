#include "grow/node_steps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"

namespace orvane {

double floor_min_child_weight(double min_child_weight) { return floor_at(min_child_weight, 1e-10); }

double node_leaf_value(double grad_sum, double hess_sum, uint64_t n_rows, double lambda,
                       double l1) {
  const double n = static_cast<double>(std::max<uint64_t>(n_rows, 1));
  return -soft_threshold(grad_sum, l1) / (hess_sum + lambda + lambda / std::sqrt(n));
}

double write_node_statistics(TreeBuilder& builder, uint64_t node, double grad_sum, double hess_sum,
                             uint64_t n_rows, double lambda, double l1) {
  ORVANE_CHECK(node < builder.values.size(), "node statistics for a node beyond the tree");
  const double v = node_leaf_value(grad_sum, hess_sum, n_rows, lambda, l1);
  builder.node_h_sum[node] = hess_sum;
  builder.node_count[node] =
      static_cast<uint32_t>(std::min<uint64_t>(n_rows, std::numeric_limits<uint32_t>::max()));
  builder.values[node] = v;
  return v;
}

std::vector<uint64_t> allowed_features(const BinnedData& data, std::span<const uint8_t> mask) {
  ORVANE_CHECK(mask.size() >= data.n_features, "feature mask of " + std::to_string(mask.size()) +
                                                   " entries for " +
                                                   std::to_string(data.n_features) + " features");
  std::vector<uint64_t> out;
  out.reserve(static_cast<std::size_t>(data.n_features));
  for (uint64_t f = 0; f < data.n_features; ++f) {
    if (mask[f] != 0) out.push_back(f);
  }
  return out;
}

uint64_t feature_sample_size(double colsample, uint64_t n_allowed) {
  const uint64_t k = saturating_cast<uint64_t>(colsample * static_cast<double>(n_allowed));
  return std::max<uint64_t>(k, 1);
}

void sample_features(Rng& rng, std::span<const uint64_t> allowed, uint64_t k,
                     std::vector<uint64_t>& out) {
  out.assign(allowed.begin(), allowed.end());
  rng.shuffle(std::span<uint64_t>(out));
  if (k < out.size()) out.resize(static_cast<std::size_t>(k));
}

namespace {

// x^e by repeated squaring, the way an integer power is evaluated (not through exp and log).
double integer_power(double x, uint64_t e) {
  double r = 1.0;
  for (;;) {
    if (e & 1u) r *= x;
    e >>= 1;
    if (e == 0) break;
    x *= x;
  }
  return r;
}

}  // namespace

double thermal_random_strength(double thermal, uint64_t k, uint64_t depth, uint64_t n_rows,
                               double n_exp, double depth_gamma) {
  const double spread =
      std::sqrt(2.0 * std::log(64.0 * static_cast<double>(std::max<uint64_t>(k, 2))));
  return std::fmin(thermal * spread * integer_power(depth_gamma, depth) /
                       std::pow(static_cast<double>(n_rows), n_exp),
                   3.0);
}

bool leafwise_scans_rows(bool extra_trees, uint64_t n_rows, uint64_t stride, uint64_t n_allowed) {
  return extra_trees || n_rows < std::max<uint64_t>(saturating_mul(64, stride), 8192) ||
         n_allowed < 4;
}

uint64_t depthwise_node_capacity(uint64_t max_depth, uint64_t n_rows) {
  constexpr uint64_t kCap = 65536;
  // 2^(max_depth + 1) reaches the cap from max_depth 15 on; below that the shift is safe.
  const uint64_t full = max_depth >= 15 ? kCap : (uint64_t{1} << (max_depth + 1));
  const uint64_t by_rows = n_rows == 0 ? 1 : saturating_mul(n_rows, 2) - 1;
  return std::min({full, kCap, by_rows});
}

CandidateRouter make_router(const SplitCandidate& c, const BinnedData& data) {
  CandidateRouter router;
  router.candidate = &c;
  router.data = &data;
  router.threshold = c.threshold_bin;
  router.missing_left = c.missing_goes_left;
  if (!c.is_oblique && !c.is_cat_pair && !c.is_categorical) {
    ORVANE_CHECK(c.feature < data.n_features, "split feature " + std::to_string(c.feature) +
                                                  " beyond the matrix's " +
                                                  std::to_string(data.n_features) + " features");
    router.column = data.bin_indices.data() + c.feature * data.n_rows;
  }
  return router;
}

namespace {

// Rows from which a partition first takes every routing decision, then moves the rows.
constexpr std::size_t kFlagPartitionRows = 2048;
// Rows from which those decisions are taken in parallel.
constexpr std::size_t kParallelPartitionRows = 16384;
constexpr std::size_t kPartitionChunkRows = 8192;

}  // namespace

std::size_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& c,
                           const BinnedData& data) {
  PartitionScratch scratch;
  return partition_rows(rows, c, data, scratch);
}

std::size_t partition_rows(std::span<uint32_t> rows, const SplitCandidate& c,
                           const BinnedData& data, PartitionScratch& scratch) {
  const CandidateRouter goes_left = make_router(c, data);
  std::size_t next = 0;
  const std::size_t n = rows.size();
  uint32_t* r = rows.data();
  if (n < kFlagPartitionRows) {
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t row = r[i];
      if (goes_left(row)) {
        r[i] = r[next];
        r[next] = row;
        ++next;
      }
    }
    return next;
  }
  // The decisions (the random reads of the matrix) come first, in parallel for large nodes.
  std::vector<uint8_t>& flags = scratch.flags;
  flags.resize(n);
  uint8_t* f = flags.data();
  auto decide = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) f[i] = goes_left(r[i]) ? 1 : 0;
  };
  if (n >= kParallelPartitionRows) {
    parallel_for_chunks(n, kPartitionChunkRows, decide);
  } else {
    decide(0, n);
  }
  // Then the rows move exactly as the forward pass of swaps above moves them. Left rows before
  // the first right row swap with themselves. From that row on, the right rows behave as a
  // queue that is never empty: a right row joins at the back, and a left row swaps with the
  // queue's front, which so moves to the back. Every row from there on thus appends one entry
  // to a stream (itself, or the front it took), the front being the stream entry at the count
  // of fronts taken so far; the queue's final content is the stream's entries past that count.
  // Left rows are packed forward in place, never overtaking the row being read. Every step
  // reads and writes sequentially and branch-free: the decisions are data, and a mispredicted
  // branch per row would cost more than the whole step.
  std::size_t i = 0;
  while (i < n && f[i] != 0) ++i;
  next = i;
  std::vector<uint32_t>& queue = scratch.queue;
  queue.resize(n - i);
  uint32_t* q = queue.data();
  std::size_t taken = 0;
  std::size_t t = 0;
  for (; i < n; ++i, ++t) {
    const uint32_t row = r[i];
    const std::size_t left = f[i];
    const uint32_t mask = 0u - static_cast<uint32_t>(left);
    const uint32_t front = q[taken];
    r[next] = row;
    next += left;
    q[t] = (front & mask) | (row & ~mask);
    taken += left;
  }
  std::copy(q + taken, q + t, r + next);
  return next;
}

std::size_t count_left_rows(std::span<const uint32_t> rows, const SplitCandidate& c,
                            const BinnedData& data) {
  const CandidateRouter goes_left = make_router(c, data);
  auto count = [&](std::size_t begin, std::size_t end) {
    std::size_t k = 0;
    for (std::size_t i = begin; i < end; ++i) k += goes_left(rows[i]) ? 1 : 0;
    return k;
  };
  if (rows.size() < kParallelPartitionRows) return count(0, rows.size());
  return parallel_reduce(rows.size(), kPartitionChunkRows, std::size_t{0}, count,
                         [](std::size_t a, std::size_t b) { return a + b; });
}

ChildSums child_sums(const SplitCandidate& c, double grad_sum, double hess_sum,
                     std::span<const double> grad, std::span<const double> hess,
                     std::span<const uint32_t> left_rows) {
  ChildSums s;
  if (std::isfinite(c.left_grad_sum) && std::isfinite(c.left_hess_sum)) {
    s.left_grad = c.left_grad_sum;
    s.left_hess = c.left_hess_sum;
  } else {
    double g = 0.0;
    double h = 0.0;
    for (const uint32_t row : left_rows) {
      g += grad[row];
      h += hess[row];
    }
    s.left_grad = g;
    s.left_hess = h;
  }
  s.right_grad = grad_sum - s.left_grad;
  s.right_hess = hess_sum - s.left_hess;
  return s;
}

double left_hess_over_rows(const SplitCandidate& c, const BinnedData& data,
                           std::span<const double> hess, std::span<const uint32_t> rows) {
  const CandidateRouter goes_left = make_router(c, data);
  double h = 0.0;
  for (const uint32_t row : rows) {
    if (goes_left(row)) h += hess[row];
  }
  return h;
}

void check_row_indices(const BinnedData& data, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> rows) {
  ORVANE_CHECK(data.bin_indices.size() >= saturating_mul(data.n_features, data.n_rows),
               "bin matrix smaller than its feature and row counts");
  const uint64_t limit = std::min<uint64_t>({data.n_rows, grad.size(), hess.size()});
  const uint32_t largest = parallel_reduce(
      rows.size(), std::size_t{1} << 16, uint32_t{0},
      [&](std::size_t begin, std::size_t end) {
        uint32_t top = 0;
        for (std::size_t i = begin; i < end; ++i) top = std::max(top, rows[i]);
        return top;
      },
      [](uint32_t a, uint32_t b) { return std::max(a, b); });
  ORVANE_CHECK(rows.empty() || largest < limit, "row " + std::to_string(largest) + " beyond the " +
                                                    std::to_string(limit) +
                                                    " rows of the matrix, gradients and hessians");
}

}  // namespace orvane
